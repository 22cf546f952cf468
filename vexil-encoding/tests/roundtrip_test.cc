#include <gtest/gtest.h>

#include "test_util.h"

namespace vexil_encoding::testing {
namespace {

using decoder::RowRange;
using decoder::RowSelection;

TEST(RoundTrip, Smoke) {
  auto ints = col::Int32Array::from({1, std::nullopt, 3, 4, std::nullopt, 6, 7, 8, 9, 10});
  auto strs = col::StringArray::from({"a", std::nullopt, "ccc", "", "eeee", "f", std::nullopt, "hh", "i", "j"});
  auto batch = make_batch({{"i", ints}, {"s", strs}});
  auto e = encode(batch);
  auto sel = RowSelection::ranges({RowRange{0, 10}});
  auto got = expect_ok(read(e, sel, 4));
  ASSERT_EQ(got.size(), 3u);
  expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
}

}  // namespace
}  // namespace vexil_encoding::testing
