// Vector queries through a table with several vector columns: the default
// number of neighbours, a byte column searched with the query cast to
// bytes, options that need a vector ignored on a plain scan, and the
// refusals of the column checks with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <functional>

#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "pv/query/stream.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"

namespace vexildb {
namespace {

using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

constexpr int kRows = 30;

col::SchemaRef schema() {
  auto fsl = [](const char* name, col::DataType item, int dim) {
    return col::Field::make(name, col::DataType::fixed_size_list_of(item, dim), true);
  };
  return col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                            fsl("vec", col::DataType::float32(), 4), fsl("code", col::DataType::uint8(), 2),
                            fsl("ints", col::DataType::int32(), 3)});
}

// Row r: vec = (r, 0, 0, 0), code = (r, 255 - r), ints = (r, r, r).
std::unique_ptr<col::RecordBatchReader> rows() {
  std::vector<int64_t> ids;
  col::Float32Builder vec;
  col::UInt8Builder code;
  col::Int32Builder ints;
  for (int r = 0; r < kRows; ++r) {
    ids.push_back(r);
    for (int k = 0; k < 4; ++k) vec.append_value(k == 0 ? float(r) : 0.0f);
    code.append_value(uint8_t(r));
    code.append_value(uint8_t(255 - r));
    for (int k = 0; k < 3; ++k) ints.append_value(r);
  }
  col::ArrayRef v = vec.finish(), c = code.finish(), i = ints.finish();
  auto batch = col::RecordBatch::try_new(
                   schema(), {col::Int64Array::from_values(ids), col::FixedSizeListArray::from_values(v, 4).value(),
                              col::FixedSizeListArray::from_values(c, 2).value(),
                              col::FixedSizeListArray::from_values(i, 3).value()})
                   .value();
  return std::make_unique<col::VectorRecordBatchReader>(schema(), std::vector<col::RecordBatch>{batch});
}

struct Hit {
  int64_t id;
  float distance;
};

std::vector<Hit> hits(const std::vector<col::RecordBatch>& batches) {
  std::vector<Hit> out;
  for (const auto& b : batches) {
    auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
    EXPECT_TRUE(id && d);
    for (int64_t i = 0; id && d && i < b.num_rows(); ++i) out.push_back({id->value(i), d->value(i)});
  }
  return out;
}

class VectorQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = run(connection::connect(dir_.str()).execute()).value();
    connection::TableCreateOptions o;
    o.name = "vectors";
    auto t = run(db_->create_table(std::move(o), rows()));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    table_.emplace(std::move(t).value());
  }
  const Table& table() const { return *table_; }

  TempDir dir_;
  connection::DatabaseRef db_;
  std::optional<Table> table_;
};

TEST_F(VectorQueries, DefaultsAndByteColumns) {
  // No limit: ten neighbours, nearest first; the float column of the
  // vector's dimension is the one searched.
  auto q = VectorSearchQuery::nearest_to({7.2f, 0, 0, 0}, std::nullopt);
  auto found = run(table().vector_search(std::move(q)));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  auto h = hits(found.value());
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[0].id, 7);
  EXPECT_NEAR(h[0].distance, 0.04f, 1e-4f);
  EXPECT_EQ(h[1].id, 8);
  for (size_t i = 1; i < h.size(); ++i) EXPECT_LE(h[i - 1].distance, h[i].distance);

  // The byte column, named: the float query becomes bytes (Hamming counts
  // the differing bits).
  auto bytes = VectorSearchQuery::nearest_to({5.0f, 250.0f}, 3);
  bytes.column = "code";
  bytes.distance_type = DistanceType::Hamming;
  auto near = run(table().vector_search(std::move(bytes)));
  ASSERT_TRUE(near.has_value()) << near.error().display();
  auto b = hits(near.value());
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].id, 5);
  EXPECT_EQ(b[0].distance, 0.0f);
  for (const auto& hit : b) {
    const int want = std::popcount(unsigned(hit.id ^ 5)) + std::popcount(unsigned((255 - hit.id) ^ 250));
    EXPECT_EQ(hit.distance, float(want)) << hit.id;
  }
}

