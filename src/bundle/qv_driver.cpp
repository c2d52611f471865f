// The driver cursor: a decode thread filling a ring of frames from one source, served by index. Also
// the source interface and the opening of a bundle's videos.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bundle/qv_jpg_dir_source.h"
#include "bundle/qv_manifest_names.h"
#include "bundle/qv_member_files.h"
#include "qv/qv_bundle.h"
#include "qv/qv_driver.h"

namespace qv {
namespace driver {

Source::~Source() = default;

// Default for packed 8-bit RGB, three bytes per pixel; a source with another layout overrides it.
size_t Source::frameBytes() const {
  return static_cast<size_t>(W()) * static_cast<size_t>(H()) * 3;
}

}  // namespace driver

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The state shared by callers and the decode thread. Ring positions are running counts that are
// never wrapped themselves; a count k lives in slot k % slots. The thread decodes into slot
// writeIdx % slots without the lock and publishes it by advancing writeIdx.
struct DriverCursor::Impl {
  Impl(std::unique_ptr<driver::Source> source, int lookAhead, int keep);
  ~Impl();

  void run();
  void fail(const std::string& text);
  void seekTo(int i);
  uint8_t* take(int* got, bool mut);

  // Once the thread runs, only it moves the source through next, seek and rewind.
  std::unique_ptr<driver::Source> src;
  int32_t NT, W, H;
  size_t frameBytes;
  int32_t ahead, history, slots;
  std::vector<std::vector<uint8_t>> buffers;
  // Frame index held by each slot, -1 when the slot holds nothing that may be served.
  std::vector<int32_t> tags;
  mutable std::mutex stateLock;
  // Held across a whole seekTo and take pair, so no other caller can move readIdx in between. It
  // is taken before stateLock.
  std::mutex callLock;
  std::condition_variable workCv;
  std::condition_variable readyCv;
  // Counts from readIdx up to writeIdx - 1 are decoded and unread. keepFrom is the lowest count a
  // backward seek may reuse.
  uint64_t readIdx = 0, writeIdx = 0, keepFrom = 0;
  // True while the decode thread is writing a slot without holding stateLock.
  bool busy = false;
  // Frame index the next decode will carry, already wrapped to 0 after NT - 1.
  int32_t nextTag = 0;
  int32_t position = 0;
  // Source position, touched by the decode thread alone. Unlike nextTag it can rest at NT, which
  // is what triggers the rewind.
  int32_t srcPos = 0;
  int32_t seekReq = -1;
  // Raised by each seek that needs the source, so a decode already under way can tell that its
  // frame is no longer wanted.
  uint64_t epoch = 0;
  bool stop = false;
  std::string error;
  uint64_t seeks = 0;
  std::thread thread;
};

namespace {

// ahead + history + 1 ring slots, refused when the count cannot be indexed or its bytes addressed.
int32_t ringSlots(int32_t ahead, int32_t history, size_t frameBytes) {
  // The sum is formed in 64 bits, since two large int32_t values would overflow before the check.
  const int64_t slots = int64_t{ahead} + int64_t{history} + 1;
  if (slots > std::numeric_limits<int32_t>::max() ||
      (frameBytes != 0 && static_cast<uint64_t>(slots) > std::numeric_limits<size_t>::max() / frameBytes))
    throw std::runtime_error("qv_driver: look-ahead " + std::to_string(ahead) + " and history " +
                             std::to_string(history) + " make a ring too large to address \xE2\x80\x94 refusing");
  return static_cast<int32_t>(slots);
}

}  // namespace

// Members initialise in declaration order: src is filled before its size is read, and slots comes
// after the three values it is computed from.
DriverCursor::Impl::Impl(std::unique_ptr<driver::Source> source, int lookAhead, int keep)
    : src(std::move(source)),
      NT(src->NT()),
      W(src->W()),
      H(src->H()),
      frameBytes(src->frameBytes()),
      ahead(std::max(lookAhead, 1)),
      history(std::max(keep, 0)),
      slots(ringSlots(ahead, history, frameBytes)) {
  // Frame indices advance modulo NT: an empty loop has no next frame.
  if (NT < 1)
    throw std::runtime_error("qv_driver: " + src->name() + " has NT=" + std::to_string(NT) +
                             " \xE2\x80\x94 a cursor needs at least one frame per loop, refusing");
  buffers.assign(static_cast<size_t>(slots), std::vector<uint8_t>(frameBytes));
  tags.assign(static_cast<size_t>(slots), -1);
  // Started last because run uses buffers and tags at once, and because a throw above then leaves
  // no thread to join.
  thread = std::thread([this] { run(); });
}

DriverCursor::Impl::~Impl() {
  {
    // Setting stop under the lock keeps the thread from missing it between testing its wait
    // condition and going to sleep. The join then waits for a decode in progress.
    std::lock_guard<std::mutex> lk(stateLock);
    stop = true;
  }
  workCv.notify_all();
  readyCv.notify_all();
  thread.join();
}

void DriverCursor::Impl::fail(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(stateLock);
    // The first error is kept and never cleared, so later seekTo calls within range and every take
    // throw it.
    if (error.empty()) error = text;
  }
  readyCv.notify_all();
}

