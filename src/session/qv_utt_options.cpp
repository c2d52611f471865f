// Session options and environment: every field but the motion directory is repaired to its default.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bundle/qv_member_files.h"
#include "qv/qv_bundle.h"
#include "session/qv_utt_parts.h"

namespace qv::utt {

Config readConfig(const qv_utt_opts& o, int32_t ctxThreads) {
  Config c;
  c.motionDir = o.motion_dir ? o.motion_dir : "";
  if (c.motionDir.empty()) throw std::runtime_error("opts.motion_dir required");
  c.threads = o.threads < 1 ? ctxThreads : o.threads;
  c.motionEp = o.motion_ep ? o.motion_ep : "";

  // The encoder file's presence selects the stream family. This comes before the pipeline choice,
  // which takes its default from it.
  c.kind = opensForReading(resolveMember(c.motionDir, "a2x_enc_stream.onnx")) ? 1 : 0;
  c.pipeline = c.kind == 1;
  // The variable overrides that default both ways. Text without a leading number parses as 0 and
  // so turns the pipeline off.
  if (const char* v = std::getenv("QV_UTT_PIPELINE_PASTE")) c.pipeline = std::strtol(v, nullptr, 10) != 0;

  c.steadyKey = o.steady_model && *o.steady_model ? o.steady_model : "b24_fp32";
  // The environment wins over the option, even with an empty value; "-" disables the steady
  // renderer.
  if (const char* v = std::getenv("QV_STEADY_MODEL")) c.steadyKey = v;

  // -2 forces hybrid and a value from 1 up fixes the chunk, both without asking the environment.
  // For 0, -1 and the rest the variable decides, and chunk stays -1.
  if (o.chunk == -2) {
    c.hybrid = true;
  } else if (o.chunk >= 1) {
    c.chunk = o.chunk;
  } else {
    const char* v = std::getenv("QV_UTT_HYBRID");
    c.hybrid = v && *v && std::strcmp(v, "0") != 0;
  }

  // Seconds become milliseconds, so 0.25 gives 250, while exactly 0 means unset.
  if (o.end_gap_s == 0.0)
    c.endGapMs = 600.0;
  else if (o.end_gap_s > 0.0)
    c.endGapMs = o.end_gap_s * 1000.0;
  else
    c.endGapMs = -1.0;  // negative or NaN: only an explicit end
  c.rampEnd = o.ramp_end < 1 ? 6 : o.ramp_end;
  c.rampInterrupt = o.ramp_interrupt < 1 ? 4 : o.ramp_interrupt;
  return c;
}

}  // namespace qv::utt
