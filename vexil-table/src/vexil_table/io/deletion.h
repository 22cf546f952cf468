// Deletion files: a fragment's deleted row offsets, stored under
// "_deletions" either as an Arrow IPC file of one UInt32 column (small sets)
// or as a portable Roaring bitmap (large sets). Files are immutable: every
// change writes a new file under a new random name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/columnar/types.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"

namespace vexil_table::io::deletion {

template <class T>
using Task = pv::runtime::Task<T>;
using DeletionVector = vexil_core::utils::deletion::DeletionVector;
using DeletionFile = format::DeletionFile;
using DeletionFileType = format::DeletionFileType;
using format::Fragment;
namespace os = pv::objectstore;

inline constexpr std::string_view kDeletionsDir = "_deletions";

// "arrow" for Array files, "bin" for Bitmap files.
std::string_view deletion_file_extension(DeletionFileType type);

// {base}/_deletions/{fragment_id}-{read_version}-{id}.{extension}
os::Path deletion_file_path(const os::Path& base, uint64_t fragment_id, const DeletionFile& file);

// One non-nullable UInt32 field "row_id", no metadata; a new value per call.
pv::columnar::SchemaRef deletion_arrow_schema();

// The file bytes for a non-empty vector, with the file type they are in.
// Arrow failures are `Arrow` errors, bitmap serialisation failures `IO`.
vexil_core::Result<std::pair<pv::Bytes, DeletionFileType>> encode_deletion_vector(const DeletionVector& dv);

// Decodes the bytes of a deletion file of the given type; `path` names the
// file in errors. The form follows the file: Array gives a set, Bitmap a
// bitmap, whatever the count.
vexil_core::Result<DeletionVector> decode_deletion_file(const os::Path& path, DeletionFileType type,
                                                        const pv::Bytes& bytes);

// Writes the vector as a new deletion file of the fragment and returns its
// record; none (and nothing written) for an empty vector. The vector is
// encoded before the call returns, so it need not outlive the task.
Task<vexil_core::Result<std::optional<DeletionFile>>> save_deletion_vector(os::Path base, uint64_t fragment_id,
                                                                           uint64_t read_version,
                                                                           const DeletionVector& dv,
                                                                           vexil_io::ObjectStore store);

// Same with the file id given (the random draw left to the caller).
Task<vexil_core::Result<std::optional<DeletionFile>>> save_deletion_vector_with_id(os::Path base, uint64_t fragment_id,
                                                                                   uint64_t read_version, uint64_t id,
                                                                                   const DeletionVector& dv,
                                                                                   vexil_io::ObjectStore store);

// A deletion file made ready to be stored: its record, its path and its
// bytes.
struct EncodedDeletionFile {
  DeletionFile record;
  os::Path path;
  pv::Bytes bytes;
};

// The file save_deletion_vector_with_id writes, made but not written, for
// a caller that stores several files at once; none for an empty vector.
vexil_core::Result<std::optional<EncodedDeletionFile>> encode_deletion_file(const os::Path& base, uint64_t fragment_id,
                                                                            uint64_t read_version, uint64_t id,
                                                                            const DeletionVector& dv);

// A fresh deletion-file id from this thread's secure random generator.
uint64_t random_deletion_file_id();

// Reads the fragment's deletion file, if it has one, with no caching.
Task<vexil_core::Result<std::optional<DeletionVector>>> read_deletion_file(os::Path base, Fragment fragment,
                                                                           vexil_io::ObjectStore store);

// What a fragment of `physical_rows` rows does with a complete new vector.
enum class DeletionFit {
  // Every row is deleted: the fragment leaves the dataset, no file is written.
  AllRowsDeleted,
  // The vector only names rows of the fragment and is to be saved.
  Store,
};

// Checks a new vector against the fragment's physical row count. Offsets at
// or past the row count are an `Internal` error listing the first five of
// them in ascending order.
vexil_core::Result<DeletionFit> check_deletion_vector(const DeletionVector& dv, uint64_t physical_rows);

// A fragment record with a complete new vector: none when every one of its
// `physical_rows` rows is deleted (nothing written); otherwise the vector is
// saved for `read_version` and the record returned pointing to the new file
// (or to no file when the vector is empty).
Task<vexil_core::Result<std::optional<Fragment>>> store_deletion_vector(os::Path base, Fragment fragment,
                                                                        uint64_t physical_rows, uint64_t read_version,
                                                                        DeletionVector dv, vexil_io::ObjectStore store);

// The fragment's current deletions, read from its file (none: no
// deletions), grown by `offsets`, a sequence of known length.
Task<vexil_core::Result<DeletionVector>> grown_deletion_vector(os::Path base, Fragment fragment,
                                                               std::vector<uint32_t> offsets,
                                                               vexil_io::ObjectStore store);

// The grown vector of `grown_deletion_vector`, stored as above. The old
// file stays.
Task<vexil_core::Result<std::optional<Fragment>>> add_deletions(os::Path base, Fragment fragment,
                                                                uint64_t physical_rows, uint64_t read_version,
                                                                std::vector<uint32_t> offsets,
                                                                vexil_io::ObjectStore store);

// The rows a merge-insert removes, by fragment id.
using RemovedRows = std::map<uint32_t, vexil_core::utils::mask::Bitmap>;

// What the removal pass did to one fragment.
struct Unchanged {
  uint64_t id = 0;
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
struct Modified {
  Fragment fragment;
  friend bool operator==(const Modified&, const Modified&) = default;
};
struct Removed {
  uint64_t id = 0;
  friend bool operator==(const Removed&, const Removed&) = default;
};
using RemovalOutcome = std::variant<Unchanged, Modified, Removed>;

}  // namespace vexil_table::io::deletion
