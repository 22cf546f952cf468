// Priority trackers, row-major struct scheduling and the batch arithmetic of
// batch streams.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vexil_encoding/encodings/logical/list.h"
#include "vexil_encoding/encodings/logical/logical.h"

namespace vexil_encoding::decoder {
namespace {

namespace col = pv::columnar;
using testing::expect_ok;

// Clones share the counter instead of copying its value. A test can therefore hand the range over
// to its new owner and still watch every advance through its own pointer.
class CountingPriority final : public PriorityRange {
 public:
  explicit CountingPriority(std::shared_ptr<uint64_t> total) : total_(std::move(total)) {}
  std::string debug() const override { return "CountingPriority"; }
  void advance(uint64_t n) override { *total_ += n; }
  uint64_t current() const override { return *total_; }
  std::unique_ptr<PriorityRange> clone_boxed() const override { return std::make_unique<CountingPriority>(total_); }

 private:
  std::shared_ptr<uint64_t> total_;
};

TEST(ListPriorityRange, AdvancesTheEnclosingRowsByWholeLists) {
  struct Step {
    uint64_t advance;
    size_t index;
    uint64_t position;
    uint64_t base;
  };
  // Offsets 0, 10, 20 describe two lists of 10 items. Advancing 15 items ends inside the second
  // list, so the index is 1 and the enclosing rows moved by 1; 5 more finish it and both become 2.
  // Advancing 100 at once stops the index at 2 while the position goes on to 100. Without offsets
  // only the position moves.
  struct Row {
    std::vector<uint64_t> offsets;
    std::vector<Step> steps;
  } rows[] = {
      {{0, 10, 20}, {{15, 1, 15, 1}, {5, 2, 20, 2}}},
      {{0, 10, 20}, {{100, 2, 100, 2}}},
      {{}, {{7, 0, 7, 0}, {3, 0, 10, 0}}},
  };
  for (const auto& r : rows) {
    // Each row of the table gets a fresh counter, while its steps build on one another: s.base is
    // the total so far, not the change made by one step.
    auto base = std::make_shared<uint64_t>(0);
    ListPriorityRange p(std::make_unique<CountingPriority>(base), std::make_shared<std::vector<uint64_t>>(r.offsets));
    for (const auto& s : r.steps) {
      p.advance(s.advance);
      EXPECT_EQ(p.cur_index_into_offsets(), s.index);
      EXPECT_EQ(p.cur_position(), s.position);
      EXPECT_EQ(*base, s.base);
    }
  }
  // The debug form names the offsets rather than listing them.
  ListPriorityRange p(std::make_unique<CountingPriority>(std::make_shared<uint64_t>(0)),
                      std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{0, 10, 20}));
  EXPECT_EQ(p.debug(),
            "ListPriorityRange { base: CountingPriority, offsets: offsets.len(), cur_index_into_offsets: 0, cur_position: 0 }");
}

// A child whose every step schedules `step` rows.
class StepScheduler final : public FieldScheduler {
 public:
  // The ranges and the filter of a request are ignored: a job always runs over `rows` rows. A test
  // must therefore construct it with the row count that its request is meant to cover.
  StepScheduler(uint64_t step, uint64_t rows) : step_(step), rows_(rows) {}
  void debug_fmt(pv::DebugWriter& w) const override { w.write("StepScheduler"); }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>&,
                                                         const PushdownFilter&) const override {
    return std::unique_ptr<SchedulingJob>(std::make_unique<Job>(step_, rows_));
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  struct Job final : SchedulingJob {
    Job(uint64_t step, uint64_t rows) : step(step), rows(rows) {}
    void debug_fmt(pv::DebugWriter& w) const override { w.write("StepJob"); }
    // Returns at most `step` rows, and 0 once all are done: 200 rows in steps of 100 give 100,
    // 100, 0. It adds no scan items and leaves the context alone, so decoders seen in a line come
    // from the parent, and the tests may pass a context without io.
    Result<uint64_t> schedule_next(SchedulingContext&, const PriorityRange&, std::vector<ScanItem>&) override {
      uint64_t n = std::min(step, rows - done);
      done += n;
      return n;
    }
    uint64_t num_rows() const override { return rows; }
    uint64_t step, rows, done = 0;
  };
  uint64_t step_, rows_;
};

// The job of a string column stored as lists of bytes shows its scheduler
// and the job of the lists.
TEST(BinaryScheduling, TheJobShowsItsSchedulerAndTheListsJob) {
  auto scheduler = std::make_shared<encodings::logical::BinaryFieldScheduler>(std::make_shared<StepScheduler>(2, 4),
                                                                              col::DataType::utf8());
  auto job = expect_ok(scheduler->schedule_ranges({RowRange{0, 4}}, {}));
  EXPECT_EQ(pv::debug_string(*job),
            "BinarySchedulingJob { scheduler: BinaryFieldScheduler { varbin_scheduler: StepScheduler, data_type: Utf8 "
            "}, inner: StepJob }");
}

// The job of a list column shows its list requests and the offsets rows
// it asked of the offsets column.
TEST(ListScheduling, TheJobShowsItsRequestsAndOffsetsRows) {
  // The inner schedulers have 10 offsets rows and 20 items, matching the 10 and the 20 of the page
  // info. Its 21 reappears as null_offset_adjustment in both requests.
  auto scheduler = std::make_shared<encodings::logical::ListFieldScheduler>(
      std::make_shared<StepScheduler>(10, 10), std::make_shared<StepScheduler>(20, 20),
      col::Field::make("item", col::DataType::int32()), col::DataType::int32(),
      std::vector<encodings::logical::OffsetPageInfo>{{10, 21, 20}});
  // A list starts where the one before it ends. The range 0..2 begins at the first row and needs
  // offsets rows 0..2 only, whereas 5..7 also needs row 4 for the start of list 5, giving 4..7 and
  // includes_extra_offset true.
  auto job = expect_ok(scheduler->schedule_ranges({RowRange{0, 2}, RowRange{5, 7}}, {}));
  const std::string shown = pv::debug_string(*job);
  EXPECT_TRUE(shown.starts_with("ListFieldSchedulingJob { scheduler: ListFieldScheduler {")) << shown;
  EXPECT_TRUE(shown.ends_with(
      ", offsets: StepJob, num_rows: 4, list_requests_iter: ListRequestsIter { list_requests: [ListRequest { "
      "num_lists: 2, includes_extra_offset: false, null_offset_adjustment: 21, items_offset: 0 }, ListRequest { "
      "num_lists: 2, includes_extra_offset: true, null_offset_adjustment: 21, items_offset: 0 }], offsets_requests: "
      "[0..2, 4..7] } }"))
      << shown;
}

// A line covers the rows that all children have reached. The first call brings a to 100 and b to
// 40, so 40 rows are ready. Then b reaches 80 (40 more) and 120, where a's 100 is the limit (20).
// Next a reaches 200 and b's 120 is the limit (20), and b's last two steps add 40 each.
TEST(StructScheduling, AdvancesTheChildFurthestBehind) {
  col::Fields fields{col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::int32())};
  encodings::logical::SimpleStructScheduler s(std::vector<FieldSchedulerPtr>{std::make_shared<StepScheduler>(100, 200),
                                                                             std::make_shared<StepScheduler>(40, 200)},
                                              fields);
  auto job = expect_ok(s.schedule_ranges({RowRange{0, 200}}, {}));
  // No io is needed, because the children's jobs never use the context.
  SchedulingContext ctx(nullptr, {});
  SimplePriorityRange prio;
  std::vector<uint64_t> steps;
  std::vector<size_t> decoders;
  uint64_t total = 0;
  // The loop ends only because every line adds rows; the job is not asked again once all 200 are
  // scheduled.
  while (total < 200) {
    auto line = expect_ok(job->schedule_next(ctx, prio));
    steps.push_back(line.rows_scheduled);
    decoders.push_back(line.decoders.size());
    total += line.rows_scheduled;
  }
  EXPECT_EQ(steps, (std::vector<uint64_t>{40, 40, 20, 20, 40, 40}));
  // The struct's own decoder comes with the first line only.
  EXPECT_EQ(decoders[0], 1u);
  EXPECT_EQ(decoders[1], 0u);
}

