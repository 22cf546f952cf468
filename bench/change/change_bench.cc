// Rounds of small changes to one large table through the table layer,
// beside DuckDB (its own file format, loaded into this process) on the same
// rows: each round updates 1 % of the rows (`price = price + 1` on one
// category), deletes another 1 % (another category) and appends 1 % new
// rows. Every change is timed on both sides, the sides alternating which
// goes first; after each round the process's resident memory is printed
// (heap and mapped files apart) with the engine's read-buffer pool.
//
// Rows: id Int64, category Int32 (100 values, spread evenly over the
// table), price Float64, name Utf8, vector FixedSizeList<Float32>. Every
// value is a pure function of the row number, computed here for the engine
// and by SQL for DuckDB, so both hold the same rows; the rows changed by
// each update, the final row count and the final sum of prices are checked
// equal on both sides.
//
// Settings (environment):
//   PV_BENCH_ROWS     rows of the table (default 1,000,000)
//   PV_BENCH_DIM      vector length (default 128; 16 with PV_BENCH_10M=1)
//   PV_BENCH_10M=1    10,000,000 rows of 16-float vectors
//   PV_BENCH_ROUNDS   rounds (default 20)
//   PV_BENCH_SIDES    both (default), engine or duckdb: memory figures are
//                     read from a run of one side, which alone is loaded
//   PV_BENCH_CHANGES  the changes of a round (default "update,delete,append";
//                     one kind alone for a profile of it)
//   PV_BENCH_DIR      where the two tables are written (default the
//                     temporary directory; removed at the end)
//   PV_DUCKDB_LIBRARY the DuckDB library (see bench/duckdb/duckdb_peer.h)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/process_status.h"
#include "duckdb_peer.h"
#include "pv/base/random.h"
#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_io/read_buffer_pool.h"
#include "vexildb/connection.h"

namespace {

using pv_bench::status_kb;
using pv_bench::load_average;

namespace col = pv::columnar;
namespace fs = std::filesystem;
using pv::runtime::block_on;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBatchRows = 10000;

int64_t env_int(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

struct Settings {
  int64_t rows = 1000000;
  int32_t dim = 128;
  int rounds = 20;
  bool engine = true;
  bool duckdb = true;
  bool updates = true, deletes = true, appends = true;
  fs::path dir;

  static Settings from_env() {
    Settings s;
    if (env_int("PV_BENCH_10M", 0) != 0) {
      s.rows = 10000000;
      s.dim = 16;
    }
    s.rows = std::max<int64_t>(1000, env_int("PV_BENCH_ROWS", s.rows));
    s.dim = int32_t(std::max<int64_t>(1, env_int("PV_BENCH_DIM", s.dim)));
    s.rounds = int(std::max<int64_t>(1, env_int("PV_BENCH_ROUNDS", s.rounds)));
    const char* sides = std::getenv("PV_BENCH_SIDES");
    const std::string side = sides ? sides : "both";
    s.engine = side != "duckdb";
    s.duckdb = side != "engine";
    const char* changes = std::getenv("PV_BENCH_CHANGES");
    if (changes && *changes) {
      const std::string c = changes;
      s.updates = c.find("update") != std::string::npos;
      s.deletes = c.find("delete") != std::string::npos;
      s.appends = c.find("append") != std::string::npos;
    }
    const char* base = std::getenv("PV_BENCH_DIR");
    s.dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) / ("change-bench-" + pv::uuid_v4());
    return s;
  }
};

// ---- the rows ------------------------------------------------------------------------

int32_t category_of(int64_t i) { return int32_t((i * 37) % 100); }
double price_of(int64_t i) { return double(i % 1000) * 0.5; }
float vector_value(int64_t i, int32_t j) { return float((i * 31 + int64_t(j) * 17) % 997) / 16.0f; }

// The same rows as SQL over `i` (a BIGINT).
std::string duckdb_row_select(int32_t dim) {
  return fmt::format(
      "SELECT i AS id, ((i * 37) % 100)::INTEGER AS category, (i % 1000)::DOUBLE * 0.5 AS price, "
      "'item-' || i::VARCHAR AS name, "
      "list_transform(range({0}), j -> (((i * 31 + j * 17) % 997)::DOUBLE / 16)::FLOAT)::FLOAT[{0}] AS vector",
      dim);
}

col::SchemaRef schema(int32_t dim) {
  return col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                            col::Field::make("category", col::DataType::int32(), false),
                            col::Field::make("price", col::DataType::float64(), false),
                            col::Field::make("name", col::DataType::utf8(), false),
                            col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), dim),
                                             false)});
}

