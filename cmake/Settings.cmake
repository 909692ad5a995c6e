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
