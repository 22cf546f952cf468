/*
 * Opens an HNSW index whose graph rows lie in one file and whose quantized vectors lie in an
 * auxiliary file, then loads and searches it one partition at a time. Opening reads only
 * descriptions: the graph metadata from the index file's schema, and the IVF model, distance type
 * and quantizer record from the auxiliary file. The index it gives has neither graph nor vectors,
 * so searching it is an error. Loading a partition leaves that index unchanged and returns a new
 * one that carries the same descriptions plus the partition's graph and vectors, which a search
 * then uses together.
 */
#include "vexil_index/vector/hnsw/index.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::hnsw::index {

pv::runtime::Task<Result<std::shared_ptr<const storage::VectorStorageInterface>>>
IvfQuantizationStorageV1::load_partition(size_t p) const {
  // Partition numbers start at 0, so with 4 partitions p = 3 is the last accepted and p = 4 is
  // refused before anything is read.
  if (p >= ivf.num_partitions())
    co_return pv::Err(
        Error::index(fmt::format("partition {} is not below the {} partitions", p, ivf.num_partitions())));
  if (const auto* pq = std::get_if<ProductQuantizationMetadata>(&quantizer_metadata)) {
    auto r = co_await storage_file::load_pq_partition_storage(reader, distance_type, *pq, ivf, p);
    if (!r) co_return pv::Err(std::move(r).error());
    co_return std::shared_ptr<const storage::VectorStorageInterface>(std::move(r).value());
  }
  // Whatever is not product is taken as scalar here. std::get throws on another alternative, so a
  // further quantizer kind needs its own branch above this line, and likewise in quantizer().
  const auto& sq = std::get<ScalarQuantizationMetadata>(quantizer_metadata);
  auto r = co_await storage_file::load_sq_partition_storage(reader, distance_type, sq, ivf, p);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::shared_ptr<const storage::VectorStorageInterface>(std::move(r).value());
}

// Rebuilds the quantizer from the metadata record alone, without reading the file.
// open_ivf_quantization_storage calls it once so that a record that cannot give a quantizer fails
// at open and not at the first use.
Result<Quantizer> IvfQuantizationStorageV1::quantizer() const {
  if (const auto* pq = std::get_if<ProductQuantizationMetadata>(&quantizer_metadata))
    return product_quantizer_from_metadata(*pq, distance_type);
  const auto& sq = std::get<ScalarQuantizationMetadata>(quantizer_metadata);
  return Quantizer(ScalarQuantizer{size_t(sq.dim), sq.num_bits, sq.bounds});
}

namespace {

// Adapts a file reader to the storage reader interface. The file's schema is converted once, in
// the constructor, and then serves both schema() and every batch read.
class FirstFormatStorageReader final : public storage_file::QuantizedStorageReader {
 public:
  explicit FirstFormatStorageReader(std::shared_ptr<const vexil_file::reader::FileReader> reader)
      : reader_(std::move(reader)),
        schema_(vexil_core::datatypes::schema::schema_to_arrow_schema_ref(reader_->schema())) {}
  col::SchemaRef schema() const override { return schema_; }
  // The file reader's range read answers as it is: an empty range is an
  // empty batch without a read, and one that ends past the file's rows
  // its out-of-bounds error.
  pv::runtime::Task<Result<col::RecordBatch>> read_range(uint64_t begin, uint64_t end) const override {
    auto batch = co_await reader_->read_range(begin, end, reader_->schema());
    if (!batch) co_return pv::Err(std::move(batch).error());
    // The batch gets the converted schema, so its schema is the one schema() reports.
    co_return vexil_core::from_arrow(batch->with_schema(schema_));
  }

 private:
  // Must stay declared before schema_: members are initialized in declaration order, and the
  // initializer of schema_ reads through reader_, the constructor's argument having been moved
  // away by then.
  std::shared_ptr<const vexil_file::reader::FileReader> reader_;
  col::SchemaRef schema_;
};

}  // namespace

StorageReaderRef first_format_storage_reader(std::shared_ptr<const vexil_file::reader::FileReader> reader) {
  return std::make_shared<FirstFormatStorageReader>(std::move(reader));
}

// The index file serves only for its schema here and is not kept, so callers hand a reader in
// again when they load a partition.
pv::runtime::Task<Result<std::shared_ptr<const HNSWIndex>>> open_hnsw_index(
    StorageReaderRef index_file, vexil_file::reader::ReaderRef auxiliary, bool use_residual,
    QuantizationType quantization, const vexil_core::cache::FileMetadataCache* cache) {
  // A schema without graph metadata does not fail the open: the optional stays empty, and
  // load_hnsw_partition reports it later.
  auto graphs = partition_graph_metadata_of(*index_file->schema());
  if (!graphs) co_return pv::Err(std::move(graphs).error());
  auto storage = co_await quantizer::open_ivf_quantization_storage(std::move(auxiliary), quantization, cache);
  if (!storage) co_return pv::Err(std::move(storage).error());
  co_return std::make_shared<const HNSWIndex>(std::move(storage).value(), std::move(graphs).value(), use_residual);
}

