// Writing second-format data files.
//
// A file is written front to back in one pass through an object writer:
// each batch goes column by column to the field encoders, whose finished
// pages are written at once, every buffer followed by 0x48 bytes up to a
// multiple of 64; `finish` writes what the encoders still hold, the column
// buffers, the descriptor (schema and row count, global buffer 0), the
// column metadata, the two offset tables and the 40-byte footer.
//
// A batch refused by its checks (schema, nulls, missing columns, row
// limit) changes nothing. Any later failure of a write, and any failure of
// finish, leaves the writer refusing every further call: what it has
// written can no longer become a valid file, and dropping it abandons the
// object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/file2.pv.h"
#include "pv/base/bytes.h"
#include "pv/tracing/tracing.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/encoder.h"
#include "vexil_encoding/format.h"
#include "vexil_encoding/version.h"
#include "vexil_io/object_store.h"
#include "vexil_io/object_writer.h"

namespace vexil_file::v2::writer {

namespace col = pv::columnar;
namespace vd = vexil_core::datatypes;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_encoding::version::VexilFileVersion;

inline constexpr std::string_view kTarget = "vexil_file::v2::writer";
inline constexpr uint64_t PAGE_BUFFER_ALIGNMENT = 64;
inline constexpr uint8_t kPadByte = 0x48;
inline constexpr uint64_t kDefaultEncoderCacheBytes = 8388608;
inline constexpr uint64_t kDefaultPageBytesLimit = 33554432;

struct FileWriterOptions {
  // Divided between the top-level fields.
  std::optional<uint64_t> encoder_cache_bytes;
  std::optional<uint64_t> page_bytes_limit;
  vexil_encoding::encoder::FieldEncodingStrategyPtr field_encoding_strategy;
  std::optional<bool> retain_source_arrays;
  // 2.0 when absent.
  std::optional<VexilFileVersion> file_version;

  // The same options under their other names.
  std::optional<uint64_t>& cache_budget_bytes() { return encoder_cache_bytes; }
  const std::optional<uint64_t>& cache_budget_bytes() const { return encoder_cache_bytes; }
  std::optional<uint64_t>& page_byte_limit() { return page_bytes_limit; }
  const std::optional<uint64_t>& page_byte_limit() const { return page_bytes_limit; }
  vexil_encoding::encoder::FieldEncodingStrategyPtr& field_strategy() { return field_encoding_strategy; }
  const vexil_encoding::encoder::FieldEncodingStrategyPtr& field_strategy() const { return field_encoding_strategy; }
  std::optional<bool>& keep_source_arrays() { return retain_source_arrays; }
  const std::optional<bool>& keep_source_arrays() const { return retain_source_arrays; }
};

// The footer's pair: (0, 3) for 2.0 (and when absent), (2, 1) for 2.1.
// Legacy files are not written by this writer.
Result<std::pair<uint16_t, uint16_t>> version_to_parts(std::optional<VexilFileVersion> version);
// Refuses a schema nested too deep to be read back
// (datatypes::pb_fields_from_schema).
Result<::pb::vexil::file::v2::FileDescriptor> make_file_descriptor(const vd::Schema& schema, uint64_t num_rows);
// Writes `bytes`, then 0x48 bytes up to a multiple of 64 of their length.
Task<Status> write_page_buffer(vexil_io::ObjectWriter& writer, std::span<const uint8_t> bytes);
// The same, under its other name.
inline Task<Status> write_padded_buffer(vexil_io::ObjectWriter& writer, std::span<const uint8_t> bytes) {
  return write_page_buffer(writer, bytes);
}
// The same for a buffer the writer may keep: large buffers go to the store
// without a copy.
Task<Status> write_page_buffer(vexil_io::ObjectWriter& writer, vexil_encoding::buffer::VexilBuffer buffer);

// The column metadata of a file being written, kept as the bytes it will be
// stored as: every page's record is encoded as it is written, into one
// buffer shared by all columns, and each column's encoding and buffers when
// its encoder finishes. The stored table gathers them column by column.
class ColumnMetadataTable {
 public:
  void reset(uint32_t columns);
  // A page's record: `begin_page`, each buffer's place, then `end_page`
  // with the rest. One page is recorded at a time.
  void begin_page();
  void add_page_buffer(uint64_t offset, uint64_t size);
  void end_page(uint32_t column, uint64_t rows, const vexil_encoding::format::PageEncoding& description,
                uint64_t first_row);
  // The column's own encoding and buffers, once its encoder finished.
  void finish_column(uint32_t column, const ::pb::vexil::encodings::ColumnEncoding& encoding,
                     std::span<const uint64_t> offsets, std::span<const uint64_t> sizes);
  // Appends every column's stored metadata to `out`, column by column;
  // returns each column's (position, size) within `out` plus `base`.
  std::vector<std::pair<uint64_t, uint64_t>> append_stored(std::vector<uint8_t>& out, uint64_t base) const;
  // One column's metadata as written so far.
  ::pb::vexil::file::v2::ColumnMetadata column(uint32_t column) const;

