/*
 * Checks deletion vectors in their empty, set and bitmap forms. The same four row numbers are
 * stored as a set and as a bitmap, then one loop runs the same length, range, order and predicate
 * checks over both, so the two forms must agree.
 */
#include "vexil_core/utils/deletion.h"

#include <gtest/gtest.h>

namespace vexil_core::utils::deletion {
namespace {

std::vector<bool> bools(const pv::columnar::BooleanArray& a) {
  std::vector<bool> out;
  for (int64_t i = 0; i < a.len(); ++i) out.push_back(a.value(i));
  return out;
}

TEST(DeletionVectorTest, NoDeletions) {
  DeletionVector dv;
  EXPECT_EQ(deletion_vector_len(dv), 0u);
  EXPECT_TRUE(deletion_vector_contains_range(dv, 5, 5));
  EXPECT_FALSE(deletion_vector_contains_range(dv, 5, 6));
  EXPECT_TRUE(deletion_vector_iter(dv).empty());
  // With nothing deleted there is no mask at all, which differs from a mask that keeps every row.
  EXPECT_FALSE(deletion_vector_build_predicate(dv, {1, 2}));
  EXPECT_EQ(deletion_vector_deep_size(dv), 0u);
  EXPECT_TRUE(deletion_vector_to_bitmap(dv).isEmpty());
}

TEST(DeletionVectorTest, SetAndBitmapAgree) {
  mask::Bitmap b;
  for (uint32_t v : {3u, 1u, 2u, 7u}) b.add(v);
  const DeletionVector forms[] = {DeletionVector::set({3, 1, 2, 7}), DeletionVector::bitmap(b)};
  for (const auto& dv : forms) {
    EXPECT_EQ(deletion_vector_len(dv), 4u);
    // The end is exclusive: 1 to 4 covers 1, 2 and 3, while 1 to 5 also needs 4, which is not
    // deleted.
    EXPECT_TRUE(deletion_vector_contains_range(dv, 1, 4));
    EXPECT_FALSE(deletion_vector_contains_range(dv, 1, 5));
    EXPECT_TRUE(deletion_vector_contains_range(dv, 9, 9));
    EXPECT_EQ(deletion_vector_to_sorted_iter(dv), (std::vector<uint32_t>{1, 2, 3, 7}));
    EXPECT_EQ(deletion_vector_into_sorted_iter(dv), (std::vector<uint32_t>{1, 2, 3, 7}));
    // Only the low 32 bits of a row id are looked up: 7 and (5 << 32) | 7 both meet the deleted 7
    // and give false, while 8 is kept.
    auto keep = deletion_vector_build_predicate(dv, {7, 8, (uint64_t(5) << 32) | 7}).value();
    EXPECT_EQ(bools(*keep), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(keep->null_count(), 0);
    EXPECT_EQ(deletion_vector_to_bitmap(dv), b);
  }
  EXPECT_EQ(deletion_vector_deep_size(forms[1]), 8u + 8 + 8);
  EXPECT_GE(deletion_vector_deep_size(forms[0]), 4u * 4);
  DeletionVector empty_set = DeletionVector::set({});
  EXPECT_FALSE(deletion_vector_contains_range(empty_set, 0, 1));
  EXPECT_TRUE(deletion_vector_contains_range(empty_set, 1, 1));
}

}  // namespace
}  // namespace vexil_core::utils::deletion
