// Reading numbers out of JSON, bundle and motion-directory texts. Internal to the engine.
#ifndef QV_C_NUMBER_H
#define QV_C_NUMBER_H

namespace qv {

// strtod in the "C" locale, whatever numeric locale the host process set: under a decimal-comma locale
// plain strtod reads "0.5" as 0.
double strtodC(const char* s, char** end = nullptr);

}  // namespace qv

#endif
