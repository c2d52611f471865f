// The tessera functions' caller error buffer. Internal.
#ifndef QV_TESSERA_ERRBUF_H
#define QV_TESSERA_ERRBUF_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace qv::tessera::detail {

// Writes the whole buffer: text cut to err_len - 1 bytes, zero bytes after it. Nothing for a null
// buffer or a length below 1.
inline void writeErr(char* err, int32_t err_len, const std::string& text) {
  if (!err || err_len < 1) return;
  std::memset(err, 0, static_cast<size_t>(err_len));
  std::memcpy(err, text.data(), std::min(text.size(), static_cast<size_t>(err_len) - 1));
}

}  // namespace qv::tessera::detail

#endif
