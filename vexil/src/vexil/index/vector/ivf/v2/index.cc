#include "vexil/index/vector/ivf/v2/index.h"

#include "vexil/index/index.h"
#include "vexil/index/vector/builder/builder.h"
#include "vexil/index/vector/ivf/v1/centroids.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <numeric>

#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/sync.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/search.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/ivf/model.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/records.h"
#include "vexil_io/scheduler.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_linalg/arrow/batch.h"
#include "vexil_linalg/kernels/normalize.h"

namespace vexil::index::vector::ivf::v2 {

using vexil_core::Error;

vv::VectorQuery index_query_of(const VectorQuery& query) {
  vv::VectorQuery q;
  q.key = query.key;
  q.k = query.k;
  q.ef = query.ef;
  q.refine_factor = query.refine_factor;
  q.nprobes = query.nprobes;
  return q;
}

namespace {

constexpr std::string_view kIndexFile = "index.idx";
constexpr std::string_view kIndexMetadataKey = "vexil:index";
constexpr std::string_view kTarget = "vexil::index::vector::ivf::v2";

// The query's debug text, as the partition spans name it.
std::string query_text(const VectorQuery& q) {
  if (q.asked) return pv::debug_string(*q.asked);
  return pv::debug_string(index_query_of(q));
}

// A debug span of a partition step with its partition id and one more field.
pv::tracing::Span partition_span(std::string_view name, uint64_t partition, pv::tracing::Field second) {
  return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, name,
                                 {pv::tracing::field("partition_id", partition), std::move(second)});
}
constexpr std::string_view kAuxiliaryFile = "auxiliary.idx";

Error corrupt(const std::string& what) { return Error::corrupt_file("index", vexil_core::error::box_text(what)); }

// The stored rows of one partition's graph, its metadata entry attached.
Task<Result<col::RecordBatch>> read_graph_rows(std::shared_ptr<const vexil_file::v2::reader::FileReader> reader,
                                               uint64_t start, uint64_t end, std::string metadata) {
  auto stream = reader->read_stream_with_base_projection(vexil_io::RowRangeSelection::range(size_t(start), size_t(end)),
                                                         UINT32_MAX, 1);
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto batches = co_await vexil_file::v2::reader::collect_stream(std::move(stream).value());
  if (!batches) co_return pv::Err(std::move(batches).error());
  auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*reader->metadata()->file_schema);
  auto joined = col::concat_batches(col::Schema::make(schema->fields(), {}), batches.value());
  if (!joined) co_return pv::Err(Error::arrow(joined.error().display()));
  col::Metadata md;
  md[std::string(vv::hnsw::builder::kHnswMetadataKey)] = std::move(metadata);
  auto with = vexil_arrow::record_batch_with_metadata(joined.value(), std::move(md));
  if (!with) co_return pv::Err(Error::arrow(with.error().display()));
  co_return std::move(with).value();
}

// The schema of a partition search's answer: the graph's declares its
// distances not nullable, the flat index's nullable.
col::SchemaRef result_schema_of(SubIndexKind sub_index) {
  return sub_index == SubIndexKind::Hnsw ? vv::hnsw::distance_schema() : vv::flat::distance_schema();
}

Result<IndexPair> pair_of_type(const std::string& type, const std::optional<col::DataType>& element) {
  if (type == "IVF_FLAT") {
    const bool binary = element && element->id() == col::TypeId::UInt8;
    return IndexPair{SubIndexKind::Flat, binary ? QuantizerKind::FlatBin : QuantizerKind::Flat};
  }
  if (type == "IVF_PQ") return IndexPair{SubIndexKind::Flat, QuantizerKind::PQ};
  if (type == "IVF_HNSW_PQ") return IndexPair{SubIndexKind::Hnsw, QuantizerKind::PQ};
  if (type == "IVF_HNSW_SQ") return IndexPair{SubIndexKind::Hnsw, QuantizerKind::SQ};
  return pv::Err(Error::index("Unsupported index type: " + type));
}

}  // namespace

Task<Result<std::shared_ptr<const vexil_file::v2::reader::FileReader>>> open_index_dir_file(
    vexil_io::scheduler::ScanSchedulerPtr scheduler, pv::objectstore::Path path,
    vexil_core::cache::FileMetadataCache cache) {
  auto file = co_await vexil_io::scheduler::scan_scheduler_open_file(scheduler, path);
  if (!file) co_return pv::Err(std::move(file).error());
  vexil_file::v2::reader::FileReaderOptions options;
  options.table_dir = vexil::index::kIndicesDir;
  auto reader = co_await vexil_file::v2::reader::FileReader::try_open(std::move(file).value(), std::nullopt, cache,
                                                                      std::move(options));
  if (!reader) co_return pv::Err(std::move(reader).error());
  co_return std::shared_ptr<const vexil_file::v2::reader::FileReader>(std::move(reader).value());
}

Task<Result<std::shared_ptr<const IVFIndex>>> IVFIndex::open(std::shared_ptr<const vexil_io::ObjectStore> store,
                                                             pv::objectstore::Path index_dir, std::string uuid,
                                                             vexil_core::cache::FileMetadataCache metadata_cache,
                                                             std::optional<col::DataType> element_type,
                                                             size_t partition_cache_entries) {
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(store, vexil_io::scheduler::default_io_buffer_size(store));
  auto index_reader = co_await open_index_dir_file(scheduler, index_dir.child(kIndexFile), metadata_cache);
  if (!index_reader) co_return pv::Err(std::move(index_reader).error());
  co_return co_await open_with(std::move(scheduler), std::move(index_reader).value(), std::move(index_dir),
                               std::move(uuid), std::move(metadata_cache), std::move(element_type),
                               partition_cache_entries);
}

