// The stream of a running scan: the plan's batches as they come, errors of
// the running plan as IO errors carrying the query engine's text, and the
// span the stream keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "../../testing/span_recorder/span_recorder.h"
#include "dataset_test_support.h"
#include "pv/tracing/tracing.h"
#include "scan_memory_source.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/query_table.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

col::SchemaRef id_schema() { return col::Schema::make({col::Field::make("id", col::DataType::int64(), true)}); }

TEST(DatasetRecordBatchStream, BatchesPassAndErrorsBecomeIoErrors) {
  auto schema = id_schema();
  auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values({1, 2, 3})}).value();
  auto make = [&] {
    return new_dataset_record_batch_stream(
        std::make_unique<io::exec::testing::ScriptedStream>(std::vector<col::RecordBatch>{batch}, "boom", schema));
  };
  const std::string engine_text = q::QueryError::execution("boom").display();

  // Read as the engine's stream: the batch unchanged, then an IO error
  // whose message is the query engine's text, then the end.
  auto engine = make();
  EXPECT_EQ(engine->schema(), schema);
  auto first = block_on(engine->next_batch());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(first->value().num_rows(), 3);
  auto failed = block_on(engine->next_batch());
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error().kind(), vexil_core::ErrorKind::IO);
  ASSERT_NE(failed->error().source(), nullptr);
  EXPECT_EQ(failed->error().source()->display(), engine_text);
  EXPECT_FALSE(block_on(engine->next_batch()).has_value());

  // Read as a query-engine stream: the same IO error, as the query
  // engine's execution error carrying its text.
  auto plain = make();
  ASSERT_TRUE(block_on(plain->next()).value().has_value());
  auto as_query = block_on(plain->next());
  ASSERT_TRUE(as_query && !as_query->has_value());
  EXPECT_EQ(as_query->error().kind(), q::QueryErrorKind::Execution);
  EXPECT_NE(as_query->error().message().find("VexilError(IO): " + engine_text), std::string::npos)
      << as_query->error().message();
}

class ScanResultStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-stream");
    auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), true),
                                     col::Field::make("text", col::DataType::utf8(), true)});
    auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values({1, 2, 3}),
                                                    col::StringArray::from_values({"7", "eight", "9"})})
                     .value();
    write::DatasetWriteParams p;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset((dir_ / "ds").string(), p, std::move(reader)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    ds_.emplace(std::move(ds).value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::optional<Dataset> ds_;
};

TEST_F(ScanResultStream, AFailureWhileRunningReachesTheReaderAsAnIoError) {
  auto s = scan(*ds_);
  s.set_sql_filter("CAST(text AS INT) > 3");
  // The plan is made: the failure comes with the rows.
  auto stream = block_on(s.try_into_dataset_stream());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto rows = block_on(collect_batches(std::move(stream).value()));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(rows.error().display().find("eight"), std::string::npos) << rows.error().display();
  auto batches = block_on(s.try_into_batches());
  ASSERT_FALSE(batches.has_value());
  EXPECT_EQ(batches.error().kind(), vexil_core::ErrorKind::IO);

  // A plan that cannot be made fails before any stream.
  s.set_sql_filter("nope > 3");
  auto refused = block_on(s.try_into_dataset_stream());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().kind(), vexil_core::ErrorKind::IO);
}

TEST_F(ScanResultStream, TheStreamKeepsASpanOpenedUnderTryIntoStream) {
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedSubscriber installed(log);
  auto stream = block_on(scan(*ds_).try_into_stream());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto made = log->made();
  auto it = std::find_if(made.begin(), made.end(),
                         [](const auto& m) { return m.first == "vexil::dataset::scanner DatasetRecordBatchStream"; });
  ASSERT_NE(it, made.end());
  EXPECT_EQ(it->second, "vexil::dataset::scanner try_into_stream");
  // Its rows all come through it.
  auto rows = block_on(q::collect(std::move(stream).value()));
  ASSERT_TRUE(rows.has_value());
  int64_t n = 0;
  for (const auto& b : rows.value()) n += b.num_rows();
  EXPECT_EQ(n, 3);
}

