/*
 * Adapts the query engine's batch streams, turning their errors and Arrow schemas into this
 * engine's own. inspect_first_batch is the shared core: it takes one item off a stream, because
 * dictionary values are loaded from data, and returns that batch beside the rest.
 * stream_and_schema_from_reader runs it in a spawned task, validates the schema and puts the batch
 * back in front; peek_stream_schema awaits it directly and leaves the batch to its caller.
 */
#include "vexil_query/utils.h"

#include <boost/asio/this_coro.hpp>

#include <optional>

#include "pv/runtime/task_set.h"

namespace vexil_query::utils {

namespace q = pv::query;
namespace ds = vexil_core::datatypes::schema;

namespace {

class MapErrorsStream final : public q::RecordBatchStream {
 public:
  MapErrorsStream(q::SendableRecordBatchStream input, std::function<q::QueryError(q::QueryError)> map)
      : input_(std::move(input)), map_(std::move(map)) {}
  q::SchemaRef schema() const override { return input_->schema(); }
  q::SizeHint size_hint() const override { return input_->size_hint(); }
  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    // Only an error item goes through map_. Batches and the end pass unchanged, and nothing is
    // closed here, so a consumer may read on after an error.
    if (item && !item->has_value()) co_return std::optional<Item>(pv::Err(map_(std::move(item->error()))));
    co_return item;
  }

 private:
  q::SendableRecordBatchStream input_;
  std::function<q::QueryError(q::QueryError)> map_;
};

}  // namespace

q::SendableRecordBatchStream map_stream_errors(q::SendableRecordBatchStream input,
                                               std::function<q::QueryError(q::QueryError)> map) {
  return std::make_unique<MapErrorsStream>(std::move(input), std::move(map));
}

pv::runtime::Task<vexil_core::Result<FirstBatch>> inspect_first_batch(q::SendableRecordBatchStream stream) {
  auto arrow_schema = stream->schema();
  auto schema = ds::schema_from_arrow_schema(*arrow_schema);
  if (!schema) co_return pv::Err(std::move(schema.error()));
  auto first = co_await stream->next();
  std::optional<pv::columnar::RecordBatch> batch;
  // An empty stream is no failure: the result then has no batch, and no dictionary values are
  // loaded into the schema.
  if (first) {
    if (!first->has_value()) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(first->error())));
    batch = std::move(first->value());
    auto loaded = ds::schema_set_dictionaries_from_batch(*schema, *batch);
    if (!loaded) co_return pv::Err(std::move(loaded.error()));
  }
  co_return FirstBatch{std::move(batch), std::move(stream), std::move(schema.value()), std::move(arrow_schema)};
}

pv::runtime::Task<vexil_core::Result<std::pair<q::SendableRecordBatchStream, vexil_core::datatypes::Schema>>>
stream_and_schema_from_reader(std::unique_ptr<pv::columnar::RecordBatchReader> reader) {
  auto stream = background_batch_stream(std::move(reader));
  // The first batch and the schema work run in a task of their own on the
  // caller's executor; this task only waits for it. A task that ends
  // without a result is reported as its failed join.
  auto ex = co_await boost::asio::this_coro::executor;
  auto inspecting = pv::runtime::spawn_joinable(ex, inspect_first_batch(std::move(stream)));
  auto joined = co_await inspecting.join();
  if (!joined.has_value()) co_return pv::Err(vexil_core::error_from_join_error(joined.error()));
  // Two results are nested here: the outer one tells whether the task finished, the inner one
  // whether the inspection succeeded.
  auto& inspected = joined.value();
  if (!inspected) co_return pv::Err(std::move(inspected.error()));
  FirstBatch found = std::move(inspected.value());
  // Validation comes after the dictionaries are loaded, so it sees the schema in its final form.
  auto valid = ds::schema_validate(found.schema);
  if (!valid) co_return pv::Err(std::move(valid.error()));
  // Stays empty for an empty stream, so that no batch is put in front of it.
  std::optional<q::QResult<pv::columnar::RecordBatch>> first;
  if (found.batch) first.emplace(std::move(*found.batch));
  auto out = q::prepend_item(std::move(first), std::move(found.stream));
  co_return std::pair{std::move(out), std::move(found.schema)};
}

}  // namespace vexil_query::utils

namespace vexil_query::utils {

// Unlike stream_and_schema_from_reader, this neither validates the schema nor puts the first batch
// back.
pv::runtime::Task<vexil_core::Result<PeekedStream>> peek_stream_schema(q::SendableRecordBatchStream stream) {
  auto found = co_await inspect_first_batch(std::move(stream));
  if (!found) co_return pv::Err(std::move(found.error()));
  FirstBatch& f = found.value();
  co_return PeekedStream{std::move(f.schema), std::move(f.batch), std::move(f.stream)};
}

}  // namespace vexil_query::utils
