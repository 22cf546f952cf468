// Rounds of small changes to one large table through the table layer,
// beside DuckDB (its own file format) on the same rows: each round updates
// 1 % of the rows (`price = price + 1` on one category), deletes another
// 1 % (another category) and appends 1 % new rows. Every change is timed on
// both sides, the sides alternating which goes first; after each round the
// resident memory of each side is printed (heap and mapped files apart,
// with the engine's read-buffer pool).
//
// Each side runs in a process of its own (this binary started again with a
// side flag, driven line by line through a pipe): it builds its table, then
// makes each change when told and reports its wall time, its processor time
// and its page faults. With PV_BENCH_PROCESS=one both sides run in this
// process instead, and processor time and faults are the whole process's.
//
// The rows are those of bench/duckdb/rows.h (id, category, price, name and
// a vector).
//
// PV_BENCH_WORKLOAD=vector-rows runs another workload on rows of id,
// category, price and the vector alone: an append of 1 % first, then
// rounds (3 by default) of an update of one category and a delete of
// another, a new category each time. The rows each update changed and the row count after each
// round are checked equal on both sides as the rounds go, the final sum of
// prices at the end; a difference ends the run before any figure of the
// summary is printed. The summary gives, per change, the medians over the
// rounds and the first round's figures (the first round changes the table
// as it was written; later ones meet the deletions and fragments of the
// rounds before).
//
// Settings (environment):
//   PV_BENCH_ROWS     rows of the table (default 1,000,000)
//   PV_BENCH_DIM      vector length (default 128; 8 with PV_BENCH_10M=1)
//   PV_BENCH_10M=1    10,000,000 rows of 8-float vectors
//   PV_BENCH_WORKLOAD rounds (default) or vector-rows (see above)
//   PV_BENCH_ROUNDS   rounds (default 20; 3 for vector-rows)
//   PV_BENCH_PROCESS  each (default): a process a side; one: both here
//   PV_BENCH_SIDES    both (default), engine or duckdb
//   PV_BENCH_CHANGES  the changes of a round (default "update,delete,append";
//                     one kind alone for a profile of it)
//   PV_BENCH_DIR      where the two tables are written (default the
//                     temporary directory; removed at the end)
//   PV_BENCH_EVICT    a percentage (1-100): before each timed change,
//                     untimed, each side drops that share of its table's
//                     files from the page cache (the engine's mapped pages
//                     too), in pieces of 64 KiB spread over each file, as
//                     the builds of a busy machine do; the changes then
//                     read cold pages every round (100: every page)
//   DUCKDB_THREADS    DuckDB's threads (default: the engine's compute threads)
//   PV_DUCKDB_LIBRARY the DuckDB library (see bench/duckdb/duckdb_peer.h)
//   PV_BENCH_PERF_CTL a perf control fifo: sampling is enabled around each
//                     timed change only, for a profile of the changes alone:
//     mkfifo /tmp/ctl && perf record -D -1 --control=fifo:/tmp/ctl -g -- \
//       env PV_BENCH_PERF_CTL=/tmp/ctl PV_BENCH_SIDES=engine ... bench_change
//   PV_BENCH_PERF_ACK  perf's acknowledgement fifo (--control=fifo:CTL,ACK):
//                     each change waits until sampling is switched, so
//                     that no sample falls outside the changes
//   PV_BENCH_PERF_ONLY the changes sampled, when not all: their ordinals in
//                     each side's process, from 1, comma-separated (with
//                     vector-rows, 4 is the second round's update)
//
//   cmake --build build-bench --target bench_change
//   PV_BENCH_DIR=/tmp/change build-bench/bench/change/bench_change
//   PV_BENCH_10M=1 PV_BENCH_DIR=/tmp/change build-bench/bench/change/bench_change
#include <malloc.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
#include "vexil_io/read_buffer_pool.h"
#include "vexildb/connection.h"

extern char** environ;

