// A strict JSON reader for the tests: the grammar of RFC 8259 and nothing more (no NaN, no trailing
// commas, no raw control bytes, well-formed UTF-8), keeping object members in their written order.
#ifndef QV_TESTS_TELEMETRY_STRICT_JSON_H
#define QV_TESTS_TELEMETRY_STRICT_JSON_H

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// Parses a whole text by recursive descent into a tree of plain values that tests can compare. The
// entry point builds a reader, takes one value and requires the cursor to end exactly at the end
// of the text. Each grammar method starts with the shared cursor on its first byte and leaves it
// just past its last, and objects and arrays call back into the value method. A mismatch throws
// with the byte position, so a caller gets a complete tree or an exception.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  // Booleans also store their word here; null leaves it empty.
  std::string text;  // a string's decoded bytes, or a number's literal as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Returns the first member of that name, so of a repeated name the later ones can be reached
  // only through members. The reference lives as long as this Json.
  const Json& at(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return v;
    throw std::runtime_error("no member " + key);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.first);
    return out;
  }
};

class StrictJsonReader {
 public:
  // Input must be compact: no method skips whitespace, so a space between tokens fails like any
  // other unexpected byte. The tree holds copies and may outlive s.
  static Json parse(const std::string& s) {
    StrictJsonReader r(s);
    Json v = r.value();
    if (r.pos_ != s.size()) r.fail("trailing bytes");
    return v;
  }

 private:
  explicit StrictJsonReader(const std::string& s) : s_(s) {}

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string(what) + " at byte " + std::to_string(pos_));
  }
  // Gives 0 at the end of the text, which a real NUL byte also gives; string() therefore checks
  // the position to tell them apart.
  unsigned char peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0; }
  void expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) fail("unexpected byte");
    ++pos_;
  }
  void literal(const char* word) {
    for (const char* p = word; *p; ++p) expect(*p);
  }

  // The first byte alone picks the rule. Anything that opens no other kind goes to number(), which
  // reports it as not a value.
  Json value() {
    Json v;
    switch (peek()) {
      case '{': object(v); break;
      case '[': array(v); break;
      case '"': v.kind = Json::String; v.text = string(); break;
      case 't': literal("true"); v.kind = Json::Bool; v.text = "true"; break;
      case 'f': literal("false"); v.kind = Json::Bool; v.text = "false"; break;
      case 'n': literal("null"); break;
      default: number(v);
    }
    return v;
  }

  void object(Json& v) {
    v.kind = Json::Object;
    expect('{');
    if (peek() == '}') { ++pos_; return; }
    for (;;) {
      std::string key = string();
      expect(':');
      // The key is moved only when the pair is built, after value() has returned. Repeated keys
      // are kept, each in its place.
      v.members.emplace_back(std::move(key), value());
      if (peek() == '}') { ++pos_; return; }
      expect(',');
    }
  }

  void array(Json& v) {
    v.kind = Json::Array;
    expect('[');
    if (peek() == ']') { ++pos_; return; }
    for (;;) {
      v.items.push_back(value());
      if (peek() == ']') { ++pos_; return; }
      expect(',');
    }
  }

  // Keeps the literal instead of converting it, so tests can check the exact spelling. A leading
  // zero ends the integer part: in 01 the 1 is left over and fails in the caller.
  void number(Json& v) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail("not a value");
    }
    if (peek() == '.') {
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("bad fraction");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("bad exponent");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    v.kind = Json::Number;
    v.text = s_.substr(start, pos_ - start);
  }

  // Reads exactly four digits of either case, high digit first: 20aC gives 0x20AC.
  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("short escape");
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= c - '0';
      else if (c >= 'a' && c <= 'f') u |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') u |= c - 'A' + 10;
      else fail("bad escape");
    }
    return u;
  }

  // Encodes in one to four bytes by size: 0x20AC becomes E2 82 AC.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 63));
      out += static_cast<char>(0x80 | (cp & 63));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 63));
      out += static_cast<char>(0x80 | ((cp >> 6) & 63));
      out += static_cast<char>(0x80 | (cp & 63));
    }
  }

  // One well-formed UTF-8 sequence, copied.
  void utf8(std::string& out) {
    const unsigned char b = peek();
    int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    if (!len || pos_ + len > s_.size()) fail("not UTF-8");
    // Drops the length bits of the lead byte: for two bytes the mask is 0x1F, for three 0x0F, for
    // four 0x07.
    unsigned cp = b & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_ + i]);
      if ((c & 0xC0) != 0x80) fail("not UTF-8");
      cp = (cp << 6) | (c & 63);
    }
    // A code point below the minimum for its length is an overlong form: E0 80 AF decodes to 0x2F,
    // under 0x800, and fails.
    const unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("not UTF-8");
    out.append(s_, pos_, len);
    pos_ += len;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      const unsigned char c = peek();
      if (pos_ >= s_.size()) fail("open string");
      if (c == '"') { ++pos_; return out; }
      if (c < 32) fail("raw control byte");
      if (c >= 128) { utf8(out); continue; }
      ++pos_;
      if (c != '\\') { out += static_cast<char>(c); continue; }
      const char e = static_cast<char>(peek());
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by a second escape holding the low half.
            literal("\\u");
            const unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate");
          }
          appendUtf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  // Only a reference: the text must outlive the reader, which exists just for the parse() call.
  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace qv::test

#endif
