// Adding a data file to a fragment: every physical row of the fragment is
// read (deleted rows included, so the new file lines up with the old ones),
// the caller turns each batch into the new columns, and the batches are
// written into one new data file appended to the fragment's file list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/write/file_writer.h"

namespace vexil::dataset::fragment {

inline constexpr uint32_t kDefaultUpdaterBatchSize = 1024;

// Turns a batch of the read columns into a batch of the new columns, with
// as many rows.
using BatchMapper = std::function<Result<col::RecordBatch>(const col::RecordBatch&)>;

// Where a column computation that may be interrupted keeps what it has
// done: computed batches by (fragment, batch number) and finished
// fragments, so that a later run of the same computation over the same
// fragments resumes. Used from one task at a time.
struct BatchKey {
  uint32_t fragment_id = 0;  // the fragment id's low 32 bits
  uint64_t batch_index = 0;  // the batch's number within the fragment's reads
  friend auto operator<=>(const BatchKey&, const BatchKey&) = default;
};

class UpdateCheckpointStore {
 public:
  virtual ~UpdateCheckpointStore() = default;
  virtual Result<std::optional<col::RecordBatch>> load_batch(const BatchKey& key) = 0;
  virtual Status save_batch(const BatchKey& key, col::RecordBatch batch) = 0;
  virtual Result<std::optional<Fragment>> load_fragment(uint32_t fragment_id) = 0;
  virtual Status save_fragment(const Fragment& fragment) = 0;
};
using UpdateCheckpointStorePtr = std::shared_ptr<UpdateCheckpointStore>;

// The fragment with one more data file holding `new_columns` (a schema with
// field ids), each row computed by `mapper` from the same physical row's
// `read_columns` (none: only the row count is read). A mapper batch of
// another row count, or of other columns than `new_columns`, fails the
// fragment; the file written so far stays unreferenced. With `checkpoints`,
// a batch the store holds is taken from it instead of the mapper, and each
// computed batch is saved there.
Task<Result<Fragment>> map_fragment_columns(FileFragment fragment, Schema read_columns, Schema new_columns,
                                            std::optional<uint32_t> batch_size, BatchMapper mapper,
                                            UpdateCheckpointStorePtr checkpoints = nullptr);

// `map_fragment_columns` over each fragment in order, one after another.
// With `checkpoints`, a fragment the store holds is taken as it is (not
// read), and each finished fragment is saved. The first error ends the run.
Task<Result<std::vector<Fragment>>> update_fragments(std::vector<FileFragment> fragments, Schema read_columns,
                                                     Schema new_columns, std::optional<uint32_t> batch_size,
                                                     BatchMapper mapper, UpdateCheckpointStorePtr checkpoints);

// The fragment with one more data file holding `values` for its live rows,
// in physical order. Each deleted row gets a copy of a live row's values,
// never nulls, so the file keeps the column's nullability. `values` must
// have exactly one row per live row.
Task<Result<Fragment>> write_fragment_values(FileFragment fragment, Schema new_columns, col::RecordBatch values,
                                             std::optional<uint32_t> batch_size);

}  // namespace vexil::dataset::fragment
