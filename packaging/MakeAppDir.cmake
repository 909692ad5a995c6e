# Lays out an AppImage-style directory (run with cmake -P):
#   EXE     the app executable          APPDIR  the directory to create
#   LAUNCHER  the launcher that starts it (launcher/main.cpp); the hand-over helper
#           (launcher/handover.cpp) is taken from beside EXE, as <EXE>-handover
#   SOURCE  this folder (AppRun, desktop file, icons/, engine_paths.py, start_profile.py,
#           start-profile)
#   HOST_TRUST  the GIO module that gives the bundled TLS backend the host's certificate
#           authorities (host-trust/host_trust.cpp)
#   STRIP   ON: strip the executables (release images)
#
# The layout:
#   AppRun, quorvantis.desktop, quorvantis.png, .DirIcon   (what the AppImage runtime expects)
#   usr/bin/quorvantis                                      (the launcher: C and C++ runtimes only)
#   usr/libexec/quorvantis                                  (the app; run path $ORIGIN/../lib)
#   usr/libexec/quorvantis-handover                         (the hand-over helper: GLib and GIO only)
#   usr/lib/*.so*                                           (every library the executable, the
#                                                            engine's helpers and the GStreamer
#                                                            plugins load, except what the host
#                                                            must supply: see host_only below)
#   usr/lib/webkit2gtk-4.1/                                 (the engine's helper programs and
#                                                            its injected bundle)
#   usr/lib/olvex-engine-paths                              (where the engine library stores its
#                                                            compiled-in helper folder)
#   usr/lib/olvex-start-files                               (what a start maps, in the order it
#                                                            maps it: the runtime reads these
#                                                            files ahead of the start)
#   usr/lib/olvex-gstreamer/                                (GStreamer plugins matching the
#                                                            bundled GStreamer core)
#   usr/lib/gstreamer-1.0/gst-plugin-scanner                (the core's plugin scanner)
#   usr/lib/olvex-gio/                                      (GIO modules of the bundled GLib: TLS,
#                                                            the host-trust backend, proxy
#                                                            resolvers, settings; schemas/ holds
#                                                            the proxy settings' schema)
#   usr/share/icons/hicolor/<size>/apps/{quorvantis,co.quorvantis.desktop}.png
#   usr/share/applications/quorvantis.desktop
#
# The engine starts its helpers from the folder compiled into libwebkit2gtk; how the app points
# the bundled copy at usr/lib/webkit2gtk-4.1 instead is described in packaging/README.md.
cmake_minimum_required(VERSION 3.25)
foreach(var EXE LAUNCHER APPDIR SOURCE HOST_TRUST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeAppDir.cmake needs -D${var}=...")
  endif()
endforeach()

# Libraries the host must supply (packaging/README.md gives the reasons per group):
# - the C library family and the dynamic loader, the kernel interface of every process;
# - the C++ and GCC runtime, which the host's graphics drivers need in their newest version;
# - the graphics stack (GL, EGL, GLX, GBM, DRM, Vulkan and the X11/XCB client libraries the
#   drivers load), which has to match the host's drivers and display server;
# - libwayland-*, whose symbols newer Mesa drivers require in the host's version;
# - fontconfig, FreeType and HarfBuzz, which read the host's font configuration;
# - ALSA and JACK, which load the host's sound plugins;
# - zlib and expat, which the host's drivers link against in newer versions.
set(host_only
  "^linux-vdso" "^ld-linux" "^libc\\.so" "^libm\\.so" "^libdl\\.so" "^libpthread\\.so"
  "^librt\\.so" "^libresolv\\.so" "^libutil\\.so" "^libanl\\.so" "^libnsl\\.so"
  "^libBrokenLocale" "^libthread_db" "^libmvec" "^libnss_" "^libc_malloc_debug"
  "^libstdc\\+\\+\\.so" "^libgcc_s\\.so"
  "^libGL\\.so" "^libGLX" "^libGLdispatch" "^libOpenGL" "^libEGL" "^libGLES" "^libglapi"
  "^libgbm" "^libdrm" "^libvulkan" "^libxshmfence"
  "^libX11\\.so" "^libX11-xcb" "^libxcb" "^libXau\\.so" "^libXdmcp"
  "^libwayland-"
  "^libfontconfig" "^libfreetype" "^libharfbuzz\\.so"
  "^libasound" "^libjack"
  "^libz\\.so" "^libexpat")

# GStreamer plugins of the bundled core. The engine cannot play audio or video without the
# first group, so the build fails when one is missing; the second group adds common formats
# and outputs where the build machine has them.
set(gst_required coreelements autodetect app playback typefindfunctions audioconvert
    audioresample volume videoconvertscale)
set(gst_optional pulseaudio alsa audioparsers wavparse ogg opus vorbis matroska isomp4 vpx
    id3demux icydemux apetag videofilter videorate deinterlace)

# GStreamer plugins come from the folder of the bundled core, so that core and plugins match
# (GST_PLUGIN_DIR overrides the folder). Checked before anything is copied: without the
# required ones the image could play neither audio nor video.
execute_process(COMMAND ldd ${EXE} OUTPUT_VARIABLE ldd_out)
if(NOT ldd_out MATCHES "libgstreamer-1\\.0\\.so\\.0 => (/[^ \t]+) \\(0x")
  message(FATAL_ERROR "ldd did not list libgstreamer-1.0.so.0 for ${EXE}")
endif()
file(REAL_PATH ${CMAKE_MATCH_1} gst_core)
get_filename_component(gst_libdir ${gst_core} DIRECTORY)
if(DEFINED GST_PLUGIN_DIR)
  set(gst_plugin_dir ${GST_PLUGIN_DIR})
else()
  set(gst_plugin_dir ${gst_libdir}/gstreamer-1.0)
endif()
set(missing "")
foreach(plugin IN LISTS gst_required)
  if(NOT EXISTS ${gst_plugin_dir}/libgst${plugin}.so)
    list(APPEND missing ${plugin})
  endif()
endforeach()
if(missing)
  list(JOIN missing " " missing_text)
  message(FATAL_ERROR "GStreamer plugins the engine needs for audio and video are missing in "
                      "${gst_plugin_dir}: ${missing_text} (install gstreamer1.0-plugins-base and "
                      "gstreamer1.0-plugins-good)")
endif()

file(REMOVE_RECURSE ${APPDIR})
file(MAKE_DIRECTORY ${APPDIR}/usr/bin ${APPDIR}/usr/libexec ${APPDIR}/usr/lib ${APPDIR}/usr/lib/olvex-gstreamer
     ${APPDIR}/usr/lib/webkit2gtk-4.1/injected-bundle ${APPDIR}/usr/lib/gstreamer-1.0
     ${APPDIR}/usr/share/applications)

set(exec_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
# AppRun starts the launcher, which starts the app, or the hand-over helper when the app may
# already run.
set(HANDOVER ${EXE}-handover)
foreach(pair "${LAUNCHER}=usr/bin/quorvantis" "${EXE}=usr/libexec/quorvantis"
        "${HANDOVER}=usr/libexec/quorvantis-handover")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(COPY_FILE ${from} ${APPDIR}/${to})
  file(CHMOD ${APPDIR}/${to} PERMISSIONS ${exec_permissions})
  # A release image carries no debug information (the libraries come stripped from the
  # system); the test AppDir keeps it for readable sanitizer and crash reports.
  if(STRIP)
    execute_process(COMMAND strip --strip-unneeded ${APPDIR}/${to} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not strip ${APPDIR}/${to}")
    endif()
  endif()
endforeach()

set(copied 0)
set(excluded "")
# The files a start on the bundled engine maps, in the order of their first use: the programs
# as they start each other, each followed by the libraries it loads in the loader's order (ldd
# lists them breadth-first, as the loader loads them). Only programs and libraries that every
# start runs are listed: GStreamer's plugins and the hand-over helper load only on demand.
set(start_files "")
# Copies every library that `binary` loads from the system into usr/lib, under the name the
# loader looks for and with symbolic links resolved, except the host's own. With START, the
# libraries are added to the start's list, after `binary` itself (its path in the AppDir).
function(copy_libraries binary)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "START" "")
  if(arg_START)
    list(APPEND start_files ${arg_START})
  endif()
  execute_process(COMMAND ldd ${binary} OUTPUT_VARIABLE ldd_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd failed on ${binary}")
  endif()
  string(REPLACE "\n" ";" ldd_lines "${ldd_out}")
  foreach(line IN LISTS ldd_lines)
    if(line MATCHES "=> not found")
      message(FATAL_ERROR "${binary} needs a library the build machine lacks: ${line}")
    endif()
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
      list(APPEND excluded ${soname})
      continue()
    endif()
    if(NOT EXISTS ${APPDIR}/usr/lib/${soname})
      file(REAL_PATH ${path} real)
      file(COPY_FILE ${real} ${APPDIR}/usr/lib/${soname})
      math(EXPR copied "${copied} + 1")
    endif()
    if(arg_START)
      list(APPEND start_files usr/lib/${soname})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES excluded)
  list(REMOVE_DUPLICATES start_files)
  set(copied ${copied} PARENT_SCOPE)
  set(excluded "${excluded}" PARENT_SCOPE)
  set(start_files "${start_files}" PARENT_SCOPE)
endfunction()

copy_libraries(${LAUNCHER} START usr/bin/quorvantis)
# The launcher and the app's executable run on every start, whichever engine it uses.
set(every_start ${start_files} usr/libexec/quorvantis)
copy_libraries(${EXE} START usr/libexec/quorvantis)
# The app's own libraries: every start loads them, since the app runs on them until it has
# chosen its engine (and relaunches itself onto the system's), but only a start on the bundled
# engine runs them beyond their loading.
set(loaded_by_every_start ${start_files})
list(REMOVE_ITEM loaded_by_every_start ${every_start})
copy_libraries(${HANDOVER})
if(NOT EXISTS ${APPDIR}/usr/lib/libwebkit2gtk-4.1.so.0)
  message(FATAL_ERROR "ldd did not list libwebkit2gtk-4.1.so.0 for ${EXE}")
endif()

# The engine's helper programs and its injected bundle, from the folder the engine library was
# built for: the system copy's folder next to the library.
execute_process(COMMAND ldd ${EXE} OUTPUT_VARIABLE ldd_out)
if(NOT ldd_out MATCHES "libwebkit2gtk-4\\.1\\.so\\.0 => (/[^ \t]+) \\(0x")
  message(FATAL_ERROR "ldd did not list libwebkit2gtk-4.1.so.0 for ${EXE}")
endif()
file(REAL_PATH ${CMAKE_MATCH_1} engine_library)
get_filename_component(engine_libdir ${engine_library} DIRECTORY)
set(helper_dir ${engine_libdir}/webkit2gtk-4.1)
file(GLOB helpers ${helper_dir}/WebKit*Process)
foreach(required WebKitNetworkProcess WebKitWebProcess)
  if(NOT EXISTS ${helper_dir}/${required})
    message(FATAL_ERROR "the engine's helper ${helper_dir}/${required} is missing")
  endif()
endforeach()
# The web process starts first, then the network process; other helpers (GPU) start on demand.
list(SORT helpers ORDER DESCENDING)
foreach(helper IN LISTS helpers)
  get_filename_component(name ${helper} NAME)
  file(COPY_FILE ${helper} ${APPDIR}/usr/lib/webkit2gtk-4.1/${name})
  file(CHMOD ${APPDIR}/usr/lib/webkit2gtk-4.1/${name} PERMISSIONS ${exec_permissions})
  if(name MATCHES "^WebKit(Web|Network)Process$")
    copy_libraries(${helper} START usr/lib/webkit2gtk-4.1/${name})
  else()
    copy_libraries(${helper})
  endif()
endforeach()
file(GLOB bundles ${helper_dir}/injected-bundle/*.so)
if(NOT bundles)
  message(FATAL_ERROR "the engine's injected bundle is missing in ${helper_dir}/injected-bundle")
endif()
foreach(bundle IN LISTS bundles)
  get_filename_component(name ${bundle} NAME)
  file(COPY_FILE ${bundle} ${APPDIR}/usr/lib/webkit2gtk-4.1/injected-bundle/${name})
  copy_libraries(${bundle} START usr/lib/webkit2gtk-4.1/injected-bundle/${name})
endforeach()
execute_process(
  COMMAND /usr/bin/python3 ${SOURCE}/engine_paths.py ${APPDIR}/usr/lib/libwebkit2gtk-4.1.so.0
          ${helper_dir} ${APPDIR}/usr/lib/olvex-engine-paths
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not locate the engine's helper folder in its library")
endif()

# The GStreamer plugins (checked above) and what they load.
foreach(plugin IN LISTS gst_required gst_optional)
  set(file ${gst_plugin_dir}/libgst${plugin}.so)
  if(EXISTS ${file})
    file(COPY_FILE ${file} ${APPDIR}/usr/lib/olvex-gstreamer/libgst${plugin}.so)
    copy_libraries(${file})
  endif()
endforeach()
file(GLOB scanner ${gst_libdir}/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner
     /usr/libexec/gstreamer-1.0/gst-plugin-scanner)
if(scanner)
  list(GET scanner 0 scanner)
  file(COPY_FILE ${scanner} ${APPDIR}/usr/lib/gstreamer-1.0/gst-plugin-scanner)
  file(CHMOD ${APPDIR}/usr/lib/gstreamer-1.0/gst-plugin-scanner PERMISSIONS ${exec_permissions})
  copy_libraries(${scanner})
endif()

# GIO modules of the bundled GLib, from the folder compiled into the bundled libgio. The engine
# makes its HTTPS connections through GIO's TLS backend (glib-networking's GnuTLS module), which
# GIO only finds as a module: without it the bundled engine has no TLS on a host that lacks
# glib-networking, and the host's module would be one built for the host's GLib. The proxy
# resolvers read the proxy variables of the environment (libproxy) and the desktop's proxy
# settings; the settings backend reads the user's desktop settings. The app points the bundled
# GLib at this folder and nowhere else (linux/bundled_tls.cpp).
execute_process(COMMAND ldd ${EXE} OUTPUT_VARIABLE ldd_out)
if(NOT ldd_out MATCHES "libgio-2\\.0\\.so\\.0 => (/[^ \t]+) \\(0x")
  message(FATAL_ERROR "ldd did not list libgio-2.0.so.0 for ${EXE}")
endif()
file(REAL_PATH ${CMAKE_MATCH_1} gio_core)
get_filename_component(gio_libdir ${gio_core} DIRECTORY)
set(gio_module_dir ${gio_libdir}/gio/modules)
if(NOT EXISTS ${gio_module_dir}/libgiognutls.so)
  message(FATAL_ERROR "GIO's TLS module ${gio_module_dir}/libgiognutls.so is missing: the bundled "
                      "engine could not make HTTPS connections (install glib-networking)")
endif()
file(MAKE_DIRECTORY ${APPDIR}/usr/lib/olvex-gio)
foreach(module libgiognutls libgiolibproxy libgiognomeproxy libdconfsettings)
  set(file ${gio_module_dir}/${module}.so)
  if(EXISTS ${file})
    file(COPY_FILE ${file} ${APPDIR}/usr/lib/olvex-gio/${module}.so)
    copy_libraries(${file} START usr/lib/olvex-gio/${module}.so)
  endif()
endforeach()
file(COPY_FILE ${HOST_TRUST} ${APPDIR}/usr/lib/olvex-gio/libolvexhosttrust.so)
copy_libraries(${HOST_TRUST} START usr/lib/olvex-gio/libolvexhosttrust.so)
# The desktop's proxy resolver asks for its settings schema as soon as GIO creates it, and GLib
# stops the process when a schema is missing, so the schema comes along for hosts without
# GNOME's schemas.
if(EXISTS ${APPDIR}/usr/lib/olvex-gio/libgiognomeproxy.so)
  set(proxy_schema /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml)
  if(NOT EXISTS ${proxy_schema})
    message(FATAL_ERROR "${proxy_schema} is missing (install gsettings-desktop-schemas)")
  endif()
  set(schema_src ${APPDIR}.schemas)
  file(REMOVE_RECURSE ${schema_src})
  file(MAKE_DIRECTORY ${schema_src} ${APPDIR}/usr/lib/olvex-gio/schemas)
  file(COPY_FILE ${proxy_schema} ${schema_src}/org.gnome.system.proxy.gschema.xml)
  # The proxy mode's values are defined with the desktop's other enumerations.
  file(COPY_FILE /usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml
       ${schema_src}/org.gnome.desktop.enums.xml)
  execute_process(COMMAND glib-compile-schemas --strict
                          --targetdir=${APPDIR}/usr/lib/olvex-gio/schemas ${schema_src}
                  RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${schema_src})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not compile the proxy settings' schema")
  endif()
endif()

# The icon under the executable's name (the desktop entry's and notifications' icon name) and
# under the application id (the installed packages' name).
set(icons "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
foreach(pair IN LISTS icons)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  file(MAKE_DIRECTORY ${APPDIR}/usr/share/icons/hicolor/${size}/apps)
  foreach(name quorvantis co.quorvantis.desktop)
    file(COPY_FILE ${SOURCE}/icons/${file} ${APPDIR}/usr/share/icons/hicolor/${size}/apps/${name}.png)
  endforeach()
endforeach()
file(COPY_FILE ${SOURCE}/icons/128x128@2x.png ${APPDIR}/quorvantis.png)
file(CREATE_LINK quorvantis.png ${APPDIR}/.DirIcon SYMBOLIC)

# The start's list for the runtime (packaging/README.md, "Reading ahead").
list(REMOVE_ITEM start_files ${every_start} ${loaded_by_every_start})
list(JOIN every_start "\n" every_text)
list(JOIN loaded_by_every_start "\n" loaded_text)
list(JOIN start_files "\n" engine_text)
file(WRITE ${APPDIR}/usr/lib/olvex-start-files
     "[every start]\n${every_text}\n[loaded by every start]\n${loaded_text}\n"
     "[own engine]\n${engine_text}\n")
# What a recorded start mapped of each listed library (start-profile, by build id), so that
# the runtime reads ahead only that.
execute_process(
  COMMAND /usr/bin/python3 ${SOURCE}/start_profile.py apply ${APPDIR} ${SOURCE}/start-profile
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not add the recorded start to the start's list")
endif()

file(COPY_FILE ${SOURCE}/quorvantis.desktop ${APPDIR}/quorvantis.desktop)
file(COPY_FILE ${SOURCE}/quorvantis.desktop ${APPDIR}/usr/share/applications/quorvantis.desktop)
file(COPY_FILE ${SOURCE}/AppRun ${APPDIR}/AppRun)
file(CHMOD ${APPDIR}/AppRun PERMISSIONS ${exec_permissions})
list(SORT excluded)
list(JOIN excluded " " excluded_text)
message(STATUS "AppDir: ${APPDIR} (${copied} libraries; left to the host: ${excluded_text})")
