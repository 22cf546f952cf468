#include "vexil/dataset/scanner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "forwarding_index_access.h"
#include "pv/base/debug.h"
#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"
#include "pv/runtime/runtime.h"
#include "pv/tracing/tracing.h"
#include "scan_fixture.h"
#include "scan_memory_source.h"
#include "vexil/dataset/scanner/plan_support.h"
#include "vexil/io/exec/utils.h"

namespace vexil::dataset::scanner {
namespace {

namespace cl = pv::columnar;
using io::exec::testing::MemFragment;
using io::exec::testing::MemorySource;
using namespace io::exec::testing::fixture;

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::shared_ptr<MemorySource> make_source(bool legacy = false) {
  std::vector<MemFragment> frags;
  frags.push_back({0, fragment_rows(0), deleted_in(0), legacy});
  frags.push_back({1, fragment_rows(1), {}, legacy});
  frags.push_back({2, fragment_rows(2), deleted_in(2), legacy});
  return std::make_shared<MemorySource>(table_schema(), std::move(frags));
}

TEST(ScannerTest, PlainScanReadsLiveRowsInFragmentOrderWithRowColumns) {
  auto src = make_source();
  Scanner s(src);
  s.set_with_row_id().with_row_address();
  auto b = collect(s);
  std::vector<int64_t> want;
  std::vector<uint64_t> want_rowids;
  for (const auto& r : live_rows()) {
    want.push_back(r.id);
    want_rowids.push_back(r.rowid);
  }
  EXPECT_EQ(ids_of(b), want);
  EXPECT_EQ(u64_of(b, "_rowid"), want_rowids);
  EXPECT_EQ(u64_of(b, "_rowaddr"), want_rowids);
  ASSERT_EQ(b.schema()->num_fields(), 6u);
  EXPECT_EQ(b.schema()->field(4).name(), "_rowid");
  EXPECT_EQ(b.schema()->field(5).name(), "_rowaddr");
}

// Column names and (name, expression) pairs select the output through the
// scanner's `project` and `project_with_transforms`: names in their order,
// computed columns under their own names, a requested row-id column kept at
// its place, a repeated output name refused.
TEST(ScannerTest, ProjectAndProjectWithTransformsSelectTheOutput) {
  auto src = make_source();
  const std::vector<std::string> repeated{"id", "id"};
  const struct {
    const char* name;
    std::function<Status(Scanner&)> set;
    std::vector<std::string> columns;  // empty: refused
    const char* refusal;
  } cases[] = {
      {"names in their order",
       [](Scanner& s) {
         return s.project({"text", "id"});
       },
       {"text", "id"},
       ""},
      {"owned names",
       [](Scanner& s) {
         return s.project(std::vector<std::string>{"category", "id"});
       },
       {"category", "id"},
       ""},
      {"a repeated name", [&](Scanner& s) { return s.project(repeated); }, {}, "Duplicate column name: id"},
      {"a computed column",
       [](Scanner& s) {
         return s.project_with_transforms({{"twice", "id * 2"}, {"id", "id"}});
       },
       {"twice", "id"},
       ""},
      {"the row ids asked by name",
       [](Scanner& s) {
         s.set_with_row_id();
         return s.project_with_transforms({{"_rowid", "_rowid"}, {"id", "id"}});
       },
       {"_rowid", "id"},
       ""},
      {"a repeated output name",
       [](Scanner& s) {
         return s.project_with_transforms({{"x", "id"}, {"x", "category"}});
       },
       {},
       "Duplicate column name: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(src);
    auto set = c.set(s);
    if (c.columns.empty()) {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().kind(), vexil_core::ErrorKind::IO) << set.error().display();
      EXPECT_NE(set.error().display().find(c.refusal), std::string::npos) << set.error().display();
      continue;
    }
    ASSERT_TRUE(set.has_value()) << set.error().display();
    auto b = collect(s);
    std::vector<std::string> names;
    for (const auto& f : b.schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, c.columns);
    std::vector<int64_t> want;
    for (const auto& r : live_rows()) want.push_back(r.id);
    EXPECT_EQ(ids_of(b), want);
    if (auto twice = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("twice"))) {
      ASSERT_EQ(twice->len(), int64_t(want.size()));
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(twice->value(int64_t(i)), 2 * want[i]);
    }
  }
}

// The live rows that bound a limited plain scan's row range, and a
// scanner's count of its unfiltered rows, are counted for up to 16
// fragments at once.
TEST(ScannerTest, LiveRowsAreCountedForUpToSixteenFragmentsAtOnce) {
  std::vector<MemFragment> frags;
  for (uint64_t i = 0; i < 40; ++i) frags.push_back({i, fragment_rows(i), {}, false});
  auto src = std::make_shared<MemorySource>(table_schema(), std::move(frags));
  src->count_delay = std::chrono::milliseconds(20);
  auto counted_together = [&] {
    const int most = src->most_counts_waiting.exchange(0);
    EXPECT_GT(most, 1);
    EXPECT_LE(most, 16);
    EXPECT_EQ(src->counts_waiting.load(), 0);
  };

  Scanner limited(src);
  ASSERT_TRUE(limited.project({"id"}).has_value());
  ASSERT_TRUE(limited.set_limit_offset(3, 2 * kRows + 1).has_value());
  EXPECT_EQ(ids_of(collect(limited)), (std::vector<int64_t>{201, 202, 203}));
  counted_together();

  Scanner all(src);
  EXPECT_EQ(run(all.count_rows()).value(), uint64_t(40 * kRows));
  counted_together();
}

TEST(ScannerTest, RangeCountsLiveRowsAndReplacesTheLimit) {
  auto src = make_source();
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(s.set_limit_offset(3, 5).has_value());
  // Row 2 of the first fragment is deleted: skipping 5 live rows starts at 6.
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{6, 7, 8}));
  auto text = run(s.explain_plan(false)).value();
  EXPECT_EQ(text.find("GlobalLimitExec"), std::string::npos) << text;
  EXPECT_NE(text.find("VexilScan: uri=memory:///ds/data, projection=[id], row_id=false, row_addr=false, ordered=true"),
            std::string::npos)
      << text;
}

// A limit as large as a count can be, beside an offset, reads to the last
// row.
TEST(ScannerTest, RangeOfTheLargestLimitEndsAtTheLastRow) {
  auto src = make_source();
  Scanner all(src);
  ASSERT_TRUE(all.project_str_columns({"id"}).has_value());
  auto every = ids_of(collect(all));
  ASSERT_GT(every.size(), 5u);
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(s.set_limit_offset(std::numeric_limits<int64_t>::max(), 5).has_value());
  EXPECT_EQ(ids_of(collect(s)), std::vector<int64_t>(every.begin() + 5, every.end()));
}

// With a list of fragments the range is bounded by the live rows of the
// whole version: a limit past the listed fragments' rows gives those rows.
TEST(ScannerTest, RangeOverListedFragmentsIsBoundedByTheWholeVersion) {
  auto src = make_source();
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_fragments({src->fragments()->at(1)});
  ASSERT_TRUE(s.set_limit_offset(25, 8).has_value());
  auto ids = ids_of(collect(s));
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 108);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int64_t id) { return id >= 100 && id < 200; }));
}

TEST(ScannerTest, LimitZeroGivesNoRowOnEveryPlan) {
  for (bool legacy : {false, true}) {
    for (bool filtered : {false, true}) {
      auto src = make_source(legacy);
      Scanner s(src);
      ASSERT_TRUE(s.set_limit_offset(0, std::nullopt).has_value());
      if (filtered) s.set_sql_filter("category = 1");
      EXPECT_EQ(collect(s).num_rows(), 0) << "legacy=" << legacy << " filtered=" << filtered;
    }
  }
}

TEST(ScannerTest, LegacyFragmentsApplySkipAndFetchOnce) {
  auto src = make_source(true);
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(s.set_limit_offset(3, 5).has_value());
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{6, 7, 8}));
}

// Random settings against a direct evaluation over the live rows.
TEST(ScannerTest, RandomSettingsMatchANaiveEvaluation) {
  std::mt19937 rng(7);
  auto src = make_source();
  for (int round = 0; round < 60; ++round) {
    Scanner s(src);
    bool with_text = rng() % 2;
    std::vector<std::string> cols{"id"};
    if (with_text) cols.push_back("text");
    if (rng() % 2) cols.push_back("category");
    std::shuffle(cols.begin(), cols.end(), rng);
    ASSERT_TRUE(s.project_owned_columns(cols).has_value());
    std::optional<int32_t> below;
    if (rng() % 2) {
      below = int32_t(rng() % 4);
      s.set_sql_filter("category < " + std::to_string(*below));
    }
    bool desc = rng() % 3 == 0;
    if (desc) ASSERT_TRUE(s.set_ordering(std::vector{OrderingColumn::desc_nulls_last("id")}).has_value());
    std::optional<int64_t> limit, offset;
    if (rng() % 2) limit = int64_t(rng() % 12);
    if (rng() % 2) offset = int64_t(rng() % 30);
    ASSERT_TRUE(s.set_limit_offset(limit, offset).has_value());
    bool row_id = rng() % 2;
    if (row_id) s.set_with_row_id();

    std::vector<Row> want;
    for (const auto& r : live_rows())
      if (!below || (r.category && *r.category < *below)) want.push_back(r);
    if (desc) std::reverse(want.begin(), want.end());
    size_t start = std::min<size_t>(size_t(offset.value_or(0)), want.size());
    size_t end = limit ? std::min<size_t>(start + size_t(*limit), want.size()) : want.size();
    std::vector<int64_t> want_ids;
    std::vector<uint64_t> want_rowids;
    for (size_t i = start; i < end; ++i) {
      want_ids.push_back(want[i].id);
      want_rowids.push_back(want[i].rowid);
    }
    auto b = collect(s);
    SCOPED_TRACE(run(s.explain_plan(false)).value());
    EXPECT_EQ(ids_of(b), want_ids) << "round " << round;
    if (row_id) EXPECT_EQ(u64_of(b, "_rowid"), want_rowids);
    std::vector<std::string> names;
    for (const auto& f : b.schema()->fields()) names.push_back(f->name());
    auto expect_names = cols;
    if (row_id) expect_names.push_back("_rowid");
    EXPECT_EQ(names, expect_names);
  }
}

