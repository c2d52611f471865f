// The process-wide speech encoders of the a2x streams: the 8 s encoder and the short-window trunk
// and head pair. Created once under one mutex, never released, run by any stream without a lock.
#ifndef QV_MOTION_W2V_SHARED_H
#define QV_MOTION_W2V_SHARED_H

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::a2x {

// The 8 s encoder; the first successful load wins whatever path later callers give. Throws the
// runtime's exception when the load fails (the next call tries again).
Ort::Session* get_shared_w2v(const char* path, int32_t threads);

// Path the 8 s encoder was loaded from; empty while it is not loaded.
std::string loadedW2vPath();

// True when the short-window pair is loaded. Only the first call in the process looks for it.
bool get_shared_w2v_win(int32_t threads, const char* w2vPath);

struct WinPairPaths {
  std::string trunk;
  std::string head;
};
// The first known trunk and head pair whose two files open beside the 8 s encoder's model file.
std::optional<WinPairPaths> w2v_win_sibling_pair(const std::string& w2vPath);

// The loaded pair (null before a successful get_shared_w2v_win), the trunk's first output name and
// its time length (0 until known; every writer stores the same value).
Ort::Session* w2vwinTrunk();
Ort::Session* w2vwinHead();
const std::string& w2vwinTrunkOut();
std::atomic<int32_t>& w2vwinLT();

}  // namespace qv::a2x

#endif
