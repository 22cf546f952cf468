#include "vexil/index/vector/utils.h"

#include <fmt/format.h>

#include "pv/base/float_format.h"


#include "vexil/dataset/count.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/index/vector/columns.h"

namespace vexil::index::vector::utils {

namespace col = pv::columnar;
namespace dt = vexil_core::datatypes;
using vexil_core::Error;

pv::runtime::Task<vexil_core::Result<std::shared_ptr<const col::FixedSizeListArray>>> sample_training_vectors(
    dataset::DatasetPtr dataset, std::string column, uint64_t sample_size) {
  auto count = co_await dataset::count_rows(dataset, std::nullopt);
  if (!count) co_return pv::Err(std::move(count).error());
  vexil_core::Result<col::RecordBatch> batch = col::RecordBatch{};
  if (count.value() > sample_size) {
    auto projected = dt::schema::schema_project_strings(dataset->schema(), {column}, true);
    if (!projected) co_return pv::Err(std::move(projected).error());
    batch = co_await dataset->sample_rows(sample_size, std::move(projected).value());
  } else {
    // Every live row, in scan order: fragments in manifest order, rows in
    // offset order.
    auto scan = dataset::scanner::scan(*dataset);
    if (auto st = scan.project_str_columns({column}); !st) co_return pv::Err(std::move(st).error());
    // The scan is planned once, by its stream, whose schema the batches
    // are joined under.
    auto stream = co_await scan.try_into_dataset_stream();
    if (!stream) co_return pv::Err(std::move(stream).error());
    auto schema = stream.value()->schema();
    auto batches = co_await dataset::scanner::collect_batches(std::move(stream).value());
    if (!batches) co_return pv::Err(std::move(batches).error());
    auto joined = col::concat_batches(schema, batches.value());
    if (!joined) co_return pv::Err(vexil_core::error_from_arrow_error(joined.error()));
    batch = std::move(joined).value();
  }
  if (!batch) co_return pv::Err(std::move(batch).error());
  // The column by its path, not by its name among the top-level columns
  // alone: a sample's rows hold a vector of a struct column inside that
  // struct, and a look-up of the dotted name alone would fail the training
  // on such a column whenever the dataset holds more rows than the sample.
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

std::string plain_seconds_text(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  const float s = float(ns / 1000000000) + float(ns % 1000000000) / 1e9f;
  return pv::format_f32(s, pv::FloatStyle::Display);
}

std::string seconds_text(std::chrono::nanoseconds elapsed) {
  std::string text = plain_seconds_text(elapsed);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

}  // namespace vexil::index::vector::utils
