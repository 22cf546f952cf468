/*
 * Gives the fallback behaviour of a `DatasetSource` that lacks the optional abilities, and works
 * out facts from a fragment record or the schema without reading files. Most fallbacks succeed
 * with an empty value, which tells the caller to take another road. The schema helpers look in the
 * source's `derived()` store first and fill it on a miss, so later plans over that source find the
 * result there.
 */
#include "vexil/io/exec/source.h"

#include "vexil_core/datatypes/field.h"

namespace vexil::io::exec {

// The null pointer is static because the caller gets a reference, which must outlive the call.
const std::shared_ptr<const IndexAccess>& DatasetSource::index_access() const {
  static const std::shared_ptr<const IndexAccess> none;
  return none;
}

pv::runtime::Task<Result<std::optional<RowAddressLookup>>> DatasetSource::row_address_lookup() const {
  co_return std::optional<RowAddressLookup>();
}

pv::runtime::Task<Result<std::optional<LegacyLayout>>> DatasetSource::legacy_layout(Fragment, SchemaPtr) const {
  co_return std::optional<LegacyLayout>();
}

pv::runtime::Task<Result<col::RecordBatch>> DatasetSource::read_legacy_batch(Fragment, uint32_t, SchemaPtr,
                                                                             FragmentReadOptions) const {
  // An error, since a batch has no empty value that would mean "not offered".
  co_return pv::Err(vexil_core::error::not_supported_from_str("this source reads no first-format batches"));
}

pv::runtime::Task<Result<LegacyBatchesRef>> DatasetSource::open_legacy_batches(Fragment, SchemaPtr,
                                                                               FragmentReadOptions) const {
  co_return LegacyBatchesRef();
}

std::optional<uint64_t> recorded_live_rows(const Fragment& fragment) {
  if (!fragment.physical_rows) return std::nullopt;
  if (!fragment.deletion_file) return *fragment.physical_rows;
  // Deletions of unknown number make the total unknown; the physical count would be too high.
  if (!fragment.deletion_file->num_deleted_rows) return std::nullopt;
  uint64_t deleted = *fragment.deletion_file->num_deleted_rows;
  // 100 physical rows with 30 deleted give 70; with 120 deleted the unsigned subtraction would
  // wrap, so the result is 0.
  return deleted > *fragment.physical_rows ? 0 : *fragment.physical_rows - deleted;
}

KeptType kept_column_type(const DatasetSource& source, std::string_view path) {
  // The prefix keeps column paths apart from other keys in the shared store: a column named
  // `arrow-schema` gets `column-type:arrow-schema`.
  vexil_core::utils::DerivedKey key("column-type:");
  key.append(path);
  if (const auto* held = source.derived().find_as<col::DataType>(key.view())) return KeptType(held);
  const auto* f = vexil_core::datatypes::schema::schema_field_by_path(source.schema(), path);
  // Only columns the schema has are kept: their number is bounded.
  if (!f) return KeptType();
  return KeptType(source.derived().put_as<col::DataType>(
      key.view(), std::make_shared<const col::DataType>(vexil_core::datatypes::field::field_arrow_data_type(*f))));
}

KeptSchema kept_arrow_schema(const DatasetSource& source) {
  if (const auto* held = source.derived().find_as<col::Schema>("arrow-schema")) return KeptSchema(held);
  // Built from `schema()`, not `read_schema()`, so blob-encoded columns keep the version's own
  // type here.
  return KeptSchema(source.derived().put_as<col::Schema>(
      "arrow-schema",
      std::make_shared<const col::Schema>(vexil_core::datatypes::schema::schema_to_arrow_schema(source.schema()))));
}

}  // namespace vexil::io::exec
