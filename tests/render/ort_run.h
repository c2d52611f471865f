// Runs a generated model once on ONNX Runtime with the engine's operator domains registered.
#ifndef QV_TESTS_ORT_RUN_H
#define QV_TESTS_ORT_RUN_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qv/qv_custom_ops.h"

namespace qv::test {

struct Input {
  const char* name;
  const float* data;
  std::vector<int64_t> shape;
};

struct Output {
  std::vector<float> data;
  std::vector<int64_t> shape;
};

// n floats drawn uniformly from [lo, hi), the same for the same seed.
inline std::vector<float> uniform(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

inline Ort::Env& ortEnv() {
  static Ort::Env env{ORT_LOGGING_LEVEL_FATAL, "qv_test"};
  return env;
}

// One intra-op and one inter-op thread, so the runtime's own threads stay out of sanitizer builds.
inline Ort::Session opSession(const std::string& path) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  o.SetInterOpNumThreads(1);
  registerGridSampleFast(o);
  registerInt8ConvVNNI(o);
  return Ort::Session(ortEnv(), path.c_str(), o);
}

inline Output runOnce(Ort::Session& s, const std::vector<Input>& inputs) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (const Input& in : inputs) {
    size_t n = 1;
    for (int64_t d : in.shape) n *= static_cast<size_t>(d);
    values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(in.data), n, in.shape.data(),
                                                     in.shape.size()));
    names.push_back(in.name);
  }
  Ort::AllocatorWithDefaultOptions alloc;
  const std::string outName = s.GetOutputNameAllocated(0, alloc).get();
  const char* outNames[] = {outName.c_str()};
  std::vector<Ort::Value> outs = s.Run(Ort::RunOptions{}, names.data(), values.data(), values.size(), outNames, 1);
  Output r;
  r.shape = outs[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* p = outs[0].GetTensorData<float>();
  r.data.assign(p, p + outs[0].GetTensorTypeAndShapeInfo().GetElementCount());
  return r;
}

}  // namespace qv::test

#endif
