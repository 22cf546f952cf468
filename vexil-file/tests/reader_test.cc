/*
 * Writes small files of known batch sizes and checks that batch reads, range reads and takes give
 * back the rows that went in. Expected rows are worked out from the sizes, since a batch starts at
 * the sum of the sizes before it. Where a test cares how the bytes are fetched, a counting reader
 * stands under the file reader: it records reads and the spans they run in, and can slow them or
 * make them fail. Two tests go below the file reader and hand a page table straight to the list
 * and null column readers.
 */
#include "vexil_file/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "pv/tracing/tracing.h"
#include "store_fakes/emulator.h"
#include "v1_fixture.h"
#include "../../testing/span_recorder/span_recorder.h"

namespace vexil_file::reader {
namespace {

namespace schema_ops = vexil_core::datatypes::schema;
using testing::block_on;
using testing::expect_rows;
using testing::rows_at;

// An unknown name would have to surface here, because the result is unwrapped without a check;
// pass names that the schema has.
Schema project(const Schema& s, std::vector<std::string> names) {
  return schema_ops::schema_project_strings(s, names, true).value();
}

// Builds the expected side of a projection test: columns come out in the order of the names,
// whatever their order in the batch. A name must exist, as the lookup result is dereferenced
// unchecked.
col::RecordBatch select(const col::RecordBatch& b, const std::vector<std::string>& names) {
  std::vector<size_t> idx;
  for (const auto& n : names) idx.push_back(*b.schema()->index_of(n));
  return b.project(idx).value();
}

// Runs the same reads against any store. The sizes 10, 0, 15, 7 give 32 rows and put an empty
// batch in the middle, so the mapping from file rows to batches has to step over a batch that
// holds nothing.
void round_trips(const vexil_io::ObjectStore& store, const pv::objectstore::Path& path) {
  auto file = testing::AllTypesFile::write(store, path, {10, 0, 15, 7});
  auto opened = block_on(FileReader::try_new_with_fragment_id(store, path, file.schema, 3, 0,
                                                              *schema_ops::schema_max_field_id(file.schema), nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const FileReader& r = opened.value();
  EXPECT_EQ(r.num_rows(), 32u);
  EXPECT_EQ(r.num_batches(), 4u);
  EXPECT_EQ(r.num_rows_in_batch(2), 15u);
  // Batch 4 is one past the last; asking for its size gives 0 rather than an error.
  EXPECT_EQ(r.num_rows_in_batch(4), 0u);
  const col::RecordBatch& all = file.expected;

  for (int32_t b = 0; b < 4; ++b) {
    SCOPED_TRACE(::testing::Message() << "batch " << b);
    auto got = block_on(r.read_batch(b, RowRangeSelection::full(), file.schema));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // First file row of each batch. The empty batch 1 and batch 2 both start at 10, and batch 3
    // starts at 10 + 15 = 25.
    const int64_t first = std::vector<int64_t>{0, 10, 10, 25}[size_t(b)];
    expect_rows(got.value(), all.slice(first, int64_t(r.num_rows_in_batch(b))));
  }
  struct Range {
    uint64_t start, end;
  };
  // In order: inside batch 0, from batch 0 across the empty batch into batch 2, the whole file,
  // exactly batch 2, and the last row of batch 2 followed by the first six of batch 3.
  for (Range range : {Range{3, 7}, Range{5, 20}, Range{0, 32}, Range{10, 25}, Range{24, 31}}) {
    SCOPED_TRACE(::testing::Message() << range.start << ".." << range.end);
    auto got = block_on(r.read_range(range.start, range.end, file.schema));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_rows(got.value(), all.slice(int64_t(range.start), int64_t(range.end - range.start)));
  }
  // A take accepts rows in any order and returns them ascending, with repeats kept: row 3 is asked
  // for twice and comes back twice. Rows 24 and 25 sit on either side of a batch boundary.
  auto taken = block_on(r.take({30, 3, 12, 3, 0, 24, 25}, file.schema));
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  expect_rows(taken.value(), rows_at(all, {0, 3, 3, 12, 24, 25, 30}));

  // The columns are expected in the order asked for, not in file order. Rows 8 to 26 are 19 rows:
  // two from batch 0, all 15 of batch 2 and two from batch 3.
  std::vector<std::string> reordered = {"ll", "text", "st", "i32", "dict", "null"};
  auto projected = block_on(r.read_range(8, 27, project(file.schema, reordered)));
  ASSERT_TRUE(projected.has_value()) << projected.error().display();
  expect_rows(projected.value(), select(all.slice(8, 19), reordered));
  // Offsets count from the start of the batch, so 1, 1 and 14 in batch 2 are file rows 11, 11 and
  // 24. A repeated offset repeats the row.
  auto by_offsets = block_on(r.read_batch(2, std::vector<uint32_t>{1, 1, 14}, project(file.schema, {"l", "ll", "st"})));
  ASSERT_TRUE(by_offsets.has_value()) << by_offsets.error().display();
  expect_rows(by_offsets.value(), select(rows_at(all, {11, 11, 24}), {"l", "ll", "st"}));
  for (auto sel : {RowRangeSelection::to(4), RowRangeSelection::from(11), RowRangeSelection::range(2, 9)}) {
    SCOPED_TRACE(sel.debug());
    auto got = block_on(r.read_batch(2, sel, file.schema));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Turns the selection into start and end offsets within batch 2. An open end becomes 15, the
    // size of that batch, so from(11) gives 11 to 15. The last return is there for the other
    // kinds, which this loop does not use.
    const auto [s, e] = std::visit(
        [](const auto& v) -> std::pair<int64_t, int64_t> {
          using S = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<S, RowRangeSelection::RangeTo>) return {0, int64_t(v.end)};
          if constexpr (std::is_same_v<S, RowRangeSelection::RangeFrom>) return {int64_t(v.start), 15};
          if constexpr (std::is_same_v<S, RowRangeSelection::Range>) return {int64_t(v.start), int64_t(v.end)};
          return {0, 0};
        },
        sel.value);
    // Batch 2 starts at file row 10, so range(2, 9) is compared with seven rows from row 12.
    expect_rows(got.value(), all.slice(10 + s, e - s));
  }
}

TEST(FileReaderRoundTripTest, LocalStore) {
  testing::TempFiles files;
  round_trips(files.store(), files.path("all.vexil"));
}

TEST(FileReaderRoundTripTest, S3Store) {
  store_fakes::S3rver server("files");
  // Without the server process the test is skipped, not failed, so the suite can still pass on
  // machines that cannot start it.
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  auto r = block_on(vexil_io::object_store::object_store_from_uri_and_params(nullptr, "s3://files/db", params));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The first part of the returned pair is the store; the second is not used, so the path is
  // spelled out with its db prefix.
  round_trips(r.value().first, pv::objectstore::Path::parse("db/data/all.vexil").value());
}

// Keeps a written file, its reader and the counter together. Members are destroyed in reverse
// order, so the reader goes before the counter and the temporary files go last.
struct Opened {
  testing::TempFiles files;
  testing::AllTypesFile file;
  std::shared_ptr<testing::CountingReader> counting;
  FileReader reader;
};

// Writes a file with the given batch sizes and opens it through a counting reader. The parallelism
// and pause are set before the open, so they are in force from the first read.
std::unique_ptr<Opened> open_counting(std::vector<int64_t> sizes, size_t parallelism = 8,
                                      std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto o = std::make_unique<Opened>();
  o->file = testing::AllTypesFile::write(o->files.store(), o->files.path("f.vexil"), sizes);
  o->counting = std::make_shared<testing::CountingReader>(o->files.open("f.vexil"));
  o->counting->with_parallelism(parallelism).with_pause(pause);
  auto r = block_on(FileReader::open_with_object_reader("f.vexil", o->counting, nullptr, o->file.schema, 0, 0,
                                                        *schema_ops::schema_max_field_id(o->file.schema), nullptr));
  // This is an EXPECT because ASSERT macros return nothing and so cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(r.has_value()) << r.error().display();
  o->reader = std::move(r).value();
  // Drops what the open itself recorded, so that tests see the reads of their own requests.
  o->counting->clear();
  return o;
}

TEST(FileReaderReadTest, BoundedConcurrencyAndEmptyRequests) {
  // Twenty batches against a limit of four give the range read far more work than may run at once.
  // The pause keeps reads in flight long enough to overlap.
  auto o = open_counting({5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 4, std::chrono::milliseconds(1));
  auto range = block_on(o->reader.read_range(0, 100, project(o->file.schema, {"i64"})));
  ASSERT_TRUE(range.has_value()) << range.error().display();
  expect_rows(range.value(), select(o->file.expected, {"i64"}));
  // This is an upper bound alone: a run that reaches fewer than four reads at once passes too.
  EXPECT_LE(o->counting->max_in_flight(), 4u);
  o->counting->clear();
  // A single batch with all its columns has to keep to the same limit, so the bound must hold
  // across columns as well as across batches.
  auto batch = block_on(o->reader.read_batch(0, RowRangeSelection::full(), o->file.schema));
  ASSERT_TRUE(batch.has_value());
  EXPECT_LE(o->counting->max_in_flight(), 4u);

  o->counting->clear();
  // An empty range and a reversed one both give zero rows with the full set of columns, not an
  // error.
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{30, 30}, {7, 3}}) {
    auto empty = block_on(o->reader.read_range(s, e, o->file.schema));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->num_rows(), 0);
    EXPECT_EQ(empty->num_columns(), o->file.schema.fields.size());
  }
  // A take of no rows still carries the projected schema, so callers can rely on the columns being
  // there.
  auto none = block_on(o->reader.take({}, project(o->file.schema, {"text"})));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none->schema()->field(0).name(), "text");
  // Nothing has been read since the last clear: the two empty ranges and the empty take are
  // answered without going to the file.
  EXPECT_TRUE(o->counting->reads().empty());
}

