// The whole-stream runner behind qv_stream: its render context, fca decoder and target keypoint
// frames, and the run that renders a whole clip.
#ifndef QV_SESSION_STREAM_RUNNER_H
#define QV_SESSION_STREAM_RUNNER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_fca.h"
#include "qv/qv_stream.h"

namespace qv::stream {

// A refusal whose text is the whole last-error text, prefix included.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace qv::stream

struct qv_stream {
  // Throws Refusal with the family's text, or another exception whose text follows
  // "qv_stream_create: ".
  qv_stream(const char* bundle, const char* encoderPath, int32_t threads, int32_t skip, float gain);
  // Releases the fca decoder, then the render context.
  ~qv_stream();

  // Delivers the clip's frames to cb in order and returns their count; throws Refusal with the
  // family's text, or another exception whose text follows "qv_stream_run: ".
  int32_t run(const float* samples, int32_t n, qv_stream_frame_cb cb, void* user);

  std::unique_ptr<qv_ctx, void (*)(qv_ctx*)> ctx{nullptr, qv_destroy};
  std::unique_ptr<qv_fca, void (*)(qv_fca*)> fca{nullptr, qv_fca_destroy};
  // Pastes a crop into its driver frame: the render context's own; the tests hand in one that fails
  // where they say.
  std::function<int32_t(qv_ctx*, int32_t, const float*, uint8_t*, size_t)> pasteCrop = qv_paste_crop;
  std::vector<float> target;  // NT x 63
  int32_t nt = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t crop = 0;
  int32_t skip = 0;
  float gain = 0.0f;
};

#endif
