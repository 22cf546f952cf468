#include "vexil_query/chunker.h"

namespace vexil_query::chunker {

namespace q = pv::query;

std::unique_ptr<ChunkStream> rechunk_batch_stream(q::SendableRecordBatchStream input, uint64_t rows_per_chunk) {
  return utils::engine_stream(q::rechunk_batch_stream(std::move(input), rows_per_chunk));
}

q::SendableRecordBatchStream rechunk_and_concat_stream(q::SendableRecordBatchStream input, uint64_t rows_per_batch) {
  // Errors cross the engine boundary twice: in as engine errors, then out
  // again through the query-engine interface of this stream.
  auto through_engine = [](q::QueryError e) {
    return vexil_core::error_into_query_engine_error(vexil_core::error_from_query_engine_error(std::move(e)));
  };
  return utils::map_stream_errors(q::rechunk_and_concat_stream(std::move(input), rows_per_batch),
                                  std::move(through_engine));
}

std::unique_ptr<BatchStream> split_batch_stream(q::SendableRecordBatchStream input, uint64_t max_rows) {
  std::unique_ptr<q::ItemStream<q::RecordBatch>> in = q::split_batch_stream(std::move(input), max_rows);
  return utils::engine_stream(std::move(in));
}

}  // namespace vexil_query::chunker
