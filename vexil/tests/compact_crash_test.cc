// Compaction, cleanup and index builds killed part-way: a child process
// runs the operation over a store that sends it SIGKILL at a chosen write
// or delete.
// Afterwards the dataset opens at a published version holding every live
// row, every version that still has its manifest scans as before, and a
// second run finishes the work.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "compact_crash_child.h"
#include "compact_support.h"
#include "pv/objectstore/local.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/index.h"
#include "vexil_io/traced_store.h"

namespace vexil::dataset::optimize {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::LocalDataset;
namespace os = pv::objectstore;

// The local store, killing the process at the n-th write (compaction) or
// delete (cleanup) whose path holds `part`, before it happens.
class KillStore final : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  // The count starts at one, and only calls whose path holds `part` use it up: with at = 2 the
  // first such call goes through and the second kills the process.
  KillStore(os::StorePtr inner, bool deletes, std::string part, int64_t at)
      : TracedObjectStore(std::move(inner)), deletes_(deletes), part_(std::move(part)), left_(at) {}

  // The check stands before the forwarded call, so the write that meets the kill point leaves
  // nothing in the inner store.
  pv::runtime::Task<os::Result<void>> put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) override {
    write_point(location);
    co_return co_await TracedObjectStore::put_opts(location, std::move(data), std::move(opts));
  }
  // A plain put is a put with the default options, stopped at the same point.
  pv::runtime::Task<os::Result<void>> put(const os::Path& location, pv::Bytes data) override {
    // There is no write_point here because put_opts already counts the call; counting it here too
    // would use up two writes for one file.
    return os::ObjectStore::put(location, std::move(data));
  }
  // An upload counts once, when it is started. Parts sent later through the returned object do not
  // pass this check.
  pv::runtime::Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& location) override {
    write_point(location);
    co_return co_await TracedObjectStore::put_multipart(location);
  }
  // Renames are matched on the target path, so giving a staged manifest its final name is a kill
  // point of its own.
  pv::runtime::Task<os::Result<void>> rename(const os::Path& from, const os::Path& to) override {
    write_point(to);
    co_return co_await TracedObjectStore::rename(from, to);
  }
  pv::runtime::Task<os::Result<void>> copy_if_not_exists(const os::Path& from, const os::Path& to) override {
    write_point(to);
    co_return co_await TracedObjectStore::copy_if_not_exists(from, to);
  }
  pv::runtime::Task<os::Result<void>> rename_if_not_exists(const os::Path& from, const os::Path& to) override {
    write_point(to);
    co_return co_await TracedObjectStore::rename_if_not_exists(from, to);
  }
  pv::runtime::Task<os::Result<void>> remove(const os::Path& location) override {
    delete_point(location);
    co_return co_await TracedObjectStore::remove(location);
  }
  // Deletes one path after another instead of handing over the whole batch, so the kill can fall
  // inside it: with a count of 2 the first file is gone and the second is still there. A failed
  // delete is recorded and the loop goes on, which keeps one result per location in input order.
  pv::runtime::Task<std::vector<os::Result<os::Path>>> remove_many(std::vector<os::Path> locations) override {
    std::vector<os::Result<os::Path>> out;
    for (auto& p : locations) {
      delete_point(p);
      auto r = co_await TracedObjectStore::remove(p);
      if (r) {
        out.emplace_back(p);
      } else {
        out.emplace_back(pv::Err(std::move(r).error()));
      }
    }
    co_return out;
  }

 private:
  void point(const os::Path& p) {
    if (p.as_str().find(part_) == std::string::npos) return;
    // fetch_sub returns the value before the subtraction, so among concurrent calls exactly one
    // sees 1 and raises. SIGKILL cannot be caught, so no destructor or error path gets to tidy up
    // the half-done operation.
    if (left_.fetch_sub(1) == 1) std::raise(SIGKILL);
  }
  // One store counts either writes or deletes, chosen by deletes_; the deletes made by a
  // compaction or an index build do not move the count.
  void write_point(const os::Path& p) {
    if (!deletes_) point(p);
  }
  void delete_point(const os::Path& p) {
    if (deletes_) point(p);
  }

  bool deletes_;
  std::string part_;
  std::atomic<int64_t> left_;
};

