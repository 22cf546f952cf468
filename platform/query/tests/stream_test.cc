/*
 * Feeds stream adapters batches whose single int64 column counts 0, 1, 2, ... so that rows lost,
 * repeated or reordered at a batch border show up in the printed value ranges. counting() builds
 * the input, a ready-made or hand-written stream or reader carries it, and the drain helpers pull
 * the result to its end and render it as one string to compare. The hand-written sources also
 * raise a counter owned by the test, which shows when the input is asked, not only what comes out.
 */
#include "pv/query/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pv/columnar/columnar.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using runtime::block_on;

SchemaRef schema() { return cl::Schema::make({cl::Field::make("v", cl::DataType::int64())}); }

// A batch whose values continue a running count: rows start, start+1, ...
RecordBatch rows_from(int64_t start, int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = start + i;
  return cl::RecordBatch::try_new(schema(), std::vector<cl::ArrayRef>{cl::Int64Array::from_values(v)}).value();
}

// Batches of the given sizes whose values count 0, 1, 2, ... across the stream.
std::vector<RecordBatch> counting(const std::vector<int64_t>& sizes) {
  std::vector<RecordBatch> out;
  int64_t start = 0;
  for (auto n : sizes) {
    out.push_back(rows_from(start, n));
    // An empty batch leaves the count where it is: sizes 30, 250, 0, 20 give 0..29, 30..279, no
    // values, then 280..299.
    start += n;
  }
  return out;
}

// "first..last" per batch.
std::string ranges(const std::vector<RecordBatch>& batches) {
  std::string out;
  for (const auto& b : batches) {
    if (!out.empty()) out += " ";
    // An empty batch has no first or last value to read. It prints as "[]", so one that slips
    // through an adapter breaks the comparison.
    if (b.num_rows() == 0) {
      out += "[]";
      continue;
    }
    const auto& a = static_cast<const cl::Int64Array&>(*b.column(0));
    // Only the two ends are read, so a wrong value inside a batch does not show here.
    out += std::to_string(a.value(0)) + ".." + std::to_string(a.value(b.num_rows() - 1));
  }
  return out;
}

std::string drain_chunks(ChunkStream& s) {
  std::string out;
  // An empty optional means the end and stops the loop. An error is an item like any other, so the
  // loop prints it and goes on, and rows that follow an error are seen too.
  while (auto item = block_on(s.next())) {
    if (!out.empty()) out += " | ";
    out += item->has_value() ? ranges(item->value()) : "ERR " + item->error().display();
  }
  return out;
}

std::string drain(RecordBatchStream& s) {
  std::string out;
  while (auto item = block_on(s.next())) {
    if (!out.empty()) out += " | ";
    out += item->has_value() ? ranges({item->value()}) : "ERR " + item->error().display();
  }
  return out;
}

TEST(Rechunk, GathersChunksOfTargetRows) {
  struct Case {
    std::vector<int64_t> sizes;
    uint64_t target;
    // Chunks are split by " | " and the batches inside one by a space. With target 100, the first
    // chunk takes all 30 rows of the first batch and 70 of the second, the next takes 100 more,
    // and the last joins the remaining 80 with the final 20, dropping the empty batch. Input
    // without rows, or a target of 0, gives no chunk at all.
    std::string chunks;
  } cases[] = {
      {{30, 250, 0, 20}, 100, "0..29 30..99 | 100..199 | 200..279 280..299"},
      {{300}, 100, "0..99 | 100..199 | 200..299"},
      {{100, 50}, 100, "0..99 | 100..149"},
      {{0, 0}, 10, ""},
      {{}, 10, ""},
      {{5, 5}, 0, ""},
  };
  for (const auto& c : cases) {
    auto s = rechunk_batch_stream(memory_stream(schema(), counting(c.sizes)), c.target);
    EXPECT_EQ(drain_chunks(*s), c.chunks) << c.target;
    // Asking again after the end must give the end again.
    EXPECT_FALSE(block_on(s->next()).has_value());
  }
}

