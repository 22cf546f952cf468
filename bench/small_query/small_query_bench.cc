// Small queries through the table layer, each beside what its own work costs
// when asked of the index directly, in one process, every query asked of
// every side in a shuffled order so that all of them see the same machine
// load and the same caches.
//
// Text: PV_BENCH_DOCS (default 150,000) documents {id, text} of 15-35 words
// drawn from a Zipf law (s = 1.07) over the words of /usr/share/dict/french
// (seed 7), in one table with the table's default full-text index on `text`
// and a B-tree index on `id`; the same texts in Xapian (BM25, no stemmer) and
// SQLite FTS5 ("unicode61 remove_diacritics 0"). Query classes by document
// frequency: rare (1-3 documents), mid (200-2,000), common (10,000 or more),
// OR of 2-4 words of mixed classes, and phrases of 2-3 neighbouring words of
// a document. Every side asks the top 10.
// Vectors: 100,000 rows of 128 floats around 256 seeded centres, IVF_PQ (256
// partitions, 16 sub-vectors) through the table; top 10 at nprobes 1, 2, 8
// and 20.
// Filtered read: `id >= a AND id < a + 10` on the text table (ten rows,
// answered through the B-tree). Its `index` side is the B-tree search alone
// (a row-id set, no row read); `index_take` is that search and then the ten
// rows {id, text} taken from the version's source as the query's take takes
// them: the query's own work without its planning.
// First queries (BM_TextFirstQuery): each text query once against an index
// opened afresh, beside Xapian from a database opened afresh: the cost of a
// term's first query, when its posting lists are read.
//
// Sides: `table` (the table's query API, planned and run, batches
// collected), `scanner` (the dataset scanner with the same settings, no
// table layer), `index` (the index's own search with every row allowed),
// and the peers; for the text queries, `plan` (the table's planning alone)
// and `scanner_plan` (the scanner's set-up and planning alone) when
// PV_BENCH_SIDES or PV_BENCH_ONLY names them. All of them run inside one
// task, one query after another;
// `block_on` (the table query under a `block_on` of its own from a plain
// thread, as a synchronous caller makes it) alternates with Xapian apart.
// Counters: per side the median over rounds (PV_BENCH_ROUNDS, default 5) of
// each round's p50 and p99 in microseconds, and `table_switches`, the
// process's context switches per table query (a thread hand-off costs at
// least one). With PV_BENCH_DATA_DIR set, tables and peer indexes are
// written there once and opened again by later runs.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON -DPV_TESTS=OFF
//   cmake --build build-bench --target bench_small_query
//   build-bench/bench/small_query/bench_small_query
//
// PV_BENCH_ONLY=<side>[:<n>] runs n queries (default 2,000) of that side
// alone for a profiler (under callgrind only those are counted, with the
// eviction below when asked), reports their mean and median times and
// prints the context switches a query:
// side one of the benchmark's side names; the benchmark's own query class
// and nprobes decide the queries. Under callgrind the dump's total and the
// calling thread's frames are the timed queries alone, but a pool thread's
// outermost frames (`start_thread` and the pool's loop) stay open from the
// thread's start, so their inclusive cost is all that thread ever ran (the
// table and index opening): it is not work done during the queries.
// PV_BENCH_SIDES=<side>,<side>... times only the sides named, alternating
// as above (the warm-up pass and its check run every side): what a side
// costs when the others' work no longer runs between its queries.
// PV_BENCH_EXPLAIN prints the table's plan of each benchmark's first query.
// PV_BENCH_EVICT_MB=<n> writes n MiB (untimed) before every timed query of
// any side: each query then starts from cold caches (64 is twice this
// machine's last-level cache).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <xapian.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/seeded_data.h"
#include "pv/columnar/columnar.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/open.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/prefilter.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vi = vexil::index;
namespace vs = vexil::dataset::scanner;
using pv::runtime::block_on;
using pv::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr int64_t kK = 10;
constexpr int32_t kDim = 128;
constexpr size_t kCentres = 256;
constexpr size_t kQueriesPerClass = 400;

size_t env_size(const char* name, size_t fallback) {
  const char* e = std::getenv(name);
  return e ? size_t(std::max(1ll, std::atoll(e))) : fallback;
}

template <class T, class E>
T expect(pv::Result<T, E> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::abort();
  }
  return std::move(r).value();
}

void expect_ok(const vexildb::Result<void>& r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::abort();
  }
}

double context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw + u.ru_nivcsw);
}

