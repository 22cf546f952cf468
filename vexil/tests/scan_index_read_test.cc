// Scans answered through scalar indexes on partially indexed datasets
// (rows appended after each index build, rows deleted in covered and
// uncovered fragments), locally and on the S3 emulator: rows, row ids and
// counts equal those of the road that ignores the indexes.
#include <gtest/gtest.h>

#include <set>

#include "index_fixture.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/delete.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using vexil::index::IndexType;
using vexil::index::ScalarIndexKind;
using vexil::index::ScalarIndexParams;
using vexil::index::testing::block_on;
using vexil::index::testing::rows;
using write::WriteMode;

Dataset append(const std::string& uri, std::optional<vexil_io::StoreParams> store, int64_t first, int64_t n,
               WriteMode mode) {
  write::DatasetWriteParams p;
  p.mode = mode;
  p.max_file_rows = 20;
  p.object_store_params = store;
  auto batch = rows(first, n);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto ds = block_on(write::write_dataset(uri, p, std::move(reader)));
  EXPECT_TRUE(ds.has_value()) << ds.error().display();
  return std::move(ds).value();
}

void index_column(Dataset& ds, const std::string& column, ScalarIndexKind kind) {
  auto st = block_on(vexil::index::create_index(ds, {column},
                                                kind == ScalarIndexKind::BTree    ? IndexType::BTree
                                                : kind == ScalarIndexKind::Bitmap ? IndexType::Bitmap
                                                                                  : IndexType::LabelList,
                                                std::nullopt, ScalarIndexParams(kind), false));
  ASSERT_TRUE(st.has_value()) << st.error().display();
}

// Fragments 0-2 (ids 0-59) covered by the B-tree on id, 0-3 by the bitmap
// on cat and the label list on tags; fragment 4 (ids 80-99) by none.
// Deleted: ids 7 and 8 (covered), 70 (covered by the bitmap only) and 90.
Dataset partially_indexed(const std::string& uri, std::optional<vexil_io::StoreParams> store) {
  auto ds = append(uri, store, 0, 60, WriteMode::Create);
  index_column(ds, "id", ScalarIndexKind::BTree);
  ds = append(uri, store, 60, 20, WriteMode::Append);
  index_column(ds, "cat", ScalarIndexKind::Bitmap);
  index_column(ds, "tags", ScalarIndexKind::LabelList);
  ds = append(uri, store, 80, 20, WriteMode::Append);
  EXPECT_TRUE(block_on(delete_rows(ds, "id IN (7, 8, 70, 90)")).has_value());
  return ds;
}

struct Read {
  std::vector<std::pair<int64_t, uint64_t>> rows;  // id, _rowid; sorted
  uint64_t count = 0;
  std::string plan;
};

Read read(const Dataset& ds, const std::string& filter, bool indexes, bool with_row_address = false) {
  Read out;
  auto s = scan(ds);
  EXPECT_TRUE(s.project_str_columns({"id", "cat"}).has_value());
  s.set_sql_filter(filter);
  s.use_scalar_indices(indexes).set_with_row_id();
  if (with_row_address) s.with_row_address();
  auto plan = block_on(s.explain_plan(false));
  EXPECT_TRUE(plan.has_value()) << plan.error().display();
  out.plan = plan.value_or("");
  auto batches = block_on(s.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << filter << ": " << batches.error().display();
  for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
    auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
    auto rid = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    EXPECT_TRUE(id && rid && b.column_by_name("cat"));
    if (with_row_address) {
      auto addr = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowaddr"));
      EXPECT_TRUE(addr);
      for (int64_t i = 0; addr && i < addr->len(); ++i) EXPECT_EQ(addr->value(i), rid->value(i));
    }
    for (int64_t i = 0; id && rid && i < id->len(); ++i) out.rows.emplace_back(id->value(i), rid->value(i));
  }
  std::sort(out.rows.begin(), out.rows.end());
  auto c = scan(ds);
  c.set_sql_filter(filter);
  c.use_scalar_indices(indexes);
  auto n = block_on(c.count_rows());
  EXPECT_TRUE(n.has_value()) << n.error().display();
  out.count = n.value_or(0);
  return out;
}

