// Debug dumps: best effort, never a failure of the stream.
#include "motion/qv_motion_dump.h"

#include <cstdio>

namespace qv {

void motionDump(const std::string& dir, const char* name, const float* data, size_t n, bool append) {
  FILE* f = std::fopen((dir + "/" + name).c_str(), append ? "ab" : "wb");
  if (!f) return;
  if (n) std::fwrite(data, sizeof(float), n, f);
  std::fclose(f);
}

}  // namespace qv
