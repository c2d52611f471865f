#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "bundle/qv_opq.h"
#include "bundle/qv_unpack_members.h"
#include "child_text.h"
#include "error_of.h"
#include "opq_writer.h"
#include "qv/qv_bundle.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::test::OpqMember;
using qv::test::opqBytes;
using qv::test::readText;
using qv::test::scratchDir;
using qv::test::writeText;

const std::vector<OpqMember> kMembers = {
    {"manifest.json", "{\"format\": \"qv-bundle-v0\"}"},
    {"drive/xs.f32", std::string("\x01\x02\x00\x03", 4)},
    {"empty.bin", ""},
};

std::string stampOf(const std::string& container) {
  struct stat st{};
  EXPECT_EQ(::lstat(container.c_str(), &st), 0);
  return "opq-unwrapped.v2 " + fs::path(container).filename().string() + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
}

std::string refusalOf(const std::string& path) {
  return qv::test::errorOf([&] { qv::resolveBundlePath(path); });
}

// The names in dir.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// What each span of syntheticManifestSpans holds: 256 KiB of blanks and the 30-byte marker.
constexpr uint64_t kSyntheticSpan = (256 << 10) + 30;

// count entries named "manifest.json" over spans of one payload that holds the synthetic marker near its
// end (every span holds it), each starting step bytes after the one before, then a last entry.
std::string syntheticManifestSpans(uint64_t count, uint64_t step, const qv::test::OpqSpan& last) {
  const std::string payload = std::string(256 << 10, ' ') + "{\"_opq_synthetic_manifest\": 1}" + std::string(64, ' ');
  std::vector<qv::test::OpqSpan> spans;
  for (uint64_t i = 0; i < count; ++i) spans.push_back({"manifest.json", i * step, kSyntheticSpan});
  spans.push_back(last);
  return qv::test::opqSpans(spans, payload);
}

// Every file below dir, relative, with its bytes.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readText(e.path().string());
  return files;
}

TEST(Container, UnpacksNextToItselfAndStamps) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes(kMembers));
  testing::internal::CaptureStderr();
  const std::string out = qv::resolveBundlePath(c);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qv] unwrapped " + c + " -> " + dir + "/avatar.qvbundle\n");
  EXPECT_EQ(out, dir + "/avatar.qvbundle");
  EXPECT_EQ(treeOf(out), (std::map<std::string, std::string>{{"manifest.json", kMembers[0].bytes},
                                                             {"drive/xs.f32", kMembers[1].bytes},
                                                             {"empty.bin", ""}}));
  EXPECT_EQ(readText(out + ".opq_unwrapped"), stampOf(c));
  // The unpack directory itself now resolves to itself, refreshed from its container.
  EXPECT_EQ(qv::resolveBundlePath(out), out);
}

TEST(Container, UnpackDirectoryNames) {
  struct Case {
    const char* file;       // container file written in the scratch directory
    const char* given;      // path handed over, relative to the scratch directory
    const char* root;       // QV_OPQ_UNWRAP_ROOT below the scratch directory, or nullptr
    const char* expected;   // unpack directory, relative
  };
  const Case cases[] = {
      {"avatar.opq", "avatar.opq", nullptr, "avatar.qvbundle"},
      {"avatar.opq", "avatar", nullptr, "avatar.qvbundle"},
      {"avatar.opq", "avatar/", nullptr, "avatar.qvbundle"},
      {"avatar.qvbundle.opq", "avatar.qvbundle.opq", nullptr, "avatar.qvbundle"},
      {"avatar", "avatar", nullptr, "avatar.qvbundle"},
      {"avatar.opq", "avatar.opq", "cache/", "cache/avatar.qvbundle"},
      {"avatar.opq", "avatar.opq", "deep/er///", "deep/er/avatar.qvbundle"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.given) + (k.root ? std::string(" root ") + k.root : ""));
    const std::string dir = scratchDir();
    writeText(dir + "/" + k.file, opqBytes(kMembers));
    if (k.root) setenv("QV_OPQ_UNWRAP_ROOT", (dir + "/" + k.root).c_str(), 1);
    else unsetenv("QV_OPQ_UNWRAP_ROOT");
    const std::string expected = dir + "/" + k.expected;
    EXPECT_EQ(qv::resolveBundlePath(dir + "/" + k.given), expected);
    EXPECT_EQ(readText(expected + "/manifest.json"), kMembers[0].bytes);
  }
  unsetenv("QV_OPQ_UNWRAP_ROOT");
}