void check_reads(const Dataset& ds) {
  ASSERT_EQ(ds.fragments().size(), 5u);
  struct Case {
    std::string filter;
    bool indexed;    // the plan reads through the indexes
    bool scan_half;  // and scans fragments they do not cover
  };
  const std::vector<Case> cases = {
      {"id = 7", true, true},
      {"id < 15", true, true},
      {"id >= 50 AND id < 85", true, true},
      {"NOT (id < 30)", true, true},
      {"id > 1000", true, true},
      {"cat = 'c1'", true, true},
      {"cat IN ('c1', 'c3')", true, true},
      {"cat >= 'c1' AND cat < 'c3'", true, true},
      {"id < 10 OR cat = 'c2'", true, true},
      {"array_has_any(tags, ['four'])", true, true},
      {"id < 40 AND body = 'red pear'", true, true},
      {"body = 'green pear'", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto plain = read(ds, c.filter, false);
    auto indexed = read(ds, c.filter, true);
    EXPECT_EQ(plain.plan.find("MaterializeIndex"), std::string::npos) << plain.plan;
    EXPECT_EQ(indexed.plan.find("MaterializeIndex") != std::string::npos, c.indexed) << indexed.plan;
    EXPECT_EQ(indexed.plan.find("UnionExec") != std::string::npos, c.scan_half) << indexed.plan;
    EXPECT_EQ(indexed.rows, plain.rows);
    EXPECT_EQ(indexed.count, plain.rows.size());
    EXPECT_EQ(plain.count, plain.rows.size());
  }
  // The deleted rows never come back, through either half.
  auto all = read(ds, "id >= 0", true);
  EXPECT_EQ(all.rows.size(), 96u);
  for (const auto& [id, _] : all.rows) EXPECT_TRUE(id != 7 && id != 8 && id != 70 && id != 90);
  // Row addresses along with row ids, on both halves.
  auto with_addr = read(ds, "id < 5 OR id >= 85", true, true);
  EXPECT_EQ(with_addr.rows, read(ds, "id < 5 OR id >= 85", false).rows);
}

class ScanIndexReadTest : public vexil::index::testing::IndexDatasetTest {};

TEST_F(ScanIndexReadTest, PartiallyIndexedLocalDataset) { check_reads(partially_indexed(uri(), std::nullopt)); }

TEST(ScanIndexReadS3Test, PartiallyIndexedDatasetOnTheS3Emulator) {
  store_fakes::S3rver server("indexed");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  check_reads(partially_indexed("s3://indexed/ds", params));
}

// A list column of either width with a label-list index: null tests and
// label filters read the rows a scan without indexes reads, also over a null
// row whose offsets span elements (the data file keeps them).
TEST_F(ScanIndexReadTest, LabelIndexedListColumnsReadAsUnindexed) {
  // Rows: ["a"], [], ["a", "b"], null spanning ["a"], ["b"].
  const std::vector<std::string> items{"a", "a", "b", "a", "b"};
  bool valid[5] = {true, true, true, false, true};
  auto nulls = col::NullBuffer::from_bits_if_nulls(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 5)));
  auto item = col::Field::make("item", col::DataType::utf8(), true);
  const std::vector<col::ArrayRef> columns{
      col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>{0, 1, 1, 3, 4, 5}),
                              col::StringArray::from_values(items), nulls)
          .value(),
      col::LargeListArray::try_new(item, col::Buffer::from_vector(std::vector<int64_t>{0, 1, 1, 3, 4, 5}),
                                   col::StringArray::from_values(items), nulls)
          .value()};
  for (size_t k = 0; k < columns.size(); ++k) {
    SCOPED_TRACE(columns[k]->type().to_string());
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), true), col::Field::make("tags", columns[k]->type(), true)});
    auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values({0, 1, 2, 3, 4}), columns[k]}).value();
    write::DatasetWriteParams p;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
    const std::string at = uri() + std::to_string(k);
    auto ds = block_on(write::write_dataset(at, p, std::move(reader)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    index_column(ds.value(), "tags", ScalarIndexKind::LabelList);
    auto ids = [&](const std::string& filter, bool indexes) {
      auto s = scan(ds.value());
      EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
      s.set_sql_filter(filter);
      s.use_scalar_indices(indexes);
      auto b = block_on(s.try_into_batches());
      EXPECT_TRUE(b.has_value()) << filter << ": " << b.error().display();
      std::vector<int64_t> out;
      for (const auto& x : b.value_or(std::vector<col::RecordBatch>{})) {
        auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column(0));
        for (int64_t i = 0; id && i < id->len(); ++i) out.push_back(id->value(i));
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    for (const char* filter : {"tags IS NULL", "tags IS NOT NULL", "array_has_any(tags, ['a'])",
                               "array_has_all(tags, ['a', 'b'])", "array_has_any(tags, ['a']) AND id > 0"})
      EXPECT_EQ(ids(filter, true), ids(filter, false)) << filter;
  }
}

TEST_F(ScanIndexReadTest, PlanShapes) {
  auto ds = partially_indexed(uri(), std::nullopt);
  auto explain = [&](const std::string& filter, std::vector<std::string> columns) {
    auto s = scan(ds);
    EXPECT_TRUE(s.project_owned_columns(columns).has_value());
    s.set_sql_filter(filter);
    auto p = block_on(s.explain_plan(false));
    EXPECT_TRUE(p.has_value()) << p.error().display();
    return p.value_or("");
  };
  // Only covered fragments: no union. The count's projection takes nothing.
  auto covered = scan(ds);
  covered.set_fragments({ds.fragments()[0], ds.fragments()[2]});
  ASSERT_TRUE(covered.project_str_columns({"id"}).has_value());
  covered.set_sql_filter("id < 50");
  auto p = block_on(covered.explain_plan(false));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p.value().find("UnionExec"), std::string::npos) << p.value();
  EXPECT_NE(p.value().find("MaterializeIndex: query="), std::string::npos) << p.value();
  auto rows_of = [&](Scanner& s) {
    auto b = block_on(s.try_into_batches());
    EXPECT_TRUE(b.has_value());
    size_t n = 0;
    for (const auto& x : b.value_or(std::vector<col::RecordBatch>{})) n += size_t(x.num_rows());
    return n;
  };
  EXPECT_EQ(rows_of(covered), 18u + 10u);  // fragment 0 less ids 7 and 8, fragment 2 ids 40-49
  // A projection that names `_rowid` itself, over both halves, and over a
  // plain scan (no filter): the row ids are the scan's row columns, never
  // a column read from the data files.
  for (auto [indexes, filter] :
       {std::pair{true, "id < 5 OR id >= 85"}, std::pair{false, "id < 5 OR id >= 85"}, std::pair{false, ""}}) {
    auto s = scan(ds);
    ASSERT_TRUE(s.project_str_columns({"_rowid", "id"}).has_value());
    if (*filter) s.set_sql_filter(filter);
    s.use_scalar_indices(indexes);
    auto b = block_on(s.try_into_batches());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    std::vector<std::pair<int64_t, uint64_t>> got;
    for (const auto& x : b.value()) {
      ASSERT_EQ(x.num_columns(), 2);
      EXPECT_EQ(x.schema()->field(0).name(), "_rowid");
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(x.column(0));
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column(1));
      for (int64_t i = 0; i < x.num_rows(); ++i) got.emplace_back(id->value(i), r->value(i));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, read(ds, *filter ? filter : "id >= 0", false).rows) << indexes << " " << filter;
  }
  // The row ids alone, with no data column to read.
  {
    auto s = scan(ds);
    ASSERT_TRUE(s.project_str_columns({"_rowid"}).has_value());
    auto b = block_on(s.try_into_batches());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    std::vector<uint64_t> got, want;
    for (const auto& x : b.value()) {
      ASSERT_EQ(x.num_columns(), 1);
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(x.column(0));
      ASSERT_TRUE(r);
      for (int64_t i = 0; i < x.num_rows(); ++i) got.push_back(r->value(i));
    }
    for (const auto& [id, rowid] : read(ds, "id >= 0", false).rows) want.push_back(rowid);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // A residual keeps its filter above the indexed read; the read scans the
  // uncovered fragments with the index query as a predicate.
  auto residual = explain("id < 40 AND body = 'red pear'", {"id"});
  EXPECT_NE(residual.find("FilterExec"), std::string::npos) << residual;
  EXPECT_NE(residual.find("RepartitionExec"), std::string::npos) << residual;
  EXPECT_NE(residual.find("VexilScan"), std::string::npos) << residual;
}

