/*
 * Turns execution options and two environment variables into query sessions, and starts plans in
 * them. Requests with the default pool size share long-lived sessions, one for spilling and one
 * without, while another size gets a session of its own. Running a plan follows the same choice
 * but needs only a task context, so the shared ones are kept ready as well.
 */
#include "vexil_query/exec.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "pv/base/lasting.h"
#include "pv/base/parse.h"
#include "pv/base/utf8.h"
#include "pv/query/memory_pool.h"
#include "pv/tracing/tracing.h"

namespace vexil_query::exec {

namespace q = pv::query;

namespace {

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // An unset variable and one that is not valid UTF-8 look the same to callers: both count as
  // absent.
  const char* v = std::getenv(name);
  if (v == nullptr || !pv::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The result points into the given string, which must outlive it. The callers below pass a
// temporary within a single expression, and it lives until the called function has returned.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// A leading plus is accepted, so "+4096" gives 4096. Text that does not parse, such as "4GB", logs
// a warning and falls back to the default instead of failing.
uint64_t pool_size_from_env_value(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_MEM_POOL_SIZE;
  auto parsed = pv::parse_int<uint64_t>(*value, pv::ParseOptions{.allow_plus = true});
  if (parsed) return *parsed;
  PV_WARN(kTraceTarget, "Failed to parse VEXIL_MEM_POOL_SIZE: {}, using default", parsed.error().display());
  return DEFAULT_MEM_POOL_SIZE;
}

// Only the presence of the bypass variable counts, not its text: "0" or "false" turns spilling off
// too.
bool spilling_from_env_value(bool use_spilling, std::optional<std::string_view> bypass) {
  if (!use_spilling) return false;
  if (bypass) {
    PV_INFO(kTraceTarget, "Bypassing spilling because VEXIL_BYPASS_SPILLING is set");
    return false;
  }
  return true;
}

bool ExecutionOptions::spilling_enabled() const {
  if (!use_spilling) return false;
  return spilling_from_env_value(true, view(env_text("VEXIL_BYPASS_SPILLING")));
}

uint64_t ExecutionOptions::effective_pool_size() const {
  // An explicit option wins, and the environment is not read at all.
  if (mem_pool_size) return *mem_pool_size;
  return pool_size_from_env_value(view(env_text("VEXIL_MEM_POOL_SIZE")));
}

q::SessionContext new_session_context(const ExecutionOptions& options) {
  auto env = std::make_shared<q::RuntimeEnv>();
  env->disk_manager = q::DiskManager::os_temp_dir();
  // The effective pool size matters to the environment only when spilling is on; otherwise the
  // memory pool stays as RuntimeEnv set it up.
  if (options.spilling_enabled()) env->memory_pool = q::fair_spill_pool(options.effective_pool_size());
  return q::SessionContext(q::SessionConfig{}, std::move(env));
}

namespace {

// Made on first use and kept for the life of the process, so a later change to the environment
// variables does not alter it.
const q::SessionContext& shared_session() {
  static const q::SessionContext s = new_session_context(ExecutionOptions{});
  return s;
}

const q::SessionContext& shared_spilling_session() {
  static const q::SessionContext s = new_session_context(ExecutionOptions{.use_spilling = true});
  return s;
}

// The task contexts of the shared sessions: a task context holds only the
// session's id, configuration and environment, which never change, so
// every run in a shared session starts from the same one, held without a
// count.
q::TaskContextRef lasting_task_context(const q::SessionContext& s) {
  return pv::lasting(new q::TaskContext(s.session_id(), s.config(), s.runtime_env()));
}

const q::TaskContextRef& shared_task_context() {
  static const q::TaskContextRef t = lasting_task_context(shared_session());
  return t;
}

const q::TaskContextRef& shared_spilling_task_context() {
  static const q::TaskContextRef t = lasting_task_context(shared_spilling_session());
  return t;
}

// Makes the same choice in the same order as get_session_context; keep the two in step, or a plan
// may run with other limits than the session offered for the same options.
q::TaskContextRef task_context_for(const ExecutionOptions& options) {
  // The effective size is compared, so a pool size from the environment also leads to a fresh
  // session on each call, even with spilling off.
  if (options.effective_pool_size() != DEFAULT_MEM_POOL_SIZE)
    return q::TaskContext::from_session(new_session_context(options));
  if (options.spilling_enabled()) return shared_spilling_task_context();
  return shared_task_context();
}

}  // namespace

q::SessionContext get_session_context(const ExecutionOptions& options) {
  if (options.effective_pool_size() != DEFAULT_MEM_POOL_SIZE) return new_session_context(options);
  // Function-local statics: created once, concurrent first callers wait.
  if (options.spilling_enabled()) return shared_spilling_session();
  return shared_session();
}

vexil_core::Result<q::SendableRecordBatchStream> run_plan_stream(q::ExecutionPlanRef plan, ExecutionOptions options,
                                                                 vexil_core::Location loc) {
  PV_DEBUG(kTraceTarget, "Executing plan:\n{}", q::display_plan(*plan, q::DisplayFormat::Verbose));
  auto started = q::run_plan_stream(plan, task_context_for(options));
  // Gives up this function's reference to the plan, which must stay until the text above is
  // written and the stream has been started.
  plan.reset();
  if (!started) return pv::Err(vexil_core::error_from_query_engine_error(std::move(started.error()), loc));
  return std::move(started.value());
}

}  // namespace vexil_query::exec
