/*
 * Takes the row id column out of a batch stream while noting its values in a shared 64-bit bitmap.
 * make_rowid_capture_stream settles the outgoing schema once; each pull on the wrapper then
 * appends one batch's ids and projects the column away. The bitmap is written under the mutex that
 * sits beside it, and it covers the whole input only once the stream has been drained.
 */
#include "vexil/dataset/utils/capture.h"

#include <fmt/format.h>

#include <mutex>

#include "pv/columnar/array.h"

namespace vexil::dataset::utils {

namespace col = pv::columnar;
namespace q = pv::query;
using vexil_core::Error;

vexil_core::Result<void> append_ascending(Roaring64Map& ids, std::span<const uint64_t> values) {
  if (values.empty()) return {};
  // With 3 and 7 held, the values 7, 9 fail here and add nothing, while 8, 9, 9 add 8 and 9 and
  // then fail in the loop at index 2.
  if (!ids.isEmpty() && ids.maximum() >= values[0]) {
    return pv::Err(Error::execution("integers are ordered up to the 0th element"));
  }
  ids.add(values[0]);
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] <= values[i - 1]) {
      return pv::Err(Error::execution(fmt::format("integers are ordered up to the {}th element", i)));
    }
    ids.add(values[i]);
  }
  return {};
}

namespace {

std::optional<size_t> rowid_index(const col::Schema& schema) {
  for (size_t i = 0; i < schema.fields().size(); ++i)
    if (schema.fields()[i]->name() == "_rowid") return i;
  return std::nullopt;
}

std::vector<size_t> all_but(size_t n, size_t skip) {
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i)
    if (i != skip) out.push_back(i);
  return out;
}

class RowIdRecordingStream final : public q::RecordBatchStream {
 public:
  RowIdRecordingStream(CapturedRowIdsPtr captured, q::SendableRecordBatchStream input, col::SchemaRef schema)
      : captured_(std::move(captured)), input_(std::move(input)), schema_(std::move(schema)) {}

  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    if (!item) co_return std::nullopt;
    // Taken after the await, so the mutex is not held while the task is suspended on its input; it
    // then covers the whole of record.
    std::unique_lock lock(captured_->mu);
    if (!*item) co_return std::move(item);
    co_return record(std::move(*item).value());
  }

 private:
  Item record(col::RecordBatch batch) {
    // Looked up in the batch's own schema, so the column is found even where a batch places it
    // elsewhere than the stream's schema does.
    auto idx = rowid_index(*batch.schema());
    if (!idx) return pv::Err(q::QueryError::execution("Received a batch without row ids"));
    const col::Array& column = *batch.column(*idx);
    const auto* ids = col::as_primitive<col::UInt64Type>(column);
    if (!ids) {
      return pv::Err(
          q::QueryError::execution(fmt::format("Row ids had an unexpected type: {}", column.type().to_string())));
    }
    // The bitmap still holds the ids of earlier batches, so a batch that rises within itself but
    // starts too low fails as well.
    auto appended = append_ascending(captured_->ids, ids->values());
    if (!appended) {
      return pv::Err(q::QueryError::execution("Row ids did not arrive in sorted order: " + appended.error().message()));
    }
    auto projected = batch.project(all_but(batch.num_columns(), *idx));
    if (!projected) return pv::Err(q::QueryError::arrow(projected.error()));
    return std::move(projected).value();
  }

  CapturedRowIdsPtr captured_;
  q::SendableRecordBatchStream input_;
  col::SchemaRef schema_;
};

}  // namespace

vexil_core::Result<q::SendableRecordBatchStream> make_rowid_capture_stream(CapturedRowIdsPtr captured,
                                                                           q::SendableRecordBatchStream input) {
  col::SchemaRef in = input->schema();
  auto idx = rowid_index(*in);
  if (!idx) return pv::Err(Error::internal("Received a batch without row ids"));
  auto out = in->project(all_but(in->fields().size(), *idx));
  if (!out) return pv::Err(vexil_core::error_from_arrow_error(out.error()));
  q::SendableRecordBatchStream s = std::make_unique<RowIdRecordingStream>(
      std::move(captured), std::move(input), std::make_shared<const col::Schema>(std::move(out).value()));
  return s;
}

}  // namespace vexil::dataset::utils
