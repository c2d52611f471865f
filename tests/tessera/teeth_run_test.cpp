// The batch runner and the streaming borrow over the golden clip: the runner against the numpy
// model, the borrow (crops or RGBA frames, ellipse or lip contour) against the runner frame by
// frame, their refusals and the byte write-back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "../compose/tessera_test_util.h"
#include "error_of.h"
#include "qv/qv_tessera_run.h"
#include "qv/qv_tessera_stream.h"
#include "scratch_dir.h"
#include "teeth_fixture.h"

using qv::tessera::FrameResult;
using qv::tessera::StreamBorrow;

namespace {

const std::string kGolden = std::string(QV_BINARY_DIR) + "/tests/tessera/golden/";

// Inputs and output buffers for one run. The runner takes the head as the bytes of head.pt and
// head.json, while the borrow is built from g.head and g.cfg, so both sources must describe the
// same head for the two to agree byte for byte.
struct Clip {
  qv::test::GoldenClip g = qv::test::loadGolden();
  std::vector<uint8_t> pt = qv::test::readRaw<uint8_t>(kGolden + "head.pt");
  std::string json = qv::test::readText(kGolden + "head.json");
  // The 7 marks bytes the runner did not write; skipped frames must keep it.
  std::vector<uint8_t> out = std::vector<uint8_t>(g.frames * g.windowBytes(), 7);
  std::vector<int32_t> flags = std::vector<int32_t>(g.frames, -1);