// The directory of the tables and peer indexes: kept when PV_BENCH_DATA_DIR
// names it, else a temporary one removed at exit.
struct WorkDir {
  fs::path path;
  bool kept = false;
  WorkDir() {
    if (const char* d = std::getenv("PV_BENCH_DATA_DIR")) {
      path = d;
      kept = true;
    } else {
      path = fs::temp_directory_path() / ("vexil-small-query-bench-" + std::to_string(std::random_device{}()));
    }
    fs::create_directories(path);
  }
  ~WorkDir() {
    if (kept) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_dir() {
  static const WorkDir d;
  return d.path;
}

vexildb::connection::DatabaseRef database() {
  static const auto db =
      expect(block_on(vexildb::connection::connect((work_dir() / "db").string()).execute()), "connect");
  return db;
}

// The table `name`: opened when a finished earlier run left it, else made by
// `make` (which returns once its indexes are built too).
vexildb::Table table_named(const std::string& name, const std::function<vexildb::Table()>& make) {
  const fs::path done = work_dir() / (name + ".done");
  if (fs::exists(done)) return expect(block_on(database()->open_table(name)), "open table");
  if (fs::exists(work_dir() / "db" / (name + ".vexil"))) fs::remove_all(work_dir() / "db" / (name + ".vexil"));
  vexildb::Table t = make();
  std::ofstream(done) << "built\n";
  return t;
}

vexildb::Table create_table(const std::string& name, col::SchemaRef schema, std::vector<col::RecordBatch> batches) {
  vexildb::connection::TableCreateOptions o;
  o.name = name;
  auto reader = std::make_unique<col::VectorRecordBatchReader>(std::move(schema), std::move(batches));
  return expect(block_on(database()->create_table(std::move(o), std::move(reader))), "create table");
}

void create_index(const vexildb::Table& t, vexildb::IndexChoice choice, std::string column) {
  vexildb::IndexRequest r;
  r.index = std::move(choice);
  r.columns = {std::move(column)};
  expect_ok(block_on(t.inner()->create_index(std::move(r))), "create index");
}

// The dataset handle the table reads, and the uuid of the index on `column`.
vexil::dataset::Dataset dataset_of(const vexildb::Table& t) {
  return expect(block_on(t.inner()->as_native_table()->dataset()->snapshot()), "dataset");
}

std::string index_uuid(const vexil::dataset::Dataset& ds, const std::string& column) {
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), column);
  auto list = expect(block_on(ds.load_indices()), "index list");
  for (const auto& e : *list)
    if (field && e.fields.size() == 1 && e.fields[0] == field->id) return vexil_table::format::uuid_to_string(e.uuid);
  std::fprintf(stderr, "no index on %s\n", column.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------
// Samples and their report.

// Per side, each round's p50 and p99 (µs).
struct Samples {
  std::vector<double> p50, p99;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// Per side, the latencies (µs) of one round.
using Round = std::vector<std::vector<double>>;

void add_round(std::vector<Samples>& sides, const Round& r) {
  for (size_t s = 0; s < r.size(); ++s) {
    sides[s].p50.push_back(quantile(r[s], 0.5));
    sides[s].p99.push_back(quantile(r[s], 0.99));
  }
}

void report(benchmark::State& state, const std::vector<std::string>& names, const std::vector<Samples>& sides) {
  for (size_t s = 0; s < names.size(); ++s) {
    if (sides[s].p50.empty()) continue;
    state.counters[names[s] + "_p50_us"] = median(sides[s].p50);
    state.counters[names[s] + "_p99_us"] = median(sides[s].p99);
  }
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// PV_BENCH_EVICT_MB=<n>: before each timed query, n MiB are written one
// cache line at a time (untimed), so that every side starts from caches
// holding none of its own code or data, whatever ran before it. Without
// it a side's start depends on the work the others did just before.
class Evictor {
 public:
  Evictor() {
    if (const char* e = std::getenv("PV_BENCH_EVICT_MB")) bytes_.assign(size_t(std::max(0ll, std::atoll(e))) << 20, 0);
  }
  void run() {
    for (size_t i = 0; i < bytes_.size(); i += 64) bytes_[i] = uint8_t(bytes_[i] + 1);
    benchmark::DoNotOptimize(bytes_.data());
  }
  static Evictor& get() {
    static Evictor e;
    return e;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// Text.

std::vector<std::string> dictionary() {
  auto out = pv_bench::letter_words();
  if (out.size() < 30000) {
    std::fprintf(stderr, "/usr/share/dict/french holds too few words\n");
    std::abort();
  }
  return out;
}

enum TextClass { kRare, kMid, kCommon, kOr, kPhrase };

struct TextQuery {
  std::vector<std::string> words;
  bool phrase = false;
};

struct TextData {
  std::vector<std::string> docs;
  std::vector<std::vector<TextQuery>> queries;  // by class
  std::optional<vexildb::Table> table;
  vexil::dataset::Dataset ds;
  std::shared_ptr<const vexil_index::scalar::inverted::index::InvertedIndex> text_index;
  vexil_index::scalar::ScalarIndexRef id_index;
  std::unique_ptr<Xapian::Database> xapian;
  sqlite3* fts5 = nullptr;
  sqlite3_stmt* fts5_query = nullptr;

  size_t doc_count = 0;

  TextData() {
    if (!open_kept_queries()) make_corpus();
    table = table_named("docs", [this] { return build_table(); });
    ds = dataset_of(*table);
    auto opened = expect(block_on(vi::open_scalar_index(ds, "text", index_uuid(ds, "text"))), "open text index");
    text_index = opened->inverted;
    auto by_id = expect(block_on(vi::open_scalar_index(ds, "id", index_uuid(ds, "id"))), "open id index");
    id_index = by_id->scalar;
    if (!text_index || !id_index) {
      std::fprintf(stderr, "the indexes are not of the kinds asked\n");
      std::abort();
    }
    open_xapian();
    open_fts5();
  }

  // The queries an earlier run with the same data directory and document
  // count wrote, when its tables and peer indexes are all there: the corpus
  // is then not made again (a profiler's run starts at once).
  bool open_kept_queries() {
    const auto path = work_dir() / "text_queries.txt";
    for (const char* done : {"docs.done", "xapian.done", "fts5.done"})
      if (!fs::exists(work_dir() / done)) return false;
    std::ifstream in(path);
    size_t n = 0;
    if (!(in >> n) || n != env_size("PV_BENCH_DOCS", 150000)) return false;
    doc_count = n;
    queries.assign(5, {});
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      size_t c = 0;
      int phrase = 0;
      words >> c >> phrase;
      TextQuery q;
      q.phrase = phrase != 0;
      for (std::string w; words >> w;) q.words.push_back(w);
      if (c < queries.size()) queries[c].push_back(std::move(q));
    }
    for (const auto& c : queries)
      if (c.size() != kQueriesPerClass) return false;
    return true;
  }

  void keep_queries() const {
    std::ofstream out(work_dir() / "text_queries.txt");
    out << doc_count << '\n';
    for (size_t c = 0; c < queries.size(); ++c)
      for (const auto& q : queries[c]) {
        out << c << ' ' << (q.phrase ? 1 : 0);
        for (const auto& w : q.words) out << ' ' << w;
        out << '\n';
      }
  }

  void make_corpus() {
    auto words = dictionary();
    std::mt19937_64 rng(7);
    std::shuffle(words.begin(), words.end(), rng);
    pv_bench::ZipfRanks zipf(words.size(), 1.07);
    auto draw = [&] { return std::min(zipf(rng), words.size() - 1); };
    const size_t n = env_size("PV_BENCH_DOCS", 150000);
    doc_count = n;
    std::vector<std::vector<size_t>> doc_words(n);
    std::vector<uint32_t> df(words.size(), 0), last(words.size(), UINT32_MAX);
    docs.reserve(n);
    for (size_t d = 0; d < n; ++d) {
      std::string t;
      const size_t len = 15 + rng() % 21;
      for (size_t i = 0; i < len; ++i) {
        const size_t w = draw();
        doc_words[d].push_back(w);
        if (last[w] != d) {
          last[w] = uint32_t(d);
          ++df[w];
        }
        if (i) t += ' ';
        t += words[w];
      }
      docs.push_back(std::move(t));
    }
    std::vector<std::vector<size_t>> band(3);
    for (size_t w = 0; w < words.size(); ++w) {
      if (df[w] >= 1 && df[w] <= 3) band[kRare].push_back(w);
      if (df[w] >= 200 && df[w] <= 2000) band[kMid].push_back(w);
      if (df[w] >= 10000) band[kCommon].push_back(w);
    }
    for (auto& b : band)
      if (b.empty()) {
        std::fprintf(stderr, "a frequency band holds no word: use more documents\n");
        std::abort();
      }
    queries.resize(5);
    for (int c = kRare; c <= kCommon; ++c)
      for (size_t q = 0; q < kQueriesPerClass; ++q)
        queries[size_t(c)].push_back({{words[band[size_t(c)][rng() % band[size_t(c)].size()]]}, false});
    for (size_t q = 0; q < kQueriesPerClass; ++q) {
      TextQuery t;
      for (size_t i = 0, k = 2 + rng() % 3; i < k; ++i) {
        const auto& b = band[rng() % 3];
        t.words.push_back(words[b[rng() % b.size()]]);
      }
      queries[kOr].push_back(std::move(t));
    }
    for (size_t q = 0; q < kQueriesPerClass; ++q) {
      const auto& d = doc_words[rng() % n];
      const size_t k = 2 + rng() % 2;
      const size_t at = rng() % (d.size() - k + 1);
      TextQuery t;
      t.phrase = true;
      for (size_t i = 0; i < k; ++i) t.words.push_back(words[d[at + i]]);
      queries[kPhrase].push_back(std::move(t));
    }
    keep_queries();
  }

  vexildb::Table build_table() {
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), false), col::Field::make("text", col::DataType::utf8(), true)});
    std::vector<col::RecordBatch> batches;
    constexpr size_t kBatchRows = 50000;
    for (size_t at = 0; at < docs.size(); at += kBatchRows) {
      const size_t end = std::min(docs.size(), at + kBatchRows);
      std::vector<int64_t> ids;
      for (size_t i = at; i < end; ++i) ids.push_back(int64_t(i));
      std::vector<std::string> texts(docs.begin() + ptrdiff_t(at), docs.begin() + ptrdiff_t(end));
      batches.push_back(col::RecordBatch::try_new(schema, {col::Int64Array::from_values(std::move(ids)),
                                                           col::StringArray::from_values(texts)})
                            .value());
    }
    auto t = create_table("docs", schema, std::move(batches));
    create_index(t, vexildb::index::FTS{}, "text");
    create_index(t, vexildb::index::BTree{}, "id");
    return t;
  }

  void open_xapian() {
    const auto path = work_dir() / "xapian";
    const auto done = work_dir() / "xapian.done";
    if (!fs::exists(done)) {
      fs::remove_all(path);
      Xapian::WritableDatabase db(path.string(), Xapian::DB_CREATE_OR_OVERWRITE);
      Xapian::TermGenerator gen;
      for (const auto& d : docs) {
        Xapian::Document doc;
        gen.set_document(doc);
        gen.index_text(d);
        db.add_document(doc);
      }
      db.commit();
      std::ofstream(done) << "built\n";
    }
    xapian = std::make_unique<Xapian::Database>(path.string());
  }

  void open_fts5() {
    const auto path = work_dir() / "fts5.db";
    const auto done = work_dir() / "fts5.done";
    const bool built = fs::exists(done);
    if (!built) fs::remove(path);
    sqlite3_open(path.c_str(), &fts5);
    if (!built) {
      sqlite3_exec(fts5, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
      sqlite3_exec(fts5, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')", nullptr,
                   nullptr, nullptr);
      sqlite3_exec(fts5, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(fts5, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
      for (size_t i = 0; i < docs.size(); ++i) {
        sqlite3_bind_int64(ins, 1, int64_t(i));
        sqlite3_bind_text(ins, 2, docs[i].data(), int(docs[i].size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      sqlite3_exec(fts5, "COMMIT", nullptr, nullptr, nullptr);
      std::ofstream(done) << "built\n";
    }
    sqlite3_prepare_v2(fts5, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &fts5_query, nullptr);
  }

  static TextData& get() {
    static TextData d;
    return d;
  }
};

std::string engine_text(const TextQuery& q) {
  return q.phrase ? "\"" + pv_bench::joined(q.words, " ", false) + "\"" : pv_bench::joined(q.words, " ", false);
}

size_t count_rows(const std::vector<col::RecordBatch>& batches) {
  size_t n = 0;
  for (const auto& b : batches) n += size_t(b.num_rows());
  return n;
}

vexildb::TableQuery text_table_query(const TextQuery& q) {
  vexildb::TableQuery t;
  t.limit = kK;
  vexildb::FullTextSearchQuery fts;
  fts.query = engine_text(q);
  t.full_text_search = std::move(fts);
  t.select = vexildb::select::Columns{{"id"}};
  return t;
}

// A plain query through the table: planned, run and its batches collected.
Task<size_t> table_rows(const vexildb::Table& table, vexildb::TableQuery query) {
  auto stream = co_await table.query(std::move(query));
  if (!stream.has_value()) {
    std::fprintf(stderr, "table query failed: %s\n", stream.error().display().c_str());
    std::abort();
  }
  auto batches = co_await pv::query::collect(std::move(stream).value());
  if (!batches.has_value()) {
    std::fprintf(stderr, "table query failed: %s\n", batches.error().display().c_str());
    std::abort();
  }
  co_return count_rows(batches.value());
}

Task<size_t> scanner_rows(vs::Scanner scanner) {
  auto batches = co_await scanner.try_into_batches();
  if (!batches.has_value()) {
    std::fprintf(stderr, "scanner query failed: %s\n", batches.error().display().c_str());
    std::abort();
  }
  co_return count_rows(batches.value());
}

vs::Scanner text_scanner(const TextData& d, const TextQuery& q) {
  auto s = vs::scan(d.ds);
  vexil_index::scalar::inverted::FullTextSearchQuery fts;
  fts.query = engine_text(q);
  if (!s.project_str_columns({"id"}).has_value() || !s.set_full_text_query(fts).has_value() ||
      !s.set_limit_offset(kK, std::nullopt).has_value()) {
    std::fprintf(stderr, "scanner set-up failed\n");
    std::abort();
  }
  s.batch_size(1024);
  return s;
}

Task<size_t> text_index_rows(const TextData& d, const TextQuery& q) {
  static const auto all = std::make_shared<const vexil_index::prefilter::PassAllPrefilter>();
  vexil_index::scalar::inverted::FullTextSearchQuery fts;
  fts.query = engine_text(q);
  fts.limit = kK;
  auto found = co_await d.text_index->full_text_search(fts, all);
  co_return expect(std::move(found), "index search").size();
}

size_t xapian_rows(const TextData& d, const TextQuery& q) {
  Xapian::Enquire enquire(*d.xapian);
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  enquire.set_query(
      Xapian::Query(q.phrase ? Xapian::Query::OP_PHRASE : Xapian::Query::OP_OR, q.words.begin(), q.words.end()));
  auto m = enquire.get_mset(0, kK);
  return m.size();
}

size_t fts5_rows(const TextData& d, const TextQuery& q) {
  const std::string match =
      q.phrase ? "\"" + pv_bench::joined(q.words, " ", false) + "\"" : pv_bench::joined(q.words, " OR ", true);
  sqlite3_bind_text(d.fts5_query, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
  size_t n = 0;
  while (sqlite3_step(d.fts5_query) == SQLITE_ROW) ++n;
  sqlite3_reset(d.fts5_query);
  return n;
}

// With PV_BENCH_EXPLAIN set, the table's plan of a benchmark's first query.
void explain(const vexildb::Table& table, vexildb::VectorSearchQuery query) {
  if (!std::getenv("PV_BENCH_EXPLAIN")) return;
  auto text = block_on(table.explain_plan(std::move(query), true));
  std::fprintf(stderr, "%s\n", text.has_value() ? text.value().c_str() : text.error().display().c_str());
}

// One side of a round: the rows it found.
using Side = std::function<Task<size_t>(size_t)>;

// `rounds` rounds over `count` queries; in each, query i runs on every side,
// in an order drawn afresh for each query (seeded), so that every side
// follows every other as often: a side that always came after another would
// find that one's code and data in the caches. Returns per side and round
// the latencies; table switches per query are counted for side 0.
Task<void> alternate(const std::vector<Side>* sides, size_t count, size_t rounds, std::vector<Round>* out,
                     double* switches) {
  double sw = 0;
  size_t table_queries = 0;
  std::mt19937 rng(5);
  std::vector<size_t> order(sides->size());
  for (size_t r = 0; r < rounds; ++r) {
    Round round(sides->size());
    for (size_t q = 0; q < count; ++q) {
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t k = 0; k < sides->size(); ++k) {
        const size_t s = order[k];
        Evictor::get().run();
        const double before = s == 0 ? context_switches() : 0;
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(co_await (*sides)[s](q));
        round[s].push_back(since(t0));
        if (s == 0) {
          sw += context_switches() - before;
          ++table_queries;
        }
      }
    }
    out->push_back(std::move(round));
  }
  *switches = table_queries ? sw / double(table_queries) : 0;
}

size_t rounds() { return env_size("PV_BENCH_ROUNDS", 5); }

// Runs the sides (warm-up pass first, checking that they agree on the rows
// found where `agree` says so), then reports.
void run_sides(benchmark::State& state, const std::vector<std::string>& names, const std::vector<Side>& sides,
               size_t count, const std::vector<bool>& agree) {
  for (size_t q = 0; q < count; ++q) {
    std::vector<size_t> found;
    for (const auto& s : sides) found.push_back(block_on(s(q)));
    for (size_t s = 1; s < sides.size(); ++s)
      if (agree[s] && found[s] != found[0]) {
        std::fprintf(stderr, "query %zu: %s finds %zu rows, %s %zu\n", q, names[0].c_str(), found[0], names[s].c_str(),
                     found[s]);
        std::abort();
      }
  }
  // PV_BENCH_SIDES=<side>,<side>...: only the sides named alternate (the
  // first one counts the switches), to see what one side's work costs the
  // others that follow it.
  std::vector<std::string> timed_names;
  std::vector<Side> timed;
  if (const char* only = std::getenv("PV_BENCH_SIDES")) {
    std::istringstream list(only);
    for (std::string name; std::getline(list, name, ',');) {
      const auto at = std::find(names.begin(), names.end(), name);
      if (at == names.end()) continue;
      timed_names.push_back(name);
      timed.push_back(sides[size_t(at - names.begin())]);
    }
  }
  if (timed.empty()) {
    timed_names = names;
    timed = sides;
  }
  std::vector<Samples> samples(timed.size());
  double switches = 0;
  for (auto _ : state) {
    std::vector<Round> out;
    block_on(alternate(&timed, count, rounds(), &out, &switches));
    for (const auto& r : out) add_round(samples, r);
  }
  report(state, timed_names, samples);
  state.counters["table_switches"] = switches;
}

// PV_BENCH_ONLY=<side>[:<n>]: n queries of one side alone, for a profiler
// (the queries counted under callgrind are the timed ones alone). True
// when it ran.
bool run_only(benchmark::State& state, const std::vector<std::string>& names, const std::vector<Side>& sides,
              size_t count) {
  const char* only = std::getenv("PV_BENCH_ONLY");
  if (!only) return false;
  std::string spec(only);
  const size_t colon = spec.find(':');
  const std::string side = spec.substr(0, colon);
  const size_t n = colon == std::string::npos ? 2000 : size_t(std::max(1ll, std::atoll(spec.c_str() + colon + 1)));
  const auto at = std::find(names.begin(), names.end(), side);
  if (at == names.end()) {
    state.SkipWithError("PV_BENCH_ONLY names no side of this benchmark");
    return true;
  }
  const Side& run = sides[size_t(at - names.begin())];
  // The mean over all queries, and the median of each query's time.
  auto loop = [](const Side* run, size_t n, size_t count) -> Task<std::pair<double, double>> {
    for (size_t q = 0; q < count; ++q) co_await (*run)(q);  // warm-up
    std::vector<double> each;
    each.reserve(n);
    const double before = context_switches();
    CALLGRIND_ZERO_STATS;
    double us = 0;
    for (size_t i = 0; i < n; ++i) {
      Evictor::get().run();
      const auto q0 = Clock::now();
      benchmark::DoNotOptimize(co_await (*run)(i % count));
      each.push_back(since(q0));
      us += each.back();
    }
    CALLGRIND_DUMP_STATS;
    std::fprintf(stderr, "%.2f switches a query\n", (context_switches() - before) / double(n));
    co_return std::pair{us / double(n), quantile(std::move(each), 0.5)};
  };
  for (auto _ : state) {
    const auto [mean, p50] = block_on(loop(&run, n, count));
    state.counters[side + "_mean_us"] = mean;
    state.counters[side + "_p50_us"] = p50;
  }
  return true;
}

void BM_Text(benchmark::State& state) {
  auto& d = TextData::get();
  const auto& qs = d.queries[size_t(state.range(0))];
  std::vector<std::string> names{"table", "scanner", "index", "xapian", "fts5", "plan", "scanner_plan"};
  std::vector<Side> sides{
      [&](size_t q) { return table_rows(*d.table, text_table_query(qs[q])); },
      [&](size_t q) { return scanner_rows(text_scanner(d, qs[q])); },
      [&](size_t q) { return text_index_rows(d, qs[q]); },
      [&](size_t q) -> Task<size_t> { co_return xapian_rows(d, qs[q]); },
      [&](size_t q) -> Task<size_t> { co_return fts5_rows(d, qs[q]); },
      // The table's planning of the query alone, and the scanner's set-up
      // and planning alone: timed only when PV_BENCH_SIDES or
      // PV_BENCH_ONLY names them.
      [&](size_t q) -> Task<size_t> {
        auto plan = co_await d.table->inner()->plan_vector_query(
            vexildb::VectorSearchQuery::from_query(text_table_query(qs[q])), vexildb::ExecutionOptions{});
        co_return size_t(expect(std::move(plan), "table plan") != nullptr);
      },
      [&](size_t q) -> Task<size_t> {
        auto plan = co_await text_scanner(d, qs[q]).create_plan();
        co_return size_t(expect(std::move(plan), "scanner plan") != nullptr);
      },
  };
  if (!std::getenv("PV_BENCH_SIDES") && !std::getenv("PV_BENCH_ONLY")) {
    names.resize(5);
    sides.resize(5);
  }
  explain(*d.table, vexildb::VectorSearchQuery::from_query(text_table_query(qs[0])));
  if (run_only(state, names, sides, qs.size())) return;
  run_sides(state, names, sides, qs.size(), {true, true, true, false, false, false, false});
  // The caller's own block: the table query under a `block_on` from this
  // thread, alternating with Xapian.
  std::vector<double> blocked_p50;
  for (size_t r = 0; r < rounds(); ++r) {
    std::vector<double> lat;
    for (size_t q = 0; q < qs.size(); ++q) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(block_on(table_rows(*d.table, text_table_query(qs[q]))));
      lat.push_back(since(t0));
      benchmark::DoNotOptimize(xapian_rows(d, qs[q]));
    }
    blocked_p50.push_back(quantile(lat, 0.5));
  }
  state.counters["block_on_p50_us"] = median(blocked_p50);
  state.counters["docs"] = double(d.doc_count);
}

// The first query of each term: every query once, each side from an index
// opened afresh for the benchmark (its posting lists not yet read; the
// files are in the page cache on both sides), query i on both sides in an
// order that changes with i.
void BM_TextFirstQuery(benchmark::State& state) {
  auto& d = TextData::get();
  const auto& qs = d.queries[size_t(state.range(0))];
  static const auto all = std::make_shared<const vexil_index::prefilter::PassAllPrefilter>();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto store = expect(vi::index_store_for(d.ds, index_uuid(d.ds, "text")), "index store");
    auto fresh = expect(block_on(vexil_index::scalar::inverted::index::InvertedIndex::load(store)), "open index");
    Xapian::Database xapian((work_dir() / "xapian").string());
    for (size_t q = 0; q < qs.size(); ++q) {
      for (int k = 0; k < 2; ++k) {
        const auto t0 = Clock::now();
        if ((k + int(q % 2)) % 2 == 0) {
          vexil_index::scalar::inverted::FullTextSearchQuery fts;
          fts.query = engine_text(qs[q]);
          fts.limit = kK;
          benchmark::DoNotOptimize(expect(block_on(fresh->full_text_search(fts, all)), "index search").size());
          ours.push_back(since(t0));
        } else {
          Xapian::Enquire enquire(xapian);
          enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
          enquire.set_query(Xapian::Query(qs[q].phrase ? Xapian::Query::OP_PHRASE : Xapian::Query::OP_OR,
                                          qs[q].words.begin(), qs[q].words.end()));
          benchmark::DoNotOptimize(enquire.get_mset(0, kK).size());
          theirs.push_back(since(t0));
        }
      }
    }
    state.counters["posting_reads"] = double(fresh->inverted_list->posting_loads());
  }
  state.counters["index_p50_us"] = quantile(ours, 0.5);
  state.counters["index_p99_us"] = quantile(ours, 0.99);
  state.counters["xapian_p50_us"] = quantile(theirs, 0.5);
  state.counters["xapian_p99_us"] = quantile(theirs, 0.99);
}

// ---------------------------------------------------------------------------
// Vectors.

struct VectorData {
  std::optional<vexildb::Table> table;
  vexil::dataset::Dataset ds;
  vexil_index::vector::VectorIndexRef index;
  std::vector<std::vector<float>> queries;

  VectorData() {
    const size_t n = env_size("PV_BENCH_ROWS", 100000);
    const auto kept_queries = work_dir() / ("vector_queries_" + std::to_string(n) + ".bin");
    if (fs::exists(work_dir() / "vectors.done") && fs::exists(kept_queries)) {
      // An earlier run's table and queries: the rows are not drawn again.
      std::ifstream in(kept_queries, std::ios::binary);
      for (size_t q = 0; q < kQueriesPerClass; ++q) {
        std::vector<float> v(kDim);
        in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
        queries.push_back(std::move(v));
      }
      table = expect(block_on(database()->open_table("vectors")), "open table");
      open_index();
      return;
    }
    std::mt19937_64 rng(11);
    pv_bench::ClusteredPoints points(rng, kCentres, kDim);
    std::vector<float> values;
    values.reserve(n * kDim);
    for (size_t i = 0; i < n; ++i) points.draw(values);
    for (size_t q = 0; q < kQueriesPerClass; ++q) {
      std::vector<float> v;
      points.draw(v);
      queries.push_back(std::move(v));
    }
    table = table_named("vectors", [&] {
      std::vector<int64_t> ids(n);
      for (size_t i = 0; i < n; ++i) ids[i] = int64_t(i);
      col::ArrayRef vec =
          vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(values), kDim).value();
      auto schema = col::Schema::make(
          {col::Field::make("id", col::DataType::int64(), false),
           col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true)});
      auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), vec}).value();
      auto t = create_table("vectors", schema, {batch});
      vexildb::index::IvfPq pq;
      pq.num_partitions = uint32_t(kCentres);
      pq.num_sub_vectors = kDim / 8;
      create_index(t, pq, "vector");
      return t;
    });
    std::ofstream out(kept_queries, std::ios::binary);
    for (const auto& v : queries)
      out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    open_index();
  }
  void open_index() {
    ds = dataset_of(*table);
    index = expect(block_on(vi::vector::open_vector_index(ds, "vector", index_uuid(ds, "vector"))), "open");
  }
  static VectorData& get() {
    static VectorData d;
    return d;
  }
};

