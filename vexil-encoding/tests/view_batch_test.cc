// Where wide batches decode: a batch whose wide column lies in one page of
// plain values is a view of the page read and decodes in the task that
// awaits it, as does one that joins a few MiB of two such pages; nulls and
// reads of several ranges copy, and stay on the pool. Either way the
// batches hold the rows asked for, cut at the same page ends.
#include <gtest/gtest.h>

#include "test_util.h"

namespace vexil_encoding::testing {
namespace {

using decoder::BatchTask;
using decoder::BatchTaskStream;
using decoder::RowRange;
using decoder::RowSelection;
using pv::runtime::Task;

constexpr int32_t kDim = 256;  // 1 KiB a row
constexpr int64_t kRows = 10000;

struct Outcome {
  bool in_place = false;
  int64_t rows = 0;
  col::RecordBatch batch;
};

struct Shape {
  bool nulls = false;
};

// An id and a vector column of 1 KiB rows, in pages of about 4 MiB.
struct Fixture {
  col::RecordBatch batch;
  encoder::EncodedBatch encoded;

  explicit Fixture(Shape shape) {
    std::vector<int64_t> ids;
    std::vector<float> items;
    std::vector<char> valid;
    for (int64_t i = 0; i < kRows; ++i) {
      ids.push_back(i * 7);
      valid.push_back(i % 5 != 2);
      for (int32_t k = 0; k < kDim; ++k) items.push_back(float(i) + float(k) / kDim);
    }
    std::optional<col::NullBuffer> nulls;
    if (shape.nulls)
      nulls = col::NullBuffer(col::BooleanBuffer::from_bools(
          std::span<const bool>(reinterpret_cast<const bool*>(valid.data()), valid.size())));
    auto vec = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), kDim,
                                                col::Float32Array::from_values(items), nulls)
                   .value();
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), false), col::Field::make("v", vec->type(), true)});
    batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), vec}).value();
    encoder::EncodingOptions o;
    o.max_page_bytes = 4 << 20;
    encoded = encode(batch, o);
  }

  // Rows at which the vector column's pages end.
  std::vector<int64_t> vector_page_ends() const {
    std::vector<int64_t> ends;
    int64_t at = 0;
    for (const auto& p : encoded.page_table.back()->page_infos) ends.push_back(at += int64_t(p.num_rows));
    return ends;
  }

  std::vector<Outcome> read(RowSelection sel, uint32_t batch_size, bool cut) const {
    decoder::DecodeConfig config;
    config.io = InMemoryEncodingsIo::make(encoded.data);
    config.batch_size = batch_size;
    config.cut_at_wide_page_ends = cut;
    auto stream = decoder::open_decode_stream(encoded.page_table, std::move(sel), {},
                                              decoder::default_column_indices(*encoded.schema), encoded.schema,
                                              std::move(config));
    return pv::runtime::block_on(collect(std::move(stream)));
  }

  static Task<std::vector<Outcome>> collect(BatchTaskStream stream) {
    std::vector<BatchTask> tasks;
    for (;;) {
      auto t = co_await stream.next();
      if (!t) break;
      tasks.push_back(std::move(*t));
    }
    std::vector<Outcome> out;
    // Last first: batches decoded in place may be awaited in any order too.
    for (size_t k = tasks.size(); k-- > 0;) {
      Outcome o;
      o.in_place = tasks[k].deferred.has_value();
      auto b = co_await std::move(tasks[k]).into_batch();
      EXPECT_TRUE(b.has_value()) << b.error().display();
      if (!b) co_return out;
      o.batch = std::move(b).value();
      o.rows = o.batch.num_rows();
      out.insert(out.begin(), std::move(o));
    }
    co_return out;
  }
};

// Whether rows [start, end) stay within one of the pages ending at `ends`.
bool in_one_page(const std::vector<int64_t>& ends, int64_t start, int64_t end) {
  for (int64_t e : ends)
    if (start < e) return end <= e;
  return false;
}

