// Runs of the a2x stream's models.
#include "motion/qv_a2x_models.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "motion/qv_w2v_shared.h"

namespace qv::a2x {
namespace {

// Position row of frame f: past the table, frames cycle through its second half.
int64_t posRow(int64_t f, int64_t P) { return f < P ? f : (f - P) % (P - P / 2) + P / 2; }

// The stream's borrowed 8 s encoder, loaded with the stream's path and threads on first need.
Ort::Session* w2v8(qv_a2x& s) {
  // A short-window stream can get here with no encoder loaded when a whole clip is asked for; the
  // pointer is then kept for later runs.
  if (!s.w2v) s.w2v = get_shared_w2v(s.w2v_path.c_str(), s.threads);
  return s.w2v;
}

}  // namespace

// Checks type and size before handing out the raw pointer, so callers can index up to need values.
// The pointer is good for as long as the tensor in v lives.
const float* floatOutput(const Ort::Value& v, size_t need, const char* name) {
  const Ort::TensorTypeAndShapeInfo info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(std::string("output ") + name + " is not float32");
  if (info.GetElementCount() < need)
    throw std::runtime_error(std::string("output ") + name + " holds " + std::to_string(info.GetElementCount()) +
                             " values, needs " + std::to_string(need));
  return v.GetTensorData<float>();
}

Ort::Value inputTensor(const qv_a2x& s, const float* data, size_t count, std::vector<int64_t> shape) {
  // The tensor wraps the caller's memory without a copy, so data must outlive the run. The
  // const_cast is there because the API takes a mutable pointer.
  return Ort::Value::CreateTensor<float>(s.mem, const_cast<float*>(data), count, shape.data(), shape.size());
}

Ort::Value runW2v8(qv_a2x& s, const float* window) {
  Ort::Session* w2v = w2v8(s);
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  Ort::Value input = inputTensor(s, window, kW2vSamples, {1, kW2vSamples});
  std::vector<Ort::Value> out = w2v->Run(s.run_opts, &inName, &input, 1, &outName, 1);
  // Callers read layer l, frame j at (l * kW2vFrames + j) * kChannels, and this size check covers
  // that whole range.
  floatOutput(out[0], static_cast<size_t>(kLayers) * kW2vFrames * kChannels, outName);
  return std::move(out[0]);
}

std::vector<Ort::Value> runStreamEncoder(qv_a2x& s, const float* feat, int32_t first, int32_t T,
                                         bool withWidth) {
  const int64_t h = s.h;
  const int64_t P = static_cast<int64_t>(s.pos.size()) / h;
  std::vector<float> posWin(static_cast<size_t>(T) * h);
  for (int32_t i = 0; i < T; ++i) {
    // With P = 600, frames 600 to 899 take rows 300 to 599, and frame 900 starts at row 300 again.
    const int64_t r = posRow(first + i, P);
    std::copy_n(s.pos.data() + r * h, h, posWin.data() + i * h);
  }
  std::vector<float> attn(static_cast<size_t>(T) * T, 0.0f);
  // Frame i may see i - left to i + window: with left 10 and window 2, frame 12 sees 2 to 14. This
  // is the limit of one layer; the spans that callers cut chunks with are these values times the
  // layer count.
  for (int64_t i = 0; i < T; ++i)
    for (int64_t j = 0; j < T; ++j)
      if (j < i - s.left || j > i + s.window) attn[i * T + j] = -std::numeric_limits<float>::infinity();

  const char* inNames[] = {"feat", "pos_window", "attn"};
  Ort::Value inputs[] = {
      inputTensor(s, feat, static_cast<size_t>(T) * kFeatRow, {1, T, kLayers, kChannels}),
      inputTensor(s, posWin.data(), posWin.size(), {1, T, h}),
      inputTensor(s, attn.data(), attn.size(), {1, 1, T, T}),
  };
  const char* outNames[] = {s.enc_out0.c_str(), s.enc_out1.c_str()};
  // Without width, the count of 1 keeps the second name from being read; enc_out1 is filled at
  // creation for graphs with two or more outputs.
  std::vector<Ort::Value> out = s.enc.Run(s.run_opts, inNames, inputs, 3, outNames, withWidth ? 2 : 1);
  floatOutput(out[0], static_cast<size_t>(T) * h, s.enc_out0.c_str());
  if (withWidth) floatOutput(out[1], static_cast<size_t>(T), s.enc_out1.c_str());
  return out;
}

void decodeStep(qv_a2x& s, const float* ctx, std::vector<float>& prev, std::vector<float>& hidden) {
  const int64_t h = s.h;
  const char* inNames[] = {"ctx_t", "prev", "h"};
  Ort::Value inputs[] = {
      inputTensor(s, ctx, static_cast<size_t>(h), {1, h}),
      inputTensor(s, prev.data(), kKpFloats, {1, kKpFloats}),
      inputTensor(s, hidden.data(), static_cast<size_t>(h), {1, 1, h}),
  };
  const char* outNames[] = {"m", "h_out"};
  std::vector<Ort::Value> out = s.dec.Run(s.run_opts, inNames, inputs, 3, outNames, 2);
  const float* m = floatOutput(out[0], kKpFloats, "m");
  const float* hOut = floatOutput(out[1], static_cast<size_t>(h), "h_out");
  // Both outputs have passed their checks by now, so a failed run or check leaves prev and hidden
  // untouched. They are the input of the next step, so frames must be decoded in order.
  std::copy_n(m, kKpFloats, prev.data());
  std::copy_n(hOut, h, hidden.data());
}

}  // namespace qv::a2x
