// Raw float32 debug dumps of the audio-to-motion stream (QV_MOTION_DUMP). Internal to the engine.
#ifndef QV_MOTION_DUMP_H
#define QV_MOTION_DUMP_H

#include <cstddef>
#include <string>

namespace qv {

// Writes n floats to dir/name, truncating first unless append; a file that does not open is skipped.
void motionDump(const std::string& dir, const char* name, const float* data, size_t n, bool append = false);

}  // namespace qv

#endif
