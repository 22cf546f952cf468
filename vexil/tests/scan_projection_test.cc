// Reshaping a plan's output to a target schema, nested struct children
// pruned and reordered.
#include <gtest/gtest.h>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"
#include "pv/runtime/runtime.h"
#include "vexil/io/exec/projection.h"

namespace vexil::io::exec {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;

// Fields here are not nullable by default, unlike the children of a rebuilt struct, so a nullable
// child in the output must come from the projection.
cl::FieldRef f(std::string name, cl::DataType type, bool nullable = false) {
  return cl::Field::make(std::move(name), std::move(type), nullable);
}

// id, s {a, b, c {x, y}} over two rows.
cl::RecordBatch nested_rows() {
  // The innermost arrays come first, because each struct takes its finished children. All of them
  // hold two rows with different values, so a wrong row or column shows.
  auto x = cl::Int32Array::from_values({1, 2});
  auto y = cl::StringArray::from_values({"y0", "y1"});
  auto c = cl::StructArray::try_new({f("x", cl::DataType::int32()), f("y", cl::DataType::utf8())}, {x, y}, std::nullopt)
               .value();
  auto a = cl::Int64Array::from_values({10, 11});
  auto b = cl::Float32Array::from_values({0.5f, 1.5f});
  // The type of c is taken from the array built above, so the nested fields are listed only once.
  auto s = cl::StructArray::try_new({f("a", cl::DataType::int64()), f("b", cl::DataType::float32()), f("c", c->type())},
                                    {a, b, c}, std::nullopt)
               .value();
  auto schema = cl::Schema::make({f("id", cl::DataType::int64()), f("s", s->type())});
  return cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({0, 1}), s}).value();
}

// Runs partition 0 alone, which is enough because the inputs here are memory nodes with a single
// partition. The batches are joined under the plan's own schema, so what the tests read back is
// the schema the plan declares.
cl::RecordBatch run(const q::ExecutionPlanRef& plan) {
  auto stream = plan->execute(0, q::TaskContext::from_session(q::SessionContext()));
  EXPECT_TRUE(stream.has_value());
  auto out = pv::runtime::block_on(q::collect(std::move(stream).value()));
  EXPECT_TRUE(out.has_value()) << (out.has_value() ? "" : out.error().display());
  return cl::concat_batches(plan->schema(), out.value()).value();
}

