#include "vexil_index/vector/hnsw/index.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_index/vector/hnsw/builder.h"

namespace vexil_index::vector::hnsw::index {

SearchWidths search_widths(const VectorQuery& q) {
  size_t factor = q.refine_factor ? size_t(*q.refine_factor) : 1;
  size_t k = q.k * factor;
  return SearchWidths{k, q.ef ? *q.ef : k + k / 2};
}

pv::runtime::Task<Result<std::shared_ptr<const storage::VectorStorage>>> IvfQuantizationStorageV1::load_partition(
    size_t p) const {
  if (p >= ivf.num_partitions())
    co_return pv::Err(
        Error::index(fmt::format("partition {} is not below the {} partitions", p, ivf.num_partitions())));
  if (const auto* pq = std::get_if<ProductQuantizationMetadata>(&quantizer_metadata)) {
    auto r = co_await storage_file::load_pq_partition_storage(reader, distance_type, *pq, ivf, p);
    if (!r) co_return pv::Err(std::move(r).error());
    co_return std::shared_ptr<const storage::VectorStorage>(std::move(r).value());
  }
  const auto& sq = std::get<ScalarQuantizationMetadata>(quantizer_metadata);
  auto r = co_await storage_file::load_sq_partition_storage(reader, distance_type, sq, ivf, p);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::shared_ptr<const storage::VectorStorage>(std::move(r).value());
}

Result<std::optional<std::vector<HnswMetadata>>> partition_graph_metadata_of(const col::Schema& schema) {
  auto it = schema.metadata().find(std::string(kPartitionMetadataKey));
  if (it == schema.metadata().end()) return std::optional<std::vector<HnswMetadata>>();
  auto list = decode_record<std::vector<HnswMetadata>>(it->second);
  if (!list) return pv::Err(record_error(list.error()));
  return std::optional<std::vector<HnswMetadata>>(std::move(list).value());
}

std::string HNSWIndex::debug_text() const { return graph_ ? "Some(" + graph_->debug_text() + ")" : "None"; }

pv::json::Value HNSWIndex::statistics() const {
  return pv::json::Value(pv::json::Object{
      {"index_type", pv::json::Value("HNSW")},
      {"distance_type", pv::json::Value(std::string(vexil_linalg::distance::display_name(distance_type())))}});
}

Result<col::RecordBatch> HNSWIndex::search(const VectorQuery& query, const prefilter::IndexPrefilter& prefilter) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::vector::hnsw::index", "HNSWIndex::search");
  if (!graph_) return pv::Err(Error::index("HNSW index not loaded"));
  if (!vectors_) return pv::Err(Error::index("vector storage not loaded"));
  if (!query.key) return pv::Err(Error::index("the query has no vector"));
  SearchWidths w = search_widths(query);
  return graph_->search(*query.key, w.k, graph::HnswQueryParams{w.ef}, *vectors_, prefilter);
}

pv::runtime::Task<Result<HNSWIndex>> HNSWIndex::load_partition(
    std::shared_ptr<const storage_file::QuantizedStorageReader> index_file, uint64_t offset, uint64_t length,
    size_t partition) const {
  if (!partition_graph_metadata_) co_return pv::Err(Error::index("No partition metadata found"));
  if (partition >= partition_graph_metadata_->size())
    co_return pv::Err(Error::index(fmt::format("partition {} has no graph metadata ({} partitions described)",
                                               partition, partition_graph_metadata_->size())));
  HnswMetadata meta = (*partition_graph_metadata_)[partition];
  auto vectors = co_await partitions_.load_partition(partition);
  if (!vectors) co_return pv::Err(std::move(vectors).error());
  if (offset > std::numeric_limits<uint64_t>::max() - length)
    co_return pv::Err(Error::index("the partition's rows overflow"));
  auto rows = co_await index_file->read_range(offset, offset + length);
  if (!rows) co_return pv::Err(std::move(rows).error());
  col::Metadata md = rows->schema()->metadata();
  md[std::string(builder::kHnswMetadataKey)] = encode_record(meta);
  auto batch = vexil_core::from_arrow(rows->with_schema(col::Schema::make(rows->schema()->fields(), std::move(md))));
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto g = builder::hnsw_graph_from_batch(*batch);
  if (!g) co_return pv::Err(std::move(g).error());
  HNSWIndex out(partitions_, partition_graph_metadata_, use_residual_);
  out.graph_ = std::move(g).value();
  out.vectors_ = std::move(vectors).value();
  co_return out;
}

Result<HnswMetadata> HNSWIndex::first_partition_metadata() const {
  if (!partition_graph_metadata_ || partition_graph_metadata_->empty())
    return pv::Err(Error::index("No partition metadata found"));
  return partition_graph_metadata_->front();
}

Result<std::vector<uint64_t>> HNSWIndex::row_ids() const {
  if (!vectors_) return pv::Err(Error::index("vector storage not loaded"));
  return vectors_->row_ids();
}

Status HNSWIndex::remap(const storage::RowIdMapping&) const {
  return pv::Err(Error::index("Remapping HNSW in this way not supported"));
}

Status HNSWIndex::remap_to() const {
  return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented: only for v3 index")));
}

size_t HNSWIndex::size_of_children() const {
  size_t total = 0;
  if (graph_) total += graph_->size_of_children();
  if (vectors_) total += vectors_->memory_size();
  total += partitions_.ivf.size_of_children();
  if (const auto* pq = std::get_if<ProductQuantizationMetadata>(&partitions_.quantizer_metadata))
    total += pq->codebook ? size_t(pq->codebook->get_array_memory_size()) : 0;
  if (partition_graph_metadata_) {
    total += partition_graph_metadata_->capacity() * sizeof(HnswMetadata);
    for (const auto& m : *partition_graph_metadata_) total += m.level_offsets.capacity() * sizeof(uint64_t);
  }
  return total;
}

}  // namespace vexil_index::vector::hnsw::index
