#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "error_of.h"
#include "qv/qv_tessera_records.h"
#include "scratch_dir.h"

// The heap the reader takes, counted by replacing the global allocation functions: a measure that
// owes nothing to the reader's own accounting.
namespace {
std::atomic<size_t> g_live{0}, g_peak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t live = g_live += malloc_usable_size(p);
  for (size_t peak = g_peak; live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using qv::tessera::HeadWeights;
using qv::tessera::loadHeadPt;

std::vector<uint8_t> fixture(const std::string& name) {
  const std::string s = qv::test::readText(std::string(QV_TESSERA_FIXTURES) + "/head/" + name);
  EXPECT_FALSE(s.empty()) << name;
  return {s.begin(), s.end()};
}

std::vector<const std::vector<float>*> fields(const HeadWeights& h) {
  return {&h.cand0_weight, &h.cand0_bias, &h.cand2_weight, &h.cand2_bias, &h.cand4_weight,
          &h.cand4_bias,   &h.syn0_weight, &h.syn0_bias,   &h.syn2_weight, &h.syn2_bias};
}

// The same state dictionary, alone and after values that read the memo over and over.
TEST(HeadWeights, LoadsEveryValuePythonWrote) {
  const std::vector<uint8_t> want = fixture("valid.f32");
  for (const char* file : {"valid.pt", "memo_bomb.pt", "memo_reuse.pt"}) {
    SCOPED_TRACE(file);
    const HeadWeights h = loadHeadPt(fixture(file));
    std::vector<float> got;
    for (const auto* f : fields(h)) got.insert(got.end(), f->begin(), f->end());
    ASSERT_EQ(got.size() * 4, want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
    EXPECT_EQ(h.params(), 4082);
    EXPECT_EQ(h.envelope, 12.0f / 255.0f);
  }

  const HeadWeights cand = loadHeadPt(fixture("cand_only.pt"));
  EXPECT_EQ(cand.params(), 3489);
  EXPECT_TRUE(cand.syn0_weight.empty() && cand.syn2_bias.empty());
}

TEST(HeadWeights, RefusesEachBrokenFileNamingWhatItFound) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"protocol4.pt", "teeth: unsupported pickle opcode 0x95 in head .pt"},
      {"deflated.pt", "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member"},
      {"wrong_shape.pt", "teeth: head 'cand.0.weight' has shape [16,7,3,] — not the BlendHead(16) arch"},
      {"truncated.pt", "teeth: pickle truncated"},
      {"storage_short.pt", "teeth: head storage 2 too small"},
      // The last of the biases sharing one storage starts at element 49 of what are now 49.
      {"shared_short.pt", "teeth: head storage b too small"},
      {"storage_twice.pt", "teeth: head .pt holds 2 entries for storage 2 — ambiguous, refusing to pick one"},
      {"encrypted.pt",
       "teeth: head .pt entry archive/data/2 is encrypted; torch writes plain entries — refusing to read ciphertext "
       "as weights"},
      {"negative_offset.pt", "teeth: head 'cand.0.bias' starts at storage offset -1"},
      {"double_storage.pt", "teeth: head .pt storage is torch DoubleStorage, not torch FloatStorage — refusing to reinterpret it"},
      {"channels_last.pt",
       "teeth: head 'cand.0.weight' is stored with strides [63,1,21,7,], not contiguously — refusing to read it permuted"},
      {"syn_partial.pt", "teeth: head .pt lacks 'syn.0.bias'"},
      {"repeated_name.pt", "teeth: head .pt names 'cand.0.bias' 2 times — ambiguous"},
      {"non_finite.pt", "teeth: head 'cand.2.bias' holds a non-finite weight"},
      {"value_flood.pt", "teeth: pickle builds values far beyond its own size — refusing"},
      {"memo_far.pt", "teeth: pickle memo index 4294967280 beyond the pickle's size"},
      {"calls_code.pt", "teeth: head .pt calls os system — this reader refuses code it does not model"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = fixture(c.file);
    EXPECT_EQ(qv::test::errorOf([&] { loadHeadPt(bytes); }), c.want) << c.file;
  }
}

// Values built from the memo and floods of small values stay within a small multiple of the archive,
// whether the file loads or is refused.
TEST(HeadWeights, HeapStaysASmallMultipleOfTheArchive) {
  for (const char* file : {"memo_reuse.pt", "memo_bomb.pt", "value_flood.pt", "valid.pt"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = fixture(file);
    g_peak = g_live.load();
    const size_t before = g_live;
    qv::test::errorOf([&] { loadHeadPt(bytes); });
    const size_t peak = g_peak - before;
    EXPECT_LE(peak, 32 * bytes.size() + (2u << 20)) << peak << " bytes at the peak for " << bytes.size();
  }
}

// An end record with no entries, optionally after some bytes and followed by a comment.
std::vector<uint8_t> endRecord(const std::vector<uint8_t>& before, const std::string& comment) {
  std::vector<uint8_t> z = before;
  const uint8_t eocd[22] = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0,
                            0,    0,    0,    0,    0, 0, 0, 0, static_cast<uint8_t>(comment.size()), 0};
  z.insert(z.end(), eocd, eocd + 22);
  z.insert(z.end(), comment.begin(), comment.end());
  return z;
}

TEST(HeadWeights, ArchiveStructureRefusals) {
  // Of two end records the later is taken: the first says empty, the later points past the end.
  std::vector<uint8_t> later = endRecord(endRecord({}, ""), "");
  later[22 + 10] = 1;
  later[22 + 16] = 0xff;
  // One directory entry whose name would run 0xffff bytes past the archive's end.
  std::vector<uint8_t> longName(46, 0);
  const uint8_t cd[] = {0x50, 0x4b, 0x01, 0x02};
  std::copy(cd, cd + 4, longName.begin());
  longName[28] = longName[29] = 0xff;
  longName = endRecord(longName, "");
  longName[46 + 10] = 1;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"21 bytes", std::vector<uint8_t>(21, 0), "teeth: head .pt is not a zip"},
      {"no end record", std::vector<uint8_t>(64, 0), "teeth: head .pt has no zip EOCD"},
      {"empty archive", endRecord({}, ""), "teeth: head .pt has no data.pkl"},
      {"end record before a comment", endRecord(std::vector<uint8_t>(5, 0), "a comment"), "teeth: head .pt has no data.pkl"},
      {"later end record wins", later, "teeth: head .pt central directory is malformed"},
      {"name past the end", longName, "teeth: head .pt central directory is malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::errorOf([&] { loadHeadPt(c.bytes); }), c.want) << c.name;
}

}  // namespace
