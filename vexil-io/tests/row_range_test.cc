/*
 * Checks row selections against tables of cases: turning them into row offsets, slicing them by
 * position, testing them against a row count, and writing them as text. A selection is built
 * through the R factories or from a list of offsets, then goes through one library call whose
 * result is compared with the row's expectation. Failure messages print the selection or the text
 * that came back, which tells one row of a table from another.
 */
#include <gtest/gtest.h>

#include "vexil_io/row_range.h"

namespace vexil_io {
namespace {

using R = RowRangeSelection;
using pv::columnar::UInt32Array;

std::vector<uint32_t> values(const std::shared_ptr<const UInt32Array>& a) {
  return std::vector<uint32_t>(a->values().begin(), a->values().end());
}

TEST(RowRangeTest, ToOffsets) {
  struct Case {
    R sel;
    // An empty vector and nullopt differ here: the first expects success with no rows, as for the
    // reversed range 7 to 5, the second expects an InvalidInput error whose text contains the
    // error field.
    std::optional<std::vector<uint32_t>> out;
    std::string error;
  };
  std::vector<Case> cases = {
      {R::range(5, 5), std::vector<uint32_t>{}, ""},
      {R::range(7, 5), std::vector<uint32_t>{}, ""},
      {R::range(2, 5), std::vector<uint32_t>{2, 3, 4}, ""},
      {R::to(0), std::vector<uint32_t>{}, ""},
      {R::to(3), std::vector<uint32_t>{0, 1, 2}, ""},
      {R::full(), std::nullopt, "cannot materialize RangeFull"},
      {R::from(4), std::nullopt, "cannot materialize RangeFrom"},
  };
  for (const auto& c : cases) {
    auto r = row_range_selection_to_offsets(c.sel);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.sel.display();
      EXPECT_EQ(values(r.value()), *c.out) << c.sel.display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

TEST(RowRangeTest, SliceTable) {
  auto idx = row_range_selection_from_offsets({1, 3, 5, 7, 9});
  struct Case {
    R sel;
    size_t start, length;
    std::string out;  // display form, or the error's sizes
  };
  // The start counts from the selection's own first row: slicing 10..20 from 5 with length 3 gives
  // 10 + 5 = 15 up to 18. A slice may end exactly at the selection's end, but 5 + 6 = 11 exceeds
  // its 10 rows and is refused. Length 0 at the very end of the five indices still succeeds.
  std::vector<Case> cases = {
      {R::range(10, 20), 5, 3, "Range(15..18)"},
      {R::range(10, 20), 5, 5, "Range(15..20)"},
      {R::range(10, 20), 5, 6, "Cannot slice from 5 with length 6 given a selection of size 10"},
      {R::full(), 10, 20, "Range(10..30)"},
      {R::from(10), 5, 3, "Range(15..18)"},
      {R::to(10), 8, 3, "Cannot slice from 8 with length 3 given a selection of size 10"},
      {idx, 1, 3, "Indices(3,5,7)"},
      {idx, 3, 3, "Cannot slice from 3 with length 3 given a selection of size 5"},
      {idx, 5, 0, "Indices()"},
  };
  for (const auto& c : cases) {
    auto r = row_range_selection_slice(c.sel, c.start, c.length);
    std::string got = r ? r.value().display() : r.error().display();
    EXPECT_NE(got.find(c.out), std::string::npos) << got;
  }
}

TEST(RowRangeTest, ValidityAndDisplay) {
  auto null_only = UInt32Array::from(std::vector<std::optional<uint32_t>>{std::nullopt});
  struct Case {
    R sel;
    size_t len;
    bool valid;
  };
  // A start must lie below the length even when the range is empty, so 4..4 fits 5 rows and 5..5
  // does not. An end may equal the length, as RangeTo(5) does.
  std::vector<Case> cases = {
      {R::range(4, 4), 5, true},
      {R::range(5, 5), 5, false},
      {R::range(0, 6), 5, false},
      {R::from(5), 5, false},
      {R::from(4), 5, true},
      {R::to(5), 5, true},
      {R::full(), 0, true},
      {R::indices(null_only), 1, true},
      {R::indices(null_only), 0, false},
      {row_range_selection_from_offsets({}), 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(row_range_selection_valid_given_len(c.sel, c.len), c.valid) << c.sel.display();
  EXPECT_EQ(row_range_selection_from_offsets({1, 3, 5}).display(), "Indices(1,3,5)");
  EXPECT_EQ(R::to(4).display(), "RangeTo(4)");
  EXPECT_EQ(R::from(3).display(), "RangeFrom(3)");
  EXPECT_EQ(R::full().display(), "RangeFull");
}

// The debug form names the variant and shows its data; an Indices
// selection shows its array as the array's debug text does.
TEST(RowRangeTest, DebugForms) {
  const struct {
    R sel;
    const char* debug;
  } cases[] = {
      {R::range(10, 20), "Range(10..20)"},
      {R::full(), "RangeFull"},
      {R::to(4), "RangeTo(4)"},
      {R::from(3), "RangeFrom(3)"},
      {row_range_selection_from_offsets({1, 3, 5}), "Indices(PrimitiveArray<UInt32>\n[\n  1,\n  3,\n  5,\n])"},
      {R::indices(UInt32Array::from(std::vector<std::optional<uint32_t>>{7, std::nullopt})),
       "Indices(PrimitiveArray<UInt32>\n[\n  7,\n  null,\n])"},
      {row_range_selection_from_offsets({}), "Indices(PrimitiveArray<UInt32>\n[\n])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sel.debug(), c.debug) << c.sel.display();
}

}  // namespace
}  // namespace vexil_io