// A read the index answers whole (no residual filter, ordering or limit)
// fetches every output column with one take, which the output's projection
// puts in the result's order; the other shapes keep their takes and steps
// above. Every
// shape gives the columns asked, in their order, and the rows of the road
// that ignores the indexes.
TEST_F(ScanIndexReadTest, EveryShapeOfAnIndexedReadGivesTheColumnsAsked) {
  auto ds = append(uri(), std::nullopt, 0, 60, WriteMode::Create);
  index_column(ds, "id", ScalarIndexKind::BTree);
  struct Case {
    const char* name;
    std::vector<std::string> columns;  // empty: every column
    std::string filter;
    bool row_id = false, row_addr = false;
    std::optional<int64_t> limit;
    bool ordered = false;
    std::vector<std::string> expected;  // the result's column names
    bool take_on_top = false;           // the plan is the output's projection over the take alone
  };
  const std::vector<Case> cases = {
      {"one column", {"id"}, "id >= 12 AND id < 22", false, false, {}, false, {"id"}, true},
      {"two", {"id", "body"}, "id < 7", false, false, {}, false, {"id", "body"}, true},
      // Out of the file's order: the one projection above puts them in the order asked.
      {"two, out of the file's order", {"body", "id"}, "id < 7", false, false, {}, false, {"body", "id"}, true},
      {"a struct and a list", {"id", "tags", "meta"}, "id = 30", false, false, {}, false, {"id", "tags", "meta"}, true},
      {"every column", {}, "id > 55", false, false, {}, false, {"id", "cat", "tags", "body", "meta"}, true},
      {"with row ids", {"id", "cat"}, "id < 9", true, false, {}, false, {"id", "cat", "_rowid"}, true},
      {"row ids named", {"_rowid", "body"}, "id < 9", false, false, {}, false, {"_rowid", "body"}, false},
      {"with row addresses", {"id", "body"}, "id < 9", false, true, {}, false, {"id", "body", "_rowaddr"}, false},
      {"both row columns", {"id"}, "id < 9", true, true, {}, false, {"id", "_rowid", "_rowaddr"}, false},
      {"a limit above", {"id", "body"}, "id < 20", false, false, 4, false, {"id", "body"}, false},
      {"an ordering above", {"body", "id"}, "id < 20", false, false, {}, true, {"body", "id"}, false},
      {"a residual filter",
       {"id", "cat"},
       "id < 20 AND body = 'red pear'",
       false,
       false,
       {},
       false,
       {"id", "cat"},
       false},
      {"no row", {"id", "body"}, "id > 1000", false, false, {}, false, {"id", "body"}, true},
  };
  struct Got {
    std::vector<std::string> columns;
    std::vector<std::string> rows;  // each row's values, in the order given
    std::string plan;
  };
  auto run = [&](const Case& c, bool indexes) {
    Got out;
    auto s = scan(ds);
    if (!c.columns.empty()) {
      EXPECT_TRUE(s.project_owned_columns(c.columns).has_value());
    }
    s.set_sql_filter(c.filter);
    s.use_scalar_indices(indexes);
    if (c.row_id) s.set_with_row_id();
    if (c.row_addr) s.with_row_address();
    if (c.limit) {
      EXPECT_TRUE(s.set_limit_offset(c.limit, std::nullopt).has_value());
    }
    if (c.ordered) {
      EXPECT_TRUE(s.set_ordering(std::vector<OrderingColumn>{OrderingColumn::desc_nulls_last("id")}).has_value());
    }
    auto plan = block_on(s.explain_plan(false));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    out.plan = plan.value_or("");
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
      std::vector<std::string> names;
      for (const auto& f : b.schema()->fields()) names.push_back(f->name());
      if (out.columns.empty()) out.columns = names;
      EXPECT_EQ(names, out.columns);
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        std::string row;
        for (int c = 0; c < b.num_columns(); ++c) row += col::ScalarValue::from_array(*b.column(c), i).to_string() + "|";
        out.rows.push_back(std::move(row));
      }
    }
    if (out.columns.empty()) {
      auto schema = block_on(s.create_plan());
      EXPECT_TRUE(schema.has_value());
      if (schema.has_value()) {
        const auto plan_schema = schema.value()->schema();
        for (const auto& f : plan_schema->fields()) out.columns.push_back(f->name());
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Got indexed = run(c, true), plain = run(c, false);
    EXPECT_NE(indexed.plan.find("MaterializeIndex"), std::string::npos) << indexed.plan;
    // The output's projection right above the one take.
    const size_t below = indexed.plan.find('\n') + 1;
    EXPECT_EQ(indexed.plan.rfind("ProjectionExec: ", 0) == 0 && indexed.plan.compare(below, 8, "  Take: ") == 0 &&
                  indexed.plan.find("Take: ", below + 8) == std::string::npos,
              c.take_on_top)
        << indexed.plan;
    EXPECT_EQ(indexed.columns, c.expected);
    EXPECT_EQ(plain.columns, c.expected);
    EXPECT_EQ(indexed.rows, plain.rows);
    if (std::string(c.name) != "no row") {
      EXPECT_FALSE(indexed.rows.empty());
    }
  }
}

