// The data files a dataset version opens are kept for its later takes and
// scans, and takes of a few rows read on the calling task: what a second
// take asks of the store, what a handle moved to a new version reads, the
// bound of the kept files, the in-place reads of byte ranges, and the rows
// of small takes beside the same rows taken in a large take.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>

#include "../../testing/span_recorder/span_recorder.h"
#include "dataset_test_support.h"
#include "pv/objectstore/memory.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "pv/tracing/tracing.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/fragment/opened_files.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/io/exec/take.h"
#include "vexil_io/local.h"
#include "vexil_io/mapped.h"

namespace vexil::dataset {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
using io::exec::testing::fixture::fragment_rows;
using io::exec::testing::fixture::kRows;
using io::exec::testing::fixture::texts_of;
using pv::runtime::block_on;
using scanner::DatasetScanSource;
using vexil_core::Result;
using vexil_io::scheduler::ByteRange;

// Rows id = i, text = prefix + i.
cl::RecordBatch texts(int64_t n, const std::string& prefix) {
  std::vector<int64_t> ids;
  std::vector<std::string> values;
  for (int64_t i = 0; i < n; ++i) {
    ids.push_back(i);
    values.push_back(prefix + std::to_string(i));
  }
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("text", cl::DataType::utf8(), true)});
  return cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), cl::StringArray::from_values(values)})
      .value();
}

Result<Dataset> write_rows(const std::string& uri, cl::RecordBatch rows, write::WriteMode mode,
                           std::optional<vexil_io::StoreParams> store = std::nullopt, size_t file_rows = 20) {
  write::DatasetWriteParams p;
  if (store) p.commit_handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
  p.object_store_params = std::move(store);
  p.max_file_rows = file_rows;
  p.mode = mode;
  auto reader = std::make_unique<cl::VectorRecordBatchReader>(rows.schema(), std::vector<cl::RecordBatch>{rows});
  return block_on(write::write_dataset(uri, p, std::move(reader)));
}

std::shared_ptr<const vexil_core::datatypes::Schema> columns_of(const Dataset& ds, std::vector<std::string> names) {
  return std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_project_strings(ds.schema(), names, false).value());
}

std::vector<std::string> take_texts(const Dataset& ds, std::vector<uint64_t> ids) {
  DatasetScanSource source(ds);
  auto rows = block_on(source.take_rows(std::move(ids), columns_of(ds, {"text"})));
  EXPECT_TRUE(rows.has_value()) << rows.error().display();
  return rows.has_value() ? texts_of(rows.value()) : std::vector<std::string>{};
}

uint64_t address(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

// A version's takes open its data files once: with the session's metadata
// cache off, every open of a file on a memory store asks for its size and
// footer, so a second take that asks for neither opened nothing.
TEST(TakeCache, LaterTakesOfAVersionOpenNoFile) {
  auto counter = std::make_shared<testing::CountingStore>(pv::objectstore::InMemory::make());
  vexil_io::StoreParams params;
  params.given_store = std::make_pair(counter, *vexil_io::Url::parse("memory://bucket/ds"));
  auto written = write_rows("memory://bucket/ds", texts(40, "a"), write::WriteMode::Create, params);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto opened = block_on(
      DatasetBuilder::from_uri("memory://bucket/ds").with_store_params(params).with_cache_sizes(256, 0).load());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const Dataset ds = std::move(opened).value();
  ASSERT_EQ(ds.fragments().size(), 2u);

  const std::vector<uint64_t> few = {address(1, 3), address(0, 5), address(1, 19)};
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 100; ++i) many.push_back(address(i % 2, i % 20));
  std::vector<std::string> many_texts;
  for (uint64_t i = 0; i < 100; ++i) many_texts.push_back("a" + std::to_string((i % 2) * 20 + i % 20));

  counter->reset();
  EXPECT_EQ(take_texts(ds, few), (std::vector<std::string>{"a23", "a5", "a39"}));
  const int first_requests = counter->gets + counter->heads;
  EXPECT_GT(counter->heads, 0) << "the first take opens both files";
  ASSERT_NE(ds.opened_files(), nullptr);
  EXPECT_EQ(ds.opened_files()->size(), 2u);
  EXPECT_EQ(ds.opened_files()->misses(), 2u);

  // Another take, a copy of the handle, and a large take: the same files.
  const Dataset copy = ds;
  for (const Dataset* handle : {&ds, &copy}) {
    counter->reset();
    EXPECT_EQ(take_texts(*handle, few), (std::vector<std::string>{"a23", "a5", "a39"}));
    EXPECT_EQ(counter->heads, 0);
    EXPECT_LT(counter->gets + counter->heads, first_requests) << "only the data pages are read again";
  }
  counter->reset();
  EXPECT_EQ(take_texts(ds, many), many_texts);
  EXPECT_EQ(counter->heads, 0);
  EXPECT_EQ(ds.opened_files()->misses(), 2u);
}