col::RecordBatch make_batch(const col::SchemaRef& s, int64_t first, int64_t rows, int32_t dim) {
  std::vector<int64_t> ids(static_cast<size_t>(rows));
  std::vector<int32_t> cats(static_cast<size_t>(rows));
  std::vector<double> prices(static_cast<size_t>(rows));
  std::vector<std::string> names(static_cast<size_t>(rows));
  std::vector<float> values(size_t(rows) * size_t(dim));
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t i = first + r;
    ids[size_t(r)] = i;
    cats[size_t(r)] = category_of(i);
    prices[size_t(r)] = price_of(i);
    names[size_t(r)] = "item-" + std::to_string(i);
    for (int32_t j = 0; j < dim; ++j) values[size_t(r) * size_t(dim) + size_t(j)] = vector_value(i, j);
  }
  col::ArrayRef vec =
      col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(values)), dim).value();
  return col::RecordBatch::try_new(s, {col::Int64Array::from_values(std::move(ids)),
                                       col::Int32Array::from_values(std::move(cats)),
                                       col::Float64Array::from_values(std::move(prices)),
                                       col::StringArray::from_values(names), vec})
      .value();
}

// Rows [first, first + count) made batch by batch as they are read.
class RowsReader final : public col::RecordBatchReader {
 public:
  RowsReader(col::SchemaRef s, int64_t first, int64_t count, int32_t dim)
      : schema_(std::move(s)), next_(first), end_(first + count), dim_(dim) {}
  col::SchemaRef schema() const override { return schema_; }
  col::Result<std::optional<col::RecordBatch>> next() override {
    if (next_ >= end_) return std::optional<col::RecordBatch>();
    const int64_t n = std::min(kBatchRows, end_ - next_);
    auto b = make_batch(schema_, next_, n, dim_);
    next_ += n;
    return std::optional<col::RecordBatch>(std::move(b));
  }

 private:
  col::SchemaRef schema_;
  int64_t next_, end_;
  int32_t dim_;
};

// ---- memory ----------------------------------------------------------------------------

// ---- the two sides ----------------------------------------------------------------------

struct EngineSide {
  vexildb::connection::DatabaseRef db;
  std::optional<vexildb::Table> table;

  EngineSide(const Settings& s) {
    db = block_on(vexildb::connection::connect((s.dir / "engine").string()).execute()).value();
    vexildb::connection::TableCreateOptions o;
    o.name = "items";
    table = block_on(db->create_table(std::move(o), std::make_unique<RowsReader>(schema(s.dim), 0, s.rows, s.dim)))
                .value();
  }
  uint64_t update(int category) {
    vexildb::table::UpdateRequest r;
    r.filter = fmt::format("category = {}", category);
    r.columns = {{"price", "price + 1"}};
    return block_on((*table)->update(std::move(r))).value();
  }
  void remove(int category) { block_on(table->delete_rows(fmt::format("category = {}", category))).value(); }
  void append(std::vector<col::RecordBatch> batches) {
    auto s = batches.front().schema();
    block_on(table->add(std::make_unique<col::VectorRecordBatchReader>(std::move(s), std::move(batches)))).value();
  }
  int64_t rows() { return int64_t(block_on(table->count_rows()).value()); }
  double price_sum() {
    vexildb::TableQuery q;
    q.select = vexildb::select::Columns{{"price"}};
    auto stream = block_on(table->query(std::move(q))).value();
    auto batches = block_on(pv::query::collect(std::move(stream))).value();
    double sum = 0;
    for (const auto& b : batches) {
      const auto* p = col::as_primitive<col::Float64Type>(*b.column_by_name("price"));
      for (double v : p->values()) sum += v;
    }
    return sum;
  }
};

struct DuckSide {
  std::unique_ptr<pv_bench::duckdb::Database> db;
  int32_t dim;

