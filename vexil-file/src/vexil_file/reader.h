// The first-format file reader: opening a file (its metadata and page
// tables, through the metadata cache), and reading batches, row ranges and
// rows from its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/cache.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_file/format/metadata.h"
#include "vexil_file/page_table.h"
#include "vexil_io/encodings/encoding.h"
#include "vexil_io/object_store.h"
#include "vexil_io/row_range.h"

namespace vexil_file::reader {

namespace col = pv::columnar;
template <class T = void>
using Task = pv::runtime::Task<T>;
using format::metadata::Metadata;
using page_table::PageTable;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::cache::FileMetadataCache;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::Schema;
using vexil_io::RowRangeSelection;
using ReaderRef = vexil_io::encodings::ReaderRef;
using MetadataRef = std::shared_ptr<const Metadata>;
using PageTableRef = std::shared_ptr<const PageTable>;
// An absent statistics table is cached as absent.
using StatsPageTable = std::optional<PageTable>;
using StatsPageTableRef = std::shared_ptr<const StatsPageTable>;

// The deepest field nesting a read walks.
inline constexpr size_t kMaxReadDepth = 100;

class FileReader {
 public:
  // The object at `path` is opened and, when `adapt` is given, read through
  // what `adapt` makes of it (a mapping of a file that is never rewritten,
  // say) from its first read on.
  static Task<Result<FileReader>> try_new_with_fragment_id(const vexil_io::ObjectStore& store,
                                                           const pv::objectstore::Path& path, Schema schema,
                                                           uint32_t fragment_id, int32_t field_id_offset,
                                                           int32_t max_field_id, const FileMetadataCache* cache,
                                                           std::function<ReaderRef(ReaderRef)> adapt = {});
  static Task<Result<FileReader>> open_with_object_reader(std::string path, ReaderRef object_reader,
                                                          MetadataRef metadata, Schema schema, uint32_t fragment_id,
                                                          int32_t field_id_offset, int32_t max_field_id,
                                                          const FileMetadataCache* cache);

  // The pieces an open loads, each shared through the cache when one is
  // given (a hit reads nothing; a failure stores nothing).
  static Task<Result<MetadataRef>> load_file_metadata(ReaderRef object_reader, const FileMetadataCache* cache);
  static Task<Result<PageTableRef>> load_data_page_table(ReaderRef object_reader, MetadataRef metadata,
                                                         int32_t field_id_offset, int32_t max_field_id,
                                                         const FileMetadataCache* cache, std::string key_path);
  static Task<Result<StatsPageTableRef>> load_stats_page_table(ReaderRef object_reader, const FileMetadataCache* cache);

  // The rows the selection names within one batch, one column per
  // top-level projected field, in projection order.
  Task<Result<col::RecordBatch>> read_batch(int32_t batch_id, RowRangeSelection selection,
                                            const Schema& projection) const;
  Task<Result<col::RecordBatch>> read_batch(int32_t batch_id, uint64_t start, uint64_t end,
                                            const Schema& projection) const;
  Task<Result<col::RecordBatch>> read_batch(int32_t batch_id, const std::vector<uint32_t>& offsets,
                                            const Schema& projection) const;
  // The same read without the "read_batch" span, for the batch reads that a
  // fragment's file runs as tasks of their own.
  Task<Result<col::RecordBatch>> read_batch_without_span(int32_t batch_id, RowRangeSelection selection,
                                                         const Schema& projection) const;
  // File rows [start, end) in file order.
  Task<Result<col::RecordBatch>> read_range(uint64_t start, uint64_t end, const Schema& projection) const;
  // The rows at the file positions, in ascending position order.
  Task<Result<col::RecordBatch>> take(std::vector<uint32_t> indices, const Schema& projection) const;
  // The page statistics of the given data fields, one row per batch;
  // nothing when the file has none.
  Task<Result<std::optional<col::RecordBatch>>> read_page_stats(std::vector<int32_t> field_ids) const;

  // The statistics schema restricted to the given data field ids; nothing
  // when the file has no statistics.
  std::optional<Schema> page_stats_schema(const std::vector<int32_t>& field_ids) const;
  uint64_t num_rows_in_batch(int32_t batch_id) const;
  uint64_t num_rows() const { return metadata_->num_rows(); }
  size_t num_batches() const { return metadata_->num_batches(); }
  size_t io_parallelism() const { return object_reader_->io_parallelism(); }

  const ReaderRef& object_reader() const { return object_reader_; }
  const MetadataRef& metadata() const { return metadata_; }
  const PageTableRef& page_table() const { return page_table_; }
  // Null when the file has no statistics.
  const PageTableRef& stats_page_table() const { return stats_page_table_; }
  const Schema& schema() const { return schema_; }
  uint64_t fragment_id() const { return fragment_id_; }
  // `FileReader { fragment: 3, path: "..." }`
  std::string debug() const;
  void debug_fmt(pv::DebugWriter& w) const;

 private:
  ReaderRef object_reader_;
  MetadataRef metadata_;
  PageTableRef page_table_;
  PageTableRef stats_page_table_;
  Schema schema_;
  uint64_t fragment_id_ = 0;
};

// The metadata record read from the file's tail, through the cache when
// given; `read_file_metadata` never caches.
Task<Result<MetadataRef>> read_file_metadata_cached(ReaderRef object_reader, const FileMetadataCache* cache);
Task<Result<Metadata>> read_file_metadata(ReaderRef object_reader);
inline Task<Result<Metadata>> read_file_metadata_uncached(ReaderRef object_reader) {
  return read_file_metadata(std::move(object_reader));
}

// The statistics schema of `m` restricted to the columns of the given data
// field ids (columns are named by the decimal id); nothing without
// statistics.
std::optional<Schema> page_stats_schema(const Metadata& m, const std::vector<int32_t>& field_ids);

// One field's array for the selected rows of a batch, children included.
Task<Result<col::ArrayRef>> read_field_array(const FileReader& reader, const Field& field, int32_t batch_id,
                                             const PageTable& table, RowRangeSelection selection);
// The same read as an operation of its own on the heap, as every nested
// field read is started.
Task<Result<col::ArrayRef>> read_field_array_boxed(const FileReader& reader, const Field& field, int32_t batch_id,
                                                   const PageTable& table, RowRangeSelection selection);
// The null array a Null field's page describes, without any read.
Result<col::ArrayRef> read_null_array(const Field& field, int32_t batch_id, const PageTable& table,
                                      const RowRangeSelection& selection);

}  // namespace vexil_file::reader
