/*
 * Writes small manifest.json texts into scratch directories and checks what qv::loadManifest makes
 * of them, either the parsed fields or the exact refusal text. Most cases are one textual edit of
 * kBase made by with(), then written and loaded by load(), which turns a std::runtime_error into a
 * string so that success and refusal can be compared alike. The key scanner is also called
 * directly on a short text, to pin down value positions and nesting depths. Two tests change
 * process-wide state, an environment variable and the numeric locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>

#include "comma_locale.h"
#include "qv/qv_bundle.h"
#include "scratch_dir.h"

namespace {

using qv::test::scratchDir;
using qv::test::writeText;

// A manifest that loads as it stands. The tests edit it by exact substring, so its spacing, key
// order and single closing brace are part of what they rely on.
const std::string kBase =
    R"({"format": "qv-bundle-v0", "agent": "ag-7", "NT": 12, "H": 480, "W": 640, "M_src_w": 1280,)"
    R"( "M_src_h": 960, "crop": 256, "amount": 1.5, "sigma": 2.5, "ksize": 9, "frames": 100})";

// Replaces the first occurrence only, in a copy. If from is absent, the failure is recorded and
// replace() then throws std::out_of_range, so a case cannot quietly run on unedited text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// positions is the finished list, such as "byte 50, byte 60", and count must agree with it. The
// bytes E2 80 94 are a UTF-8 dash.
std::string ambiguity(const std::string& key, const std::string& positions, int count) {
  return "manifest: key \"" + key + "\" is AMBIGUOUS \xE2\x80\x94 " + std::to_string(count) +
         " scalar occurrences (" + positions +
         "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
         "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, "
         "sigma, ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle "
         "with the legacy manifest layout.";
}

// Outcome of one load: a manifest with an empty refusal, or no manifest and the exception's text.
struct Loaded {
  std::optional<qv::Manifest> manifest;
  std::string refusal;
};

// Only std::runtime_error counts as a refusal. An exception of another type escapes and fails the
// test.
Loaded load(const std::string& dir, const std::string& text) {
  writeText(dir + "/manifest.json", text);
  try {
    return {qv::loadManifest(dir), ""};
  } catch (const std::runtime_error& e) {
    return {std::nullopt, e.what()};
  }
}

TEST(Manifest, ReadsEveryField) {
  const std::string dir = scratchDir();
  Loaded r = load(dir, kBase);
  ASSERT_TRUE(r.manifest) << r.refusal;
  const qv::Manifest& m = *r.manifest;
  EXPECT_EQ(m.dir, dir);
  EXPECT_EQ(m.agent, "ag-7");
  EXPECT_EQ(m.NT, 12);
  EXPECT_EQ(m.H, 480);
  EXPECT_EQ(m.W, 640);
  EXPECT_EQ(m.M_src_w, 1280);
  EXPECT_EQ(m.M_src_h, 960);
  EXPECT_EQ(m.crop, 256);
  // 1.5 and 2.5 are exact in binary, so plain equality holds for the floats.
  EXPECT_EQ(m.unsharp.amount, 1.5f);
  EXPECT_EQ(m.unsharp.sigma, 2.5f);
  EXPECT_EQ(m.unsharp.ksize, 9);
  EXPECT_EQ(m.frames, 100);
  EXPECT_EQ(m.lipTemplate, "");

  // The lip template is optional: without the file the field was empty above, and a second load
  // returns the file's text unchanged.
  writeText(dir + "/lip_template.v1.json", "{\"format\": \"lip-template-v1\"}");
  EXPECT_EQ(qv::loadManifest(dir).lipTemplate, "{\"format\": \"lip-template-v1\"}");
}

// One manifest change each, and what the loader makes of it: a field's value or the exact refusal.
TEST(Manifest, ValuesAndRefusals) {
  // A row expects either a value, with field set and refusal empty, or a refusal, with field null.
  // The loop follows field only when refusal is empty.
  struct Case {
    const char* what;
    std::string text;
    int32_t qv::Manifest::*field;
    int32_t value;
    std::string refusal;
  };
  // The inner call drops the top-level crop. The outer one turns the only closing brace into a
  // nested block plus the brace that closes the whole text.
  const std::string nestedCrop1 = with(with(kBase, "\"crop\": 256, ", ""), "}", ", \"unified\": {\"crop\": 96}}");
  // The text now ends in two braces. The first closes unified, and the new block goes in before
  // the last one.
  const std::string nestedCrop2 =
      with(nestedCrop1, "}}", "}, \"other\": {\"crop\": 64}}");
  // Two top-level NT values, 12 at byte 50 and 13 at byte 60. The refusal reports where the values
  // start, hence the + 2 past the colon and space in the row below.
  const std::string twiceNT = with(kBase, "\"NT\": 12,", "\"NT\": 12, \"NT\": 13,");
  // A top-level key beats a nested one, a single nested one is accepted, and two nested ones are
  // ambiguous. A value that is an object counts as a missing key, while a quoted number is found
  // but refused as a bad dimension. The ksize row with 2147483647 checks frames merely to show
  // that the manifest loads.
  const Case cases[] = {
      {"nested NT does not collide", with(kBase, "}", ", \"blk\": {\"NT\": 3}}"), &qv::Manifest::NT, 12, ""},
      {"NT twice at the top", twiceNT, nullptr, 0,
       ambiguity("NT", "byte " + std::to_string(twiceNT.find(": 12") + 2) + ", byte " + std::to_string(twiceNT.find(": 13") + 2), 2)},
      {"crop only nested", nestedCrop1, &qv::Manifest::crop, 96, ""},
      {"crop in two nested blocks", nestedCrop2, nullptr, 0,
       ambiguity("crop", "byte " + std::to_string(nestedCrop2.find("\"crop\": 96") + 8) + ", byte " +
                              std::to_string(nestedCrop2.find("\"crop\": 64") + 8), 2)},
      {"H as an object", with(kBase, "\"H\": 480", "\"H\": {\"v\": 480}"), nullptr, 0, "manifest: missing key H"},
      {"quoted number", with(kBase, "\"NT\": 12", "\"NT\": \"12\""), nullptr, 0, "manifest: bad dims"},
      {"fraction truncates", with(kBase, "\"NT\": 12", "\"NT\": 12.9"), &qv::Manifest::NT, 12, ""},
      {"NaN is no dimension", with(kBase, "\"NT\": 12", "\"NT\": nan"), nullptr, 0, "manifest: bad dims"},
      {"ksize out of 32 bits", with(kBase, "\"ksize\": 9", "\"ksize\": 1e12"), nullptr, 0,
       "manifest: bad ksize 1e12 (must be 1 to 2147483647)"},
      {"negative ksize", with(kBase, "\"ksize\": 9", "\"ksize\": -3"), nullptr, 0,
       "manifest: bad ksize -3 (must be 1 to 2147483647)"},
      {"largest ksize is left to the paste", with(kBase, "\"ksize\": 9", "\"ksize\": 2147483647"), &qv::Manifest::frames,
       100, ""},
      {"negative frames", with(kBase, "\"frames\": 100", "\"frames\": -1"), nullptr, 0,
       "manifest: bad frames -1 (must be 0 to 2147483647)"},
      {"no frames", with(kBase, "\"frames\": 100", "\"frames\": 0"), &qv::Manifest::frames, 0, ""},
      {"crop whose member sizes overflow", with(kBase, "\"crop\": 256", "\"crop\": 2147483647"), nullptr, 0,
       "manifest: crop 2147483647 with NT 12 overflows the member sizes"},
      {"alias frame_count", with(kBase, "\"NT\": 12", "\"frame_count\": 7"), &qv::Manifest::NT, 7, ""},
      {"alias crop_size", with(kBase, "\"crop\": 256", "\"crop_size\": 128"), &qv::Manifest::crop, 128, ""},
      {"no crop at all", with(kBase, "\"crop\": 256, ", ""), nullptr, 0, "manifest: missing key crop/crop_size"},
      {"absent sentinel falls to alias", with(kBase, "\"M_src_w\": 1280", "\"M_src_w\": -1e300, \"paste_source_width\": 512"),
       &qv::Manifest::M_src_w, 512, ""},
      {"zero stamp height", with(kBase, "\"M_src_h\": 960", "\"M_src_h\": 0"), nullptr, 0,
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"escaped key never matches", with(kBase, "\"NT\": 12", "\"N\\T\": 12, \"frame_count\": 5"), &qv::Manifest::NT, 5, ""},
      {"missing ksize", with(kBase, "\"ksize\": 9, ", ""), nullptr, 0, "manifest: missing key ksize"},
      {"missing frames", with(kBase, ", \"frames\": 100", ""), nullptr, 0, "manifest: missing key frames"},
      {"agent is not a string", with(kBase, "\"ag-7\"", "null"), nullptr, 0, "manifest: bad string agent"},
      {"unterminated format", "{\"format\": \"qv-bundle-v0", nullptr, 0, "manifest: bad string format"},
      {"zero width", with(kBase, "\"W\": 640", "\"W\": 0"), nullptr, 0, "manifest: bad dims"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded r = load(scratchDir(), c.text);
    if (c.refusal.empty()) {
      // Must be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(r.manifest) << r.refusal;
      EXPECT_EQ((*r.manifest).*c.field, c.value);
    } else {
      EXPECT_FALSE(r.manifest);
      EXPECT_EQ(r.refusal, c.refusal);
    }
  }
}

TEST(Manifest, FormatMustBeExact) {
  const std::string dir = scratchDir();
  EXPECT_EQ(load(dir, with(kBase, "qv-bundle-v0", "qv-bundle-v1")).refusal, "not an qv-bundle-v0: " + dir);
  // An empty file lacks all the keys, so this also shows that format is the first one asked for.
  EXPECT_EQ(load(scratchDir(), "").refusal, "manifest: missing key format");
  EXPECT_EQ(load(dir, kBase).refusal, "");
  std::filesystem::remove(dir + "/manifest.json");
  EXPECT_EQ(load(dir + "/sub", kBase).refusal, "");
  EXPECT_EQ(load("", kBase).refusal, "manifest: empty bundle path");
}

TEST(Manifest, MissingStampNeedsExplicitLegacyAssumption) {
  // Removes only the height. Half a stamp is treated like none at all.
  const std::string text = with(kBase, " \"M_src_h\": 960,", "");
  const std::string dir = scratchDir();
  const std::string refusal =
      dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) "
      "\xE2\x80\x94 the canvas is 640x480, so M cannot be placed: absence is not evidence that M was authored at "
      "that size. Re-stamp the bundle (models/tarnith-2/inference/backfill_msrc), or set "
      "TARNITH2_MSRC_MISSING_OK=1 to restore the legacy assumption.";
  // Only the exact text "1" lifts the refusal, so even a trailing space keeps it. The cast gives
  // the list one element type, which a bare nullptr beside string literals would not.
  for (const char* env : {static_cast<const char*>(nullptr), "yes", "1 ", "0"}) {
    SCOPED_TRACE(env ? env : "(unset)");
    if (env) setenv("TARNITH2_MSRC_MISSING_OK", env, 1);
    else unsetenv("TARNITH2_MSRC_MISSING_OK");
    EXPECT_EQ(load(dir, text).refusal, refusal);
  }
  setenv("TARNITH2_MSRC_MISSING_OK", "1", 1);
  // Capture starts before the load that prints the warning and ends before the first ASSERT, so a
  // failed load cannot leave stderr captured.
  testing::internal::CaptureStderr();
  Loaded r = load(dir, text);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.manifest) << r.refusal;
  // Both sizes come from the 640x480 canvas. The 1280 still present as M_src_w is not used.
  EXPECT_EQ(r.manifest->M_src_w, 640);
  EXPECT_EQ(r.manifest->M_src_h, 480);
  EXPECT_EQ(err, "[qv] WARNING TARNITH2_MSRC_MISSING_OK=1: " + dir +
                     "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 640x480 canvas. "
                     "If it was not, the face pastes off-target (kx#144) and nothing will say so.\n");
  // Later tests in this process would otherwise inherit the assumption.
  unsetenv("TARNITH2_MSRC_MISSING_OK");
}

// A host running in a decimal-comma locale must still read 1.5 as one and a half.
TEST(Manifest, NumbersIgnoreTheHostLocale) {
  if (!qv::test::useDecimalCommaLocale()) GTEST_SKIP() << "no decimal-comma locale installed";
  // With a decimal comma, strtod stops at the point and returns 1. Without this check the test
  // could pass in a locale that proves nothing.
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale really is in force
  Loaded r = load(scratchDir(), kBase);
  // Restored before the assertions, so a failing one cannot leave the comma locale to later tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(r.manifest) << r.refusal;
  EXPECT_EQ(r.manifest->unsharp.amount, 1.5f);
  EXPECT_EQ(r.manifest->unsharp.sigma, 2.5f);
}

TEST(ManifestKeyScanner, HitsDepthsAndEnds) {
  // The value of s holds escaped quotes that look like another key a, and must give no hit. The
  // real hits are a scalar at depth 1, an array at depth 2 and a key with a space before its
  // colon.
  const std::string text = R"({"a": 1, "s": "x\"a\": 2", "o": {"a": [1]}, "a" :)";
  auto hits = qv::manifest_key::keyHits(text, "a");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].valuePos, text.find("1"));
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].depth, 2);
  EXPECT_FALSE(hits[1].scalar);
  // The text ends right after the colon: the value position is the text's length, not scalar.
  EXPECT_EQ(hits[2].valuePos, text.size());
  EXPECT_FALSE(hits[2].scalar);
  // Of the three hits only the first is scalar, so its position, 6, is returned. An unknown key
  // gives UINT64_MAX.
  EXPECT_EQ(qv::manifest_key::scalarValuePos(text, "a"), text.find("1"));
  EXPECT_EQ(qv::manifest_key::scalarValuePos(text, "zz"), UINT64_MAX);
  // An unterminated string ends the scan with what was found.
  EXPECT_EQ(qv::manifest_key::keyHits(R"({"a": 1, "b)", "a").size(), 1u);
}

}  // namespace
