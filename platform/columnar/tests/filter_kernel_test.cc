// The fixed-width filter, the numeric comparisons and the bit count against
// a row-by-row evaluation, over masks that take each of their code paths.
#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::ok;
using testing::render;

// A mask of `n` slots: nullopt is a null slot (drops its row).
using Mask = std::vector<std::optional<bool>>;

struct MaskCase {
  // Shown in the failure trace only; two masks with the same name would be hard to tell apart
  // there.
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing. It must return exactly
  // n slots, because the test lines slot i up with row i of the values.
  Mask (*make)(size_t n);
};

// Draws each slot from a generator with a fixed seed, so a failing mask comes back on every run.
// null_percent is decided first and percent applies to the slots left over: with 50 and 20, about
// 20% are null, 40% true and 40% false.
Mask random_mask(size_t n, uint32_t seed, int percent, int null_percent) {
  std::mt19937 rng(seed);
  Mask m(n);
  for (auto& slot : m) {
    // The slot stays nullopt, as the vector was created. This draw is made even when null_percent
    // is 0; it is then never below the limit, so no slot is null.
    if (int(rng() % 100) < null_percent) continue;
    slot = int(rng() % 100) < percent;
  }
  return m;
}

const MaskCase kMasks[] = {
    {"all", [](size_t n) { return Mask(n, true); }},
    {"none", [](size_t n) { return Mask(n, false); }},
    {"alternating",
     [](size_t n) {
       Mask m(n);
       for (size_t i = 0; i < n; ++i) m[i] = i % 2 == 0;
       return m;
     }},
    {"across a word boundary",
     [](size_t n) {
       Mask m(n, false);
       // Sets the two bits on each side of the first 64-bit boundary, plus the last row. The bound
       // check below is needed for short masks: with n = 5 only row 4 is set, with n = 64 rows 62
       // and 63, with n = 200 all five.
       for (size_t i : {size_t(62), size_t(63), size_t(64), size_t(65), n - 1})
         if (i < n) m[i] = true;
       return m;
     }},
    {"full words then a gap",
     [](size_t n) {
       Mask m(n, true);
       // Clears the second word only. With n = 200 rows 64 to 127 are dropped and 136 remain; with
       // n = 5 or 64 the loop does not run and the mask keeps every row.
       for (size_t i = 64; i < std::min(n, size_t(128)); ++i) m[i] = false;
       return m;
     }},
    {"half at random", [](size_t n) { return random_mask(n, 7, 50, 0); }},
    {"sparse at random", [](size_t n) { return random_mask(n, 8, 5, 0); }},
    {"dense at random", [](size_t n) { return random_mask(n, 9, 90, 0); }},
    {"half with null slots", [](size_t n) { return random_mask(n, 10, 50, 20); }},
};

// Values 0, 1, 2, … of one width, every seventh one null when asked.
ArrayRef values_of(TypeId type, size_t n, bool nulls) {
  // Nulls fall on rows 3, 10, 17 and so on, so a slice from offset 3 begins with a null.
  auto valid = [&](size_t i) { return !(nulls && i % 7 == 3); };
  switch (type) {
    case TypeId::Int8: {
      std::vector<std::optional<int8_t>> v(n);
      for (size_t i = 0; i < n; ++i)
        if (valid(i)) v[i] = int8_t(i);
      // The cast wraps from row 128 on (128 becomes -128), but the values stay distinct for up to
      // 256 rows. The filter test builds at most 203, so a wrongly picked row still shows.
      return Int8Array::from(v);
    }
    case TypeId::Int16: {
      std::vector<std::optional<int16_t>> v(n);
      for (size_t i = 0; i < n; ++i)
        if (valid(i)) v[i] = int16_t(i);
      return Int16Array::from(v);
    }
    case TypeId::Int32: {
      std::vector<std::optional<int32_t>> v(n);
      for (size_t i = 0; i < n; ++i)
        if (valid(i)) v[i] = int32_t(i);
      return Int32Array::from(v);
    }
    case TypeId::Decimal128: {
      std::vector<std::optional<i128>> v(n);
      // Fills both 64-bit halves: row 1 has 64 in the upper half and 1 in the lower. A copy that
      // loses or swaps a half changes the rendered value.
      for (size_t i = 0; i < n; ++i)
        if (valid(i)) v[i] = (i128(i) << 70) + i128(i);
      return Decimal128Array::from(v, DataType::decimal128(38, 0));
    }
    default: {
      std::vector<std::optional<int64_t>> v(n);
      for (size_t i = 0; i < n; ++i)
        if (valid(i)) v[i] = int64_t(i) * 1000003;
      return Int64Array::from(v);
    }
  }
}

// The rows a mask keeps, one by one.
std::string expected_rows(const Array& values, const Mask& mask) {
  // Builds the same bracketed, comma-separated text that render gives, so the two compare as
  // strings. Row i is counted from the start of the slice passed in, not of its parent array.
  std::string out = "[";
  bool first = true;
  for (size_t i = 0; i < mask.size(); ++i) {
    // A null slot counts as false, so the row is dropped rather than kept as a null.
    if (!mask[i].value_or(false)) continue;
    if (!first) out += ", ";
    first = false;
    out += values.value_to_string(int64_t(i));
  }
  return out + "]";
}

