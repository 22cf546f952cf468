#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::err;
using testing::ok;
using testing::render;

// Values of one type to draw rows and list items from; the first
// `in_pool` are the ones rows take.
struct Pool {
  std::string name;
  std::vector<ScalarValue> values;
  ScalarValue null;
};

std::vector<Pool> pools() {
  std::vector<Pool> out;
  {
    Pool p{"int64", {}, ScalarValue::int64(std::nullopt)};
    for (int64_t k = 0; k < 200; ++k) p.values.push_back(ScalarValue::int64(k * 7919 - 50000));
    out.push_back(std::move(p));
  }
  {
    Pool p{"uint8", {}, ScalarValue::uint8(std::nullopt)};
    for (int k = 0; k < 256; k += 3) p.values.push_back(ScalarValue::uint8(uint8_t(k)));
    out.push_back(std::move(p));
  }
  {
    // Total order: NaN equals NaN, -0 and +0 differ, as in the comparisons.
    Pool p{"float64", {}, ScalarValue::float64(std::nullopt)};
    for (double d : {0.0, -0.0, std::nan(""), double(INFINITY), -double(INFINITY), 1.5, -2.25, 1e300, 5e-324})
      p.values.push_back(ScalarValue::float64(d));
    for (int k = 0; k < 40; ++k) p.values.push_back(ScalarValue::float64(k / 8.0));
    out.push_back(std::move(p));
  }
  {
    Pool p{"float32", {}, ScalarValue::float32(std::nullopt)};
    for (float f : {0.0f, -0.0f, std::nanf(""), 3.25f, -1.0f}) p.values.push_back(ScalarValue::float32(f));
    out.push_back(std::move(p));
  }
  {
    Pool p{"utf8", {}, ScalarValue::utf8(std::nullopt)};
    p.values.push_back(ScalarValue::utf8(""));
    for (int k = 0; k < 60; ++k) p.values.push_back(ScalarValue::utf8("v" + std::to_string(k * 31)));
    p.values.push_back(ScalarValue::utf8("é, plus long que les autres valeurs"));
    out.push_back(std::move(p));
  }
  {
    Pool p{"large_binary", {}, ScalarValue::large_binary(std::nullopt)};
    for (int k = 0; k < 30; ++k) p.values.push_back(ScalarValue::large_binary(std::string(size_t(k % 5), char(k))));
    out.push_back(std::move(p));
  }
  {
    // No fixed-width key and no bytes: the items' comparators.
    Pool p{"decimal128", {}, ScalarValue::decimal128(std::nullopt, 10, 2)};
    for (int k = 0; k < 20; ++k) p.values.push_back(ScalarValue::decimal128(i128(k * 1001 - 7000), 10, 2));
    out.push_back(std::move(p));
  }
  return out;
}

ArrayRef array_of(const std::vector<ScalarValue>& vs) {
  std::vector<ArrayRef> parts;
  for (const auto& v : vs) parts.push_back(v.as_array());
  return ok(concat(parts));
}

// The expected IN result, row by row, from the comparison kernel.
std::string reference(const Array& values, const std::vector<ScalarValue>& list, bool negated) {
  std::string out = "[";
  bool list_null = false;
  for (const auto& item : list) list_null |= item.is_null();
  for (int64_t i = 0; i < values.len(); ++i) {
    if (i) out += ", ";
    if (values.is_null(i)) {
      out += "null";
      continue;
    }
    bool found = false;
    for (const auto& item : list) {
      if (item.is_null()) continue;
      auto e = ok(eq(Datum(values.slice(i, 1)), Datum(item)));
      found |= e->is_valid(0) && e->value(0);
    }
    if (!found && list_null) {
      out += "null";
    } else {
      out += (found != negated) ? "true" : "false";
    }
  }
  return out + "]";
}

// Short and long lists (in place and hashed), with and without a null
// item, negated or not, over sliced rows with nulls: the same answers as
// one comparison per item.
TEST(InListSetTest, AgreesWithComparisonsForEveryKind) {
  std::mt19937 rng(11);
  for (const auto& pool : pools()) {
    for (size_t list_len : {size_t(1), size_t(3), size_t(8), size_t(9), size_t(40)}) {
      for (bool list_null : {false, true}) {
        std::vector<ScalarValue> rows;
        for (int i = 0; i < 300; ++i) {
          rows.push_back(rng() % 7 == 0 ? pool.null : pool.values[rng() % pool.values.size()]);
        }
        std::vector<ScalarValue> list;
        for (size_t k = 0; k < list_len; ++k) list.push_back(pool.values[rng() % pool.values.size()]);
        if (list_null) list.insert(list.begin() + long(list.size() / 2), pool.null);
        // A slice that starts inside a byte of the validity bitmap.
        ArrayRef values = array_of(rows)->slice(5, 290);
        auto set = ok(InListSet::make(values->type(), list));
        for (bool negated : {false, true}) {
          SCOPED_TRACE(pool.name + " list of " + std::to_string(list.size()) + (negated ? " negated" : ""));
          EXPECT_EQ(render(*ok(set->contains(*values, negated))), reference(*values, list, negated));
          EXPECT_EQ(render(*ok(in_list(*values, list, negated))), reference(*values, list, negated));
        }
        // Slots name the distinct item each row equals.
        auto slots = ok(set->slots(*values));
        auto found = ok(set->matches(*values));
        for (int64_t i = 0; i < values->len(); ++i) {
          EXPECT_EQ(slots[size_t(i)] >= 0, found.value(size_t(i))) << pool.name << " row " << i;
          EXPECT_LT(slots[size_t(i)], int32_t(set->distinct()));
        }
      }
    }
  }
}

