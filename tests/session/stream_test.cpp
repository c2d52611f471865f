// The whole-stream runner on the tiny sample bundle: every frame once and in order, each equal to the
// render context's own render and paste of the same keypoints; what it refuses; and a render
// or paste failure that stops the run with its cause readable afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_fca.h"
#include "qv/qv_stream.h"
#include "scratch_dir.h"
#include "session/qv_stream_runner.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixture = QV_STREAM_FIXTURE;
const std::string kBundle = kFixture + "/bundle";
const std::string kBundleNT1 = kFixture + "/bundle_nt1";  // one identity source frame
const std::string kEncoder = kFixture + "/a2x/w2v_loudness.onnx";
constexpr int kW = 64, kH = 48, kNT = 4;

// Syllables of a tone, 0.2 s on and 0.12 s off, with a rising loudness.
std::vector<float> speech(int32_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    v[i] = (i % 5120) < 3200 ? (0.1f + 0.5f * i / n) * std::sin(0.07f * static_cast<float>(i)) : 0.0f;
  return v;
}

struct Delivered {
  std::vector<int32_t> index;
  std::vector<std::vector<uint8_t>> frames;
  bool sizesOk = true;
};

void collect(void* user, int32_t i, const uint8_t* rgb, int32_t w, int32_t h) {
  auto* d = static_cast<Delivered*>(user);
  d->index.push_back(i);
  d->frames.emplace_back(rgb, rgb + static_cast<size_t>(w) * h * 3);
  d->sizesOk = d->sizesOk && w == kW && h == kH;
}

std::vector<float> targets(const std::string& bundle, int nt) {
  std::vector<float> t(static_cast<size_t>(nt) * 63);
  std::ifstream(bundle + "/xs_target.bin", std::ios::binary).read(reinterpret_cast<char*>(t.data()), t.size() * 4);
  return t;
}

std::string bundleCopy() {
  const std::string dir = qv::test::scratchDir() + "/bundle";
  fs::copy(kBundle, dir, fs::copy_options::recursive);
  return dir;
}

TEST(StreamRunner, DeliversEveryFrameOnceAsTheRenderContextComposesIt) {
  struct Case {
    const std::string& bundle;
    int32_t nt, n, skip;
    float gain;
    bool moves;  // the clip is long enough for the sample fca model to open the mouth
  } cases[] = {{kBundle, kNT, 10 * 640, 0, 1.0f, true},
               {kBundle, kNT, 10 * 640 - 5, 2, 1.0f, true},
               {kBundle, kNT, 641, 0, 0.5f, false},
               {kBundle, kNT, 23 * 640 + 1, 5, 1.5f, true},
               {kBundleNT1, 1, 10 * 640 - 5, 2, 1.0f, true}};  // every frame on source frame 0
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bundle << " n " << c.n << " skip " << c.skip);
    qv_ctx* ctx = qv_create(c.bundle.c_str(), "render", 1, "");
    qv_fca* fca = qv_fca_create(kEncoder.c_str(), (c.bundle + "/fca_stream.onnx").c_str(), 1);
    ASSERT_TRUE(ctx && fca);
    ASSERT_EQ(qv_nt(ctx), c.nt);
    const std::vector<float> target = targets(c.bundle, c.nt);
    qv_stream* r = qv_stream_create(c.bundle.c_str(), kEncoder.c_str(), 1, c.skip, c.gain);
    ASSERT_NE(r, nullptr) << qv_stream_last_error();
    EXPECT_EQ(qv_stream_width(r), kW);
    EXPECT_EQ(qv_stream_height(r), kH);
    const std::vector<float> clip = speech(c.n);
    const int32_t T = (c.n + 639) / 640, N = T - c.skip;
    Delivered got;
    ASSERT_EQ(qv_stream_run(r, clip.data(), c.n, collect, &got), N) << qv_stream_last_error();
    ASSERT_EQ(got.index.size(), static_cast<size_t>(N));
    EXPECT_TRUE(got.sizesOk);

    std::vector<float> deltas(static_cast<size_t>(T) * 63);
    ASSERT_EQ(qv_fca_deltas(fca, clip.data(), c.n, deltas.data(), T), T);
    std::vector<uint8_t> want(kW * kH * 3);
    int moved = 0;
    for (int32_t j = 0; j < N; ++j) {
      ASSERT_EQ(got.index[j], j);
      const int32_t i = j + c.skip, si = i % c.nt;
      float driven[63];
      for (int k = 0; k < 63; ++k) {
        const float step = c.gain * deltas[i * 63 + k];
        driven[k] = step + target[si * 63 + k];
        moved += driven[k] != target[si * 63 + k];
      }
      const float* crop = qv_render_kp_crop(ctx, si, &target[si * 63], driven);
      ASSERT_NE(crop, nullptr) << qv_last_error();
      ASSERT_EQ(qv_paste_crop(ctx, si, crop, want.data(), want.size()), 1);
      ASSERT_EQ(got.frames[j], want) << "frame " << j;
    }
    EXPECT_EQ(moved > 0, c.moves);
    EXPECT_EQ(qv_stream_run(r, clip.data(), c.n, nullptr, nullptr), N);  // no callback: still N
    qv_stream_destroy(r);
    qv_fca_destroy(fca);
    qv_destroy(ctx);
  }
}

