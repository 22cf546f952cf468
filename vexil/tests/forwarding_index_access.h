// An index access that hands every call to another one: tests derive from it
// to count or alter the calls they look at.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexil/io/exec/index_access.h"

namespace vexil::io::exec::testing {

// An override sees only the calls made through this object: when the inner access calls one of its
// own methods, that call does not come back here. The forwarded methods are const, so a derived
// class that counts calls needs mutable or outside storage for its counter.
class ForwardingIndexAccess : public IndexAccess {
 public:
  // The inner access must not be null, as each method uses it without a check.
  explicit ForwardingIndexAccess(IndexAccessRef inner) : inner_(std::move(inner)) {}

  pv::runtime::Task<Result<IndexedColumnMapRef>> scalar_index_info() const override {
    return inner_->scalar_index_info();
  }
  // The inner task is returned as it is, not awaited here, so an override that wants to change the
  // result has to wrap the task.
  pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexRef>> open_index_for_column(
      std::string column) const override {
    return inner_->open_index_for_column(std::move(column));
  }
  vexil_index::scalar::ScalarIndexRef held_index_for_column(const std::string& column) const override {
    return inner_->held_index_for_column(column);
  }
  pv::runtime::Task<Result<std::optional<IndexMetadata>>> index_for_column(std::string column) const override {
    return inner_->index_for_column(std::move(column));
  }
  pv::runtime::Task<Result<std::vector<IndexMetadata>>> index_deltas(std::string name) const override {
    return inner_->index_deltas(std::move(name));
  }
  pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexKind>> index_kind(IndexMetadata index,
                                                                            std::string column) const override {
    return inner_->index_kind(std::move(index), std::move(column));
  }
  // The outer optional is known at once, before any task runs. The span is only a view, passed on
  // without copying the ids.
  std::optional<pv::runtime::Task<Result<RowIdMaskPtr>>> deletion_mask(std::span<const uint32_t> ids) const override {
    return inner_->deletion_mask(ids);
  }
  bool stable_row_ids() const override { return inner_->stable_row_ids(); }
  pv::runtime::Task<Result<std::shared_ptr<const vexil_table::rowids::RowIdSequence>>> row_id_sequence(
      Fragment f) const override {
    return inner_->row_id_sequence(std::move(f));
  }
  pv::runtime::Task<Result<InvertedIndexRef>> open_inverted_index(std::string column,
                                                                  std::string uuid) const override {
    return inner_->open_inverted_index(std::move(column), std::move(uuid));
  }
  // The loader has a single owner and is given away here, so an override must look at it before
  // forwarding.
  std::shared_ptr<vexil_index::prefilter::RowPrefilter> make_prefilter(
      const std::vector<IndexMetadata>& indices,
      std::unique_ptr<vexil::index::prefilter::PrefilterLoader> loader) const override {
    return inner_->make_prefilter(indices, std::move(loader));
  }

 protected:
  IndexAccessRef inner_;
};

}  // namespace vexil::io::exec::testing