// A take of a local fragment writes the data-file reader's debug record of
// what it reads, once, whether its rows come out of the mapped file or are
// read: a run of consecutive rows is the range read it is on the read road,
// other rows an index read of them.
TEST(TakeCache, TakesWriteTheDebugRecordOfWhatTheyRead) {
  const fs::path dir = testing::scratch_dir("take-trace");
  vexil_io::StoreParams in_memory;
  in_memory.given_store = std::make_pair(pv::objectstore::InMemory::make(), *vexil_io::Url::parse("memory://b/ds"));
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "a mapped local file" : "a file in memory, read");
    auto written =
        local ? write_rows((dir / "ds").string(), texts(100, "t"), write::WriteMode::Create, std::nullopt, 1000)
              : write_rows("memory://b/ds", texts(100, "t"), write::WriteMode::Create, in_memory, 1000);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    const Dataset& ds = written.value();
    ASSERT_EQ(ds.fragments().size(), 1u);
    const auto take_ids = [&](std::vector<uint64_t> ids) {
      DatasetScanSource source(ds);
      auto rows = block_on(source.take_rows(std::move(ids), columns_of(ds, {"id"})));
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
    };
    struct Case {
      const char* what;
      std::vector<uint64_t> ids;
      std::string record;
    };
    const std::vector<Case> cases = {
        {"a run of rows",
         {3, 4, 5},
         "Reading range 3..6 with batch_size 4294967295 from file with 100 rows and 2 columns into schema with 1 "
         "columns"},
        {"rows apart", {2, 9}, "Taking 2 rows spread across range 2..9 with batch_size 4294967295 from columns [0, 1]"},
    };
    // The first take opens the file; the later ones find it open (and mapped).
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " in round " + std::to_string(round));
        pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
        take_ids(c.ids);
        std::vector<std::string> records;
        for (const auto& e : capture->find("vexil_file::v2::reader", pv::tracing::Level::debug))
          if (e.message.starts_with("Taking") || e.message.starts_with("Reading range")) records.push_back(e.message);
        EXPECT_EQ(records, std::vector<std::string>{c.record});
      }
    }
  }
  fs::remove_all(dir);
}

// While debug tracing is on, the rows of a local (mapped) file are read
// through the decoders' requests and the file's queue, not copied from the
// mapping: each queued read is told as a request and as a range read of that
// size, and the rows are those of the untraced take.
TEST(TakeCache, TracedTakesOfALocalFileReadThroughTheQueue) {
  const fs::path dir = testing::scratch_dir("take-traced-reads");
  auto written = write_rows((dir / "ds").string(), texts(100, "t"), write::WriteMode::Create, std::nullopt, 1000);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const Dataset& ds = written.value();
  std::vector<uint64_t> all(100);
  std::iota(all.begin(), all.end(), 0);
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"a run of rows", {3, 4, 5}}, {"rows apart", {2, 9, 70}}, {"every row", all}};
  // The sizes in "Inserting I/O request for N bytes ..." lines and in the
  // range reads' spans ("a..b").
  const auto sizes_in = [](const std::vector<std::string>& texts, std::string_view before, std::string_view after) {
    std::vector<uint64_t> out;
    for (const auto& t : texts) {
      const auto at = t.find(before);
      if (at == std::string::npos) continue;
      const auto from = at + before.size();
      const auto to = t.find(after, from);
      if (after == "..") {
        const uint64_t a = std::stoull(t.substr(from, to - from)), b = std::stoull(t.substr(to + 2));
        out.push_back(b - a);
      } else {
        out.push_back(std::stoull(t.substr(from, to - from)));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& [what, ids] : cases) {
    SCOPED_TRACE(what);
    // Untraced first: the file is opened and mapped, and the rows copied.
    const auto untraced = take_texts(ds, ids);
    ASSERT_EQ(untraced.size(), ids.size());
    auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_io::local", [](const pv::tracing::SpanData& s) {
      std::string out = s.name;
      for (const auto& f : s.fields()) out += " " + f.name + "=" + f.value;
      return out;
    });
    pv::tracing::ScopedSubscriber listening(spans);
    pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
    EXPECT_EQ(take_texts(ds, ids), untraced);
    std::vector<std::string> lines;
    for (const auto& e : capture->find("vexil_io::scheduler", pv::tracing::Level::trace)) lines.push_back(e.message);
    const auto queued = sizes_in(lines, "Inserting I/O request for ", " bytes with priority (0,");
    EXPECT_FALSE(queued.empty());
    EXPECT_EQ(queued, sizes_in(spans->take(), "get_range range=", ".."));
  }
  fs::remove_all(dir);
}

