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

# The .pc file holds the configured prefix as absolute paths (pkg-config leaves out system directories
# only when they read exactly so); the CMake package finds its prefix from its own place. The library is
# shared only and no installed header includes a dependency, so a host links against qv_core alone.
configure_file("${CMAKE_CURRENT_LIST_DIR}/qv_core.pc.in" "${PROJECT_BINARY_DIR}/qv_core.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qv_core.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