// An offset skips neighbours of the ranking and still leaves the limit's
// rows, or the ten of a query without a limit, as far as there are rows.
TEST_F(VectorQueries, OffsetsPageThroughTheRanking) {
  // Rows by distance to 7.2 on the first axis.
  const std::vector<int64_t> ranking = {7,  8,  6,  9,  5,  10, 4,  11, 3,  12, 2,  13, 1,  14, 0,
                                        15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  struct Case {
    std::optional<uint64_t> limit, offset;
    size_t first, count;
  };
  const Case cases[] = {
      {3, 2, 2, 3},   {3, 3, 3, 3},   {std::nullopt, 5, 5, 10}, {std::nullopt, 10, 10, 10}, {std::nullopt, 25, 25, 5},
      {4, 28, 28, 2}, {2, 30, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << (c.limit ? std::to_string(*c.limit) : "none") << " offset "
                                      << *c.offset);
    auto q = VectorSearchQuery::nearest_to({7.2f, 0, 0, 0}, c.limit);
    q.base.offset = c.offset;
    auto found = run(table().vector_search(std::move(q)));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    std::vector<int64_t> ids;
    for (const auto& hit : hits(found.value())) ids.push_back(hit.id);
    const auto from = ranking.begin() + static_cast<std::ptrdiff_t>(c.first);
    EXPECT_EQ(ids, std::vector<int64_t>(from, from + static_cast<std::ptrdiff_t>(c.count)));
  }
}

// The query builder: ten rows unless a limit is set, nearest first, and the
// column checks of planning reported by its execution. The builder is gone
// before its task is awaited.
TEST_F(VectorQueries, BuiltQueriesRunAfterTheirBuilder) {
  const std::vector<float> near_seven = {7.2f, 0, 0, 0};
  auto collected = [](Result<pv::query::SendableRecordBatchStream> stream) -> std::vector<Hit> {
    EXPECT_TRUE(stream.has_value()) << stream.error().display();
    if (!stream) return {};
    auto batches = run(pv::query::collect(std::move(stream).value()));
    EXPECT_TRUE(batches.has_value());
    return batches ? hits(batches.value()) : std::vector<Hit>{};
  };
  auto ten = [&] { return table().query().nearest_to(near_seven).value().execute(); }();
  auto h = collected(run(std::move(ten)));
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[0].id, 7);
  EXPECT_EQ(h[1].id, 8);

  auto three = [&] { return table().query().nearest_to(near_seven).value().limit(3).execute(); }();
  h = collected(run(std::move(three)));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].id, 7);
  EXPECT_NEAR(h[0].distance, 0.04f, 1e-4f);
  for (size_t i = 1; i < h.size(); ++i) EXPECT_LE(h[i - 1].distance, h[i].distance);

  const std::vector<float> five = {1, 2, 3, 4, 5};
  auto wrong = run(table().query().nearest_to(five).value().execute());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Invalid input, No vector column found to match with the query vector dimension: 5");
}

TEST_F(VectorQueries, VectorOptionsWithoutAVectorPlanAPlainScan) {
  VectorSearchQuery q = VectorSearchQuery::from_query(TableQuery{});
  q.refine_factor = 5;
  q.distance_type = DistanceType::Cosine;
  q.nprobes = 3;
  q.ef = 1;
  auto plan = run(table().explain_plan(q, false));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan->find("KNN"), std::string::npos) << *plan;
  auto all = run(table().vector_search(std::move(q)));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  int64_t n = 0;
  for (const auto& batch : all.value()) {
    n += batch.num_rows();
    EXPECT_EQ(batch.column_by_name("_distance"), nullptr);
  }
  EXPECT_EQ(n, kRows);
}

TEST_F(VectorQueries, AFailureWhileRunningIsTheEnginesIoError) {
  // The filter divides by zero on row 5, once the plan runs.
  auto q = VectorSearchQuery::nearest_to({7.2f, 0, 0, 0}, 40);
  q.base.filter = "100 / (id - 5) > 0";
  auto found = run(table().vector_search(std::move(q)));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), ErrorKind::Vexil);
  const auto* engine = found.error().source() ? found.error().source()->downcast<vexil_core::Error>() : nullptr;
  ASSERT_NE(engine, nullptr) << found.error().display();
  EXPECT_EQ(engine->kind(), vexil_core::ErrorKind::IO) << engine->display();
  EXPECT_NE(engine->display().find("zero"), std::string::npos) << engine->display();
}

