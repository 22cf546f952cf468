// The table layer against its in-memory model, on a real directory and on
// the S3 emulator: random operation lists from a few fixed seeds, the lists
// around compaction that once went wrong on the emulator (lost fragment-id
// reservations gave two new fragments one id, half-written manifests were
// read), and a prefiltered search whose scalar index misses new rows.
//
// The seeds, the list length and the shrink budget come from the
// environment for long runs (bench/table_model/run-seeds):
//   VEXILDB_MODEL_SEEDS=first:count  VEXILDB_MODEL_OPS=n
//   VEXILDB_MODEL_SHRINK_RUNS=n      VEXILDB_MODEL_REPEATS=n (fixed lists)
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "store_fakes/emulator.h"
#include "table_model.h"
#include "test_support.h"

namespace vexildb {
namespace {

using model::Location;
using model::Scenario;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The seeds to run: VEXILDB_MODEL_SEEDS "first:count", else `fixed`.
std::vector<uint64_t> seeds(std::vector<uint64_t> fixed) {
  std::vector<uint64_t> out;
  if (const char* v = std::getenv("VEXILDB_MODEL_SEEDS"); v && *v) {
    std::string s = v;
    auto colon = s.find(':');
    uint64_t first = std::strtoull(s.c_str(), nullptr, 10);
    uint64_t count = colon == std::string::npos ? 1 : std::strtoull(s.c_str() + colon + 1, nullptr, 10);
    for (uint64_t i = 0; i < count; ++i) out.push_back(first + i);
    return out;
  }
  return fixed;
}

// Runs each seed's list; a failing one is shrunk and shown.
void run_seeds(const Location& where, std::vector<uint64_t> fixed_seeds) {
  const size_t ops = env_number("VEXILDB_MODEL_OPS", 24);
  const size_t shrink_runs = env_number("VEXILDB_MODEL_SHRINK_RUNS", 60);
  size_t failed = 0;
  const auto all = seeds(std::move(fixed_seeds));
  for (uint64_t seed : all) {
    Scenario s = model::random_scenario(seed, ops);
    auto outcome = model::run_scenario(where, s, seed);
    if (outcome.ok) continue;
    ++failed;
    Scenario shortest = model::shrink(where, s, seed, shrink_runs);
    auto again = model::run_scenario(where, shortest, seed);
    ADD_FAILURE() << "seed " << seed << " fails at step " << outcome.step << ": " << outcome.failure
                  << "\nshortest failing list found (" << shortest.ops.size() << " of " << s.ops.size()
                  << " operations):\n"
                  << model::render(shortest) << "which fails with: " << (again.ok ? "(passed again)" : again.failure);
  }
  std::cout << "table model: " << all.size() << " seeds of " << ops << " operations, " << failed << " failed\n";
}

struct Emulator {
  store_fakes::S3rver s3{"model"};
  bool up() const { return s3.proc && s3.proc->running(); }
  Location location() const {
    return {"s3://model/db",
            {{"aws_access_key_id", "S3RVER"},
             {"aws_secret_access_key", "S3RVER"},
             {"aws_endpoint", s3.proc->endpoint()},
             {"aws_region", "us-east-1"},
             {"allow_http", "true"}}};
  }
};

TEST(TableModel, RandomListsOnADirectory) {
  testing::TempDir dir;
  run_seeds({dir.str(), {}}, {11, 12, 13, 14});
}

TEST(TableModel, RandomListsOnTheS3Emulator) {
  Emulator e;
  if (!e.up()) GTEST_SKIP() << "s3rver did not start";
  run_seeds(e.location(), {11, 12});
}

// ---- the fixed lists

using namespace model::op;

model::Filter id_at_least(int64_t k) {
  return model::filter("id >= " + std::to_string(k), [k](const model::Row& r) { return r.id >= k; });
}

// Fifteen rows, a B-tree index on id, three merges that update matched
// rows and delete unmatched ones under a condition, then a compaction into
// fragments of 82 rows; counted through the index.
Scenario merges_then_compaction() {
  Scenario s;
  s.initial = model::make_rows(0, 15, 1);
  s.ops.push_back(CreateIndex{IndexKind::BTreeId});
  auto merge = [](std::vector<model::Row> source, model::Filter condition) {
    Merge m;
    m.mode = MergeMode::UpdateDeleteIf;
    m.source = std::move(source);
    m.condition = std::move(condition);
    return m;
  };
  s.ops.push_back(merge(model::make_rows(2, 4, 2),
                        model::filter("id >= 12", [](const model::Row& r) { return r.id >= 12; })));
  s.ops.push_back(merge(model::make_rows(5, 3, 3), model::filter("id < 2", [](const model::Row& r) { return r.id < 2; })));
  s.ops.push_back(merge(model::make_rows(7, 3, 4),
                        model::filter("id % 2 = 0", [](const model::Row& r) { return r.id % 2 == 0; })));
  s.ops.push_back(Compact{82, true});
  s.filters = {id_at_least(5)};
  return s;
}

// Small fragments compacted, a B-tree index on score, rows added and
// compacted into one fragment, a merge that deletes unmatched rows under a
// condition, then a compaction into fragments of 82 rows; counted through
// the index. Its commits once overwrote each other on the emulator, which
// ignores conditional creates.
Scenario score_index_merge_then_compaction() {
  Scenario s;
  s.initial = model::make_rows(0, 34, 18);
  s.ops.push_back(Compact{8, false});
  s.ops.push_back(CreateIndex{IndexKind::BTreeScore});
  s.ops.push_back(Append{model::make_rows(34, 24, 19)});
  s.ops.push_back(Compact{1024, true});
  Merge m;
  m.mode = MergeMode::UpdateDeleteIf;
  m.source = model::make_rows(52, 9, 20);
  m.condition = model::filter("id % 4 = 1", [](const model::Row& r) { return r.id % 4 == 1; });
  s.ops.push_back(m);
  s.ops.push_back(Compact{82, true});
  s.filters = {model::filter("score <= -0.5", [](const model::Row& r) { return r.score <= -0.5; })};
  return s;
}

// Rows added in several writes, a text update of every row, an IVF_FLAT
// index, more rows and a merge, then the whole optimize; exact nearest
// rows are checked after every step.
Scenario updates_then_optimize() {
  Scenario s;
  s.initial = model::make_rows(0, 45, 5);
  s.ops.push_back(Append{model::make_rows(45, 292, 6)});
  s.ops.push_back(UpdateName{model::filter("id >= 0", [](const model::Row&) { return true; }), "it's"});
  s.ops.push_back(Append{model::make_rows(337, 10, 7)});
  s.ops.push_back(CreateIndex{IndexKind::IvfFlat});
  s.ops.push_back(Append{model::make_rows(347, 26, 8)});
  Merge m;
  m.mode = MergeMode::Upsert;
  m.source = model::make_rows(330, 20, 9);
  s.ops.push_back(m);
  s.ops.push_back(OptimizeAll{});
  s.filters = {id_at_least(337)};
  return s;
}

// Small fragments with deletions under a B-tree index, compacted by
// several tasks at once into fragments of 8 rows; filtered reads then take
// rows through the index.
Scenario small_fragments_compaction() {
  Scenario s;
  s.initial = model::make_rows(0, 30, 10);
  for (int64_t k = 0; k < 4; ++k) s.ops.push_back(Append{model::make_rows(30 + 5 * k, 5, uint64_t(11 + k))});
  s.ops.push_back(Delete{model::filter("id % 3 = 0", [](const model::Row& r) { return r.id % 3 == 0; })});
  s.ops.push_back(CreateIndex{IndexKind::BTreeId});
  s.ops.push_back(Compact{8, true});
  s.ops.push_back(Append{model::make_rows(50, 7, 15)});
  s.ops.push_back(Compact{8, false});
  s.filters = {id_at_least(5), model::filter("id % 2 = 1", [](const model::Row& r) { return r.id % 2 == 1; })};
  return s;
}

// A bitmap index on name built before rows are added, then a vector index
// over every row: a prefiltered search must still find the added rows,
// which only they match and which the bitmap index does not cover.
Scenario scalar_index_behind_vector_index() {
  Scenario s;
  s.initial = model::make_rows(0, 20, 16);
  for (auto& r : s.initial) r.name = "n1";
  s.ops.push_back(CreateIndex{IndexKind::BitmapName});
  auto added = model::make_rows(20, 12, 17);
  for (auto& r : added) r.name = "n3";
  s.ops.push_back(Append{added});
  s.ops.push_back(CreateIndex{IndexKind::IvfFlat});
  s.filters = {model::filter("name = 'n3'", [](const model::Row& r) { return r.name == "n3"; })};
  return s;
}

void run_fixed(const Location& where, size_t default_repeats) {
  const size_t repeats = env_number("VEXILDB_MODEL_REPEATS", default_repeats);
  struct Case {
    const char* name;
    Scenario scenario;
  };
  const std::vector<Case> cases = {{"merges then compaction", merges_then_compaction()},
                                   {"score index, merge, then compaction", score_index_merge_then_compaction()},
                                   {"updates then optimize", updates_then_optimize()},
                                   {"small fragments compaction", small_fragments_compaction()},
                                   {"scalar index behind a vector index", scalar_index_behind_vector_index()}};
  for (const auto& c : cases) {
    size_t failed = 0;
    for (size_t k = 0; k < repeats; ++k) {
      auto o = model::run_scenario(where, c.scenario, 100 + k);
      if (o.ok) continue;
      ++failed;
      ADD_FAILURE() << c.name << ", repeat " << k << ": step " << o.step << ": " << o.failure << "\n"
                    << model::render(c.scenario);
    }
    std::cout << "table model: " << c.name << ": " << repeats << " repeats, " << failed << " failed\n";
  }
}

TEST(TableModel, FixedListsOnADirectory) {
  testing::TempDir dir;
  run_fixed({dir.str(), {}}, 1);
}

TEST(TableModel, FixedListsOnTheS3Emulator) {
  Emulator e;
  if (!e.up()) GTEST_SKIP() << "s3rver did not start";
  run_fixed(e.location(), 1);
}

}  // namespace
}  // namespace vexildb
