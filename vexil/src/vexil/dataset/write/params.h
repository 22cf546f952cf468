// The parameters of a write into a dataset, its modes, and the checks that
// reconcile them with the dataset being written and the incoming schema.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/progress.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/version.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil::dataset::write {

using vexil_encoding::version::VexilFileVersion;

enum class WriteMode : uint8_t { Create = 0, Append = 1, Overwrite = 2 };
using DatasetWriteMode = WriteMode;
std::string_view write_mode_name(WriteMode m);

struct DatasetWriteParams {
  std::optional<vexil_io::StoreParams> object_store_params;
  progress::FragmentWriteProgressRef progress = progress::noop_progress();
  std::shared_ptr<const vexil_io::StoreProviderRegistry> store_registry =
      std::make_shared<const vexil_io::StoreProviderRegistry>();
  uint64_t max_file_rows = 1048576;
  uint64_t max_group_rows = 1024;
  uint64_t max_file_bytes = 96636764160ull;
  vexil_table::io::commit::CommitHandlerPtr commit_handler;
  // Cache session handed to the commit.
  SessionPtr session;
  bool move_stable_row_ids = false;
  bool v2_manifest_naming = false;
  WriteMode mode = WriteMode::Create;
  std::optional<VexilFileVersion> storage_version;
  // The data files' writers keep the arrays of the rows given until their
  // pages are written, even arrays that hold only part of a larger
  // allocation, instead of copying those first: for a stream whose arrays
  // were made for this write alone (the stored bytes are the same).
  bool retain_source_arrays = false;
  // The last data file's final wait, for its last bytes to reach the store
  // and the object's completion, is left running when the write returns
  // (second-format files without blob columns): the result carries it, and
  // the file is there only once it has ended well. For a caller with other
  // work to do meanwhile, which waits for it before the file is named by
  // any version.
  bool finish_last_file_in_background = false;
};

// Row limits the writer can honour: at least one row per file and per group,
// and fewer than 2^32 rows per file (its row counter is 32-bit).
vexil_core::Status check_write_limits(const DatasetWriteParams& params);

// What the checks need to know of the write's target: the dataset found
// there, if any.
struct WriteTargetView {
  std::string uri;
  // Absent when no dataset exists at the URI.
  std::shared_ptr<const vexil_table::format::Manifest> manifest;
};

// Refuses `Create` on an existing dataset, turns the other modes into
// `Create` where none exists, takes the dataset's stable row-id setting on
// append and checks the appended schema, switches stable row ids on for a
// new dataset with non-default storage, and refuses datasets whose writer
// flags this version does not know.
vexil_core::Status check_write_params(const WriteTargetView& target, DatasetWriteParams& params,
                                      const vexil_core::datatypes::Schema& input_schema);

// The file version of new data files: the request (2.0 when absent) for a
// new dataset, the request for an overwrite that names one (the stored
// version is then not read); otherwise the dataset's, refused when it
// cannot be read.
vexil_core::Result<VexilFileVersion> storage_version_for(const WriteTargetView& target,
                                                         const DatasetWriteParams& params);

}  // namespace vexil::dataset::write