TEST(FilterKernelTest, FixedWidthValuesEqualARowByRowFilter) {
  const TypeId types[] = {TypeId::Int8, TypeId::Int16, TypeId::Int32, TypeId::Int64, TypeId::Decimal128};
  // Lengths below a word, on a word, and with a tail; slices of values and
  // mask that start inside a byte.
  const size_t lengths[] = {5, 64, 200};
  const size_t offsets[] = {0, 3};
  for (TypeId type : types) {
    for (bool nulls : {false, true}) {
      for (size_t n : lengths) {
        for (size_t off : offsets) {
          for (const auto& c : kMasks) {
            SCOPED_TRACE(::testing::Message() << c.name << ", type " << int(type) << ", nulls " << nulls << ", " << n
                                              << " rows from " << off);
            auto values = values_of(type, n + off, nulls)->slice(int64_t(off), int64_t(n));
            Mask m = c.make(n);
            // The rows ahead of the slice are true on purpose: a kernel that ignored the mask's
            // offset would keep rows even under the mask that drops everything.
            Mask padded(off, true);
            padded.insert(padded.end(), m.begin(), m.end());
            auto mask = std::static_pointer_cast<const BooleanArray>(
                BooleanArray::from(padded)->slice(int64_t(off), int64_t(n)));
            auto out = ok(filter(*values, *mask));
            EXPECT_EQ(render(*out), expected_rows(*values, m));
            // Equal text does not prove a sound layout, so the result's buffers are checked as
            // well.
            ok(out->data().validate_full());
            // The same through a record batch, beside a column that stays.
            auto schema = Schema::make({Field::make("v", values->type(), true)});
            auto batch = ok(RecordBatch::try_new(schema, {values}));
            auto kept = ok(filter_record_batch(batch, *mask));
            EXPECT_EQ(render(*kept.column(0)), expected_rows(*values, m));
          }
        }
      }
    }
  }
}

TEST(FilterKernelTest, NumericComparisonsEqualARowByRowComparison) {
  const CmpOp ops[] = {CmpOp::Eq, CmpOp::NotEq, CmpOp::Lt, CmpOp::LtEq, CmpOp::Gt, CmpOp::GtEq};
  // The reference answer for two non-null values; null rows are handled in the loop below and
  // never get here.
  auto want = [](CmpOp op, int32_t x, int32_t y) {
    switch (op) {
      case CmpOp::Eq:
        return x == y;
      case CmpOp::NotEq:
        return x != y;
      case CmpOp::Lt:
        return x < y;
      case CmpOp::LtEq:
        return x <= y;
      case CmpOp::Gt:
        return x > y;
      case CmpOp::GtEq:
        return x >= y;
    }
    return false;
  };
  std::mt19937 rng(3);
  std::vector<std::optional<int32_t>> a(260), b(260);
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast comes before the subtraction because rng() is unsigned and would wrap below zero.
    // Values run from -50 to 49, narrow enough for equal pairs to turn up and for the scalar 7 to
    // lie inside the range.
    a[i] = int32_t(rng() % 100) - 50;
    b[i] = int32_t(rng() % 100) - 50;
    // Only the left side has nulls, at rows 5, 16, 27 and so on. The right side must stay free of
    // them, since the check below dereferences it without a test.
    if (i % 11 == 5) a[i].reset();
  }
  auto left_all = Int32Array::from(a);
  auto right_all = Int32Array::from(b);
  // Whole words, a tail, and a slice that starts inside a byte.
  const std::pair<size_t, size_t> ranges[] = {{0, 0}, {0, 64}, {0, 130}, {5, 255}, {0, 260}};
  for (CmpOp op : ops) {
    for (auto [off, n] : ranges) {
      SCOPED_TRACE(::testing::Message() << "op " << int(op) << ", " << n << " rows from " << off);
      auto l = left_all->slice(int64_t(off), int64_t(n));
      auto r = right_all->slice(int64_t(off), int64_t(n));
      auto with_array = ok(compare(op, Datum(l), Datum(r)));
      auto with_scalar = ok(compare(op, Datum(l), Datum(ScalarValue::int32(7))));
      // Stops here on a wrong length, because the loop reads the results up to row n.
      ASSERT_EQ(with_array->len(), int64_t(n));
      ASSERT_EQ(with_scalar->len(), int64_t(n));
      for (size_t i = 0; i < n; ++i) {
        const auto& x = a[off + i];
        if (!x) {
          EXPECT_TRUE(with_array->is_null(int64_t(i))) << i;
          EXPECT_TRUE(with_scalar->is_null(int64_t(i))) << i;
          continue;
        }
        EXPECT_EQ(with_array->value(int64_t(i)), want(op, *x, *b[off + i])) << i;
        EXPECT_EQ(with_scalar->value(int64_t(i)), want(op, *x, 7)) << i;
      }
    }
  }
}

TEST(FilterKernelTest, BitCountsAtEveryOffsetAndTailLength) {
  std::mt19937_64 rng(5);
  std::vector<uint8_t> bits(48);
  for (auto& b : bits) b = uint8_t(rng());
  // Bytes past the longest counted range hold set bits too, which must never
  // be counted.
  for (size_t offset = 0; offset < 16; ++offset) {
    // Every range ends by bit 320, so the last 8 of the 48 random bytes are never part of a count.
    for (size_t len = 0; offset + len <= 8 * 40; ++len) {
      size_t want = 0;
      for (size_t i = offset; i < offset + len; ++i) want += get_bit(bits.data(), i);
      ASSERT_EQ(count_set_bits(bits.data(), offset, len), want) << "offset " << offset << ", length " << len;
    }
  }
  // All ones, so a miscounted tail or head shows as a wrong length.
  std::vector<uint8_t> ones(40, 0xff);
  // Here the expected count is simply the length. The vector is exactly 40 bytes, so the longest
  // ranges end on its last bit.
  for (size_t offset = 0; offset < 9; ++offset)
    for (size_t len = 0; offset + len <= 8 * 40; ++len) ASSERT_EQ(count_set_bits(ones.data(), offset, len), len);
}

}  // namespace
}  // namespace pv::columnar
