// Option repair and environment of a session: every field but the motion directory has a default.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"
#include "session/qv_utt_parts.h"

namespace qv::test {
namespace {

// Sets or clears one variable for the life of the guard.
class Env {
 public:
  // A null value clears the variable, so a table row can ask for the unset case. The destructor
  // also clears it and does not bring back an earlier value. Only the pointer to the name is kept,
  // so the name must outlive the guard.
  Env(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Env() { unsetenv(name_); }

 private:
  const char* name_;
};

// Zeroes every other field, which is how a caller asks for defaults. The record holds the caller's
// pointer, so the string must outlive it.
qv_utt_opts optsFor(const char* dir) {
  qv_utt_opts o = {};
  o.motion_dir = dir;
  return o;
}

TEST(UttOptions, MotionDirIsRequired) {
  // The cast gives both list elements one type; a bare nullptr beside a literal would not deduce.
  for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
    qv_utt_opts o = optsFor(dir);
    try {
      qv::utt::readConfig(o, 4);
      FAIL() << "accepted a missing motion directory";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "opts.motion_dir required");
    }
  }
}

// The second argument of readConfig is the thread count used when the record has 0. No guard is
// set here, so the expected values need the session's environment variables to be unset.
TEST(UttOptions, ZeroRecordTakesTheDefaults) {
  qv_utt_opts o = optsFor("/nowhere");
  const qv::utt::Config c = qv::utt::readConfig(o, 5);
  EXPECT_EQ(c.threads, 5);
  EXPECT_EQ(c.motionEp, "");
  EXPECT_EQ(c.steadyKey, "b24_fp32");
  EXPECT_EQ(c.kind, 0);
  EXPECT_FALSE(c.pipeline);
  EXPECT_EQ(c.chunk, -1);
  EXPECT_FALSE(c.hybrid);
  EXPECT_EQ(c.endGapMs, 600.0);
  EXPECT_EQ(c.rampEnd, 6);
  EXPECT_EQ(c.rampInterrupt, 4);
}

TEST(UttOptions, ChunkAndHybridEnvironment) {
  struct Row {
    int chunk;
    const char* env;
    bool hybrid;
    int stored;
  } rows[] = {
      {0, "0", false, -1},  {0, "00", true, -1}, {0, "1", true, -1}, {0, "", false, -1}, {0, nullptr, false, -1},
      {5, "1", false, 5},   {-2, nullptr, true, -1}, {-7, "yes", true, -1}, {1, nullptr, false, 1},
  };
  // The variable counts only when chunk is 0, and as text: "0" is off but "00" is on. A positive
  // chunk beats it (5 with "1" stays 5, not hybrid), while any negative chunk means hybrid and is
  // stored as -1.
  for (const Row& r : rows) {
    Env env("QV_UTT_HYBRID", r.env);
    qv_utt_opts o = optsFor("/nowhere");
    o.chunk = r.chunk;
    const qv::utt::Config c = qv::utt::readConfig(o, 1);
    EXPECT_EQ(c.hybrid, r.hybrid) << "chunk " << r.chunk << " env " << (r.env ? r.env : "(unset)");
    EXPECT_EQ(c.chunk, r.stored) << "chunk " << r.chunk;
  }
}

TEST(UttOptions, EndGapAndRamps) {
  struct Row {
    double gap;
    double ms;
  } rows[] = {{0.0, 600.0}, {0.25, 250.0}, {2.0, 2000.0}, {-1.0, -1.0}, {std::nan(""), -1.0}};
  // Seconds become milliseconds, 0.25 giving 250. NaN must be turned into -1 like a negative gap,
  // since a stored NaN would compare unequal to everything.
  for (const Row& r : rows) {
    qv_utt_opts o = optsFor("/nowhere");
    o.end_gap_s = r.gap;
    EXPECT_EQ(qv::utt::readConfig(o, 1).endGapMs, r.ms) << r.gap;
  }
  qv_utt_opts o = optsFor("/nowhere");
  o.ramp_end = 1;
  o.ramp_interrupt = -3;
  o.threads = 3;
  const qv::utt::Config c = qv::utt::readConfig(o, 8);
  EXPECT_EQ(c.rampEnd, 1);
  EXPECT_EQ(c.rampInterrupt, 4);
  EXPECT_EQ(c.threads, 3);
}

TEST(UttOptions, SteadyModelKey) {
  qv_utt_opts o = optsFor("/nowhere");
  o.steady_model = "b4";
  EXPECT_EQ(qv::utt::readConfig(o, 1).steadyKey, "b4");
  {
    // The environment wins over the "b4" still set in the record.
    Env env("QV_STEADY_MODEL", "-");
    EXPECT_EQ(qv::utt::readConfig(o, 1).steadyKey, "-");
  }
  {
    Env env("QV_STEADY_MODEL", "");  // set, whatever it holds
    EXPECT_EQ(qv::utt::readConfig(o, 1).steadyKey, "");
  }
}

TEST(UttOptions, StreamKindAndPipelineFollowTheMotionDirectory) {
  const std::string dir = scratchDir();
  writeText(dir + "/none/meta.json", "{}");
  writeText(dir + "/canon/a2x_enc_stream.onnx", "x");
  writeText(dir + "/alias/audio_motion_encoder.onnx", "x");
  struct Row {
    const char* sub;
    const char* env;
    int kind;
    bool pipeline;
  } rows[] = {{"none", nullptr, 0, false}, {"canon", nullptr, 1, true}, {"alias", nullptr, 1, true},
              {"canon", "0", 1, false},    {"none", "2", 0, true},      {"none", "0x1", 0, false}};
  // The placeholder contents show that a file's presence decides the kind. Pipeline follows the
  // kind unless the variable overrides it, here read as a number: "2" is on, "0x1" is off.
  for (const Row& r : rows) {
    Env env("QV_UTT_PIPELINE_PASTE", r.env);
    // Named so that the pointer stored in the record stays valid through readConfig.
    const std::string d = dir + "/" + r.sub;
    qv_utt_opts o = optsFor(d.c_str());
    const qv::utt::Config c = qv::utt::readConfig(o, 1);
    EXPECT_EQ(c.kind, r.kind) << r.sub;
    EXPECT_EQ(c.pipeline, r.pipeline) << r.sub << " env " << (r.env ? r.env : "(unset)");
  }
}

}  // namespace
}  // namespace qv::test
