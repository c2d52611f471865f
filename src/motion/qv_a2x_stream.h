// The a2x stream record and the internal routines that work on it.
#ifndef QV_MOTION_A2X_STREAM_H
#define QV_MOTION_A2X_STREAM_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "motion/qv_a2x_frames.h"
#include "qv/qv.h"
#include "qv/qv_a2x.h"

struct qv_a2x {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "qv_a2x"};
  Ort::SessionOptions opts;
  Ort::Session* w2v = nullptr;  // borrowed process-wide 8 s encoder
  std::string w2v_path;
  int32_t threads = 0;
  Ort::Session enc{nullptr};
  Ort::Session dec{nullptr};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_opts{nullptr};
  int32_t h = 0;
  int32_t window = 0;
  int32_t left = 0;
  int32_t nt = 0;
  int32_t left_span = 0;
  int32_t right_span = 0;
  int32_t lag = 0;
  bool short_win = false;
  int32_t right = 12;
  std::vector<float> pos;
  std::vector<float> mean;
  std::vector<float> stdev;
  std::vector<float> xs_target;
  std::string enc_out0;
  std::string enc_out1;
  bool has_width = false;
  std::vector<float> clip_wn;
  std::vector<float> audio;
  bool finished = false;
  int32_t pulled = 0;
  int32_t start = 0;
  int32_t direction = 1;
  int32_t wrap = 1;
  int32_t eager = -1;
  std::vector<float> feat;
  int32_t win_start = 0;
  int32_t feat_done = 0;
  std::vector<float> enc_h;
  std::vector<float> wn;
  int32_t encoded = 0;
  std::vector<float> deltas;
  std::vector<float> prev;
  std::vector<float> hstate;
  int32_t decoded = 0;
  std::vector<float> primed_prev;
  std::vector<float> primed_h;
};

namespace qv::a2x {

constexpr int32_t kBlockSamples = 5120;  // 8 frames
constexpr int32_t kLayers = 12;
constexpr int32_t kChannels = 768;
constexpr int32_t kFeatRow = kLayers * kChannels;  // 9216
constexpr int32_t kW2vSamples = 128000;            // 8 s window
constexpr int32_t kW2vFrames = 200;

// Grows a store of rows of `width` floats with zero rows to at least `rows` rows.
inline void growRows(std::vector<float>& store, int64_t rows, int64_t width) {
  if (static_cast<int64_t>(store.size()) < rows * width) store.resize(static_cast<size_t>(rows * width), 0.0f);
}

// Frames that may be computed now (the hold-back applies until finish).
inline int32_t readyFrames(const qv_a2x& s) {
  return frameCounts(static_cast<int64_t>(s.audio.size()), s.finished, s.right_span, s.lag).ready;
}

// Replaces this thread's a2x last-error text.
void setError(const std::string& text);

// A new stream on a motion directory, reset; null with the last-error text set on failure.
qv_a2x* create(const char* motionDir, int32_t threads);

// Brings features, encoder and decoder up to min(target, ready frames); a failure goes to the
// last-error text only.
void extend(qv_a2x& s, int32_t target);

// Advances the decoder by at most one step (8 frames with short-window features, else 64) and
// returns the frames ready to pull.
int32_t avail(qv_a2x& s);

// Short-window features in blocks of 8 frames until need frames have them or the audio stops it.
void fill_feat_win(qv_a2x& s, int32_t need);

// Runs the stream's models over n frames of silence and keeps the decoder state they end in.
void prime_silence(qv_a2x& s, int32_t n);

// Empties the audio and the stores for a new utterance (start < 0: continue the walk).
void reset(qv_a2x& s, int32_t start, int32_t direction, int32_t wrap);

// Deltas of a whole clip of n samples (ceil(n / 640) rows of 63) into out, from the stream's models
// and primed state; fills clip_wn when the encoder has a width output. Throws on a failed run.
void clipDeltas(qv_a2x& s, const float* samples, int64_t n, float* out);

// Frames written to the caller's buffers (width may be null).
int32_t pull_core(qv_a2x& s, int32_t* indices, float* source, float* driven, float* width, int32_t n);

}  // namespace qv::a2x

#endif