// A handle moved to a newer version reads that version's files, and a
// handle left on the old version keeps reading the old rows.
TEST(TakeCache, ANewVersionSeesItsOwnData) {
  const auto dir = testing::scratch_dir("take-cache-version");
  const std::string uri = dir.string();
  auto first = write_rows(uri, texts(40, "old"), write::WriteMode::Create);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  Dataset moving = std::move(first).value();
  const Dataset kept = moving;
  const std::vector<uint64_t> ids = {address(0, 1), address(1, 2)};
  EXPECT_EQ(take_texts(moving, ids), (std::vector<std::string>{"old1", "old22"}));

  ASSERT_TRUE(write_rows(uri, texts(40, "new"), write::WriteMode::Overwrite).has_value());
  ASSERT_TRUE(block_on(moving.checkout_latest()).has_value());
  ASSERT_EQ(moving.version(), 2u);
  EXPECT_NE(moving.opened_files(), kept.opened_files());
  const auto& frags = moving.fragments();
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(take_texts(moving, {address(frags[0].id, 1), address(frags[1].id, 2)}),
            (std::vector<std::string>{"new1", "new22"}));
  EXPECT_EQ(take_texts(kept, ids), (std::vector<std::string>{"old1", "old22"}));
  auto back = block_on(moving.checkout_version(1));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(take_texts(back.value(), ids), (std::vector<std::string>{"old1", "old22"}));
  fs::remove_all(dir);
}

// A handle moved to a version that still lists a file keeps it opened; a
// file the version no longer lists is not kept.
TEST(TakeCache, ANewVersionKeepsTheFilesItStillLists) {
  const auto dir = testing::scratch_dir("take-cache-kept");
  auto first = write_rows(dir.string(), texts(40, "old"), write::WriteMode::Create);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  Dataset ds = std::move(first).value();
  EXPECT_EQ(take_texts(ds, {address(0, 1), address(1, 2)}), (std::vector<std::string>{"old1", "old22"}));
  ASSERT_EQ(ds.opened_files()->size(), 2u);
  auto key = [&](const Dataset& d, size_t fragment) {
    return d.base().child("data").child(d.fragments()[fragment].files[0].path).as_str();
  };
  const OpenedFileRef opened = ds.opened_files()->find(key(ds, 0));
  ASSERT_NE(opened, nullptr);
  const auto before = ds.opened_files();

  // A delete writes no data file: both stay opened for the new version.
  ASSERT_TRUE(block_on(dataset::delete_rows(ds, "id = 1")).has_value());
  EXPECT_NE(ds.opened_files(), before);
  EXPECT_EQ(ds.opened_files()->size(), 2u);
  EXPECT_EQ(ds.opened_files()->find(key(ds, 0)), opened);
  EXPECT_EQ(take_texts(ds, {address(0, 2), address(1, 2)}), (std::vector<std::string>{"old2", "old22"}));
  EXPECT_EQ(ds.opened_files()->misses(), 0u) << "nothing is opened again";

  // An overwrite lists new files only: nothing is kept, the new rows are read.
  ASSERT_TRUE(write_rows(dir.string(), texts(40, "new"), write::WriteMode::Overwrite).has_value());
  ASSERT_TRUE(block_on(ds.checkout_latest()).has_value());
  EXPECT_EQ(ds.opened_files()->size(), 0u);
  const auto& frags = ds.fragments();
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(take_texts(ds, {address(frags[0].id, 1)}), (std::vector<std::string>{"new1"}));
  fs::remove_all(dir);
}

// The kept files stay within the bound, the least recently used going
// first; a bound of 0 keeps nothing.
TEST(TakeCache, TheBoundHolds) {
  auto entry = [] { return std::make_shared<const OpenedFile>(); };
  OpenedFiles files(2);
  files.insert("a", entry());
  files.insert("b", entry());
  EXPECT_NE(files.find("a"), nullptr);  // a is now the most recently used
  files.insert("c", entry());
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.find("b"), nullptr);
  EXPECT_NE(files.find("a"), nullptr);
  EXPECT_NE(files.find("c"), nullptr);
  auto kept = files.find("a");
  files.insert("a", entry());
  EXPECT_EQ(files.find("a"), kept) << "an entry already there stays";

  OpenedFiles none(0);
  none.insert("a", entry());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.find("a"), nullptr);
}

