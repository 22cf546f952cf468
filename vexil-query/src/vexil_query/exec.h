// Running query plans inside the engine: every plan the engine builds starts
// here, in one of two process-wide shared query sessions or in a fresh one,
// and hands back the record-batch stream of its single output partition.
//
// Environment (read again on every call):
//   VEXIL_MEM_POOL_SIZE    pool capacity in bytes when the options give none
//                          (default 104,857,600)
//   VEXIL_BYPASS_SPILLING  when present, plans never run under the spilling
//                          pool, whatever the caller asked
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pv/query/one_shot.h"
#include "pv/query/plan.h"
#include "vexil_core/error.h"

namespace vexil_query::exec {

inline constexpr uint64_t DEFAULT_MEM_POOL_SIZE = 104'857'600;
inline constexpr std::string_view kTraceTarget = "vexil_query::exec";

// The leaf node that replays an open stream (or one batch) exactly once.
using pv::query::OneShotExec;

struct ExecutionOptions {
  // Run under a bounded memory pool whose operators may spill to disk.
  bool use_spilling = false;
  // Capacity of that pool; from the environment or the default when absent.
  std::optional<uint64_t> mem_pool_size;

  // Whether the session for these options has a bounded, spilling pool.
  bool spilling_enabled() const;
  // The pool capacity in bytes for these options.
  uint64_t effective_pool_size() const;
};

// The pool size that a value of VEXIL_MEM_POOL_SIZE gives (nothing: unset,
// or not UTF-8): an optional '+' then decimal digits. Anything else logs a
// warning and gives the default.
uint64_t pool_size_from_env_value(std::optional<std::string_view> value);
// Whether spilling is on for a request, given the value of
// VEXIL_BYPASS_SPILLING (nothing: unset, or not UTF-8).
bool spilling_from_env_value(bool use_spilling, std::optional<std::string_view> bypass);

// The shared session (spilling or not) for default pool sizes, a fresh one
// otherwise. Copies share the session's memory pool.
pv::query::SessionContext get_session_context(const ExecutionOptions& options);
// A new session: default configuration; a fair spill pool of the effective
// size when spilling is enabled, the unbounded pool otherwise.
pv::query::SessionContext new_session_context(const ExecutionOptions& options);

// Starts partition 0 of `plan` (which must have exactly one output
// partition) and returns its stream without reading from it. A failure to
// start is the query engine's error converted into the engine's.
vexil_core::Result<pv::query::SendableRecordBatchStream> run_plan_stream(
    pv::query::ExecutionPlanRef plan, ExecutionOptions options = {},
    vexil_core::Location loc = vexil_core::Location::current());

}  // namespace vexil_query::exec
