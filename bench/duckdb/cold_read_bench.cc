// Reads through the table layer beside DuckDB on the same rows
// (bench/duckdb/rows.h, a vector of PV_BENCH_DIM floats beside the narrow
// columns), cold and warm:
//
//   cold  every file of both sides' tables is flushed and dropped from the
//         page cache (posix_fadvise DONTNEED), then the side opens its
//         database and table afresh and runs the read once; the figure is
//         the open and the read together (the read alone is printed too)
//   warm  the side opens once, reads once untimed, then times PV_BENCH_RUNS
//         reads; the figure is their median
//
// Each side runs in a process of its own (this binary started again with a
// side flag), times itself and reports its result; the orchestrator drops
// the page cache before every cold run, alternates which side goes first
// run by run, and takes the medians of PV_BENCH_RUNS runs. With
// PV_BENCH_PROCESS=one both sides run in the orchestrator's process instead
// (a fresh connection and a fresh DuckDB database each cold run).
//
// Before any figure is printed the results of both sides are compared: row
// count, sums of id, category, price and of every vector item, and the ids
// themselves where the case lists them. A difference aborts the run.
//
// Settings (environment): PV_BENCH_ROWS (default 1,000,000), PV_BENCH_DIM
// (default 128; 8 is the narrow table), PV_BENCH_RUNS (default 5),
// PV_BENCH_DATA_DIR (keeps the tables there between runs; by default a
// temporary folder, removed at the end), PV_BENCH_CASES (a comma list of
// case names; default all), PV_BENCH_MODES (cold,warm by default),
// PV_BENCH_PROCESS (each: default; one), DUCKDB_THREADS (default: the
// engine's compute threads), PV_DUCKDB_LIBRARY (bench/duckdb/duckdb_peer.h).
//
//   cmake --build build-bench --target bench_duckdb_cold
//   PV_BENCH_DATA_DIR=/tmp/cold build-bench/bench/duckdb/bench_duckdb_cold
//   PV_BENCH_ROWS=10000000 PV_BENCH_DIM=8 PV_BENCH_DATA_DIR=/tmp/cold build-bench/bench/duckdb/bench_duckdb_cold
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace dk = pv_bench::duckdb;
using pv::runtime::block_on;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBatchRows = 100000;
constexpr size_t kInIds = 1000;

int64_t env_int(const char* name, int64_t fallback) {
  const char* e = std::getenv(name);
  return e && *e ? std::max<int64_t>(1, std::atoll(e)) : fallback;
}
std::string env_text(const char* name, const std::string& fallback) {
  const char* e = std::getenv(name);
  return e && *e ? std::string(e) : fallback;
}

using pv_bench::rows::expect;
using pv_bench::rows::fail;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- the cases ---------------------------------------------------------------------------

struct Case {
  std::string name;
  std::string filter;                // empty: none
  std::vector<std::string> columns;  // empty: every column
  bool count_only = false;
  std::optional<uint64_t> limit, offset;
  bool check_ids = false;

  std::string duck_select(const std::string& cols) const {
    std::string sql = "SELECT " + cols + " FROM rows";
    if (!filter.empty()) sql += " WHERE " + filter;
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    if (offset) sql += " OFFSET " + std::to_string(*offset);
    return sql;
  }
  std::string duck_sql() const {
    if (count_only) return duck_select("count(*)");
    std::string cols;
    for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + c;
    return duck_select(cols.empty() ? "*" : cols);
  }
  bool selects(const char* column) const {
    return columns.empty() || std::find(columns.begin(), columns.end(), column) != columns.end();
  }
};

std::string in_ids_filter(int64_t rows) {
  std::mt19937_64 rng(64);
  std::set<int64_t> ids;
  while (ids.size() < kInIds) ids.insert(int64_t(rng() % uint64_t(rows)));
  // Listed out of order, as a caller's list would be.
  std::vector<int64_t> listed(ids.begin(), ids.end());
  std::shuffle(listed.begin(), listed.end(), rng);
  std::string text;
  for (size_t i = 0; i < listed.size(); ++i) text += (i ? ", " : "") + std::to_string(listed[i]);
  return "id IN (" + text + ")";
}

