// Allocations sized from a bundle's members. Internal.
#ifndef QV_TESSERA_ALLOC_H
#define QV_TESSERA_ALLOC_H

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace qv::tessera::detail {

// Runs alloc, which allocates bytes for what. A member's sizes may ask for more memory than the host
// has: the refusal then names what was being allocated and how large it was, not only
// "std::bad_alloc".
template <class Alloc>
void allocating(const std::string& what, uint64_t bytes, Alloc&& alloc) {
  const auto refuse = [&] {
    return std::runtime_error("teeth: out of memory allocating " + what + " (" + std::to_string(bytes) + " bytes)");
  };
  try {
    alloc();
  } catch (const std::bad_alloc&) {
    throw refuse();
  } catch (const std::length_error&) {  // more than a vector can hold
    throw refuse();
  }
}

}  // namespace qv::tessera::detail

#endif
