// The driver cursor over a scripted source whose frames hold their index in every byte.
#include <gtest/gtest.h>

#include "error_of.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "qv/qv_driver.h"

namespace {

using namespace std::chrono_literals;

// A one-shot gate the source can be made to wait at, and that tells when it is waited at.
class Gate {
 public:
  // Blocks the caller until the gate opens. Neither flag is ever cleared, so after one release
  // every later pass returns at once.
  void pass() {
    std::unique_lock<std::mutex> lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  // Returns at once if a pass has already begun, so a test cannot miss an entry that came before
  // it started waiting.
  void awaitEntered() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(m);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
};

// Shared by a test and its source, so the counters and seekDone stay readable after the cursor has
// destroyed the source. The fields that are not atomic are read on the cursor's decoding thread,
// so they have to be set before the cursor is built.
struct Script {
  std::atomic<int> nexts{0}, seeks{0}, rewinds{0};
  int throwAt = -1;      // next of this frame throws
  int endAt = -1;        // next of this frame reports the end
  bool seekThrows = false;
  int blockNextAt = -1;  // next of this frame waits at nextGate
  Gate nextGate;
  bool blockSeeks = false;
  Gate seekGate;
  std::chrono::milliseconds seekTime{0};
  std::atomic<bool> seekDone{false};
};

class ScriptedSource final : public qv::driver::Source {
 public:
  ScriptedSource(std::shared_ptr<Script> script, int nt, int bytes = 48) : script(std::move(script)), nt(nt), bytes(bytes) {}
  int32_t NT() const override { return nt; }
  int32_t W() const override { return bytes / 3; }
  int32_t H() const override { return 1; }
  // Runs the script in a fixed order: count, wait, throw, end, fill. A throw or an end leaves pos
  // and out untouched, so a repeated call meets the same frame again.
  bool next(uint8_t* out) override {
    ++script->nexts;
    if (pos == script->blockNextAt) script->nextGate.pass();
    if (pos == script->throwAt) throw std::runtime_error("fault at " + std::to_string(pos));
    if (pos == script->endAt || pos >= nt) return false;
    // Only the low byte of the index is stored, so frames 256 apart would look alike; the loops
    // here have at most 100 frames.
    std::memset(out, pos & 0xFF, static_cast<size_t>(bytes));
    ++pos;
    return true;
  }
  void rewind() override {
    ++script->rewinds;
    pos = 0;
  }
  // pos and seekDone change only after the gate, the delay and the possible throw, so seekDone
  // means that a seek ran to its end.
  void seek(int i) override {
    ++script->seeks;
    if (script->blockSeeks) script->seekGate.pass();
    std::this_thread::sleep_for(script->seekTime);
    if (script->seekThrows) throw std::runtime_error("cannot seek");
    pos = i;
    script->seekDone = true;
  }
  std::string name() const override { return "scripted"; }
  size_t residentBytes() const override { return 0; }

