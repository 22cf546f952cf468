// The writer of one new data file of a dataset write, over either format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/task_set.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/version.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::write {

using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;
using vexil_encoding::version::VexilFileVersion;

inline constexpr std::string_view kDataDir = "data";

// The end of a file finished in the background: its outcome once its last
// bytes are in the store and the object is complete.
using FileCompletion = pv::runtime::JoinHandle<Status>;

// A finished file: its row count, its record and, when finished in the
// background, the task completing it.
struct FinishedFile {
  uint32_t rows = 0;
  vexil_table::format::DataFile file;
  std::optional<FileCompletion> completion;
};

// One new data file, whatever its format, as the fragment writer sees it.
class GenericFileWriter {
 public:
  virtual ~GenericFileWriter() = default;
  // Appends the batches in order; the first failure ends the write.
  virtual Task<Status> write(std::vector<pv::columnar::RecordBatch> batches) = 0;
  // Bytes written to the file so far.
  virtual Task<Result<uint64_t>> tell() = 0;
  // Completes the file: its row count and its record.
  virtual Task<Result<std::pair<uint32_t, vexil_table::format::DataFile>>> finish() = 0;
  // Finishes the file, leaving its completion running where the format's
  // writer can; otherwise as finish, the file complete on return.
  virtual Task<Result<FinishedFile>> finish_file_in_background();

  // The same operations under the fragment writer's names.
  Task<Status> write_batches(std::vector<pv::columnar::RecordBatch> batches) { return write(std::move(batches)); }
  Task<Result<uint64_t>> bytes_written() { return tell(); }
  Task<Result<std::pair<uint32_t, vexil_table::format::DataFile>>> finish_file() { return finish(); }
};
using FragmentFileWriter = GenericFileWriter;
using FragmentFileWriterPtr = std::unique_ptr<GenericFileWriter>;

// finish, complete on return, as a finished file.
Task<Result<FinishedFile>> finish_file_whole(GenericFileWriter& writer);

// The version pair a data file of `version` is recorded with: (0, 2) for
// the first format, (2, 0) for 2.0 and stable, (2, 1) for 2.1 and next.
std::pair<uint32_t, uint32_t> data_file_version_parts(VexilFileVersion version);

// A new file under "<base_dir>/data", named by a random version-4 UUID and
// ".vexil": a first-format writer for Legacy, a second-format one otherwise
// (keeping the arrays it is given with `retain_source_arrays`).
Task<Result<std::pair<FragmentFileWriterPtr, std::string>>> open_data_file_writer(
    vexil_io::ObjectStorePtr store, pv::objectstore::Path base_dir, vexil_core::datatypes::Schema schema,
    VexilFileVersion version, bool retain_source_arrays = false);

// An open data file of a write, whichever file format it has.
using DataFileWriter = GenericFileWriter;

// What every new data file of one stream's write is opened with: the
// directory whose "data" folder receives the files, the schema they are
// written in, the store and the file version.
struct DataFileWriterFactory {
  pv::objectstore::Path base_dir;
  std::shared_ptr<const vexil_core::datatypes::Schema> schema;
  vexil_io::ObjectStorePtr store;
  VexilFileVersion version = VexilFileVersion::V2_0;
  // See open_data_file_writer.
  bool retain_source_arrays = false;

  // Opens the next data file: its writer (over a copy of the schema) and the
  // new fragment that will describe it, with id 0 and no files yet.
  Task<Result<std::pair<FragmentFileWriterPtr, vexil_table::format::Fragment>>> new_writer() const;
};

// The factory's next data file and its new, empty fragment.
Task<Result<std::pair<FragmentFileWriterPtr, vexil_table::format::Fragment>>> start_fragment_file(
    const DataFileWriterFactory& factory);

// The next data file under "<directory>/data" and its new, empty fragment.
Task<Result<std::pair<FragmentFileWriterPtr, vexil_table::format::Fragment>>> open_fragment_file(
    vexil_io::ObjectStorePtr store, pv::objectstore::Path directory, vexil_core::datatypes::Schema schema,
    VexilFileVersion version);

}  // namespace vexil::dataset::write
