/*
 * Gives take tests a small dataset on disk, built afresh for each test and removed after it. A
 * derived fixture passes its scratch name; tests then take through ds_, or call files_->open() for
 * a handle with no readers kept yet.
 */
#pragma once

// Shared by the take tests: row addresses, column lists, and a dataset of
// three fragments of the scan rows (ids fragment * 100 + offset) whose
// fragment 1 has offsets 2 and 5 deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"

namespace vexil::dataset::scan_take_fixture {

// The fragment fills the high 32 bits, so address(2, 7) is 0x200000007; an offset of 2^32 or more
// would spill into the fragment.
inline uint64_t address(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

// Fields follow the order of `names`: {"text", "id"} puts text first.
inline std::shared_ptr<const vexil_core::datatypes::Schema> columns_of(const Dataset& ds,
                                                                       std::vector<std::string> names) {
  return std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_project_strings(ds.schema(), names, false).value());
}

class ThreeFragmentsTest : public ::testing::Test {
 protected:
  explicit ThreeFragmentsTest(std::string scratch) : scratch_(std::move(scratch)) {}
  void SetUp() override {
    dir_ = testing::scratch_dir(scratch_);
    files_ = std::make_unique<io::exec::testing::files::DatasetFiles>(dir_, false,
                                                                      *io::exec::testing::fixture::table_schema());
    using io::exec::testing::fixture::fragment_rows;
    // Each entry holds fragment id, rows, deleted offsets and rows per batch.
    files_->write({{0, fragment_rows(0), {}, 4}, {1, fragment_rows(1), {2, 5}, 4}, {2, fragment_rows(2), {}, 4}});
    ds_ = std::make_unique<Dataset>(files_->open());
  }
  void TearDown() override {
    // Reset here because members are destroyed only after TearDown, when the directory is already
    // gone.
    ds_.reset();
    files_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string scratch_;
  std::filesystem::path dir_;
  std::unique_ptr<io::exec::testing::files::DatasetFiles> files_;
  std::unique_ptr<Dataset> ds_;
};

}  // namespace vexil::dataset::scan_take_fixture