// The struct's job shows each child's progress record: its position and
// name, its job and its row counts.
TEST(StructScheduling, TheJobShowsEachChildsRecord) {
  col::Fields fields{col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::int32())};
  auto s = std::make_shared<encodings::logical::SimpleStructScheduler>(
      std::vector<FieldSchedulerPtr>{std::make_shared<StepScheduler>(100, 200),
                                     std::make_shared<StepScheduler>(40, 200)},
      fields);
  auto job = expect_ok(s->schedule_ranges({RowRange{0, 200}}, {}));
  SchedulingContext ctx(nullptr, {});
  SimplePriorityRange prio;
  (void)expect_ok(job->schedule_next(ctx, prio));
  // After one line, a is 60 rows ahead of b. The struct's own rows_scheduled is 40, the smaller of
  // the two, and the rest of a's step stays in its record for later lines.
  const std::string shown = pv::debug_string(*job);
  EXPECT_NE(shown.find("children: [SchedulingJobWithStatus { col_idx: 0, col_name: \"a\", job: StepJob, "
                       "rows_scheduled: 100, rows_remaining: 100 }, SchedulingJobWithStatus { col_idx: 1, col_name: "
                       "\"b\", job: StepJob, rows_scheduled: 40, rows_remaining: 160 }], rows_scheduled: 40, "
                       "num_rows: 200, initialized: true }"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(shown.starts_with("SimpleStructSchedulerJob { scheduler: SimpleStructScheduler {")) << shown;
}

// A struct holds its primitive columns' schedulers in place, and their jobs
// refer to them: the struct's job keeps the tree alive after its last
// other holder lets go, and schedules every column's piece in column order.
TEST(StructScheduling, AJobKeepsTheColumnsItRefersTo) {
  // The two columns differ in value width, so that the sizes of the reads below tell them apart.
  col::Fields inner{col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::int8())};
  auto s = col::StructArray::try_new(
      inner, {col::Int32Array::from_values({1, 2, 3, 4}), col::Int8Array::from_values({5, 6, 7, 8})}, std::nullopt);
  ASSERT_TRUE(s.has_value());
  auto batch =
      testing::make_batch({{"s", col::ArrayRef(s.value())}, {"c", col::Int32Array::from_values({9, 10, 11, 12})}});
  auto encoded = testing::encode(batch);
  std::vector<ColumnInfoRef> columns;
  // The root column goes in at position 0 and moves every encoded column up by one. The starts
  // therefore open with 0 for the root and add 1 to each default index.
  columns.push_back(make_root_column(encoded.num_rows));
  for (const auto& c : encoded.page_table) columns.push_back(c);
  std::vector<uint32_t> starts{0};
  for (uint32_t i : default_column_indices(*encoded.schema)) starts.push_back(i + 1);
  ColumnCursor cursor(std::move(columns), std::move(starts));
  auto root = expect_ok(build_legacy_scheduler({}, *make_root_field(encoded.schema->fields()), cursor, {}));
  EXPECT_NE(debug_string(*root).find("PrimitiveFieldScheduler { data_type: Int8"), std::string::npos);
  auto job = expect_ok(root->schedule_ranges({RowRange{1, 3}}, {}));
  // The weak pointer watches the tree without holding it. After the reset only the job can be
  // keeping it alive, and the schedule_next call below would use freed schedulers if it did not.
  std::weak_ptr<const FieldScheduler> tree = root;
  root.reset();
  EXPECT_FALSE(tree.expired());
  // Unlike the step jobs above, the primitive columns issue real reads, so the context needs an
  // io, and this one records its requests.
  auto io = InMemoryEncodingsIo::make(encoded.data);
  SchedulingContext ctx(io, vexil_core::cache::metadata_cache_no_store());
  SimplePriorityRange prio;
  auto line = expect_ok(job->schedule_next(ctx, prio));
  EXPECT_EQ(line.rows_scheduled, 2u);
  // The root's decoder, the struct's, then a, b and c.
  std::vector<std::vector<uint32_t>> paths;
  // A path lists child positions from the root down: {0, 1} is the second child of the first
  // field, here b. The order also matters, since a struct's decoder must arrive before those of
  // its children.
  for (const auto& d : line.decoders) {
    std::vector<uint32_t> path;
    for (size_t i = 0; i < d.path.size(); ++i) path.push_back(d.path[i]);
    paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::vector<uint32_t>>{{}, {0}, {0, 0}, {0, 1}, {1}}));
  EXPECT_EQ(line.decoders[2].decoder->data_type(), col::DataType::int32());
  EXPECT_EQ(line.decoders[3].decoder->data_type(), col::DataType::int8());
  // One read per column: rows 1 and 2 of each.
  ASSERT_EQ(io->requests().size(), 3u);
  // Two rows of Int32 are 8 bytes and two of Int8 are 2. The sequence 8, 2, 8 shows that the reads
  // went out in the order a, b, c.
  EXPECT_EQ(io->requests()[0].bytes(), 8u);
  EXPECT_EQ(io->requests()[1].bytes(), 2u);
  EXPECT_EQ(io->requests()[2].bytes(), 8u);
  job.reset();
  // The line and the context are still in scope here, so neither the decoders nor the context hold
  // the tree; the job was its last holder.
  EXPECT_TRUE(tree.expired());
}