TEST(Container, PlainPathsPassThrough) {
  const std::string dir = scratchDir();
  EXPECT_EQ(qv::resolveBundlePath(""), "");
  EXPECT_EQ(qv::resolveBundlePath(dir + "/nothing"), dir + "/nothing");
  // A directory with no stamp sibling is a bundle directory, even with a container of its stem beside it.
  fs::create_directories(dir + "/avatar");
  writeText(dir + "/avatar.opq", opqBytes(kMembers));
  EXPECT_EQ(qv::resolveBundlePath(dir + "/avatar"), dir + "/avatar");
  EXPECT_TRUE(fs::is_empty(dir + "/avatar"));
}

TEST(Container, ReusesUntilTheContainerChanges) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes(kMembers));
  const std::string out = qv::resolveBundlePath(c);
  writeText(out + "/empty.bin", "touched by hand");
  EXPECT_EQ(qv::resolveBundlePath(c), out);
  EXPECT_EQ(readText(out + "/empty.bin"), "touched by hand");

  writeText(out + ".opq_unwrapped", stampOf(c) + "\r\n");
  EXPECT_EQ(qv::resolveBundlePath(c), out);
  EXPECT_EQ(readText(out + "/empty.bin"), "touched by hand");

  fs::last_write_time(c, fs::last_write_time(c) + std::chrono::seconds(3));
  EXPECT_EQ(qv::resolveBundlePath(c), out);
  EXPECT_EQ(readText(out + "/empty.bin"), "");
  EXPECT_EQ(readText(out + ".opq_unwrapped"), stampOf(c));
}

// A reused unpack is walked like any bundle directory, whether the container or the directory is named.
TEST(Container, AReusedUnpackHoldingAFifoIsRefused) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes(kMembers));
  const std::string out = qv::resolveBundlePath(c);
  ASSERT_EQ(::mkfifo((out + "/pipe").c_str(), 0600), 0);
  for (const std::string& named : {c, out})
    EXPECT_EQ(refusalOf(named), out + ": pipe is neither a regular file nor a directory \xE2\x80\x94 refusing") << named;
}