// The child half: runs the operation named by the environment over the
// killing store. Reaching the end means the kill point was never met.
TEST(CompactCrashChild, RunsUntilKilled) {
  // The directory variable stands for the whole set: once it is present, the operation, the path
  // part and the count are expected in the environment too. Without it the test skips, so an
  // ordinary run of the binary passes over the child half.
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "run by the crash tests";
  vexil::index::install_index_hooks();
  const std::string op = std::getenv(kOpVar);
  auto store = std::make_shared<KillStore>(os::LocalFileSystem::make(), op == "cleanup", std::getenv(kPathVar),
                                           std::atoll(std::getenv(kAtVar)));
  vexil_io::StoreParams params;
  // The dataset gets the killing store together with the URL of its directory, so its reads and
  // commits go through the counted calls above.
  params.given_store = std::make_pair(os::StorePtr(store), vexil_io::object_store::path_to_url(dir).value());
  auto ds = block_on(DatasetBuilder::from_uri(dir).with_store_params(params).load());
  // Each outcome has its own exit code: 3 for a failed open, 4 for cleanup, 5 for compaction, 6
  // for the index build, and 0 for an operation that finished without being killed. _Exit leaves
  // at once, without destructors or the rest of the test run.
  if (!ds) std::_Exit(3);
  if (op == "cleanup") {
    auto r = block_on(vexil::dataset::prune_old_versions(ds.value(), cleanup::MaxAge{86400, 0}, true));
    std::_Exit(r ? 0 : 4);
  }
  if (op == "index") {
    auto r = block_on(testing::build_text_index(ds.value()));
    std::_Exit(r ? 0 : 6);
  }
  CompactionConfig config;
  config.fragment_row_target = 1000;
  auto r = block_on(compact_dataset(ds.value(), config, std::nullopt));
  std::_Exit(r ? 0 : 5);
}

// One kill point: `op` picks the operation, `part` and `at` the call that dies, and `what` labels
// the failure messages.
struct CrashCase {
  std::string what;
  std::string op;
  std::string part;
  int64_t at;
  bool stable_row_ids;
};

class CompactCrash : public ::testing::TestWithParam<CrashCase> {
 protected:
  void run_child(const CrashCase& c) { run_crash_child(local_.uri(), c.op, c.part, c.at, c.what); }

  // Every version that still has its manifest scans as recorded.
  void expect_versions_intact(const std::string& what) {
    for (const auto& [v, rows] : rows_) {
      auto ds = local_.try_open(v);
      // A version that does not open is passed over, since cleanup may have removed its manifest.
      // The test body separately insists that the latest version opens.
      if (!ds) continue;
      auto scanned = testing::try_digest(ds.value());
      ASSERT_TRUE(scanned.has_value()) << what << ", version " << v << ": " << scanned.error().display();
      EXPECT_EQ(scanned.value(), rows) << what << ", version " << v;
    }
  }

  // Needs every version from 1 to the latest to be readable, so it has to run before the child
  // gets a chance to prune any.
  void record_versions() {
    const uint64_t latest = local_.open().version();
    for (uint64_t v = 1; v <= latest; ++v) rows_[v] = testing::digest(local_.open(v));
  }

  LocalDataset local_{"compact-crash"};
  std::map<uint64_t, testing::RowDigest> rows_;
};