// A projection's id names one description for good: equal texts share
// it while the table keeps them, and no id is ever given to two texts, even
// once the table has started afresh (a reader kept under an old id must
// never answer for another projection).
TEST(TakeCache, ProjectionIdsAreNeverGivenTwice) {
  OpenedFiles files;
  const uint64_t a = files.projection_id("a");
  EXPECT_EQ(files.projection_id("a"), a);
  EXPECT_NE(files.projection_id("b"), a);
  std::map<uint64_t, std::string> owner{{a, "a"}, {files.projection_id("b"), "b"}};
  // Far more descriptions than the table keeps, and the first ones again.
  for (int i = 0; i < 10000; ++i) {
    const std::string text = "p" + std::to_string(i);
    const uint64_t id = files.projection_id(text);
    auto [it, fresh] = owner.emplace(id, text);
    EXPECT_TRUE(fresh || it->second == text) << id << " given to " << it->second << " and " << text;
  }
  for (const std::string text : {"a", "b", "p0"}) {
    const uint64_t id = files.projection_id(text);
    auto [it, fresh] = owner.emplace(id, text);
    EXPECT_TRUE(fresh || it->second == text) << id << " given to " << it->second << " and " << text;
    EXPECT_EQ(files.projection_id(text), id);
  }
}

// The lookup of a take's readers gives the id its projection object has
// with those read options: described once while the object lives, the same
// id for the same text from another object, another id for other options,
// and no reader where none is kept.
TEST(TakeCache, ReaderLookupsGiveTheProjectionsId) {
  OpenedFiles files;
  int described = 0;
  auto describe = [&](std::string text) {
    return std::function<std::string()>([&described, text] {
      ++described;
      return text;
    });
  };
  // Stand-ins for opened readers: only their identity is looked at here.
  auto owner = std::make_shared<const int>(0);
  auto reader = [&](uintptr_t tag) {
    return std::shared_ptr<const fragment::FragmentReader>(owner,
                                                           reinterpret_cast<const fragment::FragmentReader*>(tag));
  };
  const std::vector<uint64_t> fragments{0, 1, 7};
  std::vector<std::shared_ptr<const fragment::FragmentReader>> out(fragments.size(), reader(8));
  auto first = std::make_shared<const int>(1);
  const uint64_t id = files.find_take_readers_of(first, 2, describe("cols"), fragments, out);
  EXPECT_EQ(described, 1);
  for (const auto& r : out) EXPECT_EQ(r, nullptr);
  files.insert_take_reader(TakeReaderKey{1, id}, reader(16));
  files.insert_take_reader(TakeReaderKey{7, id + 1000}, reader(24));
  EXPECT_EQ(files.find_take_readers_of(first, 2, describe("cols"), fragments, out), id);
  EXPECT_EQ(out, (std::vector{reader(0), reader(16), reader(0)}));
  EXPECT_EQ(files.projection_id_of(first, 2, describe("cols")), id);
  EXPECT_EQ(described, 1) << "a known object is not described again";

  auto other = std::make_shared<const int>(2);
  EXPECT_EQ(files.find_take_readers_of(other, 2, describe("cols"), fragments, out), id) << "the same text";
  EXPECT_EQ(described, 2);
  EXPECT_EQ(out[1], reader(16));
  EXPECT_NE(files.find_take_readers_of(first, 0, describe("cols|other options"), fragments, out), id);
  EXPECT_EQ(out, (std::vector{reader(0), reader(0), reader(0)}));
  EXPECT_EQ(files.projection_id("cols"), id);
}

