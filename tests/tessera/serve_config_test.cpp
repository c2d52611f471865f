/*
 * Feeds small JSON texts to ServeConfig::fromHeadMemberJson and checks the settings it returns or
 * the refusal it throws. The texts are joined from a retrieval and a temporal fragment, either of
 * which a case can swap for a damaged one, plus an optional decode block. Number conversion is
 * lenient, while absent blocks, absent keys and a wrong envelope are refused.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "error_of.h"
#include "qv/qv_tessera_records.h"

namespace {

using qv::tessera::ServeConfig;

const std::string kRetrieval = R"("retrieval":{"kshort":300,"aperture_tol":0.25,"cut":80,"K":48})";
const std::string kTemporal = R"("temporal":{"hysteresis":6,"lookahead":5})";

// A non-empty extra brings its own leading comma, so that an empty one leaves the object valid.
std::string head(const std::string& retrieval, const std::string& temporal, const std::string& extra = "") {
  return "{" + retrieval + "," + temporal + extra + "}";
}

TEST(ServeConfig, ReadsTheSixSettingsAndKeepsTheFixedOnes) {
  const ServeConfig c = ServeConfig::fromHeadMemberJson(" \n" + head(kRetrieval, kTemporal) + " trailing");
  EXPECT_EQ(c.kshort, 300);
  EXPECT_EQ(c.aperture_tol, 0.25);
  EXPECT_EQ(c.cut, 80);
  EXPECT_EQ(c.K, 48);
  EXPECT_EQ(c.hysteresis, 6);
  EXPECT_EQ(c.lookahead, 5);
  // The text has no keys for these five, so parsing must leave them at their built-in values.
  EXPECT_EQ(c.luma_min, 100.0);
  EXPECT_EQ(c.gr_max, 25.0);
  EXPECT_EQ(c.min_teeth_px, 32);
  EXPECT_EQ(c.weight_decay, 0.6);
  EXPECT_TRUE(c.lookahead_on);
}

// A number outside the 32-bit range becomes INT_MIN whichever sign it has, and a string or boolean
// becomes 0 instead of being refused.
TEST(ServeConfig, IntegersTruncateTowardZero) {
  const struct {
    const char* k;
    int32_t want;
  } cases[] = {{"64.9", 64}, {"-3.7", -3}, {"\"64\"", 0}, {"true", 0}, {"1e12", INT_MIN}, {"-1e12", INT_MIN}};
  for (const auto& c : cases) {
    const std::string r = std::string(R"("retrieval":{"kshort":1,"aperture_tol":0.3,"cut":2,"K":)") + c.k + "}";
    EXPECT_EQ(ServeConfig::fromHeadMemberJson(head(r, kTemporal)).K, c.want) << c.k;
  }
}

TEST(ServeConfig, RefusesWithExactTexts) {
  const std::string blocks =
      "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to "
      "serve defaults (W3-01)";
  const std::string envelope =
      "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity";
  // The envelope is compared with a tolerance: 12.0000005 passes, 12.01 and a NaN do not. A decode
  // value that is no object, or lacks the key, skips the check. Keys are case-sensitive, so k does
  // not stand in for K.
  const struct {
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {"{" + kRetrieval + "}", blocks},
      {head(kRetrieval, R"("temporal":[1,2])"), blocks},
      {"[1]", blocks},
      {head(R"("retrieval":{})", kTemporal), "teeth: member JSON lacks key 'kshort'"},
      {head(kRetrieval, R"("temporal":{})"), "teeth: member JSON lacks key 'hysteresis'"},
      {head(R"("retrieval":{"kshort":1,"cut":2,"K":3})", kTemporal), "teeth: member JSON lacks key 'aperture_tol'"},
      {head(R"("retrieval":{"kshort":1,"aperture_tol":0.3,"cut":2,"k":3})", kTemporal),
       "teeth: member JSON lacks key 'K'"},
      // The first of two "retrieval" blocks counts.
      {head(R"("retrieval":{})", kTemporal + "," + kRetrieval), "teeth: member JSON lacks key 'kshort'"},
      {head(kRetrieval, kTemporal, R"(,"decode":3)"), ""},
      {head(kRetrieval, kTemporal, R"(,"decode":{"other":1})"), ""},
      {head(kRetrieval, kTemporal, R"(,"decode":{"envelope_clamp_255":12.0000005})"), ""},
      {head(kRetrieval, kTemporal, R"(,"decode":{"envelope_clamp_255":12.01})"), envelope},
      {head(kRetrieval, kTemporal, R"(,"decode":{"envelope_clamp_255":-nan})"), envelope},
      {"{\"retrieval\":", "teeth: "},
  };
  for (const auto& c : cases) {
    const std::string got = qv::test::errorOf([&] { ServeConfig::fromHeadMemberJson(c.text); });
    // For malformed JSON just the prefix is fixed; the parser's own wording stays open.
    if (c.want == "teeth: ")
      EXPECT_EQ(got.rfind("teeth: ", 0), 0u) << c.text << " -> " << got;
    else
      EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
