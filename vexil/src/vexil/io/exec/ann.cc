#include "vexil/io/exec/ann.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include "pv/base/debug.h"
#include "pv/columnar/builder.h"

#include "pv/columnar/compute.h"
#include "pv/columnar/lasting_schema.h"
#include "pv/runtime/buffered.h"
#include "vexil/io/exec/knn.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/search.h"
#include "vexil_linalg/arrow/batch.h"

namespace vexil::io::exec::knn {

namespace q = pv::query;
namespace vv = ::vexil_index::vector;

namespace {

q::QueryError engine(Error e) { return to_query_error(std::move(e)); }

vv::VectorQuery index_query(const AnnQuery& a) {
  vv::VectorQuery vq;
  vq.key = a.key;
  vq.k = a.k;
  vq.nprobes = a.nprobes;
  vq.ef = a.ef;
  vq.refine_factor = a.refine_factor;
  vq.column = a.column;
  vq.metric_type = a.metric_type;
  vq.use_index = a.use_index;
  return vq;
}

// The query as `index` reads it: a Cosine index selects and searches its
// partitions by the unit-length key.
q::QResult<vv::VectorQuery> index_query_for(const AnnQuery& a, const VectorIndexRef& index) {
  auto query = index_query(a);
  if (index->distance_type() == vexil_linalg::distance::DistanceType::Cosine && query.key) {
    auto unit = vexil_linalg::kernels::normalize_array(*query.key);
    if (!unit.has_value()) return pv::Err(q::QueryError::arrow(unit.error()));
    query.key = std::move(unit).value();
  }
  return query;
}

// One delta's row of the partition-list schema: its partitions nearest
// first, then its uuid.
pv::runtime::Task<q::QResult<col::RecordBatch>> partition_row(std::shared_ptr<const ANNIvfPartitionExec> node,
                                                              IndexAccessRef access, size_t delta) {
  auto probed = co_await node->probe(access, delta);
  if (!probed.has_value()) co_return pv::Err(std::move(probed).error());
  const auto& found = probed.value().partitions;
  auto item = partition_list_schema()->field(0).type().item_field();
  std::vector<int32_t> offsets{0, int32_t(found->len())};
  auto lists = q::from_columnar(
      col::ListArray::try_new(item, col::Buffer::from_vector(offsets), col::ArrayRef(found), std::nullopt));
  if (!lists.has_value()) co_return pv::Err(std::move(lists).error());
  std::vector<std::string> uuid{node->index_uuids()[delta]};
  co_return q::from_columnar(col::RecordBatch::try_new(
      partition_list_schema(), {col::ArrayRef(std::move(lists).value()), col::StringArray::from_values(uuid)}));
}

// The deltas probed side by side, their rows handed out one batch each in
// list order; a delta that fails gives its error in its place and the
// others go on.
class PartitionListStream final : public q::RecordBatchStream {
 public:
  PartitionListStream(std::shared_ptr<const ANNIvfPartitionExec> node, IndexAccessRef access)
      : running_(node->index_uuids().size(), source(node, std::move(access))) {}
  col::SchemaRef schema() const override { return partition_list_schema(); }
  pv::runtime::Task<std::optional<Item>> next() override {
    auto row = co_await running_.next();
    if (!row) co_return std::nullopt;
    co_return std::optional<Item>(std::move(*row));
  }