TEST(Rechunk, WholeBatchPassedUnchangedAndSlicesShareBuffers) {
  auto batches = counting({100, 250});
  // The test keeps its own batches to the end, so these raw pointers stay good for comparing
  // addresses.
  const auto* first_values = batches[0].column(0).get();
  const auto* second_data = static_cast<const cl::Int64Array&>(*batches[1].column(0)).values().data();
  auto s = rechunk_batch_stream(memory_stream(schema(), batches), 100);
  auto c1 = block_on(s->next());
  ASSERT_TRUE(c1 && c1->has_value());
  ASSERT_EQ(c1->value().size(), 1u);
  EXPECT_EQ(c1->value()[0].column(0).get(), first_values);
  auto c2 = block_on(s->next());
  ASSERT_TRUE(c2 && c2->has_value());
  // The 250-row batch has to be cut, so its column object may be a new one. The slice starts at
  // row 0, so an equal data address shows that the values were not copied.
  EXPECT_EQ(static_cast<const cl::Int64Array&>(*c2->value()[0].column(0)).values().data(), second_data);
}

// Counts how often the input is asked, to check the gathering reads no
// further than the chunk it fills.
class CountingStream final : public RecordBatchStream {
 public:
  // The qualified name is needed: a plain schema() would find the member function, which uses
  // inner_ before it is built.
  CountingStream(std::vector<QResult<RecordBatch>> items, int* asks)
      : inner_(items_stream(pv::query::schema(), std::move(items))), asks_(asks) {}
  SchemaRef schema() const override { return inner_->schema(); }
  runtime::Task<std::optional<Item>> next() override {
    // Counted before the inner stream answers, so an ask that meets an error or the end counts
    // too.
    ++*asks_;
    co_return co_await inner_->next();
  }

 private:
  SendableRecordBatchStream inner_;
  // Points to a counter in the test, which must outlive the stream; the test gives the stream away
  // and could not read a count kept inside it.
  int* asks_;
};

TEST(Rechunk, NoReadAheadAndErrorsKeepBufferedRows) {
  int asks = 0;
  std::vector<QResult<RecordBatch>> items;
  items.emplace_back(rows_from(0, 250));
  items.emplace_back(pv::Err(QueryError::execution("disk went away")));
  items.emplace_back(rows_from(250, 30));
  auto s = rechunk_batch_stream(std::make_unique<CountingStream>(std::move(items), &asks), 100);
  EXPECT_EQ(ranges(block_on(s->next()).value().value()), "0..99");
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(ranges(block_on(s->next()).value().value()), "100..199");
  // The second chunk comes wholly from the 150 rows left of the first batch, so the input is not
  // asked again.
  EXPECT_EQ(asks, 1);
  // With 50 rows left, the adapter asks for more and meets the error. It hands the error out at
  // once and keeps rows 200..249, which then open the next chunk together with the 30 rows that
  // follow.
  auto err = block_on(s->next());
  ASSERT_TRUE(err && !err->has_value());
  EXPECT_EQ(err->error().display(), "Execution error: disk went away");
  EXPECT_EQ(drain_chunks(*s), "200..249 250..279");
}

TEST(RechunkAndConcat, BatchesOfExactlyNRows) {
  auto s = rechunk_and_concat_stream(memory_stream(schema(), counting({30, 250, 0, 20})), 100);
  EXPECT_EQ(s->schema()->field(0).name(), "v");
  auto batches = block_on(collect(std::move(s)));
  ASSERT_TRUE(batches.has_value());
  ASSERT_EQ(batches->size(), 3u);
  // Unlike the chunks of plain rechunking, the 30 and 70 rows that fill the first hundred come out
  // as one batch.
  EXPECT_EQ(ranges(*batches), "0..99 100..199 200..299");
  EXPECT_EQ((*batches)[0].num_rows(), 100);
  EXPECT_EQ((*batches)[2].num_rows(), 100);
  // Values are contiguous across the seam of two input batches.
  const auto& a = static_cast<const cl::Int64Array&>(*(*batches)[0].column(0));
  for (int64_t i = 0; i < 100; ++i) ASSERT_EQ(a.value(i), i);
}

TEST(RechunkAndConcat, SchemaWithoutColumnsCountsRows) {
  auto empty_schema = cl::Schema::empty();
  std::vector<RecordBatch> in;
  // Without columns the row count can't be taken from an array, so it is set by hand. The 7 + 5 +
  // 9 = 21 rows must come out as 10, 10 and 1.
  for (int64_t n : {7, 5, 9}) {
    cl::RecordBatchOptions o;
    o.row_count = n;
    in.push_back(cl::RecordBatch::try_new(empty_schema, {}, o).value());
  }
  auto out = block_on(collect(rechunk_and_concat_stream(memory_stream(empty_schema, in), 10)));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].num_rows(), 10);
  EXPECT_EQ((*out)[1].num_rows(), 10);
  EXPECT_EQ((*out)[2].num_rows(), 1);
  EXPECT_EQ((*out)[0].num_columns(), 0u);
}

