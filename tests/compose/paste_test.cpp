/*
 * Checks pasting a square float crop into an interleaved 8-bit frame through a 2x3 matrix, with
 * unsharp masking and an alpha mask. Seeded crops and frames go through pasted(), and the bytes
 * are compared with double-precision models written here: refSharpened for sharpening, refPixel
 * for resampling and blending. Environment variables pick the resampler and narrow the kernel, so
 * an EnvVar is kept in scope around both construction and composite. Other tests cover refused
 * settings, matrices that must leave the frame alone, stderr output and non-finite input. The
 * final test drives the row kernel directly against a reference row function.
 */
#include <gtest/gtest.h>

#include "error_of.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/levels/paste_reference.h"
#include "qv/qv_paste.h"
#include "qv/qv_pool.h"

namespace {

using qv::Paste;
using qv::Unsharp;

// Width and height differ so that swapping them, or using the wrong row stride, changes the
// expected bytes. The 32-pixel crop is smaller than the frame both ways, which leaves uncovered
// pixels to check as well.
constexpr int kSide = 32, kW = 72, kH = 56;

// Sets an environment variable (or removes it for null) for one scope.
class EnvVar {
 public:
  // Keeps just the pointer to the name, so the name must outlive the object; the tests pass string
  // literals. The value may be a temporary, because setenv copies it into the environment.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Removes the variable instead of restoring an earlier value, so two nested EnvVar objects for
  // the same name would leave it unset after the inner one ends.
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

// Crop values a little outside 0..1, as the renderer leaves them.
std::vector<float> randomCrop(int side, uint32_t seed) {
  // The fixed seed makes a failure repeatable. Values are stored as three planes of side * side
  // floats, one per channel, not interleaved like the frame.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> v(-0.1f, 1.1f);
  std::vector<float> crop(3 * side * side);
  for (float& x : crop) x = v(rng);
  return crop;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<uint8_t> fullMask(int side) { return std::vector<uint8_t>(side * side, 255); }

// The parameter order differs from the struct: the helper takes ksize before sigma so that cases
// can vary the kernel size alone, while Unsharp is filled as amount, sigma, ksize.
Unsharp unsharp(float amount, int32_t ksize = 13, float sigma = 2.0f) { return Unsharp{amount, sigma, ksize}; }

// One composite on a copy of frame with a fresh Paste.
std::vector<uint8_t> pasted(const Unsharp& u, std::vector<uint8_t> mask, const std::vector<float>& crop,
                            const std::vector<float>& M, std::vector<uint8_t> frame, int side = kSide) {
  // A new Paste per call keeps construction and composite inside the caller's EnvVar scope, so a
  // setting takes effect whichever of the two reads it. The frame came in by value, so the
  // caller's copy stays available as the "before" picture.
  Paste paste(std::move(mask), side, u);
  paste.composite(crop.data(), 255.0f, M.data(), frame.data(), kW, kH);
  return frame;
}

// Row-major 2x3 matrix from crop to frame coordinates: crop pixel x lands at frame column x + tx.
// The expectations below therefore go back with x = X - tx.
std::vector<float> translation(double tx, double ty) {
  return {1.0f, 0.0f, static_cast<float>(tx), 0.0f, 1.0f, static_cast<float>(ty)};
}

// The crop the paste stage sees with amount 0: scaled by 255 and clamped.
float clampedCrop(const std::vector<float>& crop, int side, int ch, int y, int x) {
  // Planar index: channel 1, row 2, column 3 of a 32-pixel crop is (1 * 32 + 2) * 32 + 3 = 1091.
  const float v = 255.0f * crop[(ch * side + y) * side + x];
  return v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v;
}

// The mask is always filled with 255, so just its size can be at fault. A construction that
// succeeds is expected to give an empty text, as the cases with "" show.
std::string constructionError(size_t maskBytes, int32_t side, const Unsharp& u) {
  return qv::test::errorOf([&] { Paste p(std::vector<uint8_t>(maskBytes, 255), side, u); });
}

TEST(Paste, RefusesBadSettingsWithExactTexts) {
  struct Case {
    size_t maskBytes;
    int32_t side;
    Unsharp u;
    const char* want;
  };
  // The size limit is ksize / 2 <= side - 1, since mirroring once maps index -h to h, which must
  // still exist. For side 4, ksize 7 has h = 3 and reads index 3 at most, while ksize 9 has h = 4
  // and would read index 4, past the end. INT32_MAX is odd, so it passes the parity rule and has
  // to be caught by this limit.
  const Case cases[] = {
      {16 * 16 - 1, 16, unsharp(1.3f), "paste: mask size"},
      {16 * 16, 15, unsharp(1.3f), "paste: mask size"},
      {16 * 16, 16, unsharp(1.3f, 12), "paste: ksize must be odd"},
      {16 * 16, 16, unsharp(1.3f, 0), "paste: ksize must be odd"},
      {10, 16, unsharp(1.3f, 12), "paste: mask size"},  // the mask is checked first
      {16 * 16, 16, unsharp(1.3f, 13, 0.0f), "paste: sigma must be non-zero"},
      {16 * 16, 16, unsharp(1.3f, 13, NAN), "paste: sigma must be non-zero"},
      {16 * 16, 16, unsharp(NAN), "paste: amount must be finite"},
      {16 * 16, 16, unsharp(INFINITY), "paste: amount must be finite"},
      // Half the kernel must fit inside the crop for the one-time mirror.
      {4 * 4, 4, unsharp(1.3f, 9), "paste: ksize too large for the crop"},
      {4 * 4, 4, unsharp(1.3f, 7), ""},
      {1, 1, unsharp(1.3f, 3), "paste: ksize too large for the crop"},
      {1, 1, unsharp(1.3f, 1), ""},
      {16 * 16, 16, unsharp(1.3f, INT32_MAX), "paste: ksize too large for the crop"},  // no padded-side overflow
      {16 * 16, 16, unsharp(1.3f, 13, -2.0f), ""},  // only sigma squared matters
      {16 * 16, 16, unsharp(0.0f, 13, INFINITY), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(constructionError(c.maskBytes, c.side, c.u), c.want)
        << "side " << c.side << " ksize " << c.u.ksize << " sigma " << c.u.sigma << " amount " << c.u.amount;
  // A negative odd size is expected to end in std::length_error, the type standard containers
  // throw for an impossible length. The exception type is checked here, not its text.
  EXPECT_THROW(Paste(fullMask(16), 16, unsharp(1.3f, -1)), std::length_error);
}

// Construction accepts side 1025; the refusal comes from composite, so the test needs a whole crop
// and frame.
TEST(Paste, SideAbove1024ThrowsBeforeWritingTheFrame) {
  const int side = 1025;
  Paste paste(fullMask(side), side, unsharp(1.3f));
  const std::vector<float> crop(3 * side * side, 0.5f);
  // A scale of 0.05 shrinks the 1025-pixel crop to about 51 pixels starting at (10, 10), well
  // inside the 72-pixel frame width. The paste would change bytes if the exception came after
  // writing had begun, so the comparison at the end has something to detect.
  const std::vector<float> M = {0.05f, 0.0f, 10.0f, 0.0f, 0.05f, 10.0f};
  std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 1);
  const std::vector<uint8_t> before = frame;
  try {
    paste.composite(crop.data(), 255.0f, M.data(), frame.data(), kW, kH);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: side > 1024");
  }
  EXPECT_EQ(frame, before);
}

// With a full mask and amount 0, an integer translation copies the clamped, truncated crop into place
// and touches nothing else, also where the crop hangs over the frame's edge.
TEST(Paste, IntegerTranslationMovesPixelsExactly) {
  const std::vector<float> crop = randomCrop(kSide, 2);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 3);
  // At whole-pixel positions each of the three filters has weight 1 on the pixel itself and 0 on
  // its neighbours, so one expectation serves every mode.
  for (const char* mode : {"0", "1", "2"}) {
    EnvVar env("QV_PASTE_FAST", mode);
    // The last two shifts hang over the edges: (-9, 30) loses the crop's left columns and bottom
    // rows, (50, -4) its right columns and top rows.
    for (auto [tx, ty] : {std::pair{0, 0}, {7, 5}, {-9, 30}, {50, -4}}) {
      const std::vector<uint8_t> out = pasted(unsharp(0.0f), fullMask(kSide), crop, translation(tx, ty), frame);
      for (int Y = 0; Y < kH; ++Y)
        for (int X = 0; X < kW; ++X)
          for (int ch = 0; ch < 3; ++ch) {
            const size_t i = (static_cast<size_t>(Y) * kW + X) * 3 + ch;
            const int x = X - tx, y = Y - ty;
            const bool covered = x >= 0 && x < kSide && y >= 0 && y < kSide;
            // The cast truncates instead of rounding, so a crop value of 127.9 is expected as 127.
            // Uncovered pixels must keep the frame's own byte.
            const int want = covered ? static_cast<int>(clampedCrop(crop, kSide, ch, y, x)) : frame[i];
            ASSERT_EQ(out[i], want) << "mode " << mode << " t " << tx << "," << ty << " X " << X << " Y " << Y;
          }
    }
  }
}

// Independent double-precision unsharp mask: mirror padding, separable Gaussian.
std::vector<double> refSharpened(const std::vector<float>& crop, int side, const Unsharp& u, int ch) {
  const int h = u.ksize / 2;
  std::vector<double> g(u.ksize);
  double sum = 0;
  // The weights stay unnormalised here; the sum is collected in the same pass and divided out as
  // sum * sum in the blur, once for each axis.
  for (int i = 0; i < u.ksize; ++i) sum += g[i] = std::exp(-double(i - h) * (i - h) / (2.0 * u.sigma * u.sigma));
  // Reflects without repeating the edge pixel: for side 32, -1 becomes 1 and 32 becomes 30. It
  // reflects once, so it is valid while half the kernel is at most side - 1.
  auto mirror = [side](int i) { return i < 0 ? -i : i >= side ? 2 * side - 2 - i : i; };
  // The product with 255 is taken in float and then widened, and it isn't clamped: values outside
  // 0..255 enter the blur as they are, and clamping waits for the sharpened result.
  auto src = [&](int y, int x) { return double(255.0f * crop[(ch * side + mirror(y)) * side + mirror(x)]); };
  std::vector<double> out(side * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      double blur = 0;
      for (int ky = 0; ky < u.ksize; ++ky)
        for (int kx = 0; kx < u.ksize; ++kx) blur += g[ky] * g[kx] / (sum * sum) * src(y + ky - h, x + kx - h);
      // Adds amount times the difference between pixel and blur. With amount 1.3, a pixel of 100
      // over a blur of 90 gives 230 - 117 = 113.
      const double v = src(y, x) * (1 + u.amount) - blur * u.amount;
      out[y * side + x] = std::fmin(std::fmax(v, 0.0), 255.0);
    }
  return out;
}

TEST(Paste, IdentityWithFullMaskReproducesTheSharpenedCrop) {
  const std::vector<float> crop = randomCrop(kSide, 4);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 5);
  // Kernel 63 on a 32-pixel crop has half width 31, the largest the mirror permits, so both
  // reflections are used right up to their limit.
  for (const Unsharp& u : {unsharp(1.3f), unsharp(0.7f, 5, 1.0f), unsharp(2.0f, 63, 3.0f)}) {
    const std::vector<uint8_t> out = pasted(u, fullMask(kSide), crop, translation(0, 0), frame);
    for (int ch = 0; ch < 3; ++ch) {
      const std::vector<double> want = refSharpened(crop, kSide, u, ch);
      // The frame index uses kW as its stride and the reference uses kSide. The tolerance of 1 is
      // needed because both sides truncate: 99.9999 and 100.0001 are nearly equal but become 99
      // and 100.
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
          ASSERT_NEAR(out[(y * kW + x) * 3 + ch], std::trunc(want[y * kSide + x]), 1.0)
              << "ksize " << u.ksize << " ch " << ch << " x " << x << " y " << y;
    }
  }
}

TEST(Paste, LeavesTheFrameUntouchedAndSilent) {
  struct Case {
    const char* what;
    bool zeroMask;
    std::vector<float> M;
  };
  // The second matrix is singular as 1 * 4 - 2 * 2 = 0. In the sliver, 1 + 1e-7 rounds to 1 +
  // 2^-23 in float, so the determinant is 2^-23 and the inverse has elements near 2^23. In steps
  // of 1/1024 pixel that is 2^33, beyond int32.
  const Case cases[] = {
      {"mask 0", true, {0.9f, 0.2f, 20.0f, -0.2f, 0.9f, 10.0f}},
      {"singular", false, {1.0f, 2.0f, 10.0f, 2.0f, 4.0f, 10.0f}},
      {"all zero", false, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {"left of the frame", false, translation(-kSide - 5, 10)},
      {"below the frame", false, translation(10, kH + 5)},
      {"NaN element", false, {1.0f, 0.0f, NAN, 0.0f, 1.0f, 5.0f}},
      {"infinite element", false, {INFINITY, 0.0f, 0.0f, 0.0f, 1.0f, 5.0f}},
      // The inverse's fixed-point terms would overflow int32.
      {"tiny determinant", false, {1e-20f, 0.0f, 30.0f, 0.0f, 1e-20f, 30.0f}},
      {"sliver", false, {1.0f, 1.0f, 10.0f, 1.0f, 1.0f + 1e-7f, 10.0f}},
  };
  const std::vector<float> crop = randomCrop(kSide, 6);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 7);
  for (const Case& c : cases) {
    std::vector<uint8_t> mask = c.zeroMask ? std::vector<uint8_t>(kSide * kSide, 0) : fullMask(kSide);
    Paste paste(std::move(mask), kSide, unsharp(1.3f));
    std::vector<uint8_t> out = frame;
    testing::internal::CaptureStderr();
    paste.composite(crop.data(), 255.0f, c.M.data(), out.data(), kW, kH);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, frame) << c.what;
    // The zero-mask crop does lie over the frame, so its stderr is left unchecked: the
    // configuration line may appear there. The other cases must return without printing.
    if (!c.zeroMask) EXPECT_EQ(said, "") << c.what;
  }
}

// Double-precision filters of every mode, evaluated at exact 1/32 positions.
double keys(double x) {
  // Cubic convolution with a = -0.75; its two pieces meet at 0 for s = 1. Halfway between pixels
  // the four weights are -0.09375, 0.59375, 0.59375, -0.09375, which sum to 1.
  const double a = -0.75, s = std::fabs(x);
  if (s <= 1) return (a + 2) * s * s * s - (a + 3) * s * s + 1;
  if (s < 2) return a * s * s * s - 5 * a * s * s + 8 * a * s - 4 * a;
  return 0;
}
double lanczos4(double x) {
  // The centre needs its own branch because the formula would divide 0 by 0. There is no cut-off
  // at distance 4, since refTaps asks for distances from -4 to just under 4.
  if (x == 0) return 1;
  const double px = M_PI * x;
  return std::sin(px) / px * std::sin(px / 4) / (px / 4);
}
// Weights for a sample a fraction t past pixel ix. Tap j of the cubic sits at ix - 1 + j, hence
// distance t + 1 - j; the eight-tap filter starts at ix - 3, hence t + 3 - j.
std::vector<double> refTaps(int mode, double t) {
  std::vector<double> w;
  if (mode == 2) return {1 - t, t};
  if (mode == 1) {
    for (int j = 0; j < 4; ++j) w.push_back(keys(t + 1 - j));
    return w;
  }
  // Sampled Lanczos weights don't add up to exactly 1, so they are divided by their sum. Without
  // this a flat area would change brightness with the phase; the cubic and linear weights need no
  // such step.
  double sum = 0;
  for (int j = 0; j < 8; ++j) sum += lanczos4(t + 3 - j);
  for (int j = 0; j < 8; ++j) w.push_back(lanczos4(t + 3 - j) / sum);
  return w;
}

// Frame pixel (X, Y) pasted by translation (tx, ty) in a mode, with amount 0, by the book.
int refPixel(int mode, const std::vector<float>& crop, const std::vector<uint8_t>& mask, double tx, double ty,
             int X, int Y, int ch, uint8_t dst) {
  const double u = X - tx, v = Y - ty;
  // floor is required because a cast rounds toward zero. With tx = 10.5, frame column 10 gives u =
  // -0.5, which must become ix = -1 with t = 0.5, not ix = 0 with a negative fraction.
  const int ix = static_cast<int>(std::floor(u)), iy = static_cast<int>(std::floor(v));
  // Index -1 is kept because its right or lower neighbour can still touch the mask; beyond that no
  // mask byte is in reach.
  if (u < -1 || v < -1 || ix >= kSide || iy >= kSide) return dst;
  const double t = u - ix, s = v - iy;
  auto in = [](int i) { return i >= 0 && i < kSide; };
  auto maskAt = [&](int y, int x) { return in(x) && in(y) ? double(mask[y * kSide + x]) : 0.0; };
  const double m = (1 - s) * ((1 - t) * maskAt(iy, ix) + t * maskAt(iy, ix + 1)) +
                   s * ((1 - t) * maskAt(iy + 1, ix) + t * maskAt(iy + 1, ix + 1));
  // The interpolated mask is rounded to a whole byte before the division. nearbyint rounds halves
  // to even in the default mode, so 0.5 becomes 0 and the pixel is left alone, while 1.5 becomes
  // 2.
  const double alpha = std::nearbyint(m) / 255;
  if (alpha <= 0) return dst;
  const std::vector<double> wx = refTaps(mode, t), wy = refTaps(mode, s);
  const int first = mode == 0 ? -3 : mode == 1 ? -1 : 0;
  double acc = 0;
  for (size_t r = 0; r < wy.size(); ++r)
    for (size_t j = 0; j < wx.size(); ++j) {
      const int y = iy + first + static_cast<int>(r), x = ix + first + static_cast<int>(j);
      // Taps outside the crop count as 0 and the remaining weights are not rescaled, so colours
      // near the crop's border are pulled toward black instead of repeating the edge pixel.
      if (in(x) && in(y)) acc += wy[r] * wx[j] * clampedCrop(crop, kSide, ch, y, x);
    }
  const double out = (1 - alpha) * dst + alpha * acc;
  return out < 0 ? 0 : out > 255 ? 255 : static_cast<int>(out);
}

TEST(Paste, SubPixelShiftsStayWithinOneLsbOfDoubleFilters) {
  const std::vector<float> crop = randomCrop(kSide, 8);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 9);
  std::vector<uint8_t> mask = randomBytes(kSide * kSide, 10);
  // Overwrites each third byte with 0 or 255 in turn (index 0 gets 0, 3 gets 255, 6 gets 0), so
  // fully transparent and fully opaque samples sit among the random ones.
  for (int i = 0; i < kSide * kSide; i += 3) mask[i] = i % 2 ? 255 : 0;
  for (int mode : {0, 1, 2}) {
    EnvVar env("QV_PASTE_FAST", std::to_string(mode).c_str());
    // Each shift is a multiple of 1/8, so its fraction falls exactly on a 1/32 phase and
    // quantising the position adds no error to the comparison.
    for (auto [tx, ty] : {std::pair{10.5, 7.5}, {20.25, 3.75}, {-0.5, 30.125}, {45.875, -2.5}}) {
      const std::vector<uint8_t> out = pasted(unsharp(0.0f), mask, crop, translation(tx, ty), frame);
      int differ = 0;
      for (int Y = 0; Y < kH; ++Y)
        for (int X = 0; X < kW; ++X)
          for (int ch = 0; ch < 3; ++ch) {
            const size_t i = (static_cast<size_t>(Y) * kW + X) * 3 + ch;
            const int want = refPixel(mode, crop, mask, tx, ty, X, Y, ch, frame[i]);
            ASSERT_NEAR(out[i], want, 1) << "mode " << mode << " t " << tx << "," << ty << " X " << X << " Y " << Y;
            // Counts changed channel bytes, not pixels. It guards against shifts for which the
            // comparison would hold just because almost nothing was pasted.
            differ += out[i] != frame[i];
          }
      EXPECT_GT(differ, kSide * kSide) << "mode " << mode;  // the paste did reach the frame
    }
  }
}