void DriverCursor::Impl::run() {
  try {
    std::unique_lock<std::mutex> lk(stateLock);
    for (;;) {
      // A pending seek wakes the thread even when the look-ahead is full. With ahead 4, decoding
      // pauses once four frames are unread.
      workCv.wait(lk, [this] { return stop || seekReq >= 0 || writeIdx - readIdx < static_cast<uint64_t>(ahead); });
      if (stop) return;
      if (seekReq >= 0) {
        const int32_t s = seekReq;
        // nextTag changes in the same locked section that clears seekReq, so seekTo still sees the
        // right upcoming frame while the source seeks unlocked.
        nextTag = s;
        seekReq = -1;
        lk.unlock();
        try {
          src->seek(s);
        } catch (const std::exception& e) {
          fail(std::string("qv_driver: seek failed: ") + e.what());
          return;
        }
        srcPos = s;
        lk.lock();
        continue;
      }
      // Target and epoch are captured before unlocking; a seek made during the decode changes
      // epoch but not these copies.
      const uint64_t e = epoch;
      const int32_t t = nextTag;
      const size_t b = writeIdx % static_cast<uint64_t>(slots);
      busy = true;
      lk.unlock();
      // The rewind waits until a frame past the end is wanted. With NT 3 the tags run 0, 1, 2, 0,
      // and the rewind comes just before the second 0.
      if (srcPos == NT) {
        src->rewind();
        srcPos = 0;
      }
      // Decoding runs unlocked so callers can take finished frames meanwhile. This slot is free:
      // with fewer than ahead frames unread, its old count is at most readIdx - history - 2, older
      // than the last taken frame and its history.
      if (!src->next(buffers[b].data()))
        throw std::runtime_error(src->name() + " ended after " + std::to_string(srcPos) +
                                 " frames, the manifest says NT=" + std::to_string(NT) +
                                 " \xE2\x80\x94 a short driver is a session that stops part way through the loop, "
                                 "refusing");
      ++srcPos;
      lk.lock();
      busy = false;
      if (epoch == e) {
        tags[b] = t;
        ++writeIdx;
        nextTag = (t + 1) % NT;
        readyCv.notify_all();
      } else {
        // The buffer now holds the dropped frame's pixels: its old tag must not find it again.
        tags[b] = -1;
      }
    }
  } catch (const std::exception& e) {
    // Unwinding has already destroyed lk, so fail can take stateLock here.
    fail(std::string("qv_driver: ") + e.what());
  }
}

void DriverCursor::Impl::seekTo(int i) {
  if (i < 0 || i >= NT)
    throw std::runtime_error("qv_driver: seek(" + std::to_string(i) + ") outside [0," + std::to_string(NT) + ")");
  std::lock_guard<std::mutex> lk(stateLock);
  if (!error.empty()) throw std::runtime_error(error);
  position = i;
  const uint64_t n = static_cast<uint64_t>(slots);
  // The frame the next take would yield: the oldest unread one, else the target of a pending seek,
  // else the next to be decoded. Plain forward playback matches it and returns below.
  const int32_t upcoming = readIdx < writeIdx ? tags[readIdx % n] : seekReq >= 0 ? seekReq : nextTag;
  if (upcoming == i) return;
  // With a seek pending, nextTag is about to be replaced, so nothing is reused and the new target
  // simply overwrites the old request.
  if (seekReq < 0) {
    // Oldest count still intact in the ring. With 7 slots and writeIdx 20 that is 13, but while
    // busy it is 14, because counts 13 and 20 share slot 6 and that slot is being overwritten.
    uint64_t lo = writeIdx < n ? 0 : writeIdx - n + (busy ? 1 : 0);
    lo = std::max(lo, keepFrom);
    const uint64_t h = static_cast<uint64_t>(history);
    // Backward reuse stops at the last taken frame and the history before it: readIdx 10 with
    // history 2 gives 7, 8 and 9.
    if (readIdx > h + 1) lo = std::max(lo, readIdx - 1 - h);
    // The scan also covers unread frames, so a short skip forward is served without a source seek.
    for (uint64_t k = lo; k < writeIdx; ++k) {
      if (tags[k % n] == i) {
        readIdx = k;
        workCv.notify_one();
        return;
      }
    }
    // The wanted frame is the one being decoded or next in line: dropping the unread frames is
    // enough, and take waits for it.
    if (nextTag == i) {
      readIdx = writeIdx;
      workCv.notify_one();
      return;
    }
  }
  // No reuse is possible. The new epoch discards any decode under way, and moving readIdx to
  // writeIdx drops every unread frame, so take blocks until the target is published.
  ++epoch;
  ++seeks;
  readIdx = writeIdx;
  seekReq = i;
  workCv.notify_one();
}

