// Writers of every kind at once on a dataset whose versions are kept in a
// DynamoDB table (the emulator on loopback), its files on a local
// directory: appends, a delete, a compaction and an index build race. Each
// either commits or is refused with a commit conflict; afterwards every
// version is readable, each acknowledged change is in the newest version
// exactly once, and lookups through the index agree with the rows.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "compact_support.h"
#include "pv/aws/dynamodb.h"
#include "store_fakes/dynamodb_table.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/io/commit/commit.h"
#include "vexil/index/index.h"
#include "vexil_table/io/commit/dynamodb/store.h"
#include "vexil_table/io/commit/external_manifest/handler.h"

namespace vexil::dataset {
namespace {

using testing::block_on;
namespace vc = vexil_table::io::commit;

// One writer's result. The label is read again later: "append 1700" carries the first id of its
// rows, while "delete", "compact" and "index" stand for themselves.
struct Outcome {
  std::string what;
  bool committed = false;
};

// Sets up the emulator's table, a commit handler over it and a scratch directory. write() and
// open() both pass on that one handler, so every writer takes its version numbers from the same
// table.
class VersionStoreWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dynalite_.proc || !dynalite_.proc->running()) GTEST_SKIP() << "dynalite did not start";
    pv::aws::dynamodb::ClientConfig cfg;
    cfg.endpoint = dynalite_.endpoint();
    cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
    auto client = pv::aws::dynamodb::Client::make(cfg).value();
    ASSERT_EQ(store_fakes::create_dynamodb_table(*client, "versions"), "");
    auto table = block_on(vc::dynamodb::check_manifest_table(client, "versions", "vexildb"));
    ASSERT_TRUE(table.has_value()) << table.error().display();
    handler_ = std::make_shared<vc::external_manifest::ExternalManifestCommitHandler>(table.value());
    dir_ = testing::scratch_dir("ddb-writers");
    uri_ = (dir_ / "ds.vexil").string();
  }
  // GoogleTest runs this after a skipped SetUp too. dir_ is empty then, and removing a path that
  // does not exist is no error.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  vexil_core::Result<Dataset> write(write::WriteMode mode, const std::vector<int64_t>& ids) {
    write::DatasetWriteParams p;
    p.mode = mode;
    // With at most 10 rows in a file, the first 40 rows are spread over at least four files, which
    // leaves the compaction something to merge.
    p.max_file_rows = 10;
    p.commit_handler = handler_;
    auto batch = testing::chunk_batch(ids);
    auto reader = std::make_unique<pv::columnar::VectorRecordBatchReader>(
        batch.schema(), std::vector<pv::columnar::RecordBatch>{batch});
    return block_on(write::write_dataset(uri_, p, std::move(reader)));
  }
  vexil_core::Result<Dataset> open(std::optional<uint64_t> version = std::nullopt) {
    auto b = DatasetBuilder::from_uri(uri_).with_commit_handler(handler_);
    if (version) b = std::move(b).with_version(*version);
    return block_on(std::move(b).load());
  }
  // Ok, or a refusal that says another writer came first; anything else
  // fails the test.
  void record(const std::string& what, const vexil_core::Status& st) {
    // The writer threads call this at the same time, so the lock guards outcomes_. The test body
    // reads the list without it, which is allowed only after the threads are joined.
    std::lock_guard lock(mu_);
    if (!st) {
      EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::CommitConflict) << what << ": " << st.error().display();
    }
    outcomes_.push_back(Outcome{what, st.has_value()});
  }
  // Gives the first outcome with that label, and false when there is none, as when a writer
  // stopped before it recorded anything.
  bool committed(const std::string& what) {
    for (const auto& o : outcomes_)
      if (o.what == what) return o.committed;
    return false;
  }

  store_fakes::Dynalite dynalite_;
  vc::CommitHandlerPtr handler_;
  std::filesystem::path dir_;
  std::string uri_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
};