// The filter's scan reads the narrow columns of the version (the vector of
// two floats is 8 bytes wide, as narrow as the id); the text is taken for
// the passing rows only.
TEST(ScannerTest, FilteredScanReadsLateColumnsOnlyForPassingRows) {
  auto src = make_source();
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"text", "id"}).has_value());
  s.set_sql_filter("category = 3");
  auto text = run(s.explain_plan(false)).value();
  EXPECT_EQ(text,
            "ProjectionExec: expr=[text@4, id@0]\n"
            "  Take: columns=text\n"
            "    CoalesceBatchesExec: target_batch_size=8192\n"
            "      FilterExec: category@1 = 3\n"
            "        VexilScan: uri=memory:///ds/data, projection=[id, category, vec], row_id=true, row_addr=false, "
            "ordered=true\n")
      << text;
  auto b = collect(s);
  EXPECT_EQ(ids_of(b), (std::vector<int64_t>{3, 7, 103, 107, 203, 207}));
  auto t = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value(2), "t103");
}

// By default a column is read before the filter when its values have a
// fixed width under 10 bytes on a local store, under 1000 bytes on a cloud
// store. A fixed-size list is as wide as its values together; one of values
// without a fixed width, like a text column, is read after the filter.
TEST(ScannerTest, AColumnIsReadBeforeTheFilterWhenItsValuesAreNarrowForTheStore) {
  auto lists = [](cl::ArrayRef values, int32_t size) {
    return cl::ArrayRef(cl::FixedSizeListArray::from_values(values, size).value());
  };
  auto floats = [](size_t n) { return cl::Float32Array::from_values(std::vector<float>(n, 0.5f)); };
  struct Case {
    const char* what;
    cl::ArrayRef column;
    bool early_local;
    bool early_cloud;
  };
  const Case cases[] = {
      {"an integer", cl::Int64Array::from_values({4, 5, 6}), true, true},
      {"two bytes", lists(cl::UInt8Array::from_values({1, 2, 3, 4, 5, 6}), 2), true, true},
      {"two floats", lists(floats(6), 2), true, true},
      {"three floats", lists(floats(9), 3), false, true},
      {"128 floats", lists(floats(3 * 128), 128), false, true},
      {"249 floats", lists(floats(3 * 249), 249), false, true},
      {"250 floats", lists(floats(3 * 250), 250), false, false},
      {"a text", cl::StringArray::from_values({"a", "b", "c"}), false, false},
      {"two texts", lists(cl::StringArray::from_values({"a", "b", "c", "d", "e", "f"}), 2), false, false},
  };
  for (const auto& c : cases) {
    for (bool cloud : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (cloud ? " on a cloud store" : " on a local store"));
      auto schema = cl::Schema::make(
          {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("x", c.column->type(), true)});
      auto rows = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({1, 2, 3}), c.column}).value();
      std::vector<MemFragment> frags;
      frags.push_back({0, rows, {}, false});
      auto src = std::make_shared<MemorySource>(schema, std::move(frags));
      src->cloud = cloud;
      Scanner s(src);
      ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
      s.set_sql_filter("id > 1");
      auto text = run(s.explain_plan(false)).value();
      const bool early = cloud ? c.early_cloud : c.early_local;
      const std::string scan = early ? "projection=[id, x]," : "projection=[id],";
      EXPECT_NE(text.find(scan), std::string::npos) << text;
      EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{2, 3}));
    }
  }
}

// A scan reads the columns its output names in the order they are first
// named (an expression's own columns by name), whatever their order in
// the dataset; the output keeps the order asked for.
TEST(ScannerTest, AScanReadsTheColumnsInTheOrderTheyAreFirstNamed) {
  struct Case {
    const char* name;
    bool legacy;
    std::vector<std::pair<std::string, std::string>> exprs;
    const char* read;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"columns",
       false,
       {{"text", "`text`"}, {"id", "`id`"}},
       "VexilScan: uri=memory:///ds/data, projection=[text, id],",
       {"text", "id"}},
      {"expressions",
       false,
       {{"c", "category + 1"}, {"t", "text"}, {"sum", "id + category"}},
       "VexilScan: uri=memory:///ds/data, projection=[category, text, id],",
       {"c", "t", "sum"}},
      {"statistics scan",
       true,
       {{"text", "`text`"}, {"id", "`id`"}},
       "VexilPushdownScan: uri=memory:///ds/data, projection=[text, id]",
       {"text", "id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(make_source(c.legacy));
    ASSERT_TRUE(s.project_with_exprs(c.exprs).has_value());
    if (c.legacy) s.set_sql_filter("id > 101");
    auto text = run(s.explain_plan(false));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_NE(text.value().find(c.read), std::string::npos) << text.value();
    auto b = collect(s);
    std::vector<std::string> names;
    for (const auto& f : b.schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, c.output);
    EXPECT_GT(b.num_rows(), 0u);
  }
}

TEST(ScannerTest, PrunedFirstFormatBatchesAreNeverRead) {
  auto src = make_source(true);
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
  s.set_sql_filter("id >= 207 OR (id > 101 AND id < 103)");
  auto text = run(s.explain_plan(false)).value();
  EXPECT_NE(text.find("VexilPushdownScan: uri=memory:///ds/data, projection=[id, text]"), std::string::npos) << text;
  EXPECT_EQ(text.find("FilterExec"), std::string::npos) << text;
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{102, 207, 208, 209}));
  // Batches of five rows: only the first of fragment 1 and the second of
  // fragment 2 can hold a match.
  auto reads = src->legacy_reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::pair<uint64_t, uint32_t>>{{1, 0}, {2, 1}}));

  // With statistics off the same rows come through the filtered scan.
  Scanner off(src);
  ASSERT_TRUE(off.project_str_columns({"id", "text"}).has_value());
  off.set_sql_filter("id >= 207 OR (id > 101 AND id < 103)");
  off.use_statistics(false);
  EXPECT_EQ(ids_of(collect(off)), (std::vector<int64_t>{102, 207, 208, 209}));
  EXPECT_EQ(run(off.explain_plan(false)).value().find("Pushdown"), std::string::npos);
}

TEST(ScannerTest, CountRows) {
  auto src = make_source();
  Scanner all(src);
  EXPECT_EQ(run(all.count_rows()).value(), live_rows().size());
  Scanner some(src);
  some.set_sql_filter("category = 0");
  size_t want = 0;
  for (const auto& r : live_rows()) want += r.category == 0;
  EXPECT_EQ(run(some.count_rows()).value(), want);
}

// A Substrait filter replaces the filter before it and is refused when the
// scan is planned or counted, never ignored; a SQL filter set after it is
// planned again.
TEST(ScannerTest, ASubstraitFilterIsRefusedWhenPlanned) {
  auto src = make_source();
  size_t want = 0;
  for (const auto& r : live_rows()) want += r.category == 0;
  Scanner s(src);
  Scanner::ScanFilter sql;
  sql.sql = "category = 0";
  s.set_filter(sql);
  EXPECT_EQ(run(s.count_rows()).value(), want);
  Scanner::ScanFilter substrait;
  substrait.kind = Scanner::ScanFilter::Kind::Substrait;
  substrait.substrait = {0x0a, 0x02};
  s.set_filter(substrait);
  auto counted = run(s.count_rows());
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind(), vexil_core::ErrorKind::NotSupported);
  const std::string why = "Substrait filter is not supported in this build";
  EXPECT_NE(counted.error().display().find(why), std::string::npos) << counted.error().display();
  auto planned = run(s.create_plan());
  ASSERT_FALSE(planned.has_value());
  EXPECT_NE(planned.error().display().find(why), std::string::npos) << planned.error().display();
  s.set_filter(sql);
  EXPECT_EQ(run(s.count_rows()).value(), want);
}

// The ids of `rows` by descending category (nulls last), then by id.
std::vector<int64_t> ids_by_category_then_id(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.category != b.category) return b.category < a.category;
    return a.id < b.id;
  });
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

