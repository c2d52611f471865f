// Audio-to-motion stream: the source-frame walk, pose of a source frame, lip motion and stitching.
#include <algorithm>
#include <cmath>
#include <limits>

#include "motion/qv_motion_dump.h"
#include "motion/qv_motion_stream.h"

using qv::kKpFloats;

namespace {

// Turns ready motion rows into pairs of 63-float keypoint sets, one pair per output frame. pull
// advances the stream, then for each row takes the current source frame, moves the walk one step
// and has emitFrame build the source and driven keypoints, run the stitching network and fill the
// caller's arrays. The walk position, the pulled count and the reference expression live in the
// object and carry over between calls, so the output does not depend on how the frames are split
// among pulls. bin66 and poseToR are stateless helpers of emitFrame.
constexpr int kLip[] = {6, 12, 14, 17, 19, 20};

// r is a keypoint index, not a float index: emitFrame passes j / 3, so floats 18 to 20 all belong
// to keypoint 6.
bool isLipRow(int r) { return std::find(std::begin(kLip), std::end(kLip), r) != std::end(kLip); }

}  // namespace

int qv_motion::avail() {
  advance();
  return readyCount();
}

int qv_motion::pull(int* idx, float* xs, float* xd, int n) {
  advance();
  const int m = std::min(readyCount(), n);
  if (m < 1) return 0;
  // A failed call hands out nothing, so it must consume nothing either: the walk is put back.
  const int32_t pulled0 = pulled, srcIndex0 = srcIndex, walkDir0 = walkDir;
  const bool firstCaptured0 = firstCaptured;
  try {
    float row[kRow];
    for (int i = 0; i < m; ++i) {
      // Both tables are indexed by the same pulled count, so the switch to the final track may
      // fall between two pulls. Rows from motionRows are clamped to the value range here, final
      // rows are used as stored.
      const float* src = (finalBuilt ? finalRows.data() : motionRows.data()) + static_cast<size_t>(pulled) * kRow;
      for (int d = 0; d < kRow; ++d) row[d] = finalBuilt ? src[d] : std::min(std::max(src[d], vMin[d]), vMax[d]);

      const int cur = srcIndex;
      int next = cur + walkDir;
      if (wrap != 0) {
        // Adding nt first keeps a backward step from frame 0 in range: with nt = 5, (-1 + 5) % 5 =
        // 4.
        srcIndex = (next + nt) % nt;
      } else {
        // Without wrap the walk bounces and shows the end frames once per turn: nt = 4 gives 0 1 2
        // 3 2 1 0 1.
        if (next >= nt) {
          walkDir = -1;
          next = nt - 2;
        } else if (next < 0) {
          walkDir = nt > 1 ? 1 : -1;
          next = nt > 1 ? 1 : 0;
        }
        // Needed for a single source frame, where the turn above gives next = nt - 2 = -1.
        srcIndex = std::max(std::min(next, nt - 1), 0);
      }
      if (idx) idx[i] = cur;
      float* fxs = xs + static_cast<size_t>(i) * kKpFloats;
      float* fxd = xd + static_cast<size_t>(i) * kKpFloats;
      emitFrame(row, cur, fxs, fxd);
      if (!dumpDir.empty()) {
        qv::motionDump(dumpDir, "xs.bin", fxs, kKpFloats, pulled >= 1);
        qv::motionDump(dumpDir, "xd.bin", fxd, kKpFloats, pulled >= 1);
      }
      // Counted only after the frame is done, because emitFrame and the dumps use a zero count to
      // start their files afresh.
      ++pulled;
    }
  } catch (...) {
    pulled = pulled0;
    srcIndex = srcIndex0;
    walkDir = walkDir0;
    firstCaptured = firstCaptured0;
    throw;
  }
  return m;
}

