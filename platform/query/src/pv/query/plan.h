// Execution plans: trees of plan nodes, each executing one partition at a
// time into a record-batch stream. Plans run as built; nothing reorders them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/columnar/scalar.h"
#include "pv/query/disk_manager.h"
#include "pv/query/memory_pool.h"
#include "pv/query/physical_expr.h"
#include "pv/query/stream.h"

namespace pv::query {

// ---------------------------------------------------------------------------
// Sessions and task contexts

struct SessionConfig {
  size_t batch_size = 8192;
  size_t target_partitions = 1;
};

// What operators of a session share: the memory pool they account in and
// the disk manager that holds their spill files.
struct RuntimeEnv {
  std::shared_ptr<MemoryPool> memory_pool = unbounded_memory_pool();
  std::shared_ptr<DiskManager> disk_manager = DiskManager::os_temp_dir();
};

// Settings and identity of one query session; a task context is derived
// from it for each execution. Copies share one runtime environment.
class SessionContext {
 public:
  explicit SessionContext(SessionConfig config = {}, std::shared_ptr<RuntimeEnv> env = {});
  const std::string& session_id() const noexcept { return id_; }
  std::chrono::system_clock::time_point start_time() const noexcept { return start_; }
  const SessionConfig& config() const noexcept { return config_; }
  const std::shared_ptr<RuntimeEnv>& runtime_env() const noexcept { return env_; }

 private:
  std::string id_;
  std::chrono::system_clock::time_point start_;
  SessionConfig config_;
  std::shared_ptr<RuntimeEnv> env_;
};

class TaskContext {
 public:
  TaskContext(std::string session_id, SessionConfig config, std::shared_ptr<RuntimeEnv> env)
      : session_id_(std::move(session_id)), config_(config), env_(std::move(env)) {}
  static std::shared_ptr<TaskContext> from_session(const SessionContext& s) {
    return std::make_shared<TaskContext>(s.session_id(), s.config(), s.runtime_env());
  }
  const std::string& session_id() const noexcept { return session_id_; }
  const SessionConfig& config() const noexcept { return config_; }
  const std::shared_ptr<MemoryPool>& memory_pool() const noexcept { return env_->memory_pool; }
  const std::shared_ptr<DiskManager>& disk_manager() const noexcept { return env_->disk_manager; }
  const std::shared_ptr<RuntimeEnv>& runtime_env() const noexcept { return env_; }

 private:
  std::string session_id_;
  SessionConfig config_;
  std::shared_ptr<RuntimeEnv> env_;
};
using TaskContextRef = std::shared_ptr<TaskContext>;

// ---------------------------------------------------------------------------
// Plan properties

struct Partitioning {
  enum class Kind { RoundRobinBatch, UnknownPartitioning };
  Kind kind = Kind::UnknownPartitioning;
  size_t count = 1;
  static Partitioning round_robin(size_t n) { return {Kind::RoundRobinBatch, n}; }
  static Partitioning unknown(size_t n) { return {Kind::UnknownPartitioning, n}; }
  size_t partition_count() const noexcept { return count; }
  std::string to_string() const;
  friend bool operator==(const Partitioning&, const Partitioning&) = default;
};

// What a node knows about equal columns, orderings and constants of its
// output. Plans here carry none: only the schema.
struct EquivalenceProperties {
  SchemaRef schema;
};

enum class ExecutionMode { Bounded, Unbounded };

struct PlanProperties {
  EquivalenceProperties equivalence;
  Partitioning partitioning;
  ExecutionMode mode = ExecutionMode::Bounded;
  static PlanProperties make(SchemaRef schema, Partitioning p) {
    return {EquivalenceProperties{std::move(schema)}, p, ExecutionMode::Bounded};
  }
};

enum class Distribution { UnspecifiedDistribution, SinglePartition };

struct PhysicalSortExpr {
  PhysicalExprRef expr;
  columnar::SortOptions options;
  // "a@0 DESC NULLS LAST" style.
  std::string to_string() const;
};

// ---------------------------------------------------------------------------
// Statistics

// A value known exactly, estimated, or not at all.
template <class T>
class Precision {
 public:
  enum class Kind { Exact, Inexact, Absent };
  static Precision exact(T v) { return Precision(Kind::Exact, std::move(v)); }
  static Precision inexact(T v) { return Precision(Kind::Inexact, std::move(v)); }
  static Precision absent() { return Precision(Kind::Absent, std::nullopt); }
  Kind kind() const noexcept { return kind_; }
  bool is_exact() const noexcept { return kind_ == Kind::Exact; }
  const std::optional<T>& value() const noexcept { return value_; }
  // An exact value turns inexact; absent stays absent.
  Precision to_inexact() const { return kind_ == Kind::Absent ? *this : inexact(*value_); }
  friend bool operator==(const Precision&, const Precision&) = default;

