#include "vexil_index/vector/index.h"

namespace vexil_index::vector {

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

pv::runtime::Task<Status> VectorIndexInterface::remap_to(std::shared_ptr<const vexil_io::ObjectStore>,
                                                         storage::RowIdMapping, std::string,
                                                         pv::objectstore::Path) const {
  co_return pv::Err(not_implemented("not implemented: only for v3 index"));
}

}  // namespace vexil_index::vector
