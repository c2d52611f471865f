// What a bundle directory may hold besides directories and regular files. Internal to the engine.
#ifndef QV_BUNDLE_ENTRIES_H
#define QV_BUNDLE_ENTRIES_H

#include <string>

namespace qv {

// Refuses a bundle directory holding a symbolic link that does not resolve to an entry inside it (a
// member opened through it would be read from elsewhere on the host, or from a descriptor of the host's
// own) or an entry that is neither a directory nor a regular file (a FIFO blocks whoever opens it, the
// inference runtime included). Links inside are kept.
void refuseUnsafeEntries(const std::string& dir);

}  // namespace qv

#endif
