// Audio-to-motion stream: committed windows and motion chunks, eager provisional output, the final track.
#include <algorithm>
#include <chrono>

#include "motion/qv_motion_dump.h"
#include "motion/qv_motion_stream.h"

namespace {

// Larger than any row count, so a committed chunk is limited only by the condition rows present.
constexpr int kAllRows = 2147483647;

}  // namespace

// Provisional rows sit at the end of condRows, so cutting the tail removes exactly them. This must
// happen before a committed window is appended, or that window would land behind guesses.
void qv_motion::dropProvisionalConditioning() {
  if (provisionalRows <= 0) return;
  condRowCount -= provisionalRows;
  condRows.resize(static_cast<size_t>(condRowCount) * kCond);
  provisionalRows = 0;
}

// Undoes eager motion. Truncating is not enough, since the crossfade and smoothing also rewrote
// the last kOverlap committed rows; those come back from savedTail. With nothing committed the
// track becomes empty and the next chunk counts as the first.
void qv_motion::restoreCommittedMotion() {
  if (!motionProvisional) return;
  motionRowCount = savedMotionCount;
  motionRows.resize(static_cast<size_t>(motionRowCount) * kRow);
  if (savedMotionCount > 0)
    std::copy(savedTail.begin(), savedTail.end(),
              motionRows.begin() + static_cast<ptrdiff_t>(savedMotionCount - kOverlap) * kRow);
  motionProvisional = false;
}

// Commits what the audio allows, in a fixed order: condition windows, then full chunks, then the
// final track or else a provisional extension. Calling it again without new audio commits nothing
// more.
void qv_motion::advance() {
  const int64_t S = static_cast<int64_t>(audio.size());
  // An open stream waits for 4480 samples from the window's start: window 0 needs 4480, window 5
  // needs 3200 + 4480 = 7680. After finish the missing samples are read as silence.
  while (finished ? nextWindow < total : static_cast<int64_t>(nextWindow) * qv::kFrameSamples + 4480 <= S) {
    dropProvisionalConditioning();
    processWindow(nextWindow);
    nextWindow += 5;
  }
  if (finished) {
    dropProvisionalConditioning();
    // Windows come in fives: a total of 7 frames makes 10 rows, and the last 3 are cut here.
    if (condRowCount > total) {
      condRowCount = total;
      condRows.resize(static_cast<size_t>(condRowCount) * kCond);
    }
  }
  for (;;) {
    const int c = chunkIndex;
    // Rows built from incomplete audio must not complete a committed chunk.
    const int committed = condRowCount - provisionalRows;
    // A finished stream also runs a short last chunk, provided at least one row is left for it.
    const bool due = committed >= c * kStep + kChunk || (finished && c * kStep < std::min(condRowCount, total));
    if (!due) break;
    // A chunk is blended onto the end of motionRows, so provisional rows have to be gone first.
    restoreCommittedMotion();
    runChunk(c * kStep, kAllRows, cond);
    chunkSinceEager = true;
    ++chunkIndex;
  }
  if (finished && !finalBuilt && chunkIndex * kStep >= total) buildFinal();

  if (eager == 0 || finished) return;
  const int F = audioFrames();
  // Committing a chunk removed the provisional motion, so it is rebuilt even without new frames.
  bool go = chunkSinceEager;
  if (!go && F > eagerFrames) {
    int step = 1;
    // Until something has been pulled, every new frame triggers an update, for an early first
    // output. After that the measured cost sets the pace at 40 ms a frame: 100 ms gives 2.5 +
    // 0.999, cut to 3 frames.
    if (pulled > 0) step = eager > 0 ? eager : std::clamp(static_cast<int>(eagerMs / 40.0 + 0.999), 1, 8);
    go = F - eagerFrames >= step;
  }
  if (go) eagerAdvance();
}

int qv_motion::readyCount() const {
  if (finalBuilt) return motionRowCount - pulled;
  // Rows still to be crossfaded, and the row after a frame that its smoothing reads, are held back.
  if (eager != 0) return std::max(std::min(motionRowCount - 1, eagerTarget) - pulled, 0);
  return std::max(std::min(condRowCount - 1, motionRowCount - (kOverlap + 1)) - pulled, 0);
}

