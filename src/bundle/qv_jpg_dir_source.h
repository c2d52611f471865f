// The JPEG frame-directory source: frame_000000.jpg, frame_000001.jpg, ... decoded one by one.
#ifndef QV_BUNDLE_JPG_DIR_SOURCE_H
#define QV_BUNDLE_JPG_DIR_SOURCE_H

#include <string>

namespace qv::driver {

// The path of frame i in a frame directory.
std::string jpgFramePath(const std::string& dir, int i);

}  // namespace qv::driver

#endif
