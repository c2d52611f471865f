// The teeth pass against the independent numpy model, analytic blend heads, candidate carry,
// selection, mouth shifts and the refusals of construction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "error_of.h"
#include "qv/qv_teeth.h"
#include "teeth_fixture.h"

using qv::tessera::BankData;
using qv::tessera::FrameResult;
using qv::tessera::TeethPass;

namespace {

// Donors of one flat colour each (R = 40 d + 20, G = B = 200), all centred on the canonical centroid.
BankData flatBank(const qv::tessera::GeometryStamp& st, int n) {
  BankData b;
  b.stamp = st;
  b.n = n;
  const size_t patch = static_cast<size_t>(st.storedH() * st.storedW());
  for (int d = 0; d < n; ++d)
    for (size_t i = 0; i < patch; ++i) b.patches.insert(b.patches.end(), {uint8_t(40 * d + 20), 200, 200});
  b.c_canon[0] = 15.5;
  b.c_canon[1] = 17.0;
  for (int d = 0; d < n; ++d) {
    b.cent.insert(b.cent.end(), {15.5, 17.0});
    b.aperture.push_back(0.5);
  }
  return b;
}

TEST(TeethPass, GoldenClipMatchesTheNumpyModel) {
  // Frame 4 has an empty mask; frame 7 a half-open mouth whose few teeth-like pixels are too few to
  // weigh by, so its donors are ranked over the whole mask.
  const qv::test::GoldenClip g = qv::test::loadGolden();
  ASSERT_EQ(g.frames, 8);
  TeethPass pass(g.bank, g.head, g.cfg);
  const int K = g.cfg.K, hyst = g.cfg.hysteresis;
  FrameResult r;
  int emitted = 0;
  auto check = [&](int i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(r.skipped, g.flags[i] == 1);
    if (r.skipped) return;
    std::vector<int> chosen(g.chosen.begin() + i * hyst, g.chosen.begin() + (i + 1) * hyst);
    chosen.erase(std::remove(chosen.begin(), chosen.end(), -1), chosen.end());
    EXPECT_EQ(pass.prev_chosen, chosen);
    ASSERT_EQ(r.window.size(), g.windowBytes());
    int worst = 0;
    for (size_t j = 0; j < r.window.size(); ++j)
      worst = std::max(worst, std::abs(int(r.window[j]) - int(g.windows[i * g.windowBytes() + j])));
    EXPECT_LE(worst, 1);
  };
  for (int i = 0; i < g.frames; ++i) {
    const bool out = pass.push(i, g.rgb.data() + i * g.canvasPixels() * 3, g.pi.data() + i * g.canvasPixels(),
                               nullptr, &r);
    ASSERT_EQ(out, i > 0);
    if (out) check(emitted++);
    std::vector<int> want(g.donors.begin() + i * K, g.donors.begin() + (i + 1) * K);
    if (want[0] < 0) want.clear();
    EXPECT_EQ(pass.pending.donors, want) << "frame " << i;
  }
  ASSERT_TRUE(pass.flush(&r));
  check(emitted++);
  EXPECT_FALSE(pass.flush(&r));
  EXPECT_EQ(pass.stat_frames, 7u);  // every refined frame had valid pixels; the synthesis plane is 0
  EXPECT_EQ(pass.stat_max, 0.0);
}

// Analytic heads on three candidates, the second equal to the frame.
TEST(TeethPass, AnalyticHeadsGiveTheMeanAndTheClosestCandidate) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  const int H = g.bank.stamp.window_h, W = g.bank.stamp.window_w, HW = H * W;
  std::vector<float> frame(3 * HW), cand(3 * 3 * HW);
  for (int i = 0; i < 3 * HW; ++i) {
    frame[i] = float((i * 37) % 101) / 100.f;
    cand[i] = float((i * 11) % 97) / 96.f;
    cand[3 * HW + i] = frame[i];
    cand[6 * HW + i] = 1.f - frame[i];
  }
  std::vector<uint8_t> valid(HW, 1);
  valid[0] = 0;
  std::vector<float> image, weights;

  TeethPass mean(g.bank, qv::test::zeroHead(), g.cfg);
  mean.headForward(cand, 3, frame, valid, &image, &weights);
  ASSERT_EQ(weights.size(), size_t(4 * HW));
  for (int j = 0; j < 3 * HW; ++j) {
    const int i = j % HW;
    const float want = i == 0 ? frame[j] : (cand[j] / 3.f + cand[3 * HW + j] / 3.f) + cand[6 * HW + j] / 3.f;
    ASSERT_NEAR(image[j], want, 1e-6) << j;
  }
  for (int i = 0; i < HW; ++i) ASSERT_EQ(weights[3 * HW + i], 0.f);