namespace {

using pv_bench::load_average;
using pv_bench::status_kb;
using pv_bench::rows::expect;
using pv_bench::rows::fail;

namespace col = pv::columnar;
namespace fs = std::filesystem;
using pv::runtime::block_on;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBatchRows = 10000;

int64_t env_int(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}
std::string env_text(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

struct Settings {
  int64_t rows = 1000000;
  int dim = 128;
  int rounds = 20;
  bool own_process = true;
  bool engine = true;
  bool duckdb = true;
  bool updates = true, deletes = true, appends = true;
  // Each change reads some of its table's files cold (PV_BENCH_EVICT).
  bool evict = false;
  // The vector-rows workload: no name column, one append before the rounds.
  bool append_first = false;
  pv_bench::rows::Columns columns = pv_bench::rows::Columns::All;

  static Settings from_env() {
    Settings s;
    if (env_int("PV_BENCH_10M", 0) != 0) {
      s.rows = 10000000;
      s.dim = 8;
    }
    const std::string workload = env_text("PV_BENCH_WORKLOAD", "rounds");
    if (workload == "vector-rows") {
      s.rounds = 3;
      s.append_first = true;
      s.columns = pv_bench::rows::Columns::NoName;
    } else if (workload != "rounds") {
      fail("PV_BENCH_WORKLOAD is rounds or vector-rows, not " + workload);
    }
    s.rows = std::max<int64_t>(1000, env_int("PV_BENCH_ROWS", s.rows));
    s.dim = int(std::max<int64_t>(1, env_int("PV_BENCH_DIM", s.dim)));
    s.rounds = int(std::max<int64_t>(1, env_int("PV_BENCH_ROUNDS", s.rounds)));
    s.own_process = env_text("PV_BENCH_PROCESS", "each") != "one";
    const std::string side = env_text("PV_BENCH_SIDES", "both");
    s.engine = side != "duckdb";
    s.duckdb = side != "engine";
    const std::string c = env_text("PV_BENCH_CHANGES", "update,delete,append");
    s.updates = c.find("update") != std::string::npos;
    s.deletes = c.find("delete") != std::string::npos;
    s.appends = c.find("append") != std::string::npos;
    s.evict = env_int("PV_BENCH_EVICT", 0) != 0;
    return s;
  }
};

// ---- what a change costs -------------------------------------------------------------------

// Milliseconds of processor time the whole process has used.
double cpu_ms() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Page faults the whole process has taken: all of them (first touches of
// fresh heap pages and of mapped file pages among them), and those that
// read the disk; and the bytes the process had read from the disk, by
// faults, advice and reads ("read_bytes" of /proc/self/io).
struct Faults {
  uint64_t all = 0;
  uint64_t major = 0;
  uint64_t read = 0;
};
uint64_t disk_read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "read_bytes:") return value;
  return 0;
}
Faults page_faults() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return Faults{uint64_t(u.ru_minflt) + uint64_t(u.ru_majflt), uint64_t(u.ru_majflt), disk_read_bytes()};
}

// A change's wall time and the processor time it took on every thread
// (less sensitive to a loaded machine), both in milliseconds, the page
// faults taken meanwhile, and the rows it changed where the side tells.
struct Cost {
  double wall = 0;
  double cpu = 0;
  Faults faults;
  uint64_t changed = 0;

  std::string text() const {
    return fmt::format("{:.4f} {:.4f} {} {} {} {}", wall, cpu, faults.all, faults.major, changed, faults.read);
  }
  static Cost parse(const std::string& line) {
    Cost c;
    std::istringstream in(line);
    in >> c.wall >> c.cpu >> c.faults.all >> c.faults.major >> c.changed >> c.faults.read;
    if (!in) fail("not a change's cost: " + line);
    return c;
  }
  // "faults N" with the disk reads among them and the megabytes read from
  // the disk when there are any.
  std::string faults_text() const {
    std::string text = std::to_string(faults.all);
    if (faults.major) text += fmt::format(" ({} major)", faults.major);
    if (faults.read) text += fmt::format(" [{:.1f} MB read]", double(faults.read) / 1e6);
    return text;
  }
};

