// A bundle directory with the four tessera members, written from texts the tests vary.
#ifndef QV_TESTS_TESSERA_MEMBERS_FIXTURE_H
#define QV_TESTS_TESSERA_MEMBERS_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace qv::test {

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, JSON value text ("" drops it)

inline const char* kStampJson =
    R"({"canvas_w":64,"canvas_h":64,"window_x0":20,"window_y0":30,"window_w":16,"window_h":12,"pad":4,)"
    R"("band_r0":4,"band_r1":8,"band_c0":2,"band_c1":14,"shift_margin":2})";

// Three donors stored in track order 2, 0, 1; patches of 8 x 16.
inline Fields sidecarFields() {
  return {{"format", "\"tessera_bank.v1\""},
          {"geometry", kStampJson},
          {"n_donors", "3"},
          {"track_order", "[2,0,1]"},
          {"cent", "[[10,20],[11,21],[12.5,22]]"},
          {"aperture", "[1,2,3]"},
          {"c_canon", "[32,40]"},
          {"codec", R"({"codec":"h264","pix_fmt":"gbrp"})"}};
}

// The fields with edits applied: an edit of a present key replaces its value, of an absent key appends.
inline std::string object(Fields fields, const Fields& edits = {}) {
  for (const auto& [k, v] : edits) {
    bool found = false;
    for (auto& f : fields)
      if (f.first == k) f.second = v, found = true;
    if (!found) fields.push_back({k, v});
  }
  std::string s = "{";
  for (const auto& [k, v] : fields)
    if (!v.empty()) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return s + "}";
}

inline std::string manifestWith(const std::string& tessera, const std::string& crop = "\"crop\":64") {
  return R"({"format":"qv-bundle-v0","NT":4)" + (crop.empty() ? "" : "," + crop) +
         (tessera.empty() ? "" : ",\"tessera\":" + tessera) + "}";
}

// Writes the members under dir; an empty text leaves that file out.
inline void writeMembers(const std::string& dir, const std::string& sidecar, const std::string& manifest,
                         const std::string& head = "PKhead", const std::string& config = "{}",
                         const std::string& track = "track") {
  const std::pair<const char*, const std::string*> files[] = {{"tessera_bank.v1.mp4", &track},
                                                              {"tessera_bank.v1.json", &sidecar},
                                                              {"tessera_head.v1.pt", &head},
                                                              {"tessera_head.v1.json", &config},
                                                              {"manifest.json", &manifest}};
  for (const auto& [name, text] : files)
    if (!text->empty()) writeText(dir + "/" + name, *text);
}

}  // namespace qv::test

#endif