Task<Result<std::shared_ptr<const IVFIndex>>> IVFIndex::open_with(
    vexil_io::scheduler::ScanSchedulerPtr scheduler,
    std::shared_ptr<const vexil_file::v2::reader::FileReader> index_file, pv::objectstore::Path index_dir,
    std::string uuid, vexil_core::cache::FileMetadataCache metadata_cache, std::optional<col::DataType> element_type,
    size_t partition_cache_entries) {
  auto out = std::make_shared<IVFIndex>(partition_cache_entries);
  out->uuid_ = std::move(uuid);
  const auto& meta = index_file->metadata()->file_schema->metadata;
  auto im = meta.find(std::string(kIndexMetadataKey));
  if (im == meta.end()) co_return pv::Err(Error::index(std::string(kIndexMetadataKey) + " not found"));
  auto index_meta = vv::parse_record<vv::VectorIndexFileMetadata>(im->second);
  if (!index_meta) co_return pv::Err(std::move(index_meta).error());
  auto pair = pair_of_type(index_meta->type, element_type);
  if (!pair) co_return pv::Err(std::move(pair).error());
  out->pair_ = pair.value();
  auto distance = vexil_linalg::distance::parse_distance_type(index_meta->distance_type);
  if (!distance) co_return pv::Err(Error::arrow(distance.error().display()));
  out->distance_ = distance.value();

  const auto ivf_key = meta.find(std::string(vv::ivf::storage::kIvfMetadataKey));
  if (ivf_key == meta.end())
    co_return pv::Err(Error::index(std::string(vv::ivf::storage::kIvfMetadataKey) + " not found"));
  auto position = vv::ivf::storage::parse_ivf_buffer_index(ivf_key->second, "position");
  if (!position) co_return pv::Err(std::move(position).error());
  auto model_bytes = co_await index_file->read_global_buffer(position.value());
  if (!model_bytes) co_return pv::Err(std::move(model_bytes).error());
  auto model = vv::ivf::storage::ivf_model_from_buffer(model_bytes.value());
  if (!model) co_return pv::Err(std::move(model).error());
  out->ivf_ = std::move(model).value();
  // A model without centroids opens: its partitions load, and what needs a
  // centroid (choosing partitions, a residual search) says so when asked.
  // Centroid rows that disagree with the partition entries are refused:
  // they would choose partitions that hold other rows, or none.
  if (out->ivf_.centroids && size_t(out->ivf_.centroids->len()) != out->ivf_.num_partitions())
    co_return pv::Err(
        corrupt(fmt::format("{} centroids for {} partitions", out->ivf_.centroids->len(), out->ivf_.num_partitions())));

  out->sub_index_ops_ = sub_index_interface(out->pair_.sub_index);
  auto sm = meta.find(std::string(out->sub_index_ops_->metadata_key()));
  if (sm == meta.end())
    co_return pv::Err(Error::index(std::string(out->sub_index_ops_->metadata_key()) + " not found"));
  auto list = vv::decode_record<std::vector<std::string>>(sm->second);
  if (!list) co_return pv::Err(vv::record_error(list.error()));
  if (list->size() < out->ivf_.num_partitions())
    co_return pv::Err(corrupt(
        fmt::format("{} sub-index metadata entries for {} partitions", list->size(), out->ivf_.num_partitions())));
  out->sub_index_metadata_ = std::move(list).value();
  // Every partition's rows must lie inside the index file.
  for (size_t p = 0; p < out->ivf_.num_partitions(); ++p) {
    const uint64_t end = out->ivf_.offsets[p] + out->ivf_.lengths[p];
    if (end < out->ivf_.offsets[p] || end > index_file->num_rows())
      co_return pv::Err(
          corrupt(fmt::format("partition {} ends past the {} rows of the index file", p, index_file->num_rows())));
  }
  out->index_reader_ = std::move(index_file);

  auto aux_reader = co_await open_index_dir_file(scheduler, index_dir.child(kAuxiliaryFile), metadata_cache);
  if (!aux_reader) co_return pv::Err(std::move(aux_reader).error());
  auto storage = co_await vv::storage::open_ivf_quantization_storage(aux_reader.value());
  if (!storage) co_return pv::Err(std::move(storage).error());
  out->storage_ = std::move(storage).value();
  if (out->storage_->ivf.num_partitions() != out->ivf_.num_partitions())
    co_return pv::Err(corrupt(fmt::format("the storage file has {} partitions, the index file {}",
                                          out->storage_->ivf.num_partitions(), out->ivf_.num_partitions())));
  auto q_ops = quantizer_interface(out->pair_.quantizer);
  if (!q_ops) co_return pv::Err(std::move(q_ops).error());
  out->quantizer_ops_ = std::move(q_ops).value();
  // The quantizer is read from the storage's first metadata text. The index
  // opens without one (or with one that does not parse): asking for the
  // quantizer, or loading a partition, then fails.
  out->quantizer_ = out->read_quantizer();
  if (out->quantizer_) {
    if (const auto* pq = std::get_if<vv::ProductQuantizer>(&out->quantizer_->value()); pq && pq->codebook) {
      out->pq_codebook_ = vv::pq::storage::SharedCodebook::make(pq->codebook, pq->num_bits, pq->num_sub_vectors,
                                                                pq->dimension, out->distance_);
    }
  }
  co_return std::shared_ptr<const IVFIndex>(std::move(out));
}

Result<Quantizer> IVFIndex::read_quantizer() const {
  if (storage_->metadata.empty()) return pv::Err(Error::index("storage_metadata holds no quantizer metadata"));
  return quantizer_ops_->from_metadata(storage_->metadata.front(), distance_);
}

Result<uint64_t> IVFIndex::partition_size(uint64_t p) const {
  if (p >= num_partitions())
    return pv::Err(Error::index(fmt::format("partition id {} is out of range of {} partitions", p, num_partitions())));
  return uint64_t(storage_->ivf.lengths[p]);
}

Task<Result<col::RecordBatch>> IVFIndex::storage_rows(uint64_t p) const {
  co_return co_await vv::storage::load_partition_batch(storage_, p);
}

namespace {

// The bytes of `stored` (the storage's size in memory) that a flat scan
// reads of it where only the first values of most rows are read
// (FloatRows::measure_within, CosineRows::measure_within).
uint64_t bounded_bytes_of(const vv::storage::VectorStorageInterface& storage, uint64_t stored) {
  if (const auto* flat = dynamic_cast<const vv::flat::storage::FlatFloatStorage*>(&storage)) {
    if (const auto& cosine = flat->cosine_rows(); cosine && cosine->head > 0)
      return stored / cosine->dim * cosine->head;
    if (const auto& l2 = flat->float_rows(); l2 && l2->head > 0) return stored / l2->dim * l2->head;
  }
  return stored;
}

}  // namespace