// Writes a command to the perf control fifo named by PV_BENCH_PERF_CTL,
// when there is one.
void perf_control(const char* command) {
  static FILE* fifo = [] {
    const char* path = std::getenv("PV_BENCH_PERF_CTL");
    return path && *path ? std::fopen(path, "w") : nullptr;
  }();
  if (!fifo) return;
  std::fputs(command, fifo);
  std::fflush(fifo);
  // perf reads its control fifo when it gets to it: with an acknowledgement
  // fifo the change waits until sampling is on (or off), so the samples are
  // those of the change and of nothing before or after it.
  static FILE* ack = [] {
    const char* path = std::getenv("PV_BENCH_PERF_ACK");
    return path && *path ? std::fopen(path, "r") : nullptr;
  }();
  if (!ack) return;
  char line[64];
  if (!std::fgets(line, sizeof line, ack)) fail("the perf acknowledgement fifo closed");
}

// Whether the next timed change is profiled: all of them, or those whose
// ordinals (from 1, in the order this process times them) PV_BENCH_PERF_ONLY
// lists, comma-separated.
bool next_change_profiled() {
  static int ordinal = 0;
  ++ordinal;
  const char* only = std::getenv("PV_BENCH_PERF_ONLY");
  if (!only || !*only) return true;
  return ("," + std::string(only) + ",").find("," + std::to_string(ordinal) + ",") != std::string::npos;
}

// The files whose pages `evict_files` drops: a side's table, set when the
// side is made with PV_BENCH_EVICT (none otherwise).
std::vector<fs::path>& evicted_paths() {
  static std::vector<fs::path> paths;
  return paths;
}

// The pieces of a file that `evict_files` drops, and whether the piece at
// `offset` is one of them: `percent` of them, the same ones every time.
constexpr uint64_t kEvictedPiece = uint64_t(64) << 10;
bool evicted_piece(uint64_t offset, int percent) {
  if (percent >= 100) return true;
  const uint64_t h = (offset / kEvictedPiece + 1) * 0x9E3779B97F4A7C15ull;
  return int((h >> 40) % 100) < percent;
}

// Calls `drop(from, n)` for the byte ranges of [0, length) (offsets of a
// file) that `evicted_piece` picks, adjacent pieces together.
template <class F>
void for_evicted_ranges(uint64_t length, int percent, F&& drop) {
  if (percent >= 100) return drop(uint64_t(0), length);
  for (uint64_t at = 0; at < length;) {
    if (!evicted_piece(at, percent)) {
      at += kEvictedPiece;
      continue;
    }
    uint64_t end = at + kEvictedPiece;
    while (end < length && evicted_piece(end, percent)) end += kEvictedPiece;
    drop(at, std::min(end, length) - at);
    at = end;
  }
}

