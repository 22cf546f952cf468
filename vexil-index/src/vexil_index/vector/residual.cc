/*
 * Subtracts from each vector the centroid its partition id points to. compute_residual checks
 * lengths and element types, assigns partitions itself when the caller has none, and then picks
 * the residuals_of instance for the element type, which does the arithmetic.
 * ResidualTransform::transform feeds it the two named columns of a batch and puts the result back
 * in the vector column's position. Failures come back as errors, and the input batch is left
 * unchanged.
 */
#include "vexil_index/vector/residual.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_linalg/arrow/batch.h"

namespace vexil_index::vector::residual {

namespace {

// Both value arrays must hold ArrowType and dim must be at least 1, since the row counts come from
// dividing by it; compute_residual checks this first. With dim 3, six vector values make n = 2
// rows.
template <class ArrowType>
Result<std::shared_ptr<const col::FixedSizeListArray>> residuals_of(const col::Array& centroid_values,
                                                                    const col::Array& vector_values, size_t dim,
                                                                    std::span<const uint32_t> ids) {
  using T = typename ArrowType::Native;
  auto c = typed_values<ArrowType>(centroid_values);
  auto v = typed_values<ArrowType>(vector_values);
  const size_t n = v.size() / dim;
  const size_t k = c.size() / dim;
  // Fewer ids than rows would make the loop read past the span. Surplus ids are accepted and
  // ignored.
  if (ids.size() < n)
    return pv::Err(
        Error::index(fmt::format("Compute residual vector: {} partition ids for {} vectors", ids.size(), n)));
  std::vector<T> out;
  out.reserve(n * dim);
  for (size_t i = 0; i < n; ++i) {
    // Only the stored ids are read: a null id counts as the value stored
    // under it (0 for a vector the assignment above could not place).
    const uint32_t p = ids[i];
    // The id is unsigned, so an upper bound is enough. With 4 centroids ids 0 to 3 pass and 4 is
    // refused; without centroids the first row already fails. One bad id fails the whole call, and
    // the rows computed so far are dropped.
    if (p >= k)
      return pv::Err(Error::index(
          fmt::format("Compute residual vector: partition id {} of vector {} is not below the {} centroids", p, i, k)));
    const T* x = v.data() + i * dim;
    const T* cp = c.data() + size_t(p) * dim;
    for (size_t j = 0; j < dim; ++j) {
      // Half floats are subtracted as f32 and narrowed once, so the output keeps the input's
      // element type.
      if constexpr (std::is_same_v<T, pv::f16>) {
        out.push_back(pv::f16(x[j].to_f32() - cp[j].to_f32()));
      } else {
        out.push_back(x[j] - cp[j]);
      }
    }
  }
  col::ArrayRef values = array_from_vector<ArrowType>(std::move(out));
  auto list = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(values, int32_t(dim)));
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(list));
}

}  // namespace

Result<std::shared_ptr<const col::FixedSizeListArray>> compute_residual(const col::FixedSizeListArray& centroids,
                                                                        const col::FixedSizeListArray& vectors,
                                                                        std::optional<DistanceType> distance_type,
                                                                        const col::UInt32Array* partitions) {
  const int32_t cd = centroids.value_length();
  const int32_t vd = vectors.value_length();
  // One dim serves both arrays from here on, so a difference in length would shift the centroid
  // offsets.
  if (cd != vd)
    return pv::Err(Error::index(
        fmt::format("Compute residual vector: centroid and vector length mismatch: centroid: {}, vector: {}", cd, vd)));
  // Row i is later read at offset i * dim, so these values have to begin at each list's first row.
  auto cvals = centroids.visible_values();
  auto vvals = vectors.visible_values();
  const auto ct = cvals->type().id();
  const auto vt = vvals->type().id();
  // Testing the centroid type alone is enough, because the next check also demands that both types
  // are equal.
  const bool is_float = ct == col::TypeId::Float16 || ct == col::TypeId::Float32 || ct == col::TypeId::Float64;
  if (ct != vt || !is_float)
    return pv::Err(Error::index(
        fmt::format("Compute residual vector: centroids and vector type mismatch: centroid: {}, vector: {}",
                    type_name(cvals->type()), type_name(vvals->type()))));
  // Zero would become a division by zero in residuals_of, and a negative length would turn into a
  // huge size_t.
  if (vd <= 0) return pv::Err(Error::index("Compute residual vector: vector dimension must be at least 1"));
  // Owns the ids computed below. It is declared outside the block because partitions, and the span
  // taken from it, point into this array until the residuals are done.
  std::shared_ptr<const col::UInt32Array> assigned;
  if (!partitions) {
    // The distance type matters just for the assignment; when ids are passed in, it is ignored.
    if (!distance_type) return pv::Err(Error::index("provide either partitions or distance type"));
    auto ids = VEXIL_TRY_ARROW(vexil_linalg::kmeans::compute_partitions(centroids, vectors, *distance_type));
    assigned = col::UInt32Array::from(ids);
    partitions = assigned.get();
  }
  const size_t dim = size_t(vd);
  std::span<const uint32_t> ids = partitions->values();
  // The type check above leaves three possibilities, so default stands for Float64.
  switch (ct) {
    case col::TypeId::Float16:
      return residuals_of<col::Float16Type>(*cvals, *vvals, dim, ids);
    case col::TypeId::Float32:
      return residuals_of<col::Float32Type>(*cvals, *vvals, dim, ids);
    default:
      return residuals_of<col::Float64Type>(*cvals, *vvals, dim, ids);
  }
}

