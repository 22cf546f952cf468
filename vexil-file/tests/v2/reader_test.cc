/*
 * Checks the version 2 file reader from raw bytes upwards: metadata loading first, then
 * projections, then row reads. Most tests write a small scripted file into a memory store, load or
 * open it, and compare the decoded values or the error kind and text. Damaged inputs are made by
 * patching bytes at offsets taken from the footer, or are assembled by hand from footer and
 * minimal. Tests that count I/O go through Files, whose store logs the ranges asked for; taken
 * returns and clears that log, so it has to run just before the step being measured. The last
 * tests drive RecordBatchStream with hand-made tasks and need no file.
 */
#include "vexil_file/v2/reader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support.h"

namespace vexil_file::v2::testing {
namespace {

using reader::CachedFileMetadata;
using reader::FileReader;
using reader::ReaderProjection;
using vexil_core::ErrorKind;
using vexil_io::RowRangeSelection;

// A memory store that also records the byte range of every read.
class RangeStore : public vexil_io::testing::FaultStore {
 public:
  // Guards ranges, which get_opts may append to from whichever thread runs the read while the test
  // thread takes the list.
  std::mutex range_mu;
  // Ranges in the order the requests arrived. A request without a range goes through but leaves no
  // entry here.
  std::vector<os::ByteRange> ranges;
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    if (o.range) {
      // The lock lives in this inner block so that it is released before the co_await below. Held
      // across the suspension, it could be unlocked on another thread, which a std::mutex does not
      // allow, and it would block other reads meanwhile.
      std::lock_guard lock(range_mu);
      ranges.push_back(*o.range);
    }
    co_return co_await FaultStore::get_opts(l, o);
  }
  // Moves the log on to a new measurement: returns what was recorded since the last call and
  // leaves the list empty and the base class's gets at zero. Call it once to discard earlier
  // traffic and again after the step to see that step's reads.
  std::vector<os::ByteRange> taken() {
    std::lock_guard lock(range_mu);
    auto r = ranges;
    ranges.clear();
    gets = 0;
    return r;
  }
};

// Couples a MemoryStore with a RangeStore: the constructor makes m use the recording store, while
// store keeps the typed pointer that taken needs. Both names refer to the same object, so files
// written or opened through m show up in its log.
struct Files {
  MemoryStore m;
  std::shared_ptr<RangeStore> store = std::make_shared<RangeStore>();
  Files() { m.store = store; }
};

// Stops at the metadata: no FileReader is built, so the checks that belong to opening do not run.
// The version test below depends on that difference.
Result<CachedFileMetadata> load(const MemoryStore& m, const std::string& path) {
  auto sched = m.open(path);
  return block_on(reader::load_file_metadata(sched));
}

// Passes no base projection, so callers get whatever base_projection the reader picks itself. It
// is for files expected to open; tests of a refused open call try_open directly.
std::shared_ptr<FileReader> open(const MemoryStore& m, const std::string& path) {
  auto r = block_on(FileReader::try_open(m.open(path), std::nullopt, {}, {}));
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.value();
}

// A struct schema: a (id 0), s (id 1) with x (id 2) and y (id 3), b (id 4).
vd::Schema nested_schema() {
  // The declaration order matters: ids are given depth first, so the struct takes 1 before its
  // children take 2 and 3, and b gets 4. The expected column lists in the projection tests are
  // worked out from this order.
  auto x = col::Field::make("x", col::DataType::int32());
  auto y = col::Field::make("y", col::DataType::int32());
  std::vector<col::FieldRef> fields = {col::Field::make("a", col::DataType::int32()),
                                       col::Field::make("s", col::DataType::struct_({x, y})),
                                       col::Field::make("b", col::DataType::int32())};
  return vd::schema::schema_from_arrow_schema(*col::Schema::make(fields)).value();
}

// Writes two columns of three rows with buffer sizes set by the script, then checks positions,
// byte counts and ownership of the decoded metadata. The expected offsets follow from 64-byte
// alignment: a 30-byte buffer at 128 ends at 158, so the next one starts at 192.
TEST(ReaderMetadata, DecodesWhatTheWriterWrote) {
  MemoryStore m;
  Script s;
  // Two pages a column: the first has one buffer of 10 bytes, the second has two, of 20 and 30
  // bytes. The second page is the one checked below, as it shows that several buffers stay in
  // order.
  s.page_buffers = {{10}, {20, 30}};
  s.column_buffers = {7};
  auto schema = int_schema({"a", "b"});
  schema.metadata = {{"k", "v"}};
  auto w = writer::FileWriter::file_writer_try_new(m.create("f.vexil"), schema, scripted(s)).value();
  ASSERT_TRUE(block_on(w->write_batch(int_batch({"a", "b"}, {{1, 2, 3}, {4, 5, 6}}))).has_value());
  // The schema takes global buffer 0, so this five-byte buffer becomes number 1 although it is
  // written to the file earlier.
  ASSERT_TRUE(block_on(w->append_global_buffer(pv::Bytes::copy_from(std::string(5, 'g')))).has_value());
  ASSERT_TRUE(block_on(w->finish()).has_value());
  auto size = m.bytes("f.vexil").size();

  auto md = load(m, "f.vexil");
  ASSERT_TRUE(md.has_value()) << md.error().display();
  const auto& meta = md.value();
  EXPECT_EQ(meta.num_rows, 3u);
  ASSERT_EQ(meta.file_schema->fields.size(), 2u);
  EXPECT_EQ(meta.file_schema->fields[1].name, "b");
  EXPECT_EQ(meta.file_schema->metadata.at("k"), "v");
  ASSERT_EQ(meta.column_infos.size(), 2u);
  EXPECT_EQ(meta.column_infos[1]->index, 1u);
  ASSERT_EQ(meta.column_infos[0]->page_infos.size(), 2u);
  const auto& page = meta.column_infos[0]->page_infos[1];
  EXPECT_EQ(page.num_rows, 3u);
  EXPECT_TRUE(page.encoding.is_legacy());
  // Column 0: pages at 0 and 64/128; column 1 at 192 and 256/320; then the
  // global buffer at 384 and the column buffers at 448 and 512.
  EXPECT_EQ(page.buffer_offsets_and_sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{64, 20}, {128, 30}}));
  EXPECT_EQ(meta.column_infos[1]->buffer_offsets_and_sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{512, 7}}));
  ASSERT_EQ(meta.file_buffers.size(), 2u);
  // Index order is not file order: the schema is buffer 0 yet lies at 576, behind buffer 1 at 384,
  // because it is written when the file is finished.
  EXPECT_EQ(meta.file_buffers[0].position, 576u);
  EXPECT_EQ(meta.file_buffers[1], (reader::BufferDescriptor{384, 5}));
  EXPECT_EQ(pv::debug_string(meta.file_buffers[1]), "BufferDescriptor { position: 384, size: 5 }");
  // Sets table_dir so that the next check shows it is left out of the printed form.
  reader::FileReaderOptions options{.validate_on_decode = true, .table_dir = "data"};
  EXPECT_EQ(pv::debug_string(options), "FileReaderOptions { validate_on_decode: true }");
  EXPECT_EQ(meta.num_global_buffer_bytes, meta.file_buffers[0].size + 5);
  // With a schema of s bytes this is 576 + s - (s + 5) = 571. The scripted buffers hold just 134
  // bytes (60 a column in pages, 7 a column besides), so the alignment padding counts as data.
  EXPECT_EQ(meta.num_data_bytes, 576 + meta.file_buffers[0].size - meta.num_global_buffer_bytes);
  // The footer count runs from the schema buffer to the end of the file, so the schema's bytes are
  // in this figure and in the global buffer figure as well. The counts therefore do not add up to
  // the file size.
  EXPECT_EQ(meta.num_footer_bytes, size - 576);
  EXPECT_EQ(meta.major_version, 0);
  EXPECT_EQ(meta.minor_version, 3);

  // A copy of a column's description is its own: changing it leaves the
  // file's alone, and it outlives the file's metadata.
  auto copy = std::make_unique<reader::ColumnInfo>(*meta.column_infos[0]);
  copy->page_infos[1].buffer_offsets_and_sizes[0].second = 99;
  copy->page_infos[1].buffer_offsets_and_sizes.push_back({200, 1});
  copy->buffer_offsets_and_sizes.push_back({512, 7});
  EXPECT_EQ(page.buffer_offsets_and_sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{64, 20}, {128, 30}}));
  EXPECT_EQ(meta.column_infos[0]->buffer_offsets_and_sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{448, 7}}));
  // Assigning an error destroys the metadata, so meta and page dangle from here on. Checks that
  // use them have to stay above this line; below it the copy alone may be read.
  md = pv::Err(vexil_core::Error::internal("dropped"));
  EXPECT_EQ(copy->page_infos[1].buffer_offsets_and_sizes,
            (std::vector<std::pair<uint64_t, uint64_t>>{{64, 99}, {128, 30}, {200, 1}}));
  EXPECT_EQ(copy->buffer_offsets_and_sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{448, 7}, {512, 7}}));
  EXPECT_EQ(pv::debug_string(copy->buffer_offsets_and_sizes), "[(448, 7), (512, 7)]");
}

