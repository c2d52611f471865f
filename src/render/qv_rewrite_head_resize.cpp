// The head's cubic 2x Resize -> Pad(edge, 2) + depthwise 5x5 Conv (four phases per channel) +
// DepthToSpace(2, CRD): the same half-pixel cubic filter with the edges repeated.
#include <cstring>
#include <unordered_map>

#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"

namespace qv {
namespace {

// Replaces a model's single cubic 2x Resize with three nodes that hold the same filter as fixed
// weights. rewriteHeadCubicResize indexes the nodes, initializers and Constants, uses hcReadAttrs
// to find the one Resize it can reproduce, and reads the channel count off the Conv that follows.
// It then fills the kernels through hcTaps and re-emits the graph field by field. Every early
// return gives 0 and leaves the model bytes as they were, because the new bytes are swapped in at
// the very end.
struct HcAttrs {
  std::string mode;
  std::string coordinateTransformationMode;
  std::string keepAspectRatioPolicy;
  bool hasCubicCoeffA = false;
  bool hasAxes = false;
  bool excludeOutside = false;
  bool antialias = false;
  float cubicCoeffA = -0.75f;
};

constexpr int64_t kZero[] = {0, 0, 0, 0};
constexpr int64_t kOne[] = {1, 1};
constexpr int64_t kK[] = {5, 5};
// ONNX order is the begins for N, C, H, W and then the ends: height and width grow by 2 on each
// side, and the unpadded 5x5 Conv brings them back to the input size.
constexpr int64_t kPads[] = {0, 0, 2, 2, 0, 0, 2, 2};
constexpr int64_t kMaxChannels = 1048576;

// Wire type 2 is length-delimited, so this also selects nested messages such as attributes,
// initializers and the graph itself.
bool isStr(const GsField& f, uint32_t field) { return f.field == field && f.wire == 2; }

HcAttrs hcReadAttrs(GsSlice node) {
  HcAttrs a;
  GsReader r{node};
  for (GsField f; r.next(f);) {
    if (!isStr(f, 5)) continue;
    std::string name, text;
    bool hasText = false, hasInt = false, hasFloat = false, hasInts = false;
    int64_t i = 0;
    float fl = 0;
    GsReader at{{f.data, f.len}};
    for (GsField g; at.next(g);) {
      if (isStr(g, 1)) name.assign(reinterpret_cast<const char*>(g.data), g.len);
      if (isStr(g, 4)) text.assign(reinterpret_cast<const char*>(g.data), g.len), hasText = true;
      if (g.field == 3 && g.wire == 0) i = static_cast<int64_t>(g.varint), hasInt = true;
      // The 32-bit value is the last four bytes of the raw field, behind its tag.
      if (g.field == 2 && g.wire == 5) std::memcpy(&fl, g.raw + g.rawLen - 4, 4), hasFloat = true;
      if (g.field == 8) hasInts = true;
    }
    if (name == "mode" && hasText) a.mode = text;
    if (name == "coordinate_transformation_mode" && hasText) a.coordinateTransformationMode = text;
    if (name == "keep_aspect_ratio_policy" && hasText) a.keepAspectRatioPolicy = text;
    if (name == "cubic_coeff_a" && hasFloat) a.hasCubicCoeffA = true, a.cubicCoeffA = fl;
    if (name == "exclude_outside" && hasInt) a.excludeOutside = i != 0;
    if (name == "antialias" && hasInt) a.antialias = i != 0;
    if (name == "axes" && hasInts) a.hasAxes = true;
  }
  return a;
}

// The cubic convolution kernel's four taps for a sample at fraction t, normalised to sum 1.
void hcTaps(double t, double a, double* w) {
  // Distances from the sample to the pixels at -1, 0, 1 and 2. With t = 0.25 and a = -0.75 they
  // are 1.25, 0.25, 0.75 and 1.75, and the taps come to about -0.105, 0.879, 0.262 and -0.035.
  const double d[4] = {t + 1, t, 1 - t, 2 - t};
  double sum = 0;
  for (int k = 0; k < 4; ++k) {
    const double x = d[k];
    w[k] = x <= 1 ? ((a + 2) * x - (a + 3)) * x * x + 1 : ((x - 5) * x + 8) * x * a - 4 * a;
    sum += w[k];
  }
  for (int k = 0; k < 4; ++k) w[k] /= sum;
}

}  // namespace

size_t rewriteHeadCubicResize(std::vector<uint8_t>& model) {
  const GsSlice graph = gsGraphOf(model);
  if (!graph.p) return 0;
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initNames, inputNames;
  gsReadGraph(graph, nodes, initNames, inputNames);

  // The slices point into model's own buffer, so model must stay unmodified until the output is
  // complete.
  std::unordered_map<std::string, GsSlice> inits;
  {
    GsReader r{graph};
    for (GsField f; r.next(f);)
      if (isStr(f, 5)) inits[gsLastStr({f.data, f.len}, 8)] = {f.data, f.len};
  }
  for (const GsNodeInfo& n : nodes) {
    if (n.op != "Constant" || n.outputs.size() != 1) continue;
    const GsSlice t = hcConstValue(hcPayload(n.raw));
    if (t.p) inits[n.outputs[0]] = t;
  }
  std::unordered_map<std::string, std::vector<size_t>> consumers;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const std::string& in : nodes[i].inputs)
      if (!in.empty()) consumers[in].push_back(i);

