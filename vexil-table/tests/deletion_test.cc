/*
 * Tests the life of a fragment's deleted row offsets: choosing a form for them, writing them to a
 * deletion file, reading them back and refusing bad input. Most tests save a vector into a
 * temporary dataset, find the file through the returned record, and then read it by way of a
 * fragment that carries that record. Expected bytes come from the Arrow and Roaring libraries or
 * are written out by hand, so the writer is not judged by its own reader alone. Malformed files
 * are planted directly at the path the record implies. The last tests join these steps through
 * add_deletions, which reads, extends, checks and saves.
 */
#include "vexil_table/io/deletion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include "pv/columnar/array.h"
#include "pv/columnar/ipc.h"
#include "pv/columnar/record_batch.h"

namespace vexil_table::io::deletion {
namespace {

namespace fs = std::filesystem;
namespace columnar = pv::columnar;
namespace ud = vexil_core::utils::deletion;
using Bitmap = vexil_core::utils::mask::Bitmap;
using OffsetSet = std::unordered_set<uint32_t>;
using DataFragment = vexil_table::format::Fragment;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// Owns a directory for the lifetime of one object and deletes it with everything inside on
// destruction. Tests that count deletion files depend on starting from an empty one.
class TempDataset {
 public:
  // canonical() gives an absolute path with symlinks resolved, and the random suffix keeps test
  // processes running side by side out of each other's directories.
  TempDataset()
      : dir_(fs::canonical(fs::temp_directory_path()) / ("vexil-del-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
    // Store and base path come out of a single call, so both members start default-constructed and
    // are moved into place here.
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::move(store);
    base_ = std::move(base);
  }
  ~TempDataset() { fs::remove_all(dir_); }

  const vexil_io::ObjectStore& store() const { return store_; }
  const os::Path& base() const { return base_; }
  // Treats a store path as relative to the filesystem root, so "tmp/x" becomes "/tmp/x" and can be
  // opened with the standard library.
  fs::path file(const os::Path& p) const { return fs::path("/") / p.as_str(); }
  size_t deletion_file_count() const {
    auto d = dir_ / "_deletions";
    // The directory appears with the first deletion file; iterating a missing one would throw, so
    // its absence counts as zero files.
    if (!fs::exists(d)) return 0;
    return size_t(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  // Places raw bytes where the fragment's record says its file is.
  DataFragment plant(uint64_t fragment_id, DeletionFileType type, const pv::Bytes& bytes) const {
    // The record uses fixed version and id values, so planting again for the same fragment and
    // type overwrites the previous file. The table-driven tests use this to run many cases in one
    // dataset. The count of deleted rows is left at its default.
    DataFragment frag;
    frag.id = fragment_id;
    DeletionFile rec;
    rec.file_type = type;
    rec.read_version = 1;
    rec.id = 77;
    frag.deletion_file = rec;
    auto path = file(deletion_file_path(base_, fragment_id, rec));
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before a test reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return frag;
  }

 private:
  fs::path dir_;
  vexil_io::ObjectStore store_;
  os::Path base_;
};

// A file that cannot be opened yields an empty vector rather than an error, so a missing file
// shows up as a size or content mismatch in the caller.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects either form into a set, which makes comparisons independent of iteration order. Repeats
// would vanish here, so tests that care about them check the vector's length as well.
OffsetSet offsets_of(const DeletionVector& dv) {
  auto v = ud::deletion_vector_iter(dv);
  return {v.begin(), v.end()};
}

// The range is half open: iota(0, 4) gives 0, 1, 2, 3. It needs from <= to, because the unsigned
// difference would otherwise wrap to a huge size.
std::vector<uint32_t> iota(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Leaving deletion_file unset is what marks the fragment as having no deletions; tests then assign
// a record to point it at a file.
DataFragment fragment_without_deletions(uint64_t id) {
  DataFragment f;
  f.id = id;
  return f;
}

TEST(DeletionFilePathTest, NamesFollowTheRule) {
  struct Case {
    std::string base;
    uint64_t fragment;
    uint64_t read_version;
    uint64_t id;
    DeletionFileType type;
    std::string expected;
  };
  // The name is fragment, read version and id joined by dashes, with the extension chosen by type.
  // The UINT64_MAX rows show that numbers are printed in full as unsigned, and the empty base
  // shows that no leading slash appears.
  const Case cases[] = {
      {"", 3, 12, 42, DeletionFileType::Array, "_deletions/3-12-42.arrow"},
      {"data/set", 0, 1, UINT64_MAX, DeletionFileType::Bitmap, "data/set/_deletions/0-1-18446744073709551615.bin"},
      {"t", UINT64_MAX, 0, 0, DeletionFileType::Array, "t/_deletions/18446744073709551615-0-0.arrow"},
  };
  for (const auto& c : cases) {
    DeletionFile rec;
    rec.read_version = c.read_version;
    rec.id = c.id;
    rec.file_type = c.type;
    rec.num_deleted_rows = 99;  // not part of the name
    auto base = c.base.empty() ? os::Path() : os::Path::parse(c.base).value();
    EXPECT_EQ(deletion_file_path(base, c.fragment, rec).as_str(), c.expected);
  }
}

TEST(DeletionSchemaTest, OneNonNullableUInt32FieldFreshPerCall) {
  auto a = deletion_arrow_schema();
  auto b = deletion_arrow_schema();
  // The two schemas must be separate objects with equal contents, hence one comparison of pointers
  // and one of values.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->num_fields(), 1u);
  EXPECT_EQ(a->field(0).name(), "row_id");
  EXPECT_EQ(a->field(0).type(), columnar::DataType::uint32());
  EXPECT_FALSE(a->field(0).nullable());
  EXPECT_TRUE(a->field(0).metadata().empty());
  EXPECT_TRUE(a->metadata().empty());
}

TEST(SaveDeletionVectorTest, EmptyWritesNothing) {
  TempDataset ds;
  auto r = block_on(save_deletion_vector(ds.base(), 1, 1, DeletionVector::none(), ds.store()));
  // Two layers are checked: the outer result says the call succeeded, the inner optional is empty
  // because there is no file to record.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(ds.deletion_file_count(), 0u);
}

TEST(SaveDeletionVectorTest, SetBecomesZstdArrowFileAndReadsBack) {
  TempDataset ds;
  // 4000000000 is above the signed 32-bit maximum, so it would not survive a signed column. The
  // second case is an empty set, which unlike none() still produces a file, holding zero rows.
  for (const OffsetSet& offsets : {OffsetSet{5, 1, 9, 4000000000u}, OffsetSet{}}) {
    auto rec = block_on(save_deletion_vector(ds.base(), 3, 12, DeletionVector::set(offsets), ds.store())).value();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->file_type, DeletionFileType::Array);
    EXPECT_EQ(rec->read_version, 12u);
    EXPECT_EQ(rec->num_deleted_rows, offsets.size());
    auto path = deletion_file_path(ds.base(), 3, *rec);
    EXPECT_EQ(path.filename(), fmt::format("3-12-{}.arrow", rec->id));

    // Any IPC file reader sees one batch of the deletion schema.
    auto bytes = read_bytes(ds.file(path));
    // The file must hold at least the two 6-byte magic strings, one at each end, or the iterator
    // arithmetic below would leave the buffer.
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "ARROW1");
    EXPECT_EQ(std::string(bytes.end() - 6, bytes.end()), "ARROW1");
    auto reader = columnar::ipc::FileReader::open(pv::Bytes::from_vector(bytes)).value();
    ASSERT_EQ(reader.num_batches(), 1u);
    EXPECT_EQ(*reader.schema(), *deletion_arrow_schema());
    const auto& col = dynamic_cast<const columnar::UInt32Array&>(*reader.batch(0).column(0));
    // The set comparison ignores row order, which a hash set does not fix. It would also hide a
    // value written twice, so the column length is compared too.
    EXPECT_EQ(OffsetSet(col.values().begin(), col.values().end()), offsets);
    EXPECT_EQ(size_t(col.len()), offsets.size());

    DataFragment frag = fragment_without_deletions(3);
    // The reader finds the file from the fragment id and this record, so the id here must match
    // the 3 used when saving.
    frag.deletion_file = *rec;
    auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value();
    ASSERT_TRUE(dv.has_value());
    ASSERT_TRUE(std::holds_alternative<OffsetSet>(dv->value));
    EXPECT_EQ(std::get<OffsetSet>(dv->value), offsets);
  }
}

TEST(SaveDeletionVectorTest, ArrowBodyIsZstdCompressed) {
  TempDataset ds;
  // A single offset leaves one possible row order, which lets the whole file be compared byte by
  // byte with one encoded here.
  auto rec =
      block_on(save_deletion_vector(ds.base(), 1, 1, DeletionVector::set({4000000000u}), ds.store())).value().value();
  auto written = read_bytes(ds.file(deletion_file_path(ds.base(), 1, rec)));
  std::vector<columnar::ArrayRef> cols{columnar::UInt32Array::from_values({4000000000u})};
  auto batch = columnar::RecordBatch::try_new(deletion_arrow_schema(), cols).value();
  auto encode = [&](columnar::ipc::Compression c) {
    auto b = columnar::ipc::write_file(deletion_arrow_schema(), {batch}, {c}).value();
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
  };
  EXPECT_EQ(written, encode(columnar::ipc::Compression::Zstd));
  // Checking that the uncompressed encoding differs shows the equality above really says something
  // about compression.
  EXPECT_NE(written, encode(columnar::ipc::Compression::None));
}

TEST(SaveDeletionVectorTest, EachSaveGetsItsOwnFile) {
  TempDataset ds;
  auto dv = DeletionVector::set({1, 2});
  auto a = block_on(save_deletion_vector(ds.base(), 0, 1, dv, ds.store())).value().value();
  auto b = block_on(save_deletion_vector(ds.base(), 0, 1, dv, ds.store())).value().value();
  // Fragment, read version and contents are the same in both saves, so the id is all that can keep
  // the names apart. The file count confirms that the second save did not overwrite the first.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(ds.deletion_file_count(), 2u);
}

TEST(SaveDeletionVectorTest, BitmapFileIsPortableRoaringWithoutRuns) {
  TempDataset ds;
  Bitmap small;
  // Roaring splits a value into its high 16 bits, the container key, and its low 16 bits. Here 1
  // and 2 fall under key 0, and 70000 = 1 * 65536 + 4464 falls under key 1.
  for (uint32_t v : {1u, 2u, 70000u}) small.add(v);
  auto rec = block_on(save_deletion_vector(ds.base(), 0, 1, DeletionVector::bitmap(small), ds.store())).value().value();
  EXPECT_EQ(rec.file_type, DeletionFileType::Bitmap);
  EXPECT_EQ(rec.num_deleted_rows, 3u);
  auto path = deletion_file_path(ds.base(), 0, rec);
  EXPECT_EQ(path.filename(), fmt::format("0-1-{}.bin", rec.id));
  // All numbers are little-endian, and cardinalities are stored less one, so 2 is written as 1.
  // The header takes 4 + 4 + 2 * 4 + 2 * 4 = 24 bytes, which is the first data offset; two 16-bit
  // values later the second container starts at 28, and the file ends at 30.
  const std::vector<uint8_t> expected = {
      0x3A, 0x30, 0, 0,  // cookie 12346
      2,    0,    0, 0,  // two containers
      0,    0,    1, 0,  // key 0, cardinality 2
      1,    0,    0, 0,  // key 1, cardinality 1
      24,   0,    0, 0,  // data offsets
      28,   0,    0, 0,  //
      1,    0,    2, 0,  // 1, 2
      0x70, 0x11,        // 70000 - 65536 = 4464
  };
  EXPECT_EQ(read_bytes(ds.file(path)), expected);

  // Range additions make run containers; the file still has none, and a
  // dense container is stored as a 1024-word bitmap.
  Bitmap dense;
  // The range end is exclusive, so this adds 0 to 9999. That is more than the 4096 values a list
  // container may hold, while 200000 lands alone in container 3.
  dense.addRange(0, 10000);
  dense.add(200000);
  rec = block_on(save_deletion_vector(ds.base(), 0, 1, DeletionVector::bitmap(dense), ds.store())).value().value();
  auto bytes = read_bytes(ds.file(deletion_file_path(ds.base(), 0, rec)));
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 12346);
  // 8 bytes of cookie and count, then 8 per container for its key, cardinality and offset, then
  // 1024 * 8 = 8192 for the dense container and 2 for the single value.
  EXPECT_EQ(bytes.size(), 8u + 8 * 2 + 8192 + 2);
  DataFragment frag = fragment_without_deletions(0);
  frag.deletion_file = rec;
  auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value().value();
  ASSERT_TRUE(std::holds_alternative<Bitmap>(dv.value));
  EXPECT_EQ(std::get<Bitmap>(dv.value), dense);
}

TEST(SaveDeletionVectorTest, RunsAcrossContainerBoundariesAreStoredAsTheirValues) {
  // Bitmaps built from ranges that cross a 65,536-value boundary, with and
  // without run optimisation: each file must hold the same bytes as the
  // library writes for the same values added one by one (no run container),
  // and read back as the same set.
  struct Case {
    // The range covers lo up to but not including lo + len; singles are added after it, and
    // optimise decides whether runOptimize() is called last.
    uint32_t lo, len;
    std::vector<uint32_t> singles;
    bool optimise;
  };
  // The first range runs from 64324 to 66341, placing 1212 values below the boundary at 65536 and
  // 806 from there on. The range starting at 10 crosses three boundaries, and the one at 131000
  // leaves just 72 values before the boundary at 131072.
  const std::vector<Case> cases = {
      {64324, 2018, {6771, 58990, 77569, 16032}, false},
      {64324, 2018, {6771, 58990, 77569, 16032}, true},
      {65000, 2000, {}, false},
      {10, 200000, {300000}, true},
      {131000, 70000, {5, 7}, false},
  };
  TempDataset ds;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("range {}+{}, runs optimised {}", c.lo, c.len, c.optimise));
    Bitmap b;
    b.addRange(c.lo, uint64_t(c.lo) + c.len);
    for (uint32_t v : c.singles) b.add(v);
    if (c.optimise) b.runOptimize();
    std::vector<uint32_t> values(b.begin(), b.end());
    // Rebuilding from the plain list of values drops the range history of b, so the bytes written
    // from it serve as a reference without run containers.
    Bitmap plain(values.size(), values.data());
    std::vector<uint8_t> expected(plain.getSizeInBytes(true));
    // The buffer is sized for the portable format, the same one the write call is told to use by
    // its second argument. The assertion makes sure that it was filled exactly.
    ASSERT_EQ(plain.write(reinterpret_cast<char*>(expected.data()), true), expected.size());