Task<size_t> vector_table_rows(const vexildb::Table& table, std::vector<float> q, uint64_t nprobes) {
  auto query = vexildb::VectorSearchQuery::nearest_to(std::move(q), kK);
  query.nprobes = nprobes;
  query.base.select = vexildb::select::Columns{{"id"}};
  auto batches = co_await table.vector_search(std::move(query));
  co_return count_rows(expect(std::move(batches), "table vector query"));
}

vs::Scanner vector_scanner(const VectorData& d, size_t q, size_t nprobes) {
  auto s = vs::scan(d.ds);
  if (!s.project_str_columns({"id"}).has_value() ||
      !s.set_nearest("vector", col::Float32Array::from_values(d.queries[q]), kK).has_value() ||
      !s.nprobes(nprobes).has_value() || !s.set_limit_offset(kK, std::nullopt).has_value()) {
    std::fprintf(stderr, "scanner set-up failed\n");
    std::abort();
  }
  s.batch_size(1024);
  return s;
}

Task<size_t> vector_index_rows(const VectorData& d, size_t q, size_t nprobes) {
  vexil_index::vector::VectorQuery query;
  query.key = col::Float32Array::from_values(d.queries[q]);
  query.k = kK;
  query.nprobes = nprobes;
  auto found = co_await d.index->search(query, std::make_shared<vexil_index::prefilter::PassAllPrefilter>());
  co_return size_t(expect(std::move(found), "index search").num_rows());
}