// Tells three cases apart: no entry under the key gives an empty optional, an entry that cannot be
// decoded gives an error, and a decoded entry gives the list, indexed by partition number.
Result<std::optional<std::vector<HnswMetadata>>> partition_graph_metadata_of(const col::Schema& schema) {
  auto it = schema.metadata().find(std::string(kPartitionMetadataKey));
  if (it == schema.metadata().end()) return std::optional<std::vector<HnswMetadata>>();
  auto list = decode_record<std::vector<HnswMetadata>>(it->second);
  if (!list) return pv::Err(record_error(list.error()));
  return std::optional<std::vector<HnswMetadata>>(std::move(list).value());
}

std::string HNSWIndex::debug() const { return graph_ ? "Some(" + graph_->debug_text() + ")" : "None"; }

Result<pv::json::Value> HNSWIndex::statistics() const {
  return pv::json::Value(pv::json::Object{
      {"index_type", pv::json::Value("HNSW")},
      {"distance_type", pv::json::Value(std::string(vexil_linalg::distance::display_name(distance_type())))}});
}

Result<col::RecordBatch> HNSWIndex::search_loaded(const VectorQuery& query,
                                                  const prefilter::IndexPrefilter& prefilter) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::vector::hnsw::index", "HNSWIndex::search");
  // The guard keeps the span entered until the function returns. With debug tracing off, it enters
  // the default-constructed span.
  const auto entered = span.enter();
  // load_hnsw_partition sets graph and vectors together, so an index fresh from open_hnsw_index
  // stops at this check.
  if (!graph_) return pv::Err(Error::index("HNSW index not loaded"));
  if (!vectors_) return pv::Err(Error::index("vector storage not loaded"));
  if (!query.key) return pv::Err(Error::index("the query has no vector"));
  SearchWidths w = search_widths(query);
  return graph_->search(*query.key, w.k, graph::HnswQueryParams{w.ef}, *vectors_, prefilter);
}

namespace {

// The stored rows of one partition's graph, its metadata entry attached.
pv::runtime::Task<Result<col::RecordBatch>> read_graph_rows(StorageReaderRef index_file, uint64_t offset,
                                                            uint64_t length, HnswMetadata meta) {
  // The sum would wrap for huge values, so the caller checks the range first. The parameters are
  // taken by value because this task can also be started through the graph's stored-rows callback,
  // after the frame that loaded the partition is gone.
  auto rows = co_await index_file->read_range(offset, offset + length);
  if (!rows) co_return pv::Err(std::move(rows).error());
  col::Metadata md = rows->schema()->metadata();
  // The index file describes all graphs in one list on its schema, while hnsw_graph_from_batch
  // looks for a single graph's record on the batch itself. The partition's own record is therefore
  // attached to a copy of the metadata, replacing an entry already under that key.
  md[std::string(builder::kHnswMetadataKey)] = encode_record(meta);
  co_return vexil_core::from_arrow(rows->with_schema(col::Schema::make(rows->schema()->fields(), std::move(md))));
}

}  // namespace

// The partition number selects the graph metadata and the quantized vectors, while offset and
// length select the graph's rows in the index file. The caller must pass values that belong to the
// same partition.
pv::runtime::Task<Result<HNSWIndex>> HNSWIndex::load_hnsw_partition(StorageReaderRef index_file, uint64_t offset,
                                                                    uint64_t length, size_t partition) const {
  if (!partition_graph_metadata_) co_return pv::Err(Error::index("No partition metadata found"));
  if (partition >= partition_graph_metadata_->size())
    co_return pv::Err(Error::index(fmt::format("partition {} has no graph metadata ({} partitions described)",
                                               partition, partition_graph_metadata_->size())));
  // Copied because the record is used in the read below and again by the callback, which can
  // outlive this index.
  HnswMetadata meta = (*partition_graph_metadata_)[partition];
  auto vectors = co_await partitions_.load_partition(partition);
  if (!vectors) co_return pv::Err(std::move(vectors).error());
  // Written as a subtraction so that the test itself cannot wrap. Offset 100 with length 50 passes
  // and reads rows 100 up to but not including 150; an offset 5 below the maximum with length 10
  // is refused.
  if (offset > std::numeric_limits<uint64_t>::max() - length)
    co_return pv::Err(Error::index("the partition's rows overflow"));
  auto batch = co_await read_graph_rows(index_file, offset, length, meta);
  if (!batch) co_return pv::Err(std::move(batch).error());
  // The graph's bottom distances stay in the file (only writing the graph
  // again needs them).
  auto g = builder::hnsw_graph_from_batch(
      *batch, [index_file, offset, length, meta] { return read_graph_rows(index_file, offset, length, meta); });
  if (!g) co_return pv::Err(std::move(g).error());
  // The new index takes copies of the descriptions, so further partitions can still be loaded from
  // this one.
  HNSWIndex out(partitions_, partition_graph_metadata_, use_residual_);
  out.graph_ = std::move(g).value();
  out.vectors_ = std::move(vectors).value();
  co_return out;
}