// Pins how many reads a metadata load takes and how large they are, for block sizes around the
// points where another read becomes necessary. The three 3000-byte pages make the file much larger
// than its metadata, so a load that fetched page data would show.
TEST(ReaderMetadata, ReadCounts) {
  Files f;
  auto schema = int_schema({"a", "b", "c"});
  Script s;
  s.page_buffers = {{3000}};
  auto bytes = write_scripted(f.m, "f.vexil", schema, {int_batch({"a", "b", "c"}, {{1}, {2}, {3}})}, scripted(s));
  uint64_t size = bytes.size();
  // The footer is the last 40 bytes and keeps the global buffer table's position at its byte 16,
  // which is size - 24. The first entry of that table starts with the position of buffer 0, so p0
  // is where the schema begins.
  uint64_t p0 = u64_at(bytes, u64_at(bytes, size - 24));
  // Everything a load needs lies from the schema to the end of the file: schema, column metadata,
  // the tables and the footer.
  uint64_t tail = size - p0;
  f.store->taken();

  struct Case {
    const char* what;
    size_t block;
    std::vector<uint64_t> read_sizes;
  };
  // The first read takes the smaller of the block and the file. A block of tail - 1 bytes leaves
  // one byte to fetch. With a block of 48 the 40-byte footer fits but its 16-byte table entry does
  // not, so 56 - 48 = 8 bytes come next. The last read is counted from the first 48 bytes, not
  // from 56, so the three sizes sum to tail + 8.
  std::vector<Case> cases = {
      {"file smaller than a block", size + 100, {size}},
      {"metadata exactly one block", tail, {tail}},
      {"one byte short", tail - 1, {tail - 1, 1}},
      // The global-buffer table (one entry) and the footer need 56 bytes.
      {"block holds only the footer", 48, {48, 8, tail - 48}},
  };
  for (const auto& c : cases) {
    // Has to be set before the file is opened below, since the scheduler comes from that call.
    f.m.block_size = c.block;
    auto sched = f.m.open("f.vexil");
    // Drops anything recorded by the open, so that the sizes compared below belong to the load
    // alone.
    f.store->taken();
    auto md = block_on(reader::load_file_metadata(sched));
    ASSERT_TRUE(md.has_value()) << c.what << ": " << md.error().display();
    EXPECT_EQ(md.value().column_infos.size(), 3u) << c.what;
    std::vector<uint64_t> sizes;
    for (const auto& r : f.store->taken()) sizes.push_back(r.end - r.start);
    EXPECT_EQ(sizes, c.read_sizes) << c.what;
  }
  // A reader over metadata decoded before reads nothing.
  auto md = std::make_shared<const CachedFileMetadata>(load(f.m, "f.vexil").value());
  f.store->taken();
  auto r = FileReader::open_from_metadata(f.m.open("f.vexil"), std::nullopt, {}, {}, md);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value()->num_rows(), 1u);
  // Also holds for the open itself: with the metadata at hand, neither the file's size nor its
  // footer is fetched by a ranged read.
  EXPECT_TRUE(f.store->taken().empty());
}

// A range that ends at the end of the file reads only the bytes the tail
// lacks, ahead of the whole tail; a tail that covers it reads nothing. The
// tail's bytes differ from the file's so that the result shows which bytes
// came from where.
TEST(ReaderMetadata, RangeToEndReadsOnlyWhatTheTailLacks) {
  // Uses a plain 200-byte file with no footer, as read_range_to_end looks at positions and not at
  // content.
  Files f;
  f.m.put("t.bin", std::string(200, 'F'));
  // Stands for the last 64 bytes of the file, positions 136 to 200.
  const pv::Bytes tail = pv::Bytes::copy_from(std::string_view(std::string(64, 'T')));
  struct Case {
    const char* what;
    uint64_t start;
    std::vector<os::ByteRange> reads;
    std::string bytes;
  };
  // The tail starts at 200 - 64 = 136. A range from 100 lacks 136 - 100 = 36 bytes, which are read
  // and put in front. A range from 150 skips the tail's first 14 bytes and keeps 50. Starting at
  // 200 gives an empty result, not an error.
  const std::vector<Case> cases = {
      {"tail 36 bytes short", 100, {{100, 136}}, std::string(36, 'F') + std::string(64, 'T')},
      {"tail longer than the range", 150, {}, std::string(50, 'T')},
      {"range as long as the tail", 136, {}, std::string(64, 'T')},
      {"empty range", 200, {}, ""},
  };
  for (const auto& c : cases) {
    auto sched = f.m.open("t.bin");
    f.store->taken();
    auto r = block_on(reader::read_range_to_end(tail, sched, c.start, 200));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.value().data()), r.value().size()), c.bytes) << c.what;
    EXPECT_EQ(f.store->taken(), c.reads) << c.what;
  }
}

