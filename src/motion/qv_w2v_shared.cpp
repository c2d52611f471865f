// The process-wide speech encoders. Nothing here is released: the sessions outlive every stream,
// also at library unload, where tearing down the runtime would race its own exit handlers.
#include "motion/qv_w2v_shared.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "bundle/qv_member_files.h"
#include "motion/qv_w2v_session.h"

namespace qv::a2x {
namespace {

// Holds the speech-encoder sessions shared by the whole process: one full encoder, and a trunk and
// head pair for short windows. Both getters load on first use under one mutex and return the same
// sessions afterwards. They differ on failure: the full encoder throws and may be tried again,
// while the pair gets a single attempt and then reports false. The plain accessors at the end take
// no lock and are meant for use after the pair has loaded.
std::mutex g_w2v_mtx;
Ort::Env* g_w2v_env = nullptr;
Ort::Session* g_w2v_session = nullptr;
std::string g_w2v_loaded_path;

Ort::Session* g_w2vwin_trunk = nullptr;
Ort::Session* g_w2vwin_head = nullptr;
// Remembers that loading was attempted, so a failure is not repeated, with its file access and log
// line, on each later call.
bool g_w2vwin_tried = false;
std::string g_w2vwin_trunk_out;
// Third dimension of the trunk's first output, or 0 while unknown. Atomic because w2vwinLT hands
// out a reference that is used without the mutex.
std::atomic<int32_t> g_w2vwin_LT{0};

struct SiblingNames {
  const char* trunk;
  const char* head;
};
// Listed in order of preference; a trunk is paired only with the head of its own row.
constexpr SiblingNames kPairs[] = {
    {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
    {"w2v_trunk32.onnx", "w2v_head32.onnx"},
};

// The caller must hold g_w2v_mtx, since the creation is not guarded here. Both session getters
// share this environment.
Ort::Env& w2vEnv() {
  if (!g_w2v_env) g_w2v_env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "qv_a2x_w2v");
  return *g_w2v_env;
}

// An empty variable counts as unset. The pointer belongs to the environment and is not to be
// freed.
const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

// The first successful call fixes the model and thread count; later calls get the same session
// whatever they pass. If opening throws, the pointer is still null and the next call tries again.
Ort::Session* get_shared_w2v(const char* path, int32_t threads) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  if (g_w2v_session) return g_w2v_session;
  Ort::Env& env = w2vEnv();
  Ort::SessionOptions options = speechEncoderOptions(threads);
  g_w2v_session = new Ort::Session(qv_a2x_open_session(env, path, options));
  g_w2v_loaded_path = path;
  return g_w2v_session;
}

// Returns a copy made under the lock; it is empty until the full encoder has loaded.
std::string loadedW2vPath() {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  return g_w2v_loaded_path;
}

std::optional<WinPairPaths> w2v_win_sibling_pair(const std::string& w2vPath) {
  const size_t slash = w2vPath.rfind('/');
  // "a/b/enc.onnx" gives "a/b" and a bare file name gives ".". For "/enc.onnx" the directory is
  // empty, and the slash added below leads back to the root.
  const std::string dir = slash == std::string::npos ? "." : w2vPath.substr(0, slash);
  for (const SiblingNames& p : kPairs) {
    WinPairPaths c{dir + "/" + p.trunk, dir + "/" + p.head};
    if (opensForReading(c.trunk) && opensForReading(c.head)) return c;
  }
  return std::nullopt;
}

// w2vPath may be empty but not null, because its first character is read when the environment
// names no pair.
bool get_shared_w2v_win(int32_t threads, const char* w2vPath) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  if (g_w2vwin_trunk && g_w2vwin_head) return true;
  if (g_w2vwin_tried) return false;
  // Set before any work, so each failure below is final for the process.
  g_w2vwin_tried = true;

  WinPairPaths paths;
  const char* trunkEnv = nonEmptyEnv("QV_A2X_W2V_WIN_ONNX");
  const char* headEnv = nonEmptyEnv("QV_A2X_W2V_HEAD_ONNX");
  // Both variables are needed; with just one set, it is ignored and the search beside the encoder
  // is used.
  if (trunkEnv && headEnv) {
    paths = {trunkEnv, headEnv};
  } else {
    std::optional<WinPairPaths> found;
    if (*w2vPath) found = w2v_win_sibling_pair(w2vPath);
    if (!found) {
      std::fprintf(stderr,
                   "[qv_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                   "QV_A2X_W2V_WIN_ONNX/QV_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX "
                   "(%s) as audio_encoder_fp16_window_{trunk,head}.onnx (legacy "
                   "w2v_trunk32.onnx/w2v_head32.onnx). Serving the LEGACY 8s window — same reference "
                   "quality, 2.8-3.9x the audio hop cost. Ship the pair beside the encoder "
                   "(tools/export_w2v_window).\n",
                   w2vPath);
      return false;
    }
    paths = *found;
  }

  // Kept in locals until both models are open, so the globals never hold half a pair.
  Ort::Session* trunk = nullptr;
  Ort::Session* head = nullptr;
  try {
    Ort::Env& env = w2vEnv();
    Ort::SessionOptions options = speechEncoderOptions(threads);
    trunk = new Ort::Session(qv_a2x_open_session(env, paths.trunk.c_str(), options));
    head = new Ort::Session(qv_a2x_open_session(env, paths.head.c_str(), options));
    Ort::AllocatorWithDefaultOptions alloc;
    std::string outName = trunk->GetOutputNameAllocated(0, alloc).get();
    const std::vector<int64_t> shape =
        trunk->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // A three-dimensional output such as [1, 768, 49] gives 49; another rank or an open dimension
    // gives 0, logged as "from-first-run".
    const int32_t lt = shape.size() == 3 && shape[2] > 0 ? static_cast<int32_t>(shape[2]) : 0;
    g_w2vwin_trunk_out = outName;
    g_w2vwin_LT.store(lt, std::memory_order_relaxed);
    g_w2vwin_trunk = trunk;
    g_w2vwin_head = head;
    const std::string ltText = lt > 0 ? std::to_string(lt) : "from-first-run";
    std::fprintf(stderr, "[qv_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)\n",
                 ltText.c_str(), paths.trunk.c_str(),
                 static_cast<long long>(w2v_file_bytes(paths.trunk.c_str())), paths.head.c_str(),
                 static_cast<long long>(w2v_file_bytes(paths.head.c_str())));
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[qv_a2x] short-window w2v load FAILED (%s) — legacy 8s path\n", e.what());
    // Whichever session was not opened is still null, and deleting null does nothing.
    delete trunk;
    delete head;
    g_w2vwin_trunk = nullptr;
    g_w2vwin_head = nullptr;
    return false;
  }
}

// Null until get_shared_w2v_win has returned true; the sessions stay owned by this code and must
// not be deleted by callers.
Ort::Session* w2vwinTrunk() { return g_w2vwin_trunk; }
Ort::Session* w2vwinHead() { return g_w2vwin_head; }
const std::string& w2vwinTrunkOut() { return g_w2vwin_trunk_out; }
std::atomic<int32_t>& w2vwinLT() { return g_w2vwin_LT; }

}  // namespace qv::a2x
