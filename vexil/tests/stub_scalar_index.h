// A scalar index that tests answer searches for themselves: everything but
// the search is a fixed stand-in (a B-tree of no size that refuses remaps
// and updates).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "vexil_index/scalar/query.h"

namespace vexil::io::exec::testing {

// Gives fixed answers for the bookkeeping part of ScalarIndexInterface, so a test can derive from
// it and supply the search itself. The name passed in at construction is the sole state, and it
// comes back through debug().
class StubScalarIndex : public vexil_index::scalar::ScalarIndexInterface {
 public:
  explicit StubScalarIndex(std::string name) : name_(std::move(name)) {}

  std::string debug() const override { return name_; }
  // sizeof is taken on this class, so fields added by a subclass and name characters held on the
  // heap are not counted.
  size_t total_size() const override { return sizeof(*this); }
  size_t size_of_children(vexil_index::scalar::SizeContext&) const override { return 0; }
  vexil_core::Result<std::shared_ptr<const vexil_index::scalar::VectorIndex>> as_vector_index() const override {
    return pv::Err(vexil_index::scalar::invalid_input("not a vector index"));
  }
  vexil_core::Result<pv::json::Value> statistics() const override { return pv::json::Value(); }
  vexil_index::scalar::IndexType index_type() const override { return vexil_index::scalar::IndexType::BTree; }
  // An empty bitmap, so the stub claims to cover no fragment.
  pv::runtime::Task<vexil_core::Result<Roaring>> included_fragments() const override { co_return Roaring{}; }
  pv::runtime::Task<vexil_core::Status> remap(
      const vexil_index::scalar::RowAddrMapping&,
      std::shared_ptr<const vexil_index::scalar::IndexFileStore>) const override {
    // The refusal arrives as the awaited result, not as an exception; update below does the same.
    co_return pv::Err(vexil_index::scalar::not_supported("no remap"));
  }
  pv::runtime::Task<vexil_core::Status> update(
      vexil_index::scalar::SendableRecordBatchStream,
      std::shared_ptr<const vexil_index::scalar::IndexFileStore>) const override {
    co_return pv::Err(vexil_index::scalar::not_supported("no update"));
  }

 private:
  std::string name_;
};

}  // namespace vexil::io::exec::testing
