// Full-text search: the engine's inverted index beside Xapian and SQLite FTS5
// on one seeded corpus, in one run.
//
// Corpus: FTS_BENCH_DOCS documents (200,000 by default) of 100-300 words
// drawn from a Zipf law (s = 1.07) over the words of /usr/share/dict/french
// (FTS_BENCH_DICT to change it), seed 7. All three index the same texts
// with the same analysis: runs of letters and digits, lower case, no
// stemming, positions kept (FTS5 "unicode61 remove_diacritics 0"; Xapian's
// TermGenerator without stemmer; BM25 with k1 = 1.2, b = 0.75 everywhere).
//
// Reported: build time with MB/s of text (the engine with its default shard
// count and with one shard), index size on disk, one-thread warm top-10
// latency p50/p99 and QPS over 1,000 OR queries of 1-4 words chosen by
// frequency band (common, middle, rare) and over 200 two-word phrases taken
// from the documents, the engine's first pass over them on a freshly loaded
// index, and how many of the engine's top 10 the others share.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../common/seeded_data.h"
#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_io/object_store.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace inv = vexil_index::scalar::inverted;
using Clock = std::chrono::steady_clock;

// Builds three full-text indexes over one generated corpus and measures their build time, size,
// query latency and agreement. corpus() makes texts and queries once; the build functions index
// them under work_dir() and leave an open handle in a function-local static, which the search
// functions then use. ensure_built fills a handle that is still null, so a query benchmark also
// works when the build benchmarks are filtered out. The engines number documents by their position
// in the corpus, which makes their results comparable in BM_Overlap. wait runs an engine task to
// its end on the calling thread's behalf.
template <class T>
T wait(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

// A value that is set is raised to at least 1,000: "500" gives 1,000, and so does text that is not
// a number, because atoll returns 0 for it. The fallback is used as it stands.
size_t env_size(const char* name, size_t fallback) {
  const char* e = std::getenv(name);
  return e ? size_t(std::max(1000ll, std::atoll(e))) : fallback;
}

// Words of letters only, lower case, distinct.
std::vector<std::string> dictionary() {
  const char* path = std::getenv("FTS_BENCH_DICT");
  return pv_bench::letter_words(path ? path : "/usr/share/dict/french");
}

// A document's index in docs is its row id in the engine and in FTS5, and one less than its Xapian
// id. bytes sums the text lengths, spaces included, and is the basis of the MB/s figures.
struct Corpus {
  std::vector<std::string> words;  // by rank: words[0] is the most frequent
  std::vector<std::string> docs;
  size_t bytes = 0;
  std::vector<std::vector<std::string>> or_queries;
  std::vector<std::vector<std::string>> phrases;
};

// One generator feeds the shuffle, the documents and both query sets in turn. Changing the number
// of documents or the order of these steps therefore changes the queries too, even with the same
// seed.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.words = dictionary();
    std::mt19937_64 rng(7);
    // Without the shuffle the frequency ranks would follow the order of the word list, and common
    // words would be neighbours in it.
    std::shuffle(c.words.begin(), c.words.end(), rng);
    // Zipf over the ranks by inverse transform on the cumulative weights.
    pv_bench::ZipfRanks zipf(c.words.size(), 1.07);
    auto draw = [&] { return zipf(rng); };
    const size_t n = env_size("FTS_BENCH_DOCS", 200000);
    c.docs.reserve(n);
    for (size_t d = 0; d < n; ++d) {
      std::string t;
      // 100 to 300 words, both ends included.
      const size_t len = 100 + rng() % 201;
      for (size_t i = 0; i < len; ++i) {
        if (i) t += ' ';
        // The clamp maps a rank equal to the word count onto the last word, so a draw at the very
        // end of the cumulative weights cannot index past the list.
        t += c.words[std::min(draw(), c.words.size() - 1)];
      }
      c.bytes += t.size();
      c.docs.push_back(std::move(t));
    }
    // OR queries: each word from a band of ranks.
    const size_t bands[4][2] = {{0, 100}, {100, 2000}, {2000, 20000}, {20000, c.words.size()}};
    for (int q = 0; q < 1000; ++q) {
      std::vector<std::string> words;
      // One to four words, each from its own randomly chosen band, so a query can mix common and
      // rare words and may repeat one. For the band {100, 2000} the index is 100 + rng() % 1900,
      // that is 100 to 1999.
      const size_t k = 1 + rng() % 4;
      for (size_t i = 0; i < k; ++i) {
        const auto& b = bands[rng() % 4];
        words.push_back(c.words[b[0] + rng() % (b[1] - b[0])]);
      }
      c.or_queries.push_back(std::move(words));
    }
    // Phrases: two neighbouring words of a document.
    for (int q = 0; q < 200; ++q) {
      const std::string& d = c.docs[rng() % c.docs.size()];
      std::vector<std::string> parts;
      size_t s = 0;
      // Collects the words that are followed by a space, so the last word of the document is not
      // among them. A document of 100 words gives 99 parts; at then lies in 0 to 97, and at + 1
      // stays within the list.
      for (size_t e; (e = d.find(' ', s)) != std::string::npos; s = e + 1) parts.push_back(d.substr(s, e - s));
      const size_t at = rng() % (parts.size() - 1);
      c.phrases.push_back({parts[at], parts[at + 1]});
    }
    return c;
  }();
  return c;
}