// Byte ranges read in place from a real file, through positional reads and
// through a mapping: in any order, overlapping, empty, far apart, long ones
// (each read on its own) beside short ones (read together); refusals for a
// reversed range and ones past the end.
TEST(TakeCache, InPlaceReadsGiveEachRangeItsBytes) {
  const auto dir = testing::scratch_dir("take-cache-ranges");
  const auto file = dir / "bytes";
  std::string content;
  for (int i = 0; i < 200000; ++i) content += char('a' + i % 26 + (i / 7000) % 3);
  std::ofstream(file, std::ios::binary) << content;
  auto path = os::Path::from_absolute_path(file);
  ASSERT_TRUE(path.has_value());
  auto opened = block_on(vexil_io::local::LocalObjectReader::open(path.value(), 4096, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const std::shared_ptr<const vexil_io::ObjectReader> positional(std::move(opened).value());
  auto local = std::dynamic_pointer_cast<const vexil_io::local::LocalObjectReader>(positional);
  ASSERT_NE(local, nullptr);
  auto mapped = vexil_io::local::MappedObjectReader::map(local);
  ASSERT_NE(mapped, nullptr);

  const std::vector<std::pair<std::string, std::vector<ByteRange>>> cases = {
      {"one", {{10, 20}}},
      {"out of order", {{9000, 9010}, {5, 8}, {100, 150}}},
      {"overlapping", {{0, 100}, {50, 120}, {50, 60}}},
      {"empty beside others", {{30, 30}, {40, 44}, {0, 0}}},
      {"only empty ones, apart", {{100, 100}, {50000, 50000}, {200000, 200000}}},
      {"far apart", {{0, 4}, {19990, 20000}}},
      {"repeated", {{7, 9}, {7, 9}}},
      {"nothing", {}},
      {"long ones beside short ones", {{150000, 190000}, {5, 8}, {0, 20000}, {100001, 100051}, {60003, 80003}}},
      {"long ones overlapping", {{30000, 70000}, {69000, 90000}, {40000, 40010}}},
  };
  const std::vector<std::pair<std::string, std::shared_ptr<const vexil_io::ObjectReader>>> readers = {
      {"positional", positional}, {"mapped", mapped}};
  for (const auto& [which, reader] : readers) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(reader->reads_in_place());
    for (const auto& [name, ranges] : cases) {
      auto got = read_ranges_in_place(*reader, ranges, 4096);
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().display();
      ASSERT_EQ(got.value().size(), ranges.size()) << name;
      for (size_t i = 0; i < ranges.size(); ++i) {
        const auto& b = got.value()[i];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
                  content.substr(ranges[i].start, ranges[i].size()))
            << name << " range " << i;
      }
    }
    auto reversed = read_ranges_in_place(*reader, {{0, 4}, {20, 10}}, 4096);
    ASSERT_FALSE(reversed.has_value());
    EXPECT_NE(reversed.error().display().find("the end lies before the start"), std::string::npos);
    for (const auto& past : std::vector<std::vector<ByteRange>>{{{199990, 200010}}, {{0, 20000}, {170000, 200010}}}) {
      auto past_end = read_ranges_in_place(*reader, past, 4096);
      ASSERT_FALSE(past_end.has_value());
      // As a request through the file's queue fails.
      EXPECT_EQ(past_end.error().kind(), vexil_core::ErrorKind::Wrapped) << past_end.error().display();
    }
  }
  fs::remove_all(dir);
}

// Small takes (fewer than 64 ids, read on the calling task) give what the
// same rows give in a take of the ids repeated to 128 or more (read piece by
// piece, one piece a fragment): order, repeats, nulls and rows of two
// fragments, in both formats.
class SmallTakeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("small-take");
    io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *io::exec::testing::fixture::table_schema());
    const bool nulls = !GetParam();
    files.write({{0, fragment_rows(0, nulls), {2}, 4}, {1, fragment_rows(1, nulls), {}, 4}});
    ds_ = std::make_unique<Dataset>(files.open());
  }
  void TearDown() override {
    ds_.reset();
    fs::remove_all(dir_);
  }

  Result<cl::RecordBatch> take(std::vector<uint64_t> ids) const {
    DatasetScanSource source(*ds_);
    return block_on(source.take_rows(std::move(ids), columns_of(*ds_, {"id", "category", "vec", "text"})));
  }

  fs::path dir_;
  std::unique_ptr<Dataset> ds_;
};

