#include "vexil_index/vector/flat/distance.h"

#include <fmt/format.h>

#include "pv/columnar/types.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_linalg/arrow/batch.h"

namespace vexil_index::vector::flat {

namespace {

constexpr std::string_view kDistanceColumn = "_distance";
constexpr std::string_view kTarget = "vexil_index::vector::flat";

struct Prepared {
  col::RecordBatch batch;
  std::shared_ptr<col::FixedSizeListArray> vectors;
};

// Drops an earlier distance and gives the vectors the validity of the rows:
// null where the vector itself or the row id is null. A null vector keeps
// its nulls: the values under it are no vector, and a distance measured
// from them would rank a row without a vector among the nearest.
Result<Prepared> prepare(const std::string& column, const col::RecordBatch& input) {
  col::RecordBatch batch = input;
  if (batch.schema()->index_of(kDistanceColumn)) {
    batch = VEXIL_TRY_ARROW(vexil_arrow::record_batch_drop_column(batch, kDistanceColumn));
  }
  auto array = batch.column_by_name(column);
  if (!array) return pv::Err(Error::schema(fmt::format("column {} does not exist in dataset", column)));
  if (array->type().id() != col::TypeId::FixedSizeList) {
    return pv::Err(Error::schema(fmt::format("column {} is not a vector: expected a fixed-size list, got {}", column,
                                             array->type().to_string())));
  }
  std::optional<col::NullBuffer> nulls = array->nulls();
  if (auto row_ids = batch.column_by_name(kRowIdColumn)) {
    nulls = col::NullBuffer::union_(nulls, row_ids->nulls());
  }
  auto data = array->data().with_nulls_unchecked(std::move(nulls));
  auto vectors = std::make_shared<col::FixedSizeListArray>(std::move(data));
  return Prepared{std::move(batch), std::move(vectors)};
}

Result<col::RecordBatch> measure(const col::Array& query, DistanceType distance_type, const Prepared& p) {
  auto kernel = vexil_linalg::distance::batch_function(distance_type);
  auto distances = VEXIL_TRY_ARROW(kernel(query, *p.vectors));
  auto field = std::make_shared<col::Field>(std::string(kDistanceColumn), col::DataType::float32(), true);
  auto out = vexil_arrow::record_batch_try_with_column(p.batch, field, distances);
  if (!out.has_value()) {
    return pv::Err(Error::execution(fmt::format("Failed to adding distance column: {}", out.error().display())));
  }
  return std::move(out).value();
}

}  // namespace

Result<col::RecordBatch> compute_distance_now(const col::Array& query, DistanceType distance_type,
                                              const std::string& column, const col::RecordBatch& batch) {
  auto prepared = PV_TRY(prepare(column, batch));
  return measure(query, distance_type, prepared);
}

pv::runtime::Task<Result<col::RecordBatch>> compute_distance(col::ArrayRef query, DistanceType distance_type,
                                                             std::string column, col::RecordBatch batch) {
  // The span is entered for each step of the operation: the preparation
  // here, the measuring on the blocking thread and the hand-back after it.
  // No guard is held across the wait.
  const auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "compute_distance");
  auto prepared = span.in_scope([&] { return prepare(column, batch); });
  if (!prepared.has_value()) co_return pv::Err(std::move(prepared).error());
  auto job = [query = std::move(query), distance_type, p = std::move(prepared).value(), span]() {
    return span.in_scope([&] { return measure(*query, distance_type, p); });
  };
  auto done = co_await pv::runtime::spawn_blocking(std::move(job));
  const auto entered = span.enter();
  if (!done.has_value()) co_return pv::Err(vexil_core::error_from_join_error(done.error()));
  co_return std::move(done).value();
}

}  // namespace vexil_index::vector::flat