TEST(Paste, PasteFastSelectsTheResampler) {
  const std::vector<float> crop = randomCrop(kSide, 11);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 12);
  // Rotation and scale give neighbouring pixels different phases, so the three filters produce
  // different bytes. With a whole-pixel shift they would agree.
  const std::vector<float> M = {0.8f, 0.3f, 12.5f, -0.3f, 0.8f, 20.25f};
  std::vector<uint8_t> byMode[3];
  for (int mode = 0; mode < 3; ++mode) {
    EnvVar env("QV_PASTE_FAST", std::to_string(mode).c_str());
    byMode[mode] = pasted(unsharp(1.3f), fullMask(kSide), crop, M, frame);
  }
  // The comparisons below mean something only if the three results differ from one another;
  // otherwise a wrongly chosen mode could still match.
  ASSERT_NE(byMode[0], byMode[1]);
  ASSERT_NE(byMode[0], byMode[2]);
  ASSERT_NE(byMode[1], byMode[2]);
  // A leading number is enough, so "2x" selects 2. Numbers outside 0..2 and words fall back to 0,
  // the same mode as with the variable unset.
  const std::pair<const char*, int> cases[] = {{nullptr, 0}, {"1", 1}, {"2", 2}, {"3", 0},
                                               {"-1", 0},    {"bicubic", 0}, {"2x", 2}, {"", 0}};
  for (auto [value, mode] : cases) {
    EnvVar env("QV_PASTE_FAST", value);
    EXPECT_EQ(pasted(unsharp(1.3f), fullMask(kSide), crop, M, frame), byMode[mode]) << (value ? value : "unset");
  }
}

