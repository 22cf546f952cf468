// Takes of rows of plain fixed-width and string columns read straight from
// the pages give exactly the batch the general decode road gives: the same
// values, validity, types, field names, nullability and metadata, over
// several pages of each column, at page edges, in any order and with
// repeats. Columns of other kinds keep the general road. Takes from a file whose bytes are in
// memory (a mapped file) copy the same rows out without a read request.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "pv/columnar/columnar.h"
#include "support.h"
#include "vexil_encoding/in_place_io.h"
#include "vexil_io/mapped.h"
#include "vexil_io/object_store.h"

namespace vexil_file::v2::testing {
namespace {

namespace fs = std::filesystem;
using reader::FileReader;
using reader::IndexReadPlanRef;
using vexil_encoding::decoder::DirectTake;
using vexil_io::RowRangeSelection;

constexpr int64_t kBatchRows = 50;
constexpr int64_t kBatches = 12;
constexpr int64_t kRows = kBatchRows * kBatches;

// How the nulls of a nullable column fall: none, some in every batch, or
// some batches with nulls only (pages of nulls), others with none or some.
enum class Nulls { None, Some, Mixed };

struct ColumnKind {
  std::string name;
  col::DataType type;
  bool nullable;
  Nulls nulls;
};

std::vector<ColumnKind> fixed_columns() {
  return {
      {"i8", col::DataType::int8(), false, Nulls::None},
      {"i16", col::DataType::int16(), true, Nulls::Some},
      {"i32", col::DataType::int32(), false, Nulls::None},
      {"i64", col::DataType::int64(), true, Nulls::None},
      {"u64", col::DataType::uint64(), true, Nulls::Mixed},
      {"f32", col::DataType::float32(), true, Nulls::Some},
      {"f64", col::DataType::float64(), false, Nulls::None},
      {"day", col::DataType::date32(), true, Nulls::Mixed},
      {"at", col::DataType::timestamp(col::TimeUnit::Microsecond, "UTC"), true, Nulls::Some},
      {"money", col::DataType::decimal128(20, 3), false, Nulls::None},
      {"key", col::DataType::fixed_size_binary(6), true, Nulls::Some},
      {"vec", col::DataType::fixed_size_list_of(col::DataType::float32(), 3, false), true, Nulls::Mixed},
      {"pair", col::DataType::fixed_size_list_of(col::DataType::int64(), 2, true), false, Nulls::None},
  };
}

bool is_null_at(Nulls nulls, int64_t row) {
  const int64_t batch = row / kBatchRows;
  switch (nulls) {
    case Nulls::None:
      return false;
    case Nulls::Some:
      return row % 7 == 3;
    case Nulls::Mixed:
      if (batch % 4 == 1) return true;   // every row of the batch
      if (batch % 4 == 2) return false;  // none
      return row % 5 == 0;
  }
  return false;
}

// `rows` values of a fixed-width type from row `first` on: distinct bytes per
// row, nulls as the kind says.
col::ArrayRef fixed_array(const ColumnKind& kind, int64_t first, int64_t rows) {
  const bool list = kind.type.id() == col::TypeId::FixedSizeList;
  const col::DataType& leaf = list ? kind.type.item_type() : kind.type;
  const auto width = size_t(*leaf.primitive_width()) * size_t(list ? kind.type.fixed_size() : 1);
  std::vector<uint8_t> bytes(size_t(rows) * width);
  std::vector<uint8_t> bits(size_t(rows + 7) / 8, 0);
  int64_t nulls = 0;
  for (int64_t r = 0; r < rows; ++r) {
    const uint64_t v = uint64_t(first + r) * 2654435761u + width;
    for (size_t b = 0; b < width; ++b) bytes[size_t(r) * width + b] = uint8_t(v >> ((b % 8) * 8)) ^ uint8_t(b);
    if (kind.nullable && is_null_at(kind.nulls, first + r)) {
      ++nulls;
    } else {
      bits[size_t(r) / 8] |= uint8_t(1u << (r % 8));
    }
  }
  std::optional<col::NullBuffer> validity;
  if (nulls > 0)
    validity.emplace(col::BooleanBuffer(col::Buffer(pv::Bytes::from_vector(std::move(bits))), 0, size_t(rows)));
  col::Buffer values(pv::Bytes::from_vector(std::move(bytes)));
  auto data =
      list ? col::ArrayData::try_new(
                 kind.type, rows, std::move(validity), {},
                 {col::ArrayData::try_new(leaf, rows * kind.type.fixed_size(), std::nullopt, {values}, {}).value()})
           : col::ArrayData::try_new(kind.type, rows, std::move(validity), {values}, {});
  EXPECT_TRUE(data.has_value()) << data.error().display();
  return col::make_array(std::move(data).value());
}

col::SchemaRef written_schema() {
  col::Fields fields;
  for (const auto& c : fixed_columns()) {
    col::Metadata meta;
    if (c.name == "i32") meta["unit"] = "pages";
    fields.push_back(std::make_shared<const col::Field>(col::Field(c.name, c.type, c.nullable).with_metadata(meta)));
  }
  fields.push_back(col::Field::make("text", col::DataType::utf8(), true));
  fields.push_back(col::Field::make("wide", col::DataType::large_utf8(), true));
  fields.push_back(col::Field::make("flag", col::DataType::boolean(), true));
  fields.push_back(col::Field::make("maybe", col::DataType::fixed_size_list_of(col::DataType::int32(), 2, true), true));
  col::Metadata meta{{"table", "direct"}};
  return std::make_shared<const col::Schema>(std::move(fields), meta);
}

col::RecordBatch written_batch(int64_t first) {
  std::vector<col::ArrayRef> arrays;
  for (const auto& c : fixed_columns()) arrays.push_back(fixed_array(c, first, kBatchRows));
  std::vector<std::optional<std::string>> text, wide;
  std::vector<bool> flags;
  std::vector<std::optional<int32_t>> items;
  for (int64_t r = 0; r < kBatchRows; ++r) {
    const int64_t row = first + r;
    // Strings of several lengths, empty ones and nulls among them; the wide
    // ones with batches of nulls only.
    text.push_back(row % 7 == 3    ? std::nullopt
                   : row % 11 == 5 ? std::optional<std::string>("")
                                   : std::optional<std::string>("row " + std::string(size_t(row % 9), 'x') +
                                                                std::to_string(row)));
    wide.push_back(is_null_at(Nulls::Mixed, row) ? std::nullopt
                                                 : std::optional<std::string>("é" + std::to_string(row * 31)));
    flags.push_back((first + r) % 3 == 0);
    // Lists whose items have nulls keep the general road.
    items.push_back((first + r) % 4 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(first + r)));
    items.push_back(-int32_t(first + r));
  }
  arrays.push_back(col::StringArray::from(text));
  arrays.push_back(col::LargeStringArray::from(wide));
  arrays.push_back(col::BooleanArray::from_values(flags));
  arrays.push_back(col::FixedSizeListArray::from_values(col::Int32Array::from(items), 2).value());
  return col::RecordBatch::try_new(written_schema(), arrays).value();
}

// The file's image in memory, offered whole (or its first `resident` bytes)
// to takes that copy from memory; requests are answered from the image and
// counted.
class ResidentIo final : public vexil_encoding::io::EncodingsIo {
 public:
  ResidentIo(pv::Bytes image, size_t resident)
      : inner_(vexil_encoding::io::InMemoryEncodingsIo::make(image)), image_(std::move(image)), resident_(resident) {}
  std::string debug() const override { return "ResidentIo"; }
  vexil_encoding::io::PendingIo submit_request(std::span<const vexil_io::scheduler::ByteRange> ranges,
                                               uint64_t priority) const override {
    return inner_->submit_request(ranges, priority);
  }
  std::optional<uint64_t> file_size() const override { return image_.size(); }
  std::span<const uint8_t> resident_bytes() const override { return {image_.data(), resident_}; }
  uint64_t requests() const { return inner_->num_requests(); }

