// The take node over a child that already holds part of a struct column:
// the fetched sub-fields widen that column in place, in the dataset's
// order, and reach the rows of the child in its order.
#include <gtest/gtest.h>

#include <filesystem>

#include "dataset_test_support.h"
#include "pv/query/nodes.h"
#include "scan_files.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/take.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
using pv::runtime::block_on;

// Fields are nullable unless the caller says otherwise; id is the one that asks for a non-null
// type.
cl::FieldRef f(std::string name, cl::DataType type, bool nullable = true) {
  return cl::Field::make(std::move(name), std::move(type), nullable);
}

cl::Fields t_fields() { return {f("x", cl::DataType::int32()), f("y", cl::DataType::int32())}; }
// The order a, b, t is the dataset's order, and it decides where a fetched member lands in a
// widened s: a goes before t even when t was read first.
cl::Fields s_fields() {
  return {f("a", cl::DataType::int64()), f("b", cl::DataType::utf8()), f("t", cl::DataType::struct_(t_fields()))};
}

// Rows id = base + i with s = {a: 10 id, b: "b<id>", t: {x: id, y: -id}}
// and w = "w<id>".
cl::RecordBatch rows(int64_t base, int64_t n) {
  // Each pass of the loop adds one value to every vector, so all columns end with n values and a
  // row's values can be computed again from its id alone.
  std::vector<int64_t> ids, as;
  std::vector<int32_t> xs, ys;
  std::vector<std::string> bs, ws;
  for (int64_t id = base; id < base + n; ++id) {
    ids.push_back(id);
    as.push_back(10 * id);
    bs.push_back("b" + std::to_string(id));
    xs.push_back(int32_t(id));
    // x and y have the same type, so only their values tell them apart. The opposite sign shows up
    // a swap of the two for every id but 0.
    ys.push_back(-int32_t(id));
    ws.push_back("w" + std::to_string(id));
  }
  // The arrays are built from the inside out, since s takes the finished t as its third child.
  auto t = cl::StructArray::try_new(t_fields(), {cl::Int32Array::from_values(xs), cl::Int32Array::from_values(ys)},
                                    std::nullopt)
               .value();
  auto s = cl::StructArray::try_new(s_fields(), {cl::Int64Array::from_values(as), cl::StringArray::from_values(bs), t},
                                    std::nullopt)
               .value();
  // The type of s is read from the built array, so schema and column can't drift apart when a
  // member is added.
  auto schema =
      cl::Schema::make({f("id", cl::DataType::int64(), false), f("s", s->type()), f("w", cl::DataType::utf8())});
  return cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), s, cl::StringArray::from_values(ws)})
      .value();
}

