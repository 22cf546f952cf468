/*
 * Checks how a stream of batches is recut to a target row count in three ways: as chunks made of
 * slices, as one concatenated batch per chunk, and as single slices that never span two input
 * batches. counting() builds inputs whose values run on from batch to batch, and the drain
 * overloads print each output as first..last ranges, so a lost, repeated or reordered slice shows
 * as a break in the numbers. The later tests cover error items, a concatenation that fails, a
 * target of zero and batches without columns.
 */
#include "vexil_query/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/columnar/columnar.h"

namespace vexil_query::chunker {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

cl::SchemaRef schema() { return cl::Schema::make({cl::Field::make("v", cl::DataType::int64())}); }

// Items of batches whose values count 0, 1, 2, ... across the stream; a
// negative size stands for an execution error "boom" at that place.
q::SendableRecordBatchStream counting(const std::vector<int64_t>& sizes) {
  std::vector<q::QResult<cl::RecordBatch>> items;
  int64_t start = 0;
  for (auto n : sizes) {
    // An error takes up no values, since start is not moved: sizes {6, -1, 6} give 0..5, the
    // error, then 6..11.
    if (n < 0) {
      items.emplace_back(pv::Err(q::QueryError::execution("boom")));
      continue;
    }
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = start + i;
    start += n;
    items.emplace_back(
        cl::RecordBatch::try_new(schema(), std::vector<cl::ArrayRef>{cl::Int64Array::from_values(v)}).value());
  }
  return q::items_stream(schema(), std::move(items));
}

// "first..last" of a batch.
std::string range(const cl::RecordBatch& b) {
  // Reads rows 0 and num_rows - 1 of an int64 column, so the batch must have at least one row.
  const auto& a = static_cast<const cl::Int64Array&>(*b.column(0));
  return std::to_string(a.value(0)) + ".." + std::to_string(a.value(b.num_rows() - 1));
}

// Chunks are separated by " | " and the batches within a chunk by a space. An error item is
// printed by its kind and the loop goes on, so what follows the error is visible too.
std::string drain(ChunkStream& s) {
  std::string out;
  while (auto item = block_on(s.next())) {
    if (!out.empty()) out += " | ";
    if (!item->has_value()) {
      out += "ERR " + std::string(vexil_core::error_kind_name(item->error().kind()));
      continue;
    }
    std::string chunk;
    for (const auto& b : item->value()) chunk += (chunk.empty() ? "" : " ") + range(b);
    out += chunk;
  }
  return out;
}

std::string drain(BatchStream& s) {
  std::string out;
  while (auto item = block_on(s.next())) {
    if (!out.empty()) out += " ";
    out += item->has_value() ? range(item->value())
                             : "ERR " + std::string(vexil_core::error_kind_name(item->error().kind()));
  }
  return out;
}

// This overload prints the full error text, where the two above print only the kind.
std::string drain(q::RecordBatchStream& s) {
  std::string out;
  while (auto item = block_on(s.next())) {
    if (!out.empty()) out += " ";
    out += item->has_value() ? range(item->value()) : "ERR " + item->error().display();
  }
  return out;
}

TEST(Chunker, BatchSizesOfEachStream) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    uint64_t n;
    std::string rechunk;
    std::string concat;
    std::string split;
  };
  // The target counts rows across input batches. In the first case 30 rows leave 70 to fill, so
  // the batch of 250 is cut into 70, 100 and 80, and the last 20 rows complete the third chunk.
  // Split cuts at the same places but hands out each piece alone. Empty batches leave no trace,
  // and a last chunk may fall short of the target.
  const std::vector<Case> cases = {
      {"30,250,0,20 by 100",
       {30, 250, 0, 20},
       100,
       "0..29 30..99 | 100..199 | 200..279 280..299",
       "0..99 100..199 200..299",
       "0..29 30..99 100..199 200..279 280..299"},
      {"empty input", {}, 100, "", "", ""},
      {"only empty batches", {0, 0}, 10, "", "", ""},
      {"k times the target", {30}, 10, "0..9 | 10..19 | 20..29", "0..9 10..19 20..29", "0..9 10..19 20..29"},
      {"batch completes a chunk", {10, 5}, 10, "0..9 | 10..14", "0..9 10..14", "0..9 10..14"},
      {"small batches never joined by split",
       {4, 4, 4},
       10,
       "0..3 4..7 8..9 | 10..11",
       "0..9 10..11",
       "0..3 4..7 8..9 10..11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is built anew for each function because each one takes the stream over.
    auto r = chunker::rechunk_batch_stream(counting(c.sizes), c.n);
    EXPECT_EQ(drain(*r), c.rechunk);
    auto cat = chunker::rechunk_and_concat_stream(counting(c.sizes), c.n);
    EXPECT_EQ(drain(*cat), c.concat);
    auto s = chunker::split_batch_stream(counting(c.sizes), c.n);
    EXPECT_EQ(drain(*s), c.split);
  }
}

