# Dependencies: Debian packages, Highway as tools/setup leaves it in QV_DEPS_DIR (static, linked into
# the library) and ONNX Runtime as tools/setup installs it under /usr/local.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)

find_package(hwy CONFIG REQUIRED PATHS "${QV_DEPS_DIR}/highway" NO_DEFAULT_PATH)

# Linked by name: the library sits in a directory the linker and the loader search anyway, so no
# binary needs a run path to it.
find_path(QV_ORT_INCLUDE onnxruntime_cxx_api.h PATH_SUFFIXES onnxruntime)
find_library(QV_ORT_LIBRARY NAMES onnxruntime)
if(NOT QV_ORT_INCLUDE OR NOT QV_ORT_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found: run tools/setup")
endif()
add_library(onnxruntime::onnxruntime INTERFACE IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LIBNAME onnxruntime
  INTERFACE_INCLUDE_DIRECTORIES "${QV_ORT_INCLUDE}")

find_path(QV_STB_INCLUDE stb_image.h PATH_SUFFIXES stb REQUIRED)