TEST(Paste, PasteKsizeOnlyNarrowsTheKernel) {
  const std::vector<float> crop = randomCrop(kSide, 13);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 14);
  const std::vector<float> M = translation(3, 4);
  // The override is honoured for an odd size of at least 3 and not above the configured 13. Even,
  // too small, larger, negative and non-numeric values leave 13 in force.
  const std::pair<const char*, int> cases[] = {{"5", 5}, {"3", 3}, {"13", 13}, {"4", 13},
                                               {"1", 13}, {"15", 13}, {"-5", 13}, {"x", 13}};
  for (auto [value, effective] : cases) {
    std::vector<uint8_t> withEnv;
    {
      // The inner block ends this variable's life before the comparison paste below, which must
      // run without the override.
      EnvVar env("QV_PASTE_KSIZE", value);
      withEnv = pasted(unsharp(1.3f, 13), fullMask(kSide), crop, M, frame);
    }
    EXPECT_EQ(withEnv, pasted(unsharp(1.3f, effective), fullMask(kSide), crop, M, frame)) << value;
  }
}

TEST(Paste, ConfigurationLineOnceOnTheFirstPaste) {
  EnvVar env("QV_PASTE_KSIZE", "5");
  const std::vector<float> crop = randomCrop(kSide, 15);
  std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 16);
  Paste paste(fullMask(kSide), kSide, unsharp(1.3f, 13));
  testing::internal::CaptureStderr();
  // Shifted by -100, the crop ends at column -69, so nothing is pasted. The missed paste must stay
  // silent and must not use up the line either.
  paste.composite(crop.data(), 255.0f, translation(-100, 0).data(), frame.data(), kW, kH);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  paste.composite(crop.data(), 255.0f, translation(1, 2).data(), frame.data(), kW, kH);
  // The line reports ksize 5, the size in force after the override, not the 13 given to the
  // constructor. The thread count comes from the pool because it depends on the machine.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[qv-paste] executor=cpu (side=32, ksize=5, threads=" + std::to_string(qv::pool::threads()) +
                ") \xE2\x80\x94 1080p frame\n");
  testing::internal::CaptureStderr();
  paste.composite(crop.data(), 255.0f, translation(1, 2).data(), frame.data(), kW, kH);
  // A second object stays silent too, so the line belongs to more than one Paste. This test
  // therefore needs a process in which no earlier test has already made it appear.
  Paste other(fullMask(kSide), kSide, unsharp(1.3f, 13));
  other.composite(crop.data(), 255.0f, translation(3, 2).data(), frame.data(), kW, kH);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A non-finite crop value saturates the sharpened pixels whose blur window holds it (NaN and
// infinity minus infinity become 0); every other pixel is as without it, and no NaN reaches a byte.
TEST(Paste, NonFiniteCropValuesGiveDefinedBytes) {
  const std::vector<float> clean = randomCrop(kSide, 17);
  const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 18);
  const int ksize = 5, h = ksize / 2, cx = 12, cy = 20;
  const std::vector<uint8_t> base = pasted(unsharp(1.3f, ksize), fullMask(kSide), clean, translation(0, 0), frame);
  struct Case {
    float bad;
    int centre, window;
  };
  // Sharpening subtracts 1.3 times the blur. With +infinity at the centre, the neighbours become
  // minus infinity and clamp to 0; with -infinity they become plus infinity and clamp to 255. The
  // centre itself is infinity minus infinity, a NaN, in both cases and gives 0.
  for (const Case& c : {Case{NAN, 0, 0}, Case{INFINITY, 0, 0}, Case{-INFINITY, 0, 255}}) {
    std::vector<float> crop = clean;
    crop[(0 * kSide + cy) * kSide + cx] = c.bad;
    const std::vector<uint8_t> out = pasted(unsharp(1.3f, ksize), fullMask(kSide), crop, translation(0, 0), frame);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const size_t i = (y * kW + x) * 3;
        const bool inWindow = std::abs(x - cx) <= h && std::abs(y - cy) <= h;
        const int want = x == cx && y == cy ? c.centre : inWindow ? c.window : base[i];
        EXPECT_EQ(out[i], want) << c.bad << " x " << x << " y " << y;
        EXPECT_EQ(out[i + 1], base[i + 1]);  // the other channels are planes of their own
      }
  }
}