 private:
  using Row = q::QResult<col::RecordBatch>;
  static pv::runtime::Buffered<Row>::Source source(std::shared_ptr<const ANNIvfPartitionExec> node,
                                                   IndexAccessRef access) {
    return [node, access, delta = size_t{0}]() mutable -> std::optional<pv::runtime::Task<Row>> {
      if (delta >= node->index_uuids().size()) return std::nullopt;
      return partition_row(node, access, delta++);
    };
  }
  pv::runtime::Buffered<Row> running_;
};

q::QResult<col::RecordBatch> reshaped(col::RecordBatch b) {
  // A flat partition's result is of the schema already (the one object).
  if (b.schema().get() == index_result_schema().get()) return b;
  auto d = b.column_by_name(kDistance);
  auto r = b.column_by_name(kRowId);
  if (!d || !r) return pv::Err(q::QueryError::internal("partition search lacks _distance or _rowid"));
  return q::from_columnar(col::RecordBatch::try_new(index_result_schema(), {d, r}));
}

// The listed partitions of the input, delta by delta: each delta gets a
// prefilter of its own (the filter plan executed anew for it, and the
// fragments of that delta alone), built before its index is searched; its
// partitions go to its index in one call (an index searches small work in
// the calling task), and their results come out one batch a partition, in
// the input's order. Over the partition node itself the deltas are probed
// straight through it (each delta's index opened once for both steps);
// over any other input its partition lists are read.
class SubIndexStream final : public q::RecordBatchStream {
 public:
  SubIndexStream(q::SendableRecordBatchStream input, std::shared_ptr<const ANNIvfPartitionExec> parts,
                 IndexAccessRef access, IndexDeltasRef indices, AnnQuery query, PrefilterPlanSource prefilter_source,
                 size_t partition, q::TaskContextRef context, bool joined)
      : joined_(joined),
        input_(std::move(input)),
        parts_(std::move(parts)),
        access_(std::move(access)),
        indices_(std::move(indices)),
        query_(std::move(query)),
        prefilter_source_(std::move(prefilter_source)),
        partition_(partition),
        context_(std::move(context)) {}
  col::SchemaRef schema() const override { return index_result_schema(); }

  pv::runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      if (at_ < found_.size()) {
        auto r = std::move(found_[at_++]);
        if (!r.has_value())
          co_return std::optional<Item>(
              pv::Err(q::QueryError::execution("Failed to calculate KNN: " + r.error().display())));
        co_return std::optional<Item>(reshaped(std::move(r).value()));
      }
      found_.clear();
      at_ = 0;
      // Each road's waits keep their values in a frame of their own: one
      // frame holding both would be too large for the thread's frame cache,
      // and made anew from the heap for every query.
      Step step;
      if (parts_)
        step = co_await search_next_delta();
      else
        step = co_await search_next_listed();
      if (step) co_return std::move(*step);
    }
  }

 private:
  // What a step of `next` ends in: nothing where it goes on (the results
  // of a delta searched, or a delta with nothing to search), otherwise what
  // `next` gives (an error, or the end).
  using Step = std::optional<std::optional<Item>>;

  // The next delta of the partition node: probed, then searched.
  pv::runtime::Task<Step> search_next_delta() {
    if (delta_ >= parts_->index_uuids().size()) co_return Step(std::optional<Item>());
    const size_t delta = delta_++;
    auto probed = co_await parts_->probe(access_, delta);
    if (!probed.has_value()) co_return Step(std::optional<Item>(pv::Err(std::move(probed).error())));
    auto prefilter = delta_prefilter(parts_->index_uuids()[delta]);
    if (!prefilter.has_value()) co_return Step(std::optional<Item>(pv::Err(std::move(prefilter).error())));
    const auto& ids = probed.value().partitions->values();
    if (ids.empty()) co_return Step();
    // The query the probe made for this index (a Cosine one's unit key
    // is not made twice).
    std::vector<uint32_t> listed(ids.begin(), ids.end());
    auto& index = *probed.value().index;
    if (joined_)
      found_ = co_await index.search_partitions_joined(std::move(listed), std::move(probed.value().query),
                                                       std::move(prefilter).value());
    else
      found_ = co_await index.search_partitions(std::move(listed), std::move(probed.value().query),
                                                std::move(prefilter).value());
    co_return Step();
  }

