#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "qv/qv_tessera_json.h"

namespace {

using qv::tessera::json::JParser;
using qv::tessera::json::JVal;

// A compact picture of a tree: n, t, f, numbers with %.17g, strings quoted with bytes below 32 as
// \xNN, arrays [..], objects {key:value,..}.
std::string dump(const JVal& v) {
  switch (v.kind) {
    case JVal::Null: return "n";
    case JVal::Bool: return v.flag ? "t" : "f";
    case JVal::Number: {
      char b[64];
      std::snprintf(b, sizeof b, "%.17g", v.number);
      return b;
    }
    case JVal::String: {
      std::string s = "\"";
      for (unsigned char c : v.text) {
        if (c < 32) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          s += b;
        } else {
          s += static_cast<char>(c);
        }
      }
      return s + "\"";
    }
    case JVal::Array: {
      std::string s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + dump(v.items[i]);
      return s + "]";
    }
    case JVal::Object: {
      std::string s = "{";
      for (size_t i = 0; i < v.members.size(); ++i)
        s += (i ? "," : "") + v.members[i].first + ":" + dump(v.members[i].second);
      return s + "}";
    }
  }
  return "?";
}

// The tree of text, or "error: " + the reader's text.
std::string read(const std::string& text) {
  try {
    return dump(qv::tessera::json::parse(text));
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

struct Case {
  const char* text;
  const char* want;
};

const Case kCases[] = {
    // Plain values.
    {"null", "n"},
    {"true", "t"},
    {"false", "f"},
    {"  \t\r\n 42", "42"},
    {"-1.5e3", "-1500"},
    {"\"abc\"", "\"abc\""},
    {"[]", "[]"},
    {"[ \n ]", "[]"},
    {"{}", "{}"},
    {"{ }", "{}"},
    {"[1,[2,[3]],{\"a\":[]}]", "[1,[2,[3]],{a:[]}]"},
    // Trailing text is not read.
    {"{\"a\":1} trailing [", "{a:1}"},
    {"1 2", "1"},
    // Duplicate keys are both kept, in text order.
    {"{\"k\":1,\"k\":2}", "{k:1,k:2}"},
    // Missing colon tolerated; an unquoted key loses its first byte.
    {"{\"a\" 1}", "{a:1}"},
    {"{abc\":1}", "{bc:1}"},
    {"{abc:1}", "error: teeth: JSON truncated"},
    // A comma before the closing brace: the brace is stepped over as a key's opening byte.
    {"{\"a\":1,}", "error: teeth: JSON truncated"},
    {"{\"a\":1,}\":2}", "{a:1,:2}"},
    // Escapes.
    {"\"\\u0041x\"", "\"?x\""},
    {"\"\\uZZZZ\"", "\"?\""},
    {"\"\\u12\"", "\"?12\""},
    {"\"a\\tb\"", "\"a\\x09b\""},
    {"\"\\b\\f\\n\\r\"", "\"\\x08\\x0c\\x0a\\x0d\""},
    {"\"\\q\\x\\/\\\\\\\"\"", "\"qx/\\\"\""},
    {"\"unterminated", "\"unterminated\""},
    {"\"ends in backslash\\", "\"ends in backslash\""},
    {"\"\x01\xc3\xa9\"", "\"\\x01\xc3\xa9\""},
    // Literals are prefixes.
    {"truex", "t"},
    {"nullify", "n"},
    {"[truex]", "error: teeth: malformed JSON array"},
    {"[tru]", "error: teeth: bad JSON number"},
    // Numbers are whatever C-locale strtod reads.
    {"+5", "5"},
    {".5", "0.5"},
    {"0x10", "16"},
    {"inf", "inf"},
    {"-Infinity", "-inf"},
    {"nan", "nan"},
    {"[1e5e5]", "error: teeth: malformed JSON array"},
    {"-", "error: teeth: bad JSON number"},
    {"x", "error: teeth: bad JSON number"},
    {"[1,]", "error: teeth: bad JSON number"},
    // Failures.
    {"", "error: teeth: JSON truncated"},
    {" \n\t", "error: teeth: JSON truncated"},
    {"[", "error: teeth: JSON truncated"},
    {"[1 2]", "error: teeth: malformed JSON array"},
    {"[1", "error: teeth: malformed JSON array"},
    {"{\"a\":1 \"b\":2}", "error: teeth: malformed JSON object"},
    {"{\"a\":1", "error: teeth: malformed JSON object"},
    {"{\"a\":", "error: teeth: JSON truncated"},
};

TEST(TesseraJson, TextsReadAsTreesOrExactErrors) {
  for (const Case& c : kCases) EXPECT_EQ(read(c.text), c.want) << "text: " << c.text;
}

TEST(TesseraJson, CursorStopsJustPastTheValue) {
  const std::string text = "  [1, 2]  tail";
  JParser ps{text.data(), text.data() + text.size()};
  ps.val();
  EXPECT_EQ(ps.p - text.data(), 8);
}

TEST(TesseraJson, LookupTakesTheFirstOfDuplicateKeys) {
  const JVal v = qv::tessera::json::parse("{\"k\":1,\"k\":2}");
  ASSERT_NE(qv::tessera::json::member(v, "k"), nullptr);
  EXPECT_EQ(qv::tessera::json::member(v, "k")->number, 1.0);
  EXPECT_EQ(qv::tessera::json::member(v, "missing"), nullptr);
}

TEST(TesseraJson, NeverReadsPastEnd) {
  // A cursor over a prefix: the bytes after end must not take part in the number or the literal.
  const std::string text = "12345 truest";
  JParser a{text.data(), text.data() + 3};
  EXPECT_EQ(a.val().number, 123.0);
  EXPECT_EQ(a.p, text.data() + 3);
  JParser b{text.data() + 6, text.data() + 9};
  EXPECT_THROW(b.val(), std::runtime_error);  // "tru" is no literal and no number
  JParser c{text.data() + 5, text.data() + 3};  // starts past end
  try {
    c.val();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "teeth: JSON truncated");
  }
}

TEST(TesseraJson, DeepNestingIsRefusedNotAStackOverflow) {
  EXPECT_EQ(read(std::string(100000, '[')), "error: teeth: JSON nested too deeply");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(read(objects), "error: teeth: JSON nested too deeply");
  std::string ok(qv::tessera::json::kMaxDepth, '[');
  ok += std::string(qv::tessera::json::kMaxDepth, ']');
  EXPECT_EQ(read(ok).size(), ok.size());
  std::string deep(qv::tessera::json::kMaxDepth + 1, '[');
  deep += std::string(qv::tessera::json::kMaxDepth + 1, ']');
  EXPECT_EQ(read(deep), "error: teeth: JSON nested too deeply");
}

TEST(TesseraJson, NumbersIgnoreTheHostLocale) {
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.utf8"))
    GTEST_SKIP() << "no de_DE locale here";
  const JVal a = qv::tessera::json::parse("[0.5, 1e-3, 0x1.8p1]");
  const JVal b = qv::tessera::json::parse("[0,5]");
  std::setlocale(LC_NUMERIC, "C");  // the dump prints with the C locale
  EXPECT_EQ(dump(a), "[0.5,0.001,3]");
  EXPECT_EQ(dump(b), "[0,5]");
}

}  // namespace