// An empty list gives the same error as a missing one, which keeps front() from being called on an
// empty vector.
Result<HnswMetadata> HNSWIndex::first_partition_metadata() const {
  if (!partition_graph_metadata_ || partition_graph_metadata_->empty())
    return pv::Err(Error::index("No partition metadata found"));
  return partition_graph_metadata_->front();
}

// Estimates the bytes one search touches: the nodes visited, capped at the partition's rows, times
// the bytes per node. With 10000 rows of 16 bytes, m = 20 and ef_construction = 150, a node counts
// 16 + 160 + 1 = 177 bytes and visits are 150 * 2 * 20 = 6000, giving 1062000. With 1000 rows the
// cap applies and the result is 177000.
size_t HNSWIndex::search_bytes() const {
  if (!loaded()) return 0;
  const size_t rows = vectors_->len();
  // Also guards the division by rows below.
  if (rows == 0) return 0;
  const auto& p = graph_->params();
  const size_t per_node = vectors_->memory_size() / rows + 2 * p.m * sizeof(uint32_t) + 1;
  // Both factors are raised to at least 1, so a zero parameter cannot make the estimate 0 for a
  // partition that has rows.
  const size_t visits = std::max<size_t>(p.ef_construction, 1) * 2 * std::max<size_t>(p.m, 1);
  return std::min(rows, visits) * per_node;
}

Result<std::vector<uint64_t>> HNSWIndex::row_ids() const {
  if (!vectors_) return pv::Err(Error::index("vector storage not loaded"));
  return vectors_->row_ids();
}

pv::runtime::Task<Status> HNSWIndex::remap(storage::RowIdMapping) const {
  co_return pv::Err(Error::index("Remapping HNSW in this way not supported"));
}

size_t HNSWIndex::total_size() const { return sizeof(*this) + size_of_children(); }

Result<std::shared_ptr<const scalar::VectorIndex>> HNSWIndex::as_vector_index() const {
  // lock() gives null unless a shared pointer owns this object. The index load_hnsw_partition
  // returns by value has no such owner; load_partition moves it into one.
  auto self = weak_from_this().lock();
  if (!self) return pv::Err(Error::internal("an HNSW index outside a shared pointer has no handle"));
  return std::shared_ptr<const scalar::VectorIndex>(std::move(self));
}

pv::runtime::Task<Result<Roaring>> HNSWIndex::included_fragments() const {
  co_return pv::Err(not_implemented("not implemented"));
}

pv::runtime::Task<Result<col::RecordBatch>> HNSWIndex::search(VectorQuery query, PrefilterRef prefilter) const {
  // Without a prefilter, a local one that passes every row stands in. It can live on this frame
  // because search_loaded runs to its end without suspending.
  if (!prefilter) {
    prefilter::PassAllPrefilter all;
    co_return search_loaded(query, all);
  }
  // The prefilter must finish its own loading before the graph search consults it, and a failure
  // there ends the search.
  auto ready = co_await prefilter->wait_for_ready();
  if (!ready) co_return pv::Err(std::move(ready).error());
  co_return search_loaded(query, *prefilter);
}

Result<std::shared_ptr<const col::UInt32Array>> HNSWIndex::find_partitions(const VectorQuery&) const {
  return pv::Err(not_implemented("not implemented: only for IVF"));
}

pv::runtime::Task<Result<col::RecordBatch>> HNSWIndex::search_in_partition(uint64_t, VectorQuery, PrefilterRef) const {
  co_return pv::Err(not_implemented("not implemented: only for IVF"));
}

Result<ivf::IvfModel> HNSWIndex::ivf_model() const { return pv::Err(not_implemented("not implemented: only for IVF")); }

Result<SubIndexPair> HNSWIndex::sub_index_type() const { return pair(); }

// Derived from which metadata the variant holds, so it needs no loaded partition.
SubIndexPair HNSWIndex::pair() const {
  const bool product = std::holds_alternative<ProductQuantizationMetadata>(partitions_.quantizer_metadata);
  return SubIndexPair{SubIndexType::Hnsw, product ? QuantizationType::Product : QuantizationType::Scalar};
}