  // The next row of the input's partition lists, its delta searched.
  pv::runtime::Task<Step> search_next_listed() {
    if (!lists_ || row_ >= lists_->len()) {
      auto item = co_await input_->next();
      if (!item) co_return Step(std::optional<Item>());
      if (!item->has_value()) co_return Step(std::move(item));
      const auto& batch = item->value();
      const auto part_ids = batch.column_by_name("__ivf_part_id");
      const auto index_uuids = batch.column_by_name("__index_uuid");
      lists_ = std::dynamic_pointer_cast<const col::ListArray>(part_ids);
      uuids_ = std::dynamic_pointer_cast<const col::StringArray>(index_uuids);
      row_ = 0;
      if (!lists_ || !uuids_) {
        lists_.reset();
        const char* text = !part_ids      ? "ANNSubIndexExec: input missing part_id column"
                           : !index_uuids ? "ANNSubIndexExec: input missing index_uuid column"
                                          : "partition input lacks its columns";
        co_return Step(std::optional<Item>(pv::Err(q::QueryError::internal(text))));
      }
      co_return Step();
    }
    const int64_t r = row_++;
    auto values = std::dynamic_pointer_cast<const col::UInt32Array>(lists_->value(r));
    if (!values) co_return Step();
    const std::string uuid(uuids_->value(r));
    // A delta gets its prefilter and its opened index even when none of
    // its partitions is listed: a failure of either is reported either way.
    auto prefilter = delta_prefilter(uuid);
    if (!prefilter.has_value()) co_return Step(std::optional<Item>(pv::Err(std::move(prefilter).error())));
    auto index = co_await access_->open_vector_index(query_.column, uuid);
    if (!index.has_value()) co_return Step(std::optional<Item>(pv::Err(engine(std::move(index).error()))));
    if (values->len() == 0) co_return Step();
    std::vector<uint32_t> ids(values->values().begin(), values->values().end());
    auto query = index_query_for(query_, index.value());
    if (!query.has_value()) co_return Step(std::optional<Item>(pv::Err(std::move(query).error())));
    if (joined_)
      found_ = co_await index.value()->search_partitions_joined(std::move(ids), std::move(query).value(),
                                                                std::move(prefilter).value());
    else
      found_ = co_await index.value()->search_partitions(std::move(ids), std::move(query).value(),
                                                         std::move(prefilter).value());
    co_return Step();
  }

  // The prefilter of the delta `uuid`: deletions and the filter's rows,
  // over the fragments that delta covers. The filter plan is executed for
  // it alone (its failure is the delta's); the prefilter starts loading at
  // once and serves every partition search of the delta.
  q::QResult<std::shared_ptr<vexil_index::prefilter::RowPrefilter>> delta_prefilter(const std::string& uuid) const {
    auto loader = utils::prefilter_loader(prefilter_source_, partition_, context_);
    if (!loader.has_value()) return pv::Err(std::move(loader).error());
    std::vector<IndexMetadata> one;
    for (const auto& m : *indices_) {
      if (vexil_table::format::uuid_to_string(m.uuid) != uuid) continue;
      one.push_back(m);
      break;
    }
    if (one.empty()) return pv::Err(q::QueryError::execution("ANNSubIndexExec: no index delta " + uuid));
    return access_->make_prefilter(one, std::move(loader).value());
  }

  // The rows of a delta's partitions may leave in fewer batches (see
  // ANNIvfSubIndexExec::execute_joined).
  bool joined_;
  q::SendableRecordBatchStream input_;
  // Set when the input is the partition node: its deltas, probed one by one.
  std::shared_ptr<const ANNIvfPartitionExec> parts_;
  size_t delta_ = 0;
  IndexAccessRef access_;
  IndexDeltasRef indices_;
  AnnQuery query_;
  PrefilterPlanSource prefilter_source_;
  size_t partition_;
  q::TaskContextRef context_;
  // The input batch being read: one row per delta.
  std::shared_ptr<const col::ListArray> lists_;
  std::shared_ptr<const col::StringArray> uuids_;
  int64_t row_ = 0;
  // The results of the delta searched last, handed out one by one.
  std::vector<vexil_core::Result<col::RecordBatch>> found_;
  size_t at_ = 0;
};

}  // namespace

const col::SchemaRef& partition_list_schema() {
  static const col::SchemaRef s = col::make_lasting_schema(
      {col::Field::make("__ivf_part_id", col::DataType::list(col::Field::make("item", col::DataType::uint32(), false)),
                        false),
       col::Field::make("__index_uuid", col::DataType::utf8(), false)});
  return s;
}

const col::SchemaRef& index_result_schema() {
  // The flat search's own schema ("_distance", then "_rowid"): its results
  // pass as they are.
  static const col::SchemaRef s = vv::flat::distance_schema();
  return s;
}

ANNIvfPartitionExec::ANNIvfPartitionExec(Checked, DatasetSourceRef dataset, AnnQuery query,
                                         std::vector<std::string> index_uuids, std::vector<VectorIndexRef> opened)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      index_uuids_(std::move(index_uuids)),
      opened_(std::move(opened)),
      props_(q::PlanProperties::make(partition_list_schema(), q::Partitioning::round_robin(1))) {}

