// Audio-to-motion stream: the motion directory, the sessions, reset, pushed audio and speech windows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bundle/qv_bundle_entries.h"
#include "bundle/qv_member_files.h"
#include "motion/qv_motion_dump.h"
#include "motion/qv_motion_features.h"
#include "motion/qv_motion_files.h"
#include "motion/qv_motion_stream.h"
#include "qv/qv_bundle.h"
#include "render/qv_ort_options.h"

using qv::kKpFloats;

namespace {

constexpr int kStudentFrames = 20;
constexpr int kFeat = 1024;

// The stream multiplies by these: a non-finite one makes every row NaN.
float finiteMeta(double v, const char* key) {
  // Narrowed before the test, so a double too large for a float is caught as infinity.
  const auto f = static_cast<float>(v);
  if (!std::isfinite(f)) throw std::runtime_error(std::string("qv_motion: meta.json ") + key + " must be finite");
  return f;
}

// The stream divides by these counts and indexes by them, so each must be a real count.
int32_t countOf(double v, const char* key) {
  // Written as a negated range so that NaN fails too. The upper bound keeps the cast within
  // int32_t, and a fraction is dropped: 3.7 becomes 3.
  if (!(v >= 1.0 && v < 2147483648.0))
    throw std::runtime_error(std::string("qv_motion: meta.json ") + key + " must be at least 1");
  return static_cast<int32_t>(v);
}

}  // namespace