Task<Result<PartitionRef>> IVFIndex::read_partition(uint64_t p) const {
  auto part = std::make_shared<Partition>();
  // A partition without rows holds no vectors, but its storage would be
  // built with the index's quantizer like any other: an index whose
  // quantizer cannot be rebuilt refuses it too.
  if (!quantizer_) {
    auto refused = read_quantizer();
    if (!refused) co_return pv::Err(std::move(refused).error());
  }
  if (storage_->ivf.lengths[p] == 0) {
    // A graph whose nodes have no stored vector cannot be searched: the
    // files do not belong together, and the partition is no empty one.
    if (pair_.sub_index == SubIndexKind::Hnsw && ivf_.lengths[p] > 0)
      co_return pv::Err(
          corrupt(fmt::format("partition {}: a graph of {} nodes over 0 stored vectors", p, ivf_.lengths[p])));
    co_return PartitionRef(std::move(part));
  }
  auto batch = co_await vv::storage::load_partition_batch(storage_, p);
  if (!batch) co_return pv::Err(std::move(batch).error());
  // A flat storage under cosine takes its rows' roots as it is made, so a
  // query costs one dot product a row.
  Result<VectorStorageRef> storage = pv::Err(Error::internal("no storage"));
  if (pq_codebook_) {
    auto pq = vv::pq::storage::pq_storage_from_batch(batch.value(), distance_, pq_codebook_);
    if (!pq) co_return pv::Err(std::move(pq).error());
    storage = VectorStorageRef(std::move(pq).value());
  } else {
    storage = quantizer_ops_->load_storage(batch.value(), distance_);
  }
  if (!storage) co_return pv::Err(std::move(storage).error());
  part->storage = std::move(storage).value();
  part->stored_bytes = part->storage->memory_size();
  part->bounded_bytes = bounded_bytes_of(*part->storage, part->stored_bytes);
  // Without a centroid the partition keeps no terms: its search then names
  // the missing centroid.
  const col::ArrayRef centroid =
      keeps_residual_terms() ? vv::ivf::storage::ivf_model_centroid(ivf_, size_t(p)) : col::ArrayRef();
  if (centroid) {
    auto values = float32_values(centroid);
    if (!values) co_return pv::Err(std::move(values).error());
    auto* c = col::as_primitive<col::Float32Type>(*values.value());
    if (!c) co_return pv::Err(corrupt(fmt::format("the centroid of partition {} is not Float32 values", p)));
    const auto& pq = std::get<vv::ProductQuantizer>(quantizer_->value());
    auto terms = vv::pq::distance::residual_centroid_terms(pq_codebook_->columns, pq.num_bits,
                                                           size_t(pq.num_sub_vectors), c->values());
    if (!terms) co_return pv::Err(std::move(terms).error());
    part->centroid.assign(c->values().begin(), c->values().end());
    part->residual_terms = std::move(terms).value();
  }
  if (pair_.sub_index == SubIndexKind::Hnsw) {
    const uint64_t start = ivf_.offsets[p], end = start + ivf_.lengths[p];
    if (end == start) co_return pv::Err(corrupt(fmt::format("partition {} has stored rows but no graph", p)));
    auto rows = co_await read_graph_rows(index_reader_, start, end, sub_index_metadata_[p]);
    if (!rows) co_return pv::Err(std::move(rows).error());
    // The graph's bottom distances stay in the file (only writing the graph
    // again needs them).
    auto graph = vv::hnsw::builder::hnsw_graph_from_batch(
        rows.value(), [reader = index_reader_, start, end, meta = sub_index_metadata_[p]] {
          return read_graph_rows(reader, start, end, meta);
        });
    if (!graph) co_return pv::Err(std::move(graph).error());
    if (graph->len() != part->storage->len())
      co_return pv::Err(corrupt(fmt::format("partition {}: a graph of {} nodes over {} stored vectors", p, graph->len(),
                                            part->storage->len())));
    part->graph = std::move(graph).value();
  }
  if (!part->graph && part->residual_terms.empty()) part->heads = vv::flat::storage::bounded_heads(*part->storage);
  co_return PartitionRef(std::move(part));
}

Task<Result<PartitionRef>> IVFIndex::load_partition(uint64_t p, bool write_cache) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = partition_span("load_partition", p, pv::tracing::field("write_cache", write_cache));
  co_return co_await pv::tracing::in_span(std::move(span), load_partition_in_span(p, write_cache));
}

Task<Result<PartitionRef>> IVFIndex::load_partition_in_span(uint64_t p, bool write_cache) const {
  // The range is checked before anything waits.
  if (p >= num_partitions()) {
    co_return pv::Err(
        Error::index(fmt::format("partition id {} is out of range of {} partitions", p, num_partitions())));
  }
  if (!write_cache) {
    if (auto hit = cache_.get(p)) co_return *hit;
    co_return co_await read_partition(p);
  }
  auto self = shared_from_this();
  auto load = [self, p]() { return self->read_partition(p); };
  co_return co_await cache_.get_or_load(p, load);
}

Result<col::ArrayRef> IVFIndex::prepare_query(const col::ArrayRef& given, std::optional<uint64_t> partition) const {
  // Product-quantized codes are measured against their codebook in its own
  // element type, the column's, in which the key comes: the key (and its
  // residual) is handed over as given. The other pairs score Float16 and
  // Float64 queries as Float32, like their vectors. A cosine key comes of
  // unit length already (the search, or the caller that asks a partition
  // alone, normalised it once): normalised again it would move by a few
  // units in the last place.
  col::ArrayRef key = measures_key_as_given() ? given : PV_TRY(float32_values(given));
  // That unit key is the caller's array, made on the caller's thread; the
  // scoring reads it once a row and reads a copy of its own faster (a few
  // microseconds a query over eight partitions). The values are the same.
  if (distance_ == LDistance::Cosine)
    if (auto* f = col::as_primitive<col::Float32Type>(*key))
      key = col::Float32Array::from_values(std::vector<float>(f->values().begin(), f->values().end()));
  if (partition) return residual_query(key, *partition);
  return key;
}

Result<col::ArrayRef> IVFIndex::residual_query(const col::ArrayRef& prepared, uint64_t p) const {
  if (!quantizer_ops_->uses_residual(distance_)) return prepared;
  auto centroid = vv::ivf::storage::ivf_model_centroid(ivf_, size_t(p));
  if (!centroid) return pv::Err(Error::index(fmt::format("partition centroid {} does not exist", p)));
  auto* f = col::as_primitive<col::Float32Type>(*prepared);
  if (!f || measures_key_as_given()) {
    // A key measured in its own type: the columnar subtraction in the key's
    // and the centroid's types, which refuses operands of different types.
    auto difference = col::sub(prepared, centroid);
    if (!difference) return pv::Err(Error::arrow(difference.error().display()));
    return std::move(difference).value();
  }
  const col::ArrayRef centroid32 = PV_TRY(float32_values(centroid));
  auto* c = col::as_primitive<col::Float32Type>(*centroid32);
  if (!c || c->len() != f->len()) {
    // Only a query that does not fit the centroids comes here: the
    // columnar subtraction gives its refusal.
    auto difference = col::sub(prepared, centroid32);
    if (!difference) return pv::Err(Error::arrow(difference.error().display()));
    return std::move(difference).value();
  }
  std::vector<float> q(f->values().begin(), f->values().end());
  for (size_t j = 0; j < q.size(); ++j) q[j] -= c->values()[j];
  return col::ArrayRef(col::Float32Array::from_values(std::move(q)));
}

Result<std::shared_ptr<const col::UInt32Array>> IVFIndex::find_partitions(const VectorQuery& query) const {
  // The key as given: a cosine query is normalised by the search that asks.
  return select_partitions(query.key, query.nprobes);
}

