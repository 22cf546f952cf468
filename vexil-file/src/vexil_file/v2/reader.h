// Reading second-format data files.
//
// Everything a reader needs to start lies at the end of the file: a 40-byte
// footer, the global-buffer and column-metadata offset tables, the column
// metadata and global buffer 0 (the schema and row count). The loader
// fetches one storage block from the end and reads more only for what that
// block lacks, checks every position and size against the file before it
// slices, and decodes the result into one immutable `CachedFileMetadata`.
//
// A `FileReader` pairs that metadata with the file's I/O adapter and a
// default projection. Reads check the selection and the projection, then
// hand the rows to the decode pipeline; the record-batch stream keeps a
// bounded number of batch decodes running ahead of its consumer and yields
// them in row order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/file2.pv.h"
#include "pv/base/bytes.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/task_set.h"
#include "vexil_core/cache.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/direct_take.h"
#include "vexil_encoding/encodings/structural/structural.h"
#include "vexil_encoding/encodings_io.h"
#include "vexil_encoding/version.h"
#include "vexil_io/row_range.h"
#include "vexil_io/scheduler.h"
#include "vexil_io/utils.h"

namespace vexil_file::v2::reader {

namespace col = pv::columnar;
namespace vd = vexil_core::datatypes;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_encoding::version::VexilFileVersion;

inline constexpr std::string_view kTarget = "vexil_file::v2::reader";
inline constexpr uint64_t PAGE_BUFFER_ALIGNMENT = 64;
inline constexpr size_t kFooterSize = 40;
inline constexpr std::string_view kMagic = "VEXL";

using PageInfo = vexil_encoding::decoder::PageInfo;
using ColumnInfo = vexil_encoding::decoder::ColumnInfo;
using ColumnInfoRef = vexil_encoding::decoder::ColumnInfoRef;
using VexilEncodingsIo = vexil_encoding::io::VexilEncodingsIo;

// The parsed last 40 bytes of a file.
struct Footer {
  uint64_t column_metadata_start = 0;
  uint64_t column_metadata_offsets_start = 0;
  uint64_t global_buffer_offsets_start = 0;
  uint32_t num_global_buffers = 0;
  uint32_t num_columns = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
};

struct BufferDescriptor {
  uint64_t position = 0;
  uint64_t size = 0;
  friend bool operator==(const BufferDescriptor&, const BufferDescriptor&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

// The decoded metadata of one file; immutable once built.
struct CachedFileMetadata {
  std::shared_ptr<const vd::Schema> file_schema;
  std::vector<ColumnInfoRef> column_infos;
  // The columns of `default_projection` of the file's schema, numbered once
  // when the metadata is loaded (empty: numbered by each reader opened).
  std::vector<uint32_t> default_columns;
  uint64_t num_rows = 0;
  std::vector<BufferDescriptor> file_buffers;
  uint64_t num_data_bytes = 0;
  uint64_t num_column_metadata_bytes = 0;
  uint64_t num_global_buffer_bytes = 0;
  uint64_t num_footer_bytes = 0;
  // Bytes of the whole file (0 when not known): bounds blob reads.
  uint64_t file_size = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  // The column schedulers of 2.1 reads, set up by the first read of each
  // column and kept for every reader of this metadata: later reads read no
  // page metadata again.
  std::shared_ptr<vexil_encoding::encodings::structural::StructuralSchedulerCache> structural_schedulers =
      std::make_shared<vexil_encoding::encodings::structural::StructuralSchedulerCache>();

  // Heap bytes held, as the metadata cache weighs entries.
  size_t deep_size() const;
};
using CachedFileMetadataRef = std::shared_ptr<const CachedFileMetadata>;
// The metadata cache's weight of an entry.
inline size_t vexil_deep_size(const CachedFileMetadata& m) { return m.deep_size(); }

// The tail's last 40 bytes. Checks, in order: length, the first-format
// version pair, the magic.
// A short tail or a wrong magic is an IO error naming `origin` (when it
// names a file).
Result<Footer> parse_footer(const pv::Bytes& tail);
// `bytes` start at the table; `file_size` bounds every entry. 2.1 and later
// files need 64-byte aligned positions.
Result<std::vector<BufferDescriptor>> decode_global_buffer_table(const pv::Bytes& bytes, const Footer& footer,
                                                                 VexilFileVersion version, uint64_t file_size,
                                                                 std::string_view path = {});
// `region` covers [column_metadata_start, global_buffer_offsets_start).
// Every column's metadata is decoded, then described as build_column_infos
// describes it: a metadata that does not decode is refused before any column
// that cannot be described.
Result<std::vector<ColumnInfoRef>> decode_column_infos(const pv::Bytes& region, const Footer& footer,
                                                       VexilFileVersion version, uint64_t file_size,
                                                       std::string_view path = {});
Result<std::pair<uint64_t, vd::Schema>> decode_file_descriptor(const pv::Bytes& bytes, std::string_view path = {});
// Pages of 2.0 files carry ArrayEncodings, those of later versions
// PageLayouts. Every buffer must lie within `file_size`.
Result<std::vector<ColumnInfoRef>> build_column_infos(const std::vector<::pb::vexil::file::v2::ColumnMetadata>& cols,
                                                      VexilFileVersion version, uint64_t file_size,
                                                      std::string_view path = {});
// The file's bytes [start, end), where `tail` holds the file's last bytes
// and `end` is the file size: sliced from the tail when it covers them,
// else the missing prefix is read and joined with the tail.
Task<Result<pv::Bytes>> read_range_to_end(pv::Bytes tail, const vexil_io::FileScheduler& scheduler, uint64_t start,
                                          uint64_t end, std::string_view table_dir = {});
// At most three reads: the last block, then the global-buffer table and
// the metadata block only when the block lacks them. Errors name the file
// by its path from the table's `table_dir` on ("data", "_indices"), or by
// its whole path when `table_dir` is empty.
Task<Result<CachedFileMetadata>> load_file_metadata(const vexil_io::FileScheduler& scheduler,
                                                    std::string_view table_dir = {});

// ---------------------------------------------------------------------------
// Projections.

struct ReaderProjection {
  std::shared_ptr<const vd::Schema> schema;
  std::vector<uint32_t> column_indices;
  // The columnar form of `schema` when the caller holds it already (a
  // table's read makes it once for all of its files); null: a read makes
  // it from `schema`.
  col::SchemaRef batch_schema;
};

struct FileReaderOptions {
  bool validate_on_decode = false;
  // The directory of the table the file lies in ("data", "_indices"):
  // errors name the file from there on. Empty: by its whole path. A name
  // that lives as long as the program (a constant): reads made by the
  // reader keep it.
  std::string_view table_dir;
  // Shows what changes the decoded values: validate_on_decode.
  void debug_fmt(pv::DebugWriter& w) const;
};

// (0, 3) is 2.0 and (2, 1) is 2.1; no other stored pair can be read.
Result<VexilFileVersion> file_metadata_version(const CachedFileMetadata& metadata);
Status validate_projection(const ReaderProjection& projection, const CachedFileMetadata& metadata);
// Every field that owns a column, in pre-order: all fields in 2.0 files,
// only fields without children in later ones; a packed struct owns one
// column for itself and its direct children.
ReaderProjection default_projection(const vd::Schema& schema, VexilFileVersion version);
// The column numbers of `default_projection` alone.
std::vector<uint32_t> default_projection_columns(const vd::Schema& schema, VexilFileVersion version);
// The named columns (dotted paths reach nested fields) with the file's own
// column numbers for `version`, as default_projection numbers them: in a
// 2.0 file every field's pre-order position, parents included; in a 2.1 file
// the leaves only.
Result<ReaderProjection> projection_from_column_names(const vd::Schema& schema, const std::vector<std::string>& names,
                                                      VexilFileVersion version);

// ---------------------------------------------------------------------------
// Reads.

// One batch to come. `task` does the work when awaited (the read-ahead
// stage runs it on a task of its own).
struct ReadTask {
  uint32_t num_rows = 0;
  Task<Result<col::RecordBatch>> task;
};

// Batch tasks in row order.
class ReadTaskStream {
 public:
  ReadTaskStream(ReadTaskStream&&) noexcept;
  ReadTaskStream& operator=(ReadTaskStream&&) noexcept;
  ~ReadTaskStream();
  Task<std::optional<ReadTask>> next();
  // A stream of tasks made beforehand.
  static ReadTaskStream from_tasks(std::vector<ReadTask> tasks);

  struct Impl;
  explicit ReadTaskStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Record batches (or errors) in row order, with at most `readahead` batch
// tasks in flight. An error is one item; the stream goes on after it.
class RecordBatchStream {
 public:
  RecordBatchStream(col::SchemaRef schema, ReadTaskStream tasks, uint32_t readahead);
  RecordBatchStream(RecordBatchStream&&) noexcept = default;
  RecordBatchStream& operator=(RecordBatchStream&&) noexcept = default;
  ~RecordBatchStream();

  col::SchemaRef schema() const { return schema_; }
  // The next batch; none at the end.
  Task<std::optional<Result<col::RecordBatch>>> next();
  // Tasks pulled and not yet returned.
  size_t in_flight() const { return queue_.size(); }

 private:
  col::SchemaRef schema_;
  ReadTaskStream tasks_;
  uint32_t readahead_;
  bool exhausted_ = false;
  std::deque<pv::runtime::JoinHandle<Result<col::RecordBatch>>> queue_;
};

// Every item of a stream, or the first error.
Task<Result<std::vector<col::RecordBatch>>> collect_stream(RecordBatchStream stream);

// The set-up of index reads of one projection of one file, kept by a
// caller that takes rows of the same columns again: the projection, its
// arrow schema and the decode set-up of the file's columns, which the first
// read builds. Safe to share between reads running at once; it serves only
// the file it was made for.
class IndexReadPlan {
 public:
  const ReaderProjection& projection() const { return projection_; }
  const col::SchemaRef& arrow_schema() const { return arrow_schema_; }
  // The decode set-up, built by the first caller (a failed build is not
  // kept, so each read reports it).
  Task<Result<std::shared_ptr<const vexil_encoding::decoder::PreparedDecode>>> prepared(
      const vexil_encoding::EncodingsIoPtr& io) const;
  // Decode set-ups built so far (0 or 1).
  size_t prepared_count() const;
  // The direct road of takes, when every projected column is a leaf of
  // plain fixed-width values (built with the plan, without I/O).
  const vexil_encoding::decoder::DirectTakeRef& direct() const { return direct_; }

 private:
  friend class FileReader;
  CachedFileMetadataRef metadata_;
  ReaderProjection projection_;
  col::SchemaRef arrow_schema_;
  std::vector<ColumnInfoRef> columns_;
  vexil_core::cache::FileMetadataCache cache_;
  uint64_t num_rows_ = 0;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const vexil_encoding::decoder::PreparedDecode> prepared_;
  vexil_encoding::decoder::DirectTakeRef direct_;
};
using IndexReadPlanRef = std::shared_ptr<const IndexReadPlan>;

// Which debug record a direct take writes: that of an index read of its
// rows, or none (a caller that reads a row range this way writes the range
// read's record itself).
enum class ReadTrace { Take, None };

class FileReader {
 public:
  static Task<Result<std::shared_ptr<FileReader>>> try_open(vexil_io::FileScheduler scheduler,
                                                            std::optional<ReaderProjection> base_projection,
                                                            vexil_core::cache::FileMetadataCache cache,
                                                            FileReaderOptions options = {});
  // No I/O: over metadata decoded before.
  static Result<std::shared_ptr<FileReader>> open_from_metadata(vexil_io::FileScheduler scheduler,
                                                                std::optional<ReaderProjection> base_projection,
                                                                vexil_core::cache::FileMetadataCache cache,
                                                                FileReaderOptions options,
                                                                CachedFileMetadataRef metadata);
  // The same over an I/O of the caller's (reads that bypass the file's
  // queue); `scheduler` still names the file and its store.
  static Result<std::shared_ptr<FileReader>> open_from_metadata_with_io(
      vexil_io::FileScheduler scheduler, std::shared_ptr<const vexil_encoding::io::EncodingsIo> io,
      std::optional<ReaderProjection> base_projection, vexil_core::cache::FileMetadataCache cache,
      FileReaderOptions options, CachedFileMetadataRef metadata);

  const std::shared_ptr<const VexilEncodingsIo>& scheduler() const { return scheduler_; }
  // What the reads go through.
  const std::shared_ptr<const vexil_encoding::io::EncodingsIo>& io() const { return io_; }
  const ReaderProjection& base_projection() const { return base_projection_; }
  uint64_t num_rows() const { return num_rows_; }
  const CachedFileMetadataRef& metadata() const { return metadata_; }
  const vexil_core::cache::FileMetadataCache& cache() const { return cache_; }
  const FileReaderOptions& options() const { return options_; }
  VexilFileVersion version() const { return version_; }

  Task<Result<pv::Bytes>> read_global_buffer(uint32_t index) const;

  // The batch tasks of a read, checked against the file. Refusals come
  // before any I/O. Index reads may list rows in any order, with repeats.
  Result<ReadTaskStream> build_read_tasks(const vexil_io::RowRangeSelection& selection, uint32_t batch_size,
                                          std::optional<ReaderProjection> projection, pv::Bytes filter = {}) const;
  // The set-up of index reads of `projection`, checked against the file.
  // `NotSupported` for a 2.1 file, whose reads build their own each time.
  Result<IndexReadPlanRef> index_read_plan(ReaderProjection projection) const;
  // An index read (`selection` must list offsets) through a plan of this
  // file, refused as `build_read_tasks` refuses it.
  Result<ReadTaskStream> build_index_read_tasks(const IndexReadPlanRef& plan,
                                                const vexil_io::RowRangeSelection& selection,
                                                uint32_t batch_size) const;
  // The rows at `offsets` (any order, repeats allowed, at least one) as one
  // batch in the order asked, through the direct road of a plan of this
  // file that has one; refused as `build_index_read_tasks` refuses them.
  Task<Result<col::RecordBatch>> take_direct(IndexReadPlanRef plan, std::vector<uint32_t> offsets,
                                             ReadTrace trace = ReadTrace::Take) const;
  // The same at once, without a read request, when the file's bytes are in
  // memory already (a mapped file), under `schema` (the plan's when null;
  // else one of the same column types in the same order); none when they
  // are not, and the caller then awaits `take_direct`.
  std::optional<Result<col::RecordBatch>> take_direct_resident(const IndexReadPlan& plan,
                                                               const std::vector<uint32_t>& offsets,
                                                               const col::SchemaRef& schema = nullptr,
                                                               ReadTrace trace = ReadTrace::Take) const;
  Result<RecordBatchStream> read_stream_with_projection(const vexil_io::RowRangeSelection& selection,
                                                        uint32_t batch_size, uint32_t batch_readahead,
                                                        ReaderProjection projection, pv::Bytes filter = {}) const;
  Result<RecordBatchStream> read_stream_with_base_projection(const vexil_io::RowRangeSelection& selection,
                                                             uint32_t batch_size, uint32_t batch_readahead,
                                                             pv::Bytes filter = {}) const;

  // The debug records of reads (target vexil_file::v2::reader), made only
  // when debug logging is on: a range read's, and an index read's of
  // `count` rows from `first` to `last` as listed (none for no row).
  void trace_range_read(uint64_t start, uint64_t end, uint32_t batch_size, size_t schema_fields) const;
  void trace_index_read(size_t count, uint64_t first, uint64_t last, uint32_t batch_size) const;

  FileReader() = default;

 private:
  std::shared_ptr<const VexilEncodingsIo> scheduler_;
  // What reads go through: the file's queue, or the caller's I/O.
  std::shared_ptr<const vexil_encoding::io::EncodingsIo> io_;
  ReaderProjection base_projection_;
  uint64_t num_rows_ = 0;
  CachedFileMetadataRef metadata_;
  vexil_core::cache::FileMetadataCache cache_;
  FileReaderOptions options_;
  VexilFileVersion version_ = VexilFileVersion::V2_0;
};
using FileReaderRef = std::shared_ptr<const FileReader>;

// Column numbers from a map of field ids, for the fields of `schema` (all
// of them in 2.0 files, leaves only in 2.1); missing ids are skipped.
Result<ReaderProjection> projection_from_field_ids(const FileReader& reader, const vd::Schema& schema,
                                                   const std::map<uint32_t, uint32_t>& field_id_to_column_index);
// The column of each field id a data file holds, built once per file: a
// table indexed by id, or, when the ids are spread too far apart for one
// (a damaged list), a sorted list.
class FieldColumns {
 public:
  FieldColumns() = default;
  // (field id, column) pairs; a later pair for the same id wins.
  explicit FieldColumns(const std::vector<std::pair<int32_t, uint32_t>>& pairs);
  std::optional<uint32_t> column_of(int32_t id) const;
  // Every pair by ascending id.
  std::vector<std::pair<int32_t, uint32_t>> pairs() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> by_id_;
  // Ids below 0, and all ids when there is no table: sorted by id.
  std::vector<std::pair<int32_t, uint32_t>> sorted_;
};

// The same over `schema` itself (the projection shares it rather than copy
// it), fields without a column in `columns` skipped.
Result<ReaderProjection> projection_from_field_ids(const FileReader& reader, std::shared_ptr<const vd::Schema> schema,
                                                   const FieldColumns& columns);

// The text of a selection in error messages: Range(2..7), RangeFull,
// RangeTo(..7), RangeFrom(2..), Indices([...]).
std::string selection_text(const vexil_io::RowRangeSelection& selection);

}  // namespace vexil_file::v2::reader
