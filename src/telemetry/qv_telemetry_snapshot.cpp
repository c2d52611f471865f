// Snapshot texts: fixed member order, locale-independent numbers, escaped strings, valid UTF-8.
#include <charconv>
#include <cmath>
#include <ctime>

#include "telemetry/qv_telemetry.h"

namespace qv::tel {
namespace {

// Turns the telemetry state into one line of JSON by appending to a single string. The fixed
// members come first, then the metrics named here in this array's order, then the remaining
// numbers and strings inside "extra". Machine facts are read for the first snapshot and reused
// afterwards. Building a snapshot reads shared maps and may fill in the facts, so both entry
// points at the end take the lock first.
constexpr const char* known_num[] = {"fps_ema", "frames_total", "session_s", "load_ms", "thermal_state"};

bool isKnownNum(const std::string& name) {
  for (const char* k : known_num)
    if (name == k) return true;
  return false;
}

// Length of the well-formed UTF-8 sequence starting at p (at most n bytes), or 0.
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  // Read without a length check, so n must be at least 1; the escaping loop calls only while bytes
  // remain.
  const unsigned char b = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length test has to come first, or p[1] could lie past the end. E2 82 AC gives 3, but with
  // only two bytes left it gives 0.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

void appendNumber(std::string& out, double v) {
  char buf[64];
  // Whole numbers print without a fraction or exponent, so 3.0 becomes 3. The upper bound is
  // exclusive because 2^63 does not fit int64_t and casting it would be undefined. NaN fails the
  // equality and infinity fails the range, so both reach the last branch.
  if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    out += std::to_string(static_cast<int64_t>(v));
  } else if (std::isfinite(v)) {
    // "%.6g" of the C locale whatever the host's locale is.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    // to_chars writes no terminating zero, so r.ptr marks the end of the text.
    out.append(buf, r.ptr);
  } else {
    out += "null";  // JSON has no not-a-number or infinity
  }
}

void appendString(std::string& out, const std::string& text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

// The key is copied unescaped, so it must hold no quote, backslash or control byte; names chosen
// by the host go through appendString instead.
void appendKey(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

void appendEscaped(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 32) {
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (b < 128) {
      out += static_cast<char>(b);
    } else if (const size_t len = utf8SequenceLength(p + i, n - i)) {
      out.append(text, i, len);
      i += len;
      continue;
    } else {
      // Only the one bad byte is replaced and scanning resumes at the next, so E2 82 followed by A
      // gives two replacements and then A.
      out += "\\ufffd";  // a byte that is not UTF-8 would make the whole text invalid JSON
    }
    ++i;
  }
}

std::string buildSnapshot(TelState& s) {
  if (!s.sys_taken) {
    s.sys = s.read_facts();
    s.sys_taken = true;
  }
  std::string out = "{";
  appendKey(out, "ts");
  out += std::to_string(static_cast<int64_t>(std::time(nullptr)));
  out += ',';
  appendKey(out, "os");
  appendString(out, s.sys.os);
  out += ',';
  appendKey(out, "os_version");
  appendString(out, s.sys.os_version);
  out += ',';
  appendKey(out, "device_model");
  // A device model recorded by the host wins over the one in the machine facts, and the second
  // loop below leaves it out of "extra".
  const auto device = s.str.find("device_model");
  appendString(out, device != s.str.end() ? device->second : s.sys.device_model);
  out += ',';
  appendKey(out, "arch");
  appendString(out, s.sys.arch);
  out += ',';
  appendKey(out, "cpu_cores");
  out += std::to_string(s.sys.cpu_cores);
  out += ',';
  appendKey(out, "ram_bytes");
  out += std::to_string(s.sys.ram_bytes);
  out += ',';
  appendKey(out, "sdk_version");
  appendString(out, s.host.sdk_version);
  for (const char* k : known_num) {
    const auto it = s.num.find(k);
    // A metric that was never recorded is left out, not written as null or 0.
    if (it == s.num.end()) continue;
    out += ',';
    appendKey(out, k);
    appendNumber(out, it->second);
  }
  if (const auto mk = s.str.find("model_key"); mk != s.str.end()) {
    out += ',';
    appendKey(out, "model_key");
    appendString(out, mk->second);
  }
  out += ',';
  appendKey(out, "extra");
  out += '{';
  bool first = true;
  // Both loops below share the first flag, so the comma between the last number and the first
  // string comes out right even when one of the maps adds nothing.
  auto member = [&](const std::string& name) {
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ':';
  };
  for (const auto& [name, v] : s.num) {
    if (isKnownNum(name)) continue;
    member(name);
    appendNumber(out, v);
  }
  for (const auto& [name, v] : s.str) {
    if (name == "device_model" || name == "model_key") continue;
    member(name);
    appendString(out, v);
  }
  out += "}}";
  return out;
}

std::string snapshot_json() {
  std::lock_guard<std::mutex> g(state().lock);
  return buildSnapshot(state());
}

}  // namespace qv::tel

extern "C" QV_API const char* qv_tel_pending_json(void) {
  // The returned pointer refers to this thread's own string: it stays valid until the same thread
  // calls again or ends, and other threads' calls do not touch it.
  thread_local std::string report;
  auto& s = qv::tel::state();
  std::lock_guard<std::mutex> g(s.lock);
  report = "{\"queued\":" + std::to_string(s.pending.size()) + ",\"snapshot\":" + qv::tel::buildSnapshot(s) + "}";
  return report.c_str();
}
