// The whole-stream runner: the clip's deltas in one fca call, every keypoint row before any render,
// then a render thread that keeps up to four crops ahead of the calling thread, which pastes each
// into its driver frame and hands it to the host.
#include <cstring>
#include <thread>

#include "bundle/qv_member_files.h"
#include "qv/qv_bundle.h"
#include "render/qv_last_error.h"
#include "session/qv_crop_queue.h"
#include "session/qv_stream_runner.h"

using qv::kKpFloats;
using qv::stream::Refusal;

namespace {


// Exactly count little-endian floats from the front of the file; a longer file is fine.
bool readFloats(const std::string& path, std::vector<float>& out, size_t count) {
  uint64_t size = 0;
  const qv::Fd f = qv::openRegular(path, size);
  out.resize(count);
  return f.get() >= 0 && size >= count * sizeof(float) && qv::readFully(f.get(), out.data(), count * sizeof(float));
}

// Joins the render thread on every way out of a run; on an early one it first stops the thread.
struct RenderThread {
  qv::stream::CropQueue& queue;
  std::thread thread;
  ~RenderThread() {
    if (!thread.joinable()) return;
    queue.fail();
    thread.join();
  }
};

}  // namespace

qv_stream::qv_stream(const char* bundle, const char* encoderPath, int32_t threads, int32_t skip, float gain)
    : skip(skip), gain(gain) {
  // A negative skip would deliver frames that no audio drives, with all-zero keypoints.
  if (skip < 0) throw Refusal("qv_stream_create: negative skip");
  ctx.reset(qv_create(bundle, "render", threads, ""));
  if (!ctx) throw Refusal(std::string("qv_create: ") + qv_last_error());
  nt = qv_nt(ctx.get());
  width = qv_width(ctx.get());
  height = qv_height(ctx.get());
  crop = qv_crop(ctx.get());
  // The members sit in the bundle directory, also when the host named a container.
  const std::string dir = qv::resolveBundlePath(bundle);
  fca.reset(qv_fca_create(encoderPath, (dir + "/fca_stream.onnx").c_str(), threads));
  if (!fca) throw Refusal(std::string("qv_fca_create: ") + qv_fca_last_error());
  if (!readFloats(qv::resolveMember(dir, "xs_target.bin"), target, static_cast<size_t>(nt) * kKpFloats))
    throw Refusal("qv_stream_create: cannot read xs_target.bin (NT*63 f32)");
}

qv_stream::~qv_stream() {
  fca.reset();
  ctx.reset();
}

int32_t qv_stream::run(const float* samples, int32_t n, qv_stream_frame_cb cb, void* user) {
  if (n > 0 && !samples) throw Refusal("qv_stream_run: NULL samples");
  // In 64 bits: n + 639 must not wrap for the longest clips.
  const int64_t T = (static_cast<int64_t>(n) + qv::kFrameSamples - 1) / qv::kFrameSamples;
  if (T < 0) throw Refusal("qv_stream_run: negative sample count");
  std::vector<float> deltas(static_cast<size_t>(T) * kKpFloats, 0.0f);
  if (qv_fca_deltas(fca.get(), samples, n, deltas.data(), static_cast<int32_t>(T)) != T)
    throw Refusal(std::string("qv_fca_deltas: ") + qv_fca_last_error());
  const int64_t N = T - skip;
  if (N < 1) return 0;

  std::vector<int32_t> index(static_cast<size_t>(N));
  std::vector<float> source(static_cast<size_t>(N) * kKpFloats), driven(static_cast<size_t>(N) * kKpFloats);
  int32_t s = 0;
  for (int64_t i = 0; i < T; ++i, s = nt > 1 ? (s + 1) % nt : 0) {
    if (i < skip) continue;
    const int64_t j = i - skip;
    index[j] = s;
    const float* src = target.data() + s * kKpFloats;
    const float* d = deltas.data() + i * kKpFloats;
    for (int64_t k = 0; k < kKpFloats; ++k) {
      source[j * kKpFloats + k] = src[k];
      const float step = gain * d[k];
      driven[j * kKpFloats + k] = step + src[k];
    }
  }

  // Everything the two threads share exists before the render thread starts.
  qv::stream::CropQueue queue(static_cast<size_t>(crop) * crop * 3);
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  std::vector<uint8_t> frame(frameBytes, 0);
  std::string renderCause;
  RenderThread renderer{queue, {}};
  renderer.thread = std::thread([&] {
    for (int64_t j = 0; j < N; ++j) {
      const float* c = qv_render_kp_crop(ctx.get(), index[j], source.data() + j * kKpFloats, driven.data() + j * kKpFloats);
      if (!c) {
        if (queue.fail()) renderCause = qv_last_error();
        break;
      }
      if (!queue.push(c)) break;
    }
    queue.finish();
  });

  bool failed = false;
  for (int64_t j = 0; j < N; ++j) {
    const float* c = queue.front();
    if (!c) {
      failed = true;
      break;
    }
    if (!pasteCrop(ctx.get(), index[j], c, frame.data(), frameBytes)) {
      queue.fail();  // the cause stays in this thread's qv_last_error()
      failed = true;
      break;
    }
    queue.pop();
    if (cb) cb(user, static_cast<int32_t>(j), frame.data(), width, height);
  }
  renderer.thread.join();
  if (!failed) return static_cast<int32_t>(N);
  // The render thread's text would die with it: the host reads the cause here, as for a paste.
  if (!renderCause.empty()) qv::render::setLastError(renderCause);
  throw Refusal("qv_stream_run: render/paste failed");
}
