// Readers of the a2x motion directory and environment: a key scan (not a JSON parse), raw float
// files and the integer variables.
#ifndef QV_MOTION_A2X_META_H
#define QV_MOTION_A2X_META_H

#include <cstdint>
#include <string>
#include <vector>

namespace qv::a2x {

// Frames of look-behind, look-ahead or hold-back beyond which a stream would need more audio than it
// can ever hold: about a week of speech.
constexpr int64_t kMaxSpanFrames = int64_t{1} << 24;

// strtol of the text after the first ':' that follows the first quoted key; def when either is
// missing. The first match wins, wherever it sits; a value outside 32 bits refuses, naming the key.
int32_t json_int(const std::string& meta, const char* key, int32_t def);

// The "width" flag: true, false or a non-zero number after spaces and tabs; off when absent.
bool metaWidthFlag(const std::string& meta);

// Every whole float32 of the file; empty when it does not open or reads short.
std::vector<float> read_f32(const std::string& path);

// QV_A2X_W2V_RIGHT: strtol, negative becomes 0; 12 when unset; above kMaxSpanFrames refuses.
int32_t rightContextFromEnv();

// QV_A2X_SILENCE_PRIME (strtol) when set, else the meta's value.
int32_t silencePrimeFrames(int32_t metaValue);

}  // namespace qv::a2x

#endif
