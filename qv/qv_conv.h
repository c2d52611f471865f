// The half-precision convolution backend probe (C++). This library carries no such backend: it only
// recognises the fused director graph that one would serve.
//
//   #include <qv/qv_conv.h>
//
//   bool servedFused(const std::string& model) {
//     bool fused = qv::ConvBackend::graphSupported(model);   // by initializer names and shapes
//     return fused && qv::ConvBackend::available();          // never true in this build
//   }
#ifndef QV_CONV_H
#define QV_CONV_H

#include <string>

#include "qv/qv_api.h"

namespace qv {

class QV_API ConvBackend {
 public:
  // Always false.
  static bool available();
  // Always throws "qv_conv: built without NEON fp16 support".
  [[noreturn]] static ConvBackend create(const std::string& modelPath, int threads);
  // True when the file is the fused director graph; false for any other file, unreadable or malformed
  // ones included. Never throws.
  static bool graphSupported(const std::string& modelPath);
};

}  // namespace qv

#endif
