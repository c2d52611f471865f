# Dependencies: Debian packages, plus Highway and ONNX Runtime as tools/setup leaves them in QV_DEPS_DIR.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

find_package(hwy CONFIG REQUIRED PATHS "${QV_DEPS_DIR}/highway" NO_DEFAULT_PATH)

set(QV_ORT_DIR "${QV_DEPS_DIR}/onnxruntime")
if(NOT EXISTS "${QV_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${QV_ORT_DIR}: run tools/setup")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QV_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QV_ORT_DIR}/include")

find_path(QV_STB_INCLUDE stb_image.h PATH_SUFFIXES stb REQUIRED)