// Units are counted over the whole stream, not per batch: after 30 rows, the next batch is cut
// after 70, at row 100. Pieces are not joined, so three batches of 10 stay three, and an empty
// batch yields nothing.
TEST(Split, NoBatchCrossesAUnit) {
  struct Case {
    std::vector<int64_t> sizes;
    uint64_t max;
    std::string out;
  } cases[] = {
      {{30, 250, 0, 20}, 100, "0..29 | 30..99 | 100..199 | 200..279 | 280..299"},
      {{100, 50}, 100, "0..99 | 100..149"},
      {{10, 10, 10}, 100, "0..9 | 10..19 | 20..29"},
      {{}, 100, ""},
      {{5}, 1, "0..0 | 1..1 | 2..2 | 3..3 | 4..4"},
  };
  for (const auto& c : cases) {
    auto s = split_batch_stream(memory_stream(schema(), counting(c.sizes)), c.max);
    EXPECT_EQ(drain(*s), c.out) << c.max;
  }
}

TEST(Split, WholeBatchWithinAUnitIsPassedUnchanged) {
  auto batches = counting({40});
  const auto* col = batches[0].column(0).get();
  auto s = split_batch_stream(memory_stream(schema(), batches), 100);
  auto item = block_on(s->next());
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ(item->value().column(0).get(), col);
}

TEST(Split, ErrorsPassAndZeroMaximumIsRefused) {
  std::vector<QResult<RecordBatch>> items;
  items.emplace_back(rows_from(0, 150));
  items.emplace_back(pv::Err(QueryError::execution("bad")));
  items.emplace_back(rows_from(150, 60));
  auto s = split_batch_stream(items_stream(schema(), std::move(items)), 100);
  // The error does not reset the count. 150 rows came before it, so the 60-row batch after it is
  // cut after 50 rows, at row 200.
  EXPECT_EQ(drain(*s), "0..99 | 100..149 | ERR Execution error: bad | 150..199 | 200..209");

  // A maximum of 0 gives one error and then the end, whereas rechunking with target 0 ends without
  // an error.
  auto zero = split_batch_stream(memory_stream(schema(), counting({10})), 0);
  auto first = block_on(zero->next());
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_FALSE(block_on(zero->next()).has_value());
}

// A reader that hands out prepared items and counts its calls.
class ScriptedReader final : public cl::RecordBatchReader {
 public:
  ScriptedReader(std::vector<cl::Result<RecordBatch>> items, std::atomic<int>* calls)
      : items_(std::move(items)), calls_(calls) {}
  SchemaRef schema() const override { return pv::query::schema(); }
  cl::Result<std::optional<RecordBatch>> next() override {
    ++*calls_;
    // The end is a success holding an empty optional, apart from an error. The position stays put,
    // so further calls repeat the end.
    if (pos_ >= items_.size()) return std::optional<RecordBatch>();
    auto& it = items_[pos_++];
    if (!it.has_value()) return pv::Err(it.error());
    return std::optional<RecordBatch>(it.value());
  }

 private:
  std::vector<cl::Result<RecordBatch>> items_;
  // Atomic, so that the test may read the count even if next() runs on another thread.
  std::atomic<int>* calls_;
  size_t pos_ = 0;
};

TEST(BackgroundStream, ReadsOnDemandPassesErrorsAndStaysEnded) {
  std::atomic<int> calls = 0;
  std::vector<cl::Result<RecordBatch>> items;
  items.emplace_back(rows_from(0, 3));
  items.emplace_back(pv::Err(cl::Error::schema("broken page")));
  items.emplace_back(rows_from(3, 2));
  auto s = background_batch_stream(std::make_unique<ScriptedReader>(std::move(items), &calls));
  // Building the stream must not touch the reader; the first read comes with the first next().
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(s->schema()->num_fields(), 1u);
  auto first = block_on(s->next());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(ranges({first->value()}), "0..2");
  auto err = block_on(s->next());
  ASSERT_TRUE(err && !err->has_value());
  // The reader's own error type arrives as a query error of this kind, with its message kept.
  EXPECT_EQ(err->error().kind(), QueryErrorKind::Arrow);
  EXPECT_NE(err->error().display().find("broken page"), std::string::npos);
  EXPECT_EQ(drain(*s), "3..4");
  // The four calls are a batch, the error, a batch and the end. Once the end is seen, the reader
  // is not called again.
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(block_on(s->next()).has_value());
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(s->size_hint(), SizeHint(0, 0));
}

