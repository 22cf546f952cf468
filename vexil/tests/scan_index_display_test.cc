// The plans the scanner builds over indexes, rendered whole: reads
// answered by a scalar index (all fragments covered, or some scanned
// beside), searches prefiltered through an index, full-text searches, and
// approximate vector searches with re-ranking, with the merge of uncovered
// fragments and with the fast search that skips them.
#include <gtest/gtest.h>

#include <sstream>

#include "index_fixture.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/vector/build.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using vexil::index::IndexType;
using vexil::index::ScalarIndexKind;
using vexil::index::ScalarIndexParams;
using vexil::index::testing::block_on;
using write::WriteMode;

// The plan's text with the data directory shown as <data> and `uuid` as
// <uuid>.
std::string explain(Scanner& s, const std::string& data, const std::string& uuid = "") {
  auto plan = block_on(s.explain_plan(false));
  EXPECT_TRUE(plan.has_value()) << plan.error().display();
  std::string text = plan.value_or("");
  for (auto [from, to] : {std::pair{data, std::string("<data>")}, std::pair{uuid, std::string("<uuid>")}}) {
    if (from.empty()) continue;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// `plan` under the projection that gives the result's columns, `exprs`.
std::string under_output(const std::string& exprs, const std::string& plan) {
  std::string out = "ProjectionExec: expr=[" + exprs + "]\n";
  for (size_t at = 0; at < plan.size();) {
    const size_t end = plan.find('\n', at);
    const size_t next = end == std::string::npos ? plan.size() : end + 1;
    out += "  " + plan.substr(at, next - at);
    at = next;
  }
  return out;
}

// What each scan of `plan` reads, in the plan's order: the column list of
// every VexilScan line.
std::vector<std::string> scans_of(const std::string& plan) {
  std::vector<std::string> out;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("VexilScan:") == std::string::npos) continue;
    const size_t from = line.find("projection=[");
    if (from == std::string::npos) continue;
    out.push_back(line.substr(from + 11, line.find(']', from) - from - 10));
  }
  return out;
}