// Spans of the reader, each its name, fields and parent.
std::shared_ptr<pvtest::SpanRecorder> reader_spans() {
  return std::make_shared<pvtest::SpanRecorder>("vexil_file::reader", [](const pv::tracing::SpanData& s) {
    std::string text = s.name;
    for (const auto& f : s.fields()) text += " " + f.name + "=" + f.value;
    // A span without a parent gets no "in" part, which is how the expected texts tell a direct
    // batch read from one made for a range or a take.
    if (const auto* parent = s.parent.data()) text += " in " + parent->name;
    return text;
  });
}

// Recorded spans in text order.
std::vector<std::string> sorted(std::vector<std::string> spans) {
  // Batches may be read concurrently, so the order in which their spans are recorded is not fixed;
  // sorting makes the lists comparable.
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Range reads and takes read each batch they touch as a batch read does,
// each in a "read_batch" span naming its batch, inside the operation's span.
TEST(FileReaderReadTest, EveryPieceIsABatchReadSpan) {
  auto o = open_counting({5, 5, 5});
  auto spans = reader_spans();
  pv::tracing::ScopedSubscriber listening(spans);
  // The level is raised to debug so that spans down to that level are let through, and the former
  // level is put back at the end for the tests that follow.
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  // With five rows to a batch, rows 3 to 11 touch the end of batch 0, all of batch 1 and the start
  // of batch 2, hence three batch spans.
  ASSERT_TRUE(block_on(o->reader.read_range(3, 12, o->file.schema)).has_value());
  EXPECT_EQ(sorted(spans->take()),
            (std::vector<std::string>{"read_batch batch_id=0 in read_range", "read_batch batch_id=1 in read_range",
                                      "read_batch batch_id=2 in read_range", "read_range range=3..12"}));
  // Row 12 is in batch 2 and row 1 in batch 0. Batch 1 holds no wanted row and so must have no
  // span. The exact list also relies on the previous spans->take() having emptied the recorder.
  ASSERT_TRUE(block_on(o->reader.take({12, 1}, o->file.schema)).has_value());
  EXPECT_EQ(sorted(spans->take()),
            (std::vector<std::string>{"read_batch batch_id=0 in take", "read_batch batch_id=2 in take", "take"}));
  ASSERT_TRUE(block_on(o->reader.read_batch(1, RowRangeSelection::full(), o->file.schema)).has_value());
  EXPECT_EQ(sorted(spans->take()), (std::vector<std::string>{"read_batch batch_id=1"}));
  pv::tracing::set_max_level(saved);
}

// An open, a batch read, a range read and a take make every read inside
// their span (a range read's and a take's inside the span of the batch it
// serves), also when a read goes on after waiting.
TEST(FileReaderReadTest, ReadsAreMadeInsideTheOperationsSpans) {
  testing::TempFiles files;
  auto file = testing::AllTypesFile::write(files.store(), files.path("f.vexil"), {5, 5, 5});
  auto spans = reader_spans();
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  std::shared_ptr<testing::CountingReader> counting;
  // Wraps the reader that the open creates for itself, so the reads made while opening are
  // recorded as well. The open calls this, which is why counting is checked for being set
  // afterwards.
  auto adapt = [&](ReaderRef inner) -> ReaderRef {
    counting = std::make_shared<testing::CountingReader>(std::move(inner));
    counting->with_pause(std::chrono::milliseconds(1));
    return counting;
  };
  auto opened = block_on(FileReader::try_new_with_fragment_id(
      files.store(), files.path("f.vexil"), file.schema, 0, 0, *schema_ops::schema_max_field_id(file.schema), nullptr,
      adapt));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_TRUE(counting);
  // Checks first that something was recorded, since the loop alone would pass on an empty list.
  auto all_named = [](const std::vector<std::string>& seen, const std::string& name) {
    EXPECT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_EQ(s, name);
  };
  all_named(counting->spans_seen(), "try_new_with_fragment_id");
  const FileReader& r = opened.value();
  struct Step {
    const char* what;
    std::function<bool()> run;
  };
  const Step steps[] = {
      {"batch read", [&] { return block_on(r.read_batch(1, RowRangeSelection::full(), file.schema)).has_value(); }},
      {"range read", [&] { return block_on(r.read_range(3, 12, file.schema)).has_value(); }},
      {"take", [&] { return block_on(r.take({12, 1}, file.schema)).has_value(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Forgets the spans of the open or of the step before, which would otherwise be mixed into
    // this one.
    counting->clear();
    ASSERT_TRUE(step.run());
    // One name fits all three steps because the innermost span counts: range reads and takes do
    // their reading inside a batch span.
    all_named(counting->spans_seen(), "read_batch");
  }
  pv::tracing::set_max_level(saved);
}

TEST(FileReaderReadTest, ErrorTexts) {
  auto o = open_counting({10, 15});
  const Schema& s = o->file.schema;
  struct Case {
    const char* name;
    std::function<Result<col::RecordBatch>()> run;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // Keeps the name i32 but gives it an id with no pages. Pages are looked up by id, so the error
  // shows the familiar name beside field_id=999.
  Schema missing = project(s, {"i32"});
  missing.fields[0].id = 999;
  std::vector<Case> cases = {
      {"empty projection", [&] { return block_on(o->reader.read_batch(0, RowRangeSelection::full(), Schema{})); },
       vexil_core::ErrorKind::InvalidInput, "no fields requested"},
      {"range past the end", [&] { return block_on(o->reader.read_range(0, 26, s)); }, vexil_core::ErrorKind::IO,
       "Range 0..26 is out of bounds 25"},
      {"take past the end",
       [&] {
         // The file has 25 rows, so row 24 is the last one and row 25 falls to batch 2, which does
         // not exist. The error therefore names a batch, not a row.
         return block_on(o->reader.take({24, 25}, s));
       },
       vexil_core::ErrorKind::InvalidInput, "batch_id: 2 out of bounds"},
      {"unknown batch",
       [&] { return block_on(o->reader.read_batch(7, RowRangeSelection::full(), project(s, {"i32"}))); },
       vexil_core::ErrorKind::IO, "No page info found for field: i32, field_id=5 batch=7"},
      {"field without pages", [&] { return block_on(o->reader.read_batch(0, RowRangeSelection::full(), missing)); },
       vexil_core::ErrorKind::IO, "No page info found for field: i32, field_id=999 batch=0"},
      {"descending offsets",
       [&] {
         // Offsets within a batch may repeat but must not descend, unlike the rows given to a
         // take, which may come in any order.
         return block_on(o->reader.read_batch(0, std::vector<uint32_t>{5, 2}, project(s, {"i64"})));
       },
       vexil_core::ErrorKind::InvalidInput, "ascending"},
      {"unsorted list take",
       [&] {
         return block_on(o->reader.read_batch(0, std::vector<uint32_t>{2, 0}, project(s, {"l"})));
       },
       vexil_core::ErrorKind::InvalidInput, "ascending"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // Looks for the text inside the displayed error, so wording around it is free to change.
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

TEST(FileReaderReadTest, FirstErrorInOrderWins) {
  auto o = open_counting({10, 10, 10});
  // The page of the second batch's "i64" column fails; the third batch's reads may finish first.
  const uint64_t failing = o->reader.page_table()->at(6).at(1).position;
  // The failure is tied to the file position of that page, found through the page table by field
  // id 6 and batch 1. The range covers part of batch 0 and all of batches 1 and 2, and one failed
  // page has to fail the whole of it.
  o->counting->fail_reads_at(failing);
  auto r = block_on(o->reader.read_range(5, 30, project(o->file.schema, {"i64"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("read refused"), std::string::npos) << r.error().display();
}

TEST(FileReaderReadTest, ListFieldSelections) {
  // The list column of batch 1 read alone, for each kind of selection.
  auto o = open_counting({10, 15});
  const Field l = project(o->file.schema, {"l"}).fields[0];
  // Batch 1 is file rows 10 to 24; the rows listed in the cases count from its start.
  const col::RecordBatch batch1 = select(o->file.expected, {"l"}).slice(10, 15);
  auto idx = [](std::vector<uint32_t> v) { return RowRangeSelection::indices(col::UInt32Array::from_values(v)); };
  struct Case {
    const char* name;
    RowRangeSelection sel;
    std::vector<uint32_t> rows;
  };
  // Ranges leave out their end, so range(1, 3) is rows 1 and 2. The empty index list must give an
  // empty list array, not an error.
  std::vector<Case> cases = {
      {"whole batch", RowRangeSelection::full(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"range", RowRangeSelection::range(1, 3), {1, 2}},
      {"to", RowRangeSelection::to(2), {0, 1}},
      {"from", RowRangeSelection::from(13), {13, 14}},
      {"rows with repeats", idx({0, 2, 2, 14}), {0, 2, 2, 14}},
      {"no rows", idx({}), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the column reader beneath read_batch. The selection is moved out of the case, so the
    // loop takes its cases by non-const reference and uses sel just once.
    auto got = block_on(read_field_array_boxed(o->reader, l, 1, *o->reader.page_table(), std::move(c.sel)));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const auto want = rows_at(batch1, c.rows).column(0);
    EXPECT_TRUE(col::array_equal(*got.value(), *want)) << got.value()->to_string() << "\nwant " << want->to_string();
  }
}

TEST(FileReaderReadTest, NullFieldSelections) {
  Field f = vexil_core::datatypes::field::field_new_arrow("z", col::DataType::null(), true).value();
  f.id = 0;
  PageTable t;
  // Field 0, batch 0 gets a page of length 10. A null column is read from the table alone, without
  // any file, so this length is all there is to know about it.
  page_table::page_table_set(t, 0, 0, 0, 10);
  auto idx = [](std::vector<uint32_t> v) { return RowRangeSelection::indices(col::UInt32Array::from_values(v)); };
  struct Case {
    RowRangeSelection sel;
    // No length means the case must fail with the message that follows.
    std::optional<int64_t> len;
    std::string message;
  };
  // Valid positions are 0 to 9, so from(4) leaves six and index 10 is the first one refused. The
  // reversed range 7..5 is an error here, whereas read_range on a file answers a reversed range
  // with no rows.
  std::vector<Case> cases = {
      {RowRangeSelection::full(), 10, ""},
      {RowRangeSelection::from(4), 6, ""},
      {idx({}), 0, ""},
      {idx({3, 3}), 2, ""},
      {idx({10}), std::nullopt, "NullArray Reader: request([10]) out of range: [0..10]"},
      {RowRangeSelection::range(2, 11), std::nullopt, "NullArray Reader: request([2..11]) out of range: [0..10]"},
      {RowRangeSelection::range(7, 5), std::nullopt, "NullArray Reader: request([7..5]) out of range: [0..10]"},
  };
  for (const auto& c : cases) {
    auto r = read_null_array(f, 0, t, c.sel);
    if (c.len) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value()->len(), *c.len);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    }
  }
  // The table has no entry for batch 3, and that is reported as missing page info, not as a null
  // array of length zero.
  auto other = read_null_array(f, 3, t, RowRangeSelection::full());
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().display().find("No page info found for field: z, field_id=0 batch=3"), std::string::npos);
}

}  // namespace
}  // namespace vexil_file::reader
