// First-format scans with output order given up: every live row once,
// later fragments passing a slow one; with order kept, fragment order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "dataset_test_support.h"
#include "pv/runtime/sync.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "scan_memory_source.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/io/exec/scan.h"

namespace vexil::io::exec {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
namespace fs = std::filesystem;
using testing::MemFragment;
using testing::MemorySource;
using namespace testing::fixture;

// The fixture's fragments as first-format fragments, where fragment 0
// opens only once `release` is called, and fragment `failing` (if any)
// fails to open.
class GatedSource final : public DatasetSource {
 public:
  // Builds fragments 0, 1 and 2 from the fixture's rows and deletions. With the default argument
  // no fragment fails, and only the opening of fragment 0 is held back.
  explicit GatedSource(std::optional<uint64_t> failing = std::nullopt) : failing_(failing) {
    std::vector<MemFragment> frags;
    for (uint64_t f = 0; f < 3; ++f) frags.push_back({f, fragment_rows(f, false), deleted_in(f), true});
    inner_ = std::make_shared<MemorySource>(table_schema(), std::move(frags));
  }
  // Some tests call this before any stream exists, so they rely on the notification being kept
  // until fragment 0's read waits for it.
  void release() const { gate_->notify_one(); }

  const Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  FragmentList fragments() const override { return inner_->fragments(); }
  pv::runtime::Task<Result<q::SendableRecordBatchStream>> read_fragment(Fragment fragment, SchemaPtr projection,
                                                                        FragmentReadOptions options) const override {
    // Awaiting suspends only this read, so reads of other fragments can go on while fragment 0 is
    // held.
    if (fragment.id == 0) co_await gate_->notified();
    // The error takes the place of the whole stream, so a failing fragment delivers no batches. A
    // test looks for this message text.
    if (failing_ && fragment.id == *failing_)
      co_return pv::Err(Error::io(vexil_core::error::box_text("fragment " + std::to_string(fragment.id) + " is gone")));
    co_return co_await inner_->read_fragment(std::move(fragment), std::move(projection), options);
  }
  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> ids, SchemaPtr p) const override {
    co_return co_await inner_->take_rows(std::move(ids), std::move(p));
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override {
    co_return co_await inner_->count_live_rows(std::move(fragment));
  }

 private:
  std::shared_ptr<MemorySource> inner_;
  // Held by pointer so that the const methods can wait on it and signal it; the tests share the
  // source as const.
  std::shared_ptr<pv::runtime::Notify> gate_ = std::make_shared<pv::runtime::Notify>();
  std::optional<uint64_t> failing_;
};

// Plans and starts a scan with row ids over all fragments of the source. A fragment readahead of 2
// leaves room for another fragment beside a held fragment 0, and batches of 3 rows keep the pieces
// small.
q::SendableRecordBatchStream scan_stream(const std::shared_ptr<const GatedSource>& src, bool ordered) {
  scan::VexilScanConfig config;
  config.batch_size = 3;
  config.batch_readahead = 2;
  config.fragment_readahead = 2;
  config.with_row_id = true;
  config.ordered_output = ordered;
  auto projection = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(src->schema(), {"id"}, false).value());
  auto node = scan::new_scan_exec(src, src->fragments(), std::nullopt, projection, config);
  // Checks that the order setting reached the plan node, so a test cannot pass while running in
  // the other mode.
  EXPECT_NE(node->display_line(q::DisplayFormat::Default).find(ordered ? "ordered=true" : "ordered=false"),
            std::string::npos);
  auto stream = node->execute(0, q::TaskContext::from_session(q::SessionContext()));
  // EXPECT, since ASSERT returns without a value and would not compile in a function that returns
  // a stream.
  EXPECT_TRUE(stream.has_value());
  return std::move(stream).value();
}

// The expected ids, in the order the fixture lists its live rows. Callers compare them with sorted
// results, so that order has to be ascending.
std::vector<uint64_t> live_row_ids() {
  std::vector<uint64_t> out;
  for (const auto& r : live_rows(false)) out.push_back(r.rowid);
  return out;
}