TEST(Container, RefusesHostileContainers) {
  const std::string full = opqBytes({{"a.bin", "xyz"}, {"b.bin", "pq"}});
  const size_t firstEntryEnd = 8 + 2 + 5 + 16;
  auto member = [](std::string name) { return opqBytes({{"ok.bin", "1"}, {std::move(name), "2"}}); };
  // Forty members over one 64 KiB payload, each starting a byte later: 2.5 MiB from 65 KiB.
  std::vector<qv::test::OpqSpan> spans;
  for (uint64_t i = 0; i < 40; ++i) spans.push_back({"m" + std::to_string(i), i, 65536 - i});
  const std::string overlapping = qv::test::opqSpans(spans, std::string(65536, 'x'));
  const uint64_t bound = 2 * overlapping.size() + (1u << 20);
  const uint64_t refused = bound / 65536;  // each member takes sixteen 4 KiB blocks
  // Empty members still take an inode and a directory entry each: one 4 KiB block.
  std::vector<OpqMember> empties;
  for (int i = 0; i < 400; ++i) empties.push_back({"e" + std::to_string(i), ""});
  const std::string empty = opqBytes(empties);
  const uint64_t emptyBound = 2 * empty.size() + (1u << 20);
  const uint64_t emptyRefused = emptyBound / 4096;
  // 240 nested directories of 250-byte names: within the bound, but too long a path to walk.
  std::string deep;
  for (int i = 0; i < 240; ++i) deep += std::string(250, 'd') + "/";
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;  // after "<subject>"; leading ": " included
    const char* subject = "bad.opq";  // in the scratch directory
  };
  const Case cases[] = {
      {"truncated table", full.substr(0, firstEntryEnd), ": truncated TOC at member 1"},
      {"truncated length field", full.substr(0, firstEntryEnd + 1), ": truncated TOC at member 1"},
      {"truncated name", full.substr(0, firstEntryEnd + 4), ": truncated member name at 1"},
      {"truncated offsets", full.substr(0, firstEntryEnd + 2 + 5 + 9), ": truncated TOC offsets at member b.bin"},
      {"offset past the end", opqBytes({{"a.bin", "xyz"}}, 2, 1000), ": truncated payload for member a.bin"},
      {"payload cut short", full.substr(0, full.size() - 1), ": truncated payload for member b.bin"},
      {"parent escape", member("../x"), ": refusing unsafe member name '../x'"},
      {"absolute", member("/etc/x"), ": refusing unsafe member name '/etc/x'"},
      {"dots inside a component", member("a..b"), ": refusing unsafe member name 'a..b'"},
      {"backslash", member("\\x"), ": refusing unsafe member name '\\x'"},
      // The text holds the zero byte; a C reader sees it end there.
      {"zero byte", member(std::string("a\0b", 3)), ": refusing unsafe member name 'a"},
      {"empty name", member(""), ": refusing unsafe member name ''"},
      {"overlapping payloads", overlapping,
       ": member m" + std::to_string(refused) + " would take the unpack to " + std::to_string(65536 * (refused + 1)) +
           " bytes, beyond the " + std::to_string(bound) + " a container of " + std::to_string(overlapping.size()) +
           " bytes may write (twice its size plus 1 MiB) — refusing overlapping payloads"},
      {"unsafe name after synthetic manifests", syntheticManifestSpans(64, 1, {"../x", 0, 1}),
       ": refusing unsafe member name '../x'"},
      {"many empty members", empty,
       ": member e" + std::to_string(emptyRefused) + " would take the unpack to " +
           std::to_string(4096 * (emptyRefused + 1)) + " bytes, beyond the " + std::to_string(emptyBound) +
           " a container of " + std::to_string(empty.size()) +
           " bytes may write (twice its size plus 1 MiB) — refusing overlapping payloads"},
      {"directories too deep to walk", opqBytes({{deep + "x", "1"}}),
       ": the bundle directory cannot be walked (File name too long) — refusing", "bad.qvbundle"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dir = scratchDir();
    const std::string c = dir + "/bad.opq";
    writeText(c, k.bytes);
    EXPECT_EQ(refusalOf(c), dir + "/" + k.subject + k.refusal);
    // Nothing is left behind: no member, no ".part" file, no stamp or in-progress marker.
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"bad.opq"});
  }
}

TEST(Container, NotAContainer) {
  const std::string dir = scratchDir();
  writeText(dir + "/five.opq", std::string("OPQ\0\2", 5));
  writeText(dir + "/magic.opq", std::string("OPZ\0\2\0\0\0", 8));
  writeText(dir + "/v2.opq", std::string("OPQ\0\2\0\0\0", 8));
  writeText(dir + "/v3.opq", std::string("OPQ\0\3\0\0\0", 8));
  fs::create_directories(dir + "/dir.opq");
  EXPECT_FALSE(qv::isOpqV2File(dir + "/five.opq"));
  EXPECT_FALSE(qv::isOpqV2File(dir + "/magic.opq"));
  EXPECT_FALSE(qv::isOpqV2File(dir + "/dir.opq"));
  EXPECT_FALSE(qv::isOpqV2File(dir + "/missing.opq"));
  EXPECT_FALSE(qv::isOpqV2File(dir + "/v3.opq"));
  EXPECT_TRUE(qv::isOpqV2File(dir + "/v2.opq"));
  EXPECT_EQ(qv::resolveBundlePath(dir + "/v3.opq"), dir + "/v3.opq");
  EXPECT_EQ(qv::resolveBundlePath(dir + "/five.opq"), dir + "/five.opq");
}

