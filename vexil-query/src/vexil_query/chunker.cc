/*
 * Adapts the query engine's re-batching streams to this library's stream type and, for callers
 * that need whole batches, joins the slices of each chunk. The concatenating stream pulls one
 * chunk from the gathering stream per call, so at most one chunk is in hand at a time. Its output
 * is an engine stream again, which is why errors are converted back on the way out.
 */
#include "vexil_query/chunker.h"

#include "pv/query/chunk_concat.h"

namespace vexil_query::chunker {

namespace q = pv::query;

std::unique_ptr<ChunkStream> rechunk_batch_stream(q::SendableRecordBatchStream input, uint64_t rows_per_chunk) {
  return utils::engine_stream(q::rechunk_batch_stream(std::move(input), rows_per_chunk));
}

namespace {

// Chunks of the gathering stream concatenated into one batch each. Errors
// leave through the query-engine interface: an input error after crossing
// into the engine and back, a failed concatenation as the engine's Arrow
// error.
class ConcatChunks final : public q::RecordBatchStream {
 public:
  // The schema is read before the input is moved away; this holds because schema_ is declared
  // before chunks_, and members initialise in declaration order.
  ConcatChunks(q::SendableRecordBatchStream input, uint64_t rows)
      : schema_(input->schema()), chunks_(chunker::rechunk_batch_stream(std::move(input), rows)) {}
  q::SchemaRef schema() const override { return schema_; }
  // Every chunk gives exactly one item, a batch or an error, so the inner hint fits unchanged.
  q::SizeHint size_hint() const override { return chunks_->size_hint(); }
  pv::runtime::Task<std::optional<Item>> next() override {
    auto chunk = co_await chunks_->next();
    if (!chunk) co_return std::nullopt;
    if (!chunk->has_value())
      co_return std::optional<Item>(pv::Err(vexil_core::error_into_query_engine_error(std::move(chunk->error()))));
    auto out = q::concat_chunk(schema_, chunk->value());
    if (!out.has_value()) {
      co_return std::optional<Item>(
          pv::Err(vexil_core::error_into_query_engine_error(vexil_core::error_from_arrow_error(out.error()))));
    }
    co_return std::optional<Item>(std::move(out.value()));
  }

 private:
  q::SchemaRef schema_;
  std::unique_ptr<ChunkStream> chunks_;
};

}  // namespace

q::SendableRecordBatchStream rechunk_and_concat_stream(q::SendableRecordBatchStream input, uint64_t rows_per_batch) {
  return std::make_unique<ConcatChunks>(std::move(input), rows_per_batch);
}

std::unique_ptr<BatchStream> split_batch_stream(q::SendableRecordBatchStream input, uint64_t max_rows) {
  std::unique_ptr<q::ItemStream<q::RecordBatch>> in = q::split_batch_stream(std::move(input), max_rows);
  return utils::engine_stream(std::move(in));
}

}  // namespace vexil_query::chunker
