// Data files of a dataset version read through a mapping: a scanned
// version's local data files are mapped (not with the setting off), and a
// live reader stays right when its files are removed under it, by hand or
// by compaction and cleanup. Files that are not data files are read by
// copy: one cut short under a live reader gives an error, not a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>

#include "compact_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil_io/mapped.h"
#include "vexil_io/object_store.h"

namespace vexil::dataset {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace fx = io::exec::testing::fixture;
using pv::runtime::block_on;

constexpr int64_t kRowsPerFragment = 300;
constexpr uint64_t kFragments = 2;

// id -> (text, first and second coordinate) of every row of the batches.
using Rows = std::map<int64_t, std::tuple<std::string, float, float>>;

Rows rows_of(const std::vector<cl::RecordBatch>& batches) {
  Rows out;
  for (const auto& b : batches) {
    auto ids = fx::ids_of(b);
    auto texts = fx::texts_of(b);
    auto vec = std::dynamic_pointer_cast<const cl::FixedSizeListArray>(b.column_by_name("vec"));
    EXPECT_TRUE(vec);
    if (!vec) continue;
    auto values = std::dynamic_pointer_cast<const cl::Float32Array>(vec->values());
    for (size_t i = 0; i < ids.size(); ++i) {
      const int64_t at = (vec->offset() + int64_t(i)) * 2;
      bool fresh = out.emplace(ids[i], std::make_tuple(texts[i], values->value(at), values->value(at + 1))).second;
      EXPECT_TRUE(fresh) << "row " << ids[i] << " came twice";
    }
  }
  return out;
}

const std::set<uint32_t>& deleted_rows() {
  static const std::set<uint32_t> rows = {0, 7, 150, 299};
  return rows;
}

// The live rows as the fixture writes them: the vector is (id, -id).
Rows written_rows() {
  Rows out;
  for (uint64_t f = 0; f < kFragments; ++f)
    for (int64_t i = 0; i < kRowsPerFragment; ++i) {
      if (deleted_rows().count(uint32_t(i))) continue;
      const int64_t id = int64_t(f) * 1000 + i;
      out.emplace(id, std::make_tuple("t" + std::to_string(id), float(id), -float(id)));
    }
  return out;
}

vexil_core::Result<std::vector<cl::RecordBatch>> scan_all(const Dataset& ds) {
  auto s = scanner::scan(ds);
  auto projected = s.project_str_columns({"id", "vec", "text"});
  if (!projected) return pv::Err(std::move(projected).error());
  return block_on(s.try_into_batches());
}

// How the version's handle reads each data file it has opened: mapped,
// by copy, or not opened.
enum class Kind { Mapped, Copied, Absent };

Kind kind_of(const Dataset& ds, const std::string& file) {
  auto hit = ds.opened_files()->find(ds.base().child("data").child(file).as_str());
  if (!hit) return Kind::Absent;
  const vexil_io::ObjectReader* reader = hit->legacy ? hit->legacy->object_reader().get() : hit->reader.get();
  return dynamic_cast<const vexil_io::local::MappedObjectReader*>(reader) ? Kind::Mapped : Kind::Copied;
}

class MappedDataFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("mapped-data-files");
    files_ = std::make_unique<io::exec::testing::files::DatasetFiles>(dir_, GetParam(), *fx::table_schema());
    std::vector<io::exec::testing::files::FragmentSpec> specs;
    for (uint64_t f = 0; f < kFragments; ++f)
      specs.push_back({f, fx::wide_rows(f, kRowsPerFragment, 1000, 4), deleted_rows(), 64});
    files_->write(specs);
  }
  void TearDown() override {
    ::unsetenv("VEXIL_MAP_DATA_FILES");
    files_.reset();
    fs::remove_all(dir_);
  }
  fs::path on_disk(uint64_t fragment) const { return fs::path("/" + files_->data_file(fragment).as_str()); }

  fs::path dir_;
  std::unique_ptr<io::exec::testing::files::DatasetFiles> files_;
};

