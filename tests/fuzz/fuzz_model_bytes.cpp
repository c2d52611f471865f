// libFuzzer target: the model-bytes reader and every load-time rewrite over mutated models. Each
// input either ends in one of the reader's three refusal texts, with the caller's bytes unchanged,
// or in bytes that walk again cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_model_rewrite.h"
#include "render/qv_onnx_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool isReaderText(const char* what) {
  return !std::strcmp(what, "onnx: bad varint") || !std::strcmp(what, "onnx: truncated") ||
         !std::strcmp(what, "onnx: bad wire type");
}

// Reads everything the rewrites read; throws only the reader's texts.
void walk(const Bytes& m) {
  const qv::GsSlice graph = qv::gsGraphOf(m);
  std::vector<qv::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  qv::gsReadGraph(graph, nodes, inits, inputs);
  for (const std::string& in : inputs) {
    int64_t first, last;
    size_t rank;
    qv::ldInputDims(graph, in, &first, &last, &rank);
  }
  for (const qv::GsNodeInfo& n : nodes) qv::hcConstValue(qv::hcPayload(n.raw));
  Bytes again;
  qv::gsRebuild(m, {}, again);
}

// A rewrite of bytes that walk must give bytes that walk.
void check(const Bytes& input, bool inputWalks, const std::function<void(Bytes&)>& rewrite) {
  Bytes m = input;
  try {
    rewrite(m);
  } catch (const std::runtime_error& e) {
    if (!isReaderText(e.what()) || m != input) std::abort();
    return;
  }
  if (m == input || !inputWalks) return;
  try {
    walk(m);
  } catch (const std::exception&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  bool walks = true;
  try {
    walk(input);
  } catch (const std::runtime_error& e) {
    if (!isReaderText(e.what())) std::abort();
    walks = false;
  }
  check(input, walks, [](Bytes& m) { qv::rewriteGridSampleToFast(m); });
  check(input, walks, [](Bytes& m) { qv::normaliseStudentBlend(m); });
  check(input, walks, [](Bytes& m) { qv::rewriteHeadCubicResize(m); });
  check(input, walks, [](Bytes& m) {
    std::string err;
    int canvas, batch;
    qv::rewriteBindLipContour(m, err, &canvas, &batch);
  });
  check(input, walks, [](Bytes& m) {
    std::string err;
    qv::rewriteWarpBlockToCustomOp(m, err);
  });
  // The hoist as the renderer runs it: a model with one boundary splits in two, or refuses.
  check(input, walks, [walks](Bytes& m) {
    std::string boundary, err;
    if (qv::findSourceConeBoundary(m, boundary) != 1) return;
    const int64_t dims[] = {1, 6, 8, 8};
    for (bool prep : {true, false}) {
      Bytes out{7};
      const bool ok = prep ? qv::buildSourceConePrep(m, boundary, out, err)
                           : qv::buildSourceConePerFrame(m, boundary, dims, 4, out, err);
      if (!ok && out != Bytes{7}) std::abort();
      if (!ok || !walks) continue;
      try {
        walk(out);
      } catch (const std::exception&) {
        std::abort();
      }
    }
  });
  return 0;
}
