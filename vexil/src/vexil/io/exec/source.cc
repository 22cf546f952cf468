#include "vexil/io/exec/source.h"

namespace vexil::io::exec {

pv::runtime::Task<Result<std::optional<RowAddressLookup>>> DatasetSource::row_address_lookup() const {
  co_return std::optional<RowAddressLookup>();
}

pv::runtime::Task<Result<std::optional<LegacyLayout>>> DatasetSource::legacy_layout(Fragment, SchemaPtr) const {
  co_return std::optional<LegacyLayout>();
}

pv::runtime::Task<Result<col::RecordBatch>> DatasetSource::read_legacy_batch(Fragment, uint32_t, SchemaPtr,
                                                                             FragmentReadOptions) const {
  co_return pv::Err(vexil_core::error::not_supported_from_str("this source reads no first-format batches"));
}

pv::runtime::Task<Result<LegacyBatchesRef>> DatasetSource::open_legacy_batches(Fragment, SchemaPtr,
                                                                               FragmentReadOptions) const {
  co_return LegacyBatchesRef();
}

std::optional<uint64_t> recorded_live_rows(const Fragment& fragment) {
  if (!fragment.physical_rows) return std::nullopt;
  if (!fragment.deletion_file) return *fragment.physical_rows;
  if (!fragment.deletion_file->num_deleted_rows) return std::nullopt;
  uint64_t deleted = *fragment.deletion_file->num_deleted_rows;
  return deleted > *fragment.physical_rows ? 0 : *fragment.physical_rows - deleted;
}

}  // namespace vexil::io::exec
