// Opening fragments of both data-file formats and reading their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/base/debug.h"
#include "pv/base/overload.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil_file/v2/writer.h"
#include "vexil_file/writer.h"
#include "vexil_table/format/self_described.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::fragment {
namespace {

namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

constexpr uint32_t kRows = 10;

// A dataset directory with a schema a: Int32 (id 0), b: Utf8 (id 1),
// c: Int64 (id 2), d: Int32 (id 3, held by no file).
class FragmentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(fs::temp_directory_path()) / ("vexil-frag-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
    base_ = base;
    auto arrow =
        col::Schema({col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::utf8()),
                     col::Field::make("c", col::DataType::int64()), col::Field::make("d", col::DataType::int32())});
    schema_ = vd::schema::schema_from_arrow_schema(arrow).value();
    vd::schema::schema_set_field_ids(schema_);
    cache_ = vexil_core::cache::metadata_cache_new(256);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The top-level fields of the ids, in the order given.
  Schema fields(std::vector<int32_t> ids) const {
    Schema out;
    for (int32_t id : ids)
      for (const auto& f : schema_.fields)
        if (f.id == id) out.fields.push_back(f);
    return out;
  }

  col::RecordBatch rows(const Schema& s, int32_t from, int32_t count) const {
    std::vector<col::ArrayRef> columns;
    for (const auto& f : s.fields) {
      if (f.name == "a" || f.name == "d") {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < count; ++i) v.push_back(from + i);
        columns.push_back(col::Int32Array::from_values(v));
      } else if (f.name == "b") {
        std::vector<std::optional<std::string>> v;
        for (int32_t i = 0; i < count; ++i) v.push_back("r" + std::to_string(from + i));
        columns.push_back(col::StringArray::from(v));
      } else {
        std::vector<int64_t> v;
        for (int32_t i = 0; i < count; ++i) v.push_back(int64_t(from + i) * 100);
        columns.push_back(col::Int64Array::from_values(v));
      }
    }
    return col::RecordBatch::try_new(vd::schema::schema_to_arrow_schema_ref(s), columns).value();
  }

  // A second-format file of rows [0, kRows) holding the given fields.
  DataFile write_v2(const std::string& name, std::vector<int32_t> ids, std::pair<uint32_t, uint32_t> version = {2, 0}) {
    Schema s = fields(ids);
    auto path = base_.child("data").child(name);
    auto written = block_on(vexil_file::v2::writer::write_file_from_batches(
        *store_, path, vd::schema::schema_try_copy(s), {rows(s, 0, kRows)}, {}));
    EXPECT_TRUE(written.has_value()) << written.error().display();
    DataFile f;
    f.path = name;
    f.fields = ids;
    for (size_t i = 0; i < ids.size(); ++i) f.column_indices.push_back(int32_t(i));
    f.file_major_version = version.first;
    f.file_minor_version = version.second;
    return f;
  }

  // A first-format file with batches of the given sizes.
  DataFile write_v1(const std::string& name, std::vector<int32_t> ids, std::vector<int32_t> batches) {
    Schema s = fields(ids);
    auto path = base_.child("data").child(name);
    auto writer = block_on(vexil_file::writer::FileWriter::try_new(
        *store_, path, vd::schema::schema_try_copy(s), {}, vexil_table::format::first_format_schema_manifest()));
    EXPECT_TRUE(writer.has_value()) << writer.error().display();
    int32_t from = 0;
    for (int32_t n : batches) {
      auto st = block_on(writer.value()->write({rows(s, from, n)}));
      EXPECT_TRUE(st.has_value()) << st.error().display();
      from += n;
    }
    auto done = block_on(writer.value()->finish());
    EXPECT_TRUE(done.has_value()) << done.error().display();
    DataFile f;
    f.path = name;
    f.fields = ids;
    f.file_major_version = 0;
    f.file_minor_version = 2;
    return f;
  }

  vexil_table::format::DeletionFile write_deletions(uint64_t fragment_id, std::vector<uint32_t> offsets, bool bitmap) {
    DeletionVector dv;
    if (bitmap) {
      vexil_core::utils::mask::Bitmap b;
      for (auto o : offsets) b.add(o);
      dv = DeletionVector::bitmap(std::move(b));
    } else {
      dv = DeletionVector::set({offsets.begin(), offsets.end()});
    }
    auto r = block_on(vexil_table::io::deletion::save_deletion_vector_with_id(base_, fragment_id, 1, 42, dv, *store_));
    EXPECT_TRUE(r.has_value() && r.value()) << (r ? "no file" : r.error().display());
    return *r.value();
  }

  FragmentDatasetRef dataset(std::vector<Fragment> fragments, bool writer_version = true,
                             std::optional<uint64_t> version = std::nullopt) {
    auto m = std::make_shared<Manifest>();
    if (version) m->version = *version;
    m->schema = vd::schema::schema_try_copy(schema_);
    m->fragments = vexil_table::format::make_fragments(std::move(fragments));
    if (writer_version) m->writer_version = vexil_table::format::current_writer_version();
    auto ds = std::make_shared<FragmentDataset>();
    ds->object_store = store_;
    ds->base = base_;
    ds->manifest = m;
    ds->metadata_cache = cache_;
    return ds;
  }

  FileFragment fragment(Fragment f, bool writer_version = true) {
    auto ds = dataset({f}, writer_version);
    return FileFragment(ds, f);
  }

  Fragment two_file_fragment(uint64_t id) {
    Fragment f;
    f.id = id;
    f.files = {write_v2("ab.vexil", {0, 1}), write_v2("c.vexil", {2})};
    f.physical_rows = kRows;
    return f;
  }

  FragmentReader open(const FileFragment& frag, const Schema& projection, bool row_id = false, bool row_addr = false) {
    FragmentReadOptions o;
    o.with_row_id = row_id;
    o.with_row_address = row_addr;
    auto r = block_on(frag.open(vd::schema::schema_try_copy(projection), o));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(r).value();
  }

  static std::vector<col::RecordBatch> collect(Result<PendingBatchStream> stream) {
    EXPECT_TRUE(stream.has_value()) << stream.error().display();
    auto b = block_on(collect_pending_batches(std::move(stream).value(), 4));
    EXPECT_TRUE(b.has_value()) << b.error().display();
    return b.value_or(std::vector<col::RecordBatch>{});
  }

  static std::vector<std::optional<int64_t>> ints(const std::vector<col::RecordBatch>& batches,
                                                  const std::string& name) {
    std::vector<std::optional<int64_t>> out;
    for (const auto& b : batches) {
      auto c = b.column_by_name(name);
      EXPECT_TRUE(c) << name;
      if (!c) continue;
      for (int64_t i = 0; i < c->len(); ++i) {
        if (c->is_null(i)) {
          out.push_back(std::nullopt);
        } else if (auto* i32 = dynamic_cast<const col::Int32Array*>(c.get())) {
          out.push_back(i32->value(i));
        } else if (auto* i64 = dynamic_cast<const col::Int64Array*>(c.get())) {
          out.push_back(i64->value(i));
        } else {
          out.push_back(int64_t(dynamic_cast<const col::UInt64Array&>(*c).value(i)));
        }
      }
    }
    return out;
  }
  static std::vector<std::optional<int64_t>> seq(std::vector<int64_t> v) { return {v.begin(), v.end()}; }

  fs::path dir_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
  Schema schema_;
  vexil_core::cache::FileMetadataCache cache_;
};