 private:
  std::shared_ptr<vexil_encoding::io::InMemoryEncodingsIo> inner_;
  pv::Bytes image_;
  size_t resident_;
};

class DirectTakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexil-file-direct-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto [store, path] = vexil_io::object_store::object_store_from_path((dir_ / "f.vexil").string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(store);
    path_ = path;
    std::vector<col::RecordBatch> batches;
    for (int64_t b = 0; b < kBatches; ++b) batches.push_back(written_batch(b * kBatchRows));
    // A few hundred bytes a column: pages of one to several batches.
    auto r = write_and_open(store_, path, batches, uint64_t(written_schema()->num_fields()) * 300);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    reader_ = r.value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A reader of the same file over its image in memory, of which the first
  // `resident` bytes (all when none) are offered to takes.
  // `edit` changes the image first.
  std::pair<std::shared_ptr<FileReader>, std::shared_ptr<const ResidentIo>> resident_reader(
      std::optional<size_t> resident = std::nullopt,
      const std::function<void(std::vector<uint8_t>&)>& edit = nullptr) const {
    std::ifstream in(dir_ / "f.vexil", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(bytes.size(), 0u);
    if (edit) edit(bytes);
    const size_t n = resident.value_or(bytes.size());
    auto io = std::make_shared<const ResidentIo>(pv::Bytes::from_vector(std::move(bytes)), n);
    auto sched = vexil_io::scheduler::scan_scheduler_new(store_, 1 << 26);
    auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path_, 0));
    EXPECT_TRUE(file.has_value());
    auto r =
        FileReader::open_from_metadata_with_io(std::move(file).value(), io, std::nullopt, {}, {}, reader_->metadata());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return {r.value(), io};
  }

