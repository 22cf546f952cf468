// The dataset handle's secondary indexes as the index-aware plan nodes use
// them, through index management's cached lists and openers.
#pragma once

#include <mutex>

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/index/cache.h"
#include "vexil/index/vector/open.h"
#include "vexil/io/exec/index_access.h"

namespace vexil::dataset::scanner {

class DatasetIndexAccess final : public io::exec::IndexAccess {
 public:
  DatasetIndexAccess(Dataset dataset, fragment::FragmentDatasetRef fragment_dataset)
      : dataset_(std::move(dataset)), fragment_dataset_(std::move(fragment_dataset)) {}

  pv::runtime::Task<vexil_core::Result<io::exec::IndexedColumnMapRef>> scalar_index_info() const override;
  io::exec::IndexedColumnMapRef held_scalar_index_info() const override;
  pv::runtime::Task<vexil_core::Result<vexil_index::scalar::ScalarIndexRef>> open_index_for_column(
      std::string column) const override;
  // Held when an earlier open of the version found the column's entry and
  // the session's cache still keeps it opened.
  vexil_index::scalar::ScalarIndexRef held_index_for_column(const std::string& column) const override;
  pv::runtime::Task<vexil_core::Result<std::optional<io::exec::IndexMetadata>>> index_for_column(
      std::string column) const override;
  // The version's own bitmap of the column's index (its first entry); an
  // error when the index is missing or records no fragments.
  pv::runtime::Task<vexil_core::Result<std::shared_ptr<const io::exec::Bitmap>>> index_coverage(
      std::string column) const override;
  // Answered at once when the version's lookups are held and answer for
  // the column.
  std::optional<std::shared_ptr<const io::exec::Bitmap>> index_coverage_at_once(
      const std::string& column) const override;
  pv::runtime::Task<vexil_core::Result<std::vector<io::exec::IndexMetadata>>> index_deltas(
      std::string name) const override;
  pv::runtime::Task<vexil_core::Result<std::vector<io::exec::OpenedDelta>>> open_index_deltas(
      std::string column, std::vector<io::exec::IndexMetadata> deltas) const override;
  pv::runtime::Task<vexil_core::Result<vexil_index::scalar::ScalarIndexKind>> index_kind(
      io::exec::IndexMetadata index, std::string column) const override;
  std::optional<pv::runtime::Task<vexil_core::Result<io::exec::RowIdMaskPtr>>> deletion_mask(
      std::span<const uint32_t> fragment_ids) const override;
  bool stable_row_ids() const override;
  pv::runtime::Task<vexil_core::Result<std::shared_ptr<const vexil_table::rowids::RowIdSequence>>> row_id_sequence(
      io::exec::Fragment fragment) const override;
  pv::runtime::Task<vexil_core::Result<io::exec::InvertedIndexRef>> open_inverted_index(
      std::string column, std::string uuid) const override;
  io::exec::InvertedIndexRef kept_inverted_index(const std::string& uuid) const override;
  pv::runtime::Task<vexil_core::Result<io::exec::VectorIndexRef>> open_vector_index(std::string column,
                                                                                    std::string uuid) const override;
  std::shared_ptr<vexil_index::prefilter::RowPrefilter> make_prefilter(
      const std::vector<io::exec::IndexMetadata>& indices,
      std::unique_ptr<vexil::index::prefilter::PrefilterLoader> loader) const override;
  // Worked out once per version (over the version's own fragments, whatever
  // `fragments` holds) and kept beside the version's index lookups.
  pv::runtime::Task<vexil_core::Result<io::exec::VectorIndexEntriesRef>> vector_index_entries(
      std::string column, io::exec::FragmentList fragments) const override;
  const io::exec::VectorIndexEntriesRef* kept_vector_index_entries(const std::string& column) const override;

  const Dataset& dataset() const { return dataset_; }

  // The version's index lookups, asked of the session once and then kept
  // here (a version's index list never changes).
  pv::runtime::Task<vexil_core::Result<vexil::index::VersionIndexesRef>> lookups() const;
  // The same once they are kept; null before.
  vexil::index::VersionIndexesRef held_lookups() const;

 private:
  Dataset dataset_;
  fragment::FragmentDatasetRef fragment_dataset_;
  // The version's index lookups (a vexil::index::VersionIndexes), kept on
  // first use.
  mutable VersionSlot lookups_;
  // The indexed columns filters can use (an io::exec::IndexedColumnMap),
  // worked out on the first plan and kept like the lookups.
  mutable VersionSlot scalar_info_;
};

}  // namespace vexil::dataset::scanner

namespace vexil::index {

// The entries of one index (the index and its deltas) opened on `column`
// through the session's caches, strictly one after the other and in list
// order; the first failure is returned as it is and the entries after it
// are never opened.
pv::runtime::Task<vexil_core::Result<std::vector<vector::OpenedIndex>>> open_index_deltas(
    dataset::Dataset ds, std::string column, std::vector<vexil_table::format::IndexMetadata> deltas);

}  // namespace vexil::index
