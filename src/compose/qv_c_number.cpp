// Locale-independent number reading.
#include "compose/qv_c_number.h"

#include <locale.h>
#include <stdlib.h>

namespace qv {

// Parses with one "C" locale object, made on the first call and never freed.
double strtodC(const char* s, char** end) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s, end, cLocale);
}

}  // namespace qv
