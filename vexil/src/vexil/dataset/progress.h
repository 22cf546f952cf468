// Progress of a write that produces new fragments: the writer tells the
// callback when each fragment's data file is opened and when it is closed.
#pragma once

#include <memory>
#include <string>

#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::progress {

class FragmentWriteProgress {
 public:
  virtual ~FragmentWriteProgress() = default;
  virtual std::string debug() const = 0;
  // The fragment's data file was just opened; no row is written yet.
  virtual pv::runtime::Task<vexil_core::Status> begin(const vexil_table::format::Fragment& fragment) = 0;
  // The fragment's data file was just closed.
  virtual pv::runtime::Task<vexil_core::Status> complete(const vexil_table::format::Fragment& fragment) = 0;
};
using FragmentWriteProgressRef = std::shared_ptr<FragmentWriteProgress>;

class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string debug() const override { return "NoopFragmentWriteProgress"; }
  pv::runtime::Task<vexil_core::Status> begin(const vexil_table::format::Fragment&) override {
    co_return vexil_core::Status{};
  }
  pv::runtime::Task<vexil_core::Status> complete(const vexil_table::format::Fragment&) override {
    co_return vexil_core::Status{};
  }
};

inline FragmentWriteProgressRef noop_progress() { return std::make_shared<NoopFragmentWriteProgress>(); }

}  // namespace vexil::dataset::progress
