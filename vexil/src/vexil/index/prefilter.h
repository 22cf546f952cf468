// The prefilter of an index search: the rows it must never return (deleted
// rows, rows of fragments gone from the version) and the rows a filter
// allows, both computed in the background while the index is searched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexil/dataset/rowids/rowids.h"
#include "vexil_core/utils/futures.h"
#include "vexil_core/utils/mask.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil::index::prefilter {

using vexil_core::utils::mask::RowIdMask;
using RowIdMaskPtr = std::shared_ptr<const RowIdMask>;
template <class T>
using Task = pv::runtime::Task<T>;

// One version as the prefilter sees it.
struct DatasetVersion {
  dataset::rowids::DatasetContext ctx;
  std::shared_ptr<const vexil_table::format::Manifest> manifest;
};

// The mask of the covered fragments' deleted rows: by row address (the
// deletion vectors blocked, missing fragments blocked whole) or, for a
// version with stable row ids, by row id (the ids of live rows allowed).
// None when no covered fragment has deletions or is missing; decided from
// the manifest alone.
std::optional<Task<vexil_core::Result<RowIdMaskPtr>>> deletion_mask_task(DatasetVersion version,
                                                                         std::vector<uint32_t> covered_fragment_ids);

// The source of a filter's mask; consumed by its one call.
class PrefilterLoader {
 public:
  virtual ~PrefilterLoader() = default;
  virtual Task<vexil_core::Result<RowIdMask>> load() = 0;
};

class IndexPrefilter {
 public:
  // Starts the computations at once; never fails (their failures surface
  // when they are waited for).
  static IndexPrefilter create(DatasetVersion version, const std::vector<vexil_table::format::IndexMetadata>& indices,
                               std::unique_ptr<PrefilterLoader> loader);
  // Only the filter's mask (none without `loader`): for indices whose
  // fragments `deletions_unmasked` finds nothing to refuse in.
  static IndexPrefilter filter_only(std::unique_ptr<PrefilterLoader> loader);

  using Prerequisite = vexil::utils::future::SharedPrerequisite<RowIdMaskPtr>;
  using FilterPrerequisite = vexil::utils::future::SharedPrerequisite<RowIdMask>;
  const std::shared_ptr<Prerequisite>& deleted_ids() const { return deleted_ids_; }
  const std::shared_ptr<FilterPrerequisite>& filtered_ids() const { return filtered_ids_; }
  const std::optional<RowIdMask>& final_mask() const { return final_mask_; }

 private:
  std::shared_ptr<Prerequisite> deleted_ids_;
  std::shared_ptr<FilterPrerequisite> filtered_ids_;
  std::optional<RowIdMask> final_mask_;
};

// Whether the deletion mask of `indices` would refuse nothing: no fragment
// of the version has deleted rows and every fragment they cover is still
// there. Decided from the manifest alone, as `create` decides it.
bool deletions_unmasked(const vexil_table::format::Manifest& manifest,
                        const std::vector<vexil_table::format::IndexMetadata>& indices);
// The same for the fragments of `fragment_ids`: what `deletion_mask_task`
// finds when it has nothing to do.
bool deletions_unmasked(const vexil_table::format::Manifest& manifest, std::span<const uint32_t> fragment_ids);

// The fragment ids the indices cover: every id up to `max_fragment_id` when
// one index does not record its fragments, else the union of their bitmaps.
std::vector<uint32_t> covered_fragment_ids(const std::vector<vexil_table::format::IndexMetadata>& indices,
                                           uint32_t max_fragment_id);

}  // namespace vexil::index::prefilter