void BM_Vector(benchmark::State& state) {
  auto& d = VectorData::get();
  const size_t nprobes = size_t(state.range(0));
  std::vector<std::string> names{"table", "scanner", "index"};
  std::vector<Side> sides{
      [&](size_t q) { return vector_table_rows(*d.table, d.queries[q], nprobes); },
      [&](size_t q) { return scanner_rows(vector_scanner(d, q, nprobes)); },
      [&](size_t q) { return vector_index_rows(d, q, nprobes); },
  };
  {
    auto query = vexildb::VectorSearchQuery::nearest_to(d.queries[0], kK);
    query.nprobes = nprobes;
    query.base.select = vexildb::select::Columns{{"id"}};
    explain(*d.table, std::move(query));
  }
  if (run_only(state, names, sides, d.queries.size())) return;
  run_sides(state, names, sides, d.queries.size(), {true, true, true});
}

// ---------------------------------------------------------------------------
// A filtered read of ten rows on the text table (through the B-tree on id).

std::string range_filter(int64_t a) { return "id >= " + std::to_string(a) + " AND id < " + std::to_string(a + 10); }

int64_t range_start(size_t q) { return int64_t((q * 7919) % (TextData::get().doc_count - 10)); }

vexildb::TableQuery filtered_read(size_t q) {
  vexildb::TableQuery t;
  t.filter = range_filter(range_start(q));
  t.select = vexildb::select::Columns{{"id", "text"}};
  return t;
}