  reader::ReaderProjection projection(const std::vector<std::string>& names) const {
    return reader::projection_from_column_names(*reader_->metadata()->file_schema, names, VexilFileVersion::V2_0)
        .value();
  }
  IndexReadPlanRef plan(const std::vector<std::string>& names) const {
    return reader_->index_read_plan(projection(names)).value();
  }

  // Row numbers where the pages of the named column end.
  std::vector<uint64_t> page_ends(const std::string& name) const {
    const auto p = projection({name});
    std::vector<uint64_t> ends;
    uint64_t at = 0;
    for (const auto& page : reader_->metadata()->column_infos.at(p.column_indices.at(0))->page_infos)
      ends.push_back(at += page.num_rows);
    return ends;
  }

  Result<col::RecordBatch> general(const IndexReadPlanRef& p, const std::vector<uint32_t>& rows) const {
    auto tasks = reader_->build_index_read_tasks(p, RowRangeSelection::indices(col::UInt32Array::from_values(rows)),
                                                 4294967295u);
    if (!tasks) return pv::Err(std::move(tasks).error());
    auto batches =
        block_on(reader::collect_stream(reader::RecordBatchStream(p->arrow_schema(), std::move(tasks).value(), 1)));
    if (!batches) return pv::Err(std::move(batches).error());
    if (batches.value().size() != 1) return pv::Err(vexil_core::Error::internal("not one batch"));
    return batches.value()[0];
  }

  fs::path dir_;
  os::Path path_;
  std::shared_ptr<const vexil_io::ObjectStore> store_;
  std::shared_ptr<FileReader> reader_;
};

void expect_same_batch(const col::RecordBatch& got, const col::RecordBatch& want) {
  ASSERT_EQ(*got.schema(), *want.schema());
  EXPECT_EQ(got.schema()->metadata(), want.schema()->metadata());
  ASSERT_EQ(got.num_columns(), want.num_columns());
  ASSERT_EQ(got.num_rows(), want.num_rows());
  for (size_t c = 0; c < size_t(want.num_columns()); ++c) {
    SCOPED_TRACE(want.schema()->field(c).name());
    EXPECT_EQ(got.schema()->field(c).metadata(), want.schema()->field(c).metadata());
    const auto& g = *got.column(c);
    const auto& w = *want.column(c);
    EXPECT_EQ(g.type(), w.type());
    EXPECT_TRUE(col::array_equal(g, w));
    EXPECT_EQ(g.null_count(), w.null_count());
    EXPECT_EQ(g.data().nulls().has_value(), w.data().nulls().has_value());
  }
}

