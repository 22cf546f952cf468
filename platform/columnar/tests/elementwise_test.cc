// Comparison and boolean kernels against a row-by-row reference, over
// arrays with and without nulls, sliced at offsets that are not multiples
// of 8 or 64, and with scalars on either side; batch filtering and sorting
// by one numeric key against the general ways.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::ok;

// 300 is no multiple of 8 or 64, so each run over whole words leaves a partial one at the end: 300
// = 4 * 64 + 44.
constexpr int64_t kLen = 300;

// A view of an array, or one row of it taken as a scalar.
struct Side {
  std::string name;
  ArrayRef array;
  bool scalar = false;
  // A scalar is handed to the kernels as a one-row array with a flag set, so the same array serves
  // for the call and for the reference.
  Datum datum() const {
    Datum d(array);
    d.is_scalar = scalar;
    return d;
  }
  // A scalar repeats its only row against each row of the other side.
  int64_t row(int64_t i) const { return scalar ? 0 : i; }
};

// Arrays, slices at odd offsets, and scalars (one valid, one null) cut from
// `whole`; every array view has `len` rows.
std::vector<Side> views(const std::string& name, const ArrayRef& whole, int64_t len, int64_t null_row,
                        int64_t valid_row) {
  // `whole` needs at least `len` + 67 rows for the last slice. Offset 5 starts inside a byte, and
  // 67 starts inside the second 64-bit word.
  std::vector<Side> out{
      {name, whole->slice(0, len)}, {name + "[5..]", whole->slice(5, len)}, {name + "[67..]", whole->slice(67, len)}};
  out.push_back({name + " scalar", whole->slice(valid_row, 1), true});
  // A negative row means that no null scalar is wanted.
  if (null_row >= 0) out.push_back({name + " null scalar", whole->slice(null_row, 1), true});
  return out;
}

// Draws about one row in five as null and the rest from a small pool, so that equal values are
// common. The 80 rows beyond `kLen` leave room for slices at offsets up to 80. Taking remainders
// of the raw generator output, whose sequence the standard fixes for a seed, keeps the data the
// same on every platform.
template <class T, class A>
std::shared_ptr<A> random_array(std::mt19937& rng, bool with_nulls, const std::vector<T>& pool) {
  std::vector<std::optional<T>> v;
  for (int64_t i = 0; i < kLen + 80; ++i) {
    if (with_nulls && rng() % 5 == 0) {
      v.push_back(std::nullopt);
    } else {
      v.push_back(pool[rng() % pool.size()]);
    }
  }
  return A::from(v);
}

// The reference order for floats: NaN equals NaN and stands above everything else, and the two
// zeros differ. The plain comparisons can't decide those cases, so NaN is handled first and the
// zeros last.
int total_cmp(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
  if (a < b) return -1;
  if (a > b) return 1;
  // Only values that compare equal get here. For -0 against +0 this is 0 - 1 = -1; for other equal
  // values the signs agree and it is 0.
  return std::signbit(b) - std::signbit(a);  // -0 before +0
}
// Compares instead of subtracting, because the difference between the smallest and largest int64
// would overflow.
int total_cmp(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Turns a three-way result into the answer of one operator, so all six are checked against a
// single ordering.
bool holds(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Eq:
      return c == 0;
    case CmpOp::NotEq:
      return c != 0;
    case CmpOp::Lt:
      return c < 0;
    case CmpOp::LtEq:
      return c <= 0;
    case CmpOp::Gt:
      return c > 0;
    case CmpOp::GtEq:
      return c >= 0;
  }
  return false;
}

// Row i of the result: null or the expected value.
void expect_row(const BooleanArray& got, int64_t i, std::optional<bool> want, const std::string& what) {
  // A failed assertion leaves only this helper, so the caller's loop goes on to its next row. The
  // check also keeps the next line from comparing a value in a null row.
  ASSERT_EQ(got.is_valid(i), want.has_value()) << what << " row " << i;
  if (want) ASSERT_EQ(got.value(i), *want) << what << " row " << i;
}

void expect_null_buffer_only_with_nulls(const BooleanArray& got, const std::string& what) {
  // No validity bitmap when every row is valid, a right count otherwise.
  int64_t nulls = 0;
  // Counts the nulls row by row, so that the stored count and the presence of the bitmap are
  // checked against something separate from both.
  for (int64_t i = 0; i < got.len(); ++i) nulls += got.is_null(i) ? 1 : 0;
  EXPECT_EQ(got.nulls().has_value(), nulls > 0) << what;
  EXPECT_EQ(got.null_count(), size_t(nulls)) << what;
}

