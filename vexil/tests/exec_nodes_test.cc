// The engine's plan nodes over small in-memory inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "scan_fixture.h"
#include "scan_memory_source.h"
#include "vexil/io/exec/knn.h"
#include "vexil/io/exec/optimizer.h"
#include "vexil/io/exec/projection.h"
#include "vexil/io/exec/rowids.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/take.h"
#include "vexil/io/exec/utils.h"
#include "vexil_index/vector/flat/distance.h"

namespace vexil::io::exec {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
using testing::MemFragment;
using testing::MemorySource;
using namespace testing::fixture;
using vexil_linalg::distance::DistanceType;

q::TaskContextRef ctx() { return q::TaskContext::from_session(q::SessionContext()); }

std::vector<cl::RecordBatch> run_plan(const q::ExecutionPlanRef& plan) {
  auto stream = plan->execute(0, ctx());
  EXPECT_TRUE(stream.has_value());
  auto out = pv::runtime::block_on(q::collect(std::move(stream).value()));
  EXPECT_TRUE(out.has_value()) << (out.has_value() ? "" : out.error().display());
  return out.value_or(std::vector<cl::RecordBatch>{});
}

std::shared_ptr<MemorySource> source() {
  std::vector<MemFragment> frags;
  for (uint64_t f = 0; f < 3; ++f) frags.push_back({f, fragment_rows(f), deleted_in(f)});
  return std::make_shared<MemorySource>(table_schema(), std::move(frags));
}

// A batch of `_rowid` values (null where absent) and a `vec` column.
cl::RecordBatch vectors(std::vector<std::optional<uint64_t>> ids, std::vector<float> flat,
                        std::vector<bool> valid = {}) {
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  std::optional<cl::NullBuffer> nulls;
  if (!valid.empty()) {
    cl::BooleanBufferBuilder b(valid.size());
    for (bool v : valid) b.append(v);
    nulls = cl::NullBuffer(b.finish());
  }
  auto vec = cl::FixedSizeListArray::try_new(item, 2, cl::Float32Array::from_values(flat), nulls).value();
  auto schema = cl::Schema::make({cl::Field::make("vec", vec->type(), true), vexil_core::row_id_field()});
  return cl::RecordBatch::try_new(schema, {vec, cl::UInt64Array::from(ids)}).value();
}

// ---------------------------------------------------------------------------
// Distances

TEST(ComputeDistanceTest, NullRowIdsAndNullVectorsGiveNullDistances) {
  auto batch = vectors({0, std::nullopt, 2, 3}, {0, 0, 3, 4, 3, 4, 1, 0}, {true, true, false, true});
  auto out = pv::runtime::block_on(vexil_index::vector::flat::compute_distance(cl::Float32Array::from_values({0, 0}),
                                                                               DistanceType::L2, "vec", batch))
                 .value();
  auto d = std::dynamic_pointer_cast<const cl::Float32Array>(out.column_by_name("_distance"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get(0), 0.0f);
  EXPECT_EQ(d->get(1), std::nullopt);  // deleted row: null row id
  EXPECT_EQ(d->get(2), std::nullopt);  // null vector
  EXPECT_EQ(d->get(3), 1.0f);
  // The vectors themselves are shared, not copied.
  EXPECT_EQ(out.column(0).get(), batch.column(0).get());
}

TEST(ComputeDistanceTest, ReplacesAnEarlierDistanceAndRefusesBadColumns) {
  auto batch = vectors({0, 1}, {0, 0, 0, 2});
  auto with_old =
      vexil_arrow::record_batch_try_with_column_at(
          batch, 0, cl::Field::make("_distance", cl::DataType::float32(), true), cl::Float32Array::from_values({9, 9}))
          .value();
  auto q2 = cl::Float32Array::from_values({0, 0});
  auto out = vexil_index::vector::flat::compute_distance_now(*q2, DistanceType::L2, "vec", with_old).value();
  ASSERT_EQ(out.num_columns(), 3u);
  EXPECT_EQ(out.schema()->field(2).name(), "_distance");
  EXPECT_EQ(out.schema()->index_of("_distance"), std::optional<size_t>(2));
  EXPECT_EQ(std::dynamic_pointer_cast<const cl::Float32Array>(out.column(2))->value(1), 4.0f);

  auto missing = vexil_index::vector::flat::compute_distance_now(*q2, DistanceType::L2, "nope", batch);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_NE(missing.error().display().find("column nope does not exist in dataset"), std::string::npos);
  auto not_list = vexil_index::vector::flat::compute_distance_now(*q2, DistanceType::L2, "_rowid", batch);
  ASSERT_FALSE(not_list.has_value());
}

TEST(KnnNodeTest, ColumnChecksAndOutputSchema) {
  auto b = vectors({0, 1}, {0, 0, 1, 1});
  auto mem = q::MemoryExec::try_new({{b}}, b.schema()).value();
  auto query = cl::Float32Array::from_values({0, 0});
  auto missing = knn::new_knn_distance_exec(mem, "nope", query, DistanceType::L2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("Query column 'nope' not found in input schema"), std::string::npos);
  auto not_vector = knn::new_knn_distance_exec(mem, "_rowid", query, DistanceType::L2);
  ASSERT_FALSE(not_vector.has_value());
  EXPECT_NE(not_vector.error().display().find("KNNFlatExec node: query column _rowid is not a vector. Expect "
                                              "FixedSizeList<Float32>, got UInt64"),
            std::string::npos);

  auto node = knn::new_knn_distance_exec(mem, "vec", query, DistanceType::Cosine).value();
  EXPECT_EQ(node->display_line(q::DisplayFormat::Default), "KNNVectorDistance: metric=cosine");
  EXPECT_EQ(node->schema()->field(2).name(), "_distance");
  auto none = node->with_new_children({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "KNNVectorDistanceExec node must have exactly one child");
}

TEST(KnnNodeTest, NullRowIdsAndNullVectorsGiveNullDistances) {
  // A batch with a null id and one whose ids are all set, each with a null
  // vector: the node measures both as the distance function does.
  auto with_null_id = vectors({0, std::nullopt, 2, 3}, {0, 0, 3, 4, 3, 4, 1, 0}, {true, true, false, true});
  auto ids_set = vectors({4, 5, 6}, {6, 8, 0, 0, 1, 1}, {true, false, true});
  auto mem = q::MemoryExec::try_new({{with_null_id, ids_set}}, with_null_id.schema()).value();
  auto node = knn::new_knn_distance_exec(mem, "vec", cl::Float32Array::from_values({0, 0}), DistanceType::L2).value();
  auto out = run_plan(node);
  std::vector<std::optional<float>> got;
  for (const auto& b : out) {
    auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
    ASSERT_TRUE(d);
    for (int64_t i = 0; i < d->len(); ++i) got.push_back(d->get(i));
  }
  const std::vector<std::optional<float>> want{0.0f, std::nullopt, std::nullopt, 1.0f, 100.0f, std::nullopt, 2.0f};
  EXPECT_EQ(got, want);
}

TEST(KnnNodeTest, ManyBatchesAndEmptyBatchesThroughDistanceAndTopK) {
  // More batches than the node keeps in flight and than the top-k folds:
  // the result is the k nearest of every row.
  std::vector<cl::RecordBatch> batches;
  std::vector<std::pair<float, uint64_t>> want;
  uint64_t id = 0;
  for (int b = 0; b < 40; ++b) {
    std::vector<std::optional<uint64_t>> ids;
    std::vector<float> flat;
    for (int i = 0; i < (b % 5 == 0 ? 0 : 7); ++i, ++id) {
      float x = float((id * 7919) % 1000) / 10.0f;
      ids.push_back(id);
      flat.push_back(x);
      flat.push_back(0);
      want.emplace_back(x * x, id);
    }
    batches.push_back(vectors(ids, flat));
  }
  std::sort(want.begin(), want.end());
  auto mem = q::MemoryExec::try_new({batches}, batches[0].schema()).value();
  auto dist = knn::new_knn_distance_exec(mem, "vec", cl::Float32Array::from_values({0, 0}), DistanceType::L2).value();
  auto top = knn::DistanceTopKExec::try_new(dist, 10).value();
  EXPECT_EQ(top->display_line(q::DisplayFormat::Default),
            "SortExec: TopK(fetch=10), expr=[_distance@2 ASC NULLS LAST]");
  auto out = run_plan(top);
  ASSERT_EQ(out.size(), 1u);
  auto ids = std::dynamic_pointer_cast<const cl::UInt64Array>(out[0].column_by_name("_rowid"));
  ASSERT_EQ(ids->len(), 10);
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(ids->value(i), want[size_t(i)].second) << i;
}

TEST(KnnNodeTest, TopKPutsNullsLastAndKeepsArrivalOrderOfTies) {
  auto schema = cl::Schema::make(
      {cl::Field::make("n", cl::DataType::int32()), cl::Field::make("_distance", cl::DataType::float32(), true)});
  auto b1 = cl::RecordBatch::try_new(
                schema, {cl::Int32Array::from_values({0, 1, 2}), cl::Float32Array::from({std::nullopt, 1.0f, -0.0f})})
                .value();
  auto b2 = cl::RecordBatch::try_new(
                schema, {cl::Int32Array::from_values({3, 4}), cl::Float32Array::from({1.0f, std::nullopt})})
                .value();
  for (size_t k : {size_t(0), size_t(3), size_t(9)}) {
    auto out = knn::top_k_rows(schema, {b1, b2}, 1, k).value();
    std::vector<int32_t> got;
    auto n = std::dynamic_pointer_cast<const cl::Int32Array>(out.column(0));
    for (int64_t i = 0; i < n->len(); ++i) got.push_back(n->value(i));
    std::vector<int32_t> all{2, 1, 3, 0, 4};
    all.resize(std::min<size_t>(k, all.size()));
    EXPECT_EQ(got, all) << "k=" << k;
  }
}

// ---------------------------------------------------------------------------
// Take

// `_rowid` batches over the fixture's fragments.
q::ExecutionPlanRef rowid_input(std::vector<std::vector<std::optional<uint64_t>>> batches) {
  std::vector<cl::RecordBatch> out;
  auto schema = cl::Schema::make({vexil_core::row_id_field()});
  for (auto& ids : batches) out.push_back(cl::RecordBatch::try_new(schema, {cl::UInt64Array::from(ids)}).value());
  return q::MemoryExec::try_new({out}, schema).value();
}

vexil_core::datatypes::Projection columns(const std::shared_ptr<MemorySource>& src, std::vector<std::string> names) {
  return sch::projection_union_owned_columns(
             sch::projection_empty(std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(src->schema())), names,
             vexil_core::datatypes::MissingFieldPolicy::Fail)
      .value();
}

TEST(TakeNodeTest, KeepsInputOrderAndDropsNullRowIds) {
  auto src = source();
  uint64_t f1 = uint64_t(1) << 32, f2 = uint64_t(2) << 32;
  auto input = rowid_input({{f2 | 9, 3, f1 | 4}, {std::nullopt, f1}, {7, f2 | 1, 0}});
  auto node = take::new_take_exec(src, input, columns(src, {"text", "id"}), 2).value();
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->display_line(q::DisplayFormat::Default), "Take: columns=id, text");
  auto out = run_plan(*node);
  std::vector<int64_t> ids;
  for (const auto& b : out)
    for (auto v : ids_of(b)) ids.push_back(v);
  EXPECT_EQ(ids, (std::vector<int64_t>{209, 3, 104, 100, 7, 201, 0}));

  // A take left with nothing to fetch hands its batches on as they are,
  // rows without an id included: none of them is fetched.
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "rows given at once" : "rows read");
    src->gives_at_once = at_once;
    auto with_nulls = rowid_input({{1, std::nullopt}, {std::nullopt, 3}});
    auto nothing =
        std::make_shared<const take::TakeExec>(src, std::make_shared<const Schema>(), std::make_shared<const Schema>(),
                                               with_nulls, with_nulls->schema(), 2, false);
    std::vector<std::optional<uint64_t>> seen;
    for (const auto& b : run_plan(nothing)) {
      const auto& col = static_cast<const cl::UInt64Array&>(*b.column(0));
      for (int64_t i = 0; i < col.len(); ++i)
        seen.push_back(col.is_valid(i) ? std::optional<uint64_t>(col.value(i)) : std::nullopt);
    }
    EXPECT_EQ(seen, (std::vector<std::optional<uint64_t>>{1, std::nullopt, std::nullopt, 3}));
  }
}

