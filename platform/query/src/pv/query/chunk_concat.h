// The concatenation of a gathered chunk into one batch, shared by the
// streams that hand out chunks as batches.
#pragma once

#include "pv/query/stream.h"

namespace pv::query {

// One batch of a chunk's rows under `schema`: each column concatenated, or,
// for a schema without columns, a batch counting the chunk's rows.
columnar::Result<RecordBatch> concat_chunk(const SchemaRef& schema, const Chunk& chunk);

}  // namespace pv::query
