// Member names (legacy to canonical) and the routines that bring members into memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bundle/qv_member_files.h"
#include "qv/qv_bundle.h"
#include "qv/qv_simd.h"

namespace qv {
namespace {

// Matched on the whole name and before the pattern rules in canonicalMember; a name that is
// neither listed here nor fits a pattern stays as it is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kExact{{
    {"P.f16", "source_frames.f16"},
    {"P_hevc.mov", "source_frames.hevc"},
    {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
    {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
    {"M.f32", "paste_transform.f32"},
    {"mask_512.u8", "paste_mask.u8"},
    {"pooled64.f16", "pooled_features.f16"},
    {"fs_red.f16", "feature_synth.f16"},
    {"xs_target.bin", "target_keypoints.bin"},
}};

std::string canonicalMember(std::string_view name) {
  for (const auto& [legacy, canon] : kExact)
    if (name == legacy) return std::string(canon);

  constexpr std::string_view kModel = "model_b", kOnnx = ".onnx";
  // The strict comparison demands at least one character between prefix and suffix, so
  // "model_b.onnx" is returned unchanged.
  if (name.size() > kModel.size() + kOnnx.size() && name.starts_with(kModel) && name.ends_with(kOnnx)) {
    std::string_view mid = name.substr(kModel.size(), name.size() - kModel.size() - kOnnx.size());
    size_t us = mid.find('_');
    std::string out = "render_model.batch";
    // "model_b4_x.onnx" has the middle "4_x" and becomes "render_model.batch4.x.onnx". Without an
    // underscore, substr up to npos takes the whole middle, and a trailing underscore is dropped.
    out += mid.substr(0, us);
    if (us != std::string_view::npos && us + 1 < mid.size()) {
      out += '.';
      out += mid.substr(us + 1);
    }
    return out + ".onnx";
  }

  constexpr std::string_view kDrive = "drive/";
  if (name.starts_with(kDrive)) {
    std::string_view rest = name.substr(kDrive.size());
    // The cut is at the first dot and ext keeps it: "drive/xs.a.b" becomes
    // "idle_loop/source_keypoints.a.b".
    size_t dot = rest.find('.');
    std::string_view stem = rest.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    std::string out = "idle_loop/";
    if (stem == "xs") out += "source_keypoints";
    else if (stem == "xd") out += "driven_keypoints";
    else if (stem == "si") out += "source_index";
    else out += stem;
    out += ext;
    return out;
  }
  return std::string(name);
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd openRegular(const std::string& path, uint64_t& size) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so fstat gets the chance to
  // reject it. The caller's size is written only on success.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool opensForReading(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)).get() >= 0; }

bool readFully(int fd, void* dst, size_t n) {
  auto* p = static_cast<char*>(dst);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes arrived, which counts as failure just like a read
    // error; dst may then be partly filled.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  std::string canon = canonicalMember(name);
  std::string legacy = dir + "/" + name;
  if (canon == name) return legacy;
  // The legacy name wins when both members exist. When neither opens, the legacy path still comes
  // back, so callers have to handle its absence themselves.
  if (opensForReading(legacy)) return legacy;
  std::string canonical = dir + "/" + canon;
  if (opensForReading(canonical)) return canonical;
  return legacy;
}

void halfToFloat(const uint16_t* src, float* dst, uint64_t n) { simd::f16ToF32(src, dst, static_cast<size_t>(n)); }

Mapping mapFile(const std::string& path, uint64_t expectedBytes) {
  uint64_t size = 0;
  Fd fd = openRegular(path, size);
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path);
  // Touching pages past the end of a mapped file raises SIGBUS, so a short file has to be refused
  // before mapping.
  if (size != expectedBytes) throw std::runtime_error("size mismatch " + path);
  void* base = ::mmap(nullptr, expectedBytes, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  // The mapping stays valid after fd closes on return; the caller releases it with unmap.
  return Mapping{static_cast<const uint8_t*>(base), base, expectedBytes};
}

void unmap(Mapping& m) {
  if (m.base) ::munmap(m.base, m.length);
  // Clearing the struct makes a second unmap of the same Mapping do nothing.
  m = Mapping{};
}

std::string readFile(const std::string& path) {
  uint64_t size = 0;
  Fd fd = openRegular(path, size);
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path);
  std::string data(size, '\0');
  if (!readFully(fd.get(), data.data(), data.size())) throw std::runtime_error("short read " + path);
  return data;
}

}  // namespace qv