// Runs every left side against every right side under all six operators. `A` must be the real
// class of all the arrays, since the casts below are unchecked, and `T` picks the reference order,
// float or integer.
template <class T, class A>
void check_comparisons(const std::vector<Side>& lefts, const std::vector<Side>& rights) {
  for (const auto& l : lefts) {
    for (const auto& r : rights) {
      for (CmpOp op : {CmpOp::Eq, CmpOp::NotEq, CmpOp::Lt, CmpOp::LtEq, CmpOp::Gt, CmpOp::GtEq}) {
        const std::string what = l.name + " op" + std::to_string(int(op)) + " " + r.name;
        auto got = ok(compare(op, l.datum(), r.datum()));
        // Two scalars give a single row; if either side is an array, the result has its length.
        const int64_t len = l.scalar && r.scalar ? 1 : kLen;
        ASSERT_EQ(got->len(), len) << what;
        const auto& la = static_cast<const A&>(*l.array);
        const auto& ra = static_cast<const A&>(*r.array);
        for (int64_t i = 0; i < len; ++i) {
          std::optional<bool> want;
          // A null on either side leaves the expected value empty, so the result row must be null.
          if (la.is_valid(l.row(i)) && ra.is_valid(r.row(i))) {
            want = holds(op, total_cmp(T(la.value(l.row(i))), T(ra.value(r.row(i)))));
          }
          expect_row(*got, i, want, what);
        }
        expect_null_buffer_only_with_nulls(*got, what);
      }
    }
  }
}

TEST(ColumnarElementwiseTest, NumericComparisonsMatchRowByRow) {
  std::mt19937 rng(11);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1.0 is listed twice to make equal pairs more frequent, and both zeros, both infinities and NaN
  // are there for the total order.
  const std::vector<double> doubles{-inf, -2.5, -0.0, 0.0, 1.0, 1.0, 3.25, inf, nan};
  const std::vector<int64_t> ints{std::numeric_limits<int64_t>::min(), -7, 0, 3, 3, 9,
                                  std::numeric_limits<int64_t>::max()};
  for (bool nulls : {false, true}) {
    SCOPED_TRACE(nulls ? "with nulls" : "without nulls");
    auto fa = random_array<double, Float64Array>(rng, nulls, doubles);
    auto fb = random_array<double, Float64Array>(rng, nulls, doubles);
    // Looks for the first null row to use as the null scalar, and stays at -1 in the round without
    // nulls.
    auto f_null_row = nulls ? int64_t(0) : int64_t(-1);
    while (nulls && fa->is_valid(f_null_row)) ++f_null_row;
    // Only the left side gets a null scalar here; the right side passes -1.
    check_comparisons<double, Float64Array>(views("fa", fa, kLen, f_null_row, 3), views("fb", fb, kLen, -1, 8));

    auto ia = random_array<int64_t, Int64Array>(rng, nulls, ints);
    auto ib = random_array<int64_t, Int64Array>(rng, nulls, ints);
    auto i_null_row = nulls ? int64_t(0) : int64_t(-1);
    while (nulls && ia->is_valid(i_null_row)) ++i_null_row;
    check_comparisons<int64_t, Int64Array>(views("ia", ia, kLen, i_null_row, 4), views("ib", ib, kLen, -1, 9));
  }
}

