// Batch reads of a file whose reader reads in place (a local file) are made
// on the asking thread: every page of the batch through `read_now`, none
// through a task, with the same rows as reads through tasks.
#include <gtest/gtest.h>

#include <atomic>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/tracing/tracing.h"
#include "v1_fixture.h"
#include "vexil_file/reader.h"

namespace vexil_file::reader {
namespace {

namespace os = pv::objectstore;
namespace schema_ops = vexil_core::datatypes::schema;
using testing::block_on;
using testing::expect_rows;
using testing::rows_at;

// The local reader, counting the reads made through tasks and in place;
// `in_place` off hides that the file reads in place.
class WatchedReader final : public vexil_io::ObjectReader {
 public:
  WatchedReader(std::shared_ptr<const vexil_io::ObjectReader> inner, bool in_place)
      : inner_(std::move(inner)), in_place_(in_place) {}
  std::string debug() const override { return inner_->debug(); }
  size_t total_size() const override { return inner_->total_size(); }
  const os::Path& path() const override { return inner_->path(); }
  size_t block_size() const override { return inner_->block_size(); }
  size_t io_parallelism() const override { return inner_->io_parallelism(); }
  vexil_io::Task<os::Result<size_t>> size() const override { return inner_->size(); }
  vexil_io::Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    ++task_reads;
    return inner_->read_range(start, end);
  }
  bool reads_in_place() const override { return in_place_; }
  os::Result<pv::Bytes> read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const override {
    ++reads_now;
    return inner_->read_now(ranges);
  }
  vexil_io::Task<os::Result<pv::Bytes>> read_all() const override { return inner_->read_all(); }

  mutable std::atomic<int> task_reads{0};
  mutable std::atomic<int> reads_now{0};

 private:
  std::shared_ptr<const vexil_io::ObjectReader> inner_;
  bool in_place_;
};

TEST(FileReaderInPlaceTest, BatchReadsOfALocalFileAreMadeInPlaceWithTheSameRows) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {10, 0, 15, 7});
  const col::RecordBatch& all = file.expected;
  const int64_t firsts[] = {0, 10, 10, 25};
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "through tasks");
    auto watched = std::make_shared<WatchedReader>(files.open("f.vexil"), in_place);
    auto opened = block_on(FileReader::open_with_object_reader("f.vexil", watched, nullptr, file.schema, 0, 0,
                                                               *schema_ops::schema_max_field_id(file.schema), nullptr));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    const FileReader& r = opened.value();
    watched->task_reads = 0;
    watched->reads_now = 0;
    for (int32_t b = 0; b < 4; ++b) {
      SCOPED_TRACE(::testing::Message() << "batch " << b);
      auto got = block_on(r.read_batch(b, RowRangeSelection::full(), file.schema));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      expect_rows(got.value(), all.slice(firsts[b], int64_t(r.num_rows_in_batch(b))));
    }
    auto part = block_on(r.read_batch(2, RowRangeSelection::range(3, 11), file.schema));
    ASSERT_TRUE(part.has_value()) << part.error().display();
    expect_rows(part.value(), all.slice(13, 8));
    auto picked = block_on(r.read_batch(2, std::vector<uint32_t>{0, 0, 7, 14}, file.schema));
    ASSERT_TRUE(picked.has_value()) << picked.error().display();
    expect_rows(picked.value(), rows_at(all, {10, 10, 17, 24}));
    if (in_place) {
      EXPECT_EQ(watched->task_reads, 0);
      EXPECT_GT(watched->reads_now, 0);
    } else {
      EXPECT_EQ(watched->reads_now, 0);
      EXPECT_GT(watched->task_reads, 0);
    }
  }
}

// While debug tracing is on, a batch read asks its file for each page by a
// range read, so that every read is told in its own span, inside the
// batch read's span, as on any store.
TEST(FileReaderInPlaceTest, TracedBatchReadsOfALocalFileAreRangeReadsInTheBatchSpan) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {10, 15});
  auto watched = std::make_shared<WatchedReader>(files.open("f.vexil"), true);
  auto opened = block_on(FileReader::open_with_object_reader("f.vexil", watched, nullptr, file.schema, 0, 0,
                                                             *schema_ops::schema_max_field_id(file.schema), nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  watched->task_reads = 0;
  watched->reads_now = 0;
  auto spans = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  auto got = block_on(opened.value().read_batch(1, RowRangeSelection::full(), file.schema));
  pv::tracing::set_max_level(saved);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_rows(got.value(), file.expected.slice(10, 15));
  EXPECT_EQ(watched->reads_now, 0);
  const auto parents = spans->parents_of("vexil_io::local get_range");
  EXPECT_EQ(parents.size(), size_t(watched->task_reads.load()));
  ASSERT_FALSE(parents.empty());
  for (const auto& parent : parents) EXPECT_EQ(parent, "vexil_file::reader read_batch");
}

TEST(FileReaderInPlaceTest, AFileCutShortGivesAnErrorInPlace) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {10, 15});
  auto watched = std::make_shared<WatchedReader>(files.open("f.vexil"), true);
  auto opened = block_on(FileReader::open_with_object_reader("f.vexil", watched, nullptr, file.schema, 0, 0,
                                                             *schema_ops::schema_max_field_id(file.schema), nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // The file loses its pages once opened: the read fails, it does not
  // give made-up rows.
  files.put("f.vexil", "");
  auto got = block_on(opened.value().read_batch(1, RowRangeSelection::full(), file.schema));
  EXPECT_FALSE(got.has_value());
}

// With DEBUG tracing on, every page a batch read reads in place is a range
// read of the local file, traced inside the batch read's span as a read
// made through a task is.
TEST(FileReaderInPlaceTest, PagesReadInPlaceAreRangeReadsInsideTheBatchReadsSpan) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {10, 15});
  auto opened = block_on(FileReader::try_new_with_fragment_id(files.store(), files.path("f.vexil"), file.schema, 0, 0,
                                                              *schema_ops::schema_max_field_id(file.schema), nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_TRUE(opened.value().object_reader()->reads_in_place());
  auto spans = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  auto got = block_on(opened.value().read_batch(1, RowRangeSelection::range(2, 9), file.schema));
  pv::tracing::set_max_level(saved);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_rows(got.value(), file.expected.slice(12, 7));
  const auto parents = spans->parents_of("vexil_io::local get_range");
  EXPECT_FALSE(parents.empty());
  for (const auto& p : parents) EXPECT_EQ(p, "vexil_file::reader read_batch");
}

}  // namespace
}  // namespace vexil_file::reader