  TeethPass closest(g.bank, qv::test::differenceHead(200.f), g.cfg);
  closest.headForward(cand, 3, frame, valid, &image, &weights);
  double sum = 0;
  for (int i = 0; i < HW; ++i) sum += weights[HW + i];
  EXPECT_GT(sum / HW, 0.95) << "the candidate equal to the frame must take the weight";
}

struct CarryCase {
  const char* name;
  int idx;  // the emitted frame's index; the previous emission was frame 4 with donor 3 on top
  std::vector<int> next;
  int K;
  int ncand;
  int meanR;  // the blended R byte at a full-mask pixel: the candidates' mean colour
};

TEST(TeethPass, CandidatesCarryOverOnlyBetweenConsecutiveFrames) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  const BankData bank = flatBank(g.bank.stamp, 5);
  // own donors [3, 3, 2, 2]; R of donor d is 40 d + 20.
  const CarryCase cases[] = {
      {"consecutive: carried, look-ahead, own", 5, {1}, 8, 4, (140 + 60 + 100 + 100) / 4},
      {"gap: look-ahead then own", 6, {1}, 8, 5, (60 + 140 + 140 + 100 + 100) / 5},
      {"last frame: no look-ahead", 5, {}, 8, 3, (140 + 100 + 100 + 1) / 3},
      {"cut to K", 6, {1}, 2, 2, (60 + 140) / 2},
  };
  for (const CarryCase& c : cases) {
    SCOPED_TRACE(c.name);
    qv::tessera::ServeConfig cfg = g.cfg;
    cfg.K = c.K;
    cfg.lookahead = 8;
    cfg.hysteresis = 8;
    TeethPass pass(bank, qv::test::zeroHead(), cfg);
    pass.prev_chosen = {3};
    pass.prev_idx = 4;
    TeethPass::Pending f;
    f.idx = c.idx;
    f.ok = true;
    f.donors = {3, 3, 2, 2};
    f.rgb.assign(32 * 32 * 3, 0);
    f.pi.assign(32 * 32, 255);
    FrameResult r;
    pass.emit(f, c.next.empty() ? nullptr : &c.next, &r);
    EXPECT_EQ(r.candidates, c.ncand);
    const int st = g.bank.stamp.band_r0 * g.bank.stamp.window_w + g.bank.stamp.band_c0 + 2;
    EXPECT_NEAR(r.window[st * 3], c.meanR, 1);
    EXPECT_EQ(int(pass.prev_chosen.size()), c.ncand);  // equal weights keep candidate order
  }
}

// Hysteresis: the donor that carried the blend stays first in the next frame's candidates, so the
// blend follows the frame's look rather than each frame's own list; it switches when a candidate
// closer to the frame arrives.
TEST(TeethPass, CarriedDonorHoldsUntilACloserOneArrives) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  qv::tessera::ServeConfig cfg = g.cfg;
  cfg.K = 2;
  cfg.hysteresis = 1;
  cfg.lookahead = 0;
  TeethPass pass(flatBank(g.bank.stamp, 3), qv::test::differenceHead(200.f), cfg);
  struct Step {
    int looksLike;           // the frame's colour is this donor's
    std::vector<int> own;    // the frame's own retrieval
    int carried;             // the donor carried on, and the one the blend shows
  };
  const Step steps[] = {{0, {0, 1}, 0}, {0, {1, 1}, 0}, {2, {2, 2}, 2}, {2, {1, 1}, 2}};
  const auto& st = g.bank.stamp;
  const int at = ((st.band_r0 + 1) * st.window_w + st.band_c0 + 3) * 3;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    TeethPass::Pending f;
    f.idx = i;
    f.ok = true;
    f.donors = steps[i].own;
    for (int p = 0; p < 32 * 32; ++p) f.rgb.insert(f.rgb.end(), {uint8_t(40 * steps[i].looksLike + 20), 200, 200});
    f.pi.assign(32 * 32, 255);
    FrameResult r;
    pass.emit(f, nullptr, &r);
    EXPECT_EQ(pass.prev_chosen, std::vector<int>{steps[i].carried});
    EXPECT_NEAR(r.window[at], 40 * steps[i].carried + 20, 2);
  }
}

struct SelectCase {
  const char* name;
  std::vector<double> aperture;
  std::vector<float> coarse, exact;
  int kshort, cut, K;
  std::vector<int> want;
};

