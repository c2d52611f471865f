#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error_of.h"
#include "qv/qv_tessera_records.h"
#include "scratch_dir.h"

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

TEST(HeadWeights, LoadsEveryValuePythonWrote) {
  const HeadWeights h = loadHeadPt(fixture("valid.pt"));
  const std::vector<uint8_t> want = fixture("valid.f32");
  std::vector<float> got;
  for (const auto* f : fields(h)) got.insert(got.end(), f->begin(), f->end());
  ASSERT_EQ(got.size() * 4, want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
  EXPECT_EQ(h.params(), 4082);
  EXPECT_EQ(h.envelope, 12.0f / 255.0f);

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
      {"negative_offset.pt", "teeth: head 'cand.0.bias' starts at storage offset -1"},
      {"double_storage.pt", "teeth: head .pt storage is torch DoubleStorage, not torch FloatStorage — refusing to reinterpret it"},
      {"channels_last.pt",
       "teeth: head 'cand.0.weight' is stored with strides [63,1,21,7,], not contiguously — refusing to read it permuted"},
      {"syn_partial.pt", "teeth: head .pt lacks 'syn.0.bias'"},
      {"repeated_name.pt", "teeth: head .pt names 'cand.0.bias' 2 times — ambiguous"},
      {"non_finite.pt", "teeth: head 'cand.2.bias' holds a non-finite weight"},
      {"memo_bomb.pt", "teeth: pickle builds values far beyond its own size — refusing"},
      {"memo_far.pt", "teeth: pickle memo index 4294967280 beyond the pickle's size"},
      {"calls_code.pt", "teeth: head .pt calls os system — this reader refuses code it does not model"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = fixture(c.file);
    EXPECT_EQ(qv::test::errorOf([&] { loadHeadPt(bytes); }), c.want) << c.file;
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