TEST(Paste, AlphaOneOnAConstantCropGivesTheTruncatedValue) {
  // A constant crop equals its own blur, so sharpening leaves it as it is: 2.3 * v - 1.3 * v = v.
  // The values 1.7 and -0.2 check the clamp to 255 and to 0.
  for (float v : {0.3f, 100.5f / 255, 1.0f, 1.7f, -0.2f}) {
    const std::vector<float> crop(3 * kSide * kSide, v);
    const std::vector<uint8_t> frame = randomBytes(kW * kH * 3, 19);
    for (int mode : {0, 1, 2}) {
      EnvVar env("QV_PASTE_FAST", std::to_string(mode).c_str());
      // The pixel checked below, column 40 and row 20, maps to crop position (19.5, 9.75). The
      // widest filter then reads columns 16 to 23 and rows 6 to 13, all inside the crop.
      const std::vector<uint8_t> out = pasted(unsharp(1.3f), fullMask(kSide), crop, translation(20.5, 10.25), frame);
      const float scaled = std::fmin(std::fmax(255.0f * v, 0.0f), 255.0f);
      // An interior pixel: every tap inside the crop; the weights sum to 1 up to float rounding.
      EXPECT_NEAR(out[(20 * kW + 40) * 3], std::trunc(scaled), 1.0) << v << " mode " << mode;
    }
  }
}

