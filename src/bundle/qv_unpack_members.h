// Writing a container's members below its unpack directory, within a bound on what one unpack puts
// on disk: payloads may overlap, so a few kilobytes of table could otherwise name gigabytes.
#ifndef QV_UNPACK_MEMBERS_H
#define QV_UNPACK_MEMBERS_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "bundle/qv_opq.h"

namespace qv {

// What an unpack of a container of containerBytes may write: twice its size, plus 1 MiB for the
// blocks that small members and directories take.
uint64_t unpackBound(uint64_t containerBytes);

// n bytes rounded up to whole file-system blocks of 4 KiB, what a file's contents take. An unpack
// charges every file, link and directory at least one block: each takes an inode or a directory entry.
uint64_t diskBytes(uint64_t n);

// Writes every member of toc (read from in, the container c of containerBytes) below the directory
// outFd (the path out, for messages), in table order, after refusing an unsafe name anywhere in toc.
// Members with the same offset and size share one file through hard links; the rest are written in
// full, each under a ".part" name and then renamed. A synthetic manifest is skipped. Refuses, before
// writing it, the member that would take the unpack beyond unpackBound, and before reading it, the
// synthetic-manifest test that would take what those tests read beyond unpackBound.
void unpackMembers(std::istream& in, const std::string& c, uint64_t containerBytes, const std::vector<OpqEntry>& toc,
                   int outFd, const std::string& out);

}  // namespace qv

#endif
