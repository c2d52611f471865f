// The audio stream adapter: the a2x and the audio-to-motion families behind one set of calls.
#include "qv/qv_a2x.h"
#include "qv/qv_motion.h"
#include "session/qv_utt_parts.h"

namespace qv::utt {
namespace {

// Takes ownership of the handle and destroys it with the stream, so the creator must not destroy
// it too. Results pass through unchanged, which leaves the reading of counts and error values to
// the caller.
class A2xStream final : public AudioStream {
 public:
  explicit A2xStream(qv_a2x* h) : h_(h) {}
  ~A2xStream() override { qv_a2x_destroy(h_); }
  void reset(int32_t start, int32_t direction, int32_t wrap) override { qv_a2x_reset(h_, start, direction, wrap); }
  void setEager(int32_t eager) override { qv_a2x_set_eager(h_, eager); }
  void push(const float* samples, int32_t n) override { qv_a2x_push(h_, samples, n); }
  void finish() override { qv_a2x_finish(h_); }
  int32_t avail() override { return qv_a2x_avail(h_); }
  int32_t pull(int32_t* si, float* xs, float* xd, int32_t n) override { return qv_a2x_pull(h_, si, xs, xd, n); }
  int32_t total() override { return qv_a2x_total(h_); }

 private:
  qv_a2x* h_;
};

// The same ownership and forwarding for the other family. The two adapters share no code, so a
// change to the AudioStream calls has to be made in both.
class MotionStream final : public AudioStream {
 public:
  explicit MotionStream(qv_motion* h) : h_(h) {}
  ~MotionStream() override { qv_motion_destroy(h_); }
  void reset(int32_t start, int32_t direction, int32_t wrap) override { qv_motion_reset(h_, start, direction, wrap); }
  void setEager(int32_t eager) override { qv_motion_set_eager(h_, eager); }
  void push(const float* samples, int32_t n) override { qv_motion_push(h_, samples, n); }
  void finish() override { qv_motion_finish(h_); }
  int32_t avail() override { return qv_motion_avail(h_); }
  int32_t pull(int32_t* si, float* xs, float* xd, int32_t n) override { return qv_motion_pull(h_, si, xs, xd, n); }
  int32_t total() override { return qv_motion_total(h_); }

 private:
  qv_motion* h_;
};

}  // namespace

// Only kind 1 selects a2x; any other value, such as 0 or 2, opens the motion family instead of
// being refused. ep reaches the motion family alone. On failure the result is null and *err is
// written, so err must not be null; on success *err keeps its old text.
std::unique_ptr<AudioStream> openAudioStream(int32_t kind, const std::string& dir, int32_t threads,
                                             const std::string& ep, std::string* err) {
  if (kind == 1) {
    if (qv_a2x* h = qv_a2x_create(dir.c_str(), threads)) return std::make_unique<A2xStream>(h);
    *err = qv_a2x_last_error();
    // Returning here keeps a failed a2x open from falling through to the motion family with the
    // same directory.
    return nullptr;
  }
  if (qv_motion* h = qv_motion_create(dir.c_str(), threads, ep.c_str())) return std::make_unique<MotionStream>(h);
  *err = qv_motion_last_error();
  return nullptr;
}

}  // namespace qv::utt
