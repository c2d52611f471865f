// Opens a bundle (directory or ".opq" container) and prints what it holds.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_bundle.h"
#include "qv/qv_tessera.h"
#include "qv/qv_tessera_records.h"

namespace {

// The tessera members: which of the four the bundle carries and, when all are there, what they hold.
void printTessera(const char* bundle) {
  // This handle only tells which members are present and where; their contents are read through a
  // second handle, opened further down once the set is known to be complete.
  qv_tessera_carriage* c = qv_tessera_carriage_open(bundle);
  std::printf("tessera    %s%s\n", qv_tessera_carriage_complete(c) ? "armed (all four members)" : "not armed",
              qv_tessera_carriage_declared(c) ? ", declared in the manifest" : "");
  for (int32_t i = 0; i < qv_tessera_slot_count(); ++i) {
    const char* key = qv_tessera_slot_key(i);
    // A slot counts as missing when its key appears in the carriage's missing list; std::string
    // makes the comparison by text, not by pointer.
    bool missing = false;
    for (int32_t m = 0; m < qv_tessera_carriage_missing_count(c); ++m)
      missing |= std::string(qv_tessera_carriage_missing(c, m)) == key;
    std::printf("  %-13s %s%s\n", key, qv_tessera_carriage_path(c, key), missing ? "  (missing)" : "");
  }
  // Taken before the close, because c must not be used after it.
  const bool complete = qv_tessera_carriage_complete(c);
  qv_tessera_carriage_close(c);
  if (!complete) return;
  char err[1024];
  qv_tessera_members* m = qv_tessera_members_open(bundle, err, sizeof err);
  // A refusal is printed as part of the report and not thrown, so the program still exits with 0.
  if (!m) {
    std::printf("  refused: %s\n", err);
    return;
  }
  const int32_t* st = qv_tessera_members_stamp(m);
  std::printf("  bank       %d donors of %d x %d, %s %s (%s)\n", qv_tessera_members_n_donors(m),
              qv_tessera_members_band_w(m), qv_tessera_members_band_h(m), qv_tessera_members_bank_container(m),
              qv_tessera_members_bank_codec(m), qv_tessera_members_bank_pix_fmt(m));
  // Stamp order as read here: canvas width and height, window x and y, window width and height,
  // pad. The values are printed before validate() runs, so a rejected stamp can still be seen.
  std::printf("  window     %d x %d at (%d, %d) on a %d x %d canvas, pad %d\n", st[4], st[5], st[2], st[3], st[0], st[1],
              st[6]);
  // Exceptions are caught here so that m is closed on every path; the head bytes and JSON are read
  // from m, which has to stay open until then.
  try {
    qv::tessera::GeometryStamp::fromArray(st).validate();
    const uint8_t* pt = qv_tessera_members_head_pt(m);
    const qv::tessera::HeadWeights head =
        qv::tessera::loadHeadPt(std::vector<uint8_t>(pt, pt + qv_tessera_members_head_pt_len(m)));
    const qv::tessera::ServeConfig cfg = qv::tessera::ServeConfig::fromHeadMemberJson(qv_tessera_members_head_json(m));
    std::printf("  head       %d parameters; K %d of a shortlist of %d\n", head.params(), cfg.K, cfg.kshort);
  } catch (const std::exception& e) {
    std::printf("  refused: %s\n", e.what());
  }
  qv_tessera_members_close(m);
}

}  // namespace

// Exit status is 2 for a wrong argument count, 1 when an exception such as an unreadable manifest
// reaches this level, and 0 otherwise, even if the tessera members are absent or refused.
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
    // Walks the directory the manifest reports, not the argument, which may name a container file.
    // Paths are shown relative to it, in no guaranteed order.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m.dir))
      if (e.is_regular_file())
        std::printf("  %10ju  %s\n", static_cast<uintmax_t>(e.file_size()),
                    std::filesystem::relative(e.path(), m.dir).c_str());
    printTessera(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_inspect: %s\n", e.what());
    return 1;
  }
  return 0;
}