    auto rec = block_on(save_deletion_vector(ds.base(), 0, 1, DeletionVector::bitmap(b), ds.store())).value().value();
    EXPECT_EQ(rec.num_deleted_rows, values.size());
    EXPECT_EQ(read_bytes(ds.file(deletion_file_path(ds.base(), 0, rec))), expected);
    DataFragment frag = fragment_without_deletions(0);
    frag.deletion_file = rec;
    auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value().value();
    ASSERT_TRUE(std::holds_alternative<Bitmap>(dv.value));
    EXPECT_EQ(std::get<Bitmap>(dv.value), plain);
  }
}

TEST(ReadDeletionFileTest, FormFollowsTheFile) {
  TempDataset ds;
  // The form read back follows the file type and not the number of offsets. 20000 is far past the
  // size at which a growing set turns into a bitmap, yet an Arrow file still gives a set, and
  // three offsets in a bitmap file still give a bitmap.
  auto many = iota(0, 20000);
  auto big =
      block_on(save_deletion_vector(ds.base(), 1, 1, DeletionVector::set({many.begin(), many.end()}), ds.store()))
          .value()
          .value();
  Bitmap three;
  for (uint32_t v : {4u, 5u, 6u}) three.add(v);
  auto small =
      block_on(save_deletion_vector(ds.base(), 1, 1, DeletionVector::bitmap(three), ds.store())).value().value();

  DataFragment frag = fragment_without_deletions(1);
  frag.deletion_file = big;
  auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value().value();
  ASSERT_TRUE(std::holds_alternative<OffsetSet>(dv.value));
  EXPECT_EQ(ud::deletion_vector_len(dv), 20000u);
  // The same fragment is pointed at the second file; both were saved for fragment 1 and differ in
  // id and type.
  frag.deletion_file = small;
  dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value().value();
  ASSERT_TRUE(std::holds_alternative<Bitmap>(dv.value));
  EXPECT_EQ(offsets_of(dv), (OffsetSet{4, 5, 6}));
}

TEST(ReadDeletionFileTest, NoRecordMeansNoReadAtAll) {
  // A store with nothing behind it: any access would fail the test.
  vexil_io::ObjectStore unusable;
  auto dv = block_on(read_deletion_file(os::Path(), fragment_without_deletions(4), unusable));
  // Success with an empty optional means "no deletions", which callers can tell apart from a
  // failed read.
  ASSERT_TRUE(dv.has_value());
  EXPECT_FALSE(dv->has_value());
}

TEST(ReadDeletionFileTest, MissingFileIsTheStoreError) {
  TempDataset ds;
  DataFragment frag = fragment_without_deletions(2);
  DeletionFile rec;
  // No file was written for this record, so the path it implies does not exist. The test requires
  // that absence is not reported as corruption, without fixing the exact kind.
  rec.id = 5;
  frag.deletion_file = rec;
  auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store()));
  ASSERT_FALSE(dv.has_value());
  EXPECT_NE(dv.error().kind(), ErrorKind::CorruptFile);
}

