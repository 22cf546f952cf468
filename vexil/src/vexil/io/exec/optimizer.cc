#include "vexil/io/exec/optimizer.h"

#include <type_traits>
#include <typeinfo>

#include "pv/query/aggregate.h"
#include "pv/query/nodes.h"
#include "vexil/io/exec/ann.h"
#include "vexil/io/exec/fts.h"
#include "vexil/io/exec/knn.h"
#include "vexil/io/exec/projection.h"
#include "vexil/io/exec/take.h"
#include "vexil/optimizer.h"

namespace vexil::io::exec::optimizer {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
using take::TakeExec;

namespace {

// One take of both column sets, over what the inner take read from. The
// outer take rebuilt alone over that input would fetch only the columns the
// outer take was asked for: the columns the inner take fetched and the outer
// one was not asked for would be lost from every row (or the reordering
// above would name columns that are gone).
q::QResult<q::ExecutionPlanRef> merge(const TakeExec& outer, const TakeExec& inner) {
  auto dataset = outer.dataset();
  auto p_outer = take::projection_of(dataset, *outer.original_projection());
  auto p_inner = take::projection_of(dataset, *inner.original_projection());
  if (!p_outer.has_value()) return pv::Err(to_query_error(std::move(p_outer).error()));
  if (!p_inner.has_value()) return pv::Err(to_query_error(std::move(p_inner).error()));
  auto both =
      sch::projection_union_schema(std::move(p_inner).value(), sch::projection_to_schema(std::move(p_outer).value()));
  // The merged take sits directly on what the inner take read from: the
  // coalescing between the two takes goes with them. It is the outer take
  // rebuilt lower down, so it keeps the outer take's read-ahead.
  const q::ExecutionPlanRef& input = inner.input();
  auto node = PV_TRY(take::new_take_exec(dataset, input, std::move(both), outer.batch_readahead()));
  q::ExecutionPlanRef merged = node ? q::ExecutionPlanRef(*node) : input;
  return project_plan(std::move(merged), *outer.schema(), &dataset->derived());
}

}  // namespace

q::QResult<q::ExecutionPlanRef> CoalesceTake::optimize(q::ExecutionPlanRef plan, const q::OptimizerConfig&) const {
  return q::transform_down(plan, [](const q::ExecutionPlanRef& node) -> q::QResult<q::ExecutionPlanRef> {
    const auto* outer = node->as<TakeExec>();
    if (!outer) return node;
    const auto& child = outer->input();
    if (const auto* inner = child->as<TakeExec>()) return merge(*outer, *inner);
    if (const auto* mid = child->as<q::CoalesceBatchesExec>()) {
      if (const auto* inner = mid->input()->as<TakeExec>()) return merge(*outer, *inner);
    }
    return node;
  });
}

std::vector<std::shared_ptr<const q::PhysicalOptimizerRule>> get_physical_optimizer() {
  return {std::make_shared<const CoalesceTake>(), std::make_shared<const vexil::optimizer::SimplifyProjection>()};
}

namespace {

// The node as `T` when it is exactly a `T`, whose plans are named `name`.
// The name is compared first: a node of another name is refused without
// comparing type names. The node types looked for are final, so the type
// check is the cast's answer without walking type hierarchies.
template <class T>
const T* exactly(const q::ExecutionPlan& node, std::string_view node_name, std::string_view name) {
  static_assert(std::is_final_v<T>);
  return node_name == name && typeid(node) == typeid(T) ? static_cast<const T*>(&node) : nullptr;
}

const TakeExec* take_node(const q::ExecutionPlan& node) { return exactly<TakeExec>(node, node.name(), "TakeExec"); }

// The input of a node of a type with exactly one, read without building
// its list of children; null for any other type.
const q::ExecutionPlan* only_input(const q::ExecutionPlan& node, std::string_view name) {
  if (const auto* n = exactly<q::CoalesceBatchesExec>(node, name, "CoalesceBatchesExec")) return n->input().get();
  if (const auto* n = exactly<q::GlobalLimitExec>(node, name, "GlobalLimitExec")) return n->input().get();
  if (const auto* n = exactly<q::SortExec>(node, name, "SortExec")) return n->input().get();
  if (const auto* n = exactly<q::AggregateExec>(node, name, "AggregateExec")) return n->input().get();
  if (const auto* n = exactly<q::RepartitionExec>(node, name, "RepartitionExec")) return n->input().get();
  if (const auto* n = exactly<q::FilterExec>(node, name, "FilterExec")) return n->input().get();
  return nullptr;
}

// Whether a rule may change the plan: a take over a take (directly or
// under a coalescing node), or a projection whose columns are its input's.
// Neither rule touches a plan without one.
bool may_rewrite(const q::ExecutionPlan& node) {
  const std::string_view name = node.name();
  if (const auto* outer = exactly<TakeExec>(node, name, "TakeExec")) {
    const auto& child = *outer->input();
    if (take_node(child)) return true;
    if (const auto* mid = exactly<q::CoalesceBatchesExec>(child, child.name(), "CoalesceBatchesExec");
        mid && take_node(*mid->input())) {
      return true;
    }
    return may_rewrite(child);
  }
  if (const auto* projection = exactly<q::ProjectionExec>(node, name, "ProjectionExec")) {
    const auto& mine = projection->schema();
    const auto& input = projection->input()->schema();
    if (mine == input || *mine == *input) return true;
    return may_rewrite(*projection->input());
  }
  if (const auto* input = only_input(node, name)) return may_rewrite(*input);
  if (const auto* flat = exactly<fts::FlatFtsExec>(node, name, "FlatFtsExec")) {
    for (const auto& in : flat->column_inputs())
      if (in.input && may_rewrite(*in.input)) return true;
    return false;
  }
  if (const auto* search = exactly<fts::FtsExec>(node, name, "FtsExec")) {
    const auto& source = search->prefilter_source();
    return source.has_plan() && may_rewrite(*source.plan);
  }
  if (exactly<q::EmptyExec>(node, name, "EmptyExec")) return false;
  if (const auto* both = exactly<q::UnionExec>(node, name, "UnionExec")) {
    for (const auto& in : both->inputs())
      if (may_rewrite(*in)) return true;
    return false;
  }
  // A vector search's nodes, walked as their children lists would be.
  if (const auto* top = exactly<knn::DistanceTopKExec>(node, name, "SortExec")) return may_rewrite(*top->input());
  if (const auto* sub = exactly<knn::ANNIvfSubIndexExec>(node, name, "ANNSubIndexExec")) {
    if (may_rewrite(*sub->input())) return true;
    const auto& source = sub->prefilter_source();
    return source.has_plan() && may_rewrite(*source.plan);
  }
  for (const auto& c : node.children())
    if (may_rewrite(*c)) return true;
  return false;
}

}  // namespace

q::QResult<q::ExecutionPlanRef> optimize_plan(q::ExecutionPlanRef plan) {
  if (!may_rewrite(*plan)) return plan;
  static const auto rules = get_physical_optimizer();
  return q::optimize_physical_plan(std::move(plan), rules);
}

}  // namespace vexil::io::exec::optimizer
