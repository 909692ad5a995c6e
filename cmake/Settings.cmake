# Build settings. Everything the app is configured with is fixed here, at build time;
# nothing at run time overrides it.
set(OLVEX_DEPLOYMENT_URL "https://olvex.app/" CACHE STRING
    "The website the app hosts: an absolute https URL of the site's root")
# The public half of the release signing key (base64 of a minisign public key file).
# The secret half never enters the repository.
set(OLVEX_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjc5NzMxM0MxOEYwNUUxNQpSV1FWWHZBWVBER1h0MkRjMjFsZ2ovdW04aTBzYjl5ZVdwNnNnQ1JMbitSVmFjZjBKbHRab1lXUQo="
    CACHE STRING "Updater public key: base64 of a minisign public key file")
set(OLVEX_PACKAGE_KIND "appimage" CACHE STRING "Package kind recorded in the build: appimage, deb, rpm or none")
set_property(CACHE OLVEX_PACKAGE_KIND PROPERTY STRINGS appimage deb rpm none)
set(OLVEX_EXTRA_CERT "" CACHE FILEPATH
    "Demo and test builds only: a PEM certificate the web view accepts for the loopback host. Empty in production.")
set(OLVEX_UPDATER_MAX_PACKAGE_MIB "2048" CACHE STRING
    "The largest update package the app downloads, in MiB: a longer one is refused or cut off")
if(NOT OLVEX_UPDATER_MAX_PACKAGE_MIB MATCHES "^[1-9][0-9]*$" OR OLVEX_UPDATER_MAX_PACKAGE_MIB GREATER 1048576)
  message(FATAL_ERROR "OLVEX_UPDATER_MAX_PACKAGE_MIB must be a whole number of MiB from 1 to 1048576, not `${OLVEX_UPDATER_MAX_PACKAGE_MIB}`")
endif()