TEST(Container, MemberRules) {
  const std::string dir = scratchDir();
  const std::string synthetic = "{\"_opq_synthetic_manifest\": 1" + std::string(70, ' ') + "}";
  const std::string bigSynthetic = synthetic + std::string(5 << 20, ' ');
  struct Case {
    const char* what;
    std::vector<OpqMember> members;
    std::map<std::string, std::string> tree;
  };
  const Case cases[] = {
      {"later duplicate wins", {{"d/x", "first"}, {"d/x", "second"}}, {{"d/x", "second"}}},
      {"small synthetic manifest is skipped", {{"manifest.json", synthetic}, {"k", "v"}}, {{"k", "v"}}},
      {"large one is kept", {{"manifest.json", bigSynthetic}}, {{"manifest.json", bigSynthetic}}},
      {"ordinary manifest is kept", {{"manifest.json", "{}"}}, {{"manifest.json", "{}"}}},
      {"ordinary manifest before a synthetic one is kept",
       {{"manifest.json", "{}"}, {"manifest.json", synthetic}},
       {{"manifest.json", "{}"}}},
      {"no members", {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string d = scratchDir();
    writeText(d + "/m.opq", opqBytes(k.members));
    const std::string out = qv::resolveBundlePath(d + "/m.opq");
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(treeOf(out), k.tree);
    EXPECT_EQ(readText(out + ".opq_unwrapped"), stampOf(d + "/m.opq"));
  }
}

// Counts the bytes read through it.
class CountingBuf : public std::stringbuf {
 public:
  using std::stringbuf::stringbuf;
  uint64_t read = 0;

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    const std::streamsize got = std::stringbuf::xsgetn(s, n);
    read += static_cast<uint64_t>(got);
    return got;
  }
};

// What an unpack reads stays in proportion to the container: every "manifest.json" entry is tested,
// but what the tests read is held to twice the container's size plus 1 MiB, and an unsafe name
// anywhere is refused before any payload is read.
TEST(Container, ReadsInProportionToTheContainer) {
  // Sixty-four manifests over 256 KiB spans ask for 16 MiB of reading from a 258 KiB container.
  const std::string many = syntheticManifestSpans(64, 1, {"k", 0, 1});
  const uint64_t bound = 2 * many.size() + (1u << 20);
  const uint64_t refusedAt = bound / kSyntheticSpan + 1;
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;
    uint64_t mostRead;
    std::set<std::string> entries;
  };
  const Case cases[] = {
      // Every span once, and the one byte of k.
      {"a few synthetic manifests", syntheticManifestSpans(4, 1, {"k", 0, 1}), "", 4 * kSyntheticSpan + 1, {"k"}},
      {"many sharing one payload", syntheticManifestSpans(64, 0, {"k", 0, 1}), "", kSyntheticSpan + 1, {"k"}},
      {"many synthetic manifests", many,
       "c.opq: the manifest.json members ask for " + std::to_string(refusedAt * kSyntheticSpan) +
           " bytes of reading, beyond the " + std::to_string(bound) + " a container of " +
           std::to_string(many.size()) + " bytes may read — refusing",
       bound, {}},
      {"then an unsafe name", syntheticManifestSpans(64, 1, {"../x", 0, 1}),
       "c.opq: refusing unsafe member name '../x'", 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dir = scratchDir();
    CountingBuf buf(k.bytes);
    std::istream in(&buf);
    const std::vector<qv::OpqEntry> toc = qv::readOpqToc(in, "c.opq");
    buf.read = 0;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(qv::test::errorOf([&] { qv::unpackMembers(in, "c.opq", k.bytes.size(), toc, fd, dir); }), k.refusal);
    ::close(fd);
    EXPECT_LE(buf.read, k.mostRead);
    EXPECT_EQ(entriesOf(dir), k.entries);
  }
}

// A directory the engine did not unpack is the host's: it is never wiped to make room.
TEST(Container, LeavesForeignDirectoriesAlone) {
  const std::string dir = scratchDir();
  writeText(dir + "/avatar.qvbundle/notes.txt", "mine");
  writeText(dir + "/avatar.opq", opqBytes(kMembers));
  EXPECT_EQ(refusalOf(dir + "/avatar.opq"), "refusing to replace " + dir +
                                                "/avatar.qvbundle: it was not unpacked from a container (no " + dir +
                                                "/avatar.qvbundle.opq_unwrapped)");
  EXPECT_EQ(readText(dir + "/avatar.qvbundle/notes.txt"), "mine");
  // An empty directory holds nothing to lose.
  fs::remove(dir + "/avatar.qvbundle/notes.txt");
  EXPECT_EQ(qv::resolveBundlePath(dir + "/avatar.opq"), dir + "/avatar.qvbundle");
}

// A failed unpack removes what it wrote, also when it rebuilt a stale unpack, and a repaired
// container then unpacks in its place.
TEST(Container, RecoversFromAFailedUnpack) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes({{"x", "0"}}));
  qv::resolveBundlePath(c);
  writeText(c, opqBytes({{"a", "1"}, {"d/e", "2"}, {"../b", "3"}}));
  EXPECT_EQ(refusalOf(c), c + ": refusing unsafe member name '../b'");
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"avatar.opq"});
  writeText(c, opqBytes({{"c", "3"}}));
  EXPECT_EQ(qv::resolveBundlePath(c), dir + "/avatar.qvbundle");
  EXPECT_EQ(treeOf(dir + "/avatar.qvbundle"), (std::map<std::string, std::string>{{"c", "3"}}));
}

