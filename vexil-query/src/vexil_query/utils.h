// Streams on the engine side: engine-result streams over the query engine's
// streams, and synchronous batch readers turned into streams.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pv/columnar/record_batch.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil_query::utils {

// A stream whose items are engine results; an error item does not end it.
template <class T>
class EngineStream {
 public:
  using Item = vexil_core::Result<T>;
  virtual ~EngineStream() = default;
  // The next item, or nothing at the end.
  virtual pv::runtime::Task<std::optional<Item>> next() = 0;
  virtual pv::query::SizeHint size_hint() const { return {0, std::nullopt}; }
};

namespace detail {

// Passes the items of a query-engine stream on, its errors converted into
// engine errors.
template <class T>
class ConvertedStream final : public EngineStream<T> {
 public:
  using Item = typename EngineStream<T>::Item;
  explicit ConvertedStream(std::unique_ptr<pv::query::ItemStream<T>> input) : input_(std::move(input)) {}
  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    if (!item) co_return std::nullopt;
    if (!item->has_value())
      co_return std::optional<Item>(pv::Err(vexil_core::error_from_query_engine_error(std::move(item->error()))));
    co_return std::optional<Item>(std::move(item->value()));
  }
  pv::query::SizeHint size_hint() const override { return input_->size_hint(); }

 private:
  std::unique_ptr<pv::query::ItemStream<T>> input_;
};

}  // namespace detail

template <class T>
std::unique_ptr<EngineStream<T>> engine_stream(std::unique_ptr<pv::query::ItemStream<T>> input) {
  return std::make_unique<detail::ConvertedStream<T>>(std::move(input));
}

// A record-batch stream whose error items are replaced by `map(error)`.
pv::query::SendableRecordBatchStream map_stream_errors(pv::query::SendableRecordBatchStream input,
                                                       std::function<pv::query::QueryError(pv::query::QueryError)> map);

// A reader as a stream: each read is one call on the blocking pool, made only
// when the consumer asks; reader errors are Arrow-error items; after the
// reader is exhausted it is dropped and the stream keeps answering end.
using pv::query::background_batch_stream;

// What `inspect_first_batch` found.
struct FirstBatch {
  std::optional<pv::columnar::RecordBatch> batch;  // nothing: the stream was empty
  pv::query::SendableRecordBatchStream stream;     // the rest of the stream
  vexil_core::datatypes::Schema schema;            // with field ids, dictionaries from the batch
  pv::columnar::SchemaRef arrow_schema;
};

// Reads the stream's first item: derives the engine schema from the stream's
// schema and loads its dictionaries from the first batch. An error item, a
// schema that does not convert, or a first batch lacking one of the schema's
// columns fails the step (the stream is dropped).
pv::runtime::Task<vexil_core::Result<FirstBatch>> inspect_first_batch(pv::query::SendableRecordBatchStream stream);

// The reader as a stream (its first batch read ahead and handed out first)
// with its engine schema: field ids assigned, dictionaries loaded from the
// first batch, validated. The first read runs in a task spawned on the
// caller's executor.
pv::runtime::Task<vexil_core::Result<std::pair<pv::query::SendableRecordBatchStream, vexil_core::datatypes::Schema>>>
stream_and_schema_from_reader(std::unique_ptr<pv::columnar::RecordBatchReader> reader);

}  // namespace vexil_query::utils

namespace vexil_query::utils {

// The stream's engine schema with the dictionary values of its first
// batch, that batch (nothing for an empty stream) and the rest of the
// stream. The first batch has been taken from the stream: the caller
// handles it before the rest.
struct PeekedStream {
  vexil_core::datatypes::Schema schema;
  std::optional<pv::columnar::RecordBatch> first;
  pv::query::SendableRecordBatchStream stream;
};
pv::runtime::Task<vexil_core::Result<PeekedStream>> peek_stream_schema(pv::query::SendableRecordBatchStream stream);

}  // namespace vexil_query::utils