void qv_motion::emitFrame(const float* row, int si, float* xs, float* xd) {
  const float* info = src_xs_info.data() + static_cast<size_t>(si) * kInfo;
  // The first row emitted becomes the reference, so its own lip offset is zero and later rows move
  // the lips by their difference from it.
  if (!firstCaptured) {
    std::copy(row + kPose, row + kRow, firstExpr.begin());
    firstCaptured = true;
  }
  float e[kKpFloats];
  // Lip keypoints get the source expression plus the scaled offset; others keep the source
  // expression. With source 0.02, row 0.05, reference 0.03 and ratio 1 the result is 0.04.
  for (int j = 0; j < kKpFloats; ++j) e[j] = isLipRow(j / 3) ? info[j] + (row[kPose + j] - firstExpr[j]) * lipRatio : info[j];

  const float pitch = bin66(info + 126), yaw = bin66(info + 262), roll = bin66(info + 192);
  float Rs[9], Rd[9];
  poseToR(pitch, yaw, roll, Rs);
  poseToR(pitch + delta_pitch, yaw, roll, Rd);
  const float scale = info[258];
  const float t[3] = {info[259], info[260], 0.0f};  // depth translation does not reach the crop
  float xsC[kKpFloats], xdC[kKpFloats];
  for (int k = 0; k < 21; ++k) {
    const float p0 = info[63 + 3 * k], p1 = info[64 + 3 * k], p2 = info[65 + 3 * k];
    for (int j = 0; j < 3; ++j) {
      // Each keypoint is a row vector multiplied from the left, so component j uses column j of R.
      // The two sets differ only in pitch and expression.
      xsC[3 * k + j] = scale * (p0 * Rs[j] + p1 * Rs[3 + j] + p2 * Rs[6 + j] + info[3 * k + j]) + t[j];
      xdC[3 * k + j] = scale * (p0 * Rd[j] + p1 * Rd[3 + j] + p2 * Rd[6 + j] + e[3 * k + j]) + t[j];
    }
  }
  float o[kKpFloats];
  stitch.run({xsC, xdC}, {kKpFloats, kKpFloats}, o, kKpFloats, {1, 21, 3});
  if (!dumpDir.empty()) {
    qv::motionDump(dumpDir, "xsla.bin", xsC, kKpFloats, pulled != 0);
    qv::motionDump(dumpDir, "xdla.bin", o, kKpFloats, pulled != 0);
  }
  const float* target = xs_target.data() + static_cast<size_t>(si) * kKpFloats;
  for (int j = 0; j < kKpFloats; ++j) {
    xs[j] = target[j];
    // Only the displacement made by driving and stitching is added to the target: where o equals
    // xsC, xd equals xs, and s_bridge scales the rest.
    xd[j] = target[j] + s_bridge * (o[j] - xsC[j]);
  }
}

// Softmax expectation over 66 bins of 3 degrees: all weight on bin 0 gives -97.5, equal logits
// give 32.5 * 3 - 97.5 = 0. Subtracting the maximum makes the largest exponent 0, so exp cannot
// overflow.
float qv_motion::bin66(const float* logits) {
  float mx = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < 66; ++i) mx = std::max(mx, logits[i]);
  float e[66];
  float s = 0.0f;
  for (int i = 0; i < 66; ++i) {
    e[i] = std::exp(logits[i] - mx);
    s += e[i];
  }
  float E = 0.0f;
  for (int i = 0; i < 66; ++i) E += e[i] / s * static_cast<float>(i);
  return E * 3.0f - 97.5f;
}

// Angles are in degrees and R is filled row by row; three zero angles give the identity.
void qv_motion::poseToR(float pitch, float yaw, float roll, float* R) {
  const float p = pitch / 180.0f * 3.1415927f, y = yaw / 180.0f * 3.1415927f, r = roll / 180.0f * 3.1415927f;
  const float sp = std::sin(p), cp = std::cos(p), sy = std::sin(y), cy = std::cos(y), sr = std::sin(r),
              cr = std::cos(r);
  R[0] = cy * cr;
  R[1] = cy * sr;
  R[2] = -sy;
  R[3] = sp * sy * cr - cp * sr;
  R[4] = cp * cr + sp * sy * sr;
  R[5] = sp * cy;
  R[6] = sp * sr + cp * sy * cr;
  R[7] = cp * sy * sr - sp * cr;
  R[8] = cp * cy;
}