TEST(TakeNodeTest, NothingToFetchAndMissingRowIds) {
  auto src = source();
  auto input = rowid_input({{1}});
  auto none = take::new_take_exec(src, input, columns(src, {}), 4).value();
  EXPECT_FALSE(none);
  // An input column the engine cannot represent is refused even when
  // nothing is asked: the input's columns are taken off the projection
  // first, and that fails.
  auto odd_input =
      q::MemoryExec::try_new(
          {{}}, cl::Schema::make({vexil_core::row_id_field(), cl::Field::make("note", cl::DataType::utf8_view())}))
          .value();
  for (const auto& asked : {std::vector<std::string>{}, std::vector<std::string>{"text"}}) {
    SCOPED_TRACE(asked.empty() ? "nothing asked" : "text asked");
    auto odd = take::new_take_exec(src, odd_input, columns(src, asked), 4);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().kind(), q::QueryErrorKind::Execution);
    EXPECT_NE(odd.error().message().find("Unsupported data type: Utf8View"), std::string::npos)
        << odd.error().message();
  }
  auto no_ids = q::MemoryExec::try_new({{}}, cl::Schema::make({cl::Field::make("id", cl::DataType::int64())})).value();
  auto refused = take::new_take_exec(src, no_ids, columns(src, {"text"}), 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("TakeExec requires the input plan to have a column named '_rowid'"),
            std::string::npos);
  // A child that already has `id` needs no take for it.
  auto has_id =
      q::MemoryExec::try_new(
          {{}}, cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false), vexil_core::row_id_field()}))
          .value();
  EXPECT_FALSE(take::new_take_exec(src, has_id, columns(src, {"id"}), 4).value());
  auto node = take::new_take_exec(src, input, columns(src, {"text"}), 4).value();
  auto rebuilt = (*node)->with_new_children({has_id});
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(rebuilt.value()->as<take::TakeExec>(), nullptr);
  EXPECT_FALSE((*node)->with_new_children({}).has_value());
}