TEST(ColumnarElementwiseTest, BooleanLogicMatchesRowByRow) {
  std::mt19937 rng(5);
  using Op = Result<std::shared_ptr<BooleanArray>> (*)(const Datum&, const Datum&);
  // Pairs a kernel with its truth rule for one row. The rules are lambdas without captures, so
  // they convert to plain function pointers.
  struct Case {
    std::string name;
    Op op;
    std::optional<bool> (*want)(std::optional<bool>, std::optional<bool>);
  } cases[] = {
      {"AND (three-valued)", &and_kleene,
       [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
         // False decides the result before nulls are looked at. With the two tests swapped around
         // to ask about nulls first, false with null would come out as null.
         if ((a && !*a) || (b && !*b)) return false;
         if (a && b) return true;
         return std::nullopt;
       }},
      {"OR (three-valued)", &or_kleene,
       [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
         if ((a && *a) || (b && *b)) return true;
         if (a && b) return false;
         return std::nullopt;
       }},
      {"AND (null wins)", &and_,
       [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
         // Either side being null makes the row null, so the value is computed only when both are
         // present.
         if (a && b) return *a && *b;
         return std::nullopt;
       }},
      {"OR (null wins)", &or_,
       [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
         if (a && b) return *a || *b;
         return std::nullopt;
       }},
  };
  // Sides from both rounds are gathered before any kernel runs, so dense arrays also meet nullable
  // ones. Each list ends up with eleven entries: four views from each round and three scalars.
  std::vector<Side> lefts, rights;
  for (bool nulls : {false, true}) {
    auto a = random_array<bool, BooleanArray>(rng, nulls, {true, false});
    auto b = random_array<bool, BooleanArray>(rng, nulls, {true, false});
    const std::string tag = nulls ? "nullable" : "dense";
    for (auto& s : views(tag + " a", a, kLen, -1, 0)) lefts.push_back(s);
    for (auto& s : views(tag + " b", b, kLen, -1, 1)) rights.push_back(s);
  }
  // Scalars of every kind on both sides.
  for (auto v : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    const std::string name = v ? (*v ? "true" : "false") : "null";
    // The side keeps its own reference to the array, which outlives the temporary scalar.
    lefts.push_back({"scalar " + name, ScalarValue::boolean(v).as_array(), true});
    rights.push_back({"scalar " + name, ScalarValue::boolean(v).as_array(), true});
  }
  for (const auto& c : cases) {
    for (const auto& l : lefts) {
      for (const auto& r : rights) {
        const std::string what = l.name + " " + c.name + " " + r.name;
        auto got = ok(c.op(l.datum(), r.datum()));
        const int64_t len = l.scalar && r.scalar ? 1 : kLen;
        ASSERT_EQ(got->len(), len) << what;
        const auto& la = static_cast<const BooleanArray&>(*l.array);
        const auto& ra = static_cast<const BooleanArray&>(*r.array);
        // `get` yields an empty optional for a null row, so the rule sees nulls as they are.
        for (int64_t i = 0; i < len; ++i) expect_row(*got, i, c.want(la.get(l.row(i)), ra.get(r.row(i))), what);
        expect_null_buffer_only_with_nulls(*got, what);
      }
    }
  }
  // NOT keeps the nulls and flips the rest, at any offset.
  for (const auto& l : lefts) {
    // NOT takes an array and not a datum, so the one-row scalar sides are left out.
    if (l.scalar) continue;
    auto got = ok(not_(*l.array));
    const auto& la = static_cast<const BooleanArray&>(*l.array);
    for (int64_t i = 0; i < la.len(); ++i) {
      auto v = la.get(i);
      expect_row(*got, i, v ? std::optional<bool>(!*v) : std::nullopt, "NOT " + l.name);
    }
  }
}