TEST(ProjectionHelpersTest, PrunesAndReordersNestedStructChildren) {
  auto rows = nested_rows();
  // The outer braces list the partitions and the inner ones their batches: one partition with one
  // batch.
  auto input = q::MemoryExec::try_new({{rows}}, rows.schema()).value();
  // s {c {y}, a}, then id.
  auto target_c = cl::DataType::struct_({f("y", cl::DataType::utf8())});
  // Leaves out b, and x inside c, and puts c before a, so pruning and reordering are tested
  // together and at both levels.
  auto target_s = cl::DataType::struct_({f("c", target_c), f("a", cl::DataType::int64())});
  cl::Schema target({f("s", target_s), f("id", cl::DataType::int64())});

  // There is one selection for each target field, in the target's order. A field is whole when
  // nothing below it is left out: a and id are, while s and c are not and list their chosen
  // children instead.
  auto selections = compute_projection(rows.schema()->fields(), target.fields()).value();
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_FALSE(selections[0].whole);
  ASSERT_EQ(selections[0].children.size(), 2u);
  EXPECT_EQ(selections[0].children[0].name, "c");
  EXPECT_FALSE(selections[0].children[0].whole);
  EXPECT_TRUE(selections[0].children[1].whole);
  EXPECT_TRUE(selections[1].whole);

  auto plan = project_plan(input, target);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto out = run(plan.value());
  // The sizes are asserted before any indexing, since reading past the end would end the run
  // instead of reporting a failure.
  ASSERT_EQ(out.num_columns(), 2u);
  EXPECT_EQ(out.schema()->field(0).name(), "s");
  EXPECT_EQ(out.schema()->field(1).name(), "id");
  // The rebuilt struct has exactly the listed children, in the listed
  // order, each nullable.
  const auto& s_type = out.schema()->field(0).type();
  ASSERT_EQ(s_type.fields().size(), 2u);
  EXPECT_EQ(s_type.fields()[0]->name(), "c");
  EXPECT_EQ(s_type.fields()[1]->name(), "a");
  // The input's a is not nullable, so this flag was set by the rebuild.
  EXPECT_TRUE(s_type.fields()[1]->nullable());
  ASSERT_EQ(s_type.fields()[0]->type().fields().size(), 1u);
  EXPECT_EQ(s_type.fields()[0]->type().fields()[0]->name(), "y");
  // Children are looked up by name at each level, and the values then show that the data moved
  // along with the names.
  auto s = std::dynamic_pointer_cast<const cl::StructArray>(out.column(0));
  ASSERT_TRUE(s);
  auto c = std::dynamic_pointer_cast<const cl::StructArray>(s->column_by_name("c"));
  ASSERT_TRUE(c);
  auto y = std::dynamic_pointer_cast<const cl::StringArray>(c->column_by_name("y"));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->value(1), "y1");
  auto a = std::dynamic_pointer_cast<const cl::Int64Array>(s->column_by_name("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value(0), 10);
  // selected_type works out the type from the input type and the selection without running a plan,
  // and it has to agree with what the plan produced.
  EXPECT_EQ(selected_type(rows.schema()->field(1).type(), selections[0]), s_type);
}

TEST(ProjectionHelpersTest, EveryChildInAnotherOrderTakesTheWholeColumn) {
  auto rows = nested_rows();
  auto input = q::MemoryExec::try_new({{rows}}, rows.schema()).value();
  const auto& s_type = rows.schema()->field(1).type();
  // The children in the order c, a, b: none is missing, only their places differ.
  auto reordered = cl::DataType::struct_({s_type.fields()[2], s_type.fields()[0], s_type.fields()[1]});
  cl::Schema target({f("s", reordered)});
  auto selections = compute_projection(rows.schema()->fields(), target.fields()).value();
  ASSERT_EQ(selections.size(), 1u);
  // Listing every child counts as taking the column whole, so the selection carries no order of
  // its own. A caller who needs the children in the target's order can't rely on this projection
  // for it.
  EXPECT_TRUE(selections[0].whole);
  auto out = run(project_plan(input, target).value());
  // The input's own child order.
  EXPECT_EQ(out.schema()->field(0).type(), s_type);
  EXPECT_EQ(out.column(0)->len(), 2);
}

// A target struct that lists none of the input struct's children gives a
// struct of no children, one per row; one that lists a part of them gives
// nullable children without metadata, whatever the input's children are.
TEST(ProjectionHelpersTest, StructsOfSomeOrNoChildren) {
  auto rows = nested_rows();
  auto input = q::MemoryExec::try_new({{rows}}, rows.schema()).value();
  // s is still listed by name, so it stays a column of the output although it has no children
  // left.
  cl::Schema none({f("s", cl::DataType::struct_({})), f("id", cl::DataType::int64())});
  auto selections = compute_projection(rows.schema()->fields(), none.fields()).value();
  ASSERT_EQ(selections.size(), 2u);
  // Not whole and without children means that nothing below s is taken; an empty list alone would
  // not tell this apart from a whole column.
  EXPECT_FALSE(selections[0].whole);
  EXPECT_TRUE(selections[0].children.empty());
  auto plan = project_plan(input, none);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // The declared type is checked here and the type of the produced array further down, as the two
  // are made at different times.
  EXPECT_EQ(plan.value()->schema()->field(0).type(), cl::DataType::struct_({}));
  auto out = run(plan.value());
  ASSERT_EQ(out.num_columns(), 2u);
  EXPECT_EQ(out.column(0)->type(), cl::DataType::struct_({}));
  // A struct without children has no child array to take a length from, so the row count must be
  // carried over from the input.
  EXPECT_EQ(out.column(0)->len(), 2);
  EXPECT_EQ(out.column(0)->null_count(), 0);

  // b (not nullable, with metadata) alone.
  auto b = cl::Field::make("b", cl::DataType::float32(), false, {{"k", "v"}});
  // The same field b, with its metadata, describes the input here and the target below. The target
  // thus asks for exactly what the input has, and the output still differs, because a is left out
  // and s is rebuilt.
  auto s = cl::StructArray::try_new({f("a", cl::DataType::int64()), b},
                                    {cl::Int64Array::from_values({1, 2}), cl::Float32Array::from_values({0.5f, 1.5f})},
                                    std::nullopt)
               .value();
  auto schema = cl::Schema::make({f("s", s->type())});
  auto batch = cl::RecordBatch::try_new(schema, {s}).value();
  auto one = q::MemoryExec::try_new({{batch}}, schema).value();
  auto part = run(project_plan(one, cl::Schema({f("s", cl::DataType::struct_({b}))})).value());
  const auto& children = part.schema()->field(0).type().fields();
  ASSERT_EQ(children.size(), 1u);
  // Both sides are dereferenced so that the fields are compared by content and not by pointer. The
  // expected field is nullable and has no metadata.
  EXPECT_EQ(*children[0], *cl::Field::make("b", cl::DataType::float32(), true));
}

TEST(ProjectionHelpersTest, Refusals) {
  auto rows = nested_rows();
  struct Case {
    std::string name;
    cl::Schema target;
    std::string text;
  };
  // The target names a struct the input lacks, then a struct where the input has the integer
  // column id, and last a missing struct inside s, which is found only by descending into the
  // children.
  std::vector<Case> cases{
      {"missing struct", cl::Schema({f("t", cl::DataType::struct_({f("a", cl::DataType::int64())}))}),
       "compute_projection: projected field t not found in schema"},
      {"not a struct", cl::Schema({f("id", cl::DataType::struct_({f("a", cl::DataType::int64())}))}),
       "compute_projection: expected struct"},
      {"missing nested struct",
       cl::Schema({f("s", cl::DataType::struct_({f("q", cl::DataType::struct_({f("x", cl::DataType::int32())}))}))}),
       "compute_projection: projected field q not found in schema"},
  };
  for (const auto& c : cases) {
    auto r = compute_projection(rows.schema()->fields(), c.target.fields());
    // This must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.name;
    // Looks for the text anywhere in the message, so whatever the display puts around it does not
    // matter.
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.name << ": " << r.error().display();
    auto input = q::MemoryExec::try_new({{rows}}, rows.schema()).value();
    // project_plan has to refuse the same targets, and here only the failure is checked, not its
    // text.
    EXPECT_FALSE(project_plan(input, c.target).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace vexil::io::exec
