// The corpus geometries of the compose geometry and the choice among them, reachable from the tests.
#ifndef QV_CORPUS_GEOM_H
#define QV_CORPUS_GEOM_H

#include <cstdint>

namespace qv::tessera::detail {

inline constexpr int32_t kCorpusGeomCount = 3;

struct CorpusGeom {
  const char* name;
  float pad_x;
  float pad_y;
  float down;
};

extern const CorpusGeom kCorpusGeom[kCorpusGeomCount];

// The corpus geometry chosen from the distances of each entry's canonical centroid to c_canon
// (in kCorpusGeom order); throws the no-match or the ambiguity refusal.
int32_t chooseCorpusGeom(const double* dist, const double* c_canon);

}  // namespace qv::tessera::detail

#endif
