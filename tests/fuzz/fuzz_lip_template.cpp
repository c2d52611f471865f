// libFuzzer target: the lip-template loader over arbitrary text; a template that loads is placed
// and rasterised on a few keypoint frames, with the compose mask limited by it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_tessera_geometry.h"

namespace {

// Both loaders get this canvas side and the buffers hold kCanvas * kCanvas values, so they must
// change together.
constexpr int kCanvas = 64;

const qv::tessera::UnifiedPi& geometry() {
  // Parsed once on the first call and then reused for every later input.
  static const qv::tessera::UnifiedPi pi = qv::tessera::UnifiedPi::fromManifestJson(
      "{\"unified\":{\"pi\":{\"mode\":\"prop\",\"prop_gate_scale\":1.2,\"lip_idx\":[17,18,19,20],"
      "\"lip_geom_params\":[0.05,0.08,0.015]}}}",
      kCanvas);
  return pi;
}

std::vector<float> frame(float cx, float cy, float wx, float oy) {
  std::vector<float> kd(63, 0.f);
  for (int r = 0; r < 21; ++r) {
    kd[3 * r] = -0.9f + 0.05f * r;
    kd[3 * r + 1] = 0.3f - 0.04f * r;
  }
  // Index 51 is 3 * 17, so these lines overwrite x and y of rows 17 to 20, the rows lip_idx names
  // in geometry().
  kd[51] = cx - wx; kd[52] = cy;
  kd[54] = cx + wx; kd[55] = cy;
  kd[57] = cx;      kd[58] = cy - oy;
  kd[60] = cx;      kd[61] = cy + oy;
  return kd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const qv::tessera::LipContour lc = qv::tessera::LipContour::fromTemplateJson(text, kCanvas);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An ordinary mouth, one reaching past the edge (x up to 0.9 + 0.3 = 1.2), one of zero size
    // and one with a NaN centre.
    const std::vector<float> frames[] = {frame(0.f, 0.1f, 0.25f, 0.06f), frame(0.9f, -0.95f, 0.3f, 0.2f),
                                         frame(0.f, 0.f, 0.f, 0.f), frame(nan, 0.f, 0.1f, 0.1f)};
    std::vector<float> contour(kCanvas * kCanvas);
    std::vector<uint8_t> mask(kCanvas * kCanvas), delivered(kCanvas * kCanvas);
    const double target[2] = {32.0, 36.0};
    for (const auto& kd : frames) {
      lc.contourF32Canvas(kd.data(), contour.data());
      // The negated range test also traps on NaN, which a plain v < 0 or v > 1 would let through.
      for (float v : contour)
        if (!(v >= 0.f && v <= 1.f)) __builtin_trap();
      lc.deliveredU8(kd.data(), geometry(), delivered.data());
      int32_t dy = 0, dx = 0;
      lc.deliveredU8AndShift(kd.data(), geometry(), target, mask.data(), &dy, &dx);
      // Both calls must give the same mask for the same keypoints; the shift itself is not
      // checked.
      if (mask != delivered) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