// Builds in dependency order: metadata gives the table sizes, the tables give the default
// condition, then the sessions open, and one run of each warms them up. Any failure throws, so a
// constructed stream has all its tables and models loaded.
qv_motion::qv_motion(const std::string& motionDir, int threads, const std::string& ep)
    : dir(motionDir), env(ORT_LOGGING_LEVEL_WARNING, "qv_motion") {
  // An empty one would read meta.json from the file-system root.
  if (dir.empty()) throw std::runtime_error("qv_motion: empty motion directory");
  // Comes before the first read from the directory.
  qv::refuseUnsafeEntries(dir);
  twiddles.resize(fftSize);
  qv::motionTwiddles(twiddles.data());
  if (const char* d = std::getenv("QV_MOTION_DUMP")) dumpDir = d;

  const std::string meta = qv::readFile(dir + "/meta.json");
  const double ntValue = qv::motionJsonNum(meta, "nt", 0, true);
  const double nSrcValue = qv::motionJsonNum(meta, "n_src", 0, true);
  const double nEmoValue = qv::motionJsonNum(meta, "n_emo", 0, true);
  s_bridge = finiteMeta(qv::motionJsonNum(meta, "s_bridge", 0, true), "s_bridge");
  delta_pitch = finiteMeta(qv::motionJsonNum(meta, "delta_pitch", 0, false), "delta_pitch");
  // Compared after truncation, as countOf truncates as well. A NaN in either value is unequal to
  // everything and ends here.
  if (std::trunc(nSrcValue) != std::trunc(ntValue)) throw std::runtime_error("qv_motion: n_src != nt unsupported");
  nt = countOf(ntValue, "nt");
  n_src = countOf(nSrcValue, "n_src");
  n_emo = countOf(nEmoValue, "n_emo");

  const auto table = [&](const char* name, size_t n) { return qv::motionReadFloats(dir + "/" + name, n); };
  hubert_stft_window = table("hubert_stft_window.bin", 512);
  hubert_stft_binmat = table("hubert_stft_binmat.bin", qv::kMotionBins * qv::kMotionBands);
  hubert_fmean = table("hubert_fmean.bin", kFeat);
  hubert_fstd = table("hubert_fstd.bin", kFeat);
  emo = table("emo.bin", static_cast<size_t>(n_emo) * 8);
  ch_xs_info = table("ch_xs_info.bin", kInfo);
  ch_sc = table("ch_sc.bin", kKpFloats);
  ch_eye_open = table("ch_eye_open.bin", 2);
  ch_eye_ball = table("ch_eye_ball.bin", 6);
  // One file holds both limits: the first kRow values are the minima, the next kRow the maxima.
  const std::vector<float> range = table("v_min_max.bin", 2 * kRow);
  vMin.assign(range.begin(), range.begin() + kRow);
  vMax.assign(range.begin() + kRow, range.end());
  src_xs_info = table("src_xs_info.bin", static_cast<size_t>(n_src) * kInfo);
  const std::string targetPath = qv::resolveMember(dir, "xs_target.bin");
  xs_target = qv::motionReadFloats(targetPath, static_cast<size_t>(nt) * kKpFloats);
  qv::refuseNonFinite(xs_target, targetPath);

  // Rearranges an info row into the order of a motion row. Value 258 less 1 goes to slot 0, 126 to
  // 191 go to 1 to 66, 262 to 327 to 67 to 132, 192 to 257 to 133 to 198, 259 to 261 to 199 to
  // 201, and the first 63 values to kPose onwards.
  const float* c = ch_xs_info.data();
  defaultCond.resize(kRow);
  defaultCond[0] = c[258] - 1.0f;
  std::copy(c + 126, c + 192, defaultCond.begin() + 1);
  std::copy(c + 262, c + 328, defaultCond.begin() + 67);
  std::copy(c + 192, c + 258, defaultCond.begin() + 133);
  std::copy(c + 259, c + 262, defaultCond.begin() + 199);
  std::copy(c, c + kKpFloats, defaultCond.begin() + kPose);
  lipRatio = c[258] / src_xs_info[258];
  // A zero source scale would turn every lip value into NaN.
  if (!std::isfinite(lipRatio)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "qv_motion: lip ratio %g / %g is not finite (ch_xs_info.bin scale over the scale of source "
                  "frame 0 in src_xs_info.bin)",
                  c[258], src_xs_info[258]);
    throw std::runtime_error(text);
  }

  const std::string cacheDir = qv::coremlCacheDir(dir);
  student.open(env, dir + "/hubert_student.onnx", threads, ep, cacheDir);
  lmdm.open(env, dir + "/lmdm.onnx", threads, ep, cacheDir);
  stitch.open(env, dir + "/stitch.onnx", threads, ep, cacheDir);

  // The buffers get their full size once, because the model runs write straight into them and
  // check against their sizes.
  windowBuf.assign(qv::kMotionWindow, 0.0f);
  bandBuf.assign(qv::kMotionBandValues, 0.0f);
  featBuf.assign(kStudentFrames * kFeat, 0.0f);
  predBuf.assign(kChunk * kRow, 0.0f);
  chunkBuf.assign(kChunk * kCond, 0.0f);
  firstExpr.assign(kKpFloats, 0.0f);
  savedTail.assign(kOverlap * kRow, 0.0f);
  // Has to precede the warm-up runs: it fills cond, which the lmdm run takes as input.
  reset(0, 1, 0);

  // The first run of a session costs far more than the next ones: pay it here, not in the first window.
  student.run({bandBuf.data()}, {bandBuf.size()}, featBuf.data(), featBuf.size(), {1, kStudentFrames, kFeat});
  lmdm.run({cond.data(), chunkBuf.data()}, {cond.size(), chunkBuf.size()}, predBuf.data(), predBuf.size(),
           {1, kChunk, kRow});
  // The stitch result is thrown away; only the cost of the first run matters.
  const std::vector<float> zeros(kKpFloats, 0.0f);
  std::vector<float> o(kKpFloats);
  stitch.run({zeros.data(), zeros.data()}, {zeros.size(), zeros.size()}, o.data(), o.size(), {1, 21, 3});
}

