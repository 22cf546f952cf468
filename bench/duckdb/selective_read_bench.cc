// Selective reads through the table layer beside DuckDB on the same rows
// (bench/duckdb/rows.h), in one process, sides alternating run by run:
//
//   id IN (1,000 ids), every column            InIds
//   the same with a B-tree index on id         InIdsBTree (DuckDB without an index)
//   category = 7 -> id, price (1 %)            CategoryEq
//   category < 10 -> id, price (10 %)          CategoryLt
//   count of category < 10                     CountCategoryLt
//
// Before timing, each case checks that both sides give the same rows: the
// row count, the sums of id and category, the sum of price, and for the IN
// lists the ids themselves. A difference aborts the run.
//
// Settings (environment): PV_BENCH_ROWS (default 1,000,000; 10,000,000 for
// the large table), PV_BENCH_RUNS (timed runs a side, default 7, after one
// untimed run a side), PV_BENCH_DATA_DIR (keeps both tables there between
// runs; by default they are made in a temporary folder and removed),
// DUCKDB_THREADS (default: the engine's compute threads), PV_BENCH_ONLY=engine
// (times the engine alone, for profiles; the check still runs both).
//
//   cd testing/node && npm install          # DuckDB's library, once
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON -DPV_TESTS=OFF
//   cmake --build build-bench --target bench_duckdb_selective
//   PV_BENCH_ROWS=10000000 PV_BENCH_DATA_DIR=/tmp/sel10m build-bench/bench/duckdb/bench_duckdb_selective
//
// Counters: engine_ms and duckdb_ms (medians), ratio (engine / DuckDB),
// rows (matched), load (1-minute load average at the start of the case).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../common/process_status.h"
#include "duckdb_peer.h"
#include "engine_rows.h"
#include "pv/base/random.h"
#include "pv/columnar/array.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "rows.h"
#include "vexil_core/utils/runtime.h"
#include "vexildb/connection.h"
#include "vexildb/index.h"

namespace {

using pv_bench::load_average;

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace dk = pv_bench::duckdb;
using pv::runtime::block_on;

constexpr int64_t kBatchRows = 100000;
constexpr size_t kInIds = 1000;

int64_t env_int(const char* name, int64_t fallback) {
  const char* e = std::getenv(name);
  return e ? std::max<int64_t>(1, std::atoll(e)) : fallback;
}

using pv_bench::rows::expect;
using pv_bench::rows::fail;

using pv_bench::rows::expect_ok;

struct Fixture {
  int64_t rows = 0;
  fs::path dir;
  bool keep = false;
  vexildb::connection::DatabaseRef engine;
  std::optional<vexildb::Table> plain, indexed;
  std::unique_ptr<dk::Database> duck;
  std::string in_ids;  // "1, 2, ..." for the IN cases

