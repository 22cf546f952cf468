// Deleting rows: the offsets a filtered scan of one fragment matched become
// deletions, and the per-fragment outcomes become the two lists of a delete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset {

template <class T>
using Task = pv::runtime::Task<T>;
using vexil_table::format::Fragment;

// A pull stream: the next item, or none at the end.
template <class T>
using PullFn = std::function<Task<std::optional<T>>()>;

// The fragment as it was and as the delete left it (none: no live row left).
using FragmentDeleteOutcome = std::pair<Fragment, std::optional<Fragment>>;

// Appends the outcomes in the order they come: a fragment left without rows
// goes to `deleted_fragment_ids`, a changed one to `updated_fragments`, an
// unchanged one nowhere. The first error ends the walk; what was appended
// before it stays.
Task<vexil_core::Status> collect_delete_results(PullFn<vexil_core::Result<FragmentDeleteOutcome>> outcomes,
                                                std::vector<Fragment>& updated_fragments,
                                                std::vector<uint64_t>& deleted_fragment_ids);

// One fragment's delete: the fragment as it was and as it is after its
// rows matching `predicate` were added to its deletion vector (none: no live
// row left, nothing written). "true" / "false" in any case with white space
// around, and filters that plan to a boolean literal, read no data. Nothing
// is committed here; a deletion file written stays unreferenced until the
// dataset's delete commits. The file goes to `store` when given, else to
// the dataset's store.
Task<vexil_core::Result<FragmentDeleteOutcome>> delete_fragment_rows(DatasetPtr dataset, Fragment fragment,
                                                                     std::string predicate,
                                                                     vexil_io::ObjectStorePtr store = nullptr);

// The same delete as an operation of the fragment handle: the fragment with
// its new deletion file, the fragment as it was when no further row
// matched, none when no live row is left. The fragment must have been
// listed from a dataset handle (`list_file_fragments`); one put together
// without it is refused with `Internal`.
Task<vexil_core::Result<std::optional<fragment::FileFragment>>> delete_rows(fragment::FileFragment fragment,
                                                                            std::string predicate);

// The rows of a delete's scan (batches with a `_rowaddr` column) added to
// the deletion vectors of their fragments in the dataset's version, each
// fragment's changed or emptied record appended in the version's fragment
// order (as `collect_delete_results` sorts them). A fragment's file is
// written as soon as the rows have moved on to another fragment, while the
// batches go on, at most `limit` files at once; a fragment met again later
// is written once more with all its rows. Addresses of fragments the
// version lacks are ignored. The first error, of the batches or of a write,
// is returned once every write begun has ended; nothing is committed here.
// The files go to `store` when given, else to the dataset's store.
Task<vexil_core::Status> delete_matched_rows(DatasetPtr dataset,
                                             PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                             size_t limit, std::vector<Fragment>& updated_fragments,
                                             std::vector<uint64_t>& deleted_fragment_ids,
                                             vexil_io::ObjectStorePtr store = nullptr);

// Deletes the rows matching `predicate` from every fragment and commits a
// `Delete` of the changed and emptied fragments, even when nothing matched.
// A filter that reads data is run as one scan of the version; literal
// filters go fragment by fragment (`delete_fragment_rows`, at most the
// compute thread count at once). Deletion files are written at most that
// many at once too. On success `dataset` describes the new version; on any
// failure it is unchanged.
// (The handle has no member for it: `Dataset::delete` is this function.)
Task<vexil_core::Status> delete_rows(Dataset& dataset, std::string predicate);

}  // namespace vexil::dataset

namespace vexil::dataset::fragment {

// Adds the offsets of rows deleted by address (repeats count towards the
// form): a vector without deletions becomes a set when fewer than
// kDeletionSetMaxLen offsets arrive at once and a bitmap otherwise; then as
// `deletion_vector_extend`.
void extend_deletions_with_addresses(vexil_core::utils::deletion::DeletionVector& dv,
                                     std::span<const uint32_t> offsets);

// Adds a bitmap of row offsets (distinct by nature): a vector without
// deletions stays so for an empty bitmap, becomes a bitmap when at least
// kDeletionSetMaxLen offsets arrive and a set otherwise; a set past
// kDeletionSetMaxLen offsets becomes a bitmap; a bitmap takes them all.
void extend_deletions_with_bitmap(vexil_core::utils::deletion::DeletionVector& dv,
                                  const vexil_core::utils::mask::Bitmap& offsets);

// The fragment's deleted rows as the version records them (none without a
// deletion file), read through the session's metadata cache: the scan of
// the same fragment finds them there too.
Task<vexil_core::Result<vexil_core::utils::deletion::DeletionVector>> current_deletions(const FileFragment& fragment);

// Writes `dv` as the fragment's deleted rows: the fragment with its new
// deletion file, or none when `dv` covers every physical row (nothing is
// written then). Offsets past the fragment are an `Internal` error. The
// vector is kept in the session's metadata cache under its new file, so
// that the version that will list it reads nothing back. The file is
// written to `store` when given, else to the fragment's dataset's store.
Task<vexil_core::Result<std::optional<Fragment>>> store_deletions(const FileFragment& fragment, uint64_t read_version,
                                                                  vexil_core::utils::deletion::DeletionVector dv,
                                                                  vexil_io::ObjectStorePtr store = nullptr);

// A fragment's new deleted rows made ready to be stored: its record naming
// the new deletion file (none for an empty vector), and that file's bytes.
struct PreparedDeletions {
  Fragment updated;
  std::optional<vexil_table::io::deletion::EncodedDeletionFile> file;
  vexil_core::utils::deletion::DeletionVector dv;
};

// What store_deletions does up to the write: none when `dv` covers every
// physical row; offsets past the fragment are an `Internal` error. The
// caller puts the file (several fragments' at once, if it likes), then
// calls deletions_stored.
Task<vexil_core::Result<std::optional<PreparedDeletions>>> prepare_deletions(
    const FileFragment& fragment, uint64_t read_version, vexil_core::utils::deletion::DeletionVector dv);

// Once the prepared file is written: the vector goes to the session's
// metadata cache under it, and the fragment's new record is given.
Fragment deletions_stored(const FileFragment& fragment, PreparedDeletions prepared);

// The `_rowaddr` column of a batch of a delete's scan; a batch without a
// UInt64 `_rowaddr` column is an `Internal` error.
vexil_core::Result<const pv::columnar::UInt64Array*> deleted_row_addresses(const pv::columnar::RecordBatch& batch);

// Adds the row offset (low 32 bits) of every `_rowaddr` value of the batches
// to `dv`. A batch without a UInt64 `_rowaddr` column is an `Internal` error.
Task<vexil_core::Status> collect_deleted_row_offsets(PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                                     vexil_core::utils::deletion::DeletionVector& dv);

}  // namespace vexil::dataset::fragment
