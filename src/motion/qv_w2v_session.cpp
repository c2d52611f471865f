// Session building of the speech-encoder sessions.
#include "motion/qv_w2v_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "render/qv_ort_options.h"

namespace qv::a2x {

// Builds and opens ONNX Runtime sessions for the speech encoder. speechEncoderOptions makes the
// settings and offers them to the CUDA step, which leaves them on the CPU unless the environment
// asks for the device; qv_a2x_open_session then opens a model with them and may retry at a lower
// optimisation level. Options are passed by reference, so changes made by one step are seen by the
// next.
Ort::SessionOptions speechEncoderOptions(int32_t threads) {
  Ort::SessionOptions o = qv::ortSessionOptions({qv::workerThreads(threads)});
  qv_a2x_maybe_cuda(o, "w2v");
  return o;
}

uint64_t cudaMemLimitBytes() {
  const char* v = std::getenv("QV_A2X_CUDA_MEM_MIB");
  // strtoll reads the leading digits and yields 0 for text without any. The shift turns MiB into
  // bytes: 3072 becomes 3221225472.
  const long long mib = v ? std::strtoll(v, nullptr, 10) : 0;
  return static_cast<uint64_t>(mib > 0 ? mib : 3072) << 20;
}

void qv_a2x_maybe_cuda(Ort::SessionOptions& options, const char* label) {
  const char* flag = std::getenv("QV_A2X_CUDA");
  if (!flag || std::strcmp(flag, "1") != 0 || std::strcmp(label, "w2v") != 0) return;
  const OrtApi& api = Ort::GetApi();
  const uint64_t limit = cudaMemLimitBytes();
  // Held in a named string because the values array below keeps a pointer into it until the update
  // call is done.
  const std::string limitText = std::to_string(limit);
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  OrtStatus* st = api.CreateCUDAProviderOptions(&cuda);
  // A null status means success, so each step runs only if the one before it succeeded and st ends
  // up holding the first error.
  if (!st) {
    const char* keys[] = {"device_id", "arena_extend_strategy", "gpu_mem_limit",
                          "cudnn_conv_use_max_workspace", "use_tf32"};
    const char* values[] = {"0", "kSameAsRequested", limitText.c_str(), "0", "0"};
    st = api.UpdateCUDAProviderOptions(cuda, keys, values, 5);
  }
  if (!st) st = api.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda);
  // Released on both outcomes, before the status is examined, so the early return below leaks
  // nothing.
  if (cuda) api.ReleaseCUDAProviderOptions(cuda);
  if (st) {
    std::fprintf(stderr, "[qv_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", label,
                 api.GetErrorMessage(st));
    api.ReleaseStatus(st);
    return;
  }
  std::fprintf(stderr, "[qv_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", label,
               static_cast<size_t>(limit >> 20));
}

Ort::Session qv_a2x_open_session(Ort::Env& env, const char* path, Ort::SessionOptions& options) {
  try {
    return Ort::Session(env, path, options);
  } catch (const Ort::Exception& e) {
    const std::string msg = e.what();
    // Both words must occur in the message; other errors, such as a missing file, are rethrown
    // without a second attempt.
    if (msg.find("Gelu") == std::string::npos || msg.find("float16") == std::string::npos) throw;
    std::fprintf(stderr,
                 "[qv_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this "
                 "runtime has no CPU kernel for; reopening at ORT_ENABLE_BASIC\n",
                 path);
  }
  // Must precede the second open, whose own failure goes to the caller.
  options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
  return Ort::Session(env, path, options);
}

int64_t w2v_file_bytes(const char* path) {
  if (!path || !*path) return -1;
  // Opening at the end makes the first tellg the file size, without reading any data.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f.is_open()) return -1;
  return static_cast<int64_t>(f.tellg());
}

}  // namespace qv::a2x
