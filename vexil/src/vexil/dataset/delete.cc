#include "vexil/dataset/delete.h"

#include "pv/columnar/array.h"

namespace vexil::dataset {

using vexil_core::Error;

Task<vexil_core::Status> collect_delete_results(PullFn<vexil_core::Result<FragmentDeleteOutcome>> outcomes,
                                                std::vector<Fragment>& updated_fragments,
                                                std::vector<uint64_t>& deleted_fragment_ids) {
  while (auto item = co_await outcomes()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    auto [prior, updated] = std::move(*item).value();
    if (!updated) {
      deleted_fragment_ids.push_back(prior.id);
    } else if (!(*updated == prior)) {
      updated_fragments.push_back(std::move(*updated));
    }
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset

namespace vexil::dataset::fragment {

Task<vexil_core::Status> collect_deleted_row_offsets(PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                                     vexil_core::utils::deletion::DeletionVector& dv) {
  std::vector<uint32_t> offsets;
  while (auto item = co_await batches()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    const pv::columnar::RecordBatch& batch = item->value();
    auto column = batch.column_by_name("_rowaddr");
    const auto* addrs = column ? pv::columnar::as_primitive<pv::columnar::UInt64Type>(*column) : nullptr;
    if (!addrs) co_return pv::Err(Error::internal("Expected a UInt64 _rowaddr column in the batches of a delete"));
    offsets.clear();
    offsets.reserve(addrs->values().size());
    for (uint64_t a : addrs->values()) offsets.push_back(static_cast<uint32_t>(a));
    vexil_core::utils::deletion::deletion_vector_extend(dv, offsets);
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset::fragment