// Over the source's own projection base a take's schemas are kept by the
// source and found again by the next take; over a copy of its schema they
// are worked out each time. Either way the take gives the same columns,
// knows whether its input holds none of them, and fetches the rows; rebuilt
// over a new input it gives whatever that input brings beside the fetched
// columns.
TEST(TakeNodeTest, KeptAndWorkedOutSchemasGiveTheSameTake) {
  auto src = source();
  uint64_t f1 = uint64_t(1) << 32;
  const auto plain = (*take::new_take_exec(src, rowid_input({{0}}), columns(src, {"text", "id"}), 2).value())->schema();
  const std::vector<std::pair<const char*, vexil_core::datatypes::Projection>> projections = {
      {"kept", sch::projection_union_owned_columns(sch::projection_empty(utils::source_projection_base(src)),
                                                   {"text", "id"}, vexil_core::datatypes::MissingFieldPolicy::Fail)
                   .value()},
      {"copied base", columns(src, {"text", "id"})},
  };
  for (const auto& [base, projection] : projections) {
    // Twice: the second take over the kept base finds the first one's
    // schemas.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(base) + ", round " + std::to_string(round));
      auto input = rowid_input({{3, f1 | 4}, {0}});
      auto built = take::new_take_exec_over(src, input, projection, 2, nullptr);
      ASSERT_TRUE(built.has_value()) << built.error().display();
      ASSERT_TRUE(built.value());
      const auto& node = *built.value();
      EXPECT_TRUE(node->schema()->fields_equal(*plain));
      bool lacks = true;
      const auto node_schema = node->schema();
      for (const auto& f : node_schema->fields()) lacks = lacks && !input->schema()->index_of(f->name());
      EXPECT_EQ(node->input_lacks_output(), lacks);
      std::vector<int64_t> ids;
      for (const auto& b : run_plan(node)) {
        ASSERT_TRUE(b.schema()->fields_equal(*node->schema()));
        for (auto v : ids_of(b)) ids.push_back(v);
      }
      EXPECT_EQ(ids, (std::vector<int64_t>{3, 104, 0}));
      auto wider = q::MemoryExec::try_new({{}}, cl::Schema::make({vexil_core::row_id_field(),
                                                                  cl::Field::make("extra", cl::DataType::int32())}))
                       .value();
      auto rebuilt = node->with_new_children({wider});
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
      EXPECT_TRUE(rebuilt.value()->schema()->index_of("extra"));
      EXPECT_TRUE(rebuilt.value()->schema()->index_of("text"));
    }
  }
}

// A source that reads, takes and counts through the fixture's source.
class ForwardingSource : public DatasetSource {
 public:
  explicit ForwardingSource(std::shared_ptr<MemorySource> inner) : inner_(std::move(inner)) {}
  const Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  FragmentList fragments() const override { return inner_->fragments(); }
  pv::runtime::Task<Result<q::SendableRecordBatchStream>> read_fragment(Fragment f, SchemaPtr p,
                                                                        FragmentReadOptions o) const override {
    return inner_->read_fragment(std::move(f), std::move(p), o);
  }
  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> ids, SchemaPtr p) const override {
    return inner_->take_rows(std::move(ids), std::move(p));
  }
  std::optional<Result<cl::RecordBatch>> take_rows_at_once(std::span<const uint64_t> ids,
                                                           const SchemaPtr& p) const override {
    return inner_->take_rows_at_once(ids, p);
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment f) const override {
    return inner_->count_live_rows(std::move(f));
  }

 protected:
  std::shared_ptr<MemorySource> inner_;
};

// A source whose takes fail on a chosen row id.
class FailingTakes final : public ForwardingSource {
 public:
  using ForwardingSource::ForwardingSource;
  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> ids, SchemaPtr p) const override {
    if (std::find(ids.begin(), ids.end(), 5) != ids.end()) {
      if (gate) co_await gate->notified();
      if (throws) throw std::runtime_error("disk gone");
      co_return pv::Err(Error::io(vexil_core::error::box_text("disk gone")));
    }
    co_return co_await inner_->take_rows(std::move(ids), std::move(p));
  }
  std::optional<Result<cl::RecordBatch>> take_rows_at_once(std::span<const uint64_t> ids,
                                                           const SchemaPtr& p) const override {
    if (inner_->gives_at_once && std::find(ids.begin(), ids.end(), 5) != ids.end()) {
      if (throws) throw std::runtime_error("disk gone");
      return Result<cl::RecordBatch>(pv::Err(Error::io(vexil_core::error::box_text("disk gone"))));
    }
    return inner_->take_rows_at_once(ids, p);
  }

  // When set, a take that must read and fails waits for it first.
  std::shared_ptr<pv::runtime::Notify> gate;
  // When set, a failing take throws instead of returning its error.
  bool throws = false;
};

