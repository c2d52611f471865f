// Opens a bundle (directory or ".opq" container) and prints what it holds.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "qv/qv_bundle.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE\n", argv[0]);
    return 2;
  }
  try {
    const qv::Manifest m = qv::loadManifest(argv[1]);
    std::printf("bundle     %s\nagent      %s\n", m.dir.c_str(), m.agent.c_str());
    std::printf("canvas     %d x %d (paste space %d x %d)\n", m.W, m.H, m.M_src_w, m.M_src_h);
    std::printf("identity   %d source frames, crop %d\n", m.NT, m.crop);
    std::printf("unsharp    amount %.2f sigma %.2f ksize %d\n", m.unsharp.amount, m.unsharp.sigma, m.unsharp.ksize);
    std::printf("drive      %d frames\n", m.frames);
    std::printf("members\n");
    for (const auto& e : std::filesystem::recursive_directory_iterator(m.dir))
      if (e.is_regular_file())
        std::printf("  %10ju  %s\n", static_cast<uintmax_t>(e.file_size()),
                    std::filesystem::relative(e.path(), m.dir).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_inspect: %s\n", e.what());
    return 1;
  }
  return 0;
}
