/*
 * Turns a batch that holds a vector column into the quantized storage of one partition. Each
 * builder runs the same path: find the vector column, turn it into codes, write the quantizer's
 * record as JSON, lay both out in a new batch, and hand that batch to the storage's own from-batch
 * constructor. That last call receives just the batch and the distance type, so whatever the
 * storage has to know about the quantizer must travel inside the batch. build_storage picks the
 * builder from the quantizer's kind at run time. Nothing is kept between calls, and the first step
 * that fails ends the build with its error.
 */
#include "vexil_index/vector/storage_builder.h"

#include "vexil_arrow/vexil_arrow.h"

namespace vexil_index::vector::storage {

namespace {

// Makes an error of an empty lookup, so the builders can pass it on with PV_TRY. The column's type
// is not looked at here; a column that is not a list of vectors gets through to the later steps.
Result<col::ArrayRef> vector_column_of(const col::RecordBatch& batch, std::string_view name) {
  auto column = batch.column_by_name(name);
  if (!column) return pv::Err(Error::schema("column " + std::string(name) + " not found"));
  return column;
}

// The batch without the vector column, the codes appended as `code_column`
// and the metadata record's text under "storage_metadata". The other
// columns and the codes are laid out in one step: a vector column that
// bears the code column's name leaves the codes in place, and a batch of
// the vector column alone never passes through a batch without columns
// (which could not keep its row count), so its other columns' checks (the
// row ids) are the storage's own.
Result<col::RecordBatch> with_codes(const col::RecordBatch& batch, std::string_view vector_column,
                                    std::string_view code_column, col::ArrayRef codes, const pv::json::Value& record) {
  col::Fields fields;
  std::vector<col::ArrayRef> columns;
  // Fields and columns are pushed in step, so that entry i of one describes entry i of the other.
  // With the vector column "vec", a batch of (_rowid, vec, tag) gives (_rowid, tag), and the codes
  // then follow as the third column.
  for (size_t i = 0; i < batch.num_columns(); ++i) {
    if (batch.schema()->field(i).name() == vector_column) continue;
    fields.push_back(batch.schema()->field_ref(i));
    columns.push_back(batch.column(i));
  }
  // The type is read from `codes` before the next line moves it away; with the two lines swapped
  // this would go through an empty pointer.
  fields.push_back(col::Field::make(std::string(code_column), codes->type(), true));
  columns.push_back(std::move(codes));
  // A copy, since the input batch's schema is shared and must not change. The other metadata
  // entries are carried over, and a record already under the key is replaced, so the new batch
  // describes its codes by this quantizer alone.
  col::Metadata md = batch.schema()->metadata();
  md[std::string(kStorageMetadataKey)] = record.to_string();
  return VEXIL_TRY_ARROW(
      col::RecordBatch::try_new(col::Schema::make(std::move(fields), std::move(md)), std::move(columns)));
}

}  // namespace

// flat_quantize gives back an array rather than a Result, so after the column lookup the first
// step that can report an error is the writing of the record.
Result<std::shared_ptr<const flat::storage::FlatFloatStorage>> build_flat_storage(std::string_view vector_column,
                                                                                  const FlatQuantizer& quantizer,
                                                                                  DistanceType distance_type,
                                                                                  const col::RecordBatch& batch) {
  auto vectors = PV_TRY(vector_column_of(batch, vector_column));
  auto codes = flat::index::flat_quantize(quantizer, vectors);
  auto record = PV_TRY(flat::index::flat_quantizer_metadata_json(quantizer));
  auto stored = PV_TRY(with_codes(batch, vector_column, kFlatColumn, std::move(codes), record));
  return flat::storage::flat_float_storage_from_batch(stored, distance_type);
}

// There is no coding step here: the column that was found goes under the code column's name as it
// is, and the quantizer adds only its record.
Result<std::shared_ptr<const flat::storage::FlatBinStorage>> build_flat_bin_storage(std::string_view vector_column,
                                                                                    const FlatBinQuantizer& quantizer,
                                                                                    DistanceType distance_type,
                                                                                    const col::RecordBatch& batch) {
  auto vectors = PV_TRY(vector_column_of(batch, vector_column));
  auto record = PV_TRY(flat::index::flat_bin_quantizer_metadata_json(quantizer));
  auto stored = PV_TRY(with_codes(batch, vector_column, kFlatColumn, std::move(vectors), record));
  return flat::storage::flat_bin_storage_from_batch(stored, distance_type);
}

// Codes and record must come from the same quantizer. The storage learns how to read the codes
// from the record in the batch, so a record from another quantizer would give wrong distances
// without any error here.
Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>> build_sq_storage(std::string_view vector_column,
                                                                                       const ScalarQuantizer& quantizer,
                                                                                       DistanceType distance_type,
                                                                                       const col::RecordBatch& batch) {
  auto vectors = PV_TRY(vector_column_of(batch, vector_column));
  auto codes = PV_TRY(sq::sq_quantize_vectors(quantizer, *vectors));
  auto record = PV_TRY(sq::scalar_quantizer_metadata_json(quantizer));
  auto stored = PV_TRY(with_codes(batch, vector_column, kSqCodeColumn, std::move(codes), record));
  return sq::storage::sq_storage_from_batch(stored, distance_type);
}

Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>> build_pq_storage(
    std::string_view vector_column, const ProductQuantizer& quantizer, DistanceType distance_type,
    const col::RecordBatch& batch) {
  auto vectors = PV_TRY(vector_column_of(batch, vector_column));
  auto codes = PV_TRY(pq::quantize_vectors(quantizer, *vectors));
  auto record = PV_TRY(pq::product_quantizer_metadata_json(quantizer, std::nullopt));
  auto stored = PV_TRY(with_codes(batch, vector_column, kPqCodeColumn, std::move(codes), record));
  return pq::storage::pq_storage_from_batch(stored, distance_type);
}

// The visitor is instantiated for each kind the quantizer can hold, and the choice is made at run
// time. PV_TRY unwraps the concrete result first, so that the pointer to the specific storage can
// convert to the interface pointer that all branches share.
Result<std::shared_ptr<const VectorStorageInterface>> build_storage(std::string_view vector_column,
                                                                    const Quantizer& quantizer,
                                                                    DistanceType distance_type,
                                                                    const col::RecordBatch& batch) {
  return std::visit(
      [&](const auto& q) -> Result<std::shared_ptr<const VectorStorageInterface>> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, FlatQuantizer>) {
          return PV_TRY(build_flat_storage(vector_column, q, distance_type, batch));
        } else if constexpr (std::is_same_v<Q, FlatBinQuantizer>) {
          return PV_TRY(build_flat_bin_storage(vector_column, q, distance_type, batch));
        } else if constexpr (std::is_same_v<Q, ScalarQuantizer>) {
          return PV_TRY(build_sq_storage(vector_column, q, distance_type, batch));
        } else {
          // The last branch has no type test. A kind added to the quantizer lands here and fails
          // to compile unless it converts to ProductQuantizer, so it needs a branch of its own
          // above.
          return PV_TRY(build_pq_storage(vector_column, q, distance_type, batch));
        }
      },
      quantizer.value());
}

}  // namespace vexil_index::vector::storage
