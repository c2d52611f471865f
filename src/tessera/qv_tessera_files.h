// Reading the tessera members' files, shared by the carriage and the members loader. Internal.
#ifndef QV_TESSERA_FILES_H
#define QV_TESSERA_FILES_H

#include <cstdint>
#include <string>

namespace qv::tessera::detail {

// The manifest file names a bundle may use, tried in order.
inline constexpr const char* kManifestNames[2] = {"manifest.json", "meta.json"};

// dir + "/" + the first manifest name that opens for reading; empty when none does.
std::string manifestPath(const std::string& dir);

// The whole file, byte for byte; throws "teeth: cannot open <path>" or "teeth: short read <path>".
std::string slurpText(const std::string& path);

// True when the file opens for reading.
bool opens(const std::string& path);

// "{canvas_w=.., canvas_h=.., ..., shift_margin=..}" for messages.
std::string stampStr(const int32_t* stamp);

}  // namespace qv::tessera::detail

#endif
