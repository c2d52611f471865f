// Streaming borrow: crops in, mouth mask and shift from the keypoints, refined windows written back
// one frame late.
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "compose/qv_tessera_numbers.h"
#include "qv/qv_pool.h"
#include "qv/qv_tessera_stream.h"
#include "tessera/qv_tessera_alloc.h"

namespace qv::tessera {

namespace {

const float kInv255 = std::bit_cast<float>(0x3B808081u);  // the float nearest 1 / 255

std::string windowSizeText(const FrameResult& r, const GeometryStamp& st) {
  return "teeth stream: window " + std::to_string(r.window.size()) + " bytes does not match the stamp window " +
         std::to_string(st.window_h) + "x" + std::to_string(st.window_w) + " — refusing to write back";
}

// The stamp's window must lie inside the caller's S x S crop, which must be the compose canvas.
void checkWriteBack(const FrameResult& r, int S, int canvas, const GeometryStamp& st) {
  // Three bytes per window pixel. Both write-back loops index r.window from the stamp alone, so a
  // shorter window would be read past its end.
  if (r.window.size() != static_cast<size_t>(st.window_h) * st.window_w * 3) throw std::runtime_error(windowSizeText(r, st));
  // The sums run in 64 bits so that a large offset plus size cannot wrap and appear to fit.
  const bool inside = st.window_x0 >= 0 && st.window_y0 >= 0 && int64_t{st.window_x0} + st.window_w <= S &&
                      int64_t{st.window_y0} + st.window_h <= S;
  // The window is written at its stamp coordinates without scaling, so a crop of another side
  // would put it in the wrong place even if it fitted.
  if (S != canvas || !inside)
    throw std::runtime_error("teeth stream: crop side " + std::to_string(S) +
                             " does not hold the stamp window on the compose canvas " + std::to_string(canvas) +
                             " — refusing to write back");
}

// The refined byte replaces the quantised value; the sub-byte rest of v stays.
float deltaValue(float v, uint8_t b) {
  // Both bytes are scaled by the same constant, so an unchanged byte gives a difference of exactly
  // 0 and v comes back as it was. With v at 100.3/255 and b = 110, the result is about 110.3/255.
  // It can leave the range 0 to 1, so the callers clamp it.
  const float q = static_cast<float>(detail::unitToByte(v)) * kInv255;
  return (static_cast<float>(b) * kInv255 - q) + v;
}

}  // namespace

// teeth is built first because its stamp supplies the canvas that the geometry and the lip
// template are then held to.
StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg,
                           const UnifiedPi& geometry, const std::string& lipTemplate)
    : teeth(bank, head, cfg), pi(geometry) {
  const GeometryStamp& st = teeth.stamp;
  // Everything below keeps a single side length, so the width can stand for both dimensions only
  // after this check.
  if (st.canvas_w != st.canvas_h)
    throw std::runtime_error("teeth stream: non-square compose canvas " + std::to_string(st.canvas_w) + "x" +
                             std::to_string(st.canvas_h) + " — qv_core renders a square crop");
  if (pi.canvas != st.canvas_w)
    throw std::runtime_error("teeth stream: manifest pi canvas " + std::to_string(pi.canvas) +
                             " != bank compose canvas " + std::to_string(st.canvas_w) +
                             " — refusing to compose a mouth on a canvas the stamp does not name");
  canvas = st.canvas_w;
  c_canon[0] = bank.c_canon[0];
  c_canon[1] = bank.c_canon[1];
  // The choice holds for the whole session: pushSynth takes the contour whenever lip is set and
  // the ellipse otherwise.
  if (!lipTemplate.empty()) {
    lip = std::make_unique<LipContour>(LipContour::fromTemplateJson(lipTemplate, canvas));
    std::fprintf(stderr,
                 "[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) — the ellipse is not reachable in "
                 "this session\n",
                 lip->nv, lip->feather_px);
  } else {
    std::fprintf(stderr,
                 "[borrow] !!! delivery mask: ELLIPSE — this bundle carries no %s, so it serves the over-covering "
                 "elliptical mask the contour replaces. BACKFILL IT: models/tarnith-2/tools/bake_lip_templates\n",
                 "lip_template.v1.json");
  }
  const size_t px = static_cast<size_t>(canvas) * canvas;
  // Four bytes a pixel, three for rgb8 and one for piMask: a side of 512 gives 1,048,576.
  detail::allocating("the compose canvas buffers", 4 * static_cast<uint64_t>(px), [&] {
    rgb8.assign(px * 3, 0);
    piMask.assign(px, 0);
  });
}