 private:
  struct Piece {
    uint64_t begin = 0;
    uint64_t size = 0;
  };
  struct Page {
    uint32_t column;
    Piece bytes;
  };
  struct Column {
    // The encoding (first field) and the buffers (last fields), stored
    // around the column's pages.
    Piece head, tail;
  };

  void append_column(uint32_t column, std::span<const size_t> pages, std::vector<uint8_t>& out) const;

  std::vector<uint8_t> bytes_;
  std::vector<Page> pages_;
  std::vector<Column> columns_;
  // Reused from one record to the next.
  ::pb::vexil::file::v2::ColumnMetadata_Page page_;
  ::pb::vexil::file::v2::ColumnMetadata head_, tail_;
  vexil_encoding::format::AnyPacker packer_;
};

class FileWriter {
 public:
  static std::unique_ptr<FileWriter> file_writer_without_schema(std::unique_ptr<vexil_io::ObjectWriter> object_writer,
                                                                FileWriterOptions options);
  static Result<std::unique_ptr<FileWriter>> file_writer_try_new(std::unique_ptr<vexil_io::ObjectWriter> object_writer,
                                                                 vd::Schema schema, FileWriterOptions options);
  // `file_writer_without_schema` under its other name.
  static std::unique_ptr<FileWriter> file_writer_new_unset(std::unique_ptr<vexil_io::ObjectWriter> object_writer,
                                                           FileWriterOptions options) {
    return file_writer_without_schema(std::move(object_writer), std::move(options));
  }

  FileWriter(std::unique_ptr<vexil_io::ObjectWriter> object_writer, FileWriterOptions options);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Status initialize_with_schema(vd::Schema schema);
  Status initialize_schema(vd::Schema schema) { return initialize_with_schema(std::move(schema)); }
  // The writer's schema, taken from the batch when it has none yet.
  Result<const vd::Schema*> ensure_schema(const col::RecordBatch& batch);
  // Schema metadata written with the file; a later value replaces an earlier one.
  void insert_schema_metadata(std::string key, std::string value);

  Task<Status> write_batch(const col::RecordBatch& batch);
  // The batches one after another, stopping at the first failure.
  Task<Status> write_batches(const std::vector<col::RecordBatch>& batches);
  // Writes `count` batches, batch i made by `batch_at(i)` once the batches
  // before it are written, stopping at the first failure. Each batch is
  // checked, encoded and counted as `write_batch` does it, and the file
  // gets the bytes and pages that `write_batch` calls one after another
  // give it; only the object writer is not flushed after each batch: the
  // parts it has sent go on beside the batches that follow (as many at
  // once as its own limit lets), and a failed part is reported by the first
  // write after it ended, a flush or `finish`. For callers writing many
  // small batches in a row, each ready only when its turn comes.
  Task<Status> write_batch_series(size_t count, const std::function<col::RecordBatch(size_t)>& batch_at);
  // Writes the buffer now; returns its index in the file's global-buffer
  // table (1 for the first, as 0 is the descriptor).
  Task<Result<uint32_t>> append_global_buffer(pv::Bytes buffer);
  Task<Result<uint32_t>> push_global_buffer(pv::Bytes buffer) { return append_global_buffer(std::move(buffer)); }
  uint64_t tell() const;
  // Completes the file and returns its row count.
  Task<Result<uint64_t>> finish();
  // The last step of a file finished in the background: the wait for its
  // parts still in flight, then the object's completion.
  using Completion = pv::runtime::JoinHandle<Status>;
  // Finishes the file as `finish` does, except that the parts of the object
  // still being written are not waited for: once every byte of the file is
  // with the object writer (its last part sent at once, beside the parts in
  // flight), the row count is returned with a task, started here, that
  // waits for those parts and completes the object. The caller
  // goes on while the last bytes reach the store; the task's outcome is the
  // file's, with the errors `finish` gives for the same failures. The
  // writer is finished (or failed) either way.
  Task<Result<std::pair<uint64_t, Completion>>> finish_in_background();