// A 40-byte footer.
std::string footer(uint64_t cm_start, uint64_t cm_offsets, uint64_t gb_offsets, uint32_t n_global, uint32_t n_cols,
                   uint16_t major, uint16_t minor, std::string magic = "VEXL") {
  // Zero-filled at the full size first, then each field is written at its fixed place: three
  // 8-byte positions, two 4-byte counts, two 2-byte version numbers and the magic, 24 + 8 + 4 + 4
  // = 40 bytes. Values are not checked, so a case can pass positions that contradict each other.
  std::string f(40, '\0');
  std::memcpy(&f[0], &cm_start, 8);
  std::memcpy(&f[8], &cm_offsets, 8);
  std::memcpy(&f[16], &gb_offsets, 8);
  std::memcpy(&f[24], &n_global, 4);
  std::memcpy(&f[28], &n_cols, 4);
  std::memcpy(&f[32], &major, 2);
  std::memcpy(&f[34], &minor, 2);
  // Copies four bytes whatever the string's length, so a replacement magic must have at least
  // four.
  std::memcpy(&f[36], magic.data(), 4);
  return f;
}

// The 58-byte file with another version pair.
std::string minimal(uint16_t major, uint16_t minor) {
  // The literal ends at its zero byte when turned into a string, so s starts with one byte; the
  // resize adds the zero back and makes it two.
  std::string s = "\x0a\x00";
  s.resize(2);
  // The one global buffer entry: position 0, left as zeros, and size 2, written into the second
  // half.
  std::string entry(16, '\0');
  uint64_t two = 2;
  std::memcpy(&entry[8], &two, 8);
  // With no columns there is no column metadata and no column table, so all three positions are 2,
  // just behind the schema. The table entry fills bytes 2 to 18 and the footer 18 to 58.
  return s + entry + footer(2, 2, 2, 1, 0, major, minor);
}

// Covers failures met while the footer and the global buffer table are read, and which of two
// faults in one file is reported. The error texts are part of what is pinned, down to the escaping
// of the bytes printed for a file that is too short.
TEST(ReaderMetadata, FooterAndTableErrors) {
  // 39 bytes, one fewer than a footer. The length 11 is given because the text starts with a zero
  // byte, which would otherwise end it at once. The bytes mix named escapes, printable characters
  // and two that need a hex escape.
  std::string short_bytes = std::string("\0\t\n\r\"\\ A~\x7f\xff", 11) + std::string(28, 'z');
  struct Case {
    const char* what;
    std::string file;
    ErrorKind kind;
    std::string text;
  };
  // Several files have two faults, to fix the order of the checks. The pair 0.2 is refused
  // although the magic is wrong too, and a count of zero global buffers is reported before
  // misplaced tables. In the 58-byte files, 1000 entries from position 2 would need 16000 bytes,
  // and a table at 50 has 8 bytes left for an entry of 16.
  std::vector<Case> cases = {
      {"39 bytes", short_bytes, ErrorKind::IO,
       "does not have sufficient data, len: 39, bytes: b\"\\0\\t\\n\\r\\\"\\\\ A~\\x7f\\xff" + std::string(28, 'z') +
           "\""},
      {"40 bytes, no global buffer", footer(0, 0, 0, 0, 0, 0, 3), ErrorKind::Internal,
       "File did not contain any global buffers, schema expected"},
      {"first-format pair before the magic", std::string(20, 'q') + footer(0, 0, 0, 1, 0, 0, 2, "ABCD"),
       ErrorKind::VersionConflict, "Attempt to use the vexil v2 reader to read a legacy file"},
      {"bad magic", footer(0, 0, 0, 1, 0, 0, 3, "\x01\x02\x03\x04"), ErrorKind::IO,
       "file does not appear to be a Vexil file (invalid magic: [1, 2, 3, 4])"},
      {"unknown version", footer(0, 0, 0, 1, 0, 0, 7), ErrorKind::InvalidInput, "Unknown Vexil storage version: 0.7"},
      {"global buffer table past the end", minimal(0, 3).substr(0, 18) + footer(2, 2, 2, 1000, 0, 0, 3), ErrorKind::IO,
       "failed to fill whole buffer"},
      // A table starting inside the footer is read from there to the end.
      {"global buffer table inside the footer", minimal(0, 3).substr(0, 18) + footer(2, 2, 50, 1, 0, 0, 3),
       ErrorKind::IO, "failed to fill whole buffer"},
      {"no global buffer, table inside the footer", footer(0, 0, 30, 0, 0, 0, 3), ErrorKind::Internal,
       "File did not contain any global buffers, schema expected"},
      {"no global buffer, column metadata after the table", footer(9, 9, 0, 0, 0, 0, 3), ErrorKind::Internal,
       "File did not contain any global buffers, schema expected"},
  };
  for (const auto& c : cases) {
    MemoryStore m;
    m.put("x.vexil", c.file);
    auto r = load(m, "x.vexil");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    // A substring test, as the displayed error may carry more than the text itself; the checks
    // that follow compare the bare text exactly for the kinds where it can be reached.
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.what << ": " << r.error().display();
    // The footer's texts stand alone: nothing names the file or the range.
    if (c.kind == ErrorKind::IO && r.error().boxed()) {
      EXPECT_EQ(r.error().boxed()->display(), c.text) << c.what;
    }
    if (c.kind == ErrorKind::Internal) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
    if (c.kind == ErrorKind::VersionConflict) {
      // The version numbers travel as fields of the error and not just in its message, so a caller
      // can act on them.
      EXPECT_EQ(r.error().major_version(), 0);
      EXPECT_EQ(r.error().minor_version(), 2);
    }
  }
}