std::vector<Case> all_cases(int64_t rows) {
  const std::vector<std::string> id_price = {"id", "price"};
  return {
      {"eq_id_price", "category = 7", id_price, false, std::nullopt, std::nullopt, false},
      {"eq_id_vector", "category = 7", {"id", "vector"}, false, std::nullopt, std::nullopt, false},
      {"lt_id_price", "category < 10", id_price, false, std::nullopt, std::nullopt, false},
      {"count_lt", "category < 10", {}, true, std::nullopt, std::nullopt, false},
      {"limit_offset", "", {}, false, 10, uint64_t(rows / 2), true},
      {"limit_offset_eq", "category = 7", {}, false, 10, 1000, true},
      {"in_ids", in_ids_filter(rows), {}, false, std::nullopt, std::nullopt, true},
  };
}

// ---- results -----------------------------------------------------------------------------

// What both sides must agree on.
struct Summary {
  int64_t count = 0;
  int64_t id_sum = 0;
  int64_t category_sum = 0;
  double price_sum = 0;
  double vector_sum = 0;
  std::vector<int64_t> ids;  // sorted, when the case checks them

  std::string text() const {
    std::string t =
        fmt::format("{} {} {} {:.17g} {:.17g} {}", count, id_sum, category_sum, price_sum, vector_sum, ids.size());
    for (int64_t id : ids) t += " " + std::to_string(id);
    return t;
  }
  static Summary parse(std::istream& in) {
    Summary s;
    size_t n = 0;
    in >> s.count >> s.id_sum >> s.category_sum >> s.price_sum >> s.vector_sum >> n;
    s.ids.resize(n);
    for (auto& id : s.ids) in >> id;
    return s;
  }
};

bool near(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }

void check_same(const Summary& e, const Summary& d, const Case& c) {
  // Vector items are summed in different orders by the two sides.
  const bool vectors_same = std::abs(e.vector_sum - d.vector_sum) <= 1e-6 * std::max(1.0, std::abs(d.vector_sum));
  if (e.count != d.count || e.id_sum != d.id_sum || e.category_sum != d.category_sum ||
      !near(e.price_sum, d.price_sum) || !vectors_same || e.ids != d.ids) {
    fail(
        fmt::format("the engine and DuckDB disagree on {}: rows {} / {}, sum(id) {} / {}, sum(category) {} / {}, "
                    "sum(price) {} / {}, sum(vector) {} / {}{}",
                    c.name, e.count, d.count, e.id_sum, d.id_sum, e.category_sum, d.category_sum, e.price_sum,
                    d.price_sum, e.vector_sum, d.vector_sum, e.ids != d.ids ? ", ids differ" : ""));
  }
}

// ---- the page cache ----------------------------------------------------------------------

std::vector<fs::path> files_under(const fs::path& p) {
  std::vector<fs::path> out;
  if (fs::is_regular_file(p)) return {p};
  if (!fs::is_directory(p)) return out;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// Flushes every file under `paths` and drops its pages from the page cache;
// the pages of them still resident afterwards.
uint64_t drop_from_page_cache(const std::vector<fs::path>& paths) {
  uint64_t resident = 0;
  const long page = sysconf(_SC_PAGESIZE);
  for (const auto& root : paths) {
    for (const auto& file : files_under(root)) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0) continue;
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
          std::vector<unsigned char> in_core(size_t((st.st_size + page - 1) / page));
          if (::mincore(m, size_t(st.st_size), in_core.data()) == 0)
            for (unsigned char b : in_core) resident += b & 1;
          ::munmap(m, size_t(st.st_size));
        }
      }
      ::close(fd);
    }
  }
  return resident;
}

// ---- the two sides -----------------------------------------------------------------------