pv::runtime::Task<q::QResult<ProbedDelta>> ANNIvfPartitionExec::probe(const IndexAccessRef& access,
                                                                      size_t delta) const {
  ProbedDelta out;
  if (delta < opened_.size()) out.index = opened_[delta];
  if (!out.index) {
    auto index = co_await access->open_vector_index(query_.column, index_uuids_[delta]);
    if (!index.has_value()) co_return pv::Err(engine(std::move(index).error()));
    out.index = std::move(index).value();
  }
  auto query = index_query_for(query_, out.index);
  if (!query.has_value()) co_return pv::Err(std::move(query).error());
  auto found = out.index->find_partitions(query.value());
  if (!found.has_value())
    co_return pv::Err(q::QueryError::execution("Failed to find partitions: " + found.error().display()));
  out.partitions = std::move(found).value();
  out.query = std::move(query).value();
  co_return out;
}

std::string ANNIvfPartitionExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("ANNIvfPartitionExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field("query", query_)
      .field("index_uuids", index_uuids_)
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
  return s;
}

void AnnQuery::debug_fmt(pv::DebugWriter& w) const { index_query(*this).debug_fmt(w); }

std::string ANNIvfPartitionExec::display_line(q::DisplayFormat) const {
  return fmt::format("ANNIvfPartition: uuid={}, nprobes={}, deltas={}",
                     index_uuids_.empty() ? std::string() : index_uuids_.front(), query_.nprobes, index_uuids_.size());
}

q::QResult<q::ExecutionPlanRef> ANNIvfPartitionExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::internal("ANNIVFPartitionExec: with_new_children called, but no children to replace"));
}

q::QResult<q::SendableRecordBatchStream> ANNIvfPartitionExec::execute(size_t, q::TaskContextRef) const {
  auto access = scalar_index::index_access_of(dataset_);
  if (!access.has_value()) return pv::Err(engine(std::move(access).error()));
  auto self = std::static_pointer_cast<const ANNIvfPartitionExec>(shared_from_this());
  return q::SendableRecordBatchStream(std::make_unique<PartitionListStream>(std::move(self), std::move(access).value()));
}

q::QResult<q::Statistics> ANNIvfPartitionExec::statistics() const {
  auto s = q::Statistics::unknown(*partition_list_schema());
  s.num_rows = q::Precision<size_t>::exact(query_.nprobes);
  return s;
}

Result<std::shared_ptr<const ANNIvfPartitionExec>> new_ann_ivf_partition_exec(DatasetSourceRef dataset,
                                                                              std::vector<std::string> index_uuids,
                                                                              AnnQuery query,
                                                                              std::vector<VectorIndexRef> opened) {
  PV_TRY(check_vector_column(*dataset, query.column));
  if (index_uuids.empty()) return pv::Err(Error::execution("ANNIVFPartitionExec node: no index found for query"));
  return std::make_shared<const ANNIvfPartitionExec>(ANNIvfPartitionExec::Checked{}, std::move(dataset),
                                                     std::move(query), std::move(index_uuids), std::move(opened));
}

ANNIvfSubIndexExec::ANNIvfSubIndexExec(q::ExecutionPlanRef input, DatasetSourceRef dataset,
                                       std::vector<IndexMetadata> indices, AnnQuery query,
                                       PrefilterPlanSource prefilter_source)
    : ANNIvfSubIndexExec(std::move(input), std::move(dataset),
                         std::make_shared<const std::vector<IndexMetadata>>(std::move(indices)), std::move(query),
                         std::move(prefilter_source)) {}

ANNIvfSubIndexExec::ANNIvfSubIndexExec(q::ExecutionPlanRef input, DatasetSourceRef dataset, IndexDeltasRef indices,
                                       AnnQuery query, PrefilterPlanSource prefilter_source)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      indices_(std::move(indices)),
      query_(std::move(query)),
      prefilter_source_(std::move(prefilter_source)),
      props_(q::PlanProperties::make(index_result_schema(), q::Partitioning::round_robin(1))) {}

std::string ANNIvfSubIndexExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("ANNIvfSubIndexExec")
      .field_with("input", [&](pv::DebugWriter& d) { d.write(input_->debug()); })
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field("indices", *indices_)
      .field("query", query_)
      .field("prefilter_source", prefilter_source_)
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
  return s;
}

std::string ANNIvfSubIndexExec::display_line(q::DisplayFormat) const {
  return fmt::format("ANNSubIndex: name={}, k={}, deltas={}",
                     indices_->empty() ? std::string() : indices_->front().name, query_.k_times_refine(),
                     indices_->size());
}