  Fixture() {
    rows = env_int("PV_BENCH_ROWS", 1'000'000);
    if (const char* d = std::getenv("PV_BENCH_DATA_DIR")) {
      dir = fs::path(d) / ("rows-" + std::to_string(rows));
      keep = true;
    } else {
      dir = fs::temp_directory_path() / ("pv-duckdb-selective-" + pv::uuid_v4());
    }
    fs::create_directories(dir);
    const int threads = int(env_int("DUCKDB_THREADS", int64_t(vexil_core::utils::runtime::compute_cpu_count().value_or(1))));
    engine = expect(block_on(vexildb::connection::connect((dir / "engine").string()).execute()), "connect");
    plain = open_or_create("rows", false);
    indexed = open_or_create("rows_indexed", true);
    duck = dk::Database::open((dir / "rows.duckdb").string(), threads);
    if (!duck->has_table("rows")) {
      auto start = std::chrono::steady_clock::now();
      duck->exec(pv_bench::rows::duckdb_create_sql("rows", rows));
      std::fprintf(stderr, "duckdb: %lld rows written in %.1f s\n", static_cast<long long>(rows),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::mt19937_64 rng(64);
    std::set<int64_t> ids;
    while (ids.size() < kInIds) ids.insert(int64_t(rng() % uint64_t(rows)));
    // Listed out of order, as a caller's list would be.
    std::vector<int64_t> listed(ids.begin(), ids.end());
    std::shuffle(listed.begin(), listed.end(), rng);
    for (size_t i = 0; i < listed.size(); ++i) in_ids += (i ? ", " : "") + std::to_string(listed[i]);
    std::fprintf(stderr, "tables of %lld rows in %s; DuckDB %d threads\n", static_cast<long long>(rows),
                 dir.c_str(), threads);
  }
  ~Fixture() {
    duck.reset();
    if (!keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  vexildb::Table open_or_create(const std::string& name, bool btree_on_id) {
    auto names = expect(block_on(engine->table_names()), "table names");
    if (std::find(names.begin(), names.end(), name) != names.end())
      return expect(block_on(engine->open_table(name)), "open table");
    auto start = std::chrono::steady_clock::now();
    vexildb::connection::TableCreateOptions o;
    o.name = name;
    auto t = expect(block_on(engine->create_table(std::move(o), std::make_unique<pv_bench::rows::GeneratedRows>(
                                                                    rows, pv_bench::rows::kDefaultDim, kBatchRows))),
                    "create table");
    if (btree_on_id) {
      vexildb::IndexRequest r;
      r.index = vexildb::index::BTree{};
      r.columns = {"id"};
      expect_ok(block_on(t->create_index(std::move(r))), "B-tree on id");
    }
    std::fprintf(stderr, "engine: table %s written in %.1f s\n", name.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return t;
  }

  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

// What both sides must agree on.
struct Summary {
  int64_t count = 0;
  int64_t id_sum = 0;
  int64_t category_sum = 0;
  double price_sum = 0;
  std::vector<int64_t> ids;  // sorted, when asked for
};

struct Case {
  std::string filter;
  std::vector<std::string> columns;  // empty: every column
  bool count_only = false;
  bool indexed = false;
  bool check_ids = false;

  std::string duck_sql() const {
    if (count_only) return "SELECT count(*) FROM rows WHERE " + filter;
    std::string cols;
    for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + c;
    return "SELECT " + (cols.empty() ? std::string("*") : cols) + " FROM rows WHERE " + filter;
  }
};

vexildb::TableQuery table_query(const Case& c) {
  vexildb::TableQuery q;
  q.filter = c.filter;
  if (!c.columns.empty()) q.select = vexildb::select::Columns{c.columns};
  return q;
}

pv::runtime::Task<std::vector<col::RecordBatch>> engine_read(const vexildb::Table& t, const Case& c) {
  auto stream = co_await t.query(table_query(c));
  if (!stream) fail("engine query failed: " + stream.error().display());
  auto batches = co_await pv::query::collect(std::move(stream).value());
  if (!batches) fail("engine query failed: " + batches.error().display());
  co_return std::move(batches).value();
}

int64_t engine_run(const vexildb::Table& t, const Case& c) {
  if (c.count_only) return int64_t(expect(block_on(t.count_rows(c.filter)), "count"));
  int64_t n = 0;
  for (const auto& b : block_on(engine_read(t, c))) n += b.num_rows();
  return n;
}

int64_t duck_run(dk::Database& d, const Case& c) {
  if (c.count_only) return d.scalar_int64(c.duck_sql());
  return int64_t(d.query(c.duck_sql()).rows());
}

template <class A>
const A* column_of(const col::RecordBatch& b, const std::string& name) {
  auto at = b.schema()->index_of(name);
  return at ? dynamic_cast<const A*>(b.column(*at).get()) : nullptr;
}

Summary engine_summary(const vexildb::Table& t, const Case& c) {
  Summary s;
  if (c.count_only) {
    s.count = int64_t(expect(block_on(t.count_rows(c.filter)), "count"));
    return s;
  }
  for (const auto& b : block_on(engine_read(t, c))) {
    s.count += b.num_rows();
    const auto* id = column_of<col::Int64Array>(b, "id");
    const auto* cat = column_of<col::Int32Array>(b, "category");
    const auto* price = column_of<col::Float64Array>(b, "price");
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      if (id) s.id_sum += id->value(i);
      if (cat) s.category_sum += cat->value(i);
      if (price) s.price_sum += price->value(i);
      if (id && c.check_ids) s.ids.push_back(id->value(i));
    }
  }
  std::sort(s.ids.begin(), s.ids.end());
  return s;
}

Summary duck_summary(dk::Database& d, const Case& c) {
  Summary s;
  if (c.count_only) {
    s.count = d.scalar_int64(c.duck_sql());
    return s;
  }
  const auto& cols = c.columns;
  auto has = [&](const char* n) { return cols.empty() || std::find(cols.begin(), cols.end(), n) != cols.end(); };
  auto r = d.query("SELECT count(*), coalesce(sum(id), 0)::BIGINT, coalesce(sum(category), 0)::BIGINT, "
                   "coalesce(sum(price), 0)::DOUBLE FROM rows WHERE " + c.filter);
  s.count = r.int64_at(0, 0);
  if (has("id")) s.id_sum = r.int64_at(1, 0);
  if (has("category")) s.category_sum = r.int64_at(2, 0);
  if (has("price")) s.price_sum = r.double_at(3, 0);
  if (c.check_ids) s.ids = d.query("SELECT id FROM rows WHERE " + c.filter + " ORDER BY id").int64_column(0);
  return s;
}

void check_same(const Summary& e, const Summary& d, const Case& c) {
  const double tolerance = 1e-9 * std::max(1.0, std::abs(d.price_sum));
  if (e.count != d.count || e.id_sum != d.id_sum || e.category_sum != d.category_sum ||
      std::abs(e.price_sum - d.price_sum) > tolerance || e.ids != d.ids) {
    fail("the engine and DuckDB disagree on `" + c.filter + "`: rows " + std::to_string(e.count) + " / " +
         std::to_string(d.count) + ", sum(id) " + std::to_string(e.id_sum) + " / " + std::to_string(d.id_sum) +
         ", sum(category) " + std::to_string(e.category_sum) + " / " + std::to_string(d.category_sum) +
         ", sum(price) " + std::to_string(e.price_sum) + " / " + std::to_string(d.price_sum) +
         (e.ids != d.ids ? ", ids differ" : ""));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Checks the case, then times both sides alternately: one untimed run a
// side, then PV_BENCH_RUNS runs a side, the side that goes first changing
// every round.
void run_case(benchmark::State& state, const Case& c) {
  auto& f = Fixture::get();
  const vexildb::Table& table = c.indexed ? *f.indexed : *f.plain;
  const double load = load_average();
  check_same(engine_summary(table, c), duck_summary(*f.duck, c), c);
  const int64_t runs = env_int("PV_BENCH_RUNS", 7);
  // For profiles of the engine alone: DuckDB is left out of the timed runs.
  const char* only = std::getenv("PV_BENCH_ONLY");
  const bool only_engine = only && std::string(only) == "engine";
  std::vector<double> engine_ms, duck_ms;
  int64_t matched = 0;
  auto timed = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    engine_ms.clear();
    duck_ms.clear();
    for (int64_t round = -1; round < runs; ++round) {
      double e = 0, d = 0;
      auto engine_side = [&] { e = timed([&] { matched = engine_run(table, c); }); };
      auto duck_side = [&] { d = timed([&] { benchmark::DoNotOptimize(duck_run(*f.duck, c)); }); };
      if (only_engine) {
        engine_side();
      } else if (round % 2 == 0) {
        engine_side();
        duck_side();
      } else {
        duck_side();
        engine_side();
      }
      if (round < 0) continue;
      engine_ms.push_back(e);
      duck_ms.push_back(d);
    }
  }
  const double e = median(engine_ms), d = median(duck_ms);
  state.counters["engine_ms"] = e;
  state.counters["duckdb_ms"] = d;
  state.counters["ratio"] = d > 0 ? e / d : 0;
  state.counters["rows"] = double(matched);
  state.counters["table_rows"] = double(f.rows);
  state.counters["load"] = load;
}

const std::vector<std::string> kIdPrice = {"id", "price"};

void BM_InIds(benchmark::State& s) {
  run_case(s, Case{"id IN (" + Fixture::get().in_ids + ")", {}, false, false, true});
}
void BM_InIdsBTree(benchmark::State& s) {
  run_case(s, Case{"id IN (" + Fixture::get().in_ids + ")", {}, false, true, true});
}
void BM_CategoryEq(benchmark::State& s) { run_case(s, Case{"category = 7", kIdPrice}); }
void BM_CategoryLt(benchmark::State& s) { run_case(s, Case{"category < 10", kIdPrice}); }
void BM_CountCategoryLt(benchmark::State& s) { run_case(s, Case{"category < 10", {}, true}); }

#define CASE(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()
CASE(BM_InIds);
CASE(BM_InIdsBTree);
CASE(BM_CategoryEq);
CASE(BM_CategoryLt);
CASE(BM_CountCategoryLt);

}  // namespace