// A query vector of 32-bit floats is what a column of floats is searched
// with: a vector of other values is refused, never turned into floats (a
// text or a flag read as a number, a 64-bit float rounded). A column of
// bytes takes the query cast to bytes, whatever its type; a column that
// holds no vectors is refused by the scanner.
TEST_F(VectorQueries, QueryVectorsOfOtherTypesAreRefusedUnlessTheColumnHoldsBytes) {
  const auto refused = [](const std::string& type) {
    return "Invalid input, The query vector for the vector column 'vec' must hold 32-bit floats, got " + type;
  };
  struct Case {
    std::string what;
    col::ArrayRef vector;
    std::optional<std::string> column;
    std::optional<ErrorKind> kind;  // none: searched
    std::string text;               // the whole display text, or a part of it for the scanner's
  };
  const std::vector<Case> cases = {
      {"64-bit floats", col::Float64Array::from_values({7.2, 0, 0, 0}), std::nullopt, ErrorKind::InvalidInput,
       refused("Float64")},
      {"64-bit floats, the column named", col::Float64Array::from_values({7.2, 0, 0, 0}), "vec",
       ErrorKind::InvalidInput, refused("Float64")},
      {"integers", col::Int32Array::from_values({7, 0, 0, 0}), "vec", ErrorKind::InvalidInput, refused("Int32")},
      {"texts", col::StringArray::from_values({"7.2", "0", "0", "0"}), "vec", ErrorKind::InvalidInput, refused("Utf8")},
      {"flags", col::BooleanArray::from_values({true, false, false, false}), "vec", ErrorKind::InvalidInput,
       refused("Boolean")},
      {"a column of no vectors", col::Float64Array::from_values({7.2}), "id", ErrorKind::Vexil,
       "Column id is not a vector column"},
      {"texts of a byte column", col::StringArray::from_values({"5", "250"}), "code", std::nullopt, ""},
      {"64-bit floats of a byte column", col::Float64Array::from_values({5, 250}), "code", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VectorSearchQuery q = VectorSearchQuery::from_query(TableQuery{});
    q.base.limit = 3;
    q.query_vectors = {c.vector};
    q.column = c.column;
    // Bytes are compared bit by bit.
    if (c.column == "code") q.distance_type = DistanceType::Hamming;
    auto found = run(table().vector_search(std::move(q)));
    if (!c.kind) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      auto h = hits(found.value());
      ASSERT_EQ(h.size(), 3u);
      EXPECT_EQ(h[0].id, 5);
      continue;
    }
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), *c.kind) << found.error().display();
    if (c.kind == ErrorKind::Vexil) {
      EXPECT_NE(found.error().display().find(c.text), std::string::npos) << found.error().display();
    } else {
      EXPECT_EQ(found.error().display(), c.text);
    }
  }
}

TEST_F(VectorQueries, ColumnChecks) {
  struct Case {
    std::string what;
    std::vector<float> vector;
    std::optional<std::string> column;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing column", {1, 2, 3, 4}, "nope", ErrorKind::Schema, "Column nope not found in dataset schema"},
      {"integer lists",
       {1, 2, 3},
       "ints",
       ErrorKind::InvalidInput,
       "The data type of the vector column 'ints' is not a floating point type"},
      {"dimension",
       {1, 2, 3},
       "vec",
       ErrorKind::InvalidInput,
       "The dimension of the query vector does not match with the dimension of the vector column 'vec': query dim=3, "
       "expected vector dim=4"},
      {"no column of that dimension",
       {1, 2, 3, 4, 5},
       std::nullopt,
       ErrorKind::InvalidInput,
       "No vector column found to match with the query vector dimension: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = VectorSearchQuery::nearest_to(c.vector, 3);
    q.column = c.column;
    auto r = run(table()->plan_vector_query(std::move(q), ExecutionOptions{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

// What the scanner refuses comes back as the engine's own error, and the
// options are set in a fixed order: the projection before the filter and
// the full-text search, so the projection's refusal is the one returned.
TEST_F(VectorQueries, ScannerRefusalsAreTheEnginesInSettingOrder) {
  auto fts = [](std::vector<std::string> columns) {
    FullTextSearchQuery f;
    f.query = "chat";
    f.columns = std::move(columns);
    return f;
  };
  struct Case {
    std::string what;
    std::function<void(VectorSearchQuery&)> set;
    std::string message;    // in the engine error's text
    std::string not_shown;  // a later setting's refusal, not returned
  };
  const std::vector<Case> cases = {
      {"limit beyond the signed range", [](VectorSearchQuery& q) { q.base.limit = uint64_t(INT64_MAX) + 1; },
       "Limit must be non-negative", ""},
      // The neighbours sought for a limit and an offset are not a wrapped
      // sum of the two: the offset is refused as the scanner refuses it.
      {"offset beyond the signed range", [](VectorSearchQuery& q) { q.base.offset = UINT64_MAX - 2; },
       "Offset must be non-negative", "k must be positive"},
      {"projection before the full-text search",
       [&](VectorSearchQuery& q) {
         q.query_vectors.clear();
         q.base.select = select::Columns{{"absent"}};
         q.base.full_text_search = fts({"nofts"});
       },
       "absent", "nofts"},
      {"full-text search of a missing column",
       [&](VectorSearchQuery& q) {
         q.query_vectors.clear();
         q.base.full_text_search = fts({"nofts"});
       },
       "Column nofts not found", ""},
      {"vector and full-text search", [&](VectorSearchQuery& q) { q.base.full_text_search = fts({}); },
       "Cannot have both nearest and full text search", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = VectorSearchQuery::nearest_to({1, 2, 3, 4}, 3);
    c.set(q);
    auto r = run(table()->plan_vector_query(std::move(q), ExecutionOptions{}));
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().display();
    EXPECT_EQ(r.error().kind(), ErrorKind::Vexil) << text;
    const auto* engine = r.error().source() ? r.error().source()->downcast<vexil_core::Error>() : nullptr;
    ASSERT_NE(engine, nullptr) << text;
    EXPECT_EQ(text, "vexil error: " + engine->display());
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (!c.not_shown.empty()) EXPECT_EQ(text.find(c.not_shown), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vexildb