struct Paths {
  fs::path dir;
  fs::path engine() const { return dir / "engine"; }
  fs::path duck() const { return dir / "rows.duckdb"; }
};

void make_tables(const Paths& p, int64_t rows, int dim) {
  fs::create_directories(p.dir);
  {
    auto db = expect(block_on(vexildb::connection::connect(p.engine().string()).execute()), "connect");
    auto names = expect(block_on(db->table_names()), "table names");
    if (std::find(names.begin(), names.end(), "rows") == names.end()) {
      const auto start = Clock::now();
      vexildb::connection::TableCreateOptions o;
      o.name = "rows";
      expect(block_on(db->create_table(std::move(o),
                                       std::make_unique<pv_bench::rows::GeneratedRows>(rows, dim, kBatchRows))),
             "create table");
      std::fprintf(stderr, "engine: %lld rows written in %.1f s\n", (long long)rows, ms_since(start) / 1e3);
    }
  }
  auto duck = dk::Database::open(p.duck().string(), pv_bench::rows::duckdb_threads());
  if (!duck->has_table("rows")) {
    const auto start = Clock::now();
    duck->exec(pv_bench::rows::duckdb_create_sql("rows", rows, dim));
    duck->exec("CHECKPOINT");
    std::fprintf(stderr, "duckdb: %lld rows written in %.1f s\n", (long long)rows, ms_since(start) / 1e3);
  }
}

template <class A>
const A* column_of(const col::RecordBatch& b, const std::string& name) {
  auto at = b.schema()->index_of(name);
  return at ? dynamic_cast<const A*>(b.column(*at).get()) : nullptr;
}

struct Measured {
  double open_ms = 0;
  double read_ms = 0;  // cold: the one read; warm: the median read
  Summary summary;
};

class EngineSide {
 public:
  explicit EngineSide(const Paths& p) {
    const auto start = Clock::now();
    db_ = expect(block_on(vexildb::connection::connect(p.engine().string()).execute()), "connect");
    table_.emplace(expect(block_on(db_->open_table("rows")), "open table"));
    open_ms = ms_since(start);
  }
  double open_ms = 0;

  // Runs the case once; the summary is made after the clock stops.
  double run(const Case& c, Summary* s) {
    const auto start = Clock::now();
    if (c.count_only) {
      const auto n = int64_t(expect(block_on(table_->count_rows(c.filter)), "count"));
      const double ms = ms_since(start);
      if (s) {
        *s = Summary();
        s->count = n;
      }
      return ms;
    }
    vexildb::TableQuery q;
    if (!c.filter.empty()) q.filter = c.filter;
    if (!c.columns.empty()) q.select = vexildb::select::Columns{c.columns};
    q.limit = c.limit;
    q.offset = c.offset;
    auto stream = block_on(table_->query(std::move(q)));
    if (!stream) fail("engine query failed: " + stream.error().display());
    auto batches = block_on(pv::query::collect(std::move(stream).value()));
    if (!batches) fail("engine query failed: " + batches.error().display());
    const double ms = ms_since(start);
    if (s) *s = summarise(*batches, c);
    return ms;
  }

 private:
  static Summary summarise(const std::vector<col::RecordBatch>& batches, const Case& c) {
    Summary s;
    for (const auto& b : batches) {
      s.count += b.num_rows();
      const auto* id = column_of<col::Int64Array>(b, "id");
      const auto* cat = column_of<col::Int32Array>(b, "category");
      const auto* price = column_of<col::Float64Array>(b, "price");
      const auto* vec = column_of<col::FixedSizeListArray>(b, "vector");
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        if (id) s.id_sum += id->value(i);
        if (cat) s.category_sum += cat->value(i);
        if (price) s.price_sum += price->value(i);
        if (id && c.check_ids) s.ids.push_back(id->value(i));
      }
      if (vec) {
        const auto* items = dynamic_cast<const col::Float32Array*>(vec->visible_values().get());
        if (!items) fail("the engine's vectors are not 32-bit floats");
        for (float v : items->values()) s.vector_sum += double(v);
      }
    }
    std::sort(s.ids.begin(), s.ids.end());
    return s;
  }
  vexildb::connection::DatabaseRef db_;
  std::optional<vexildb::Table> table_;
};

