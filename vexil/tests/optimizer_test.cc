#include "vexil/optimizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"

namespace vexil::optimizer {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;

cl::SchemaRef input_schema() {
  return cl::Schema::make(
      {cl::Field::make("a", cl::DataType::int64(), false), cl::Field::make("b", cl::DataType::utf8())},
      {{"origin", "test"}});
}

q::ExecutionPlanRef scan() { return q::MemoryExec::try_new({{}}, input_schema()).value(); }

q::PhysicalExprRef physical(const q::ExprRef& e, const q::ExecutionPlanRef& over) {
  return q::create_physical_expr(*e, *over->schema()).value();
}

// A projection of (expression, name) pairs over `input`.
q::ExecutionPlanRef project(q::ExecutionPlanRef input, std::vector<std::pair<q::ExprRef, std::string>> exprs) {
  std::vector<q::ProjectionExec::NamedExpr> bound;
  for (auto& [e, name] : exprs) bound.emplace_back(physical(e, input), name);
  return q::ProjectionExec::try_new(std::move(bound), std::move(input)).value();
}

q::ExecutionPlanRef identity(q::ExecutionPlanRef input) {
  return project(std::move(input), {{q::col("a"), "a"}, {q::col("b"), "b"}});
}

std::string optimized(const q::ExecutionPlanRef& plan) {
  auto out = SimplifyProjection().optimize(plan, {});
  EXPECT_TRUE(out.has_value());
  return out.has_value() ? q::display_plan(*out.value()) : "";
}

TEST(SimplifyProjection, RemovesOnlyProjectionsThatChangeNothing) {
  const std::string mem = q::display_plan(*scan());
  const std::string in = mem.substr(0, mem.size() - 1);  // the scan's line
  auto filter = [](q::ExecutionPlanRef input) -> q::ExecutionPlanRef {
    auto pred = physical(q::binary(q::col("a"), q::Operator::Gt, q::lit(cl::ScalarValue::int64(1))), input);
    return q::FilterExec::try_new(pred, std::move(input)).value();
  };
  // A projection with the input's fields but other schema metadata.
  auto other_metadata = [&] {
    auto input = scan();
    std::vector<q::ProjectionExec::NamedExpr> bound{{physical(q::col("a"), input), "a"},
                                                    {physical(q::col("b"), input), "b"}};
    auto schema = cl::Schema::make(input->schema()->fields(), {{"origin", "other"}});
    return q::ExecutionPlanRef(std::make_shared<const q::ProjectionExec>(std::move(bound), input, schema));
  };
  struct Case {
    const char* name;
    q::ExecutionPlanRef plan;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"identity under a filter", filter(identity(scan())), "FilterExec: a@0 > 1\n  " + in + "\n"},
      {"identity at the root", identity(scan()), in + "\n"},
      {"rename stays", project(scan(), {{q::col("a"), "x"}, {q::col("b"), "b"}}),
       "ProjectionExec: expr=[a@0 as x, b@1]\n  " + in + "\n"},
      {"reorder stays", project(scan(), {{q::col("b"), "b"}, {q::col("a"), "a"}}),
       "ProjectionExec: expr=[b@1, a@0]\n  " + in + "\n"},
      {"subset stays", project(scan(), {{q::col("a"), "a"}}), "ProjectionExec: expr=[a@0]\n  " + in + "\n"},
      {"computed stays",
       project(scan(), {{q::binary(q::col("a"), q::Operator::Plus, q::lit(cl::ScalarValue::int64(0))), "a"},
                        {q::col("b"), "b"}}),
       "ProjectionExec: expr=[a@0 + 0 as a, b@1]\n  " + in + "\n"},
      {"other schema metadata stays", other_metadata(), "ProjectionExec: expr=[a@0, b@1]\n  " + in + "\n"},
      {"no projection", filter(scan()), "FilterExec: a@0 > 1\n  " + in + "\n"},
      {"stacked identities: one pass removes the upper", identity(identity(scan())),
       "ProjectionExec: expr=[a@0, b@1]\n  " + in + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optimized(c.plan), c.after);
  }
}

TEST(SimplifyProjection, NamedAndCheckedByTheOptimizer) {
  auto rule = std::make_shared<SimplifyProjection>();
  EXPECT_EQ(rule->name(), "simplify_projection");
  EXPECT_TRUE(rule->schema_check());
  auto out = q::optimize_physical_plan(identity(identity(scan())), {rule, rule});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value()->name(), "MemoryExec");
}

}  // namespace
}  // namespace vexil::optimizer