TEST(ScannerTest, SettingRefusals) {
  auto src = make_source();
  auto f32 = cl::Float32Array::from_values({1.0f, 2.0f});
  struct Case {
    std::string name;
    std::function<vexil_core::Status(Scanner&)> call;
    vexil_core::ErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"negative limit", [](Scanner& s) { return s.set_limit_offset(-1, std::nullopt); },
       vexil_core::ErrorKind::InvalidInput, "Limit must be non-negative"},
      {"negative offset", [](Scanner& s) { return s.set_limit_offset(10, -1); }, vexil_core::ErrorKind::InvalidInput,
       "Offset must be non-negative"},
      {"ordering on a missing column",
       [](Scanner& s) {
         return s.set_ordering(
             std::vector{OrderingColumn::asc_nulls_first("id"), OrderingColumn::asc_nulls_first("nope")});
       },
       vexil_core::ErrorKind::InvalidInput, "Column nope not found"},
      {"k zero", [&](Scanner& s) { return s.set_nearest("nope", f32, 0); }, vexil_core::ErrorKind::InvalidInput,
       "k must be positive"},
      {"empty query", [&](Scanner& s) { return s.set_nearest("vec", cl::Float32Array::from_values({}), 3); },
       vexil_core::ErrorKind::InvalidInput, "Query vector must have non-zero length"},
      {"missing column", [&](Scanner& s) { return s.set_nearest("nope", f32, 3); }, vexil_core::ErrorKind::InvalidInput,
       "Column nope not found"},
      {"not a vector", [&](Scanner& s) { return s.set_nearest("text", f32, 3); }, vexil_core::ErrorKind::InvalidInput,
       "Column text is not a vector column (type: Utf8)"},
      // No distance to a NaN or an infinity orders rows.
      {"NaN in the query",
       [&](Scanner& s) {
         return s.set_nearest("vec", cl::Float32Array::from_values({1.0f, std::numeric_limits<float>::quiet_NaN()}), 3);
       },
       vexil_core::ErrorKind::InvalidInput,
       "Query vector holds a value that is not a finite number (NaN or infinity) at position 1"},
      {"infinity in a Float64 query",
       [&](Scanner& s) {
         return s.set_nearest("vec", cl::Float64Array::from_values({-std::numeric_limits<double>::infinity(), 0.0}), 3);
       },
       vexil_core::ErrorKind::InvalidInput, "not a finite number (NaN or infinity) at position 0"},
      // A missing element has no value to measure distances with.
      {"null in the query",
       [&](Scanner& s) {
         return s.set_nearest("vec", cl::Float32Array::from({1.0f, std::nullopt}), 3);
       },
       vexil_core::ErrorKind::InvalidInput, "Query vector holds a null value at position 1"},
      {"null in a converted query",
       [&](Scanner& s) {
         return s.set_nearest("vec", cl::Int32Array::from({std::nullopt, 2}), 3);
       },
       vexil_core::ErrorKind::InvalidInput, "Query vector holds a null value at position 0"},
      // Only numbers convert to the column's floats.
      {"texts as the query",
       [&](Scanner& s) {
         return s.set_nearest("vec", cl::StringArray::from_values({"1", "2"}), 3);
       },
       vexil_core::ErrorKind::InvalidInput, "Query vector of type Utf8 cannot be converted to Float32 values"},
      {"booleans as the query",
       [&](Scanner& s) {
         return s.set_nearest("vec", cl::BooleanArray::from_values({true, false}), 3);
       },
       vexil_core::ErrorKind::InvalidInput, "Query vector of type Boolean cannot be converted to Float32 values"},
      {"fragment scan",
       [&](Scanner& s) {
         s.set_fragments({src->fragments()->at(0)});
         return s.set_nearest("vec", f32, 3);
       },
       vexil_core::ErrorKind::IO, "This operation is not supported for fragment scan"},
      {"distance without a nearest query", [](Scanner& s) { return s.project_str_columns({"_distance"}); },
       vexil_core::ErrorKind::Schema, "No field named _distance. Valid fields are id, category, vec, text, _rowid."},
      {"score without a full-text query",
       [](Scanner& s) {
         return s.project_str_columns({"id", "_score"});
       },
       vexil_core::ErrorKind::Schema, "No field named _score. Valid fields are id, category, vec, text, _rowid."},
      {"row addresses not asked for",
       [](Scanner& s) {
         return s.project_with_exprs({{"a", "_rowaddr"}});
       },
       vexil_core::ErrorKind::Schema, "No field named _rowaddr. Valid fields are id, category, vec, text, _rowid."},
      {"duplicate output",
       [](Scanner& s) {
         return s.project_str_columns({"text", "text"});
       },
       vexil_core::ErrorKind::IO, "Duplicate column name: text"},
  };
  for (auto& c : cases) {
    Scanner s(src);
    auto r = c.call(s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.name << ": " << r.error().display();
  }
  // A refused ordering keeps the one set before.
  Scanner ordered(src);
  ASSERT_TRUE(ordered.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(ordered.set_ordering(std::vector{OrderingColumn::desc_nulls_last("id")}).has_value());
  ASSERT_FALSE(ordered.set_ordering(std::vector{OrderingColumn::asc_nulls_first("nope")}).has_value());
  auto descending = ids_of(collect(ordered));
  ASSERT_FALSE(descending.empty());
  EXPECT_TRUE(std::is_sorted(descending.rbegin(), descending.rend()));
  // An ordering column outside the output is fetched by row id: a plain
  // scan without row ids is refused, with them (or a filter) it is planned.
  Scanner no_ids(src);
  ASSERT_TRUE(no_ids.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(no_ids.set_ordering(std::vector{OrderingColumn::desc_nulls_last("category")}).has_value());
  auto refused = run(no_ids.create_plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().display().find("TakeExec requires the input plan to have a column named '_rowid'"),
            std::string::npos)
      << refused.error().display();
  // A count is that of the plan: the same scanner is refused alike, with a
  // limit too.
  for (std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(5)}) {
    ASSERT_TRUE(no_ids.set_limit_offset(limit, std::nullopt).has_value());
    auto count = run(no_ids.count_rows());
    ASSERT_FALSE(count.has_value()) << "limit " << limit.value_or(-1);
    EXPECT_EQ(count.error().display(), refused.error().display());
  }
  Scanner by_category(src);
  ASSERT_TRUE(by_category.project_str_columns({"id"}).has_value());
  by_category.set_with_row_id();
  ASSERT_TRUE(
      by_category
          .set_ordering(std::vector{OrderingColumn::desc_nulls_last("category"), OrderingColumn::asc_nulls_first("id")})
          .has_value());
  const auto want = ids_by_category_then_id(live_rows());
  auto got = collect(by_category);
  EXPECT_EQ(got.num_columns(), 2);
  EXPECT_EQ(ids_of(got), want);

  // No column and no row column: nothing to scan, whatever else is set (a
  // search's distance or score is no column to read, also when the output
  // names it or an expression over it), and the count of such a scanner is
  // refused alike.
  auto near = [](Scanner& e) {
    ASSERT_TRUE(e.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 3).has_value());
  };
  const std::function<void(Scanner&)> no_columns[] = {
      [](Scanner& e) { ASSERT_TRUE(e.project_str_columns({}).has_value()); },
      [](Scanner& e) {
        ASSERT_TRUE(e.project_str_columns({}).has_value());
        e.set_sql_filter("id > 3");
      },
      [&](Scanner& e) {
        ASSERT_TRUE(e.project_str_columns({}).has_value());
        near(e);
      },
      [&](Scanner& e) {
        near(e);
        ASSERT_TRUE(e.project_str_columns({"_distance"}).has_value());
      },
      [&](Scanner& e) {
        near(e);
        ASSERT_TRUE(e.project_with_exprs({{"twice", "_distance * 2"}}).has_value());
      },
  };
  for (size_t i = 0; i < std::size(no_columns); ++i) {
    SCOPED_TRACE(i);
    Scanner empty(src);
    no_columns[i](empty);
    auto plan = run(empty.create_plan());
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(plan.error().display().find("no columns were selected and with_row_id is false, there is nothing to scan"),
              std::string::npos)
        << plan.error().display();
    auto n = run(empty.count_rows());
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().display().find("nothing to scan"), std::string::npos) << n.error().display();
  }
}

