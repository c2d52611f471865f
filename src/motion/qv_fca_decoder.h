// The fca decoder record and its whole-clip computation.
#ifndef QV_MOTION_FCA_DECODER_H
#define QV_MOTION_FCA_DECODER_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>

#include "qv/qv.h"
#include "qv/qv_fca.h"

// Members are released in reverse order: run options, memory description, decoder, encoder,
// session options, environment.
struct qv_fca {
  qv_fca(const char* encoderPath, const char* decoderPath, int32_t threads);

  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "qv_fca"};
  Ort::SessionOptions opts;
  Ort::Session enc{nullptr};
  Ort::Session dec{nullptr};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_opts{nullptr};
};

namespace qv::fca {

constexpr int32_t kFeature = 768;
constexpr int32_t kDelta = kKpFloats;  // a delta is a whole keypoint frame
constexpr int32_t kState = 384;

// Frames of a clip of n samples: ceil(n / 640), 0 for n < 1.
int64_t framesOf(int64_t n);

// Writes the clip's frames x 63 deltas to out; throws the runtime's text on a failed run.
void clipDeltas(qv_fca& f, const float* samples, int64_t n, float* out);

}  // namespace qv::fca

#endif