Result<std::shared_ptr<const col::UInt32Array>> IVFIndex::select_partitions(col::ArrayRef key, uint64_t nprobes) const {
  // Against the centroids as stored (the column's element type): a key of
  // another element type is refused by the assignment.
  const LDistance assign = distance_ == LDistance::Cosine ? LDistance::L2 : distance_;
  return vv::ivf::ivf_assign_partitions(ivf_, *key, nprobes, assign);
}

bool IVFIndex::measures_key_as_given() const {
  return pq_codebook_ && pq_codebook_->codebook &&
         pq_codebook_->codebook->item_field()->type().id() != col::TypeId::Float32;
}

bool IVFIndex::keeps_residual_terms() const {
  return pq_codebook_ && !pq_codebook_->columns.empty() && pair_.sub_index == SubIndexKind::Flat &&
         quantizer_ops_->uses_residual(distance_) && quantizer_ &&
         std::holds_alternative<vv::ProductQuantizer>(quantizer_->value());
}

Result<vv::pq::distance::ResidualQuery> IVFIndex::residual_query_terms(const col::ArrayRef& prepared) const {
  auto* f = col::as_primitive<col::Float32Type>(*prepared);
  if (!f) return pv::Err(Error::index("the query of a " + index_type() + " index must be Float32 values"));
  const auto& pq = std::get<vv::ProductQuantizer>(quantizer_->value());
  return vv::pq::distance::residual_query_terms(pq_codebook_->columns, pq.num_bits, size_t(pq.num_sub_vectors),
                                                f->values());
}

namespace {

// What search_loaded_by makes of a partition's nearest rows: a batch of
// their own, or rows appended to those of the partitions before it.
struct OwnBatch {
  Result<col::RecordBatch> nothing(SubIndexKind kind) const {
    return col::RecordBatch::new_empty(result_schema_of(kind));
  }
  Result<col::RecordBatch> with(const vv::storage::DistanceCalculatorInterface& calc, size_t k,
                                const vv::storage::VectorStorageInterface& storage,
                                const vexil_index::prefilter::RowPrefilter& prefilter,
                                std::optional<float> cutoff) const {
    return vv::flat::index::flat_search_with(calc, k, storage, prefilter, cutoff);
  }
  Result<col::RecordBatch> flat(const col::Array& q, size_t k, const vv::storage::VectorStorageInterface& storage,
                                const vexil_index::prefilter::RowPrefilter& prefilter, std::optional<float> cutoff,
                                std::span<const float> heads) const {
    return vv::flat::index::flat_search(q, k, storage, prefilter, cutoff, heads);
  }
  Result<col::RecordBatch> graph(const vv::graph::HnswGraph& graph, const col::Array& q, size_t k,
                                 const vv::graph::HnswQueryParams& params,
                                 const vv::storage::VectorStorageInterface& storage,
                                 const vexil_index::prefilter::RowPrefilter& prefilter) const {
    return graph.search(q, k, params, storage, prefilter);
  }
};

struct AppendedRows {
  vv::flat::index::JoinedNearest& into;
  vexil_core::Status nothing(SubIndexKind) const { return {}; }
  vexil_core::Status with(const vv::storage::DistanceCalculatorInterface& calc, size_t k,
                          const vv::storage::VectorStorageInterface& storage,
                          const vexil_index::prefilter::RowPrefilter& prefilter, std::optional<float> cutoff) const {
    return vv::flat::index::flat_search_with_into(calc, k, storage, prefilter, cutoff, into);
  }
  vexil_core::Status flat(const col::Array& q, size_t k, const vv::storage::VectorStorageInterface& storage,
                          const vexil_index::prefilter::RowPrefilter& prefilter, std::optional<float> cutoff,
                          std::span<const float> heads) const {
    return vv::flat::index::flat_search_into(q, k, storage, prefilter, cutoff, heads, into);
  }
  vexil_core::Status graph(const vv::graph::HnswGraph&, const col::Array&, size_t, const vv::graph::HnswQueryParams&,
                           const vv::storage::VectorStorageInterface&,
                           const vexil_index::prefilter::RowPrefilter&) const {
    return pv::Err(Error::internal("a graph partition's rows cannot join those of other partitions"));
  }
};

}  // namespace

template <class Out, class Sink>
Out IVFIndex::search_loaded_by(const Partition& part, uint64_t p, const col::ArrayRef& prepared,
                               const VectorQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter,
                               const vv::pq::distance::ResidualQuery* residual, const Sink& sink) const {
  // A refine factor of 0 asks for nothing. An empty partition gives
  // nothing either, but the query is still made the partition's: an index
  // that measures residuals without the partition's centroid refuses it.
  const size_t k = query.k * query.refine_factor;
  if (part.rows() == 0 || k == 0) {
    PV_TRY(residual_query(prepared, p));
    // A graph refuses a breadth below the rows asked for before it looks
    // at its nodes, an empty partition's graph too.
    if (pair_.sub_index == SubIndexKind::Hnsw && query.ef.value_or(k + k / 2) < k)
      return pv::Err(Error::index("ef must be greater than or equal to k"));
    return sink.nothing(pair_.sub_index);
  }
  if (!part.residual_terms.empty()) {
    // The query's table over this partition from the partition's terms and
    // the query's: no distance of sub-vectors measured here.
    const auto* pq = dynamic_cast<const vv::pq::storage::ProductQuantizationStorage*>(part.storage.get());
    if (!pq) return pv::Err(Error::internal("a partition with residual terms holds no product-quantized storage"));
    std::optional<vv::pq::distance::ResidualQuery> own;
    if (!residual) residual = &own.emplace(PV_TRY(residual_query_terms(prepared)));
    // Every entry is written by residual_table: the storage is not cleared first.
    const size_t len = part.residual_terms.size();
    auto table = std::make_unique_for_overwrite<float[]>(len);
    PV_TRY(vv::pq::distance::residual_table(part.residual_terms, *residual, part.centroid, pq->num_bits(),
                                            size_t(pq->num_sub_vectors()), std::span<float>(table.get(), len)));
    auto calc = PV_TRY(pq->distance_calculator_from_table(std::move(table), len));
    return sink.with(*calc, k, *part.storage, prefilter, query.cutoff);
  }
  const col::ArrayRef q = PV_TRY(residual_query(prepared, p));
  if (part.graph) {
    vv::graph::HnswQueryParams params;
    params.ef = query.ef.value_or(k + k / 2);
    return sink.graph(*part.graph, *q, k, params, *part.storage, prefilter);
  }
  return sink.flat(*q, k, *part.storage, prefilter, query.cutoff, part.heads);
}

Result<col::RecordBatch> IVFIndex::search_loaded(const Partition& part, uint64_t p, const col::ArrayRef& prepared,
                                                 const VectorQuery& query,
                                                 const vexil_index::prefilter::RowPrefilter& prefilter,
                                                 const vv::pq::distance::ResidualQuery* residual) const {
  return search_loaded_by<Result<col::RecordBatch>>(part, p, prepared, query, prefilter, residual, OwnBatch{});
}