// An ordering column outside the output is not read by a plain or a
// statistics scan: the early take fetches it by row id, so those scans need
// row ids for it. The filtered scan reads it with the filter's columns, or
// reads row ids to fetch it.
TEST(ScannerTest, AnOrderingColumnOutsideTheOutputIsFetchedByRowId) {
  struct Case {
    const char* name;
    bool legacy;
    const char* filter;
    bool row_id;
    bool statistics;
    // The scan's line in the plan; empty when the plan is refused.
    std::string scan;
    // Whether a take fetches the ordering column.
    bool take = true;
  };
  const std::vector<Case> cases = {
      {"plain scan", false, nullptr, true, true,
       "VexilScan: uri=memory:///ds/data, projection=[id], row_id=true, row_addr=false, ordered=false"},
      {"statistics scan", true, "id > 101", true, true, "VexilPushdownScan: uri=memory:///ds/data, projection=[id]"},
      {"statistics scan without row ids", true, "id > 101", false, true, ""},
      // The filtered scan reads the narrow columns with the filter's.
      {"filtered scan without row ids", true, "id > 101", false, false,
       "VexilScan: uri=memory:///ds/data, projection=[id, category, vec],", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(make_source(c.legacy));
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    if (c.filter) s.set_sql_filter(c.filter);
    if (c.row_id) s.set_with_row_id();
    s.use_statistics(c.statistics);
    ASSERT_TRUE(
        s.set_ordering(std::vector{OrderingColumn::desc_nulls_last("category"), OrderingColumn::asc_nulls_first("id")})
            .has_value());
    if (c.scan.empty()) {
      const std::string text = "TakeExec requires the input plan to have a column named '_rowid'";
      auto plan = run(s.create_plan());
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().kind(), vexil_core::ErrorKind::InvalidInput);
      EXPECT_NE(plan.error().display().find(text), std::string::npos) << plan.error().display();
      // The count of the scanner is refused alike, with a limit too.
      for (std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(4)}) {
        ASSERT_TRUE(s.set_limit_offset(limit, std::nullopt).has_value());
        auto count = run(s.count_rows());
        ASSERT_FALSE(count.has_value()) << "limit " << limit.value_or(-1);
        EXPECT_EQ(count.error().display(), plan.error().display());
      }
      continue;
    }
    auto text = run(s.explain_plan(false));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // Read without the ordering column, which a take above the scan and
    // under the sort fetches.
    const size_t sort = text.value().find("SortExec: expr=[category@");
    const size_t take = text.value().find("Take: columns=category");
    const size_t scan = text.value().find(c.scan);
    ASSERT_NE(sort, std::string::npos) << text.value();
    ASSERT_NE(scan, std::string::npos) << text.value();
    EXPECT_LT(sort, scan) << text.value();
    if (c.take) {
      ASSERT_NE(take, std::string::npos) << text.value();
      EXPECT_LT(sort, take) << text.value();
      EXPECT_LT(take, scan) << text.value();
    } else {
      EXPECT_EQ(take, std::string::npos) << text.value();
    }
    auto rows = live_rows();
    if (c.filter) std::erase_if(rows, [](const Row& r) { return r.id <= 101; });
    const auto want = ids_by_category_then_id(std::move(rows));
    auto got = collect(s);
    EXPECT_EQ(got.num_columns(), c.row_id ? 2 : 1);
    EXPECT_EQ(ids_of(got), want);
    auto count = run(s.count_rows());
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(count.value(), want.size());
  }
}

// The query's setter takes any fixed-size list whose items match the query;
// planning searches only lists of floats or bytes.
TEST(ScannerTest, NearestPlanningChecksTheVectorColumnsItemType) {
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false),
       cl::Field::make("codes", cl::DataType::fixed_size_list(cl::Field::make("item", cl::DataType::int32(), true), 2),
                       true),
       cl::Field::make("bits", cl::DataType::fixed_size_list(cl::Field::make("item", cl::DataType::uint8(), true), 2),
                       true)});
  auto codes = cl::FixedSizeListArray::try_new(cl::Field::make("item", cl::DataType::int32(), true), 2,
                                               cl::Int32Array::from_values({1, 2, 3, 4}), std::nullopt)
                   .value();
  auto bits = cl::FixedSizeListArray::try_new(cl::Field::make("item", cl::DataType::uint8(), true), 2,
                                              cl::UInt8Array::from_values({0x0f, 0x00, 0xff, 0x01}), std::nullopt)
                  .value();
  auto rows = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({0, 1}), codes, bits}).value();
  auto src = std::make_shared<MemorySource>(schema, std::vector<MemFragment>{{0, rows, {}, false}});

  Scanner ints(src);
  ASSERT_TRUE(ints.set_nearest("codes", cl::Int32Array::from_values({1, 2}), 1).has_value());
  auto refused = run(ints.create_plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput) << refused.error().display();
  EXPECT_NE(refused.error().display().find("Vector search error: column codes is not a vector type: expected "
                                           "FixedSizeList<Float32>, got FixedSizeList"),
            std::string::npos)
      << refused.error().display();

  Scanner bytes(src);
  ASSERT_TRUE(bytes.set_nearest("bits", cl::UInt8Array::from_values({0xff, 0x01}), 1).has_value());
  ASSERT_TRUE(bytes.distance_metric(DistanceType::Hamming).has_value());
  EXPECT_EQ(ids_of(collect(bytes)), (std::vector<int64_t>{1}));

  // A column of elements that are not floats takes a query of its own type
  // only.
  Scanner floats_on_bytes(src);
  auto wrong = floats_on_bytes.set_nearest("bits", cl::Float32Array::from_values({1.0f, 0.0f}), 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(wrong.error().display().find("Column bits has element type UInt8 and the query vector is Float32"),
            std::string::npos)
      << wrong.error().display();
}

// A scanner set wrong in two ways is refused for the first of them in the
// planning's own order: the output's columns, then the filter, then the
// choice of one search, then the search's column.
TEST(ScannerTest, PlanningRefusesTheFirstFaultInItsOrderOfSteps) {
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false),
       cl::Field::make("codes", cl::DataType::fixed_size_list(cl::Field::make("item", cl::DataType::int32(), true), 2),
                       true),
       cl::Field::make("text", cl::DataType::utf8(), true)});
  auto codes = cl::FixedSizeListArray::try_new(cl::Field::make("item", cl::DataType::int32(), true), 2,
                                               cl::Int32Array::from_values({1, 2, 3, 4}), std::nullopt)
                   .value();
  auto rows = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({0, 1}), codes,
                                                cl::StringArray::from_values({"a", "b"})})
                  .value();
  auto src = std::make_shared<MemorySource>(schema, std::vector<MemFragment>{{0, rows, {}, false}});
  const auto bad_filter = [](Scanner& s) { s.set_sql_filter("nope = 1"); };
  const auto int_search = [](Scanner& s) {
    ASSERT_TRUE(s.set_nearest("codes", cl::Int32Array::from_values({1, 2}), 1).has_value());
  };
  const auto text_search = [](Scanner& s) {
    FullTextSearchQuery q;
    q.query = "a";
    ASSERT_TRUE(s.set_full_text_query(std::move(q)).has_value());
  };
  const auto no_columns = [](Scanner& s) { ASSERT_TRUE(s.project_str_columns({}).has_value()); };
  // The text each fault gives when it is the scanner's only one.
  const auto alone = [&](const std::function<void(Scanner&)>& set) {
    Scanner s(src);
    set(s);
    auto plan = run(s.create_plan());
    EXPECT_FALSE(plan.has_value());
    return plan.has_value() ? std::string() : plan.error().display();
  };
  // The filter's refusal names the fields it may use, a search's among them.
  const std::string filter_text = "No field named nope";
  ASSERT_NE(alone(bad_filter).find(filter_text), std::string::npos);
  ASSERT_NE(alone(int_search).find("is not a vector type"), std::string::npos);
  const std::string nothing = "no columns were selected and with_row_id is false, there is nothing to scan";
  const std::string both = "Cannot have both nearest and full text search";
  const struct {
    const char* name;
    std::vector<std::function<void(Scanner&)>> set;
    std::string first;
  } cases[] = {
      {"no column and a bad filter", {no_columns, bad_filter}, nothing},
      {"no column and a column that is no vector", {no_columns, int_search}, nothing},
      {"no column and a text search without index", {no_columns, text_search}, nothing},
      {"a bad filter and a column that is no vector", {bad_filter, int_search}, filter_text},
      {"both searches over a column that is no vector", {int_search, text_search}, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(src);
    for (const auto& set : c.set) set(s);
    auto plan = run(s.create_plan());
    ASSERT_FALSE(plan.has_value());
    EXPECT_NE(plan.error().display().find(c.first), std::string::npos) << plan.error().display();
  }
}

// A query of another type than the elements of a float column is searched
// as those elements, converted value by value.
TEST(ScannerTest, AQueryIsConvertedToTheFloatTypeOfItsColumn) {
  auto src = make_source();
  auto search = [&](cl::ArrayRef key) {
    Scanner s(src);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    auto set = s.set_nearest("vec", std::move(key), 5);
    EXPECT_TRUE(set.has_value()) << set.error().display();
    std::vector<std::pair<int64_t, float>> out;
    if (!set.has_value()) return out;
    auto b = collect(s);
    auto ids = ids_of(b);
    auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
    for (size_t i = 0; d && i < ids.size(); ++i) out.emplace_back(ids[i], d->value(int64_t(i)));
    return out;
  };
  const auto want = search(cl::Float32Array::from_values({1.0f, -2.0f}));
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(search(cl::Float64Array::from_values({1.0, -2.0})), want);
  EXPECT_EQ(search(cl::Int32Array::from_values({1, -2})), want);
}

// ---------------------------------------------------------------------------
// Exact nearest-neighbour search

float brute(DistanceType dt, float x0, float x1, float q0, float q1) {
  switch (dt) {
    case DistanceType::L2:
      return (x0 - q0) * (x0 - q0) + (x1 - q1) * (x1 - q1);
    case DistanceType::Dot:
      return 1.0f - (x0 * q0 + x1 * q1);
    case DistanceType::Cosine: {
      float n = std::sqrt(x0 * x0 + x1 * x1) * std::sqrt(q0 * q0 + q1 * q1);
      return 1.0f - (x0 * q0 + x1 * q1) / n;
    }
    default:
      return 0;
  }
}

