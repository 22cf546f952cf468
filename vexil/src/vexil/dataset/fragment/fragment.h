// Reading one fragment of a dataset version: its row counts and deletion
// vector, one reader per data file that holds projected columns (first- or
// second-format), a null reader for projected columns no file holds, and
// the fragment reader that joins the files' batches side by side, adds the
// `_rowid` / `_rowaddr` columns and drops deleted rows.
//
// Every read is a stream of pending batches: the row count of each batch is
// known when it is pulled, and the read itself runs only when its task is
// awaited, so the caller chooses how many to drive at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/record_batch.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/opened_files.h"
#include "vexil/dataset/rowids/deletions.h"
#include "vexil_core/cache.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_file/reader.h"
#include "vexil_file/v2/reader.h"
#include "vexil_io/object_store.h"
#include "vexil_io/row_range.h"
#include "vexil_io/scheduler.h"
#include "vexil_table/format/table.h"
#include "vexil_table/rowids/rowids.h"
#include "vexil_table/utils/stream.h"

namespace vexil_io::local {
class MappedObjectReader;
}  // namespace vexil_io::local

namespace vexil_encoding::decoder {
class DirectTake;
}

namespace vexil::dataset::scanner {
class Scanner;
}  // namespace vexil::dataset::scanner

namespace vexil::dataset::fragment {

namespace col = pv::columnar;
namespace os = pv::objectstore;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Schema;
using SchemaRef = std::shared_ptr<const Schema>;
using DeletionVector = vexil_core::utils::deletion::DeletionVector;
using DeletionVectorRef = std::shared_ptr<const DeletionVector>;
using RowIdSequence = vexil_table::rowids::RowIdSequence;
using RowIdSequenceRef = std::shared_ptr<const RowIdSequence>;
using vexil_table::format::DataFile;
using vexil_table::format::Fragment;
using vexil_table::format::Manifest;
using PendingBatch = vexil_table::utils::stream::BatchTask;
using PendingBatchStream = vexil_table::utils::stream::BatchTaskStreamPtr;

inline constexpr std::string_view kDataDir = "data";

// A data file of major version 0 and minor below 3 is a first-format file.
bool is_legacy_data_file(const DataFile& file);

// ---------------------------------------------------------------------------
// Per-file readers.

class V1Reader;
class Reader;

class DataFileReader {
 public:
  virtual ~DataFileReader() = default;
  virtual std::string debug() const = 0;
  // Physical rows [start, end) of the file, in pieces of at most
  // `batch_size` rows.
  virtual Result<PendingBatchStream> range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                                 SchemaRef projection) const = 0;
  virtual Result<PendingBatchStream> all_rows_tasks(uint32_t batch_size, SchemaRef projection) const = 0;
  virtual Result<PendingBatchStream> indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                                   SchemaRef projection) const = 0;
  virtual uint32_t row_count() const = 0;
  virtual const SchemaRef& projected_schema() const = 0;
  virtual std::unique_ptr<DataFileReader> boxed_copy() const = 0;
  virtual bool is_v1_file() const = 0;
  // `NotSupported` "legacy function called on v2 file" on other readers.
  virtual Result<const V1Reader*> v1_reader() const;
  virtual const V1Reader* v1_reader_if_any() const { return nullptr; }
  virtual V1Reader* v1_reader_if_any_mut() { return nullptr; }
  // The second-format file reader, or null.
  virtual const Reader* v2_reader_if_any() const { return nullptr; }
};
using DataFileReaderBox = std::unique_ptr<DataFileReader>;

