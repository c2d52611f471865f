// Keypoint frames and manifest texts for the compose-geometry and lip-contour tests.
#ifndef QV_TESTS_COMPOSE_TESSERA_TEST_UTIL_H
#define QV_TESTS_COMPOSE_TESSERA_TEST_UTIL_H

#include <array>
#include <random>
#include <string>

namespace qv::test {

using Kd = std::array<float, 63>;

// A keypoint frame whose lip rows 17..20 are the left and right corners and the top and bottom of
// a mouth centred at (cx, cy), half width wx and half opening oy; the other rows sit far away.
inline Kd mouthFrame(float cx, float cy, float wx, float oy) {
  Kd kd{};
  for (int r = 0; r < 21; ++r) {
    kd[3 * r] = -0.9f + 0.05f * static_cast<float>(r);
    kd[3 * r + 1] = -0.9f;
  }
  kd[3 * 17] = cx - wx; kd[3 * 17 + 1] = cy;
  kd[3 * 18] = cx + wx; kd[3 * 18 + 1] = cy;
  kd[3 * 19] = cx;      kd[3 * 19 + 1] = cy - oy;
  kd[3 * 20] = cx;      kd[3 * 20 + 1] = cy + oy;
  return kd;
}

// Lip rows scattered at random around a random centre; some frames reach past the crop's edge.
inline Kd randomFrame(std::mt19937& rng) {
  std::uniform_real_distribution<float> centre(-0.9f, 0.9f), spread(0.f, 0.35f), u(-1.f, 1.f);
  const float cx = centre(rng), cy = centre(rng), wx = spread(rng), wy = spread(rng) * 0.5f;
  Kd kd = mouthFrame(cx, cy, wx, wy);
  for (int r = 17; r <= 20; ++r) {
    kd[3 * r] += 0.05f * u(rng);
    kd[3 * r + 1] += 0.05f * u(rng);
  }
  return kd;
}

inline std::string piManifest(const std::string& pi, const std::string& extra = "") {
  return "{\"unified\":{\"pi\":" + pi + extra + "}}";
}

inline const char* kPiBlock =
    "{\"mode\":\"prop\",\"corner_recovery\":false,\"prop_gate_scale\":1.2,"
    "\"lip_idx\":[17,18,19,20],\"lip_geom_params\":[0.05,0.08,0.015]}";

}  // namespace qv::test

#endif
