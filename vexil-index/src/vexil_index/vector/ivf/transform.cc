/*
 * Builds the ordered steps that take a batch with a vector column to one with partition ids and,
 * for product quantization, residuals and codes. The factory functions take the shared steps from
 * partition_steps and append their own; IvfTransformer::transform then feeds each step's output
 * batch to the next. Order matters: the id column appended by PartitionTransformer is what the
 * later steps look up by name. The steps change no members while they run, and pass everything on
 * through the batch. Quantizer metadata is picked by the quantizer's kind in a separate function.
 */
#include "vexil_index/vector/ivf/transform.h"

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/residual.h"
#include "vexil_index/vector/transform_pq.h"
#include "vexil_linalg/arrow/batch.h"

namespace vexil_index::vector::ivf {

namespace {

constexpr std::string_view kTransformTarget = "vexil_index::vector::ivf::transform";
// Only the chain's own span uses this target; the spans and the log line of the single steps use
// kTransformTarget.
constexpr std::string_view kChainTarget = "vexil_index::vector::ivf";

// Rows must be distinct positions in ascending order. A list as long as the batch is taken to mean
// that every row stays, so the batch comes back without a take; a reordered list of full length
// would be ignored.
Result<col::RecordBatch> take_rows(const col::RecordBatch& batch, std::vector<uint32_t> rows) {
  if (int64_t(rows.size()) == batch.num_rows()) return batch;
  auto indices = array_from_vector<col::UInt32Type>(std::move(rows));
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_take(batch, *indices));
}

}  // namespace

// The centroids pointer must not be null: this method and transform both dereference it.
std::string PartitionTransformer::debug_text() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("PartitionTransformer")
      .field_with("centroids", [&](pv::DebugWriter& d) { d.write(centroids_->to_string()); })
      .field("distance_type", distance_type_)
      .field("input_column", input_column_)
      .field("output_column", output_column_)
      .finish();
  return out;
}

Result<col::RecordBatch> PartitionTransformer::transform(const col::RecordBatch& batch) const {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTransformTarget),
                                      "PartitionTransformer::transform");
  auto guard = span.enter();
  // Tested before the input column is looked up, so a batch that already carries ids passes even
  // without a vector column.
  if (batch.column_by_name(output_column_)) return batch;
  auto column = batch.column_by_name(input_column_);
  if (!column)
    return pv::Err(Error::index(fmt::format("IvfTransformer: column {} not found in the RecordBatch", input_column_)));
  auto* vectors = col::as_fixed_size_list(*column);
  if (!vectors)
    return pv::Err(Error::index(fmt::format("IvfTransformer: column {} is not a FixedSizeListArray: {}", input_column_,
                                            type_name(column->type()))));
  std::vector<std::optional<uint32_t>> ids;
  {
    // The block ends this inner span before the id column is built, so the span covers the
    // assignment alone.
    auto inner =
        pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTransformTarget), "compute_partitions");
    auto inner_guard = inner.enter();
    auto computed = vexil_linalg::kmeans::compute_partitions(*centroids_, *vectors, distance_type_);
    if (!computed)
      return pv::Err(Error::index(fmt::format("failed to compute partitions: {}", computed.error().message())));
    ids = std::move(computed).value();
  }
  // One entry per row; an id without a value becomes a null, which is why the field below is
  // declared nullable.
  col::ArrayRef part_ids = col::UInt32Array::from(ids);
  auto field = col::Field::make(output_column_, col::DataType::uint32(), true);
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_try_with_column(batch, field, part_ids));
}

// The range prints half-open, as in 2..5 for ids 2, 3 and 4.
std::string PartitionFilter::debug_text() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("PartitionFilter")
      .field("column", column_)
      .field_with("partition_range",
                  [&](pv::DebugWriter& d) { d.write(fmt::format("{}..{}", range_.start, range_.end)); })
      .finish();
  return out;
}

