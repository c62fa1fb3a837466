# Install rules and Debian packages.
#
#   dvrcore       the device tree: /opt/dvrcore/dvrcore, plugins/LogPI.so and an
#                 empty protected-plugins/ (the core looks beside its executable)
#   dvrcore-sdk   the plug-in SDK: <dvrcore/plugin_api.h>, its optional
#                 helpers <dvrcore/plugin_util.h> and the H.264 frame
#                 description <dvrcore/h264_frame.h>, the CMake package
#                 dvrcore-sdk (target dvrcore::sdk), the pkg-config file
#                 dvrcore-sdk.pc, the plug-in checker
#                 /usr/bin/dvrcore-plugin-check with the LogPI it loads
#                 (/usr/lib/dvrcore/LogPI.so), the daemon stand-in
#                 /usr/bin/dvrdaemon that runs a core on a desk, and a plug-in
#                 template in /usr/share/doc/dvrcore-sdk/template; the checker
#                 is the core's own code, so the package is built per
#                 architecture like the device package
#   dvrcore-examples  (with the media examples only) the example plug-ins
#                 under /usr/lib/dvrcore/examples (camera, recorder, client,
#                 rtspcam, tsrecorder), their settings files under
#                 /usr/share/dvrcore-examples, and, in a native build, the
#                 RTSP test source /usr/bin/dvrcore-rtsp-testsrc (a cross
#                 build's package is for the device, which streams from real
#                 cameras); a device integrator copies
#                 the plug-ins wanted into /opt/dvrcore/plugins. The device
#                 package depends on nothing media-related: only this one does
#
# Install destinations are relative to the root of the file system, so
# `cmake --install <build> --prefix <stage>` lays out a staging root and the
# packages install under "/".
include(CMakePackageConfigHelpers)

set(DVRCORE_DEVICE_DIR "opt/dvrcore" CACHE STRING "Where the device package puts dvrcore, relative to /")

install(TARGETS dvrcore RUNTIME DESTINATION ${DVRCORE_DEVICE_DIR} COMPONENT device)
install(TARGETS LogPI LIBRARY DESTINATION ${DVRCORE_DEVICE_DIR}/plugins COMPONENT device)
install(DIRECTORY DESTINATION ${DVRCORE_DEVICE_DIR}/protected-plugins COMPONENT device)

set(_sdk_package dvrcore-sdk)
set(_sdk_config_dir usr/share/${_sdk_package}/cmake)
install(FILES ${PROJECT_SOURCE_DIR}/include/dvrcore/plugin_api.h ${PROJECT_SOURCE_DIR}/include/dvrcore/plugin_util.h
  ${PROJECT_SOURCE_DIR}/include/dvrcore/h264_frame.h DESTINATION usr/include/dvrcore COMPONENT sdk)
install(TARGETS dvrcore_sdk EXPORT dvrcore-sdk-targets COMPONENT sdk)
install(EXPORT dvrcore-sdk-targets NAMESPACE dvrcore:: FILE dvrcore-sdk-targets.cmake
  DESTINATION ${_sdk_config_dir} COMPONENT sdk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/dvrcore-sdk-config.cmake.in
  ${PROJECT_BINARY_DIR}/dvrcore-sdk-config.cmake INSTALL_DESTINATION ${_sdk_config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dvrcore-sdk-config-version.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/dvrcore-sdk-config.cmake ${PROJECT_BINARY_DIR}/dvrcore-sdk-config-version.cmake
  DESTINATION ${_sdk_config_dir} COMPONENT sdk)
# The pkg-config file. The packages install under "/" (cpack installs with an
# empty prefix), so theirs says prefix=/usr; a tree laid out elsewhere
# (cmake --install --prefix DIR) finds its headers from the file's own place,
# wherever the tree is moved.
set(DVRCORE_PC_PREFIX /usr)
configure_file(${PROJECT_SOURCE_DIR}/packaging/dvrcore-sdk.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/root/dvrcore-sdk.pc @ONLY)
set(DVRCORE_PC_PREFIX "\${pcfiledir}/../..")
configure_file(${PROJECT_SOURCE_DIR}/packaging/dvrcore-sdk.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/relocatable/dvrcore-sdk.pc
  @ONLY)
install(CODE "
  set(_pc_kind relocatable)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/\")
    set(_pc_kind root)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/usr/share/pkgconfig\" TYPE FILE
    FILES \"${PROJECT_BINARY_DIR}/pkgconfig/\${_pc_kind}/dvrcore-sdk.pc\")" COMPONENT sdk)
# The checker looks for LogPI at ../lib/dvrcore/ from its own folder.
install(TARGETS dvrcore-plugin-check RUNTIME DESTINATION usr/bin COMPONENT sdk)
install(TARGETS LogPI LIBRARY DESTINATION usr/lib/dvrcore COMPONENT sdk)
# The daemon stand-in: starts a core (the device package's, or a copy of it)
# on a channel of its own, so an author can run and feed a plug-in on a desk.
install(TARGETS dvrdaemon RUNTIME DESTINATION usr/bin COMPONENT sdk)
# A plug-in project to start from: one C source and its CMakeLists.txt.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/template/CMakeLists.txt ${PROJECT_SOURCE_DIR}/packaging/template/hello.c
  DESTINATION usr/share/doc/${_sdk_package}/template COMPONENT sdk)