TEST(StreamRunner, NothingToDeliver) {
  qv_stream* r = qv_stream_create(kBundle.c_str(), kEncoder.c_str(), 1, 3, 1.0f);
  ASSERT_NE(r, nullptr) << qv_stream_last_error();
  const std::vector<float> clip = speech(3 * 640);
  for (int32_t n : {0, -1000, 3 * 640, 2 * 640 + 1}) {  // no frames, or no more than skip
    Delivered got;
    EXPECT_EQ(qv_stream_run(r, clip.data(), n, collect, &got), 0) << n;
    EXPECT_TRUE(got.index.empty());
  }
  EXPECT_STREQ(qv_stream_last_error(), "");
  qv_stream_destroy(r);
  qv_stream_destroy(nullptr);
}

TEST(StreamRunner, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    int32_t skip;
    std::string text;  // empty: creation succeeds; a trailing '*' compares the prefix
  } cases[] = {
      {"plain", [](const std::string&) {}, 0, ""},
      {"negative skip", [](const std::string&) {}, -1, "qv_stream_create: negative skip"},
      {"longer target file",
       [](const std::string& d) {
         qv::test::writeText(d + "/xs_target.bin", qv::test::readText(d + "/xs_target.bin") + "extra");
       },
       0, ""},
      {"short target file",
       [](const std::string& d) { qv::test::writeText(d + "/xs_target.bin", std::string(kNT * 63 * 4 - 1, '\0')); },
       0, "qv_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"no target file", [](const std::string& d) { fs::remove(d + "/xs_target.bin"); }, 0,
       "qv_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"no fca model", [](const std::string& d) { fs::remove(d + "/fca_stream.onnx"); }, 0,
       "qv_fca_create: qv_fca_create: *"},
      {"no manifest", [](const std::string& d) { fs::remove(d + "/manifest.json"); }, 0, "qv_create: qv_create: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = bundleCopy();
    c.prepare(dir);
    qv_stream* r = qv_stream_create(dir.c_str(), kEncoder.c_str(), 1, c.skip, 1.0f);
    if (c.text.empty()) {
      EXPECT_NE(r, nullptr) << qv_stream_last_error();
    } else if (c.text.back() == '*') {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(std::string(qv_stream_last_error()).rfind(c.text.substr(0, c.text.size() - 1), 0), 0u)
          << qv_stream_last_error();
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(qv_stream_last_error(), c.text);
    }
    qv_stream_destroy(r);
  }

  // A container names the same members as its directory.
  qv_stream* r = qv_stream_create((kFixture + "/bundle.opq").c_str(), kEncoder.c_str(), 1, 0, 1.0f);
  ASSERT_NE(r, nullptr) << qv_stream_last_error();
  struct RunCase {
    const float* samples;
    int32_t n;
    const char* text;
  } runs[] = {{nullptr, 640, "qv_stream_run: NULL samples"}, {nullptr, -1280, "qv_stream_run: negative sample count"}};
  for (const RunCase& c : runs) {
    EXPECT_EQ(qv_stream_run(r, c.samples, c.n, nullptr, nullptr), -1);
    EXPECT_STREQ(qv_stream_last_error(), c.text);
  }
  const std::vector<float> clip = speech(640);
  EXPECT_EQ(qv_stream_run(r, clip.data(), 640, nullptr, nullptr), 1);
  EXPECT_EQ(qv_stream_run(nullptr, clip.data(), 640, nullptr, nullptr), -1);
  EXPECT_STREQ(qv_stream_last_error(), "qv_stream_run: NULL handle");
  qv_stream_destroy(r);
}

// Motion the fca model cannot give as numbers ends the run before any frame, naming the frame.
TEST(StreamRunner, NonFiniteMotionDeliversNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"fca_nan.onnx", "qv_fca_deltas: qv_fca_deltas: decoder output m of frame 3: non-finite value"},
      {"fca_inf.onnx", "qv_fca_deltas: qv_fca_deltas: decoder output m of frame 4: non-finite value"},
  };
  for (const auto& [model, text] : cases) {
    SCOPED_TRACE(model);
    const std::string dir = bundleCopy();
    fs::copy_file(kFixture + "/fca/" + model, dir + "/fca_stream.onnx", fs::copy_options::overwrite_existing);
    qv_stream* r = qv_stream_create(dir.c_str(), kEncoder.c_str(), 1, 0, 1.0f);
    ASSERT_NE(r, nullptr) << qv_stream_last_error();
    const std::vector<float> clip = speech(10 * 640);
    Delivered got;
    EXPECT_EQ(qv_stream_run(r, clip.data(), 10 * 640, collect, &got), -1);
    EXPECT_STREQ(qv_stream_last_error(), text);
    EXPECT_TRUE(got.index.empty());
    qv_stream_destroy(r);
  }
}