TEST(ReadDeletionFileTest, RepeatedOffsetsCollapse) {
  TempDataset ds;
  // The file is built by hand because a vector saved from a set cannot contain the repeated 7.
  // Three stored rows become two offsets, so the length read back is 2 and not 3.
  std::vector<columnar::ArrayRef> cols{columnar::UInt32Array::from_values({7, 3, 7})};
  auto batch = columnar::RecordBatch::try_new(deletion_arrow_schema(), cols).value();
  auto bytes = columnar::ipc::write_file(deletion_arrow_schema(), {batch}).value();
  auto frag = ds.plant(1, DeletionFileType::Array, bytes);
  auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value().value();
  EXPECT_EQ(ud::deletion_vector_len(dv), 2u);
  EXPECT_EQ(offsets_of(dv), (OffsetSet{3, 7}));
}

// Builds the batch unchecked, so a column may break its schema, such as a null in a non-nullable
// field. A validating constructor could refuse the input these tests need.
columnar::RecordBatch batch_of(columnar::SchemaRef schema, columnar::ArrayRef column) {
  // The length is taken before the column is moved into the batch; afterwards the reference would
  // be empty.
  int64_t n = column->len();
  return columnar::RecordBatch::new_unchecked(std::move(schema), {std::move(column)}, n);
}