// Predicts one chunk and joins it to the track, then leaves in condVec the condition for the next
// chunk. Callers pass cond for committed work and a scratch copy for provisional work; start must
// lie below both limit and condRowCount.
void qv_motion::runChunk(int start, int limit, std::vector<float>& condVec) {
  const int avail = std::min(limit, condRowCount) - start;
  // A short chunk is filled up by repeating its last row: with 8 rows available, slots 8 and up
  // all copy row 7.
  const int last = std::min(avail, kChunk) - 1;
  for (int i = 0; i < kChunk; ++i) {
    const float* src = condRows.data() + static_cast<size_t>(start + std::min(i, last)) * kCond;
    std::copy(src, src + kCond, chunkBuf.begin() + static_cast<ptrdiff_t>(i) * kCond);
  }
  const bool dump = !dumpDir.empty() && chunkIndex == 0;
  if (dump) {
    qv::motionDump(dumpDir, "lmdm0_kp.bin", condVec.data(), condVec.size());
    qv::motionDump(dumpDir, "lmdm0_aud.bin", chunkBuf.data(), chunkBuf.size());
  }
  lmdm.run({condVec.data(), chunkBuf.data()}, {condVec.size(), chunkBuf.size()}, predBuf.data(), predBuf.size(),
           {1, kChunk, kRow});
  if (dump) qv::motionDump(dumpDir, "lmdm0_pred.bin", predBuf.data(), predBuf.size());

  const int M = motionRowCount;
  if (M > 0) {
    for (int i = 0; i < kOverlap; ++i) {
      // The new chunk's weight grows by tenths from 0: overlap row 0 stays old, row 3 is 0.7 old
      // and 0.3 new.
      const float a = static_cast<float>(i) / 10.0f;
      float* old = motionRows.data() + static_cast<size_t>(M - kOverlap + i) * kRow;
      const float* fresh = predBuf.data() + static_cast<size_t>(i) * kRow;
      for (int d = 0; d < kRow; ++d) old[d] = (1.0f - a) * old[d] + a * fresh[d];
    }
    motionRows.insert(motionRows.end(), predBuf.begin() + kOverlap * kRow, predBuf.end());
    motionRowCount = M + kStep;
    // Covers the blended rows and the first row after them, where the join is.
    smooth(M - kOverlap, M + 1);
  } else {
    motionRows.assign(predBuf.begin(), predBuf.end());
    motionRowCount = kChunk;
    smooth(0, kChunk);
  }
  condVec = defaultCond;
  // The row just before the next chunk's start. Only its first kPose values are carried over; the
  // rest of the condition stays at the default.
  const float* anchor = motionRows.data() + static_cast<size_t>(motionRowCount - (kOverlap + 1)) * kRow;
  std::copy(anchor, anchor + kPose, condVec.begin());
}

// Replaces the first kPose values of each row by the mean of the row and its neighbours; at either
// end of the track that is two rows instead of three. It reads from a copy, so a smoothed row does
// not leak into the next mean.
void qv_motion::smooth(int from, int to) {
  const int lo = std::max(from, 0), hi = std::min(to, motionRowCount);
  if (lo >= hi) return;
  // Only the rows the window reads are copied, so a chunk's smoothing costs the same at any length.
  const int copyLo = std::max(lo - 1, 0), copyHi = std::min(hi + 1, motionRowCount);
  const std::vector<float> copy(motionRows.begin() + static_cast<ptrdiff_t>(copyLo) * kRow,
                                motionRows.begin() + static_cast<ptrdiff_t>(copyHi) * kRow);
  for (int r = lo; r < hi; ++r) {
    const int a = std::max(r - 1, 0), b = std::min(r + 2, motionRowCount);
    float* row = motionRows.data() + static_cast<size_t>(r) * kRow;
    for (int d = 0; d < kPose; ++d) {
      float sum = 0.0f;
      for (int q = a; q < b; ++q) sum += copy[static_cast<size_t>(q - copyLo) * kRow + d];
      row[d] = sum / static_cast<float>(b - a);
    }
  }
}

// Extends the track to the newest audio with guesses that later calls can take back: windows
// padded with silence, then short chunks on a scratch condition.
void qv_motion::eagerAdvance() {
  const auto t0 = std::chrono::steady_clock::now();
  const int F = audioFrames();
  dropProvisionalConditioning();
  for (int v = nextWindow; v < F; v += 5) {
    processWindow(v);
    provisionalRows += 5;
  }
  // Must come before the save below, which would otherwise record earlier guesses as committed
  // rows.
  restoreCommittedMotion();
  if (F > chunkIndex * kStep) {
    savedMotionCount = motionRowCount;
    if (savedMotionCount > 0) std::copy(motionRows.end() - kOverlap * kRow, motionRows.end(), savedTail.begin());
    motionProvisional = true;
    // The real cond stays as the last committed chunk left it.
    std::vector<float> scratch = cond;
    for (int s = chunkIndex * kStep; s < F; s += kStep) runChunk(s, F, scratch);
  }
  eagerFrames = F;
  chunkSinceEager = false;
  // Never falls within an utterance. The newest frame is held back, so 12 frames of audio give a
  // target of 11.
  eagerTarget = std::max(eagerTarget, F - 1);
  const double dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 1e6;
  // Moving average that favours the past: 100 ms followed by a run of 200 ms gives 130. The first
  // measurement is taken whole.
  eagerMs = eagerMs == 0.0 ? dt : 0.7 * eagerMs + 0.3 * dt;
}

// Cuts the padding past the clip's end, smooths the whole track once more and clamps each value to
// its column's limits. The clamped rows live in finalRows; motionRows stays unclamped.
void qv_motion::buildFinal() {
  motionRowCount = std::min(total, motionRowCount);
  motionRows.resize(static_cast<size_t>(motionRowCount) * kRow);
  if (!dumpDir.empty()) qv::motionDump(dumpDir, "res_post.bin", motionRows.data(), motionRows.size());
  smooth(0, motionRowCount);
  finalRows = motionRows;
  for (size_t i = 0; i < finalRows.size(); ++i) {
    const size_t d = i % kRow;
    finalRows[i] = std::min(std::max(finalRows[i], vMin[d]), vMax[d]);
  }
  finalBuilt = true;
  if (!dumpDir.empty()) qv::motionDump(dumpDir, "final.bin", finalRows.data(), finalRows.size());
}

// Closes the audio and fixes the length; a second call does nothing. Without a dump directory the
// remaining windows and chunks are left to a later advance.
void qv_motion::finish() {
  if (finished) return;
  finished = true;
  total = audioFrames();
  if (dumpDir.empty()) return;
  // A finished stream's advance stops before any eager work: it only commits and builds.
  advance();
  qv::motionDump(dumpDir, "cond.bin", condRows.data(), static_cast<size_t>(condRowCount) * kCond);
}