// A first-format data file.
class V1Reader final : public DataFileReader {
 public:
  V1Reader(vexil_file::reader::FileReader reader, SchemaRef projection)
      : reader_(std::move(reader)), projection_(std::move(projection)) {}
  std::string debug() const override;
  // The record in the compact or the multi-line form, as the writer asks.
  void debug_fmt(pv::DebugWriter& w) const;
  Result<PendingBatchStream> range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                         SchemaRef projection) const override;
  Result<PendingBatchStream> all_rows_tasks(uint32_t batch_size, SchemaRef projection) const override;
  Result<PendingBatchStream> indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                           SchemaRef projection) const override;
  uint32_t row_count() const override;
  const SchemaRef& projected_schema() const override { return projection_; }
  std::unique_ptr<DataFileReader> boxed_copy() const override { return std::make_unique<V1Reader>(*this); }
  bool is_v1_file() const override { return true; }
  Result<const V1Reader*> v1_reader() const override { return this; }
  const V1Reader* v1_reader_if_any() const override { return this; }
  V1Reader* v1_reader_if_any_mut() override { return this; }

  const vexil_file::reader::FileReader& file_reader() const { return reader_; }
  // The file's batch boundaries (one more entry than batches).
  const std::vector<int32_t>& batch_offsets() const;
  uint32_t num_batches() const;
  // Rows of batch `b`, 0 past the last batch.
  uint32_t batch_row_count(uint32_t b) const;

 private:
  vexil_file::reader::FileReader reader_;
  SchemaRef projection_;
};

// A second-format data file.
class Reader final : public DataFileReader {
 public:
  // `batch_schema`: the columnar form of `projection` when the caller holds
  // it already; reads of the reader's own projection then take it instead
  // of making it again (null: each read makes it).
  Reader(vexil_file::v2::reader::FileReaderRef reader, SchemaRef projection,
         std::shared_ptr<const vexil_file::v2::reader::FieldColumns> field_id_to_column_idx,
         col::SchemaRef batch_schema = nullptr)
      : reader_(std::move(reader)),
        projection_(std::move(projection)),
        batch_schema_(std::move(batch_schema)),
        field_id_to_column_idx_(std::move(field_id_to_column_idx)),
        take_plan_(std::make_shared<TakePlanSlot>()) {}
  std::string debug() const override;
  Result<PendingBatchStream> range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                         SchemaRef projection) const override;
  Result<PendingBatchStream> all_rows_tasks(uint32_t batch_size, SchemaRef projection) const override;
  Result<PendingBatchStream> indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                           SchemaRef projection) const override;
  uint32_t row_count() const override { return uint32_t(reader_->num_rows()); }
  const SchemaRef& projected_schema() const override { return projection_; }
  std::unique_ptr<DataFileReader> boxed_copy() const override { return std::make_unique<Reader>(*this); }
  bool is_v1_file() const override { return false; }
  const Reader* v2_reader_if_any() const override { return this; }

  const vexil_file::v2::reader::FileReaderRef& file_reader() const { return reader_; }
  const vexil_file::v2::reader::FieldColumns& field_id_to_column_idx() const { return *field_id_to_column_idx_; }
  // The kept set-up of takes of this reader's own projection: null until
  // the first such take, and for files that build theirs per read.
  vexil_file::v2::reader::IndexReadPlanRef take_plan() const;
  // The kept set-up of takes of this reader's own projection, built by the
  // first caller; null for files that build theirs per read.
  vexil_file::v2::reader::IndexReadPlanRef own_take_plan() const;
  // The same by reference, valid while a copy of this reader lives: the
  // set-up never changes once built.
  const vexil_file::v2::reader::IndexReadPlanRef& own_take_plan_ref() const;

 private:
  // Shared by copies of the reader, which read the same file and columns.
  struct TakePlanSlot {
    std::mutex mu;
    // Set, under `mu`, once `plan` is built (or refused) for good.
    std::atomic<bool> ready{false};
    bool tried = false;
    vexil_file::v2::reader::IndexReadPlanRef plan;
  };
  Result<vexil_file::v2::reader::ReaderProjection> file_projection(const SchemaRef& projection) const;
  Result<PendingBatchStream> tasks(const vexil_io::RowRangeSelection& selection, uint32_t batch_size,
                                   const SchemaRef& projection) const;
  vexil_file::v2::reader::FileReaderRef reader_;
  SchemaRef projection_;
  col::SchemaRef batch_schema_;
  std::shared_ptr<const vexil_file::v2::reader::FieldColumns> field_id_to_column_idx_;
  std::shared_ptr<TakePlanSlot> take_plan_;
};

