// Following rows after compaction: the map from old to new row addresses,
// the carried-over stable row ids, and the rewrite of the indexes that
// covered rewritten fragments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <roaring/roaring64map.hh>

#include "vexil/dataset/dataset.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::optimize::remapping {

using vexil_table::format::Fragment;
using vexil_table::format::IndexMetadata;
using vexil_table::format::Uuid;

// Old row address -> new row address, or none for a row that was deleted.
using AddressMap = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// The k-th captured id (ascending) goes to the k-th row of the new
// fragments (in list order, offsets ascending); every other row of the old
// fragments maps to none. The old fragments must be non-empty, in ascending
// id order and carry their physical row counts (as must the new ones):
// `InvalidInput` otherwise, never a partial map.
vexil_core::Result<AddressMap> build_address_map(const Roaring64Map& captured,
                                                 const std::vector<Fragment>& old_fragments,
                                                 const std::vector<Fragment>& new_fragments);
// The same map as asked by a rewrite that hands its kept set over.
inline vexil_core::Result<AddressMap> transpose_row_addresses(Roaring64Map kept,
                                                              const std::vector<Fragment>& old_fragments,
                                                              const std::vector<Fragment>& new_fragments) {
  return build_address_map(kept, old_fragments, new_fragments);
}

// Gives each new fragment the stable row ids of the live rows it holds,
// taken from the old fragments' sequences (in the old fragments' order,
// deleted rows left out), as inline row-id metadata.
Task<vexil_core::Status> carry_stable_row_ids(Dataset dataset, std::vector<Fragment>& new_fragments,
                                              std::vector<Fragment> old_fragments);

struct IndexIdChange {
  Uuid before{};
  Uuid after{};
};

// One rewritten index as the dataset helpers name it: the same pair as an
// `IndexIdChange`, `old_id` = `before`, `new_id` = `after`.
struct RemappedIndex {
  Uuid old_id{};
  Uuid new_id{};
  bool operator==(const RemappedIndex&) const = default;
};

class IndexIdRemapper {
 public:
  virtual ~IndexIdRemapper() = default;
  // Rewrites every index that covers one of `affected_fragments` under a
  // new id and names the pairs. Nothing is committed.
  virtual Task<vexil_core::Result<std::vector<IndexIdChange>>> remap_touched_indices(
      AddressMap map, std::vector<uint64_t> affected_fragments) = 0;
  // The same rewrite, its pairs as `RemappedIndex` records.
  Task<vexil_core::Result<std::vector<RemappedIndex>>> remap_indices(AddressMap map,
                                                                     std::vector<uint64_t> affected_fragments);
};

class IndexRemapperSource {
 public:
  virtual ~IndexRemapperSource() = default;
  virtual vexil_core::Result<std::unique_ptr<IndexIdRemapper>> make_remapper(const Dataset& dataset) const = 0;
  // The same remapper under the dataset helpers' name.
  vexil_core::Result<std::unique_ptr<IndexIdRemapper>> create_remapper(const Dataset& dataset) const {
    return make_remapper(dataset);
  }
};

// What rewriting one index gave: its copy under the new id, or nothing,
// because none of the rows it holds stays under the map.
enum class IndexRemapped { written, no_rows_left };

// Writes a remapped copy of one index under `new_id`. Index management
// installs one per details type URL it knows and one, under the empty URL,
// that learns the kind by opening the index; rewriting fails only when
// none is installed.
using IndexRemapFn = std::function<Task<vexil_core::Result<IndexRemapped>>(
    Dataset dataset, IndexMetadata index, Uuid new_id, std::shared_ptr<const AddressMap> map)>;
// The function that rewrites `index`: the one installed for its details
// type URL, else the one that opens the index to learn its kind, or empty.
IndexRemapFn index_remap_for(const IndexMetadata& index);
void register_index_remap(std::string details_type_url, IndexRemapFn fn);

// The default remapper: the indexes of the dataset's version whose fragment
// bitmap is absent or holds an affected fragment.
class DatasetIndexRemapping final : public IndexIdRemapper {
 public:
  explicit DatasetIndexRemapping(Dataset dataset) : dataset_(std::move(dataset)) {}
  Task<vexil_core::Result<std::vector<IndexIdChange>>> remap_touched_indices(
      AddressMap map, std::vector<uint64_t> affected_fragments) override;

 private:
  Dataset dataset_;
};

class DatasetIndexRemapperSource final : public IndexRemapperSource {
 public:
  vexil_core::Result<std::unique_ptr<IndexIdRemapper>> make_remapper(const Dataset& dataset) const override {
    return std::unique_ptr<IndexIdRemapper>(std::make_unique<DatasetIndexRemapping>(dataset));
  }
};

// Whether an index must be rewritten when `affected` fragments are.
bool index_is_touched(const IndexMetadata& index, const std::vector<uint64_t>& affected);

// Writes the remapped copy of the index `id` of `dataset`'s version and
// returns the new id, or none when none of the index's rows stays and
// nothing was written: `Index` "Index with id {} does not exist", "Remapping
// indices with multiple fields is not supported", or when no rewrite is
// known for the index's kind.
Task<vexil_core::Result<std::optional<Uuid>>> remap_index(Dataset dataset, Uuid id,
                                                          std::shared_ptr<const AddressMap> map);

}  // namespace vexil::dataset::optimize::remapping

// The index remapper under the names the dataset helpers give it: one
// implementation, reached by either set of names.
namespace vexil::dataset::index {
using optimize::remapping::RemappedIndex;
using IndexRemapperFactory = optimize::remapping::IndexRemapperSource;
using IndexRemapper = optimize::remapping::IndexIdRemapper;
using DatasetIndexRemapper = optimize::remapping::DatasetIndexRemapping;
using DatasetIndexRemapperFactory = optimize::remapping::DatasetIndexRemapperSource;
}  // namespace vexil::dataset::index

namespace vexil::index {
// The per-index step of the remapper: writes the remapped copy of index
// `id` under a fresh id and gives that id (none when no row of it stays).
inline pv::runtime::Task<vexil_core::Result<std::optional<dataset::optimize::remapping::Uuid>>> remap_index(
    dataset::Dataset dataset, dataset::optimize::remapping::Uuid id,
    std::shared_ptr<const dataset::optimize::remapping::AddressMap> map) {
  return dataset::optimize::remapping::remap_index(std::move(dataset), id, std::move(map));
}
}  // namespace vexil::index
