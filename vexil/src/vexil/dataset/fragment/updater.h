// Adding a data file to a fragment: the fragment's live rows are read batch
// by batch, the caller hands back a batch of new or replaced columns for
// each, and the updater writes them, with a filler row at every deleted
// physical row, into one new data file appended to the fragment's file list.
// The new file so has one row per physical row and lines up with the older
// files; the deletion file stays valid unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// (file schema, final schema): the fields of the new data file with their
// ids, and the dataset's schema after the change.
using UpdaterSchemas = std::pair<Schema, Schema>;

// The dataset schema with the fields of `columns` merged in and numbered
// above every id the version has used (in its schema and in any data file
// of any fragment), and the fields of `columns` as they stand in it:
// (file schema, final schema). A field of `columns` that the merge lacks
// is a Schema error "Field {} not found".
Result<UpdaterSchemas> schemas_with_columns(const Schema& dataset_schema, const Manifest& manifest,
                                            const col::Schema& columns);

// Puts a filler row at each deleted physical row of the fragment that falls
// among a replacement batch's rows. The filler copies the batch's first
// row; those rows stay deleted and are never read. A null filler row would
// put nulls into a column that may not hold them and leave a corrupt data
// file in the fragment, so a copy of a real row is written instead.
class DeletedRowFiller {
 public:
  // `deleted_offsets` ascending. `legacy_batch_size`: the rows of each
  // batch of the fragment's first-format files, when it has them.
  DeletedRowFiller(std::optional<uint32_t> legacy_batch_size, std::vector<uint32_t> deleted_offsets);

  // The batch widened to the physical rows it covers from `next_row_offset`
  // on. A batch without rows while a deleted row is due is NotSupported;
  // with first-format files, a widened batch of another size than theirs
  // while deleted rows remain is Internal.
  Result<col::RecordBatch> fill_batch(col::RecordBatch batch);
  // Whether deleted offsets remain that no batch has taken. Offsets are
  // counted, not whether the sequence was ever asked for: a fragment
  // without deleted rows never has rows missing, even when its reads end
  // before any batch was widened.
  bool has_untaken_offsets() const { return pending_deleted_ || cursor_ < deleted_offsets_.size(); }
  uint32_t next_row_offset() const { return next_row_offset_; }

 private:
  std::optional<uint32_t> next_deleted();

  std::optional<uint32_t> legacy_batch_size_;
  std::optional<uint32_t> pending_deleted_;
  std::vector<uint32_t> deleted_offsets_;
  size_t cursor_ = 0;
  bool offsets_present_ = true;
  uint32_t next_row_offset_ = 0;
};

// Adds one data file to one fragment: `read_next_batch`, then one
// `write_replacement` for each batch it returns, until it returns nothing;
// then `finish_fragment` once.
class FragmentUpdater {
 public:
  FragmentUpdater(FragmentUpdater&&) = default;
  FragmentUpdater& operator=(FragmentUpdater&&) = default;

  // The next batch of the fragment's live rows (the read columns, then the
  // row columns asked for); nothing at the end. Deleted rows that no batch
  // covered fail at the end with NotSupported.
  Task<Result<std::optional<col::RecordBatch>>> read_next_batch();
  // The number of batches written so far.
  uint64_t batch_index() const { return batch_index_; }
  // The new columns of the batch read last, as many rows as it has.
  Task<Status> write_replacement(col::RecordBatch batch);
  Task<Status> write_new_batch(col::RecordBatch batch) { return write_replacement(std::move(batch)); }
  // The fragment with the new data file after its others; unchanged when
  // nothing was written (no file is made then).
  Task<Result<Fragment>> finish_fragment();

 private:
  friend Task<Result<FragmentUpdater>> open_updater(FileFragment fragment,
                                                    std::optional<std::vector<std::string>> columns,
                                                    std::optional<UpdaterSchemas> schemas,
                                                    std::optional<uint32_t> batch_size);
  FragmentUpdater(FileFragment fragment, std::shared_ptr<const FragmentReader> reader, PendingBatchStream input,
                  DeletedRowFiller filler, std::optional<UpdaterSchemas> schemas);

  FileFragment fragment_;
  std::shared_ptr<const FragmentReader> reader_;
  PendingBatchStream input_;
  std::optional<col::RecordBatch> last_input_;
  write::FragmentFileWriterPtr writer_;
  std::optional<Schema> file_schema_;
  std::optional<Schema> final_schema_;
  bool finished_ = false;
  uint64_t batch_index_ = 0;
  DeletedRowFiller filler_;
};

// The updater of `fragment`, reading `columns` of the dataset's schema
// (absent: all of them; "_rowid" and "_rowaddr" ask for the row columns; no
// column at all reads the row addresses). `schemas` absent: inferred from
// the first replacement. Reads come in the batches of the fragment's
// first-format files, else of `batch_size`, else of VEXIL_DEFAULT_BATCH_SIZE,
// else of 1024 rows.
Task<Result<FragmentUpdater>> open_updater(FileFragment fragment, std::optional<std::vector<std::string>> columns,
                                           std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size);

// One fragment through an updater, each new batch computed by `mapper`
// from the batch read. With `checkpoints`, a finished fragment the store
// holds is returned as it is (not read), a batch it holds is taken instead
// of the mapper's, and computed batches and the finished fragment are saved.
Task<Result<Fragment>> map_fragment_columns(FileFragment fragment, std::optional<std::vector<std::string>> columns,
                                            std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                            BatchMapper mapper, UpdateCheckpointStorePtr checkpoints = nullptr);

// `map_fragment_columns` over fragments in order, lazily: each `next` runs
// the next fragment and gives its result (its error included); nothing
// after the last.
class FragmentUpdateStream {
 public:
  FragmentUpdateStream(std::vector<FileFragment> fragments, std::optional<std::vector<std::string>> columns,
                       std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size, BatchMapper mapper,
                       UpdateCheckpointStorePtr checkpoints);
  Task<std::optional<Result<Fragment>>> next();

 private:
  std::vector<FileFragment> fragments_;
  size_t next_ = 0;
  std::optional<std::vector<std::string>> columns_;
  std::optional<UpdaterSchemas> schemas_;
  std::optional<uint32_t> batch_size_;
  BatchMapper mapper_;
  UpdateCheckpointStorePtr checkpoints_;
};

FragmentUpdateStream update_fragments(std::vector<FileFragment> fragments,
                                      std::optional<std::vector<std::string>> columns,
                                      std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                      BatchMapper mapper, UpdateCheckpointStorePtr checkpoints);

}  // namespace vexil::dataset::fragment
