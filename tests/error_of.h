// The text of the exception a call throws (empty when it throws none), for tables of exact refusals.
#ifndef QV_TESTS_ERROR_OF_H
#define QV_TESTS_ERROR_OF_H

#include <exception>
#include <functional>
#include <string>

namespace qv::test {

inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace qv::test

#endif