TEST(ScannerTest, FlatSearchEqualsBruteForceWithDeletionsAndNullVectors) {
  auto src = make_source();
  const float q0 = 0.3f, q1 = -0.2f;
  for (auto dt : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot}) {
    for (size_t k : {size_t(4), size_t(100)}) {
      Scanner s(src);
      ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
      ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({q0, q1}), k).has_value());
      ASSERT_TRUE(s.distance_metric(dt).has_value());
      s.set_with_row_id();
      std::vector<std::pair<float, int64_t>> want;
      for (const auto& r : live_rows()) {
        if (r.id % 7 == 3) continue;  // null vector
        want.emplace_back(brute(dt, coord(r.id, 0), coord(r.id, 1), q0, q1), r.id);
      }
      std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });
      if (want.size() > k) want.resize(k);
      auto b = collect(s);
      auto ids = ids_of(b);
      auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
      ASSERT_TRUE(d);
      ASSERT_EQ(ids.size(), want.size()) << "metric " << int(dt) << " k " << k;
      // Equal distances may come in either order: each row's distance must
      // be its own, and the sequence of distances the brute-force one.
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(d->value(int64_t(i)), want[i].first, 1e-4) << i;
        EXPECT_NEAR(d->value(int64_t(i)), brute(dt, coord(ids[i], 0), coord(ids[i], 1), q0, q1), 1e-4) << i;
        EXPECT_NE(ids[i] % 7, 3) << "a null vector was returned";
      }
      std::set<int64_t> distinct(ids.begin(), ids.end());
      EXPECT_EQ(distinct.size(), ids.size());
      for (int64_t id : ids) EXPECT_TRUE(id != 2 && id != 200 && id != 205) << "deleted row " << id;
      EXPECT_EQ(d->null_count(), 0);
    }
  }
}

// The scan defaults taken from the environment: unsigned decimal numbers of
// up to 64 bits, with one leading plus sign allowed.
TEST(ScannerTest, EnvironmentNumbersCoverTheWholeUnsignedRange) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"512", 512},
      {"+512", 512},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"10000000000000000000", uint64_t(10000000000000000000ull)},
      {"00000000000000000000000000042", 42},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1k", std::nullopt},
  };
  const char* name = "VEXIL_TEST_ENV_NUMBER";
  EXPECT_EQ(io::exec::utils::env_number(name), std::nullopt);
  for (const auto& c : cases) {
    ::setenv(name, c.text, 1);
    EXPECT_EQ(io::exec::utils::env_number(name), c.want) << '"' << c.text << '"';
  }
  ::unsetenv(name);
}

// The take after a filter gathers its input into batches of the size the
// scan reads: the environment's default first, then the scanner's setting.
TEST(ScannerTest, TakeBatchesFollowTheBatchSizeInForce) {
  auto src = make_source();
  struct Case {
    const char* env;  // null: unset
    std::optional<size_t> batch_size;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, 100, "target_batch_size=100"},
      {"+512", 100, "target_batch_size=512"},
      // Leading zeros make a longer text, not a larger number.
      {"0000000000000000000000512", 100, "target_batch_size=512"},
      {nullptr, std::nullopt, "target_batch_size=8192"},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("VEXIL_DEFAULT_BATCH_SIZE", c.env, 1);
    Scanner s(src);
    ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
    s.set_sql_filter("category = 1");
    if (c.batch_size) s.batch_size(*c.batch_size);
    auto text = run(s.explain_plan(false));
    auto rows = collect(s);
    ::unsetenv("VEXIL_DEFAULT_BATCH_SIZE");
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_NE(text.value().find("Take: columns=text"), std::string::npos) << text.value();
    EXPECT_NE(text.value().find(c.want), std::string::npos) << text.value();
    size_t want_rows = 0;
    for (const auto& r : live_rows()) want_rows += r.category == 1;
    EXPECT_EQ(size_t(rows.num_rows()), want_rows);
  }
}

// Every node of the scanner's plan, each parent before its children.
std::vector<pv::query::ExecutionPlanRef> plan_nodes(const Scanner& s) {
  std::vector<pv::query::ExecutionPlanRef> out;
  auto plan = run(s.create_plan());
  EXPECT_TRUE(plan.has_value()) << plan.error().display();
  if (!plan.has_value()) return out;
  std::vector<pv::query::ExecutionPlanRef> todo{plan.value()};
  while (!todo.empty()) {
    auto node = todo.back();
    todo.pop_back();
    for (auto& c : node->children()) todo.push_back(c);
    out.push_back(std::move(node));
  }
  return out;
}

// A plain scan with a limit or an offset is given the row range over every
// format; over first-format files, which are read whole, the limit node
// stays and does the skipping and fetching.
TEST(ScannerTest, ARowRangeReachesThePlainScanOfEveryFormat) {
  struct Case {
    bool legacy;
    std::optional<int64_t> limit, offset;
    const char* range;
    std::vector<int64_t> ids;
  };
  const int64_t live = int64_t(live_rows().size());
  const std::vector<Case> cases = {
      {false, 3, 5, "range: Some(5..8)", {6, 7, 8}},
      {true, 3, 5, "range: Some(5..8)", {6, 7, 8}},
      {true, std::nullopt, 200, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("legacy {} limit {} offset {}", c.legacy, c.limit.value_or(-1), c.offset.value_or(-1)));
    Scanner s(make_source(c.legacy));
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_limit_offset(c.limit, c.offset).has_value());
    const std::string range = *c.range ? std::string(c.range) : fmt::format("range: Some({0}..{0})", live);
    size_t scans = 0;
    for (const auto& node : plan_nodes(s)) {
      const std::string debug = node->debug();
      if (!debug.starts_with("VexilScanExec")) continue;
      ++scans;
      EXPECT_NE(debug.find(range), std::string::npos) << debug;
    }
    EXPECT_EQ(scans, 1u);
    auto text = run(s.explain_plan(false));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(text.value().find("GlobalLimitExec") != std::string::npos, c.legacy) << text.value();
    EXPECT_EQ(ids_of(collect(s)), c.ids);
  }
}

// The batches read ahead, until set, are the compute thread count asked as
// the scanner is made (so a changed thread setting holds for the next
// scanner): both the scan and the take of a filtered scan read that many
// ahead, and a set value replaces it in both.
TEST(ScannerTest, BatchReadaheadIsTheComputeThreadCountUntilSet) {
  auto src = make_source();
  // The thread setting as it was, put back whatever happens here.
  struct Restored {
    const char* was = std::getenv("VEXIL_CPU_THREADS");
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ~Restored() { saved ? ::setenv("VEXIL_CPU_THREADS", saved->c_str(), 1) : ::unsetenv("VEXIL_CPU_THREADS"); }
  } restored;
  // The read-ahead each node of the plan was given, as "node N".
  auto readaheads = [](const Scanner& s) {
    std::vector<std::string> out;
    for (const auto& node : plan_nodes(s)) {
      const std::string debug = node->debug();
      for (const char* name : {"VexilScanExec", "TakeExec"}) {
        if (!debug.starts_with(name)) continue;
        const size_t at = debug.find("batch_readahead: ");
        EXPECT_NE(at, std::string::npos) << debug;
        if (at != std::string::npos)
          out.push_back(std::string(name) + " " + std::to_string(std::strtoull(debug.c_str() + at + 17, nullptr, 10)));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* threads;
    std::optional<size_t> set;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"3", std::nullopt, {"TakeExec 3", "VexilScanExec 3"}},
      {"+5", std::nullopt, {"TakeExec 5", "VexilScanExec 5"}},
      {"5", 2, {"TakeExec 2", "VexilScanExec 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    ::setenv("VEXIL_CPU_THREADS", c.threads, 1);
    Scanner s(src);
    ::setenv("VEXIL_CPU_THREADS", "9", 1);  // asked at creation, not when planned
    ASSERT_TRUE(s.project_str_columns({"text", "id"}).has_value());
    s.set_sql_filter("category = 3");
    if (c.set) s.batch_readahead(*c.set);
    EXPECT_EQ(readaheads(s), c.want);
    EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{3, 7, 103, 107, 203, 207}));
  }
}

// The scan node is given the scanner's fragment read-ahead only when one is
// set, whatever limit the scan has; the node applies its own rule without.
TEST(ScannerTest, FragmentReadaheadReachesTheScanNodeOnlyWhenSet) {
  auto src = make_source();
  auto scan_configs = [](const Scanner& s) {
    std::vector<io::exec::scan::VexilScanConfig> out;
    for (const auto& node : plan_nodes(s)) {
      if (const auto* scan = node->as<io::exec::scan::VexilScanExec>()) {
        out.push_back(scan->config());
        EXPECT_NE(scan->debug().find(scan->config().fragment_readahead ? "fragment_readahead: Some("
                                                                       : "fragment_readahead: None"),
                  std::string::npos)
            << scan->debug();
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<int64_t> limit;
    const char* filter;
    std::optional<size_t> set;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, nullptr, std::nullopt},
      {"a limit of one fragment's rows", 3, nullptr, std::nullopt},
      {"a filtered limit", 2, "category = 3", std::nullopt},
      {"set, with a limit", 2, "category = 3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(src);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_limit_offset(c.limit, std::nullopt).has_value());
    if (c.filter) s.set_sql_filter(c.filter);
    if (c.set) s.fragment_readahead(*c.set);
    auto configs = scan_configs(s);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].fragment_readahead, c.set);
  }
  // The rows of a limited scan stay those of the plain scan's first rows.
  Scanner limited(src);
  ASSERT_TRUE(limited.project_str_columns({"id"}).has_value());
  limited.set_sql_filter("category = 3");
  ASSERT_TRUE(limited.set_limit_offset(3, std::nullopt).has_value());
  EXPECT_EQ(ids_of(collect(limited)), (std::vector<int64_t>{3, 7, 103}));
}

// An exact search's scan reads many rows at once, whatever batch size is in
// force: its node still shows the batch size in force, and the rows found
// are those of any batch size.
TEST(ScannerTest, AnExactSearchsScanShowsTheBatchSizeInForce) {
  auto src = make_source();
  std::vector<int64_t> first;
  for (size_t batch : {size_t(3), size_t(100), size_t(8192)}) {
    SCOPED_TRACE(batch);
    Scanner s(src);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.3f, -0.2f}), 7).has_value());
    s.batch_size(batch);
    size_t scans = 0;
    for (const auto& node : plan_nodes(s)) {
      if (const auto* scan = node->as<io::exec::scan::VexilScanExec>()) {
        ++scans;
        EXPECT_EQ(scan->config().batch_size, batch);
        EXPECT_NE(scan->debug().find("batch_size: " + std::to_string(batch) + ","), std::string::npos) << scan->debug();
      }
    }
    EXPECT_EQ(scans, 1u);
    auto ids = ids_of(collect(s));
    EXPECT_EQ(ids.size(), 7u);
    if (first.empty()) first = ids;
    EXPECT_EQ(ids, first);
  }
}