Result<col::RecordBatch> ResidualTransform::transform(const col::RecordBatch& batch) const {
  const auto span = pv::tracing::enabled(pv::tracing::Level::debug)
                        ? pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::vector::residual",
                                                  "ResidualTransform::transform")
                        : pv::tracing::Span();
  // Held until the function returns, so that the lookups, the arithmetic and the rebuilding of the
  // batch run inside the span.
  auto entered = span.enter();
  auto part = batch.column_by_name(part_col_);
  if (!part) return pv::Err(Error::index("Compute residual vector: partition id column not found: " + part_col_));
  auto vec = batch.column_by_name(vec_col_);
  if (!vec) return pv::Err(Error::index("Compute residual vector: original vector column not found: " + vec_col_));
  // The cast gives null for any other column type, which is reported with the actual type instead
  // of being dereferenced.
  auto* list = col::as_fixed_size_list(*vec);
  if (!list) {
    return pv::Err(Error::index("Compute residual vector: original vector column " + vec_col_ +
                                " is not fixed size list: " + vec->type().to_string()));
  }
  auto* ids = col::as_primitive<col::UInt32Type>(*part);
  if (!ids) {
    return pv::Err(Error::index("Compute residual vector: partition id column " + part_col_ +
                                " is not UInt32: " + type_name(part->type())));
  }
  // The ids are at hand, so no distance type is needed and no assignment is run.
  auto residuals = PV_TRY(compute_residual(*centroids_, *list, std::nullopt, ids));
  // The residuals take the vectors' place, and the field takes their type:
  // vectors whose items are declared non-null (or named otherwise) would
  // leave a field that no longer describes its column, and every batch of
  // such a table would be refused.
  const size_t at = *batch.schema()->index_of(vec_col_);
  // A copy of the field list: the input batch's schema may be shared and must not change.
  col::Fields fields = batch.schema()->fields();
  fields[at] = std::make_shared<const col::Field>(fields[at]->with_type(residuals->type()));
  std::vector<col::ArrayRef> columns = batch.columns();
  // This move has to follow the with_type call above, which still reads the type from residuals.
  columns[at] = std::move(residuals);
  // The schema metadata is carried over, so a later step still finds the entries the input batch
  // had.
  auto schema = col::Schema::make_with_shared_metadata(std::move(fields), batch.schema()->shared_metadata());
  return VEXIL_TRY_ARROW(col::RecordBatch::try_new(std::move(schema), std::move(columns)));
}

// Both names are copied into strings, so the caller's text need not outlive the transform.
std::shared_ptr<ResidualTransform> new_residual_transform(std::shared_ptr<const col::FixedSizeListArray> centroids,
                                                          std::string_view part_col, std::string_view vec_col) {
  return std::make_shared<ResidualTransform>(std::move(centroids), std::string(part_col), std::string(vec_col));
}

}  // namespace vexil_index::vector::residual