TEST(Chunker, ErrorsAreItemsAndKeepBufferedRows) {
  // The rows before and after the error end up in the same chunk, without a gap.
  auto r = chunker::rechunk_batch_stream(counting({6, -1, 6}), 10);
  // The first six rows are four short of a chunk, so they are still held when the error passes
  // them; 6..9 then completes the chunk.
  EXPECT_EQ(drain(*r), "ERR Execution | 0..5 6..9 | 10..11");

  auto s = chunker::split_batch_stream(counting({6, -1, 6}), 10);
  // Split holds no rows back, so the error keeps its place. The count still runs on across it: the
  // second batch is cut after four rows, at ten in total.
  EXPECT_EQ(drain(*s), "0..5 ERR Execution 6..9 10..11");
}

TEST(Chunker, ConcatHandsOutErrorsWithTheEngineText) {
  auto cat = chunker::rechunk_and_concat_stream(counting({6, -1, 6}), 10);
  auto first = block_on(cat->next());
  ASSERT_TRUE(first && !first->has_value());
  const auto& e = first->error();
  EXPECT_EQ(e.kind(), q::QueryErrorKind::Execution);
  // The input error went into the engine and out again.
  EXPECT_EQ(e.message().rfind("Query Execution error: Execution error: boom, ", 0), 0u) << e.message();
  // The stream is still usable after its error, and the six rows held before it open the next
  // batch.
  EXPECT_EQ(drain(*cat), "0..9 10..11");
  EXPECT_EQ(cat->schema()->field(0).name(), "v");
}

// A chunk that does not concatenate (here a batch whose columns are not the
// stream's) fails with the columnar error's own text as the engine's Arrow
// error, not wrapped again as a query-engine Arrow error.
TEST(Chunker, AFailedConcatenationCarriesTheColumnarText) {
  auto wide =
      cl::Schema::make({cl::Field::make("v", cl::DataType::int64()), cl::Field::make("w", cl::DataType::int64())});
  auto col = cl::Int64Array::from_values(std::vector<int64_t>{1, 2});
  std::vector<q::QResult<cl::RecordBatch>> items;
  items.emplace_back(cl::RecordBatch::try_new(wide, std::vector<cl::ArrayRef>{col, col}).value());
  auto cat = chunker::rechunk_and_concat_stream(q::items_stream(schema(), std::move(items)), 10);
  auto first = block_on(cat->next());
  ASSERT_TRUE(first && !first->has_value());
  const auto& e = first->error();
  EXPECT_EQ(e.kind(), q::QueryErrorKind::Execution);
  // A result of 0 from rfind with start 0 means the message begins with this text; whatever
  // follows is left open.
  EXPECT_EQ(e.message().rfind("VexilError(Arrow): Invalid argument error: batches[0] schema is different", 0), 0u)
      << e.message();
}

TEST(Chunker, ZeroTargetEndsAtOnceAndConcatOfNoColumnsCountsRows) {
  auto r = chunker::rechunk_batch_stream(counting({5}), 0);
  // The stream ends without a batch or an error, although five rows are waiting in the input.
  EXPECT_FALSE(block_on(r->next()).has_value());

  auto none = cl::Schema::make({});
  std::vector<cl::RecordBatch> batches;
  for (int64_t n : {3, 4}) {
    // With no columns there is no array to take a length from, so the row count has to be given
    // explicitly.
    cl::RecordBatchOptions o;
    o.row_count = n;
    batches.push_back(cl::RecordBatch::try_new(none, {}, o).value());
  }
  auto cat = chunker::rechunk_and_concat_stream(q::memory_stream(none, std::move(batches)), 5);
  std::vector<int64_t> rows;
  while (auto item = block_on(cat->next())) {
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ(item->value().num_columns(), 0u);
    rows.push_back(item->value().num_rows());
  }
  // 3 + 4 rows are recut as 5 + 2, so the row count must survive both slicing and concatenation
  // without any array to carry it.
  EXPECT_EQ(rows, (std::vector<int64_t>{5, 2}));
}

}  // namespace
}  // namespace vexil_query::chunker
