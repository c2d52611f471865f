// The audio-to-motion stream behind the qv_motion_* functions. Internal to the engine.
#ifndef QV_MOTION_STREAM_H
#define QV_MOTION_STREAM_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "motion/qv_motion_net.h"
#include "qv/qv.h"

struct qv_motion {
  static constexpr int kRow = 265;    // motion row
  static constexpr int kPose = 202;   // pose part of a motion row: values 0..201
  static constexpr int kInfo = 328;   // keypoint info row
  static constexpr int kCond = 1103;  // conditioning row
  static constexpr int kChunk = 80;   // motion chunk
  static constexpr int kStep = 70;    // frames a chunk after the first adds
  static constexpr int kOverlap = 10;

  // Loads the motion directory and the three networks and warms them up; throws with the reason.
  qv_motion(const std::string& dir, int threads, const std::string& ep);

  void reset(int start, int dir, int wrap);
  bool push(const float* samples, int n);  // false when finished
  void finish();
  int avail();  // advances, then counts
  int pull(int* idx, float* xs, float* xd, int n);

  // Speech windows (five conditioning rows per window).
  void processWindow(int w);
  // Motion chunks, eager output and the final track.
  void advance();
  int readyCount() const;
  void runChunk(int start, int limit, std::vector<float>& condVec);
  void smooth(int from, int to);
  void eagerAdvance();
  void buildFinal();
  // Frame emission.
  void emitFrame(const float* row, int si, float* xs, float* xd);
  static float bin66(const float* logits);
  static void poseToR(float pitch, float yaw, float roll, float* R);

  int audioFrames() const { return static_cast<int>((audio.size() + qv::kFrameSamples - 1) / qv::kFrameSamples); }
  void dropProvisionalConditioning();
  void restoreCommittedMotion();

  std::string dir;
  std::string dumpDir;
  int32_t nt = 0, n_src = 0, n_emo = 0;
  float s_bridge = 1.0f, delta_pitch = 0.0f;
  float lipRatio = 1.0f;
  std::vector<float> hubert_stft_window, hubert_stft_binmat, hubert_fmean, hubert_fstd, emo, ch_xs_info, ch_sc,
      ch_eye_open, ch_eye_ball;
  std::vector<float> vMin, vMax;
  std::vector<float> src_xs_info, xs_target;
  std::vector<float> defaultCond;
  Ort::Env env;
  qv::MotionNet student, lmdm, stitch;
  int32_t fftSize = 512;
  std::vector<float> twiddles;  // 256 (cos, sin) pairs

  std::vector<float> audio;
  bool finished = false;
  int32_t total = -1;
  int32_t nextWindow = 0;
  std::vector<float> condRows;
  int32_t condRowCount = 0;
  std::vector<float> motionRows;
  int32_t motionRowCount = 0;
  int32_t chunkIndex = 0;
  std::vector<float> cond;
  bool finalBuilt = false;
  std::vector<float> finalRows;
  int32_t pulled = 0;
  bool firstCaptured = false;
  std::vector<float> firstExpr;
  int32_t srcIndex = 0, walkDir = 1, wrap = 0;
  int32_t eager = 0;
  int32_t provisionalRows = 0;
  bool motionProvisional = false;
  int32_t savedMotionCount = 0;
  std::vector<float> savedTail;
  int32_t eagerFrames = 0, eagerTarget = 0;
  bool chunkSinceEager = false;
  double eagerMs = 0.0;
  std::vector<float> windowBuf, bandBuf, featBuf, predBuf, chunkBuf;
};

#endif
