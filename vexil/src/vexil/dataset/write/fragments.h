// Turning a stream of record batches into new data files and the fragments
// that describe them. Nothing is committed here: the caller puts the
// fragments into a transaction.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vexil/dataset/blob.h"
#include "vexil/dataset/write/file_writer.h"
#include "vexil/dataset/write/params.h"

namespace vexil::dataset::write {

using vexil_core::datatypes::Schema;
using vexil_table::format::Fragment;

struct WrittenFragments {
  std::vector<Fragment> fragments;
  // The schema the files were written in, as their writers had it.
  std::shared_ptr<const Schema> schema;
};

struct FragmentWriteResult {
  WrittenFragments main;
  // Present when the written schema holds blob-class columns.
  std::optional<WrittenFragments> blob;
  // The last file's completion, with `finish_last_file_in_background` when
  // it could be left running.
  std::optional<FileCompletion> completing;
};

// Writes the stream into files under "<base_dir>/data": second-format files
// are cut at every multiple of `max_file_rows` rows of the stream, first-
// format files are written in groups of `max_group_rows`; a file is closed
// once it holds `max_file_rows` rows or `max_file_bytes` bytes. One fragment
// (id 0, one data file) per file, in writing order.
Task<Result<std::vector<Fragment>>> write_stream_to_fragments(vexil_io::ObjectStorePtr store,
                                                              pv::objectstore::Path base_dir, Schema schema,
                                                              blob::BatchResultStreamPtr stream,
                                                              DatasetWriteParams params, VexilFileVersion version);
// The same write under its other names.
inline constexpr auto& write_fragments_side = write_stream_to_fragments;
inline constexpr auto& write_fragment_stream = write_stream_to_fragments;

// The whole write of new rows: settles the schema and file version against
// the dataset being written (absent for a new one), splits blob-class
// columns off into the side dataset under "_blobs", and writes both.
// `schema` is read, not copied: it must outlive the awaited write.
Task<Result<FragmentWriteResult>> write_fragments_internal(std::shared_ptr<const vexil_table::format::Manifest> dataset,
                                                           vexil_io::ObjectStorePtr store,
                                                           pv::objectstore::Path base_dir, const Schema& schema,
                                                           blob::BatchResultStreamPtr data, DatasetWriteParams params);

}  // namespace vexil::dataset::write