  DuckSide(const Settings& s, uint64_t threads) : dim(s.dim) {
    fs::create_directories(s.dir);
    db = pv_bench::duckdb::Database::open((s.dir / "items.duckdb").string(), int(threads));
    db->exec(
        fmt::format("CREATE TABLE items (id BIGINT NOT NULL, category INTEGER NOT NULL, price DOUBLE NOT NULL, "
                    "name VARCHAR NOT NULL, vector FLOAT[{}] NOT NULL)",
                    s.dim));
    for (int64_t first = 0; first < s.rows; first += 1000000) {
      db->exec(fmt::format("INSERT INTO items {} FROM range({}, {}) r(i)", duckdb_row_select(s.dim), first,
                           std::min(s.rows, first + 1000000)));
    }
    db->exec("CHECKPOINT");
  }
  // The rows of the next append, made before it is timed.
  void stage(int64_t first, int64_t count) {
    db->exec("DROP TABLE IF EXISTS staged");
    db->exec(fmt::format("CREATE TEMP TABLE staged AS {} FROM range({}, {}) r(i)", duckdb_row_select(dim), first,
                         first + count));
  }
  uint64_t update(int category) {
    return db->exec(fmt::format("UPDATE items SET price = price + 1 WHERE category = {}", category));
  }
  void remove(int category) { db->exec(fmt::format("DELETE FROM items WHERE category = {}", category)); }
  void append() { db->exec("INSERT INTO items SELECT * FROM staged"); }
  int64_t rows() { return db->scalar_int64("SELECT count(*) FROM items"); }
  double price_sum() { return db->scalar_double("SELECT sum(price) FROM items"); }
};

// Milliseconds of processor time the whole process has used.
double cpu_ms() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Page faults the whole process has taken (first touches of fresh heap
// pages and of mapped file pages among them).
uint64_t page_faults() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_minflt) + uint64_t(u.ru_majflt);
}

// A change's wall time and the processor time it took on every thread
// (less sensitive to a loaded machine), both in milliseconds, and the page
// faults taken meanwhile.
struct Cost {
  double wall = 0;
  double cpu = 0;
  uint64_t faults = 0;
};

template <class F>
Cost time_ms(F&& f) {
  const double c0 = cpu_ms();
  const uint64_t f0 = page_faults();
  auto t0 = Clock::now();
  f();
  return Cost{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), cpu_ms() - c0,
              page_faults() - f0};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> walls(const std::vector<Cost>& v) {
  std::vector<double> out;
  for (const auto& c : v) out.push_back(c.wall);
  return out;
}
std::vector<double> cpus(const std::vector<Cost>& v) {
  std::vector<double> out;
  for (const auto& c : v) out.push_back(c.cpu);
  return out;
}

