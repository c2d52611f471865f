// Scripted parts for utterance sessions: an audio stream, renderers and a paste that write what they
// were given into the frames, so a pulled frame tells its source index, crop and keypoints.
#ifndef QV_TESTS_SESSION_UTT_FAKES_H
#define QV_TESTS_SESSION_UTT_FAKES_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_utt.h"
#include "session/qv_utt_session.h"

namespace qv::test {

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How the scripted stream behaves; shared between the test and the stream (which lives on the
// session's threads).
struct StreamScript {
  int lag = 0;                     // rows held back until the finish
  int step = 0;                    // new rows made ready per avail (0: all at once)
  bool refuseAfterFinish = false;  // pushes after the finish are dropped, as the audio-to-motion stream does
  bool dryAfterFinish = false;     // after the finish: nothing ready and no total (a failed stream)
  int callDelayMs = 0;             // every avail takes this long
  int loadDelayMs = 0;             // opening the stream takes this long
  bool loadFails = false;
  std::atomic<int> opened{0}, destroyed{0}, resets{0};
  std::mutex mu;
  std::vector<float> samples;  // everything pushed, in order
  std::vector<float> mouth;    // when set (63 floats), added to every pulled keypoint frame

  // While held, every avail waits until the test releases the stream: rows then come when the test
  // says, not when the scheduler happens to run the dispatch thread.
  bool held = false;
  bool loadHeld = false;  // the same for opening the stream
  std::atomic<int> loadsStarted{0};
  std::condition_variable released;
  void release() {
    {
      std::lock_guard<std::mutex> g(mu);
      held = loadHeld = false;
    }
    released.notify_all();
  }
  void waitRelease(const bool& flag) {
    std::unique_lock<std::mutex> lk(mu);
    released.wait(lk, [&] { return !flag; });
  }
};

class FakeStream final : public qv::utt::AudioStream {
 public:
  FakeStream(std::shared_ptr<StreamScript> s, int NT) : s_(std::move(s)), NT_(NT) {}
  ~FakeStream() override { ++s_->destroyed; }
  void reset(int32_t start, int32_t, int32_t) override {
    ++s_->resets;
    start_ = start;
    samples_ = 0;
    finished_ = false;
    ready_ = pulled_ = 0;
  }
  void setEager(int32_t) override {}
  void push(const float* x, int32_t n) override {
    if (finished_ && s_->refuseAfterFinish) return;
    samples_ += n;
    std::lock_guard<std::mutex> g(s_->mu);
    s_->samples.insert(s_->samples.end(), x, x + n);
  }
  void finish() override { finished_ = true; }
  int32_t avail() override {
    if (s_->callDelayMs) sleepMs(s_->callDelayMs);
    s_->waitRelease(s_->held);
    if (finished_ && s_->dryAfterFinish) return 0;
    const int frames = finished_ ? (samples_ + 639) / 640 : std::max(samples_ / 640 - s_->lag, 0);
    ready_ = s_->step > 0 ? std::min(ready_ + s_->step, frames) : frames;
    ready_ = std::max(ready_, pulled_);
    return ready_ - pulled_;
  }
  int32_t pull(int32_t* si, float* xs, float* xd, int32_t n) override {
    const int m = std::min(n, ready_ - pulled_);
    std::vector<float> mouth;  // the test changes it between utterances, under the lock
    {
      std::lock_guard<std::mutex> g(s_->mu);
      mouth = s_->mouth;
    }
    for (int i = 0; i < m; ++i, ++pulled_) {
      const int idx = (start_ + pulled_) % NT_;
      si[i] = idx;
      for (int j = 0; j < kKpFloats; ++j) {
        const float base = mouth.empty() ? 0.f : mouth[j];
        xs[i * kKpFloats + j] = base + targetValue(idx, j);
        xd[i * kKpFloats + j] = base + targetValue(idx, j) + 0.001f * static_cast<float>(pulled_ + 1) * static_cast<float>(j % 5 + 1);
      }
    }
    return m;
  }
  int32_t total() override {
    if (finished_ && s_->dryAfterFinish) return -1;
    return finished_ ? (samples_ + 639) / 640 : -1;
  }
  static float targetValue(int idx, int j) { return 0.01f * static_cast<float>(idx) - 0.002f * static_cast<float>(j); }

 private:
  std::shared_ptr<StreamScript> s_;
  int NT_;
  int start_ = 0, samples_ = 0, ready_ = 0, pulled_ = 0;
  bool finished_ = false;
};

struct RenderScript {
  std::atomic<int> calls{0}, batchCalls{0};
  std::atomic<int> failSrc{-1};    // renders of this source index throw
  std::atomic<bool> failAll{false};
  int delayMs = 0;
};

// A crop carries its driven keypoints in its first 63 floats and its source index in the 64th.
class FakeRenderer final : public qv::utt::CropRenderer {
 public:
  FakeRenderer(std::shared_ptr<RenderScript> s, int batch, int crop, std::string ep = "fake")
      : s_(std::move(s)), batch_(batch), crop_(crop), ep_(std::move(ep)) {
    out_.resize(static_cast<size_t>(batch) * 3 * crop * crop);
  }
  int32_t batch() const override { return batch_; }
  std::string ep() const override { return ep_; }
  const float* render(const int32_t* si, const float*, const float* xd, int32_t n) override {
    ++s_->calls;
    if (n > 1) ++s_->batchCalls;
    if (s_->delayMs) sleepMs(s_->delayMs);
    if (n < 1 || n > batch_) throw std::runtime_error("render: bad n");
    if (s_->failAll) throw std::runtime_error("boom");
    const size_t cf = static_cast<size_t>(3) * crop_ * crop_;
    for (int i = 0; i < n; ++i) {
      if (si[i] == s_->failSrc) throw std::runtime_error("boom");
      std::memcpy(out_.data() + i * cf, xd + i * kKpFloats, sizeof(float) * kKpFloats);
      out_[i * cf + kKpFloats] = static_cast<float>(si[i]);
    }
    return out_.data();
  }

 private:
  std::shared_ptr<RenderScript> s_;
  int batch_, crop_;
  std::string ep_;
  std::vector<float> out_;
};

struct PasteScript {
  std::atomic<int> failSrc{-1};
};

// Frame bytes: the source index (4 bytes), 1 when a crop was pasted, then the crop's first 64 floats
// and the sum of the rest of it (what the renderer left zero, the teeth stage may have written).
class FakePaster final : public qv::utt::SlotPaster {
 public:
  FakePaster(std::shared_ptr<PasteScript> s, int crop) : s_(std::move(s)), floats_(3 * crop * crop) {}
  void pasteSlot(int32_t src, const float* crop, uint8_t* rgb) override {
    if (src == s_->failSrc) throw std::runtime_error("decode failed");
    std::memcpy(rgb, &src, 4);
    rgb[4] = crop ? 1 : 0;
    if (!crop) return;
    std::memcpy(rgb + 8, crop, sizeof(float) * (kKpFloats + 1));
    float rest = 0.f;
    for (size_t i = kKpFloats + 1; i < floats_; ++i) rest += crop[i];
    std::memcpy(rgb + 8 + sizeof(float) * (kKpFloats + 1), &rest, sizeof rest);
  }

 private:
  std::shared_ptr<PasteScript> s_;
  size_t floats_;
};

struct FakeClock {
  std::atomic<double> ms{1000.0};
};

// A pulled frame as the fakes wrote it.
struct Pulled {
  qv_utt_frame_info info{};
  int32_t src = -1;
  bool hasCrop = false;
  float kp[kKpFloats] = {};
  float rest = 0.f;  // sum of the crop beyond its first 64 floats
};

constexpr int kNT = 7, kW = 16, kH = 8, kCrop = 8;
constexpr size_t kFrameBytes = static_cast<size_t>(kW) * kH * 3;

struct Rig {
  std::shared_ptr<StreamScript> stream = std::make_shared<StreamScript>();
  std::shared_ptr<RenderScript> render = std::make_shared<RenderScript>();
  std::shared_ptr<PasteScript> paste = std::make_shared<PasteScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  int steadyBatch = 0;  // 0: no steady renderer
  std::string frameEp = "fake", steadyEp = "fake";
  bool targets = true;
  bool fakeClock = false;
  int crop = kCrop;
  int nt = kNT;
  qv::utt::Config cfg;

  Rig() {
    cfg.motionDir = "fake";
    cfg.steadyKey = "b24_fp32";
    cfg.endGapMs = -1.0;  // tests end utterances explicitly unless they say otherwise
    cfg.rampEnd = 3;
    cfg.rampInterrupt = 2;
  }

  qv_utt* make() {
    qv::utt::Parts b;
    b.NT = nt;
    b.W = kW;
    b.H = kH;
    b.crop = crop;
    if (targets)
      for (int i = 0; i < nt; ++i)
        for (int j = 0; j < kKpFloats; ++j)
          b.targets.push_back(FakeStream::targetValue(i, j) + (stream->mouth.empty() ? 0.f : stream->mouth[j]));
    b.renderer = std::make_unique<FakeRenderer>(render, 1, crop, frameEp);
    b.paster = std::make_unique<FakePaster>(paste, crop);
    auto st = stream;
    const int frames = nt;
    b.openStream = [st, frames](std::string* err) -> std::unique_ptr<qv::utt::AudioStream> {
      ++st->loadsStarted;
      st->waitRelease(st->loadHeld);
      if (st->loadDelayMs) sleepMs(st->loadDelayMs);
      if (st->loadFails) {
        *err = "stream: no models here";
        return nullptr;
      }
      ++st->opened;
      return std::make_unique<FakeStream>(st, frames);
    };
    if (steadyBatch > 0) {
      auto rs = render;
      const int sb = steadyBatch, side = crop;
      const std::string ep = steadyEp;
      b.openSteady = [rs, sb, ep, side]() -> std::unique_ptr<qv::utt::CropRenderer> {
        return std::make_unique<FakeRenderer>(rs, sb, side, ep);
      };
    }
    b.warmUp = true;
    b.warmKp.assign(kKpFloats, 0.0f);
    if (fakeClock) {
      auto c = clock;
      b.clockMs = [c] { return c->ms.load(); };
    }
    return new qv_utt(std::move(b), cfg);
  }
};

inline bool waitReady(qv_utt* s, int timeoutMs = 10000) {
  for (int t = 0; t < timeoutMs; ++t) {
    if (qv_utt_ready(s) == 1) return true;
    sleepMs(1);
  }
  return false;
}

// Pulls one frame, waiting up to timeoutMs for it.
inline bool pullOne(qv_utt* s, Pulled* p, int timeoutMs = 10000) {
  std::vector<uint8_t> rgb(kFrameBytes);
  for (int t = 0; t < timeoutMs * 10; ++t) {
    if (qv_utt_pull_frame(s, rgb.data(), rgb.size(), &p->info) == 1) {
      std::memcpy(&p->src, rgb.data(), 4);
      p->hasCrop = rgb[4] != 0;
      if (p->hasCrop) {
        std::memcpy(p->kp, rgb.data() + 8, sizeof(p->kp));
        std::memcpy(&p->rest, rgb.data() + 8 + sizeof(float) * (kKpFloats + 1), sizeof(p->rest));
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// Speech for n frames less a partial tail: ceil(samples / 640) == frames.
inline std::vector<int16_t> speech(int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 640 - 123);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  return pcm;
}

inline void pushChunks(qv_utt* s, const std::vector<int16_t>& pcm, int chunk = 320, int pauseMs = 0) {
  for (size_t o = 0; o < pcm.size(); o += chunk) {
    const int n = static_cast<int>(std::min<size_t>(chunk, pcm.size() - o));
    ASSERT_EQ(qv_utt_push_audio(s, pcm.data() + o, n), 1);
    if (pauseMs) sleepMs(pauseMs);
  }
}

}  // namespace qv::test

#endif