TEST_P(CompactCrash, DatasetOpensWholeAndARerunFinishes) {
  const CrashCase& c = GetParam();
  local_.write(testing::id_range(0, 40), 10, c.stable_row_ids);
  Dataset ds = local_.remove("id % 3 = 0");
  // The compaction case that dies under /_indices/ needs an existing index to rewrite. The filter
  // check at the end is limited to the same cases.
  if (!c.stable_row_ids) {
    auto st = block_on(vexil::index::create_index(ds, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }
  // Cleanup needs something to delete: the compaction leaves older versions with fragments the
  // newest no longer uses. The loop stops short of `latest`, so only the superseded versions are
  // aged.
  if (c.op == "cleanup") {
    CompactionConfig config;
    config.fragment_row_target = 1000;
    auto compacted = block_on(compact_dataset(ds, config, std::nullopt));
    ASSERT_TRUE(compacted.has_value()) << compacted.error().display();
    const uint64_t latest = local_.open().version();
    for (uint64_t v = 1; v < latest; ++v) local_.age_version(v, 240h);
    local_.age_files(240h);
  }
  record_versions();
  // The map is ordered by version, so its last entry is the newest version: the rows and the
  // version number the child starts from.
  const auto live = rows_.rbegin()->second;
  const uint64_t published = rows_.rbegin()->first;

  run_child(c);
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;

  auto after = local_.try_open();
  ASSERT_TRUE(after.has_value()) << c.what << ": " << after.error().display();
  // The version may have moved on: with stable row ids and a kill at the third manifest write, the
  // first two have already published the reservation. The rows must be the same either way.
  EXPECT_GE(after.value().version(), published) << c.what;
  auto scanned = testing::try_digest(after.value());
  ASSERT_TRUE(scanned.has_value()) << c.what << ": " << scanned.error().display();
  EXPECT_EQ(scanned.value(), live) << c.what;
  expect_versions_intact(c.what);

  // The same operation run again in this process finishes.
  Dataset again = local_.open();
  // The rerun starts from a newly opened handle, so it sees whatever version the killed child
  // managed to publish.
  if (c.op == "index") {
    auto r = block_on(testing::build_text_index(again));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    testing::expect_text_lookups(local_.open(), live, c.what);
  } else if (c.op == "cleanup") {
    auto r = block_on(vexil::dataset::prune_old_versions(again, cleanup::MaxAge{86400, 0}, true));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
  } else {
    CompactionConfig config;
    config.fragment_row_target = 1000;
    auto r = block_on(compact_dataset(again, config, std::nullopt));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(local_.open().fragments().size(), 1u) << c.what;
  }
  EXPECT_EQ(testing::digest(local_.open()), live) << c.what;
  // A filter answered through the index agrees with the rows.
  if (!c.stable_row_ids) {
    auto s = scanner::scan(local_.open());
    s.set_sql_filter("id < 17");
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << c.what << ": " << batches.error().display();
    size_t n = 0;
    for (const auto& b : batches.value()) n += size_t(b.num_rows());
    size_t want = 0;
    // Adds one for each live id below 17. The deletion took 0, 3, 6, 9, 12 and 15 out of 0 to 16,
    // which leaves 11.
    for (const auto& [id, text] : live) want += id < 17;
    EXPECT_EQ(n, want) << c.what;
  }
}

// The cases are named by index because gtest allows only letters, digits and underscores in a
// name, while `what` holds spaces and commas.
INSTANTIATE_TEST_SUITE_P(
    Points, CompactCrash,
    // A commit stages its manifest under _versions/, then renames it to its
    // final name: two matching writes per published version.
    ::testing::Values(
        CrashCase{"amid the data files", "compact", "/data/", 1, false},
        CrashCase{"after the data files, at the remapped index", "compact", "/_indices/", 1, false},
        CrashCase{"before the rewrite's manifest", "compact", "/_versions/", 1, false},
        CrashCase{"between the staged and the published rewrite manifest", "compact", "/_versions/", 2, false},
        CrashCase{"after the reservation, before the rewrite's manifest", "compact", "/_versions/", 3, true},
        CrashCase{"after the reservation, amid the rewrite's manifest", "compact", "/_versions/", 4, true},
        CrashCase{"amid cleanup's deletes", "cleanup", "", 2, false},
        // An index build writes its files under _indices/, then commits.
        CrashCase{"amid the new index's files", "index", "/_indices/", 1, false},
        CrashCase{"before the index's manifest", "index", "/_versions/", 1, false},
        CrashCase{"between the staged and the published index manifest", "index", "/_versions/", 2, false},
        CrashCase{"amid the new index's files, stable row ids", "index", "/_indices/", 1, true},
        CrashCase{"before the index's manifest, stable row ids", "index", "/_versions/", 1, true}),
    [](const ::testing::TestParamInfo<CrashCase>& i) { return std::to_string(i.index); });

}  // namespace
}  // namespace vexil::dataset::optimize
