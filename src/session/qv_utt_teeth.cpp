// The teeth stage: every rendered crop goes through the attached streaming borrow before it is pasted,
// and comes out one frame later with its mouth refined. Inline on the run thread, or on the teeth
// thread between the run and paste threads when paste is pipelined. A frame is never delivered
// unrefined: after a skip or a failure no frame of that utterance goes out, and the run thread drops
// the rest of it.
#include <chrono>
#include <exception>
#include <stdexcept>

#include "qv/qv_tessera_records.h"
#include "session/qv_utt_session.h"
#include "tessera/qv_tessera_alloc.h"

using qv::tessera::FrameResult;
using qv::utt::FrameTag;
using qv::utt::ofFailedUtterance;

namespace {

constexpr size_t kTeethQueue = 2;

void flushQuietly(qv::tessera::StreamBorrow& b) {
  FrameResult r;
  try {
    b.flush(&r);
  } catch (...) {
  }
}

}  // namespace

void qv_utt::attachTeeth(const TeethAttach& a) {
  using namespace qv::tessera;
  const GeometryStamp stamp = GeometryStamp::fromArray(a.stamp);
  stamp.validate();
  if (stamp.canvas_w != parts_.crop || stamp.canvas_h != parts_.crop)
    throw std::invalid_argument("bank canvas " + std::to_string(stamp.canvas_w) + "x" + std::to_string(stamp.canvas_h) +
                                " != this bundle's render crop " + std::to_string(parts_.crop));
  BankData bank;
  const size_t patchBytes = static_cast<size_t>(a.n) * stamp.storedH() * stamp.storedW() * 3;
  detail::allocating("the bank patches", patchBytes, [&] { bank.patches.assign(a.patches, a.patches + patchBytes); });
  bank.cent.assign(a.cent, a.cent + 2 * static_cast<size_t>(a.n));
  bank.c_canon[0] = a.c_canon[0];
  bank.c_canon[1] = a.c_canon[1];
  bank.aperture.assign(a.aperture, a.aperture + a.n);
  bank.stamp = stamp;
  bank.n = a.n;
  const ServeConfig cfg = ServeConfig::fromHeadMemberJson(a.head_json);
  const HeadWeights head = loadHeadPt(std::vector<uint8_t>(a.head, a.head + std::max(0, a.head_len)));
  if (parts_.targets.size() != static_cast<size_t>(parts_.NT) * qv::kKpFloats)
    throw std::invalid_argument(
        "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified — "
        "refusing to arm the borrow against the manifest's compose-field geometry");
  std::string chosen;
  const UnifiedPi pi = UnifiedPi::corpusFromManifestJson(a.manifest_json, stamp.canvas_w, parts_.targets.data(),
                                                         parts_.NT, bank.c_canon, &chosen);
  armTeeth(std::make_shared<StreamBorrow>(bank, head, cfg, pi, parts_.lipTemplate), chosen);
}

void qv_utt::armTeeth(std::shared_ptr<qv::tessera::StreamBorrow> borrow, const std::string& geometry) {
  std::shared_ptr<qv::tessera::StreamBorrow> previous;  // released after the lock, unless the stage still uses it
  {
    std::lock_guard<std::mutex> g(mu_);
    previous = std::move(teeth_.borrow);
    teeth_.borrow = std::move(borrow);
    ++teeth_.epoch;
    teeth_.geometry = geometry;
    teeth_.failed = false;
    teeth_.reason.clear();
    teeth_.windows = teeth_.skipped = teeth_.statFrames = 0;
    teeth_.statSumMean = teeth_.statMax = 0.0;
    if (cfg_.pipeline && !teethThread_.joinable()) teethThread_ = std::thread([this] { tessLoop(); });
  }
}

int32_t qv_utt::teethStats(uint64_t* windows, uint64_t* skipped, std::string* reason) {
  std::lock_guard<std::mutex> g(mu_);
  if (windows) *windows = teeth_.windows;
  if (skipped) *skipped = teeth_.skipped;
  *reason = teeth_.reason;
  if (!teeth_.borrow) return 0;
  return teeth_.failed ? -1 : 1;
}

int32_t qv_utt::teethSynth(double* mean, double* max, uint64_t* frames) {
  std::lock_guard<std::mutex> g(mu_);
  if (!teeth_.borrow || teeth_.statFrames == 0) return 0;
  if (mean) *mean = teeth_.statSumMean / static_cast<double>(teeth_.statFrames);
  if (max) *max = teeth_.statMax;
  if (frames) *frames = teeth_.statFrames;
  return 1;
}

int32_t qv_utt::teethGeometry(std::string* text) {
  std::lock_guard<std::mutex> g(mu_);
  *text = teeth_.borrow ? teeth_.geometry : std::string();
  return teeth_.borrow ? 1 : 0;
}

void qv_utt::tessSync() {
  if (stage_.epoch == teeth_.epoch) return;
  stage_.restart = stage_.borrow == teeth_.borrow && stage_.borrow != nullptr;
  stage_.borrow = teeth_.borrow;
  stage_.epoch = teeth_.epoch;
  stage_.held = false;
}

void qv_utt::tessRestart(uint64_t gen) {
  if (stage_.restart || stage_.gen != gen) {
    stage_.held = false;
    if (stage_.borrow) flushQuietly(*stage_.borrow);
    stage_.restart = false;
  }
  stage_.gen = gen;
}

