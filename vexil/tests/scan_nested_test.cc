// Scans that name children of struct columns ("s.b").
#include <gtest/gtest.h>

#include <filesystem>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

cl::FieldRef f(std::string name, cl::DataType type, bool nullable = true) {
  return cl::Field::make(std::move(name), std::move(type), nullable);
}

cl::DataType struct_type() {
  return cl::DataType::struct_(
      {f("a", cl::DataType::int64()), f("b", cl::DataType::utf8()), f("c", cl::DataType::int32())});
}

cl::SchemaRef nested_schema() {
  return cl::Schema::make({f("id", cl::DataType::int64(), false), f("s", struct_type())});
}

// Rows id = base + i with s = {a: 10 * id, b: "b<id>", c: -id}.
cl::RecordBatch nested_rows(int64_t base, int64_t n) {
  std::vector<int64_t> ids, as;
  std::vector<std::string> bs;
  std::vector<int32_t> cs;
  for (int64_t i = 0; i < n; ++i) {
    ids.push_back(base + i);
    as.push_back(10 * (base + i));
    bs.push_back("b" + std::to_string(base + i));
    cs.push_back(-int32_t(base + i));
  }
  auto s = cl::StructArray::try_new(
               {f("a", cl::DataType::int64()), f("b", cl::DataType::utf8()), f("c", cl::DataType::int32())},
               {cl::Int64Array::from_values(as), cl::StringArray::from_values(bs), cl::Int32Array::from_values(cs)},
               std::nullopt)
               .value();
  return cl::RecordBatch::try_new(nested_schema(), {cl::Int64Array::from_values(ids), s}).value();
}

class ScanNestedTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("scan-nested"); }
  void TearDown() override { fs::remove_all(dir_); }

  Dataset write() {
    io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *nested_schema());
    files.write({{0, nested_rows(0, 8), {2}, 3}, {1, nested_rows(100, 5), {}, 3}});
    return files.open();
  }
  fs::path dir_;
};

TEST_P(ScanNestedTest, UnknownChildIsRefused) {
  auto ds = write();
  auto s = scan(ds);
  auto r = s.project({"s.zz"});
  EXPECT_FALSE(r.has_value());
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanNestedTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
