/*
 * Adapts an HNSW index to the sub-index interface of the single-file IVF index. Searches convert
 * the query to the form the graph index takes and pass it on, while loading a partition yields a
 * new adapter around the loaded graph.
 */
#include "vexil/index/vector/hnsw/sub_index.h"

namespace vexil::index::vector::hnsw {

using pv::runtime::Task;
using vexil_core::Result;

Task<Result<pv::columnar::RecordBatch>> HnswSubIndex::search(ivf::v1::LegacyQuery query,
                                                             ivf::v1::PrefilterRef prefilter) const {
  co_return co_await index_->search(ivf::v2::index_query_of(query), std::move(prefilter));
}

// Not a coroutine, so the references need only last for the call; the awaited search takes its
// query by value instead.
std::optional<Result<pv::columnar::RecordBatch>> HnswSubIndex::search_in_task(
    const ivf::v1::LegacyQuery& query, const vexil_index::prefilter::RowPrefilter& prefilter) const {
  return index_->search_loaded(ivf::v2::index_query_of(query), prefilter);
}

Task<Result<ivf::v1::LegacyVectorIndexRef>> HnswSubIndex::load(std::shared_ptr<const vexil_io::ObjectReader> reader,
                                                               uint64_t offset, uint64_t length) const {
  co_return co_await load_for_partition(std::move(reader), offset, length, 0);
}

Task<Result<ivf::v1::LegacyVectorIndexRef>> HnswSubIndex::load_for_partition(
    std::shared_ptr<const vexil_io::ObjectReader>, uint64_t offset, uint64_t length, uint64_t partition) const {
  auto loaded = co_await index_->load_hnsw_partition(index_file_, offset, length, size_t(partition));
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  auto held = std::make_shared<const vv::hnsw::index::HNSWIndex>(std::move(loaded).value());
  // This object stays unchanged, and the new one shares the index file reader so that it can load
  // partitions in turn.
  co_return ivf::v1::LegacyVectorIndexRef(std::make_shared<const HnswSubIndex>(std::move(held), index_file_));
}

vexil_core::Result<pv::json::Value> HnswSubIndex::statistics() const { return index_->statistics(); }

}  // namespace vexil::index::vector::hnsw
