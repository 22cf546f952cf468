// Re-batching of record-batch streams for the write paths and the index
// code. None of the streams reads further ahead than the batch being built
// needs; errors are items and never end a stream.
#pragma once

#include <cstdint>
#include <memory>

#include "pv/query/stream.h"
#include "vexil_query/utils.h"

namespace vexil_query::chunker {

using ChunkStream = utils::EngineStream<pv::query::Chunk>;
using BatchStream = utils::EngineStream<pv::columnar::RecordBatch>;

// Chunks of exactly `rows_per_chunk` rows (the last may hold fewer), as
// slices of the input batches; nothing is copied. A target of 0 ends at once.
std::unique_ptr<ChunkStream> rechunk_batch_stream(pv::query::SendableRecordBatchStream input, uint64_t rows_per_chunk);

// The same chunks, each concatenated into one batch. Errors leave as
// query-engine execution errors carrying the engine error's text.
pv::query::SendableRecordBatchStream rechunk_and_concat_stream(pv::query::SendableRecordBatchStream input,
                                                               uint64_t rows_per_batch);

// Input batches cut so that no output batch crosses a multiple of
// `max_rows` (at least 1) in the running row count; batches are never joined.
std::unique_ptr<BatchStream> split_batch_stream(pv::query::SendableRecordBatchStream input, uint64_t max_rows);

}  // namespace vexil_query::chunker