TEST(ReadDeletionFileTest, BadArrowFilesAreCorrupt) {
  using columnar::DataType;
  using columnar::Field;
  using columnar::Schema;
  auto good = deletion_arrow_schema();
  auto good_col = columnar::UInt32Array::from_values({1, 2});
  // Each variant departs from the expected schema in one respect: nullability, type, name,
  // metadata or field count. A case that fails to be refused therefore points at the comparison
  // that was missed.
  auto nullable = Schema::make({Field::make("row_id", DataType::uint32(), true)});
  auto signed32 = Schema::make({Field::make("row_id", DataType::int32(), false)});
  auto renamed = Schema::make({Field::make("rowid", DataType::uint32(), false)});
  auto with_meta = Schema::make(good->fields(), {{"k", "v"}});
  auto field_meta = Schema::make({Field::make("row_id", DataType::uint32(), false, {{"k", "v"}})});
  auto two_cols = Schema::make({good->field_ref(0), Field::make("x", DataType::uint32(), false)});

  struct Case {
    std::string name;
    columnar::SchemaRef schema;
    std::vector<columnar::RecordBatch> batches;
    // Holds just the start of the expected message, because schema errors go on to print both
    // schemas.
    std::string message_start;
  };
  // The two batch-count cases use the correct schema, so they test the count alone. The nulls case
  // also declares the correct schema and is refused for the data in its column.
  std::vector<Case> cases = {
      {"two batches",
       good,
       {batch_of(good, good_col), batch_of(good, good_col)},
       "Expected exactly one batch in deletion file, got 2"},
      {"no batch", good, {}, "Expected exactly one batch in deletion file, got 0"},
      {"nullable", nullable, {batch_of(nullable, good_col)}, "Expected schema "},
      {"signed", signed32, {batch_of(signed32, columnar::Int32Array::from_values({1, 2}))}, "Expected schema "},
      {"renamed", renamed, {batch_of(renamed, good_col)}, "Expected schema "},
      {"schema metadata", with_meta, {batch_of(with_meta, good_col)}, "Expected schema "},
      {"field metadata", field_meta, {batch_of(field_meta, good_col)}, "Expected schema "},
      {"extra column",
       two_cols,
       {columnar::RecordBatch::new_unchecked(two_cols, {good_col, good_col}, 2)},
       "Expected schema "},
      {"nulls",
       good,
       {batch_of(good, columnar::UInt32Array::from({1, std::nullopt}))},
       "Null values are not allowed in deletion files"},
  };
  TempDataset ds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal must not depend on how the body is compressed, so each case is written both
    // ways.
    for (auto compression : {columnar::ipc::Compression::None, columnar::ipc::Compression::Zstd}) {
      auto bytes = columnar::ipc::write_file(c.schema, c.batches, {compression}).value();
      auto frag = ds.plant(9, DeletionFileType::Array, bytes);
      auto r = block_on(read_deletion_file(ds.base(), frag, ds.store()));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile);
      // The outer error carries the file's path and the reason sits in its source, which is
      // checked for null before it is used.
      EXPECT_EQ(r.error().text(), deletion_file_path(ds.base(), 9, *frag.deletion_file).as_str());
      ASSERT_NE(r.error().source(), nullptr);
      // rfind with position 0 can match just at the very start, so this is a prefix test.
      EXPECT_EQ(r.error().source()->display().rfind(c.message_start, 0), 0u) << r.error().source()->display();
      if (c.message_start == "Expected schema ") {
        // Both schemas are shown, the expected one first.
        auto text = r.error().source()->display();
        // The search for the actual schema begins at " got ", so a match inside the expected
        // schema's text cannot count.
        EXPECT_LT(text.find(good->to_string()), text.find(c.schema->to_string(), text.find(" got ")));
      }
    }
  }
}