// Loading and opening have different rules: the metadata of all five version pairs loads, and
// three of them are refused when a reader is opened. Moving the version check into the load would
// fail the first assertion here.
TEST(ReaderMetadata, OpenAcceptsOnlyTheWrittenVersions) {
  struct Case {
    uint16_t major, minor;
    const char* error;  // null: opens
  };
  for (const auto& c : std::vector<Case>{{0, 3, nullptr},
                                         {2, 1, nullptr},
                                         {2, 0, "Unsupported version: 2.0"},
                                         {0, 0, "Unsupported version: 0.0"},
                                         {0, 1, "Unsupported version: 0.1"}}) {
    MemoryStore m;
    m.put("x.vexil", minimal(c.major, c.minor));
    auto md = load(m, "x.vexil");
    ASSERT_TRUE(md.has_value()) << md.error().display();
    EXPECT_EQ(md.value().num_rows, 0u);
    EXPECT_TRUE(md.value().column_infos.empty());
    auto r = block_on(FileReader::try_open(m.open("x.vexil"), std::nullopt, {}, {}));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

// Takes one well-formed file and breaks one relation between its positions in each case. Unlike
// the short reads of the test before, which end in IO errors, these are positions that contradict
// the file's size or layout and must be reported as CorruptFile.
TEST(ReaderMetadata, InconsistentFilesAreCorrupt) {
  MemoryStore m;
  Script s;
  s.page_buffers = {{10}};
  auto good = write_scripted(m, "f.vexil", int_schema({"a"}), {int_batch({"a"}, {{1}})}, scripted(s));
  size_t f = good.size() - 40;
  uint64_t cm_start = u64_at(good, f), gb_offsets = u64_at(good, f + 16);
  // Takes the file by value, so each case starts from the undamaged bytes and carries just its own
  // change.
  auto patch64 = [](std::string b, size_t at, uint64_t v) {
    std::memcpy(&b[at], &v, 8);
    return b;
  };
  // The version pair sits at bytes 32 and 34 of the footer, which are 8 and 6 bytes before the end
  // of the file.
  auto with_version = [](std::string b, uint16_t major, uint16_t minor) {
    std::memcpy(&b[b.size() - 8], &major, 2);
    std::memcpy(&b[b.size() - 6], &minor, 2);
    return b;
  };
  // The column table ends where the global buffer table starts. With one column it is a single
  // 16-byte entry, position first and size at + 8.
  uint64_t cm_entry = gb_offsets - 16;
  struct Case {
    const char* what;
    std::string file;
    const char* text;
  };
  // The huge size is there for overflow: cm_start + (UINT64_MAX - 2) wraps round to cm_start - 3,
  // which would pass a plain comparison of ends. The shifted entry keeps its size, so its end runs
  // one byte into the table. Setting buffer 0's size to cm_start makes it overlap because its own
  // position is above zero. Position 1 is within the file, so that case fails on 2.1's alignment
  // rule alone.
  std::vector<Case> cases = {
      {"global table past the end", patch64(good, f + 16, good.size() + 1), "past the end of the file"},
      {"column metadata after the table", patch64(good, f, gb_offsets + 1), "starts after the global buffer table"},
      {"global buffer 0 past the end", patch64(good, gb_offsets, good.size()), "past the end of the file"},
      {"global buffer 0 runs into the column metadata", patch64(good, gb_offsets + 8, cm_start), "overlaps"},
      {"column entry outside the region", patch64(good, cm_entry + 8, 1000), "outside the column metadata region"},
      {"huge column entry", patch64(good, cm_entry + 8, UINT64_MAX - 2), "outside the column metadata region"},
      {"column entry shifted", patch64(good, cm_entry, cm_start + 1), "outside the column metadata region"},
      {"misaligned 2.1 global buffer", with_version(patch64(good, gb_offsets, 1), 2, 1), "not aligned to 64 bytes"},
  };
  for (const auto& c : cases) {
    MemoryStore bad;
    bad.put("x.vexil", c.file);
    auto r = load(bad, "x.vexil");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile) << c.what << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.what << ": " << r.error().display();
  }
}

// Feeds build_column_infos with decoded messages made in memory, so each rule on pages, buffers
// and encodings is tried without a file around it.
TEST(ReaderMetadata, PageAndColumnDescriptionChecks) {
  namespace pb2 = ::pb::vexil::file::v2;
  // Wraps already packed bytes as a direct encoding, the form that carries its description in
  // place.
  auto direct = [](std::vector<uint8_t> any) {
    pb2::Encoding e;
    e.set_direct().encoding.assign(any.begin(), any.end());
    return e;
  };
  auto legacy_page = direct(vexil_encoding::format::pack_any(vexil_encoding::format::flat_encoding(32, 0)));
  auto column = direct(vexil_encoding::format::pack_any(vexil_encoding::format::values_column_encoding()));
  // Builds one column with one page of four rows. The two lists are taken as given and may differ
  // in length, and an absent encoding stays absent, so that incomplete messages can be made.
  auto make = [&](std::vector<uint64_t> offsets, std::vector<uint64_t> sizes, std::optional<pb2::Encoding> page_enc,
                  std::optional<pb2::Encoding> col_enc) {
    pb2::ColumnMetadata c;
    pb2::ColumnMetadata_Page p;
    p.buffer_offsets = std::move(offsets);
    p.buffer_sizes = std::move(sizes);
    p.length = 4;
    p.encoding = std::move(page_enc);
    c.pages.push_back(std::move(p));
    c.encoding = std::move(col_enc);
    return c;
  };
  pb2::Encoding indirect;
  indirect.set_indirect();
  pb2::Encoding none;
  none.set_none();
  struct Case {
    const char* what;
    pb2::ColumnMetadata column;
    VexilFileVersion version;
    std::optional<ErrorKind> kind;  // none: accepted
  };
  // The file size passed below is 120. In the first case the offset 128 has no size, so it is
  // dropped and not measured against 120, while 64 + 20 = 84 fits. 100 + 50 = 150 does not fit,
  // and 100 + UINT64_MAX wraps to 99, which must be refused all the same. An offset of 3 passes in
  // 2.0, which asks for no alignment here.
  std::vector<Case> cases = {
      {"three offsets, two sizes", make({0, 64, 128}, {10, 20}, legacy_page, column), VexilFileVersion::V2_0, {}},
      {"buffer past the end", make({100}, {50}, legacy_page, column), VexilFileVersion::V2_0, ErrorKind::CorruptFile},
      {"buffer end overflows", make({100}, {UINT64_MAX}, legacy_page, column), VexilFileVersion::V2_0,
       ErrorKind::CorruptFile},
      {"misaligned page in 2.0", make({3}, {5}, legacy_page, column), VexilFileVersion::V2_0, {}},
      {"2.0 description in a 2.1 file", make({0}, {5}, legacy_page, column), VexilFileVersion::V2_1,
       ErrorKind::CorruptFile},
      {"page without encoding", make({0}, {5}, std::nullopt, column), VexilFileVersion::V2_0, ErrorKind::CorruptFile},
      {"none form", make({0}, {5}, none, column), VexilFileVersion::V2_0, ErrorKind::CorruptFile},
      {"indirect form", make({0}, {5}, indirect, column), VexilFileVersion::V2_0, ErrorKind::NotSupported},
      {"column without encoding", make({0}, {5}, legacy_page, std::nullopt), VexilFileVersion::V2_0,
       ErrorKind::CorruptFile},
      {"column described as a page", make({0}, {5}, legacy_page, legacy_page), VexilFileVersion::V2_0,
       ErrorKind::CorruptFile},
  };
  for (auto& c : cases) {
    auto r = reader::build_column_infos({c.column}, c.version, 120, "x.vexil");
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      EXPECT_EQ(r.value()[0]->page_infos[0].num_rows, 4u);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.what << ": " << r.error().display();
  }
  // Relies on the three-offset case staying first in the list. The size of 1000 leaves room for
  // offset 128, so two buffers in the result come from pairing offsets with sizes and not from a
  // bounds check.
  auto two = reader::build_column_infos({cases[0].column}, VexilFileVersion::V2_0, 1000).value();
  EXPECT_EQ(two[0]->page_infos[0].buffer_offsets_and_sizes.size(), 2u);
}

// A file's column metadata, damaged byte by byte, read column by column as
// the reader does and as a whole list of decoded messages described after:
// the same descriptions, or the same refusal (a metadata that does not decode
// before a column that cannot be described, whichever column comes first).
TEST(ReaderMetadata, ColumnsReadOneByOneAnswerAsTheDecodedList) {
  namespace pb2 = ::pb::vexil::file::v2;
  // Three columns are needed: damage in column 0 and in column 2 is combined at the end to see
  // which error wins.
  MemoryStore m;
  Script s;
  s.page_buffers = {{10}, {20, 30}, {5}};
  s.column_buffers = {7};
  const auto good = write_scripted(m, "f.vexil", int_schema({"a", "b", "c"}),
                                   {int_batch({"a", "b", "c"}, {{1, 2}, {3, 4}, {5, 6}})}, scripted(s));
  const auto footer = reader::parse_footer(pv::Bytes::copy_from(good)).value();
  const auto version = vexil_encoding::version::from_parts(footer.major_version, footer.minor_version).value();
  const uint64_t start = footer.column_metadata_start;
  // The column entries, 16 bytes apiece, end where the global buffer table begins, so their start
  // is found by counting back 48 bytes for three columns.
  const uint64_t table = footer.global_buffer_offsets_start - 16 * uint64_t(footer.num_columns);
  ASSERT_EQ(footer.num_columns, 3u);

  // An outcome reduced to text, so that two results can be compared whether they are descriptions
  // or errors, and a mismatch prints readably.
  struct Answer {
    bool ok = false;
    std::string error;  // kind and text
    std::vector<std::string> columns;
  };
  auto answer = [](const Result<std::vector<reader::ColumnInfoRef>>& r) {
    Answer a;
    a.ok = r.has_value();
    if (!a.ok) {
      a.error = std::string(vexil_core::error_kind_name(r.error().kind())) + ": " + r.error().display();
      return a;
    }
    for (const auto& c : r.value()) {
      a.columns.push_back(fmt::format("{} {} {} {}", c->index, pv::debug_string(c->page_infos),
                                      pv::debug_string(c->buffer_offsets_and_sizes),
                                      c->encoding ? pv::debug_string(c->encoding->encode()) : "none"));
    }
    return a;
  };
  // The reader's answer, and the one the whole list gives.
  auto compare = [&](const std::string& file, const std::string& what) {
    const auto bytes = pv::Bytes::copy_from(file);
    // The region handed to the reader holds the column messages and, behind them, the column table
    // that locates them.
    const auto region = bytes.slice(start, footer.global_buffer_offsets_start - start);
    const Answer got = answer(reader::decode_column_infos(region, footer, version, file.size(), "x.vexil"));
    std::vector<pb2::ColumnMetadata> list;
    // The reference way: decode all columns first and describe them afterwards. A decode failure
    // in a late column therefore comes before a description failure in an early one, which is the
    // precedence the reader has to match.
    for (uint32_t i = 0; i < footer.num_columns; ++i) {
      // Positions come from the file under test. The damage loop stays below the table, so these
      // entries are intact and the slice stays within the file.
      const uint64_t at = u64_at(file, table + 16 * i), size = u64_at(file, table + 16 * i + 8);
      auto decoded = pb2::ColumnMetadata::decode(bytes.slice(at, size));
      if (!decoded) {
        EXPECT_FALSE(got.ok) << what;
        // An IO error carrying the decode error.
        EXPECT_EQ(got.error.rfind("IO: ", 0), 0u) << what << ": " << got.error;
        EXPECT_NE(got.error.find(decoded.error().display()), std::string::npos) << what << ": " << got.error;
        // The second value says whether the whole list decoded. Together with the answer's ok flag
        // it lets the caller tell a message that does not decode from one that decodes but cannot
        // be described.
        return std::make_pair(got, false);
      }
      list.push_back(std::move(decoded).value());
    }
    // Gets the same file size and name as the reader did, since both can show up in the error text
    // that is compared.
    const Answer want = answer(reader::build_column_infos(list, version, file.size(), "x.vexil"));
    EXPECT_EQ(got.ok, want.ok) << what << ": " << got.error << " / " << want.error;
    EXPECT_EQ(got.error, want.error) << what;
    EXPECT_EQ(got.columns, want.columns) << what;
    return std::make_pair(got, true);
  };

  ASSERT_TRUE(compare(good, "as written").first.ok);
  // Every bit of every column's metadata flipped; the first flip in column 0
  // that leaves it decoding but not describable, and the first in column 2
  // that stops it decoding.
  std::optional<size_t> undescribable, undecodable;
  // Entry 2 of the table is at 2 * 16 = 32 and begins with the position of column 2's message.
  const uint64_t column2 = u64_at(good, table + 32);
  // Stops at the table, so just the messages are damaged. Each flip starts from a new copy of the
  // good file and is compared in full before its outcome is sorted below.
  for (uint64_t at = start; at < table; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      auto [a, decoded] = compare(bad, fmt::format("bit {} of byte {}", bit, at));
      if (a.ok) continue;
      const bool in_column0 = at >= u64_at(good, table) && at < u64_at(good, table) + u64_at(good, table + 8);
      // Byte and bit are kept as one number: bit 3 of byte 100 becomes 803, and 803 / 8 and 803 %
      // 8 give them back.
      if (decoded && in_column0 && !undescribable) undescribable = at * 8 + bit;
      if (!decoded && at >= column2 && !undecodable) undecodable = at * 8 + bit;
    }
  }
  // Guards the dereferences below, and fails if the sweep did not meet both kinds of damage, in
  // which case the precedence check would have nothing to work on.
  ASSERT_TRUE(undescribable && undecodable);
  auto both = good;
  both[*undescribable / 8] = static_cast<char>(both[*undescribable / 8] ^ (1 << (*undescribable % 8)));
  both[*undecodable / 8] = static_cast<char>(both[*undecodable / 8] ^ (1 << (*undecodable % 8)));
  // Column 0 is reached first and could be refused as corrupt on the spot, so a reader that
  // described each column as soon as it was decoded would answer differently from the list.
  auto [a, decoded] = compare(both, "column 0 not describable, column 2 not decoding");
  EXPECT_FALSE(decoded);
  // Column 2's decode error, not column 0's corrupt description.
  EXPECT_EQ(a.error.rfind("IO: ", 0), 0u) << a.error;
}