// Columns that no data file of the fragment holds: all nulls, nothing read.
class NullReader final : public DataFileReader {
 public:
  NullReader(SchemaRef schema, uint32_t num_rows) : schema_(std::move(schema)), num_rows_(num_rows) {}
  std::string debug() const override;
  Result<PendingBatchStream> range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                         SchemaRef projection) const override;
  Result<PendingBatchStream> all_rows_tasks(uint32_t batch_size, SchemaRef projection) const override;
  Result<PendingBatchStream> indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                           SchemaRef projection) const override;
  uint32_t row_count() const override { return num_rows_; }
  const SchemaRef& projected_schema() const override { return schema_; }
  std::unique_ptr<DataFileReader> boxed_copy() const override { return std::make_unique<NullReader>(*this); }
  bool is_v1_file() const override { return false; }
  // Beside first-format files the null pieces must line up with theirs:
  // reads are then cut at the files' batch boundaries (`offsets`, one more
  // entry than batches) and a take gives one piece, as those files do.
  void follow_legacy_batches(std::vector<int32_t> offsets) { legacy_offsets_ = std::move(offsets); }

 private:
  SchemaRef schema_;
  uint32_t num_rows_;
  std::vector<int32_t> legacy_offsets_;
};

// The field ids that the readers' schemas hold, children included; fields
// without an id (negative) are left out. A requested field whose id is not
// among them has no data file and is read as nulls.
std::unordered_set<int32_t> covered_field_ids(const std::vector<DataFileReaderBox>& readers);

// A batch of `num_rows` rows whose every column is null.
Result<col::RecordBatch> null_batch_for_schema(const Schema& schema, uint32_t num_rows);
// `count` rows cut into ready pending batches of at most `batch_size` rows.
PendingBatchStream null_batch_tasks(SchemaRef schema, uint64_t count, uint32_t batch_size);

// One piece of a first-format file: rows [start, end) of batch `batch`.
struct LegacyReadItem {
  uint32_t batch = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};
// Starts reading the piece on a runtime task of its own; the pending
// batch's task waits for it.
PendingBatch spawn_legacy_read_task(const vexil_file::reader::FileReader& reader, SchemaRef projection,
                                    LegacyReadItem item);
// The pending batches of the items, each spawned when pulled.
PendingBatchStream box_v1_task_stream(const V1Reader& reader, std::vector<LegacyReadItem> items, SchemaRef projection);

// ---------------------------------------------------------------------------
// The fragment reader.

class FragmentReader {
 public:
  // The first reader being first-format requires all of them to be, with
  // equal batch counts.
  static Result<FragmentReader> create(uint64_t fragment_id, DeletionVectorRef deletion_vector,
                                       RowIdSequenceRef row_id_sequence, std::vector<DataFileReaderBox> readers,
                                       col::SchemaRef output_schema, uint64_t num_rows, uint64_t num_physical_rows);

  FragmentReader(FragmentReader&&) noexcept = default;
  FragmentReader& operator=(FragmentReader&&) noexcept = default;
  FragmentReader(const FragmentReader& o);

  // Append `_rowid` / `_rowaddr` to the output; refused when the output
  // already has a column of that name.
  Status add_row_id_column();
  Status add_row_address_column();
  // Keep deleted rows, with null row columns, instead of dropping them.
  void set_make_deletions_null(bool on) { make_deletions_null_ = on; }
  // Rows the filter above the read drops are dropped with the deleted ones
  // (see `RowFilter`).
  void set_row_filter(std::shared_ptr<const vexil_table::utils::stream::RowFilter> filter) {
    row_filter_ = std::move(filter);
  }