// The given `_rowid` batches, then (when `error` is set) an input error.
class ScriptedRowIds final : public q::ExecutionPlan {
 public:
  ScriptedRowIds(std::vector<std::vector<std::optional<uint64_t>>> batches, std::optional<std::string> error,
                 bool hinted = false)
      : error_(std::move(error)), hinted_(hinted) {
    auto schema = cl::Schema::make({vexil_core::row_id_field()});
    for (auto& ids : batches)
      batches_.push_back(cl::RecordBatch::try_new(schema, {cl::UInt64Array::from(ids)}).value());
    props_ = q::PlanProperties::make(schema, q::Partitioning::unknown(1));
  }
  std::string display_line(q::DisplayFormat) const override { return "ScriptedRowIds"; }
  std::string_view name() const override { return "ScriptedRowIds"; }
  const q::PlanProperties& properties() const override { return props_; }
  std::vector<q::ExecutionPlanRef> children() const override { return {}; }
  q::QResult<q::ExecutionPlanRef> with_new_children(std::vector<q::ExecutionPlanRef>) const override {
    return pv::Err(q::QueryError::internal("not rebuilt"));
  }
  q::QResult<q::SendableRecordBatchStream> execute(size_t, q::TaskContextRef) const override {
    return q::SendableRecordBatchStream(
        std::make_unique<testing::ScriptedStream>(batches_, error_, props_.equivalence.schema, nullptr, hinted_));
  }

 private:
  std::vector<cl::RecordBatch> batches_;
  std::optional<std::string> error_;
  bool hinted_;
  q::PlanProperties props_;
};

// The `_rowid` batches, then (when `error` is set) an input error, held by
// an input that hands each out without a wait.
q::ExecutionPlanRef in_hand_input(const std::vector<std::vector<std::optional<uint64_t>>>& batches,
                                  const std::optional<std::string>& error) {
  std::vector<q::QResult<cl::RecordBatch>> items;
  auto schema = cl::Schema::make({vexil_core::row_id_field()});
  for (const auto& ids : batches)
    items.emplace_back(cl::RecordBatch::try_new(schema, {cl::UInt64Array::from(ids)}).value());
  if (error) items.emplace_back(pv::Err(q::QueryError::execution(*error)));
  return std::make_shared<q::OneShotExec>(q::items_stream(schema, std::move(items)));
}

// A way of reading a take's stream: how many takes run at once, whether
// the input says how many batches it has left, whether the source gives
// its rows at once, and whether the stream is asked for the item in hand
// first (over an input holding its items).
struct ReadWay {
  size_t readahead;
  bool hinted;
  bool at_once;
  bool in_hand;

  std::string describe(const char* name) const {
    return (::testing::Message() << name << ", " << readahead << " takes at once"
                                 << (hinted ? ", input counts its batches" : "")
                                 << (at_once ? ", rows given at once" : "") << (in_hand ? ", read in hand first" : ""))
        .GetString();
  }
  // A take of `id` over these batches, started, from a source whose takes
  // of row 5 fail (throw, with `throws`); `inner` is the source's own data.
  struct Started {
    std::shared_ptr<MemorySource> inner;
    q::SendableRecordBatchStream stream;
  };
  Started start(const std::vector<std::vector<std::optional<uint64_t>>>& batches,
                const std::optional<std::string>& error, bool throws = false) const {
    auto inner = source();
    inner->gives_at_once = at_once;
    auto src = std::make_shared<FailingTakes>(inner);
    src->throws = throws;
    q::ExecutionPlanRef input = in_hand ? in_hand_input(batches, error)
                                        : q::ExecutionPlanRef(std::make_shared<ScriptedRowIds>(batches, error, hinted));
    auto node = *take::new_take_exec(src, input, columns(source(), {"id"}), readahead).value();
    return {std::move(inner), node->execute(0, ctx()).value()};
  }
};
const std::vector<ReadWay> kReadWays = {{1, false, false, false}, {3, false, false, false}, {1, true, false, false},
                                        {3, true, true, false},   {1, false, true, false},  {1, true, true, true},
                                        {3, true, true, true},    {3, true, false, true}};

// What a take's stream hands out, item by item: the ids of a batch, or the
// error's text; the stream ends after its first error. The same whether
// the input says how many batches it has left or not, whether the source
// gives its rows at once or has them read, and whether the stream is read
// by asking for the item in hand first (over an input holding its items);
// the stream's own count of what is left never falls short.
TEST(TakeNodeTest, BatchesComeInInputOrderAndTheFirstErrorEndsTheStream) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::optional<uint64_t>>> input;
    std::optional<std::string> input_error;
    std::vector<std::string> want;
  };
  // Takes of row 5 fail.
  const std::vector<Case> cases = {
      {"one batch", {{1, 3}}, std::nullopt, {"1 3"}},
      {"one batch with a row without an id", {{6, std::nullopt, 0}}, std::nullopt, {"6 0"}},
      {"one batch whose take fails", {{3, 5}}, std::nullopt, {"disk gone"}},
      {"several batches, a later take fails", {{1}, {3}, {5}, {6}, {7}}, std::nullopt, {"1", "3", "disk gone"}},
      {"several batches", {{7}, {1, 0}, {6}}, std::nullopt, {"7", "1 0", "6"}},
      {"the input fails first", {}, "input gone", {"input gone"}},
      {"the input fails after a batch", {{6, 1}}, "input gone", {"6 1", "input gone"}},
      {"the input fails after batches", {{6}, {1}, {3}}, "input gone", {"6", "1", "3", "input gone"}},
      {"a take fails before the input does", {{5}, {1}}, "input gone", {"disk gone"}},
  };
  for (const auto& c : cases) {
    for (const auto& way : kReadWays) {
      const auto [readahead, hinted, at_once, in_hand] = way;
      SCOPED_TRACE(way.describe(c.name));
      auto [inner, stream] = way.start(c.input, c.input_error);
      std::vector<std::string> seen;
      size_t handed_in_hand = 0;
      std::optional<bool> first_in_hand;
      for (size_t k = 0; k < 10; ++k) {
        if (auto high = stream->size_hint().second) {
          EXPECT_GE(*high, c.want.size() - std::min(seen.size(), c.want.size()));
        }
        std::optional<q::RecordBatchStream::Item> item;
        auto now = in_hand ? stream->next_in_hand() : q::InHand<q::RecordBatchStream::Item>::later();
        if (now.ready) {
          ++handed_in_hand;
          item = std::move(now.item);
        } else {
          item = pv::runtime::block_on(stream->next());
        }
        if (!first_in_hand) first_in_hand = now.ready;
        if (!item) break;
        if (!item->has_value()) {
          const std::string text = item->error().message();
          seen.push_back(text.find("disk gone") != std::string::npos    ? "disk gone"
                         : text.find("input gone") != std::string::npos ? "input gone"
                                                                        : text);
          continue;
        }
        std::string ids;
        for (auto v : ids_of(item->value())) ids += (ids.empty() ? "" : " ") + std::to_string(v);
        seen.push_back(ids);
      }
      EXPECT_EQ(seen, c.want);
      EXPECT_EQ(stream->size_hint(), q::SizeHint(0, 0));
      // A last batch known to be the last (the input says so, or was asked
      // again while there was room) is taken in place: given at once when
      // the source can, never read.
      if (at_once && (hinted || readahead > 1) && std::string_view(c.name) == "one batch") {
        EXPECT_EQ(inner->takes_at_once(), 1u);
        EXPECT_EQ(inner->takes(), 0);
        // Read in hand, the batch and the end come out without a wait.
        if (in_hand) EXPECT_EQ(handed_in_hand, 2u);
      }
      // The first batch's rows must be read: it is waited for (later ones
      // may be in hand once their takes are done).
      if (in_hand && !at_once && !c.input.empty()) EXPECT_EQ(first_in_hand, std::optional<bool>(false));
    }
  }
}

