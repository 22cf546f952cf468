// Columns of the blob storage class live in a side dataset under "_blobs":
// a write stream is split into its default-class and blob-class columns.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil::dataset::blob {

inline constexpr std::string_view kBlobsDir = "_blobs";

// A stream of engine results; an error item does not end it.
class BatchResultStream {
 public:
  virtual ~BatchResultStream() = default;
  virtual pv::columnar::SchemaRef schema() const = 0;
  virtual pv::runtime::Task<std::optional<vexil_core::Result<pv::columnar::RecordBatch>>> next() = 0;
};
using BatchResultStreamPtr = std::unique_ptr<BatchResultStream>;

// A query-engine stream, its errors turned into engine errors.
BatchResultStreamPtr from_query_stream(pv::query::SendableRecordBatchStream input);
// Batches (or errors) held in memory.
BatchResultStreamPtr from_items(pv::columnar::SchemaRef schema,
                                std::vector<vexil_core::Result<pv::columnar::RecordBatch>> items);

// The default-class columns, and the blob-class columns when the schema has
// any. The schema's top-level fields describe the stream's columns in
// order. Both halves see every item; the caller must pull both (a half that
// is one item ahead waits for the other). An error reaches one half as it
// is and the other as a copy with the same text.
std::pair<BatchResultStreamPtr, BatchResultStreamPtr> split_blob_stream(BatchResultStreamPtr input,
                                                                        const vexil_core::datatypes::Schema& schema);

}  // namespace vexil::dataset::blob
