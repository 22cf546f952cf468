/*
 * Checks the textual layout of generated UUIDs, their distinctness over 500 draws, and that
 * os_random_bytes writes to the end of a large buffer.
 */
#include "pv/base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace {

TEST(Uuid, VersionFourLayoutAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = pv::uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant bits are 10xx, which leaves 8, 9, a or b as the digit.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(OsRandomBytes, FillsTheWholeBuffer) {
  // Two 4 KiB draws: the tail of the buffer is written and the draws differ.
  std::array<uint8_t, 4096> a{}, b{};
  pv::os_random_bytes(a);
  pv::os_random_bytes(b);
  EXPECT_NE(a, b);
  std::array<uint8_t, 64> zeros{};
  // Sixty-four random bytes are all zero with probability 2^-512, so zeros here mean an unwritten
  // tail.
  EXPECT_FALSE(std::equal(a.end() - 64, a.end(), zeros.begin()));
}

}  // namespace