// Bytes the IPC reader cannot open: an Arrow error with the library's
// message.
TEST(ReadDeletionFileTest, NotAnIpcFileIsAnArrowError) {
  // The expected text is taken from opening the same bytes directly, so the test does not depend
  // on the wording of the library's message.
  TempDataset ds;
  auto junk = pv::Bytes::copy_from(std::string_view("not arrow at all"));
  auto frag = ds.plant(1, DeletionFileType::Array, junk);
  auto r = block_on(read_deletion_file(ds.base(), frag, ds.store()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
  auto direct = columnar::ipc::FileReader::open(junk);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(r.error().text(), direct.error().display());
}

TEST(ReadDeletionFileTest, BadBitmapFilesAreCorrupt) {
  Bitmap b;
  for (uint32_t v : {1u, 2u, 70000u}) b.add(v);
  // These are the 30 bytes spelled out in the portable-format test above, and the base from which
  // most of the damaged cases are made.
  std::vector<uint8_t> good(b.getSizeInBytes(true));
  b.write(reinterpret_cast<char*>(good.data()), true);

  // Returns a copy of the good bytes with the patch written over them at the given position. The
  // size does not change, so the patch has to fit before the end.
  auto with = [&](size_t at, std::vector<uint8_t> patch) {
    auto v = good;
    std::copy(patch.begin(), patch.end(), v.begin() + ptrdiff_t(at));
    return v;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // 0x303C is 12348, which matches neither known cookie, 12346 nor 12347. The short header stops
  // inside the container count, and the short data loses the last byte of 70000's low half. The
  // bytes 1, 0, 1, 0 read as 65537 containers, one more than the 65536 keys that 16 bits allow.
  const Case cases[] = {
      {"unknown cookie", with(0, {0x3C, 0x30, 0, 0})},
      {"empty", {}},
      {"truncated header", {0x3A, 0x30, 0, 0, 2}},
      {"truncated data", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"too many containers", with(4, {1, 0, 1, 0})},
  };
  TempDataset ds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frag = ds.plant(2, DeletionFileType::Bitmap, pv::Bytes::from_vector(c.bytes));
    auto r = block_on(read_deletion_file(ds.base(), frag, ds.store()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile);
    EXPECT_EQ(r.error().text(), deletion_file_path(ds.base(), 2, *frag.deletion_file).as_str());
  }

  // A serialisation with run containers (cookie 12347) is accepted.
  Bitmap runs;
  // The values 100 to 49999 form one unbroken run, which runOptimize() keeps as a run container
  // because that is much smaller than a bitmap.
  runs.addRange(100, 50000);
  runs.runOptimize();
  std::vector<uint8_t> run_bytes(runs.getSizeInBytes(true));
  runs.write(reinterpret_cast<char*>(run_bytes.data()), true);
  // Confirms that the planted bytes really use the run cookie; otherwise the read below would show
  // nothing about run containers.
  ASSERT_EQ(run_bytes[0] | run_bytes[1] << 8, 12347);
  auto frag = ds.plant(2, DeletionFileType::Bitmap, pv::Bytes::from_vector(run_bytes));
  auto dv = block_on(read_deletion_file(ds.base(), frag, ds.store())).value().value();
  EXPECT_EQ(std::get<Bitmap>(dv.value), runs);
}

TEST(DeletionVectorExtendTest, FormFollowsTheGrowthRule) {
  // The order must match the alternatives of the vector's variant, since form() casts the variant
  // index straight to this enum.
  enum Form { None, Set, Map };
  auto form = [](const DeletionVector& dv) { return Form(dv.value.index()); };
  struct Case {
    std::string name;
    DeletionVector start;
    std::vector<uint32_t> added;
    // Says whether the number of added offsets is given up front. It matters for an empty start,
    // where a known count picks the form before anything is added.
    bool count_known;
    Form expected;
    uint64_t len;
  };
  auto set_of = [](std::vector<uint32_t> v) { return DeletionVector::set({v.begin(), v.end()}); };
  std::vector<Case> cases;
  // From empty, a known count of 5000 goes straight to a bitmap and 4999 to a set. With an unknown
  // count the offsets gather in a set that turns into a bitmap once it passes 5000, so 5000 stays
  // a set and 5001 does not. Adding nothing with an unknown count leaves an empty set instead of
  // none.
  cases.push_back({"empty, nothing known", DeletionVector::none(), {}, true, None, 0});
  cases.push_back({"empty, nothing unknown", DeletionVector::none(), {}, false, Set, 0});
  cases.push_back({"empty, 4999", DeletionVector::none(), iota(0, 4999), true, Set, 4999});
  cases.push_back({"empty, 5000", DeletionVector::none(), iota(0, 5000), true, Map, 5000});
  cases.push_back({"empty, 5000 unknown", DeletionVector::none(), iota(0, 5000), false, Set, 5000});
  cases.push_back({"empty, 5001 unknown", DeletionVector::none(), iota(0, 5001), false, Map, 5001});
  cases.push_back({"set to exactly 5000", set_of(iota(0, 4999)), {4999}, true, Set, 5000});
  cases.push_back({"set past 5000", set_of(iota(0, 5000)), {5000}, true, Map, 5001});
  // The resulting size decides, not the number of offsets handed in: 5000 plus three repeats is
  // still 5000, so the set remains.
  cases.push_back({"set, repeats only", set_of(iota(0, 5000)), {1, 2, 3}, true, Set, 5000});
  // A bitmap stays a bitmap even with two values in it, and the repeated 1 counts once.
  cases.push_back({"bitmap stays", DeletionVector::bitmap(Bitmap()), {1, 1, 2}, true, Map, 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Extends the vector in place, which is why the loop takes its cases by non-const reference.
    ud::deletion_vector_extend(c.start, c.added, c.count_known);
    EXPECT_EQ(form(c.start), c.expected);
    EXPECT_EQ(ud::deletion_vector_len(c.start), c.len);
    for (uint32_t v : c.added) EXPECT_TRUE(ud::deletion_vector_contains(c.start, v));
  }
}

// Offsets added to a bitmap of earlier deletions leave the set and the
// stored file those offsets added one at a time would: a container that
// stays at most 4096 offsets is stored as a list, a larger one as a
// bitmap, whatever the offsets overlapped or the earlier form was.
TEST(DeletionVectorExtendTest, ExtendedBitmapStoresAsTheWholeSetWould) {
  // Adds values singly and without ranges, so the containers take the shape that ordinary growth
  // gives them.
  auto bitmap_of = [](const std::vector<uint32_t>& v) {
    Bitmap b;
    for (uint32_t x : v) b.add(x);
    return b;
  };
  auto every = [](uint32_t from, uint32_t to, uint32_t step) {
    std::vector<uint32_t> v;
    for (uint32_t x = from; x < to; x += step) v.push_back(x);
    return v;
  };
  Bitmap ranged;
  // Adding a range can create a run container, giving an earlier bitmap whose inner form differs
  // from one grown value by value.
  ranged.addRange(0, 10000);
  struct Case {
    std::string name;
    Bitmap earlier;
    std::vector<uint32_t> added;
  };
  // 4096 is the limit being approached. The first case interleaves 3000 and 1000 offsets into
  // 4000; the second supplies 6000 that overlap down to 4000, so both stay lists. The third
  // reaches 6000 distinct offsets and needs a bitmap. Offsets 70000 and 131073 open new
  // containers, 1 and 2.
  const std::vector<Case> cases = {
      {"between earlier offsets", bitmap_of(every(0, 9000, 3)), every(1, 3000, 3)},
      {"overlapping, together under 4097", bitmap_of(iota(0, 3000)), iota(1000, 4000)},
      {"past 4096 together", bitmap_of(iota(0, 3000)), iota(2000, 6000)},
      {"into a dense container", bitmap_of(iota(0, 10000)), {5, 10001, 70000}},
      {"after a range", ranged, {3, 20000, 131073}},
      {"unsorted, with repeats", bitmap_of({4, 70000}), {9, 3, 9, 70001, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap one_by_one = c.earlier;
    for (uint32_t v : c.added) one_by_one.add(v);
    auto dv = DeletionVector::bitmap(c.earlier);
    ud::deletion_vector_extend(dv, c.added);
    ASSERT_TRUE(std::holds_alternative<Bitmap>(dv.value));
    // Bitmap equality compares values, not container layout, so equal sets could still be stored
    // differently. The encoded bytes are compared below for that reason.
    EXPECT_EQ(std::get<Bitmap>(dv.value), one_by_one);
    auto stored = encode_deletion_vector(dv).value();
    auto expected = encode_deletion_vector(DeletionVector::bitmap(one_by_one)).value();
    EXPECT_EQ(stored.second, DeletionFileType::Bitmap);
    EXPECT_EQ(std::vector<uint8_t>(stored.first.begin(), stored.first.end()),
              std::vector<uint8_t>(expected.first.begin(), expected.first.end()));
  }
}

TEST(CheckDeletionVectorTest, AgainstThePhysicalRowCount) {
  auto set_of = [](std::vector<uint32_t> v) { return DeletionVector::set({v.begin(), v.end()}); };
  // Ten offsets for ten rows, but row 9 is missing and 12 lies outside. Comparing counts alone
  // would wrongly report every row as deleted.
  auto nine_and_12 = iota(0, 9);
  nine_and_12.push_back(12);
  Bitmap all_bitmap;
  all_bitmap.addRange(0, 10);
  struct Case {
    std::string name;
    DeletionVector dv;
    uint64_t rows;
    // Decides which half of the check below runs: a value is the expected verdict, an empty
    // optional means refusal with the message.
    std::optional<DeletionFit> fit;  // none: the Internal error
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"every row, set", set_of(iota(0, 10)), 10, DeletionFit::AllRowsDeleted, ""});
  cases.push_back({"every row, bitmap", DeletionVector::bitmap(all_bitmap), 10, DeletionFit::AllRowsDeleted, ""});
  // Zero offsets for zero rows counts as all rows deleted, while zero offsets for ten rows is an
  // ordinary vector to store.
  cases.push_back({"no rows, empty", DeletionVector::none(), 0, DeletionFit::AllRowsDeleted, ""});
  cases.push_back({"some rows", set_of({3, 4}), 10, DeletionFit::Store, ""});
  cases.push_back({"empty", DeletionVector::none(), 10, DeletionFit::Store, ""});
  cases.push_back({"full count, one outside", set_of(nine_and_12), 10, std::nullopt,
                   "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; Deletion "
                   "vector length: 10; Examples: [12]"});
  cases.push_back({"one too many", set_of(iota(0, 11)), 10, std::nullopt,
                   "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; Deletion "
                   "vector length: 11; Examples: [10]"});
  // Fewer offsets than rows, yet one lies past the end: refused too, or the
  // live-row count of the fragment would be wrong.
  cases.push_back({"short but outside", set_of({3, 12}), 10, std::nullopt,
                   "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; Deletion "
                   "vector length: 2; Examples: [12]"});
  Bitmap short_outside;
  short_outside.add(3);
  short_outside.add(12);
  cases.push_back({"short bitmap but outside", DeletionVector::bitmap(short_outside), 10, std::nullopt,
                   "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; Deletion "
                   "vector length: 2; Examples: [12]"});
  // Offset 9 is the last valid one for ten rows, since offsets start at 0; this guards the upper
  // bound against being one too strict.
  Bitmap last_row;
  last_row.add(9);
  cases.push_back({"bitmap up to the last row", DeletionVector::bitmap(last_row), 10, DeletionFit::Store, ""});
  // Seven of the eight offsets are outside 0 to 7. The message shows the five smallest in
  // ascending order, leaving out 30 and 40, which keeps it the same whatever order the hash set
  // iterates in.
  cases.push_back({"first five ascending", set_of({40, 30, 20, 10, 11, 12, 13, 0}), 8, std::nullopt,
                   "Deletion vector includes rows that aren't in the fragment. Num physical rows 8; Deletion "
                   "vector length: 8; Examples: [10, 11, 12, 13, 20]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_deletion_vector(c.dv, c.rows);
    if (c.fit) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.fit);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(FragmentDeletionsTest, AddingOffsetsWritesTheRightForm) {
  struct Case {
    std::string name;
    uint32_t count;
    std::optional<DeletionFileType> type;
  };
  // The counts lie on either side of the 5000 threshold for a known number of offsets, so 4999 is
  // saved as a set in an Arrow file and 6000 as a bitmap. Adding none leaves the fragment without
  // a record.
  const Case cases[] = {
      {"none", 0, std::nullopt},
      {"small", 4999, DeletionFileType::Array},
      {"large", 6000, DeletionFileType::Bitmap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dataset for each case starts the file count at zero, so the count below reflects this
    // case alone.
    TempDataset ds;
    auto r = block_on(add_deletions(ds.base(), fragment_without_deletions(2), 10000, 4, iota(0, c.count), ds.store()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The result has two layers: an error if the call failed, and an empty optional if no rows are
    // left in the fragment. Here rows remain, so the fragment itself is expected.
    ASSERT_TRUE(r->has_value());
    const auto& frag = **r;
    EXPECT_EQ(frag.id, 2u);
    ASSERT_EQ(frag.deletion_file.has_value(), c.type.has_value());
    EXPECT_EQ(ds.deletion_file_count(), c.type ? 1u : 0u);
    // Without a type there is no record, and the checks below would dereference an empty optional.
    if (!c.type) continue;
    EXPECT_EQ(frag.deletion_file->file_type, *c.type);
    EXPECT_EQ(frag.deletion_file->read_version, 4u);
    EXPECT_EQ(frag.deletion_file->num_deleted_rows, c.count);
  }
}

TEST(FragmentDeletionsTest, GrowsFromTheCurrentFileUntilTheFragmentGoes) {
  TempDataset ds;
  auto first =
      block_on(add_deletions(ds.base(), fragment_without_deletions(5), 10, 1, {1, 3}, ds.store())).value().value();
  auto old_path = ds.file(deletion_file_path(ds.base(), 5, *first.deletion_file));
  // Starts from the fragment returned by the first call, so {3, 8} is merged with the stored {1,
  // 3}. Offset 3 appears in both and is counted once, giving 3 deleted rows.
  auto second = block_on(add_deletions(ds.base(), first, 10, 2, {3, 8}, ds.store())).value().value();
  EXPECT_EQ(second.deletion_file->num_deleted_rows, 3u);
  EXPECT_TRUE(fs::exists(old_path));  // older versions keep their file
  auto dv = block_on(read_deletion_file(ds.base(), second, ds.store())).value().value();
  EXPECT_EQ(offsets_of(dv), (OffsetSet{1, 3, 8}));

  // Offsets past the fragment's end are refused and nothing is written.
  auto bad = block_on(add_deletions(ds.base(), second, 10, 3, {10}, ds.store()));
  // Offset 10 is the first one past a fragment of ten rows. The count stays at the two files from
  // the successful calls.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(ds.deletion_file_count(), 2u);

  // Deleting the rest removes the fragment without another file.
  auto gone = block_on(add_deletions(ds.base(), second, 10, 3, {0, 2, 4, 5, 6, 7, 9}, ds.store()));
  // The seven new offsets and the three stored ones cover all ten rows. The call succeeds but
  // returns no fragment, which tells the caller to drop it.
  ASSERT_TRUE(gone.has_value()) << gone.error().display();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(ds.deletion_file_count(), 2u);
}

TEST(FragmentDeletionsTest, ReadErrorsAreReturned) {
  TempDataset ds;
  // The planted file is already one deletion file, so a final count of 1 shows that the failed
  // read stopped the call before it saved anything.
  auto frag = ds.plant(6, DeletionFileType::Bitmap, pv::Bytes::copy_from(std::string_view("junk")));
  auto r = block_on(add_deletions(ds.base(), frag, 10, 2, {1}, ds.store()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile);
  EXPECT_EQ(ds.deletion_file_count(), 1u);
}

}  // namespace
}  // namespace vexil_table::io::deletion