if(DVRCORE_MEDIA_EXAMPLES)
  install(TARGETS ${EXAMPLE_PLUGINS} ${MEDIA_EXAMPLE_PLUGINS} LIBRARY DESTINATION usr/lib/dvrcore/examples
    COMPONENT examples)
  install(FILES ${PROJECT_SOURCE_DIR}/plugins/examples/media/settings/rtspcam.xml
    ${PROJECT_SOURCE_DIR}/plugins/examples/media/settings/tsrecorder.xml
    ${PROJECT_SOURCE_DIR}/plugins/examples/media/settings/client.xml
    DESTINATION usr/share/dvrcore-examples COMPONENT examples)
  if(TARGET dvrcore-rtsp-testsrc)
    install(TARGETS dvrcore-rtsp-testsrc RUNTIME DESTINATION usr/bin COMPONENT examples)
  endif()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(_deb_arch amd64)
else()
  set(_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvrcore)
set(CPACK_PACKAGE_VENDOR "dvrcore")
set(CPACK_PACKAGE_CONTACT "dvrcore maintainers <dvrcore@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL device sdk)
if(DVRCORE_MEDIA_EXAMPLES)
  list(APPEND CPACK_COMPONENTS_ALL examples)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME dvrcore)
set(CPACK_DEBIAN_DEVICE_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_COMPONENT_DEVICE_DESCRIPTION "Core process of the network video recorder
dvrcore loads the plug-ins beside it, routes events between them and the parent
daemon and logs the whole process; LogPI, the log plug-in, comes with it.")
# The shared libraries dvrcore and LogPI need, as Debian 12 names them: libc,
# and libcrypto, which dvrcore loads at its first protection request. The C++
# runtime is linked in, {fmt} compiled in and Boost.System is header-only;
# libstdc++ and libgcc_s stay listed for a build without the static runtime.
# The SDK's checker links the same core, so it needs the same.
set(_runtime_depends "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3")
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "${_runtime_depends}")

set(CPACK_DEBIAN_SDK_PACKAGE_NAME ${_sdk_package})
set(CPACK_DEBIAN_SDK_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "${_runtime_depends}")
# The daemon stand-in runs the device package's core.
set(CPACK_DEBIAN_SDK_PACKAGE_RECOMMENDS dvrcore)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_SDK_DESCRIPTION "Plug-in SDK of the dvrcore network video recorder core
The C header of the plug-in interface and a header of optional helpers for
the posts plug-ins make, a CMake package (find_package(dvrcore-sdk), target
dvrcore::sdk) and a pkg-config file (dvrcore-sdk).

dvrcore-plugin-check runs the core with one or more plug-ins and the log
plug-in LogPI (installed with it), drives events, daemon packets and searches
at them, and reports what each plug-in does wrong. dvrdaemon stands in for
the parent daemon, to run the core (package dvrcore) with a plug-in on a
desk. The header <dvrcore/h264_frame.h> describes the H.264 frames the example
plug-ins exchange; /usr/share/doc/dvrcore-sdk/template is a plug-in project
to start from.")
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME dvrcore-examples)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_ARCHITECTURE ${_deb_arch})
# FFmpeg's libraries for the camera and the recorder; GStreamer's RTSP server
# and the elements the test source's pipeline names for the test source.
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libavformat59, libavcodec59, libavutil57")
set(_examples_testsrc_description "")
if(TARGET dvrcore-rtsp-testsrc)
  string(APPEND CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS ", libglib2.0-0, libgstreamer1.0-0, libgstrtspserver-1.0-0, \
gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly")
  set(_examples_testsrc_description " dvrcore-rtsp-testsrc streams a generated H.264 test video on
127.0.0.1 over RTSP.")
endif()
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION video)
# The test source draws the camera number and the clock with it where installed.
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_RECOMMENDS gstreamer1.0-x)
set(CPACK_COMPONENT_EXAMPLES_DESCRIPTION "Example plug-ins of the dvrcore network video recorder core
Plug-ins to copy into /opt/dvrcore/plugins, with their settings files:
rtspcam pulls H.264 from an RTSP camera with FFmpeg's libavformat and posts each
frame as live video; tsrecorder remuxes the frames into MPEG-TS segments with
an index of key frames and answers searches by time; client searches recent
video and writes a clip. camera, recorder and client are the test-pattern
examples.${_examples_testsrc_description}")
include(CPack)