  const std::optional<vd::Schema>& schema() const { return schema_; }
  uint64_t total_rows() const { return total_rows_; }
  uint64_t written_rows() const { return total_rows_; }
  uint32_t column_count() const { return column_count_; }
  // (field id, column index) of every column; also `field_column_map`.
  const std::vector<std::pair<uint32_t, uint32_t>>& field_columns() const { return field_columns_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& field_column_map() const { return field_columns_; }
  // The column's metadata as written so far.
  ::pb::vexil::file::v2::ColumnMetadata column_metadata(uint32_t column) const { return column_table_.column(column); }
  const FileWriterOptions& options() const { return options_; }
  bool failed() const { return failed_; }

 private:
  Status usable() const;
  // Per field of the schema, the batch column of its name.
  const std::vector<std::optional<size_t>>& batch_columns(const col::RecordBatch& batch);
  Status check_non_nullable_fields(const col::RecordBatch& batch,
                                   const std::vector<std::optional<size_t>>& columns) const;
  Result<std::vector<vexil_encoding::encoder::EncodeTask>> encode_batch(
      const col::RecordBatch& batch, const std::vector<std::optional<size_t>>& columns,
      vexil_encoding::encoder::OutOfLineBuffers& external);
  // Without `flush`, the parts in flight are left running after the
  // batch's pages are written.
  Task<Status> write_batch_inner(const col::RecordBatch& batch, bool flush = true);
  // Without `complete`, the object is left with its last parts in flight.
  Task<Result<uint64_t>> finish_inner(bool complete = true);
  Task<Status> write_external(vexil_encoding::encoder::OutOfLineBuffers& external);
  // The pages in queue order, then (with `flush`) a flush of the object
  // writer: the wait for its parts in flight.
  Task<Status> write_pages(std::vector<vexil_encoding::encoder::EncodeTask> queue, bool flush = true);
  // Writes the page's buffers with `span` current on this thread while
  // the writer works on them (left at every await).
  Task<Status> write_page(vexil_encoding::encoder::EncodedPage page, pv::tracing::Span span = {});
  // Puts the buffer's bytes, piece by piece, and their padding straight
  // into the object writer's buffer when both fit there; false, with
  // nothing written, otherwise.
  bool buffer_padded(const vexil_encoding::buffer::VexilBuffer& buffer);
  Task<Status> write_bytes(std::span<const uint8_t> bytes);

  FileWriterOptions options_;
  std::unique_ptr<vexil_io::ObjectWriter> object_writer_;
  // The file's size, once its object writer went to the completion task.
  uint64_t handed_over_size_ = 0;
  // Parts of the object cut before the wait for them that `finish` makes
  // after the encoders' last pages.
  uint32_t finish_flush_parts_ = 0;
  std::vector<std::unique_ptr<vexil_encoding::encoder::FieldEncoder>> column_encoders_;
  ColumnMetadataTable column_table_;
  std::vector<std::pair<uint32_t, uint32_t>> field_columns_;
  std::vector<std::pair<uint64_t, uint64_t>> file_buffers_;
  std::optional<vd::Schema> schema_;
  // The batch schema `columns_` were found for.
  col::SchemaRef columns_schema_;
  std::vector<std::optional<size_t>> columns_;
  std::map<std::string, std::string> metadata_entries_;
  uint64_t total_rows_ = 0;
  uint32_t column_count_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// Creates the object, writes every batch and finishes the file; on any
// error the object is abandoned and nothing is stored.
Task<Result<uint64_t>> write_file_from_batches(const vexil_io::ObjectStore& store, const pv::objectstore::Path& path,
                                               vd::Schema schema, const std::vector<col::RecordBatch>& batches,
                                               FileWriterOptions options);

// The 2^32 row limit of one batch, as a check that tests can reach without
// building such a batch.
Status check_batch_rows(uint64_t num_rows);
// The running row count after a batch of `num_rows`, refused past 2^64 - 1.
Result<uint64_t> add_batch_rows(uint64_t total_rows, uint64_t num_rows);

}  // namespace vexil_file::v2::writer
