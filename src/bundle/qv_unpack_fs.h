// File operations of the unpack directory, all through descriptors: nothing planted in a shared root
// (a link, a directory of another user) redirects what the unpack writes, removes or trusts.
#ifndef QV_UNPACK_FS_H
#define QV_UNPACK_FS_H

#include <sys/stat.h>

#include <string>

#include "bundle/qv_member_files.h"

namespace qv {

// The directory name below dirFd, entered without following a link; invalid when it is not one.
Fd openDirAt(int dirFd, const std::string& name);

// True when dirFd is a directory with no entries.
bool isEmptyDir(int dirFd);

// Removes everything below the directory dirFd, never following a link and at any depth. True when
// the directory is empty afterwards.
bool wipeContents(int dirFd);

// Throws unless st (of path) belongs to the calling user and is not writable by all users.
void requireOwnUnshared(const struct stat& st, const std::string& path);

// True when the directory dir is the directory identified by target or lies below it.
bool liesWithin(const std::string& dir, const struct stat& target);

}  // namespace qv

#endif