// Links planted in a shared unpack root never redirect what the unpack writes or removes.
TEST(Container, PlantedLinksAreNotFollowed) {
  const std::string dir = scratchDir();
  writeText(dir + "/victim/file", "precious");
  writeText(dir + "/victim.txt", "precious");
  writeText(dir + "/avatar.opq", opqBytes({{"sub/file", "payload"}, {"f", "x"}}));
  // The stamp path points at a file elsewhere, and the unpack directory is a link to another directory.
  fs::create_symlink(dir + "/victim.txt", dir + "/avatar.qvbundle.opq_unwrapped");
  fs::create_directory_symlink(dir + "/victim", dir + "/avatar.qvbundle");
  EXPECT_EQ(qv::resolveBundlePath(dir + "/avatar.opq"), dir + "/avatar.qvbundle");
  EXPECT_EQ(readText(dir + "/victim.txt"), "precious");
  EXPECT_EQ(readText(dir + "/victim/file"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir + "/avatar.qvbundle"));
  EXPECT_EQ(readText(dir + "/avatar.qvbundle/sub/file"), "payload");
}

TEST(Container, ConcurrentOpensUnpackOnce) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes(kMembers));
  std::vector<std::string> results(8);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = qv::resolveBundlePath(c); });
  for (auto& t : threads) t.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[qv] unwrapped " + c + " -> " + dir + "/avatar.qvbundle\n");
  for (const std::string& r : results) EXPECT_EQ(r, dir + "/avatar.qvbundle");
  EXPECT_EQ(treeOf(dir + "/avatar.qvbundle").size(), 3u);
}

}  // namespace

// The rebuild of a stale unpack removes member trees of any depth and never reaches through links.
TEST(Container, RebuildWipesDeepTreesAndNoLinkTargets) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes(kMembers));
  const std::string out = qv::resolveBundlePath(c);
  writeText(dir + "/outside/keep", "precious");
  fs::create_directory_symlink(dir + "/outside", out + "/link");
  // Deeper than the path-length limit: built level by level through descriptors.
  const std::string longName(200, 'd');
  int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < 24; ++level) {
    ASSERT_EQ(::mkdirat(fd, longName.c_str(), 0755), 0);
    const int sub = ::openat(fd, longName.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sub;
  }
  ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644));
  ::close(fd);

  fs::last_write_time(c, fs::last_write_time(c) + std::chrono::seconds(3));
  EXPECT_EQ(qv::resolveBundlePath(c), out);
  EXPECT_EQ(treeOf(out).size(), 3u);
  EXPECT_FALSE(fs::exists(out + "/" + longName));
  EXPECT_FALSE(fs::is_symlink(out + "/link"));
  EXPECT_EQ(readText(dir + "/outside/keep"), "precious");
}

// An unpack directory or stamp that another user owns, or that everyone may write to, is neither
// adopted nor trusted: its owner could swap members that the stamp vouches for.
TEST(Container, RefusesUnpackDirectoriesOfOthers) {
  struct Case {
    const char* what;
    bool stampFirst;  // unpack once so the directory and its stamp exist
    const char* target;  // "dir" or "stamp"
    uid_t owner;
    mode_t mode;
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"empty directory writable by all", false, "dir", ::geteuid(), 01777},
      {"stamped directory writable by all", true, "dir", ::geteuid(), 0777},
      {"stamp writable by all", true, "stamp", ::geteuid(), 0666},
      {"empty directory of another user", false, "dir", 65534, 0755},
      {"stamped directory of another user", true, "dir", 65534, 0755},
      {"stamp of another user", true, "stamp", 65534, 0644},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.owner != ::geteuid() && !root) continue;  // only the super-user can give files away
    const std::string dir = scratchDir();
    const std::string c = dir + "/avatar.opq";
    const std::string out = dir + "/avatar.qvbundle";
    writeText(c, opqBytes(kMembers));
    if (k.stampFirst) qv::resolveBundlePath(c);
    else fs::create_directory(out);
    const std::string target = std::string(k.target) == "dir" ? out : out + ".opq_unwrapped";
    ASSERT_EQ(::chmod(target.c_str(), k.mode), 0);
    ASSERT_EQ(::chown(target.c_str(), k.owner, static_cast<gid_t>(-1)), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(k.mode));
    EXPECT_EQ(refusalOf(c), "refusing to use " + target + " (owner uid " + std::to_string(k.owner) + ", mode " + mode +
                                "): an unpack directory and its stamp must belong to the calling user and not be "
                                "writable by all users");
    if (!k.stampFirst) EXPECT_TRUE(fs::is_empty(out));
  }
}

