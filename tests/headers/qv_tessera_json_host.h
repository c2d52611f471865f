// What the qv/qv_tessera_json.h example takes from its host.

#include <string>

std::string readFile(const std::string& path);