TEST(PeekFirst, FirstBatchHandedOutOnceInOrder) {
  auto peeked = block_on(peek_first(memory_stream(schema(), counting({2, 3, 4}))));
  ASSERT_TRUE(peeked.first && peeked.first->has_value());
  // The braces copy the batch, so peeked.first is still whole when it is moved back in front of
  // the rest.
  EXPECT_EQ(ranges({peeked.first->value()}), "0..1");
  auto s = prepend_item(std::move(peeked.first), std::move(peeked.second));
  EXPECT_EQ(drain(*s), "0..1 | 2..4 | 5..8");

  auto empty = block_on(peek_first(empty_stream(schema())));
  EXPECT_FALSE(empty.first.has_value());
  auto s2 = prepend_item(std::nullopt, std::move(empty.second));
  EXPECT_FALSE(block_on(s2->next()).has_value());
}

// Items handed out in order, counting how often it is asked; with `exact`
// it says how many are left, else nothing.
class CountedStream final : public RecordBatchStream {
 public:
  CountedStream(std::vector<QResult<RecordBatch>> items, bool exact, int* pulls)
      : items_(std::move(items)), exact_(exact), pulls_(pulls) {}
  SchemaRef schema() const override { return pv::query::schema(); }
  SizeHint size_hint() const override {
    // The pair is a lower and an upper bound; no upper bound means that the number left is
    // unknown.
    if (!exact_) return {0, std::nullopt};
    return {items_.size() - pos_, items_.size() - pos_};
  }
  runtime::Task<std::optional<Item>> next() override {
    ++*pulls_;
    if (pos_ == items_.size()) co_return std::nullopt;
    // Items are moved out but not erased, so the size stays fixed and size minus position remains
    // the true number left.
    co_return std::optional<Item>(std::move(items_[pos_++]));
  }

 private:
  std::vector<QResult<RecordBatch>> items_;
  size_t pos_ = 0;
  bool exact_;
  int* pulls_;
};

// Collecting asks for the end only of a stream that does not say nothing
// follows; an error ends it, with or without a hint.
TEST(Collect, AsksForTheEndOnlyWhenTheStreamDoesNotSayNothingFollows) {
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    bool error_after = false;
    bool exact = false;
    std::string want;  // the batches' ranges, or "ERR ..."
    // Three counted batches take 3 pulls, as the hint is then 0 left; uncounted, a fourth pull
    // must find the end. An empty stream is still asked once, even when its hint already says 0.
    int pulls = 0;
  };
  const std::vector<Case> cases = {
      {"three batches, counted", {2, 3, 1}, false, true, "0..1 2..4 5..5", 3},
      {"three batches, not counted", {2, 3, 1}, false, false, "0..1 2..4 5..5", 4},
      {"one batch, counted", {4}, false, true, "0..3", 1},
      {"no batch, counted", {}, false, true, "", 1},
      {"no batch, not counted", {}, false, false, "", 1},
      {"an error after a batch, counted", {2}, true, true, "ERR", 2},
      {"an error after a batch, not counted", {2}, true, false, "ERR", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QResult<RecordBatch>> items;
    for (auto& b : counting(c.sizes)) items.push_back(std::move(b));
    if (c.error_after) items.push_back(pv::Err(QueryError::execution("broken")));
    int pulls = 0;
    auto got = block_on(collect(std::make_unique<CountedStream>(std::move(items), c.exact, &pulls)));
    // "ERR" is only a marker here; the message itself is searched for the injected text.
    if (c.want == "ERR") {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find("broken"), std::string::npos) << got.error().display();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(ranges(got.value()), c.want);
    }
    EXPECT_EQ(pulls, c.pulls);
  }
}

}  // namespace
}  // namespace pv::query
