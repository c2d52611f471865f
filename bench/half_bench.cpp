// Binary16 conversions: the dispatched kernels against a plain F16C loop on the same buffers.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "qv/qv_simd.h"

namespace {

// Measures float to binary16 conversion and back, with the kernel under test passed as a template
// argument so that both sides run through the same loop. The input is random but seeded, and its
// binary16 form comes from the plain F16C loop here, so both decoders read identical bits. The
// target attribute lets these loops use AVX2 and F16C whatever flags the rest is built with, so
// the CPU must have both.
__attribute__((target("avx2,f16c"))) void f16cToHalf(const float* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  // The tail takes the n % 8 values left over, with the same rounding as the vector part: n = 12
  // gives one block of 8 and then 4 single values.
  for (; i < n; ++i) dst[i] = _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

__attribute__((target("avx2,f16c"))) void f16cToFloat(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

// 64-byte aligned buffers, so neither side pays for stores that split cache lines.
template <class T>
struct Aligned {
  T* p;
  size_t n;
  // aligned_alloc wants a size that is a multiple of the alignment, so bytes are rounded up to 64:
  // 5 floats are 20 bytes and take 64. The memory starts uninitialised.
  explicit Aligned(size_t count) : p(static_cast<T*>(std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64))), n(count) {}
  ~Aligned() { std::free(p); }
  T* data() { return p; }
  size_t size() const { return n; }
  T* begin() { return p; }
  T* end() { return p + n; }
};

struct Data {
  Aligned<float> f;
  Aligned<uint16_t> h;
  explicit Data(size_t n) : f(n), h(n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (auto& v : f) v = d(rng);
    f16cToHalf(f.data(), h.data(), n);
  }
};

template <void (*Fn)(const float*, uint16_t*, size_t)>
void ToHalf(benchmark::State& state) {
  Data d(state.range(0));
  Aligned<uint16_t> out(d.f.size());
  for (auto _ : state) {
    Fn(d.f.data(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the output as read, so the stores can't be dropped or moved out of
    // the loop.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <void (*Fn)(const uint16_t*, float*, size_t)>
void ToFloat(benchmark::State& state) {
  Data d(state.range(0));
  Aligned<float> out(d.h.size());
  for (auto _ : state) {
    Fn(d.h.data(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void F32ToF16_qv(benchmark::State& s) { ToHalf<qv::simd::f32ToF16>(s); }
void F32ToF16_f16c(benchmark::State& s) { ToHalf<f16cToHalf>(s); }
void F16ToF32_qv(benchmark::State& s) { ToFloat<qv::simd::f16ToF32>(s); }
void F16ToF32_f16c(benchmark::State& s) { ToFloat<f16cToFloat>(s); }

}  // namespace

// 4096 values are 16 KiB of floats plus 8 KiB of halves, which is mostly arithmetic; 1 << 20
// values are 4 MiB plus 2 MiB, where memory speed counts too.
BENCHMARK(F32ToF16_qv)->Arg(4096)->Arg(1 << 20);
BENCHMARK(F32ToF16_f16c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(F16ToF32_qv)->Arg(4096)->Arg(1 << 20);
BENCHMARK(F16ToF32_f16c)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