  // Rows [start, end): physical offsets, or with `live_rows` live rows
  // (deleted rows not counted).
  Result<PendingBatchStream> read_row_range(uint32_t start, uint32_t end, uint32_t batch_size, bool live_rows) const;
  Result<PendingBatchStream> read_all_rows(uint32_t batch_size) const;
  // The rows at the given physical offsets.
  Result<PendingBatchStream> read_row_offsets(std::vector<uint32_t> offsets, uint32_t batch_size) const;
  // Physical rows [start, end) as one batch of the output schema.
  Task<Result<col::RecordBatch>> read_range_as_batch(uint32_t start, uint32_t end) const;

  // First-format fragments, batch by batch.
  std::optional<uint32_t> legacy_batch_row_count(uint32_t batch) const;
  Task<Result<col::RecordBatch>> read_legacy_batch(uint32_t batch, Schema projection) const;

  uint64_t fragment_id() const { return fragment_id_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_physical_rows() const { return num_physical_rows_; }
  const col::SchemaRef& output_schema() const { return output_schema_; }
  const std::vector<DataFileReaderBox>& readers() const { return readers_; }
  const DeletionVectorRef& deletion_vector() const { return deletion_vector_; }
  const RowIdSequenceRef& row_id_sequence() const { return row_id_sequence_; }
  bool with_row_id() const { return with_row_id_; }
  bool with_row_address() const { return with_row_address_; }
  bool make_deletions_null() const { return make_deletions_null_; }
  std::string debug() const;

  // What a take copies straight from the mapping of the fragment's one data
  // file reads: the file's direct set-up (kept alive by the file's reader),
  // its mapped bytes, its row count and whether its values are validated.
  struct ResidentFile {
    const vexil_encoding::decoder::DirectTake* direct = nullptr;
    std::span<const uint8_t> bytes;
    // The reader of the mapping `bytes` are, which the file's reader holds.
    const vexil_io::local::MappedObjectReader* mapping = nullptr;
    uint64_t file_rows = 0;
    bool validate = false;
    // Whether the set-up's columns bear the output's names, in its order.
    bool output_named = false;
  };
  // Set by `keep_resident_file` when the rows come out of one mapped second-format
  // file whose takes read the pages directly (deletions aside: live rows only).
  const std::optional<ResidentFile>& resident_file() const { return resident_file_; }
  // Works out `resident_file` once for a reader kept for takes: the file,
  // its set-up and its mapping never change for the reader's life. Adding a
  // row column forgets it.
  void keep_resident_file();

 private:
  FragmentReader() = default;
  enum class PlanKind { Range, All, Indices };
  Result<PendingBatchStream> read_plan(vexil_io::RowRangeSelection selection, uint32_t batch_size, PlanKind kind,
                                       uint32_t start, uint32_t end, std::vector<uint32_t> offsets) const;
  uint32_t addressable_rows() const { return uint32_t(num_physical_rows_); }

  std::vector<DataFileReaderBox> readers_;
  col::SchemaRef output_schema_;
  DeletionVectorRef deletion_vector_;
  RowIdSequenceRef row_id_sequence_;
  uint64_t fragment_id_ = 0;
  uint64_t num_rows_ = 0;
  uint64_t num_physical_rows_ = 0;
  bool with_row_id_ = false;
  bool with_row_address_ = false;
  bool make_deletions_null_ = false;
  std::shared_ptr<const vexil_table::utils::stream::RowFilter> row_filter_;
  std::optional<ResidentFile> resident_file_;
};

// The batches of the same rows from several files, joined side by side.
Result<col::RecordBatch> combine_file_batches(std::vector<col::RecordBatch> batches);

// Drives the pending batches with at most `concurrency` in flight and
// returns them in order; the first error ends the collection.
Task<Result<std::vector<col::RecordBatch>>> collect_pending_batches(PendingBatchStream stream, size_t concurrency);

// ---------------------------------------------------------------------------
// Fragments of a dataset version.

// What a fragment needs of the dataset version it belongs to.
struct FragmentDataset {
  vexil_io::ObjectStorePtr object_store;
  os::Path base;
  std::shared_ptr<const Manifest> manifest;
  vexil_core::cache::FileMetadataCache metadata_cache;
  // The data files this version has opened; null: every open opens.
  OpenedFilesRef opened_files;
  // The handle the fragments were listed from (`list_file_fragments` of a
  // dataset); null for a version put together by hand.
  std::shared_ptr<const Dataset> handle;
};
using FragmentDatasetRef = std::shared_ptr<const FragmentDataset>;

// A shared I/O queue and the priority of this fragment's reads in it.
struct SchedulerHandle {
  vexil_io::scheduler::ScanSchedulerPtr scheduler;
  uint64_t priority = 0;
};

struct FragmentReadOptions {
  std::optional<SchedulerHandle> scan_scheduler;
  bool with_row_id = false;
  bool with_row_address = false;
  // Second-format files read on the calling thread, without the I/O queue,
  // where the store reads in place (takes of a few rows).
  bool read_in_place = false;
  // The columnar form of the projection when the caller holds it already
  // (a scan makes it once for all of its fragments): the fragment's batches
  // take it, and so do the reads of each file that holds the projection
  // whole. Null: the fragment makes it.
  col::SchemaRef columns;
};

// The row ids of a fragment on a dataset with stable row ids.
Task<Result<RowIdSequenceRef>> load_row_id_sequence(FragmentDatasetRef dataset, Fragment fragment);

// Takes of fewer rows from one fragment read on the calling task, straight
// from the files where the store reads in place, without a task of their
// own; larger ones through the general road are read side by side.
inline constexpr size_t kSmallTakeRows = 64;

// Offsets (ascending, distinct) that leave out at most one row in this
// many of the rows from the first to the last are read as that range
// (`FileFragment::fetch_rows_in_span`): the rows of a filter that matches
// nearly every row. Sparser rows cost less copied one by one than decoded
// with the rows between (a scan of 10 million rows whose filter keeps half,
// taking one string column of them: 102-108 ms with the rows copied,
// 118-122 ms with ranges read; with every row kept, 156-217 ms copied and
// 117-135 ms read as ranges).
inline constexpr size_t kSpanReadShare = 4;
bool reads_as_span(std::span<const uint32_t> offsets);

// One fragment of one dataset version; a value, never changed. Copies
// share the fragment's record.
class FileFragment {
 public:
  FileFragment(FragmentDatasetRef dataset, Fragment metadata)
      : dataset_(std::move(dataset)), metadata_(std::make_shared<const Fragment>(std::move(metadata))) {}
  // A record held elsewhere, such as an entry of the version's fragment
  // list (kept alive through `metadata`).
  FileFragment(FragmentDatasetRef dataset, std::shared_ptr<const Fragment> metadata)
      : dataset_(std::move(dataset)), metadata_(metadata ? std::move(metadata) : std::make_shared<const Fragment>()) {}
  FileFragment(const FileFragment&) = default;
  FileFragment& operator=(const FileFragment&) = default;
  // A fragment moved from keeps its record.
  FileFragment(FileFragment&& other) noexcept : dataset_(std::move(other.dataset_)), metadata_(other.metadata_) {}
  FileFragment& operator=(FileFragment&& other) noexcept {
    dataset_ = std::move(other.dataset_);
    metadata_ = other.metadata_;
    return *this;
  }