TEST(StructDecoder, RoutesDecodersDownTheirPaths) {
  col::Fields inner{col::Field::make("x", col::DataType::int32())};
  col::Fields outer{col::Field::make("s", col::DataType::struct_(inner))};
  encodings::logical::SimpleStructDecoder root(outer, 10);
  // A decoder for [0, 0] before the struct at [0] has arrived.
  auto early = root.accept_child(
      DecoderReady{std::make_unique<encodings::logical::SimpleStructDecoder>(col::Fields{}, 10), {0, 0}});
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().display().find("Decoder scheduled for child at index 0 but we don't have any child at that "
                                         "index yet"),
            std::string::npos);
  // The same root is used after the refusal, so an early decoder does not spoil it. Sent parent
  // first, both are accepted.
  ASSERT_TRUE(root.accept_child(DecoderReady{std::make_unique<encodings::logical::SimpleStructDecoder>(inner, 10), {0}})
                  .has_value());
  ASSERT_TRUE(
      root.accept_child(
              DecoderReady{std::make_unique<encodings::logical::SimpleStructDecoder>(col::Fields{}, 10), {0, 0}})
          .has_value());
}

// Batches of a stream over a channel fed by hand (a read of no columns).
struct Fed {
  // Holds the sizes of successful batches only; a failed task shows up in tasks and last_error.
  std::vector<uint32_t> rows;
  std::optional<vexil_core::ErrorKind> last_error;
  // Counts every task that follows a failed one, whether or not it succeeds itself.
  size_t batches_after_error = 0;
  // Every task in stream order: its rows, "!" after those of a failed one.
  std::vector<std::string> tasks;
};

