// What a bundle directory may hold besides directories and regular files. Internal to the engine.
#ifndef QV_BUNDLE_ENTRIES_H
#define QV_BUNDLE_ENTRIES_H

#include <string>

namespace qv {

// Refuses a bundle directory holding a symbolic link that resolves outside it (a member opened through
// it would be read from elsewhere on the host) or an entry that is neither a directory nor a regular
// file (a FIFO blocks whoever opens it, the inference runtime included). Links inside are kept.
void refuseUnsafeEntries(const std::string& dir);

}  // namespace qv

#endif