// The bool parameter goes to DatasetFiles, so the whole test runs once for each file format.
class TakeWidensStructTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("take-widens"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(TakeWidensStructTest, FetchedSubFieldsJoinTheChildsStructColumn) {
  // A one-row batch is built just for its schema, which keeps rows() the one place that spells out
  // the columns.
  io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *rows(0, 1).schema());
  // Fragment 0 holds ids 0 to 7 with the row at offset 2 deleted, and fragment 1 holds ids 100 to
  // 104. That leaves 12 rows, and from id 3 on a row's place in the output differs from its id.
  files.write({{0, rows(0, 8), {2}, 3}, {1, rows(100, 5), {}, 3}});
  auto ds = files.open();
  auto source = std::make_shared<const DatasetScanSource>(ds);
  const auto& schema = source->schema();
  auto base = std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(schema);
  // Builds a projection from nothing by adding the named columns, dotted paths included. With the
  // Fail policy an unknown name is an error, so a misspelt name in a case can't silently shrink
  // the projection.
  auto project = [&](std::vector<std::string> names) {
    return sch::projection_union_owned_columns(sch::projection_empty(base), names,
                                               vexil_core::datatypes::MissingFieldPolicy::Fail)
        .value();
  };

  // The child reads id and s {t {x}} with the row ids.
  io::exec::scan::VexilScanConfig config;
  // The row ids tie the child's rows to the rows the take fetches. They also stay in the output,
  // which is why each case below lists _rowid.
  config.with_row_id = true;
  // A batch size well below the 12 live rows makes the take join its columns over more than one
  // batch.
  config.batch_size = 4;
  auto read =
      std::make_shared<const vexil_core::datatypes::Schema>(sch::projection_to_schema(project({"id", "s.t.x"})));
  // One child serves all the cases: each wraps it in a take node of its own and executes it again.
  auto child = io::exec::scan::new_scan_exec(source, source->fragments(), std::nullopt, read, config);

  struct Case {
    const char* what;
    std::vector<std::string> wanted;
    std::string s_type;              // the output's s column
    std::vector<std::string> names;  // the output's columns
  };
  // In each case s stays the second column and grows there, while w, which the child lacks, goes
  // after _rowid. The wanted list may name what the child already has, as s.t.x in the last case,
  // and that must not add it twice. In the second case y is not wanted, so t keeps x alone.
  const std::vector<Case> cases = {
      {"a sibling and a nested sibling",
       {"s.b", "s.t.y"},
       "Struct(b: Utf8, t: Struct(x: Int32, y: Int32))",
       {"id", "s", "_rowid"}},
      {"a sibling before, and a new column",
       {"s.a", "w"},
       "Struct(a: Int64, t: Struct(x: Int32))",
       {"id", "s", "_rowid", "w"}},
      {"every member",
       {"s.a", "s.b", "s.t.x", "s.t.y"},
       "Struct(a: Int64, b: Utf8, t: Struct(x: Int32, y: Int32))",
       {"id", "s", "_rowid"}},
  };
  auto short_type = [](const cl::DataType& t) {
    // A lambda can't call itself by name, so the recursion goes through a std::function captured
    // by reference. The text holds names and types but not nullability.
    std::function<std::string(const cl::DataType&)> render = [&](const cl::DataType& d) -> std::string {
      if (d.id() != cl::TypeId::Struct) return d.to_string();
      std::string out = "Struct(";
      for (size_t i = 0; i < d.fields().size(); ++i)
        out += (i ? ", " : "") + d.fields()[i]->name() + ": " + render(d.fields()[i]->type());
      return out + ")";
    };
    return render(t);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wanted = project(c.wanted);
    auto node = io::exec::take::new_take_exec(source, child, wanted, 2);
    // The result is checked in two steps, first for an error and then for an actual node, because
    // the line after them reads through both layers.
    ASSERT_TRUE(node.has_value()) << node.error().display();
    ASSERT_TRUE(node.value());
    auto plan = q::ExecutionPlanRef(*node.value());
    auto output = plan->schema();
    std::vector<std::string> names;
    for (const auto& x : output->fields()) names.push_back(x->name());
    EXPECT_EQ(names, c.names);
    // Index 1 is s in all the expected name lists.
    EXPECT_EQ(short_type(output->field(1).type()), c.s_type);

    auto stream = plan->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    auto out = block_on(q::collect(std::move(stream).value()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // Joining the batches lets one row index run over the whole output, wherever the batches were
    // cut.
    auto all = cl::concat_batches(output, out.value()).value();
    // Rows are compared by position, so this list also fixes the order: fragment 0 without id 2,
    // then fragment 1. Output row 7, for example, must be id 100.
    std::vector<int64_t> live = {0, 1, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104};
    ASSERT_EQ(all.num_rows(), int64_t(live.size()));
    const auto* s = cl::as_struct(*all.column_by_name("s"));
    ASSERT_NE(s, nullptr);
    for (size_t r = 0; r < live.size(); ++r) {
      const int64_t id = live[r];
      EXPECT_EQ(dynamic_cast<const cl::Int64Array&>(*all.column(0)).value(int64_t(r)), id);
      // Goes over the members the output has; which ones it must have was settled by the type
      // check above.
      for (const auto& member : s->fields()) {
        auto col = s->column_by_name(member->name());
        if (member->name() == "a") EXPECT_EQ(dynamic_cast<const cl::Int64Array&>(*col).value(int64_t(r)), 10 * id);
        if (member->name() == "b")
          EXPECT_EQ(dynamic_cast<const cl::StringArray&>(*col).value(int64_t(r)), "b" + std::to_string(id));
        if (member->name() == "t") {
          const auto* t = cl::as_struct(*col);
          // x comes from the child and y from the take, so checking both against one id shows that
          // the fetched values joined the right rows. At id 100 they are 100 and -100.
          EXPECT_EQ(dynamic_cast<const cl::Int32Array&>(*t->column_by_name("x")).value(int64_t(r)), int32_t(id));
          // y is absent in the case that wants only s.a and w.
          if (auto y = t->column_by_name("y"))
            EXPECT_EQ(dynamic_cast<const cl::Int32Array&>(*y).value(int64_t(r)), -int32_t(id));
        }
      }
      if (auto w = all.column_by_name("w"))
        EXPECT_EQ(dynamic_cast<const cl::StringArray&>(*w).value(int64_t(r)), "w" + std::to_string(id));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, TakeWidensStructTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
