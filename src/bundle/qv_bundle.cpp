// Member names (legacy to canonical) and the routines that bring members into memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bundle/qv_member_files.h"
#include "qv/qv_bundle.h"
#include "qv/qv_simd.h"

namespace qv {
namespace {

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
  if (name.size() > kModel.size() + kOnnx.size() && name.starts_with(kModel) && name.ends_with(kOnnx)) {
    std::string_view mid = name.substr(kModel.size(), name.size() - kModel.size() - kOnnx.size());
    size_t us = mid.find('_');
    std::string out = "render_model.batch";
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

bool opensForReading(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return f.is_open();
}

}  // namespace

std::string resolveMember(const std::string& dir, const std::string& name) {
  std::string canon = canonicalMember(name);
  std::string legacy = dir + "/" + name;
  if (canon == name) return legacy;
  if (opensForReading(legacy)) return legacy;
  std::string canonical = dir + "/" + canon;
  if (opensForReading(canonical)) return canonical;
  return legacy;
}

void halfToFloat(const uint16_t* src, float* dst, uint64_t n) { simd::f16ToF32(src, dst, static_cast<size_t>(n)); }

Mapping mapFile(const std::string& path, uint64_t expectedBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expectedBytes) {
    ::close(fd);
    throw std::runtime_error("size mismatch " + path);
  }
  void* base = ::mmap(nullptr, expectedBytes, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  return Mapping{static_cast<const uint8_t*>(base), base, expectedBytes};
}

void unmap(Mapping& m) {
  if (m.base) ::munmap(m.base, m.length);
  m = Mapping{};
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) throw std::runtime_error("cannot open " + path);
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  if (size < 0) {
    // Pipes and other non-seekable files have no size up front: read them to their end.
    f.clear();
    std::string all{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (f.bad()) throw std::runtime_error("short read " + path);
    return all;
  }
  f.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  f.read(data.data(), size);
  if (f.gcount() != size) throw std::runtime_error("short read " + path);
  return data;
}

}  // namespace qv
