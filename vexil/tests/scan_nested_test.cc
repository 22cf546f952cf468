// Scans that name children of struct columns ("s.b"): the output column
// holds the child's values under the dotted name, and the data files are
// asked for that child only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/io/exec/scan.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

cl::FieldRef f(std::string name, cl::DataType type, bool nullable = true) {
  return cl::Field::make(std::move(name), std::move(type), nullable);
}

// The child order a, b, c matters: the array in nested_rows lists the same fields again and has to
// agree with this type, and a test compares a whole projected s with it.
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
    // c falls as id rises, so the filter "s.c < -3" keeps the ids above 3.
    cs.push_back(-int32_t(base + i));
  }
  auto s = cl::StructArray::try_new(
               {f("a", cl::DataType::int64()), f("b", cl::DataType::utf8()), f("c", cl::DataType::int32())},
               {cl::Int64Array::from_values(as), cl::StringArray::from_values(bs), cl::Int32Array::from_values(cs)},
               std::nullopt)
               .value();
  return cl::RecordBatch::try_new(nested_schema(), {cl::Int64Array::from_values(ids), s}).value();
}

// The scan nodes under a plan.
void scan_nodes(const q::ExecutionPlanRef& plan, std::vector<const io::exec::scan::VexilScanExec*>& out) {
  // Adds the node itself before its children. The pointers are borrowed from the plan and are
  // valid only while the caller holds it.
  if (const auto* s = dynamic_cast<const io::exec::scan::VexilScanExec*>(plan.get())) out.push_back(s);
  for (const auto& c : plan->children()) scan_nodes(c, out);
}

class ScanNestedTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("scan-nested"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes two fragments, ids 0 to 7 without the deleted id 2 and ids 100 to 104, in the format
  // the test parameter picks. The files live under dir_, so the dataset is for use within the
  // test.
  Dataset write() {
    io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *nested_schema());
    files.write({{0, nested_rows(0, 8), {2}, 3}, {1, nested_rows(100, 5), {}, 3}});
    return files.open();
  }
  fs::path dir_;
};

TEST_P(ScanNestedTest, ProjectedChildrenReadOnlyThoseChildren) {
  auto ds = write();
  // The names in read must be sorted, because they are compared with the contents of a std::set.
  // That is why projecting s.c and then s.a expects a, c.
  struct Case {
    const char* what;
    std::vector<std::string> project;
    std::optional<std::string> filter;
    std::vector<std::string> read;  // the children of s the scan reads (empty: not checked)
  };
  // The third case asks for a child and its whole struct together: the scan must read all of s,
  // and the output must still have both columns. The last case filters on a child that is not in
  // the output.
  const std::vector<Case> cases = {
      {"one child", {"s.b", "id"}, std::nullopt, {"b"}},
      {"two children, reordered", {"s.c", "s.a"}, std::nullopt, {"a", "c"}},
      {"child beside its whole struct", {"s.b", "s"}, std::nullopt, {"a", "b", "c"}},
      {"filter on another child", {"s.b"}, "s.c < -3", {}},
  };
  std::vector<int64_t> live;
  // Id 2 is the deleted row, so 7 ids of the first fragment remain, and with the 5 of the second
  // there are 12.
  for (int64_t i = 0; i < 8; ++i)
    if (i != 2) live.push_back(i);
  for (int64_t i = 100; i < 105; ++i) live.push_back(i);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Projection and filter are set on the scanner itself, so each case starts with a new one.
    auto s = scan(ds);
    ASSERT_TRUE(s.project_owned_columns(c.project).has_value());
    if (c.filter) {
      s.set_sql_filter(*c.filter);
    }
    auto out = block_on(s.try_into_batches());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    auto schema = s.schema();
    ASSERT_TRUE(schema.has_value());
    std::vector<std::string> names;
    for (const auto& fl : schema.value()->fields()) names.push_back(fl->name());
    // The output keeps the requested order and the dotted names, even where the children are read
    // in the struct's order.
    EXPECT_EQ(names, c.project);
    auto all = cl::concat_batches(schema.value(), out.value()).value();

    std::vector<int64_t> want;
    // The same test as "s.c < -3", written with c = -id. It keeps 4 to 7 and 100 to 104, which is
    // 9 rows.
    for (int64_t id : live)
      if (!c.filter || -id < -3) want.push_back(id);
    ASSERT_EQ(all.num_rows(), int64_t(want.size()));
    for (size_t k = 0; k < c.project.size(); ++k) {
      // Column k belongs to the k-th requested name, which the comparison of names above has
      // checked.
      const auto& col = all.column(int(k));
      for (size_t r = 0; r < want.size(); ++r) {
        const int64_t id = want[r];
        const std::string& name = c.project[k];
        if (name == "id") {
          EXPECT_EQ(std::dynamic_pointer_cast<const cl::Int64Array>(col)->value(int64_t(r)), id);
        } else if (name == "s.a") {
          EXPECT_EQ(std::dynamic_pointer_cast<const cl::Int64Array>(col)->value(int64_t(r)), 10 * id);
        } else if (name == "s.b") {
          auto b = std::dynamic_pointer_cast<const cl::StringArray>(col);
          // Prints the actual type if the column is not a string array, for instance if the whole
          // struct came back under the child's name.
          ASSERT_TRUE(b) << col->type().to_string();
          EXPECT_EQ(b->value(int64_t(r)), "b" + std::to_string(id));
        } else if (name == "s.c") {
          EXPECT_EQ(std::dynamic_pointer_cast<const cl::Int32Array>(col)->value(int64_t(r)), int32_t(-id));
        } else {
          // The one name left is s. Its type must still be the full struct, not one narrowed by
          // the s.b projected beside it.
          EXPECT_EQ(col->type(), struct_type()) << col->type().to_string() << " vs " << struct_type().to_string();
        }
      }
    }

    // The rows can't show which children were read, so the plan is built as well and its scan
    // nodes are inspected.
    auto plan = block_on(s.create_plan());
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    std::vector<const io::exec::scan::VexilScanExec*> nodes;
    scan_nodes(plan.value(), nodes);
    std::set<std::string> read;
    // Gathers the children of s over all scan nodes; the set drops duplicates and sorts the names.
    for (const auto* n : nodes)
      for (const auto& fl : n->projection()->fields)
        if (fl.name == "s")
          for (const auto& child : fl.children) read.insert(child.name);
    if (!c.read.empty()) {
      // Reports a plan without scan nodes as such, before the comparison of names.
      ASSERT_FALSE(nodes.empty());
      EXPECT_EQ(std::vector<std::string>(read.begin(), read.end()), c.read);
    }
  }
}