// A take that throws instead of ending fails the stream with the failure's
// text, after none, some or all of the batches before it (the takes run
// side by side: the failure is handed out as soon as it is seen), and the
// stream ends there. Whether the take runs on a task of its own, in the
// stream's own step, or at once while the stream is read in hand.
TEST(TakeNodeTest, ATakeThatThrowsFailsTheStream) {
  const std::string failure = "ExecNode(Take): thread panicked: disk gone";
  struct Case {
    const char* name;
    std::vector<std::vector<std::optional<uint64_t>>> input;
    std::vector<std::string> before;
  };
  const std::vector<Case> cases = {
      {"the only batch", {{3, 5}}, {}},
      {"a later batch", {{1}, {3}, {5}, {6}}, {"1", "3"}},
  };
  for (const auto& c : cases) {
    for (const auto& way : kReadWays) {
      SCOPED_TRACE(way.describe(c.name));
      auto stream = way.start(c.input, std::nullopt, true).stream;
      std::vector<std::string> seen;
      std::optional<q::QueryError> error;
      for (size_t k = 0; k < 10 && !error; ++k) {
        auto now = way.in_hand ? stream->next_in_hand() : q::InHand<q::RecordBatchStream::Item>::later();
        auto item = now.ready ? std::move(now.item) : pv::runtime::block_on(stream->next());
        ASSERT_TRUE(item) << "the stream ended without the failure";
        if (!item->has_value()) {
          error = item->error();
          break;
        }
        std::string ids;
        for (auto v : ids_of(item->value())) ids += (ids.empty() ? "" : " ") + std::to_string(v);
        seen.push_back(ids);
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), q::QueryErrorKind::Execution);
      EXPECT_EQ(error->message(), failure);
      ASSERT_LE(seen.size(), c.before.size());
      EXPECT_TRUE(std::equal(seen.begin(), seen.end(), c.before.begin()));
      EXPECT_FALSE(pv::runtime::block_on(stream->next()));
    }
  }
}

// A consumer that goes away leaves the result it would have received next
// to be made all the same: the take under way, the take of a batch pulled
// already, or the take of the input's next batch. When that take (or the
// input) then fails, no one receives the failure, and it is reported as a
// warning once it happens (not when the consumer leaves).
TEST(TakeNodeTest, AFailureNoConsumerReceivesIsAWarning) {
  const std::string warning = "channel was closed by receiver, but error occurred in background thread: ";
  struct Case {
    const char* name;
    size_t readahead;
    std::vector<std::vector<std::optional<uint64_t>>> input;
    std::optional<std::string> input_error;
    // The consumer asks for one item in hand (and is told to wait) rather
    // than receiving the first batch.
    bool asks_in_hand;
    // The take of row 5 fails only once the consumer has gone.
    bool gated;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the take under way", 2, {{1}, {5}}, std::nullopt, false, true, "disk gone"},
      {"the take of the input's next batch", 1, {{1}, {5}}, std::nullopt, false, true, "disk gone"},
      {"a batch pulled, its take not started", 2, {{5}, {1}}, std::nullopt, true, true, "disk gone"},
      {"the input fails next", 1, {{1}}, "input gone", false, false, "input gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pv::tracing::ScopedCapture capture(pv::tracing::Level::warn);
    auto src = std::make_shared<FailingTakes>(source());
    if (c.gated) src->gate = std::make_shared<pv::runtime::Notify>();
    q::ExecutionPlanRef input = c.asks_in_hand ? in_hand_input(c.input, c.input_error)
                                               : std::make_shared<ScriptedRowIds>(c.input, c.input_error);
    auto node = *take::new_take_exec(src, input, columns(source(), {"id"}), c.readahead).value();
    auto stream = node->execute(0, ctx()).value();
    if (c.asks_in_hand) {
      ASSERT_FALSE(stream->next_in_hand().ready);
    } else {
      auto first = pv::runtime::block_on(stream->next());
      ASSERT_TRUE(first && first->has_value());
      EXPECT_EQ(ids_of(first->value()), (std::vector<int64_t>{1}));
    }
    stream.reset();
    if (c.gated) {
      EXPECT_FALSE(capture->contains("vexil::io::exec::take", pv::tracing::Level::warn, warning));
      src->gate->notify_one();
    }
    // The take ends on a worker thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (capture->find("vexil::io::exec::take", pv::tracing::Level::warn).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto events = capture->find("vexil::io::exec::take", pv::tracing::Level::warn);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.rfind(warning, 0), 0u) << events[0].message;
    EXPECT_NE(events[0].message.find(c.failure), std::string::npos) << events[0].message;
  }
}

// ---------------------------------------------------------------------------
// Row addresses, scans, rewrites

TEST(RowAddrNodeTest, PositionsNullsAndStatistics) {
  auto src = source();
  auto input = rowid_input({{1, std::nullopt, (uint64_t(2) << 32) | 3}});
  for (size_t pos : {size_t(0), size_t(1)}) {
    auto node = rowids::new_add_row_addr_exec(input, src, pos).value();
    EXPECT_EQ(node->schema()->field(pos).name(), "_rowaddr");
    auto out = run_plan(node);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].column(pos).get(), out[0].column(1 - pos).get()) << "the ids are the addresses";
  }
  EXPECT_FALSE(rowids::new_add_row_addr_exec(input, src, 2).has_value());
  auto no_ids = q::MemoryExec::try_new({{}}, cl::Schema::make({cl::Field::make("id", cl::DataType::int64())})).value();
  auto refused = rowids::new_add_row_addr_exec(no_ids, src, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rowid field not found in input schema");

  // Over a scan of 27 live rows (exact count), no nulls known: 64 + 96.
  auto scan = scan::new_scan_exec(src, src->fragments(), std::nullopt, std::make_shared<const Schema>(),
                                  scan::VexilScanConfig{.with_row_id = true});
  auto node = rowids::new_add_row_addr_exec(scan, src, 1).value();
  auto stats = node->statistics().value();
  EXPECT_EQ(stats.num_rows, q::Precision<size_t>::exact(27));
  EXPECT_EQ(stats.column_statistics.size(), 2u);
  EXPECT_EQ(stats.total_byte_size, q::Precision<size_t>::absent());
}

