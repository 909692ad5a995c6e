# Build settings. Everything the app is configured with is fixed here, at build time;
# nothing at run time overrides it.
set(OLVEX_DEPLOYMENT_URL "https://olvex.app/" CACHE STRING
    "The website the app hosts: an absolute https URL of the site's root")
# The public halves of the release signing keys the app trusts: a list (separated by ";" or
# white space) of base64 texts of minisign public key files. A release is accepted when its
# signature names one of them, which lets a release trust an old and a new key while the
# maker moves to the new one (README.md, "Publishing a release"). The secret halves never
# enter the repository.
set(OLVEX_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjc5NzMxM0MxOEYwNUUxNQpSV1FWWHZBWVBER1h0MkRjMjFsZ2ovdW04aTBzYjl5ZVdwNnNnQ1JMbitSVmFjZjBKbHRab1lXUQo="
    CACHE STRING "Updater public keys: base64 texts of minisign public key files, separated by ; or spaces")
set(OLVEX_PACKAGE_KIND "appimage" CACHE STRING "Package kind recorded in the build: appimage, deb, rpm or none")
set_property(CACHE OLVEX_PACKAGE_KIND PROPERTY STRINGS appimage deb rpm none)
set(OLVEX_EXTRA_CERT "" CACHE FILEPATH
    "Demo and test builds only: a PEM certificate the web view accepts for the loopback host. Empty in production.")
set(OLVEX_UPDATER_MAX_PACKAGE_MIB "2048" CACHE STRING
    "The largest update package the app downloads, in MiB: a longer one is refused or cut off")
if(NOT OLVEX_UPDATER_MAX_PACKAGE_MIB MATCHES "^[1-9][0-9]*$" OR OLVEX_UPDATER_MAX_PACKAGE_MIB GREATER 1048576)
  message(FATAL_ERROR "OLVEX_UPDATER_MAX_PACKAGE_MIB must be a whole number of MiB from 1 to 1048576, not `${OLVEX_UPDATER_MAX_PACKAGE_MIB}`")
endif()

# The version the build carries: the app's own version (user agent, update checks), the
# packages' versions and the release file names. It may hold a pre-release and build
# metadata (1.1.0-beta.1, 1.1.0+build.7); the default is the version of project().
set(OLVEX_VERSION "${PROJECT_VERSION}" CACHE STRING
    "The app's semantic version, MAJOR.MINOR.PATCH[-PRE][+BUILD]")
# The fuzz build's compiler, clang 16, does not claim the level of concepts (__cpp_concepts
# 202002L) that libstdc++ 12's <expected> asks for, and with it that header defines nothing.
# That build therefore uses LLVM's C++ library, libc++ 16, whose <expected> clang 16 compiles;
# its targets are whole programs of their own and share no C++ object with the system's
# libraries. Debian's libFuzzer runtime is built against libstdc++, so the targets name that
# library too, after their own objects: the C++ ABI library (exceptions, type information)
# that the program binds to stays libc++'s, which the compiler driver names first.
if(OLVEX_FUZZ)
  string(APPEND CMAKE_CXX_FLAGS " -stdlib=libc++")
  set(OLVEX_FUZZ_RUNTIME_LIBRARIES -Wl,--no-as-needed -l:libstdc++.so.6)
endif()
# The app's own version parser judges the setting once per value, so that a version the app
# could not read at start-up fails here instead.
if(NOT OLVEX_VERSION_CHECKED STREQUAL OLVEX_VERSION)
  try_run(_olvex_version_run _olvex_version_compiled
          SOURCES ${CMAKE_SOURCE_DIR}/cmake/version_check.cpp ${CMAKE_SOURCE_DIR}/update/version.cpp
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}"
          CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON
          COMPILE_OUTPUT_VARIABLE _olvex_version_compile_output
          RUN_OUTPUT_VARIABLE _olvex_version_why
          NO_CACHE
          ARGS "${OLVEX_VERSION}")
  if(NOT _olvex_version_compiled)
    message(FATAL_ERROR "The version check could not be built:\n${_olvex_version_compile_output}")
  endif()
  if(NOT _olvex_version_run EQUAL 0)
    message(FATAL_ERROR "OLVEX_VERSION `${OLVEX_VERSION}` is not a version the app can read: ${_olvex_version_why}")
  endif()
  set(OLVEX_VERSION_CHECKED "${OLVEX_VERSION}" CACHE INTERNAL "The last OLVEX_VERSION the app's parser accepted")
endif()

# The package version that .deb and .rpm carry (cmake/PackageVersion.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/PackageVersion.cmake)
olvex_package_version(OLVEX_PACKAGE_VERSION "${OLVEX_VERSION}")