TEST_P(ScanNestedTest, UnknownChildIsRefused) {
  auto ds = write();
  auto s = scan(ds);
  // The refusal comes from the projection call itself, before a plan is made or a row is read.
  auto r = s.project_str_columns({"s.zz"});
  EXPECT_FALSE(r.has_value());
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanNestedTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

// Datasets written by the insert path in every file layout, on a local
// directory and on the S3 emulator: "s.b" projected, filtered on "s.a".
void check_written(const std::string& uri, std::optional<vexil_io::StoreParams> store) {
  for (auto version :
       {vexil_encoding::version::VexilFileVersion::Legacy, vexil_encoding::version::VexilFileVersion::V2_0,
        vexil_encoding::version::VexilFileVersion::V2_1}) {
    SCOPED_TRACE(vexil_encoding::version::to_parts(version).second);
    // Each file version gets a directory of its own, so that one write doesn't meet the dataset of
    // the round before.
    const std::string at = uri + "/v" + std::to_string(int(version));
    write::DatasetWriteParams p;
    // At most 6 rows a file splits the 13 rows over at least three files, so the scan has to cross
    // file boundaries.
    p.max_file_rows = 6;
    p.object_store_params = store;
    p.storage_version = version;
    std::vector<cl::RecordBatch> batches{nested_rows(0, 8), nested_rows(100, 5)};
    auto reader = std::make_unique<cl::VectorRecordBatchReader>(nested_schema(), batches);
    auto ds = block_on(write::write_dataset(at, p, std::move(reader)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    ASSERT_GT(ds.value().fragments().size(), 1u);

    auto s = scan(ds.value());
    ASSERT_TRUE(s.project_str_columns({"s.b", "id"}).has_value());
    // With a = 10 id the bounds keep ids 4 to 7 and 100 to 102; 103 has a = 1030 and falls just
    // outside. s.a is not projected, so it serves the filter alone.
    s.set_sql_filter("s.a >= 40 AND s.a < 1030");
    auto out = block_on(s.try_into_batches());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    auto all = cl::concat_batches(s.schema().value(), out.value()).value();
    std::vector<std::string> got;
    auto b = std::dynamic_pointer_cast<const cl::StringArray>(all.column(0));
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(all.column(1));
    ASSERT_TRUE(b && id);
    // Id and b are joined into one string, such as "4b4", so a b that came with another row's id
    // would be noticed.
    for (int64_t r = 0; r < all.num_rows(); ++r) got.push_back(std::to_string(id->value(r)) + std::string(b->value(r)));
    std::vector<std::string> want;
    for (int64_t i : {4, 5, 6, 7, 100, 101, 102}) want.push_back(std::to_string(i) + "b" + std::to_string(i));
    // Both lists are sorted as strings, so the comparison ignores the order in which rows arrive.
    // "100b100" sorts before "4b4", but it does so on both sides.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(ScanNestedWrittenTest, LocalDirectory) {
  auto dir = testing::scratch_dir("scan-nested-written");
  check_written(dir.string(), std::nullopt);
  // This runs even after a failed ASSERT in check_written, since such a failure returns from that
  // function only.
  fs::remove_all(dir);
}

TEST(ScanNestedWrittenTest, S3Emulator) {
  store_fakes::S3rver server("nested");
  // Where the emulator can't start, the test is skipped rather than failed.
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  // The endpoint is known only once the server runs, so the options are filled in here; allow_http
  // lets the store use plain HTTP.
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  // The bucket in this URI is the name the server was given above.
  check_written("s3://nested/ds", params);
}

}  // namespace
}  // namespace vexil::dataset::scanner
