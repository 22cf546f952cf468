// Reads through a decode set-up built once: many reads at once through one
// set-up give the rows a read of its own gives, and refused reads still
// come back as errors.
#include <gtest/gtest.h>

#include "pv/runtime/task_set.h"
#include "test_util.h"

namespace vexil_encoding::testing {
namespace {

using decoder::PreparedDecode;
using decoder::RowRange;
using decoder::RowSelection;
using pv::runtime::Task;

// 300 rows of an id, a 4-float vector and a text over pages of a few dozen
// rows.
struct Fixture {
  // The source rows are kept beside their encoded form, because expected_rows cuts the wanted rows
  // from them and not from another read.
  col::RecordBatch batch;
  encoder::EncodedBatch encoded;
  // One in-memory store over the encoded bytes: prepare and config both hand out this pointer, so
  // the set-up and all its reads use the same io object.
  EncodingsIoPtr io;

  Fixture() {
    std::vector<int64_t> ids;
    std::vector<float> items;
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
      ids.push_back(i * 3);
      // Row i holds i, i + 0.25, i + 0.5 and i + 0.75. Quarters of such small numbers are exact in
      // a float, so read values can be compared without a tolerance.
      for (int k = 0; k < 4; ++k) items.push_back(float(i) + float(k) / 4);
      texts.push_back("row " + std::to_string(i));
    }
    auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(items), 4).value();
    batch = make_batch(
        {{"id", col::Int64Array::from_values(ids)}, {"v", vec}, {"text", col::StringArray::from_values(texts)}});
    encoder::EncodingOptions o;
    // The ids alone take 300 * 8 = 2,400 bytes, far over this limit, so the column spans several
    // pages and the selections below cross page edges.
    o.max_page_bytes = 256;
    encoded = encode(batch, o);
    io = InMemoryEncodingsIo::make(encoded.data);
  }

  decoder::DecodeConfig config(uint32_t batch_size) const {
    decoder::DecodeConfig c;
    c.io = io;
    c.batch_size = batch_size;
    return c;
  }

  // The row count is a parameter, so that a test can also pass counts that must be refused. The
  // Result goes back unopened for the same reason.
  vexil_core::Result<std::shared_ptr<const PreparedDecode>> prepare(uint64_t rows) const {
    return pv::runtime::block_on(PreparedDecode::try_new(
        encoded.page_table, decoder::default_column_indices(*encoded.schema), encoded.schema, rows, io, {}));
  }
};

// Parameters are taken by value because a coroutine keeps them in its frame. The task may run
// after the caller's loop has moved on, and its own shared pointer holds the set-up until the last
// batch is collected.
Task<vexil_core::Result<std::vector<col::RecordBatch>>> read_through(std::shared_ptr<const PreparedDecode> prepared,
                                                                     RowSelection selection,
                                                                     decoder::DecodeConfig config) {
  co_return co_await decoder::collect_batches(prepared->open(std::move(selection), std::move(config)));
}

// Spawns every read before it waits for the first, so that the reads can overlap on the executor.
// The results come back in the order of the selections, whichever read finishes first.
Task<std::vector<vexil_core::Result<std::vector<col::RecordBatch>>>> all_at_once(
    std::shared_ptr<const PreparedDecode> prepared, std::vector<RowSelection> selections,
    decoder::DecodeConfig config) {
  std::vector<pv::runtime::JoinHandle<vexil_core::Result<std::vector<col::RecordBatch>>>> handles;
  for (auto& s : selections) {
    auto work = read_through(prepared, s, config);
    handles.push_back(pv::runtime::spawn_joinable(pv::runtime::cpu_executor(), std::move(work)));
  }
  std::vector<vexil_core::Result<std::vector<col::RecordBatch>>> out;
  for (auto& h : handles) {
    auto joined = co_await h.join();
    if (!joined) {
      // A task that did not finish still gets an entry; skipping it would shift later results away
      // from their selections.
      out.push_back(pv::Err(vexil_core::Error::internal("read task ended abnormally")));
      continue;
    }
    out.push_back(std::move(joined).value());
  }
  co_return out;
}