class DuckSide {
 public:
  explicit DuckSide(const Paths& p) {
    const auto start = Clock::now();
    db_ = dk::Database::open(p.duck().string(), pv_bench::rows::duckdb_threads());
    open_ms = ms_since(start);
  }
  double open_ms = 0;

  double run(const Case& c, Summary* s) {
    const auto start = Clock::now();
    {
      auto r = db_->query(c.duck_sql());
      if (r.rows() == 0 && !c.count_only) std::fprintf(stderr, "duckdb: %s matched no row\n", c.name.c_str());
    }
    const double ms = ms_since(start);
    if (s) *s = summarise(c);
    return ms;
  }

 private:
  Summary summarise(const Case& c) {
    Summary s;
    if (c.count_only) {
      s.count = db_->scalar_int64(c.duck_sql());
      return s;
    }
    auto r = db_->query(
        "SELECT count(*), coalesce(sum(id), 0)::BIGINT, coalesce(sum(category), 0)::BIGINT, "
        "coalesce(sum(price), 0)::DOUBLE, coalesce(sum(list_sum(vector)), 0)::DOUBLE FROM (" +
        c.duck_select("*") + ")");
    s.count = r.int64_at(0, 0);
    if (c.selects("id")) s.id_sum = r.int64_at(1, 0);
    if (c.selects("category")) s.category_sum = r.int64_at(2, 0);
    if (c.selects("price")) s.price_sum = r.double_at(3, 0);
    if (c.selects("vector")) s.vector_sum = r.double_at(4, 0);
    if (c.check_ids) s.ids = db_->query("SELECT id FROM (" + c.duck_select("id") + ") ORDER BY id").int64_column(0);
    return s;
  }
  std::unique_ptr<dk::Database> db_;
};

// One side's measurement of one case, in this process.
template <class Side>
Measured measure(const Paths& p, const Case& c, bool cold, int runs) {
  Measured m;
  Side side(p);
  m.open_ms = side.open_ms;
  if (cold) {
    m.read_ms = side.run(c, &m.summary);
    return m;
  }
  side.run(c, &m.summary);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(side.run(c, nullptr));
  m.read_ms = median(ms);
  return m;
}

Measured measure_side(const std::string& side, const Paths& p, const Case& c, bool cold, int runs) {
  return side == "engine" ? measure<EngineSide>(p, c, cold, runs) : measure<DuckSide>(p, c, cold, runs);
}

// The same measurement in a process of its own: this binary again, with
// the side flag; it prints "open_ms read_ms summary" on its last line.
Measured measure_in_child(const std::string& side, const Paths& p, const std::string& case_name, bool cold, int runs) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = fmt::format("'{}' --side {} --case {} --mode {} --runs {} --dir '{}'", self, side, case_name,
                                      cold ? "cold" : "warm", runs, p.dir.string());
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) fail("cannot start " + cmd);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  if (::pclose(out) != 0) fail("the " + side + " side failed: " + cmd);
  std::istringstream in(text);
  Measured m;
  in >> m.open_ms >> m.read_ms;
  m.summary = Summary::parse(in);
  if (!in) fail("the " + side + " side printed no result: " + text);
  return m;
}

struct Settings {
  int64_t rows = env_int("PV_BENCH_ROWS", 1'000'000);
  int dim = int(env_int("PV_BENCH_DIM", 128));
  int runs = int(env_int("PV_BENCH_RUNS", 5));
  bool own_process = env_text("PV_BENCH_PROCESS", "each") != "one";
  std::string cases = env_text("PV_BENCH_CASES", "");
  std::string modes = env_text("PV_BENCH_MODES", "cold,warm");
};

const Case& find_case(const std::vector<Case>& cases, const std::string& name) {
  for (const auto& c : cases)
    if (c.name == name) return c;
  fail("no case " + name);
}

