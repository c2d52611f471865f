// Switches LC_NUMERIC to an installed decimal-comma locale, for tests of locale-independent readers.
#ifndef QV_TESTS_COMMA_LOCALE_H
#define QV_TESTS_COMMA_LOCALE_H

#include <clocale>

namespace qv::test {

// The locale's name, or null when none is installed (LC_NUMERIC is then unchanged).
inline const char* useDecimalCommaLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name)) return name;
  return nullptr;
}

}  // namespace qv::test

#endif
