// Both forms of the GridSampleFast kernel, for the operator and for tests that check each form.
#ifndef QV_GRIDSAMPLE_FAST_INTERNAL_H
#define QV_GRIDSAMPLE_FAST_INTERNAL_H

namespace qv::gsf {

// True when the processor has AVX2 and FMA, so bandFused may run.
bool hasFused();

// Output rows [max(r0, 0), min(r1, Ho)) of an Ho x Wo sampling of a C x H x W image; the grid is
// Ho x Wo x 2. bandPlain rounds every product and sum; bandFused takes the fused form on the columns
// below the last multiple of 8 and the plain form on the rest.
void bandPlain(const float* X, const float* grid, float* out, int C, int H, int W, int Ho, int Wo, int r0, int r1);
void bandFused(const float* X, const float* grid, float* out, int C, int H, int W, int Ho, int Wo, int r0, int r1);

}  // namespace qv::gsf

#endif