TEST(PreparedDecodeTest, ReadsAtOnceThroughOneSetUpEqualReadsOfTheirOwn) {
  const Fixture f;
  auto prepared = expect_ok(f.prepare(300));
  const std::vector<RowSelection> selections = {
      RowSelection::indices({0}),
      RowSelection::indices({299}),
      RowSelection::indices({3, 4, 90, 91, 200, 298}),
      RowSelection::indices({17, 150, 151, 152, 153, 154, 155, 156}),
      RowSelection::ranges({{0, 300}}),
      RowSelection::ranges({{10, 12}, {100, 160}, {290, 300}}),
  };
  std::vector<RowSelection> many;
  // Six selections five times over make 30 reads, so equal selections also run beside each other.
  for (int round = 0; round < 5; ++round) many.insert(many.end(), selections.begin(), selections.end());
  // Batches of 7 cut most selections: the one of 8 indices comes as 7 rows and 1. 1,024 exceeds
  // all 300 rows, so each read there is a single batch.
  for (uint32_t batch_size : {7u, 1024u}) {
    auto got = pv::runtime::block_on(all_at_once(prepared, many, f.config(batch_size)));
    ASSERT_EQ(got.size(), many.size());
    for (size_t i = 0; i < many.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i) + " in batches of " + std::to_string(batch_size));
      // The reference read starts from the page table and does not touch the prepared set-up.
      auto own = pv::runtime::block_on(decoder::collect_batches(decoder::open_decode_stream(
          f.encoded.page_table, many[i], {}, decoder::default_column_indices(*f.encoded.schema), f.encoded.schema,
          f.config(batch_size))));
      ASSERT_TRUE(own.has_value()) << own.error().display();
      ASSERT_TRUE(got[i].has_value()) << got[i].error().display();
      // Batch counts and sizes are compared before the rows, since concat would hide batches cut
      // at other places.
      ASSERT_EQ(got[i].value().size(), own.value().size());
      for (size_t b = 0; b < own.value().size(); ++b)
        EXPECT_EQ(got[i].value()[b].num_rows(), own.value()[b].num_rows());
      // Comparing with the source batch catches a mistake that both ways of reading share.
      expect_same_rows(concat(f.encoded.schema, got[i].value()), expected_rows(f.batch, many[i]));
    }
  }
}

TEST(PreparedDecodeTest, RefusedReadsAreErrors) {
  const Fixture f;
  // One count below the accepted range and one just above it. Both are refused while the set-up is
  // built, before a stream exists.
  for (uint64_t rows : {uint64_t(0), decoder::kMaxRootPageRows + 1}) {
    auto refused = f.prepare(rows);
    ASSERT_FALSE(refused.has_value()) << rows;
    EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
  }
  auto prepared = expect_ok(f.prepare(300));
  // The batch size arrives with the config at open, after the set-up was accepted, so this refusal
  // shows only when the batches are collected.
  auto zero = pv::runtime::block_on(read_through(prepared, RowSelection::indices({1, 2}), f.config(0)));
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().display().find("batch size"), std::string::npos) << zero.error().display();
  // Selecting no rows is valid and gives no batches at all, not one batch of zero rows.
  auto none = pv::runtime::block_on(read_through(prepared, RowSelection::indices({}), f.config(16)));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none.value().empty());
  // A refused read leaves the set-up as it was.
  auto after = pv::runtime::block_on(read_through(prepared, RowSelection::indices({5, 250}), f.config(16)));
  ASSERT_TRUE(after.has_value()) << after.error().display();
  expect_same_rows(concat(f.encoded.schema, after.value()), expected_rows(f.batch, RowSelection::indices({5, 250})));
}

}  // namespace
}  // namespace vexil_encoding::testing