// The work of a stream's making, of its requests and of a count is done
// inside their spans, the steps after a wait included: each span made on
// the way has the span of the operation it is a step of as its parent.
TEST_F(ScanResultStream, StepsAfterAWaitRunInsideTheOperationsSpan) {
  const std::string scanner = "vexil::dataset::scanner ";
  struct Case {
    const char* what;
    std::function<void(const DatasetPtr&)> run;
    std::vector<std::pair<std::string, std::string>> parents;
  };
  const Case cases[] = {
      {"a filtered stream",
       [](const DatasetPtr& ds) {
         auto s = scan(*ds);
         s.set_sql_filter("id > 1");
         auto stream = block_on(s.try_into_stream());
         ASSERT_TRUE(stream.has_value()) << stream.error().display();
       },
       {{scanner + "create_plan", scanner + "try_into_stream"},
        {scanner + "filter_to_df", scanner + "create_plan"},
        {"vexil::io::exec::take Take::new", scanner + "try_into_stream"}}},
      // A request that is awaited (none is asked in hand here) runs inside
      // the stream's span; the take of the late column makes its batch's
      // span under the take's own span, which was made with the stream.
      {"a filtered stream read to its end",
       [](const DatasetPtr& ds) {
         auto s = scan(*ds);
         ASSERT_TRUE(s.project_str_columns({"text"}).has_value());
         s.set_sql_filter("id > 1");
         auto stream = block_on(s.try_into_dataset_stream());
         ASSERT_TRUE(stream.has_value()) << stream.error().display();
         int64_t rows = 0;
         while (auto batch = block_on(stream.value()->next_batch())) {
           ASSERT_TRUE(batch->has_value()) << batch->error().display();
           rows += batch->value().num_rows();
         }
         EXPECT_EQ(rows, 2);
       },
       {{scanner + "DatasetRecordBatchStream", scanner + "try_into_stream"},
        {"vexil::io::exec::take Take::new", scanner + "try_into_stream"},
        {"vexil::io::exec::take take_batch", "vexil::io::exec::take Take::new"}}},
      {"a filtered count of the dataset",
       [](const DatasetPtr& ds) { EXPECT_EQ(block_on(count_rows(ds, std::string("id > 1"))).value(), 2u); },
       {{scanner + "count_rows", "vexil::dataset count_rows"},
        {scanner + "create_plan", scanner + "count_rows"},
        {scanner + "filter_to_df", scanner + "create_plan"}}},
      {"a limited count of the scanner",
       [](const DatasetPtr& ds) {
         auto s = scan(*ds);
         s.set_sql_filter("id > 1");
         ASSERT_TRUE(s.set_limit_offset(1, std::nullopt).has_value());
         EXPECT_EQ(block_on(s.count_rows()).value(), 1u);
       },
       {{scanner + "create_plan", scanner + "count_rows"}, {scanner + "filter_to_df", scanner + "create_plan"}}},
      // The query engine reads a dataset as a table through the scanner's
      // planning, in its span.
      {"a dataset read as a query-engine table",
       [](const DatasetPtr& ds) {
         auto frame = vexil::query::dataframe::read_dataset(q::SessionContext(), *ds, true, false);
         ASSERT_TRUE(frame.has_value()) << frame.error().display();
         auto rows = block_on(frame.value().collect());
         ASSERT_TRUE(rows.has_value()) << rows.error().display();
       },
       {{scanner + "create_plan", ""}}},
      {"a filtered scan of a query-engine table",
       [](const DatasetPtr& ds) {
         namespace df = vexil::query::dataframe;
         auto table = df::dataset_table_new(std::make_shared<const DatasetScanSource>(*ds), true, false);
         ASSERT_TRUE(table.has_value()) << table.error().display();
         auto plan = block_on(df::dataset_table_scan(
             *table.value(), std::nullopt,
             {q::binary(q::col("id"), q::Operator::Gt, q::lit(pv::columnar::ScalarValue::int64(1)))}, std::nullopt));
         ASSERT_TRUE(plan.has_value()) << plan.error().display();
       },
       {{scanner + "create_plan", ""}}},
  };
  auto ds = std::make_shared<const Dataset>(*ds_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<pvtest::SpanParents>();
    pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber installed(log);
    c.run(ds);
    for (const auto& [span, parent] : c.parents) EXPECT_EQ(log->parent_of(span), parent) << span;
  }
}