// A struct read in two takes, the member the residual filter reads first and
// the other with the output: the late take's columns are the input's member
// merged with the fetched one, on the indexed road as on the other.
TEST_F(ScanIndexReadTest, AStructReadInTwoTakesKeepsBothMembers) {
  auto a = col::Field::make("a", col::DataType::int32(), true);
  auto b = col::Field::make("b", col::DataType::utf8(), true);
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), false), col::Field::make("s", col::DataType::struct_({a, b}), true)});
  std::vector<int64_t> ids;
  std::vector<int32_t> as;
  std::vector<std::string> bs;
  for (int64_t i = 0; i < 40; ++i) {
    ids.push_back(i);
    as.push_back(int32_t(i % 5));
    bs.push_back("b" + std::to_string(1000 + i));
  }
  auto s_array =
      col::StructArray::try_new({a, b}, {col::Int32Array::from_values(as), col::StringArray::from_values(bs)}, std::nullopt)
          .value();
  auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), s_array}).value();
  write::DatasetWriteParams p;
  p.max_file_rows = 20;
  auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
  auto written = block_on(write::write_dataset(uri(), p, std::move(reader)));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::move(written).value();
  index_column(ds, "id", ScalarIndexKind::BTree);
  auto rows_of = [&](bool indexes) {
    auto sc = scan(ds);
    EXPECT_TRUE(sc.project_str_columns({"s"}).has_value());
    sc.set_sql_filter("id < 30 AND s.a > 2");
    sc.use_scalar_indices(indexes);
    auto batches = block_on(sc.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<std::string> out;
    for (const auto& got : batches.value_or(std::vector<col::RecordBatch>{}))
      for (int64_t i = 0; i < got.num_rows(); ++i) out.push_back(col::ScalarValue::from_array(*got.column(0), i).to_string());
    return out;
  };
  const auto indexed = rows_of(true);
  // Rows 3, 4, 8, 9, ... 28, 29: a = 3 or 4, b = "b" 1000 + id.
  ASSERT_EQ(indexed.size(), 12u);
  EXPECT_EQ(indexed, rows_of(false));
  EXPECT_NE(indexed[0].find("b1003"), std::string::npos) << indexed[0];
}