// Starts a new utterance on the loaded models. The eager setting and the measured eagerMs are not
// touched, so both carry over. savedTail keeps old values, but they are not read while
// motionProvisional is false.
void qv_motion::reset(int start, int dirSign, int wrapWalk) {
  audio.clear();
  finished = false;
  // Stands for an unknown length until finish fixes it.
  total = -1;
  nextWindow = 0;
  condRows.clear();
  condRowCount = 0;
  motionRows.clear();
  motionRowCount = 0;
  chunkIndex = 0;
  // The first chunk has no earlier motion to continue from, so it starts from the default
  // condition.
  cond = defaultCond;
  finalBuilt = false;
  finalRows.clear();
  pulled = 0;
  firstCaptured = false;
  wrap = wrapWalk;
  walkDir = dirSign < 0 ? -1 : 1;
  provisionalRows = 0;
  motionProvisional = false;
  savedMotionCount = 0;
  eagerFrames = 0;
  eagerTarget = 0;
  chunkSinceEager = false;
  // Clamped to a real source frame: with nt = 300, a start of 500 becomes 299 and a negative one
  // 0.
  srcIndex = std::min(nt - 1, std::max(start, 0));
}

// Refused after finish, because the total frame count has already been taken from the audio
// length.
bool qv_motion::push(const float* samples, int n) {
  if (finished) return false;
  audio.insert(audio.end(), samples, samples + n);
  return true;
}

// Turns the audio around frame w into five condition rows appended to condRows. Callers step w by
// 5 and drop provisional rows first, so the row appended for w + j has index w + j.
void qv_motion::processWindow(int w) {
  // The window opens 2000 samples before its frame: w = 0 starts at -2000, w = 5 at 3200 - 2000 =
  // 1200.
  const int64_t first = static_cast<int64_t>(w) * qv::kFrameSamples - 2000;
  const int64_t have = static_cast<int64_t>(audio.size());
  for (int i = 0; i < qv::kMotionWindow; ++i) {
    const int64_t p = first + i;
    // Samples before the start or not yet pushed read as silence, which lets the first window,
    // provisional windows and the last windows of a finished stream run at all.
    windowBuf[i] = p >= 0 && p < have ? audio[static_cast<size_t>(p)] : 0.0f;
  }
  qv::motionBandEnergies(windowBuf.data(), hubert_stft_window.data(), hubert_stft_binmat.data(), twiddles.data(),
                         bandBuf.data());
  student.run({bandBuf.data()}, {bandBuf.size()}, featBuf.data(), featBuf.size(), {1, kStudentFrames, kFeat});
  // Undoes the normalisation of the student's output per channel, in place, so the dump and the
  // condition rows both see the rescaled features.
  for (int r = 0; r < kStudentFrames; ++r)
    for (int i = 0; i < kFeat; ++i) featBuf[r * kFeat + i] = featBuf[r * kFeat + i] * hubert_fstd[i] + hubert_fmean[i];
  if (!dumpDir.empty() && w == 0) {
    qv::motionDump(dumpDir, "mel0.bin", bandBuf.data(), bandBuf.size());
    qv::motionDump(dumpDir, "feat0.bin", featBuf.data(), featBuf.size());
  }
  // Student frames 6..15 are the five video frames of the window, two per frame; the rest is context.
  condRows.resize(static_cast<size_t>(condRowCount + 5) * kCond);
  for (int j = 0; j < 5; ++j) {
    float* row = condRows.data() + static_cast<size_t>(condRowCount + j) * kCond;
    const float* a = featBuf.data() + (6 + 2 * j) * kFeat;
    const float* b = a + kFeat;
    for (int i = 0; i < kFeat; ++i) row[i] = (a[i] + b[i]) * 0.5f;
    // The emotion rows repeat over the frame number: with n_emo = 3, window 5 uses rows 2, 0, 1,
    // 2, 0. A recomputed window gets the same ones.
    const float* e = emo.data() + static_cast<size_t>((w + j) % n_emo) * 8;
    // row moves on past each block, so the order of these copies is the layout the motion model
    // receives.
    row = std::copy(e, e + 8, row + kFeat);
    row = std::copy(ch_eye_open.begin(), ch_eye_open.end(), row);
    row = std::copy(ch_eye_ball.begin(), ch_eye_ball.end(), row);
    std::copy(ch_sc.begin(), ch_sc.end(), row);
  }
  // Five rows are added even when the clip ends inside the window; advance cuts the surplus after
  // finish.
  condRowCount += 5;
}