Task<size_t> id_index_rows(const TextData& d, int64_t a) {
  namespace sq = vexil_index::scalar;
  auto query =
      sq::SargableQuery::range(sq::Included{col::ScalarValue::int64(a)}, sq::Excluded{col::ScalarValue::int64(a + 10)});
  auto found = co_await d.id_index->search(query);
  co_return size_t(vexil_core::utils::mask::row_id_tree_map_len(expect(std::move(found), "B-tree search")).value_or(0));
}

// The B-tree search, then its rows {id, text} taken from the version's
// source as the query's take takes them: the query's own work, unplanned.
Task<size_t> id_index_take_rows(const TextData& d, int64_t a, const vexil::io::exec::SchemaPtr& projection) {
  namespace sq = vexil_index::scalar;
  auto query =
      sq::SargableQuery::range(sq::Included{col::ScalarValue::int64(a)}, sq::Excluded{col::ScalarValue::int64(a + 10)});
  auto found = expect(co_await d.id_index->search(query), "B-tree search");
  auto ids = vexil_core::utils::mask::row_id_tree_map_row_ids(found);
  if (!ids) {
    std::fprintf(stderr, "the B-tree search gave no row list\n");
    std::abort();
  }
  auto rows = co_await vs::version_source(d.ds)->take_rows(std::move(*ids), projection);
  co_return size_t(expect(std::move(rows), "take").num_rows());
}

