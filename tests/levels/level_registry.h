// The level checker's registry: every instruction-set level the kernels are compiled for, with each
// level's own copy of every kernel, and the helpers every kernel check shares: the walk over the
// levels the processor runs (one OK / FAILED / skipped line per kernel and level), guarded buffers
// and awkward lengths.
#ifndef QV_TESTS_LEVELS_LEVEL_REGISTRY_H
#define QV_TESTS_LEVELS_LEVEL_REGISTRY_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qvtest {

struct Level {
  const char* name;
  int64_t bit;
  size_t lanes;
  bool emulatedHalf;  // binary16 conversion emulated (no conversion instructions)
  void (*f32ToF16)(const float*, uint16_t*, size_t);
  void (*f16ToF32)(const uint16_t*, float*, size_t);
  void (*roundF16Mul)(const float*, const float*, float*, size_t);
  void (*rgb8ToPlanarF16)(const uint8_t*, uint16_t*, size_t, size_t);
  float (*retrievePooled)(const uint16_t*, const uint16_t*, const uint16_t*, size_t);
  float (*retrieveExact)(const uint16_t*, const uint16_t*, const float*, size_t);
  float (*retrieveExactRange)(const uint16_t*, const uint16_t*, const float*, size_t, size_t, size_t);
  void (*conv3x3)(const float*, int, int, int, int, const float*, const float*, int, float*, int, int);
  void (*pasteRow)(const float*, int32_t, const uint8_t*, const float*, const float*, const int32_t*,
                   const int32_t*, int32_t, int32_t, int32_t, int32_t, uint8_t*);
};

extern const std::vector<Level> kLevels;

// True when the processor runs the level.
bool runs(const Level& l);

// Failures recorded so far by the running test.
int failuresSoFar();

void reportLine(const char* kernel, const Level& l, const char* verdict);

// Runs check on every level the processor runs, reporting each; the other levels are reported as
// skipped. At least one level must run.
template <class F>
void forEachLevel(const char* kernel, F&& check) {
  int ran = 0;
  for (const Level& l : kLevels) {
    if (!runs(l)) {
      reportLine(kernel, l, "skipped (not on this processor)");
      continue;
    }
    const int before = failuresSoFar();
    check(l);
    reportLine(kernel, l, failuresSoFar() == before ? "OK" : "FAILED");
    ++ran;
  }
  EXPECT_GE(ran, 1);
}

// Kernels that choose their path from the processor's features rather than a level: one line per path,
// each run only where the processor has it.
struct Path {
  const char* name;
  bool runs;
};

void reportPathLine(const char* kernel, const Path& p, const char* verdict);

template <class F>
void forEachPath(const char* kernel, std::initializer_list<Path> paths, F&& check) {
  size_t i = 0;
  for (const Path& p : paths) {
    if (!p.runs) {
      reportPathLine(kernel, p, "skipped (not on this processor)");
    } else {
      const int before = failuresSoFar();
      check(i);
      reportPathLine(kernel, p, failuresSoFar() == before ? "OK" : "FAILED");
    }
    ++i;
  }
}

// For kernels reached only through their dispatcher: check runs with the dispatch held to the level.
void holdDispatchTo(const Level& l);
void releaseDispatch();

template <class F>
void forEachDispatchedLevel(const char* kernel, F&& check) {
  forEachLevel(kernel, [&](const Level& l) {
    holdDispatchTo(l);
    check(l);
  });
  releaseDispatch();
}

// A buffer of n T. Guarded(n, shift): guard bytes before and after, data() misaligned by shift
// elements from a 64-byte boundary; guardsIntact() tells whether anything wrote outside. With
// kAtPageEnd the last element is followed by an unreadable page, so a read past it faults.
struct AtPageEnd {};
inline constexpr AtPageEnd kAtPageEnd{};

template <class T>
class Guarded {
 public:
  Guarded(size_t n, size_t shift);
  Guarded(size_t n, AtPageEnd);
  ~Guarded();
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  T* data() { return data_; }
  bool guardsIntact() const;

 private:
  size_t n_;
  uint8_t* bytes_;
  size_t span_;
  bool mapped_;
  T* data_;
};

// Lengths around the level's vector width: empty, one, one lane short and over, and a long odd one.
std::vector<size_t> lengthsFor(const Level& l);

inline constexpr size_t kShifts[] = {0, 1, 3};

}  // namespace qvtest

#endif
