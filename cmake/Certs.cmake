# The demo and test sites are served over HTTPS on loopback with a certificate made
# for this build tree alone. Demo and test flavours of the app accept exactly this
# certificate for exactly the loopback host; production builds know nothing of it.
set(OLVEX_CERT_DIR ${CMAKE_BINARY_DIR}/certs)
set(OLVEX_LOOPBACK_CERT ${OLVEX_CERT_DIR}/localhost.pem)
set(OLVEX_LOOPBACK_KEY ${OLVEX_CERT_DIR}/localhost.key)
if(NOT EXISTS ${OLVEX_LOOPBACK_CERT})
  file(MAKE_DIRECTORY ${OLVEX_CERT_DIR})
  find_program(OPENSSL openssl REQUIRED)
  execute_process(
    COMMAND ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -days 3650
            -keyout ${OLVEX_LOOPBACK_KEY} -out ${OLVEX_LOOPBACK_CERT}
            -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not create the loopback test certificate")
  endif()
endif()
