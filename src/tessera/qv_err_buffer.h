// The tessera functions' caller-buffer failure text: the whole buffer is written, the text cut to
// len - 1 bytes and zero bytes after it; nothing for a null buffer or a length below 1.
#ifndef QV_TESSERA_ERR_BUFFER_H
#define QV_TESSERA_ERR_BUFFER_H

#include <algorithm>
#include <cstring>
#include <string>

namespace qv::tessera {

inline void writeError(char* err, int len, const std::string& text) {
  if (!err || len < 1) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(err, text.data(), n);
  std::memset(err + n, 0, static_cast<size_t>(len) - n);
}

}  // namespace qv::tessera

#endif