 private:
  Precision(Kind k, std::optional<T> v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  std::optional<T> value_;
};

// Exact only when both are; absent when either is.
Precision<size_t> add(const Precision<size_t>& a, const Precision<size_t>& b);
Precision<size_t> multiply(const Precision<size_t>& a, const Precision<size_t>& b);

struct ColumnStatistics {
  Precision<size_t> null_count = Precision<size_t>::absent();
  Precision<columnar::ScalarValue> max_value = Precision<columnar::ScalarValue>::absent();
  Precision<columnar::ScalarValue> min_value = Precision<columnar::ScalarValue>::absent();
  Precision<size_t> distinct_count = Precision<size_t>::absent();
};

struct Statistics {
  Precision<size_t> num_rows = Precision<size_t>::absent();
  Precision<size_t> total_byte_size = Precision<size_t>::absent();
  std::vector<ColumnStatistics> column_statistics;
  // Nothing known, one column entry per field.
  static Statistics unknown(const columnar::Schema& schema);
};

// ---------------------------------------------------------------------------
// The plan-node interface

enum class DisplayFormat { Default, Verbose };

class ExecutionPlan;
using ExecutionPlanRef = std::shared_ptr<const ExecutionPlan>;

// Counters a node collected while running; no node here keeps any.
struct MetricsSet {};

class ExecutionPlan : public std::enable_shared_from_this<ExecutionPlan> {
 public:
  virtual ~ExecutionPlan() = default;

  // Developer-facing description; the display line by default.
  virtual std::string debug() const { return display_line(DisplayFormat::Verbose); }
  // One line, without children: "FilterExec: a@0 > 5".
  virtual std::string display_line(DisplayFormat format) const = 0;
  virtual std::string_view name() const = 0;
  // The concrete node, or null when it is of another type.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  // Held by the node for as long as it lives.
  virtual const SchemaRef& schema() const { return properties().equivalence.schema; }
  virtual const PlanProperties& properties() const = 0;
  // One entry per child.
  virtual std::vector<Distribution> required_input_distribution() const;
  virtual std::vector<std::optional<std::vector<PhysicalSortExpr>>> required_input_ordering() const;
  virtual std::vector<bool> maintains_input_order() const;
  virtual std::vector<bool> benefits_from_input_partitioning() const;
  virtual std::vector<ExecutionPlanRef> children() const = 0;
  // The same node over other children (one per child, same schemas).
  virtual QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const = 0;
  // A copy with another partition count; no node here makes one.
  virtual std::optional<ExecutionPlanRef> repartitioned(size_t /*target_partitions*/) const { return std::nullopt; }
  // Starts partition `partition`; out-of-range partitions are an error.
  virtual QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const = 0;
  virtual std::optional<MetricsSet> metrics() const { return std::nullopt; }
  virtual QResult<Statistics> statistics() const { return Statistics::unknown(*schema()); }
  // Limit hooks: whether a fetch can be pushed into the node, the node with
  // that fetch, and its current fetch.
  virtual bool supports_limit_pushdown() const { return false; }
  virtual std::optional<ExecutionPlanRef> with_fetch(std::optional<size_t> /*fetch*/) const { return std::nullopt; }
  virtual std::optional<size_t> fetch() const { return std::nullopt; }

  size_t output_partition_count() const { return properties().partitioning.partition_count(); }

 protected:
  QResult<void> check_partition(size_t partition) const;
};

// Replaces children by `children` when any differs from the node's own;
// returns the node itself otherwise.
QResult<ExecutionPlanRef> with_new_children_if_necessary(const ExecutionPlanRef& plan,
                                                         std::vector<ExecutionPlanRef> children);

// Rewrites the tree top-down: `f` sees a node before its children and
// returns a replacement (or the node itself); changed children are put back
// with `with_new_children`.
QResult<ExecutionPlanRef> transform_down(const ExecutionPlanRef& plan,
                                         const std::function<QResult<ExecutionPlanRef>(const ExecutionPlanRef&)>& f);

// One line per node, two spaces of indent per depth level, each line ended
// by a newline.
std::string display_plan(const ExecutionPlan& plan, DisplayFormat format = DisplayFormat::Default);

// Executes the only partition of a plan of one output partition.
QResult<SendableRecordBatchStream> run_plan_stream(const ExecutionPlanRef& plan, TaskContextRef context);

}  // namespace pv::query
