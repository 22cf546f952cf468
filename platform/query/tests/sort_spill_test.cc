// Sorting under a small memory pool: spill files, merging of sorted runs,
// and the sort-preserving merge node.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/columnar.h"
#include "pv/query/merge.h"
#include "pv/query/nodes.h"
#include "pv/query/spill.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
namespace fs = std::filesystem;
using runtime::block_on;

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp() writes the name it chose over the trailing X characters, so it needs a mutable
    // buffer. The result points into templ and is copied into path_ before templ goes away.
    std::string templ = (fs::temp_directory_path() / "pv-sort-test-XXXXXX").string();
    path_ = fs::path(::mkdtemp(templ.data()));
  }
  // Locals are destroyed in reverse order, so streams, pools and disk managers declared after the
  // directory are gone by the time it is removed.
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts files and directories at any depth but not dir itself, so 0 means that nothing at all is
// left inside.
size_t entries(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// The row form of the test data: batches for the sort and the expected order are both derived from
// it. Ids are unique, so comparing ids in sequence also checks the order among rows with equal
// keys.
struct Row {
  int64_t id;
  std::optional<int32_t> k;
  std::optional<double> f;
  std::string s;
};

// id has to stay first and non-null: ids_of() reads column 0 as Int64 values without looking at
// nulls.
SchemaRef rows_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("k", cl::DataType::int32()), cl::Field::make("f", cl::DataType::float64()),
                           cl::Field::make("s", cl::DataType::utf8())});
}

// `n` rows with unique ids, a small key with many ties and nulls, a float
// with nulls, and a string of some 30 bytes, in batches of `batch_rows`.
std::vector<Row> make_rows(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937 for a seed, and reducing it by remainder avoids the
  // distribution classes, whose results may differ between libraries. A null takes one draw less
  // than a value, so changing any draw alters all rows after it.
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Row r;
    r.id = int64_t(i);
    // k is null in about one row of ten, otherwise one of fifty values from -25 to 24. The cast to
    // a signed type comes before the subtraction, which would otherwise wrap around in unsigned
    // arithmetic.
    if (rng() % 10 != 0) r.k = int32_t(rng() % 50) - 25;
    // Multiples of 1/8 from -125 to 124.875 are exact in binary. Neither NaN nor negative zero
    // occurs, so plain comparison is enough in reference_order().
    if (rng() % 7 != 0) r.f = double(int32_t(rng() % 2000) - 1000) / 8.0;
    r.s = "row-" + std::to_string(rng() % 100000) + "-padding-padding";
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<RecordBatch> to_batches(const std::vector<Row>& rows, size_t batch_rows) {
  std::vector<RecordBatch> out;
  // The last batch takes what is left: 300 rows cut by 37 give eight full batches and one of 4
  // rows. No rows give no batches.
  for (size_t at = 0; at < rows.size(); at += batch_rows) {
    std::vector<int64_t> ids;
    std::vector<std::optional<int32_t>> ks;
    std::vector<std::optional<double>> fs_;
    std::vector<std::optional<std::string>> ss;
    for (size_t i = at; i < std::min(rows.size(), at + batch_rows); ++i) {
      ids.push_back(rows[i].id);
      ks.push_back(rows[i].k);
      fs_.push_back(rows[i].f);
      ss.push_back(rows[i].s);
    }
    out.push_back(
        cl::RecordBatch::try_new(rows_schema(), {cl::Int64Array::from_values(std::move(ids)), cl::Int32Array::from(ks),
                                                 cl::Float64Array::from(fs_), cl::StringArray::from(ss)})
            .value());
  }
  return out;
}

// The cast is unchecked, so this suits only batches whose first column is Int64.
std::vector<int64_t> ids_of(const std::vector<RecordBatch>& batches) {
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    const auto& col = static_cast<const cl::Int64Array&>(*b.column(0));
    for (int64_t i = 0; i < b.num_rows(); ++i) ids.push_back(col.value(i));
  }
  return ids;
}

struct Key {
  std::string column;  // "k", "f" or "s"
  cl::SortOptions options;
};