// Drops the share PV_BENCH_EVICT names of the pages of the files under
// `evicted_paths` from the page cache: this process's mappings of them are
// paged out first (the page cache keeps pages that are mapped), then the
// files' cached pages are dropped.
void evict_files() {
  const auto& roots = evicted_paths();
  if (roots.empty()) return;
  static const int percent = int(std::clamp<int64_t>(env_int("PV_BENCH_EVICT", 0), 1, 100));
  auto under = [&](const std::string& file) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& r) { return file.rfind(r.string(), 0) == 0; });
  };
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos || !under(line.substr(slash))) continue;
    uintptr_t from = 0, to = 0;
    unsigned long long offset = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %llx", &from, &to, &offset) != 3) continue;
    // The pieces are those of the file: the mapping starts at `offset`.
    for_evicted_ranges(offset + (to - from), percent, [&](uint64_t at, uint64_t n) {
      const uint64_t lo = std::max<uint64_t>(at, offset), hi = std::min<uint64_t>(at + n, offset + (to - from));
      if (lo < hi) ::madvise(reinterpret_cast<void*>(from + (lo - offset)), hi - lo, MADV_PAGEOUT);
    });
  }
  std::vector<fs::path> files;
  for (const auto& r : roots) {
    std::error_code ec;
    if (fs::is_regular_file(r, ec)) files.push_back(r);
    if (!fs::is_directory(r, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(r, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0)
      for_evicted_ranges(uint64_t(st.st_size), percent,
                         [&](uint64_t at, uint64_t n) { ::posix_fadvise(fd, off_t(at), off_t(n), POSIX_FADV_DONTNEED); });
    ::close(fd);
  }
}

template <class F>
Cost timed(F&& f) {
  evict_files();
  const bool profiled = next_change_profiled();
  if (profiled) perf_control("enable\n");
  const double c0 = cpu_ms();
  const Faults f0 = page_faults();
  const auto t0 = Clock::now();
  const uint64_t changed = f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const Faults f1 = page_faults();
  if (profiled) perf_control("disable\n");
  return Cost{wall, cpu_ms() - c0, Faults{f1.all - f0.all, f1.major - f0.major, f1.read - f0.read}, changed};
}

// The resident memory of this process, heap and mapped files apart, with
// the engine's idle read buffers.
std::string memory_text() {
  const auto pool = vexil_io::ReadBufferPool::global()->stats();
  const struct mallinfo2 heap = mallinfo2();
  return fmt::format(
      "rss {:.0f} MB (anonymous {:.0f}, mapped files {:.0f}), heap in use {:.0f} MB (free in the allocator's "
      "arenas {:.0f} MB), idle read buffers {:.0f} MB",
      double(status_kb("VmRSS")) / 1024, double(status_kb("RssAnon")) / 1024, double(status_kb("RssFile")) / 1024,
      double(heap.uordblks + heap.hblkhd) / 1048576, double(heap.fordblks) / 1048576,
      double(pool.idle_bytes) / 1048576);
}

// ---- the two sides ---------------------------------------------------------------------------

// What the rounds ask of a side, in its process or in another.
class Side {
 public:
  virtual ~Side() = default;
  // Makes the rows [first, first + count) of the next append, untimed.
  virtual void stage(int64_t first, int64_t count) = 0;
  virtual Cost update(int category) = 0;
  virtual Cost remove(int category) = 0;
  // Appends the staged rows.
  virtual Cost append() = 0;
  virtual int64_t rows() = 0;
  virtual double price_sum() = 0;
  virtual std::string memory() = 0;
};

std::string update_filter(int category) { return fmt::format("category = {}", category); }

class EngineSide final : public Side {
 public:
  EngineSide(const fs::path& dir, const Settings& s) : dim_(s.dim), columns_(s.columns) {
    if (s.evict) evicted_paths().push_back(dir / "engine");
    db_ = expect(block_on(vexildb::connection::connect((dir / "engine").string()).execute()), "connect");
    vexildb::connection::TableCreateOptions o;
    o.name = "items";
    table_.emplace(expect(block_on(db_->create_table(std::move(o), std::make_unique<pv_bench::rows::GeneratedRows>(
                                                                       s.rows, s.dim, kBatchRows, s.columns))),
                          "create table"));
  }
  void stage(int64_t first, int64_t count) override {
    staged_.clear();
    for (int64_t at = 0; at < count; at += kBatchRows)
      staged_.push_back(pv_bench::rows::engine_batch(first + at, std::min(kBatchRows, count - at), dim_, columns_));
  }
  Cost update(int category) override {
    return timed([&] {
      vexildb::table::TableUpdate r;
      r.filter = update_filter(category);
      r.columns = {{"price", "price + 1"}};
      return expect(block_on((*table_)->update(std::move(r))), "update");
    });
  }
  Cost remove(int category) override {
    return timed([&] {
      pv_bench::rows::expect_ok(block_on(table_->delete_rows(update_filter(category))), "delete");
      return uint64_t(0);
    });
  }
  Cost append() override {
    auto batches = std::move(staged_);
    staged_.clear();
    auto schema = pv_bench::rows::engine_schema(dim_, columns_);
    return timed([&] {
      pv_bench::rows::expect_ok(
          block_on(table_->add(std::make_unique<col::VectorRecordBatchReader>(schema, std::move(batches)))), "append");
      return uint64_t(0);
    });
  }
  int64_t rows() override { return int64_t(expect(block_on(table_->count_rows()), "count")); }
  double price_sum() override {
    vexildb::TableQuery q;
    q.select = vexildb::select::Columns{{"price"}};
    auto stream = expect(block_on(table_->query(std::move(q))), "query");
    auto batches = block_on(pv::query::collect(std::move(stream)));
    if (!batches) fail("engine query failed: " + batches.error().display());
    double sum = 0;
    for (const auto& b : *batches) {
      const auto* p = col::as_primitive<col::Float64Type>(*b.column_by_name("price"));
      for (double v : p->values()) sum += v;
    }
    return sum;
  }
  std::string memory() override { return memory_text(); }

 private:
  int dim_;
  pv_bench::rows::Columns columns_;
  vexildb::connection::DatabaseRef db_;
  std::optional<vexildb::Table> table_;
  std::vector<col::RecordBatch> staged_;
};

class DuckSide final : public Side {
 public:
  DuckSide(const fs::path& dir, const Settings& s) : dim_(s.dim), columns_(s.columns) {
    fs::create_directories(dir);
    if (s.evict) {
      evicted_paths().push_back(dir / "items.duckdb");
      evicted_paths().push_back(dir / "items.duckdb.wal");
    }
    db_ = pv_bench::duckdb::Database::open((dir / "items.duckdb").string(), pv_bench::rows::duckdb_threads());
    db_->exec(
        fmt::format("CREATE TABLE items (id BIGINT NOT NULL, category INTEGER NOT NULL, price DOUBLE NOT NULL, "
                    "{}vector FLOAT[{}] NOT NULL)",
                    s.columns == pv_bench::rows::Columns::All ? "name VARCHAR NOT NULL, " : "", s.dim));
    for (int64_t first = 0; first < s.rows; first += 1000000)
      db_->exec("INSERT INTO items " +
                pv_bench::rows::duckdb_select_sql(first, std::min(s.rows, first + 1000000), s.dim, s.columns));
    db_->exec("CHECKPOINT");
  }
  void stage(int64_t first, int64_t count) override {
    db_->exec("DROP TABLE IF EXISTS staged");
    db_->exec("CREATE TEMP TABLE staged AS " + pv_bench::rows::duckdb_select_sql(first, first + count, dim_, columns_));
  }
  Cost update(int category) override {
    return timed([&] { return db_->exec("UPDATE items SET price = price + 1 WHERE " + update_filter(category)); });
  }
  Cost remove(int category) override {
    return timed([&] { return db_->exec("DELETE FROM items WHERE " + update_filter(category)); });
  }
  Cost append() override {
    return timed([&] { return db_->exec("INSERT INTO items SELECT * FROM staged"); });
  }
  int64_t rows() override { return db_->scalar_int64("SELECT count(*) FROM items"); }
  double price_sum() override { return db_->scalar_double("SELECT sum(price) FROM items"); }
  std::string memory() override { return memory_text(); }

 private:
  int dim_;
  pv_bench::rows::Columns columns_;
  std::unique_ptr<pv_bench::duckdb::Database> db_;
};

std::unique_ptr<Side> make_side(const std::string& name, const fs::path& dir, const Settings& s) {
  if (name == "engine") return std::make_unique<EngineSide>(dir, s);
  if (name == "duckdb") return std::make_unique<DuckSide>(dir, s);
  fail("no side " + name);
}

// A side in a process of its own: this binary with `--side NAME --dir DIR`,
// one command a line on its input, one answer a line on its output.
class ChildSide final : public Side {
 public:
  ChildSide(const std::string& name, const fs::path& dir) : name_(name) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) fail("cannot make the pipes of the " + name + " side");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string dir_text = dir.string();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()),     const_cast<char*>("--side"),
                               const_cast<char*>(name.c_str()),     const_cast<char*>("--dir"),
                               const_cast<char*>(dir_text.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("cannot start the " + name + " side");
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
    // The side's first line comes once its table is built.
    if (reply() != "ready") fail("the " + name + " side did not start");
  }
  ~ChildSide() override {
    std::fputs("quit\n", in_);
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void stage(int64_t first, int64_t count) override { ask(fmt::format("stage {} {}", first, count)); }
  Cost update(int category) override { return Cost::parse(ask(fmt::format("update {}", category))); }
  Cost remove(int category) override { return Cost::parse(ask(fmt::format("delete {}", category))); }
  Cost append() override { return Cost::parse(ask("append")); }
  int64_t rows() override { return std::atoll(ask("rows").c_str()); }
  double price_sum() override { return std::strtod(ask("price_sum").c_str(), nullptr); }
  std::string memory() override { return ask("memory"); }

 private:
  std::string ask(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    return reply();
  }
  std::string reply() {
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        return line;
      }
    }
    fail("the " + name_ + " side ended");
  }
  std::string name_;
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// The side's own process: builds its table, then answers the commands of
// ChildSide until told to quit. Whatever else the side prints goes to the
// error stream, away from the answers.
int child_main(int argc, char** argv) {
  std::string name;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--side") name = argv[i + 1];
    if (k == "--dir") dir = argv[i + 1];
  }
  const int answers_fd = ::dup(1);
  ::dup2(2, 1);
  FILE* answers = ::fdopen(answers_fd, "w");
  auto side = make_side(name, dir, Settings::from_env());
  auto answer = [&](const std::string& text) {
    std::fprintf(answers, "%s\n", text.c_str());
    std::fflush(answers);
  };
  answer("ready");
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin)) {
    std::istringstream in(buf);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "stage") {
      int64_t first = 0, count = 0;
      in >> first >> count;
      side->stage(first, count);
      answer("staged");
    } else if (command == "update" || command == "delete") {
      int category = 0;
      in >> category;
      answer((command == "update" ? side->update(category) : side->remove(category)).text());
    } else if (command == "append") {
      answer(side->append().text());
    } else if (command == "rows") {
      answer(std::to_string(side->rows()));
    } else if (command == "price_sum") {
      answer(fmt::format("{:.17g}", side->price_sum()));
    } else if (command == "memory") {
      answer(side->memory());
    } else {
      fail("the " + name + " side got an unknown command: " + command);
    }
  }
  side.reset();
  std::fclose(answers);
  return 0;
}

