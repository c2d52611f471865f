// The sample counts an MP4 member's tables declare, checked against the member's size before FFmpeg
// sees it: the MOV demuxer builds an index entry for every declared sample while it opens the file, so
// a few kilobytes of tables could otherwise make it build gigabytes. Internal to the engine.
#ifndef QV_MP4_SAMPLES_H
#define QV_MP4_SAMPLES_H

#include <cstdint>
#include <string>

namespace qv {

// Throws, with a text that begins with name, when the tracks of the size bytes at data declare more
// samples than the member has bytes (a sample holds at least one), or a compressed movie header
// hides its tables.
void checkMp4SampleCounts(const uint8_t* data, uint64_t size, const std::string& name);

// The same for the regular file at path, read box header by box header; media data is skipped, never
// read. A path that is not a readable regular file is left for the demuxer to refuse.
void checkMp4FileSampleCounts(const std::string& path, const std::string& name);

}  // namespace qv

#endif
