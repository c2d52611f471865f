// One inference session of the audio-to-motion stream, fed by position. Internal to the engine.
#ifndef QV_MOTION_NET_H
#define QV_MOTION_NET_H

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class MotionNet {
 public:
  // Opens the model on the CPU, or on CoreML when ep begins with "coreml"; records names and shapes.
  void open(Ort::Env& env, const std::string& path, int threads, const std::string& ep, const std::string& cacheDir);

  // inputs[i] holds counts[i] floats for the model's input i; the first output is written into out.
  void run(const std::vector<const float*>& inputs, const std::vector<size_t>& counts, float* out, size_t outCount,
           const std::vector<int64_t>& outShape);

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string path_;
  std::vector<std::string> inNames_, outNames_;
  std::vector<const char*> inPtrs_, outPtrs_;
  std::vector<std::vector<int64_t>> inShapes_;
};

}  // namespace qv

#endif