  const FragmentDatasetRef& dataset() const { return dataset_; }
  const Fragment& metadata() const { return *metadata_; }
  uint64_t id() const { return metadata_->id; }

  Task<Result<FragmentReader>> open(Schema projection, FragmentReadOptions options) const;
  // The same for a projection the caller shares: the fragment's files keep
  // it as it is where they hold it whole.
  Task<Result<FragmentReader>> open(SchemaRef projection, FragmentReadOptions options) const;
  // Data-file readers for the projection, in file order, then at most one
  // null reader.
  Task<Result<std::vector<DataFileReaderBox>>> open_data_files(Schema projection,
                                                               std::optional<SchedulerHandle> scheduler,
                                                               bool read_in_place = false) const;
  // Nothing when the file holds no field of the projection (absent: the
  // dataset schema).
  Task<Result<std::optional<DataFileReaderBox>>> open_data_file(DataFile file, std::optional<Schema> projection,
                                                                std::optional<SchedulerHandle> scheduler,
                                                                bool read_in_place = false) const;

  Task<Result<uint64_t>> physical_row_count() const;
  Task<Result<uint64_t>> deleted_row_count() const;
  Task<Result<uint64_t>> live_row_count() const;
  // Through the session cache; absent without a deletion file.
  Task<Result<std::optional<DeletionVectorRef>>> cached_deletion_vector() const;
  // The same, but a deletion file that yields no vector reads as absent.
  Task<Result<std::optional<DeletionVectorRef>>> deletion_vector_if_any() const;