TEST_P(SmallTakeTest, RowsEqualTheLargeTakesRows) {
  const bool nulls = !GetParam();
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"one row", {address(1, 7)}},
      {"in order", {address(0, 0), address(0, 1), address(0, 3)}},
      {"a run", {address(1, 4), address(1, 5), address(1, 6), address(1, 7)}},
      {"reversed, two fragments", {address(1, 9), address(1, 0), address(0, 8), address(0, 1)}},
      {"repeats", {address(0, 4), address(1, 4), address(0, 4), address(0, 4)}},
      {"null values", {address(0, 4), address(0, 3), address(1, 9), address(1, 3)}},
      {"interleaved", {address(0, 9), address(1, 0), address(0, 0), address(1, 9)}},
  };
  for (const auto& [name, ids] : cases) {
    auto small = take(ids);
    ASSERT_TRUE(small.has_value()) << name << ": " << small.error().display();
    // The same ids repeated past the small-take size, read the other way.
    std::vector<uint64_t> padded;
    while (padded.size() < fragment::kSmallTakeRows * 2) padded.insert(padded.end(), ids.begin(), ids.end());
    auto large = take(padded);
    ASSERT_TRUE(large.has_value()) << name << ": " << large.error().display();
    ASSERT_EQ(large.value().num_rows(), int64_t(padded.size())) << name;
    EXPECT_TRUE(small.value() == large.value().slice(0, int64_t(ids.size()))) << name;

    // And what the rows hold.
    std::vector<int64_t> want_ids;
    std::vector<std::string> want_texts;
    std::vector<bool> want_null_category, want_null_vector;
    for (uint64_t a : ids) {
      const int64_t i = int64_t(a & 0xffffffffu);
      const int64_t id = int64_t(a >> 32) * 100 + i;
      want_ids.push_back(id);
      want_texts.push_back("t" + std::to_string(id));
      want_null_category.push_back(nulls && i % 5 == 4);
      want_null_vector.push_back(nulls && id % 7 == 3);
    }
    const auto& b = small.value();
    EXPECT_EQ(io::exec::testing::fixture::ids_of(b), want_ids) << name;
    EXPECT_EQ(texts_of(b), want_texts) << name;
    std::vector<bool> null_category, null_vector;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      null_category.push_back(b.column_by_name("category")->is_null(r));
      null_vector.push_back(b.column_by_name("vec")->is_null(r));
    }
    EXPECT_EQ(null_category, want_null_category) << name;
    EXPECT_EQ(null_vector, want_null_vector) << name;
  }
}

// A deleted row is taken the same way on both roads; a fragment the
// version lacks and an offset past the fragment's end are errors on both.
TEST_P(SmallTakeTest, DeletedAndMissingRowsMatchTheLargeTake) {
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"deleted row", {address(0, 1), address(0, 2), address(1, 2)}},
      {"unknown fragment", {address(0, 1), address(7, 0)}},
      {"past the end", {address(1, 1), address(1, uint64_t(kRows) + 3)}},
  };
  for (const auto& c : cases) {
    auto small = take(c.ids);
    std::vector<uint64_t> padded;
    while (padded.size() < fragment::kSmallTakeRows * 2) padded.insert(padded.end(), c.ids.begin(), c.ids.end());
    auto large = take(padded);
    ASSERT_EQ(small.has_value(), large.has_value()) << c.name;
    if (!small.has_value()) {
      EXPECT_EQ(small.error().kind(), large.error().kind()) << c.name;
      EXPECT_EQ(small.error().display(), large.error().display()) << c.name;
      continue;
    }
    EXPECT_TRUE(small.value() == large.value().slice(0, small.value().num_rows())) << c.name;
  }
}

// A reader opened for takes knows the mapped file its rows are copied
// from only while its rows come out of one second-format file (beside
// deletions too): not in the first format, and no longer once a row column
// is added; a copy knows what the reader knew.
TEST_P(SmallTakeTest, AReaderKnowsItsMappedFileOnlyWhileItsRowsComeAsIs) {
  const bool first_format = GetParam();
  const auto dataset = fragment::fragment_dataset_of(*ds_);
  const auto& listed = ds_->fragments();
  ASSERT_EQ(listed.size(), 2u);
  auto open = [&](size_t f) {
    fragment::FragmentReadOptions options;
    options.read_in_place = true;
    auto reader = block_on(
        fragment::FileFragment(dataset, listed[f])
            .open(vexil_core::datatypes::schema::schema_try_copy(*columns_of(*ds_, {"id", "category", "vec", "text"})),
                  options));
    EXPECT_TRUE(reader.has_value()) << reader.error().display();
    reader.value().keep_resident_file();
    return std::move(reader).value();
  };
  // Fragment 0 has a deleted row; fragment 1 none.
  fragment::FragmentReader with_deletions = open(0);
  EXPECT_EQ(with_deletions.resident_file().has_value(), !first_format);
  fragment::FragmentReader as_is = open(1);
  if (first_format) {
    EXPECT_FALSE(as_is.resident_file().has_value());
    return;
  }
  ASSERT_TRUE(as_is.resident_file().has_value());
  const auto& file = *as_is.resident_file();
  EXPECT_NE(file.direct, nullptr);
  EXPECT_FALSE(file.bytes.empty());
  EXPECT_EQ(file.file_rows, as_is.num_physical_rows());
  EXPECT_TRUE(file.output_named);
  const fragment::FragmentReader copy(as_is);
  ASSERT_TRUE(copy.resident_file().has_value());
  EXPECT_EQ(copy.resident_file()->direct, file.direct);
  EXPECT_EQ(copy.resident_file()->bytes.data(), file.bytes.data());
  ASSERT_TRUE(as_is.add_row_id_column().has_value());
  EXPECT_FALSE(as_is.resident_file().has_value());
  fragment::FragmentReader addressed = open(1);
  ASSERT_TRUE(addressed.add_row_address_column().has_value());
  EXPECT_FALSE(addressed.resident_file().has_value());
}

