// The JPEG frame-directory source: every frame decoded on demand, checked against the manifest's size.
#include "bundle/qv_jpg_dir_source.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qv/qv_driver.h"

namespace qv {
namespace driver {

// Plays a directory of numbered JPEG files as a driver::Source. openJpgDir only stores the
// directory, frame count and size; next then builds a path, decodes it with loadImageRGB and
// copies the pixels out. The index is the only state that changes, and rewind and seek merely set
// it.
std::string jpgFramePath(const std::string& dir, int i) {
  char number[16];
  // Pads to six digits, so 42 gives frame_000042.jpg; a longer number keeps its digits and still
  // fits the buffer.
  std::snprintf(number, sizeof number, "%06d", i);
  return dir + "/frame_" + number + ".jpg";
}

}  // namespace driver

namespace {

class JpgDirSource final : public driver::Source {
 public:
  JpgDirSource(std::string dir, int nt, int w, int h) : directory(std::move(dir)), nt(nt), w(w), h(h) {}

  int32_t NT() const override { return nt; }
  int32_t W() const override { return w; }
  int32_t H() const override { return h; }

  bool next(uint8_t* out) override {
    if (index >= nt) return false;
    const std::string path = driver::jpgFramePath(directory, index);
    int gotW = 0, gotH = 0;
    std::vector<uint8_t> rgb = loadImageRGB(path, &gotW, &gotH);
    if (gotW != w || gotH != h)
      throw std::runtime_error("qv_driver: " + path + " is " + std::to_string(gotW) + "x" + std::to_string(gotH) +
                               ", the manifest says " + std::to_string(w) + "x" + std::to_string(h) +
                               " \xE2\x80\x94 refusing");
    // The copy length comes from frameBytes(), not from the decoded image, so the size check has
    // to come first.
    std::memcpy(out, rgb.data(), frameBytes());
    // Advanced only after a full copy: a frame that threw is tried again by the following call.
    ++index;
    return true;
  }

  void rewind() override { index = 0; }

  void seek(int i) override {
    // The end position nt is refused too; the largest accepted index is nt - 1.
    if (i < 0 || i >= nt) throw std::runtime_error("qv_driver: seek outside the member");
    index = i;
  }

  std::string name() const override { return "jpg/stb"; }
  size_t residentBytes() const override { return 0; }

 private:
  std::string directory;
  int32_t nt, w, h;
  int32_t index = 0;
};

}  // namespace

namespace driver {

std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(dir, NT, W, H);
}

}  // namespace driver
}  // namespace qv
