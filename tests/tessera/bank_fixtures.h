// The generated bank track fixtures: five 24 x 16 donors stored in track order 2, 0, 4, 1, 3.
#ifndef QV_TESTS_TESSERA_BANK_FIXTURES_H
#define QV_TESTS_TESSERA_BANK_FIXTURES_H

#include <string>
#include <vector>

#include "qv/qv_tessera_records.h"
#include "scratch_dir.h"

namespace qv::test {

inline constexpr int kBankDonors = 5, kBankH = 16, kBankW = 24;
// Has to be a permutation of 0 to 4, since the decoder refuses a repeated or out-of-range entry.
inline const std::vector<int> kBankOrder = {2, 0, 4, 1, 3};

inline std::string bankFile(const std::string& name) {
  return readText(std::string(QV_TESSERA_FIXTURES) + "/bank/" + name);
}

// Geometry stays at 16 x 24, while n is separate from the length of order, so a test can pass 2
// entries for 3 donors.
inline std::vector<uint8_t> decodeBank(const std::string& bytes, const std::vector<int>& order = kBankOrder,
                                       int n = kBankDonors) {
  return qv::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), n, kBankH,
                                      kBankW, order);
}

}  // namespace qv::test

#endif