// The ids of the rows a scan gives, ascending.
std::vector<int64_t> ids_found(Scanner& s) {
  auto rows = block_on(s.try_into_batches());
  EXPECT_TRUE(rows.has_value()) << rows.error().display();
  std::vector<int64_t> ids;
  for (const auto& b : rows.value_or(std::vector<col::RecordBatch>{})) {
    const auto* id = dynamic_cast<const col::Int64Array*>(b.column_by_name("id").get());
    if (!id) {
      ADD_FAILURE() << "no id column";
      break;
    }
    for (int64_t i = 0; i < int64_t(b.num_rows()); ++i) ids.push_back(id->value(i));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Rows 0-59 with a B-tree on id, a bitmap on cat and a full-text index on
// body; rows 60-79 appended after, uncovered.
class ScanIndexScalarShapesTest : public vexil::index::testing::IndexDatasetTest {
 protected:
  void SetUp() override {
    IndexDatasetTest::SetUp();
    ds_ = write(0, 60, WriteMode::Create);
    for (auto [column, type] : {std::pair{"id", IndexType::BTree}, std::pair{"cat", IndexType::Bitmap}}) {
      auto st = block_on(vexil::index::create_index(
          ds_, {column}, type, std::nullopt,
          ScalarIndexParams(type == IndexType::BTree ? ScalarIndexKind::BTree : ScalarIndexKind::Bitmap), false));
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    auto st = block_on(vexil::index::create_index(ds_, {"body"}, IndexType::Inverted, std::nullopt,
                                                  vexil::index::InvertedIndexParams(), false));
    ASSERT_TRUE(st.has_value()) << st.error().display();
    covered_ = ds_;
    ds_ = write(60, 20, WriteMode::Append);
    data_ = ds_.base().as_str() + "/data";
  }
  Dataset ds_, covered_;
  std::string data_;
};

TEST_F(ScanIndexScalarShapesTest, IndexedReads) {
  struct Case {
    const char* name;
    const Dataset* ds;
    const char* filter;
    std::string plan;
  };
  const std::vector<Case> cases = {
      {"every fragment covered", &covered_, "id < 5",
       under_output("id@1, cat@2",
                    "Take: columns=id, cat\n"
                    "  CoalesceBatchesExec: target_batch_size=8192\n"
                    "    MaterializeIndex: query=id < 5\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(*c.ds);
    ASSERT_TRUE(s.project_str_columns({"id", "cat"}).has_value());
    s.set_sql_filter(c.filter);
    EXPECT_EQ(explain(s, data_), c.plan);
  }
}

TEST_F(ScanIndexScalarShapesTest, PartlyCoveredRead) {
  auto s = scan(ds_);
  ASSERT_TRUE(s.project_str_columns({"id", "cat"}).has_value());
  s.set_sql_filter("id < 5 AND cat = 'c1'");
  // The uncovered fragment is scanned and filtered beside the index.
  EXPECT_EQ(explain(s, data_),
            "ProjectionExec: expr=[id@1, cat@2]\n"
            "  RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
            "    UnionExec\n"
            "      Take: columns=id, cat\n"
            "        CoalesceBatchesExec: target_batch_size=8192\n"
            "          MaterializeIndex: query=AND(id < 5,cat = c1)\n"
            "      ProjectionExec: expr=[_rowid@2, id@0, cat@1]\n"
            "        FilterExec: id@0 < 5 AND cat@1 = c1\n"
            "          VexilScan: uri=<data>, projection=[id, cat], row_id=true, row_addr=false, ordered=false\n");
}

// The scan of the fragments no index covers reads the output's columns in
// the order they are named, then the columns only the index query reads.
TEST_F(ScanIndexScalarShapesTest, PartlyCoveredReadScansTheColumnsInTheOrderNamed) {
  auto s = scan(ds_);
  ASSERT_TRUE(s.project_str_columns({"cat", "id"}).has_value());
  s.set_sql_filter("id < 5");
  const std::string plan = explain(s, data_);
  EXPECT_NE(plan.find("VexilScan: uri=<data>, projection=[cat, id], row_id=true"), std::string::npos) << plan;
  EXPECT_EQ(ids_found(s), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(ScanIndexScalarShapesTest, ReadWithResidual) {
  auto s = scan(ds_);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("id < 5 AND body = 'red pear'");
  // The part the index answers selects the rows; the rest filters them.
  EXPECT_EQ(explain(s, data_),
            "ProjectionExec: expr=[id@1]\n"
            "  FilterExec: body@2 = red pear\n"
            "    RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
            "      UnionExec\n"
            "        Take: columns=id, body, meta\n"
            "          CoalesceBatchesExec: target_batch_size=8192\n"
            "            MaterializeIndex: query=id < 5\n"
            "        ProjectionExec: expr=[_rowid@3, id@0, body@1, meta@2]\n"
            "          FilterExec: id@0 < 5\n"
            "            VexilScan: uri=<data>, projection=[id, body, meta], row_id=true, row_addr=false, "
            "ordered=false\n");
}

// The best `fetch` rows of both halves of a search of body for "apple", each
// row once, below `pad`; `flat` is the brute-force half's input.
std::string best_of_both(const std::string& pad, int fetch, const std::string& flat) {
  return fmt::format(
      "{0}SortExec: TopK(fetch={1}), expr=[_score@1 DESC NULLS LAST]\n"
      "{0}  AggregateExec: mode=Final, gby=[_rowid@0 as _rowid], aggr=[max(_score@1) as _score]\n"
      "{0}    RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
      "{0}      UnionExec\n"
      "{0}        Fts: query=apple\n"
      "{0}        FlatFts: query=apple\n"
      "{0}          {2}\n",
      pad, fetch, flat);
}

// The same when the index covers every fragment: no row to score by brute
// force, the shape stays.
std::string best_of_indexes(const std::string& pad, int fetch) { return best_of_both(pad, fetch, "EmptyExec"); }

TEST_F(ScanIndexScalarShapesTest, FullText) {
  auto s = scan(ds_);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "apple";
  ASSERT_TRUE(s.set_full_text_query(q).has_value());
  ASSERT_TRUE(s.set_limit_offset(3, std::nullopt).has_value());
  const std::string scanned = "VexilScan: uri=<data>, projection=[body], row_id=true, row_addr=false, ordered=false";
  // The limit is applied above the take, and the columns are picked above
  // the limit.
  EXPECT_EQ(explain(s, data_),
            "ProjectionExec: expr=[id@2, _score@1]\n"
            "  GlobalLimitExec: skip=0, fetch=3\n"
            "    Take: columns=id\n"
            "      CoalesceBatchesExec: target_batch_size=8192\n" +
                best_of_both("        ", 3, scanned));
  // An offset is skipped there too; the sort keeps limit + offset rows.
  ASSERT_TRUE(s.set_limit_offset(3, 2).has_value());
  EXPECT_EQ(explain(s, data_),
            "ProjectionExec: expr=[id@2, _score@1]\n"
            "  GlobalLimitExec: skip=2, fetch=3\n"
            "    Take: columns=id\n"
            "      CoalesceBatchesExec: target_batch_size=8192\n" +
                best_of_both("        ", 5, scanned));
  // Every fragment covered by the one index: the same shape, the
  // brute-force half over no row.
  auto c = scan(covered_);
  ASSERT_TRUE(c.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(c.set_full_text_query(q).has_value());
  ASSERT_TRUE(c.set_limit_offset(3, std::nullopt).has_value());
  EXPECT_EQ(explain(c, data_),
            "ProjectionExec: expr=[id@2, _score@1]\n"
            "  GlobalLimitExec: skip=0, fetch=3\n"
            "    Take: columns=id\n"
            "      CoalesceBatchesExec: target_batch_size=8192\n" +
                best_of_indexes("        ", 3));
  // Filtered before the search through the index on id, and the appended
  // rows it does not cover through their values.
  auto f = scan(ds_);
  ASSERT_TRUE(f.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(f.set_full_text_query(q).has_value());
  f.set_sql_filter("id < 30");
  f.prefilter(true);
  EXPECT_EQ(
      explain(f, data_),
      under_output(
          "id@2, _score@1",
          "Take: columns=id\n"
          "  CoalesceBatchesExec: target_batch_size=8192\n"
          "    SortExec: expr=[_score@1 DESC NULLS LAST]\n"
          "      AggregateExec: mode=Final, gby=[_rowid@0 as _rowid], aggr=[max(_score@1) as _score]\n"
          "        RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
          "          UnionExec\n"
          "            Fts: query=apple\n"
          "              RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
          "                UnionExec\n"
          "                  MaterializeIndex: query=id < 30\n"
          "                  ProjectionExec: expr=[_rowid@1]\n"
          "                    FilterExec: id@0 < 30\n"
          "                      VexilScan: uri=<data>, projection=[id], row_id=true, row_addr=false, ordered=false\n"
          "            FlatFts: query=apple\n"
          "              FilterExec: id@1 < 30\n"
          "                VexilScan: uri=<data>, projection=[body, id], row_id=true, row_addr=false, "
          "ordered=false\n"));
}

// A full-text search prefiltered by a filter no index answers reads the
// filter's rows through the scanner's own scan: in fragment order when the
// scanner keeps it (no ordering asked), unordered otherwise.
TEST_F(ScanIndexScalarShapesTest, PrefilterScanOfAFullTextSearchFollowsTheScannerOrder) {
  struct Case {
    const char* name;
    bool ordered;
    bool ordering;
    const char* shown;
  };
  const Case cases[] = {
      {"in storage order", true, false, "ordered=true"},
      {"unordered", false, false, "ordered=false"},
      {"sorted afterwards", true, true, "ordered=false"},
  };
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "apple";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(covered_);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    s.set_sql_filter("id % 2 = 0");
    s.prefilter(true);
    s.set_ordered(c.ordered);
    if (c.ordering) ASSERT_TRUE(s.set_ordering(std::vector{OrderingColumn::asc_nulls_last("id")}).has_value());
    // The search's own nodes, whatever the nodes above them.
    std::string plan;
    std::istringstream lines(explain(s, data_));
    for (std::string line; std::getline(lines, line);) plan += line.substr(line.find_first_not_of(' ')) + "\n";
    const std::string prefiltered = std::string(
                                        "Fts: query=apple\nFilterExec: id@0 % 2 = 0\n"
                                        "VexilScan: uri=<data>, projection=[id], row_id=true, row_addr=false, ") +
                                    c.shown + "\nFlatFts: query=apple\nEmptyExec\n";
    EXPECT_NE(plan.find(prefiltered), std::string::npos) << plan;
  }
}

// The scans a prefiltered full-text search makes read their columns in the
// order they are named: the searched column, then the filter's columns by
// name (not the dataset's order, id, cat, tags, body, meta). The indexed
// read of the prefilter reads the filter's columns, then the index query's.
TEST_F(ScanIndexScalarShapesTest, ScansOfAFullTextSearchReadTheColumnsInTheOrderNamed) {
  struct Case {
    const char* name;
    const char* filter;
    std::vector<std::string> scans;
  };
  const std::vector<Case> cases = {
      {"filter the index answers", "id < 30", {"[id]", "[body, id]"}},
      {"filter no index answers", "tags IS NOT NULL AND meta.cat >= 0", {"[meta, tags]", "[body, meta, tags]"}},
      {"filter in both parts",
       "id < 30 AND tags IS NOT NULL AND meta.cat >= 0",
       {"[meta, tags, id]", "[body, id, meta, tags]"}},
  };
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "apple";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(ds_);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    s.set_sql_filter(c.filter);
    s.prefilter(true);
    EXPECT_EQ(scans_of(explain(s, data_)), c.scans);
    // Without a limit, filtering before the search or after it finds the
    // same rows.
    auto after = scan(ds_);
    ASSERT_TRUE(after.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(after.set_full_text_query(q).has_value());
    after.set_sql_filter(c.filter);
    const auto found = ids_found(s), want = ids_found(after);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(found, want);
  }
}

// The rule for which columns come before the filter decides the takes around
// a search: the narrow id first and the text last by width, everything at
// once or everything last, or everything but the listed columns first
// (here the text first, the id last). Scanners of one
// version with the same columns share what they work out for them, whatever
// their rule; the rows found are the same under every rule.
TEST_F(ScanIndexScalarShapesTest, MaterializationStyleDecidesTheTakesAroundASearch) {
  const auto* id_field = vexil_core::datatypes::schema::schema_field_by_path(covered_.schema(), "id");
  ASSERT_NE(id_field, nullptr);
  using Kind = MaterializationStyle::Kind;
  struct Case {
    const char* name;
    MaterializationStyle style;
    std::string plan;
  };
  // One column before the limit and one after it, each in a take of its
  // own.
  const std::string split = under_output("id@2, body@3, _score@1",
                                         "Take: columns=body\n"
                                         "  CoalesceBatchesExec: target_batch_size=8192\n"
                                         "    GlobalLimitExec: skip=0, fetch=3\n"
                                         "      Take: columns=id\n"
                                         "        CoalesceBatchesExec: target_batch_size=8192\n" +
                                             best_of_indexes("          ", 3));
  // Both in one take before the limit, whose columns are then put in the
  // result's order, or both after it.
  const std::string early =
      "ProjectionExec: expr=[id@2, body@3, _score@1]\n"
      "  GlobalLimitExec: skip=0, fetch=3\n"
      "    Take: columns=id, body\n"
      "      CoalesceBatchesExec: target_batch_size=8192\n" +
      best_of_indexes("        ", 3);
  const std::string listed = under_output("id@3, body@2, _score@1",
                                          "Take: columns=id\n"
                                          "  CoalesceBatchesExec: target_batch_size=8192\n"
                                          "    GlobalLimitExec: skip=0, fetch=3\n"
                                          "      Take: columns=body\n"
                                          "        CoalesceBatchesExec: target_batch_size=8192\n" +
                                              best_of_indexes("          ", 3));
  const std::string late = under_output("id@2, body@3, _score@1",
                                        "Take: columns=id, body\n"
                                        "  CoalesceBatchesExec: target_batch_size=8192\n"
                                        "    GlobalLimitExec: skip=0, fetch=3\n" +
                                            best_of_indexes("      ", 3));
  const std::vector<Case> cases = {
      {"by width", {Kind::WidthHeuristic, {}}, split},
      {"always early", {Kind::EarlyAll, {}}, early},
      {"by width again", {Kind::WidthHeuristic, {}}, split},
      {"always late", {Kind::LateAll, {}}, late},
      {"all but the listed ids", {Kind::EarlyAllExcept, {id_field->id}}, listed},
  };
  std::optional<std::vector<int64_t>> first_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(covered_);
    ASSERT_TRUE(s.project_str_columns({"id", "body"}).has_value());
    vexil_index::scalar::inverted::FullTextSearchQuery q;
    q.query = "apple";
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    ASSERT_TRUE(s.set_limit_offset(3, std::nullopt).has_value());
    s.materialization_style(c.style);
    EXPECT_EQ(explain(s, data_), c.plan);
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int64_t> ids;
    for (const auto& b : batches.value()) {
      ASSERT_EQ(b.schema()->field(0).name(), "id");
      ASSERT_EQ(b.schema()->field(1).name(), "body");
      const auto* id = col::as_primitive<col::Int64Type>(*b.column(0));
      ASSERT_NE(id, nullptr);
      for (int64_t i = 0; i < b.num_rows(); ++i) ids.push_back(id->value(i));
    }
    EXPECT_EQ(ids.size(), 3u);
    if (!first_ids) first_ids = ids;
    EXPECT_EQ(ids, *first_ids);
  }
}

namespace vt = vexil::index::vector::testing;
constexpr int32_t kDim = 8;

// 600 rows of clustered vectors with an IVF index of 4 partitions (L2), and
// 100 rows appended after it; a B-tree on id.
class ScanIndexVectorShapesTest : public vt::VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    vexil::index::vector::install_vector_index_builder();
    values_ = vt::clustered(600, kDim, 4, 5);
    ds_ = write(vt::f32_rows(0, values_, kDim), WriteMode::Create, 200);
    auto created = block_on(
        vexil::index::create_index(ds_, {"vec"}, IndexType::Vector, "v",
                                   vexil::index::vector::ivf_flat_params(4, vexil::index::DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    auto b = block_on(vexil::index::create_index(ds_, {"id"}, IndexType::BTree, std::nullopt,
                                                 ScalarIndexParams(ScalarIndexKind::BTree), false));
    ASSERT_TRUE(b) << b.error().display();
    ds_ = write(vt::f32_rows(600, vt::clustered(100, kDim, 4, 9), kDim), WriteMode::Append, 200);
    data_ = ds_.base().as_str() + "/data";
    auto entries = block_on(vexil::index::load_indices_by_name(ds_, "v"));
    ASSERT_TRUE(entries.has_value());
    uuid_ = vexil_table::format::uuid_to_string(entries.value().front().uuid);
  }

  Scanner search(std::optional<uint32_t> refine, bool fast, const std::string& filter) {
    auto s = scan(ds_);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    auto key = col::Float32Array::from_values(std::vector<float>(values_.begin(), values_.begin() + kDim));
    EXPECT_TRUE(s.set_nearest("vec", key, 10).has_value());
    EXPECT_TRUE(s.nprobes(2).has_value());
    if (refine) EXPECT_TRUE(s.refine(*refine).has_value());
    s.fast_search(fast);
    if (!filter.empty()) {
      s.set_sql_filter(filter);
      s.prefilter(true);
    }
    return s;
  }

  std::vector<float> values_;
  Dataset ds_;
  std::string data_, uuid_;
};

TEST_F(ScanIndexVectorShapesTest, ApproximateSearches) {
  // The last top-k's rows keep their vectors, which the output's
  // projection drops.
  const std::string head =
      "Take: columns=id\n"
      "  CoalesceBatchesExec: target_batch_size=8192\n"
      "    FilterExec: _distance IS NOT NULL\n"
      "      SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
      "        KNNVectorDistance: metric=l2\n";
  const std::string index_only_head =
      "Take: columns=id\n"
      "  CoalesceBatchesExec: target_batch_size=8192\n"
      "    SortExec: TopK(fetch=10), expr=[_distance@0 ASC NULLS LAST]\n"
      "      ANNSubIndex: name=v, k=10, deltas=1\n"
      "        ANNIvfPartition: uuid=<uuid>, nprobes=2, deltas=1\n";
  // The rows appended after the build, searched exactly beside the index.
  const std::string exact_half =
      "              ProjectionExec: expr=[_distance@2, _rowid@1, vec@0]\n"
      "                FilterExec: _distance IS NOT NULL\n"
      "                  SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
      "                    KNNVectorDistance: metric=l2\n"
      "                      VexilScan: uri=<data>, projection=[vec], row_id=true, row_addr=false, ordered=false\n";
  auto index_half = [](int k) {
    return fmt::format(
        "              Take: columns=vec\n"
        "                CoalesceBatchesExec: target_batch_size=8192\n"
        "                  SortExec: TopK(fetch={0}), expr=[_distance@0 ASC NULLS LAST]\n"
        "                    ANNSubIndex: name=v, k={0}, deltas=1\n"
        "                      ANNIvfPartition: uuid=<uuid>, nprobes=2, deltas=1\n",
        k);
  };
  const std::string merged_head = head +
                                  "          RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
                                  "            UnionExec\n";
  struct Case {
    const char* name;
    std::optional<uint32_t> refine;
    bool fast;
    const char* filter;
    std::string plan;
  };
  const std::vector<Case> cases = {
      {"merged with the uncovered rows", std::nullopt, false, "",
       under_output("id@3, _distance@2", merged_head + exact_half + index_half(10))},
      // The index half keeps its k nearest candidates by exact distance
      // before it meets the uncovered rows.
      {"re-ranked and merged", 2, false, "",
       under_output("id@3, _distance@2",
                    merged_head +
                        "              ProjectionExec: expr=[_rowid@1, vec@0, _distance@2]\n"
                        "                FilterExec: _distance IS NOT NULL\n"
                        "                  SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
                        "                    KNNVectorDistance: metric=l2\n"
                        "                      VexilScan: uri=<data>, projection=[vec], row_id=true, row_addr=false, "
                        "ordered=false\n"
                        "              FilterExec: _distance IS NOT NULL\n"
                        "                SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
                        "                  KNNVectorDistance: metric=l2\n"
                        "                    Take: columns=vec\n"
                        "                      CoalesceBatchesExec: target_batch_size=8192\n"
                        "                        SortExec: TopK(fetch=20), expr=[_distance@0 ASC NULLS LAST]\n"
                        "                          ANNSubIndex: name=v, k=20, deltas=1\n"
                        "                            ANNIvfPartition: uuid=<uuid>, nprobes=2, deltas=1\n")},
      {"fast search", std::nullopt, true, "", under_output("id@2, _distance@0", index_only_head)},
      // The candidates' take fetches their vectors, a second take the
      // output column of the rows that stay.
      {"fast search re-ranked", 3, true, "",
       "ProjectionExec: expr=[id@3, _distance@2]\n"
       "  Take: columns=id\n"
       "    CoalesceBatchesExec: target_batch_size=8192\n"
       "      FilterExec: _distance IS NOT NULL\n"
       "        SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]\n"
       "          KNNVectorDistance: metric=l2\n"
       "            Take: columns=vec\n"
       "              CoalesceBatchesExec: target_batch_size=8192\n"
       "                SortExec: TopK(fetch=30), expr=[_distance@0 ASC NULLS LAST]\n"
       "                  ANNSubIndex: name=v, k=30, deltas=1\n"
       "                    ANNIvfPartition: uuid=<uuid>, nprobes=2, deltas=1\n"},
      // The B-tree misses the appended rows: they are filtered beside it.
      {"prefiltered through the index", std::nullopt, true, "id < 100",
       under_output(
           "id@2, _distance@0",
           index_only_head +
               "        RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
               "          UnionExec\n"
               "            MaterializeIndex: query=id < 100\n"
               "            ProjectionExec: expr=[_rowid@1]\n"
               "              FilterExec: id@0 < 100\n"
               "                VexilScan: uri=<data>, projection=[id], row_id=true, row_addr=false, ordered=false\n")},
      {"prefiltered with a residual", std::nullopt, true, "id < 100 AND id % 2 = 0",
       under_output("id@2, _distance@0",
                    index_only_head + "        FilterExec: id@1 % 2 = 0\n"
                                      "          RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
                                      "            UnionExec\n"
                                      "              Take: columns=id\n"
                                      "                CoalesceBatchesExec: target_batch_size=8192\n"
                                      "                  MaterializeIndex: query=id < 100\n"
                                      "              ProjectionExec: expr=[_rowid@1, id@0]\n"
                                      "                FilterExec: id@0 < 100\n"
                                      "                  VexilScan: uri=<data>, projection=[id], row_id=true, "
                                      "row_addr=false, ordered=false\n")},
      {"prefiltered without an index", std::nullopt, true, "id % 2 = 0",
       under_output(
           "id@2, _distance@0",
           index_only_head +
               "        FilterExec: id@0 % 2 = 0\n"
               "          VexilScan: uri=<data>, projection=[id], row_id=true, row_addr=false, ordered=false\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = search(c.refine, c.fast, c.filter);
    EXPECT_EQ(explain(s, data_, uuid_), c.plan);
  }
}

// The scans of a prefiltered vector search read the vector, then the
// filter's columns (the dataset holds id, then vec): the exact search of
// the fragments the index does not cover, and the exact search without an
// index, by a plain scan or beside the B-tree's rows.
TEST_F(ScanIndexVectorShapesTest, ScansOfASearchReadTheVectorFirst) {
  struct Case {
    const char* name;
    bool use_index;
    const char* filter;
    std::vector<std::string> scans;
    bool (*passes)(int64_t id);
  };
  const std::vector<Case> cases = {
      {"uncovered rows searched beside the index",
       true,
       "id < 650",
       {"[vec, id]", "[id]"},
       [](int64_t id) { return id < 650; }},
      {"exact search", false, "id % 2 = 0", {"[vec, id]"}, [](int64_t id) { return id % 2 == 0; }},
      {"exact search of the indexed rows",
       false,
       "id < 650 AND id % 2 = 0",
       {"[vec, id]"},
       [](int64_t id) { return id < 650 && id % 2 == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = search(std::nullopt, false, c.filter);
    s.use_index(c.use_index);
    EXPECT_EQ(scans_of(explain(s, data_, uuid_)), c.scans);
    const auto ids = ids_found(s);
    EXPECT_EQ(ids.size(), 10u);
    for (int64_t id : ids) EXPECT_TRUE(c.passes(id)) << id;
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
