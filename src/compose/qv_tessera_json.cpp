// The tessera JSON reader: a recursive descent over [p, end) that builds a JVal tree.
#include "qv/qv_tessera_json.h"

#include <cstring>
#include <stdexcept>

#include "compose/qv_c_number.h"

namespace qv::tessera::json {
namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes C-locale strtod may consume: leading isspace(), then signs, digits, letters (exponent, hex,
// inf, nan), the point, and the parentheses and underscore of "nan(chars)".
bool isStrtodSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isStrtodBody(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
}

// strtod in the "C" locale over [p, end), as if the text stopped with a zero byte at end: the bytes
// strtod could consume are copied first, so the read never leaves the range. Returns the number of
// bytes consumed (0 when strtod read nothing).
size_t readNumber(const char* p, const char* end, double* out) {
  const char* q = p;
  while (q < end && isStrtodSpace(*q)) ++q;
  while (q < end && isStrtodBody(*q)) ++q;
  const size_t n = static_cast<size_t>(q - p);
  char small[128];
  std::string big;
  char* buf = small;
  if (n >= sizeof small) {
    big.assign(p, n);
    buf = big.data();
  } else {
    std::memcpy(small, p, n);
    small[n] = '\0';
  }
  char* stop = buf;
  const double v = strtodC(buf, &stop);
  *out = v;
  return static_cast<size_t>(stop - buf);
}

struct DepthGuard {
  int32_t& d;
  explicit DepthGuard(int32_t& depth) : d(depth) {
    if (d >= kMaxDepth) throw std::runtime_error("teeth: JSON nested too deeply");
    ++d;
  }
  ~DepthGuard() { --d; }
};

bool hasPrefix(const char* p, const char* end, const char* lit, size_t n) {
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, lit, n) == 0;
}

}  // namespace

JVal::JVal() = default;
JVal::JVal(const JVal&) = default;
JVal::JVal(JVal&&) noexcept = default;
JVal& JVal::operator=(const JVal&) = default;
JVal& JVal::operator=(JVal&&) noexcept = default;
JVal::~JVal() = default;

void JParser::skipWs() {
  while (p < end && isWs(*p)) ++p;
}

JVal JParser::val() {
  skipWs();
  if (p >= end) throw std::runtime_error("teeth: JSON truncated");
  const char c = *p;
  if (c == '{') return objv();
  if (c == '[') return arrv();
  JVal v;
  if (c == '"') {
    v.kind = JVal::String;
    v.text = strv();
    return v;
  }
  if (hasPrefix(p, end, "true", 4)) {
    v.kind = JVal::Bool;
    v.flag = true;
    p += 4;
    return v;
  }
  if (hasPrefix(p, end, "false", 5)) {
    v.kind = JVal::Bool;
    p += 5;
    return v;
  }
  if (hasPrefix(p, end, "null", 4)) {
    p += 4;
    return v;
  }
  double num = 0.0;
  const size_t used = readNumber(p, end, &num);
  if (used == 0) throw std::runtime_error("teeth: bad JSON number");
  p += used;
  v.kind = JVal::Number;
  v.number = num;
  return v;
}

std::string JParser::strv() {
  std::string s;
  if (p < end) ++p;
  while (p < end) {
    const char c = *p++;
    if (c == '"') return s;
    if (c != '\\') {
      s.push_back(c);
      continue;
    }
    if (p >= end) break;
    const char e = *p;
    switch (e) {
      case 'b': s.push_back('\b'); ++p; break;
      case 'f': s.push_back('\f'); ++p; break;
      case 'n': s.push_back('\n'); ++p; break;
      case 'r': s.push_back('\r'); ++p; break;
      case 't': s.push_back('\t'); ++p; break;
      case 'u':
        // No code points are decoded: the escape stands for one '?'.
        s.push_back('?');
        p += (end - p >= 5) ? 5 : 1;
        break;
      default: s.push_back(e); ++p; break;
    }
  }
  return s;
}

JVal JParser::objv() {
  DepthGuard guard(depth);
  JVal v;
  v.kind = JVal::Object;
  ++p;
  skipWs();
  if (p < end && *p == '}') {
    ++p;
    return v;
  }
  for (;;) {
    skipWs();
    std::string key = strv();
    skipWs();
    if (p < end && *p == ':') ++p;
    JVal item = val();
    v.members.emplace_back(std::move(key), std::move(item));
    skipWs();
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == '}') {
      ++p;
      return v;
    }
    throw std::runtime_error("teeth: malformed JSON object");
  }
}

JVal JParser::arrv() {
  DepthGuard guard(depth);
  JVal v;
  v.kind = JVal::Array;
  ++p;
  skipWs();
  if (p < end && *p == ']') {
    ++p;
    return v;
  }
  for (;;) {
    v.items.push_back(val());
    skipWs();
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == ']') {
      ++p;
      return v;
    }
    throw std::runtime_error("teeth: malformed JSON array");
  }
}

JVal parse(const std::string& text) {
  JParser ps{text.data(), text.data() + text.size()};
  ps.skipWs();
  return ps.val();
}

const JVal* member(const JVal& obj, std::string_view key) {
  for (const auto& [k, v] : obj.members)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace qv::tessera::json
