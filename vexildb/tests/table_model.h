// A table checked against an in-memory model of it: operations drawn at
// random from a seed (or given as a list) are applied to both, and after
// every step the table must answer as the model does: its rows, filtered
// counts and reads, limit and offset pages, exact nearest rows, its
// versions, and older versions read again. A failing list is shrunk to the
// shortest list that still fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace vexildb::model {

constexpr int kDim = 8;

struct Row {
  int64_t id = 0;
  std::optional<std::string> name;
  double score = 0;
  std::array<float, kDim> vec{};
  // The value of the added column (when the table has one).
  int64_t extra = 0;
  friend bool operator==(const Row&, const Row&) = default;
};

// What a table holds at one version.
struct State {
  std::map<int64_t, Row> rows;
  // The name of the added int64 column, when there is one.
  std::optional<std::string> extra;
  friend bool operator==(const State&, const State&) = default;
};

// A filter: its SQL text and its value on a row (nullopt: SQL's unknown).
struct Filter {
  std::string sql;
  std::function<std::optional<bool>(const Row&)> eval;
  bool selects(const Row& r) const { return eval(r).value_or(false); }
};

namespace op {
struct Append {
  std::vector<Row> rows;
};
struct Overwrite {
  std::vector<Row> rows;
};
struct Delete {
  Filter where;
};
struct UpdateName {
  Filter where;
  std::string name;
};
struct UpdateScore {
  Filter where;
  double plus = 0;
};
enum class MergeMode { Upsert, InsertOnly, UpdateOnly, UpdateDeleteIf, UpsertDeleteAll, UpdateIf };
struct Merge {
  MergeMode mode = MergeMode::Upsert;
  std::vector<Row> source;
  // The condition of UpdateDeleteIf (on the target's rows) and UpdateIf
  // (rendered on "target." columns).
  std::optional<Filter> condition;
};
struct AddColumn {};     // "extra" = id * 3
struct RenameColumn {};  // "extra" <-> "extra_b"
struct DropColumn {};
enum class IndexKind { BTreeId, BitmapName, BTreeScore, IvfFlat };
struct CreateIndex {
  IndexKind kind = IndexKind::BTreeId;
};
struct Compact {
  uint64_t target_rows = 1024;
  bool materialize_deletions = true;
};
struct Prune {};
struct OptimizeIndexes {};
struct OptimizeAll {};
// Checks out an older version, reads it, then restores it or goes back to
// the latest.
struct Checkout {
  uint64_t version = 1;
  bool restore = false;
};
struct Reopen {};
}  // namespace op

using Op = std::variant<op::Append, op::Overwrite, op::Delete, op::UpdateName, op::UpdateScore, op::Merge,
                        op::AddColumn, op::RenameColumn, op::DropColumn, op::CreateIndex, op::Compact, op::Prune,
                        op::OptimizeIndexes, op::OptimizeAll, op::Checkout, op::Reopen>;

std::string describe(const Op& o);

// Where the tables live: a local directory or a store URL prefix, and the
// storage options of its connections.
struct Location {
  std::string root;
  std::map<std::string, std::string> storage_options;
};

struct Scenario {
  std::vector<Row> initial;
  std::vector<Op> ops;
  // Filters counted and read after every step, beside the random ones.
  std::vector<Filter> filters;
};

// A filter the model evaluates with `eval` (no unknown values).
Filter filter(std::string sql, std::function<bool(const Row&)> eval);

// A random scenario of `ops` operations from `seed`.
Scenario random_scenario(uint64_t seed, size_t ops);

struct Outcome {
  bool ok = true;
  // The step that failed (0: the creation, i: after ops[i - 1]) and why.
  size_t step = 0;
  std::string failure;
};

// Creates a fresh table under `location` and runs the scenario with the
// checks after every step; `check_seed` draws the checks' queries.
Outcome run_scenario(const Location& location, const Scenario& scenario, uint64_t check_seed);

// The shortest list of the scenario's operations found (by removing pieces
// while the run still fails) that still fails, within `max_runs` runs.
Scenario shrink(const Location& location, const Scenario& failing, uint64_t check_seed, size_t max_runs);

// The scenario as lines, for a failure message.
std::string render(const Scenario& s);

// Rows [first, first + n) with values drawn from `seed`.
std::vector<Row> make_rows(int64_t first, int64_t n, uint64_t seed);

}  // namespace vexildb::model