// Called with callLock held, after seekTo. It blocks until a frame is ready or an error is set; an
// error is reported even when decoded frames remain.
uint8_t* DriverCursor::Impl::take(int* got, bool mut) {
  std::unique_lock<std::mutex> lk(stateLock);
  for (;;) {
    if (!error.empty()) throw std::runtime_error(error);
    if (readIdx < writeIdx) break;
    readyCv.wait(lk);
  }
  const uint64_t k = readIdx;
  const size_t b = k % static_cast<uint64_t>(slots);
  readIdx = k + 1;
  // The caller may write into these pixels, so neither this frame nor any earlier one may be found
  // again by seekTo; asking for it again decodes it afresh.
  if (mut) keepFrom = k + 1;
  workCv.notify_one();
  *got = tags[b];
  position = (tags[b] + 1) % NT;
  // The pointer stays good after the lock is released, because the decoder cannot reach this slot
  // until a later call moves readIdx.
  return buffers[b].data();
}

// The properties are copied first because src is empty once it has been moved into Impl.
DriverCursor::DriverCursor(std::unique_ptr<driver::Source> src, int ahead, int history) {
  name = src->name();
  NT = src->NT();
  W = src->W();
  H = src->H();
  frameBytes = src->frameBytes();
  impl = std::make_unique<Impl>(std::move(src), ahead, history);
}

DriverCursor::~DriverCursor() = default;

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> src, int ahead, int history) {
  return std::make_unique<DriverCursor>(std::move(src), ahead, history);
}

namespace {

void refuseOtherFrame(int taken, int si) {
  if (taken != si)
    throw std::runtime_error("qv_driver: cursor yielded frame " + std::to_string(taken) + " for si=" +
                             std::to_string(si));
}

}  // namespace

int DriverCursor::pullAt(int si, uint8_t* out) {
  std::lock_guard<std::mutex> call(impl->callLock);
  impl->seekTo(si);
  int got = -1;
  const uint8_t* frame = impl->take(&got, false);
  refuseOtherFrame(got, si);
  // Copied while callLock is held, so no other call can free the slot for decoding halfway
  // through.
  std::memcpy(out, frame, frameBytes);
  return si;
}

// Returns a borrowed pointer into the ring, to be used before the next call on this cursor.
const uint8_t* DriverCursor::pullAt(int si, int* got) {
  std::lock_guard<std::mutex> call(impl->callLock);
  impl->seekTo(si);
  const uint8_t* frame = impl->take(got, false);
  refuseOtherFrame(*got, si);
  return frame;
}

uint8_t* DriverCursor::pullMutAt(int si, int* got) {
  std::lock_guard<std::mutex> call(impl->callLock);
  impl->seekTo(si);
  uint8_t* frame = impl->take(got, true);
  refuseOtherFrame(*got, si);
  return frame;
}

int DriverCursor::pull(uint8_t* out) {
  std::lock_guard<std::mutex> call(impl->callLock);
  // The ring can contain a jump, so the position is applied again. With look-ahead 4 and history
  // 2, suppose frames 0 to 6 are decoded, then seek(10) and a pull, then seek(5): the ring serves
  // 5 and 6, but the next slot holds 10 while position says 7. position() releases stateLock
  // before seekTo takes it.
  impl->seekTo(position());
  int got = -1;
  const uint8_t* frame = impl->take(&got, false);
  std::memcpy(out, frame, frameBytes);
  return got;
}

const uint8_t* DriverCursor::pull(int* got) {
  std::lock_guard<std::mutex> call(impl->callLock);
  impl->seekTo(position());
  return impl->take(got, false);
}

uint8_t* DriverCursor::pullMut(int* got) {
  std::lock_guard<std::mutex> call(impl->callLock);
  impl->seekTo(position());
  return impl->take(got, true);
}

