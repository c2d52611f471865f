// Runs of the a2x stream's models (the 8 s speech encoder, its own encoder and decoder), shared by
// streaming and silence priming.
#ifndef QV_MOTION_A2X_MODELS_H
#define QV_MOTION_A2X_MODELS_H

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "motion/qv_a2x_stream.h"

namespace qv::a2x {

// The tensor's float32 data; throws when it is another type or holds fewer than `need` values, so a
// model that breaks its contract is refused instead of read past its end.
const float* floatOutput(const Ort::Value& v, size_t need, const char* name);

// Float32 tensor over caller memory (the runtime only reads inputs).
Ort::Value inputTensor(const qv_a2x& s, const float* data, size_t count, std::vector<int64_t> shape);

// The 8 s speech encoder over one normalised window of 128000 samples: "audio_emb", checked to
// hold 12 x 200 x 768 floats.
Ort::Value runW2v8(qv_a2x& s, const float* window);

// Encoder over frames first .. first + T - 1 whose feature rows start at feat: outputs enc_out0
// (T x h) and, when withWidth, enc_out1 (T), both checked.
std::vector<Ort::Value> runStreamEncoder(qv_a2x& s, const float* feat, int32_t first, int32_t T,
                                         bool withWidth);

// One decoder step: prev becomes "m" (63) and hidden becomes "h_out" (h).
void decodeStep(qv_a2x& s, const float* ctx, std::vector<float>& prev, std::vector<float>& hidden);

}  // namespace qv::a2x

#endif