// Keys whose hashes share their leading bits crowd into one run of slots:
// each of them, and no other value, is still found. The keys are i / C
// modulo 2^64 for the table's multiplier C, so key i hashes to i.
TEST(InListSetTest, KeysCrowdedIntoOneSlotAreAllFound) {
  const uint64_t mul = 0x9E3779B97F4A7C15ULL;
  uint64_t inv = mul;  // Newton's iteration for the inverse modulo 2^64
  for (int k = 0; k < 6; ++k) inv *= 2 - mul * inv;
  ASSERT_EQ(mul * inv, 1u);
  for (size_t keys : {size_t(12), size_t(40)}) {
    std::vector<ScalarValue> list;
    std::vector<std::optional<int64_t>> rows;
    std::string want = "[";
    for (size_t i = 0; i < keys; ++i) {
      const auto key = int64_t(uint64_t(i) * inv);
      list.push_back(ScalarValue::int64(key));
      rows.push_back(key);
      rows.push_back(key + 1);  // a neighbour that is no key
      want += std::string(i ? ", " : "") + "true, false";
    }
    rows.push_back(std::nullopt);
    want += ", null]";
    auto set = ok(InListSet::make(DataType::int64(), list));
    EXPECT_EQ(render(*ok(set->contains(*Int64Array::from(rows)))), want) << keys << " keys";
  }
}

// Lists long enough for the table, over rows of values no key equals: 0 and
// -1 (all bits clear or set), the extremes, each key's neighbours; the
// answer row by row from a search of the keys.
TEST(InListSetTest, ValuesNoKeyEqualsAreNotFoundInATable) {
  std::vector<int64_t> spread, negative;
  for (int64_t k = 1; k <= 40; ++k) {
    spread.push_back(k * 1000 + 7);
    negative.push_back(-k * 1000 - 7);
  }
  const std::vector<std::vector<int64_t>> lists = {
      spread, negative, {int64_t(1) << 62, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 1, 4, 15, 9, 26, 5, 35, 8, 97, 93, 23}};
  for (const auto& keys : lists) {
    std::vector<ScalarValue> list;
    for (int64_t k : keys) list.push_back(ScalarValue::int64(k));
    auto set = ok(InListSet::make(DataType::int64(), list));
    std::vector<std::optional<int64_t>> rows = {0, -1, std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max()};
    for (int64_t k : keys) rows.insert(rows.end(), {k, k + 1, k - 1});
    std::string want = "[";
    for (size_t i = 0; i < rows.size(); ++i)
      want +=
          std::string(i ? ", " : "") + (std::find(keys.begin(), keys.end(), *rows[i]) != keys.end() ? "true" : "false");
    EXPECT_EQ(render(*ok(set->contains(*Int64Array::from(rows)))), want + "]")
        << keys.size() << " keys from " << keys[0];
  }
}

TEST(InListSetTest, DuplicatesShareASlotAndTypesMustMatch) {
  auto set = ok(InListSet::make(DataType::int32(), {ScalarValue::int32(4), ScalarValue::int32(9), ScalarValue::int32(4),
                                                    ScalarValue::null(DataType::null())}));
  EXPECT_EQ(set->distinct(), 2u);
  EXPECT_TRUE(set->has_null());
  auto v = Int32Array::from({9, 4, 1, std::nullopt});
  EXPECT_EQ(ok(set->slots(*v)), (std::vector<int32_t>{1, 0, -1, -1}));
  EXPECT_EQ(render(*ok(set->contains(*v))), "[true, true, null, null]");
  EXPECT_EQ(render(*ok(set->contains(*v, true))), "[false, false, null, null]");
  // An empty list holds nothing: every valid row is false.
  auto none = ok(InListSet::make(DataType::int32(), {}));
  EXPECT_EQ(render(*ok(none->contains(*v))), "[false, false, false, null]");
  EXPECT_EQ(err(InListSet::make(DataType::int32(), {ScalarValue::int64(1)})),
            "Invalid argument error: IN list item of type Int64 does not match Int32");
  EXPECT_EQ(err(set->contains(*Int64Array::from({1}))),
            "Invalid argument error: IN list item of type Int32 does not match Int64");
}

}  // namespace
}  // namespace pv::columnar
