// Audio-to-motion inference sessions: provider choice, options, positional feeding.
#include "motion/qv_motion_net.h"

#include "render/qv_ort_options.h"

#include <stdexcept>
#include <unordered_map>

namespace qv {
namespace {

// Wraps one ONNX Runtime session whose inputs are fed by position from plain float buffers. open
// creates the session and records its input and output names and input shapes; run checks the
// caller's buffers against those records, lays tensors over them and has the first output written
// straight into the caller's memory. open must come before run, and the recorded shapes are the
// ones used for every feed. shapeText only serves the error message.
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

// Names and shapes are appended to the members, so one object opens one model.
void MotionNet::open(Ort::Env& env, const std::string& path, int threads, const std::string& ep,
                     const std::string& cacheDir) {
  Ort::SessionOptions so = ortSessionOptions({threads, OrtSpin::ByEnv});
  if (!ep.empty()) {
    // rfind with position 0 tests the prefix only, so text after "coreml" is passed on to
    // appendCoreml.
    if (ep.rfind("coreml", 0) != 0) throw std::runtime_error("qv_motion: unknown ep '" + ep + "'");
    // No CPU fall-back: a stream asked to run on CoreML fails loudly where CoreML is missing.
    appendCoreml(so, ep, cacheDir);
  }
  session_ = std::make_unique<Ort::Session>(env, path.c_str(), so);
  path_ = path;

  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t i = 0; i < session_->GetInputCount(); ++i) {
    // The runtime's name string is freed at the end of the statement, so a copy is kept.
    inNames_.push_back(session_->GetInputNameAllocated(i, alloc).get());
    std::vector<int64_t> dims = session_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    // Open dimensions are reported as negative values; they are fixed to 1, so a declared [-1, 80]
    // takes exactly 80 floats.
    for (int64_t& d : dims)
      if (d < 1) d = 1;
    inShapes_.push_back(std::move(dims));
  }
  for (size_t i = 0; i < session_->GetOutputCount(); ++i)
    outNames_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
  // Pointers are taken only once the name lists are complete: a growing vector moves its strings,
  // which can leave earlier c_str() pointers dangling.
  for (const std::string& n : inNames_) inPtrs_.push_back(n.c_str());
  for (const std::string& n : outNames_) outPtrs_.push_back(n.c_str());
}

// counts needs one entry per input, in the same order as inputs.
void MotionNet::run(const std::vector<const float*>& inputs, const std::vector<size_t>& counts, float* out,
                    size_t outCount, const std::vector<int64_t>& outShape) {
  // The tensors are laid over our buffers with the model's declared shapes: a model that wants other
  // sizes would read past them, so it is refused instead.
  if (inputs.size() != inShapes_.size() || outNames_.empty())
    throw std::runtime_error(path_ + ": model takes " + std::to_string(inShapes_.size()) + " inputs and " +
                             std::to_string(outNames_.size()) + " outputs, the stream feeds " +
                             std::to_string(inputs.size()) + " and reads 1");
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> feeds;
  for (size_t i = 0; i < inputs.size(); ++i) {
    size_t elems = 1;
    // The product of the dimensions is the float count: [1, 21, 3] takes 63.
    for (int64_t d : inShapes_[i]) elems *= static_cast<size_t>(d);
    if (elems != counts[i])
      throw std::runtime_error(path_ + ": input '" + inNames_[i] + "' of shape " + shapeText(inShapes_[i]) + " takes " +
                               std::to_string(elems) + " floats, the stream feeds " + std::to_string(counts[i]));
    // The tensor refers to the caller's buffer without copying it, so the buffer must live until
    // Run returns. The cast is there because the API takes a mutable pointer even for inputs.
    feeds.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(inputs[i]), counts[i], inShapes_[i].data(),
                                                    inShapes_[i].size()));
  }
  // The result tensor covers out, so no copy follows the run; outShape must multiply to no more
  // than outCount.
  Ort::Value result = Ort::Value::CreateTensor<float>(mem, out, outCount, outShape.data(), outShape.size());
  session_->Run(Ort::RunOptions{nullptr}, inPtrs_.data(), feeds.data(), feeds.size(), outPtrs_.data(), &result, 1);
}

}  // namespace qv
