#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/version.h>
}

#include "bank_fixtures.h"
#include "error_of.h"

namespace {

using qv::test::bankFile;
using qv::test::decodeBank;

TEST(BankTrack, DecodesByteExactIntoDonorOrder) {
  const std::string want = bankFile("valid.rgb");
  ASSERT_EQ(want.size(), size_t{5 * 16 * 24 * 3});
  for (const char* file : {"valid.mp4", "audio_first.mp4"}) {
    const std::vector<uint8_t> got = decodeBank(bankFile(file));
    EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << file;
  }
}

TEST(BankTrack, ChromaSubsampledTrackDecodesApproximately) {
  const std::string want = bankFile("valid.rgb");
  const std::vector<uint8_t> got = decodeBank(bankFile("yuv420p.mp4"));
  ASSERT_EQ(got.size(), want.size());
  long sum = 0;
  for (size_t i = 0; i < got.size(); ++i) sum += std::abs(int{got[i]} - static_cast<uint8_t>(want[i]));
  EXPECT_LT(static_cast<double>(sum) / static_cast<double>(got.size()), 12.0);
}

TEST(BankTrack, RefusesWithExactTexts) {
  const std::string valid = bankFile("valid.mp4");
  const auto bytes = reinterpret_cast<const uint8_t*>(valid.data());
  const struct {
    const char* name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"null data", [&] { qv::tessera::decodeBankTrack(nullptr, 10, 5, 16, 24, qv::test::kBankOrder); },
       "reference bank track is empty — refusing to serve"},
      {"empty", [&] { qv::tessera::decodeBankTrack(bytes, 0, 5, 16, 24, qv::test::kBankOrder); },
       "reference bank track is empty — refusing to serve"},
      {"zero height", [&] { qv::tessera::decodeBankTrack(bytes, valid.size(), 5, 0, 24, qv::test::kBankOrder); },
       "reference bank geometry is not positive — refusing to serve"},
      {"short order", [&] { decodeBank(valid, {0, 1}, 3); },
       "reference bank sidecar track_order has 2 entries, expected 3 — sidecar/track mismatch, refusing to serve"},
      {"repeat in order", [&] { decodeBank(valid, {2, 0, 0, 1, 3}); },
       "reference bank track_order is not a permutation — refusing to serve"},
      {"order out of range", [&] { decodeBank(valid, {2, 0, 5, 1, 3}); },
       "reference bank track_order is out of range — refusing to serve"},
      {"transposed patch", [&] { decodeBank(bankFile("size.mp4")); },
       "reference bank track is 16x24, the geometry stamp says 24x16 — geometry mismatch, refusing to serve"},
      {"one frame more", [&] { decodeBank(bankFile("more.mp4")); },
       "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve"},
      {"one frame fewer", [&] { decodeBank(bankFile("fewer.mp4")); },
       "bank track decoded to 4 frames, expected 5 — geometry/N mismatch, refusing to serve"},
      {"cut in half", [&] { decodeBank(bankFile("half.mp4")); },
       "reference bank track is not a readable container — refusing to serve"},
      {"pixel format changes", [&] { decodeBank(bankFile("format_change.h264")); },
       "reference bank frame changed pixel format mid-track — refusing to serve"},
      {"not a video", [&] { decodeBank(std::string(4096, 'x')); },
       "reference bank track is not a readable container — refusing to serve"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::errorOf(c.call), c.want) << c.name;
}

TEST(BankTrack, DecoderBuildNamesTheLinkedLibrary) {
  const std::string build = qv::tessera::bankDecoderBuild();
  const std::string version = "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MICRO) + " / ";
  EXPECT_EQ(build.rfind(version, 0), 0u) << build;
}

}  // namespace