void BM_FilteredRead(benchmark::State& state) {
  auto& d = TextData::get();
  const auto projection = std::make_shared<const vexil_core::datatypes::Schema>(
      expect(vexil_core::datatypes::schema::schema_project_strings(d.ds.schema(), {"id", "text"}, true), "projection"));
  std::vector<std::string> names{"table", "scanner", "index", "index_take"};
  std::vector<Side> sides{
      [&](size_t q) { return table_rows(*d.table, filtered_read(q)); },
      [&](size_t q) {
        auto s = vs::scan(d.ds);
        s.set_sql_filter(range_filter(range_start(q)));
        if (!s.project_str_columns({"id", "text"}).has_value()) {
          std::fprintf(stderr, "scanner set-up failed\n");
          std::abort();
        }
        s.batch_size(1024);
        return scanner_rows(std::move(s));
      },
      [&](size_t q) { return id_index_rows(d, range_start(q)); },
      [&](size_t q) { return id_index_take_rows(d, range_start(q), projection); },
  };
  explain(*d.table, vexildb::VectorSearchQuery::from_query(filtered_read(0)));
  if (run_only(state, names, sides, kQueriesPerClass)) return;
  run_sides(state, names, sides, kQueriesPerClass, {true, true, true, true});
}

// One run per text query class.
void text_classes(benchmark::internal::Benchmark* b) {
  b->ArgName("class")->DenseRange(kRare, kPhrase)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Text)->Apply(text_classes);
BENCHMARK(BM_TextFirstQuery)->Apply(text_classes);
BENCHMARK(BM_Vector)
    ->ArgName("nprobes")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FilteredRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
