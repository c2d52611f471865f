// Driver video (C++): frame sources, the background-decoded cursor over them, image files.
//
//   #include <qv/qv_driver.h>
//
//   void frames(const qv::Manifest& manifest, int si) {
//     auto cur = qv::DriverCursor::open(manifest, 2, 11);     // JPEG directory or MP4 member
//     std::vector<uint8_t> rgb(cur->frameBytes);
//     cur->pullAt(si, rgb.data());                            // frame si, W x H x 3 bytes
//     auto prior = qv::DriverCursor::openPrior(manifest, 2, 11);
//     int got;
//     const uint8_t* p = prior->pullAt(si, &got);             // planar binary16 R, G, B planes
//   }
//
// Every failure is a std::runtime_error carrying the exact refusal text.
#ifndef QV_DRIVER_H
#define QV_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_simd.h"

namespace qv {

struct Manifest;

namespace driver {

// Frames of one video, one after the other, each written whole into a caller buffer. Played by one
// thread at a time; it never loops by itself.
class QV_API Source {
 public:
  virtual ~Source();
  virtual int32_t NT() const = 0;
  virtual int32_t W() const = 0;
  virtual int32_t H() const = 0;
  // Bytes written by next: W x H x 3 (RGB24) unless the source writes another layout.
  virtual size_t frameBytes() const;
  // Writes the next frame into out and advances; false when there is none. Throws on a fault.
  virtual bool next(uint8_t* out) = 0;
  virtual void rewind() = 0;
  // The next next returns frame i; throws outside [0, NT).
  virtual void seek(int i) = 0;
  virtual std::string name() const = 0;
  // Memory the source keeps for decoding, an estimate for reports.
  virtual size_t residentBytes() const = 0;
};

// Frames dir/frame_000000.jpg, dir/frame_000001.jpg, ... of W x H; nothing is read until the first next.
QV_API std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H);
// An MP4 (4:2:0) member as RGB24 frames; opened at once, so its refusals are thrown here.
QV_API std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H);
// An HEVC 4:4:4 member as three binary16 planes R, G, B of crop x crop; opened at once.
QV_API std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop);

}  // namespace driver

// Random access by source-frame index to a forward-only video: a decode thread fills a ring of frames
// ahead of the reader and keeps some behind it. The video loops: frame 0 follows frame NT - 1.
// Pointers returned by the pulls stay valid until the caller's next pull or seek on the cursor.
class QV_API DriverCursor {
 public:
  struct Impl;

  // Takes the source and starts decoding frame 0 at once.
  DriverCursor(std::unique_ptr<driver::Source> src, int ahead, int history);
  // Stops and joins the decode thread; no other thread may be inside a call on the cursor.
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  // The bundle's driver video (JPEG frame directory or MP4 member) as RGB24 frames.
  static std::unique_ptr<DriverCursor> open(const Manifest& m, int ahead, int history);
  // The bundle's HEVC 4:4:4 warp prior as planar binary16 frames of crop x crop.
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& m, int ahead, int history);
  static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> src, int ahead, int history);

  // Copies frame si (frameBytes bytes) into out; returns si.
  int pullAt(int si, uint8_t* out);
  // Frame si inside the ring, read-only; *got receives si.
  const uint8_t* pullAt(int si, int* got);
  // Frame si inside the ring, writable in place; that copy is never handed out again.
  uint8_t* pullMutAt(int si, int* got);
  // The next frame in sequence: copied, read-only in the ring, writable in the ring.
  int pull(uint8_t* out);
  const uint8_t* pull(int* got);
  uint8_t* pullMut(int* got);
  // Makes si the frame the next pull returns, without waiting for it.
  void seek(int si);

  int position() const;
  uint64_t seeks() const;
  size_t residentBytes() const;

 private:
  std::unique_ptr<Impl> impl;

 public:
  int32_t NT = 0;
  int32_t W = 0;
  int32_t H = 0;
  size_t frameBytes = 0;
  std::string name;
};

// An image file decoded to RGB24 (grey and alpha images expanded); width and height through w and h.
QV_API std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);
// Writes w x h RGB24 pixels (stride w x 3) as a PNG file.
QV_API void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

// "libavcodec " + the built-against version + " / " + libavcodec's configuration text.
QV_API std::string movieDecoderBuild();

// Float to binary16, round to nearest even; infinities and NaNs give an infinity of their sign.
QV_API uint16_t f32ToF16(float x);

namespace simd {

// One 4:2:0 row to RGB24 (BT.601 limited range): pixel x takes chroma u[(x >> 1) * step] and
// v[(x >> 1) * step]; step 1 for planar U and V, 2 for interleaved (v = u + 1). Writes width x 3 bytes
// and reads nothing past the row.
QV_API void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step,
                             uint8_t* out);
QV_SIMD_DECLARE_LEVELS(void, Yuv420RowToRgb24, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                       int step, uint8_t* out)

}  // namespace simd
}  // namespace qv

#endif
