#!/usr/bin/env bash
# Every level's copy of every kernel, the dispatchers and target() leave libqv_core.so by name.
set -euo pipefail
lib=$1
names=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | c++filt)
missing=0
for level in AVX10_2 AVX3_SPR AVX3_ZEN4 AVX3_DL AVX3 AVX2 SSE4 SSSE3; do
  for k in F32ToF16 F16ToF32 RoundF16Mul Rgb8ToPlanarF16 RetrieveTermPooled RetrieveTermExact \
           RetrieveTermExactRange Conv3x3Range PasteLanczos8Row; do
    grep -q "^qv::simd::N_${level}::${k}(" <<<"$names" || { echo "missing qv::simd::N_${level}::${k}"; missing=1; }
  done
done
for f in target f32ToF16 f16ToF32 roundF16Mul rgb8ToPlanarF16 retrieveTermPooled retrieveTermExact \
         retrieveTermExactRange conv3x3Range pasteLanczos8Row; do
  grep -q "^qv::simd::${f}(" <<<"$names" || { echo "missing qv::simd::${f}"; missing=1; }
done
for f in threads available parts parallelRange; do
  grep -q "^qv::pool::${f}(" <<<"$names" || { echo "missing qv::pool::${f}"; missing=1; }
done
[ "$missing" = 0 ] && echo "86 kernel and pool symbols exported"
exit "$missing"