vexil_core::Status IVFIndex::search_loaded_into(const Partition& part, uint64_t p, const col::ArrayRef& prepared,
                                                const VectorQuery& query,
                                                const vexil_index::prefilter::RowPrefilter& prefilter,
                                                const vv::pq::distance::ResidualQuery* residual,
                                                vv::flat::index::JoinedNearest& into) const {
  return search_loaded_by<vexil_core::Status>(part, p, prepared, query, prefilter, residual, AppendedRows{into});
}

Task<Result<col::RecordBatch>> IVFIndex::search_in_partition(uint64_t p, VectorQuery query,
                                                             PrefilterRef prefilter) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = partition_span("search_in_partition", p, pv::tracing::field("query", query_text(query)));
  // The load, the wait for the prefilter and the scoring on the compute
  // pool (which takes the span current when it is handed over) all run in
  // the span.
  co_return co_await pv::tracing::in_span(std::move(span),
                                          search_in_partition_in_span(p, std::move(query), std::move(prefilter)));
}

Task<Result<col::RecordBatch>> IVFIndex::search_in_partition_in_span(uint64_t p, VectorQuery query,
                                                                     PrefilterRef prefilter) const {
  auto part = co_await load_partition(p, true);
  if (!part) co_return pv::Err(std::move(part).error());
  auto ready = co_await prefilter->wait_for_ready();
  if (!ready) co_return pv::Err(std::move(ready).error());
  Result<col::ArrayRef> key = pv::Err(Error::internal("query not prepared"));
  {
    pv::tracing::Span preprocess;
    if (pv::tracing::enabled(pv::tracing::Level::debug))
      preprocess = partition_span("preprocess_query", p, pv::tracing::field("query", query_text(query)));
    const auto entered = preprocess.enter();
    key = prepare_query(query.key, std::nullopt);
  }
  if (!key) co_return pv::Err(std::move(key).error());
  PartitionRef loaded = std::move(part).value();
  col::ArrayRef prepared = std::move(key).value();
  auto self = shared_from_this();
  auto run = [self, loaded, prepared, p, query, prefilter]() -> Result<col::RecordBatch> {
    return self->search_loaded(*loaded, p, prepared, query, *prefilter);
  };
  // Scoring runs on the compute pool.
  co_return co_await vexil_core::utils::runtime::spawn_cpu(std::move(run));
}

[[gnu::always_inline]] inline void NearestSoFar::offer(float distance, size_t rows) {
  const int32_t key = vv::graph::total_order_key(distance);
  if (keys_.size() < k_) {
    if (keys_.empty()) keys_.reserve(std::min(k_, rows));
    keys_.push_back(key);
    std::push_heap(keys_.begin(), keys_.end());
  } else if (key < keys_.front()) {
    std::pop_heap(keys_.begin(), keys_.end());
    keys_.back() = key;
    std::push_heap(keys_.begin(), keys_.end());
  }
}

void NearestSoFar::add(const Result<col::RecordBatch>& found) {
  if (!found || k_ == 0) return;
  // A flat partition's result has the distances first, under the flat
  // search's one schema.
  const auto& batch = found.value();
  const col::ArrayRef column =
      batch.schema().get() == vv::flat::distance_schema().get() ? batch.column(0) : batch.column_by_name("_distance");
  const auto* d = column ? col::as_primitive<col::Float32Type>(*column) : nullptr;
  if (!d) return;
  for (int64_t i = 0; i < d->len(); ++i)
    if (!d->is_null(i)) offer(d->value(i), size_t(d->len()));
}

void NearestSoFar::add(std::span<const float> distances) {
  if (k_ == 0) return;
  for (float x : distances) offer(x, distances.size());
}

std::optional<float> NearestSoFar::cutoff() const {
  if (k_ == 0 || keys_.size() < k_) return std::nullopt;
  // The key's mapping is its own inverse.
  const int32_t bits = vv::graph::total_order_key(std::bit_cast<float>(keys_.front()));
  return std::bit_cast<float>(bits);
}

std::vector<size_t> search_runs(std::span<const uint64_t> work, uint64_t max_runs, uint64_t in_task_bytes,
                                uint64_t run_bytes) {
  const size_t n = work.size();
  uint64_t total = 0;
  for (uint64_t w : work) total += w;
  const uint64_t per = std::max<uint64_t>(run_bytes, 1);
  const uint64_t runs =
      total <= in_task_bytes ? 1 : std::max<uint64_t>(1, std::min<uint64_t>({max_runs, n, (total + per - 1) / per}));
  std::vector<size_t> ends;
  ends.reserve(runs);
  size_t end = 0;
  uint64_t done = 0;
  for (uint64_t j = 0; j < runs; ++j) {
    const uint64_t goal = total * (j + 1) / runs;
    // Each run takes at least one partition and leaves one for each later run.
    const size_t last = n - (runs - 1 - j);
    if (j + 1 == runs) {
      end = n;
    } else {
      do done += work[end++];
      while (end < last && done < goal);
    }
    ends.push_back(end);
  }
  return ends;
}

namespace {

// The bytes a search of the partition reads, roughly; `bounded`: with the
// nearest rows of the partitions before it known, of which an L2 or cosine
// scan reads only the first values of most rows (FloatRows::measure_within,
// CosineRows::measure_within).
uint64_t search_bytes(const Partition& part, size_t k, std::optional<size_t> ef, bool bounded = false) {
  const uint64_t rows = part.rows();
  if (rows == 0) return 0;
  uint64_t bytes = bounded && !part.graph ? part.bounded_bytes : part.stored_bytes;
  if (const auto* pq = dynamic_cast<const vv::pq::storage::ProductQuantizationStorage*>(part.storage.get())) {
    // The codes, and the query's table (one distance per code word of each
    // sub-vector) as the vectors it reads; the shared codebook counts once.
    const uint64_t words = pq->num_bits() == 4 ? 16 : 256;
    bytes = rows * pq->num_sub_vectors() + pq->dimension() * words * sizeof(float);
  }
  if (!part.graph) return bytes;
  // A graph search measures about ef nodes' neighbours.
  const uint64_t visits = uint64_t(ef.value_or(k + k / 2)) * 2 * std::max<uint64_t>(part.graph->params().m, 1);
  return std::min(bytes, visits * (bytes / rows + 1));
}

}  // namespace

