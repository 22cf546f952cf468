// Compaction of many small fragments on the local store (an id, a text
// column and a 128-float vector; 100 fragments by default), with and
// without deleted rows (every tenth) and a B-tree index over the id, beside
// a plain rewrite of the same live rows: the same ordered scan written by
// the same fragment writer with the same settings, without row-id capture,
// address map, reservation, index rewrite or commit. Then cleanup of the
// versions the compaction left behind.
//
// Each case builds its dataset (not timed), runs the plain rewrite, then
// the compaction (the reported time), then the cleanup, once. Counters:
// rows_per_s (compaction, live rows), plain_rows_per_s, ratio (compaction
// over plain), cleanup_objects_per_s. PV_BENCH_ROWS sets the rows (default
// 1,000,000), PV_BENCH_FRAGMENTS the fragments (default 100).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/blob.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/dataset/write/fragments.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vd = vexil::dataset;
using pv::runtime::block_on;
using Clock = std::chrono::steady_clock;

// At 4 bytes a float the vector takes 512 bytes a row, which makes it by far the largest column:
// 512 MB for the default million rows.
constexpr int32_t kDim = 128;

// An unset variable gives the fallback. Text that is no number parses as 0 and is raised to 1, as
// are zero and negative values, so the division by the fragment count cannot be by zero.
int64_t env_or(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::max<int64_t>(1, std::atoll(v)) : fallback;
}
int64_t table_rows() { return env_or("PV_BENCH_ROWS", 1000000); }
int64_t fragment_count() { return env_or("PV_BENCH_FRAGMENTS", 100); }

const char* kWords[] = {"le",   "document", "présente", "une",  "analyse", "des",      "données", "régionales",
                        "pour", "l'année",  "écoulée",  "avec", "les",     "chiffres", "clés",    "marché"};

// Batches of one fragment each, made as the writer asks for them.
class Rows final : public col::RecordBatchReader {
 public:
  // The vector type is kept beside the schema because next() needs the same type again to build
  // each batch's list column.
  Rows(int64_t rows, int64_t per_batch) : rows_(rows), per_batch_(per_batch) {
    auto item = col::Field::make("item", col::DataType::float32(), true);
    vector_type_ = col::DataType::fixed_size_list(item, kDim);
    schema_ = col::Schema::make({col::Field::make("id", col::DataType::int64(), true),
                                 col::Field::make("text", col::DataType::utf8(), true),
                                 col::Field::make("vec", vector_type_, true)});
  }
  col::SchemaRef schema() const override { return schema_; }
  col::Result<std::optional<col::RecordBatch>> next() override {
    // An empty optional inside a successful result marks the end, which keeps it apart from an
    // error.
    if (next_ >= rows_) return std::optional<col::RecordBatch>();
    // The last batch may be shorter: 1,050 rows at 100 a batch give ten full batches and one of
    // 50.
    const int64_t n = std::min(per_batch_, rows_ - next_);
    // The seed depends only on the batch's first row, 17 for the first batch and 10,017 for the
    // second at 10,000 rows each. All four cases therefore hold the same data, whatever was read
    // before.
    std::mt19937_64 rng(uint64_t(next_) + 17);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<int64_t> ids(static_cast<size_t>(n));
    std::vector<std::string> text(static_cast<size_t>(n));
    std::vector<float> values(static_cast<size_t>(n) * kDim);
    for (int64_t r = 0; r < n; ++r) {
      // Ids run from 0 without gaps, which is what lets the delete predicate hit exactly one row
      // in each run of ten.
      ids[size_t(r)] = next_ + r;
      for (int w = 0; w < 6; ++w) {
        text[size_t(r)] += kWords[rng() % std::size(kWords)];
        text[size_t(r)] += ' ';
      }
      for (int d = 0; d < kDim; ++d) values[size_t(r) * kDim + size_t(d)] = u(rng);
    }
    // Moves on only after the ids are filled, since they count from the old position.
    next_ += n;
    auto items = col::Float32Array::from_values(std::move(values));
    // The list column has no buffers or nulls of its own. Row r is the child's floats from r * 128
    // up to (r + 1) * 128, so the child must hold exactly n * 128 values.
    auto vectors =
        col::make_array(col::ArrayData::try_new(vector_type_, n, std::nullopt, {}, {items->to_data()}).value());
    auto batch = col::RecordBatch::try_new(
        schema_, {col::Int64Array::from_values(ids), col::StringArray::from_values(text), vectors});
    if (!batch) return pv::Err(std::move(batch).error());
    return std::optional<col::RecordBatch>(std::move(batch).value());
  }

 private:
  int64_t rows_, per_batch_, next_ = 0;
  col::DataType vector_type_;
  col::SchemaRef schema_;
};

void fail(benchmark::State& state, const std::string& what, const vexil_core::Error& e) {
  state.SkipWithError((what + ": " + e.display()).c_str());
}

