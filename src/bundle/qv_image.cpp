// Image files through stb: decoding to RGB24 and PNG writing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <stdexcept>

#include "qv/qv_driver.h"

namespace qv {

// Wraps stb to decode an image file into packed RGB24 and to write such pixels as PNG. Both
// functions turn stb's failure result into an exception that names the path.
std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  int channels = 0;
  // The final 3 makes stb deliver three channels whatever the file holds, so the copy below can
  // rely on w * h * 3 bytes; channels receives the file's own count.
  stbi_uc* pixels = stbi_load(path.c_str(), w, h, &channels, 3);
  if (!pixels) throw std::runtime_error("decode failed: " + path);
  std::vector<uint8_t> rgb(pixels, pixels + static_cast<size_t>(*w) * static_cast<size_t>(*h) * 3);
  stbi_image_free(pixels);
  return rgb;
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  // The last argument is the row stride in bytes: rows must be packed without padding.
  if (!stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3)) throw std::runtime_error("png write failed: " + path);
}

}  // namespace qv