// ---- the rounds ---------------------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Times {
  std::vector<Cost> update, remove, append;
};

std::unique_ptr<Side> start_side(const std::string& name, const fs::path& dir, const Settings& s, double* seconds) {
  const auto t0 = Clock::now();
  auto side = s.own_process ? std::unique_ptr<Side>(std::make_unique<ChildSide>(name, dir)) : make_side(name, dir, s);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return side;
}

int orchestrate() {
  const Settings s = Settings::from_env();
  const fs::path dir =
      fs::path(env_text("PV_BENCH_DIR", fs::temp_directory_path().string())) / ("change-bench-" + pv::uuid_v4());
  const int64_t one_percent = std::max<int64_t>(1, s.rows / 100);
  std::printf("rows %lld x %d floats, %d rounds, sides %s%s%s, DuckDB %s (%d threads), each side %s%s; load %.1f\n",
              (long long)s.rows, s.dim, s.rounds, s.engine ? "engine" : "", s.engine && s.duckdb ? " and " : "",
              s.duckdb ? "duckdb" : "", s.duckdb ? pv_bench::duckdb::library_version().c_str() : "-",
              pv_bench::rows::duckdb_threads(), s.own_process ? "in its own process" : "in this process",
              s.evict ? fmt::format(", {} % of the files evicted before each change", std::clamp<int64_t>(env_int("PV_BENCH_EVICT", 0), 1, 100)).c_str() : "", load_average());
  std::fflush(stdout);
  double engine_s = 0, duck_s = 0;
  std::unique_ptr<Side> engine = s.engine ? start_side("engine", dir, s, &engine_s) : nullptr;
  std::unique_ptr<Side> duck = s.duckdb ? start_side("duckdb", dir, s, &duck_s) : nullptr;
  std::printf("built: engine %.1f s, duckdb %.1f s; load %.1f\n", engine_s, duck_s, load_average());
  std::fflush(stdout);

  Times eng, dk;
  int64_t next_id = s.rows;
  for (int r = 0; r < s.rounds; ++r) {
    const int up = (2 * r) % 100, del = (2 * r + 1) % 100;
    // The vector-rows workload appends once, before the first update.
    const bool appends = s.appends && (!s.append_first || r == 0);
    if (appends) {
      if (engine) engine->stage(next_id, one_percent);
      if (duck) duck->stage(next_id, one_percent);
      next_id += one_percent;
    }
    // Even rounds start with the engine, odd ones with DuckDB.
    const bool engine_first = r % 2 == 0;
    auto step = [&](bool wanted, std::vector<Cost> Times::*kind, auto&& change) {
      if (!wanted) {
        (eng.*kind).push_back(Cost{});
        (dk.*kind).push_back(Cost{});
        return;
      }
      if (engine_first && engine) (eng.*kind).push_back(change(*engine));
      if (duck) (dk.*kind).push_back(change(*duck));
      if (!engine_first && engine) (eng.*kind).push_back(change(*engine));
    };
    auto append = [&] {
      if (appends || !s.append_first) step(appends, &Times::append, [&](Side& side) { return side.append(); });
    };
    if (s.append_first) append();
    step(s.updates, &Times::update, [&](Side& side) { return side.update(up); });
    step(s.deletes, &Times::remove, [&](Side& side) { return side.remove(del); });
    if (!s.append_first) append();

    // The round's results agree before its figures are shown.
    if (engine && duck) {
      if (eng.update.back().changed != dk.update.back().changed)
        fail(fmt::format("round {}: the update changed {} rows in the engine, {} in DuckDB", r + 1,
                         eng.update.back().changed, dk.update.back().changed));
      const int64_t er = engine->rows(), dr = duck->rows();
      if (er != dr) fail(fmt::format("round {}: the engine holds {} rows, DuckDB {}", r + 1, er, dr));
    }
    std::string line = fmt::format("round {:2}:", r + 1);
    // Rounds without an append (the vector-rows workload's after the
    // first) show none.
    const bool shown_append = appends || !s.append_first;
    auto add = [&](const char* what, const Times& t) {
      const Cost none;
      const Cost& a = shown_append ? t.append.back() : none;
      line += fmt::format(
          " {} update {:7.1f} delete {:7.1f} append {:7.1f} ms (cpu {:.0f} {:.0f} {:.0f}; faults {} {} {});", what,
          t.update.back().wall, t.remove.back().wall, a.wall, t.update.back().cpu, t.remove.back().cpu, a.cpu,
          t.update.back().faults_text(), t.remove.back().faults_text(), a.faults_text());
    };
    if (engine) add("engine", eng);
    if (duck) add("duckdb", dk);
    if (engine) line += " engine " + engine->memory() + ";";
    if (duck && s.own_process) line += " duckdb " + duck->memory() + ";";
    line += fmt::format(" load {:.1f}", load_average());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  if (engine && duck) {
    const int64_t rows = engine->rows();
    const double es = engine->price_sum(), ds = duck->price_sum();
    if (std::abs(es - ds) > 1e-9 * std::max(1.0, std::abs(ds)))
      fail(fmt::format("the tables differ: price sum {:.3f} in the engine, {:.3f} in DuckDB", es, ds));
    std::printf("both tables: %lld rows, price sum %.3f\n", (long long)rows, es);
  }

  std::printf("%-7s %11s %11s %7s %11s %11s %7s %9s %9s %7s\n", "change", "engine_ms", "duckdb_ms", "ratio",
              "engine_1st", "duckdb_1st", "ratio", "eng_cpu", "dk_cpu", "ratio");
  const std::pair<const char*, std::vector<Cost> Times::*> kinds[] = {
      {"update", &Times::update}, {"delete", &Times::remove}, {"append", &Times::append}};
  for (const auto& [kind, member] : kinds) {
    auto walls = [](const std::vector<Cost>& v) {
      std::vector<double> out;
      for (const auto& c : v) out.push_back(c.wall);
      return out;
    };
    auto cpus = [](const std::vector<Cost>& v) {
      std::vector<double> out;
      for (const auto& c : v) out.push_back(c.cpu);
      return out;
    };
    auto ratio = [](double e, double d) { return d > 0 ? e / d : 0.0; };
    const auto& e = eng.*member;
    const auto& d = dk.*member;
    const double ew = median(walls(e)), dw = median(walls(d)), ec = median(cpus(e)), dc = median(cpus(d));
    const double e1 = e.empty() ? 0 : e.front().wall, d1 = d.empty() ? 0 : d.front().wall;
    std::printf("%-7s %11.2f %11.2f %7.2f %11.2f %11.2f %7.2f %9.1f %9.1f %7.2f\n", kind, ew, dw, ratio(ew, dw), e1, d1,
                ratio(e1, d1), ec, dc, ratio(ec, dc));
  }
  std::printf("load %.1f\n", load_average());
  engine.reset();
  duck.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--side") return child_main(argc, argv);
  return orchestrate();
}
