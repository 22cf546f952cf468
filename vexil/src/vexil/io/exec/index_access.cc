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

pv::runtime::Task<Result<VectorIndexEntriesRef>> IndexAccess::vector_index_entries(std::string column,
                                                                                   FragmentList fragments) const {
  auto meta = co_await index_for_column(std::move(column));
  if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
  if (!meta.value() || !meta.value()->index_details ||
      !meta.value()->index_details->type_url.ends_with("VectorIndexDetails")) {
    co_return VectorIndexEntriesRef();
  }
  auto entries = co_await index_deltas(meta.value()->name);
  if (!entries.has_value()) co_return pv::Err(std::move(entries).error());
  auto out = std::make_shared<VectorIndexEntries>();
  Bitmap covered;
  for (const auto& e : entries.value()) {
    if (!e.fragment_bitmap) {
      out->coverage_unknown = true;
      break;
    }
    covered |= *e.fragment_bitmap;
  }
  out->entries = std::move(entries).value();
  if (fragments && !out->coverage_unknown)
    for (const auto& f : *fragments)
      if (!covered.contains(uint32_t(f.id))) out->unindexed.push_back(f);
  co_return VectorIndexEntriesRef(std::move(out));
}

}  // namespace vexil::io::exec
