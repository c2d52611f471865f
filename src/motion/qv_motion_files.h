// The motion directory's text and table readers. Internal to the engine.
#ifndef QV_MOTION_FILES_H
#define QV_MOTION_FILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace qv {

// The number after the first "key" in text (a text search, not a JSON parse); def when the key is
// absent and not required. Throws "meta.json: missing KEY" or "meta.json: bad KEY".
double motionJsonNum(const std::string& text, const std::string& key, double def, bool required);

// A raw float32 table; trailing bytes short of a float are ignored. n = 0 accepts any count.
std::vector<float> motionReadFloats(const std::string& path, size_t n);

// Refuses a table holding a NaN or an infinity: every row the stream derives from it would be NaN.
void refuseNonFinite(const std::vector<float>& values, const std::string& path);

}  // namespace qv

#endif
