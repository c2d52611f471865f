// Sizes taken from members that ask for more memory than the host may give are refused with a text
// naming what was being allocated and how large it was. Each case runs in a child whose address space
// is capped a little above what it already uses, so nothing it asks for beyond that is ever touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "child_text.h"
#include "compose/tessera_test_util.h"
#include "error_of.h"
#include "members_fixture.h"
#include "qv/qv_teeth.h"
#include "qv/qv_tessera_members.h"
#include "qv/qv_tessera_stream.h"
#include "scratch_dir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve shadow memory and treat a failed allocation as fatal
#else
constexpr bool kSanitized = false;
#endif

// The text fn throws in a child limited to its current address space plus headroom bytes.
std::string refusalUnderCap(uint64_t headroom, const std::function<void()>& fn) {
  return qv::test::textFromChild([&] {
    ::setenv("QV_CORE_THREADS", "1", 1);  // no worker threads to reserve stacks and arenas under the cap
    qv::test::capAddressSpace(headroom);
    return qv::test::errorOf(fn);
  });
}

// n donors of a 2 x 2 band at the top left of a window on a square canvas.
qv::tessera::BankData bankOf(int32_t n, int32_t windowW, int32_t windowH, int32_t canvas) {
  qv::tessera::BankData bank;
  bank.stamp = {canvas, canvas, 0, 0, windowW, windowH, 1, 0, 2, 0, 2, 0};
  bank.n = n;
  bank.patches.assign(static_cast<size_t>(n) * 2 * 2 * 3, 0);
  bank.cent.assign(2 * static_cast<size_t>(n), 1.0);
  bank.aperture.assign(static_cast<size_t>(n), 1.0);
  bank.c_canon[0] = bank.c_canon[1] = 1.0;
  return bank;
}

TEST(OutOfMemory, RefusalsNameWhatWasBeingAllocated) {
  if (kSanitized) GTEST_SKIP() << "an address-space cap does not work under the sanitizers";
  const std::string dir = qv::test::scratchDir();
  qv::test::writeMembers(dir, qv::test::object(qv::test::sidecarFields()), qv::test::manifestWith(""));
  std::filesystem::resize_file(dir + "/tessera_head.v1.pt", 1u << 30);  // sparse: no block is written

  const qv::tessera::HeadWeights head;
  qv::tessera::ServeConfig cfg;
  cfg.K = 1;  // one candidate a frame keeps a 4096 x 4096 window within the frame budget
  constexpr uint64_t MiB = 1u << 20;
  const struct {
    const char* what;
    uint64_t headroom;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"head weights member", 128 * MiB, [&] { qv::loadTesseraMembers(dir); },
       "teeth: out of memory allocating the bytes of " + dir + "/tessera_head.v1.pt (1073741824 bytes)"},
      {"band mask of a 4096 x 4096 window", 8 * MiB,
       [&] { qv::tessera::TeethPass(bankOf(1, 4096, 4096, 4096), head, cfg); },
       "teeth: out of memory allocating the band mask (16777216 bytes)"},
      {"index of 32 donors", 128 * MiB, [&] { qv::tessera::TeethPass(bankOf(32, 4096, 4096, 4096), head, cfg); },
       "teeth: out of memory allocating the donor index (201326592 bytes)"},
      {"window scratch", 64 * MiB, [&] { qv::tessera::TeethPass(bankOf(1, 4096, 4096, 4096), head, cfg); },
       "teeth: out of memory allocating the donor window scratch (301989888 bytes)"},
      {"canvas of 16384", 128 * MiB,
       [&] {
         const auto pi =
             qv::tessera::UnifiedPi::fromManifestJson(qv::test::piManifest(qv::test::kPiBlock), 16384);
         qv::tessera::StreamBorrow(bankOf(1, 16, 16, 16384), head, cfg, pi, "");
       },
       "teeth: out of memory allocating the compose canvas buffers (1073741824 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalUnderCap(c.headroom, c.fn), c.want) << c.what;
}

}  // namespace