// The requested outputs come first, in their order, then the columns the
// settings add that were not requested by name.
TEST(ScannerTest, OutputsAreTheRequestThenTheAddedColumns) {
  auto src = make_source();
  auto f32 = cl::Float32Array::from_values({0.1f, 0.2f});
  struct Case {
    const char* name;
    std::function<vexil_core::Status(Scanner&)> setup;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"row ids named without the setting",
       [](Scanner& s) {
         return s.project_with_exprs({{"id", "id"}, {"_rowid", "_rowid"}});
       },
       {"id", "_rowid"}},
      {"row ids named first with the setting",
       [](Scanner& s) {
         s.set_with_row_id();
         return s.project_with_exprs({{"_rowid", "_rowid"}, {"id", "id"}});
       },
       {"_rowid", "id"}},
      {"a search adds its distance before the row ids",
       [&](Scanner& s) {
         s.set_with_row_id();
         if (auto st = s.set_nearest("vec", f32, 3); !st) return st;
         return s.project_str_columns({"id"});
       },
       {"id", "_distance", "_rowid"}},
      {"a distance named once the search is set",
       [&](Scanner& s) {
         if (auto st = s.set_nearest("vec", f32, 3); !st) return st;
         return s.project_str_columns({"_distance", "id"});
       },
       {"_distance", "id"}},
      {"an expression over the distance beside a column",
       [&](Scanner& s) {
         if (auto st = s.set_nearest("vec", f32, 3); !st) return st;
         return s.project_with_exprs({{"id", "id"}, {"twice", "_distance * 2"}});
       },
       {"id", "twice", "_distance"}},
      {"row addresses named once asked for",
       [](Scanner& s) {
         s.with_row_address();
         return s.project_str_columns({"_rowaddr", "id"});
       },
       {"_rowaddr", "id"}},
  };
  for (const auto& c : cases) {
    Scanner s(src);
    auto st = c.setup(s);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().display();
    auto b = collect(s);
    std::vector<std::string> names;
    for (const auto& f : b.schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_GT(b.num_rows(), 0) << c.name;
  }
}

// Column lists set on scanners of one source, in two rounds and through
// each of the three ways of holding the names: each gives its own columns,
// in its own order, every time, and a refused list is refused again
// (nothing of it is kept).
TEST(ScannerTest, ColumnListsOfOneSourceGiveTheirOwnColumnsEachTime) {
  auto src = make_source();
  const std::vector<int64_t> all_ids = ids_of(collect(Scanner(src)));
  ASSERT_FALSE(all_ids.empty());
  struct Case {
    std::vector<std::string> columns;
    // Empty: the list is refused with this text.
    std::vector<std::string> names;
    std::string error;
  };
  const Case cases[] = {
      {{"id"}, {"id"}, ""},
      {{"id", "text"}, {"id", "text"}, ""},
      {{"text", "id"}, {"text", "id"}, ""},
      {{"id", "category", "text"}, {"id", "category", "text"}, ""},
      {{"category"}, {"category"}, ""},
      {{"id", "id"}, {}, "Duplicate column name: id"},
      // The planner's own text, over the scan's columns and the row id.
      {{"id", "nope"}, {}, "No field named nope. Valid fields are id, category, vec, text, _rowid."},
      {{"_rowid", "id"}, {"_rowid", "id"}, ""},
  };
  const std::function<vexil_core::Status(Scanner&, const std::vector<std::string>&)> entries[] = {
      [](Scanner& s, const std::vector<std::string>& names) { return s.project_owned_columns(names); },
      [](Scanner& s, const std::vector<std::string>& names) {
        return s.project_str_columns(std::vector<std::string_view>(names.begin(), names.end()));
      },
      [](Scanner& s, const std::vector<std::string>& names) {
        std::vector<const std::string*> refs;
        for (const auto& n : names) refs.push_back(&n);
        return s.project_ref_columns(refs);
      },
  };
  for (int round = 0; round < 6; ++round) {
    for (const auto& c : cases) {
      const std::string what = "round " + std::to_string(round) + ", " + joined_names(c.columns);
      Scanner s(src);
      auto st = entries[round % 3](s, c.columns);
      if (c.names.empty()) {
        ASSERT_FALSE(st.has_value()) << what;
        EXPECT_NE(st.error().display().find(c.error), std::string::npos) << what << ": " << st.error().display();
        continue;
      }
      ASSERT_TRUE(st.has_value()) << what << ": " << st.error().display();
      auto b = collect(s);
      std::vector<std::string> names;
      for (const auto& f : b.schema()->fields()) names.push_back(f->name());
      EXPECT_EQ(names, c.names) << what;
      if (b.column_by_name("id")) EXPECT_EQ(ids_of(b), all_ids) << what;
      EXPECT_EQ(b.num_rows(), int64_t(all_ids.size())) << what;
    }
  }
}

// A column that a setting adds is taken or refused by each scanner's own
// settings, whatever other scanners of the source chose before: a scanner
// with the setting taking the column first leaves the next scanner, without
// it, refused as it would be alone.
TEST(ScannerTest, ColumnsASettingAddsAreJudgedByEachScannersSettings) {
  auto src = make_source();
  struct Case {
    std::string column;
    std::function<void(Scanner&)> enable;
  };
  const Case cases[] = {
      {"_score",
       [](Scanner& s) {
         FullTextSearchQuery q;
         q.query = "t1";
         q.columns = {"text"};
         ASSERT_TRUE(s.set_full_text_query(std::move(q)).has_value());
       }},
      {"_distance",
       [](Scanner& s) {
         ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.f, 0.f}), 3).has_value());
       }},
      {"_rowaddr", [](Scanner& s) { s.with_row_address(); }},
  };
  using Set = std::function<vexil_core::Status(Scanner&, const std::string&)>;
  const std::pair<const char*, Set> forms[] = {
      {"by name",
       [](Scanner& s, const std::string& c) {
         return s.project_str_columns({"id", c});
       }},
      {"as a quoted reference",
       [](Scanner& s, const std::string& c) {
         return s.project_with_exprs({{"id", "`id`"}, {c, "`" + c + "`"}});
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [form, set] : forms) {
      const std::string what = c.column + " " + form;
      Scanner with(src);
      c.enable(with);
      auto taken = set(with, c.column);
      ASSERT_TRUE(taken.has_value()) << what << ": " << taken.error().display();
      Scanner without(src);
      auto refused = set(without, c.column);
      ASSERT_FALSE(refused.has_value()) << what;
      EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Schema) << what;
      EXPECT_NE(refused.error().display().find("No field named " + c.column), std::string::npos)
          << what << ": " << refused.error().display();
      Scanner again(src);
      c.enable(again);
      EXPECT_TRUE(set(again, c.column).has_value()) << what;
    }
  }
}

// A sort key renders as its record, its fields in their order.
TEST(ScannerTest, AnOrderingColumnRendersItsFieldsInOrder) {
  EXPECT_EQ(pv::debug_string(OrderingColumn::desc_nulls_first("meta.author")),
            "OrderingColumn { column_name: \"meta.author\", ascending: false, nulls_first: true }");
}

// A column name is a name, never expression text: a backtick in it names
// that character, in a top-level name as in a part of a nested one.
TEST(ScannerTest, ABacktickInAProjectedNameIsPartOfTheName) {
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("we`ird", cl::DataType::int64(), true)});
  auto rows =
      cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({1, 2}), cl::Int64Array::from_values({7, 8})})
          .value();
  auto src = std::make_shared<MemorySource>(schema, std::vector<MemFragment>{{0, rows, {}, false}});

  Scanner named(src);
  ASSERT_TRUE(named.project_str_columns({"we`ird", "id"}).has_value());
  auto got = collect(named);
  ASSERT_EQ(got.num_columns(), 2);
  EXPECT_EQ(got.schema()->field(0).name(), "we`ird");
  auto weird = std::dynamic_pointer_cast<const cl::Int64Array>(got.column(0));
  ASSERT_TRUE(weird);
  EXPECT_EQ(weird->values()[0], 7);
  EXPECT_EQ(weird->values()[1], 8);

  // Names that would read as expressions once their backticks close the
  // quoted part: no such column exists.
  for (std::string_view bad : {"id`+`id", "id`, `we", "id` AS `x"}) {
    SCOPED_TRACE(bad);
    Scanner s(src);
    auto r = s.project_str_columns({bad});
    ASSERT_FALSE(r.has_value()) << "a column of the name " << bad << " was projected";
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Schema) << r.error().display();
    EXPECT_NE(r.error().display().find(std::string(bad)), std::string::npos) << r.error().display();
  }
}