// The expected order, computed on the rows themselves.
std::vector<int64_t> reference_order(std::vector<Row> rows, const std::vector<Key>& keys, std::optional<size_t> fetch) {
  // Nulls are placed by nulls_first alone, before descending is considered. With a null and b set,
  // nulls_first gives -1 and puts a ahead; without it the result is 1. Only the order of two
  // values is reversed for a descending key.
  auto cmp_opt = [](const auto& a, const auto& b, const cl::SortOptions& o) {
    if (!a || !b) {
      if (!a && !b) return 0;
      return (!a) == o.nulls_first ? -1 : 1;
    }
    int c = *a < *b ? -1 : (*b < *a ? 1 : 0);
    return o.descending ? -c : c;
  };
  // A stable sort leaves rows with equal keys in input order, and the tests compare exact ids, so
  // the sorts under test must keep ties in that order too. A key on a column other than k, f or s
  // leaves c at 0 and has no influence; the tests that sort by id write their expected ids out.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    for (const auto& k : keys) {
      int c = 0;
      if (k.column == "k") c = cmp_opt(a.k, b.k, k.options);
      if (k.column == "f") c = cmp_opt(a.f, b.f, k.options);
      if (k.column == "s") c = cmp_opt(std::optional(a.s), std::optional(b.s), k.options);
      if (c) return c < 0;
    }
    return false;
  });
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // A fetch beyond the number of rows changes nothing.
  if (fetch && *fetch < ids.size()) ids.resize(*fetch);
  return ids;
}

std::vector<PhysicalSortExpr> sort_exprs(const std::vector<Key>& keys, const cl::Schema& schema) {
  std::vector<PhysicalSortExpr> out;
  for (const auto& k : keys) out.push_back({create_physical_expr(*col(k.column), schema).value(), k.options});
  return out;
}

// batch_size bounds the rows of an output batch. The pool and the disk manager travel in the
// runtime environment, and tests that keep a handle on them can look at reservations and files
// after the run. Callers whose plans do not spill pass no disk manager.
TaskContextRef context(size_t batch_size, std::shared_ptr<MemoryPool> pool, std::shared_ptr<DiskManager> disks) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = std::move(pool);
  env->disk_manager = std::move(disks);
  return TaskContext::from_session(SessionContext(SessionConfig{batch_size, 1}, env));
}

// The first value is descending, the second nulls_first, so the place of nulls is chosen
// independently of the direction.
constexpr cl::SortOptions kAscFirst{false, true};
constexpr cl::SortOptions kAscLast{false, false};
constexpr cl::SortOptions kDescFirst{true, true};
constexpr cl::SortOptions kDescLast{true, false};

