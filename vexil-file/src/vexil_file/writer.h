// The first-format file writer: record batches in, one file batch per write
// call, then the page table, statistics, dictionary values, schema
// manifest, metadata block and footer when the file is finished.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_file/format/metadata.h"
#include "vexil_file/page_table.h"
#include "vexil_file/writer/statistics.h"
#include "vexil_io/object_store.h"
#include "vexil_io/object_writer.h"

namespace vexil_file::writer {

namespace col = pv::columnar;
template <class T = void>
using Task = pv::runtime::Task<T>;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::Schema;

inline constexpr uint16_t kMajorVersion = 0;
inline constexpr uint16_t kMinorVersion = 2;

struct FileWriterSettings {
  // Fields to collect page statistics for: absent, every field; empty, none.
  std::optional<std::vector<int32_t>> statistics_field_ids;
};

// Appends the block that stores `schema` as a table-format manifest at the
// writer's position and returns that position. The table format supplies
// it; a writer finished without one fails.
using StoreSchemaManifest = std::function<Task<Result<uint64_t>>(vexil_io::ObjectWriter&, const Schema&)>;

class FileWriter {
 public:
  static Task<Result<std::unique_ptr<FileWriter>>> try_new(const vexil_io::ObjectStore& store,
                                                           const pv::objectstore::Path& path, Schema schema,
                                                           FileWriterSettings settings,
                                                           StoreSchemaManifest store_manifest);
  static std::unique_ptr<FileWriter> from_object_writer(std::unique_ptr<vexil_io::ObjectWriter> object_writer,
                                                        Schema schema, FileWriterSettings settings,
                                                        StoreSchemaManifest store_manifest);

  // One file batch from all the record batches (nothing for an empty list).
  // Batches are checked before anything is written: their schema against
  // the writer's, nulls in fields declared non-null, and nulls the format
  // cannot keep (struct and list levels, fixed-width and dictionary-key
  // pages). After a failure the writer refuses every further call.
  Task<Status> write(std::vector<col::RecordBatch> batches);
  // Bytes written so far.
  uint64_t tell() const;
  void add_metadata(std::string key, std::string value);
  // Completes the file and returns its row count.
  Task<Result<uint64_t>> finish();
  Task<Result<uint64_t>> finish_with_metadata(std::map<std::string, std::string> metadata);
  // Writes one record batch as a file batch and returns the position its
  // pages start at.
  Task<Result<uint64_t>> write_batch(col::RecordBatch batch);
  // The same write under the index store's writer name (an index file's
  // batch and the position it starts at).
  Task<Result<uint64_t>> append_batch(col::RecordBatch batch) { return write_batch(std::move(batch)); }

  const Schema& schema() const { return schema_; }
  const page_table::PageTable& page_table() const { return page_table_; }
  const format::metadata::Metadata& metadata() const { return metadata_; }
  int32_t batch_id() const { return batch_id_; }
  bool has_statistics() const { return statistics_.has_value(); }
  const pv::objectstore::Path& path() const { return object_writer_->path(); }
  // The writer under the file, for blocks stored beside the pages (a model,
  // say) that metadata entries then point to.
  vexil_io::ObjectWriter& object_writer() { return *object_writer_; }

 private:
  FileWriter(std::unique_ptr<vexil_io::ObjectWriter> w, Schema schema, FileWriterSettings settings,
             StoreSchemaManifest store_manifest);
  Status usable() const;
  Task<Status> write_checked(std::vector<col::RecordBatch> batches);
  Task<Result<uint64_t>> finish_steps();

  std::unique_ptr<vexil_io::ObjectWriter> object_writer_;
  Schema schema_;
  int32_t batch_id_ = 0;
  page_table::PageTable page_table_;
  format::metadata::Metadata metadata_;
  std::optional<statistics::PageStatisticsCollector> statistics_;
  StoreSchemaManifest store_manifest_;
  bool failed_ = false;
  bool finished_ = false;
};

// Writes the arrays of one field (one per record batch, all of the field's
// type) as pages of batch `batch_id`, recording them in `table`.
Task<Status> write_field_arrays(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                                int32_t batch_id, page_table::PageTable& table);

// The field's column of each batch, by name: the column at `position`
// when it has the field's name, else the first column of that name. A batch
// without it is the IO error "FileWriter::write: Field '{name}' not found".
Result<std::vector<col::ArrayRef>> gather_field_columns(const Field& field,
                                                        const std::vector<col::RecordBatch>& batches,
                                                        size_t position = 0);

// Appends the offsets after the first of one list column, shifted so that
// they continue from `base` (the merged offset before this column).
void append_rebased_offsets(std::vector<int32_t>& out, std::span<const int32_t> offsets, int32_t base);
void append_rebased_offsets(std::vector<int64_t>& out, std::span<const int64_t> offsets, int64_t base);

// Refuses nulls in non-nullable fields ("The field `{name}` contained null
// values even though the field is marked non-null in the schema"), walking
// children pairwise, among the rows of `data` and the children's rows
// those reach (a slice's hidden rows are not looked at).
Status check_field_nullability(const col::ArrayData& data, const Field& field);

// What a finished file is, for the dataset's data-file record: the path,
// every field id in ascending order and the format version 0.2.
struct LegacyDataFile {
  std::string path;
  std::vector<int32_t> fields;
  uint32_t file_major_version = kMajorVersion;
  uint32_t file_minor_version = kMinorVersion;
};

// The writer of a dataset write: a FileWriter and the data file's path text.
struct LegacyFileWriter {
  std::unique_ptr<FileWriter> writer;
  std::string path;

  Task<Status> write(std::vector<col::RecordBatch> batches) { return writer->write(std::move(batches)); }
  uint64_t tell() const { return writer->tell(); }
};

struct LegacyFinished {
  uint32_t num_rows = 0;
  LegacyDataFile data_file;
};
Task<Result<LegacyFinished>> finish_file_writer(LegacyFileWriter& w);

}  // namespace vexil_file::writer