void IVFIndex::search_run(std::span<const uint32_t> ids, std::span<const Result<PartitionRef>> parts,
                          const col::ArrayRef& key, const VectorQuery& query,
                          const vexil_index::prefilter::RowPrefilter& prefilter,
                          std::vector<Result<col::RecordBatch>>& into, NearestSoFar* nearest_so_far,
                          vv::flat::index::JoinedNearest* joined) const {
  // The query's share of the residual tables, made once for the run.
  std::optional<Result<vv::pq::distance::ResidualQuery>> residual;
  if (keeps_residual_terms()) residual.emplace(residual_query_terms(key));
  // Each flat partition leaves out the rows the ones before it have beaten.
  NearestSoFar own(query.k * query.refine_factor);
  NearestSoFar& nearest = nearest_so_far ? *nearest_so_far : own;
  VectorQuery cut = query;
  // A failure keeps its place after the rows of the partitions before it.
  auto failed = [&](Result<col::RecordBatch> error) {
    if (joined && joined->has_rows()) into.push_back(joined->take_batch());
    into.push_back(std::move(error));
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!parts[i]) {
      failed(pv::Err(vexil_core::clone_error(parts[i].error())));
      continue;
    }
    if (residual && !*residual) {
      failed(pv::Err(vexil_core::clone_error(residual->error())));
      continue;
    }
    cut.cutoff = nearest.cutoff();
    const auto* terms = residual ? &residual->value() : nullptr;
    // The last partition's rows leave out nothing further (but for a
    // caller that goes on).
    const bool more = i + 1 < ids.size() || nearest_so_far;
    if (joined) {
      const size_t first = joined->len();
      auto st = search_loaded_into(*parts[i].value(), ids[i], key, cut, prefilter, terms, *joined);
      if (!st) {
        failed(pv::Err(std::move(st).error()));
        continue;
      }
      if (more) nearest.add(joined->distances_from(first));
      continue;
    }
    into.push_back(search_loaded(*parts[i].value(), ids[i], key, cut, prefilter, terms));
    if (more) nearest.add(into.back());
  }
}

Task<std::vector<Result<col::RecordBatch>>> IVFIndex::search_partitions(std::vector<uint32_t> ids, VectorQuery query,
                                                                        PrefilterRef prefilter, bool joined) const {
  // With debug spans on, every partition is searched on its own, in its own
  // "search_in_partition" span (at most the compute thread count at once):
  // the spans name each partition's load, query and scoring.
  if (pv::tracing::enabled(pv::tracing::Level::debug)) {
    auto searches = [&] {
      std::vector<Task<Result<col::RecordBatch>>> each;
      each.reserve(ids.size());
      for (uint32_t p : ids) each.push_back(search_in_partition(p, query, prefilter));
      return vv::run_partition_searches(std::move(each));
    }();
    co_return co_await std::move(searches);
  }
  const size_t n = ids.size();
  std::vector<Result<col::RecordBatch>> out;
  out.reserve(n);
  // Cached partitions are taken as they are, all found in one hold of the
  // cache; the others are read (or refused) by load_partition.
  std::vector<Result<PartitionRef>> parts;
  parts.reserve(n);
  std::vector<uint64_t> keys;
  keys.reserve(n);
  for (uint32_t p : ids)
    if (p < num_partitions()) keys.push_back(p);
  auto hits = cache_.lookup(std::span<const uint64_t>(keys));
  for (size_t i = 0, j = 0; i < n; ++i) {
    if (ids[i] < num_partitions())
      if (auto& hit = hits[j++]) {
        parts.emplace_back(std::move(*hit));
        continue;
      }
    parts.push_back(co_await load_partition(ids[i], true));
  }
  auto fail_all = [&](const Error& e) {
    for (auto& part : parts)
      out.push_back(part ? pv::Err(vexil_core::clone_error(e)) : pv::Err(std::move(part).error()));
  };
  if (!prefilter->ready()) {
    auto st = co_await prefilter->wait_for_ready();
    if (!st) {
      fail_all(st.error());
      co_return out;
    }
  }
  auto prepared = prepare_query(query.key, std::nullopt);
  if (!prepared) {
    fail_all(prepared.error());
    co_return out;
  }
  // The searches that need no wait run in this lambda, so that what they
  // hold stays out of the task's frame: the pool's task when the partitions
  // after the first go to its threads, none when all were searched here.
  using Spread = std::optional<Task<std::vector<Result<col::RecordBatch>>>>;
  Spread spread = [&]() -> Spread {
    const size_t k = query.k * query.refine_factor;
    std::vector<uint64_t> work(n, 0);
    for (size_t i = 0; i < n; ++i) work[i] = parts[i] ? search_bytes(*parts[i].value(), k, query.ef) : 0;
    // One run a thread of the pool the runs go to.
    const uint64_t in_task = in_task_bytes_.load();
    const std::vector<size_t> runs = search_runs(work, vexil_core::utils::runtime::cpu_runtime_threads(), in_task,
                                                 std::min(in_task, kSearchRunBytes));

    // The rows searched in this task, in one batch where asked (a graph's
    // search makes its own).
    std::optional<vv::flat::index::JoinedNearest> rows;
    if (joined && pair_.sub_index == SubIndexKind::Flat) {
      size_t room = 0;
      for (const auto& part : parts)
        if (part) room += std::min<size_t>(k, part.value()->rows());
      rows.emplace(room);
    }
    auto* into = rows ? &*rows : nullptr;
    auto hand_out = [&] {
      if (rows && rows->has_rows()) out.push_back(rows->take_batch());
    };
    if (runs.size() <= 1) {
      const auto own = vexil_core::utils::runtime::ComputeSlot::held();
      search_run(ids, parts, prepared.value(), query, *prefilter, out, nullptr, into);
      hand_out();
      return std::nullopt;
    }

    // The nearest partition first, on this task: its nearest rows leave out
    // of every run's partitions the rows they beat (the partitions come
    // nearest first).
    NearestSoFar first(k);
    {
      const auto own = vexil_core::utils::runtime::ComputeSlot::held();
      search_run(std::span(ids).first(1), std::span(parts).first(1), prepared.value(), query, *prefilter, out, &first,
                 into);
    }
    // What the others read once those rows are known.
    const bool bounded = first.cutoff().has_value();
    for (size_t i = 1; i < n; ++i) work[i] = parts[i] ? search_bytes(*parts[i].value(), k, query.ef, bounded) : 0;
    std::vector<size_t> rest =
        search_runs(std::span<const uint64_t>(work).subspan(1), vexil_core::utils::runtime::cpu_runtime_threads(),
                    in_task, std::min(in_task, kSearchRunBytes));
    if (rest.size() <= 1) {
      const auto own = vexil_core::utils::runtime::ComputeSlot::held();
      search_run(std::span(ids).subspan(1), std::span(parts).subspan(1), prepared.value(), query, *prefilter, out,
                 &first, into);
      hand_out();
      return std::nullopt;
    }
    // The pool's runs make a batch each partition, after the first's.
    hand_out();
    for (size_t& end : rest) ++end;
    // Runs of neighbouring partitions of about equal work, one job each.
    struct Shared {
      std::shared_ptr<const IVFIndex> self;
      std::vector<uint32_t> ids;
      std::vector<Result<PartitionRef>> parts;
      VectorQuery query;
      PrefilterRef prefilter;
      col::ArrayRef key;
      NearestSoFar first;
    };
    auto shared = std::make_shared<Shared>(Shared{shared_from_this(), std::move(ids), std::move(parts), query,
                                                  prefilter, prepared.value(), std::move(first)});
    // The search is a named local: a closure made inside the awaited call's
    // arguments was destroyed twice by the compiler's coroutine frame.
    RunSearch search = [shared](size_t begin, size_t end, std::vector<Result<col::RecordBatch>>& into) {
      const auto& s = *shared;
      begin = std::max<size_t>(begin, 1);
      NearestSoFar nearest = s.first;
      s.self->search_run(std::span(s.ids).subspan(begin, end - begin), std::span(s.parts).subspan(begin, end - begin),
                         s.key, s.query, *s.prefilter, into, &nearest);
    };
    return search_runs_on_pool(std::move(rest), std::move(search));
  }();
  if (!spread) co_return out;
  std::vector<Result<col::RecordBatch>> found = co_await std::move(*spread);
  for (auto& r : found) out.push_back(std::move(r));
  co_return out;
}