// The node hands out one item for each item of its input, errors included,
// so its stream's size hint is its input's: what is left of it, exactly
// when the input knows it.
TEST(RowAddrNodeTest, TheStreamCountsWhatItsInputHasLeft) {
  auto src = source();
  auto schema = cl::Schema::make({vexil_core::row_id_field()});
  std::vector<q::QResult<cl::RecordBatch>> items;
  for (uint64_t id : {1, 2})
    items.emplace_back(cl::RecordBatch::try_new(schema, {cl::UInt64Array::from_values({id})}).value());
  items.emplace_back(pv::Err(q::QueryError::execution("input gone")));
  auto input = std::make_shared<q::OneShotExec>(q::items_stream(schema, std::move(items)));
  auto node = rowids::new_add_row_addr_exec(input, src, 1).value();
  auto stream = node->execute(0, ctx()).value();
  for (size_t left : {3, 2, 1}) {
    EXPECT_EQ(stream->size_hint(), q::SizeHint(left, left));
    auto item = pv::runtime::block_on(stream->next());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->has_value(), left != 1);
  }
  EXPECT_EQ(stream->size_hint(), q::SizeHint(0, 0));
  EXPECT_FALSE(pv::runtime::block_on(stream->next()));
}

TEST(RowAddrNodeTest, StableIdsAreLookedUp) {
  auto lookup = RowAddressLookup([](uint64_t id) -> std::optional<uint64_t> {
    if (id == 99) return std::nullopt;
    return id + 1000;
  });
  auto ids = cl::UInt64Array::from({1, std::nullopt, 2});
  auto out = rowids::row_addresses(ids, &lookup).value();
  auto a = std::dynamic_pointer_cast<const cl::UInt64Array>(out);
  EXPECT_EQ(a->get(0), 1001u);
  EXPECT_EQ(a->get(1), std::nullopt);
  EXPECT_EQ(a->get(2), 1002u);
  auto unknown = rowids::row_addresses(cl::UInt64Array::from_values({99}), &lookup);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "AddRowAddrExec: rowid not found in index: 99");
}

// A source with stable row ids whose row-id index loads to id + 1000, or
// fails; it counts the loads asked of it.
class LookupSource final : public ForwardingSource {
 public:
  LookupSource(std::shared_ptr<MemorySource> inner, bool fails) : ForwardingSource(std::move(inner)), fails_(fails) {}
  pv::runtime::Task<Result<std::optional<RowAddressLookup>>> row_address_lookup() const override {
    ++loads;
    if (fails_) co_return pv::Err(Error::io(vexil_core::error::box_text("index file gone")));
    co_return std::optional<RowAddressLookup>(
        RowAddressLookup([](uint64_t id) -> std::optional<uint64_t> { return id + 1000; }));
  }
  mutable std::atomic<int> loads{0};

 private:
  bool fails_;
};

// The row-id index is loaded once for every execution of a node; a failed
// load fails each batch that needs it as an unmet prerequisite naming the
// failure.
TEST(RowAddrNodeTest, TheLookupIsLoadedOnceAndItsFailureFailsEachBatch) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing load" : "loaded");
    auto src = std::make_shared<LookupSource>(source(), fails);
    auto node = rowids::new_add_row_addr_exec(rowid_input({{1, 2}, {3}}), src, 1).value();
    for (int run = 0; run < 2; ++run) {
      auto stream = node->execute(0, ctx()).value();
      std::vector<q::QResult<cl::RecordBatch>> batches;
      while (auto item = pv::runtime::block_on(stream->next())) batches.push_back(std::move(*item));
      ASSERT_EQ(batches.size(), 2u);
      for (auto& b : batches) {
        if (fails) {
          ASSERT_FALSE(b.has_value());
          EXPECT_NE(b.error().display().find("index file gone"), std::string::npos) << b.error().display();
          EXPECT_NE(b.error().display().find("A prerequisite task failed: "), std::string::npos) << b.error().display();
          continue;
        }
        ASSERT_TRUE(b.has_value()) << b.error().display();
        auto addrs = std::dynamic_pointer_cast<const cl::UInt64Array>(b.value().column(1));
        ASSERT_TRUE(addrs);
        EXPECT_EQ(addrs->value(0), 1000u + (b.value().num_rows() == 2 ? 1u : 3u));
      }
    }
    EXPECT_EQ(src->loads.load(), 1);
  }
}