TEST(Container, RefusesLayoutsItCannotServe) {
  const std::string dir = scratchDir();
  // A container kept inside its own unpack directory would be wiped by its rebuild.
  writeText(dir + "/avatar.opq", opqBytes(kMembers));
  const std::string out = qv::resolveBundlePath(dir + "/avatar.opq");
  const std::string inside = out + "/avatar.opq";
  fs::rename(dir + "/avatar.opq", inside);
  fs::last_write_time(inside, fs::last_write_time(inside) + std::chrono::seconds(3));
  setenv("QV_OPQ_UNWRAP_ROOT", dir.c_str(), 1);
  EXPECT_EQ(refusalOf(inside), "refusing to unpack " + inside + " into " + out + ": the container lies inside it");
  EXPECT_EQ(readText(inside), opqBytes(kMembers));
  // A root that exists but takes no new entries.
  setenv("QV_OPQ_UNWRAP_ROOT", "/proc", 1);
  EXPECT_EQ(refusalOf(inside), "cannot create unwrap dir /proc/avatar.qvbundle");
  unsetenv("QV_OPQ_UNWRAP_ROOT");
}

// A member whose name looks like another member's temporary file is still unpacked.
TEST(Container, MembersNamedLikeTemporaryFilesSurvive) {
  const std::string dir = scratchDir();
  writeText(dir + "/m.opq", opqBytes({{"x.part", "first"}, {"x", "second"}, {"d/y.part", "3"}, {"d/y", "4"}}));
  EXPECT_EQ(treeOf(qv::resolveBundlePath(dir + "/m.opq")),
            (std::map<std::string, std::string>{{"x.part", "first"}, {"x", "second"}, {"d/y.part", "3"}, {"d/y", "4"}}));
}

// Members that name the same payload are written once and share the file; a member whose file a later
// entry replaced no longer lends its payload.
TEST(Container, SharedPayloadsAreWrittenOnce) {
  std::string payload(256 << 10, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  const std::string tail = "a later payload";
  std::vector<qv::test::OpqSpan> spans{{"first", 0, payload.size()}};
  // A hundred copies would be 25 MiB, far beyond what the container may write.
  for (int i = 0; i < 100; ++i) spans.push_back({"copies/" + std::to_string(i), 0, payload.size()});
  spans.push_back({"prefix", 0, 1000});
  spans.push_back({"first", payload.size(), tail.size()});
  spans.push_back({"./after", 0, payload.size()});
  const std::string dir = scratchDir();
  writeText(dir + "/m.opq", qv::test::opqSpans(spans, payload + tail));
  const std::string out = qv::resolveBundlePath(dir + "/m.opq");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 100; ++i) want["copies/" + std::to_string(i)] = payload;
  want["first"] = tail;
  want["prefix"] = payload.substr(0, 1000);
  want["after"] = payload;
  EXPECT_EQ(treeOf(out), want);
  struct stat a{}, b{};
  ASSERT_EQ(::stat((out + "/copies/0").c_str(), &a), 0);
  ASSERT_EQ(::stat((out + "/copies/99").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// A write that fails (here at a file-size limit, as on a full disk) leaves nothing behind.
TEST(Container, AFailedWriteLeavesNothingBehind) {
  const std::string dir = scratchDir();
  const std::string c = dir + "/avatar.opq";
  writeText(c, opqBytes({{"small", "1"}, {"d/e/big", std::string(256 << 10, 'b')}}));
  const std::string text = qv::test::textFromChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return refusalOf(c);
  });
  EXPECT_EQ(text, "short write materialising " + dir + "/avatar.qvbundle/d/e/big");
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"avatar.opq"});
}