 private:
  std::shared_ptr<Script> script;
  int32_t nt, bytes;
  int32_t pos = 0;
};

std::unique_ptr<qv::DriverCursor> cursor(const std::shared_ptr<Script>& s, int nt, int ahead, int history) {
  return qv::DriverCursor::over(std::make_unique<ScriptedSource>(s, nt), ahead, history);
}

bool holds(const uint8_t* frame, size_t n, int index) {
  for (size_t i = 0; i < n; ++i)
    if (frame[i] != (index & 0xFF)) return false;
  return true;
}

using qv::test::errorOf;

TEST(DriverCursor, SequentialPullsLoopThroughARewindWithoutSeeking) {
  auto s = std::make_shared<Script>();
  auto c = cursor(s, 5, 2, 11);
  EXPECT_EQ(c->name, "scripted");
  EXPECT_EQ(c->NT, 5);
  std::vector<uint8_t> out(c->frameBytes);
  // Seven pulls over five frames cross the loop end once. position() then names the next frame, 2,
  // not the last one returned.
  for (int want : {0, 1, 2, 3, 4, 0, 1}) {
    EXPECT_EQ(c->pull(out.data()), want);
    EXPECT_TRUE(holds(out.data(), out.size(), want)) << want;
  }
  EXPECT_GE(s->rewinds.load(), 1);
  EXPECT_EQ(s->seeks.load(), 0);
  EXPECT_EQ(c->seeks(), 0u);
  EXPECT_EQ(c->position(), 2);
}

TEST(DriverCursor, HistoryServesBackwardStepsAndOlderFramesCostASeek) {
  auto s = std::make_shared<Script>();
  auto c = cursor(s, 100, 2, 11);
  std::vector<uint8_t> out(c->frameBytes);
  for (int i = 0; i <= 9; ++i) ASSERT_EQ(c->pullAt(i, out.data()), i);
  EXPECT_EQ(c->pullAt(5, out.data()), 5);
  EXPECT_TRUE(holds(out.data(), out.size(), 5));
  EXPECT_EQ(c->seeks(), 0u);
  for (int i = 6; i <= 20; ++i) ASSERT_EQ(c->pullAt(i, out.data()), i);
  // After frame 20, frame 5 lies 15 back, beyond the 11 kept, so it now costs a seek; after frame
  // 9 it lay only 4 back.
  EXPECT_EQ(c->pullAt(5, out.data()), 5);
  EXPECT_TRUE(holds(out.data(), out.size(), 5));
  EXPECT_EQ(c->seeks(), 1u);
  EXPECT_EQ(s->seeks.load(), 1);
  // The frame being decoded next is waited for, not sought.
  int got = -1;
  EXPECT_TRUE(holds(c->pullAt(6, &got), c->frameBytes, 6));
  EXPECT_EQ(got, 6);
  EXPECT_EQ(c->seeks(), 1u);
}

TEST(DriverCursor, IndicesOutsideTheLoopAreRefusedAndTheCursorGoesOn) {
  auto s = std::make_shared<Script>();
  auto c = cursor(s, 100, 2, 11);
  std::vector<uint8_t> out(c->frameBytes);
  EXPECT_EQ(errorOf([&] { c->pullAt(100, out.data()); }), "qv_driver: seek(100) outside [0,100)");
  EXPECT_EQ(errorOf([&] { c->pullAt(-1, out.data()); }), "qv_driver: seek(-1) outside [0,100)");
  EXPECT_EQ(errorOf([&] { c->seek(100); }), "qv_driver: seek(100) outside [0,100)");
  EXPECT_EQ(c->pullAt(3, out.data()), 3);
  EXPECT_TRUE(holds(out.data(), out.size(), 3));
}

TEST(DriverCursor, AFrameWrittenInPlaceIsNeverHandedOutAgain) {
  auto s = std::make_shared<Script>();
  auto c = cursor(s, 50, 2, 11);
  int got = -1;
  for (int i = 0; i < 8; ++i) c->pullAt(i, &got);
  uint8_t* frame = c->pullMutAt(4, &got);
  EXPECT_TRUE(holds(frame, c->frameBytes, 4));
  // 0xEE is 238, a value no frame of a 50-frame loop holds, so the next check would see it if the
  // ring handed this buffer out again as frame 4.
  std::memset(frame, 0xEE, c->frameBytes);
  EXPECT_TRUE(holds(c->pullAt(4, &got), c->frameBytes, 4));
  EXPECT_TRUE(holds(c->pullMut(&got), c->frameBytes, 5));
  EXPECT_EQ(got, 5);
}

TEST(DriverCursor, AFrameDroppedBySeekNeverAnswersForTheIndexItsBufferHeld) {
  auto s = std::make_shared<Script>();
  s->blockNextAt = 6;
  s->blockSeeks = true;
  // One frame ahead, three behind: five buffers; frame 6 is decoded into the buffer that held frame 1.
  auto c = cursor(s, 100, 1, 3);
  std::vector<uint8_t> out(c->frameBytes);
  for (int i = 0; i <= 5; ++i) ASSERT_EQ(c->pull(out.data()), i);
  // Without this wait the seek could come before frame 6 is being decoded, and no frame would be
  // in flight to drop.
  s->nextGate.awaitEntered();
  c->seek(50);              // frame 6 is now dropped when it arrives
  s->nextGate.release();
  s->seekGate.awaitEntered();  // dropped; the source seek to 50 is under way
  s->seekGate.release();
  ASSERT_EQ(c->pullAt(4, out.data()), 4);
  // The buffer that held frame 1 now has the bytes of frame 6. If it were still labelled 1, this
  // pull would return sixes instead of decoding frame 1 again.
  ASSERT_EQ(c->pullAt(1, out.data()), 1);
  EXPECT_TRUE(holds(out.data(), out.size(), 1)) << "got the pixels of frame " << int(out[0]);
}

TEST(DriverCursor, ASourceFaultFailsTheCursorForGood) {
  struct Case {
    std::function<void(Script&)> arm;
    // Number of sequential pulls within which the fault has to show; 0 stands for a single
    // pullAt(8), since pulls in order would not seek the source.
    int pullTo;
    std::string refusal;
  };
  // With endAt = 7, frames 0 to 6 are delivered, which is the count of 7 in the first text.
  const Case cases[] = {
      {[](Script& s) { s.endAt = 7; }, 10,
       "qv_driver: scripted ended after 7 frames, the manifest says NT=10 \xE2\x80\x94 a short driver is a session "
       "that stops part way through the loop, refusing"},
      {[](Script& s) { s.throwAt = 3; }, 10, "qv_driver: fault at 3"},
      {[](Script& s) { s.seekThrows = true; }, 0, "qv_driver: seek failed: cannot seek"},
  };
  for (const Case& k : cases) {
    auto s = std::make_shared<Script>();
    k.arm(*s);
    auto c = cursor(s, 10, 2, 11);
    std::vector<uint8_t> out(c->frameBytes);
    std::string first;
    if (k.pullTo == 0) {
      first = errorOf([&] { c->pullAt(8, out.data()); });
    } else {
      for (int i = 0; i < k.pullTo && first.empty(); ++i) {
        try {
          c->pull(out.data());
        } catch (const std::exception& e) {
          first = e.what();
        }
      }
    }
    EXPECT_EQ(first, k.refusal);
    EXPECT_EQ(errorOf([&] { c->pull(out.data()); }), k.refusal);
    EXPECT_EQ(errorOf([&] { c->seek(1); }), k.refusal);
    // The range is checked before the stored failure, so a bad index gets its own message even on
    // a failed cursor.
    EXPECT_EQ(errorOf([&] { c->seek(10); }), "qv_driver: seek(10) outside [0,10)");
    c->position();
    c->seeks();
  }
}

TEST(DriverCursor, RingSizeFollowsTheLookAheadAndHistoryInEffect) {
  auto s = std::make_shared<Script>();
  // The ring has look-ahead + history + 1 buffers of 48 bytes, with look-ahead raised to at least
  // 1 and history to at least 0: 0 and -4 give 1 + 0 + 1 = 2, and 2 and 11 give 14.
  EXPECT_EQ(cursor(s, 10, 0, -4)->residentBytes(), 2 * 48u);
  EXPECT_EQ(cursor(s, 10, 2, 11)->residentBytes(), 14 * 48u);
  EXPECT_EQ(errorOf([&] { cursor(s, 10, INT_MAX, INT_MAX); }),
            "qv_driver: look-ahead 2147483647 and history 2147483647 make a ring too large to address \xE2\x80\x94 "
            "refusing");
  EXPECT_EQ(errorOf([&] { cursor(s, 0, 2, 11); }),
            "qv_driver: scripted has NT=0 \xE2\x80\x94 a cursor needs at least one frame per loop, refusing");
}

TEST(DriverCursor, RandomWalkAlwaysReturnsTheFrameAskedFor) {
  auto s = std::make_shared<Script>();
  const int nt = 37;
  auto c = cursor(s, nt, 2, 5);
  std::atomic<bool> done{false};
  // Queries run beside the pulls from another thread.
  std::thread watcher([&] {
    while (!done) {
      c->position();
      c->seeks();
      c->residentBytes();
    }
  });
  std::mt19937 rng(11);
  std::vector<uint8_t> out(c->frameBytes);
  int expected = 0;
  for (int step = 0; step < 4000; ++step) {
    const int si = static_cast<int>(rng() % nt);
    // near lies within 4 frames of expected on either side, so the walk steps back into the
    // history of 5 and forward past the look-ahead of 2. Adding nt keeps the remainder from going
    // negative: expected 0 and a draw of 0 give (0 - 4 + 37) % 37 = 33.
    const int near = (expected + static_cast<int>(rng() % 9) - 4 + nt) % nt;
    int got = -1;
    switch (rng() % 6) {
      case 0:
        ASSERT_EQ(c->pullAt(si, out.data()), si);
        ASSERT_TRUE(holds(out.data(), out.size(), si)) << step;
        expected = (si + 1) % nt;
        break;
      case 1: {
        const uint8_t* f = c->pullAt(near, &got);
        ASSERT_EQ(got, near);
        ASSERT_TRUE(holds(f, c->frameBytes, near)) << step;
        expected = (near + 1) % nt;
        break;
      }
      case 2: {
        uint8_t* f = c->pullMutAt(near, &got);
        ASSERT_EQ(got, near);
        ASSERT_TRUE(holds(f, c->frameBytes, near)) << step;
        // 255 is no frame's byte in a 37-frame loop, so a later holds check would fail if this
        // buffer came back as a decoded frame.
        std::memset(f, 0xFF, c->frameBytes);
        expected = (near + 1) % nt;
        break;
      }
      case 3:
        c->seek(near);
        expected = near;
        break;
      default:
        ASSERT_EQ(c->pull(out.data()), expected);
        ASSERT_TRUE(holds(out.data(), out.size(), expected)) << step;
        expected = (expected + 1) % nt;
        break;
    }
  }
  done = true;
  watcher.join();
}

TEST(DriverCursor, DestructionWaitsForASourceSeekInProgress) {
  auto s = std::make_shared<Script>();
  s->blockSeeks = true;
  s->seekTime = 100ms;
  auto c = cursor(s, 100, 2, 11);
  // seek only hands over the request: it returns while the source is held at the gate, otherwise
  // opener would never be started.
  c->seek(60);
  std::thread opener([&] {
    s->seekGate.awaitEntered();
    s->seekGate.release();
  });
  s->seekGate.awaitEntered();
  opener.join();
  // The gate is open but the source still sleeps for 100 ms. If reset returned before that seek
  // ended, seekDone would still be false.
  c.reset();
  EXPECT_TRUE(s->seekDone);
}

}  // namespace
