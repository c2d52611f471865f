// Teeth pass: the blend head. Three 3x3 layers score every candidate against the frame at half
// resolution; the scores come back to full size and a softmax over candidates mixes them.
#include <algorithm>
#include <cmath>

#include "qv/qv_pool.h"
#include "qv/qv_simd.h"
#include "qv/qv_teeth.h"

namespace qv::tessera {

namespace {

constexpr int kIn = 7, kMid = 16;

// One layer over the whole batch, one (candidate, output channel) plane per item.
void convLayer(const std::vector<float>& in, int N, int Cin, int H, int W, const std::vector<float>& w,
               const std::vector<float>& b, int Cout, bool relu, std::vector<float>* out) {
  out->assign(static_cast<size_t>(N) * Cout * H * W, 0.f);
  float* o = out->data();
  pool::parallelRange(static_cast<size_t>(N) * Cout, 1, [&](size_t begin, size_t end) {
    simd::conv3x3Range(in.data(), N, Cin, H, W, w.data(), b.data(), Cout, o, static_cast<int>(begin),
                       static_cast<int>(end));
    if (relu)
      for (size_t i = begin * H * W; i < end * H * W; ++i) o[i] = std::max(o[i], 0.f);
  });
}

struct Tap {
  int i0, i1;
  float f;
};

// Bilinear taps with half-pixel centres from n half-resolution samples to 2 n.
std::vector<Tap> upTaps(int n) {
  std::vector<Tap> taps(2 * n);
  for (int o = 0; o < 2 * n; ++o) {
    float s = (static_cast<float>(o) + 0.5f) * 0.5f - 0.5f;
    if (s < 0.f) s = 0.f;
    const int i0 = static_cast<int>(std::floor(s));
    taps[o] = {i0, std::min(i0 + 1, n - 1), s - static_cast<float>(i0)};
  }
  return taps;
}

}  // namespace

void TeethPass::headForward(const std::vector<float>& cand, int ncand, const std::vector<float>& frame,
                            const std::vector<uint8_t>& valid, std::vector<float>* image,
                            std::vector<float>* weights) const {
  const int H = win_h, W = win_w, Hh = H / 2, Wh = W / 2;
  const size_t HW = static_cast<size_t>(H) * W, hw = static_cast<size_t>(Hh) * Wh;
  weights->assign(static_cast<size_t>(ncand + 1) * HW, 0.f);
  image->assign(3 * HW, 0.f);

  // Scratch kept per calling thread (the names below are plain references, so the pool's workers
  // see this thread's buffers): a frame's layers would otherwise cost fresh pages every call.
  struct Scratch {
    std::vector<float> frameHalf, input, a, b, score;
  };
  thread_local Scratch scratch;
  std::vector<float>& frameHalf = scratch.frameHalf;
  std::vector<float>& input = scratch.input;
  std::vector<float>& a = scratch.a;
  std::vector<float>& b = scratch.b;
  std::vector<float>& score = scratch.score;
  avgPool(frame.data(), 3, H, W, 2, &frameHalf);
  input.resize(static_cast<size_t>(ncand) * kIn * hw);
  pool::parallelRange(static_cast<size_t>(ncand), 1, [&](size_t b, size_t e) {
    std::vector<float> half;
    for (size_t k = b; k < e; ++k) {
      avgPool(cand.data() + k * 3 * HW, 3, H, W, 2, &half);
      float* in = input.data() + k * kIn * hw;
      std::copy(half.begin(), half.end(), in);
      std::copy(frameHalf.begin(), frameHalf.end(), in + 3 * hw);
      for (size_t i = 0; i < hw; ++i) {
        float d = 0.f;
        for (int c = 0; c < 3; ++c) d += std::fabs(half[c * hw + i] - frameHalf[c * hw + i]);
        in[6 * hw + i] = d / 3.f;
      }
    }
  });

  convLayer(input, ncand, kIn, Hh, Wh, head.cand0_weight, head.cand0_bias, kMid, true, &a);
  convLayer(a, ncand, kMid, Hh, Wh, head.cand2_weight, head.cand2_bias, kMid, true, &b);
  convLayer(b, ncand, kMid, Hh, Wh, head.cand4_weight, head.cand4_bias, 1, false, &score);

  // Upsampled scores go straight into the weight planes, then become the softmax in place.
  const std::vector<Tap> ty = upTaps(Hh), tx = upTaps(Wh);
  float* wt = weights->data();
  pool::parallelRange(static_cast<size_t>(ncand), 1, [&](size_t b0, size_t e0) {
    for (size_t k = b0; k < e0; ++k) {
      const float* s = score.data() + k * hw;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const Tap& Y = ty[y];
          const Tap& X = tx[x];
          const float pa = s[Y.i0 * Wh + X.i0], pb = s[Y.i0 * Wh + X.i1];
          const float pc = s[Y.i1 * Wh + X.i0], pd = s[Y.i1 * Wh + X.i1];
          const float top = (pb - pa) * X.f + pa, bottom = (pd - pc) * X.f + pc;
          wt[k * HW + static_cast<size_t>(y) * W + x] = (bottom - top) * Y.f + top;
        }
    }
  });
  // Pixel loops run candidate by candidate over a run of pixels: every pixel still sums its
  // candidates in order, and the inner loops stay contiguous.
  pool::parallelRange(HW, 256, [&](size_t b0, size_t e0) {
    const size_t n = e0 - b0;
    std::vector<float> m(n, -1e30f), sum(n, 0.f);
    for (int k = 0; k < ncand; ++k) {
      const float* s = wt + k * HW + b0;
      for (size_t i = 0; i < n; ++i) m[i] = std::max(m[i], s[i]);
    }
    for (int k = 0; k < ncand; ++k) {
      float* s = wt + k * HW + b0;
      for (size_t i = 0; i < n; ++i) {
        s[i] = std::exp(s[i] - m[i]);
        sum[i] += s[i];
      }
    }
    for (int k = 0; k < ncand; ++k) {
      float* s = wt + k * HW + b0;
      for (size_t i = 0; i < n; ++i) s[i] /= sum[i];
    }
  });

  float* img = image->data();
  pool::parallelRange(3 * HW, 256, [&](size_t b0, size_t e0) {
    for (size_t j0 = b0; j0 < e0;) {
      const size_t c = j0 / HW, i0 = j0 % HW, n = std::min(e0 - j0, HW - i0);  // a run inside one plane
      float* acc = img + j0;
      for (int k = 0; k < ncand; ++k) {
        const float* w = wt + k * HW + i0;
        const float* v = cand.data() + (k * 3 + c) * HW + i0;
        for (size_t i = 0; i < n; ++i) acc[i] += w[i] * v[i];
      }
      for (size_t i = 0; i < n; ++i)
        if (!valid[i0 + i]) acc[i] = frame[j0 + i];
      j0 += n;
    }
  });
}

}  // namespace qv::tessera