void DriverCursor::seek(int si) {
  std::lock_guard<std::mutex> call(impl->callLock);
  impl->seekTo(si);
}

int DriverCursor::position() const {
  std::lock_guard<std::mutex> lk(impl->stateLock);
  return impl->position;
}

uint64_t DriverCursor::seeks() const {
  std::lock_guard<std::mutex> lk(impl->stateLock);
  return impl->seeks;
}

size_t DriverCursor::residentBytes() const {
  // slots and frameBytes are fixed after construction, so no lock is taken; the source has to
  // answer safely while the thread decodes.
  return static_cast<size_t>(impl->slots) * impl->frameBytes + impl->src->residentBytes();
}

namespace {

// The manifest text read again for the optional member keys; none when it does not open.
std::string manifestTextOrEmpty(const std::string& dir) {
  const std::string path = dir + "/manifest.json";
  if (!opensForReading(path)) return {};
  return readFile(path);
}

// A non-empty string value of key, or the default; refused when it leads outside the bundle.
std::string memberName(const std::string& text, const char* key, const char* fallback) {
  std::optional<std::string> v = manifestString(text, key);
  std::string name = v && !v->empty() ? *v : fallback;
  refuseEscapingName(name, key);
  return name;
}

}  // namespace

std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& m, int ahead, int history) {
  const std::string text = manifestTextOrEmpty(m.dir);
  const std::string dirName = memberName(text, "target_frames", "target_frames");
  const std::string mp4Name = memberName(text, "target_frames_mp4", "target_frames.mp4");
  const std::string frameDir = m.dir + "/" + dirName;
  // Only the last frame's path is tested, so a directory without it counts as not populated and
  // the video member is used instead.
  const bool populated = exists(driver::jpgFramePath(frameDir, m.NT - 1));

  const char* prefer = std::getenv("QV_DRIVER_PREFER_MP4");
  // Only the exact value "1" counts, and only when the video exists; otherwise a populated
  // directory keeps priority.
  const bool preferMp4 = prefer && std::strcmp(prefer, "1") == 0 && exists(resolveMember(m.dir, mp4Name));
  if (preferMp4 && populated)
    std::fprintf(stderr,
                 "[qv-driver] QV_DRIVER_PREFER_MP4=1 \xE2\x80\x94 %s/ is populated and NOT used; %s is the member this "
                 "consumer reads\n",
                 dirName.c_str(), mp4Name.c_str());
  if (!preferMp4 && populated) {
    std::fprintf(stderr, "[qv-driver] %s/ (raw jpg, %d frames) \xE2\x80\x94 read one frame per pull\n",
                 dirName.c_str(), m.NT);
    return over(driver::openJpgDir(frameDir, m.NT, m.W, m.H), ahead, history);
  }

  const std::string mp4Path = resolveMember(m.dir, mp4Name);
  // resolveMember returns a path even when no member opens, hence this separate check.
  if (!exists(mp4Path))
    throw std::runtime_error("this bundle carries neither a populated " + dirName + "/ nor " + mp4Name + " (" +
                             mp4Path +
                             ") \xE2\x80\x94 there is no driver video to play. REFUSING to create a session.");
  std::unique_ptr<driver::Source> src = driver::openMp4(mp4Path, m.NT, m.W, m.H);
  std::fprintf(stderr,
               "[qv-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) \xE2\x80\x94 no frame "
               "of the driver is expanded ahead of the paste\n",
               mp4Name.c_str(), src->name().c_str(), m.NT, m.W, m.H, std::max(ahead, 1), std::max(history, 0));
  return over(std::move(src), ahead, history);
}

// Takes the same route as open, but with a single member and square frames of m.crop on each side.
std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& m, int ahead, int history) {
  const std::string text = manifestTextOrEmpty(m.dir);
  const std::string name = memberName(text, "P_hevc", "P_hevc.mov");
  const std::string path = resolveMember(m.dir, name);
  if (!exists(path))
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + name + " (" + path +
                             ") \xE2\x80\x94 there is no warp prior to play. REFUSING to create a session.");
  std::unique_ptr<driver::Source> src = driver::openPriorHevc(path, m.NT, m.crop);
  std::fprintf(stderr,
               "corvatel: identity source ready \xE2\x80\x94 %d frames %dx%d, played straight from %s (%s); nothing is "
               "unpacked to disk\n",
               m.NT, m.crop, m.crop, name.c_str(), src->name().c_str());
  return over(std::move(src), ahead, history);
}

}  // namespace qv