TEST(SortSpill, MatchesTheOrderOfAnInMemorySortWithBoundedMemory) {
  // About 3 MB of rows in two partitions against pools of 256 KiB and
  // less: the sort has to spill, and with the smallest pool it makes more
  // runs than one merge takes at once.
  const auto rows = make_rows(60000, 7);
  const auto batches = to_batches(rows, 500);
  // Of the 120 batches the first partition gets 70 and the second 50. Read one after the other
  // they give rows in the order made, which is the order reference_order() uses for ties.
  std::vector<std::vector<RecordBatch>> parts{{batches.begin(), batches.begin() + 70},
                                              {batches.begin() + 70, batches.end()}};
  auto scan = MemoryExec::try_new(parts, rows_schema()).value();

  struct Case {
    std::string name;
    std::vector<Key> keys;
    std::optional<size_t> fetch;
    size_t pool_bytes;
  } cases[] = {
      {"one key, nulls first", {{"k", kAscFirst}}, std::nullopt, 256 << 10},
      {"descending, nulls last", {{"f", kDescLast}}, std::nullopt, 256 << 10},
      {"two keys", {{"k", kDescFirst}, {"f", kAscLast}}, std::nullopt, 256 << 10},
      {"string then float, many runs", {{"s", kAscFirst}, {"f", kDescFirst}}, std::nullopt, 48 << 10},
      {"fetch across runs", {{"f", kAscLast}, {"k", kAscFirst}}, 10000, 256 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, disk manager and pool, so counts and leftovers of one case
    // cannot show up in the next.
    ScratchDir dir;
    auto disks = DiskManager::in_directory(dir.path());
    auto pool = fair_spill_pool(c.pool_bytes);
    // The concrete type is kept, not a plain plan reference, because the spill counters are read
    // from the node after the run.
    auto sort = std::make_shared<const SortExec>(sort_exprs(c.keys, *rows_schema()), scan, c.fetch);
    auto stream = run_plan_stream(sort, context(4096, pool, disks));
    ASSERT_TRUE(stream.has_value());
    auto out = block_on(collect(std::move(stream.value())));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(ids_of(*out), reference_order(rows, c.keys, c.fetch));
    for (const auto& b : *out) {
      EXPECT_LE(b.num_rows(), 4096);
      EXPECT_EQ(b.schema(), sort->schema());
    }
    // Without these checks a sort that stayed in memory would pass the comparison of rows and the
    // spilling path would go untested.
    EXPECT_GT(sort->spill_count(), 0u);
    EXPECT_GT(sort->spilled_bytes(), 0u);
    EXPECT_GE(disks->files_created(), sort->spill_count());
    // Every spill file is gone once the output has been read; the pool is
    // back to empty.
    ASSERT_TRUE(disks->directory().has_value());
    EXPECT_EQ(entries(*disks->directory()), 0u);
    // A reservation still held here would mean that some part of the sort or merge did not give
    // its memory back at the end of the stream.
    EXPECT_EQ(pool->reserved(), 0u);
  }
}

TEST(SortSpill, InMemoryWhenThePoolSuffices) {
  const auto rows = make_rows(5000, 3);
  auto scan = MemoryExec::try_new({to_batches(rows, 500)}, rows_schema()).value();
  ScratchDir dir;
  auto disks = DiskManager::in_directory(dir.path());
  auto pool = unbounded_memory_pool();
  std::vector<Key> keys{{"f", kAscFirst}};
  auto sort = std::make_shared<const SortExec>(sort_exprs(keys, *rows_schema()), scan);
  auto stream = run_plan_stream(sort, context(1000, pool, disks)).value();
  // One batch of at most 1000 rows is pulled by itself, so that the pool can be inspected while
  // most of the 5000 rows are still to come. next() gives an empty optional at the end of the
  // stream and otherwise a batch or an error, hence the two checks.
  auto first = block_on(stream->next());
  ASSERT_TRUE(first && first->has_value());
  // The rows are held in the pool while output remains.
  EXPECT_GT(pool->reserved(), 5000u * 8);
  auto rest = block_on(collect(std::move(stream)));
  ASSERT_TRUE(rest.has_value());
  // The batch read earlier goes back in front, so that the comparison covers the whole output.
  rest->insert(rest->begin(), first->value());
  EXPECT_EQ(ids_of(*rest), reference_order(rows, keys, std::nullopt));
  EXPECT_EQ(pool->reserved(), 0u);
  EXPECT_EQ(sort->spill_count(), 0u);
  EXPECT_EQ(disks->files_created(), 0u);
  // A disk manager has no directory until something is spilled, so a sort that fits in memory
  // leaves no trace on disk.
  EXPECT_FALSE(disks->directory().has_value());
}

TEST(SortSpill, TopKHoldsOnlyWhatItCanOutput) {
  // 40,000 rows in small batches, first 10 asked for: the sort keeps
  // trimming what it holds to the best rows, so a pool far smaller than
  // the input suffices and nothing is spilled.
  const auto rows = make_rows(40000, 13);
  // The strings alone take about 1 MB (40,000 rows of some 25 bytes), twice the pool below, so
  // holding the whole input would not fit.
  auto scan = MemoryExec::try_new({to_batches(rows, 250)}, rows_schema()).value();
  ScratchDir dir;
  auto disks = DiskManager::in_directory(dir.path());
  auto pool = fair_spill_pool(512 << 10);
  std::vector<Key> keys{{"f", kDescLast}, {"s", kAscFirst}};
  auto sort = std::make_shared<const SortExec>(sort_exprs(keys, *rows_schema()), scan, 10);
  auto stream = run_plan_stream(sort, context(1024, pool, disks)).value();
  auto first = block_on(stream->next());
  ASSERT_TRUE(first && first->has_value()) << (first ? first->error().display() : "end");
  // The bound leaves ample room for ten rows but not for the input, so it fails if the sort keeps
  // rows that can no longer be output.
  EXPECT_LT(pool->reserved(), size_t(64) << 10);
  auto rest = block_on(collect(std::move(stream)));
  ASSERT_TRUE(rest.has_value());
  rest->insert(rest->begin(), first->value());
  // Ties count here as well: trimming in between must not change which of several equal rows is
  // kept.
  EXPECT_EQ(ids_of(*rest), reference_order(rows, keys, 10));
  EXPECT_EQ(sort->spill_count(), 0u);
  EXPECT_EQ(pool->reserved(), 0u);
}

// Rows of one batch or of several give the same sorted batches, cut in
// chunks of the given size, every column carried along.
TEST(SortBatches, OneBatchOrSeveralGiveTheSameChunks) {
  const auto rows = make_rows(300, 21);
  struct Case {
    std::vector<Key> keys;
    std::optional<size_t> fetch;
    size_t chunk_rows;
  };
  // A fetch of 10 in chunks of 4 gives 4, 4 and 2 rows, and 300 rows in chunks of 64 give four
  // full chunks and one of 44. In the last case the fetch exceeds the input and one chunk holds
  // exactly all rows.
  const Case cases[] = {
      {{{"f", kDescLast}}, 10, 1024},
      {{{"f", kDescLast}}, 10, 4},
      {{{"k", kAscFirst}, {"s", kDescFirst}}, std::nullopt, 64},
      {{{"s", kAscLast}}, 1000, 300},
  };
  for (const auto& c : cases) {
    const auto expr = sort_exprs(c.keys, *rows_schema());
    // The same rows come once as a single batch and once as nine batches, so rows of the result
    // have to be gathered from several sources in the second call.
    auto one = sort_batches(rows_schema(), to_batches(rows, rows.size()), expr, c.fetch, c.chunk_rows);
    auto several = sort_batches(rows_schema(), to_batches(rows, 37), expr, c.fetch, c.chunk_rows);
    ASSERT_TRUE(one.has_value()) << one.error().display();
    ASSERT_TRUE(several.has_value()) << several.error().display();
    EXPECT_EQ(ids_of(*one), reference_order(rows, c.keys, c.fetch));
    ASSERT_EQ(one->size(), several->size());
    for (size_t i = 0; i < one->size(); ++i) {
      EXPECT_LE(size_t((*one)[i].num_rows()), c.chunk_rows);
      EXPECT_TRUE(*(*one)[i].schema() == *rows_schema());
      // Whole batches are compared, so k, f and s must have moved along with the ids.
      EXPECT_TRUE((*one)[i] == (*several)[i]) << "chunk " << i;
    }
  }
}

// A sort over an input that ranks its own rows passes the input's stream on
// only while what it was told holds: the same input, a fetch no smaller, a
// fetch that fits one batch. Otherwise it sorts and cuts as any sort.
TEST(SortOverSorted, PassesItsInputOnOnlyWhileTheInputsOrderHolds) {
  // Best id first: the rows as made (ids 0..7) are the reverse.
  const auto reversed = make_rows(8, 9);
  const std::vector<Row> ordered(reversed.rbegin(), reversed.rend());
  const std::vector<Key> keys{{"id", kDescLast}};
  const auto in_order = to_batches(ordered, ordered.size());
  auto sorted_input = MemoryExec::try_new({in_order}, rows_schema()).value();
  auto reversed_input = MemoryExec::try_new({to_batches(reversed, reversed.size())}, rows_schema()).value();
  // The rows are in ascending id order over two batches, and the second partition is empty.
  // Passing partition 0 on would therefore give the wrong order.
  auto two_parts = MemoryExec::try_new({to_batches(reversed, 4), {}}, rows_schema()).value();
  const auto expr = sort_exprs(keys, *rows_schema());
  // over_sorted() takes the caller's word that the input is already in order; it is given inputs
  // here for which that is true and others for which it is not.
  auto over = [&](ExecutionPlanRef input, std::optional<size_t> fetch) {
    return ExecutionPlanRef(SortExec::over_sorted(expr, std::move(input), fetch));
  };
  struct Case {
    std::string what;
    ExecutionPlanRef plan;
    size_t batch_size;
    std::optional<size_t> fetch;  // the rows expected: the sort's order, cut
    bool passed;                  // the input's stream, holding nothing itself
  };
  // With a fetch of 8 a batch size of 16 lets the stream pass, while 4 does not, as the rows must
  // be cut into smaller batches. Lowering the fetch to 5 needs a cut as well, since the input
  // would give 8. Raising it to 20 still passes, with a batch size of 32 to hold it. Replacing the
  // child keeps the shortcut for the same input only; reversed_input passed on would give ids from
  // 0 up.
  const Case cases[] = {
      {"the input as it is", over(sorted_input, 8), 16, 8, true},
      {"more rows than a batch", over(sorted_input, 8), 4, 8, false},
      {"a smaller fetch", *over(sorted_input, 8)->with_fetch(5), 16, 5, false},
      {"a larger fetch", *over(sorted_input, 8)->with_fetch(20), 32, 8, true},
      {"no fetch", over(sorted_input, std::nullopt), 16, 8, false},
      {"the same input again", over(sorted_input, 8)->with_new_children({sorted_input}).value(), 16, 8, true},
      {"another input", over(sorted_input, 8)->with_new_children({reversed_input}).value(), 16, 8, false},
      {"an input in two partitions", over(two_parts, 8), 16, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = unbounded_memory_pool();
    auto stream = run_plan_stream(c.plan, context(c.batch_size, pool, nullptr)).value();
    auto first = block_on(stream->next());
    ASSERT_TRUE(first && first->has_value());
    // A sort holds its rows in the pool until its last batch is out.
    EXPECT_EQ(pool->reserved() == 0, c.passed);
    auto out = block_on(collect(std::move(stream)));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    out->insert(out->begin(), first->value());
    // Ids from high to low, written out because reference_order() does not know the id column.
    std::vector<int64_t> want{7, 6, 5, 4, 3, 2, 1, 0};
    if (c.fetch && *c.fetch < want.size()) want.resize(*c.fetch);
    EXPECT_EQ(ids_of(*out), want);
    for (const auto& b : *out) EXPECT_LE(size_t(b.num_rows()), c.batch_size);
  }
}

// A sort has one partition: another one is refused, also by a sort that
// would pass its input's stream on.
TEST(SortOverSorted, RefusesAPartitionItDoesNotHave) {
  const auto rows = make_rows(4, 9);
  auto input = MemoryExec::try_new({to_batches(rows, rows.size())}, rows_schema()).value();
  const auto expr = sort_exprs({{"id", kDescLast}}, *rows_schema());
  // A fetch of 4 fits a batch of 16 and takes the path that passes the input on, while no fetch
  // takes the sorting path. Both have to check the partition number themselves.
  for (const std::optional<size_t> fetch : {std::optional<size_t>(4), std::optional<size_t>()}) {
    SCOPED_TRACE(fetch ? "passing its input on" : "sorting");
    auto sort = SortExec::over_sorted(expr, input, fetch);
    auto ctx = context(16, unbounded_memory_pool(), nullptr);
    // Partition 0 of the same plan works, so the refusal below is about the partition number and
    // nothing else.
    EXPECT_TRUE(sort->execute(0, ctx).has_value());
    auto other = sort->execute(1, ctx);
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().display().find("partition 1 was asked for"), std::string::npos) << other.error().display();
  }
}

// Rows that already stand in the order asked, or all but one pair, come out
// in the order of a stable sort, cut by the fetch and the chunk size.
TEST(SortBatches, RowsAlreadyInOrderOrNearlySo) {
  const cl::SortOptions all_options[] = {kAscFirst, kAscLast, kDescFirst, kDescLast};
  for (const std::string column : {"k", "f"}) {
    for (const auto& options : all_options) {
      const std::vector<Key> keys = {{column, options}};
      // In order, ties and nulls included: the order of a stable sort.
      const auto made = make_rows(120, 5);
      std::vector<Row> rows;
      // Ids from make_rows() are also positions in made, so each id finds its row directly.
      for (const auto id : reference_order(made, keys, std::nullopt)) rows.push_back(made[size_t(id)]);
      for (const bool swapped : {false, true}) {
        auto input = rows;
        if (swapped) {
          // The first two neighbours of different keys change places.
          size_t i = 0;
          // Two empty optionals compare equal, so neighbouring nulls count as one key and are
          // skipped like other ties.
          auto same_key = [&](const Row& a, const Row& b) { return column == "k" ? a.k == b.k : a.f == b.f; };
          while (i + 1 < input.size() && same_key(input[i], input[i + 1])) ++i;
          // A pair with different keys has to exist; swapping equal keys would leave the input in
          // order and test nothing new.
          ASSERT_LT(i + 1, input.size());
          // The pair is the last row of one group of equal keys and the first of the next, so a
          // stable sort brings back exactly the order before the swap.
          std::swap(input[i], input[i + 1]);
        }
        // For 120 rows, chunks of 50 give 50, 50 and 20 rows, and a fetch of 70 in chunks of 32
        // gives 32, 32 and 6. The size 8192 puts the whole result in one chunk.
        for (const auto& [fetch, chunk] :
             {std::pair<std::optional<size_t>, size_t>{std::nullopt, 8192}, {10, 8192}, {std::nullopt, 50}, {70, 32}}) {
          SCOPED_TRACE(column + (options.descending ? " desc" : " asc") + (options.nulls_first ? " nulls first" : "") +
                       (swapped ? ", one pair swapped" : "") + ", fetch " + std::to_string(fetch.value_or(0)) +
                       ", chunks of " + std::to_string(chunk));
          const auto expr = sort_exprs(keys, *rows_schema());
          auto out = sort_batches(rows_schema(), to_batches(input, input.size()), expr, fetch, chunk);
          ASSERT_TRUE(out.has_value()) << out.error().display();
          EXPECT_EQ(ids_of(*out), reference_order(input, keys, fetch));
          for (const auto& b : *out) {
            EXPECT_LE(size_t(b.num_rows()), chunk);
            EXPECT_TRUE(*b.schema() == *rows_schema());
          }
        }
      }
    }
  }
}

// Floats are ranked by their total order: -0 before +0, NaN above every
// number; rows in that order stay, rows out of it are sorted.
TEST(SortBatches, FloatKeysInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("f", cl::DataType::float64())});
  struct Case {
    std::vector<std::optional<double>> values;
    cl::SortOptions options;
    // Row numbers in the order expected after sorting; ids are numbered from 0 in the order of
    // values.
    std::vector<int64_t> ids;
  };
  // Ordinary comparison calls 0.0 and -0.0 equal and would leave the second case as it is; the
  // total order moves row 2 ahead of row 1. Descending, 1.0, NaN, null, 0.0 becomes NaN, 1.0, 0.0,
  // null, which gives ids 1, 0, 3, 2. In the fifth case the equal values in rows 1 and 2 keep
  // their order.
  const Case cases[] = {
      {{-inf, -0.0, 0.0, 1.0, nan}, kAscFirst, {0, 1, 2, 3, 4}},
      {{-inf, 0.0, -0.0, 1.0, nan}, kAscFirst, {0, 2, 1, 3, 4}},
      {{nan, 1.0, 0.0, -0.0, std::nullopt}, kDescLast, {0, 1, 2, 3, 4}},
      {{1.0, nan, std::nullopt, 0.0}, kDescLast, {1, 0, 3, 2}},
      {{std::nullopt, 2.0, 2.0, 1.0}, kDescFirst, {0, 1, 2, 3}},
      {{2.0, std::nullopt, 1.0}, kDescFirst, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> ids(c.values.size());
    std::iota(ids.begin(), ids.end(), 0);
    auto batch = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), cl::Float64Array::from(c.values)});
    ASSERT_TRUE(batch.has_value());
    std::vector<PhysicalSortExpr> expr = {{create_physical_expr(*col("f"), *schema).value(), c.options}};
    const std::vector<RecordBatch> batches = {batch.value()};
    auto out = sort_batches(schema, batches, expr, std::nullopt, 8192);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(ids_of(*out), c.ids);
  }
}

