// The registry itself: every level's copy of every kernel and every dispatcher is linked, and the
// dispatchers follow the level Highway grants.
#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <string>

#include "qv/qv_paste.h"
#include "qv/qv_simd.h"
#include "tests/levels/level_registry.h"

namespace {

using namespace qvtest;

TEST(SimdLevels, EveryLevelCopyAndDispatcherIsLinked) {
  int count = 0;
  for (const Level& l : kLevels) {
    // pasteRow is not in this list, so it does not enter the count below.
    const void* fns[] = {(void*)l.f32ToF16,        (void*)l.f16ToF32,       (void*)l.roundF16Mul,
                         (void*)l.rgb8ToPlanarF16, (void*)l.retrievePooled, (void*)l.retrieveExact,
                         (void*)l.retrieveExactRange, (void*)l.conv3x3};
    for (const void* f : fns) {
      EXPECT_NE(f, nullptr) << l.name;
      ++count;
    }
  }
  const void* dispatchers[] = {(void*)&qv::simd::f32ToF16,           (void*)&qv::simd::f16ToF32,
                               (void*)&qv::simd::roundF16Mul,        (void*)&qv::simd::rgb8ToPlanarF16,
                               (void*)&qv::simd::retrieveTermPooled, (void*)&qv::simd::retrieveTermExact,
                               (void*)&qv::simd::retrieveTermExactRange, (void*)&qv::simd::conv3x3Range};
  for (const void* f : dispatchers) {
    EXPECT_NE(f, nullptr);
    ++count;
  }
  // The total also pins the size of kLevels: a new level raises it by 8, a new kernel in both
  // lists by 9.
  EXPECT_EQ(count, 72);  // 8 kernels on 8 levels, and their 8 dispatchers
  EXPECT_NE(qv::simd::target(), nullptr);
}

// The dispatchers call the copy of the level Highway grants, and target() names it.
TEST(SimdLevels, DispatchersFollowTheChosenLevel) {
  // NaN tells the two kinds of conversion apart: the quiet NaN 0x7FC00000 gives 0x7E00 where
  // conversion instructions exist and 0x7FFF where it is emulated. Sixteen values fill one vector
  // of the widest level.
  const float nanIn[16] = {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
  for (const Level& l : kLevels) {
    if (!runs(l)) continue;
    hwy::SetSupportedTargetsForTest(l.bit);
    EXPECT_STREQ(qv::simd::target(), l.name);
    uint16_t viaDispatch[16], viaLevel[16];
    qv::simd::f32ToF16(nanIn, viaDispatch, 16);
    l.f32ToF16(nanIn, viaLevel, 16);
    EXPECT_EQ(0, std::memcmp(viaDispatch, viaLevel, sizeof viaLevel)) << l.name;
    EXPECT_EQ(viaDispatch[0], l.emulatedHalf ? 0x7FFF : 0x7E00) << l.name;
  }
  // Ends the override, so that later tests in this process dispatch by the real processor again.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(SimdLevels, TargetIsTheSameBeforeAndAfterTheFirstKernel) {
  // Read before this test calls any kernel, because Highway settles its dispatch table lazily on a
  // first call. Holding it as a string makes the later comparisons go by text, not by pointer.
  const std::string before = qv::simd::target();
  const float x = 1.0f;
  uint16_t h;
  qv::simd::f32ToF16(&x, &h, 1);
  EXPECT_EQ(before, qv::simd::target());
  const int64_t bits = hwy::SupportedTargets();
  // Highway gives better targets lower bits, so bits & -bits isolates the best one: 0b11000
  // becomes 0b01000.
  EXPECT_EQ(before, hwy::TargetName(bits & -bits));
}

}  // namespace