  // The fragment with `dv` as its complete set of deleted rows, saved as a
  // new deletion file read at the dataset's version (an empty vector: no
  // file); none when `dv` deletes every row, which writes nothing. A vector
  // that names rows the fragment does not have is refused.
  Task<Result<std::optional<FileFragment>>> store_deletion_vector(DeletionVector dv) const;
  // The fragment's current deletions (read from its file, not the cache)
  // grown by `offsets`, stored as above. The old file stays for older
  // versions.
  Task<Result<std::optional<FileFragment>>> add_deletions(std::vector<uint32_t> offsets) const;

  // The reader and the counts under the names the commit and the fragment's
  // other callers use.
  Task<Result<FragmentReader>> open_reader(Schema projection, FragmentReadOptions options,
                                           std::optional<SchedulerHandle> scheduler = std::nullopt) const {
    if (scheduler) options.scan_scheduler = std::move(scheduler);
    return open(std::move(projection), std::move(options));
  }
  Task<Result<std::vector<DataFileReaderBox>>> open_data_file_readers(
      Schema projection, std::optional<SchedulerHandle> scheduler = std::nullopt) const {
    return open_data_files(std::move(projection), std::move(scheduler));
  }
  Task<Result<std::optional<DataFileReaderBox>>> open_data_file_reader(
      DataFile file, std::optional<Schema> projection = std::nullopt,
      std::optional<SchedulerHandle> scheduler = std::nullopt) const {
    return open_data_file(std::move(file), std::move(projection), std::move(scheduler));
  }
  Task<Result<uint64_t>> count_physical_rows() const { return physical_row_count(); }
  Task<Result<uint64_t>> count_deleted_rows() const { return deleted_row_count(); }
  Task<Result<uint64_t>> count_live_rows() const { return live_row_count(); }
  Task<Result<std::optional<DeletionVectorRef>>> fetch_deletion_vector() const { return cached_deletion_vector(); }
  Task<Result<std::optional<DeletionVectorRef>>> load_deletion_vector() const { return cached_deletion_vector(); }

  // One fragment's rows at physical offsets as one batch.
  Task<Result<col::RecordBatch>> fetch_rows_at_offsets(std::vector<uint32_t> offsets, SchemaRef projection,
                                                       bool with_row_address) const;

  // The rows at `offsets` (ascending, distinct, one at least) as one batch,
  // read as the range of rows from the first offset to the last, the rows
  // between left out: where the offsets fill a large share of their range
  // (`reads_as_span`), one read of the range costs less than a take of
  // each row.
  Task<Result<col::RecordBatch>> fetch_rows_in_span(std::span<const uint32_t> offsets, SchemaRef projection) const;

  // A scanner of the fragment's dataset limited to this fragment (a copy of
  // its record); its other settings are the defaults. The fragment must have
  // been listed from a dataset handle.
  scanner::Scanner fragment_scanner() const;

  std::string debug() const;