Result<col::RecordBatch> PartitionFilter::transform(const col::RecordBatch& batch) const {
  auto span =
      pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTransformTarget), "PartitionFilter::transform");
  auto guard = span.enter();
  auto column = batch.column_by_name(column_);
  if (!column)
    return pv::Err(Error::index(fmt::format("PartitionFilter: column {} not found in the RecordBatch", column_)));
  auto* ids = col::as_primitive<col::UInt32Type>(*column);
  if (!ids)
    return pv::Err(
        Error::index(fmt::format("PartitionFilter: column {} is not UInt32: {}", column_, type_name(column->type()))));
  std::vector<uint32_t> rows;
  // These are the raw values, read without a look at the null bits, so a null id would be judged
  // by whatever its slot holds. Null ids therefore have to be dropped before this step, as
  // partition_steps arranges.
  auto values = ids->values();
  for (size_t i = 0; i < values.size(); ++i) {
    // With the range 2..5, ids 1, 2, 4, 5 keep rows 1 and 2. Equal start and end keep nothing.
    if (values[i] >= range_.start && values[i] < range_.end) rows.push_back(uint32_t(i));
  }
  return take_rows(batch, std::move(rows));
}

std::string DropUnassignedRows::debug_text() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("DropUnassignedRows").field("column", column_).finish();
  return out;
}

Result<col::RecordBatch> DropUnassignedRows::transform(const col::RecordBatch& batch) const {
  auto column = batch.column_by_name(column_);
  if (!column)
    return pv::Err(Error::index(fmt::format("DropUnassignedRows: column {} not found in the RecordBatch", column_)));
  // The usual case: with no null ids the batch is returned before a row list is allocated.
  if (column->null_count() == 0) return batch;
  std::vector<uint32_t> rows;
  rows.reserve(size_t(column->len()));
  for (int64_t i = 0; i < column->len(); ++i) {
    if (!column->is_null(i)) rows.push_back(uint32_t(i));
  }
  // Reached only when there is at least one null. Of 10 rows with 3 nulls, 7 are kept and 3
  // reported.
  PV_INFO(kTransformTarget, "{} rows without a partition dropped", size_t(column->len()) - rows.size());
  return take_rows(batch, std::move(rows));
}

Result<col::RecordBatch> IvfTransformer::transform(const col::RecordBatch& batch) const {
  auto span =
      pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kChainTarget), "IvfTransformer::transform");
  auto guard = span.enter();
  // Starts from the input, so a chain without steps returns the batch as it came. A failing step
  // returns at once and the steps after it do not run.
  col::RecordBatch out = batch;
  for (const auto& t : transforms_) out = PV_TRY(t->transform(out));
  return out;
}

std::vector<std::string> IvfTransformer::step_texts() const {
  std::vector<std::string> out;
  for (const auto& t : transforms_) out.push_back(t->debug_text());
  return out;
}

namespace {

// Gives the steps common to the flat and product-quantizer chains. Cosine with a range yields
// five: finite check, normalisation, assignment, null drop, range filter. Hamming without a range
// yields two: assignment and null drop.
std::vector<TransformerRef> partition_steps(const std::shared_ptr<const col::FixedSizeListArray>& centroids,
                                            DistanceType distance_type, std::string_view vector_column,
                                            const std::optional<PartitionRange>& range) {
  std::vector<TransformerRef> steps;
  // Null and non-finite vectors leave before the assignment (binary vectors
  // have no such values). Kept, a NaN vector is nearest to no centroid and a
  // null one is assigned by whatever its slot holds: either lands in a
  // partition (0 for a null id, by the value stored under it), is encoded
  // against that centroid, and a search of the partition can return it as a
  // neighbour at a NaN or meaningless distance.
  if (distance_type != DistanceType::Hamming)
    steps.push_back(std::make_shared<transform::KeepFiniteVectors>(std::string(vector_column)));
  // Has to precede the assignment, which under Cosine compares by L2 and so depends on vector
  // length.
  if (distance_type == DistanceType::Cosine)
    steps.push_back(std::make_shared<transform::NormalizeTransformer>(std::string(vector_column)));
  // Between vectors of length 1 the squared L2 distance is 2 - 2cos, so the smallest L2 is also
  // the best cosine: cosines 0.8 and 0.5 give 0.4 and 1.0.
  const DistanceType assign = distance_type == DistanceType::Cosine ? DistanceType::L2 : distance_type;
  steps.push_back(std::make_shared<PartitionTransformer>(centroids, assign, std::string(vector_column)));
  // Must stay ahead of the PartitionFilter, which does not look at nulls.
  steps.push_back(std::make_shared<DropUnassignedRows>(std::string(kPartIdColumn)));
  if (range) steps.push_back(std::make_shared<PartitionFilter>(std::string(kPartIdColumn), *range));
  return steps;
}

}  // namespace

