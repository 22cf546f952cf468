/*
 * Checks the step that adds row addresses and row ids to batches, applies deletions and an
 * optional row filter, and the streams that carry batches as tasks. A batch's offset counts rows
 * within the selection, the selection turns it into row offsets of the fragment, and these give
 * the address, the lookup in the deletion vector and the position in the row id sequence. Small
 * tables of cases pin down single rules, and larger batches are compared with results worked out
 * row by row. The last tests cover tracing spans, refusals, the order in which tasks are run and
 * the merging of several streams into one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/expr.h"
#include "pv/tracing/tracing.h"
#include "vexil_table/utils/stream.h"

namespace vexil_table::utils::stream {
namespace {

using pv::runtime::block_on;
namespace dl = vexil_core::utils::deletion;

// Makes a batch with a single integer column. The name can be changed so that tests can provoke a
// clash of names or tell merged columns apart.
col::RecordBatch int_batch(std::vector<int32_t> values, const std::string& name = "x") {
  auto schema = col::Schema::make({col::Field::make(name, col::DataType::int32())});
  return col::RecordBatch::try_new(schema, {col::Int32Array::from_values(std::move(values))}).value();
}

// Returns the values as optionals so that nulls take part in the comparison. A missing column is
// reported and gives an empty result, because a fatal assertion cannot be used in a function that
// returns a value.
std::vector<std::optional<uint64_t>> u64_column(const col::RecordBatch& b, const std::string& name) {
  auto c = b.column_by_name(name);
  EXPECT_TRUE(c) << name;
  if (!c) return {};
  const auto& a = dynamic_cast<const col::UInt64Array&>(*c);
  std::vector<std::optional<uint64_t>> out;
  for (int64_t i = 0; i < a.len(); ++i) out.push_back(a.get(i));
  return out;
}

// Copies the raw values without looking at nulls, so it suits only columns that have none. The
// column is kept in a local variable while the reference into it is in use.
std::vector<int32_t> x_column(const col::RecordBatch& b) {
  const auto column = b.column_by_name("x");
  const auto& a = dynamic_cast<const col::Int32Array&>(*column);
  return {a.values().begin(), a.values().end()};
}

std::shared_ptr<const DeletionVector> deleted(std::unordered_set<uint32_t> offsets) {
  return std::make_shared<const DeletionVector>(DeletionVector::set(std::move(offsets)));
}

// A task that does nothing but hand back its batch. The batch is taken by value, so it lives in
// the coroutine's own frame until the task is run.
Task<Result<col::RecordBatch>> ready(col::RecordBatch b) { co_return b; }

TEST(RowMeta, AddressesFollowTheSelection) {
  constexpr uint64_t kHigh3 = uint64_t(3) << 32;
  constexpr uint64_t kHigh1 = uint64_t(1) << 32;
  struct Case {
    const char* name;
    vexil_io::RowRangeSelection selection;
    uint32_t fragment;
    uint32_t offset;
    size_t rows;
    std::vector<uint64_t> addrs;
  };
  // An address is the fragment number shifted up by 32 bits plus the row's offset in the fragment.
  // The offset given with a batch counts within the selection: in the range starting at 100,
  // offset 0 is row 100. Listed offsets are used in the order given, so 7, 2, 9 is not sorted.
  const std::vector<Case> cases = {
      {"full, first task", vexil_io::RowRangeSelection::full(), 3, 0, 4, {kHigh3, kHigh3 + 1, kHigh3 + 2, kHigh3 + 3}},
      {"full, second task", vexil_io::RowRangeSelection::full(), 3, 4, 2, {kHigh3 + 4, kHigh3 + 5}},
      {"range from 100", vexil_io::RowRangeSelection::range(100, 300), 3, 0, 2, {kHigh3 + 100, kHigh3 + 101}},
      {"listed offsets keep their order",
       vexil_io::row_range_selection_from_offsets({7, 2, 9}),
       1,
       0,
       3,
       {kHigh1 + 7, kHigh1 + 2, kHigh1 + 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowMetaConfig config;
    config.selection = c.selection;
    config.with_row_addr = true;
    config.with_row_id = true;
    auto out = apply_row_meta(int_batch(std::vector<int32_t>(c.rows, 0)), c.offset, c.fragment, config);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    std::vector<std::optional<uint64_t>> want(c.addrs.begin(), c.addrs.end());
    EXPECT_EQ(u64_column(*out, "_rowaddr"), want);
    // Without a row-id sequence the ids are the addresses.
    EXPECT_EQ(u64_column(*out, "_rowid"), want);
    // The data column stays first, and the id column is placed before the address column.
    ASSERT_EQ(out->num_columns(), 3u);
    EXPECT_EQ(out->schema()->field(1).name(), "_rowid");
    EXPECT_EQ(out->schema()->field(2).name(), "_rowaddr");
  }
}

TEST(RowMeta, RowIdsComeFromTheSequence) {
  // The five positions hold the ids 100, 101, 102, 500 and 501, with a jump between the two
  // segments.
  RowIdSequence seq = RowIdSequence::from_range(100, 103);
  seq.append(RowIdSequence::from_range(500, 502));
  auto shared = std::make_shared<const RowIdSequence>(seq);

  RowMetaConfig listed;
  // Positions 4 and 0 of the sequence are asked for, in that order, giving 501 and then 100.
  listed.selection = vexil_io::row_range_selection_from_offsets({4, 0});
  listed.row_id_sequence = shared;
  listed.with_row_id = true;
  auto out = apply_row_meta(int_batch({0, 0}), 0, 0, listed);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(u64_column(*out, "_rowid"), (std::vector<std::optional<uint64_t>>{501, 100}));

  RowMetaConfig ranged;
  // The selection starts at position 1 and the batch at offset 1 within it, so its two rows are at
  // positions 2 and 3. Their ids, 102 and 500, come from different segments.
  ranged.selection = vexil_io::RowRangeSelection::range(1, 5);
  ranged.row_id_sequence = shared;
  ranged.with_row_id = true;
  out = apply_row_meta(int_batch({0, 0}), 1, 0, ranged);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(u64_column(*out, "_rowid"), (std::vector<std::optional<uint64_t>>{102, 500}));
}

TEST(RowMeta, DeletionsAreFilteredOrNulled) {
  struct Case {
    const char* name;
    std::unordered_set<uint32_t> deleted;
    bool null_mode;
    std::vector<int32_t> x;
    std::vector<std::optional<uint64_t>> addrs;
  };
  // With nulls asked for, a deleted row stays in the batch and keeps its data: x is still 11, and
  // only its address and id are null. Without them the row is gone from every column. When no row
  // is left, the columns are still there with no values.
  const std::vector<Case> cases = {
      {"filter one", {1}, false, {10, 12, 13}, {0, 2, 3}},
      {"null one", {1}, true, {10, 11, 12, 13}, {0, std::nullopt, 2, 3}},
      {"filter all", {0, 1, 2, 3}, false, {}, {}},
      // A batch whose rows are all deleted gives no row in either mode.
      {"null all", {0, 1, 2, 3}, true, {}, {}},
      {"empty set keeps all", {}, false, {10, 11, 12, 13}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowMetaConfig config;
    config.selection = vexil_io::RowRangeSelection::range(0, 4);
    config.deletion_vector = deleted(c.deleted);
    config.with_row_addr = true;
    config.with_row_id = true;
    config.make_deletions_null = c.null_mode;
    auto out = apply_row_meta(int_batch({10, 11, 12, 13}), 0, 0, config);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(x_column(*out), c.x);
    EXPECT_EQ(u64_column(*out, "_rowaddr"), c.addrs);
    EXPECT_EQ(u64_column(*out, "_rowid"), c.addrs);
  }
}

// A filter run before the row columns drops the rows it does not pass
// (false or null) with the deleted ones, over several words of rows; where
// it cannot run (it fails, the batch holds other columns, deleted rows are
// kept) every live row comes out for the filter above.
TEST(RowMeta, RowFilterDropsRowsWithTheDeletedOnes) {
  namespace q = pv::query;
  // Two full words of 64 rows and two rows more, so the code for whole words and for the remainder
  // are both used.
  constexpr size_t kRows = 130;
  std::vector<std::optional<int32_t>> x;
  // Rows 64 and 66 are even, so if their null were ignored they would seem to pass the filter for
  // even values.
  for (size_t i = 0; i < kRows; ++i) x.push_back(i == 64 || i == 66 ? std::nullopt : std::optional<int32_t>(i));
  auto schema = col::Schema::make({col::Field::make("x", col::DataType::int32())});
  auto batch = col::RecordBatch::try_new(schema, {col::Int32Array::from(x)}).value();
  auto bind = [&](const q::ExprRef& e) { return q::create_physical_expr(*e, *schema).value(); };
  // Even values; null where x is null.
  auto even = bind(q::binary(q::binary(q::col("x"), q::Operator::Modulo, q::lit(col::ScalarValue::int32(2))),
                             q::Operator::Eq, q::lit(col::ScalarValue::int32(0))));
  // Dividing by a literal zero makes the evaluation fail, which must not fail the batch.
  auto divides_by_zero = bind(q::binary(q::binary(q::col("x"), q::Operator::Divide, q::lit(col::ScalarValue::int32(0))),
                                        q::Operator::Eq, q::lit(col::ScalarValue::int32(0))));
  // The deletions fall in each of the three words. Row 70 would pass the filter but is deleted,
  // and 128 and 129 leave nothing in the last partial word.
  const std::unordered_set<uint32_t> gone = {1, 70, 128, 129};
  std::vector<uint64_t> live, live_even;
  // Works out the expected rows one by one. A row with a null value that is not deleted counts as
  // live but never as even, so rows 64 and 66 come out only where the filter is not applied.
  for (uint32_t i = 0; i < kRows; ++i) {
    if (gone.count(i) || !x[i]) {
      if (!gone.count(i)) live.push_back(i);
      continue;
    }
    live.push_back(i);
    if (i % 2 == 0) live_even.push_back(i);
  }
  struct Case {
    const char* name;
    q::PhysicalExprRef predicate;
    std::vector<std::string> columns;
    bool null_mode;
    std::vector<uint64_t> addrs;
  };
  // The third filter is bound to a batch with a column y, while this batch holds x, so it must not
  // be evaluated here.
  const std::vector<Case> cases = {
      {"passing rows only", even, {"x"}, false, live_even},
      {"failing predicate drops nothing", divides_by_zero, {"x"}, false, live},
      {"other columns", even, {"y"}, false, live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = std::make_shared<RowFilter>();
    filter->predicate = c.predicate;
    filter->columns = c.columns;
    RowMetaConfig config;
    config.selection = vexil_io::RowRangeSelection::range(0, kRows);
    config.deletion_vector = deleted(gone);
    config.with_row_addr = true;
    config.row_filter = filter;
    auto out = apply_row_meta(batch, 0, 0, config);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    std::vector<std::optional<uint64_t>> want(c.addrs.begin(), c.addrs.end());
    EXPECT_EQ(u64_column(*out, "_rowaddr"), want);
    const auto& values = dynamic_cast<const col::Int32Array&>(*out->column_by_name("x"));
    ASSERT_EQ(size_t(values.len()), c.addrs.size());
    // The fragment is 0 and the selection starts at 0, so an address is also the row's index in x.
    for (size_t i = 0; i < c.addrs.size(); ++i) EXPECT_EQ(values.get(int64_t(i)), x[c.addrs[i]]) << i;
  }
  // Deleted rows kept as nulls: the filter above sees every physical row.
  auto filter = std::make_shared<RowFilter>();
  filter->predicate = even;
  filter->columns = {"x"};
  RowMetaConfig kept;
  kept.selection = vexil_io::RowRangeSelection::range(0, kRows);
  kept.deletion_vector = deleted(gone);
  kept.with_row_addr = true;
  kept.make_deletions_null = true;
  kept.row_filter = filter;
  auto out = apply_row_meta(batch, 0, 0, kept);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // The filter is not applied here: all 130 rows come out, with neither the deleted rows nor the
  // odd ones taken away.
  EXPECT_EQ(out->num_rows(), int64_t(kRows));
}

// A filter over a batch without deletions: a mask of plain bits is read in
// place, a mask with nulls or starting mid-byte is copied, few kept rows are
// gathered by position and many filtered by mask. Every way gives the rows
// worked out one by one, in every column, with their addresses and ids, over
// batches that are slices of a larger one (15 whole words and a partial one).
TEST(RowMeta, RowFilterWithoutDeletionsMatchesRowByRow) {
  namespace q = pv::query;
  // The larger batch has to hold start + kRows rows for each slice. The later slice starts at 8
  // and needs 1008, which fits in 1011.
  constexpr size_t kBase = 1011;
  constexpr size_t kRows = 1000;
  constexpr uint32_t kFirst = 300;
  std::vector<std::optional<int32_t>> y;
  std::vector<std::optional<std::string>> s;
  std::vector<std::optional<bool>> flag;
  for (size_t i = 0; i < kBase; ++i) {
    y.push_back(int32_t(i));
    // Every fifth string is null, the other multiples of 7 are "x", and the rest are distinct. Row
    // 7 is "x", row 35 is null, and row 8 is "v8".
    s.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>(i % 7 == 0 ? "x" : fmt::format("v{}", i)));
    flag.push_back(i % 3 == 0);
  }
  auto schema =
      col::Schema::make({col::Field::make("y", col::DataType::int32()), col::Field::make("s", col::DataType::utf8()),
                         col::Field::make("flag", col::DataType::boolean())});
  auto base = col::RecordBatch::try_new(
                  schema, {col::Int32Array::from(y), col::StringArray::from(s), col::BooleanArray::from(flag)})
                  .value();
  auto bind = [&](const q::ExprRef& e) { return q::create_physical_expr(*e, *schema).value(); };
  auto i32 = [](int32_t v) { return q::lit(col::ScalarValue::int32(v)); };
  auto y_mod = [&](int32_t m, int32_t r) {
    return bind(q::binary(q::binary(q::col("y"), q::Operator::Modulo, i32(m)), q::Operator::Eq, i32(r)));
  };
  struct Predicate {
    const char* name;
    q::PhysicalExprRef expr;
    // Says in plain code what the expression should decide. It takes the row of the large batch,
    // so for a slice the caller has to add the slice's start.
    std::function<bool(size_t)> passes;  // by row of the base batch
  };
  // The share of rows kept runs from none through about 10 and about 500 to all 1000, so that both
  // ways of collecting rows are used. The boolean column is a mask by itself, and the comparison
  // with s gives a mask with nulls.
  const std::vector<Predicate> predicates = {
      {"one in a hundred", y_mod(100, 7), [](size_t i) { return i % 100 == 7; }},
      {"every other", y_mod(2, 0), [](size_t i) { return i % 2 == 0; }},
      {"all", bind(q::binary(q::col("y"), q::Operator::GtEq, i32(0))), [](size_t) { return true; }},
      {"none", bind(q::binary(q::col("y"), q::Operator::Lt, i32(0))), [](size_t) { return false; }},
      {"a boolean column", bind(q::col("flag")), [](size_t i) { return i % 3 == 0; }},
      // Null where s is null: those rows are dropped.
      {"nulls in the mask", bind(q::binary(q::col("s"), q::Operator::Eq, q::lit(col::ScalarValue::utf8("x")))),
       [](size_t i) { return i % 5 != 0 && i % 7 == 0; }},
  };
  std::vector<uint32_t> listed;
  // Since 7 and 1000 have no common factor, (i * 7) % 1000 visits every row once in a mixed order:
  // 300, 307, 314 and so on, with row 301 coming at i = 143.
  for (size_t i = 0; i < kRows; ++i) listed.push_back(uint32_t(kFirst + (i * 7) % kRows));
  // The id at position o is 5000 + o. Offsets reach 1299 at most, well inside the 2000 ids, and
  // the ids cannot be mistaken for addresses, which have the fragment number in their upper bits.
  auto sequence = std::make_shared<const RowIdSequence>(RowIdSequence::from_range(5000, 5000 + 2000));
  constexpr uint64_t kHigh = uint64_t(2) << 32;
  for (const auto& p : predicates) {
    // Slices whose bits start mid-byte and at a byte.
    for (size_t start : {size_t(3), size_t(8)}) {
      // The slice starting at 3 makes the bits of the boolean column begin inside a byte, and the
      // one starting at 8 makes them begin on a byte boundary.
      const auto batch = base.slice(int64_t(start), int64_t(kRows));
      for (bool ranged : {true, false}) {
        for (bool stable_ids : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, from row {}, {}, stable ids {}", p.name, start, ranged ? "range" : "listed",
                                   stable_ids));
          auto filter = std::make_shared<RowFilter>();
          filter->predicate = p.expr;
          filter->columns = {"y", "s", "flag"};
          RowMetaConfig config;
          config.selection = ranged ? vexil_io::RowRangeSelection::range(kFirst, kFirst + kRows)
                                    : vexil_io::row_range_selection_from_offsets(listed);
          config.with_row_addr = true;
          config.with_row_id = true;
          if (stable_ids) config.row_id_sequence = sequence;
          config.row_filter = filter;
          std::vector<std::optional<int32_t>> want_y;
          std::vector<std::optional<std::string>> want_s;
          std::vector<std::optional<bool>> want_flag;
          std::vector<std::optional<uint64_t>> want_addr, want_id;
          for (size_t i = 0; i < kRows; ++i) {
            if (!p.passes(start + i)) continue;
            // Two numberings are in play. Data is looked up by start + i in the large batch, while
            // addresses and ids follow the fragment offset that the selection gives for row i.
            const uint32_t o = ranged ? uint32_t(kFirst + i) : listed[i];
            want_y.push_back(y[start + i]);
            want_s.push_back(s[start + i]);
            want_flag.push_back(flag[start + i]);
            want_addr.push_back(kHigh | o);
            want_id.push_back(stable_ids ? 5000 + o : kHigh | o);
          }
          auto out = apply_row_meta(batch, 0, 2, config);
          ASSERT_TRUE(out.has_value()) << out.error().display();
          // Three data columns, then the id and the address.
          ASSERT_EQ(out->num_columns(), 5u);
          ASSERT_EQ(size_t(out->num_rows()), want_y.size());
          const auto& ys = dynamic_cast<const col::Int32Array&>(*out->column(0));
          const auto& ss = dynamic_cast<const col::StringArray&>(*out->column(1));
          std::vector<std::optional<int32_t>> got_y;
          std::vector<std::optional<std::string>> got_s;
          std::vector<std::optional<bool>> got_flag;
          const auto& flags = dynamic_cast<const col::BooleanArray&>(*out->column(2));
          for (int64_t i = 0; i < out->num_rows(); ++i) {
            got_y.push_back(ys.get(i));
            const auto v = ss.get(i);
            got_s.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
            got_flag.push_back(flags.get(i));
          }
          EXPECT_EQ(got_y, want_y);
          EXPECT_EQ(got_s, want_s);
          EXPECT_EQ(got_flag, want_flag);
          EXPECT_EQ(u64_column(*out, "_rowaddr"), want_addr);
          EXPECT_EQ(u64_column(*out, "_rowid"), want_id);
          // Equal values alone would not show a damaged array, so the inner structure of each
          // output column, such as its offsets and lengths, is validated as well.
          for (const auto& c : out->columns()) EXPECT_TRUE(c->data().validate_full().has_value());
        }
      }
    }
  }
}

// A batch sees only the deleted offsets of its own rows, whichever form the
// vector has: rows 100..103 of the fragment, then 104..107, then rows
// listed out of order.
TEST(RowMeta, DeletionsOfTheBatchRowsOnly) {
  // 99 and 200 lie outside all the batches and must have no effect, while 101, 104 and 107 hit
  // rows inside them.
  const std::vector<uint32_t> offsets = {99, 101, 104, 107, 200};
  vexil_core::utils::mask::Bitmap bitmap;
  for (uint32_t o : offsets) bitmap.add(o);
  const std::vector<std::pair<const char*, std::shared_ptr<const DeletionVector>>> forms = {
      {"set", deleted({offsets.begin(), offsets.end()})},
      {"bitmap", std::make_shared<const DeletionVector>(DeletionVector::bitmap(bitmap))},
  };
  struct Case {
    const char* name;
    vexil_io::RowRangeSelection selection;
    uint32_t batch_offset;
    std::vector<int32_t> x;
    std::vector<std::optional<uint64_t>> addrs;
  };
  // The second batch starts at offset 4 of the range and covers rows 104 to 107. Its first and
  // last rows are deleted, which leaves 105 and 106 with the values 11 and 12. In the listed case
  // 104 comes first, so the deletions hit the first and third rows of the batch, not rows in
  // ascending order.
  const std::vector<Case> cases = {
      {"first batch of a range", vexil_io::RowRangeSelection::range(100, 110), 0, {10, 12, 13}, {100, 102, 103}},
      {"second batch of a range", vexil_io::RowRangeSelection::range(100, 110), 4, {11, 12}, {105, 106}},
      {"listed offsets", vexil_io::row_range_selection_from_offsets({104, 100, 101, 102}), 0, {11, 13}, {100, 102}},
  };
  for (const auto& [form, dv] : forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form) + ", " + c.name);
      RowMetaConfig config;
      config.selection = c.selection;
      config.deletion_vector = dv;
      config.with_row_addr = true;
      auto out = apply_row_meta(int_batch({10, 11, 12, 13}), c.batch_offset, 0, config);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      EXPECT_EQ(x_column(*out), c.x);
      EXPECT_EQ(u64_column(*out, "_rowaddr"), c.addrs);
    }
  }
}

// A batch of 1,000 rows (15 whole words and a partial one) from offset 300
// of its fragment, with more deleted rows than the bitmap is read at once:
// runs of deletions, scattered ones, deletions on both sides of the batch.
// Data column, addresses and ids against the rows worked out one by one.
TEST(RowMeta, LargeBatchesMatchRowByRow) {
  constexpr uint32_t kFirst = 300;
  constexpr size_t kRows = 1000;
  std::unordered_set<uint32_t> offsets;
  // Every third row is deleted, along with the run from 700 to 999. For the range selection the
  // run covers positions 400 to 699 of the batch, which includes three whole words, 448 to 639,
  // without a live row.
  for (uint32_t o = 0; o < 2000; ++o)
    if (o % 3 == 0 || (o >= 700 && o < 1000) || o == kFirst + kRows - 1) offsets.insert(o);
  vexil_core::utils::mask::Bitmap bitmap;
  for (uint32_t o : offsets) bitmap.add(o);
  const std::vector<std::pair<const char*, std::shared_ptr<const DeletionVector>>> forms = {
      {"set", deleted(offsets)},
      {"bitmap", std::make_shared<const DeletionVector>(DeletionVector::bitmap(bitmap))},
  };
  std::vector<uint32_t> listed;
  // The same mixed order as in the filter test above: each of the 1000 rows once, so deletions
  // must be looked up for offsets that do not ascend.
  for (size_t i = 0; i < kRows; ++i) listed.push_back(uint32_t(kFirst + (i * 7) % kRows));
  const std::vector<std::pair<const char*, vexil_io::RowRangeSelection>> selections = {
      {"range", vexil_io::RowRangeSelection::range(kFirst, kFirst + kRows)},
      {"listed", vexil_io::row_range_selection_from_offsets(listed)},
  };
  RowIdSequence seq = RowIdSequence::from_range(5000, 5000 + 2000);
  auto sequence = std::make_shared<const RowIdSequence>(seq);
  std::vector<int32_t> x(kRows);
  for (size_t i = 0; i < kRows; ++i) x[i] = int32_t(i);
  constexpr uint64_t kHigh = uint64_t(2) << 32;
  for (const auto& [form, dv] : forms) {
    for (const auto& [how, selection] : selections) {
      for (bool null_mode : {false, true}) {
        for (bool stable_ids : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, {}, null mode {}, stable ids {}", form, how, null_mode, stable_ids));
          RowMetaConfig config;
          config.selection = selection;
          config.deletion_vector = dv;
          config.with_row_addr = true;
          config.with_row_id = true;
          config.make_deletions_null = null_mode;
          if (stable_ids) config.row_id_sequence = sequence;
          std::vector<int32_t> want_x;
          std::vector<std::optional<uint64_t>> want_addr, want_id;
          // The expected rows follow from the set alone, for both forms of the vector. In null
          // mode a deleted row keeps its value of x and loses its address and id; otherwise it is
          // skipped.
          for (size_t i = 0; i < kRows; ++i) {
            const uint32_t o = std::string(how) == "range" ? uint32_t(kFirst + i) : listed[i];
            const bool gone = offsets.count(o) > 0;
            if (gone && !null_mode) continue;
            want_x.push_back(int32_t(i));
            want_addr.push_back(gone ? std::nullopt : std::optional<uint64_t>(kHigh | o));
            want_id.push_back(gone ? std::nullopt : std::optional<uint64_t>(stable_ids ? 5000 + o : kHigh | o));
          }
          auto out = apply_row_meta(int_batch(x), 0, 2, config);
          ASSERT_TRUE(out.has_value()) << out.error().display();
          EXPECT_EQ(x_column(*out), want_x);
          EXPECT_EQ(u64_column(*out, "_rowaddr"), want_addr);
          EXPECT_EQ(u64_column(*out, "_rowid"), want_id);
        }
      }
    }
  }
}

TEST(RowMeta, NothingAskedLeavesTheBatchAlone) {
  RowMetaConfig config;
  // A vector that holds no deletion counts as nothing to do, so the batch comes back equal, with
  // no columns added.
  config.deletion_vector = std::make_shared<const DeletionVector>(DeletionVector::none());
  auto in = int_batch({1, 2, 3});
  auto out = apply_row_meta(in, 0, 0, config);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, in);
}

// The spans of the row-columns step: name, and whether it has fields.
std::shared_ptr<pvtest::SpanRecorder> row_meta_spans() {
  // Each span is recorded as its name, with a suffix if it has fields. The expected names below
  // have no suffix, so a span that gained fields would make the comparison fail.
  return std::make_shared<pvtest::SpanRecorder>("vexil_table::utils::stream", [](const pv::tracing::SpanData& s) {
    return s.name + (s.fields().empty() ? "" : " with fields");
  });
}

// A batch given row columns has them made in one "apply_deletions" span,
// whether or not its fragment has deletions; a batch left alone opens none.
TEST(RowMeta, RowColumnsAreMadeInTheDeletionsSpan) {
  auto spans = row_meta_spans();
  pv::tracing::ScopedSubscriber listening(spans);
  // The maximum level is kept and put back at the end because it outlives the test and would
  // affect others.
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  struct Case {
    const char* name;
    bool row_addr;
    bool row_id;
    std::shared_ptr<const DeletionVector> deletions;
    std::vector<std::string> spans;
  };
  // Addresses, ids and deletions together still give one span and not one for each. A vector
  // without deletions is treated like no vector and opens none.
  const std::vector<Case> cases = {
      {"row addresses only", true, false, nullptr, {"apply_deletions"}},
      {"row ids only", false, true, nullptr, {"apply_deletions"}},
      {"deletions only", false, false, deleted({1}), {"apply_deletions"}},
      {"everything", true, true, deleted({0, 2}), {"apply_deletions"}},
      {"nothing asked", false, false, nullptr, {}},
      {"nothing asked, no deletion in the vector", false, false,
       std::make_shared<const DeletionVector>(DeletionVector::none()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowMetaConfig config;
    config.selection = vexil_io::RowRangeSelection::range(0, 4);
    config.with_row_addr = c.row_addr;
    config.with_row_id = c.row_id;
    config.deletion_vector = c.deletions;
    auto out = apply_row_meta(int_batch({10, 11, 12, 13}), 0, 0, config);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // Each case is compared with its own spans only, so take has to leave the recorder empty for
    // the next one.
    EXPECT_EQ(spans->take(), c.spans);
  }
  pv::tracing::set_max_level(saved);
}

TEST(RowMeta, Refusals) {
  RowMetaConfig config;
  config.with_row_id = true;
  config.selection = vexil_io::RowRangeSelection::full();
  // The batch already has a column called _rowid, and adding a second one is refused.
  auto clash = apply_row_meta(int_batch({1}, "_rowid"), 0, 0, config);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), vexil_core::ErrorKind::Arrow);

  // The selection has two rows. A batch of two rows starting at offset 1 would need a third, so it
  // is refused instead of being cut short.
  config.selection = vexil_io::RowRangeSelection::range(0, 2);
  auto past = apply_row_meta(int_batch({1, 2}), 1, 0, config);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

TEST(RowMetaStream, OffsetsAreFixedWhenPulled) {
  // Each task comes with its row count, so the start of the next batch is known without running
  // anything.
  std::vector<BatchTask> tasks;
  tasks.push_back({4, ready(int_batch({0, 1, 2, 3}))});
  tasks.push_back({2, ready(int_batch({4, 5}))});
  RowMetaConfig config;
  config.with_row_addr = true;
  auto stream = attach_row_meta(batch_task_stream_from_vector(std::move(tasks)), 3, config);
  // Both tasks are pulled before either is run. The first gets offset 0 and the second offset 4,
  // the row count of the first.
  auto first = block_on(stream->next());
  auto second = block_on(stream->next());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(block_on(stream->next()));
  // The later task runs first.
  auto b2 = block_on(std::move(second->task));
  auto b1 = block_on(std::move(first->task));
  ASSERT_TRUE(b1 && b2);
  const uint64_t h = uint64_t(3) << 32;
  EXPECT_EQ(u64_column(*b1, "_rowaddr"), (std::vector<std::optional<uint64_t>>{h, h + 1, h + 2, h + 3}));
  EXPECT_EQ(u64_column(*b2, "_rowaddr"), (std::vector<std::optional<uint64_t>>{h + 4, h + 5}));
}

TEST(CombineStreams, MergesColumnsInStreamOrder) {
  // Makes a stream with a single task. The row count is taken before the vector is moved into the
  // batch, since it could not be relied on afterwards.
  auto make = [](std::vector<int32_t> v, const std::string& name) {
    std::vector<BatchTask> t;
    const auto rows = uint32_t(v.size());
    t.push_back({rows, ready(int_batch(std::move(v), name))});
    return batch_task_stream_from_vector(std::move(t));
  };
  std::vector<BatchTaskStreamPtr> streams;
  streams.push_back(make({1, 2, 3, 4, 5}, "a"));
  streams.push_back(make({6, 7, 8, 9, 10}, "b"));
  streams.push_back(make({0, 0, 0, 0, 0}, "c"));
  auto combined = combine_column_streams(std::move(streams));
  auto item = block_on(combined->next());
  ASSERT_TRUE(item);
  // The merged item still has 5 rows: the inputs are laid side by side as columns, not one after
  // another.
  EXPECT_EQ(item->num_rows, 5u);
  auto batch = block_on(std::move(item->task));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  ASSERT_EQ(batch->num_columns(), 3u);
  EXPECT_EQ(batch->schema()->field(0).name(), "a");
  EXPECT_EQ(batch->schema()->field(2).name(), "c");
  EXPECT_FALSE(block_on(combined->next()));

  std::vector<BatchTaskStreamPtr> uneven;
  uneven.push_back(make({1, 2, 3, 4, 5}, "a"));
  uneven.push_back(make({1, 2, 3, 4}, "b"));
  auto bad = combine_column_streams(std::move(uneven));
  // The pull itself succeeds. The mismatch of 5 and 4 rows appears as an error only when the
  // merged task is run.
  auto bad_item = block_on(bad->next());
  ASSERT_TRUE(bad_item);
  auto merged = block_on(std::move(bad_item->task));
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), vexil_core::ErrorKind::Arrow);

  // One input ending early ends the combination.
  std::vector<BatchTaskStreamPtr> short_one;
  short_one.push_back(make({1}, "a"));
  short_one.push_back(batch_task_stream_from_vector({}));
  auto ended = combine_column_streams(std::move(short_one));
  EXPECT_FALSE(block_on(ended->next()));
}

}  // namespace
}  // namespace vexil_table::utils::stream