TEST(SortSpill, DroppingTheStreamRemovesItsFiles) {
  const auto rows = make_rows(30000, 5);
  auto scan = MemoryExec::try_new({to_batches(rows, 2000)}, rows_schema()).value();
  ScratchDir dir;
  // Declared outside the block so that the path can still be checked after the disk manager is
  // gone.
  fs::path private_dir;
  {
    auto disks = DiskManager::in_directory(dir.path());
    auto pool = fair_spill_pool(128 << 10);
    auto sort = std::make_shared<const SortExec>(sort_exprs({{"k", kAscFirst}}, *rows_schema()), scan);
    auto stream = run_plan_stream(sort, context(1024, pool, disks)).value();
    auto first = block_on(stream->next());
    ASSERT_TRUE(first && first->has_value()) << (first ? first->error().display() : "end");
    // Several runs must be on disk, so that the stream is dropped in the middle of a merge and not
    // after reading a single result.
    ASSERT_GT(sort->spill_count(), 1u);
    private_dir = disks->directory().value();
    EXPECT_EQ(private_dir.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    // The mask strips the file type from the mode and leaves the permission bits: the owner has
    // full access, group and others have none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_GT(entries(private_dir), 0u);
    // Dropping the stream before its end has to delete the files and return the memory by itself,
    // while the disk manager is still alive.
    stream.reset();
    EXPECT_EQ(entries(private_dir), 0u);
    EXPECT_EQ(pool->reserved(), 0u);
  }
  // The private directory goes with its disk manager.
  EXPECT_FALSE(fs::exists(private_dir));
}

TEST(SortSpill, WithoutDisksTheSortFailsForMemory) {
  const auto rows = make_rows(20000, 9);
  auto scan = MemoryExec::try_new({to_batches(rows, 2000)}, rows_schema()).value();
  auto sort = std::make_shared<const SortExec>(sort_exprs({{"k", kAscFirst}}, *rows_schema()), scan);
  auto pool = fair_spill_pool(64 << 10);
  auto stream = run_plan_stream(sort, context(1024, pool, DiskManager::disabled())).value();
  // Creating the stream succeeds; the memory runs out only while the input is being read, so the
  // error arrives through collect().
  auto out = block_on(collect(std::move(stream)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QueryErrorKind::ResourcesExhausted);
  EXPECT_NE(out.error().display().find("Resources exhausted: Memory Exhausted while sorting"), std::string::npos)
      << out.error().display();
  // A sort that fails must return what it had reserved, just like one that finishes.
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(SortSpill, DamagedSpillFileIsAnErrorNotACrash) {
  ScratchDir dir;
  auto disks = DiskManager::in_directory(dir.path());
  const auto batches = to_batches(make_rows(2000, 1), 1000);
  // The last argument is the frame size asked for, 8 KiB. The two batches of 1000 rows are larger
  // than that, so the writer has to cut them and more than two come back.
  auto writer = SpillWriter::create(*disks, rows_schema(), "testing", 8 << 10).value();
  for (const auto& b : batches) ASSERT_TRUE(writer.write(b).has_value());
  auto file = writer.finish().value();
  EXPECT_EQ(file.rows, 2000u);
  // The recorded size must match the file, and the cuts below are computed from it.
  EXPECT_EQ(fs::file_size(file.file->path()), file.bytes);

  // Read back whole, in frames of about the asked size.
  auto back = block_on(collect(read_spill_file(file).value()));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_GT(back->size(), 2u);
  EXPECT_EQ(ids_of(*back), ids_of(batches));

  struct Case {
    std::string name;
    uint64_t keep;     // bytes kept of the file
    bool garble_tail;  // overwrite the last bytes kept
  } cases[] = {{"cut inside a frame", file.bytes - 100, false},
               {"cut inside a header", 4, false},
               {"garbled frame", file.bytes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Finishing an empty writer yields a spill file handle with a file of its own from the disk
    // manager. Its content is then replaced by a copy of the good file, which leaves the original
    // untouched for the next case.
    auto copy = SpillWriter::create(*disks, rows_schema(), "testing", 8 << 10).value().finish().value();
    fs::copy_file(file.file->path(), copy.file->path(), fs::copy_options::overwrite_existing);
    fs::resize_file(copy.file->path(), c.keep);
    if (c.garble_tail) {
      // Opening for both reading and writing keeps the content, whereas writing alone would
      // truncate the file. The 39 bytes land from the middle of the file on, so its length stays
      // right and only the content is wrong. The stream closes at the end of this block, before
      // the file is read.
      std::fstream f(copy.file->path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(c.keep / 2));
      f.write("garbage-garbage-garbage-garbage-garbage", 39);
    }
    // Opening a damaged file still succeeds here, and the damage is reported as an error while the
    // frames are read.
    auto read = block_on(collect(read_spill_file(copy).value()));
    EXPECT_FALSE(read.has_value());
  }
  // Each damaged copy went with its handle at the end of its round. Releasing the last handle to
  // the original must leave the directory empty.
  file.file.reset();
  EXPECT_EQ(entries(*disks->directory()), 0u);
}

// ---------------------------------------------------------------------------
// Merging

SchemaRef values_schema() { return cl::Schema::make({cl::Field::make("values", cl::DataType::int32())}); }

RecordBatch values(std::vector<std::optional<int32_t>> v) {
  return cl::RecordBatch::try_new(values_schema(), {cl::Int32Array::from(v)}).value();
}

// Batches are separated by a bar, so expected text also checks where the output was cut. A leading
// empty batch adds nothing to the text.
std::string render(const std::vector<RecordBatch>& batches) {
  std::string out;
  for (const auto& b : batches) {
    if (!out.empty()) out += " | ";
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      if (r) out += " ";
      out += b.column(0)->is_null(r) ? "null" : b.column(0)->value_to_string(r);
    }
  }
  return out;
}

TEST(SortPreservingMerge, MergesSortedPartitions) {
  // Partitions sorted ascending with nulls first, as a B-tree update gives
  // them; one is empty, one has an empty batch.
  std::vector<std::vector<RecordBatch>> parts{
      {values({std::nullopt, 1, 4}), values({9})},
      {},
      {values({}), values({std::nullopt, 2, 4, 4}), values({10, 11})},
      {values({0, 4, 12})},
  };
  auto scan = MemoryExec::try_new(parts, values_schema()).value();
  PhysicalSortExpr key{create_physical_expr(*col("values"), *values_schema()).value(), kAscFirst};

  // The 13 rows in batches of 4 give 4, 4, 4 and 1, so an output batch may mix rows of several
  // partitions and input batches. A fetch of 5 stops inside the merge, and a fetch of 0 gives no
  // rows.
  struct Case {
    std::optional<size_t> fetch;
    size_t batch_size;
    std::string expected;
  } cases[] = {
      {std::nullopt, 100, "null null 0 1 2 4 4 4 4 9 10 11 12"},
      {std::nullopt, 4, "null null 0 1 | 2 4 4 4 | 4 9 10 11 | 12"},
      {5, 100, "null null 0 1 2"},
      {0, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto merge = std::make_shared<const SortPreservingMergeExec>(std::vector{key}, scan, c.fetch);
    EXPECT_EQ(merge->output_partition_count(), 1u);
    auto out = block_on(collect(merge->execute(0, context(c.batch_size, unbounded_memory_pool(), {})).value()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(render(*out), c.expected);
  }
  auto merge = std::make_shared<const SortPreservingMergeExec>(std::vector{key}, scan);
  EXPECT_EQ(merge->display_line(DisplayFormat::Default), "SortPreservingMergeExec: [values@0 ASC NULLS FIRST]");
  EXPECT_EQ((*merge->with_fetch(3))->display_line(DisplayFormat::Default),
            "SortPreservingMergeExec: [values@0 ASC NULLS FIRST], fetch=3");
  // The merge has one output partition, numbered 0, however many it reads.
  EXPECT_FALSE(merge->execute(1, context(8, unbounded_memory_pool(), {})).has_value());
}

TEST(SortPreservingMerge, TiesKeepTheOrderOfThePartitions) {
  // Equal keys in several partitions: the earlier partition's rows first.
  auto schema =
      cl::Schema::make({cl::Field::make("k", cl::DataType::int32()), cl::Field::make("from", cl::DataType::utf8())});
  // The second column names the partition a row came from, which makes the order among equal keys
  // visible.
  auto batch = [&](std::vector<std::optional<int32_t>> k, std::vector<std::optional<std::string>> from) {
    return cl::RecordBatch::try_new(schema, {cl::Int32Array::from(k), cl::StringArray::from(from)}).value();
  };
  std::vector<std::vector<RecordBatch>> parts{
      {batch({3, 2, 2}, {"a", "a", "a"})}, {batch({3, 2, 1}, {"b", "b", "b"})}, {batch({3, std::nullopt}, {"c", "c"})}};
  auto scan = MemoryExec::try_new(parts, schema).value();
  PhysicalSortExpr key{create_physical_expr(*col("k"), *schema).value(), kDescLast};
  auto merge = std::make_shared<const SortPreservingMergeExec>(std::vector{key}, scan);
  // Batches of 3 rows put the cut right after the three rows with key 3. Both rows "2a" come
  // before "2b": a partition gives all its rows of a key before a later partition has its turn.
  auto out = block_on(collect(merge->execute(0, context(3, unbounded_memory_pool(), {})).value()));
  ASSERT_TRUE(out.has_value());
  std::string got;
  for (const auto& b : *out) {
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      got +=
          (b.column(0)->is_null(r) ? "null" : b.column(0)->value_to_string(r)) + b.column(1)->value_to_string(r) + " ";
    }
  }
  EXPECT_EQ(got, "3a 3b 3c 2a 2a 2b 1b nullc ");
}

TEST(SortPreservingMerge, InputErrorIsHandedOnAndEndsTheStream) {
  // The second input gives one good batch and then fails, so the error is met in the middle of the
  // merge while the first input still has rows.
  std::vector<QResult<RecordBatch>> items{values({1, 5}), pv::Err(QueryError::execution("disk on fire"))};
  std::vector<SendableRecordBatchStream> inputs;
  inputs.push_back(memory_stream(values_schema(), {values({2, 3}), values({4, 6})}));
  inputs.push_back(items_stream(values_schema(), std::move(items)));
  PhysicalSortExpr key{create_physical_expr(*col("values"), *values_schema()).value(), kAscFirst};
  auto merged = merge_sorted_streams(values_schema(), std::move(inputs), {key}, 2, std::nullopt);
  auto first = block_on(merged->next());
  ASSERT_TRUE(first && first->has_value());
  // With batches of 2 rows, 1 comes from the second input and 2 from the first, so rows ready
  // before the failure are delivered.
  EXPECT_EQ(render({first->value()}), "1 2");
  std::optional<QResult<RecordBatch>> item;
  // How many batches come before the error is left open; the loop stops at the error or at the
  // end, and the check after it accepts only the error.
  do {
    item = block_on(merged->next());
  } while (item && item->has_value());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->error().display(), "Execution error: disk on fire");
  // After the error the stream reports its end and does not go on with the rows remaining in the
  // other input.
  EXPECT_FALSE(block_on(merged->next()).has_value());
}

}  // namespace
}  // namespace pv::query
