// Creation of an a2x stream from a motion directory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bundle/qv_member_files.h"
#include "motion/qv_a2x_meta.h"
#include "motion/qv_a2x_stream.h"
#include "motion/qv_motion_files.h"
#include "motion/qv_w2v_shared.h"
#include "qv/qv_bundle.h"
#include "qv/qv_pool.h"
#include "render/qv_ort_options.h"

namespace qv::a2x {
namespace {

// Builds a ready stream from a motion directory and turns a failure into null plus the last-error
// text. Threads and session options are settled first, because the sessions opened later use them;
// then the meta and float tables are read and checked. The build next takes the short-window
// speech models when get_shared_w2v_win offers them, or the shared 8 s encoder otherwise, opens
// the stream's own encoder and decoder, primes on silence when asked, and resets last.
std::once_flag g_cadence_once;

void a2x_say_cadence(int32_t threads) {
  std::call_once(g_cadence_once, [threads] {
    std::fprintf(stderr,
                 "[qv_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, "
                 "threads=%d\n",
                 320, 8, threads);
  });
}

std::string metaText(const std::string& path) {
  try {
    return qv::readFile(path);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The 8 s encoder's path: $W2V_ONNX, or the host's preload when the variable is unset.
std::string w2vPathOrRefuse() {
  if (const char* v = std::getenv("W2V_ONNX")) return v;
  std::string preloaded = loadedW2vPath();
  if (preloaded.empty()) throw std::runtime_error("$W2V_ONNX not set");
  return preloaded;
}

void openStreamModels(qv_a2x& s, const std::string& dir, const std::string& meta) {
  const std::string encPath = qv::resolveMember(dir, "a2x_enc_stream.onnx");
  s.enc = Ort::Session(s.env, encPath.c_str(), s.opts);
  Ort::AllocatorWithDefaultOptions alloc;
  // The name is copied into the stream at once, since the allocated string is freed at the end of
  // the statement.
  s.enc_out0 = s.enc.GetOutputNameAllocated(0, alloc).get();
  const size_t outputs = s.enc.GetOutputCount();
  // The graph decides whether a width output exists. The meta flag is compared for the warning but
  // does not change has_width, so a run does not ask for an output the encoder lacks.
  if (outputs >= 2) {
    s.enc_out1 = s.enc.GetOutputNameAllocated(1, alloc).get();
    s.has_width = true;
  }
  const bool metaWidth = metaWidthFlag(meta);
  if (metaWidth != s.has_width)
    std::fprintf(stderr,
                 "[qv_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) — serving "
                 "the GRAPH (width=%d). Repackage this bundle.\n",
                 metaWidth ? 1 : 0, outputs, s.has_width ? 1 : 0);
  const std::string decPath = qv::resolveMember(dir, "a2x_dec.onnx");
  s.dec = Ort::Session(s.env, decPath.c_str(), s.opts);
}

void build(qv_a2x& s, const char* motionDir, int32_t requested) {
  // A request above the worker count is cut to it.
  const int32_t threads = std::min(qv::workerThreads(requested), qv::pool::threads());
  a2x_say_cadence(threads);
  s.opts = qv::ortSessionOptions({threads});

  if (!motionDir) throw std::runtime_error("null motion directory");
  // An empty one would read a2x_meta.json from the file-system root.
  if (!*motionDir) throw std::runtime_error("empty motion directory");
  const std::string dir = qv::resolveBundlePath(motionDir);
  const std::string meta = metaText(dir + "/a2x_meta.json");
  if (meta.empty()) throw std::runtime_error("a2x_meta.json missing in " + dir);

  s.h = json_int(meta, "h", 256);
  s.window = json_int(meta, "window", -1);
  s.left = json_int(meta, "left", -1);
  // The default of -1 makes a missing key fail here, while an explicit 0 passes.
  if (s.window < 0 || s.left < 0) throw std::runtime_error("meta lacks causal window/left (not a streaming a2x)");
  const int32_t layers = json_int(meta, "layers", 6);
  // Negative spans would reach behind a chunk's own frames.
  if (layers < 0) throw std::runtime_error("meta layers negative");
  // The reach of the encoder grows with its layers: window 2 over 6 layers needs 12 later frames.
  // The 64-bit product cannot overflow, and the limit below makes the narrowing to 32 bits exact.
  const int64_t leftSpan = int64_t{s.left} * layers, rightSpan = int64_t{s.window} * layers;
  if (leftSpan > kMaxSpanFrames || rightSpan > kMaxSpanFrames)
    throw std::runtime_error("meta window/left x layers too large: " + std::to_string(rightSpan) + "/" +
                             std::to_string(leftSpan) + " frames");
  s.left_span = static_cast<int32_t>(leftSpan);
  s.right_span = static_cast<int32_t>(rightSpan);
  const int32_t R = rightContextFromEnv();
  s.lag = R;

  s.pos = read_f32(dir + "/a2x_pos.f32");
  const std::vector<float> norm = read_f32(dir + "/a2x_norm.f32");
  const std::string targetPath = qv::resolveMember(dir, "xs_target.bin");
  s.xs_target = read_f32(targetPath);
  refuseNonFinite(s.xs_target, targetPath);
  // Every pull reads one whole target frame and every chunk divides by h.
  if (s.h < 1 || s.pos.size() < 2 * static_cast<size_t>(s.h) || norm.size() < 2 * kKpFloats ||
      s.xs_target.size() < static_cast<size_t>(kKpFloats))
    throw std::runtime_error("pos/norm/xs_target read failed");
  // The norm file holds the means first, then the deviations; decoding multiplies by stdev and
  // adds mean.
  s.mean.assign(norm.begin(), norm.begin() + kKpFloats);
  s.stdev.assign(norm.begin() + kKpFloats, norm.begin() + 2 * kKpFloats);
  s.nt = static_cast<int32_t>(s.xs_target.size() / kKpFloats);

  s.w2v_path = w2vPathOrRefuse();
  s.threads = threads;
  if (get_shared_w2v_win(threads, s.w2v_path.c_str())) {
    s.short_win = true;
    s.right = R;
    // A short-window block starting at F needs audio up to frame F + 8 + R, so its first frame
    // waits for R + 8 frames: 20 with the default R of 12.
    s.lag = R + 8;
  } else {
    s.w2v = get_shared_w2v(s.w2v_path.c_str(), threads);
  }

  openStreamModels(s, dir, meta);

  const int32_t primeFrames = silencePrimeFrames(json_int(meta, "silence_prime", 0));
  if (primeFrames > 0) {
    // A short-window stream has not loaded the 8 s encoder by now, so it is fetched before
    // priming.
    if (!s.w2v) s.w2v = get_shared_w2v(s.w2v_path.c_str(), threads);
    prime_silence(s, primeFrames);
  }
  reset(s, 0, 1, 1);
}

}  // namespace

qv_a2x* create(const char* motionDir, int32_t threads) {
  try {
    auto s = std::make_unique<qv_a2x>();
    build(*s, motionDir, threads);
    // Up to this point the unique_ptr frees a half-built stream on a throw; from here the host
    // owns it and gives it back through qv_a2x_destroy.
    return s.release();
  } catch (const std::exception& e) {
    setError(std::string("qv_a2x_create: ") + e.what());
    return nullptr;
  }
}

}  // namespace qv::a2x
