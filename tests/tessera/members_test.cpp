/*
 * Writes small bundle directories to scratch space, loads them and compares either the parsed
 * inputs or the refusal text. Most cases start from one valid sidecar and manifest, change a value
 * or a file, and take the outcome from errorOf, which gives an empty string when nothing was
 * thrown. Later tests take the inputs further: first the reordering of track patches into donor
 * slots, then the flat C functions that offer loading and reordering through a handle and a
 * caller's error buffer.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "error_of.h"
#include "members_fixture.h"
#include "qv/qv_tessera.h"
#include "qv/qv_tessera_members.h"

namespace {

using qv::test::Fields;
using qv::test::manifestWith;
using qv::test::object;
using qv::test::sidecarFields;

const std::string kSc = "tessera_bank.v1.json";

std::string load(const std::string& sidecar, const std::string& manifest) {
  const std::string dir = qv::test::scratchDir();
  qv::test::writeMembers(dir, sidecar, manifest);
  return qv::test::errorOf([&] { qv::loadTesseraMembers(dir); });
}

TEST(TesseraMembers, LoadsTheValidBundle) {
  const std::string dir = qv::test::scratchDir();
  // The manifest repeats the sidecar's stamp, so the check that the two agree runs here and passes
  // instead of being skipped for want of a manifest geometry.
  const std::string manifest = manifestWith(R"({"geometry":)" + std::string(qv::test::kStampJson) + "}");
  qv::test::writeMembers(dir, object(sidecarFields()), manifest, "PK\x03\x04head", R"({"retrieval":{}})");
  const qv::TesseraAttachInputs in = qv::loadTesseraMembers(dir);
  EXPECT_EQ(in.n_donors, 3);
  EXPECT_EQ(in.track_order, (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(in.cent, (std::vector<double>{10, 20, 11, 21, 12.5, 22}));
  EXPECT_EQ(in.aperture, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(in.c_canon[0], 32);
  EXPECT_EQ(in.c_canon[1], 40);
  EXPECT_EQ(in.stamp, (std::array<int32_t, 12>{64, 64, 20, 30, 16, 12, 4, 4, 8, 2, 14, 2}));
  EXPECT_EQ(std::string(in.head_pt.begin(), in.head_pt.end()), "PK\x03\x04head");
  EXPECT_EQ(in.head_json, R"({"retrieval":{}})");
  EXPECT_EQ(in.manifest_json, manifest);
  EXPECT_EQ(in.bank_track_path, dir + "/tessera_bank.v1.mp4");
  // Neither JSON text names a container or a packing, so mp4 and rgb24_frames are the loader's own
  // defaults; the codec and pixel format come from the sidecar's codec object.
  EXPECT_EQ(in.bank_container, "mp4");
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "gbrp");
  EXPECT_EQ(in.bank_packing, "rgb24_frames");
  // The stored patch is the band plus the shift margin on both sides: 14 - 2 + 2 * 2 = 16 columns
  // and 8 - 4 + 2 * 2 = 8 rows.
  EXPECT_EQ(in.band_w, 16);
  EXPECT_EQ(in.band_h, 8);
}

// A string in the manifest wins over the sidecar or the default, even an empty one, as bank_codec
// shows. A value that is not a string, here the 7, is ignored and the sidecar's gbrp stays.
TEST(TesseraMembers, ManifestOverridesTheBankFormat) {
  const std::string dir = qv::test::scratchDir();
  qv::test::writeMembers(dir, object(sidecarFields()),
                         manifestWith(R"({"bank_container":"mkv","bank_codec":"","bank_pix_fmt":7,"bank_packing":"x"})"));
  const qv::TesseraAttachInputs in = qv::loadTesseraMembers(dir);
  EXPECT_EQ(in.bank_container, "mkv");
  EXPECT_EQ(in.bank_codec, "");
  EXPECT_EQ(in.bank_pix_fmt, "gbrp");
  EXPECT_EQ(in.bank_packing, "x");
}

// Exact texts also pin the order of the checks. The donor cap is tested before the array lengths:
// 1025 is refused for the cap and 1024 for having three entries, though both counts disagree with
// the arrays.
TEST(TesseraMembers, EachMutationIsRefusedWithItsText) {
  const std::string m0 = manifestWith("");
  const std::string stampIn = std::string(qv::test::kStampJson);
  // The text to replace must occur in the stamp, otherwise find gives npos and replace throws. An
  // edit of equal length keeps later offsets of stampIn valid in the result, which the empty patch
  // row relies on.
  auto stampWith = [&](const std::string& from, const std::string& to) {
    std::string s = stampIn;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string sidecarStamp = "{canvas_w=64, canvas_h=64, window_x0=20, window_y0=30, window_w=16, window_h=12, "
                                   "pad=4, band_r0=4, band_r1=8, band_c0=2, band_c1=14, shift_margin=2}";
  // Shared by two rows: one has no codec object at all, the other an empty bank_pix_fmt in the
  // manifest, which overrides the sidecar's gbrp and so leaves no format.
  const std::string pixFmt =
      "DIR: neither manifest.tessera.bank_pix_fmt nor " + kSc +
      ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, and the "
      "one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. Refusing rather than "
      "letting it guess.";
  const std::string counts = " — a count mismatch silently mis-orders the donors.";
  const std::string repeat =
      " appears twice) — the inverse permutation would leave a reference slot never written and the pass would blend "
      "uninitialised memory into a real mouth.";
  // Numbers are truncated before they are checked or compared. So n_donors 3.9 is 3 and matches
  // the three array entries, window_h 12.7 equals the manifest's 12, and a crop of 63.9 is 63 and
  // too small for a canvas of 64. A numeric text such as "3" is refused for n_donors instead of
  // being converted.
  const struct {
    const char* name;
    Fields edits;
    std::string manifest;
    std::string want;  // "" loads; DIR stands for the bundle directory
  } cases[] = {
      {"1024 donors", {{"n_donors", "1024"}}, m0, kSc + " says n_donors=1024 but carries track_order=3, cent=3, aperture=3" + counts},
      {"1025 donors", {{"n_donors", "1025"}}, m0,
       kSc + " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than "
             "capping: the selector is the bank's BUILD-time cap selector, and a second one here would change which "
             "donors reach the mouth while every count-based check stayed green. Rebuild the bank."},
      {"no donors", {{"n_donors", "0"}}, m0, kSc + " says n_donors=0"},
      {"negative donors", {{"n_donors", "-3"}}, m0, kSc + " says n_donors=-3"},
      {"7.9 donors count as 7", {{"n_donors", "3.9"}}, m0, ""},
      {"donors as text", {{"n_donors", "\"3\""}}, m0, "teeth: " + kSc + " lacks numeric 'n_donors'"},
      {"order repeats", {{"track_order", "[0,0,2]"}}, m0, kSc + " track_order is not a permutation (reference 0" + repeat},
      {"order leaves the bank", {{"track_order", "[0,1,3]"}}, m0, kSc + " track_order[2]=3 is outside [0,3)"},
      {"text entries count as 0", {{"track_order", "[\"a\",\"b\",1]"}}, m0,
       kSc + " track_order is not a permutation (reference 0" + repeat},
      {"centroid of three", {{"cent", "[[1,2],[1,2,3],[1,2]]"}}, m0, kSc + " cent[1] is not an (x,y) pair"},
      {"c_canon of one", {{"c_canon", "[1]"}}, m0, kSc + " c_canon is not a pair"},
      {"aperture missing", {{"aperture", ""}}, m0, kSc + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"two apertures", {{"aperture", "[1,2]"}}, m0,
       kSc + " says n_donors=3 but carries track_order=3, cent=3, aperture=2" + counts},
      {"no codec", {{"codec", ""}}, m0, pixFmt},
      {"manifest pix_fmt empty", {}, manifestWith(R"({"bank_pix_fmt":""})"), pixFmt},
      {"format absent", {{"format", ""}}, m0,
       kSc + " declares format '', not 'tessera_bank.v1' — this reader does not know that generation and will not "
             "guess at its keys."},
      {"no geometry", {{"geometry", "[1]"}}, m0, kSc + " carries no `geometry` stamp"},
      {"stamp key missing", {{"geometry", stampWith("\"pad\":4,", "")}}, m0,
       "teeth: " + kSc + ".geometry lacks numeric 'pad'"},
      {"stamp beyond 32 bits", {{"geometry", stampWith("\"pad\":4", "\"pad\":4e10")}}, m0,
       "teeth: " + kSc + ".geometry 'pad'=40000000000 does not fit a 32-bit integer"},
      {"empty patch", {{"geometry", stampWith("\"band_r1\":8", "\"band_r1\":4").replace(
                                       stampIn.find("\"shift_margin\":2"), 16, "\"shift_margin\":0")}},
       m0, "teeth stamp yields a non-positive stored patch (12x0)"},
      {"manifest without geometry", {}, manifestWith(R"({"bank_codec":"h264"})"), ""},
      {"equal geometry, 12.7 against 12", {{"geometry", stampWith("\"window_h\":12", "\"window_h\":12.7")}},
       manifestWith("{\"geometry\":" + stampIn + "}"), ""},
      {"geometry differs", {}, manifestWith("{\"geometry\":" + stampWith("\"pad\":4", "\"pad\":5") + "}"),
       "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " +
           std::string(sidecarStamp).replace(sidecarStamp.find("pad=4"), 5, "pad=5") + " vs " + kSc + " " +
           sidecarStamp +
           "; refusing to place a window on a rectangle the two halves of the bundle do not agree on."},
      {"manifest geometry lacks a key", {}, manifestWith("{\"geometry\":{\"canvas_w\":64}}"),
       "teeth: manifest.tessera.geometry lacks numeric 'canvas_h'"},
      {"text after the manifest", {}, m0 + " trailing", ""},
      {"band escapes the window", {{"geometry", stampWith("\"band_r1\":8", "\"band_r1\":13")}}, m0,
       "teeth: GeometryStamp incoherent: band rows escape window;"},
      {"patch beyond the canvas",
       {{"geometry", R"({"canvas_w":64,"canvas_h":64,"window_x0":20,"window_y0":30,"window_w":16,"window_h":12,)"
                     R"("pad":1000,"band_r0":4,"band_r1":8,"band_c0":2,"band_c1":14,"shift_margin":1000})"}},
       m0, "teeth stamp yields a stored patch (2012x2004) larger than its canvas (64x64)"},
      {"canvas beyond the crop",
       {{"geometry", R"({"canvas_w":16000,"canvas_h":16000,"window_x0":0,"window_y0":0,"window_w":16000,)"
                     R"("window_h":16000,"pad":1,"band_r0":0,"band_r1":16000,"band_c0":0,"band_c1":16000,)"
                     R"("shift_margin":0})"}},
       m0,
       "teeth stamp canvas 16000x16000 is larger than the 64x64 crop of DIR/manifest.json — a bank sized for frames "
       "the bundle never renders"},
      {"no crop", {}, manifestWith("", ""), "teeth: DIR/manifest.json lacks numeric 'crop'"},
      {"crop as text", {}, manifestWith("", "\"crop\":\"64\""), "teeth: DIR/manifest.json lacks numeric 'crop'"},
      {"crop_size names the crop", {}, manifestWith("", "\"crop_size\":64"), ""},
      {"crop below the canvas", {}, manifestWith("", "\"crop\":63.9"),
       "teeth stamp canvas 64x64 is larger than the 63x63 crop of DIR/manifest.json — a bank sized for frames the "
       "bundle never renders"},
  };
  // The size rows limit the patch to the canvas and the canvas to the crop, with equality allowed.
  // A margin of 1000 turns the 12 x 4 band into a 2012 x 2004 patch, beyond the 64 x 64 canvas.
  for (const auto& c : cases) {
    const std::string dir = qv::test::scratchDir();
    std::string want = c.want;
    // Each search starts again at the front of the text, so the loop ends only if the scratch path
    // does not itself contain DIR.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir);
    qv::test::writeMembers(dir, object(sidecarFields(), c.edits), c.manifest);
    EXPECT_EQ(qv::test::errorOf([&] { qv::loadTesseraMembers(dir); }), want) << c.name;
  }
}

// One directory is changed step by step, so the order of the steps matters: later expectations
// depend on the files that earlier ones left behind.
TEST(TesseraMembers, FileRefusals) {
  const std::string dir = qv::test::scratchDir();
  // The empty manifest text means no file is written. The sidecar is cut off mid-object too, yet
  // the absent descriptor is what gets reported, so it is looked for before the sidecar is parsed.
  qv::test::writeMembers(dir, "{\"format\":", "");
  EXPECT_EQ(qv::test::errorOf([&] { qv::loadTesseraMembers(dir); }),
            dir + " carries no manifest.json or meta.json — the compose descriptor (unified.pi) the pass places its "
                  "window by lives there, and placing a borrow window without it is guessing.");
  qv::test::writeText(dir + "/meta.json", "{}");
  // Searching backwards from position 0 can match nowhere but the start, so this tests a prefix
  // and leaves the parser's detail open.
  EXPECT_EQ(qv::test::errorOf([&] { qv::loadTesseraMembers(dir); }).rfind("teeth: " + kSc + " is not readable JSON: teeth: ", 0), 0u);
  qv::test::writeText(dir + "/tessera_bank.v1.json", object(sidecarFields()));
  qv::test::writeText(dir + "/meta.json", "[");
  EXPECT_EQ(qv::test::errorOf([&] { qv::loadTesseraMembers(dir); }).rfind("teeth: " + dir + "/meta.json is not readable JSON: ", 0), 0u);
  // meta.json is still unreadable at this point, so the expected text shows that absent members
  // are reported before the descriptor is parsed.
  std::filesystem::remove(dir + "/tessera_head.v1.pt");
  EXPECT_EQ(qv::test::errorOf([&] { qv::loadTesseraMembers(dir); }).rfind("missing teeth member(s): head_weights (", 0), 0u);
}

// A member reached through a link is read only when the link stays inside the bundle; a FIFO is
// refused before anyone opens it (the host's read of the bank track would block for ever), and so is a
// link into /proc/self/fd: a pipe or a deleted file has no path to check, yet opens.
TEST(TesseraMembers, LinksOutOfTheBundleAndFifosAreRefused) {
  namespace fs = std::filesystem;
  const std::string scratch = qv::test::scratchDir();
  const std::string outside = scratch + "/elsewhere";
  // Has to come before the open below, which creates a file but not the directory around it.
  qv::test::writeText(outside + "/head.pt", "PKhead");
  const std::string dash = " \xE2\x80\x94 refusing";
  // Both ends stay open, so a reader of the pipe would wait for data that never comes.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The descriptor keeps the file alive after the unlink, so opening it through /proc/self/fd
  // still works although no directory entry names it.
  const int deleted = ::open((outside + "/deleted.pt").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(deleted, 0);
  ASSERT_EQ(::unlink((outside + "/deleted.pt").c_str()), 0);
  // Such a link works while the descriptor is open in this process, so all three are closed after
  // the last case.
  const auto descriptor = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  const std::string unresolved = " is a link that does not resolve inside the bundle directory" + dash;
  // Two rows link names that are not members at all, extra and spare.pt, and are still refused, so
  // the check covers other entries of the directory too.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::string refusal;  // dir + this; empty: loads
  } cases[] = {
      {"head weights linked outside",
       [&](const std::string& d) {
         fs::remove(d + "/tessera_head.v1.pt");
         fs::create_symlink(outside + "/head.pt", d + "/tessera_head.v1.pt");
       },
       ": tessera_head.v1.pt links to " + outside + "/head.pt, outside the bundle directory" + dash},
      {"head weights linked inside",
       [](const std::string& d) {
         qv::test::writeText(d + "/weights/head.pt", "PKhead");
         fs::remove(d + "/tessera_head.v1.pt");
         fs::create_symlink("weights/head.pt", d + "/tessera_head.v1.pt");
       },
       ""},
      {"a directory linked outside", [&](const std::string& d) { fs::create_directory_symlink(outside, d + "/extra"); },
       ": extra links to " + outside + ", outside the bundle directory" + dash},
      {"bank track a FIFO",
       [](const std::string& d) {
         fs::remove(d + "/tessera_bank.v1.mp4");
         ASSERT_EQ(mkfifo((d + "/tessera_bank.v1.mp4").c_str(), 0600), 0);
       },
       ": tessera_bank.v1.mp4 is neither a regular file nor a directory" + dash},
      {"bank track linked to a pipe",
       [&](const std::string& d) {
         fs::remove(d + "/tessera_bank.v1.mp4");
         fs::create_symlink(descriptor(pipeFds[0]), d + "/tessera_bank.v1.mp4");
       },
       ": tessera_bank.v1.mp4" + unresolved},
      {"head weights linked to a deleted file",
       [&](const std::string& d) {
         fs::remove(d + "/tessera_head.v1.pt");
         fs::create_symlink(descriptor(deleted), d + "/tessera_head.v1.pt");
       },
       ": tessera_head.v1.pt" + unresolved},
      {"a dangling link", [](const std::string& d) { fs::create_symlink("gone.pt", d + "/spare.pt"); },
       ": spare.pt" + unresolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name doubles as the bundle's directory name, so names must be unique and usable as
    // a path component.
    const std::string dir = scratch + "/" + c.name;
    qv::test::writeMembers(dir, object(sidecarFields()), manifestWith(""));
    c.prepare(dir);
    const std::string err = qv::test::errorOf([&] { qv::loadTesseraMembers(dir); });
    EXPECT_EQ(err, c.refusal.empty() ? "" : dir + c.refusal);
  }
  for (int fd : {pipeFds[0], pipeFds[1], deleted}) ::close(fd);
}

// Patch i of the track must land in donor slot track_order[i]. With the order 2, 0, 3, 1 the first
// patch goes to slot 2 and the second to slot 0.
TEST(TesseraMembers, ReorderMatchesADirectPermutation) {
  qv::TesseraAttachInputs in;
  in.n_donors = 4;
  in.track_order = {2, 0, 3, 1};
  in.band_h = 3;
  in.band_w = 5;
  const size_t patch = 3 * 5 * 3;
  // The track's 180 bytes take the values 0 to 179, all different, so a patch in the wrong slot
  // cannot compare equal. The donor buffer starts at 0xee, which is 238 and outside that range, so
  // a slot left unwritten shows as well.
  std::vector<uint8_t> track(4 * patch), donor(4 * patch, 0xee);
  std::iota(track.begin(), track.end(), 0);
  qv::reorderTrackToDonor(in, track.data(), donor.data());
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::memcmp(donor.data() + in.track_order[i] * patch, track.data() + i * patch, patch), 0) << i;

  // The last three edits each spoil one precondition of the copy: one entry per donor, a patch
  // size above zero, and entries from 0 to n_donors - 1, so 4 is just outside for four donors.
  const struct {
    const char* name;
    std::function<void(qv::TesseraAttachInputs&)> edit;
    bool nullDonor;
    const char* want;
  } cases[] = {
      {"null buffer", [](qv::TesseraAttachInputs&) {}, true, "teeth: null band buffer"},
      {"short order", [](qv::TesseraAttachInputs& r) { r.track_order.pop_back(); }, false,
       "teeth: track_order does not match n_donors"},
      {"no stride", [](qv::TesseraAttachInputs& r) { r.band_w = 0; }, false, "teeth: zero reference stride"},
      {"entry outside", [](qv::TesseraAttachInputs& r) { r.track_order[1] = 4; }, false,
       "teeth: track_order entry outside the bank"},
  };
  for (const auto& c : cases) {
    qv::TesseraAttachInputs r = in;
    c.edit(r);
    EXPECT_EQ(qv::test::errorOf([&] { qv::reorderTrackToDonor(r, track.data(), c.nullDonor ? nullptr : donor.data()); }),
              c.want)
        << c.name;
  }
}

TEST(TesseraMembersFlat, OpenGettersReorderAndTheErrorBuffer) {
  char err[64];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(qv_tessera_members_open(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "qv_tessera_members_open: null bundle_dir");
  // The text is 40 characters long, so this last byte lies well behind its terminator and must
  // still have been cleared of the filler.
  EXPECT_EQ(err[63], 0);
  EXPECT_EQ(qv_tessera_members_open(nullptr, nullptr, 64), nullptr);

  const std::string dir = qv::test::scratchDir();
  qv::test::writeMembers(dir, object(sidecarFields()), manifestWith(""), "", "");  // two members missing
  std::memset(err, 'x', sizeof err);
  // A length of 10 leaves room for nine characters and the terminator, and the byte at index 10
  // must keep its filler.
  EXPECT_EQ(qv_tessera_members_open(dir.c_str(), err, 10), nullptr);
  EXPECT_EQ(std::string(err, 10), std::string("missing t") + '\0');
  EXPECT_EQ(err[10], 'x');

  qv::test::writeMembers(dir, object(sidecarFields()), manifestWith(""), "PKhead", "{}");
  qv_tessera_members* m = qv_tessera_members_open(dir.c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qv_tessera_members_n_donors(m), 3);
  EXPECT_EQ(qv_tessera_members_cent(m)[4], 12.5);
  EXPECT_EQ(qv_tessera_members_c_canon(m)[1], 40);
  EXPECT_EQ(qv_tessera_members_aperture(m)[2], 3);
  EXPECT_EQ(qv_tessera_members_stamp(m)[11], 2);
  EXPECT_EQ(qv_tessera_members_head_pt_len(m), 6);
  EXPECT_EQ(std::memcmp(qv_tessera_members_head_pt(m), "PKhead", 6), 0);
  EXPECT_STREQ(qv_tessera_members_head_json(m), "{}");
  EXPECT_EQ(qv_tessera_members_bank_track_path(m), dir + "/tessera_bank.v1.mp4");
  EXPECT_STREQ(qv_tessera_members_bank_pix_fmt(m), "gbrp");
  EXPECT_STREQ(qv_tessera_members_bank_container(m), "mp4");
  EXPECT_EQ(qv_tessera_members_band_bytes(m), 3 * 8 * 16 * 3);
  std::vector<uint8_t> track(3 * 8 * 16 * 3, 7), donor(track.size());
  EXPECT_EQ(qv_tessera_members_reorder(m, track.data(), donor.data(), err, sizeof err), 0);
  EXPECT_EQ(donor, track);
  EXPECT_EQ(qv_tessera_members_reorder(m, track.data(), nullptr, err, sizeof err), 1);
  EXPECT_STREQ(err, "qv_tessera_members_reorder: null argument");
  qv_tessera_members_close(m);

  // A null handle gives zero for counts and sizes, null for arrays and an empty string for text,
  // and closing it is allowed.
  EXPECT_EQ(qv_tessera_members_n_donors(nullptr), 0);
  EXPECT_EQ(qv_tessera_members_cent(nullptr), nullptr);
  EXPECT_EQ(qv_tessera_members_stamp(nullptr), nullptr);
  EXPECT_STREQ(qv_tessera_members_manifest_json(nullptr), "");
  EXPECT_EQ(qv_tessera_members_band_bytes(nullptr), 0);
  qv_tessera_members_close(nullptr);
}

// 1024 donors of 1000 x 1000 x 3 bytes come to 3072000000, above the signed 32-bit maximum of
// 2147483647. No buffer of that size is needed: the track member holds a few bytes of text, which
// opening the bundle does not decode.
TEST(TesseraMembersFlat, BandBytesIsReportedWholeBeyondThe32BitRange) {
  std::string order = "[", cent = "[", aperture = "[";
  for (int i = 0; i < 1024; ++i) {
    const char* sep = i ? "," : "";
    order += sep + std::to_string(i);
    cent += std::string(sep) + "[1,2]";
    aperture += std::string(sep) + "1";
  }
  const std::string big =
      R"({"canvas_w":1000,"canvas_h":1000,"window_x0":0,"window_y0":0,"window_w":1000,"window_h":1000,"pad":1,)"
      R"("band_r0":0,"band_r1":1000,"band_c0":0,"band_c1":1000,"shift_margin":0})";
  const std::string dir = qv::test::scratchDir();
  // The crop is raised along with the stamp, because the fixture's default of 64 would get the
  // canvas refused.
  qv::test::writeMembers(dir,
                         object(sidecarFields(), {{"geometry", big}, {"n_donors", "1024"}, {"track_order", order + "]"},
                                                  {"cent", cent + "]"}, {"aperture", aperture + "]"}}),
                         manifestWith("", "\"crop\":1000"));
  char err[256] = {};
  qv_tessera_members* m = qv_tessera_members_open(dir.c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_EQ(qv_tessera_members_band_bytes(m), int64_t{3072000000});
  qv_tessera_members_close(m);
}

}  // namespace