IvfTransformer new_flat_ivf_transformer(std::shared_ptr<const col::FixedSizeListArray> centroids,
                                        DistanceType distance_type, std::string_view vector_column,
                                        std::optional<PartitionRange> range) {
  // The steps copy the shared pointer, so they are built before the next statement moves it away;
  // moved first, it would reach PartitionTransformer as null.
  auto steps = partition_steps(centroids, distance_type, vector_column, range);
  return IvfTransformer(std::move(steps), std::move(centroids), distance_type);
}

IvfTransformer new_pq_ivf_transformer(std::shared_ptr<const col::FixedSizeListArray> centroids,
                                      DistanceType distance_type, std::string_view vector_column, ProductQuantizer pq,
                                      std::optional<PartitionRange> range, bool with_codes) {
  auto steps = partition_steps(centroids, distance_type, vector_column, range);
  // The residual step is given the id column, so it follows the assignment. For Cosine it comes
  // after normalisation too. Dot and Hamming get no residual step.
  if (distance_type == DistanceType::L2 || distance_type == DistanceType::Cosine)
    steps.push_back(residual::new_residual_transform(centroids, kPartIdColumn, vector_column));
  // Pushed last, so the codes are made after the residual step has run. Without with_codes the
  // chain ends earlier and the quantizer goes unused.
  if (with_codes) steps.push_back(pq::transform::pq_transformer_new(std::move(pq), vector_column, kPqCodeColumn));
  return IvfTransformer(std::move(steps), std::move(centroids), distance_type);
}

IvfTransformer new_ivf_transformer(std::shared_ptr<const col::FixedSizeListArray> centroids, DistanceType distance_type,
                                   std::string_view vector_column, Quantizer quantizer,
                                   std::optional<PartitionRange> range) {
  // Any kind other than a product quantizer falls through to the flat chain, which adds no step
  // for that quantizer.
  if (auto* pq = std::get_if<ProductQuantizer>(&quantizer.value()))
    return new_pq_ivf_transformer(std::move(centroids), distance_type, vector_column, *pq, range, false);
  return new_flat_ivf_transformer(std::move(centroids), distance_type, vector_column, range);
}

Result<pv::json::Value> quantizer_metadata(const Quantizer& quantizer,
                                           const std::optional<pq::QuantizationMetadata>& args) {
  return std::visit(
      [&](const auto& q) -> Result<pv::json::Value> {
        using Q = std::decay_t<decltype(q)>;
        // The branch is chosen at compile time, so each metadata function is only compiled against
        // its own quantizer type.
        if constexpr (std::is_same_v<Q, FlatQuantizer>) {
          return flat::index::flat_quantizer_metadata_json(q, args);
        } else if constexpr (std::is_same_v<Q, FlatBinQuantizer>) {
          return flat::index::flat_bin_quantizer_metadata_json(q, args);
        } else if constexpr (std::is_same_v<Q, ProductQuantizer>) {
          return pq::product_quantizer_metadata_json(q, args);
        } else {
          // Takes whichever kind the tests above leave over, so a kind added to the variant needs
          // its own branch before this one. The args have no effect here.
          return sq::scalar_quantizer_metadata_json(q);
        }
      },
      quantizer.value());
}

}  // namespace vexil_index::vector::ivf