namespace {

// The runs of one search, taken one at a time by whichever thread comes
// first: the searching task and the pool's jobs alike.
struct SharedRuns {
  using Found = std::vector<Result<col::RecordBatch>>;
  SharedRuns(std::vector<size_t> r, RunSearch s) : runs(std::move(r)), search(std::move(s)), found(runs.size()) {}

  // Takes and searches runs until none is left; true when this call finished
  // the last one.
  bool take_runs() {
    bool last = false;
    for (size_t j; (j = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
      const size_t begin = j == 0 ? 0 : runs[j - 1];
      Found out;
      out.reserve(runs[j] - begin);
      try {
        search(begin, runs[j], out);
      } catch (const std::exception& e) {
        out = failed(runs[j] - begin, e.what());
      } catch (...) {
        out = failed(runs[j] - begin, "unknown failure");
      }
      found[j] = std::move(out);
      last = done.fetch_add(1, std::memory_order_acq_rel) + 1 == runs.size();
    }
    return last;
  }

  static Found failed(size_t size, const std::string& what) {
    Found out;
    for (size_t i = 0; i < size; ++i)
      out.push_back(pv::Err(vexil_core::error_from_join_error(pv::runtime::JoinError{what, false})));
    return out;
  }

  // A posted job's slot waits here until the job starts; a job that starts
  // after the runs were all taken finds none and ends at once.
  void hold_for_job(vexil_core::utils::runtime::ComputeSlot slot) {
    std::lock_guard lock(slots_mu);
    waiting_slots.push_back(std::move(slot));
  }
  std::optional<vexil_core::utils::runtime::ComputeSlot> start_job() {
    std::lock_guard lock(slots_mu);
    if (waiting_slots.empty()) return std::nullopt;
    auto slot = std::move(waiting_slots.back());
    waiting_slots.pop_back();
    running_jobs.fetch_add(1, std::memory_order_relaxed);
    return slot;
  }
  // Called by a started job once its slot is given back.
  void end_job() {
    running_jobs.fetch_sub(1, std::memory_order_acq_rel);
    finished.notify_one();
  }
  // Gives back the slots of the jobs not started yet: every run is taken.
  void close_jobs() {
    std::lock_guard lock(slots_mu);
    waiting_slots.clear();
  }
  // Every run searched and every started job's slot given back.
  bool settled() const {
    return done.load(std::memory_order_acquire) == runs.size() && running_jobs.load(std::memory_order_acquire) == 0;
  }

  const std::vector<size_t> runs;
  const RunSearch search;
  std::vector<Found> found;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  pv::runtime::Notify finished;
  std::mutex slots_mu;
  std::vector<vexil_core::utils::runtime::ComputeSlot> waiting_slots;
  std::atomic<size_t> running_jobs{0};
};

}  // namespace

Task<std::vector<Result<col::RecordBatch>>> search_runs_on_pool(std::vector<size_t> runs, RunSearch search) {
  using Found = std::vector<Result<col::RecordBatch>>;
  auto shared = std::make_shared<SharedRuns>(std::move(runs), std::move(search));
  const size_t n = shared->runs.size();
  // One job for each run but the task's own first, while a compute thread
  // is free for it: a job that comes when every run is taken ends at once,
  // and a run no job has reached yet is the task's to take, so a busy pool
  // leaves the task the whole search, with no wait for a thread.
  //
  // Every slot taken here is given back before the search returns: the
  // slots of jobs still queued once the runs are all taken are given back
  // by the task, and a started job gives its own back before it says so.
  // (A job's slot outliving the search made the next search, or the next
  // caller counting free threads, find one thread fewer than there was.)
  const auto own = vexil_core::utils::runtime::ComputeSlot::held();
  for (size_t j = 1; j < n; ++j) {
    auto slot = vexil_core::utils::runtime::ComputeSlot::try_take();
    if (!slot) break;
    shared->hold_for_job(std::move(*slot));
    boost::asio::post(vexil_core::utils::runtime::cpu_runtime().get_executor(), [shared] {
      auto slot = shared->start_job();
      if (!slot) return;
      vexil_core::utils::runtime::name_current_thread_cpu();
      shared->take_runs();
      slot.reset();
      shared->end_job();
    });
  }
  shared->take_runs();
  shared->close_jobs();
  while (!shared->settled()) co_await shared->finished.notified();
  Found out;
  out.reserve(n == 0 ? 0 : shared->runs.back());
  for (auto& f : shared->found)
    for (auto& r : f) out.push_back(std::move(r));
  co_return out;
}

Task<Result<col::RecordBatch>> IVFIndex::search(VectorQuery query, PrefilterRef prefilter) const {
  auto schema = result_schema_of(pair_.sub_index);
  // Selected and searched by the key in its own element type, of unit
  // length under cosine (a key of no float values is refused by the
  // normalisation). A key the normalisation or the selection refuses is
  // refused however few partitions are probed: only a choice that comes out
  // empty answers with no rows.
  if (distance_ == LDistance::Cosine) {
    auto unit = vexil_core::from_arrow(vexil_linalg::kernels::normalize_array(*query.key));
    if (!unit) co_return pv::Err(std::move(unit).error());
    query.key = std::move(unit).value();
    // The partitions are asked with the unit key, and their spans name it.
    if (query.asked) {
      auto asked = std::make_shared<vv::VectorQuery>(*query.asked);
      asked->key = query.key;
      query.asked = std::move(asked);
    }
  }
  auto ids = select_partitions(query.key, query.nprobes);
  if (!ids) co_return pv::Err(std::move(ids).error());
  if (ids.value()->len() == 0) co_return col::RecordBatch::new_empty(schema);
  std::vector<uint32_t> list(ids.value()->values().begin(), ids.value()->values().end());
  auto results = co_await search_partitions(std::move(list), query, prefilter);
  std::vector<col::RecordBatch> found;
  for (auto& r : results) {
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().num_rows() > 0) found.push_back(std::move(r).value());
  }
  // Partitions that found nothing answer under the same schema.
  if (found.empty()) co_return col::RecordBatch::new_empty(schema);
  auto all = col::concat_batches(found.front().schema(), found);
  if (!all) co_return pv::Err(Error::arrow(all.error().display()));
  auto distances = all.value().column_by_name("_distance");
  if (!distances)
    co_return pv::Err(Error::io(vexil_core::error::box_text(
        fmt::format("_distance column does not exist in batch: {}", all.value().schema()->fields_to_string()))));
  // Refinement re-ranks k x refine_factor candidates: all of them leave.
  col::SortOptions order;
  auto sorted = col::sort_to_indices(*distances, order, query.k * query.refine_factor);
  if (!sorted) co_return pv::Err(Error::arrow(sorted.error().display()));
  auto top = col::take_record_batch(all.value(), *sorted.value());
  if (!top) co_return pv::Err(Error::arrow(top.error().display()));
  co_return std::move(top).value();
}

