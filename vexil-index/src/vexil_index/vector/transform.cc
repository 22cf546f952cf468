/*
 * Two steps that prepare vector batches: one drops rows whose vector cannot be indexed, the other
 * scales vectors to unit length. Both look up their column by name, insist on a fixed-size list,
 * and return a new batch or an Index error that names the column. The filter judges rows one at a
 * time through keep_finite_row, collects the surviving row numbers, and takes those rows from all
 * columns at once. The steps hold only column names, so one object can serve many batches.
 */
#include "vexil_index/vector/transform.h"

#include <cstring>

#include "pv/base/debug.h"
#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_linalg/arrow/batch.h"

namespace vexil_index::vector::transform {

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::transform";

// Tells finite from non-finite by comparing bits as integers, with the sign masked off. In IEEE
// 754 the infinities and NaNs sort above the largest finite value: for a 32-bit float, minus
// infinity is 0xFF800000, masked 0x7F800000, which is above the limit 0x7F7FFFFF and fails. An
// empty range passes.
template <class Bits>
bool all_below(const uint8_t* data, size_t n, Bits mask, Bits limit) {
  for (size_t i = 0; i < n; ++i) {
    Bits b;
    // Copied rather than read through a cast pointer, which would break the aliasing and alignment
    // rules.
    std::memcpy(&b, data + i * sizeof(Bits), sizeof(Bits));
    if ((b & mask) > limit) return false;
  }
  return true;
}

}  // namespace

std::pair<bool, uint32_t> keep_finite_row(uint32_t row, const col::ArrayRef& vector) {
  if (!vector) return {false, row};
  const auto& d = vector->data();
  const size_t n = size_t(vector->len());
  switch (vector->type().id()) {
    case col::TypeId::Float64:
      // The buffer may be shared with a larger array, so the start is moved by the array's offset,
      // counted in elements: an offset of 3 begins at byte 24.
      return {all_below<uint64_t>(d.buffer(0).data() + size_t(d.offset()) * 8, n, 0x7FFFFFFFFFFFFFFFull,
                                  0x7FEFFFFFFFFFFFFFull),
              row};
    case col::TypeId::Float32:
      return {all_below<uint32_t>(d.buffer(0).data() + size_t(d.offset()) * 4, n, 0x7FFFFFFFu, 0x7F7FFFFFu), row};
    case col::TypeId::Float16: {
      const uint8_t* p = d.buffer(0).data() + size_t(d.offset()) * 2;
      for (size_t i = 0; i < n; ++i) {
        uint16_t b;
        std::memcpy(&b, p + i * 2, 2);
        // A half float with all exponent bits set is an infinity or a NaN, so 0x7C00 and 0x7E00
        // are refused while 0x7BFF, the largest finite value, passes.
        if ((b & 0x7C00) == 0x7C00) return {false, row};
      }
      return {true, row};
    }
    // Another element type is not an error: the row just counts as not kept, so an integer vector
    // column loses all its rows.
    default:
      return {false, row};
  }
}

std::string KeepFiniteVectors::debug_text() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("KeepFiniteVectors").field("column", column_).finish();
  return out;
}

Result<col::RecordBatch> KeepFiniteVectors::transform(const col::RecordBatch& batch) const {
  auto span = pv::tracing::Span::make(pv::tracing::Level::info, std::string(kTarget), "KeepFiniteVectors::transform");
  auto guard = span.enter();
  auto column = batch.column_by_name(column_);
  if (!column) return pv::Err(Error::index("KeepFiniteVectors: column " + column_ + " not found in RecordBatch"));
  auto* list = col::as_fixed_size_list(*column);
  if (!list)
    return pv::Err(Error::index("KeepFiniteVectors: column " + column_ +
                                " is not a fixed size list: " + type_name(column->type())));
  std::vector<uint32_t> keep;
  keep.reserve(size_t(list->len()));
  for (int64_t r = 0; r < list->len(); ++r) {
    // A null row is passed as an empty pointer, which keep_finite_row drops; its slot's values are
    // never examined.
    col::ArrayRef v = list->is_null(r) ? nullptr : list->value(r);
    auto [kept, row] = keep_finite_row(uint32_t(r), v);
    if (kept) keep.push_back(row);
  }
  if (int64_t(keep.size()) == batch.num_rows()) return batch;
  // The row numbers were gathered in ascending order, so the kept rows stay in their original
  // order.
  auto indices = array_from_vector<col::UInt32Type>(std::move(keep));
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_take(batch, *indices));
}

std::string NormalizeTransformer::debug_text() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("NormalizeTransformer").field("input_column", input_column_).field("output_column", output_column_).finish();
  return out;
}

// The whole column is normalised first, and the two branches differ only in how the result is
// wrapped and placed. Both take the null mask from the input list, not from the normalised one.
Result<col::RecordBatch> NormalizeTransformer::transform(const col::RecordBatch& batch) const {
  auto span =
      pv::tracing::Span::make(pv::tracing::Level::info, std::string(kTarget), "NormalizeTransformer::transform");
  auto guard = span.enter();
  auto column = batch.column_by_name(input_column_);
  if (!column)
    return pv::Err(Error::index("Normalize Transform: column " + input_column_ + " not found in RecordBatch"));
  auto* list = col::as_fixed_size_list(*column);
  if (!list)
    return pv::Err(Error::index("Normalize Transform: column " + input_column_ +
                                " is not a fixed size list: " + type_name(column->type())));
  auto normalized = VEXIL_TRY_ARROW(vexil_linalg::kernels::normalize_fsl(*list));
  if (!output_column_) {
    // In place the vectors keep their column's type (its item field, which
    // may be named otherwise or declared non-null) and their nulls: a plain
    // list of "item" values would no longer match the column's field, and
    // every batch of such a column would be refused.
    auto kept = VEXIL_TRY_ARROW(col::FixedSizeListArray::try_new(list->item_field(), list->value_length(),
                                                                 normalized->visible_values(), list->nulls()));
    return VEXIL_TRY_ARROW(vexil_arrow::record_batch_replace_column_by_name(batch, input_column_, kept));
  }
  // Appended, the vectors are plain lists of "item" values; a null vector
  // stays null there too, not a vector of whatever its slot held.
  col::ArrayRef out = VEXIL_TRY_ARROW(col::FixedSizeListArray::try_new(
      normalized->item_field(), normalized->value_length(), normalized->visible_values(), list->nulls()));
  // The field is nullable because the input's null rows are carried into the new column.
  auto field = col::Field::make(*output_column_, out->type(), true);
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_try_with_column(batch, field, out));
}

}  // namespace vexil_index::vector::transform