// Live rows of fragments with deletions, in columns without nulls, are
// copied straight from the mapped pages by takes large and small, in the
// order asked.
TEST(TakeCache, TakesOfLiveRowsBesideDeletionsGiveThoseRows) {
  const auto dir = testing::scratch_dir("take-cache-deletions");
  auto written = write_rows(dir.string(), texts(200, "r"), write::WriteMode::Create);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  ASSERT_TRUE(block_on(dataset::delete_rows(ds, "id % 3 = 0")).has_value());
  ASSERT_EQ(ds.fragments().size(), 10u);
  for (const auto& f : ds.fragments()) ASSERT_TRUE(f.deletion_file.has_value()) << "fragment " << f.id;

  std::vector<uint64_t> live, reversed;
  std::vector<std::string> want;
  for (int64_t id = 0; id < 200; ++id) {
    if (id % 3 == 0) continue;
    live.push_back(address(uint64_t(id / 20), uint64_t(id % 20)));
    want.push_back("r" + std::to_string(id));
  }
  ASSERT_GE(live.size(), fragment::kSmallTakeRows * 2);
  EXPECT_EQ(take_texts(ds, live), want) << "in order";
  reversed.assign(live.rbegin(), live.rend());
  EXPECT_EQ(take_texts(ds, reversed), std::vector<std::string>(want.rbegin(), want.rend())) << "reversed";
  EXPECT_EQ(take_texts(ds, {address(9, 19), address(0, 1)}), (std::vector<std::string>{"r199", "r1"})) << "small";
  fs::remove_all(dir);
}

// Three fragments of `kWideFileRows` rows, id = i, text = "r" + i, with
// every id ending in 7 of the middle fragment deleted (a set of offsets)
// and one id in three of the last (more, kept as a bitmap).
constexpr int64_t kWideFileRows = 20000;
bool wide_deleted(int64_t id) {
  if (id >= 2 * kWideFileRows) return id % 3 == 1;
  return id >= kWideFileRows && id % 10 == 7;
}
uint64_t wide_at(int64_t id) { return address(uint64_t(id / kWideFileRows), uint64_t(id % kWideFileRows)); }
Dataset wide_rows(const fs::path& dir) {
  auto written = write_rows(dir.string(), texts(3 * kWideFileRows, "r"), write::WriteMode::Create, std::nullopt,
                            size_t(kWideFileRows));
  EXPECT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  EXPECT_TRUE(block_on(dataset::delete_rows(ds, "id >= 20000 AND id < 40000 AND id % 10 = 7")).has_value());
  EXPECT_TRUE(block_on(dataset::delete_rows(ds, "id >= 40000 AND id % 3 = 1")).has_value());
  EXPECT_EQ(ds.fragments().size(), 3u);
  return ds;
}