Fed run_stream(uint64_t num_rows, uint32_t batch_size, std::vector<ChannelItem> items) {
  auto [tx, rx] = pv::runtime::unbounded_channel<ChannelItem>();
  // The channel is unbounded, so all items can be queued before anyone receives. The sender is
  // then dropped, which closes the channel; otherwise a stream short of rows would wait forever
  // for another message.
  for (auto& i : items) EXPECT_TRUE(tx.send(std::move(i)).has_value());
  { auto drop = std::move(tx); }
  // With an empty schema the batches have no columns, so row counts are all that can be checked,
  // and messages need no decoders.
  auto stream = make_batch_stream(col::Schema::make({}), num_rows, batch_size, std::move(rx));
  // The lambda captures nothing and takes the stream as a parameter, so that the stream lives in
  // the coroutine's frame.
  return pv::runtime::block_on([](BatchTaskStream s) -> Task<Fed> {
    Fed out;
    for (;;) {
      auto t = co_await s.next();
      if (!t) break;
      // The row count is read first because into_batch consumes the task.
      uint32_t n = t->num_rows;
      auto b = co_await std::move(*t).into_batch();
      // Tested before this task's own result is looked at, so that the first failing task does not
      // count itself.
      if (out.last_error) ++out.batches_after_error;
      out.tasks.push_back(std::to_string(n) + (b ? "" : "!"));
      if (!b) {
        out.last_error = b.error().kind();
        // Draining goes on after an error, to see whether the stream ends by itself and what it
        // still hands out.
        continue;
      }
      EXPECT_EQ(uint64_t(b.value().num_rows()), n);
      out.rows.push_back(n);
    }
    co_return out;
  }(std::move(stream)));
}

