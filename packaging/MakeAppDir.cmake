# Lays out an AppImage-style directory (run with cmake -P):
#   EXE     the app executable          APPDIR  the directory to create
#   SOURCE  this folder (AppRun, desktop file, icons/)
#
# The layout:
#   AppRun, quorvantis.desktop, quorvantis.png, .DirIcon   (what the AppImage runtime expects)
#   usr/bin/quorvantis                                      (run path $ORIGIN/../lib)
#   usr/lib/*.so*                                           (every library the executable loads
#                                                            from the system, except the C library
#                                                            and the host's graphics drivers)
#   usr/lib/olvex-gstreamer/                                (the audio sink plugins)
#   usr/share/icons/hicolor/<size>/apps/quorvantis.png
#   usr/share/applications/quorvantis.desktop
#
# WebKitGTK's helper processes (WebKitWebProcess, WebKitNetworkProcess) are not copied: this
# build of the engine starts them only from its compiled-in directory (it has no
# WEBKIT_EXEC_PATH override), so a copy inside the AppDir would never run. The system's helpers
# are started instead, and AppRun's LD_LIBRARY_PATH gives them the AppDir's libraries, so the UI
# process and its helpers run on the same engine copy.
foreach(var EXE APPDIR SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeAppDir.cmake needs -D${var}=...")
  endif()
endforeach()

# Libraries that must come from the host: the C library and the dynamic loader (the kernel
# interface), and the graphics stack, which has to match the host's drivers and X server.
set(host_only
  "^linux-vdso" "^ld-linux" "^libc\\.so" "^libm\\.so" "^libdl\\.so" "^libpthread\\.so"
  "^librt\\.so" "^libresolv\\.so" "^libutil\\.so" "^libGL\\.so" "^libGLX" "^libGLdispatch"
  "^libEGL" "^libgbm" "^libdrm" "^libOpenGL")

file(REMOVE_RECURSE ${APPDIR})
file(MAKE_DIRECTORY ${APPDIR}/usr/bin ${APPDIR}/usr/lib ${APPDIR}/usr/lib/olvex-gstreamer
     ${APPDIR}/usr/share/applications)

file(COPY_FILE ${EXE} ${APPDIR}/usr/bin/quorvantis)
file(CHMOD ${APPDIR}/usr/bin/quorvantis PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

execute_process(COMMAND ldd ${EXE} OUTPUT_VARIABLE ldd_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd failed on ${EXE}")
endif()
string(REPLACE "\n" ";" ldd_lines "${ldd_out}")
set(copied 0)
foreach(line IN LISTS ldd_lines)
  if(NOT line MATCHES "^[ \t]*([^ \t]+) => (/[^ \t]+) \\(0x")
    continue()
  endif()
  set(soname ${CMAKE_MATCH_1})
  set(path ${CMAKE_MATCH_2})
  set(skip FALSE)
  foreach(pattern IN LISTS host_only)
    if(soname MATCHES "${pattern}")
      set(skip TRUE)
    endif()
  endforeach()
  if(skip)
    continue()
  endif()
  # Copied under the name the loader looks for, with the symbolic links resolved.
  file(REAL_PATH ${path} real)
  file(COPY_FILE ${real} ${APPDIR}/usr/lib/${soname})
  math(EXPR copied "${copied} + 1")
endforeach()
if(NOT EXISTS ${APPDIR}/usr/lib/libwebkit2gtk-4.1.so.0)
  message(FATAL_ERROR "ldd did not list libwebkit2gtk-4.1.so.0 for ${EXE}")
endif()

foreach(plugin libgstautodetect.so libgstcoreelements.so)
  foreach(dir /usr/lib/x86_64-linux-gnu/gstreamer-1.0 /usr/lib64/gstreamer-1.0 /usr/lib/gstreamer-1.0)
    if(EXISTS ${dir}/${plugin} AND NOT EXISTS ${APPDIR}/usr/lib/olvex-gstreamer/${plugin})
      file(COPY_FILE ${dir}/${plugin} ${APPDIR}/usr/lib/olvex-gstreamer/${plugin})
    endif()
  endforeach()
endforeach()

set(icons "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
foreach(pair IN LISTS icons)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  file(MAKE_DIRECTORY ${APPDIR}/usr/share/icons/hicolor/${size}/apps)
  file(COPY_FILE ${SOURCE}/icons/${file} ${APPDIR}/usr/share/icons/hicolor/${size}/apps/quorvantis.png)
endforeach()
file(COPY_FILE ${SOURCE}/icons/128x128@2x.png ${APPDIR}/quorvantis.png)
file(CREATE_LINK quorvantis.png ${APPDIR}/.DirIcon SYMBOLIC)

file(COPY_FILE ${SOURCE}/quorvantis.desktop ${APPDIR}/quorvantis.desktop)
file(COPY_FILE ${SOURCE}/quorvantis.desktop ${APPDIR}/usr/share/applications/quorvantis.desktop)
file(COPY_FILE ${SOURCE}/AppRun ${APPDIR}/AppRun)
file(CHMOD ${APPDIR}/AppRun PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
message(STATUS "AppDir: ${APPDIR} (${copied} libraries)")