std::vector<q::ExecutionPlanRef> ANNIvfSubIndexExec::children() const {
  if (prefilter_source_.has_plan()) return {input_, prefilter_source_.plan};
  return {input_};
}

q::QResult<q::ExecutionPlanRef> ANNIvfSubIndexExec::with_new_children(std::vector<q::ExecutionPlanRef> children) const {
  if (children.size() != 1) return pv::Err(q::QueryError::internal("ANNSubIndexExec node must have exactly one child"));
  return q::ExecutionPlanRef(std::make_shared<const ANNIvfSubIndexExec>(std::move(children[0]), dataset_, indices_,
                                                                        query_, prefilter_source_));
}

q::QResult<q::SendableRecordBatchStream> ANNIvfSubIndexExec::execute(size_t partition,
                                                                     q::TaskContextRef context) const {
  return execute_as(partition, std::move(context), false);
}

q::QResult<q::SendableRecordBatchStream> ANNIvfSubIndexExec::execute_joined(size_t partition,
                                                                            q::TaskContextRef context) const {
  return execute_as(partition, std::move(context), true);
}

q::QResult<q::SendableRecordBatchStream> ANNIvfSubIndexExec::execute_as(size_t partition, q::TaskContextRef context,
                                                                        bool joined) const {
  auto access = scalar_index::index_access_of(dataset_);
  if (!access.has_value()) return pv::Err(engine(std::move(access).error()));
  auto parts = std::dynamic_pointer_cast<const ANNIvfPartitionExec>(input_);
  q::SendableRecordBatchStream input;
  if (!parts) {
    auto executed = input_->execute(partition, context);
    if (!executed.has_value()) return pv::Err(std::move(executed).error());
    input = std::move(executed).value();
  }
  return q::SendableRecordBatchStream(
      std::make_unique<SubIndexStream>(std::move(input), std::move(parts), std::move(access).value(), indices_, query_,
                                       prefilter_source_, partition, std::move(context), joined));
}

q::QResult<q::Statistics> ANNIvfSubIndexExec::statistics() const {
  auto input = input_->statistics();
  if (!input.has_value()) return pv::Err(std::move(input).error());
  const auto& rows = input.value().num_rows;
  auto s = q::Statistics::unknown(*index_result_schema());
  s.num_rows = q::Precision<size_t>::exact(query_.k_times_refine() * rows.value().value_or(1));
  return s;
}

Result<std::shared_ptr<const ANNIvfSubIndexExec>> new_ann_ivf_sub_index_exec(q::ExecutionPlanRef input,
                                                                              DatasetSourceRef dataset,
                                                                              IndexDeltasRef indices, AnnQuery query,
                                                                              PrefilterPlanSource prefilter_source) {
  if (!input->schema()->index_of("__ivf_part_id")) {
    return pv::Err(Error::index("ANNSubIndexExec node: input schema does not have \"__ivf_part_id\" column"));
  }
  return std::make_shared<const ANNIvfSubIndexExec>(std::move(input), std::move(dataset), std::move(indices),
                                                    std::move(query), std::move(prefilter_source));
}

Result<q::ExecutionPlanRef> new_ann_ivf_search_plan(DatasetSourceRef dataset, std::vector<IndexMetadata> indices,
                                                    AnnQuery query, PrefilterPlanSource prefilter_source) {
  return new_ann_ivf_search_plan(std::move(dataset), std::make_shared<const std::vector<IndexMetadata>>(std::move(indices)),
                                 std::move(query), std::move(prefilter_source));
}

Result<q::ExecutionPlanRef> new_ann_ivf_search_plan(DatasetSourceRef dataset, IndexDeltasRef indices, AnnQuery query,
                                                    PrefilterPlanSource prefilter_source,
                                                    std::vector<VectorIndexRef> opened) {
  auto parts = PV_TRY(new_ann_ivf_partition_exec(dataset, index_uuid_texts(*indices), query, std::move(opened)));
  auto sub = PV_TRY(new_ann_ivf_sub_index_exec(std::move(parts), std::move(dataset), std::move(indices),
                                               std::move(query), std::move(prefilter_source)));
  return q::ExecutionPlanRef(std::move(sub));
}

}  // namespace vexil::io::exec::knn