// Takes of ascending rows that fill much of their fragments (a wide
// filter's) read each fragment's range whole and drop the rows between:
// they give the rows asked, in order, as a take row by row does, beside
// deleted rows too.
TEST(TakeCache, WideTakesGiveTheRowsAsked) {
  const auto dir = testing::scratch_dir("take-cache-wide");
  Dataset ds = wide_rows(dir);
  struct Case {
    std::string name;
    int64_t from, to;
    std::function<bool(int64_t)> asked;
  };
  const auto every = [](int64_t) { return true; };
  const std::vector<Case> cases = {
      {"every row of a fragment", 0, kWideFileRows, every},
      {"four rows in five of every fragment", 0, 3 * kWideFileRows, [](int64_t id) { return id % 5 != 2; }},
      {"every other row", 1, 3 * kWideFileRows, [](int64_t id) { return id % 2 == 0; }},
      {"every live row beside deletions", kWideFileRows, 2 * kWideFileRows, every},
      {"nine live rows in ten beside deletions", kWideFileRows + 5, 2 * kWideFileRows + 9000,
       [](int64_t id) { return id % 10 != 4; }},
      {"the last rows of one fragment and the first of the next", 15000, 25000, every},
  };
  DatasetScanSource source(ds);
  for (const auto& c : cases) {
    std::vector<uint64_t> ids;
    std::vector<int64_t> want_ids;
    std::vector<std::string> want_texts;
    for (int64_t id = c.from; id < c.to; ++id) {
      if (wide_deleted(id) || !c.asked(id)) continue;
      ids.push_back(wide_at(id));
      want_ids.push_back(id);
      want_texts.push_back("r" + std::to_string(id));
    }
    auto rows = block_on(source.take_rows(ids, columns_of(ds, {"text", "id"})));
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().display();
    EXPECT_EQ(texts_of(rows.value()), want_texts) << c.name;
    EXPECT_EQ(io::exec::testing::fixture::ids_of(rows.value()), want_ids) << c.name;
  }
  fs::remove_all(dir);
}

// A take that names deleted rows gives the rows found, in the order asked,
// the deleted ones left out, whichever road reads them: never another row
// in a deleted row's place. The take node above it, which needs one row
// per id, fails its merge with the counts.
TEST(TakeCache, ATakeNamingDeletedRowsGivesTheRowsFound) {
  const auto dir = testing::scratch_dir("take-cache-deleted");
  Dataset ds = wide_rows(dir);
  const auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t id = from; id < to; ++id) out.push_back(id);
    return out;
  };
  const auto reversed = [&](int64_t from, int64_t to) {
    auto out = range(from, to);
    std::reverse(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"ascending ids, one deleted", {5, 20005, 20007, 20008, 45000}},
      {"unordered ids, one deleted", {20008, 5, 20007, 45000, 20005}},
      {"a repeated deleted id", {20007, 20001, 20007, 20001}},
      {"many unordered ids beside deletions", reversed(19000, 23000)},
      {"many ascending ids in pieces beside deletions", [&] {
         std::vector<int64_t> out;
         for (int64_t id = 0; id < 3 * kWideFileRows; id += 3) out.push_back(id);
         return out;
       }()},
      {"a wide ascending take read as ranges", range(15000, 25000)},
      {"many ascending ids beside a bitmap of deletions", range(41000, 43000)},
      {"only deleted ids", {20017, 20007}},
  };
  auto source = std::make_shared<DatasetScanSource>(ds);
  const auto projection = columns_of(ds, {"text", "id"});
  for (const auto& c : cases) {
    std::vector<uint64_t> ids;
    std::vector<int64_t> want;
    for (int64_t id : c.ids) {
      ids.push_back(wide_at(id));
      if (!wide_deleted(id)) want.push_back(id);
    }
    ASSERT_LT(want.size(), ids.size()) << c.name;
    auto rows = block_on(source->take_rows(ids, projection));
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().display();
    EXPECT_EQ(io::exec::testing::fixture::ids_of(rows.value()), want) << c.name;
    std::vector<std::string> want_texts;
    for (int64_t id : want) want_texts.push_back("r" + std::to_string(id));
    EXPECT_EQ(texts_of(rows.value()), want_texts) << c.name;

    // The same ids as a take node's input.
    auto schema = cl::Schema::make({vexil_core::row_id_field()});
    auto input = pv::query::MemoryExec::try_new(
                     {{cl::RecordBatch::try_new(schema, {cl::UInt64Array::from_values(ids)}).value()}}, schema)
                     .value();
    auto wanted = vexil_core::datatypes::schema::projection_union_owned_columns(
                      vexil_core::datatypes::schema::projection_empty(
                          std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(source->schema())),
                      {"text"}, vexil_core::datatypes::MissingFieldPolicy::Fail)
                      .value();
    auto node = io::exec::take::new_take_exec(source, input, wanted, 2).value();
    ASSERT_TRUE(node) << c.name;
    auto stream = (*node)->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext()));
    ASSERT_TRUE(stream.has_value()) << c.name;
    auto out = block_on(pv::query::collect(std::move(stream).value()));
    ASSERT_FALSE(out.has_value()) << c.name;
    const auto text = fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}", ids.size(),
                                  want.size());
    EXPECT_NE(out.error().display().find(text), std::string::npos) << c.name << ": " << out.error().display();
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, SmallTakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset
