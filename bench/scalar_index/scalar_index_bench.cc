// 10 million rows (SCALAR_BENCH_ROWS to change it) written to local disk in
// second-format data files: an Int64 column of uniform values and a Utf8 column
// of 1,000 distinct values. B-tree indexes on both and a bitmap index on the
// Utf8 column answer an equality, a 0.1 % range and a 10-value IN list;
// the baseline reads the whole column and filters it with the query
// engine's predicate evaluation. One thread, one run each.
//
// Reported beside the times: training rows per second (the B-tree from rows
// already sorted, as the ordered scan of a dataset hands them), the rows matched, the
// take of the matched rows' values, and (BM_*Range/selectivity) the range
// searches from 0.01 % to 20 % of the rows that locate the break-even point
// against the full read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/compute.h"
#include "pv/query/physical_expr.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_io/object_store.h"

namespace {

namespace col = pv::columnar;
namespace q = pv::query;
namespace fs = std::filesystem;
namespace mask = vexil_core::utils::mask;
using namespace vexil_index::scalar;

// Runs a task to completion on the calling thread. The benchmark loops reach the asynchronous
// store and index calls through it, so each timed iteration includes the whole wait.
template <class T>
T wait(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

// At the default 10,000,000 rows, each label lands on about 10,000 rows.
constexpr int64_t kDistinct = 1000;
// Rows per appended batch, and the step at which sample values are kept. The B-tree trainers get
// their own literal 4096, so changing this constant does not change what they are passed.
constexpr int64_t kPage = 4096;

// Values below 10,000 are raised to 10,000. Text that does not start with a number parses as 0 and
// ends up there too.
int64_t rows() {
  const char* e = std::getenv("SCALAR_BENCH_ROWS");
  return e ? std::max<int64_t>(10000, std::atoll(e)) : 10'000'000;
}

// Both 7919 and 100003 are prime, so each k below kDistinct gets its own number, and the labels do
// not sort in the order of k: k = 1 gives label_7919, k = 13 gives label_2944 (102947 - 100003).
std::string label(int64_t k) { return "label_" + std::to_string(k * 7919 % 100003); }

// State shared by the benchmarks: the column files, the loaded indexes and the training rates.
// bench() fills it once; after that the benchmarks only read it.
struct Bench {
  fs::path dir;
  vexil_io::ObjectStore os;
  IndexFileStoreRef data;  // the column files
  std::shared_ptr<const btree::BTreeIndex> int_btree, str_btree;
  std::shared_ptr<const bitmap::BitmapIndex> str_bitmap;
  int64_t n = 0;
  int64_t int_max = 0;
  std::vector<int64_t> sample_ints;  // values present in the column
  double int_train_rows_per_s = 0, str_train_rows_per_s = 0, bitmap_train_rows_per_s = 0;

  // Second-format data files (SCALAR_BENCH_STORE=ipc: the IPC segment files).
  IndexFileStoreRef store(const std::string& sub) {
    // The same `sub` leads to the same directory on each call, which is how an index trained
    // through one store object is loaded through another. `dir` and `os` must be set first.
    auto path = pv::objectstore::Path::from_absolute_path(dir / sub).value();
    const char* kind = std::getenv("SCALAR_BENCH_STORE");
    if (kind && std::string(kind) == "ipc") return ipc_index_store_new(os, path);
    return vexil_format::index_store_new(os, path, vexil_core::cache::metadata_cache_new(64 << 20));
  }
};

// Builds the data and the indexes on the first call and returns the same object afterwards. The
// object is never deleted, so its directory path is still valid when the exit handler needs it.
Bench& bench() {
  static Bench* b = [] {
    auto* b = new Bench;
    b->n = rows();
    b->int_max = b->n * 10;
    b->dir = fs::temp_directory_path() / ("vexil-scalar-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(b->dir);
    b->os = vexil_io::object_store::new_local_object_store();
    b->data = b->store("data");
    // The fixed seed makes runs with the same row count use the same data. Each row draws its
    // integer first and its label second; changing that order, or adding a draw, changes the
    // values.
    std::mt19937_64 rng(42);
    std::vector<col::RecordBatch> batches;
    // Column positions matter below: 0 is the integer, 1 the string, 2 the row id. The file
    // schemas and `feed` pick columns by these numbers.
    auto schema =
        col::Schema::make({col::Field::make("i", col::DataType::int64()), col::Field::make("s", col::DataType::utf8()),
                           col::Field::make("_rowid", col::DataType::uint64())});
    // One file per column, as a column of a data file is read on its own.
    auto int_schema = col::Schema::make({schema->field_ref(0), schema->field_ref(2)});
    auto str_schema = col::Schema::make({schema->field_ref(1), schema->field_ref(2)});
    auto int_writer = wait(b->data->create_file("i.vexil", int_schema)).value();
    auto str_writer = wait(b->data->create_file("s.vexil", str_schema)).value();
    for (int64_t start = 0; start < b->n; start += kPage) {
      // The last page may be short: 10,000,000 rows make 2,441 full pages and one of 1,664 rows.
      const int64_t len = std::min(kPage, b->n - start);
      std::vector<int64_t> iv(static_cast<size_t>(len));
      std::vector<std::string> sv(static_cast<size_t>(len));
      std::vector<uint64_t> ids(static_cast<size_t>(len));
      for (int64_t j = 0; j < len; ++j) {
        // Values are spread over ten times as many integers as there are rows, so a range covering
        // some fraction of the integers matches about that fraction of the rows.
        iv[size_t(j)] = int64_t(rng() % uint64_t(b->int_max));
        sv[size_t(j)] = label(int64_t(rng() % kDistinct));
        // The row id equals the row's position in both column files: row 5 of the second page is
        // 4101. take() depends on this when it reads by id.
        ids[size_t(j)] = uint64_t(start + j);
      }
      // Keeps the first integer of each page until 64 are held; at the default size they come from
      // the first 262,144 rows.
      if (b->sample_ints.size() < 64) b->sample_ints.push_back(iv[0]);
      auto batch =
          col::RecordBatch::try_new(schema, {col::Int64Array::from_values(iv), col::StringArray::from_values(sv),
                                             col::UInt64Array::from_values(ids)})
              .value();
      (void)wait(
          int_writer->append_batch(col::RecordBatch::try_new(int_schema, {batch.column(0), batch.column(2)}).value()))
          .value();
      (void)wait(
          str_writer->append_batch(col::RecordBatch::try_new(str_schema, {batch.column(1), batch.column(2)}).value()))
          .value();
      // Moved only after both appends have read its columns. The batches stay in memory because
      // the training feeds are cut from them.
      batches.push_back(std::move(batch));
    }
    (void)wait(int_writer->close());
    (void)wait(str_writer->close());
    // The pairs of a column, sorted by value (nulls first) outside the timed
    // training when `sorted`, as the dataset's ordered scan delivers them.
    auto feed = [&](size_t c, bool sorted) {
      // Cuts each batch down to the value column `c` and the row id, the two-column shape that
      // both kinds of training receive.
      std::vector<col::RecordBatch> pairs;
      auto ps = col::Schema::make({schema->field_ref(c), schema->field_ref(2)});
      for (const auto& x : batches) pairs.push_back(col::RecordBatch::try_new(ps, {x.column(c), x.column(2)}).value());
      if (!sorted) return batches_training_feed(ps, std::move(pairs));
      // Sorting needs all rows at once, so the pairs are joined into one batch, and the row ids
      // are reordered together with their values.
      auto all = col::concat_batches(ps, pairs).value();
      auto idx = col::lexsort_to_indices({{all.column(0), col::SortOptions{false, true}}}).value();
      return batches_training_feed(ps, {col::take_record_batch(all, *idx).value()}, true);
    };
    // Runs `f` exactly once and returns rows per second: 10,000,000 rows in 4 s give 2,500,000.
    // The single call is what lets the training lambdas move their feed away.
    auto timed = [&](auto&& f) {
      auto t0 = std::chrono::steady_clock::now();
      f();
      return double(b->n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Both sorted feeds are finished here, before a timer starts, so the B-tree rates leave out
    // the sort.
    auto int_feed = feed(0, true);
    auto str_feed = feed(1, true);
    b->int_train_rows_per_s = timed([&] {
      (void)wait(btree::train_btree_index(std::move(int_feed), flat::flat_index_metadata_new(col::DataType::int64()),
                                          b->store("bt_i"), 4096))
          .value();
    });
    b->str_train_rows_per_s = timed([&] {
      (void)wait(btree::train_btree_index(std::move(str_feed), flat::flat_index_metadata_new(col::DataType::utf8()),
                                          b->store("bt_s"), 4096))
          .value();
    });
    // The feed is made inside the timed lambda, so cutting the batches into pairs counts towards
    // this rate. The rows go in unsorted.
    b->bitmap_train_rows_per_s =
        timed([&] { (void)wait(bitmap::build_bitmap_index(feed(1, false), b->store("bm_s"))).value(); });
    // Each load goes through a new store object, with a metadata cache separate from the one used
    // in training.
    b->int_btree = wait(btree::load_btree_index(b->store("bt_i"))).value();
    b->str_btree = wait(btree::load_btree_index(b->store("bt_s"))).value();
    b->str_bitmap = wait(bitmap::load_bitmap_index(b->store("bm_s"))).value();
    // The handler must be a plain function pointer and cannot capture `b`, so it finds the
    // directory through bench(), which by then returns the finished object.
    std::atexit([] { fs::remove_all(bench().dir); });
    return b;
  }();
  return *b;
}

// The queries, as index queries and as filters over the column.
struct Query {
  // Must express the same predicate as `filter`; otherwise the rows_matched of a scan and of an
  // index search cannot be compared.
  ScalarQueryRef index_query;
  q::ExprRef filter;
  // Selects the file that scan() and take() open, so it has to agree with the column named in
  // `filter`.
  size_t column;  // 0: Int64, 1: Utf8
};

Query int_eq() {
  int64_t v = bench().sample_ints[3];
  return {SargableQuery::equals_value(ScalarValue::int64(v)),
          q::binary(q::col("i"), q::Operator::Eq, q::lit(ScalarValue::int64(v))), 0};
}

// Half-open range starting a third of the way into the values. With the default rows and 0.001 it
// runs from 33,333,333 up to but not including 33,433,333, about 10,000 rows. Even at 0.2 the end
// stays below int_max.
Query int_range(double fraction) {
  const int64_t lo = bench().int_max / 3;
  const int64_t hi = lo + int64_t(double(bench().int_max) * fraction);
  return {SargableQuery::range(Included{ScalarValue::int64(lo)}, Excluded{ScalarValue::int64(hi)}),
          q::and_(q::binary(q::col("i"), q::Operator::GtEq, q::lit(ScalarValue::int64(lo))),
                  q::binary(q::col("i"), q::Operator::Lt, q::lit(ScalarValue::int64(hi)))),
          0};
}

Query int_in() {
  std::vector<ScalarValue> vs;
  std::vector<q::ExprRef> items;
  for (int k = 0; k < 10; ++k) {
    vs.push_back(ScalarValue::int64(bench().sample_ints[size_t(k) * 5]));
    items.push_back(q::lit(vs.back()));
  }
  return {SargableQuery::is_in(vs), q::in_list(q::col("i"), items), 0};
}

Query str_eq() {
  // label(17) is label_34620, from 134623 - 100003.
  auto v = ScalarValue::utf8(label(17));
  return {SargableQuery::equals_value(v), q::binary(q::col("s"), q::Operator::Eq, q::lit(v)), 1};
}

Query str_in() {
  std::vector<ScalarValue> vs;
  std::vector<q::ExprRef> items;
  for (int k = 0; k < 10; ++k) {
    // k * 31 reaches at most 279, below kDistinct, so each probe is a label the generator can
    // produce. Together the ten cover about 1 % of the rows.
    vs.push_back(ScalarValue::utf8(label(k * 31)));
    items.push_back(q::lit(vs.back()));
  }
  return {SargableQuery::is_in(vs), q::in_list(q::col("s"), items), 1};
}

// One "label_…" prefix range: about 0.1 % of the distinct values.
Query str_range() {
  // In string order this half-open range holds exactly the strings that begin with "label_500",
  // such as label_5003 or label_50042.
  auto lo = ScalarValue::utf8("label_500"), hi = ScalarValue::utf8("label_501");
  return {SargableQuery::range(Included{lo}, Excluded{hi}),
          q::and_(q::binary(q::col("s"), q::Operator::GtEq, q::lit(lo)),
                  q::binary(q::col("s"), q::Operator::Lt, q::lit(hi))),
          1};
}

// Full read of the column and the engine's filter: the matching row ids.
std::vector<uint64_t> scan(const Query& query) {
  auto& b = bench();
  const std::string name = query.column == 0 ? "i" : "s";
  auto reader = wait(b.data->open_file(name + ".vexil")).value();
  // No column list is given, so the batch holds both columns of the file: the value at 0 and the
  // row id at 1, which the filter step below keeps.
  auto batch = wait(reader->read_rows(0, reader->row_count(), std::nullopt)).value();
  auto phys = q::create_physical_expr(*query.filter, *batch.schema()).value();
  // The result is expanded to one boolean per row, as the filter needs a mask as long as the
  // batch.
  auto m = phys->evaluate(batch).value().into_array(batch.num_rows()).value();
  auto kept = col::filter(*batch.column(1), static_cast<const col::BooleanArray&>(*m)).value();
  auto ids = col::as_primitive<col::UInt64Type>(*kept)->values();
  // Copies the ids out, because the array that owns them ends with this function.
  return {ids.begin(), ids.end()};
}

// The values of the matched rows, read back one range per row run.
int64_t take(const RowIdTreeMap& rows, size_t column) {
  auto& b = bench();
  const std::string name = column == 0 ? "i" : "s";
  auto reader = wait(b.data->open_file(name + ".vexil")).value();
  int64_t got = 0;
  const auto ids = mask::row_id_tree_map_row_ids(rows).value_or(std::vector<uint64_t>{});
  for (uint64_t r : ids) {
    // Reads a single row, r up to but not including r + 1, and only the value column, so 10,000
    // matches mean 10,000 reads.
    auto one = wait(reader->read_rows(r, r + 1, std::vector<std::string>{name}));
    if (!one) {
      // There is no benchmark state here to mark as failed, so the error is printed before the
      // process ends.
      std::fprintf(stderr, "take of row %llu: %s\n", (unsigned long long)r, one.error().display().c_str());
      std::abort();
    }
    got += one.value().num_rows();
  }
  return got;
}

// The training rates were measured once during setup, so every benchmark that reports shows the
// same three figures beside its own match count.
void report(benchmark::State& state, uint64_t matched) {
  state.counters["rows_matched"] = double(matched);
  state.counters["rows_total"] = double(bench().n);
  state.counters["int_btree_train_rows_per_s"] = bench().int_train_rows_per_s;
  state.counters["str_btree_train_rows_per_s"] = bench().str_train_rows_per_s;
  state.counters["str_bitmap_train_rows_per_s"] = bench().bitmap_train_rows_per_s;
}

// The query is built by the caller before the loop. Opening the file, reading it and filtering are
// repeated, and timed, in each iteration.
void run_scan(benchmark::State& state, const Query& query) {
  size_t matched = 0;
  for (auto _ : state) {
    auto ids = scan(query);
    matched = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  report(state, matched);
}

void run_index(benchmark::State& state, const ScalarIndexInterface& index, const Query& query, bool with_take) {
  uint64_t matched = 0;
  for (auto _ : state) {
    auto found = wait(index.search(query.index_query));
    if (!found) {
      // Returning at once leaves the timed loop and also skips report(), so a failed search shows
      // the error without counters.
      state.SkipWithError(found.error().display().c_str());
      return;
    }
    auto rows = std::move(found).value();
    matched = mask::row_id_tree_map_len(rows).value_or(0);
    // With the take, the time covers the search plus reading the matched values back; without it,
    // the search alone.
    if (with_take) benchmark::DoNotOptimize(take(rows, query.column));
  }
  report(state, matched);
}

// int_eq() is evaluated before run_scan enters its loop, so when this benchmark runs first, the
// setup in bench() stays outside the timing.
void BM_Scan_IntEq(benchmark::State& s) { run_scan(s, int_eq()); }
void BM_BTree_IntEq_WithTake(benchmark::State& s) { run_index(s, *bench().int_btree, int_eq(), true); }
void BM_Scan_IntRange(benchmark::State& s) { run_scan(s, int_range(0.001)); }
void BM_BTree_IntRange(benchmark::State& s) { run_index(s, *bench().int_btree, int_range(0.001), false); }
// Same search as BM_BTree_IntRange; the difference between the two times is the cost of reading
// the values.
void BM_BTree_IntRange_Take(benchmark::State& s) { run_index(s, *bench().int_btree, int_range(0.001), true); }
void BM_Scan_IntIn(benchmark::State& s) { run_scan(s, int_in()); }
void BM_BTree_IntIn(benchmark::State& s) { run_index(s, *bench().int_btree, int_in(), false); }
void BM_Scan_StrEq(benchmark::State& s) { run_scan(s, str_eq()); }
void BM_BTree_StrEq(benchmark::State& s) { run_index(s, *bench().str_btree, str_eq(), false); }
void BM_Bitmap_StrEq(benchmark::State& s) { run_index(s, *bench().str_bitmap, str_eq(), false); }
void BM_Scan_StrRange(benchmark::State& s) { run_scan(s, str_range()); }
void BM_BTree_StrRange(benchmark::State& s) { run_index(s, *bench().str_btree, str_range(), false); }
void BM_Bitmap_StrRange(benchmark::State& s) { run_index(s, *bench().str_bitmap, str_range(), false); }
void BM_Scan_StrIn(benchmark::State& s) { run_scan(s, str_in()); }
void BM_BTree_StrIn(benchmark::State& s) { run_index(s, *bench().str_btree, str_in(), false); }
void BM_Bitmap_StrIn(benchmark::State& s) { run_index(s, *bench().str_bitmap, str_in(), false); }

// Selectivity in hundredths of a percent.
void BM_Scan_IntRangeSelectivity(benchmark::State& s) { run_scan(s, int_range(double(s.range(0)) / 10000.0)); }
// The argument divided by 10000 is the fraction: 1 gives 0.0001 (0.01 %), 2000 gives 0.2 (20 %).
void BM_BTree_IntRangeSelectivity(benchmark::State& s) {
  run_index(s, *bench().int_btree, int_range(double(s.range(0)) / 10000.0), false);
}

// A fixed count of 3 keeps the library from choosing its own number of iterations. The expansion
// ends in a pointer to the registered benchmark, so calls such as ->Arg can follow.
#define ONE_RUN(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->Iterations(3)
ONE_RUN(BM_Scan_IntEq);
ONE_RUN(BM_BTree_IntEq_WithTake);
// The same query repeated: the index files' metadata comes from the store's
// cache after the first search.
BENCHMARK(BM_BTree_IntEq_WithTake)
    ->Name("BM_BTree_IntEq_WithTake_Repeated")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
ONE_RUN(BM_Scan_IntRange);
ONE_RUN(BM_BTree_IntRange);
ONE_RUN(BM_BTree_IntRange_Take);
ONE_RUN(BM_Scan_IntIn);
ONE_RUN(BM_BTree_IntIn);
ONE_RUN(BM_Scan_StrEq);
ONE_RUN(BM_BTree_StrEq);
ONE_RUN(BM_Bitmap_StrEq);
ONE_RUN(BM_Scan_StrRange);
ONE_RUN(BM_BTree_StrRange);
ONE_RUN(BM_Bitmap_StrRange);
ONE_RUN(BM_Scan_StrIn);
ONE_RUN(BM_BTree_StrIn);
ONE_RUN(BM_Bitmap_StrIn);
// Keep these arguments the same as in the B-tree line below, since the break-even point is read by
// comparing equal selectivities. At the default size they match from about 1,000 to about
// 2,000,000 rows.
ONE_RUN(BM_Scan_IntRangeSelectivity)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);
ONE_RUN(BM_BTree_IntRangeSelectivity)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);

}  // namespace