TEST_F(FragmentFixture, ProjectionOpensOnlyTheFilesItNeeds) {
  auto frag = fragment(two_file_fragment(1));
  auto only_c = open(frag, fields({2}));
  ASSERT_EQ(only_c.readers().size(), 1u);
  EXPECT_EQ(only_c.readers()[0]->projected_schema()->fields[0].name, "c");
  EXPECT_EQ(ints(collect(only_c.read_all_rows(4)), "c"), seq({0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));

  // Both files: the first file's columns come first in every batch.
  auto both = open(frag, fields({2, 0}));
  ASSERT_EQ(both.readers().size(), 2u);
  auto batches = collect(both.read_all_rows(4));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].schema()->field(0).name(), "a");
  EXPECT_EQ(batches[0].schema()->field(1).name(), "c");
  EXPECT_EQ(ints(batches, "a"), seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Each file is read under its share of the projection: the projection as
// given where the file holds all of it in its own order, else the file's
// fields in file order; columns no file holds come as nulls.
TEST_F(FragmentFixture, EachFileIsReadUnderItsShareOfTheProjection) {
  auto frag = fragment(two_file_fragment(1));
  struct Case {
    std::vector<int32_t> ids;
    std::vector<std::string> names;  // of every batch, in order
    size_t readers;
  } cases[] = {
      {{0, 1}, {"a", "b"}, 1},          // one file, whole and in its order
      {{1, 0}, {"a", "b"}, 1},          // one file, the other order
      {{1}, {"b"}, 1},                  // part of one file
      {{0, 1, 2}, {"a", "b", "c"}, 2},  // two files, each holding part
      {{0, 1, 3}, {"a", "b", "d"}, 2},  // a column no file holds
      {{2}, {"c"}, 1},                  // the second file whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    auto projection = std::make_shared<const Schema>(fields(c.ids));
    auto r = block_on(frag.open(projection, FragmentReadOptions{}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value().readers().size(), c.readers);
    auto batches = collect(r.value().read_all_rows(4));
    ASSERT_EQ(batches.size(), 3u);
    for (const auto& b : batches) {
      std::vector<std::string> names;
      for (const auto& f : b.schema()->fields()) names.push_back(f->name());
      EXPECT_EQ(names, c.names);
    }
    for (const auto& name : c.names) {
      if (name == "a") EXPECT_EQ(ints(batches, "a"), seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
      if (name == "c") EXPECT_EQ(ints(batches, "c"), seq({0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
      if (name == "d") EXPECT_EQ(ints(batches, "d"), std::vector<std::optional<int64_t>>(kRows));
      if (name != "b") continue;
      std::vector<std::string> strings;
      for (const auto& b : batches) {
        const auto& text = dynamic_cast<const col::StringArray&>(*b.column_by_name("b"));
        for (int64_t i = 0; i < text.len(); ++i) strings.push_back(std::string(text.value(i)));
      }
      ASSERT_EQ(strings.size(), kRows);
      for (uint32_t i = 0; i < kRows; ++i) EXPECT_EQ(strings[i], "r" + std::to_string(i));
    }
  }
}

// Columns the caller makes once for a projection are the fragment's: a file
// holding the projection whole reads its batches under them as they are.
TEST_F(FragmentFixture, ColumnsGivenForTheProjectionAreTheBatchColumns) {
  auto frag = fragment(two_file_fragment(1));
  auto projection = std::make_shared<const Schema>(fields({0, 1}));
  FragmentReadOptions o;
  o.columns = vd::schema::schema_to_arrow_schema_ref(*projection);
  auto r = block_on(frag.open(projection, o));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().output_schema(), o.columns);
  auto batches = collect(r.value().read_all_rows(4));
  ASSERT_EQ(batches.size(), 3u);
  for (const auto& b : batches) EXPECT_EQ(b.schema(), o.columns);
  EXPECT_EQ(ints(batches, "a"), seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(FragmentFixture, DeletedRowsStayOutOfEveryRead) {
  for (bool bitmap : {false, true}) {
    SCOPED_TRACE(bitmap ? "bitmap" : "array");
    Fragment f = two_file_fragment(2);
    f.deletion_file = write_deletions(2, {0, 5}, bitmap);
    auto frag = fragment(f);
    // d is held by no file: it reads as nulls, aligned with the data files.
    auto reader = open(frag, fields({0, 2, 3}), false, true);
    ASSERT_EQ(reader.readers().size(), 3u);
    EXPECT_EQ(reader.num_rows(), 8u);
    EXPECT_EQ(reader.num_physical_rows(), 10u);

    auto all = collect(reader.read_all_rows(3));
    EXPECT_EQ(ints(all, "a"), seq({1, 2, 3, 4, 6, 7, 8, 9}));
    EXPECT_EQ(ints(all, "d"), std::vector<std::optional<int64_t>>(8, std::nullopt));
    const int64_t h = int64_t(2) << 32;
    EXPECT_EQ(ints(all, "_rowaddr"), seq({h + 1, h + 2, h + 3, h + 4, h + 6, h + 7, h + 8, h + 9}));

    EXPECT_EQ(ints(collect(reader.read_row_range(0, 3, 2, false)), "a"), seq({1, 2}));
    // Live rows [0, 3) are the physical rows [1, 4).
    EXPECT_EQ(ints(collect(reader.read_row_range(0, 3, 2, true)), "a"), seq({1, 2, 3}));
    EXPECT_EQ(ints(collect(reader.read_row_range(3, 6, 10, true)), "a"), seq({4, 6, 7}));
    EXPECT_EQ(ints(collect(reader.read_row_offsets({9, 5, 3}, 10)), "a"), seq({9, 3}));

    auto one = block_on(reader.read_range_as_batch(4, 8));
    ASSERT_TRUE(one.has_value()) << one.error().display();
    EXPECT_EQ(ints({*one}, "c"), seq({400, 600, 700}));
    // The batch follows the projection, not the files.
    EXPECT_EQ(one->schema()->field(0).name(), "a");
    EXPECT_EQ(one->schema()->field(2).name(), "d");

    // Null mode keeps every row, deleted ones with null row columns.
    FragmentReader keep = reader;
    keep.set_make_deletions_null(true);
    auto kept = collect(keep.read_all_rows(10));
    EXPECT_EQ(ints(kept, "a"), seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(ints(kept, "_rowaddr")[0], std::nullopt);
    EXPECT_EQ(ints(kept, "_rowaddr")[5], std::nullopt);
  }
}

TEST_F(FragmentFixture, InvalidSelectionsAreRefused) {
  auto frag = fragment(two_file_fragment(3));
  auto reader = open(frag, fields({0}));
  struct Case {
    const char* name;
    Result<PendingBatchStream> stream;
    const char* message;
  };
  Case cases[] = {
      {"empty range at the end", reader.read_row_range(10, 10, 4, false),
       "Invalid read params Range(10..10) for fragment with 10 addressable rows"},
      {"range past the end", reader.read_row_range(2, 11, 4, false),
       "Invalid read params Range(2..11) for fragment with 10 addressable rows"},
      {"offset at the end", reader.read_row_offsets({1, 10}, 4),
       "Invalid read params Indices(1,10) for fragment with 10 addressable rows"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.stream.has_value());
    EXPECT_EQ(c.stream.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(c.stream.error().display().find(c.message), std::string::npos) << c.stream.error().display();
  }
  auto empty = reader.read_row_range(3, 3, 4, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(collect(std::move(empty)).empty());
}

TEST_F(FragmentFixture, RowColumnsAloneReadNoFile) {
  // The files do not exist: nothing may touch them.
  Fragment f;
  f.id = 5;
  DataFile missing;
  missing.path = "gone.vexil";
  missing.fields = {0, 1, 2};
  missing.column_indices = {0, 1, 2};
  missing.file_major_version = 2;
  f.files = {missing};
  f.physical_rows = 2500;
  auto frag = fragment(f);
  auto reader = open(frag, Schema{}, true, true);
  EXPECT_TRUE(reader.readers().empty());
  auto stream = reader.read_all_rows(1024);
  ASSERT_TRUE(stream.has_value());
  std::vector<uint32_t> counts;
  std::vector<PendingBatch> items;
  while (auto item = block_on(stream.value()->next())) {
    counts.push_back(item->num_rows);
    items.push_back(std::move(*item));
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{1024, 1024, 452}));
  auto last = block_on(std::move(items[2].task));
  ASSERT_TRUE(last.has_value());
  const int64_t h = int64_t(5) << 32;
  EXPECT_EQ(ints({*last}, "_rowaddr").front(), h + 2048);
  EXPECT_EQ(ints({*last}, "_rowid"), ints({*last}, "_rowaddr"));
  EXPECT_EQ(last->schema()->field(0).name(), "_rowid");

  auto window = collect(reader.read_row_range(100, 300, 1024, false));
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].num_rows(), 200);
  EXPECT_EQ(ints(window, "_rowaddr").back(), h + 299);
}

TEST_F(FragmentFixture, OpenAndCountFailures) {
  Fragment no_files;
  no_files.id = 7;
  auto empty = fragment(no_files);
  auto opened = block_on(empty.open(fields({0}), {}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().display().find("Fragment 7 does not contain any data"), std::string::npos);
  EXPECT_FALSE(block_on(empty.physical_row_count()).has_value());
  EXPECT_EQ(block_on(empty.deleted_row_count()).value(), 0u);
  // The same through the reader's and the counts' other names.
  auto physical = block_on(empty.count_physical_rows());
  ASSERT_FALSE(physical.has_value());
  EXPECT_NE(physical.error().display().find("Fragment 7 does not contain any data"), std::string::npos);
  auto live_count = block_on(empty.count_live_rows());
  ASSERT_FALSE(live_count.has_value());
  EXPECT_NE(live_count.error().display().find("Fragment 7 does not contain any data"), std::string::npos);
  auto through_reader = block_on(empty.open_reader(fields({0}), {}));
  ASSERT_FALSE(through_reader.has_value());
  EXPECT_NE(through_reader.error().display().find("Fragment 7 does not contain any data"), std::string::npos);
  EXPECT_EQ(block_on(empty.count_deleted_rows()).value(), 0u);
  EXPECT_FALSE(block_on(empty.fetch_deletion_vector()).value().has_value());

  // A first file whose fields the schema no longer has cannot count rows
  // (and is never read: it does not exist).
  Fragment stranger;
  stranger.id = 12;
  DataFile gone;
  gone.path = "gone.vexil";
  gone.fields = {40, 41};
  gone.column_indices = {0, 1};
  gone.file_major_version = 2;
  stranger.files = {gone};
  auto count = block_on(fragment(stranger).physical_row_count());
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(count.error().message(),
            "The data file gone.vexil did not have any fields contained in the dataset schema");
  // The data-file readers, under their other names: no file of the first
  // fragment to open (it counts its rows first), and for the second a file
  // that holds no field of the dataset gives no reader, without being read.
  auto readers = block_on(empty.open_data_file_readers(fields({0})));
  ASSERT_FALSE(readers.has_value());
  EXPECT_NE(readers.error().display().find("Fragment 7 does not contain any data"), std::string::npos);
  auto no_reader = block_on(fragment(stranger).open_data_file_reader(gone));
  ASSERT_TRUE(no_reader.has_value()) << no_reader.error().display();
  EXPECT_FALSE(no_reader.value().has_value());
  // A legacy file record without field ids has no field range to read by:
  // a damaged record, refused rather than skipped.
  Fragment unlisted;
  unlisted.id = 13;
  DataFile legacy;
  legacy.path = "old.vexil";
  legacy.file_major_version = 0;
  legacy.file_minor_version = 2;
  unlisted.files = {legacy};
  auto refused = block_on(fragment(unlisted).open(fields({0}), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::CorruptFile);
  EXPECT_NE(refused.error().display().find("legacy data file lists no field ids"), std::string::npos)
      << refused.error().display();
  // A dataset with stable row ids whose fragment records none: the row ids
  // loader's own refusal.
  {
    auto plain = dataset({two_file_fragment(9)});
    auto stable = std::make_shared<FragmentDataset>(*plain);
    auto m = std::make_shared<Manifest>(*plain->manifest);
    m->reader_feature_flags |= vexil_table::format::kFlagStableRowIds;
    stable->manifest = m;
    auto no_meta = block_on(FileFragment(stable, two_file_fragment(9)).open(fields({0}), {}));
    ASSERT_FALSE(no_meta.has_value());
    EXPECT_EQ(no_meta.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(no_meta.error().message(), "Missing row id meta");
  }

  auto frag = fragment(two_file_fragment(8));
  auto no_fields = block_on(frag.open(Schema{}, {}));
  ASSERT_FALSE(no_fields.has_value());
  EXPECT_EQ(no_fields.error().kind(), ErrorKind::IO);
  EXPECT_NE(no_fields.error().display().find("Did not find any data files for schema: \nfragment_id=8"),
            std::string::npos)
      << no_fields.error().display();

  // More deleted than stored rows is damaged metadata, not an underflow.
  Fragment over = two_file_fragment(9);
  over.deletion_file = write_deletions(9, {1}, false);
  over.deletion_file->num_deleted_rows = 11;
  auto live = block_on(fragment(over).live_row_count());
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind(), ErrorKind::CorruptFile);
}

TEST_F(FragmentFixture, RecordedCountsNeedAWriterVersion) {
  Fragment f = two_file_fragment(10);
  f.physical_rows = 99;
  EXPECT_EQ(block_on(fragment(f, true).physical_row_count()).value(), 99u);
  // Without a writer version the first file is asked.
  EXPECT_EQ(block_on(fragment(f, false).physical_row_count()).value(), uint64_t(kRows));

  f.deletion_file = write_deletions(10, {1, 2, 3}, true);
  EXPECT_EQ(block_on(fragment(f).deleted_row_count()).value(), 3u);
  f.deletion_file->num_deleted_rows = 2;
  EXPECT_EQ(block_on(fragment(f).deleted_row_count()).value(), 2u);
}

TEST_F(FragmentFixture, DeletionVectorIsReadOncePerCache) {
  Fragment f = two_file_fragment(11);
  f.deletion_file = write_deletions(11, {4}, false);
  f.deletion_file->num_deleted_rows = 1;
  auto frag = fragment(f);
  open(frag, fields({0}));
  // The file is gone; the session's cache still answers.
  fs::remove_all(dir_ / "_deletions");
  auto again = open(frag, fields({0}));
  EXPECT_EQ(ints(collect(again.read_all_rows(10)), "a"), seq({0, 1, 2, 3, 5, 6, 7, 8, 9}));
  // The fragment's own load is answered by the same entry.
  auto loaded = block_on(frag.load_deletion_vector());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(**loaded.value()), (std::vector<uint32_t>{4}));
  // A fresh session has to read it and fails.
  auto ds = std::make_shared<FragmentDataset>(*frag.dataset());
  ds->metadata_cache = vexil_core::cache::metadata_cache_new(16);
  auto fresh = block_on(FileFragment(ds, f).open(fields({0}), {}));
  ASSERT_FALSE(fresh.has_value());
}

TEST_F(FragmentFixture, VersionPairsPickTheReader) {
  struct Case {
    uint32_t major, minor;
    bool legacy;
  };
  for (const Case& c : {Case{0, 1, true}, Case{0, 2, true}, Case{0, 3, false}, Case{2, 0, false}, Case{2, 1, false}}) {
    DataFile f;
    f.file_major_version = c.major;
    f.file_minor_version = c.minor;
    EXPECT_EQ(is_legacy_data_file(f), c.legacy) << c.major << "." << c.minor;
  }
  // A second-format file recorded as (0, 3) opens with the second-format reader.
  Fragment f;
  f.id = 12;
  f.files = {write_v2("old.vexil", {0}, {0, 3})};
  f.physical_rows = kRows;
  auto reader = open(fragment(f), fields({0}));
  ASSERT_EQ(reader.readers().size(), 1u);
  EXPECT_FALSE(reader.readers()[0]->is_v1_file());
  EXPECT_EQ(ints(collect(reader.read_all_rows(100)), "a").size(), kRows);
}

TEST_F(FragmentFixture, LegacyFragmentsReadThroughTheFirstFormat) {
  Fragment f;
  f.id = 4;
  f.files = {write_v1("v1a.vexil", {0, 1}, {4, 4, 2}), write_v1("v1c.vexil", {2}, {4, 4, 2})};
  f.deletion_file = write_deletions(4, {4, 7}, false);
  auto frag = fragment(f, false);
  auto reader = open(frag, fields({2, 0}), false, true);
  ASSERT_EQ(reader.readers().size(), 2u);
  EXPECT_TRUE(reader.readers()[0]->is_v1_file());
  // Rendered in the compact or the multi-line form, the projection nested.
  const auto& v1 = dynamic_cast<const V1Reader&>(*reader.readers()[0]);
  const std::string compact = v1.debug(), pretty = pv::debug_string_pretty(v1);
  EXPECT_TRUE(compact.starts_with("V1Reader { reader: ")) << compact;
  EXPECT_TRUE(compact.ends_with(", projection: " + pv::debug_string(*v1.projected_schema()) + " }")) << compact;
  // The file reader nested in it breaks and indents like any record.
  EXPECT_TRUE(pretty.starts_with("V1Reader {\n    reader: FileReader {\n        fragment: 4,\n        path: "))
      << pretty;
  EXPECT_NE(pretty.find("\n    },\n    projection: Schema {"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find(",\n    projection: Schema {\n        fields: [\n"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("\n    },\n}")) << pretty;
  EXPECT_EQ(ints(collect(reader.read_all_rows(3)), "c"), seq({0, 100, 200, 300, 500, 600, 800, 900}));
  // A range crossing batch boundaries.
  EXPECT_EQ(ints(collect(reader.read_row_range(2, 9, 2, false)), "a"), seq({2, 3, 5, 6, 8}));

  EXPECT_EQ(reader.legacy_batch_row_count(0), 4u);
  EXPECT_EQ(reader.legacy_batch_row_count(2), 2u);
  EXPECT_EQ(reader.legacy_batch_row_count(3), std::nullopt);
  auto batch1 = block_on(reader.read_legacy_batch(1, fields({2, 0})));
  ASSERT_TRUE(batch1.has_value()) << batch1.error().display();
  // Projection order, deletions applied, addresses from the batch start.
  EXPECT_EQ(batch1->schema()->field(0).name(), "c");
  EXPECT_EQ(ints({*batch1}, "a"), seq({5, 6}));
  const int64_t h = int64_t(4) << 32;
  EXPECT_EQ(ints({*batch1}, "_rowaddr"), seq({h + 5, h + 6}));

  // Offsets in any order come back in the order asked, deleted ones left out.
  EXPECT_EQ(ints(collect(reader.read_row_offsets({9, 2, 4, 9}, 10)), "c"), seq({900, 200, 900}));
  EXPECT_EQ(ints(collect(reader.read_row_offsets({9, 2, 4, 9}, 10)), "_rowaddr"), seq({h + 9, h + 2, h + 9}));

  // A column no file holds reads as nulls beside the legacy files, cut at
  // their batch boundaries in every read.
  auto with_nulls = open(frag, fields({3, 0}));
  ASSERT_EQ(with_nulls.readers().size(), 2u);  // the file holding "a", then the nulls
  const std::vector<std::optional<int64_t>> none8(8, std::nullopt);
  EXPECT_EQ(ints(collect(with_nulls.read_all_rows(3)), "a"), seq({0, 1, 2, 3, 5, 6, 8, 9}));
  EXPECT_EQ(ints(collect(with_nulls.read_all_rows(3)), "d"), none8);
  EXPECT_EQ(ints(collect(with_nulls.read_row_range(2, 9, 2, false)), "a"), seq({2, 3, 5, 6, 8}));
  EXPECT_EQ(ints(collect(with_nulls.read_row_range(2, 9, 2, false)), "d").size(), 5u);
  EXPECT_EQ(ints(collect(with_nulls.read_row_offsets({9, 2, 4, 9}, 2)), "a"), seq({9, 2, 9}));
  EXPECT_EQ(ints(collect(with_nulls.read_row_offsets({9, 2, 4, 9}, 2)), "d"),
            (std::vector<std::optional<int64_t>>(3, std::nullopt)));
  auto null_batch = block_on(with_nulls.read_legacy_batch(1, fields({3, 0})));
  ASSERT_TRUE(null_batch.has_value()) << null_batch.error().display();
  EXPECT_EQ(ints({*null_batch}, "a"), seq({5, 6}));
  EXPECT_EQ(ints({*null_batch}, "d"), (std::vector<std::optional<int64_t>>(2, std::nullopt)));

  // A projection whose field has another type than the legacy file's is
  // refused, not read with the file's type.
  Schema retyped = fields({2, 1});
  retyped.fields[0].logical_type = retyped.fields[1].logical_type;  // c: Int64 asked as Utf8
  auto mismatch = block_on(frag.open(vd::schema::schema_try_copy(retyped), FragmentReadOptions{}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), vexil_core::ErrorKind::Schema) << mismatch.error().display();
  EXPECT_NE(mismatch.error().display().find("Attempt to project incompatible fields: "), std::string::npos)
      << mismatch.error().display();

  // A second-format fragment has no legacy batches.
  auto v2 = open(fragment(two_file_fragment(6)), fields({0}));
  EXPECT_EQ(v2.legacy_batch_row_count(0), std::nullopt);
  auto refused = block_on(v2.read_legacy_batch(0, fields({0})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("legacy function called on v2 file"), std::string::npos);
  // Its data-file reader hands the batch size to the file reader as it is:
  // a zero size meets the file reader's own refusal.
  const auto& file = v2.readers().front();
  auto zero = file->all_rows_tasks(0, file->projected_schema());
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().display().find("the batch size must be above 0"), std::string::npos) << zero.error().display();
}

// The files of a first-format fragment are read batch by batch side by
// side: a second-format file beside them, or a first-format file cut into
// another number of batches, cannot line up and the fragment is refused.
TEST_F(FragmentFixture, LegacyFragmentsRefuseFilesThatCannotLineUp) {
  struct Case {
    const char* name;
    std::vector<DataFile> files;
    const char* message;
  };
  const std::vector<Case> cases{{"second-format file",
                                 {write_v1("m1.vexil", {0, 1}, {4, 6}), write_v2("m2.vexil", {2})},
                                 "Cannot mix legacy and non-legacy readers"},
                                {"other batches",
                                 {write_v1("b1.vexil", {0, 1}, {4, 6}), write_v1("b2.vexil", {2}, {10})},
                                 "Cannot create FragmentReader from data files with different number of batches"}};
  for (const auto& c : cases) {
    Fragment f;
    f.id = 3;
    f.files = c.files;
    f.physical_rows = kRows;
    auto opened = block_on(fragment(f).open(fields({0, 2}), FragmentReadOptions{}));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind(), ErrorKind::IO) << c.name;
    EXPECT_NE(opened.error().display().find(c.message), std::string::npos) << opened.error().display();
    // A projection that only the first file holds opens that file alone.
    auto one = open(fragment(f), fields({0}));
    EXPECT_EQ(ints(collect(one.read_all_rows(4)), "a"), seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << c.name;
  }

  // Joining the files' batches needs one at least.
  auto none = combine_file_batches({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::IO);
  EXPECT_NE(none.error().display().find("Cannot merge empty batches"), std::string::npos) << none.error().display();
}

// Spans of the first-format reader, each its name and fields.
std::shared_ptr<pvtest::SpanRecorder> reader_spans() {
  return std::make_shared<pvtest::SpanRecorder>("vexil_file::reader", [](const pv::tracing::SpanData& s) {
    std::string text = s.name;
    for (const auto& f : s.fields()) text += " " + f.name + "=" + f.value;
    return text;
  });
}

// Recorded spans in text order.
std::vector<std::string> sorted(std::vector<std::string> spans) {
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Each first-format data file of a fragment is opened as a fragment's file:
// one open span with its path, the fragment and the field id range. The
// fragment's batch reads run as tasks of their own, without a batch span.
TEST_F(FragmentFixture, LegacyFileSpans) {
  Fragment f;
  f.id = 6;
  f.files = {write_v1("v1ab.vexil", {0, 1}, {4}), write_v1("v1c.vexil", {2}, {4})};
  f.physical_rows = 4;
  auto spans = reader_spans();
  pv::tracing::ScopedSubscriber listening(spans);
  pv::tracing::ScopedCapture debug_level(pv::tracing::Level::debug);
  auto reader = open(fragment(f), fields({0, 2}));
  ASSERT_EQ(reader.readers().size(), 2u);
  const std::string data = base_.child("data").as_str();
  EXPECT_EQ(sorted(spans->take()), (std::vector<std::string>{"try_new_with_fragment_id path=" + data +
                                                                 "/v1ab.vexil fragment_id=6 "
                                                                 "field_id_offset=0 max_field_id=1",
                                                             "try_new_with_fragment_id path=" + data +
                                                                 "/v1c.vexil fragment_id=6 "
                                                                 "field_id_offset=2 max_field_id=2"}));
  EXPECT_EQ(ints(collect(reader.read_all_rows(10)), "c"), seq({0, 100, 200, 300}));
  EXPECT_EQ(sorted(spans->take()), std::vector<std::string>{});
}

TEST_F(FragmentFixture, FetchRowsAtOffsets) {
  Fragment f = two_file_fragment(13);
  f.deletion_file = write_deletions(13, {8}, false);
  auto frag = fragment(f);
  auto projection = std::make_shared<const Schema>(fields({0, 1}));
  struct Case {
    std::vector<uint32_t> offsets;
    std::vector<std::optional<int64_t>> a;
  };
  for (const auto& c : {Case{{7, 8, 9}, seq({7, 9})}, Case{{9, 2}, seq({9, 2})}, Case{{3}, seq({3})}, Case{{}, {}}}) {
    auto b = block_on(frag.fetch_rows_at_offsets(c.offsets, projection, true));
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_EQ(ints({*b}, "a"), c.a);
    EXPECT_EQ(b->schema()->field(2).name(), "_rowaddr");
  }
  // A refusal names the offsets as they were asked, a contiguous run as
  // its range; an offset equal to the row count is past the end.
  struct Refused {
    std::vector<uint32_t> offsets;
    const char* shown;
  };
  for (const auto& r :
       {Refused{{12, 3, 12}, "Indices(12,3,12)"}, Refused{{10}, "Indices(10)"}, Refused{{9, 10}, "Range(9..11)"}}) {
    for (bool with_address : {false, true}) {
      auto past = block_on(frag.fetch_rows_at_offsets(r.offsets, projection, with_address));
      ASSERT_FALSE(past.has_value()) << r.shown;
      EXPECT_EQ(past.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(past.error().display().find(
                    fmt::format("Invalid read params {} for fragment with 10 addressable rows", r.shown)),
                std::string::npos)
          << past.error().display();
    }
  }
}

TEST_F(FragmentFixture, NullReaderCutsItsRows) {
  NullReader reader(std::make_shared<const Schema>(fields({0, 1, 2})), 10000);
  auto projection = reader.projected_schema();
  struct Case {
    const char* name;
    Result<PendingBatchStream> stream;
    std::vector<uint32_t> counts;
  };
  Case cases[] = {
      {"range", reader.range_tasks(0, 10000, 4096, projection), {4096, 4096, 1808}},
      {"all rows", reader.all_rows_tasks(5000, projection), {5000, 5000}},
      {"offsets", reader.indices_tasks({9, 3, 3}, 2, projection), {2, 1}},
      {"empty range", reader.range_tasks(7, 7, 4096, projection), {}},
      {"no offsets", reader.indices_tasks({}, 4096, projection), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.stream.has_value());
    std::vector<uint32_t> counts;
    while (auto item = block_on(c.stream.value()->next())) {
      counts.push_back(item->num_rows);
      auto b = block_on(std::move(item->task));
      ASSERT_TRUE(b.has_value()) << b.error().display();
      ASSERT_EQ(b->num_columns(), 3u);
      EXPECT_EQ(b->num_rows(), int64_t(item->num_rows));
      for (const auto& column : b->columns()) EXPECT_EQ(column->null_count(), b->num_rows());
      EXPECT_EQ(b->column(1)->type(), col::DataType::utf8());
    }
    EXPECT_EQ(counts, c.counts);
  }
}

// Beside first-format files the null batches follow the files' batch
// boundaries, and still each is made only when its task is taken: a whole
// read of a large fragment must not hold every null batch at once (here
// they would need terabytes).
TEST_F(FragmentFixture, NullReaderBesideFirstFormatFilesMakesEachBatchWhenTaken) {
  auto wide = col::Schema({col::Field::make(
      "v", col::DataType::fixed_size_list(col::Field::make("item", col::DataType::float32()), 2048))});
  auto schema = std::make_shared<const Schema>(vd::schema::schema_from_arrow_schema(wide).value());
  constexpr int32_t kFirst = 3, kRows = 1'000'000'000;
  NullReader reader(schema, uint32_t(kFirst + kRows));
  reader.follow_legacy_batches({0, kFirst, kFirst + kRows});
  const uint32_t kBatch = 1024;
  const size_t pieces = 1 + (size_t(kRows) + kBatch - 1) / kBatch;
  auto stream = reader.all_rows_tasks(kBatch, schema);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(stream.value()->size_hint().first, pieces);
  std::vector<uint32_t> counts;
  for (int i = 0; i < 3; ++i) {
    auto item = block_on(stream.value()->next());
    ASSERT_TRUE(item.has_value());
    counts.push_back(item->num_rows);
    auto b = block_on(std::move(item->task));
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_EQ(b->num_rows(), int64_t(item->num_rows));
    EXPECT_EQ(b->column(0)->null_count(), b->num_rows());
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{kFirst, kBatch, kBatch}));
  EXPECT_EQ(stream.value()->size_hint().first, pieces - 3);
}

// The ids a fragment's readers cover reach into nested fields; a field
// without an id covers nothing.
TEST(CoveredFieldIds, WalksEveryReadersFieldsAtEveryDepth) {
  auto field = [](std::string name, int32_t id, std::vector<vd::Field> children = {}) {
    vd::Field f;
    f.name = std::move(name);
    f.id = id;
    f.children = std::move(children);
    return f;
  };
  Schema nested;
  nested.fields.push_back(field("s", 3, {field("x", 4), field("y", 5, {field("deep", 9)})}));
  Schema flat;
  flat.fields.push_back(field("v", 7));
  flat.fields.push_back(field("unnumbered", -1, {field("inner", -1)}));
  std::vector<DataFileReaderBox> readers;
  readers.push_back(std::make_unique<NullReader>(std::make_shared<const Schema>(nested), 1));
  readers.push_back(std::make_unique<NullReader>(std::make_shared<const Schema>(flat), 1));
  EXPECT_EQ(covered_field_ids(readers), (std::unordered_set<int32_t>{3, 4, 5, 7, 9}));
  EXPECT_TRUE(covered_field_ids({}).empty());
}

// A field that may not hold nulls cannot stand for a missing file: its
// batch is an error, while the fields that may hold nulls read as before.
TEST_F(FragmentFixture, NullReaderRefusesAFieldThatMayNotBeNull) {
  Schema strict = fields({0, 1});
  strict.fields[1].nullable = false;
  NullReader reader(std::make_shared<const Schema>(strict), 10);
  auto stream = reader.range_tasks(0, 10, 4, reader.projected_schema());
  ASSERT_TRUE(stream.has_value());
  size_t tasks = 0;
  while (auto item = block_on(stream.value()->next())) {
    ++tasks;
    auto b = block_on(std::move(item->task));
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().display().find("is declared as non-nullable but contains null values"), std::string::npos)
        << b.error().display();
  }
  EXPECT_EQ(tasks, 3u);
}

TEST_F(FragmentFixture, RowColumnNameClashIsRefused) {
  auto frag = fragment(two_file_fragment(14));
  auto reader = open(frag, fields({0}), true);
  auto again = reader.add_row_id_column();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().display().find("Table already has a column named _rowid"), std::string::npos);
}

// The deleted offsets a fragment's deletion file holds.
std::set<uint32_t> stored_offsets(const os::Path& base, const Fragment& f, const vexil_io::ObjectStore& store) {
  auto dv = block_on(vexil_table::io::deletion::read_deletion_file(base, f, store));
  EXPECT_TRUE(dv.has_value() && dv.value()) << (dv ? "no file" : dv.error().display());
  if (!dv || !dv.value()) return {};
  auto sorted = vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*dv.value());
  return {sorted.begin(), sorted.end()};
}

size_t deletion_files_in(const fs::path& dir) {
  const fs::path deletions = dir / "_deletions";
  if (!fs::exists(deletions)) return 0;
  return size_t(std::distance(fs::directory_iterator(deletions), fs::directory_iterator()));
}

// A fragment of 10 rows in a dataset at version 7: a new vector is stored
// as a new file read at that version, unless it deletes every row or names
// rows the fragment does not have.
TEST_F(FragmentFixture, StoringADeletionVectorWritesANewFileAtTheDatasetVersion) {
  Fragment f = two_file_fragment(3);
  f.deletion_file = write_deletions(3, {5}, false);
  auto ds = dataset({f}, true, 7);
  FileFragment frag(ds, f);

  auto stored = block_on(frag.store_deletion_vector(DeletionVector::set({1, 3})));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  ASSERT_TRUE(stored.value());
  const Fragment& updated = stored.value()->metadata();
  ASSERT_TRUE(updated.deletion_file);
  EXPECT_EQ(updated.deletion_file->read_version, 7u);
  EXPECT_EQ(updated.deletion_file->num_deleted_rows, 2u);
  EXPECT_EQ(updated.deletion_file->file_type, vexil_table::format::DeletionFileType::Array);
  EXPECT_EQ(stored_offsets(base_, updated, *store_), (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(stored.value()->dataset(), ds);
  EXPECT_EQ(deletion_files_in(dir_), 2u);  // the old file stays

  // No deletions: the fragment keeps no deletion file.
  auto cleared = block_on(frag.store_deletion_vector(DeletionVector::none()));
  ASSERT_TRUE(cleared.has_value() && cleared.value());
  EXPECT_FALSE(cleared.value()->metadata().deletion_file);

  // Every row deleted: nothing written, the fragment goes.
  std::unordered_set<uint32_t> all;
  for (uint32_t i = 0; i < kRows; ++i) all.insert(i);
  auto gone = block_on(frag.store_deletion_vector(DeletionVector::set(all)));
  ASSERT_TRUE(gone.has_value()) << gone.error().display();
  EXPECT_FALSE(gone.value());

  std::unordered_set<uint32_t> outside{0, 1, 2, 3, 4, 5, 6, 7, 8, 12};
  auto refused = block_on(frag.store_deletion_vector(DeletionVector::set(outside)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  EXPECT_NE(refused.error().display().find("Num physical rows 10; Deletion vector length: 10; Examples: [12]"),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(deletion_files_in(dir_), 2u);

  // The physical row count's error comes back as it is.
  Fragment no_files;
  no_files.id = 4;
  auto uncounted = block_on(fragment(no_files).store_deletion_vector(DeletionVector::set({1})));
  ASSERT_FALSE(uncounted.has_value());
  EXPECT_EQ(uncounted.error().display(), block_on(fragment(no_files).physical_row_count()).error().display());
}

// Offsets are added to what the fragment's file holds, not to what the
// session's cache holds, and a count known in advance picks the form.
TEST_F(FragmentFixture, AddingDeletionsGrowsTheFragmentsOwnFile) {
  Fragment f = two_file_fragment(5);
  f.deletion_file = write_deletions(5, {1, 3}, false);
  auto ds = dataset({f}, true, 2);
  FileFragment frag(ds, f);
  const auto path = vexil_table::io::deletion::deletion_file_path(base_, 5, *f.deletion_file);
  vexil_core::cache::metadata_cache_insert<DeletionVector>(
      cache_, path.as_str(), std::make_shared<const DeletionVector>(DeletionVector::set({6})));

  auto grown = block_on(frag.add_deletions({3, 8}));
  ASSERT_TRUE(grown.has_value()) << grown.error().display();
  ASSERT_TRUE(grown.value());
  EXPECT_EQ(stored_offsets(base_, grown.value()->metadata(), *store_), (std::set<uint32_t>{1, 3, 8}));
  EXPECT_EQ(grown.value()->metadata().deletion_file->read_version, 2u);

  struct Case {
    uint32_t count;
    std::optional<vexil_table::format::DeletionFileType> type;
  } cases[] = {{0, std::nullopt},
               {4999, vexil_table::format::DeletionFileType::Array},
               {6000, vexil_table::format::DeletionFileType::Bitmap}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Fragment big = two_file_fragment(6);
    big.physical_rows = 10000;
    std::vector<uint32_t> offsets(c.count);
    for (uint32_t i = 0; i < c.count; ++i) offsets[i] = i;
    auto r = block_on(fragment(big).add_deletions(std::move(offsets)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r.value());
    const auto& file = r.value()->metadata().deletion_file;
    ASSERT_EQ(file.has_value(), c.type.has_value());
    if (c.type) {
      EXPECT_EQ(file->file_type, *c.type);
    }
  }
}

TEST_F(FragmentFixture, MergeInsertRemovalTouchesOnlyTheNamedFragments) {
  // Fragment 1 names a deletion file that does not exist: reading it would
  // fail, so an unchanged fragment proves it was not read.
  Fragment stale = two_file_fragment(1);
  stale.deletion_file = vexil_table::format::DeletionFile{1, 404, vexil_table::format::DeletionFileType::Array, 2};
  Fragment some = two_file_fragment(2);
  Fragment all = two_file_fragment(3);
  all.physical_rows = 5;
  Fragment outside = two_file_fragment(4);
  outside.physical_rows = 5;
  auto ds = dataset({stale, some, all, outside}, true, 6);
  std::vector<FileFragment> fragments;
  for (const auto& f : *ds->manifest->fragments) fragments.emplace_back(ds, f);

  vexil_core::utils::mask::Bitmap two_four, first_five, seven;
  two_four.add(2);
  two_four.add(4);
  first_five.addRange(0, 5);
  seven.add(7);
  write::merge_insert::RemovedRows removed{{2, two_four}, {3, first_five}, {4, seven}, {9, two_four}};
  auto pass = write::merge_insert::remove_rows_from_fragments(std::move(fragments), removed, 2);

  namespace vdel = vexil_table::io::deletion;
  std::optional<uint64_t> unchanged, gone;
  std::optional<Fragment> modified;
  std::vector<Error> errors;
  while (auto item = block_on(pass.next())) {
    if (!item->has_value()) {
      errors.push_back(std::move(*item).error());
      continue;
    }
    std::visit(pv::Overload{[&](const vdel::Unchanged& u) { unchanged = u.id; },
                            [&](const vdel::Modified& m) { modified = m.fragment; },
                            [&](const vdel::Removed& r) { gone = r.id; }},
               item->value());
  }
  EXPECT_EQ(unchanged, 1u);
  EXPECT_EQ(gone, 3u);
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->id, 2u);
  EXPECT_EQ(modified->deletion_file->read_version, 6u);
  EXPECT_EQ(stored_offsets(base_, *modified, *store_), (std::set<uint32_t>{2, 4}));
  // The session keeps the new vector under its new file: the next read of
  // the fragment does not read the file back.
  const auto kept = vexil_core::cache::metadata_cache_get<DeletionVector>(
      cache_, vdel::deletion_file_path(base_, modified->id, *modified->deletion_file).as_str());
  ASSERT_TRUE(kept);
  EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*kept), (std::vector<uint32_t>{2, 4}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind(), ErrorKind::Internal);
  EXPECT_EQ(deletion_files_in(dir_), 1u);
}

}  // namespace
}  // namespace vexil::dataset::fragment