  size_t count = 0, at = 0;
  HcAttrs attrs;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GsNodeInfo& n = nodes[i];
    const GsSlice p = hcPayload(n.raw);
    if (n.op != "Resize" || !gsFirstStr(p, 7).empty()) continue;
    const HcAttrs a = hcReadAttrs(p);
    // Only settings the fixed kernels reproduce pass. The coordinate mode has to be spelled out:
    // an absent attribute leaves an empty string and the node is skipped.
    if (a.mode != "cubic" || a.coordinateTransformationMode != "half_pixel" || a.excludeOutside || a.antialias ||
        a.hasAxes || !(a.keepAspectRatioPolicy.empty() || a.keepAspectRatioPolicy == "stretch"))
      continue;
    // Three inputs with an empty second one means X, no roi, and scales; the form that gives sizes
    // as a fourth input is not matched.
    if (n.inputs.size() != 3 || !n.inputs[1].empty() || n.outputs.size() != 1) continue;
    const auto s = inits.find(n.inputs[2]);
    std::vector<float> scales;
    if (s == inits.end() || !hcTensorFloats(s->second, scales) || scales != std::vector<float>{1, 1, 2, 2}) continue;
    ++count, at = i, attrs = a;
  }
  // With two or more matches, at and attrs describe just the last one, so the rewrite happens for
  // exactly one match.
  if (count != 1) return 0;

  const GsNodeInfo& resize = nodes[at];
  const double a = attrs.hasCubicCoeffA ? attrs.cubicCoeffA : -0.75;
  const std::string& x = resize.inputs[0];
  const std::string& y = resize.outputs[0];

  const auto readers = consumers.find(y);
  if (readers == consumers.end() || readers->second.size() != 1) return 0;
  const GsNodeInfo& conv = nodes[readers->second[0]];
  if (conv.op != "Conv" || conv.inputs.size() < 2) return 0;
  const auto w = inits.find(conv.inputs[1]);
  if (w == inits.end()) return 0;
  std::vector<int64_t> wDims;
  hcTensorDims(w->second, wDims);
  if (wDims.size() != 4) return 0;
  // The new weights are float: a half-precision head keeps its Resize rather than mixing types.
  if (hcTensorType(w->second) != 1) return 0;

  // ONNX's default when the Conv has no group attribute.
  int64_t group = 1;
  {
    GsReader r{hcPayload(conv.raw)};
    for (GsField f; r.next(f);) {
      if (!isStr(f, 5)) continue;
      std::string name;
      bool hasInt = false;
      int64_t v = 0;
      GsReader at2{{f.data, f.len}};
      for (GsField g; at2.next(g);) {
        if (isStr(g, 1)) name.assign(reinterpret_cast<const char*>(g.data), g.len);
        if (g.field == 3 && g.wire == 0) v = static_cast<int64_t>(g.varint), hasInt = true;
      }
      if (name != "group" || !hasInt) continue;
      if (v <= 0) return 0;
      group = v;
      break;
    }
  }
  // Dividing first bounds the product below without overflow: with wDims[1] = 64, group may be at
  // most 16384.
  if (wDims[1] < 1 || wDims[1] > kMaxChannels || group > kMaxChannels / wDims[1]) return 0;
  // A Conv weight is [out, in / group, kH, kW], so group 1 with a [32, 64, 3, 3] weight means Y,
  // and therefore X, has 64 channels.
  const int64_t channels = group * wDims[1];

  // A per-channel [K, 1, 1] tensor a few producers up from X tells the channel count too.
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const std::string& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  std::string current = x;
  // Follows first inputs upward for at most four producers. The first such tensor found settles
  // it: a different K abandons the rewrite, while finding none leaves the Conv's count standing.
  for (int step = 0; step < 4; ++step) {
    const auto p = producer.find(current);
    if (p == producer.end() || nodes[p->second].inputs.empty()) break;
    bool found = false;
    for (const std::string& in : nodes[p->second].inputs) {
      const auto t = inits.find(in);
      if (t == inits.end()) continue;
      std::vector<int64_t> d;
      hcTensorDims(t->second, d);
      if (d.size() != 3 || d[1] != 1 || d[2] != 1) continue;
      if (d[0] != channels) return 0;
      found = true;
      break;
    }
    if (found) break;
    current = nodes[p->second].inputs[0];
  }

  const std::string base = [&] {
    std::string name = gsFirstStr(hcPayload(resize.raw), 3);
    return name.empty() ? std::string("/Resize") : name;
  }();
  const std::string prefix = "rz" + std::to_string(at);
  const std::string pads = prefix + "_pads", dw = prefix + "_dw_w", padout = prefix + "_padout",
                    convout = prefix + "_convout";
  std::unordered_set<std::string> used = initNames;
  for (const GsNodeInfo& n : nodes) {
    used.insert(n.inputs.begin(), n.inputs.end());
    used.insert(n.outputs.begin(), n.outputs.end());
  }
  // A clash with an existing value would give one name two sources, so the model is left alone
  // instead.
  for (const std::string* name : {&pads, &dw, &padout, &convout})
    if (used.count(*name)) return 0;

  const size_t c = static_cast<size_t>(channels);
  // Four 5x5 kernels per channel are 100 floats or 400 bytes, which is where the 400 * c in the
  // reserves below comes from.
  std::vector<float> weights(c * 4 * 25, 0.0f);
  for (int py = 0; py < 2; ++py) {
    for (int px = 0; px < 2; ++px) {
      double v[5] = {0, 0, 0, 0, 0}, h[5] = {0, 0, 0, 0, 0};
      // Output row 2i samples the input at i - 0.25, so t = 0.75 and the taps cover i-2..i+1,
      // slots 0..3. Row 2i+1 samples at i + 0.25, so t = 0.25 and they cover i-1..i+2, slots 1..4.
      // Columns work the same way.
      hcTaps(py == 0 ? 0.75 : 0.25, a, v + py);
      hcTaps(px == 0 ? 0.75 : 0.25, a, h + px);
      const int k = 2 * py + px;
      // Kernel ch * 4 + k is the layout CRD expects: the four phases of a channel sit together,
      // and k = 2 * py + px picks the pixel in its 2x2 block.
      for (size_t ch = 0; ch < c; ++ch)
        for (int i = 0; i < 5; ++i)
          for (int j = 0; j < 5; ++j) weights[((ch * 4 + k) * 5 + i) * 5 + j] = static_cast<float>(v[i] * h[j]);
    }
  }

  std::vector<uint8_t> out;
  out.reserve(model.size() + 400 * c + 512);
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);) {
    if (!isStr(f, 7)) {
      gsPutRaw(out, {f.raw, f.rawLen});
      continue;
    }
    std::vector<uint8_t> g;
    g.reserve(f.len + 400 * c + 512);
    size_t index = 0;
    GsReader r{{f.data, f.len}};
    for (GsField h; r.next(h);) {
      // The short circuit makes index advance on node fields alone, so it counts in step with the
      // nodes vector that at refers to.
      if (!isStr(h, 1) || index++ != at) {
        gsPutRaw(g, {h.raw, h.rawLen});
        continue;
      }
      std::vector<uint8_t> padAttrs, convAttrs, d2sAttrs;
      hcAttrS(padAttrs, "mode", "edge");
      hcNode(g, "Pad", {x, pads}, padout, base + "/pad", padAttrs);
      hcAttrIs(convAttrs, "dilations", kOne, 2);
      hcAttrI(convAttrs, "group", channels);
      hcAttrIs(convAttrs, "kernel_shape", kK, 2);
      hcAttrIs(convAttrs, "pads", kZero, 4);
      hcAttrIs(convAttrs, "strides", kOne, 2);
      hcNode(g, "Conv", {padout, dw}, convout, base + "/dwconv", convAttrs);
      hcAttrI(d2sAttrs, "blocksize", 2);
      hcAttrS(d2sAttrs, "mode", "CRD");
      // The last node writes the Resize's old output name, so downstream readers need no change,
      // and the three nodes sit in its place to keep the graph in topological order.
      hcNode(g, "DepthToSpace", {convout}, y, base + "/d2s", d2sAttrs);
    }
    hcInit(g, pads, 7, {8}, kPads, sizeof kPads);
    hcInit(g, dw, 1, {4 * channels, 1, 5, 5}, weights.data(), weights.size() * 4);
    gsPutBytes(out, 7, g.data(), g.size());
  }
  model.swap(out);
  return 1;
}

}  // namespace qv
