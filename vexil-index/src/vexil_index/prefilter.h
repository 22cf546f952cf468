// The row restriction handed to an index search: rows it rejects are never
// returned. Searches call wait_for_ready, then read the mask or filter
// their candidate row ids through it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"

namespace vexil_index::prefilter {

using vexil_core::utils::mask::RowIdMask;

// The positions, ascending, of the ids of `row_ids` that `mask` keeps.
std::vector<uint64_t> select_row_ids(const RowIdMask& mask, std::span<const uint64_t> row_ids);

class RowPrefilter {
 public:
  virtual ~RowPrefilter() = default;
  // Makes the mask available; its failure is the prefilter's.
  virtual pv::runtime::Task<vexil_core::Status> wait_for_ready() = 0;
  // True when every row passes; may be asked before wait_for_ready.
  virtual bool is_empty() const = 0;
  // True when the mask is already there: wait_for_ready would succeed at
  // once, and a search may read the mask without calling it.
  virtual bool ready() const { return false; }
  // Valid after wait_for_ready.
  virtual std::shared_ptr<const RowIdMask> mask() const = 0;
  // Valid after wait_for_ready: the positions of the kept ids.
  virtual std::vector<uint64_t> filter_row_ids(std::span<const uint64_t> row_ids) const = 0;

  bool filters_nothing() const { return is_empty(); }
};
using IndexPrefilter = RowPrefilter;

// Restricts nothing.
class PassAllPrefilter final : public RowPrefilter {
 public:
  pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
  bool is_empty() const override { return true; }
  bool ready() const override { return true; }
  std::shared_ptr<const RowIdMask> mask() const override { return std::make_shared<const RowIdMask>(); }
  std::vector<uint64_t> filter_row_ids(std::span<const uint64_t> row_ids) const override;
};
using PassThroughPrefilter = PassAllPrefilter;

// A mask known in advance.
class MaskPrefilter final : public RowPrefilter {
 public:
  explicit MaskPrefilter(RowIdMask m) : mask_(std::make_shared<const RowIdMask>(std::move(m))) {}
  pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
  bool is_empty() const override { return !mask_->allow_list && !mask_->block_list; }
  bool ready() const override { return true; }
  std::shared_ptr<const RowIdMask> mask() const override { return mask_; }
  std::vector<uint64_t> filter_row_ids(std::span<const uint64_t> row_ids) const override {
    return select_row_ids(*mask_, row_ids);
  }

 private:
  std::shared_ptr<const RowIdMask> mask_;
};

}  // namespace vexil_index::prefilter