// crop holds three float planes of canvas x canvas one after another; they are quantised and
// interleaved into rgb8, which pushSynth then reads.
bool StreamBorrow::push(const float* crop, const float* kp, FrameResult* r) {
  const size_t px = static_cast<size_t>(canvas) * canvas;
  for (int c = 0; c < 3; ++c) {
    const float* plane = crop + c * px;
    pool::parallelRange(px, 4096, [&](size_t b, size_t e) {
      // Index i writes only byte 3i + c, so disjoint ranges never touch the same byte.
      for (size_t i = b; i < e; ++i) rgb8[3 * i + c] = detail::unitToByte(plane[i]);
    });
  }
  return pushSynth(kp, r);
}

// The bytes are already quantised, so they are copied as they are and alpha is dropped.
bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* kp, FrameResult* r) {
  const size_t px = static_cast<size_t>(canvas) * canvas;
  for (size_t i = 0; i < px; ++i)
    for (int j = 0; j < 3; ++j) rgb8[3 * i + j] = rgba[4 * i + j];
  return pushSynth(kp, r);
}

// rgb8 must already hold the current frame. Either mask source fills piMask and the shift from the
// same keypoints.
bool StreamBorrow::pushSynth(const float* kp, FrameResult* r) {
  int32_t dy = 0, dx = 0;
  const bool ok = lip ? lip->deliveredU8AndShift(kp, pi, c_canon, piMask.data(), &dy, &dx)
                      : pi.piU8AndShift(kp, c_canon, piMask.data(), &dy, &dx);
  const int shift[2] = {dy, dx};
  // When the keypoints give no usable result a null shift is passed, which keeps that case
  // distinct from a real shift of (0, 0).
  const bool emitted = teeth.push(frameIndex, rgb8.data(), piMask.data(), ok ? shift : nullptr, r);
  // Counts each frame pushed, whether or not a result came out, so the indices handed to teeth
  // stay consecutive.
  ++frameIndex;
  return emitted;
}

// Needed after the last push because results run a frame late; frameIndex is not reset.
bool StreamBorrow::flush(FrameResult* r) { return teeth.flush(r); }

void StreamBorrow::writeWindowDelta(float* crop, int S, const FrameResult& r, const GeometryStamp& st) const {
  // A skipped frame leaves the crop untouched, and its window size is not checked.
  if (r.skipped) return;
  checkWriteBack(r, S, canvas, st);
  const size_t plane = static_cast<size_t>(S) * S;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < st.window_h; ++y)
      for (int x = 0; x < st.window_w; ++x) {
        float& v = crop[c * plane + static_cast<size_t>(st.window_y0 + y) * S + st.window_x0 + x];
        // The crop is planar but the window is interleaved: in a window 100 wide, y = 1, x = 2, c
        // = 1 reads byte (100 + 2) * 3 + 1 = 307.
        const float w = deltaValue(v, r.window[(static_cast<size_t>(y) * st.window_w + x) * 3 + c]);
        // NaN fails both comparisons and ends as 0; 1.2 becomes 1 and -0.1 becomes 0.
        v = w > 0.f && w <= 1.f ? w : (w > 1.f ? 1.f : 0.f);
      }
}

void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int S, const FrameResult& r, const GeometryStamp& st) const {
  // Alpha is made opaque over the whole crop before any early exit, so it is also set for skipped
  // frames and when the check below throws.
  for (size_t i = 0; i < static_cast<size_t>(S) * S; ++i) rgba[4 * i + 3] = 255;
  if (r.skipped) return;
  checkWriteBack(r, S, canvas, st);
  for (int y = 0; y < st.window_h; ++y)
    for (int x = 0; x < st.window_w; ++x)
      for (int c = 0; c < 3; ++c) {
        uint8_t& p = rgba[(static_cast<size_t>(st.window_y0 + y) * S + st.window_x0 + x) * 4 + c];
        const float v = static_cast<float>(p / 255.0);
        const float w = deltaValue(v, r.window[(static_cast<size_t>(y) * st.window_w + x) * 3 + c]);
        // The negated test sends NaN to 0 along with zero and negative values, before std::min or
        // the cast can see it.
        if (!(w > 0.f)) {
          p = 0;
          continue;
        }
        const double d = static_cast<double>(std::min(w, 1.f)) * 255.0;
        // Only values strictly between 0 and 255 reach the rounding, so its result fits a byte;
        // 254.6 gives 255.
        p = d >= 255.0 ? 255 : static_cast<uint8_t>(detail::roundHalfEven(d));
      }
}

}  // namespace qv::tessera