// Single pixels through the row kernel's dispatcher: where it reads the mask and where it may not.
TEST(PasteRow, SkipAndAlphaEdges) {
  const int side = 8;
  std::vector<float> rgbx(side * side * 4, 200.0f);
  for (int i = 0; i < side * side; ++i) rgbx[i * 4 + 3] = 0.0f;
  const std::vector<float> lanczos = [] {  // a delta per phase: the pixel takes its own crop value
    std::vector<float> w(32 * 8, 0.0f);
    // Tap 3 is the pixel at ix itself, because the eight taps start at ix - 3. A single 1 there
    // takes the filter's shape out of the test and leaves the mask and skip rules.
    for (int p = 0; p < 32; ++p) w[p * 8 + 3] = 1.0f;
    return w;
  }();
  std::vector<float> bilinear(64);
  // Two weights for each of 32 phases, left then right: phase 16 holds 0.5 and 0.5.
  for (int p = 0; p < 32; ++p) bilinear[2 * p] = 1 - p / 32.0f, bilinear[2 * p + 1] = p / 32.0f;

  struct Case {
    const char* what;
    int32_t U, V;
    uint8_t m00;  // mask byte at (0, 0); all others 0 unless noted
    bool fullMask;
    bool changes;
  };
  // U and V count 1/1024 pixel, so one phase is 32 units. U = 512 + 16 gives ix 0 and phase 16,
  // where a mask byte of 1 samples as 0.5 and a byte of 3 as 1.5. U = -1025 falls in column -2,
  // out of reach of the mask, while -1024 is still column -1.
  const Case cases[] = {
      {"U = -1025", -1025, 16, 255, true, false},
      {"V = -1025", 16, -1025, 255, true, false},
      {"U = -1024: ix -1, phase 0, only the missing column", -1024, 16, 255, false, false},
      {"U = -512: ix -1, the right neighbour's half", -512, 16, 255, false, true},
      {"ix = side - 1 reaches the mask", (side - 1) * 1024 + 16, 3 * 1024 + 16, 0, true, true},
      {"ix = side is skipped", side * 1024 + 16, 3 * 1024 + 16, 0, true, false},
      {"iy = side is skipped", 16, side * 1024 + 16, 0, true, false},
      {"sample 0.5 rounds to 0", 512 + 16, 16, 1, false, false},
      {"sample 1.5 rounds to 2", 512 + 16, 16, 3, false, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> mask(side * side, c.fullMask ? 255 : 0);
    if (!c.fullMask) mask[0] = c.m00;
    uint8_t row[3] = {10, 20, 30};
    uint8_t want[3] = {10, 20, 30};
    const int32_t zero = 0;
    qv::simd::pasteLanczos8Row(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(), &zero, &zero, c.U,
                               c.V, 0, 0, row);
    qvtest::refPasteLanczos8Row(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(), &zero, &zero, c.U,
                                c.V, 0, 0, want);
    // Checked apart from the reference comparison, so that a case in which both functions wrongly
    // skip or wrongly write the pixel still fails.
    EXPECT_EQ(row[0] != 10 || row[1] != 20 || row[2] != 30, c.changes) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(row, row + 3), std::vector<uint8_t>(want, want + 3)) << c.what;
  }
  // Skipped pixels read neither the mask nor the crop, and x0 > x1 reads nothing at all.
  const int32_t far[2] = {-1025 - 16, side * 1024};
  uint8_t row[6] = {1, 2, 3, 4, 5, 6};
  // Adding the base of 16 gives -1025 for the first pixel and side * 1024 + 16 for the second,
  // just outside on either side. The null mask and crop would crash the test if either were read.
  qv::simd::pasteLanczos8Row(nullptr, side, nullptr, lanczos.data(), bilinear.data(), far, far, 16, 16, 0, 1, row);
  qv::simd::pasteLanczos8Row(nullptr, side, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 1, 0, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(row, row + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
