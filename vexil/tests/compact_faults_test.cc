// Compaction over a store that stops working part-way: writes or heads
// refused after 0, 1, 2, … allowed calls, on the local file system and on
// memory (where reads go through the store too). Each refused run fails,
// leaves the handle at its version and every version readable as it was
// (the versions it added change no row), and a run on the working store
// then finishes with one fragment and an index that agrees with the rows.
#include <gtest/gtest.h>

#include "../../testing/fault_store/fault_store.h"
#include "compact_support.h"
#include "pv/objectstore/local.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/index.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil::dataset::optimize {
namespace {

using testing::block_on;
using vexil_io::testing::FaultStore;

// A dataset reached only through one fault store.
class StoreDataset {
 public:
  // On memory dir_ stays empty, which is how the destructor knows there is no scratch directory to
  // remove.
  explicit StoreDataset(bool on_memory) {
    if (on_memory) {
      store = std::make_shared<FaultStore>();
      uri_ = "memory:///ds.vexil";
    } else {
      store = std::make_shared<FaultStore>(pv::objectstore::LocalFileSystem::make());
      dir_ = testing::scratch_dir("compact-faults");
      uri_ = (dir_ / "ds.vexil").string();
      std::filesystem::create_directories(uri_);
    }
    handler_ = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
    // Both kinds of dataset hand over the same FaultStore that the test holds, so a limit set on
    // `store` applies to the dataset's calls at once.
    params_.given_store =
        std::make_pair(os::StorePtr(store),
                       on_memory ? *vexil_io::Url::parse(uri_) : vexil_io::object_store::path_to_url(uri_).value());
  }
  ~StoreDataset() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // With at most 10 rows per file, the 40 ids of the test make four fragments, which gives the
  // compaction something to merge.
  void write(const std::vector<int64_t>& ids, bool stable_row_ids) {
    write::DatasetWriteParams p;
    p.max_file_rows = 10;
    p.move_stable_row_ids = stable_row_ids;
    p.object_store_params = params_;
    p.commit_handler = handler_;
    auto batch = testing::chunk_batch(ids);
    auto reader = std::make_unique<pv::columnar::VectorRecordBatchReader>(
        batch.schema(), std::vector<pv::columnar::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset(uri_, p, std::move(reader)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
  }
  // Opening goes through the fault store as well, so it can use up allowed calls or be refused
  // while a limit is set.
  vexil_core::Result<Dataset> try_open(std::optional<uint64_t> version = std::nullopt) const {
    auto b = DatasetBuilder::from_uri(uri_).with_store_params(params_);
    if (handler_) b = std::move(b).with_commit_handler(handler_);
    if (version) b = std::move(b).with_version(*version);
    return block_on(std::move(b).load());
  }
  Dataset open(std::optional<uint64_t> version = std::nullopt) const {
    auto r = try_open(version);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(r).value();
  }

  // Public because the test sets the limits and reads the refusal count directly.
  std::shared_ptr<FaultStore> store;

 private:
  std::filesystem::path dir_;
  std::string uri_;
  vexil_io::StoreParams params_;
  vexil_table::io::commit::CommitHandlerPtr handler_;
};

// Counts rows through a filtered scan. On failure it fills `error` and returns 0, which cannot
// equal the caller's expected count of 11, so the comparison fails and prints the error.
size_t rows_below(const Dataset& ds, int64_t bound, std::string* error) {
  auto s = scanner::scan(ds);
  s.set_sql_filter("id < " + std::to_string(bound));
  auto batches = block_on(s.try_into_batches());
  if (!batches) {
    *error = batches.error().display();
    return 0;
  }
  size_t n = 0;
  for (const auto& b : batches.value()) n += size_t(b.num_rows());
  return n;
}

struct Fault {
  std::string name;
  // A pointer to a member of FaultStore: it names the counter this case limits, so one test body
  // serves both refused writes and refused heads.
  std::atomic<int64_t> FaultStore::*count;
  std::string only_paths_with;
  bool on_memory;
  bool stable_row_ids;
};

// gtest finds this by argument lookup and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class CompactFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(CompactFaults, RefusedCallsLeaveEveryVersionReadableAndARerunConverges) {
  const Fault& f = GetParam();
  vexil::index::install_index_hooks();
  int64_t refusals = 0;
  // Each round builds a new dataset and allows one more call than the last. If a compaction makes
  // 12 matching calls, rounds 0 to 11 each have one refused and round 12 goes through and ends the
  // test. The bound of 400 only keeps a compaction that never succeeds from looping on.
  for (int64_t allowed = 0; allowed < 400; ++allowed) {
    const std::string when = f.name + " refused after " + std::to_string(allowed);
    StoreDataset on(f.on_memory);
    on.write(testing::id_range(0, 40), f.stable_row_ids);
    if (HasFatalFailure()) return;
    {
      // `made` lives only in this block; the compaction below works on a handle opened after the
      // deletion and the index build.
      Dataset made = on.open();
      ASSERT_TRUE(block_on(delete_rows(made, "id % 3 = 0")).has_value());
      if (!f.stable_row_ids) {
        auto st = block_on(vexil::index::create_index(made, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                      vexil::index::ScalarIndexParams(), false));
        ASSERT_TRUE(st.has_value()) << st.error().display();
      }
    }
    const uint64_t published = on.open().version();
    std::map<uint64_t, testing::RowDigest> rows;
    // Recorded while the store still works, as the reference for the state after the failed run.
    for (uint64_t v = 1; v <= published; ++v) rows[v] = testing::digest(on.open(v));
    const auto live = rows[published];

    // Opened before the limit is set, so the allowed calls are spent by the compaction alone and
    // not by loading the dataset.
    Dataset ds = on.open();
    on.store->only_paths_with = f.only_paths_with;
    (*on.store).*f.count = allowed;
    CompactionConfig config;
    config.fragment_row_target = 1000;
    config.task_concurrency = 2;
    auto r = block_on(compact_dataset(ds, config, std::nullopt));
    // The checks below read through the same store, so the limit has to be lifted first. The
    // refusal count is read after this call and has to outlive it.
    on.store->heal();
    // No refusal means the limit was high enough, so the compaction must have succeeded. The check
    // on `refusals` catches a path filter or counter that matched nothing, which would otherwise
    // pass in round 0 without testing any fault.
    if (on.store->refused == 0) {
      ASSERT_TRUE(r.has_value()) << when << ": " << r.error().display();
      EXPECT_GT(refusals, 0) << "no " << f.name << " was ever refused";
      return;
    }
    ++refusals;
    ASSERT_FALSE(r.has_value()) << when << ": a refused call passed for success";
    // A failed compaction must not move the caller's handle, even when a reservation was published
    // on the way.
    EXPECT_EQ(ds.version(), published) << when;

    // Every version scans as recorded; the ones the failed run added
    // (reservations) hold the live rows unchanged.
    const uint64_t latest = on.open().version();
    for (uint64_t v = 1; v <= latest; ++v) {
      auto at = on.try_open(v);
      ASSERT_TRUE(at.has_value()) << when << ", version " << v << ": " << at.error().display();
      auto scanned = testing::try_digest(at.value());
      ASSERT_TRUE(scanned.has_value()) << when << ", version " << v << ": " << scanned.error().display();
      // Versions up to `published` are compared with their own record, later ones with the live
      // rows. Only the chosen branch runs, so rows[v] is not asked for a version the map lacks and
      // adds no empty entry.
      EXPECT_EQ(scanned.value(), v <= published ? rows[v] : live) << when << ", version " << v;
    }

    // Starts from the latest version, which may be a reservation of the failed run, and not from
    // `ds`, which stayed behind.
    Dataset again = on.open();
    auto rerun = block_on(compact_dataset(again, config, std::nullopt));
    ASSERT_TRUE(rerun.has_value()) << when << ": " << rerun.error().display();
    Dataset after = on.open();
    EXPECT_EQ(after.fragments().size(), 1u) << when;
    EXPECT_EQ(testing::digest(after), live) << when;
    std::string error;
    size_t want = 0;
    // Of the ids 0 to 16 the deletion removed the six multiples of 3, so `want` is 11.
    for (const auto& [id, text] : live) want += id < 17;
    EXPECT_EQ(rows_below(after, 17, &error), want) << when << " " << error;
    // Any failed check ends the loop, including the non-fatal ones, so one broken round is not
    // repeated for every higher limit.
    if (HasFailure()) return;
  }
  FAIL() << "the compaction never got through";
}

// The names go to gtest as they are, so they may hold only letters, digits and underscores. With
// "/_indices/" as the path part, the allowed calls are counted on index files alone, which aims
// the refusals at the index rewrite.
INSTANTIATE_TEST_SUITE_P(Kinds, CompactFaults,
                         ::testing::Values(Fault{"local_write", &FaultStore::writes_left, "", false, false},
                                           Fault{"local_index_write", &FaultStore::writes_left, "/_indices/", false,
                                                 false},
                                           Fault{"local_stable_ids_write", &FaultStore::writes_left, "", false, true},
                                           Fault{"memory_write", &FaultStore::writes_left, "", true, false},
                                           Fault{"memory_head", &FaultStore::heads_left, "", true, false},
                                           Fault{"memory_stable_ids_head", &FaultStore::heads_left, "", true, true}),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

}  // namespace
}  // namespace vexil::dataset::optimize