// A paste that fails at frame j ends the run after exactly frames 0 to j - 1, each as a run without
// the failure delivers it, and nothing is pasted after it. The paste is the render context's own
// except at frame j.
TEST(StreamRunner, APasteFailureDeliversExactlyTheFramesBeforeIt) {
  constexpr int32_t kFrames = 10, n = kFrames * 640;
  const std::vector<float> clip = speech(n);
  qv_stream* r = qv_stream_create(kBundle.c_str(), kEncoder.c_str(), 1, 0, 1.0f);
  ASSERT_NE(r, nullptr) << qv_stream_last_error();
  Delivered clean;
  ASSERT_EQ(qv_stream_run(r, clip.data(), n, collect, &clean), kFrames);
  for (int32_t failAt : {0, 1, 6, kFrames - 1}) {  // 6: with crops waiting in the queue behind it
    SCOPED_TRACE(failAt);
    int32_t pastes = 0;
    r->pasteCrop = [&](qv_ctx* ctx, int32_t si, const float* crop, uint8_t* out, size_t cap) -> int32_t {
      return pastes++ == failAt ? 0 : qv_paste_crop(ctx, si, crop, out, cap);
    };
    Delivered got;
    EXPECT_EQ(qv_stream_run(r, clip.data(), n, collect, &got), -1);
    EXPECT_STREQ(qv_stream_last_error(), "qv_stream_run: render/paste failed");
    EXPECT_EQ(pastes, failAt + 1);
    ASSERT_EQ(got.index.size(), static_cast<size_t>(failAt));
    for (int32_t j = 0; j < failAt; ++j) {
      EXPECT_EQ(got.index[j], j);
      EXPECT_EQ(got.frames[j], clean.frames[j]) << "frame " << j;
    }
  }
  qv_stream_destroy(r);
}

// Frames before the failure stay delivered, in order; the cause is in this thread's qv_last_error().
// The fixture director fails once a driven value passes 3, and the ramp fca model's delta of frame t
// is t + 1: the render of frame 2 fails (rest keypoints reach 0.68). A director whose crop holds a
// NaN fails the first render. A broken driver frame 3 fails a paste no later than frame 3 (the cursor
// decodes ahead and may report it one pull early).
TEST(StreamRunner, AFailedRenderOrPasteStopsTheRunWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    int32_t skip;
    size_t atMost;  // frames delivered
    const char* cause;
  } cases[] = {
      {"render", [](const std::string& d) {
         fs::copy_file(d + "/model_failabove.onnx", d + "/model_render.onnx", fs::copy_options::overwrite_existing);
         fs::copy_file(kFixture + "/fca/fca_ramp.onnx", d + "/fca_stream.onnx", fs::copy_options::overwrite_existing);
       }, 0, 2, "qv_render_kp_crop: "},
      {"render after a skip", [](const std::string& d) {
         fs::copy_file(d + "/model_failabove.onnx", d + "/model_render.onnx", fs::copy_options::overwrite_existing);
         fs::copy_file(kFixture + "/fca/fca_ramp.onnx", d + "/fca_stream.onnx", fs::copy_options::overwrite_existing);
       }, 1, 1, "qv_render_kp_crop: "},
      {"a non-finite crop", [](const std::string& d) {
         fs::copy_file(d + "/model_nan.onnx", d + "/model_render.onnx", fs::copy_options::overwrite_existing);
       }, 0, 0, "qv_render_kp_crop: Renderer: the director's crop 0 holds a non-finite value (NaN or infinity) "
                "\xE2\x80\x94 refusing to paste it"},
      {"paste", [](const std::string& d) {
         fs::remove(d + "/target_frames.mp4");
         qv::test::writeText(d + "/target_frames/frame_000003.jpg", "not a picture");
       }, 0, 3, "qv_paste_crop: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = bundleCopy();
    c.prepare(dir);
    qv_stream* r = qv_stream_create(dir.c_str(), kEncoder.c_str(), 1, c.skip, 1.0f);
    ASSERT_NE(r, nullptr) << qv_stream_last_error();
    const std::vector<float> clip = speech(10 * 640);
    Delivered got;
    EXPECT_EQ(qv_stream_run(r, clip.data(), 10 * 640, collect, &got), -1);
    EXPECT_STREQ(qv_stream_last_error(), "qv_stream_run: render/paste failed");
    EXPECT_EQ(std::string(qv_last_error()).rfind(c.cause, 0), 0u) << qv_last_error();
    ASSERT_LE(got.index.size(), c.atMost);
    for (size_t j = 0; j < got.index.size(); ++j) EXPECT_EQ(got.index[j], static_cast<int32_t>(j));
    qv_stream_destroy(r);
  }
}

}  // namespace
