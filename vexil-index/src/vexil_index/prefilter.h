// The row restriction handed to an index search: rows it rejects are never
// returned. Searches call wait_for_ready, then read the mask.
#pragma once

#include <memory>

#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"

namespace vexil_index::prefilter {

using vexil_core::utils::mask::RowIdMask;

class IndexPrefilter {
 public:
  virtual ~IndexPrefilter() = default;
  // Makes the mask available; its failure is the prefilter's.
  virtual pv::runtime::Task<vexil_core::Status> wait_for_ready() = 0;
  // True when every row passes.
  virtual bool filters_nothing() const = 0;
  // Valid after wait_for_ready.
  virtual std::shared_ptr<const RowIdMask> mask() const = 0;
};

// Restricts nothing.
class PassThroughPrefilter final : public IndexPrefilter {
 public:
  pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
  bool filters_nothing() const override { return true; }
  std::shared_ptr<const RowIdMask> mask() const override { return mask_; }

 private:
  std::shared_ptr<const RowIdMask> mask_ = std::make_shared<const RowIdMask>(RowIdMask::all_rows());
};

// A mask known in advance.
class MaskPrefilter final : public IndexPrefilter {
 public:
  explicit MaskPrefilter(RowIdMask m) : mask_(std::make_shared<const RowIdMask>(std::move(m))) {}
  pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
  bool filters_nothing() const override { return !mask_->allow_list && !mask_->block_list; }
  std::shared_ptr<const RowIdMask> mask() const override { return mask_; }

 private:
  std::shared_ptr<const RowIdMask> mask_;
};

}  // namespace vexil_index::prefilter