void qv_utt::tessFail(const std::string& text, bool skip, uint64_t utt) {
  const std::string ep = parts_.renderer ? parts_.renderer->ep() : "unknown";
  {
    // The flag and the render status change together: a host that sees the one sees the other.
    std::lock_guard<std::mutex> g(mu_);
    if (stage_.epoch != teeth_.epoch) return;  // a new attach has replaced this borrow's state
    if (skip) ++teeth_.skipped;
    teeth_.reason = text;
    teeth_.failed = true;
    teeth_.failedUtt = stage_.failedUtt = utt;
    noteRenderFailLocked(ep, "teeth", text.c_str(), false);
  }
  cv_.notify_all();  // the run thread drops the utterance when it is the one in hand
}

void qv_utt::tessHold(std::vector<float>&& crop, const FrameTag& tag, uint64_t gen, double t0) {
  stage_.crop = std::move(crop);
  stage_.tag = tag;
  stage_.heldGen = gen;
  stage_.heldT0 = t0;
  stage_.held = true;
}

bool qv_utt::tessEmitHeld(const FrameResult& r) {
  if (!stage_.held) return true;
  stage_.held = false;
  if (ofFailedUtterance(stage_.tag.utt, stage_.failedUtt)) return true;  // nothing to deliver
  if (r.skipped) {
    tessFail(r.reason, true, stage_.tag.utt);
    return false;
  }
  qv::tessera::StreamBorrow& b = *stage_.borrow;
  try {
    b.writeWindowDelta(stage_.crop.data(), parts_.crop, r, b.teeth.stamp);
    std::lock_guard<std::mutex> g(mu_);
    if (stage_.epoch == teeth_.epoch) {
      ++teeth_.windows;
      teeth_.statFrames = b.teeth.stat_frames;
      teeth_.statSumMean = b.teeth.stat_sum_mean;
      teeth_.statMax = b.teeth.stat_max;
    }
  } catch (const std::exception& e) {
    tessFail(e.what(), false, stage_.tag.utt);
    return false;
  }
  if (cfg_.pipeline) return handOver(pasteQ_, qv::utt::OutputRing::kSlots, pasteCv_, stage_.crop.data(), stage_.tag,
                                     stage_.heldGen, stage_.heldT0, nullptr);
  return enqueueRaw(stage_.crop.data(), stage_.tag, nullptr);
}

bool qv_utt::tessDrain() {
  if (!stage_.borrow || !stage_.held) return true;
  FrameResult r;
  bool got;
  try {
    got = stage_.borrow->flush(&r);
  } catch (const std::exception& e) {
    stage_.held = false;
    tessFail(e.what(), false, stage_.tag.utt);
    return false;
  }
  if (!got) {
    // Both modes refuse here: the held crop has no refined window to go out with.
    stage_.held = false;
    tessFail("flush: the pass held no pending frame while a crop was held — refusing to deliver it uncomposed", false,
             stage_.tag.utt);
    return false;
  }
  return tessEmitHeld(r);
}

// Push the crop, emit the frame held before it with the result, hold the crop. False when the borrow
// refused the crop; the fate of the frame before it is that frame's utterance's.
bool qv_utt::tessPush(std::vector<float>&& crop, const FrameTag& tag, uint64_t gen, double t0) {
  FrameResult r;
  bool got;
  try {
    got = stage_.borrow->push(crop.data(), tag.kp, &r);
  } catch (const std::exception& e) {
    tessFail(e.what(), false, tag.utt);
    tessHold(std::move(crop), tag, gen, t0);
    return false;
  }
  if (got) tessEmitHeld(r);
  tessHold(std::move(crop), tag, gen, t0);
  return true;
}

bool qv_utt::enqueueTeeth(const float* crop, const FrameTag& tag, double* time) {
  bool armed, refused;
  {
    std::lock_guard<std::mutex> g(mu_);
    armed = teeth_.borrow != nullptr;
    refused = ofFailedUtterance(tag.utt, teeth_.failedUtt);
    if (!cfg_.pipeline) tessSync();
  }
  if (!armed) return enqueueRaw(crop, tag, time);
  if (refused) return false;  // the run thread drops the utterance at its next pass
  if (cfg_.pipeline) return handOver(teethQ_, kTeethQueue, teethCv_, crop, tag, synced_, now(), time);
  tessRestart(synced_);
  if (!crop) return tessDrain() && enqueueRaw(nullptr, tag, time);
  const double t0 = now();
  const bool kept = tessPush(std::vector<float>(crop, crop + cropFloats()), tag, synced_, 0.0);
  if (time) *time += now() - t0;
  return kept;
}

void qv_utt::tessLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    teethCv_.wait(lk, [&] { return teethStop_ || stop_ || !teethQ_.empty(); });
    if (teethStop_ || stop_) return;
    PasteJob job = std::move(teethQ_.front());
    teethQ_.pop_front();
    cv_.notify_all();
    if (job.gen != generation_) continue;
    tessSync();
    const bool refused = ofFailedUtterance(job.tag.utt, teeth_.failedUtt);
    lk.unlock();
    tessRestart(job.gen);
    if (stage_.borrow && !refused) {
      const double t0 = now();
      if (job.has_crop) {
        tessPush(std::move(job.crop), job.tag, job.gen, job.t0);
      } else if (tessDrain()) {
        handOver(pasteQ_, qv::utt::OutputRing::kSlots, pasteCv_, nullptr, job.tag, job.gen, job.t0, nullptr);
      }
      lk.lock();
      stageBSum_ += now() - t0;
    } else {
      lk.lock();
    }
    ++jobsB_;
    cv_.notify_all();
  }
}

void qv_utt::tessDropHeld() {
  // An interrupt: the held frame belongs to the old generation; the borrow starts over.
  if (cfg_.pipeline) return;  // the teeth thread notices the new generation at its next job
  {
    std::lock_guard<std::mutex> g(mu_);
    tessSync();
  }
  stage_.restart = stage_.borrow != nullptr;
  tessRestart(synced_);
}