bool listed(const std::string& list, const std::string& name) {
  if (list.empty()) return true;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == name) return true;
  return false;
}

int child_main(int argc, char** argv) {
  std::string side, case_name, mode, dir;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--side") side = v;
    if (k == "--case") case_name = v;
    if (k == "--mode") mode = v;
    if (k == "--runs") runs = std::atoi(v.c_str());
    if (k == "--dir") dir = v;
  }
  const Settings s;
  const auto cases = all_cases(s.rows);
  const Measured m = measure_side(side, Paths{dir}, find_case(cases, case_name), mode == "cold", runs);
  std::printf("%.3f %.3f %s\n", m.open_ms, m.read_ms, m.summary.text().c_str());
  return 0;
}

int orchestrate() {
  const Settings s;
  Paths p;
  bool keep = false;
  if (const char* d = std::getenv("PV_BENCH_DATA_DIR")) {
    p.dir = fs::path(d) / fmt::format("rows-{}x{}", s.rows, s.dim);
    keep = true;
  } else {
    p.dir = fs::temp_directory_path() / ("pv-duckdb-cold-" + pv::uuid_v4());
  }
  make_tables(p, s.rows, s.dim);
  std::printf("rows %lld x %d floats, %d runs a side, DuckDB %s (%d threads), each side %s; load %.1f\n",
              (long long)s.rows, s.dim, s.runs, dk::library_version().c_str(), pv_bench::rows::duckdb_threads(),
              s.own_process ? "in its own process" : "in this process", pv_bench::load_average());
  std::printf("%-16s %-4s %10s %10s %7s %12s %12s %7s %7s %5s\n", "case", "mode", "engine_ms", "duckdb_ms", "ratio",
              "engine_read", "duckdb_read", "ratio", "rows", "load");
  const auto cases = all_cases(s.rows);
  const std::vector<fs::path> tables = {p.engine(), p.duck(), fs::path(p.duck().string() + ".wal")};
  uint64_t resident_max = 0;
  for (const auto& c : cases) {
    if (!listed(s.cases, c.name)) continue;
    for (const bool cold : {true, false}) {
      if (!listed(s.modes, cold ? "cold" : "warm")) continue;
      const double load = pv_bench::load_average();
      std::vector<double> e_total, d_total, e_read, d_read;
      std::optional<Summary> e_sum, d_sum;
      const int rounds = cold ? s.runs : 1;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          const bool engine_turn = (k == 0) == (r % 2 == 0);
          if (cold) resident_max = std::max(resident_max, drop_from_page_cache(tables));
          const std::string side = engine_turn ? "engine" : "duckdb";
          const Measured m =
              s.own_process ? measure_in_child(side, p, c.name, cold, s.runs) : measure_side(side, p, c, cold, s.runs);
          auto& total = engine_turn ? e_total : d_total;
          auto& read = engine_turn ? e_read : d_read;
          total.push_back(cold ? m.open_ms + m.read_ms : m.read_ms);
          read.push_back(m.read_ms);
          (engine_turn ? e_sum : d_sum) = m.summary;
        }
      }
      check_same(*e_sum, *d_sum, c);
      const double et = median(e_total), dt = median(d_total), er = median(e_read), dr = median(d_read);
      std::printf("%-16s %-4s %10.2f %10.2f %7.2f %12.2f %12.2f %7.2f %7lld %5.1f\n", c.name.c_str(),
                  cold ? "cold" : "warm", et, dt, dt > 0 ? et / dt : 0, er, dr, dr > 0 ? er / dr : 0,
                  (long long)e_sum->count, load);
      std::fflush(stdout);
    }
  }
  std::printf("pages still resident after a drop: at most %llu; load %.1f\n", (unsigned long long)resident_max,
              pv_bench::load_average());
  if (!keep) {
    std::error_code ec;
    fs::remove_all(p.dir, ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--side") return child_main(argc, argv);
  return orchestrate();
}
