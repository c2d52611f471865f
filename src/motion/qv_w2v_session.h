// Session building of the speech-encoder sessions: settings, the optional CUDA provider and the
// reopen at the basic level when the runtime has no float16 Gelu kernel.
#ifndef QV_MOTION_W2V_SESSION_H
#define QV_MOTION_W2V_SESSION_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>

namespace qv::a2x {

// Intra-op threads (below 1: the worker count), one inter-op thread, no spinning, all optimisations,
// then the CUDA provider when configured.
Ort::SessionOptions speechEncoderOptions(int32_t threads);

// The CUDA device memory limit in bytes from QV_A2X_CUDA_MEM_MIB (unset, not above 0 or not a
// number: 3072 MiB).
uint64_t cudaMemLimitBytes();

// Appends the CUDA provider when QV_A2X_CUDA is exactly "1" and label is "w2v"; a refusal is logged
// and leaves the CPU provider. Never throws.
void qv_a2x_maybe_cuda(Ort::SessionOptions& options, const char* label);

// Opens path; when the runtime refuses a float16 Gelu, lowers options to the basic level (the change
// stays in options) and opens once more.
Ort::Session qv_a2x_open_session(Ort::Env& env, const char* path, Ort::SessionOptions& options);

// File size in bytes, or -1 for a null or empty path or a file that does not open.
int64_t w2v_file_bytes(const char* path);

}  // namespace qv::a2x

#endif
