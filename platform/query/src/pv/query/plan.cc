/*
 * Holds what execution plans have in common: session identity, arithmetic on statistics, default
 * plan properties, rewriting, display and the start of a run. The default properties take their
 * length from the node's children, one entry for each, so a leaf gets empty lists. Rewriting goes
 * through a helper that keeps the existing node when its children are the same objects.
 */
#include "pv/query/plan.h"

#include <atomic>

#include <fmt/format.h>

namespace pv::query {

SessionContext::SessionContext(SessionConfig config, std::shared_ptr<RuntimeEnv> env)
    : start_(std::chrono::system_clock::now()),
      config_(config),
      env_(env ? std::move(env) : std::make_shared<RuntimeEnv>()) {
  // The counter is shared by the sessions of the process, so two that start in the same
  // microsecond still get different ids. A time of 255 and a count of 3 give session-ff-3.
  static std::atomic<uint64_t> next_id{1};
  const auto n = next_id.fetch_add(1);
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(start_.time_since_epoch()).count();
  id_ = fmt::format("session-{:x}-{}", t, n);
}

std::string Partitioning::to_string() const {
  switch (kind) {
    case Kind::RoundRobinBatch:
      return fmt::format("RoundRobinBatch({})", count);
    case Kind::UnknownPartitioning:
      break;
  }
  return fmt::format("UnknownPartitioning({})", count);
}

std::string PhysicalSortExpr::to_string() const {
  return fmt::format("{} {} {}", expr->to_string(), options.descending ? "DESC" : "ASC",
                     options.nulls_first ? "NULLS FIRST" : "NULLS LAST");
}

// An unknown side makes the sum unknown, and one inexact side makes it inexact: exact 3 plus
// inexact 4 is inexact 7.
Precision<size_t> add(const Precision<size_t>& a, const Precision<size_t>& b) {
  if (!a.value() || !b.value()) return Precision<size_t>::absent();
  const size_t v = *a.value() + *b.value();
  return a.is_exact() && b.is_exact() ? Precision<size_t>::exact(v) : Precision<size_t>::inexact(v);
}

// Absence wins even over zero: exact 0 times an absent value is absent, not 0.
Precision<size_t> multiply(const Precision<size_t>& a, const Precision<size_t>& b) {
  if (!a.value() || !b.value()) return Precision<size_t>::absent();
  const size_t v = *a.value() * *b.value();
  return a.is_exact() && b.is_exact() ? Precision<size_t>::exact(v) : Precision<size_t>::inexact(v);
}

Statistics Statistics::unknown(const columnar::Schema& schema) {
  Statistics s;
  // One default entry for each field lets callers index by column position even when nothing is
  // known.
  s.column_statistics.resize(schema.num_fields());
  return s;
}

std::vector<Distribution> ExecutionPlan::required_input_distribution() const {
  return std::vector<Distribution>(children().size(), Distribution::UnspecifiedDistribution);
}

std::vector<std::optional<std::vector<PhysicalSortExpr>>> ExecutionPlan::required_input_ordering() const {
  return std::vector<std::optional<std::vector<PhysicalSortExpr>>>(children().size());
}

std::vector<bool> ExecutionPlan::maintains_input_order() const { return std::vector<bool>(children().size(), false); }

std::vector<bool> ExecutionPlan::benefits_from_input_partitioning() const {
  return std::vector<bool>(children().size(), true);
}

QResult<void> ExecutionPlan::check_partition(size_t partition) const {
  const size_t n = output_partition_count();
  // Partitions count from 0, so a plan with four accepts 0 to 3, and one with none accepts no
  // number.
  if (partition >= n) {
    return pv::Err(
        QueryError::internal(fmt::format("{} has {} partition(s), partition {} was asked for", name(), n, partition)));
  }
  return {};
}

QResult<ExecutionPlanRef> with_new_children_if_necessary(const ExecutionPlanRef& plan,
                                                         std::vector<ExecutionPlanRef> children) {
  const auto old = plan->children();
  if (old.size() != children.size()) {
    return pv::Err(QueryError::internal(
        fmt::format("{} has {} children, {} were given", plan->name(), old.size(), children.size())));
  }
  bool changed = false;
  // Children are compared by pointer: an equal plan built anew counts as a change. The size check
  // above keeps both indexes in range.
  for (size_t i = 0; i < old.size(); ++i) changed = changed || old[i] != children[i];
  if (!changed) return plan;
  return plan->with_new_children(std::move(children));
}

QResult<ExecutionPlanRef> transform_down(const ExecutionPlanRef& plan,
                                         const std::function<QResult<ExecutionPlanRef>(const ExecutionPlanRef&)>& f) {
  // The function sees a node before its children, and the walk goes on into the children of what
  // it returned. If it wraps a node in a new parent, it meets that node again below and must
  // recognise it, or the recursion does not end.
  auto node = PV_TRY(f(plan));
  std::vector<ExecutionPlanRef> children;
  for (const auto& c : node->children()) children.push_back(PV_TRY(transform_down(c, f)));
  return with_new_children_if_necessary(node, std::move(children));
}

namespace {
void display_into(const ExecutionPlan& plan, DisplayFormat format, size_t depth, std::string& out) {
  out.append(depth * 2, ' ');
  out += plan.display_line(format);
  out += '\n';
  for (const auto& c : plan.children()) display_into(*c, format, depth + 1, out);
}
}  // namespace

std::string display_plan(const ExecutionPlan& plan, DisplayFormat format) {
  std::string out;
  display_into(plan, format, 0, out);
  return out;
}

QResult<SendableRecordBatchStream> run_plan_stream(const ExecutionPlanRef& plan, TaskContextRef context) {
  const size_t n = plan->output_partition_count();
  // Just partition 0 is executed, so a plan with more would lose the rows of the others; callers
  // must merge partitions first.
  if (n != 1) {
    return pv::Err(QueryError::internal(
        fmt::format("a plan to run must have exactly one output partition, {} has {}", plan->name(), n)));
  }
  return plan->execute(0, std::move(context));
}

}  // namespace pv::query
