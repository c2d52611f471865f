// Build facts of the movie decoder, and the scalar float to binary16 rounding its sources tabulate
// (the engine-wide rule, with NaN giving an infinity: the value tables never hold a NaN).
#include "bundle/qv_moviedec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
}

#include "compose/qv_half.h"
#include "qv/qv_driver.h"

namespace qv {

std::string builtAvcodecVersion() {
  return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
         std::to_string(LIBAVCODEC_VERSION_MICRO);
}

std::string movieDecoderBuild() { return "libavcodec " + builtAvcodecVersion() + " / " + avcodec_configuration(); }

uint16_t f32ToF16(float x) { return half::fromFloatNoNaN(x); }

}  // namespace qv