// A second nearest query replaces the first whole: the metric set for the
// first one does not carry over.
TEST(ScannerTest, ASecondNearestQueryStartsFromTheDefaults) {
  auto src = make_source();
  const float q0 = 0.3f, q1 = -0.2f;
  auto distances = [&](bool reset) {
    Scanner s(src);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    EXPECT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({q0, q1}), 3).has_value());
    EXPECT_TRUE(s.distance_metric(DistanceType::Dot).has_value());
    if (reset) EXPECT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({q0, q1}), 3).has_value());
    auto b = collect(s);
    auto ids = ids_of(b);
    auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
    std::vector<std::pair<int64_t, float>> out;
    for (size_t i = 0; d && i < ids.size(); ++i) out.emplace_back(ids[i], d->value(int64_t(i)));
    return out;
  };
  for (bool reset : {false, true}) {
    auto got = distances(reset);
    ASSERT_EQ(got.size(), 3u) << reset;
    const DistanceType want = reset ? DistanceType::L2 : DistanceType::Dot;
    for (const auto& [id, dist] : got)
      EXPECT_NEAR(dist, brute(want, coord(id, 0), coord(id, 1), q0, q1), 1e-4) << "reset " << reset << " id " << id;
  }
}

// A byte query is measured by L2 like any other until Hamming is set: the
// distance kernels refuse L2 over bytes.
TEST(ScannerTest, FlatHammingOverByteVectors) {
  auto item = cl::Field::make("item", cl::DataType::uint8(), true);
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("bits", cl::DataType::fixed_size_list(item, 2), true)});
  std::vector<uint8_t> flat{0x00, 0x00, 0xff, 0x00, 0x0f, 0x01, 0x01, 0x00};
  auto vec = cl::FixedSizeListArray::from_values(cl::UInt8Array::from_values(flat), 2).value();
  auto rows = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({0, 1, 2, 3}), vec}).value();
  auto src = std::make_shared<MemorySource>(schema, std::vector<MemFragment>{{0, rows, {3}}});
  Scanner s(src);
  ASSERT_TRUE(s.set_nearest("bits", cl::UInt8Array::from_values({0x01, 0x00}), 10).has_value());
  auto refused = run(s.try_into_batches());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Unsupported data type: UInt8"), std::string::npos)
      << refused.error().display();
  ASSERT_TRUE(s.distance_metric(DistanceType::Hamming).has_value());
  auto b = collect(s);
  // Bits differing from 0x01 0x00: row 0 one, row 1 seven, row 2 four; row 3
  // (zero bits) is deleted.
  EXPECT_EQ(ids_of(b), (std::vector<int64_t>{0, 2, 1}));
}

// The spans of planning, counting and of the plan's nodes: planning and a
// count run inside spans of their own, a filter is turned into an
// expression inside a span, every batch of an exact search is
// measured inside a span of the flat search, and a take is made and takes
// each batch inside spans of its own, under the take's span, also a batch
// whose rows the source has at hand.
TEST(ScannerTest, NodesWorkInsideTheirDebugSpans) {
  struct Spans final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      std::lock_guard lock(mu);
      const std::string key = s.target + " " + s.name;
      ++made[key];
      parents[key].insert(s.parent.is_none() ? std::string() : s.parent.data()->target + " " + s.parent.data()->name);
    }
    int count(const std::string& key) {
      std::lock_guard lock(mu);
      return made[key];
    }
    std::set<std::string> parents_of(const std::string& key) {
      std::lock_guard lock(mu);
      return parents[key];
    }
    std::mutex mu;
    std::map<std::string, int> made;
    std::map<std::string, std::set<std::string>> parents;
  };
  struct Case {
    const char* what;
    std::function<void(Scanner&)> set;
    std::vector<const char*> spans;
    // The source gives the rows of a take at once.
    bool at_hand = false;
  };
  const Case cases[] = {
      {"exact search",
       [](Scanner& s) {
         ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 3).has_value());
       },
       {"vexil_index::vector::flat compute_distance"}},
      {"filtered read with a late column",
       [](Scanner& s) {
         ASSERT_TRUE(s.project_str_columns({"text", "id"}).has_value());
         s.set_sql_filter("category = 3");
       },
       {"vexil::dataset::scanner create_plan", "vexil::dataset::scanner filter_to_df",
        "vexil::io::exec::take Take::new", "vexil::io::exec::take take_batch"}},
      {"exact search taking its rows at hand",
       [](Scanner& s) {
         ASSERT_TRUE(s.project_str_columns({"text", "id"}).has_value());
         ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 3).has_value());
       },
       {"vexil::io::exec::take take_batch"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spans = std::make_shared<Spans>();
    pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber watching(spans);
    auto src = make_source();
    src->gives_at_once = c.at_hand;
    Scanner s(src);
    c.set(s);
    EXPECT_GT(collect(s).num_rows(), 0);
    for (const char* name : c.spans) EXPECT_GT(spans->count(name), 0) << name;
    if (spans->count("vexil::io::exec::take take_batch") > 0) {
      EXPECT_EQ(spans->parents_of("vexil::io::exec::take take_batch"),
                std::set<std::string>{"vexil::io::exec::take Take::new"});
    }
    if (c.at_hand) EXPECT_GT(src->takes_at_once(), 0u);
  }
  // A count has a span of its own, whichever road counts the rows.
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    auto spans = std::make_shared<Spans>();
    pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber watching(spans);
    Scanner s(make_source());
    if (filtered) s.set_sql_filter("category = 3");
    EXPECT_GT(run(s.count_rows()).value(), 0u);
    EXPECT_EQ(spans->count("vexil::dataset::scanner count_rows"), 1);
  }
}

// A limit or an offset puts its node above a search, whatever the search
// keeps itself; a limit of 0 gives no row.
TEST(ScannerTest, LimitsAndOffsetsOfASearchAreAppliedAboveIt) {
  auto src = make_source();
  struct Case {
    std::optional<int64_t> limit, offset;
    const char* node;
    size_t rows;
  };
  const Case cases[] = {
      {5, std::nullopt, "GlobalLimitExec: skip=0, fetch=5", 5},
      {3, std::nullopt, "GlobalLimitExec: skip=0, fetch=3", 3},
      {3, 4, "GlobalLimitExec: skip=4, fetch=3", 1},
      {std::nullopt, 2, "GlobalLimitExec: skip=2, fetch=None", 3},
      {0, std::nullopt, "GlobalLimitExec: skip=0, fetch=0", 0},
  };
  Scanner whole(src);
  ASSERT_TRUE(whole.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(whole.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 5).has_value());
  const auto nearest = ids_of(collect(whole));
  ASSERT_EQ(nearest.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Scanner s(src);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 5).has_value());
    ASSERT_TRUE(s.set_limit_offset(c.limit, c.offset).has_value());
    auto text = run(s.explain_plan(false)).value();
    EXPECT_NE(text.find(c.node), std::string::npos) << text;
    auto ids = ids_of(collect(s));
    const size_t skip = size_t(c.offset.value_or(0));
    EXPECT_EQ(ids, std::vector<int64_t>(nearest.begin() + ptrdiff_t(std::min(skip, nearest.size())),
                                        nearest.begin() + ptrdiff_t(std::min(skip + c.rows, nearest.size()))));
  }
}

// A filter may name the row ids only when they are asked for: the column is
// otherwise none the filter is planned against, for a read and a count
// alike.
TEST(ScannerTest, AFilterNamesTheRowIdsOnlyWhenTheyAreAsked) {
  auto src = make_source();
  const std::string filter = "_rowid >= " + std::to_string(uint64_t(1) << 32);
  Scanner without(src);
  ASSERT_TRUE(without.project_str_columns({"id"}).has_value());
  without.set_sql_filter(filter);
  auto refused = run(without.create_plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("No field named _rowid"), std::string::npos) << refused.error().display();
  auto count = run(without.count_rows());
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().display(), refused.error().display());

  Scanner with(src);
  ASSERT_TRUE(with.project_str_columns({"id"}).has_value());
  with.set_sql_filter(filter);
  with.set_with_row_id();
  auto ids = ids_of(collect(with));
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int64_t id) { return id >= 100; }));
  EXPECT_EQ(run(with.count_rows()).value(), ids.size());
}

// A filter set as an expression may name a column the dataset lacks: the
// read of the filter's columns refuses it by name.
TEST(ScannerTest, AFilterExpressionOnAMissingColumnIsRefusedByName) {
  auto src = make_source();
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_filter_expr(
      pv::query::binary(pv::query::col("nope"), pv::query::Operator::Gt, pv::query::lit(cl::ScalarValue::int64(1))));
  auto refused = run(s.create_plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput) << refused.error().display();
  EXPECT_NE(refused.error().display().find("Column nope does not exist"), std::string::npos)
      << refused.error().display();
}

// The version's scalar indexes whose lookup fails, as when their records
// cannot be read.
class FailingIndexLookup final : public io::exec::testing::ForwardingIndexAccess {
 public:
  FailingIndexLookup() : ForwardingIndexAccess(nullptr) {}
  pv::runtime::Task<vexil_core::Result<io::exec::IndexedColumnMapRef>> scalar_index_info() const override {
    co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("index records unreadable")));
  }
};