// The debug forms of the scan, take, distance and row-address nodes: each field in its
// declared order, the plan properties among them.
TEST(NodeDebugFormsTest, FieldsInDeclaredOrderWithTheirProperties) {
  auto src = source();
  auto projection = std::make_shared<const Schema>(sch::schema_project_strings(src->schema(), {"id"}, true).value());
  auto scan_node = scan::new_scan_exec(src, src->fragments(), std::nullopt, projection, {});
  auto take_node = *take::new_take_exec(src, rowid_input({{1, 2}}), columns(src, {"text"}), 2).value();
  auto b = vectors({0, 1}, {0, 0, 1, 1});
  auto knn_node = knn::new_knn_distance_exec(q::MemoryExec::try_new({{b}}, b.schema()).value(), "vec",
                                             cl::Float32Array::from_values({0, 0}), DistanceType::L2)
                      .value();
  auto addr_node = rowids::new_add_row_addr_exec(rowid_input({{1, 2}}), src, 1).value();
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {scan_node->debug(),
       {"VexilScanExec { dataset: ", ", fragments: ", ", range: None", ", projection: ", ", output_schema: ",
        ", properties: PlanProperties { ", ", config: VexilScanConfig { "}},
      {take_node->debug(),
       {"TakeExec { dataset: ", ", original_projection: ", ", schema_to_take: ", ", input: ", ", output_schema: ",
        ", batch_readahead: 2", ", properties: PlanProperties { "}},
      {knn_node->debug(),
       {"KNNVectorDistanceExec { input: ", ", query: ", ", column: \"vec\"", ", distance_type: ", ", output_schema: ",
        ", properties: PlanProperties { "}},
      {addr_node->debug(),
       {"AddRowAddrExec { input: ", ", dataset: ", ", rowid_pos: 0", ", rowaddr_pos: 1", ", output_schema: ",
        ", properties: PlanProperties { "}},
  };
  for (const auto& [text, fields] : cases) {
    size_t at = 0;
    for (const auto& f : fields) {
      const size_t found = text.find(f, at);
      ASSERT_NE(found, std::string::npos) << f << " in " << text;
      at = found + f.size();
    }
  }
}

// A node's input and dataset fields show in their own debug forms: the
// child node's whole debug text and the dataset's record, as every node
// renders them.
TEST(NodeDebugFormsTest, InputsAndDatasetsInTheirOwnDebugForms) {
  auto src = source();
  const std::string dataset = "dataset: " + pv::debug_string(*src);
  auto vecs = std::make_shared<const Schema>(sch::schema_project_strings(src->schema(), {"vec"}, true).value());
  auto scan_node = scan::new_scan_exec(src, src->fragments(), std::nullopt, vecs, {.with_row_id = true});
  const std::string input = "input: " + scan_node->debug();
  auto take_node = *take::new_take_exec(src, scan_node, columns(src, {"text"}), 2).value();
  auto knn_node =
      knn::new_knn_distance_exec(scan_node, "vec", cl::Float32Array::from_values({0, 0}), DistanceType::L2).value();
  auto addr_node = rowids::new_add_row_addr_exec(scan_node, src, 1).value();
  auto replay = utils::new_replay_exec(utils::ReplayCapacity::unbounded(), scan_node);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {scan_node->debug(), {dataset}}, {take_node->debug(), {dataset, input}},
      {knn_node->debug(), {input}},    {addr_node->debug(), {input, dataset}},
      {replay->debug(), {input}},
  };
  for (const auto& [text, parts] : cases)
    for (const auto& part : parts) EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

TEST(ScanNodeTest, RangesStatisticsAndChildren) {
  auto src = source();
  auto projection = std::make_shared<const Schema>(sch::schema_project_strings(src->schema(), {"id"}, true).value());
  struct Case {
    std::pair<uint64_t, uint64_t> range;
    std::vector<int64_t> ids;
  };
  std::vector<Case> cases = {
      {{0, 0}, {}}, {{5, 7}, {6, 7}}, {{8, 11}, {9, 100, 101}}, {{26, 40}, {209}}, {{40, 50}, {}},
  };
  for (const auto& c : cases) {
    auto node = scan::new_scan_exec(src, src->fragments(), c.range, projection, {});
    std::vector<int64_t> got;
    for (const auto& b : run_plan(node))
      for (auto v : ids_of(b)) got.push_back(v);
    EXPECT_EQ(got, c.ids) << c.range.first << ".." << c.range.second;
    EXPECT_EQ(node->statistics().value().num_rows, q::Precision<size_t>::exact(27));
  }
  auto node = scan::new_scan_exec(src, src->fragments(), std::nullopt, projection, {});
  auto same = node->with_new_children({});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same.value().get(), node.get());
  auto refused = node->with_new_children({node});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "VexilScanExec cannot be assigned children");

  // A deletion file without a recorded count: ranges cannot be planned.
  std::vector<MemFragment> frags{{0, fragment_rows(0), {1}, false, false}};
  auto unknown = std::make_shared<MemorySource>(table_schema(), std::move(frags));
  auto ranged = scan::new_scan_exec(unknown, unknown->fragments(), std::pair<uint64_t, uint64_t>{0, 3}, projection, {});
  auto failed = ranged->execute(0, ctx());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("Encountered fragment without row count metadata in v2 file"),
            std::string::npos);
  EXPECT_EQ(ranged->statistics().value().num_rows, q::Precision<size_t>::absent());
}

// A batch read that fails after the fragment opened: the first-format path
// hands it on as an execution error, the current-format path as an external
// error carrying the engine error, which reaches the engine as an IO error.
TEST(ScanNodeTest, AFailedBatchReadIsAnErrorOfItsPath) {
  struct Case {
    bool legacy;
    q::QueryErrorKind kind;
    vexil_core::ErrorKind engine_kind;
  };
  for (const auto& c : {Case{true, q::QueryErrorKind::Execution, vexil_core::ErrorKind::Execution},
                        Case{false, q::QueryErrorKind::External, vexil_core::ErrorKind::IO}}) {
    SCOPED_TRACE(c.legacy ? "first format" : "current format");
    std::vector<MemFragment> frags{{0, fragment_rows(0), {}, c.legacy}};
    auto src = std::make_shared<MemorySource>(table_schema(), std::move(frags));
    src->failing_read = "page 3 is damaged";
    auto projection = std::make_shared<const Schema>(sch::schema_project_strings(src->schema(), {"id"}, true).value());
    scan::VexilScanConfig config;
    config.ordered_output = true;
    auto node = scan::new_scan_exec(src, src->fragments(), std::nullopt, projection, config);
    auto stream = node->execute(0, ctx());
    ASSERT_TRUE(stream.has_value());
    std::vector<int64_t> ids;
    std::optional<q::QueryError> failed;
    while (auto item = pv::runtime::block_on(stream.value()->next())) {
      if (!item->has_value()) {
        failed = item->error();
        break;
      }
      for (auto v : ids_of(item->value())) ids.push_back(v);
    }
    EXPECT_EQ(ids.size(), size_t(fragment_rows(0).num_rows()));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind(), c.kind);
    EXPECT_EQ(failed->message(), "page 3 is damaged");
    const auto engine = vexil_core::error_from_query_engine_error(*failed);
    EXPECT_EQ(engine.kind(), c.engine_kind);
    EXPECT_NE(engine.display().find("page 3 is damaged"), std::string::npos) << engine.display();
  }
}

