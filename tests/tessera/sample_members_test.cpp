#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/qv_tessera_members.h"
#include "qv/qv_tessera_records.h"
#include "scratch_dir.h"

namespace {

// The generated sample bundle carries a consistent set: every reader accepts its member, the stamp is
// coherent on the bundle's crop, and the bank decodes to one patch per donor.
TEST(SampleBundle, CarriesAConsistentSetOfTesseraMembers) {
  const qv::TesseraAttachInputs in = qv::loadTesseraMembers(QV_TINY_BUNDLE);
  const qv::tessera::GeometryStamp st = qv::tessera::GeometryStamp::fromArray(in.stamp.data());
  EXPECT_NO_THROW(st.validate());
  EXPECT_EQ(st.canvas_w, qv::loadManifest(QV_TINY_BUNDLE).crop);
  EXPECT_EQ(qv::tessera::loadHeadPt(in.head_pt).params(), 4082);
  EXPECT_LE(qv::tessera::ServeConfig::fromHeadMemberJson(in.head_json).K, in.n_donors);
  const std::string track = qv::test::readText(in.bank_track_path);
  const std::vector<uint8_t> donors = qv::tessera::decodeBankTrack(
      reinterpret_cast<const uint8_t*>(track.data()), track.size(), in.n_donors, in.band_h, in.band_w,
      in.track_order);
  EXPECT_EQ(donors.size(), size_t(in.n_donors) * in.band_h * in.band_w * 3);
  EXPECT_EQ(in.bank_pix_fmt, "gbrp");
}

}  // namespace