// A filter is planned against the version's scalar indexes whether or not
// they may answer it: when they cannot be looked up, every filtered plan
// and count fails with the lookup's error, and a scan without a filter,
// which needs no lookup, still reads.
TEST(ScannerTest, AFilterFailsWhenTheScalarIndexesCannotBeLookedUp) {
  auto src = make_source();
  src->access = std::make_shared<const FailingIndexLookup>();
  auto q = cl::Float32Array::from_values({1.0f, 2.0f});
  const struct {
    const char* name;
    std::function<void(Scanner&)> set;
  } cases[] = {
      {"indexes allowed", [](Scanner&) {}},
      {"indexes not allowed", [](Scanner& s) { s.use_scalar_indices(false); }},
      {"search filtered after it", [&](Scanner& s) { ASSERT_TRUE(s.set_nearest("vec", q, 3).has_value()); }},
      {"search filtered before it",
       [&](Scanner& s) {
         s.prefilter(true);
         ASSERT_TRUE(s.set_nearest("vec", q, 3).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s(src);
    s.set_sql_filter("category = 1");
    c.set(s);
    auto plan = run(s.create_plan());
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), vexil_core::ErrorKind::IO) << plan.error().display();
    EXPECT_NE(plan.error().display().find("index records unreadable"), std::string::npos) << plan.error().display();
    auto count = run(s.count_rows());
    ASSERT_FALSE(count.has_value());
    EXPECT_NE(count.error().display().find("index records unreadable"), std::string::npos) << count.error().display();
  }
  Scanner plain(src);
  EXPECT_EQ(ids_of(collect(plain)).size(), live_rows().size());
}

TEST(ScannerTest, SearchPlanShapeAndRowAddresses) {
  auto src = make_source();
  Scanner s(src);
  ASSERT_TRUE(s.project_str_columns({"text", "id"}).has_value());
  ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 5).has_value());
  s.with_row_address();
  auto text = run(s.explain_plan(false)).value();
  EXPECT_NE(text.find("AddRowAddrExec"), std::string::npos) << text;
  // The nearest rows keep their vector, which the output's projection drops.
  EXPECT_NE(text.find("SortExec: TopK(fetch=5), expr=[_distance@2 ASC NULLS LAST]"), std::string::npos) << text;
  EXPECT_NE(text.find("KNNVectorDistance: metric=l2"), std::string::npos) << text;
  EXPECT_NE(text.find("projection=[vec], row_id=true, row_addr=false, ordered=false"), std::string::npos) << text;
  auto b = collect(s);
  ASSERT_EQ(b.num_rows(), 5);
  std::vector<std::string> names;
  for (const auto& f : b.schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"text", "id", "_distance", "_rowaddr"}));
  auto ids = ids_of(b);
  auto addrs = u64_of(b, "_rowaddr");
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(addrs[i], (uint64_t(ids[i] / 100) << 32) | uint64_t(ids[i] % 100));
}

// A filter, before or after the search, may name a data column: either way
// every returned row passes it. The row ids the scanner adds may be filtered
// after the search only; before an exact search they are refused.
TEST(ScannerTest, SearchWithFilterBeforeOrAfter) {
  auto src = make_source();
  struct Case {
    std::string filter;
    std::function<bool(int64_t id, int32_t category)> passes;
  };
  const Case cases[] = {
      {"category = 2", [](int64_t, int32_t category) { return category == 2; }},
      // Row ids are row addresses here: fragment << 32 | offset.
      {"_rowid >= " + std::to_string(uint64_t(1) << 32), [](int64_t id, int32_t) { return id >= 100; }},
  };
  for (const auto& c : cases) {
    for (bool pre : {true, false}) {
      SCOPED_TRACE(c.filter + (pre ? " before" : " after"));
      Scanner s(src);
      ASSERT_TRUE(s.project_str_columns({"id", "category"}).has_value());
      ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.0f, 0.0f}), 3).has_value());
      s.set_sql_filter(c.filter);
      s.set_with_row_id();
      s.prefilter(pre);
      if (pre && c.filter.rfind("_rowid", 0) == 0) {
        auto refused = run(s.try_into_batches());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Schema);
        EXPECT_EQ(refused.error().message(), "Column _rowid does not exist");
        continue;
      }
      auto b = collect(s);
      auto cats = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("category"));
      ASSERT_TRUE(cats);
      const auto ids = ids_of(b);
      for (int64_t i = 0; i < cats->len(); ++i) EXPECT_TRUE(c.passes(ids[size_t(i)], cats->value(i))) << ids[size_t(i)];
      // With the filter first every one of the 3 nearest rows matches.
      if (pre) {
        EXPECT_EQ(b.num_rows(), 3);
      } else {
        EXPECT_LE(b.num_rows(), 3);
      }
    }
  }
}

// An ordering becomes the sort keys of the plan's output columns, in entry
// order; a column the plan does not output is the query engine's schema
// error, and nothing is produced.
// The columns a filter reads beyond a schema: the dataset's fields the base
// lacks, in the order first named, a struct once with the children named.
TEST(ScannerTest, FieldsOutsideASchemaAreTheNamedOnesItLacks) {
  auto child = [](std::string name, cl::DataType type) { return cl::Field::make(std::move(name), std::move(type)); };
  auto arrow = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), child("name", cl::DataType::utf8()),
       child("s", cl::DataType::struct_({child("a", cl::DataType::int64()), child("b", cl::DataType::utf8()),
                                         child("c", cl::DataType::int32())})),
       child("big", cl::DataType::large_utf8())});
  auto source = std::make_shared<MemorySource>(arrow, std::vector<MemFragment>{});
  Scanner scanner = scan(source);
  const Schema& ds = source->schema();
  auto base_of_names = [&](std::vector<std::string> names) {
    return sch::schema_project_strings(ds, names, true).value();
  };
  // Each field as "name" or "name{child,child}".
  auto shape = [](const Schema& s) {
    std::vector<std::string> out;
    for (const auto& f : s.fields) {
      std::string text = f.name;
      if (!f.children.empty()) {
        text += "{";
        for (size_t i = 0; i < f.children.size(); ++i) text += (i ? "," : "") + f.children[i].name;
        text += "}";
      }
      out.push_back(text);
    }
    return joined_names(out);
  };
  const struct {
    std::vector<std::string> base;
    std::vector<std::string> named;
    std::optional<std::string> outside;  // none: the base holds them all
  } cases[] = {
      {{"id"}, {"name", "id"}, "name"},
      {{"id"}, {"s.c", "name", "s.a"}, "s{c,a},name"},
      {{"s.a"}, {"s.a", "s.b"}, "s{b}"},
      {{"id", "s"}, {"s.b", "id"}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fields_outside_schema(scanner, base_of_names(c.base), c.named);
    ASSERT_TRUE(got.has_value()) << joined_names(c.named) << ": " << got.error().display();
    ASSERT_EQ(got.value().has_value(), c.outside.has_value()) << joined_names(c.named);
    if (c.outside) EXPECT_EQ(shape(*got.value()), *c.outside) << joined_names(c.named);
  }
  auto missing = fields_outside_schema(scanner, base_of_names({"id"}), {"id", "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_EQ(missing.error().message(), "Column nope does not exist");

  // Text columns are told by their type alone: a struct holding texts is none.
  std::vector<std::string> texts;
  for (const auto& f : ds.fields)
    if (auto name = is_string_field(f)) texts.push_back(*name);
  EXPECT_EQ(joined_names(texts), "name,big");
}

TEST(OrderingSortExprs, KeysFollowTheEntriesOverThePlansColumns) {
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), true), cl::Field::make("category", cl::DataType::int32(), true)});
  const pv::query::EmptyExec plan(schema);

  auto none = ordering_sort_exprs({}, plan);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto keys = ordering_sort_exprs({OrderingColumn::desc_nulls_last("category"), OrderingColumn::asc_nulls_first("id"),
                                   OrderingColumn::desc_nulls_first("id")},
                                  plan);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  struct Want {
    size_t index;
    std::string name;
    bool descending;
    bool nulls_first;
  };
  const std::vector<Want> want{{1, "category", true, false}, {0, "id", false, true}, {0, "id", true, true}};
  ASSERT_EQ(keys->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto column = (*keys)[i].expr->as_column();
    ASSERT_TRUE(column.has_value()) << i;
    EXPECT_EQ(column->index, want[i].index) << i;
    EXPECT_EQ(std::string(column->name), want[i].name) << i;
    EXPECT_EQ((*keys)[i].options.descending, want[i].descending) << i;
    EXPECT_EQ((*keys)[i].options.nulls_first, want[i].nulls_first) << i;
  }

  auto missing =
      ordering_sort_exprs({OrderingColumn::asc_nulls_first("id"), OrderingColumn::asc_nulls_first("nope")}, plan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos) << missing.error().display();
  // The error is located at the ordering's own lookup, not where every
  // planning error is converted.
  const auto shared = planning::plan_error(pv::query::QueryError::schema("x")).location();
  ASSERT_TRUE(missing.error().location().has_value());
  ASSERT_TRUE(shared.has_value());
  EXPECT_NE(missing.error().location()->line, shared->line);
}

}  // namespace
}  // namespace vexil::dataset::scanner
