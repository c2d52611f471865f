// The serving configuration of the teeth pass, read from the head configuration member.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "qv/qv_tessera_json.h"
#include "qv/qv_tessera_records.h"

namespace qv::tessera {
namespace {

using json::JVal;

// Builds the serving configuration from the head member's JSON text and refuses text that leaves a
// setting open. fromHeadMemberJson requires the retrieval and temporal objects, then takes each
// setting through need, which throws on an absent key, and narrows the whole-number ones with
// truncInt.
double need(const JVal& block, const char* key) {
  const JVal* v = json::member(block, key);
  if (!v) throw std::runtime_error(std::string("teeth: member JSON lacks key '") + key + "'");
  return v->number;
}

// Truncated toward zero; NaN and values outside the 32-bit range give the lowest 32-bit value.
int32_t truncInt(double v) {
  // 3.9 gives 3 and -3.9 gives -3. The range test comes before the cast because converting an
  // out-of-range double is undefined, and its negated form also catches NaN, which fails both
  // comparisons.
  const double t = std::trunc(v);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

}  // namespace

ServeConfig ServeConfig::fromHeadMemberJson(const std::string& text) {
  const JVal root = json::parse(text);
  const JVal* retrieval = json::member(root, "retrieval");
  const JVal* temporal = json::member(root, "temporal");
  if (!retrieval || !temporal || retrieval->kind != JVal::Object || temporal->kind != JVal::Object)
    throw std::runtime_error(
        "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to "
        "serve defaults (W3-01)");
  ServeConfig c;
  c.kshort = truncInt(need(*retrieval, "kshort"));
  c.aperture_tol = need(*retrieval, "aperture_tol");
  c.cut = truncInt(need(*retrieval, "cut"));
  c.K = truncInt(need(*retrieval, "K"));
  c.hysteresis = truncInt(need(*temporal, "hysteresis"));
  c.lookahead = truncInt(need(*temporal, "lookahead"));
  const JVal* decode = json::member(root, "decode");
  if (decode && decode->kind == JVal::Object) {
    const JVal* clamp = json::member(*decode, "envelope_clamp_255");
    // A check only: the value is not stored in the configuration, and a missing decode block or
    // key is accepted. 12.0000005 passes, 12.01 throws, and the negated comparison makes NaN throw
    // too.
    if (clamp && !(std::fabs(clamp->number - 12.0) <= 1e-6))
      throw std::runtime_error(
          "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated "
          "quantity");
  }
  return c;
}

}  // namespace qv::tessera