TEST(CoalesceTakeTest, TwoTakesBecomeOne) {
  auto src = source();
  auto input = rowid_input({{1, 3}, {(uint64_t(1) << 32) | 2}});
  auto inner = *take::new_take_exec(src, input, columns(src, {"id"}), 4).value();
  q::ExecutionPlanRef mid = std::make_shared<const q::CoalesceBatchesExec>(inner, 8192);
  auto outer = *take::new_take_exec(src, mid, columns(src, {"text"}), 4).value();
  auto before = run_plan(outer);
  auto rewritten = optimizer::optimize_plan(outer).value();
  auto text = q::display_plan(*rewritten);
  // The coalescing between the takes goes with them: the merged take reads
  // straight from the inner take's input.
  EXPECT_EQ(text,
            "Take: columns=id, text\n"
            "  MemoryExec: partitions=1, partition_sizes=[2]\n")
      << text;
  auto after = run_plan(rewritten);
  auto schema = rewritten->schema();
  EXPECT_EQ(cl::concat_batches(schema, after).value(), cl::concat_batches(outer->schema(), before).value());

  // The merged take is the outer one rebuilt lower down: its read-ahead is
  // the outer take's, whichever of the two is larger.
  for (auto [inner_ahead, outer_ahead] : {std::pair<size_t, size_t>{8, 2}, {2, 8}}) {
    auto low = *take::new_take_exec(src, input, columns(src, {"id"}), inner_ahead).value();
    auto high = *take::new_take_exec(src, low, columns(src, {"text"}), outer_ahead).value();
    auto merged = optimizer::optimize_plan(high).value();
    const auto* node = merged->as<take::TakeExec>();
    ASSERT_NE(node, nullptr) << q::display_plan(*merged);
    EXPECT_EQ(node->batch_readahead(), outer_ahead);
  }
}

// Three takes in a chain: the upper two merge into one over the lowest,
// which is not merged with it again (the merged take is not stepped anew).
TEST(CoalesceTakeTest, ThreeTakesMergeTheUpperTwo) {
  auto src = source();
  auto input = rowid_input({{1, 3}, {(uint64_t(1) << 32) | 2}});
  auto t3 = *take::new_take_exec(src, input, columns(src, {"id"}), 4).value();
  auto t2 = *take::new_take_exec(src, t3, columns(src, {"category"}), 4).value();
  auto t1 = *take::new_take_exec(src, t2, columns(src, {"text"}), 4).value();
  auto before = run_plan(t1);
  auto rewritten = optimizer::optimize_plan(t1).value();
  auto text = q::display_plan(*rewritten);
  EXPECT_EQ(text,
            "Take: columns=category, text\n"
            "  Take: columns=id\n"
            "    MemoryExec: partitions=1, partition_sizes=[2]\n")
      << text;
  EXPECT_EQ(cl::concat_batches(rewritten->schema(), run_plan(rewritten)).value(),
            cl::concat_batches(t1->schema(), before).value());
}

// The two takes are found and merged under each kind of node above them.
TEST(CoalesceTakeTest, TakesBelowOtherNodesBecomeOne) {
  auto src = source();
  auto input = rowid_input({{1, 3}, {(uint64_t(1) << 32) | 2}});
  auto inner = *take::new_take_exec(src, input, columns(src, {"id"}), 4).value();
  q::ExecutionPlanRef outer = *take::new_take_exec(src, inner, columns(src, {"text"}), 4).value();
  struct Case {
    const char* what;
    q::ExecutionPlanRef plan;
    const char* head;
  };
  const Case cases[] = {
      {"limit", std::make_shared<const q::GlobalLimitExec>(outer, 0, 5), "GlobalLimitExec: skip=0, fetch=5\n"},
      {"coalesce", std::make_shared<const q::CoalesceBatchesExec>(outer, 64),
       "CoalesceBatchesExec: target_batch_size=64\n"},
      {"repartition", q::RepartitionExec::try_new(outer, q::Partitioning::round_robin(1)).value(),
       "RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=1\n"},
      {"union", q::UnionExec::try_new({outer}).value(), "UnionExec\n"},
  };
  for (const auto& c : cases) {
    auto rewritten = optimizer::optimize_plan(c.plan);
    ASSERT_TRUE(rewritten.has_value()) << c.what;
    auto text = q::display_plan(*rewritten.value());
    EXPECT_EQ(text, std::string(c.head) +
                        "  Take: columns=id, text\n"
                        "    MemoryExec: partitions=1, partition_sizes=[2]\n")
        << c.what;
  }
}

TEST(ProjectPlanTest, ReordersAndRefusesMissingColumns) {
  auto b = vectors({0}, {1, 2});
  auto mem = q::MemoryExec::try_new({{b}}, b.schema()).value();
  EXPECT_EQ(project_plan(mem, *b.schema()).value().get(), mem.get());
  auto swapped = cl::Schema({b.schema()->field_ref(1), b.schema()->field_ref(0)});
  auto p = project_plan(mem, swapped).value();
  EXPECT_TRUE(p->schema()->fields_equal(swapped));
  auto missing = cl::Schema({cl::Field::make("x", cl::DataType::int32())});
  EXPECT_FALSE(project_plan(mem, missing).has_value());
}

TEST(ExecHelpersTest, UuidTextsInOrderAndOffsetValues) {
  std::vector<vexil_table::format::IndexMetadata> entries(2);
  for (uint8_t i = 0; i < 16; ++i) {
    entries[0].uuid[i] = uint8_t(0xf0 + i);
    entries[1].uuid[i] = i;
  }
  EXPECT_EQ(index_uuid_texts(entries),
            (std::vector<std::string>{"f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff", "00010203-0405-0607-0809-0a0b0c0d0e0f"}));
  EXPECT_TRUE(index_uuid_texts({}).empty());

  cl::Int32Builder out;
  out.append_null();
  const std::vector<int32_t> values{0, 7, -3};
  add_offset_to_values(values, 10, out);
  auto column = out.finish();
  ASSERT_EQ(column->len(), 4);
  EXPECT_TRUE(column->is_null(0));
  const std::vector<int32_t> expect{10, 17, 7};
  for (int64_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(column->is_valid(i));
    EXPECT_EQ(column->value(i), expect[size_t(i - 1)]);
  }
}

}  // namespace
}  // namespace vexil::io::exec