TEST(UnorderedScanTest, LaterFragmentsPassASlowOneAndEveryRowComesOnce) {
  auto src = std::make_shared<const GatedSource>();
  auto stream = scan_stream(src, false);
  // Fragment 0 cannot open yet: the first batch must come from another.
  // A scan that waits for it would never deliver: the gate opens after a
  // generous bound so that the test ends and fails.
  auto pending = std::async(std::launch::async, [&] { return pv::runtime::block_on(stream->next()); });
  // The read runs on its own thread so that this one can time it. On a timeout the gate must open
  // before the test leaves: both get() and the destructor of a future from std::async wait for the
  // thread to finish.
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    src->release();
    ADD_FAILURE() << "the first batch waited for the fragment that cannot open";
  }
  auto first = pending.get();
  ASSERT_TRUE(first && first->has_value());
  std::vector<uint64_t> got = u64_of(first->value(), "_rowid");
  ASSERT_FALSE(got.empty());
  // The upper 32 bits of a row id hold the fragment id: 8589934597 is 2 * 2^32 + 5, so shifting
  // gives 2, while an id from fragment 0 gives 0.
  EXPECT_NE(got.front() >> 32, 0u);
  // Opened only after the first batch is checked; without it the loop below would wait for
  // fragment 0 without end.
  src->release();
  for (;;) {
    auto item = pv::runtime::block_on(stream->next());
    if (!item) break;
    ASSERT_TRUE(item->has_value()) << item->error().display();
    for (auto id : u64_of(item->value(), "_rowid")) got.push_back(id);
  }
  // Sorting removes the arrival order but keeps duplicates, so a repeated row fails the comparison
  // just as a lost one does.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, live_row_ids());
}

TEST(UnorderedScanTest, OrderKeptGivesFragmentOrder) {
  auto src = std::make_shared<const GatedSource>();
  // An ordered scan has to deliver fragment 0 first, so a closed gate would leave collect waiting.
  src->release();
  auto out = pv::runtime::block_on(q::collect(scan_stream(src, true)));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  std::vector<uint64_t> got;
  for (const auto& b : out.value())
    for (auto id : u64_of(b, "_rowid")) got.push_back(id);
  // Compared without sorting, because here the order is what is tested.
  EXPECT_EQ(got, live_row_ids());
}

TEST(UnorderedScanTest, AFragmentThatFailsIsOneErrorAndTheOthersArrive) {
  auto src = std::make_shared<const GatedSource>(1);
  src->release();
  auto stream = scan_stream(src, false);
  std::vector<uint64_t> got;
  std::vector<std::string> errors;
  for (;;) {
    auto item = pv::runtime::block_on(stream->next());
    if (!item) break;
    // An error does not end the loop: the stream must go on to deliver the other fragments and
    // then finish by itself.
    if (!item->has_value()) {
      errors.push_back(item->error().display());
      continue;
    }
    for (auto id : u64_of(item->value(), "_rowid")) got.push_back(id);
  }
  // ASSERT, because the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("fragment 1 is gone"), std::string::npos) << errors[0];
  std::sort(got.begin(), got.end());
  // Dropping the ids whose upper half is 1 leaves the live rows of fragments 0 and 2, still
  // ascending.
  std::vector<uint64_t> want;
  for (auto id : live_row_ids())
    if (id >> 32 != 1) want.push_back(id);
  EXPECT_EQ(got, want);
}

// Through the scanner, over first-format files on disk.
TEST(UnorderedScanTest, ScannerWithOrderOffReturnsTheSameRows) {
  auto dir = vexil::dataset::testing::scratch_dir("scan-unordered");
  {
    // The inner block destroys the writer and the dataset before the directory is removed.
    testing::files::DatasetFiles files(dir, true, *table_schema());
    files.write({{0, fragment_rows(0, false), deleted_in(0), 3},
                 {1, fragment_rows(1, false), deleted_in(1), 3},
                 {2, fragment_rows(2, false), deleted_in(2), 3}});
    auto ds = files.open();
    for (bool ordered : {true, false}) {
      SCOPED_TRACE(ordered ? "ordered" : "unordered");
      auto s = vexil::dataset::scanner::scan(ds);
      ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
      s.set_with_row_id().set_ordered(ordered);
      auto all = collect(s);
      auto ids = u64_of(all, "_rowid");
      // Only the unordered run is sorted; the ordered one must already arrive in the expected
      // order.
      if (!ordered) std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, live_row_ids());
      auto text = std::dynamic_pointer_cast<const cl::StringArray>(all.column_by_name("text"));
      ASSERT_TRUE(text);
      auto id = ids_of(all);
      // Id and text are read from the same unsorted batch, so this checks that the columns stay
      // paired whatever the row order: id 7 must sit beside "t7".
      for (int64_t r = 0; r < all.num_rows(); ++r) EXPECT_EQ(text->value(r), "t" + std::to_string(id[size_t(r)]));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::io::exec
