#include "vexil/index/vector/utils.h"

#include <fmt/format.h>

#include <numeric>

#include "vexil/dataset/count.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/index/vector/columns.h"

namespace vexil::index::vector::utils {

namespace col = pv::columnar;
namespace dt = vexil_core::datatypes;
using vexil_core::Error;

pv::runtime::Task<vexil_core::Result<std::shared_ptr<const col::FixedSizeListArray>>> sample_training_vectors(
    dataset::DatasetPtr dataset, std::string column, uint64_t sample_size) {
  auto count = co_await dataset::count_rows_unfiltered(dataset);
  if (!count) co_return pv::Err(std::move(count).error());
  auto projected = dt::schema::schema_project_strings(dataset->schema(), {column}, true);
  if (!projected) co_return pv::Err(std::move(projected).error());
  vexil_core::Result<col::RecordBatch> batch = col::RecordBatch{};
  if (count.value() > sample_size) {
    batch = co_await dataset::sample_rows(dataset, sample_size, std::move(projected).value());
  } else {
    // Every live row, in scan order: fragments in manifest order, rows in
    // offset order.
    std::vector<uint64_t> all(count.value());
    std::iota(all.begin(), all.end(), uint64_t{0});
    batch = co_await dataset::dataset_take(dataset, std::move(all),
                                           dataset::take::ProjectionSpec::schema(std::move(projected).value()));
  }
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto array = column_at_path(batch.value(), column);
  if (!array) {
    co_return pv::Err(Error::index(fmt::format("Sample training data: column {} does not exist in return", column)));
  }
  auto fsl = col::downcast<col::FixedSizeListArray>(array);
  if (!fsl) {
    co_return pv::Err(Error::index(
        fmt::format("Sample training data: column {} is not a vector type: {}", column, array->type().to_string())));
  }
  co_return fsl;
}

}  // namespace vexil::index::vector::utils