// A count plans the scanner's plan inside one "create_plan" span of its
// own, whichever road then counts the rows: every row of the fragments, the
// rows a filter keeps, or those an index answers for.
TEST_F(ScanResultStream, ACountPlansOnceInsideItsSpan) {
  const std::string scanner = "vexil::dataset::scanner ";
  auto indexed = *ds_;
  auto made = block_on(vexil::index::create_index(indexed, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // Rows added after the index: a fragment it does not cover, scanned beside
  // the index's answer.
  write::DatasetWriteParams append;
  append.mode = write::WriteMode::Append;
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("text", col::DataType::utf8(), true)});
  auto more_rows =
      col::RecordBatch::try_new(schema, {col::Int64Array::from_values({4}), col::StringArray::from_values({"ten"})});
  ASSERT_TRUE(more_rows.has_value());
  auto reader =
      std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{more_rows.value()});
  auto grown = block_on(write::write_dataset((dir_ / "ds").string(), append, std::move(reader)));
  ASSERT_TRUE(grown.has_value()) << grown.error().display();
  struct Case {
    const char* what;
    const Dataset* ds;
    std::optional<std::string> filter;
    uint64_t rows;
  };
  const Case cases[] = {
      {"every row", &*ds_, std::nullopt, 3},
      {"a filter read row by row", &*ds_, "id > 1", 2},
      {"a filter the index answers", &indexed, "id > 1", 2},
      {"a filter the index answers in part of the fragments", &grown.value(), "id > 1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<pvtest::SpanParents>();
    pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber installed(log);
    auto s = scan(*c.ds);
    if (c.filter) s.set_sql_filter(*c.filter);
    auto n = block_on(s.count_rows());
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(n.value(), c.rows);
    EXPECT_EQ(log->parents_of(scanner + "create_plan"), std::vector<std::string>{scanner + "count_rows"});
    if (c.filter)
      EXPECT_EQ(log->parents_of(scanner + "filter_to_df"), std::vector<std::string>{scanner + "create_plan"});
  }
}

// A count whose plan is refused (a statistics scan without row ids cannot
// fetch an ordering column outside the output) plans once, inside one
// "create_plan" span, and fails with the plan's refusal.
TEST_F(ScanResultStream, ARefusedCountPlansOnceInsideItsSpan) {
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("text", col::DataType::utf8(), true)});
  auto rows = col::RecordBatch::try_new(
      schema, {col::Int64Array::from_values({1, 2, 3}), col::StringArray::from_values({"c", "b", "a"})});
  ASSERT_TRUE(rows.has_value());
  write::DatasetWriteParams p;
  p.storage_version = vexil_encoding::version::VexilFileVersion::Legacy;
  auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{rows.value()});
  auto legacy = block_on(write::write_dataset((dir_ / "legacy").string(), p, std::move(reader)));
  ASSERT_TRUE(legacy.has_value()) << legacy.error().display();

  const std::string scanner = "vexil::dataset::scanner ";
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto s = scan(legacy.value());
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("id > 1");
  ASSERT_TRUE(s.set_ordering(std::vector{OrderingColumn::asc_nulls_first("text")}).has_value());
  auto n = block_on(s.count_rows());
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().display().find("TakeExec requires the input plan to have a column named '_rowid'"),
            std::string::npos)
      << n.error().display();
  EXPECT_EQ(log->parents_of(scanner + "create_plan"), std::vector<std::string>{scanner + "count_rows"});
}

// Batches taken on tasks of their own, while the consumer reads in the
// stream's span: every batch's take is still made under the take's span.
TEST_F(ScanResultStream, EveryBatchOfATakeIsTakenUnderTheTakesSpan) {
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("text", col::DataType::utf8(), true)});
  auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values({1, 2, 3, 4}),
                                                  col::StringArray::from_values({"a", "b", "c", "d"})})
                   .value();
  write::DatasetWriteParams p;
  p.max_file_rows = 1;
  auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
  auto ds = block_on(write::write_dataset((dir_ / "four").string(), p, std::move(reader)));
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  ASSERT_EQ(ds.value().fragments().size(), 4u);

  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto s = scan(ds.value());
  ASSERT_TRUE(s.project_str_columns({"text"}).has_value());
  s.set_sql_filter("id > 0");
  // One row a batch: the take gets four.
  s.batch_size(1);
  auto stream = block_on(s.try_into_dataset_stream());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::vector<std::string> texts;
  while (auto b = block_on(stream.value()->next_batch())) {
    ASSERT_TRUE(b->has_value()) << b->error().display();
    auto column = b->value().column_by_name("text");
    ASSERT_NE(column, nullptr);
    const auto& strings = static_cast<const col::StringArray&>(*column);
    for (int64_t i = 0; i < strings.len(); ++i) texts.emplace_back(strings.value(i));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(log->parents_of("vexil::io::exec::take Take::new"),
            std::vector<std::string>{"vexil::dataset::scanner try_into_stream"});
  const auto parents = log->parents_of("vexil::io::exec::take take_batch");
  EXPECT_EQ(parents, std::vector<std::string>(4, "vexil::io::exec::take Take::new"));
}

}  // namespace
}  // namespace vexil::dataset::scanner