// Column numbers depend on the version. In 2.0 the struct has a column of its own, so a, s, x, y,
// b take 0 to 4; in 2.1 just the leaves have one, so a, x, y, b take 0 to 3.
TEST(ReaderProjections, DefaultProjectionByVersion) {
  auto schema = nested_schema();
  EXPECT_EQ(reader::default_projection(schema, VexilFileVersion::V2_0).column_indices,
            (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(reader::default_projection(schema, VexilFileVersion::V2_1).column_indices,
            (std::vector<uint32_t>{0, 1, 2, 3}));
  // Asks the library whether it recognises packed structs before relying on it. The skip leaves
  // the test here, after the two checks above have run.
  if (!vexil_encoding::encoder::is_packed_struct({{"packed", "true"}}, VexilFileVersion::V2_0)) {
    GTEST_SKIP() << "the packed-struct test of the encodings is not built yet";
  }
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    // Packed, the struct is a single column and its children take none, so a, s and b are 0, 1 and
    // 2 in both versions.
    auto packed = nested_schema();
    packed.fields[1].metadata["packed"] = "true";
    EXPECT_EQ(reader::default_projection(packed, version).column_indices, (std::vector<uint32_t>{0, 1, 2}));
  }
  // A packed struct's one column holds its fixed-size-list child with its
  // items: the field after it reads the next column.
  auto v = col::Field::make("v", col::DataType::fixed_size_list_of(col::DataType::float32(), 2));
  auto y = col::Field::make("y", col::DataType::int32());
  auto p = col::Field::make("p", col::DataType::struct_({v, y}), true, col::Metadata{{"packed", "true"}});
  auto with_list =
      vd::schema::schema_from_arrow_schema(*col::Schema::make({col::Field::make("a", col::DataType::int32()), p,
                                                               col::Field::make("b", col::DataType::int32())}))
          .value();
  // If the list v or its items counted as a column, b would be moved beyond 2.
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1})
    EXPECT_EQ(reader::default_projection(with_list, version).column_indices, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(ReaderProjections, ValidationAndBuilders) {
  MemoryStore m;
  write_scripted(m, "f.vexil", int_schema({"a", "b", "c"}), {int_batch({"a", "b", "c"}, {{1}, {2}, {3}})},
                 scripted(Script{}));
  auto md = load(m, "f.vexil").value();
  auto schema = std::make_shared<const vd::Schema>(int_schema({"a"}));
  auto empty = std::make_shared<const vd::Schema>();
  struct Case {
    ReaderProjection p;
    const char* error;
  };
  // Two cases fix an order or a meaning. The index 5 is given twice but reported as out of range,
  // so the bounds check comes before the duplicate check. "Zero columns" is judged by the schema:
  // an empty schema fails even with an index, while a schema with no indices passes. Indices may
  // come in any order.
  for (const auto& c : std::vector<Case>{
           {{schema, {2, 2}}, "The projection specified the column index 2 more than once"},
           {{schema, {5, 5}}, "The projection specified the column index 5 but there are only 3 columns in the file"},
           {{empty, {0}}, "Attempt to read zero columns from the file, at least one column must be specified"},
           {{schema, {}}, nullptr},
           {{schema, {2, 0, 1}}, nullptr}}) {
    auto r = reader::validate_projection(c.p, md);
    if (!c.error) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
  }
  // A bad base projection fails the open.
  auto bad = block_on(FileReader::try_open(m.open("f.vexil"), ReaderProjection{schema, {3}}, {}, {}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("column index 3 but there are only 3"), std::string::npos);

  auto nested = nested_schema();
  // Moves the ids away from the positions (0 to 4 become 10 to 14), so the expected columns can
  // come out right only if they are counted by place in the schema. The loop reaches top-level
  // fields, hence the two lines for the children.
  for (auto& f : nested.fields) f.id += 10;
  nested.fields[1].children[0].id += 10;
  nested.fields[1].children[1].id += 10;
  auto p = reader::projection_from_column_names(nested, {"b", "s"}, VexilFileVersion::V2_0).value();
  // Follows the order of the names asked for: b is column 4 and comes first, then s with its
  // children as 1, 2 and 3.
  EXPECT_EQ(p.column_indices, (std::vector<uint32_t>{4, 1, 2, 3}));
  ASSERT_EQ(p.schema->fields.size(), 2u);
  EXPECT_EQ(p.schema->fields[0].name, "b");
  EXPECT_EQ(p.schema->fields[1].children.size(), 2u);
  auto missing = reader::projection_from_column_names(nested, {"zz"}, VexilFileVersion::V2_0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Schema);
  EXPECT_NE(missing.error().display().find("Column zz does not exist"), std::string::npos);
}

// The caller supplies the id-to-column pairs here. The struct's pair {1, 7} is used in 2.0 but
// left out in 2.1, where a struct has no column. Fields a and b have no pair and are passed over
// without an error, and the returned schema still holds all three fields.
TEST(ReaderProjections, FromFieldIds) {
  for (auto [version, expected] : std::vector<std::pair<VexilFileVersion, std::vector<uint32_t>>>{
           {VexilFileVersion::V2_0, {7, 8, 9}}, {VexilFileVersion::V2_1, {8, 9}}}) {
    MemoryStore m;
    Script s;
    s.structural = version == VexilFileVersion::V2_1;
    auto o = scripted(s);
    o.file_version = version;
    // The file has a single column, so building a projection with columns 7 to 9 shows that the
    // indices are not checked against the file at this stage.
    write_scripted(m, "f.vexil", int_schema({"a"}), {int_batch({"a"}, {{1}})}, o);
    auto r = open(m, "f.vexil");
    auto schema = nested_schema();  // ids 0..4; s = 1 with x = 2, y = 3
    auto p = reader::projection_from_field_ids(*r, schema, {{1, 7}, {2, 8}, {3, 9}}).value();
    EXPECT_EQ(p.column_indices, expected);
    EXPECT_EQ(p.schema->fields.size(), 3u);
    // The table form gives the same columns and shares the schema it is given.
    auto shared = std::make_shared<const vd::Schema>(schema);
    auto t = reader::projection_from_field_ids(*r, shared, reader::FieldColumns({{1, 7}, {2, 8}, {3, 9}})).value();
    EXPECT_EQ(t.column_indices, expected);
    // Compares pointers, so a copy of the schema with equal content would fail.
    EXPECT_EQ(t.schema, shared);
  }
}

// A file's field-to-column table: a later pair for an id wins, ids the file
// does not hold give none, and ids below 0 or spread too far apart for a
// table are still found.
TEST(ReaderProjections, FieldColumnsOfAFile) {
  // lookups holds single ids with the column expected or none; listed is what pairs must return,
  // which is one entry an id in ascending order whatever the order of the input.
  struct Case {
    std::string name;
    std::vector<std::pair<int32_t, uint32_t>> pairs;
    std::vector<std::pair<int32_t, std::optional<uint32_t>>> lookups;
    std::vector<std::pair<int32_t, uint32_t>> listed;
  };
  // In the spread case a table indexed by id would need about two billion slots for two fields.
  // The ids 6 and 1999999999 lie beside present ones and must not be found. In the repeated case
  // column 9 replaces column 1, both in the lookup and in the list.
  const std::vector<Case> cases = {
      {"dense", {{0, 3}, {2, 5}, {1, 4}}, {{0, 3}, {1, 4}, {2, 5}, {3, std::nullopt}, {-1, std::nullopt}},
       {{0, 3}, {1, 4}, {2, 5}}},
      {"repeated id", {{4, 1}, {4, 9}}, {{4, 9}, {0, std::nullopt}}, {{4, 9}}},
      {"negative ids", {{-2, 6}, {1, 2}, {-2, 7}}, {{-2, 7}, {1, 2}, {-1, std::nullopt}}, {{-2, 7}, {1, 2}}},
      {"spread ids",
       {{2000000000, 1}, {5, 0}, {2000000000, 2}},
       {{2000000000, 2}, {5, 0}, {6, std::nullopt}, {1999999999, std::nullopt}},
       {{5, 0}, {2000000000, 2}}},
      {"none", {}, {{0, std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    reader::FieldColumns columns(c.pairs);
    for (const auto& [id, want] : c.lookups) EXPECT_EQ(columns.column_of(id), want) << c.name << " id " << id;
    EXPECT_EQ(columns.pairs(), c.listed) << c.name;
  }
}

// Each refusal comes back from read_stream_with_projection itself, before there is a stream to
// poll, and is an InvalidInput error.
TEST(ReaderReads, SelectionsAreCheckedBeforeAnyRead) {
  MemoryStore m;
  std::vector<std::optional<int32_t>> ten(10, 1);
  write_scripted(m, "f.vexil", int_schema({"a"}), {int_batch({"a"}, {ten})}, scripted(Script{}));
  auto r = open(m, "f.vexil");
  ASSERT_EQ(r->num_rows(), 10u);
  auto indices = [](std::vector<std::optional<uint32_t>> v) {
    return RowRangeSelection::indices(col::UInt32Array::from(v));
  };
  auto empty_schema = std::make_shared<const vd::Schema>();
  struct Case {
    const char* what;
    RowRangeSelection sel;
    uint32_t batch_size;
    uint32_t readahead;
    std::optional<ReaderProjection> projection;
    const char* error;  // null: accepted
    uint64_t rows = 0;  // rows an accepted selection reads
  };
  // Ends are exclusive, so 0..10 covers the ten rows. Cases with two faults fix the order: an
  // empty projection is reported before a bad range, and a bad range before a batch size of 0.
  // Indices are checked from the front, so the null wins in {3, null, 99} and the 99 wins in {99,
  // null}.
  std::vector<Case> cases = {
      {"whole range", RowRangeSelection::range(0, 10), 4, 1, {}, nullptr, 10},
      {"range to the end", RowRangeSelection::to(10), 4, 1, {}, nullptr, 10},
      {"last row", RowRangeSelection::from(9), 4, 1, {}, nullptr, 1},
      {"range past the end",
       RowRangeSelection::range(0, 11),
       4,
       1,
       {},
       "cannot read Range(0..11) from file with 10 rows"},
      {"range-to past the end",
       RowRangeSelection::to(11),
       4,
       1,
       {},
       "cannot read RangeTo(..11) from file with 10 rows"},
      {"range-from at the end",
       RowRangeSelection::from(10),
       4,
       1,
       {},
       "cannot read RangeFrom(10..) from file with 10 rows"},
      {"null before a bad index", indices({3, std::nullopt, 99}), 4, 1, {}, "Null value in indices array"},
      {"bad index before a null",
       indices({99, std::nullopt}),
       4,
       1,
       {},
       "cannot read Indices(PrimitiveArray<UInt32>\n[\n  99,\n  null,\n]) from file with 10 rows"},
      {"empty projection first", RowRangeSelection::range(0, 11), 4, 1, ReaderProjection{empty_schema, {0}},
       "Attempt to read zero columns"},
      {"range ending before its start", RowRangeSelection::range(5, 3), 4, 1, {}, "the range starts after its end"},
      {"batch size 0", RowRangeSelection::range(0, 10), 0, 1, {}, "the batch size must be above 0"},
      {"read-ahead 0", RowRangeSelection::range(0, 10), 4, 0, {}, "the batch read-ahead must be above 0"},
      // The selection's bounds are checked before the batch size and the read-ahead.
      {"range past the end with batch size 0",
       RowRangeSelection::range(0, 11),
       0,
       1,
       {},
       "cannot read Range(0..11) from file with 10 rows"},
      {"bad index with read-ahead 0", indices({99}), 4, 0, {}, "cannot read Indices("},
  };
  for (auto& c : cases) {
    ReaderProjection p = c.projection ? *c.projection : r->base_projection();
    auto s = r->read_stream_with_projection(c.sel, c.batch_size, c.readahead, p);
    if (!c.error) {
      ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().display();
      // Read the accepted selection to its end: its rows arrive, and no
      // decoding work of this stream outlives the test.
      auto batches = block_on(reader::collect_stream(std::move(s).value()));
      ASSERT_TRUE(batches.has_value()) << c.what << ": " << batches.error().display();
      uint64_t rows = 0;
      for (const auto& b : batches.value()) rows += b.num_rows();
      EXPECT_EQ(rows, c.rows) << c.what;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_NE(s.error().display().find(c.error), std::string::npos) << c.what << ": " << s.error().display();
  }
  // Reads of no row end at once.
  for (auto sel : {RowRangeSelection::range(4, 4), RowRangeSelection::to(0), indices({})}) {
    // An empty selection inside the file is accepted, unlike a from-range that starts at row 10.
    auto s = r->read_stream_with_base_projection(sel, 4, 2);
    ASSERT_TRUE(s.has_value());
    auto batches = block_on(reader::collect_stream(std::move(s).value()));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    // The stream ends without handing out an empty batch, so callers must not count on a first
    // batch to learn the schema.
    EXPECT_TRUE(batches.value().empty());
  }
}

TEST(ReaderReads, GlobalBuffersAndSingleReads) {
  MemoryStore m;
  auto w = writer::FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema({"a"}), scripted(Script{})).value();
  std::string payload;
  // The values repeat after 251 bytes, so a read that is off by a power of two such as 64 or 256
  // returns different content.
  for (int i = 0; i < 300; ++i) payload += static_cast<char>(i % 251);
  // The index returned is 1 because 0 belongs to the schema, even though the schema is not yet
  // written.
  ASSERT_EQ(block_on(w->append_global_buffer(pv::Bytes::copy_from(payload))).value(), 1u);
  ASSERT_TRUE(block_on(w->finish()).has_value());
  auto r = open(m, "f.vexil");
  auto b = block_on(r->read_global_buffer(1));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.value().data()), b.value().size()), payload);
  // Two buffers exist, numbered 0 and 1, so 2 is the first index to be refused.
  auto bad = block_on(r->read_global_buffer(2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(bad.error().display().find(
                "request for global buffer at index 2 but there were only 2 global buffers in the file"),
            std::string::npos);
  // Reads by position in the file, not within a buffer. No batch was written, so the payload
  // starts at 0 and file bytes 100 to 200 are payload bytes 100 to 200.
  auto one = block_on(
      vexil_encoding::io::wait_single(r->scheduler()->submit_single(vexil_io::scheduler::ByteRange{100, 200}, 0)));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.value().data()), one.value().size()),
            payload.substr(100, 100));
  // The reader's I/O shows the file's scheduler in parentheses.
  const std::string shown = r->scheduler()->debug();
  EXPECT_TRUE(shown.starts_with("VexilEncodingsIo(FileScheduler { ")) << shown;
  EXPECT_TRUE(shown.ends_with(" })")) << shown;
}

// A batch of one Int32 column holding `id`, ready once `ready` holds.
Task<Result<col::RecordBatch>> counted_batch(int32_t id, std::shared_ptr<std::atomic<int>> done, int wait_for) {
  // Waits by polling, for at most 20000 sleeps of a millisecond or more. If the other tasks never
  // run, the batch is still returned after some twenty seconds and the test fails on its counts
  // instead of hanging.
  for (int i = 0; i < 20000 && done->load() < wait_for; ++i)
    co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
  // Counts this batch as done before it is returned, so done shows how many tasks have run and not
  // how many results were taken.
  done->fetch_add(1);
  co_return int_batch({"id"}, {{id}});
}

TEST(ReaderReads, ReadAheadKeepsRowOrder) {
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int32())});
  // Task 0 waits until tasks 1 and 2 have finished: all three must be in
  // flight at once, and the results still come out in order.
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<reader::ReadTask> tasks;
  // Wants two others finished first. A stream that ran its tasks one after another would sit in
  // this one until its wait runs out, and the count below would then be 1.
  tasks.push_back({1, counted_batch(0, done, 2)});
  tasks.push_back({1, counted_batch(1, done, 0)});
  tasks.push_back({1, counted_batch(2, done, 0)});
  reader::RecordBatchStream s(schema, reader::ReadTaskStream::from_tasks(std::move(tasks)), 16);
  auto first = block_on(s.next());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(done->load(), 3);
  // Tasks 1 and 2 have finished but still count as in flight, as their batches have not been
  // handed out.
  EXPECT_EQ(s.in_flight(), 2u);
  // The stream is moved away here and must not be used afterwards; the two batches it holds come
  // out through the collection.
  auto rest = block_on(reader::collect_stream(std::move(s))).value();
  std::vector<int32_t> ids = {static_cast<const col::Int32Array&>(*first->value().column(0)).value(0)};
  for (const auto& b : rest) ids.push_back(static_cast<const col::Int32Array&>(*b.column(0)).value(0));
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2}));

  // With one task in flight, nothing is pulled ahead.
  auto done1 = std::make_shared<std::atomic<int>>(0);
  std::vector<reader::ReadTask> one;
  for (int i = 0; i < 3; ++i) one.push_back({1, counted_batch(i, done1, 0)});
  reader::RecordBatchStream s1(schema, reader::ReadTaskStream::from_tasks(std::move(one)), 1);
  ASSERT_TRUE(block_on(s1.next()).has_value());
  EXPECT_EQ(s1.in_flight(), 0u);
  // Tasks 1 and 2 have not started, since a started one would finish at once and raise the count.
  EXPECT_EQ(done1->load(), 1);
}

// A task whose coroutine finishes normally but with an error as its result.
Task<Result<col::RecordBatch>> failing_batch() { co_return pv::Err(vexil_core::Error::internal("batch failed")); }

// An error takes the place of one batch and does not end the stream: the batch behind it still
// arrives, and the end comes after that.
TEST(ReaderReads, AnErrorIsOneItem) {
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int32())});
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<reader::ReadTask> tasks;
  tasks.push_back({1, failing_batch()});
  tasks.push_back({1, counted_batch(5, done, 0)});
  reader::RecordBatchStream s(schema, reader::ReadTaskStream::from_tasks(std::move(tasks)), 4);
  auto a = block_on(s.next());
  ASSERT_TRUE(a.has_value());
  // Two layers are checked: the optional says the stream has an item, and the result inside it
  // holds the error. An empty optional would mean the end of the stream.
  EXPECT_FALSE(a->has_value());
  auto b = block_on(s.next());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->has_value());
  EXPECT_FALSE(block_on(s.next()).has_value());
}

}  // namespace
}  // namespace vexil_file::v2::testing
