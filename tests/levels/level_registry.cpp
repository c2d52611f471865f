// The registry's levels and the shared helpers of the level checks.
#include "tests/levels/level_registry.h"

#include <hwy/highway.h>
#include <hwy/targets.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qv/qv_paste.h"
#include "qv/qv_simd.h"

namespace qvtest {
namespace {

// Gives the number of 32-bit floats in one vector of the level: 8 for AVX2, 4 for SSE4 and SSSE3,
// and 16 for whatever else is listed. lengthsFor() builds its edge lengths from it.
constexpr size_t lanesOf(int64_t bit) { return bit == HWY_AVX2 ? 8 : (bit == HWY_SSE4 || bit == HWY_SSSE3) ? 4 : 16; }

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;

}  // namespace

// The one token L becomes the printed name, the HWY_ target bit and the N_ namespace suffix, so a
// level listed without its compiled namespace fails to build. The values fill Level by position
// and must keep the order of its fields.
#define QV_LEVEL_ENTRY(L, _)                                                                          \
  Level{#L, HWY_##L, lanesOf(HWY_##L), HWY_##L == HWY_SSE4 || HWY_##L == HWY_SSSE3,                 \
        &qv::simd::N_##L::F32ToF16, &qv::simd::N_##L::F16ToF32, &qv::simd::N_##L::RoundF16Mul,       \
        &qv::simd::N_##L::Rgb8ToPlanarF16, &qv::simd::N_##L::RetrieveTermPooled,                      \
        &qv::simd::N_##L::RetrieveTermExact, &qv::simd::N_##L::RetrieveTermExactRange,               \
        &qv::simd::N_##L::Conv3x3Range, &qv::simd::N_##L::PasteLanczos8Row},
const std::vector<Level> kLevels = {QV_SIMD_LEVELS(QV_LEVEL_ENTRY, _)};
#undef QV_LEVEL_ENTRY

bool runs(const Level& l) {
  for (int64_t t : hwy::SupportedAndGeneratedTargets())
    if (t == l.bit) return true;
  return false;
}

// Counts every recorded test part; a passing EXPECT records none, so a count unchanged across a
// check means it passed. There is no current test outside a running one, so call this only from a
// test body.
int failuresSoFar() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

void reportLine(const char* kernel, const Level& l, const char* verdict) {
  std::printf("  %-24s %-10s %s\n", kernel, l.name, verdict);
}

void reportPathLine(const char* kernel, const Path& p, const char* verdict) {
  std::printf("  %-24s %-10s %s\n", kernel, p.name, verdict);
}

// The override is process-wide and outlives the test that set it, so each hold needs a
// releaseDispatch() afterwards; a mask of zero returns to the detected processor features.
void holdDispatchTo(const Level& l) { hwy::SetSupportedTargetsForTest(l.bit); }
void releaseDispatch() { hwy::SetSupportedTargetsForTest(0); }

// The span holds two guards, the shifted payload and 64 spare bytes that the rounding may use up.
// With base at 16 past a boundary, (64 - 16) % 64 adds 48; already on one, the outer modulo makes
// it add 0 rather than 64.
template <class T>
Guarded<T>::Guarded(size_t n, size_t shift) : n_(n), span_(2 * kGuard + (n + shift) * sizeof(T) + 64), mapped_(false) {
  bytes_ = new uint8_t[span_];
  std::fill(bytes_, bytes_ + span_, kFill);
  uint8_t* base = bytes_ + kGuard;
  // Round base up to 64 bytes within the slack, then shift.
  base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
  data_ = reinterpret_cast<T*>(base) + shift;
}

template <class T>
Guarded<T>::Guarded(size_t n, AtPageEnd) : n_(n), mapped_(true) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Payload rounded up to whole pages, plus one page to protect. With 4096-byte pages, 300 bytes
  // give a span of 8192 and data() at offset 3796, so element 300 is the first protected byte. For
  // n = 0, data() points straight at the protected page.
  span_ = ((n * sizeof(T) + page - 1) / page + 1) * page;
  void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(m, MAP_FAILED);
  bytes_ = static_cast<uint8_t*>(m);
  mprotect(bytes_ + span_ - page, page, PROT_NONE);
  data_ = reinterpret_cast<T*>(bytes_ + span_ - page - n * sizeof(T));
}

template <class T>
Guarded<T>::~Guarded() {
  if (mapped_)
    munmap(bytes_, span_);
  else
    delete[] bytes_;
}

template <class T>
bool Guarded<T>::guardsIntact() const {
  if (mapped_) return true;  // the page after faults instead
  // The front range also covers the rounding and the shift, and the back range the unused slack,
  // so a stray write there is seen too.
  const uint8_t* lo = reinterpret_cast<const uint8_t*>(data_);
  const uint8_t* hi = lo + n_ * sizeof(T);
  for (const uint8_t* p = bytes_; p < lo; ++p)
    if (*p != kFill) return false;
  for (const uint8_t* p = hi; p < bytes_ + span_; ++p)
    if (*p != kFill) return false;
  return true;
}

// The members are defined in this source file only, so another element type needs its own line
// here or it will not link.
template class Guarded<uint8_t>;
template class Guarded<uint16_t>;
template class Guarded<float>;

std::vector<size_t> lengthsFor(const Level& l) {
  // With 8 lanes this gives 0, 1, 7, 8, 9, 19 and 257. The 19 is two full vectors and a tail of
  // three; 257 leaves a tail of one at 4, 8 and 16 lanes.
  const size_t L = l.lanes;
  return {0, 1, L - 1, L, L + 1, 2 * L + 3, 257};
}

}  // namespace qvtest