TEST(ViewBatches, WideRowsInOnePageOfPlainValuesDecodeInPlace) {
  struct Case {
    const char* name;
    Shape shape;
    bool cut;
    uint32_t batch_size;
    bool views;  // whether rows within one page are a view
  };
  const std::vector<Case> cases = {
      {"plain, cut at page ends", {}, true, 1500, true},
      {"plain, not cut", {}, false, 1500, true},
      {"with nulls", {true}, true, 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.shape);
    const auto ends = f.vector_page_ends();
    ASSERT_GE(ends.size(), 3u) << "the vectors should span several pages";
    const auto sel = RowSelection::ranges({RowRange{0, uint64_t(kRows)}});
    auto got = f.read(sel, c.batch_size, c.cut);
    ASSERT_FALSE(got.empty());
    std::vector<col::RecordBatch> all;
    int64_t start = 0;
    bool some_pooled = false, some_in_place = false;
    for (const auto& o : got) {
      const int64_t end = start + o.rows;
      EXPECT_LE(o.rows, int64_t(c.batch_size));
      const bool one_page = in_one_page(ends, start, end);
      if (c.cut) {
        EXPECT_TRUE(one_page) << "rows " << start << ".." << end;
      }
      // The ids are a view of their one page; the vectors only when plain
      // and within one page. 1 MiB of copies is the bound, 8 MiB for the
      // plain values of two pages joined.
      const uint64_t vector_bytes = uint64_t(o.rows) * uint64_t(kDim) * 4;
      const uint64_t copied = c.views && one_page ? 0 : vector_bytes;
      const uint64_t joined = c.views && !one_page ? vector_bytes : 0;
      EXPECT_EQ(o.in_place, copied - joined <= decoder::kDefaultInPlaceDecodeBytes &&
                                joined <= decoder::kInPlaceJoinBytes)
          << "rows " << start << ".." << end;
      (o.in_place ? some_in_place : some_pooled) = true;
      all.push_back(o.batch);
      start = end;
    }
    EXPECT_EQ(start, kRows);
    // Plain vectors never go to the pool here (their joins are a few MiB);
    // vectors with nulls do.
    if (c.views) {
      EXPECT_TRUE(some_in_place);
    }
    EXPECT_EQ(some_pooled, !c.views);
    expect_same_rows(concat(f.batch.schema(), all), f.batch);
  }
}

TEST(ViewBatches, ReadsOfSeveralRangesOrOfIndicesCountTheirVectorsAsCopies) {
  Fixture f({});
  const std::vector<std::pair<const char*, RowSelection>> selections = {
      {"two ranges", RowSelection::ranges({RowRange{0, 1100}, RowRange{1200, 2900}})},
      {"indices", RowSelection::indices([] {
         std::vector<uint64_t> v;
         for (uint64_t i = 0; i < uint64_t(kRows); i += 2) v.push_back(i);
         return v;
       }())}};
  for (const auto& [name, sel] : selections) {
    SCOPED_TRACE(name);
    auto got = f.read(sel, 1500, true);
    std::vector<col::RecordBatch> all;
    for (const auto& o : got) {
      EXPECT_EQ(o.in_place, decoder::decodes_in_place(uint64_t(o.rows), 8 + uint64_t(kDim) * 4));
      all.push_back(o.batch);
    }
    expect_same_rows(concat(f.batch.schema(), all), expected_rows(f.batch, sel));
  }
}

// Unless a read asks for cuts at page ends, every batch but the last has
// the batch size, also where a batch joins two pages of a wide column.
TEST(ViewBatches, ByDefaultEveryBatchButTheLastHasTheBatchSize) {
  Fixture f({});
  ASSERT_GE(f.vector_page_ends().size(), 3u);
  decoder::DecodeConfig config;
  config.io = InMemoryEncodingsIo::make(f.encoded.data);
  config.batch_size = 4000;
  auto stream = decoder::open_decode_stream(f.encoded.page_table, RowSelection::ranges({RowRange{0, uint64_t(kRows)}}),
                                            {}, decoder::default_column_indices(*f.encoded.schema), f.encoded.schema,
                                            std::move(config));
  auto got = pv::runtime::block_on(Fixture::collect(std::move(stream)));
  std::vector<int64_t> rows;
  std::vector<col::RecordBatch> all;
  for (const auto& o : got) {
    rows.push_back(o.rows);
    all.push_back(o.batch);
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{4000, 4000, 2000}));
  expect_same_rows(concat(f.batch.schema(), all), f.batch);
}

}  // namespace
}  // namespace vexil_encoding::testing
