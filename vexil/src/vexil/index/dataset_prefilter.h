// The prefilter of an index search over a dataset version: the deleted
// rows and removed fragments of the indexes' coverage are refused, and a
// filter's mask, when there is one, restricts the rest.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vexil/dataset/dataset.h"
#include "vexil/index/prefilter.h"
#include "vexil_index/prefilter.h"

namespace vexil::index {

using vexil_index::prefilter::PassAllPrefilter;
using vexil_index::prefilter::RowPrefilter;

class DatasetPrefilter final : public RowPrefilter {
 public:
  // Starts the loads at once. `loader` is the filter's source (null: no
  // filter).
  static std::shared_ptr<DatasetPrefilter> create(const vexil::dataset::Dataset& ds,
                                                  const std::vector<vexil_table::format::IndexMetadata>& indices,
                                                  std::unique_ptr<prefilter::PrefilterLoader> loader);

  // Waits for the filter, then for the deletions; a failed part is
  // `PrerequisiteFailed` with its text, every time.
  pv::runtime::Task<vexil_core::Status> wait_for_ready() override;
  bool is_empty() const override;
  bool ready() const override;
  // Asserts that wait_for_ready has succeeded.
  std::shared_ptr<const vexil_core::utils::mask::RowIdMask> mask() const override;
  std::vector<uint64_t> filter_row_ids(std::span<const uint64_t> row_ids) const override;

 private:
  explicit DatasetPrefilter(prefilter::IndexPrefilter parts);
  pv::runtime::Task<vexil_core::Status> wait_steps();

  prefilter::IndexPrefilter parts_;
  // Guards the one setting of `combined_`.
  std::mutex mu_;
  // Set once, and never changed after `ready_` turns true: readers that see
  // `ready_` read it without the lock.
  std::shared_ptr<const vexil_core::utils::mask::RowIdMask> combined_;
  std::atomic<bool> ready_{false};
};

}  // namespace vexil::index
