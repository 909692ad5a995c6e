# The version that .deb and .rpm packages carry, made from the app's semantic version so that
# the package tools order releases as the app does. Both tools sort "~" before anything, even
# the end of the text, so the pre-release's hyphen becomes "~" (1.1.0~beta.1 before 1.1.0); a
# hyphen inside the pre-release or the build metadata becomes a dot, because RPM refuses
# hyphens in a version and Debian reads the last one as the package revision. Build metadata
# keeps its "+", which sorts after the bare version in both tools, as it does in the app.
# RPM (not Debian) orders a number after a word, so pre-releases are best written as a word,
# a dot and a number (beta.1, rc.2), which all three order alike.
#
# Run as a script it prints the package version of VERSION:
#   cmake -DVERSION=1.1.0-beta.1 -P cmake/PackageVersion.cmake
function(olvex_package_version out version)
  string(REGEX MATCH "^([0-9]+\\.[0-9]+\\.[0-9]+)(-([^+]*))?(\\+(.*))?$" _ "${version}")
  set(result "${CMAKE_MATCH_1}")
  set(pre "${CMAKE_MATCH_3}")
  set(build "${CMAKE_MATCH_5}")
  if(pre)
    string(REPLACE "-" "." pre "${pre}")
    string(APPEND result "~${pre}")
  endif()
  if(build)
    string(REPLACE "-" "." build "${build}")
    string(APPEND result "+${build}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  olvex_package_version(result "${VERSION}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${result}")
endif()