pv::runtime::Task<Result<VectorIndexRef>> HNSWIndex::load(StorageReaderRef reader, uint64_t offset,
                                                          uint64_t length) const {
  // A load without a partition number means partition 0, so its graph metadata and its vectors are
  // used whatever the offset is.
  co_return co_await load_partition(std::move(reader), offset, length, 0);
}

pv::runtime::Task<Result<VectorIndexRef>> HNSWIndex::load_partition(StorageReaderRef reader, uint64_t offset,
                                                                    uint64_t length, uint64_t partition) const {
  auto loaded = co_await load_hnsw_partition(std::move(reader), offset, length, size_t(partition));
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  co_return VectorIndexRef(std::make_shared<const HNSWIndex>(std::move(loaded).value()));
}

// Works at any stage of loading, since an absent graph, vectors, codebook or metadata list adds
// nothing. Vectors count by capacity because reserved memory is held too.
size_t HNSWIndex::size_of_children(scalar::SizeContext&) const {
  size_t total = 0;
  if (graph_) total += graph_->size_of_children();
  if (vectors_) total += vectors_->memory_size();
  total += partitions_.ivf.size_of_children();
  if (const auto* pq = std::get_if<ProductQuantizationMetadata>(&partitions_.quantizer_metadata))
    total += pq->codebook ? size_t(pq->codebook->get_array_memory_size()) : 0;
  if (partition_graph_metadata_) {
    total += partition_graph_metadata_->capacity() * sizeof(HnswMetadata);
    // sizeof(HnswMetadata) above covers just the vector object inside each record; its offsets lie
    // in a separate allocation and are added here.
    for (const auto& m : *partition_graph_metadata_) total += m.level_offsets.capacity() * sizeof(uint64_t);
  }
  return total;
}

}  // namespace vexil_index::vector::hnsw::index

namespace vexil_index::vector::quantizer {

pv::runtime::Task<Result<hnsw::index::IvfQuantizationStorageV1>> open_ivf_quantization_storage(
    vexil_file::reader::ReaderRef object, QuantizationType quantization,
    const vexil_core::cache::FileMetadataCache* cache) {
  // Refused before any read. The branch on the kind further down relies on this, as it treats
  // everything but product as scalar.
  if (quantization != QuantizationType::Product && quantization != QuantizationType::Scalar)
    co_return pv::Err(Error::index("an HNSW sub-index holds product or scalar codes, not " +
                                   std::string(quantization_type_name(quantization))));
  auto opened = co_await vexil_table::format::manifest::open_self_describing_reader(std::move(object), cache);
  if (!opened) co_return pv::Err(std::move(opened).error());
  // Shared because the storage reader placed in the result keeps using the file after this
  // coroutine ends.
  auto auxiliary = std::make_shared<const vexil_file::reader::FileReader>(std::move(opened).value());
  const auto& meta = auxiliary->schema().metadata;
  auto it = meta.find(std::string(hnsw::index::kIndexMetadataKey));
  if (it == meta.end())
    co_return pv::Err(Error::index("Reading quantization storage: index key " +
                                   std::string(hnsw::index::kIndexMetadataKey) + " not found"));
  auto file_meta = decode_record<VectorIndexFileMetadata>(it->second);
  if (!file_meta) co_return pv::Err(Error::index("Failed to parse index metadata: " + it->second));
  auto dt = vexil_linalg::distance::parse_distance_type(file_meta->distance_type);
  if (!dt) co_return pv::Err(Error::arrow(dt.error().display()));
  auto model = co_await ivf::storage::load_ivf_model(auxiliary);
  if (!model) co_return pv::Err(std::move(model).error());
  hnsw::index::IvfQuantizationStorageV1 out;
  // The reader must be set before the scalar branch below, which loads its record through it, and
  // the distance type before out.quantizer() is called.
  out.reader = hnsw::index::first_format_storage_reader(auxiliary);
  out.ivf = std::move(model).value();
  out.distance_type = *dt;
  // The index kind says which record to read: a file holding the other
  // quantizer's codes would otherwise be searched as if they were its own.
  if (quantization == QuantizationType::Product) {
    auto pq = co_await pq::storage::load_pq_metadata(auxiliary);
    if (!pq) co_return pv::Err(std::move(pq).error());
    out.quantizer_metadata = std::move(pq).value();
  } else {
    auto sq = storage_file::load_sq_metadata(*out.reader);
    if (!sq) co_return pv::Err(std::move(sq).error());
    out.quantizer_metadata = std::move(sq).value();
  }
  // The quantizer is built only to check the record and is then dropped; callers get theirs from
  // quantizer().
  auto built = out.quantizer();
  if (!built) co_return pv::Err(std::move(built).error());
  co_return out;
}

}  // namespace vexil_index::vector::quantizer
