/*
 * Checks that optimize_physical_plan() compares a rule's output schema with its input schema when
 * the rule asks for it. SwapSchema breaks the schema on purpose, and its constructor flag decides
 * through schema_check() whether that counts as an error. The same plan is run with both settings,
 * so the flag is the only difference between the two outcomes.
 */
#include "pv/query/optimizer.h"

#include <gtest/gtest.h>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;

// Replaces the whole plan by a scan of another schema.
class SwapSchema final : public PhysicalOptimizerRule {
 public:
  explicit SwapSchema(bool check) : check_(check) {}
  // The given plan is ignored, so the result has column z of type utf8 whatever came in.
  QResult<ExecutionPlanRef> optimize(ExecutionPlanRef, const OptimizerConfig&) const override {
    auto other = cl::Schema::make({cl::Field::make("z", cl::DataType::utf8())});
    return ExecutionPlanRef(PV_TRY(MemoryExec::try_new({{}}, other)));
  }
  std::string_view name() const override { return "swap_schema"; }
  bool schema_check() const override { return check_; }

 private:
  bool check_;
};

TEST(PhysicalOptimizer, SchemaCheckHoldsRulesToTheirPromise) {
  auto plan = MemoryExec::try_new({{}}, cl::Schema::make({cl::Field::make("a", cl::DataType::int64())})).value();
  // Column a of int64 turns into z of utf8, so name and type both differ. The error is of kind
  // Internal because the rule broke its own promise, and it quotes the rule's name().
  auto checked = optimize_physical_plan(plan, {std::make_shared<SwapSchema>(true)});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), QueryErrorKind::Internal);
  EXPECT_NE(checked.error().message().find("'swap_schema'"), std::string::npos);

  // Without the check the changed schema passes through, as a rule that means to change it needs.
  auto unchecked = optimize_physical_plan(plan, {std::make_shared<SwapSchema>(false)});
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ(unchecked.value()->schema()->field(0).name(), "z");
}

}  // namespace
}  // namespace pv::query