void BM_ChangeRounds(benchmark::State& state) {
  const Settings s = Settings::from_env();
  const uint64_t threads = vexil_core::utils::runtime::compute_cpu_count().value_or(1);
  const int64_t one_percent = std::max<int64_t>(1, s.rows / 100);
  std::printf("rows %lld, vector %d floats, %d rounds, sides %s%s, %llu threads each; load %.1f\n",
              (long long)s.rows, s.dim, s.rounds, s.engine ? "engine " : "", s.duckdb ? "duckdb" : "",
              (unsigned long long)threads, load_average());
  std::optional<EngineSide> engine;
  std::optional<DuckSide> duck;
  {
    auto t0 = Clock::now();
    if (s.engine) engine.emplace(s);
    auto t1 = Clock::now();
    if (s.duckdb) duck.emplace(s, threads);
    auto t2 = Clock::now();
    std::printf("built: engine %.1f s, duckdb %.1f s%s; rss %.0f MB (peak %.0f MB)\n",
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                s.duckdb ? (" (" + pv_bench::duckdb::library_version() + ")").c_str() : "",
                double(status_kb("VmRSS")) / 1024, double(status_kb("VmHWM")) / 1024);
  }
  struct Times {
    std::vector<Cost> update, remove, append;
  } eng, dk;
  std::vector<double> rss;
  int64_t next_id = s.rows;
  bool same = true;

  for (auto _ : state) {
    for (int r = 0; r < s.rounds; ++r) {
      const int up = (2 * r) % 100, del = (2 * r + 1) % 100;
      std::vector<col::RecordBatch> batches;
      if (engine && s.appends) {
        for (int64_t at = 0; at < one_percent; at += kBatchRows)
          batches.push_back(make_batch(schema(s.dim), next_id + at, std::min(kBatchRows, one_percent - at), s.dim));
      }
      if (duck && s.appends) duck->stage(next_id, one_percent);
      if (s.appends) next_id += one_percent;
      // Even rounds start with the engine, odd ones with DuckDB.
      const bool engine_first = r % 2 == 0;
      uint64_t eu = 0, du = 0;
      auto step = [&](auto&& on_engine, auto&& on_duck) {
        if (engine_first && engine) on_engine();
        if (duck) on_duck();
        if (!engine_first && engine) on_engine();
      };
      auto skipped = [](std::vector<Cost>& v) { v.push_back(Cost{}); };
      if (!s.updates) {
        skipped(eng.update);
        skipped(dk.update);
      } else {
        step([&] { eng.update.push_back(time_ms([&] { eu = engine->update(up); })); },
             [&] { dk.update.push_back(time_ms([&] { du = duck->update(up); })); });
      }
      if (engine && duck && eu != du) {
        std::printf("round %d: the update changed %llu rows in the engine, %llu in DuckDB\n", r,
                    (unsigned long long)eu, (unsigned long long)du);
        same = false;
      }
      if (!s.deletes) {
        skipped(eng.remove);
        skipped(dk.remove);
      } else {
        step([&] { eng.remove.push_back(time_ms([&] { engine->remove(del); })); },
             [&] { dk.remove.push_back(time_ms([&] { duck->remove(del); })); });
      }
      if (!s.appends) {
        skipped(eng.append);
        skipped(dk.append);
      } else {
        step([&] { eng.append.push_back(time_ms([&] { engine->append(std::move(batches)); })); },
             [&] { dk.append.push_back(time_ms([&] { duck->append(); })); });
      }
      rss.push_back(double(status_kb("VmRSS")) / 1024);
      std::string line = fmt::format("round {:2}:", r + 1);
      auto add = [&](const char* what, const Times& t) {
        line += fmt::format(
            " {} update {:7.1f} delete {:7.1f} append {:7.1f} ms (cpu {:.0f} {:.0f} {:.0f}; faults {} {} {});", what,
            t.update.back().wall, t.remove.back().wall, t.append.back().wall, t.update.back().cpu, t.remove.back().cpu,
            t.append.back().cpu, t.update.back().faults, t.remove.back().faults, t.append.back().faults);
      };
      if (engine) add("engine", eng);
      if (duck) add("duckdb", dk);
      const auto pool = vexil_io::ReadBufferPool::global()->stats();
      const struct mallinfo2 heap = mallinfo2();
      line += fmt::format(
          " rss {:.0f} MB (anonymous {:.0f}, mapped files {:.0f}), heap in use {:.0f} MB (free in the allocator's "
          "arenas {:.0f} MB), idle read buffers {:.0f} MB; load {:.1f}",
          rss.back(), double(status_kb("RssAnon")) / 1024, double(status_kb("RssFile")) / 1024,
          double(heap.uordblks + heap.hblkhd) / 1048576, double(heap.fordblks) / 1048576,
          double(pool.idle_bytes) / 1048576, load_average());
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    state.SetIterationTime(1);
  }

  if (engine && duck) {
    const int64_t er = engine->rows(), dr = duck->rows();
    const double es = engine->price_sum(), ds = duck->price_sum();
    if (er != dr || std::abs(es - ds) > 1e-6 * std::max(1.0, std::abs(ds))) {
      std::printf("the tables differ: engine %lld rows, price sum %.3f; duckdb %lld rows, price sum %.3f\n",
                  (long long)er, es, (long long)dr, ds);
      same = false;
    } else {
      std::printf("both tables: %lld rows, price sum %.3f\n", (long long)er, es);
    }
    if (!same) state.SkipWithError("the engine and DuckDB tables differ");
  }
  auto put = [&](const std::string& name, const std::vector<double>& v) {
    if (!v.empty()) state.counters[name] = median(v);
  };
  auto ratio = [&](const std::string& name, const std::vector<double>& e, const std::vector<double>& d) {
    if (median(d) > 0) state.counters[name] = median(e) / median(d);
  };
  const std::pair<const char*, std::vector<Cost> Times::*> kinds[] = {
      {"update", &Times::update}, {"delete", &Times::remove}, {"append", &Times::append}};
  for (const auto& [kind, member] : kinds) {
    const std::string k = kind;
    if (engine) {
      put("engine_" + k + "_ms", walls(eng.*member));
      put("engine_" + k + "_cpu_ms", cpus(eng.*member));
    }
    if (duck) {
      put("duckdb_" + k + "_ms", walls(dk.*member));
      put("duckdb_" + k + "_cpu_ms", cpus(dk.*member));
    }
    if (engine && duck) {
      ratio(k + "_ratio", walls(eng.*member), walls(dk.*member));
      ratio(k + "_cpu_ratio", cpus(eng.*member), cpus(dk.*member));
      // The first round changes the table as it was written; later rounds
      // meet the deletions and fragments of the rounds before.
      ratio(k + "_ratio_round1", {(eng.*member).front().wall}, {(dk.*member).front().wall});
    }
  }
  if (rss.size() >= 2) {
    state.counters["rss_round2_MB"] = rss[1];
    state.counters["rss_last_MB"] = rss.back();
    state.counters["rss_last_over_round2"] = rss.back() / rss[1];
  }
  engine.reset();
  duck.reset();
  std::error_code ec;
  fs::remove_all(s.dir, ec);
}

BENCHMARK(BM_ChangeRounds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