// Each setting: whether the data files are mapped; either way a scan keeps
// its rows after the files are removed, and so do the batches it gave.
TEST_P(MappedDataFilesTest, RemovedFilesLeaveTheLiveVersionAndItsBatchesRight) {
  const Rows want = written_rows();
  bool fresh_files = true;
  for (const char* setting : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(setting ? setting : "unset");
    if (!fresh_files) {
      TearDown();
      SetUp();
    }
    fresh_files = false;
    if (setting) ::setenv("VEXIL_MAP_DATA_FILES", setting, 1);
    const Kind expected = setting ? Kind::Copied : Kind::Mapped;
    std::optional<Dataset> ds(files_->open());
    for (const auto& f : ds->fragments()) EXPECT_EQ(kind_of(*ds, f.files[0].path), Kind::Absent);
    auto first = scan_all(*ds);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(rows_of(first.value()), want);
    for (const auto& f : ds->fragments()) EXPECT_EQ(kind_of(*ds, f.files[0].path), expected) << f.files[0].path;

    for (uint64_t f = 0; f < kFragments; ++f) {
      ASSERT_TRUE(fs::remove(on_disk(f))) << on_disk(f);
    }
    auto again = scan_all(*ds);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(rows_of(again.value()), want);

    // The handle gone, the first scan's batches still hold their rows.
    ds.reset();
    again = vexil_core::Result<std::vector<cl::RecordBatch>>(std::vector<cl::RecordBatch>{});
    EXPECT_EQ(rows_of(first.value()), want);

    // A new handle finds the files gone.
    auto fresh = block_on(DatasetBuilder::from_uri(dir_.string()).load());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
    auto failed = scan_all(fresh.value());
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().display().find("Not found: " + files_->data_file(0).as_str()), std::string::npos)
        << failed.error().display();
  }
}

// With the setting off, a data file cut short in place under a live reader
// is an error of the scan.
TEST_P(MappedDataFilesTest, ACopiedDataFileCutShortUnderALiveReaderFailsTheScan) {
  ::setenv("VEXIL_MAP_DATA_FILES", "0", 1);
  Dataset ds = files_->open();
  auto first = scan_all(ds);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  for (uint64_t f = 0; f < kFragments; ++f) fs::resize_file(on_disk(f), fs::file_size(on_disk(f)) / 3);
  auto cut = scan_all(ds);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().display().find("failed to fill whole buffer"), std::string::npos) << cut.error().display();
}

INSTANTIATE_TEST_SUITE_P(Formats, MappedDataFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

// A handle on a version that compaction replaces and cleanup removes keeps
// reading its own rows from the removed files.
TEST(MappedDataFilesCleanup, CompactionAndCleanupUnderALiveReader) {
  testing::LocalDataset local("mapped-cleanup");
  local.write(testing::id_range(0, 20), 10);
  local.write(testing::id_range(20, 30), 10);
  Dataset held = local.remove("id < 5");
  held = local.open();
  const testing::RowDigest want = testing::expected_rows(testing::id_range(5, 30));
  EXPECT_EQ(testing::digest(held), want);
  std::vector<std::string> held_files;
  for (const auto& f : held.fragments()) {
    held_files.push_back(f.files[0].path);
    EXPECT_EQ(kind_of(held, f.files[0].path), Kind::Mapped) << f.files[0].path;
  }
  ASSERT_FALSE(held_files.empty());

  Dataset other = local.open();
  optimize::CompactionConfig config;
  config.fragment_row_target = 100;
  auto compacted = block_on(optimize::compact_dataset(other, config, std::nullopt));
  ASSERT_TRUE(compacted.has_value()) << compacted.error().display();
  for (uint64_t v = 1; v < other.version(); ++v) local.age_version(v, std::chrono::hours(240));
  local.age_files(std::chrono::hours(240));
  auto cleaned = block_on(prune_old_versions(local.open(), cleanup::MaxAge{0, 0}, false));
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().display();
  for (const auto& f : held_files) EXPECT_FALSE(fs::exists(local.root() / "data" / f)) << f << " was kept";

  EXPECT_EQ(testing::digest(held), want);
  EXPECT_EQ(testing::digest(local.open()), want);
}

// Files other than data files (here a manifest, which a writer may replace
// or a repair rewrite) are read by copy through the same store: cut short
// under a live reader, a read of them is an error.
TEST(MappedDataFilesCleanup, OtherFilesAreReadByCopyAndCutShortGiveAnError) {
  testing::LocalDataset local("mapped-other-files");
  local.write(testing::id_range(0, 20), 10);
  Dataset ds = local.open();
  auto opened = block_on(vexil_io::object_store::object_store_open(*ds.object_store(), ds.manifest_file()));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::shared_ptr<const vexil_io::ObjectReader> reader(std::move(opened).value());
  EXPECT_EQ(dynamic_cast<const vexil_io::local::MappedObjectReader*>(reader.get()), nullptr);
  const fs::path manifest("/" + ds.manifest_file().as_str());
  const size_t size = fs::file_size(manifest);
  ASSERT_TRUE(block_on(reader->read_range(0, size)).has_value());
  fs::resize_file(manifest, size / 2);
  auto cut = block_on(reader->read_range(0, size));
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().display().find("failed to fill whole buffer"), std::string::npos) << cut.error().display();
}

}  // namespace
}  // namespace vexil::dataset