// Counts regular files at any depth; directories are left out.
size_t files_under(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// The live rows of every fragment, scanned in order and written as
// compaction writes them; the files stay unreferenced.
vexil_core::Result<uint64_t> plain_rewrite(const vd::Dataset& ds, const vd::optimize::CompactionConfig& config) {
  auto scan = vd::scanner::scan(ds);
  scan.set_fragments(ds.fragments());
  // Keeps the rows in fragment order, as the comparison is with an ordered compaction scan.
  scan.set_ordered(true);
  auto planned = block_on(scan.try_into_stream());
  if (!planned) return pv::Err(std::move(planned).error());
  vd::write::DatasetWriteParams params;
  // The limits come from the compaction's own config, so both sides cut files and groups at the
  // same row counts.
  params.max_file_rows = config.fragment_row_target;
  params.max_group_rows = config.rows_per_group;
  params.mode = vd::write::WriteMode::Append;
  auto schema = vexil_core::datatypes::schema::schema_try_copy(ds.schema());
  // The fragments returned here are never committed, so the dataset's version stays as it was and
  // the compaction that follows starts from the same input.
  auto written =
      block_on(vd::write::write_fragments_internal(ds.manifest_ptr(), ds.object_store(), ds.base(), std::move(schema),
                                                   vd::blob::from_query_stream(std::move(planned).value()), params));
  if (!written) return pv::Err(std::move(written).error());
  uint64_t rows = 0;
  // A fragment without a row count adds 0, which makes the caller's check against the live rows
  // fail instead of passing unnoticed.
  for (const auto& f : written.value().main.fragments) rows += f.physical_rows.value_or(0);
  return rows;
}

void BM_CompactSmallFragments(benchmark::State& state) {
  const bool with_index = state.range(0) != 0;
  const bool with_deletions = state.range(1) != 0;
  vexil::index::install_index_hooks();
  const fs::path dir = fs::temp_directory_path() / ("vexil-compaction-bench-" + std::to_string(std::random_device{}()));
  const std::string uri = (dir / "ds.vexil").string();
  const int64_t rows = table_rows();
  // The defaults give 1,000,000 / 100 = 10,000 rows. The row count should be a multiple of the
  // fragment count: 1,050 rows in 100 fragments round down to 10 rows each, which makes 105
  // fragments, and the check after the compaction then ends the case.
  const int64_t per_fragment = std::max<int64_t>(1, rows / fragment_count());

  vd::write::DatasetWriteParams p;
  // The file limit equals the reader's batch size, so each batch fills one file and becomes one
  // fragment.
  p.max_file_rows = uint64_t(per_fragment);
  auto made = block_on(vd::write::write_dataset(uri, p, std::make_unique<Rows>(rows, per_fragment)));
  if (!made) return fail(state, "write", made.error());
  vd::Dataset ds = std::move(made).value();
  if (with_deletions) {
    // Removes ids 3, 13, 23 and so on, so every fragment of at least ten rows carries deletions.
    auto st = block_on(vd::delete_rows(ds, "id % 10 = 3"));
    if (!st) return fail(state, "delete", st.error());
  }
  if (with_index) {
    auto st = block_on(vexil::index::create_index(ds, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false));
    if (!st) return fail(state, "index", st.error());
  }
  // Loads the dataset afresh, so the timed steps start from what is stored and not from the handle
  // that the delete and the index build went through.
  auto opened = block_on(vd::DatasetBuilder::from_uri(uri).load());
  if (!opened) return fail(state, "open", opened.error());
  ds = std::move(opened).value();
  // With the defaults this is 1,000,000 rows, or 900,000 after the deletes. The rates are all
  // based on it.
  const auto live = block_on(vd::count_rows_unfiltered(std::make_shared<const vd::Dataset>(ds)));
  if (!live) return fail(state, "count", live.error());

  vd::optimize::CompactionConfig config;
  // A target as large as the whole table makes every small fragment fall short of it and so a
  // candidate for merging.
  config.fragment_row_target = uint64_t(rows);
  double compact_s = 0, plain_s = 0, cleanup_s = 0;
  size_t removed_objects = 0;
  for (auto _ : state) {
    // The plain rewrite goes first because the compaction replaces the fragments it reads.
    auto t0 = Clock::now();
    auto plain = plain_rewrite(ds, config);
    plain_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!plain) return fail(state, "plain rewrite", plain.error());
    // The two times compare only if both sides handled the same rows, for example with the deleted
    // ones skipped.
    if (plain.value() != live.value()) {
      state.SkipWithError("the plain rewrite wrote another number of rows");
      return;
    }

    t0 = Clock::now();
    auto stats = block_on(vd::optimize::compact_dataset(ds, config, std::nullopt));
    compact_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!stats) return fail(state, "compaction", stats.error());
    // Only the compaction enters the benchmark's own time. The rewrite and the cleanup appear
    // through the counters.
    state.SetIterationTime(compact_s);
    if (stats.value().fragments_dropped != uint64_t(fragment_count())) {
      state.SkipWithError("the compaction left fragments out");
      return;
    }

    // Taken after the compaction, so its new files are in the count and the difference below shows
    // what the cleanup alone changed.
    const size_t before = files_under(dir);
    t0 = Clock::now();
    // The zero age lets versions replaced a moment ago qualify without a wait.
    auto cleaned = block_on(vd::prune_old_versions(ds, vd::cleanup::MaxAge{0, 0}, true));
    cleanup_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!cleaned) return fail(state, "cleanup", cleaned.error());
    removed_objects = before - files_under(dir);
  }
  state.counters["rows"] = double(live.value());
  state.counters["rows_per_s"] = double(live.value()) / compact_s;
  state.counters["plain_rows_per_s"] = double(live.value()) / plain_s;
  // The row count cancels out of the two rates, leaving the times reversed: 2 s for the rewrite
  // and 4 s for the compaction give 0.5, half the plain speed.
  state.counters["ratio"] = plain_s / compact_s;
  state.counters["cleanup_objects"] = double(removed_objects);
  state.counters["cleanup_objects_per_s"] = double(removed_objects) / cleanup_s;
  fs::remove_all(dir);
}

// One iteration per case, because a compaction uses up its input: a second pass would find the
// fragments already merged. The dataset is built outside the loop.
BENCHMARK(BM_CompactSmallFragments)
    ->ArgNames({"btree", "deleted"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
