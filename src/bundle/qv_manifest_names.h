// Member names that a bundle's manifest supplies: their string values and the check that they stay
// inside the bundle. Internal to the engine.
#ifndef QV_MANIFEST_NAMES_H
#define QV_MANIFEST_NAMES_H

#include <optional>
#include <string>

namespace qv {

// The bytes between the quotes of key's scalar string value (possibly none); nullopt when the key has
// no scalar value or the value is not a closed string. Escapes are not decoded; ambiguous keys refuse.
std::optional<std::string> manifestString(const std::string& text, const char* key);

// True when the name has a ".." component: joined to the bundle directory it names a file outside.
bool escapesBundle(const std::string& name);

// Refuses a name with a ".." component: joined to the bundle directory it would name a file outside.
void refuseEscapingName(const std::string& name, const char* key);

}  // namespace qv

#endif
