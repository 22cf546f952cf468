/*
 * Rewrites a vector storage under new row ids, and supplies the refusals a storage type inherits
 * for optional distance calls. A remap turns the storage into batches, filters and renumbers each
 * one, joins them and has the same storage type rebuild itself from the result. The source storage
 * is left unchanged.
 */
#include "vexil_index/vector/storage.h"

#include "pv/columnar/compute.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil_index::vector::storage {

Error position_error(uint64_t position, uint64_t len, Location loc) {
  return Error::index(
      "vector position " + std::to_string(position) + " is not below the storage's " + std::to_string(len) + " vectors",
      loc);
}

Result<col::RecordBatch> remap_storage_batch(const col::RecordBatch& batch, const RowIdMapping& mapping) {
  // The stored form of a storage is its row ids in column 0 and its vectors
  // or codes in column 1; the rewritten batch is those two columns under the
  // batch's own schema, so a batch laid out otherwise fails to assemble.
  if (batch.num_columns() < 2)
    return pv::Err(Error::index("a vector storage batch holds its row ids and vectors in two columns, not " +
                                std::to_string(batch.num_columns())));
  const col::ArrayRef& ids_col = batch.column(0);
  auto* ids = col::as_primitive<col::UInt64Type>(*ids_col);
  if (!ids)
    return pv::Err(Error::index("the row ids of a vector storage batch (column 0) are " + type_name(ids_col->type()) +
                                ", not UInt64"));
  std::vector<uint32_t> keep;
  std::vector<uint64_t> new_ids;
  keep.reserve(size_t(batch.num_rows()));
  new_ids.reserve(size_t(batch.num_rows()));
  auto values = ids->values();
  // An id absent from the mapping stays as it is, one mapped to a value is renumbered, and one
  // mapped to nothing loses its row. Ids 7, 8, 9 with 8 to nothing and 9 to 20 give keep 0, 2 and
  // new_ids 7, 20. Both lists grow together, so entry i of each describes the same output row.
  for (size_t r = 0; r < values.size(); ++r) {
    auto it = mapping.find(values[r]);
    if (it == mapping.end()) {
      keep.push_back(uint32_t(r));
      new_ids.push_back(values[r]);
    } else if (it->second) {
      keep.push_back(uint32_t(r));
      new_ids.push_back(*it->second);
    }
  }
  auto indices = array_from_vector<col::UInt32Type>(std::move(keep));
  auto vectors = VEXIL_TRY_ARROW(col::take(*batch.column(1), *indices));
  col::ArrayRef id_array = array_from_vector<col::UInt64Type>(std::move(new_ids));
  return VEXIL_TRY_ARROW(col::RecordBatch::try_new(batch.schema(), {std::move(id_array), std::move(vectors)}));
}

Result<std::shared_ptr<const VectorStorageInterface>> remap_storage(const VectorStorageInterface& storage,
                                                                    const RowIdMapping& mapping) {
  auto batches = PV_TRY(storage.to_batches());
  std::vector<col::RecordBatch> out;
  out.reserve(batches.size());
  for (const auto& b : batches) out.push_back(PV_TRY(remap_storage_batch(b, mapping)));
  // The rewritten batches' schema is preferred because to_batches may add metadata that
  // from_batch_like needs, as the scalar quantized storage does with its bounds. A batch that lost
  // all its rows still counts here.
  col::SchemaRef schema = out.empty() ? storage.schema() : out.front().schema();
  // Several chunks become one batch, so positions are dense again after dropped rows.
  auto joined = VEXIL_TRY_ARROW(col::concat_batches(schema, out));
  return storage.from_batch_like(joined, storage.distance_type());
}

Result<std::shared_ptr<const VectorStorageInterface>> VectorStorageInterface::remap(const RowIdMapping& mapping) const {
  return remap_storage(*this, mapping);
}

// The answer for storage types that do not override this; callers must be ready for the error.
Result<std::unique_ptr<DistanceCalculatorInterface>> VectorStorageInterface::distance_calculator_from_id(
    uint32_t) const {
  return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented")));
}

Result<float> VectorStorageInterface::distance_between(uint32_t, uint32_t) const {
  return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented")));
}

}  // namespace vexil_index::vector::storage
