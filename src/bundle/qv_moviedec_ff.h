// Build facts of the movie decoder shared by the engine's FFmpeg readers. Internal to the engine.
#ifndef QV_MOVIEDEC_FF_H
#define QV_MOVIEDEC_FF_H

#include <cstdint>
#include <string>

struct AVFormatContext;

namespace qv {

// The libavcodec version the engine was built against, as major.minor.micro.
std::string builtAvcodecVersion();

// The max_pixels a decoder of a w x h stream is given, so that a parameter set announcing a larger
// picture fails inside FFmpeg before it allocates. FFmpeg checks padded pictures (strides aligned to
// 64, rows to macroblock pairs), hence the alignment.
int64_t decoderPixelBound(int w, int h);

// avformat_find_stream_info with every probe decoder held to maxPixels; returns FFmpeg's result.
int findStreamInfoBounded(AVFormatContext* fmt, int64_t maxPixels);

}  // namespace qv

#endif
