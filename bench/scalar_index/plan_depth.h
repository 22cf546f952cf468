#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pv/query/plan.h"

namespace pv_bench {

// The subtree at PV_BENCH_DEPTH (default 0, the whole plan) of the
// first-child chain of `plan_of(q)` for each q below `queries`, for runs of
// one part of a plan alone; says on stderr which node the runs start at.
template <class PlanOf>
std::vector<pv::query::ExecutionPlanRef> subtrees_at_depth(size_t queries, PlanOf plan_of) {
  const char* depth_env = std::getenv("PV_BENCH_DEPTH");
  const long depth = depth_env ? std::max(0L, std::atol(depth_env)) : 0;
  std::vector<pv::query::ExecutionPlanRef> plans;
  for (size_t q = 0; q < queries; ++q) {
    pv::query::ExecutionPlanRef node = plan_of(q);
    for (long k = 0; k < depth && !node->children().empty(); ++k) node = node->children().front();
    plans.push_back(std::move(node));
  }
  if (!plans.empty())
    std::fprintf(stderr, "running %s\n", plans[0]->display_line(pv::query::DisplayFormat::Default).c_str());
  return plans;
}

}  // namespace pv_bench
