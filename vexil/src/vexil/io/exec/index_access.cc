#include "vexil/io/exec/index_access.h"

namespace vexil::io::exec {

pv::runtime::Task<Result<std::shared_ptr<const Bitmap>>> IndexAccess::index_coverage(std::string column) const {
  auto meta = co_await index_for_column(std::move(column));
  if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
  // An index the planned filter names must exist and record its fragments:
  // taking either case as covering every fragment would lose the rows of
  // fragments the index never saw.
  if (!meta.value()) {
    co_return pv::Err(vexil_core::Error::internal("Index not found even though it must have been found earlier"));
  }
  if (!meta.value()->fragment_bitmap) {
    co_return pv::Err(vexil_core::Error::internal("scalar indices should always have a fragment bitmap"));
  }
  co_return std::make_shared<const Bitmap>(std::move(*meta.value()->fragment_bitmap));
}

VectorIndexEntriesRef vector_index_entries_of(std::vector<IndexMetadata> entries, const FragmentList& fragments) {
  auto out = std::make_shared<VectorIndexEntries>();
  Bitmap covered;
  for (const auto& e : entries) {
    if (!e.fragment_bitmap) {
      out->coverage_unknown = true;
      break;
    }
    covered |= *e.fragment_bitmap;
  }
  out->entries = std::move(entries);
  if (fragments && !out->coverage_unknown)
    for (const auto& f : *fragments)
      if (!covered.contains(uint32_t(f.id))) out->unindexed.push_back(f);
  return out;
}

pv::runtime::Task<Result<VectorIndexEntriesRef>> IndexAccess::vector_index_entries(std::string column,
                                                                                   FragmentList fragments) const {
  // The column's index is the search's whatever its kind: nothing else
  // about the entry is looked at here.
  auto meta = co_await index_for_column(std::move(column));
  if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
  if (!meta.value()) co_return VectorIndexEntriesRef();
  auto entries = co_await index_deltas(meta.value()->name);
  if (!entries.has_value()) co_return pv::Err(std::move(entries).error());
  co_return vector_index_entries_of(std::move(entries).value(), fragments);
}

}  // namespace vexil::io::exec
