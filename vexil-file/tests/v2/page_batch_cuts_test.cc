// Batches of a wide fixed-width column keep the batch size across its page
// ends; the rows read are the rows written. Takes of rows keep one batch a
// piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "pv/columnar/columnar.h"
#include "support.h"
#include "vexil_io/object_store.h"

namespace vexil_file::v2::testing {
namespace {

namespace fs = std::filesystem;
using reader::FileReader;
using vexil_io::RowRangeSelection;

constexpr int32_t kDim = 256;  // 1 KiB a row

col::RecordBatch wide_rows(int64_t first, int64_t rows) {
  std::mt19937 rng(uint32_t(first) + 3);
  std::vector<int64_t> ids;
  std::vector<float> values;
  for (int64_t r = 0; r < rows; ++r) {
    ids.push_back(first + r);
    for (int32_t d = 0; d < kDim; ++d) values.push_back(float(rng() % 1000) / 7.0f);
  }
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(values)), kDim).value();
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), false), col::Field::make("vector", vectors->type(), true)});
  return col::RecordBatch::try_new(schema, {col::Int64Array::from_values(std::move(ids)), vectors}).value();
}

col::ArrayRef joined(const std::vector<col::RecordBatch>& batches, size_t c) {
  std::vector<col::ArrayRef> parts;
  for (const auto& b : batches) parts.push_back(b.column(c));
  return vexil_core::from_arrow(col::concat(parts)).value();
}

class PageBatchCutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexil-file-cuts-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto [store, path] = vexil_io::object_store::object_store_from_path((dir_ / "f.vexil").string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(store);
    path_ = path;
    for (int64_t at = 0; at < kRows; at += 700) written_.push_back(wide_rows(at, std::min<int64_t>(700, kRows - at)));
    // Vector pages of a few batches of 700 rows.
    auto r = write_and_open(store_, path_, written_, 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    reader_ = r.value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Row numbers where a page of column `c` ends.
  std::set<uint64_t> page_ends(size_t c) const {
    std::set<uint64_t> ends;
    uint64_t at = 0;
    for (const auto& p : reader_->metadata()->column_infos.at(c)->page_infos) ends.insert(at += p.num_rows);
    return ends;
  }

  static constexpr int64_t kRows = 6000;
  fs::path dir_;
  std::shared_ptr<const vexil_io::ObjectStore> store_;
  os::Path path_;
  std::vector<col::RecordBatch> written_;
  std::shared_ptr<FileReader> reader_;
};

TEST_F(PageBatchCutsTest, WideBatchesAcrossPageEndsKeepTheBatchSizeAndEveryRow) {
  ASSERT_EQ(reader_->metadata()->column_infos.size(), 2u);
  const auto vector_ends = page_ends(1);
  ASSERT_GT(vector_ends.size(), 2u) << "the file should hold several vector pages";
  ASSERT_EQ(page_ends(0).size(), 1u);

  struct Case {
    const char* name;
    RowRangeSelection selection;
    uint64_t first, count;
    uint32_t batch_size;
  };
  const std::vector<Case> cases = {
      {"whole file, 2048-row batches", RowRangeSelection::full(), 0, kRows, 2048},
      {"a range, 1500-row batches", RowRangeSelection::range(333, 5111), 333, 5111 - 333, 1500},
      {"whole file, 500-row batches", RowRangeSelection::full(), 0, kRows, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = reader_->read_stream_with_projection(c.selection, c.batch_size, 3, reader_->base_projection());
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto got = block_on(reader::collect_stream(std::move(s).value()));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const auto& batches = got.value();

    // The rows equal the written ones, in order.
    for (size_t col_i = 0; col_i < 2; ++col_i) {
      auto expect = joined(written_, col_i)->slice(int64_t(c.first), int64_t(c.count));
      EXPECT_TRUE(col::array_equal(*joined(batches, col_i), *expect)) << col_i;
    }
    // Every batch but the last has the batch size, whatever page ends it
    // spans.
    uint64_t at = c.first;
    for (size_t i = 0; i < batches.size(); ++i) {
      const uint64_t n = uint64_t(batches[i].num_rows());
      if (i + 1 < batches.size())
        EXPECT_EQ(n, c.batch_size) << i;
      else
        EXPECT_LE(n, c.batch_size);
      at += n;
    }
    EXPECT_EQ(at, c.first + c.count);
  }
}

// A take of rows never cuts: each piece of it comes back as one batch, the
// rows in the order asked, however many pages of wide values it spans.
TEST_F(PageBatchCutsTest, TakesOfWideRowsAcrossPagesComeBackWhole) {
  ASSERT_GT(page_ends(1).size(), 2u) << "the file should hold several vector pages";
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < uint32_t(kRows); r += 2) rows.push_back(uint32_t(kRows) - 1 - r);  // descending
  rows.push_back(7);                                                                          // a repeat
  auto wanted = col::UInt32Array::from_values(rows);
  auto s =
      reader_->read_stream_with_projection(RowRangeSelection::indices(wanted), 2048, 3, reader_->base_projection());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto got = block_on(reader::collect_stream(std::move(s).value()));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto& batches = got.value();
  ASSERT_EQ(batches.size(), (rows.size() + 2047) / 2048);
  for (size_t c = 0; c < 2; ++c) {
    auto expect = vexil_core::from_arrow(col::take(*joined(written_, c), *wanted)).value();
    EXPECT_TRUE(col::array_equal(*joined(batches, c), *expect)) << c;
  }
}

}  // namespace
}  // namespace vexil_file::v2::testing