TEST_F(ScanIndexReadTest, PrefilterSourceFollowsTheFilterPlan) {
  auto ds = partially_indexed(uri(), std::nullopt);
  using Kind = io::exec::PrefilterPlanSource::Kind;
  struct Case {
    std::string filter;  // empty: none
    bool prefilter;
    bool fragment_scan;
    std::variant<Kind, std::string> expected;
    std::string plan_piece;  // found in the source plan's display
  };
  const std::vector<Case> cases = {
      {"", true, false, Kind::None, ""},
      {"", false, false, Kind::None, ""},
      {"id < 10", false, false, Kind::None, ""},
      // The B-tree misses fragments 3 and 4: the index's mask alone would
      // leave their rows out, so they are read beside it.
      {"id < 10", true, false, Kind::FilteredRowIds, "MaterializeIndex: query=id < 10"},
      {"id >= 50", true, false, Kind::FilteredRowIds, "VexilScan"},
      {"id < 10", true, true, std::string("This operation is not supported for fragment scan"), ""},
      {"id < 10 AND body = 'red pear'", false, false, Kind::FilteredRowIds, "MaterializeIndex: query=id < 10"},
      {"id < 10 AND body = 'red pear'", true, true, Kind::FilteredRowIds, "MaterializeIndex: query=id < 10"},
      {"body = 'red pear'", true, false, Kind::FilteredRowIds, "VexilScan"},
      {"body = 'red pear'", false, false, Kind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + (c.prefilter ? " prefilter" : "") + (c.fragment_scan ? " fragments" : ""));
    auto s = scan(ds);
    if (!c.filter.empty()) s.set_sql_filter(c.filter);
    s.prefilter(c.prefilter);
    if (c.fragment_scan) s.set_fragments({ds.fragments()[0], ds.fragments()[4]});
    auto planned = block_on(s.plan_filter());
    ASSERT_TRUE(planned.has_value()) << planned.error().display();
    auto source = s.plan_prefilter_source(planned.value());
    if (auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_NE(source.error().display().find(*text), std::string::npos) << source.error().display();
      continue;
    }
    ASSERT_TRUE(source.has_value()) << source.error().display();
    EXPECT_EQ(source.value().kind, std::get<Kind>(c.expected));
    if (c.plan_piece.empty()) continue;
    auto text = pv::query::display_plan(*source.value().plan);
    EXPECT_NE(text.find(c.plan_piece), std::string::npos) << text;
    if (source.value().kind != Kind::FilteredRowIds) continue;
    // The rows of a filtered source are the rows that pass, deleted ones
    // and rows outside a fragment list left out.
    auto plain = scan(ds);
    plain.set_sql_filter(c.filter);
    if (c.fragment_scan) plain.set_fragments({ds.fragments()[0], ds.fragments()[4]});
    plain.use_scalar_indices(false).set_with_row_id();
    ASSERT_TRUE(plain.project_owned_columns(std::vector<std::string>{}).has_value());
    auto want = block_on(plain.try_into_batches());
    ASSERT_TRUE(want.has_value());
    auto stream = source.value().plan->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    auto mask = block_on(io::exec::utils::load_filtered_row_ids(std::move(stream).value()));
    ASSERT_TRUE(mask.has_value()) << mask.error().display();
    std::vector<uint64_t> expected;
    for (const auto& b : want.value()) {
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
      for (int64_t i = 0; r && i < r->len(); ++i) expected.push_back(r->value(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(vexil_core::utils::mask::row_id_tree_map_row_ids(*mask.value().allow_list), expected);
  }

  // The rows that pass are found from the dataset's columns alone: a filter
  // on the row ids, with an index part or without one, is refused by name.
  for (const char* filter : {"_rowid < 5 AND body = 'red pear'", "id < 10 AND _rowid < 5"}) {
    SCOPED_TRACE(filter);
    auto s = scan(ds);
    s.set_with_row_id();
    s.set_sql_filter(filter);
    s.prefilter(true);
    auto planned = block_on(s.plan_filter());
    ASSERT_TRUE(planned.has_value()) << planned.error().display();
    auto source = s.plan_prefilter_source(planned.value());
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().kind(), vexil_core::ErrorKind::Schema);
    EXPECT_NE(source.error().display().find("Column _rowid does not exist"), std::string::npos)
        << source.error().display();
  }

  // An index over every fragment answers the prefilter with its own mask.
  const std::string whole_uri = uri() + ".whole";
  auto whole = append(whole_uri, std::nullopt, 0, 40, WriteMode::Create);
  index_column(whole, "id", ScalarIndexKind::BTree);
  auto s = scan(whole);
  s.set_sql_filter("id < 10");
  s.prefilter(true);
  auto planned = block_on(s.plan_filter());
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  auto source = s.plan_prefilter_source(planned.value());
  ASSERT_TRUE(source.has_value()) << source.error().display();
  EXPECT_EQ(source.value().kind, Kind::ScalarIndexQuery);
  EXPECT_NE(pv::query::display_plan(*source.value().plan).find("ScalarIndexQuery: query=id < 10"), std::string::npos);
}

}  // namespace
}  // namespace vexil::dataset::scanner