TEST(TeethPass, SelectionKeepsDonorsWithinTheApertureToleranceOfTheBest) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  const std::vector<double> ap6 = {0.5, 0.9, 0.52, 0.1, 0.6, 0.55};
  const SelectCase cases[] = {
      // Shortlist by coarse [0, 1, 2, 5, 4, 3]; exact ranks 2, 5, 1, 0, 4, 3: best 2 (0.52), tolerance 0.156.
      {"exact order, tolerance, padding", ap6, {.1f, .2f, .3f, .9f, .8f, .4f}, {.3f, .2f, .1f, .6f, .5f, .15f},
       6, 6, 8, {2, 5, 0, 4, 4, 4, 4, 4}},
      {"cut 1: the best repeated", ap6, {.1f, .2f, .3f, .9f, .8f, .4f}, {.3f, .2f, .1f, .6f, .5f, .15f}, 6, 1, 3,
       {2, 2, 2}},
      {"all zero: donor order", ap6, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 6, 6, 4, {0, 2, 4, 5}},
      {"shortlist shorter than the bank", ap6, {.1f, .2f, .3f, .9f, .8f, .4f}, {.3f, .2f, .1f, 0, 0, 0}, 3, 6, 2,
       {2, 0}},
      {"K below cut stops early", ap6, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 6, 6, 1, {0}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    BankData bank = flatBank(g.bank.stamp, 6);
    bank.aperture = c.aperture;
    qv::tessera::ServeConfig cfg = g.cfg;
    cfg.kshort = c.kshort;
    cfg.cut = c.cut;
    cfg.K = c.K;
    cfg.aperture_tol = 0.3;
    TeethPass pass(bank, qv::test::zeroHead(), cfg);
    EXPECT_EQ(pass.retrieveSelect(c.coarse, c.exact), c.want);
  }
}

struct ShiftCase {
  const char* name;
  std::vector<int> rows;  // mask bytes 200 in these rows, columns 15 and 16 (empty: an empty mask)
  const int* given;
  bool ok;
  int dy, dx;
  const char* reason;
};

TEST(TeethPass, MouthShiftFromTheMaskOrGiven) {
  const qv::test::GoldenClip g = qv::test::loadGolden();  // pad 3, c_canon (15.5, 17)
  TeethPass pass(g.bank, qv::test::zeroHead(), g.cfg);
  static const int padPlusOne[2] = {4, 0}, padExact[2] = {-3, 3}, edge[2] = {0, 0};
  const ShiftCase cases[] = {
      {"empty mask", {}, nullptr, false, 0, 0, "empty-pi"},
      {"on the centroid", {17}, nullptr, true, 0, 0, ""},
      {"half a row up rounds to even", {14, 15}, nullptr, true, -2, 0, ""},  // -2.5
      {"pad rows below", {20}, nullptr, true, 3, 0, ""},
      {"pad + 1 rows below", {21}, nullptr, false, 0, 0, "shift-out-of-range"},
      {"given pad + 1", {}, padPlusOne, false, 0, 0, "shift-out-of-range"},
      {"given pad", {}, padExact, true, -3, 3, ""},
      {"given, empty mask not read", {}, edge, true, 0, 0, ""},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pi(32 * 32, 0);
    for (int y : c.rows)
      for (int x : {15, 16}) pi[y * 32 + x] = 200;
    int dy = 77, dx = 77;
    std::string reason = "old";
    ASSERT_EQ(pass.deriveShift(pi.data(), c.given, &dy, &dx, &reason), c.ok);
    if (c.ok) {
      EXPECT_EQ(dy, c.dy);
      EXPECT_EQ(dx, c.dx);
      EXPECT_EQ(reason, "old");
    } else {
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(dy, 77);
    }
  }
  // A window two rows from the canvas edge with pad 3: a permitted shift would read outside it.
  BankData near = g.bank;
  near.stamp.window_y0 = 20;
  TeethPass edgePass(near, qv::test::zeroHead(), g.cfg);
  const int down[2] = {3, 0}, up[2] = {-3, 0};
  int dy = 0, dx = 0;
  std::string reason;
  EXPECT_FALSE(edgePass.deriveShift(nullptr, down, &dy, &dx, &reason));
  EXPECT_EQ(reason, "shift-out-of-range");
  EXPECT_TRUE(edgePass.deriveShift(nullptr, up, &dy, &dx, &reason));
}

