# Install: the shared library, the public headers under include/qv/, a CMake package giving the
# imported target qv_core::qv_core, and qv_core.pc for pkg-config. The library's dependencies are
# system libraries (FFmpeg from the distribution, ONNX Runtime in /usr/local/lib), so it carries no
# run path; Highway is linked in statically.
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qv_core")

install(TARGETS qv_core EXPORT qv_core_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/qv/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/qv"
  FILES_MATCHING PATTERN "*.h")
install(EXPORT qv_core_targets NAMESPACE qv_core:: FILE qv_core-targets.cmake DESTINATION "${QV_CMAKE_DIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/qv_core-config.cmake.in"
  "${PROJECT_BINARY_DIR}/qv_core-config.cmake" INSTALL_DESTINATION "${QV_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qv_core-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qv_core-config.cmake" "${PROJECT_BINARY_DIR}/qv_core-config-version.cmake"
  DESTINATION "${QV_CMAKE_DIR}")

# The .pc file finds the prefix from its own place, so the tree may be installed with --prefix or moved.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/qv_core.pc.in" "${PROJECT_BINARY_DIR}/qv_core.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qv_core.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