TEST(ColumnarElementwiseTest, FilterOfABatchMatchesPerColumnFilter) {
  // Fixed-width, string and boolean columns with nulls, masks with nulls,
  // all rows and no rows selected.
  std::mt19937 rng(3);
  auto ints = random_array<int64_t, Int64Array>(rng, true, {1, 2, 3, 4, 5});
  auto strings = StringArray::from({"a", std::nullopt, "ccc", "dd", "", "f", "g", std::nullopt, "i", "j"});
  auto flags = BooleanArray::from({true, std::nullopt, false, true, true, false, std::nullopt, true, false, true});
  auto schema = Schema::make(
      {Field::make("i", DataType::int64()), Field::make("s", DataType::utf8()), Field::make("b", DataType::boolean())});
  // The integer column is a slice starting at row 7 while the other two start at 0, so one mask
  // has to be applied at different offsets.
  auto batch = ok(RecordBatch::try_new(schema, {ints->slice(7, 10), strings, flags}));
  // A null in the mask drops the row just as false does: the first mask keeps rows 0, 2, 4, 5 and
  // 9. The sliced mask starts at bit 3 of its byte.
  struct Case {
    std::string name;
    std::shared_ptr<BooleanArray> mask;
  } cases[] = {
      {"some", BooleanArray::from({true, false, true, std::nullopt, true, true, false, false, std::nullopt, true})},
      {"all", BooleanArray::from_values(std::vector<bool>(10, true))},
      {"none", BooleanArray::from_values(std::vector<bool>(10, false))},
      {"sliced", std::static_pointer_cast<BooleanArray>(std::const_pointer_cast<Array>(
                     BooleanArray::from_values(
                         {false, false, false, true, false, true, true, false, true, true, false, true, true})
                         ->slice(3, 10)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ok(filter_record_batch(batch, *c.mask));
    int64_t want_rows = 0;
    for (int64_t i = 0; i < 10; ++i) want_rows += c.mask->is_valid(i) && c.mask->value(i) ? 1 : 0;
    ASSERT_EQ(got.num_rows(), want_rows);
    for (size_t col = 0; col < batch.num_columns(); ++col) {
      std::vector<std::string> want;
      for (int64_t i = 0; i < 10; ++i) {
        // Rows are compared as text, which lets one loop serve three column types.
        if (c.mask->is_valid(i) && c.mask->value(i)) want.push_back(batch.column(col)->value_to_string(i));
      }
      std::vector<std::string> have;
      for (int64_t i = 0; i < got.num_rows(); ++i) have.push_back(got.column(col)->value_to_string(i));
      EXPECT_EQ(have, want) << "column " << col;
    }
  }
}

TEST(ColumnarElementwiseTest, SortByOneNumericKeyMatchesTheGeneralOrdering) {
  // A second, constant key sends the same ordering through the general
  // row comparison; both must give the same indices.
  std::mt19937 rng(17);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<std::string, ArrayRef>> columns;
  for (bool nulls : {false, true}) {
    const std::string tag = nulls ? " with nulls" : "";
    columns.emplace_back("int64" + tag, random_array<int64_t, Int64Array>(rng, nulls, {-5, 0, 0, 2, 7, 7, 9}));
    columns.emplace_back("float64" + tag,
                         random_array<double, Float64Array>(rng, nulls, {-1.5, -0.0, 0.0, 0.0, 2.0, nan, 8.0}));
    columns.emplace_back("uint8" + tag, random_array<uint8_t, UInt8Array>(rng, nulls, {0, 1, 1, 200, 255}));
  }
  // With the second key the same everywhere, rows that tie on the first key still tie, so both
  // calls must fall back on the same order for them.
  auto constant = Int32Array::from_values(std::vector<int32_t>(kLen, 1));
  for (const auto& [name, whole] : columns) {
    for (int64_t offset : {int64_t(0), int64_t(13)}) {
      auto values = whole->slice(offset, kLen);
      for (SortOptions o :
           {SortOptions{false, true}, SortOptions{false, false}, SortOptions{true, true}, SortOptions{true, false}}) {
        // The limits cover none at all, zero rows, a small prefix, and 305, which is more than the
        // 300 rows there are.
        for (std::optional<size_t> limit : {std::optional<size_t>(), std::optional<size_t>(0), std::optional<size_t>(7),
                                            std::optional<size_t>(kLen + 5)}) {
          SCOPED_TRACE(name + " offset " + std::to_string(offset) + (o.descending ? " desc" : " asc") +
                       (o.nulls_first ? " nulls first" : " nulls last") + " limit " +
                       (limit ? std::to_string(*limit) : "none"));
          auto one = ok(lexsort_to_indices({SortColumn{values, o}}, limit));
          auto two = ok(lexsort_to_indices({SortColumn{values, o}, SortColumn{constant, {}}}, limit));
          // The pools repeat values, so ties are frequent, and comparing the indices exactly also
          // checks how ties are ordered.
          EXPECT_EQ(testing::render(*one), testing::render(*two));
          // A limit beyond the input is cut to its length: 305 gives 300, and 0 gives an empty
          // result.
          EXPECT_EQ(one->len(), int64_t(std::min<size_t>(kLen, limit.value_or(kLen))));
        }
      }
    }
  }
}

TEST(ColumnarElementwiseTest, InterleaveOfSlicesWithNulls) {
  // Fixed-width and string sources, sliced, with and without nulls.
  std::mt19937 rng(23);
  auto a = random_array<int32_t, Int32Array>(rng, true, {1, 2, 3, 4, 5, 6});
  auto b = random_array<int32_t, Int32Array>(rng, false, {7, 8, 9});
  auto s1 = StringArray::from({"x", std::nullopt, "yy", "zzz", "w"});
  auto s2 = StringArray::from({"p", "q", std::nullopt});
  // The cases vary the number of sources and whether they hold nulls; one mixes sources with and
  // without nulls, so the result needs a bitmap although some sources have none.
  struct Case {
    std::string name;
    std::vector<ArrayRef> sources;
  } cases[] = {
      {"int32", {a->slice(9, 40), b->slice(3, 20), a->slice(0, 5)}},
      {"int32 without nulls", {b->slice(1, 30), b->slice(0, 10)}},
      {"int32 from six sources",
       {a->slice(9, 40), b->slice(3, 20), a->slice(0, 5), b, a->slice(30, 12), b->slice(7, 9)}},
      {"utf8", {s1->slice(1, 4), s2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<size_t, size_t>> picks;
    for (int i = 0; i < 50; ++i) {
      const size_t src = rng() % c.sources.size();
      // The remainder by the chosen source's own length keeps the row in range, as the sources
      // differ in size. A row may be picked more than once and in any order.
      picks.emplace_back(src, rng() % size_t(c.sources[src]->len()));
    }
    auto got = ok(interleave(c.sources, picks));
    ASSERT_EQ(got->len(), int64_t(picks.size()));
    for (size_t i = 0; i < picks.size(); ++i) {
      const auto& src = *c.sources[picks[i].first];
      const auto row = int64_t(picks[i].second);
      // Row numbers count from the start of each slice, so a kernel that forgot a slice's offset
      // would read a different row.
      EXPECT_EQ(got->is_null(int64_t(i)), src.is_null(row)) << i;
      EXPECT_EQ(got->value_to_string(int64_t(i)), src.value_to_string(row)) << i;
    }
  }
}

}  // namespace
}  // namespace pv::columnar
