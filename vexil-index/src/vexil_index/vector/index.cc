/*
 * Works out how wide a search must be, fans one query out over several partitions, and supplies
 * the defaults of the index interface. An index that implements search_in_partition gets
 * search_partitions from here: it builds one task per listed partition and hands them to
 * run_partition_searches, which bounds how many run at once. A failed partition stays in the
 * results as its own error and does not stop the others.
 */
#include "vexil_index/vector/index.h"

#include "pv/runtime/buffered.h"
#include "vexil_core/utils/runtime.h"

namespace vexil_index::vector {

void VectorQuery::debug_fmt(pv::DebugWriter& w) const {
  w.record("Query")
      .field("column", column)
      .field_with("key", [&](pv::DebugWriter& d) { d.write(key ? key->to_string() : "None"); })
      .field("k", k)
      .field("nprobes", nprobes)
      .field("ef", ef)
      .field("refine_factor", refine_factor)
      .field("metric_type", metric_type)
      .field("use_index", use_index)
      .finish();
}

// With k = 10 and a refine factor of 3, k' is 30 and ef is 30 + 15 = 45. The half is an integer
// division, so k' = 1 gives ef = 1. An ef set in the query is taken as it is, without the refine
// factor.
SearchWidths search_widths(const VectorQuery& q) {
  size_t factor = q.refine_factor ? size_t(*q.refine_factor) : 1;
  size_t k = q.k * factor;
  return SearchWidths{k, q.ef ? *q.ef : k + k / 2};
}

Error not_implemented(std::string_view message, Location loc) {
  return vexil_core::error::not_supported_from_str(message, loc);
}

pv::runtime::Task<Result<VectorIndexRef>> VectorIndexInterface::load_partition(StorageReaderRef reader, uint64_t offset,
                                                                               uint64_t length, uint64_t) const {
  co_return co_await load(std::move(reader), offset, length);
}

pv::runtime::Task<std::vector<Result<col::RecordBatch>>> run_partition_searches(
    std::vector<pv::runtime::Task<Result<col::RecordBatch>>> searches) {
  const size_t n = searches.size();
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  // When the thread count cannot be had, or is 0, the searches run one at a time.
  pv::runtime::Buffered<Result<col::RecordBatch>> running(std::max<uint64_t>(cpus ? *cpus : 1, 1), std::move(searches));
  std::vector<Result<col::RecordBatch>> out;
  out.reserve(n);
  for (;;) {
    auto next = co_await running.next();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  co_return out;
}

pv::runtime::Task<std::vector<Result<col::RecordBatch>>> VectorIndexInterface::search_partitions(
    std::vector<uint32_t> partitions, VectorQuery query, PrefilterRef prefilter) const {
  std::vector<pv::runtime::Task<Result<col::RecordBatch>>> searches;
  searches.reserve(partitions.size());
  for (uint32_t p : partitions) searches.push_back(search_in_partition(p, query, prefilter));
  co_return co_await run_partition_searches(std::move(searches));
}

pv::runtime::Task<Status> VectorIndexInterface::remap_to(std::shared_ptr<const vexil_io::ObjectStore>,
                                                         storage::RowIdMapping, std::string,
                                                         pv::objectstore::Path) const {
  co_return pv::Err(not_implemented("not implemented: only for v3 index"));
}

}  // namespace vexil_index::vector
