/*
 * Exercises the C interface of the engine on the tiny bundle: return values, exact error texts,
 * and the state a context carries from one call to the next. Creating a context reads the manifest
 * and the mask, while the model is opened only by the first render, so a bad model shows up there
 * and not in qv_create. A successful render leaves its crop in the context, and qv_paste_last
 * works from that crop. Error texts are compared straight after the call that should have set
 * them, because later calls can change them. Tests that alter a bundle work on a copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_identity.h"
#include "qv/qv_pool.h"
#include "video_fixtures.h"
#include "tiny_bundle.h"

namespace {

using qv::test::readText;
using qv::test::tinyBundleCopy;
using qv::test::writeText;

// The fixture's dimensions: four source frames and a drive track of six, so a drive index and a
// source index are not interchangeable.
constexpr int W = 64, H = 48, kCrop = 16, kNT = 4, kFrames = 6;
// One packed RGB frame, 64 x 48 x 3 = 9216 bytes.
constexpr size_t kRgb = W * H * 3;

// Owns the handle for one scope. In expressions such as Ctx(dir).ctx the context is destroyed at
// the end of the statement, so the pointer is good only for a comparison with null.
struct Ctx {
  explicit Ctx(const std::string& dir = QV_TINY_BUNDLE, const char* key = "b1", int threads = 1)
      : ctx(qv_create(dir.c_str(), key, threads, nullptr)) {}
  // Also runs after a failed create, so it depends on qv_destroy accepting null.
  ~Ctx() { qv_destroy(ctx); }
  qv_ctx* ctx;
};

TEST(RenderContext, CreateAndSizes) {
  // Needs a thread on which no earlier call has left an error text.
  EXPECT_STREQ(qv_last_error(), "");
  Ctx c;
  ASSERT_NE(c.ctx, nullptr) << qv_last_error();
  EXPECT_EQ(qv_nt(c.ctx), kNT);
  EXPECT_EQ(qv_width(c.ctx), W);
  EXPECT_EQ(qv_height(c.ctx), H);
  EXPECT_EQ(qv_crop(c.ctx), kCrop);
  EXPECT_EQ(qv_drive_frames(c.ctx), kFrames);
  EXPECT_EQ(qv_host_kp_rows(), 21);
  // A null context answers 0 to each size query instead of crashing.
  for (auto query : {qv_nt, qv_width, qv_height, qv_crop, qv_drive_frames}) EXPECT_EQ(query(nullptr), 0);
  qv_destroy(nullptr);
}

TEST(RenderContext, CreateRefusals) {
  EXPECT_EQ(qv_create(nullptr, "b1", 1, nullptr), nullptr);
  EXPECT_STREQ(qv_last_error(), "qv_create: NULL bundle_dir/model_key");
  EXPECT_EQ(qv_create(QV_TINY_BUNDLE, nullptr, 1, nullptr), nullptr);
  EXPECT_STREQ(qv_last_error(), "qv_create: NULL bundle_dir/model_key");

  // The paste mask needs crop x crop bytes; more are ignored.
  const std::string dir = tinyBundleCopy();
  const std::string mask = readText(dir + "/mask_512.u8");
  // The mask is 16 x 16 = 256 bytes, so this file has 266 and loads, while the next one has 255
  // and is refused.
  writeText(dir + "/mask_512.u8", mask + std::string(10, '\x7f'));
  EXPECT_NE(Ctx(dir).ctx, nullptr) << qv_last_error();
  writeText(dir + "/mask_512.u8", mask.substr(1));
  EXPECT_EQ(Ctx(dir).ctx, nullptr);
  EXPECT_STREQ(qv_last_error(), "qv_create: mask read failed");
  std::filesystem::remove(dir + "/mask_512.u8");
  // The same bytes under a second member name, which is accepted once mask_512.u8 is gone.
  writeText(dir + "/paste_mask.u8", mask);
  EXPECT_NE(Ctx(dir).ctx, nullptr) << qv_last_error();

  EXPECT_EQ(Ctx(dir + "/nothing").ctx, nullptr);
  EXPECT_EQ(std::string(qv_last_error()), "qv_create: cannot open " + dir + "/nothing/manifest.json");
  EXPECT_EQ(Ctx("").ctx, nullptr);
  EXPECT_STREQ(qv_last_error(), "qv_create: manifest: empty bundle path");
}

// Members that are no regular file (a FIFO would block the open for ever, a directory reads as
// 2^63 - 1 bytes) and a manifest crop that promises far more mask than the member holds.
TEST(RenderContext, RefusesMembersThatAreNoFiles) {
  const std::string dir = tinyBundleCopy();
  std::filesystem::rename(dir + "/model_b1.onnx", dir + "/model_b1.bak");
  // A directory takes the model's name. The context is still created, and the refusal comes from
  // the first render.
  std::filesystem::create_directory(dir + "/model_b1.onnx");
  Ctx c(dir);
  ASSERT_NE(c.ctx, nullptr) << qv_last_error();
  float kp[63] = {};
  EXPECT_EQ(qv_render_kp_crop(c.ctx, 0, kp, kp), nullptr);
  EXPECT_EQ(std::string(qv_last_error()), "qv_render_kp_crop: Renderer: cannot open " + dir + "/model_b1.onnx");

  const std::string mask = readText(dir + "/mask_512.u8");
  std::filesystem::remove(dir + "/mask_512.u8");
  // With no writer at the other end, a plain blocking open for reading would hang here, so the
  // check on the file type has to come before the open.
  ASSERT_EQ(::mkfifo((dir + "/mask_512.u8").c_str(), 0600), 0);
  EXPECT_EQ(Ctx(dir).ctx, nullptr);
  EXPECT_EQ(std::string(qv_last_error()),
            "qv_create: " + dir + ": mask_512.u8 is neither a regular file nor a directory \xE2\x80\x94 refusing");
  std::filesystem::remove(dir + "/mask_512.u8");
  writeText(dir + "/mask_512.u8", mask);
  // 46341 x 46341 bytes of mask would be 2 GB; the identity needs no crop-sized member here.
  std::filesystem::remove(dir + "/P.f16");
  // Stands in for the removed P.f16, at 524288 bytes for each of the four source frames, so that
  // the load gets as far as the mask.
  writeText(dir + "/fs_red.f16", std::string(kNT * 524288, '\0'));
  std::string manifest = readText(dir + "/manifest.json");
  manifest.replace(manifest.find("\"crop\": 16"), 11, "\"crop\": 46341");
  writeText(dir + "/manifest.json", manifest);
  // 46341 squared is 2147488281, just past the signed 32-bit limit of 2147483647, while the mask
  // member holds only 256 bytes.
  EXPECT_EQ(Ctx(dir).ctx, nullptr);
  EXPECT_STREQ(qv_last_error(), "qv_create: mask read failed");
}

// The error text is per thread: a fresh thread starts empty whatever this one holds.
TEST(RenderContext, LastErrorIsPerThread) {
  qv_create(nullptr, nullptr, 0, nullptr);
  // Starts with a value that is not empty, so the check below also proves that the thread ran and
  // made the assignment.
  std::string other = "unset";
  // The text is copied into a string inside the thread, since storage that belongs to a thread may
  // be gone after the join.
  std::thread([&] { other = qv_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STRNE(qv_last_error(), "");
}

TEST(RenderContext, ArgumentRefusals) {
  Ctx c;
  ASSERT_NE(c.ctx, nullptr);
  const float kp[63] = {};
  std::vector<uint8_t> rgb(kRgb);
  struct Case {
    const char* what;
    // Negation covers both kinds of result, a null pointer and a 0 status.
    std::function<bool()> failed;  // runs the call, true when it reported failure
    const char* text;
  };
  // Each index is the first one outside its range: -1 and 4 for source frames, -1 and 6 for drive
  // frames, and a buffer one byte short. None of the calls before "paste_last first" succeeds in
  // rendering, which is what keeps "no prior render" true.
  const Case cases[] = {
      {"si -1", [&] { return !qv_render_kp_crop(c.ctx, -1, kp, kp); }, "qv_render_kp_crop: bad args"},
      {"si NT", [&] { return !qv_render_kp_crop(c.ctx, kNT, kp, kp); }, "qv_render_kp_crop: bad args"},
      {"null kp", [&] { return !qv_render_kp_crop(c.ctx, 0, nullptr, kp); }, "qv_render_kp_crop: bad args"},
      {"null ctx", [&] { return !qv_render_kp_crop(nullptr, 0, kp, kp); }, "qv_render_kp_crop: bad args"},
      {"drive frames", [&] { return !qv_render_drive_crop(c.ctx, kFrames); }, "qv_render_drive_crop: bad frame index"},
      {"drive -1", [&] { return !qv_render_drive_crop(c.ctx, -1); }, "qv_render_drive_crop: bad frame index"},
      {"paste_last first", [&] { return !qv_paste_last(c.ctx, 0); }, "qv_paste_last: bad args / no prior render"},
      {"paste cap", [&] { return !qv_paste_crop(c.ctx, 0, kp, rgb.data(), kRgb - 1); },
       "qv_paste_crop: bad args / out too small"},
      {"paste si", [&] { return !qv_paste_crop(c.ctx, kNT, kp, rgb.data(), kRgb); },
       "qv_paste_crop: bad args / out too small"},
      {"target NT", [&] { return !qv_target_frame(c.ctx, kNT); }, "qv_target_frame: bad args"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(k.failed());
    EXPECT_STREQ(qv_last_error(), k.text);
  }
}

TEST(RenderContext, RenderPasteAndRgba) {
  Ctx c;
  ASSERT_NE(c.ctx, nullptr);
  const float* crop = qv_render_drive_crop(c.ctx, 1);
  ASSERT_NE(crop, nullptr) << qv_last_error();
  const int si = 1;  // the tiny drive track walks 0, 1, 2, 3, 2, 1
  // Copied because the next render overwrites the buffer that crop points to.
  std::vector<float> first(crop, crop + 3 * kCrop * kCrop);

  std::vector<uint8_t> pasted(kRgb);
  ASSERT_EQ(qv_paste_crop(c.ctx, si, crop, pasted.data(), kRgb), 1) << qv_last_error();
  // Pastes the crop the context still holds, so it must equal the paste made from the explicit
  // pointer.
  const uint8_t* last = qv_paste_last(c.ctx, si);
  ASSERT_NE(last, nullptr) << qv_last_error();
  EXPECT_EQ(std::memcmp(last, pasted.data(), kRgb), 0);

  const uint8_t* driver = qv_target_frame(c.ctx, si);
  ASSERT_NE(driver, nullptr);
  // A copy is needed for the next check: if both calls return the same buffer, comparing the
  // pointers' contents would compare it with itself.
  std::vector<uint8_t> plain(driver, driver + kRgb);
  EXPECT_EQ(std::memcmp(qv_target_frame(c.ctx, si), plain.data(), kRgb), 0);
  // The paste changes the face and nothing far from it: the corner rows are the driver's own.
  EXPECT_NE(std::memcmp(plain.data(), pasted.data(), kRgb), 0);
  // 64 x 3 x 4 = 768 bytes, the top four rows of the frame.
  EXPECT_EQ(std::memcmp(plain.data(), pasted.data(), W * 3 * 4), 0);

  // Two renders share one buffer: the second crop replaces the first.
  const float kp[63] = {};
  const float* second = qv_render_kp_crop(c.ctx, 2, kp, kp);
  EXPECT_EQ(second, crop);
  EXPECT_NE(std::memcmp(second, first.data(), first.size() * sizeof(float)), 0);

  // RGBA renders before it checks the buffer, so a refused buffer still leaves the new crop.
  std::vector<uint8_t> rgba(W * H * 4);
  EXPECT_EQ(qv_render_drive_rgba(c.ctx, 1, rgba.data(), rgba.size() - 1), 0);
  EXPECT_STREQ(qv_last_error(), "qv_render_*_rgba: out buffer too small");
  ASSERT_NE(qv_paste_last(c.ctx, si), nullptr);
  // The last crop before the refused call belonged to source frame 2, so this match with the paste
  // of drive frame 1 proves that the refused call did render.
  EXPECT_EQ(std::memcmp(qv_paste_last(c.ctx, si), pasted.data(), kRgb), 0);
  ASSERT_EQ(qv_render_drive_rgba(c.ctx, 1, rgba.data(), rgba.size()), 1);
  // Pixel p starts at byte 4p in RGBA and at 3p in RGB, so pixel 10 compares bytes 40 to 42 with
  // bytes 30 to 32. Alpha must be fully opaque.
  for (size_t p = 0; p < W * H; ++p) {
    ASSERT_EQ(std::memcmp(&rgba[4 * p], &pasted[3 * p], 3), 0) << p;
    ASSERT_EQ(rgba[4 * p + 3], 255);
  }
  // A null context returns 0 here with an empty error text, unlike qv_render_kp_crop, which
  // reports bad args.
  EXPECT_EQ(qv_render_kp_rgba(nullptr, 0, kp, kp, rgba.data(), rgba.size()), 0);
  EXPECT_STREQ(qv_last_error(), "");
}

// A crop holding a NaN or an infinity would paste as a black face reported as a frame. The director
// here adds a NaN to the crop's last value only.
TEST(RenderContext, NonFiniteCropsAreRefused) {
  Ctx c(QV_TINY_BUNDLE, "nan");
  ASSERT_NE(c.ctx, nullptr) << qv_last_error();
  const float kp[63] = {};
  std::vector<uint8_t> rgba(W * H * 4);
  // "crop 0" is not the source frame: the cases below ask for different frames and all expect 0.
  // The drive and RGBA calls also report under the name qv_render_kp_crop.
  const std::string refused = "qv_render_kp_crop: Renderer: the director's crop 0 holds a non-finite value (NaN or "
                              "infinity) \xE2\x80\x94 refusing to paste it";
  // The order matters. The last case checks that the three refused renders before it left no crop
  // that could be pasted.
  const struct {
    const char* what;
    std::function<bool()> failed;
    std::string text;
  } cases[] = {
      {"kp crop", [&] { return !qv_render_kp_crop(c.ctx, 0, kp, kp); }, refused},
      {"drive crop", [&] { return !qv_render_drive_crop(c.ctx, 1); }, refused},
      {"kp rgba", [&] { return !qv_render_kp_rgba(c.ctx, 2, kp, kp, rgba.data(), rgba.size()); }, refused},
      {"paste_last after them", [&] { return !qv_paste_last(c.ctx, 0); }, "qv_paste_last: bad args / no prior render"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(k.failed());
    EXPECT_EQ(qv_last_error(), k.text);
  }
}

// A renderer that fails to build is retried by the next render.
TEST(RenderContext, FailedRendererIsRetried) {
  const std::string dir = tinyBundleCopy();
  // No model exists under this key yet, and creation succeeds all the same.
  Ctx c(dir, "later");
  ASSERT_NE(c.ctx, nullptr);
  const float kp[63] = {};
  EXPECT_EQ(qv_render_kp_crop(c.ctx, 0, kp, kp), nullptr);
  EXPECT_EQ(std::string(qv_last_error()), "qv_render_kp_crop: Renderer: cannot open " + dir + "/model_later.onnx");
  // The missing file appears while the context stays open. The next render has to find it, so the
  // earlier failure must not be remembered.
  std::filesystem::copy_file(dir + "/model_b1.onnx", dir + "/model_later.onnx");
  EXPECT_NE(qv_render_kp_crop(c.ctx, 0, kp, kp), nullptr) << qv_last_error();
}

TEST(RenderContext, IntraOpCountWhenNobodyChose) {
  const float kp[63] = {};
  // 0 threads leaves the choice to the engine, and 3 is an explicit choice, which must not print
  // the notice.
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    Ctx c(QV_TINY_BUNDLE, "b1", threads);
    // Capturing starts before the first render because the renderer, and with it the notice, is
    // made there.
    testing::internal::CaptureStderr();
    ASSERT_NE(qv_render_kp_crop(c.ctx, 0, kp, kp), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const int pool = qv::pool::threads();
    // The engine's own choice is capped at two threads: a pool of 8 reads "2 of pool 8" and a pool
    // of 1 reads "1 of pool 1".
    const std::string line = "[qv] director intra-op " + std::to_string(std::min(pool, 2)) + " of pool " +
                             std::to_string(pool) + ": the caller did not choose, the core sized it for the qv_utt pipeline\n";
    EXPECT_EQ(err.find(line) != std::string::npos, threads == 0) << err;
  }
}

// Three results are told apart: 1 for a member that exists, 0 for one that does not, and -1 for a
// refused call.
TEST(BundlePaths, ResolveMemberAndHandle) {
  const std::string dir = tinyBundleCopy();
  std::filesystem::rename(dir + "/P.f16", dir + "/source_frames.f16");
  char out[512];
  // The member is asked for by one name and found under another, and the path returned is that of
  // the file present.
  EXPECT_EQ(qv_bundle_resolve_member(dir.c_str(), "P.f16", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir + "/source_frames.f16");
  // A missing member still yields the path it would have, so out is usable after 0 but not after
  // -1.
  EXPECT_EQ(qv_bundle_resolve_member(dir.c_str(), "nope.bin", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir + "/nope.bin");
  const std::string path = dir + "/M.f32";
  // A capacity of path.size() leaves no room for the terminating zero. The call fails and empties
  // the buffer instead of cutting the path short, and one byte more is enough.
  EXPECT_EQ(qv_bundle_resolve_member(dir.c_str(), "M.f32", out, path.size()), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(qv_bundle_resolve_member(dir.c_str(), "M.f32", out, path.size() + 1), 1);
  EXPECT_EQ(std::string(out), path);
  EXPECT_EQ(qv_bundle_resolve_member(nullptr, "M.f32", out, sizeof out), -1);
  EXPECT_EQ(qv_bundle_resolve_member(dir.c_str(), "M.f32", out, 0), -1);
  // A member name never leads out of the bundle directory.
  for (const char* escaping : {"../../../../etc/hostname", "drive/../../x", ".."}) {
    SCOPED_TRACE(escaping);
    // Preset so that the zero checked below must have been written by this call.
    out[0] = 'x';
    EXPECT_EQ(qv_bundle_resolve_member(dir.c_str(), escaping, out, sizeof out), -1);
    EXPECT_EQ(out[0], 0);
  }

  // For a plain directory the resolved handle is the directory itself.
  EXPECT_EQ(qv_bundle_resolve_handle(dir.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir);
  EXPECT_EQ(qv_bundle_resolve_handle(dir.c_str(), out, dir.size()), -1);
  EXPECT_STREQ(qv_last_error(), "qv_bundle_resolve_handle: buffer too small");
  EXPECT_EQ(qv_bundle_resolve_handle(nullptr, out, sizeof out), -1);
  EXPECT_STREQ(qv_last_error(), "");
}

TEST(WarpPrior, RefusalsAndNullHandles) {
  EXPECT_EQ(qv_prior_open(nullptr, 2, 2), nullptr);
  EXPECT_STREQ(qv_last_error(), "qv_prior_open: NULL bundle_dir");
  // The tiny bundle maps P.f16 and has no HEVC member to play.
  EXPECT_EQ(qv_prior_open(QV_TINY_BUNDLE, 0, -5), nullptr);
  EXPECT_EQ(std::string(qv_last_error()),
            "qv_prior_open: this bundle carries neither a raw P.f16 nor P_hevc.mov (" + std::string(QV_TINY_BUNDLE) +
                "/P_hevc.mov) \xE2\x80\x94 there is no warp prior to play. REFUSING to create a session.");
  uint8_t row[8];
  EXPECT_EQ(qv_prior_row(nullptr, 0, row, sizeof row), 0);
  EXPECT_STREQ(qv_last_error(), "qv_prior_row: NULL prior/out");
  // The null handle gives neutral answers: zero bytes, an empty string rather than a null pointer,
  // and a close that does nothing.
  EXPECT_EQ(qv_prior_row_bytes(nullptr), 0u);
  EXPECT_STREQ(qv_prior_backend(nullptr), "");
  qv_prior_close(nullptr);
}

}  // namespace

namespace {

// A bundle whose warp prior is only an HEVC 4:4:4 member: the host's prior handle and the renderer
// read the same frames.
TEST(WarpPrior, RowsFromTheHevcMember) {
  const std::string dir = tinyBundleCopy();
  std::filesystem::remove(dir + "/P.f16");
  const std::string manifest = readText(dir + "/manifest.json");
  // Cuts the manifest at its last closing brace and adds one more member, so {"a": 1} would become
  // {"a": 1, "P_hevc": "P_hevc.mov"}.
  writeText(dir + "/manifest.json", manifest.substr(0, manifest.rfind('}')) + ", \"P_hevc\": \"P_hevc.mov\"}");
  // One video frame for each source frame, at crop size, so a row index is also a source frame
  // index.
  fixtures::encode("yuv444p", kNT, kCrop, kCrop, "-c:v libx265 -x265-params lossless=1:log-level=error",
                   dir + "/P_hevc.mov");
  qv_prior* prior = qv_prior_open(dir.c_str(), 0, -5);
  ASSERT_NE(prior, nullptr) << qv_last_error();
  const size_t bytes = qv_prior_row_bytes(prior);
  // 16 x 16 pixels with three channels of two-byte half floats, 1536 bytes.
  EXPECT_EQ(bytes, size_t{kCrop} * kCrop * 6);
  EXPECT_STRNE(qv_prior_backend(prior), "");
  std::vector<uint8_t> row(bytes);
  EXPECT_EQ(qv_prior_row(prior, 1, row.data(), bytes - 1), 0);
  EXPECT_EQ(std::string(qv_last_error()),
            "qv_prior_row: cap " + std::to_string(bytes - 1) + " < row bytes " + std::to_string(bytes));
  ASSERT_EQ(qv_prior_row(prior, 1, row.data(), bytes), 1) << qv_last_error();
  // Index 4 is one past the last row. Only the 14-character prefix of the message is compared
  // below, so the rest of its wording is left open.
  EXPECT_EQ(qv_prior_row(prior, kNT, row.data(), bytes), 0);
  EXPECT_EQ(std::string(qv_last_error()).substr(0, 14), "qv_prior_row: ");

  const qv::Manifest m = qv::loadManifest(dir);
  const qv::Identity id(m);
  // Both readers must return identical bytes for source frame 1, so the host and the renderer
  // cannot drift apart on the prior.
  EXPECT_EQ(std::memcmp(id.P(1), row.data(), bytes), 0);
  qv_prior_close(prior);

  Ctx c(dir);
  ASSERT_NE(c.ctx, nullptr) << qv_last_error();
  const float kp[63] = {};
  // Goes through the full render path with the video as the only source of the prior.
  EXPECT_NE(qv_render_kp_crop(c.ctx, 2, kp, kp), nullptr) << qv_last_error();
}

}  // namespace