// The number is a running total and not the size of one message: the totals 300, 700, 1000
// describe 1,000 rows. The message carries no decoders.
ChannelItem scheduled(uint64_t n) { return SchedulerMessage{n, {}}; }

TEST(BatchStream, CutsRowsIntoBatches) {
  // Batch edges do not depend on message edges. With totals 300, 700, 1000 and batches of 400, the
  // first batch has to wait for the second message and the next for the third, yet the cut stays
  // 400, 400, 200. A batch size above the row count gives one batch of all 10 rows.
  struct Row {
    uint64_t rows;
    uint32_t batch;
    std::vector<uint64_t> lines;
    std::vector<uint32_t> want;
  } rows[] = {
      {1000, 400, {1000}, {400, 400, 200}},
      {1000, 400, {300, 700, 1000}, {400, 400, 200}},
      {10, 4, {10}, {4, 4, 2}},
      {10, 100, {6, 10}, {10}},
  };
  for (const auto& r : rows) {
    std::vector<ChannelItem> items;
    for (uint64_t l : r.lines) items.push_back(scheduled(l));
    auto fed = run_stream(r.rows, r.batch, std::move(items));
    EXPECT_EQ(fed.rows, r.want);
    EXPECT_FALSE(fed.last_error.has_value());
  }
}

TEST(BatchStream, ShortScheduleEndsWithACorruptFileBatch) {
  std::vector<ChannelItem> items;
  // The third batch should cover rows 800 to 1000, but the channel closes at 900. The 100 rows
  // that were scheduled are not handed out as a shorter batch; the task fails and the stream ends.
  items.push_back(scheduled(900));
  auto fed = run_stream(1000, 400, std::move(items));
  EXPECT_EQ(fed.rows, (std::vector<uint32_t>{400, 400}));
  EXPECT_EQ(fed.last_error, vexil_core::ErrorKind::CorruptFile);
  EXPECT_EQ(fed.batches_after_error, 0u);
}

TEST(BatchStream, SchedulerErrorIsTheFirstBatchThenTheStreamEnds) {
  std::vector<ChannelItem> items;
  items.push_back(pv::Err(vexil_core::Error::io(pv::BoxError::msg("disk gone"))));
  auto fed = run_stream(10, 4, std::move(items));
  EXPECT_TRUE(fed.rows.empty());
  EXPECT_EQ(fed.last_error, vexil_core::ErrorKind::IO);
  EXPECT_EQ(fed.batches_after_error, 0u);
}

// Scheduling stops at its first error: the batch waiting for the rows it
// would have scheduled is a task of no rows failing with it, the next one
// gets the rows scheduled before it, and the stream then ends.
TEST(BatchStream, AfterASchedulingErrorTheScheduledRowsAreHandedOut) {
  // With 100 rows scheduled, two batches of 40 leave 20. The third needs a total of 120, meets the
  // error and becomes "0!", and then the 20 come out. With 80 nothing is left after the failure,
  // and with 0 the first task already fails.
  struct Case {
    uint64_t scheduled_before;
    std::vector<std::string> want;
  } cases[] = {
      {100, {"40", "40", "0!", "20"}},
      {80, {"40", "40", "0!"}},
      {0, {"0!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.scheduled_before) + " rows scheduled before the error");
    std::vector<ChannelItem> items;
    if (c.scheduled_before > 0) items.push_back(scheduled(c.scheduled_before));
    items.push_back(pv::Err(vexil_core::Error::io(pv::BoxError::msg("disk gone"))));
    auto fed = run_stream(200, 40, std::move(items));
    EXPECT_EQ(fed.tasks, c.want);
    EXPECT_EQ(fed.last_error, vexil_core::ErrorKind::IO);
  }
}

TEST(BatchStream, BatchSizeZeroIsRefused) {
  std::vector<ChannelItem> items;
  // Rows are available, so the error can only come from the batch size. It arrives as a failed
  // task of the stream.
  items.push_back(scheduled(10));
  auto fed = run_stream(10, 0, std::move(items));
  EXPECT_TRUE(fed.rows.empty());
  EXPECT_EQ(fed.last_error, vexil_core::ErrorKind::InvalidInput);
  EXPECT_EQ(fed.batches_after_error, 0u);
}

}  // namespace
}  // namespace vexil_encoding::decoder
