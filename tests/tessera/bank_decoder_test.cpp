#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/version.h>
}

#include "bank_fixtures.h"
#include "child_text.h"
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
      {"not a video", [&] { decodeBank(std::string(4096, 'x')); },
       "reference bank track is not a readable container — refusing to serve"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::errorOf(c.call), c.want) << c.name;
}

TEST(BankTrack, RefusesBrokenTracksWithExactTexts) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"size.mp4",  // the patch transposed
       "reference bank track is 16x24, the geometry stamp says 24x16 — geometry mismatch, refusing to serve"},
      {"more.mp4",
       "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve"},
      {"fewer.mp4", "bank track decoded to 4 frames, expected 5 — geometry/N mismatch, refusing to serve"},
      {"half.mp4", "reference bank track is not a readable container — refusing to serve"},
      {"format_change.mp4", "reference bank frame changed pixel format mid-track — refusing to serve"},
      {"size_change.mp4",  // the picture transposed mid-track
       "reference bank frame 3 is 16x24, the geometry stamp says 24x16 — frame changed size mid-track, refusing to "
       "serve"},
      // The decoder refuses to allocate pictures beyond the band, so the large ones never arrive.
      {"grows.mp4", "bank track decoded to 3 frames, expected 5 — geometry/N mismatch, refusing to serve"},
      {"compressed_header.mp4",
       "reference bank track holds a compressed movie header — refusing sample tables that cannot be checked"},
      {"hevc.mp4", "reference bank track is coded as hevc, not h264 — refusing to serve"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::errorOf([&] { decodeBank(bankFile(c.file)); }), c.want) << c.file;
}

// A listening socket on the loopback: a connection made to it waits in its backlog, so the test can
// tell afterwards whether anything connected without serving it.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  bool connected() const {
    const int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// Playlists and lists that name other files: a valid bank outside the bundle (by absolute path, and by
// a name relative to the working directory) and an address on the loopback. Each is refused without
// being followed: the outside bank would decode, and the listener would see a connection.
TEST(BankTrack, PlaylistsAndListsAreRefusedWithoutOpeningWhatTheyName) {
  const std::string outside = qv::test::scratchDir();
  qv::test::writeText(outside + "/bank.mp4", bankFile("valid.mp4"));
  Listener http;
  ASSERT_GT(http.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port) + "/bank.mp4";
  auto hls = [](const std::string& segment, bool ended) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + segment + "\n" +
           (ended ? "#EXT-X-ENDLIST\n" : "");
  };
  const struct {
    const char* name;
    std::string member;
  } cases[] = {
      {"hls, absolute path", hls(outside + "/bank.mp4", true)},
      {"hls, file url", hls("file:" + outside + "/bank.mp4", true)},
      {"hls, relative name", hls("bank.mp4", true)},
      {"hls, live", hls("bank.mp4", false)},
      {"hls, http", hls(url, true)},
      {"ffconcat, relative name", "ffconcat version 1.0\nfile 'bank.mp4'\n"},
      {"ffconcat, http", "ffconcat version 1.0\nfile '" + url + "'\n"},
      {"sdp, rtp over udp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=bank\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                std::to_string(http.port) + " RTP/AVP 96\na=rtpmap:96 H264/90000\n"},
  };
  // Relative names would resolve against the working directory: make it the outside one.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(outside);
  for (const auto& c : cases)
    EXPECT_EQ(qv::test::errorOf([&] { decodeBank(c.member); }),
              "reference bank track is not a readable container — refusing to serve")
        << c.name;
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(http.connected());
}

// 643 bytes that declare a 16000 x 16000 picture in one sample and hold none, with a band and donor
// count to match: refused before the 786 GB bank (or one 768 MB patch) is allocated, as a child process
// whose address space cannot hold even one patch shows.
TEST(BankTrack, ADeclaredPictureWithoutFramesAllocatesNoBank) {
  const std::string track = bankFile("declared_16000.mp4");
  std::vector<int> order(1024);
  std::iota(order.begin(), order.end(), 0);
  const std::string text = qv::test::textFromChild([&] {
    qv::test::capAddressSpace(uint64_t{512} << 20);
    return qv::test::errorOf([&] {
      qv::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(), 1024, 16000, 16000,
                                   order);
    });
  });
  EXPECT_EQ(text, "bank track decoded to 1 frames, expected 1024 — geometry/N mismatch, refusing to serve");
}

// Tracks that cannot fill the bank they would make, each refused in a child whose address space cannot
// hold what it would take: tables of a few KB claiming 80 million one-byte samples (the demuxer's index
// would take 24 bytes an entry), in the movie header (also moved into an edit box), in the first of
// five fragments' runs (the other four hold a sample each), and in two tracks that each claim 60 % of
// the member's bytes; and a valid five-frame track for a million donors (a bank of 1.1 GB).
TEST(BankTrack, TracksThatCannotFillTheBankAreRefusedBeforeIndexingOrAllocating) {
  auto tableBomb = [](const std::string& file, const char* samples) {
    const std::string track = bankFile(file);
    return std::pair{track, "reference bank track: track 0 declares " + std::string(samples) +
                                " samples in a member of " +
                                std::to_string(track.size()) +
                                " bytes — refusing a sample table the file cannot hold"};
  };
  const std::string tracks = bankFile("tracks_declare_120pc.mp4");
  std::vector<int> manyDonors(1000000);
  std::iota(manyDonors.begin(), manyDonors.end(), 0);
  const struct {
    const char* name;
    std::pair<std::string, std::string> trackAndRefusal;
    const std::vector<int>& order;
  } cases[] = {
      {"stsz", tableBomb("declares_80m.mp4", "80000000"), qv::test::kBankOrder},
      {"stsz in an edts", tableBomb("edts_declares_80m.mp4", "80000000"), qv::test::kBankOrder},
      {"trun", tableBomb("fragment_declares_80m.mp4", "80000004"), qv::test::kBankOrder},
      {"two tracks", {tracks, "reference bank track: its tracks declare " + std::to_string(2 * (tracks.size() * 3 / 5)) +
                                  " samples in a member of " + std::to_string(tracks.size()) +
                                  " bytes — refusing a sample table the file cannot hold"},
       qv::test::kBankOrder},
      {"a million donors", {bankFile("valid.mp4"),
                            "bank track decoded to 5 frames, expected 1000000 — geometry/N mismatch, refusing to "
                            "serve"},
       manyDonors},
  };
  for (const auto& c : cases) {
    const auto& [track, want] = c.trackAndRefusal;
    const std::string text = qv::test::textFromChild([&] {
      qv::test::capAddressSpace(uint64_t{256} << 20);
      return qv::test::errorOf([&] { decodeBank(track, c.order, static_cast<int>(c.order.size())); });
    });
    EXPECT_EQ(text, want) << c.name;
  }
}

TEST(BankTrack, DecoderBuildNamesTheLinkedLibrary) {
  const std::string build = qv::tessera::bankDecoderBuild();
  const std::string version = "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MICRO) + " / ";
  EXPECT_EQ(build.rfind(version, 0), 0u) << build;
}

}  // namespace
