// Shutting a session down while its threads are busy.
#include <gtest/gtest.h>

#include "utt_fakes.h"

namespace qv::test {
namespace {

// The loading thread finishes building the stream; the stream is then destroyed with the session.
TEST(UttShutdown, DestroyDuringASlowLoad) {
  Rig rig;
  rig.stream->loadHeld = true;
  rig.stream->loadDelayMs = 200;
  qv_utt* s = rig.make();
  for (int t = 0; t < 10000 && rig.stream->loadsStarted.load() == 0; ++t) sleepMs(1);
  EXPECT_EQ(qv_utt_ready(s), 0);
  rig.stream->release();  // the load goes on for its 200 ms while the session is destroyed
  qv_utt_destroy(s);
  EXPECT_EQ(rig.stream->opened.load(), 1);
  EXPECT_EQ(rig.stream->destroyed.load(), 1);
}

TEST(UttShutdown, DestroyWhileAStreamCallRuns) {
  for (bool hybrid : {false, true}) {
    Rig rig;
    rig.cfg.hybrid = hybrid;
    rig.stream->callDelayMs = 100;
    qv_utt* s = rig.make();
    ASSERT_TRUE(waitReady(s));
    pushChunks(s, speech(10));
    sleepMs(30);
    qv_utt_destroy(s);
    EXPECT_EQ(rig.stream->destroyed.load(), 1);
  }
}

TEST(UttShutdown, DestroyWithFramesWaitingEverywhere) {
  Rig rig;
  rig.cfg.pipeline = true;
  rig.steadyBatch = 4;
  rig.render->delayMs = 1;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(40), 40 * 640);
  qv_utt_end_utterance(s);
  for (int t = 0; t < 10000 && qv_utt_frames_available(s) < 8; ++t) sleepMs(1);
  EXPECT_EQ(qv_utt_frames_available(s), 8);
  qv_utt_destroy(s);
}

}  // namespace
}  // namespace qv::test
