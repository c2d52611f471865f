// Every float through every level's F32ToF16: 2^32 inputs per level, and the scalar rule once.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <vector>

#include "compose/qv_half.h"
#include "tests/levels/simd_reference.h"
#include "qv/qv_simd.h"

namespace {

using qvtest::bitsOf;
using qvtest::floatOf;

// One row per dispatch level. bit is compared with the targets highway reports, and emulated marks
// the levels whose NaN results are expected in a different form.
struct Level {
  const char* name;
  int64_t bit;
  bool emulated;
  void (*f32ToF16)(const float*, uint16_t*, size_t);
};
#define QV_LEVEL_ENTRY(L, _) Level{#L, HWY_##L, HWY_##L == HWY_SSE4 || HWY_##L == HWY_SSSE3, &qv::simd::N_##L::F32ToF16},
const Level kLevels[] = {QV_SIMD_LEVELS(QV_LEVEL_ENTRY, _)};
#undef QV_LEVEL_ENTRY

TEST(SimdLong, F32ToF16AllFloatsOnEveryLevel) {
  const size_t chunk = size_t{1} << 20;
  std::vector<float> src(chunk);
  std::vector<uint16_t> out(chunk);
  std::vector<uint16_t> want(chunk);
  std::vector<const Level*> levels;
  for (const Level& l : kLevels) {
    bool runs = false;
    // A level runs only if its bit is among the reported targets; calling it otherwise could
    // execute instructions this processor lacks.
    for (int64_t t : hwy::SupportedAndGeneratedTargets()) runs |= t == l.bit;
    if (runs) levels.push_back(&l); else std::printf("  %-10s skipped (not on this processor)\n", l.name);
  }
  // The counter is 64 bits wide because 2^32 does not fit in 32 bits; the loop makes 4096 passes
  // of 2^20 inputs.
  for (uint64_t base = 0; base < (uint64_t{1} << 32); base += chunk) {
    for (size_t i = 0; i < chunk; ++i) {
      src[i] = floatOf(static_cast<uint32_t>(base + i));
      want[i] = qvtest::refF32ToF16(src[i]);
      ASSERT_EQ(qv::half::fromFloat(src[i]), want[i]) << "scalar rule, x=" << std::hex << base + i;
    }
    for (const Level* l : levels) {
      l->f32ToF16(src.data(), out.data(), chunk);
      for (size_t i = 0; i < chunk; ++i) {
        uint16_t w = want[i];
        // Emulated levels drop the NaN payload, keep the sign and set the other 15 bits:
        // 0xFFC00001 becomes 0xFFFF where the sign is set, 0x7FC00000 becomes 0x7FFF.
        if (l->emulated && std::isnan(src[i])) w = ((bitsOf(src[i]) >> 16) & 0x8000) | 0x7FFF;
        ASSERT_EQ(out[i], w) << l->name << " x=" << std::hex << base + i;
      }
    }
  }
  for (const Level* l : levels) std::printf("  %-10s all 2^32 floats OK\n", l->name);
}

}  // namespace
