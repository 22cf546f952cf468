// Row-id sequences of fragments and the row-id index of a version, loaded
// through the session's metadata cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/cache.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/rowids/index.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil::dataset::rowids {

template <class T>
using Task = pv::runtime::Task<T>;
using vexil_core::Result;
using vexil_table::format::Fragment;
using vexil_table::format::FragmentList;
using RowIdSequence = vexil_table::rowids::RowIdSequence;
using RowIdSequencePtr = std::shared_ptr<const RowIdSequence>;
// Stable row id -> current row address, for one version.
using RowIdIndex = vexil_table::rowids::RowIdLookup;
using RowIdIndexPtr = std::shared_ptr<const RowIdIndex>;
using FragmentRowIds = vexil_table::rowids::FragmentRowIds;

// What the loaders read of a dataset handle: where its files are, the store
// they are read from and the session's metadata cache.
struct DatasetContext {
  pv::objectstore::Path base;
  vexil_io::ObjectStore store;
  vexil_core::cache::FileMetadataCache cache;
};

// Cache keys; they name no file. "{base}/{fragment id}/row_ids" and
// "{base}/row_ids/{version}".
std::string fragment_row_ids_key(const pv::objectstore::Path& base, uint64_t fragment_id);
std::string row_id_index_key(const pv::objectstore::Path& base, uint64_t version);

// The high half of a row address; fragment ids of 2^32 or more cannot be
// one and are refused.
Result<uint32_t> fragment_id_u32(uint64_t fragment_id);

// The fragment's sequence, decoded from its record or read from the byte
// range of its external file; cached per fragment id.
Task<Result<RowIdSequencePtr>> load_row_id_sequence(DatasetContext ctx, Fragment fragment);

// The sequences of `fragments`, at most the store's I/O parallelism loading
// at once, in the order the loads finish. Nothing is read before the first
// call of next().
class FragmentRowIdStream {
 public:
  FragmentRowIdStream(DatasetContext ctx, std::vector<Fragment> fragments);
  // The next (fragment id, sequence) or error; none at the end.
  Task<std::optional<Result<FragmentRowIds>>> next();

 private:
  std::shared_ptr<const DatasetContext> ctx_;
  std::shared_ptr<std::vector<Fragment>> fragments_;
  std::unique_ptr<pv::runtime::BufferUnordered<Result<FragmentRowIds>>> runner_;
};

FragmentRowIdStream load_fragment_row_id_sequences(DatasetContext ctx, std::vector<Fragment> fragments);

// The version's row-id index; none when the version does not keep stable
// row ids (then nothing is looked up or read). Cached per version.
Task<Result<std::optional<RowIdIndexPtr>>> get_row_id_index(DatasetContext ctx, uint64_t reader_feature_flags,
                                                            uint64_t version, FragmentList fragments);

// The row addresses of `row_ids` in request order; ids the index does not
// hold are skipped. Without an index the ids are the addresses.
std::vector<uint64_t> resolve_with_index(const RowIdIndex* index, const std::vector<uint64_t>& row_ids);

}  // namespace vexil::dataset::rowids

namespace vexil::dataset::optimize {

// For each position up to the shorter list: the slot's sequence without the
// rows the fragment's deletion file deletes. A slot whose fragment has no
// deletions keeps its shared value; a masked sequence is a new value.
pv::runtime::Task<vexil_core::Status> mask_deleted_row_ids(rowids::DatasetContext ctx,
                                                           std::vector<rowids::Fragment> fragments,
                                                           std::vector<rowids::RowIdSequencePtr>& slots);

}  // namespace vexil::dataset::optimize
