// The libavcodec version the engine was built against, as major.minor.micro. Internal to the engine.
#ifndef QV_MOVIEDEC_FF_H
#define QV_MOVIEDEC_FF_H

#include <string>

namespace qv {

std::string builtAvcodecVersion();

}  // namespace qv

#endif
