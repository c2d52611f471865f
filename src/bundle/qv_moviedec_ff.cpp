// Build facts of the movie decoder, the pixel bound its decoders are given, and the scalar float to
// binary16 rounding its sources tabulate (the engine-wide rule, with NaN giving an infinity: the value
// tables never hold a NaN).
#include "bundle/qv_moviedec_ff.h"

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
}

#include "compose/qv_half.h"
#include "qv/qv_driver.h"

namespace qv {

std::string builtAvcodecVersion() {
  return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
         std::to_string(LIBAVCODEC_VERSION_MICRO);
}

int64_t decoderPixelBound(int w, int h) {
  auto alignUp = [](int v, int64_t step) { return (int64_t{v} + step - 1) / step * step; };
  return alignUp(w, 64) * alignUp(h, 32);
}

int findStreamInfoBounded(AVFormatContext* fmt, int64_t maxPixels) {
  std::vector<AVDictionary*> probeOpts(fmt->nb_streams, nullptr);
  for (AVDictionary*& o : probeOpts) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
  const int probed = avformat_find_stream_info(fmt, probeOpts.data());
  for (AVDictionary*& o : probeOpts) av_dict_free(&o);
  return probed;
}

std::string movieDecoderBuild() { return "libavcodec " + builtAvcodecVersion() + " / " + avcodec_configuration(); }

uint16_t f32ToF16(float x) { return half::fromFloatNoNaN(x); }

}  // namespace qv