TEST_F(DirectTakeTest, RowsReadStraightFromPagesEqualTheGeneralRoad) {
  // The file holds what the cases need: several pages a column, pages of
  // nulls in the mixed columns.
  ASSERT_GT(page_ends("i64").size(), 4u);
  ASSERT_GT(page_ends("i8").size(), 1u);
  {
    std::set<DirectTake::Page::Nulls> kinds;
    const auto mixed = plan({"u64", "i16", "i32", "vec"});
    for (const auto& c : mixed->direct()->columns())
      for (const auto& p : c.pages) kinds.insert(p.nulls);
    ASSERT_EQ(kinds.size(), 3u) << "pages without nulls, with some and of nulls only";
  }
  std::vector<std::string> all;
  for (const auto& c : fixed_columns()) all.push_back(c.name);
  all.push_back("text");
  all.push_back("wide");
  const auto [in_memory, image] = resident_reader();

  const uint32_t last = uint32_t(kRows - 1);
  const uint32_t edge = uint32_t(page_ends("u64").at(1));  // first row of a page
  struct Case {
    const char* name;
    std::vector<uint32_t> rows;
  };
  const std::vector<Case> cases = {
      {"first row", {0}},
      {"last row", {last}},
      {"one row inside a page", {123}},
      {"both sides of a page edge", {edge - 1, edge}},
      {"a run across a page edge", {edge - 2, edge - 1, edge, edge + 1}},
      {"spread ascending", {3, 77, 150, 151, 333, 480, last}},
      {"unordered with repeats", {480, 3, 151, 3, last, 0, 151, 222}},
      {"rows of a page of nulls and around it", {49, 50, 75, 99, 100}},
      {"every row descending", {}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> rows = c.rows;
    if (rows.empty())
      for (uint32_t r = 0; r <= last; ++r) rows.push_back(last - r);
    SCOPED_TRACE(c.name);
    // Each column alone (its own page layout), then all of them at once.
    std::vector<std::vector<std::string>> projections;
    for (const auto& name : all) projections.push_back({name});
    projections.push_back(all);
    for (const auto& names : projections) {
      SCOPED_TRACE(names.size() == 1 ? names[0] : "all");
      auto p = plan(names);
      ASSERT_TRUE(p->direct()) << "the columns should be read straight from their pages";
      auto want = general(p, rows);
      ASSERT_TRUE(want.has_value()) << want.error().display();
      auto got = block_on(reader_->take_direct(p, rows));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      expect_same_batch(got.value(), want.value());
      // The same rows copied out of the image in memory.
      auto copied = in_memory->take_direct_resident(*p, rows);
      ASSERT_TRUE(copied.has_value()) << "the image holds every page";
      ASSERT_TRUE(copied->has_value()) << copied->error().display();
      expect_same_batch(copied->value(), want.value());
    }
  }
  EXPECT_EQ(image->requests(), 0u) << "takes from memory make no read request";
}

TEST_F(DirectTakeTest, AnImageShortOfThePagesLeavesTheTakeToTheReadRoad) {
  auto p = plan({"i64", "vec"});
  ASSERT_TRUE(p->direct());
  const std::vector<uint32_t> rows = {4, 90, 301};
  auto want = block_on(reader_->take_direct(p, rows));
  ASSERT_TRUE(want.has_value()) << want.error().display();
  // Bytes of the last pages missing: nothing is copied, the read road gives the rows.
  uint64_t end = 0;
  for (const auto& c : p->direct()->columns())
    for (const auto& page : c.pages) end = std::max(end, page.values_position + page.num_rows * c.width);
  const auto [short_reader, image] = resident_reader(size_t(end - 1));
  EXPECT_FALSE(short_reader->take_direct_resident(*p, rows).has_value());
  auto read = block_on(short_reader->take_direct(p, rows));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  expect_same_batch(read.value(), want.value());
  EXPECT_GT(image->requests(), 0u);
}

// A string page whose stored end positions point past its bytes or run
// backwards is refused as corrupt by both roads of the direct take, from
// memory and by read requests: nothing is read outside the page.
// Every road of an index read writes the one debug record of the rows it
// reads, whether the values are decoded, read straight from the pages or
// copied out of memory; a road that declines the rows writes none (the road
// that then reads them writes it).
TEST_F(DirectTakeTest, EveryRoadOfATakeWritesItsDebugRecord) {
  auto p = plan({"i64", "vec"});
  ASSERT_TRUE(p->direct());
  const std::vector<uint32_t> rows = {301, 4, 90};
  const auto [in_memory, image] = resident_reader();
  uint64_t end = 0;
  for (const auto& c : p->direct()->columns())
    for (const auto& page : c.pages) end = std::max(end, page.values_position + page.num_rows * c.width);
  const auto [short_reader, short_image] = resident_reader(size_t(end - 1));
  std::string columns;
  for (size_t c = 0; c < reader_->metadata()->column_infos.size(); ++c) columns += (c ? ", " : "") + std::to_string(c);
  auto taking = [&](const char* batch_size) {
    return fmt::format("Taking 3 rows spread across range 301..90 with batch_size {} from columns [{}]", batch_size,
                       columns);
  };
  auto indices = [&] { return RowRangeSelection::indices(col::UInt32Array::from_values(rows)); };
  auto collect = [&](Result<reader::ReadTaskStream> tasks) {
    ASSERT_TRUE(tasks.has_value()) << tasks.error().display();
    auto batches =
        block_on(reader::collect_stream(reader::RecordBatchStream(p->arrow_schema(), std::move(tasks).value(), 1)));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
  };
  struct Case {
    const char* road;
    std::function<void()> take;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"decoded", [&] { collect(reader_->build_read_tasks(indices(), 2, p->projection())); }, {taking("2")}},
      {"decoded through a kept set-up",
       [&] { collect(reader_->build_index_read_tasks(p, indices(), 7)); },
       {taking("7")}},
      {"straight from the pages",
       [&] { ASSERT_TRUE(block_on(reader_->take_direct(p, rows)).has_value()); },
       {taking("4294967295")}},
      {"copied out of memory",
       [&] {
         auto now = in_memory->take_direct_resident(*p, rows);
         ASSERT_TRUE(now.has_value() && now->has_value());
       },
       {taking("4294967295")}},
      {"declined by the memory road", [&] { EXPECT_FALSE(short_reader->take_direct_resident(*p, rows)); }, {}},
      {"a range read the caller records itself",
       [&] {
         ASSERT_TRUE(block_on(reader_->take_direct(p, rows, reader::ReadTrace::None)).has_value());
         ASSERT_TRUE(in_memory->take_direct_resident(*p, rows, nullptr, reader::ReadTrace::None));
       },
       {}},
      {"refused rows",
       [&] {
         EXPECT_FALSE(block_on(reader_->take_direct(p, {4, uint32_t(kRows)})).has_value());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
    c.take();
    std::vector<std::string> records;
    for (const auto& e : capture->find("vexil_file::v2::reader", pv::tracing::Level::debug))
      if (e.message.starts_with("Taking")) records.push_back(e.message);
    EXPECT_EQ(records, c.records);
  }
  // Nothing is made when debug records are off.
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  ASSERT_TRUE(block_on(reader_->take_direct(p, rows)).has_value());
  EXPECT_TRUE(capture->find("vexil_file::v2::reader").empty());
}

TEST_F(DirectTakeTest, StringPositionsOutsideTheirPageAreRefused) {
  auto p = plan({"i32", "text"});
  ASSERT_TRUE(p->direct());
  const auto& page = p->direct()->columns().at(1).pages.at(0);
  ASSERT_GT(page.num_rows, 4u);
  struct Case {
    const char* name;
    uint64_t end;  // the end position stored for row 2 of the page
  };
  const std::vector<Case> cases = {
      {"past the page's bytes", page.bytes_size + 1},
      {"far past the file", uint64_t(1) << 40},
      {"before the row's start", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edit = [&](std::vector<uint8_t>& image) {
      std::memcpy(image.data() + page.ends_position + 2 * 8, &c.end, sizeof c.end);
    };
    const auto [in_memory, image] = resident_reader(std::nullopt, edit);
    for (const std::vector<uint32_t>& rows : {std::vector<uint32_t>{2}, std::vector<uint32_t>{0, 1, 2, 3, 40}}) {
      auto copied = in_memory->take_direct_resident(*p, rows);
      ASSERT_TRUE(copied.has_value());
      ASSERT_FALSE(copied->has_value());
      EXPECT_NE(copied->error().display().find("string page"), std::string::npos) << copied->error().display();
      auto read = block_on(in_memory->take_direct(p, rows));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), copied->error().kind());
    }
    // Rows of other pages are read as stored.
    const uint32_t far = uint32_t(kRows - 3);  // a row holding text
    auto other = in_memory->take_direct_resident(*p, {far});
    ASSERT_TRUE(other.has_value() && other->has_value());
    EXPECT_EQ(col::as_string(*other->value().column(1))->value(0),
              "row " + std::string(size_t(far % 9), 'x') + std::to_string(far));
  }
}

TEST_F(DirectTakeTest, OtherColumnsKeepTheGeneralRoad) {
  // Booleans, a list with null items, or one of them among plain columns:
  // no direct road.
  for (const auto& names :
       std::vector<std::vector<std::string>>{{"flag"}, {"maybe"}, {"text", "flag"}, {"vec", "maybe"}}) {
    EXPECT_FALSE(plan(names)->direct()) << names.back();
  }
}

TEST_F(DirectTakeTest, TakenBatchesOfAMappedFileOutliveItsReaderAndTheFile) {
  // A take of rows that follow one another hands out views of the mapping;
  // the batch keeps the mapping, not the reader: it stays readable once the
  // reader, its I/O and the file are gone. A view that did not would read
  // unmapped memory here.
  const std::vector<std::string> all = {"i64", "f64", "vec", "text", "wide"};
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<uint32_t> rows;
  };
  // From the first row of a page on: its values start the read, aligned as
  // a view needs them.
  std::vector<uint32_t> run;
  const auto edge = uint32_t(page_ends("i64").at(1));
  for (uint32_t r = edge; r < edge + 30; ++r) run.push_back(r);
  const std::vector<Case> cases = {
      {"a run of rows of one column", {"i64"}, run},
      {"a run of rows", all, run},
      {"spread rows", all, {7, 200, 3, 451, 599}},
  };
  std::vector<col::RecordBatch> wanted, read, copied;
  {
    auto sched = vexil_io::scheduler::scan_scheduler_new(store_, 1 << 26);
    auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path_, 0));
    ASSERT_TRUE(file.has_value());
    auto reader = vexil_io::local::reader_for_immutable_file(file.value().reader());
    ASSERT_TRUE(dynamic_cast<const vexil_io::local::MappedObjectReader*>(reader.get())) << "the file is mapped";
    vexil_io::FileScheduler mapped(std::move(reader), file.value().root(), file.value().block_size(),
                                   file.value().base_priority());
    auto io = std::make_shared<const vexil_encoding::io::InPlaceEncodingsIo>(mapped, std::nullopt, "");
    ASSERT_FALSE(io->resident_bytes().empty());
    auto opened = FileReader::open_from_metadata_with_io(std::move(mapped), io, std::nullopt, {}, {},
                                                         reader_->metadata());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto in_place = std::move(opened).value();
    io.reset();
    for (const auto& c : cases) {
      auto p = plan(c.columns);
      ASSERT_TRUE(p->direct());
      auto want = general(p, c.rows);
      ASSERT_TRUE(want.has_value()) << want.error().display();
      wanted.push_back(std::move(want).value());
      auto got = block_on(in_place->take_direct(p, c.rows));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      read.push_back(std::move(got).value());
      auto resident = in_place->take_direct_resident(*p, c.rows);
      ASSERT_TRUE(resident.has_value() && resident->has_value());
      copied.push_back(std::move(*resident).value());
    }
  }
  reader_.reset();
  fs::remove(dir_ / "f.vexil");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_same_batch(read[i], wanted[i]);
    expect_same_batch(copied[i], wanted[i]);
  }
}

TEST_F(DirectTakeTest, RowsOutsideTheFileAreRefusedAsTheGeneralRoadRefusesThem) {
  auto p = plan({"i64", "f32"});
  ASSERT_TRUE(p->direct());
  const std::vector<uint32_t> rows = {5, uint32_t(kRows), 7};
  auto want = reader_->build_index_read_tasks(p, RowRangeSelection::indices(col::UInt32Array::from_values(rows)), 10);
  ASSERT_FALSE(want.has_value());
  auto got = block_on(reader_->take_direct(p, rows));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), want.error().kind());
  EXPECT_EQ(got.error().message(), want.error().message());
  const auto [in_memory, image] = resident_reader();
  auto copied = in_memory->take_direct_resident(*p, rows);
  ASSERT_TRUE(copied.has_value());
  ASSERT_FALSE(copied->has_value());
  EXPECT_EQ(copied->error().kind(), want.error().kind());
  EXPECT_EQ(copied->error().message(), want.error().message());
}

}  // namespace
}  // namespace vexil_file::v2::testing