  // pt_len -2 stands for the real length, because -1 is itself a value under test. A null stamp or
  // head_json falls back to the clip's own. out and flags are sized for g.frames, so frames must
  // not exceed that.
  int run(const int32_t* shift, int frames, char* err, int err_len, const int32_t* stamp = nullptr,
          const char* head_json = nullptr, int pt_len = -2) {
    return qv_tessera_run_shift(g.bank.patches.data(), g.bank.n, g.bank.cent.data(), g.bank.c_canon,
                                g.bank.aperture.data(), stamp ? stamp : g.stamp.data(), pt.data(),
                                pt_len == -2 ? int(pt.size()) : pt_len, head_json ? head_json : json.c_str(),
                                g.rgb.data(), g.pi.data(), shift, frames, out.data(), flags.data(), err, err_len);
  }
};

TEST(TeethRun, BatchRunnerMatchesTheNumpyModel) {
  Clip c;
  char err[128] = "untouched";
  ASSERT_EQ(c.run(nullptr, c.g.frames, err, sizeof err), 0) << err;
  EXPECT_STREQ(err, "untouched");
  for (int i = 0; i < c.g.frames; ++i) {
    ASSERT_EQ(c.flags[i], c.g.flags[i]) << i;
    for (size_t j = 0; j < c.g.windowBytes(); ++j) {
      const size_t at = i * c.g.windowBytes() + j;
      // One level of rounding difference from the model is allowed; for a skipped frame the
      // expected value is the fill, 7.
      ASSERT_LE(std::abs(int(c.out[at]) - int(c.flags[i] ? 7 : c.g.windows[at])), 1) << i;
    }
  }
  // qv_tessera_run is the runner with derived shifts; -10000 asks for a derived shift too.
  Clip plain;
  ASSERT_EQ(qv_tessera_run(plain.g.bank.patches.data(), plain.g.bank.n, plain.g.bank.cent.data(), plain.g.bank.c_canon,
                           plain.g.bank.aperture.data(), plain.g.stamp.data(), plain.pt.data(), int(plain.pt.size()),
                           plain.json.c_str(), plain.g.rgb.data(), plain.g.pi.data(), plain.g.frames, plain.out.data(),
                           plain.flags.data(), nullptr, 0),
            0);
  Clip derived;
  std::vector<int32_t> shift(2 * c.g.frames, -10000);
  // Shifts are (dy, dx) pairs, so entry 7 is the dx of frame 3. With dy at -10000 the shift is
  // still derived, and this dx must not change the result.
  shift[7] = 5;
  ASSERT_EQ(derived.run(shift.data(), c.g.frames, nullptr, 0), 0);
  EXPECT_EQ(plain.out, c.out);
  EXPECT_EQ(derived.out, c.out);
  // (-9999, 0) is an override, far beyond the pad.
  Clip given;
  shift[6] = -9999;
  shift[7] = 0;
  ASSERT_EQ(given.run(shift.data(), c.g.frames, nullptr, 0), 0);
  EXPECT_EQ(given.flags[3], 1);
}

TEST(TeethRun, RunnerReportsRefusalsInTheCallerBuffer) {
  Clip c;
  std::vector<int32_t> badStamp = c.g.stamp;
  badStamp[6] = 0;
  struct Case {
    const char* name;
    std::function<int(Clip&, char*, int)> call;
    std::string text;
  };
  const Case cases[] = {
      {"pad 0", [&](Clip& k, char* e, int n) { return k.run(nullptr, k.g.frames, e, n, badStamp.data()); },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
      {"bad head config", [](Clip& k, char* e, int n) { return k.run(nullptr, k.g.frames, e, n, nullptr, "{}"); },
       "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
       "defaults (W3-01)"},
      {"negative head length", [](Clip& k, char* e, int n) { return k.run(nullptr, k.g.frames, e, n, nullptr, nullptr, -1); },
       "teeth: head weights length -1 is negative"},
      {"negative frames", [](Clip& k, char* e, int n) { return k.run(nullptr, -3, e, n); },
       "teeth: emitted 0 of -3 frames"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Clip k;
    char err[400];
    // Filled without a zero, so the terminator that ends the string below has to come from the
    // runner.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(cs.call(k, err, sizeof err), 1);
    EXPECT_EQ(std::string(err), cs.text);
    EXPECT_EQ(err[sizeof err - 1], 0);
  }
  // A short buffer holds the first bytes and a zero; frames 0 succeeds without writing.
  char small[10];
  std::memset(small, 'x', sizeof small);
  // Ten bytes hold the nine characters "teeth: em" and the terminator.
  EXPECT_EQ(c.run(nullptr, -3, small, sizeof small), 1);
  EXPECT_EQ(std::string(small), "teeth: em");
  char untouched[4] = "abc";
  EXPECT_EQ(c.run(nullptr, 0, untouched, sizeof untouched), 0);
  EXPECT_STREQ(untouched, "abc");
}

// Keypoints whose mouth moves over the clip around the canonical centroid.
qv::test::Kd clipFrame(int i) {
  // The two offsets cycle with lengths 7 and 3. Frame 5, for example, gets -0.1 from this table
  // and 0.1 + 0.03 * 2 = 0.16 as the second argument.
  const float dx[] = {0.f, 0.05f, 0.1f, -0.05f, 0.f, -0.1f, 0.05f};
  return qv::test::mouthFrame(dx[i % 7], 0.1f + 0.03f * float(i % 3), 0.4f, 0.18f);
}

// The side 32 has to equal the bank's canvas, or StreamBorrow refuses to be built.
qv::tessera::UnifiedPi clipGeometry() {
  return qv::tessera::UnifiedPi::fromManifestJson(qv::test::piManifest(qv::test::kPiBlock), 32);
}

// A diamond lip contour, flatter than the compose ellipse, so the delivered mask is the ellipse cut
// down at the corners.
const char* kLipTemplate =
    "{\"format\":\"lip-template-v1\",\"edge\":\"outward\",\"canvas\":32,\"feather_px\":1,"
    "\"u_canon\":[[1,0],[0,0.6],[-1,0],[0,-0.6]]}";

struct BorrowCase {
  const char* name;
  bool rgba;        // frames pushed and written back as RGBA bytes, else as float crops
  const char* lip;  // lip template text; empty: the compose ellipse
};

// The borrow against the batch runner given the clip's bytes and the masks and shifts that the
// compose geometry (and the lip contour) give for each frame's keypoints.
TEST(TeethStream, BorrowAgreesWithTheBatchRunnerFrameByFrame) {
  const BorrowCase cases[] = {
      {"crops, ellipse", false, ""},
      {"RGBA, ellipse", true, ""},
      {"crops, lip contour", false, kLipTemplate},
      {"RGBA, lip contour", true, kLipTemplate},
  };
  for (const BorrowCase& cs : cases) {
    SCOPED_TRACE(cs.name);
    Clip c;
    const auto geom = clipGeometry();
    // Keeps whatever construction prints out of the test log; the captured text is dropped.
    testing::internal::CaptureStderr();
    StreamBorrow borrow(c.g.bank, c.g.head, c.g.cfg, geom, cs.lip);
    testing::internal::GetCapturedStderr();
    // A second contour from the same template gives the expected masks without asking the borrow
    // for them.
    std::optional<qv::tessera::LipContour> contour;
    if (*cs.lip) contour = qv::tessera::LipContour::fromTemplateJson(cs.lip, 32);
    const size_t px = c.g.canvasPixels();
    // Crops that quantise back to the clip's bytes; RGBA frames of those bytes with an alpha that
    // must not leak into the colours.
    std::vector<std::vector<float>> crops(c.g.frames, std::vector<float>(3 * px));
    std::vector<std::vector<uint8_t>> rgba(c.g.frames, std::vector<uint8_t>(4 * px));
    std::vector<uint8_t> pi;
    std::vector<int32_t> shift;
    std::vector<FrameResult> results;
    FrameResult r;
    int contourCuts = 0;
    for (int i = 0; i < c.g.frames; ++i) {
      for (size_t p = 0; p < px; ++p) {
        for (int ch = 0; ch < 3; ++ch) {
          const uint8_t b = c.g.rgb[(i * px + p) * 3 + ch];
          // Times 255 this is b + 0.255, which rounds back to b. The offset also keeps the crop
          // off exact byte steps, so a pixel requantised outside the window would show in the
          // comparison below.
          crops[i][ch * px + p] = b / 255.f + 0.001f;
          rgba[i][4 * p + ch] = b;
        }
        rgba[i][4 * p + 3] = uint8_t(p * 37 + i);
      }
      const auto kp = clipFrame(i);
      // Output lags input by one frame: the first push yields nothing and flush gives the last
      // result, so results[i] ends up belonging to frame i.
      if (cs.rgba ? borrow.pushRgba(rgba[i].data(), kp.data(), &r) : borrow.push(crops[i].data(), kp.data(), &r))
        results.push_back(r);
      int32_t dy = 0, dx = 0;
      std::vector<uint8_t> ellipse(px);
      bool ok = geom.piU8AndShift(kp.data(), c.g.bank.c_canon, ellipse.data(), &dy, &dx);
      // Starts equal to the ellipse, so contourCuts counts just the frames whose mask the contour
      // changed.
      std::vector<uint8_t> mask = ellipse;
      // The contour replaces ok, dy and dx too, because the shift must belong to the mask that is
      // delivered.
      if (contour) ok = contour->deliveredU8AndShift(kp.data(), geom, c.g.bank.c_canon, mask.data(), &dy, &dx);
      contourCuts += mask != ellipse;
      pi.insert(pi.end(), mask.begin(), mask.end());
      // A refused shift becomes -10000, so the runner derives one from the mask and ignores the dx
      // beside it.
      shift.insert(shift.end(), {ok ? dy : -10000, dx});
    }
    // If the contour cut nothing, the lip cases would merely repeat the ellipse cases.
    EXPECT_EQ(contourCuts, contour ? c.g.frames : 0);
    ASSERT_TRUE(borrow.flush(&r));
    results.push_back(r);
    EXPECT_FALSE(borrow.flush(&r));
    EXPECT_EQ(borrow.frameIndex, c.g.frames);

    // The runner now gets the compose masks instead of the clip's own, so the golden windows no
    // longer apply and c.out becomes the reference.
    c.g.pi = pi;
    ASSERT_EQ(c.run(shift.data(), c.g.frames, nullptr, 0), 0);
    int refined = 0;
    const auto& st = borrow.teeth.stamp;
    auto inWindow = [&](int y, int x) {
      return y >= st.window_y0 && y < st.window_y0 + st.window_h && x >= st.window_x0 && x < st.window_x0 + st.window_w;
    };
    // Turns canvas coordinates into window ones without a range check, so call it only where
    // inWindow holds. In the 18-wide window, one row down and two columns right of the corner is
    // pixel 20, byte 60.
    auto refinedByte = [&](const FrameResult& fr, int y, int x, int ch) {
      return fr.window[((y - st.window_y0) * st.window_w + x - st.window_x0) * 3 + ch];
    };
    for (int i = 0; i < c.g.frames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      ASSERT_EQ(results[i].skipped, c.flags[i] == 1);
      if (results[i].skipped) continue;
      ++refined;
      // No tolerance here, unlike the comparison with the numpy model: the borrow must give the
      // runner's exact bytes.
      ASSERT_TRUE(
          std::equal(results[i].window.begin(), results[i].window.end(), c.out.begin() + i * c.g.windowBytes()));
      // Written back, the frame shows the refined bytes inside the window and keeps the rest.
      if (cs.rgba) {
        std::vector<uint8_t> frame = rgba[i];
        borrow.writeWindowDeltaRgba(frame.data(), 32, results[i], st);
        for (int y = 0; y < 32; ++y)
          for (int x = 0; x < 32; ++x)
            for (int ch = 0; ch < 4; ++ch) {
              const size_t at = (y * 32 + x) * 4 + ch;
              // Alpha becomes 255 over the whole frame, not just in the window, whatever was
              // pushed.
              const int want = ch == 3 ? 255 : inWindow(y, x) ? refinedByte(results[i], y, x, ch) : rgba[i][at];
              ASSERT_EQ(frame[at], want) << y << "," << x << " channel " << ch;
            }
      } else {
        std::vector<float> crop = crops[i];
        borrow.writeWindowDelta(crop.data(), 32, results[i], st);
        for (int ch = 0; ch < 3; ++ch)
          for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
              // Crops are planar, one 32x32 plane per channel, while the window is interleaved.
              const size_t at = ch * px + y * 32 + x;
              if (inWindow(y, x))
                ASSERT_EQ(std::lrint(crop[at] * 255.f), refinedByte(results[i], y, x, ch));
              else
                ASSERT_EQ(crop[at], crops[i][at]);
            }
      }
    }
    // Skipped frames pass with no byte compared, so this floor stops the case from succeeding on
    // skips alone.
    EXPECT_GE(refined, 6);
  }
}

TEST(TeethStream, ByteQuantiserAndWriteBackRefusals) {
  Clip c;
  StreamBorrow borrow(c.g.bank, c.g.head, c.g.cfg, clipGeometry(), "");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Negative values and NaN go to 0, values above 1 to 255. Ties round to even: 0.5 * 255 = 127.5
  // gives 128, 2.5 gives 2 and 3.5 gives 4.
  const float in[] = {0.f, -0.5f, nan, 1.f, 7.f, 0.5f, 2.5f / 255.f, 3.5f / 255.f};
  const uint8_t want[] = {0, 0, 0, 255, 255, 128, 2, 4};
  std::vector<float> crop(3 * 32 * 32, 0.f);
  for (size_t i = 0; i < std::size(in); ++i) crop[i] = in[i];
  FrameResult r;
  const auto kp = clipFrame(0);
  EXPECT_FALSE(borrow.push(crop.data(), kp.data(), &r));
  // The samples sit in the red plane, so they land on every third byte of rgb8, which push fills
  // even when it returns no frame yet.
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(borrow.rgb8[3 * i], want[i]) << i;

  FrameResult bad;
  // The 10x18 window needs 10 * 18 * 3 = 540 bytes.
  bad.window.resize(12);
  const auto& st = borrow.teeth.stamp;
  EXPECT_EQ(qv::test::errorOf([&] { borrow.writeWindowDelta(crop.data(), 32, bad, st); }),
            "teeth stream: window 12 bytes does not match the stamp window 10x18 — refusing to write back");
  bad.window.resize(c.g.windowBytes());
  EXPECT_EQ(qv::test::errorOf([&] { borrow.writeWindowDelta(crop.data(), 16, bad, st); }),
            "teeth stream: crop side 16 does not hold the stamp window on the compose canvas 32 — refusing to write "
            "back");
  std::vector<uint8_t> rgba(32 * 32 * 4, 9);
  // The window now has the right size and holds zeros, so writing it despite the skip would
  // replace the 9s; only alpha may change.
  bad.skipped = true;
  borrow.writeWindowDeltaRgba(rgba.data(), 32, bad, st);
  for (size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], i % 4 == 3 ? 255 : 9);

  qv::tessera::BankData wide = c.g.bank;
  // A taller canvas still holds the window, so the stamp stays coherent and only the square shape
  // is broken.
  wide.stamp.canvas_h = 40;
  EXPECT_EQ(qv::test::errorOf([&] { StreamBorrow b(wide, c.g.head, c.g.cfg, clipGeometry(), ""); }),
            "teeth stream: non-square compose canvas 32x40 — qv_core renders a square crop");
  const auto other = qv::tessera::UnifiedPi::fromManifestJson(qv::test::piManifest(qv::test::kPiBlock), 64);
  EXPECT_EQ(qv::test::errorOf([&] { StreamBorrow b(c.g.bank, c.g.head, c.g.cfg, other, ""); }),
            "teeth stream: manifest pi canvas 64 != bank compose canvas 32 — refusing to compose a mouth on a canvas "
            "the stamp does not name");
}

}  // namespace