Task<Result<std::vector<uint64_t>>> IVFIndex::row_ids() const {
  std::vector<uint64_t> out;
  for (uint64_t p = 0; p < num_partitions(); ++p) {
    auto part = co_await load_partition(p, false);
    if (!part) co_return pv::Err(std::move(part).error());
    if (!part.value()->storage) continue;
    auto ids = part.value()->storage->row_ids();
    out.insert(out.end(), ids.begin(), ids.end());
  }
  co_return out;
}

namespace {

std::string_view distance_variant_name(LDistance d) {
  switch (d) {
    case LDistance::L2:
      return "L2";
    case LDistance::Cosine:
      return "Cosine";
    case LDistance::Dot:
      return "Dot";
    case LDistance::Hamming:
      return "Hamming";
  }
  return "L2";
}

void reader_debug(pv::DebugWriter& w, const vexil_file::v2::reader::FileReader* reader) {
  if (!reader) {
    w.write("None");
    return;
  }
  w.record("FileReader").field("num_rows", reader->num_rows()).finish();
}

}  // namespace

void IVFIndex::debug_fmt(pv::DebugWriter& w) const {
  w.record("IVFIndex")
      .field("uuid", uuid_)
      .field("ivf", ivf_)
      .field_with("reader", [&](pv::DebugWriter& x) { reader_debug(x, index_reader_.get()); })
      .field("sub_index_metadata", sub_index_metadata_)
      .field_with("storage",
                  [&](pv::DebugWriter& x) {
                    if (!storage_) {
                      x.write("None");
                      return;
                    }
                    x.record("IvfQuantizationStorage")
                        .field_with("reader", [&](pv::DebugWriter& y) { reader_debug(y, storage_->reader.get()); })
                        .field_with(
                            "distance_type",
                            [&](pv::DebugWriter& y) { y.write(distance_variant_name(storage_->distance_type)); })
                        .field("metadata", storage_->metadata)
                        .field("ivf", storage_->ivf)
                        .finish();
                  })
      .field_with("partition_cache",
                  [&](pv::DebugWriter& x) { x.record("PartitionCache").field("entries", cache_.size()).finish(); })
      .field_with("partition_locks",
                  [&](pv::DebugWriter& x) {
                    x.record("PartitionLoadLock").field("partitions", uint64_t(num_partitions())).finish();
                  })
      .field_with("distance_type", [&](pv::DebugWriter& x) { x.write(distance_variant_name(distance_)); })
      .field_with("session", [](pv::DebugWriter& x) { x.write("(Weak)"); })
      .field_with("_marker", [](pv::DebugWriter& x) { x.write("PhantomData"); })
      .finish();
}

Result<pv::json::Value> IVFIndex::statistics() const {
  vv::IvfIndexStatistics s;
  s.index_type = index_type();
  s.uuid = uuid_;
  s.uri = uuid_;
  s.metric_type = std::string(vexil_linalg::distance::display_name(distance_));
  s.num_partitions = num_partitions();
  for (size_t p = 0; p < s.num_partitions; ++p) s.partitions.push_back({p < ivf_.lengths.size() ? ivf_.lengths[p] : 0});
  if (!ivf_.centroids) return pv::Err(Error::index("IVF model has no centroids"));
  s.centroids = PV_TRY(centroids_as_float_rows(*ivf_.centroids));
  // The first partition's sub-index metadata that has any, with the
  // sub-index name set in it.
  pv::json::Value sub{pv::json::Object{}};
  for (const auto& text : sub_index_metadata_) {
    if (text.empty()) continue;
    auto parsed = vv::decode_record<pv::json::Value>(text);
    if (!parsed) return pv::Err(vv::record_error(parsed.error()));
    sub = std::move(parsed).value();
    break;
  }
  if (!sub.is_object()) return pv::Err(Error::index("sub-index metadata is not a JSON object: " + sub.to_string()));
  pv::json::Value name(std::string(sub_index_kind_name(pair_.sub_index)));
  auto& members = sub.as_object();
  auto it = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "index_type"; });
  if (it != members.end())
    it->second = std::move(name);
  else
    members.emplace_back("index_type", std::move(name));
  s.sub_index = std::move(sub);
  return vv::record_to_value(s);
}

col::SchemaRef IVFIndex::storage_schema() const {
  auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*storage_->reader->metadata()->file_schema);
  return col::Schema::make(schema->fields(), {});
}

std::optional<vv::HnswBuildParams> IVFIndex::hnsw_params() const {
  if (pair_.sub_index != SubIndexKind::Hnsw) return std::nullopt;
  for (const auto& text : sub_index_metadata_) {
    if (text.empty()) continue;
    auto md = vv::decode_record<vv::HnswMetadata>(text);
    if (md) return md->params;
  }
  return std::nullopt;
}

Task<Result<bool>> IVFIndex::remap_to(vexil_io::ObjectStore store, const vv::storage::RowIdMapping& mapping,
                                      pv::objectstore::Path index_dir, EmptiedRemap emptied) const {
  if (!pair_can_remap(pair_)) {
    co_return pv::Err(Error::index("Remapping is not supported for index type " + index_type()));
  }
  auto builder =
      IvfIndexBuilder::for_remapping(std::move(store), std::string(), std::move(index_dir), shared_from_this());
  if (!builder) co_return pv::Err(std::move(builder).error());
  // The builder, and with it its part files, go when this returns.
  co_return co_await builder.value()->remap_partitions(mapping, emptied);
}

}  // namespace vexil::index::vector::ivf::v2