TEST_F(VersionStoreWriters, EveryKindOfWriterAtOnceLosesAndDuplicatesNothing) {
  ASSERT_TRUE(write(write::WriteMode::Create, testing::id_range(0, 40)).has_value());
  testing::RowDigest want = testing::expected_rows(testing::id_range(0, 40));
  constexpr int kAppenders = 3, kAppends = 3;

  std::vector<std::thread> writers;
  for (int w = 0; w < kAppenders; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kAppends; ++i) {
        // Ranges start 100 apart and span five ids, so no two appends share a row: w = 2 and i = 1
        // give 1000 + 100 * 7 = 1700.
        const int64_t first = 1000 + 100 * (w * kAppends + i);
        auto r = write(write::WriteMode::Append, testing::id_range(first, first + 5));
        record("append " + std::to_string(first), r.has_value() ? vexil_core::Status{} : pv::Err(std::move(r).error()));
      }
    });
  }
  writers.emplace_back([this] {
    auto ds = open();
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    record("delete", block_on(delete_rows(ds.value(), "id = 7")));
  });
  writers.emplace_back([this] {
    auto ds = open();
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    optimize::CompactionConfig config;
    // The target is far above the 85 rows that can exist (40 and nine appends of five), so every
    // fragment counts as small.
    config.fragment_row_target = 1000;
    auto r = block_on(optimize::compact_dataset(ds.value(), config, std::nullopt));
    record("compact", r.has_value() ? vexil_core::Status{} : pv::Err(std::move(r).error()));
  });
  writers.emplace_back([this] {
    auto ds = open();
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    record("index", block_on(testing::build_text_index(ds.value())));
  });
  for (auto& t : writers) t.join();

  // Appends conflict with none of the others.
  std::map<std::string, size_t> acknowledged;
  for (const auto& o : outcomes_) {
    if (o.what.rfind("append", 0) == 0) EXPECT_TRUE(o.committed) << o.what;
    if (!o.committed) continue;
    // The nine append labels are folded into one key, so that the counts can be compared by kind
    // of operation.
    acknowledged[o.what.rfind("append", 0) == 0 ? "Append" : o.what]++;
    if (o.what.rfind("append ", 0) == 0) {
      // The prefix "append " is seven characters long, so "append 1700" gives 1700, from which the
      // five rows are worked out again.
      const int64_t first = std::stoll(o.what.substr(7));
      for (auto& [id, text] : testing::expected_rows(testing::id_range(first, first + 5))) want.emplace(id, text);
    }
  }
  // want follows what was acknowledged: row 7 is expected to be gone only if the delete was not
  // refused.
  if (committed("delete")) want.erase(7);

  // A fresh handle: every version readable, and one version for each
  // acknowledged change (a compaction may also have reserved fragment ids
  // before it was refused).
  auto latest = open();
  ASSERT_TRUE(latest.has_value()) << latest.error().display();
  std::map<std::string, size_t> published;
  // Starts at 2 because version 1 is the initial write, which is not among the recorded outcomes.
  for (uint64_t v = 2; v <= latest.value().version(); ++v) {
    auto at = open(v);
    ASSERT_TRUE(at.has_value()) << "version " << v << ": " << at.error().display();
    EXPECT_TRUE(testing::try_digest(at.value()).has_value()) << "version " << v;
    auto t = block_on(vexil::io::commit::committed_transaction_at(at.value(), v));
    ASSERT_TRUE(t.has_value()) << "version " << v << ": " << t.error().display();
    published[std::string(operation_kind_name(t.value()->operation.kind()))]++;
  }
  EXPECT_LE(published["ReserveFragments"], 1u);
  // Reading the key with [] has just created it if it was absent. Without this erase a zero entry
  // could stay behind and make the map comparison below fail.
  published.erase("ReserveFragments");
  std::map<std::string, size_t> expected;
  for (const auto& [what, n] : acknowledged) {
    const std::string kind = what == "Append"   ? "Append"
                             : what == "delete" ? "Delete"
                             : what == "index"  ? "CreateIndex"
                                                : "Rewrite";
    expected[kind] += n;
  }
  // Equality works both ways: an acknowledged change without a version fails here, and so does a
  // version that nobody was told about.
  EXPECT_EQ(published, expected);
  auto rows = block_on(scanner::scan(latest.value()).try_into_batches());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  size_t scanned = 0;
  for (const auto& b : rows.value()) scanned += size_t(b.num_rows());
  // The rows are counted apart from the digest because the digest is keyed by id, where a row
  // present twice need not show.
  EXPECT_EQ(scanned, want.size()) << "a row was published twice or lost";
  EXPECT_EQ(testing::digest(latest.value()), want);
  testing::expect_text_lookups(latest.value(), want, "newest version", 9);
}

}  // namespace
}  // namespace vexil::dataset
