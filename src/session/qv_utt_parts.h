// What an utterance session is built from: its settings, the audio stream it drives, the renderers
// it renders on and the paste of a frame. A session on a render context gets the real ones
// (qv_utt_context.cpp); the tests hand in scripted ones.
#ifndef QV_SESSION_UTT_PARTS_H
#define QV_SESSION_UTT_PARTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_utt.h"

namespace qv::utt {

// One audio stream family behind the calls the session makes. Served by one thread at a time.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual void reset(int32_t start, int32_t direction, int32_t wrap) = 0;
  virtual void setEager(int32_t eager) = 0;
  virtual void push(const float* samples, int32_t n) = 0;
  virtual void finish() = 0;
  virtual int32_t avail() = 0;
  virtual int32_t pull(int32_t* si, float* xs, float* xd, int32_t n) = 0;
  virtual int32_t total() = 0;
};

// The a2x stream when kind is 1, else the audio-to-motion stream; null with the family's text in *err.
std::unique_ptr<AudioStream> openAudioStream(int32_t kind, const std::string& dir, int32_t threads,
                                             const std::string& ep, std::string* err);

// Renders face crops: n consecutive planar crops, owned by the renderer until its next render.
class CropRenderer {
 public:
  virtual ~CropRenderer() = default;
  virtual int32_t batch() const = 0;
  virtual std::string ep() const = 0;
  virtual const float* render(const int32_t* si, const float* xs, const float* xd, int32_t n) = 0;
};

// Writes the driver frame of src into rgb and composites the crop when there is one. Throws when the
// frame cannot be made.
class SlotPaster {
 public:
  virtual ~SlotPaster() = default;
  virtual void pasteSlot(int32_t src, const float* crop, uint8_t* rgb) = 0;
};

// The options record and the environment, repaired to the values the session runs with.
struct Config {
  std::string motionDir;
  std::string motionEp;
  std::string steadyKey;
  int32_t threads = 1;
  int32_t kind = 0;  // 1 a2x stream, 0 audio-to-motion stream
  bool pipeline = false;
  int32_t chunk = -1;
  bool hybrid = false;
  double endGapMs = 600.0;  // -1: never
  int32_t rampEnd = 6;
  int32_t rampInterrupt = 4;
};

// Throws "opts.motion_dir required"; every other field takes its default.
Config readConfig(const qv_utt_opts& opts, int32_t ctxThreads);

// Everything a session runs on; the context's (contextParts) or scripted ones.
struct Parts {
  // Held for the session's life and released after everything else: the render context it claims.
  std::shared_ptr<void> claim;
  int32_t NT = 1, W = 1, H = 1, crop = 1;
  std::vector<float> targets;  // NT x 63 target keypoint frames, or empty
  std::string lipTemplate;     // the bundle's lip template text, empty when it has none
  std::unique_ptr<CropRenderer> renderer;
  std::unique_ptr<SlotPaster> paster;
  // Called on the loading thread; openSteady may return null.
  std::function<std::unique_ptr<AudioStream>(std::string* err)> openStream;
  std::function<std::unique_ptr<CropRenderer>()> openSteady;
  bool warmUp = false;  // the drive track has a frame to warm the renderers with
  int32_t warmSi = 0;
  std::vector<float> warmKp;
  std::function<double()> clockMs;  // steady milliseconds; the end gap and push times use it
};

// The parts of a session on a render context: its renderer (built when missing), driver video, paste
// stage and drive track, and the motion directory's stream and target keypoint frames.
Parts contextParts(qv_ctx* ctx, const Config& cfg);

}  // namespace qv::utt

#endif