TEST(TeethPass, ConstructionRefusesBanksItCannotServe) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  struct Case {
    const char* name;
    std::function<void(BankData&, qv::tessera::ServeConfig&)> spoil;
    std::string text;
  };
  const std::string rgba = std::to_string(g.bank.patches.size() * 4 / 3);
  const Case cases[] = {
      {"pad 0", [](BankData& b, auto&) { b.stamp.pad = 0; },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
      {"RGBA patches", [](BankData& b, auto&) { b.patches.resize(b.patches.size() * 4 / 3); },
       "teeth: reference track is " + rgba + " bytes, the stamp requires " + std::to_string(g.bank.patches.size()) +
           " (n * stored_h * stored_w * 3) — a decoder that delivered a different pixel format would land here"},
      {"apertures short", [](BankData& b, auto&) { b.aperture.pop_back(); },
       "teeth: bank sidecar arrays disagree with n_donors"},
      {"no donors",
       [](BankData& b, auto&) {
         b.n = 0;
         b.patches.clear();
         b.cent.clear();
         b.aperture.clear();
       },
       "teeth: the bank holds no donors — nothing to borrow teeth from"},
      {"kshort 0", [](auto&, qv::tessera::ServeConfig& c) { c.kshort = 0; },
       "teeth: retrieval kshort 0 shortlists no donor — refusing to serve"},
      {"K 0", [](auto&, qv::tessera::ServeConfig& c) { c.K = 0; },
       "teeth: retrieval K 0 gives the blend no candidate — refusing to serve a black mouth"},
      {"odd window",
       [](BankData& b, auto&) {
         b.stamp.window_w = 17;
         b.stamp.band_c1 = 15;
         b.patches.resize(size_t(b.n) * b.stamp.storedH() * b.stamp.storedW() * 3);
       },
       "teeth: window 10x17 is odd — the blend head works at half resolution"},
  };
  for (const Case& c : cases) {
    BankData b = g.bank;
    qv::tessera::ServeConfig cfg = g.cfg;
    c.spoil(b, cfg);
    EXPECT_EQ(qv::test::errorOf([&] { TeethPass p(b, g.head, cfg); }), c.text) << c.name;
  }
}

// K sizes every frame's candidate buffers, 59 bytes a window pixel and 32 of list entries per
// candidate: 10652 bytes on the clip's 10 x 18 window, so 100801 candidates fit 1 GiB and 100802 do not.
// kshort's shortlist is bounded by the bank, so any kshort is served.
TEST(TeethPass, HeadConfigurationValuesBeyondTheFrameBudgetAreRefused) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  ASSERT_EQ(g.bank.stamp.window_h, 10);
  ASSERT_EQ(g.bank.stamp.window_w, 18);
  auto over = [](const std::string& k, const std::string& bytes) {
    return "teeth: retrieval K " + k + " asks for " + bytes +
           " bytes of candidate buffers a frame (10652 a candidate on the 10x18 window), over the budget of "
           "1073741824 — refusing to serve";
  };
  auto config = [](const std::string& kshort, const std::string& K) {
    return R"({"retrieval":{"kshort":)" + kshort + R"(,"aperture_tol":0.3,"cut":32,"K":)" + K +
           R"(},"temporal":{"hysteresis":4,"lookahead":4}})";
  };
  const struct {
    const char* kshort;
    const char* K;
    std::string want;
  } cases[] = {
      {"64", "64", ""},
      {"64", "100801", ""},
      {"64", "100802", over("100802", "1073742904")},
      {"64", "2147483647", over("2147483647", "22874995807844")},
      {"512", "8", ""},
      {"2147483647", "8", ""},
  };
  for (const auto& c : cases) {
    const qv::tessera::ServeConfig cfg = qv::tessera::ServeConfig::fromHeadMemberJson(config(c.kshort, c.K));
    EXPECT_EQ(qv::test::errorOf([&] { TeethPass p(g.bank, g.head, cfg); }), c.want)
        << "kshort " << c.kshort << ", K " << c.K;
  }
}

TEST(TeethPass, DonorShiftsRoundToEvenAndClampAtThePad) {
  const qv::test::GoldenClip g = qv::test::loadGolden();
  BankData b = flatBank(g.bank.stamp, 3);
  b.cent = {15.5 - 2.5, 17.0 + 1.5, 15.5, 17.0 + 6.0, 15.5, 17.0};
  TeethPass pass(b, qv::test::zeroHead(), g.cfg);
  EXPECT_EQ(pass.shift_x[0], -2);
  EXPECT_EQ(pass.shift_y[0], 2);
  EXPECT_EQ(pass.shift_y[1], 6);
  // Donor 1 sits pad + 3 rows low: its canonical window is read at the clamped offset 2 pad, so the
  // stored patch starts pad rows above where donor 2's does.
  const auto& st = g.bank.stamp;
  std::vector<uint16_t> w1(3 * st.window_h * st.window_w), w2(w1.size());
  pass.canonicalWindowF16(1, w1.data());
  pass.canonicalWindowF16(2, w2.data());
  const int first2 = st.band_r0 - st.shift_margin, first1 = first2 - st.pad;
  for (int y = 0; y < st.window_h; ++y) {
    const bool has1 = y >= std::max(0, first1) && y < first1 + st.storedH();
    const bool has2 = y >= first2 && y < std::min<int64_t>(st.window_h, first2 + st.storedH());
    EXPECT_EQ(w1[y * st.window_w + st.band_c0] != 0, has1) << y;
    EXPECT_EQ(w2[y * st.window_w + st.band_c0] != 0, has2) << y;
  }
  EXPECT_EQ(qv::tessera::stableArgsort({0.5f, 0.2f, 0.5f, 0.1f}), (std::vector<int>{3, 1, 0, 2}));
}

}  // namespace