namespace vexil::dataset::scanner {
namespace {

// Rows with a two-dimensional vector, the B-tree on id built before the
// last 20 rows were appended.
Dataset vectors_dataset(const std::string& uri) {
  auto make = [](int64_t first, int64_t n) {
    std::vector<int64_t> ids;
    std::vector<float> flat;
    for (int64_t i = first; i < first + n; ++i) {
      ids.push_back(i);
      flat.push_back(float((i * 37) % 101));
      flat.push_back(float((i * 11) % 23));
    }
    auto item = col::Field::make("item", col::DataType::float32(), true);
    auto vec = col::FixedSizeListArray::try_new(item, 2, col::Float32Array::from_values(flat), std::nullopt).value();
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), true), col::Field::make("vec", vec->type(), true)});
    return col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), vec}).value();
  };
  auto put = [&](col::RecordBatch b, WriteMode mode) {
    write::DatasetWriteParams p;
    p.mode = mode;
    p.max_file_rows = 20;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(b.schema(), std::vector<col::RecordBatch>{b});
    auto ds = block_on(write::write_dataset(uri, p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  };
  auto ds = put(make(0, 60), WriteMode::Create);
  index_column(ds, "id", ScalarIndexKind::BTree);
  ds = put(make(60, 20), WriteMode::Append);
  EXPECT_TRUE(block_on(delete_rows(ds, "id IN (3, 64)")).has_value());
  return ds;
}

TEST_F(ScanIndexReadTest, PrefilteredFlatSearchReadsThroughTheIndex) {
  auto ds = vectors_dataset(uri());
  auto key = col::Float32Array::from_values({50.0f, 10.0f});
  for (const std::string filter : {"id < 30 OR id > 62", "id >= 10 AND id % 2 = 0"}) {
    SCOPED_TRACE(filter);
    std::vector<std::vector<std::pair<float, int64_t>>> results;
    for (bool indexes : {true, false}) {
      auto s = scan(ds);
      ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
      s.set_sql_filter(filter);
      s.prefilter(true).use_scalar_indices(indexes);
      ASSERT_TRUE(s.set_nearest("vec", key, 7).has_value());
      auto plan = block_on(s.explain_plan(false));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      EXPECT_EQ(plan.value().find("MaterializeIndex") != std::string::npos, indexes) << plan.value();
      auto b = block_on(s.try_into_batches());
      ASSERT_TRUE(b.has_value()) << b.error().display();
      std::vector<std::pair<float, int64_t>> rows;
      for (const auto& x : b.value()) {
        auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
        auto d = std::dynamic_pointer_cast<const col::Float32Array>(x.column_by_name("_distance"));
        for (int64_t i = 0; i < x.num_rows(); ++i) rows.emplace_back(d->value(i), id->value(i));
      }
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows.size(), 7u);
      results.push_back(rows);
    }
    EXPECT_EQ(results[0], results[1]);
    for (const auto& [_, id] : results[0]) EXPECT_TRUE(id != 3 && id != 64);
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner

namespace vexil::dataset::scanner {
namespace {

TEST_F(ScanIndexReadTest, DamagedOrMissingIndexFilesFailThroughTheStream) {
  auto ds = append(uri(), std::nullopt, 0, 40, WriteMode::Create);
  index_column(ds, "id", ScalarIndexKind::BTree);
  auto dir = std::filesystem::path(uri()) / "_indices";
  ASSERT_TRUE(std::filesystem::exists(dir));
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"truncated files",
       [](const std::filesystem::path& d) {
         for (const auto& f : std::filesystem::directory_iterator(d)) std::filesystem::resize_file(f.path(), 7);
       }},
      {"missing directory", [](const std::filesystem::path& d) { std::filesystem::remove_all(d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : std::filesystem::directory_iterator(dir)) c.damage(d.path());
    // A fresh session: nothing of the index is cached.
    auto fresh = block_on(DatasetBuilder::from_uri(uri()).load());
    ASSERT_TRUE(fresh.has_value());
    auto s = scan(fresh.value());
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter("id = 3");
    auto b = block_on(s.try_into_batches());
    ASSERT_FALSE(b.has_value());
    EXPECT_FALSE(b.error().display().empty());
    // The road without indexes still reads the rows.
    s.use_scalar_indices(false);
    auto plain = block_on(s.try_into_batches());
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    ASSERT_EQ(plain.value().size(), 1u);
    EXPECT_EQ(plain.value()[0].num_rows(), 1);
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner

namespace vexil::dataset::scanner {
namespace {

// An index a version's plans open is that version's: a handle on an older
// version, on a newer one with rows the index does not cover, and on one
// whose index gained a delta each read their own rows, plan after plan, and
// each indexed column's filters go to that column's index.
TEST_F(ScanIndexReadTest, EachVersionAndColumnReadsThroughItsOwnIndex) {
  auto first = append(uri(), std::nullopt, 0, 40, WriteMode::Create);
  index_column(first, "id", ScalarIndexKind::BTree);
  index_column(first, "cat", ScalarIndexKind::Bitmap);
  Dataset appended = append(uri(), std::nullopt, 40, 20, WriteMode::Append);
  Dataset optimized = appended;
  ASSERT_TRUE(block_on(vexil::index::optimize_indices(optimized, vexil::index::OptimizeOptions{})).has_value());
  ASSERT_GT(optimized.version(), appended.version());
  struct Case {
    const char* version;
    const Dataset* ds;
    bool scan_half;  // rows the indexes do not cover are scanned beside them
    size_t rows;     // of "id >= 30 AND id < 50"
  };
  const std::vector<Case> cases = {
      {"appended", &appended, true, 20},
      {"optimized", &optimized, false, 20},
      {"first", &first, false, 10},
      // Again, with every index of every version opened before.
      {"appended again", &appended, true, 20},
      {"first again", &first, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string range = "id >= 30 AND id < 50";
    for (const std::string& filter : {range, std::string("cat = 'c1'"), std::string("id < 45 AND cat = 'c2'")}) {
      SCOPED_TRACE(filter);
      auto plain = read(*c.ds, filter, false);
      auto indexed = read(*c.ds, filter, true);
      EXPECT_NE(indexed.plan.find("MaterializeIndex"), std::string::npos) << indexed.plan;
      EXPECT_EQ(indexed.plan.find("UnionExec") != std::string::npos, c.scan_half) << indexed.plan;
      EXPECT_EQ(indexed.rows, plain.rows);
      EXPECT_EQ(indexed.count, plain.rows.size());
      if (filter == range) {
        EXPECT_EQ(plain.rows.size(), c.rows);
      }
    }
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner

namespace vexil::dataset::scanner {
namespace {

// The session's cache bounds what opened indexes hold: once it evicts a
// column's index, nothing of a version that read through it keeps it, and
// the version's next filter on the column opens it again, with the same
// rows.
TEST_F(ScanIndexReadTest, AnIndexTheSessionEvictedIsOpenedAgain) {
  {
    auto built = append(uri(), std::nullopt, 0, 40, WriteMode::Create);
    index_column(built, "id", ScalarIndexKind::BTree);
    index_column(built, "cat", ScalarIndexKind::Bitmap);
  }
  // Room for one opened index.
  SessionPtr session = new_session(1);
  auto loaded = block_on(DatasetBuilder::from_uri(uri()).with_session(session).load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  const Dataset& ds = loaded.value();
  auto list = block_on(vexil::index::load_indices(ds));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  std::string id_uuid;
  for (const auto& m : *list.value())
    if (m.name.starts_with("id")) id_uuid = vexil_table::format::uuid_to_string(m.uuid);
  ASSERT_FALSE(id_uuid.empty());
  auto& cache = session->indexes().scalar_cache();
  const std::string on_id = "id >= 12 AND id < 20";

  auto before = read(ds, on_id, true);
  ASSERT_EQ(before.rows.size(), 8u);
  auto opened = cache.get(id_uuid);
  ASSERT_TRUE(opened.has_value()) << "the read opened the index through the session";
  std::weak_ptr<const void> id_index = (*opened)->scalar;
  opened.reset();
  ASSERT_FALSE(id_index.expired());

  // The filter on the other column takes the cache's one place.
  auto on_cat = read(ds, "cat = 'c1'", true);
  EXPECT_EQ(on_cat.rows, read(ds, "cat = 'c1'", false).rows);
  EXPECT_FALSE(cache.get(id_uuid).has_value());
  EXPECT_TRUE(id_index.expired()) << "the version still holds an index the session evicted";

  auto after = read(ds, on_id, true);
  EXPECT_NE(after.plan.find("MaterializeIndex"), std::string::npos) << after.plan;
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_EQ(after.count, before.count);
  EXPECT_TRUE(cache.get(id_uuid).has_value()) << "opened again through the session";
}

}  // namespace
}  // namespace vexil::dataset::scanner

namespace vexil::dataset::scanner {
namespace {

// A range read through the B-tree on id: where the index's page file and
// the data files are mapped, a read whose files an earlier read opened
// hands its batch out without waiting, with the end after it; read from
// unmapped files every batch must be awaited. Either way the rows
// (and their columns) are those of the road without indexes.
TEST_F(ScanIndexReadTest, AnIndexedReadHandsOutABatchInHandWithoutWaiting) {
  {
    auto built = append(uri(), std::nullopt, 0, 60, WriteMode::Create);
    index_column(built, "id", ScalarIndexKind::BTree);
  }
  struct Case {
    const char* mapping;
    bool in_hand;  // the reads after the first
  };
  const std::vector<Case> cases = {{"1", true}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping);
    ::setenv("VEXIL_MAP_DATA_FILES", c.mapping, 1);
    auto loaded = block_on(DatasetBuilder::from_uri(uri()).load());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    const Dataset& ds = loaded.value();
    std::set<int64_t> read_before;
    for (const int64_t from : {10, 10, 33, 33, 0}) {
      SCOPED_TRACE(from);
      const std::string filter = "id >= " + std::to_string(from) + " AND id < " + std::to_string(from + 10);
      auto s = scan(ds);
      ASSERT_TRUE(s.project_str_columns({"id", "body"}).has_value());
      s.set_sql_filter(filter);
      auto plan = block_on(s.explain_plan(false));
      ASSERT_TRUE(plan.has_value());
      EXPECT_NE(plan.value().find("MaterializeIndex"), std::string::npos) << plan.value();
      auto stream = block_on(s.try_into_dataset_stream());
      ASSERT_TRUE(stream.has_value()) << stream.error().display();
      auto now = stream.value()->next_batch_in_hand();
      // A first read of some rows may open the page file or a data file;
      // a read of the same rows again finds them open.
      if (!read_before.insert(from).second || !c.in_hand) EXPECT_EQ(now.ready, c.in_hand);
      std::optional<Result<col::RecordBatch>> batch;
      if (now.ready) {
        batch = std::move(now.item);
      } else {
        batch = block_on(stream.value()->next_batch());
      }
      ASSERT_TRUE(batch && batch->has_value());
      const col::RecordBatch& b = batch->value();
      ASSERT_EQ(b.num_columns(), 2u);
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto body = std::dynamic_pointer_cast<const col::StringArray>(b.column_by_name("body"));
      ASSERT_TRUE(id && body);
      ASSERT_EQ(id->len(), 10);
      for (int64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(id->value(i), from + i);
        EXPECT_EQ(body->value(i), vexil::index::testing::body_of(from + i));
      }
      // Nothing follows, and the stream says so without waiting.
      EXPECT_EQ(stream.value()->size_hint().second, size_t(0));
      auto end = stream.value()->next_batch_in_hand();
      EXPECT_TRUE(end.ready);
      EXPECT_FALSE(end.item.has_value());
    }
  }
  ::unsetenv("VEXIL_MAP_DATA_FILES");
}

// The result's schema holds the output's metadata, the dataset's: a read
// whose plan gives the result's columns under other metadata (row ids from
// an index alone) ends in a projection to the result's columns, which the
// optimizer keeps once the output's projection above it gives its input as
// it is. A plan that carries the dataset's metadata, or a dataset without
// any, needs none.
TEST_F(ScanIndexReadTest, ARowIdReadThroughAnIndexEndsInTheResultsProjection) {
  struct Case {
    const char* name;
    bool metadata;
    std::string filter;
    bool projected;  // the plan's top node is a projection
  };
  const Case cases[] = {
      {"index read, dataset metadata", true, "id < 5", true},
      {"index read, no metadata", false, "id < 5", false},
      {"plain scan, dataset metadata", true, "", false},
      {"filtered scan, dataset metadata", true, "body = 'red pear'", true},
  };
  for (bool with_metadata : {true, false}) {
    const auto dir = dir_ / (with_metadata ? "with" : "without");
    const std::string at = (dir / "ds.vexil").string();
    auto batch = vexil::index::testing::rows(0, 40);
    if (with_metadata) {
      batch =
          col::RecordBatch::try_new(col::Schema::make(batch.schema()->fields(), {{"origin", "notes"}}), batch.columns())
              .value();
    }
    write::DatasetWriteParams p;
    p.max_file_rows = 20;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto written = block_on(write::write_dataset(at, p, std::move(reader)));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto ds = std::move(written).value();
    ASSERT_EQ(ds.schema().metadata.count("origin"), size_t(with_metadata));
    index_column(ds, "id", ScalarIndexKind::BTree);
    for (const auto& c : cases) {
      if (c.metadata != with_metadata) continue;
      SCOPED_TRACE(c.name);
      auto row_ids = [&](bool indexes, std::string* plan) {
        auto s = scan(ds);
        EXPECT_TRUE(s.project_str_columns({}).has_value());
        s.set_with_row_id();
        if (!c.filter.empty()) s.set_sql_filter(c.filter);
        s.use_scalar_indices(indexes);
        if (plan) {
          auto text = block_on(s.explain_plan(false));
          EXPECT_TRUE(text.has_value()) << text.error().display();
          *plan = text.value_or("");
        }
        auto b = block_on(s.try_into_batches());
        EXPECT_TRUE(b.has_value()) << b.error().display();
        std::vector<uint64_t> out;
        for (const auto& x : b.value_or(std::vector<col::RecordBatch>{})) {
          EXPECT_EQ(x.num_columns(), 1u);
          auto r = std::dynamic_pointer_cast<const col::UInt64Array>(x.column_by_name("_rowid"));
          EXPECT_TRUE(r);
          for (int64_t i = 0; r && i < r->len(); ++i) out.push_back(r->value(i));
        }
        std::sort(out.begin(), out.end());
        return out;
      };
      std::string plan;
      auto got = row_ids(true, &plan);
      EXPECT_EQ(plan.rfind("ProjectionExec", 0) == 0, c.projected) << plan;
      EXPECT_EQ(plan.find("MaterializeIndex") != std::string::npos, c.filter == "id < 5") << plan;
      EXPECT_EQ(got, row_ids(false, nullptr));
      if (c.filter == "id < 5") EXPECT_EQ(got.size(), 5u);
    }
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
