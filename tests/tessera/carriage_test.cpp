/*
 * Checks how a bundle directory is resolved into four member slots, and what is refused when a
 * slot has no file. Each test writes members into a scratch directory, builds a carriage from it,
 * then looks at the names in force, the missing keys, and the error text raised for an incomplete
 * set. The last test takes the same path through the C functions, where null handles and unknown
 * slots give plain return values instead of exceptions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error_of.h"
#include "members_fixture.h"
#include "qv/qv_tessera.h"
#include "qv/qv_tessera_members.h"

namespace {

using Keys = std::vector<std::string>;

// Shared ending of the refusal text. The tests put the missing slots and the count in front of it,
// so the wording is compared exactly.
const std::string kTail =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
    "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
    "without them (tarnith-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";

// Gives an empty text when the carriage is complete, because nothing is thrown then.
std::string refusal(const qv::TesseraCarriage& c) {
  return qv::test::errorOf([&] { qv::requireTesseraMembers(c); });
}

TEST(TesseraCarriage, AllFourPresentWithoutManifest) {
  const std::string dir = qv::test::scratchDir();
  qv::test::writeMembers(dir, "{}", "");
  const qv::TesseraCarriage c = qv::tesseraCarriage(dir);
  EXPECT_TRUE(c.complete);
  EXPECT_TRUE(c.missing.empty());
  EXPECT_FALSE(c.declared);
  EXPECT_TRUE(c.planes.empty());
  EXPECT_EQ(c.path("head_config"), dir + "/tessera_head.v1.json");
  EXPECT_EQ(refusal(c), "");
}

TEST(TesseraCarriage, EachMissingMemberIsNamed) {
  // Has to follow the order of tesseraSlotKeys(), because one index picks both the file to remove
  // and the key expected as missing.
  const char* files[] = {"tessera_bank.v1.mp4", "tessera_bank.v1.json", "tessera_head.v1.pt", "tessera_head.v1.json"};
  for (int s = 0; s < 4; ++s) {
    // A subdirectory per round keeps the removals apart, so each bundle lacks one file and carries
    // 3 of 4.
    const std::string dir = qv::test::scratchDir() + "/" + std::to_string(s);
    qv::test::writeMembers(dir, "{}", "");
    std::filesystem::remove(dir + "/" + files[s]);
    const qv::TesseraCarriage c = qv::tesseraCarriage(dir);
    EXPECT_FALSE(c.complete);
    EXPECT_EQ(c.missing, Keys{qv::tesseraSlotKeys()[s]});
    EXPECT_EQ(refusal(c), std::string("missing teeth member(s): ") + qv::tesseraSlotKeys()[s] + " (" + files[s] +
                              ") — carries 3 of 4" + kTail);
  }
  const std::string empty = qv::test::scratchDir() + "/none";
  std::filesystem::create_directories(empty);
  const qv::TesseraCarriage none = qv::tesseraCarriage(empty);
  EXPECT_EQ(none.missing, (Keys{"bank_track", "bank_sidecar", "head_weights", "head_config"}));
  EXPECT_EQ(refusal(none),
            "missing teeth member(s): bank_track (tessera_bank.v1.mp4), bank_sidecar (tessera_bank.v1.json), "
            "head_weights (tessera_head.v1.pt), head_config (tessera_head.v1.json) — carries 0 of 4" + kTail);
  // errorOf yields only the text, so the exception is caught here by type to check the list it
  // carries.
  try {
    qv::requireTesseraMembers(none);
    ADD_FAILURE();
  } catch (const qv::MissingTesseraMember& e) {
    EXPECT_EQ(e.missing.size(), 4u);
  }
}

// A member name that is empty, not a string, absolute or climbing out of the bundle falls back to
// the default, yet the block still counts as declared. Unparsable JSON or a tessera value that is
// not an object leaves it undeclared. Planes keep only their strings, so ["a",3,"b"] becomes a, b.
TEST(TesseraCarriage, ManifestRenamesAndPlanes) {
  const struct {
    const char* name;
    std::string manifest;
    std::string headName;  // the head weights name in force
    bool declared;
    Keys planes;
  } cases[] = {
      {"rename", qv::test::manifestWith(R"({"members":{"head_weights":"w.pt"},"planes":["a",3,"b"]})"), "w.pt", true,
       {"a", "b"}},
      {"empty name", qv::test::manifestWith(R"({"members":{"head_weights":""}})"), "tessera_head.v1.pt", true, {}},
      {"number", qv::test::manifestWith(R"({"members":{"head_weights":7}})"), "tessera_head.v1.pt", true, {}},
      {"leaves the bundle", qv::test::manifestWith(R"({"members":{"head_weights":"../../etc/x.pt"}})"),
       "tessera_head.v1.pt", true, {}},
      {"absolute", qv::test::manifestWith(R"({"members":{"head_weights":"/etc/x.pt"}})"), "tessera_head.v1.pt", true,
       {}},
      {"not JSON", "{\"tessera\":{\"members\":{\"head_weights\":\"w.pt\"}}, \"x\": [", "tessera_head.v1.pt", false, {}},
      {"tessera an array", R"({"tessera":[{"members":{"head_weights":"w.pt"}}]})", "tessera_head.v1.pt", false, {}},
      {"first tessera counts", R"({"tessera":{"planes":["one"]},"tessera":{"planes":["two"]}})", "tessera_head.v1.pt",
       true, {"one"}},
  };
  for (const auto& c : cases) {
    const std::string dir = qv::test::scratchDir();
    qv::test::writeMembers(dir, "{}", c.manifest);
    const qv::TesseraCarriage got = qv::tesseraCarriage(dir);
    EXPECT_EQ(got.names.head_weights, c.headName) << c.name;
    EXPECT_EQ(got.declared, c.declared) << c.name;
    EXPECT_EQ(got.planes, c.planes) << c.name;
    EXPECT_EQ(got.path("head_weights"), dir + "/" + c.headName) << c.name;
    // The members are written under their default names, so only the rename to w.pt points at a
    // file that is not there.
    EXPECT_EQ(got.complete, c.headName != "w.pt") << c.name;
  }
  const std::string dir = qv::test::scratchDir();
  // Relies on the rename being the first case. A declared block adds its own clause to the
  // refusal, between the count and the shared ending.
  qv::test::writeMembers(dir, "{}", cases[0].manifest);
  EXPECT_EQ(refusal(qv::tesseraCarriage(dir)),
            "missing teeth member(s): head_weights (w.pt) — carries 3 of 4 and declares a manifest.tessera block the "
            "members do not keep" + kTail);
}

TEST(TesseraCarriage, ReadsMetaJsonWhenThereIsNoManifest) {
  const std::string dir = qv::test::scratchDir();
  qv::test::writeMembers(dir, "{}", "");
  qv::test::writeText(dir + "/meta.json", R"({"tessera":{"members":{"bank_track":"b.mp4"}}})");
  // The default bank file exists as well, so the path below shows that the name from meta.json
  // takes precedence.
  qv::test::writeText(dir + "/b.mp4", "x");
  const qv::TesseraCarriage c = qv::tesseraCarriage(dir);
  EXPECT_TRUE(c.declared);
  EXPECT_EQ(c.path("bank_track"), dir + "/b.mp4");
}

TEST(TesseraCarriage, PathRefusesTextsThatAreNoSlotKey) {
  const qv::TesseraCarriage c;
  // Near misses, one letter short or one space too long, show that keys are matched whole.
  for (const char* key : {"", "head_confi", "head_config "})
    EXPECT_EQ(qv::test::errorOf([&] { c.path(key); }), std::string("teeth: no such member slot '") + key + "'");
}

TEST(TesseraCarriageFlat, SlotsCarriageAndTheirNullCases) {
  EXPECT_EQ(qv_tessera_slot_count(), 4);
  EXPECT_STREQ(qv_tessera_slot_key(0), "bank_track");
  EXPECT_STREQ(qv_tessera_slot_key(3), "head_config");
  EXPECT_EQ(qv_tessera_slot_key(4), nullptr);
  EXPECT_EQ(qv_tessera_slot_key(-1), nullptr);
  EXPECT_EQ(qv_tessera_carriage_open(nullptr), nullptr);
  EXPECT_EQ(qv_tessera_carriage_complete(nullptr), 0);
  EXPECT_EQ(qv_tessera_carriage_missing_count(nullptr), 0);
  EXPECT_STREQ(qv_tessera_carriage_path(nullptr, "head_config"), "");
  qv_tessera_carriage_close(nullptr);

  const std::string dir = qv::test::scratchDir();
  qv::test::writeText(dir + "/broken.opq", "not a container");
  // A directory without members and a file that is no container both still give a handle, with all
  // four slots missing; only a null path gives null.
  for (const std::string bundle : {dir, dir + "/broken.opq"}) {
    qv_tessera_carriage* c = qv_tessera_carriage_open(bundle.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qv_tessera_carriage_missing_count(c), 4);
    EXPECT_EQ(qv_tessera_carriage_complete(c), 0);
    EXPECT_STREQ(qv_tessera_carriage_missing(c, 0), "bank_track");
    EXPECT_EQ(qv_tessera_carriage_missing(c, 4), nullptr);
    qv_tessera_carriage_close(c);
  }

  // The same directory now holds all four members, and an empty tessera block is enough to count
  // as declared.
  qv::test::writeMembers(dir, "{}", qv::test::manifestWith("{}"));
  qv_tessera_carriage* c = qv_tessera_carriage_open(dir.c_str());
  EXPECT_EQ(qv_tessera_carriage_complete(c), 1);
  EXPECT_EQ(qv_tessera_carriage_declared(c), 1);
  const char* p = qv_tessera_carriage_path(c, "head_config");
  EXPECT_EQ(std::string(p), dir + "/tessera_head.v1.json");
  // An unknown slot gives an empty text here, where the C++ path() throws.
  EXPECT_STREQ(qv_tessera_carriage_path(c, "nope"), "");
  EXPECT_STREQ(p, "");  // the earlier text was rewritten
  qv_tessera_carriage_close(c);
}

}  // namespace