uint64_t dir_size(const fs::path& p) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// The indexes' directory, removed when the run ends.
struct WorkDir {
  fs::path path;
  // The random number in the name keeps runs at the same time from sharing a directory.
  WorkDir() : path(fs::temp_directory_path() / ("fts-bench-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path);
  }
  ~WorkDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do: an exception leaving it would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path work_dir() {
  // Created on first use and destroyed at normal program exit, so the indexes survive from one
  // benchmark to the next.
  static const WorkDir d;
  return d.path;
}

// ---------------------------------------------------------------------------
// The engine.

std::shared_ptr<const inv::index::InvertedIndex>& engine_index() {
  // Null until build_engine has run with the default shard count. It is returned by reference so
  // that build_engine and BM_ColdQuery can replace the index.
  static std::shared_ptr<const inv::index::InvertedIndex> index;
  return index;
}

// The store of the engine's default index, for loading it anew.
vexil_index::scalar::IndexFileStoreRef& engine_store() {
  static vexil_index::scalar::IndexFileStoreRef store;
  return store;
}

// Builds one engine index in its own subdirectory and returns the seconds spent in update alone.
// Without a shard count the builder keeps its own settings; with one, the usual settings are taken
// and just num_shards is changed.
double build_engine(const std::string& name, std::optional<uint64_t> shards) {
  const auto& c = corpus();
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  std::vector<col::RecordBatch> batches;
  // Batches of 4,096 documents, the last one shorter: 10,000 documents give 4,096, 4,096 and
  // 1,808. They are assembled before the clock starts, so copying the texts is not counted as
  // indexing.
  for (size_t s = 0; s < c.docs.size(); s += 4096) {
    std::vector<std::string> t(c.docs.begin() + s, c.docs.begin() + std::min(c.docs.size(), s + 4096));
    std::vector<uint64_t> ids;
    for (size_t i = s; i < s + t.size(); ++i) ids.push_back(i);
    batches.push_back(
        col::RecordBatch::try_new(schema, {col::StringArray::from_values(t), col::UInt64Array::from_values(ids)})
            .value());
  }
  // Clears what an earlier build left under this name, so the size reported later covers this
  // index alone.
  fs::remove_all(work_dir() / name);
  auto store = vexil_index::scalar::vexil_format::index_store_new(
      vexil_io::object_store::new_local_object_store(),
      pv::objectstore::Path::from_absolute_path(work_dir() / name).value(),
      vexil_core::cache::metadata_cache_new(64 << 20));
  inv::builder::InvertedIndexBuilder b(inv::InvertedIndexParams{inv::default_tokenizer_config(), true});
  if (shards) {
    auto s = inv::builder::fts_settings().value();
    s.num_shards = *shards;
    b.settings = s;
  }
  const auto t0 = Clock::now();
  auto r = wait(b.update(pv::query::memory_stream(schema, std::move(batches)), store));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) std::fprintf(stderr, "engine build failed: %s\n", r.error().display().c_str());
  // Only the default build becomes the index that searches use; the one-shard build is measured
  // and left on disk. Loading comes after secs is taken and does not count as build time.
  if (!shards) {
    engine_store() = store;
    engine_index() = wait(inv::index::InvertedIndex::load(store)).value();
  }
  return secs;
}

std::vector<uint64_t> engine_search(const std::string& text) {
  static const auto all = std::make_shared<const vexil_index::prefilter::PassThroughPrefilter>();
  auto r = engine_index()->full_text_search_blocking(inv::FullTextSearchQuery{{"text"}, text, 10, std::nullopt}, all);
  // Score first, so that sorting the pairs in reverse puts the best hit first; equal scores are
  // ordered by the higher row id.
  std::vector<std::pair<float, uint64_t>> by_score;
  for (auto& [row, s] : r.value()) by_score.emplace_back(s, row);
  std::sort(by_score.rbegin(), by_score.rend());
  std::vector<uint64_t> out;
  for (auto& [s, row] : by_score) out.push_back(row);
  return out;
}

// ---------------------------------------------------------------------------
// SQLite FTS5.

sqlite3*& fts5_db() {
  static sqlite3* db = nullptr;
  return db;
}

double build_fts5() {
  const auto& c = corpus();
  const auto path = work_dir() / "fts5.db";
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // No rollback journal and no waiting for the disk to sync, so the figure reflects indexing more
  // than durability. The database is scratch data that can be built again.
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  const auto t0 = Clock::now();
  sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')", nullptr,
               nullptr, nullptr);
  // One transaction around all inserts; otherwise SQLite would commit after each row. The COMMIT
  // falls inside the timed span.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < c.docs.size(); ++i) {
    sqlite3_bind_int64(ins, 1, int64_t(i));
    // SQLITE_STATIC lets SQLite read the text in place without copying it. That holds because the
    // corpus lives until the program ends and is not modified.
    sqlite3_bind_text(ins, 2, c.docs[i].data(), int(c.docs[i].size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fts5_db() = db;
  return secs;
}

std::vector<uint64_t> fts5_search(const std::string& match) {
  // Prepared once, on the first search, against the connection open at that moment, so build_fts5
  // has to run before it. Later calls pay just for binding and stepping.
  static sqlite3_stmt* q = [] {
    sqlite3_stmt* s = nullptr;
    // rank is FTS5's BM25 score, where better matches have smaller values, so ascending order puts
    // the best first.
    sqlite3_prepare_v2(fts5_db(), "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &s, nullptr);
    return s;
  }();
  sqlite3_bind_text(q, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
  std::vector<uint64_t> out;
  while (sqlite3_step(q) == SQLITE_ROW) out.push_back(uint64_t(sqlite3_column_int64(q, 0)));
  // Ends the read and readies the shared statement for the next call's bind.
  sqlite3_reset(q);
  return out;
}

// ---------------------------------------------------------------------------
// Xapian.

std::unique_ptr<Xapian::Database>& xapian_db() {
  static std::unique_ptr<Xapian::Database> db;
  return db;
}

double build_xapian() {
  const auto& c = corpus();
  const auto path = work_dir() / "xapian";
  fs::remove_all(path);
  const auto t0 = Clock::now();
  {
    // The inner scope closes the writer before the clock is read, so both the commit and the
    // closing count as build time. Searches then use a separate read-only handle.
    Xapian::WritableDatabase db(path.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator gen;
    for (const auto& d : c.docs) {
      Xapian::Document doc;
      gen.set_document(doc);
      // index_text stores word positions along with the terms, which the phrase queries need.
      gen.index_text(d);
      db.add_document(doc);
    }
    db.commit();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  xapian_db() = std::make_unique<Xapian::Database>(path.string());
  return secs;
}

std::vector<uint64_t> xapian_search(const std::vector<std::string>& words, bool phrase) {
  Xapian::Enquire enquire(*xapian_db());
  // The first argument is k1 = 1.2 and the fourth b = 0.75, the values the three engines share.
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  // The words go in as finished terms with no query parser, so they must already have the
  // lower-case form that the index holds. OP_PHRASE asks for them side by side and in order.
  enquire.set_query(
      Xapian::Query(phrase ? Xapian::Query::OP_PHRASE : Xapian::Query::OP_OR, words.begin(), words.end()));
  auto m = enquire.get_mset(0, 10);
  std::vector<uint64_t> out;
  // Xapian numbers documents from 1 in the order they were added to the new database, so document
  // 1 is row 0 of the corpus.
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(uint64_t(*it) - 1);
  return out;
}

// ---------------------------------------------------------------------------

enum Engine { kEngine, kFts5, kXapian };

void ensure_built(Engine e) {
  if (e == kEngine && !engine_index()) build_engine("engine", std::nullopt);
  if (e == kFts5 && !fts5_db()) build_fts5();
  if (e == kXapian && !xapian_db()) build_xapian();
}

// Puts the same words into each engine's own query form. FTS5 reads words separated by spaces as a
// conjunction, so OR is written out for it, while a phrase goes in double quotes to both the
// engine and FTS5. Building the query string is part of the latency measured in BM_Query.
std::vector<uint64_t> run(Engine e, const std::vector<std::string>& words, bool phrase) {
  switch (e) {
    case kEngine:
      return engine_search(phrase ? "\"" + pv_bench::joined(words, " ", false) + "\""
                                  : pv_bench::joined(words, " ", false));
    case kFts5:
      return fts5_search(phrase ? "\"" + pv_bench::joined(words, " ", false) + "\""
                                : pv_bench::joined(words, " OR ", true));
    case kXapian:
      return xapian_search(words, phrase);
  }
  return {};
}

void BM_Build(benchmark::State& state) {
  const auto e = Engine(state.range(0));
  const bool one_shard = state.range(1) != 0;
  double secs = 0;
  for (auto _ : state) {
    if (e == kEngine)
      secs = build_engine(one_shard ? "engine-1" : "engine", one_shard ? std::optional<uint64_t>(1) : std::nullopt);
    if (e == kFts5) secs = build_fts5();
    if (e == kXapian) secs = build_xapian();
    // Reports the seconds measured inside the build function, which leaves out generating the
    // corpus, preparing batches and opening the finished index for searching.
    state.SetIterationTime(secs);
  }
  const auto& c = corpus();
  state.counters["MB/s"] = double(c.bytes) / 1e6 / secs;
  uint64_t size = 0;
  if (e == kEngine) size = dir_size(work_dir() / (one_shard ? "engine-1" : "engine"));
  // FTS5 keeps its index in a single file, together with the stored texts; the other two are
  // directories whose files are summed.
  if (e == kFts5) size = fs::file_size(work_dir() / "fts5.db");
  if (e == kXapian) size = dir_size(work_dir() / "xapian");
  state.counters["index_MB"] = double(size) / 1e6;
  state.counters["docs"] = double(c.docs.size());
}

void BM_Query(benchmark::State& state) {
  const auto e = Engine(state.range(0));
  const bool phrase = state.range(1) != 0;
  ensure_built(e);
  const auto& c = corpus();
  const auto& queries = phrase ? c.phrases : c.or_queries;
  // One untimed pass over the whole query set, so that the timed loop meets warm caches from its
  // first query.
  for (const auto& q : queries) run(e, q, phrase);  // warm caches
  std::vector<double> lat;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(run(e, queries[i % queries.size()], phrase));
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++i;
  }
  std::sort(lat.begin(), lat.end());
  // Picks samples from the sorted list without interpolation: of 1,000 latencies, p50 is the one
  // at index 500 and p99 the one at index 990.
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  double seconds = 0;
  for (double l : lat) seconds += l / 1e6;
  // Based on the sum of the single latencies, so the bookkeeping between queries does not lower
  // it. Two queries of 500 microseconds each give 1,000 QPS.
  state.counters["QPS"] = double(lat.size()) / seconds;
}

// The engine's first pass over the queries on a freshly loaded index: every
// posting list (and, for phrases, its positions) is read from the file
// once, where BM_Query only meets cached lists. The file's bytes stay in
// the page cache; the load itself is not timed.
void BM_ColdQuery(benchmark::State& state) {
  const bool phrase = state.range(0) != 0;
  ensure_built(kEngine);
  const auto& c = corpus();
  const auto& queries = phrase ? c.phrases : c.or_queries;
  double total = 0;
  for (auto _ : state) {
    // Gives up the old index before loading the next, so the two are not held at the same time and
    // the new one starts without the old one's loaded lists.
    engine_index().reset();
    engine_index() = wait(inv::index::InvertedIndex::load(engine_store())).value();
    const auto t0 = Clock::now();
    for (const auto& q : queries) benchmark::DoNotOptimize(run(kEngine, q, phrase));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    total += secs;
    state.SetIterationTime(secs);
  }
  // The mean over all passes: 5 passes over 1,000 queries taking 2 seconds together give 400
  // microseconds per query.
  state.counters["per_query_us"] = total * 1e6 / double(state.iterations() * queries.size());
}

// Share of the engine's top 10 that the peer also returns, over all queries.
void BM_Overlap(benchmark::State& state) {
  const auto peer = Engine(state.range(0));
  const bool phrase = state.range(1) != 0;
  ensure_built(kEngine);
  ensure_built(peer);
  const auto& c = corpus();
  const auto& queries = phrase ? c.phrases : c.or_queries;
  double shared = 0, total = 0;
  for (auto _ : state) {
    shared = total = 0;
    for (const auto& q : queries) {
      auto a = run(kEngine, q, phrase);
      auto b = run(peer, q, phrase);
      std::set<uint64_t> sb(b.begin(), b.end());
      for (auto r : a) shared += sb.count(r);
      // The divisor is the number of hits the engine returned, not a fixed 10. If one query shares
      // 8 of 10 hits and another 2 of 2, the overlap is 10 / 12, about 0.83. The order of the hits
      // plays no part.
      total += double(a.size());
    }
  }
  // With no engine hits at all there is nothing to miss, so the result is 1.0 and a division by
  // zero is avoided.
  state.counters["overlap"] = total ? shared / total : 1.0;
}

// Registered first, so in a full run the query benchmarks find the indexes already built. A single
// iteration is enough for a build this long, and the time is the one set by hand. The one_shard
// argument matters to the engine alone.
BENCHMARK(BM_Build)
    ->ArgNames({"engine", "one_shard"})
    ->Args({kEngine, 0})
    ->Args({kEngine, 1})
    ->Args({kFts5, 0})
    ->Args({kXapian, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Query)
    ->ArgNames({"engine", "phrase"})
    ->ArgsProduct({{kEngine, kFts5, kXapian}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// Five passes, each on a newly loaded index. Manual time keeps the loading out of the result.
BENCHMARK(BM_ColdQuery)
    ->ArgNames({"phrase"})
    ->Args({0})
    ->Args({1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overlap)
    ->ArgNames({"peer", "phrase"})
    ->ArgsProduct({{kFts5, kXapian}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
