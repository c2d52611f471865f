/*
 * Decodes one track on two threads at once, four times each, into separate slots, so only the
 * decoder is common to both; the last results are compared after both joins.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bank_fixtures.h"

namespace {

TEST(BankTrackThreads, TwoDecodesAtOnceEachGiveTheBank) {
  const std::string track = qv::test::bankFile("valid.mp4");
  const std::string want = qv::test::bankFile("valid.rgb");
  std::vector<uint8_t> got[2];
  std::thread a([&] { for (int i = 0; i < 4; ++i) got[0] = qv::test::decodeBank(track); });
  std::thread b([&] { for (int i = 0; i < 4; ++i) got[1] = qv::test::decodeBank(track); });
  a.join();
  b.join();
  for (const auto& g : got) EXPECT_TRUE(std::string(g.begin(), g.end()) == want);
}

}  // namespace