 private:
  FragmentDatasetRef dataset_;
  std::shared_ptr<const Fragment> metadata_;
};

// The fragment's row ids and its deletion vector, loaded together; each
// result stands on its own (a failure of one leaves the other).
using RowIdsAndDeletions = rowids::RowIdsAndDeletions;
Task<RowIdsAndDeletions> load_row_ids_and_deletions(FileFragment fragment);

// One fragment's share of a take: its row offsets, ascending and distinct.
struct TakePiece {
  FileFragment file;
  std::vector<uint32_t> offsets;
};

// The rows of each piece read one after another on the calling task, one
// batch a piece in the order of the pieces, each as the piece's fragment
// gives it from `fetch_rows_at_offsets`; the first error ends the take.
Task<Result<std::vector<col::RecordBatch>>> fetch_pieces_at_offsets(std::vector<TakePiece> pieces,
                                                                    SchemaRef projection);

// Opens and keeps for the version's later takes the take readers of
// `files` that it lacks, as a take of their rows would; one that fails to
// open is left to the take, which meets the failure itself.
Task<void> keep_take_readers(std::vector<FileFragment> files, SchemaRef projection);

// A fragment's rows of a take by fragment id: offsets, ascending and
// distinct when a general read may take them; the resident copy below
// takes them in any order, repeats too.
struct TakeRows {
  uint64_t fragment = 0;
  std::span<const uint32_t> offsets;
};

// The rows of a take of `dataset` whose every piece is rows of plain
// fixed-width values or strings without nulls from one mapped file of its
// fragment, whose reader is kept: one batch of the rows `order` names (a
// piece, and a position among its offsets), in that order, copied straight
// from the mappings. None when a piece is of another kind, and the take
// then reads its pieces with `fetch_pieces_at_offsets`.
std::optional<Result<col::RecordBatch>> take_resident_in_order(const FragmentDataset& dataset,
                                                               std::span<const TakeRows> pieces,
                                                               const SchemaRef& projection,
                                                               std::span<const std::pair<size_t, size_t>> order);

// The same take in runs of `run_rows` rows of the answer, each copied on
// its own into its place in one output, so that runs may be copied on
// several threads at once: every run is copied once (in any order, on any
// thread), then `finish` gives the batch. The pieces and the order must
// outlive the copies.
class ResidentCopy {
 public:
  // None when the take is of another kind (as `take_resident_in_order`).
  // Whether it names a deleted row is not looked at here but by
  // `takes_deleted_row`, which may be asked while the runs are copied.
  static std::optional<Result<ResidentCopy>> prepare(const FragmentDataset& dataset, std::span<const TakeRows> pieces,
                                                     const SchemaRef& projection,
                                                     std::span<const std::pair<size_t, size_t>> order,
                                                     size_t run_rows);
  ResidentCopy(ResidentCopy&&) noexcept;
  ResidentCopy& operator=(ResidentCopy&&) noexcept;
  ~ResidentCopy();

  size_t runs() const;
  // Whether a row of the take is one its fragment deleted: the take then
  // goes by the general road, which leaves it out, and what the runs
  // copied is dropped.
  bool takes_deleted_row() const;
  // Copies the rows of run `k`; false when one of them is of another kind
  // (a page with nulls, positions out of their page): the take then goes
  // by the general road.
  bool copy(size_t k);
  // The batch of every run, once each was copied; none as `copy`.
  std::optional<Result<col::RecordBatch>> finish();

  // What a copy holds; a take copied in one run on its own task holds it
  // in place (`take_resident_in_order`).
  struct State;

 private:
  explicit ResidentCopy(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// One handle per fragment of the version, in manifest order.
std::vector<FileFragment> list_file_fragments(const FragmentDatasetRef& dataset);

// What the fragments of an opened version need of it: its store, base,
// manifest and its session's metadata cache.
FragmentDatasetRef fragment_dataset_of(const Dataset& dataset);
std::vector<FileFragment> list_file_fragments(const Dataset& dataset);

}  // namespace vexil::dataset::fragment
