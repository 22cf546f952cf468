// The index store over second-format data files on a real local directory.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::scalar {
namespace {

using namespace scalar::testing;

std::shared_ptr<const vexil_format::VexilIndexStore> data_store(const TempDir& dir, const std::string& sub,
                                                                const vexil_format::VexilIndexStore* base = nullptr) {
  auto os = base ? *base->object_store() : vexil_io::object_store::new_local_object_store();
  return vexil_format::index_store_new(std::move(os),
                                       pv::objectstore::Path::from_absolute_path(dir.path() / sub).value(),
                                       vexil_core::cache::metadata_cache_new(1 << 20));
}

RecordBatch ints(int64_t start, int64_t n) {
  std::vector<int32_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(int32_t(start + i));
  return pair_batch(col::Int32Array::from_values(v), addresses(size_t(n)));
}

TEST(DataFileStoreTest, RowsChunksMetadataAndCopies) {
  TempDir dir;
  auto store = data_store(dir, "idx");
  auto schema = col::Schema::make(ints(0, 1).schema()->fields(), {{"batch_size", "1"}});
  auto w = wait(store->create_file("f.vexil", schema)).value();
  uint64_t last = 0;
  for (int64_t s = 0; s < 10000; s += 2500) {
    auto pos = wait(w->append_batch(ints(s, 2500))).value();
    EXPECT_GE(pos, last);
    last = pos;
  }
  ASSERT_TRUE(wait(w->close_with_metadata({{"batch_size", "4096"}})).has_value());
  auto r = wait(store->open_file("f.vexil")).value();
  EXPECT_EQ(r->row_count(), 10000u);
  EXPECT_EQ(r->schema()->metadata().at("batch_size"), "4096");
  auto batches = wait(r->stored_batch_count());
  ASSERT_FALSE(batches.has_value());
  EXPECT_EQ(batches.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_EQ(
      batches.error().display().rfind("Not supported: not implemented: v2 format has no concept of row groups, ", 0),
      0u)
      << batches.error().display();
  auto empty = wait(r->read_rows(5, 5, std::vector<std::string>{"value"})).value();
  EXPECT_EQ(empty.num_rows(), 0);
  EXPECT_EQ(empty.num_columns(), 2u);
  struct Case {
    uint64_t n, size;
    int64_t rows;
    int32_t first;
  };
  for (auto c : std::vector<Case>{{0, 4096, 4096, 0}, {2, 4096, 1808, 8192}, {3, 4096, 0, 0}, {1, 3000, 3000, 3000}}) {
    auto b = wait(r->read_chunk(c.n, c.size)).value();
    EXPECT_EQ(b.num_rows(), c.rows) << c.n;
    if (c.rows) EXPECT_EQ(col::as_primitive<col::Int32Type>(*b.column(0))->value(0), c.first);
  }
  auto proj = wait(r->read_rows(2499, 2501, std::vector<std::string>{"value"})).value();
  ASSERT_EQ(proj.num_columns(), 1u);
  EXPECT_EQ(proj.schema()->field(0).name(), "value");
  EXPECT_EQ(col::as_primitive<col::Int32Type>(*proj.column(0))->value(1), 2500);
  // Rows read come with the file's fields but not its schema metadata,
  // which stays with the reader's schema, read after read; an empty range
  // gives the whole file schema.
  EXPECT_EQ(empty.schema()->metadata().at("batch_size"), "4096");
  EXPECT_TRUE(proj.schema()->metadata().empty());
  for (int round = 0; round < 2; ++round) {
    auto whole = wait(r->read_rows(9998, 10000, std::nullopt)).value();
    ASSERT_EQ(whole.num_columns(), 2u);
    EXPECT_TRUE(whole.schema()->metadata().empty());
    EXPECT_EQ(wait(r->read_chunk(1, 4096)).value().schema()->metadata().size(), 0u);
    EXPECT_EQ(col::as_primitive<col::Int32Type>(*whole.column(0))->value(1), 9999);
  }
  EXPECT_FALSE(wait(r->read_rows(0, 1, std::vector<std::string>{"nope"})).has_value());

  // Into a store of another kind: rewritten 4096 rows at a time.
  auto other = memory_store("copy");
  ASSERT_TRUE(wait(store->copy_file("f.vexil", other)).has_value());
  auto c = wait(other->open_file("f.vexil")).value();
  ASSERT_EQ(wait(c->stored_batch_count()).value(), 3u);
  std::vector<int64_t> sizes;
  for (uint64_t n = 0; n < 3; ++n) sizes.push_back(wait(c->read_chunk(n, 4096)).value().num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 1808}));
  EXPECT_EQ(c->schema()->metadata().at("batch_size"), "4096");
  // Within one object store: the object itself.
  auto same = data_store(dir, "same", store.get());
  ASSERT_TRUE(wait(store->copy_file("f.vexil", same)).has_value());
  EXPECT_EQ(fs::file_size(dir.path() / "same" / "f.vexil"), fs::file_size(dir.path() / "idx" / "f.vexil"));
  // Into a store of the same kind over another object store: the rows reach
  // that store (an object copy would write them into this one).
  vexil_io::ObjectStore memory;
  memory.inner = pv::objectstore::InMemory::make();
  memory.scheme = "memory";
  auto elsewhere = vexil_format::index_store_new(std::move(memory), pv::objectstore::Path::parse("copies").value(),
                                                 vexil_core::cache::metadata_cache_new(1 << 20));
  ASSERT_TRUE(wait(store->copy_file("f.vexil", elsewhere)).has_value());
  auto copied = wait(elsewhere->open_file("f.vexil"));
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  EXPECT_EQ(copied.value()->row_count(), 10000u);
  EXPECT_EQ(copied.value()->schema()->metadata().at("batch_size"), "4096");
  EXPECT_FALSE(wait(store->open_file("missing.vexil")).has_value());
}

// A file name is one file of the index directory: a name that would climb
// out of it neither finds nor writes a file elsewhere.
TEST(DataFileStoreTest, FileNamesStayInTheIndexDirectory) {
  TempDir dir;
  auto store = data_store(dir, "idx");
  auto other = data_store(dir, "other", store.get());
  auto schema = ints(0, 1).schema();
  for (auto* s : {store.get(), other.get()}) {
    auto w = wait(s->create_file("f.vexil", schema)).value();
    ASSERT_TRUE(wait(w->append_batch(ints(0, 3))).has_value());
    ASSERT_TRUE(wait(w->close_with_metadata({})).has_value());
  }
  for (const std::string name : {"../other/f.vexil", "../idx/f.vexil", "..", "."}) {
    SCOPED_TRACE(name);
    auto opened = wait(store->open_file(name));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), vexil_core::ErrorKind::NotFound) << opened.error().display();
    EXPECT_FALSE(wait(store->copy_file(name, other)).has_value());
  }
  auto w = wait(store->create_file("../other/g.vexil", schema)).value();
  ASSERT_TRUE(wait(w->append_batch(ints(0, 5))).has_value());
  ASSERT_TRUE(wait(w->close_with_metadata({})).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "other" / "g.vexil"));
  EXPECT_TRUE(fs::exists(dir.path() / "idx" / "..%2Fother%2Fg.vexil"));
  EXPECT_EQ(wait(store->open_file("../other/g.vexil")).value()->row_count(), 5u);
}

// A range read of named columns gives the rows a read of whole rows gives,
// whichever road it takes: short runs are taken row by row, long ones
// decoded as a stream, over pages of a file cut small, with nulls.
TEST(DataFileStoreTest, RangeReadsOfNamedColumnsMatchWholeRows) {
  TempDir dir;
  auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                             pv::objectstore::Path::from_absolute_path(dir.path() / "idx").value(),
                                             vexil_core::cache::metadata_cache_new(1 << 20), 16 << 10);
  constexpr int64_t kRows = 20000;
  auto batch = [](int64_t start, int64_t n) {
    std::vector<std::optional<uint64_t>> ids;
    std::vector<std::optional<float>> scores;
    std::vector<std::optional<std::string>> texts;
    for (int64_t i = start; i < start + n; ++i) {
      ids.push_back(uint64_t(i) * 3);
      scores.push_back(i % 7 == 3 ? std::nullopt : std::optional<float>(float(i) / 4));
      texts.push_back(i % 5 == 1 ? std::nullopt : std::optional<std::string>("t" + std::to_string(i)));
    }
    auto schema = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), false),
                                     col::Field::make("score", col::DataType::float32(), true),
                                     col::Field::make("text", col::DataType::utf8(), true)});
    return col::RecordBatch::try_new(schema, {col::UInt64Array::from(ids), col::Float32Array::from(scores),
                                              col::StringArray::from(texts)})
        .value();
  };
  auto w = wait(store->create_file("f.vexil", batch(0, 1).schema())).value();
  for (int64_t s = 0; s < kRows; s += 5000) ASSERT_TRUE(wait(w->append_batch(batch(s, 5000))).has_value());
  // A large metadata map, as a posting-list file keeps.
  std::map<std::string, std::string> metadata;
  for (int i = 0; i < 2000; ++i) metadata["token" + std::to_string(i)] = std::to_string(i * 7919);
  ASSERT_TRUE(wait(w->close_with_metadata(metadata)).has_value());
  auto r = wait(store->open_file("f.vexil")).value();
  ASSERT_EQ(r->row_count(), uint64_t(kRows));
  ASSERT_EQ(r->schema()->metadata(), metadata);
  struct Case {
    uint64_t start, end;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {0, 1, {"_rowid", "score"}},          {2, 5, {"score", "_rowid"}},     {1000, 1003, {"text"}},
      {4990, 5010, {"_rowid", "text"}},     {19997, 20000, {"score"}},       {100, 4196, {"_rowid", "score"}},
      {100, 4197, {"_rowid", "score"}},     {3, 12003, {"text", "score"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto whole = wait(r->read_rows(c.start, c.end, std::nullopt));
    auto named = wait(r->read_rows(c.start, c.end, c.columns));
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    ASSERT_TRUE(named.has_value()) << named.error().display();
    ASSERT_EQ(named->num_rows(), int64_t(c.end - c.start));
    ASSERT_EQ(named->num_columns(), c.columns.size());
    for (size_t i = 0; i < c.columns.size(); ++i) {
      EXPECT_EQ(named->schema()->field(i).name(), c.columns[i]);
      auto want = whole->column_by_name(c.columns[i]);
      ASSERT_TRUE(want);
      EXPECT_TRUE(col::array_equal(*named->column(i), *want)) << c.columns[i];
    }
    // The rows come without the file's schema metadata on both roads (the
    // direct one for short runs, the stream for the others): no read copies
    // the large map, which stays with the reader's schema.
    EXPECT_TRUE(whole->schema()->metadata().empty());
    EXPECT_TRUE(named->schema()->metadata().empty());
  }
  // Rows past the end are refused as the range asked, short or long, of
  // named columns or whole rows; a column not in the file by its name.
  for (const auto& [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{19999, 20002}, {10000, 20001}}) {
    const std::string want = fmt::format("cannot read Range({}..{}) from file with 20000 rows", start, end);
    for (const auto& columns :
         {std::optional<std::vector<std::string>>{{"score"}}, std::optional<std::vector<std::string>>{}}) {
      auto past = wait(r->read_rows(start, end, columns));
      ASSERT_FALSE(past.has_value()) << start;
      EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::InvalidInput) << past.error().display();
      EXPECT_NE(past.error().display().find(want), std::string::npos) << past.error().display();
    }
  }
  auto missing = wait(r->read_rows(0, 3, std::vector<std::string>{"nope"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_NE(missing.error().display().find("Column nope does not exist"), std::string::npos)
      << missing.error().display();
}

// Reads of an index file write the reader's debug record of what they read
// (a range read, or a take of rows), once, whichever road reads the rows: a
// short range of plain columns is read straight from the pages and is still
// recorded as the range read it is.
TEST(DataFileStoreTest, ReadsWriteTheDebugRecordOfWhatTheyRead) {
  TempDir dir;
  auto store = data_store(dir, "idx");
  auto w = wait(store->create_file("f.vexil", ints(0, 1).schema())).value();
  ASSERT_TRUE(wait(w->append_batch(ints(0, 10))).has_value());
  ASSERT_TRUE(wait(w->close_with_metadata({})).has_value());
  const auto range = [](const char* rows, int fields) {
    return fmt::format(
        "Reading range {} with batch_size 4294967295 from file with 10 rows and 2 columns into schema with {} columns",
        rows, fields);
  };
  for (bool lookups : {false, true}) {
    SCOPED_TRACE(lookups ? "opened for lookups" : "opened for reads");
    auto r = wait(lookups ? store->open_file_for_lookups("f.vexil") : store->open_file("f.vexil")).value();
    struct Case {
      const char* what;
      std::function<void()> read;
      std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"a short range of one column",
         [&] { ASSERT_EQ(wait(r->read_rows(2, 5, std::vector<std::string>{"value"})).value().num_rows(), 3); },
         {range("2..5", 1)}},
        {"a short range of whole rows",
         [&] { ASSERT_EQ(wait(r->read_rows(2, 5, std::nullopt)).value().num_rows(), 3); },
         {range("2..5", 2)}},
        {"rows taken",
         [&] {
           auto rows = wait(r->take_rows({7, 1}, {"value"})).value();
           ASSERT_TRUE(rows.has_value());
           EXPECT_EQ(col::as_primitive<col::Int32Type>(*rows->column(0))->value(0), 7);
         },
         {"Taking 2 rows spread across range 7..1 with batch_size 4294967295 from columns [0, 1]"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
      c.read();
      std::vector<std::string> records;
      for (const auto& e : capture->find("vexil_file::v2::reader", pv::tracing::Level::debug))
        if (e.message.starts_with("Taking") || e.message.starts_with("Reading")) records.push_back(e.message);
      EXPECT_EQ(records, c.records);
    }
  }
}

// While debug tracing is on, the short range reads and the takes of a local
// file read through requests of the file's queue, which tells each one;
// the rows are those of the untraced reads.
TEST(DataFileStoreTest, TracedReadsAndTakesGoThroughTheFileQueue) {
  TempDir dir;
  auto store = data_store(dir, "idx");
  auto w = wait(store->create_file("f.vexil", ints(0, 1).schema())).value();
  ASSERT_TRUE(wait(w->append_batch(ints(0, 10))).has_value());
  ASSERT_TRUE(wait(w->close_with_metadata({})).has_value());
  for (bool lookups : {false, true}) {
    SCOPED_TRACE(lookups ? "opened for lookups" : "opened for reads");
    auto r = wait(lookups ? store->open_file_for_lookups("f.vexil") : store->open_file("f.vexil")).value();
    const std::vector<std::string> value{"value"};
    struct Case {
      const char* what;
      std::function<RecordBatch()> read;
    };
    const std::vector<Case> cases = {
        {"a short range of one column", [&] { return wait(r->read_rows(2, 5, value)).value(); }},
        {"rows taken",
         [&] {
           return wait(r->take_rows({7, 1}, value)).value().value();
         }},
        {"rows taken at once or else read",
         [&] {
           if (auto now = r->take_rows_at_once({7, 1}, value)) return now->value().value();
           return wait(r->take_rows({7, 1}, value)).value().value();
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const RecordBatch untraced = c.read();
      pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
      const RecordBatch traced = c.read();
      ASSERT_EQ(traced.num_rows(), untraced.num_rows());
      EXPECT_TRUE(col::array_equal(*traced.column(0), *untraced.column(0)));
      size_t queued = 0;
      for (const auto& e : capture->find("vexil_io::scheduler", pv::tracing::Level::trace))
        if (e.message.starts_with("Inserting I/O request for ")) ++queued;
      EXPECT_GT(queued, 0u);
    }
  }
}

// Every open reads the file's metadata from the file itself: a file written
// again at the same path, even to the same size, is read as it now is.
TEST(DataFileStoreTest, ReopenedFilesAreReadWithTheirOwnMetadata) {
  TempDir dir;
  auto store = data_store(dir, "idx");
  auto write = [&](const RecordBatch& b) {
    auto w = wait(store->create_file("f.vexil", b.schema())).value();
    ASSERT_TRUE(wait(w->append_batch(b)).has_value());
    ASSERT_TRUE(wait(w->close()).has_value());
  };
  auto floats = [](int64_t n) {
    std::vector<float> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(float(i) + 0.5f);
    return pair_batch(col::Float32Array::from_values(v), addresses(size_t(n)));
  };
  write(ints(100, 10));
  const auto first_size = fs::file_size(dir.path() / "idx" / "f.vexil");
  for (int round = 0; round < 2; ++round) {
    auto r = wait(store->open_file("f.vexil")).value();
    EXPECT_EQ(r->row_count(), 10u);
    EXPECT_EQ(wait(r->read_rows(0, 10, std::nullopt)).value().num_rows(), 10);
  }
  // Ten floats in place of ten integers: a file of the same size.
  write(floats(10));
  ASSERT_EQ(fs::file_size(dir.path() / "idx" / "f.vexil"), first_size);
  for (bool lookups : {false, true}) {
    SCOPED_TRACE(lookups);
    auto r = wait(lookups ? store->open_file_for_lookups("f.vexil") : store->open_file("f.vexil")).value();
    EXPECT_EQ(r->schema()->field(0).type(), col::DataType::float32());
    auto b = wait(r->read_rows(0, 10, std::nullopt)).value();
    EXPECT_TRUE(col::array_equal(*b.column(0), *floats(10).column(0)));
  }
  write(ints(100, 2000));
  auto r = wait(store->open_file("f.vexil")).value();
  ASSERT_EQ(r->row_count(), 2000u);
  auto b = wait(r->read_rows(1990, 2000, std::nullopt)).value();
  ASSERT_EQ(b.num_rows(), 10);
  EXPECT_EQ(col::as_primitive<col::Int32Type>(*b.column(0))->value(9), 2099);
}

// A store for many open files gives each writer a small cache: its pages are
// cut while rows arrive instead of all at close, and the rows read back the
// same.
TEST(DataFileStoreTest, SmallWriterCachesCutPagesEarly) {
  TempDir dir;
  auto pages_of_first_column = [&](const std::string& sub) -> size_t {
    auto os = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
    auto sstore = vexil_io::scheduler::scheduler_store(os);
    auto sched = vexil_io::scheduler::scan_scheduler_new(sstore, 1 << 20);
    auto path = pv::objectstore::Path::from_absolute_path(dir.path() / sub / "f.vexil").value();
    auto file = wait(vexil_io::scheduler::scan_scheduler_open_file(sched, path)).value();
    auto meta = wait(vexil_file::v2::reader::load_file_metadata(file)).value();
    return meta.column_infos.at(0)->page_infos.size();
  };
  auto write = [&](std::shared_ptr<const vexil_format::VexilIndexStore> store) {
    auto w = wait(store->create_file("f.vexil", ints(0, 1).schema())).value();
    for (int64_t s = 0; s < 100000; s += 10000) ASSERT_TRUE(wait(w->append_batch(ints(s, 10000))).has_value());
    ASSERT_TRUE(wait(w->close()).has_value());
    auto r = wait(store->open_file("f.vexil")).value();
    ASSERT_EQ(r->row_count(), 100000u);
    auto b = wait(r->read_rows(54321, 54323, std::nullopt)).value();
    ASSERT_EQ(b.num_rows(), 2);
    EXPECT_EQ(col::as_primitive<col::Int32Type>(*b.column(0))->value(1), 54322);
  };
  write(data_store(dir, "default"));
  write(vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                      pv::objectstore::Path::from_absolute_path(dir.path() / "small").value(),
                                      vexil_core::cache::metadata_cache_new(1 << 20), 64 << 10));
  EXPECT_EQ(pages_of_first_column("default"), 1u);
  EXPECT_GE(pages_of_first_column("small"), 8u);
}

// Index files written before the second format are first-format files that
// carry their own schema; the store opens them with the first-format reader.
TEST(DataFileStoreTest, LegacyFirstFormatFilesOpenThroughTheFallback) {
  TempDir dir;
  auto store = data_store(dir, "idx");
  auto arrow = col::Schema::make(ints(0, 1).schema()->fields(), {{"batch_size", "4096"}});
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*arrow).value();
  auto write_legacy = [&](const std::string& name, std::vector<int64_t> batch_rows) {
    auto path = store->index_dir().child(name);
    auto w = wait(vexil_file::writer::FileWriter::try_new(*store->object_store(), path, engine, {},
                                                          vexil_table::format::first_format_schema_manifest()))
                 .value();
    int64_t start = 0;
    for (int64_t n : batch_rows) {
      ASSERT_TRUE(wait(w->write({ints(start, n)})).has_value());
      start += n;
    }
    ASSERT_TRUE(wait(w->finish()).has_value());
  };
  write_legacy("legacy.idx", {3, 5});
  auto r = wait(store->open_file("legacy.idx"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value()->row_count(), 8u);
  EXPECT_EQ(wait(r.value()->stored_batch_count()).value(), 2u);
  EXPECT_EQ(r.value()->schema()->metadata().at("batch_size"), "4096");
  // A chunk is a stored batch, whatever size is asked; a batch past the
  // last one is refused by the reader.
  struct Case {
    uint64_t n, size;
    int64_t rows;
    int32_t first;
  };
  for (auto c : std::vector<Case>{{0, 4096, 3, 0}, {1, 2, 5, 3}}) {
    auto b = wait(r.value()->read_chunk(c.n, c.size));
    ASSERT_TRUE(b.has_value()) << c.n << ": " << b.error().display();
    EXPECT_EQ(b->num_rows(), c.rows) << c.n;
    EXPECT_EQ(col::as_primitive<col::Int32Type>(*b->column(0))->value(0), c.first) << c.n;
  }
  for (uint64_t n : {uint64_t(2), uint64_t(1) << 40}) {
    auto past = wait(r.value()->read_chunk(n, 4096));
    ASSERT_FALSE(past.has_value()) << n;
    EXPECT_NE(past.error().display().find("No page info found for field"), std::string::npos) << past.error().display();
  }
  auto rows = wait(r.value()->read_rows(2, 5, std::vector<std::string>{"value"}));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->num_columns(), 1u);
  ASSERT_EQ(rows->num_rows(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(col::as_primitive<col::Int32Type>(*rows->column(0))->value(i), 2 + i);
  EXPECT_EQ(wait(r.value()->read_rows(0, 8, std::nullopt)).value().num_columns(), 2u);
  EXPECT_FALSE(wait(r.value()->read_rows(0, 1, std::vector<std::string>{"nope"})).has_value());

  // A copy into another kind of store rewrites the rows.
  auto other = memory_store("copy");
  ASSERT_TRUE(wait(store->copy_file("legacy.idx", other)).has_value());
  EXPECT_EQ(wait(other->open_file("legacy.idx")).value()->row_count(), 8u);

  // A file of neither format keeps the second-format reader's error.
  {
    std::ofstream junk(dir.path() / "idx" / "junk.idx", std::ios::binary);
    junk << std::string(100, 'x');
  }
  auto bad = wait(store->open_file("junk.idx"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().kind(), vexil_core::ErrorKind::VersionConflict);
}

// A B-tree written in the first format by an earlier remap that dropped
// rows: its pages are stored batches shorter than the batch size, and the
// lookup still names each by its number. Page n is stored batch n, so every
// road finds the rows of its page, never those at n times the batch size.
TEST(DataFileStoreTest, LegacyBTreePagesAreTheirStoredBatches) {
  TempDir dir;
  auto store = data_store(dir, "bt");
  auto write_legacy = [&](const std::string& name, const std::vector<RecordBatch>& batches) {
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*batches.front().schema()).value();
    auto w = wait(vexil_file::writer::FileWriter::try_new(*store->object_store(), store->index_dir().child(name),
                                                          engine, {}, vexil_table::format::first_format_schema_manifest()))
                 .value();
    for (const auto& b : batches) ASSERT_TRUE(wait(w->write({b})).has_value());
    ASSERT_TRUE(wait(w->finish()).has_value());
  };
  auto page_schema = flat::flat_index_metadata_new(DataType::int32())->page_schema();
  auto page = [&](std::vector<int32_t> values, uint64_t first_id) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < values.size(); ++i) ids.push_back(first_id + i);
    return RecordBatch::try_new(page_schema, {col::Int32Array::from_values(std::move(values)),
                                              col::UInt64Array::from_values(std::move(ids))})
        .value();
  };
  // Pages of 4 rows once; a 4, a 6 and an 8 were deleted since.
  write_legacy("page_data.vexil", {page({1, 2, 3}, 0), page({5, 6}, 3), page({7, 8, 9, 10}, 5)});
  auto lookup_schema = col::Schema::make({col::Field::make("min", DataType::int32(), true),
                                          col::Field::make("max", DataType::int32(), true),
                                          col::Field::make("null_count", DataType::uint32(), false),
                                          col::Field::make("page_idx", DataType::uint32(), false)},
                                         {{"batch_size", "4"}});
  write_legacy("page_lookup.vexil",
               {RecordBatch::try_new(lookup_schema, {col::Int32Array::from_values({1, 5, 7}),
                                                     col::Int32Array::from_values({4, 6, 10}),
                                                     col::UInt32Array::from_values({0, 0, 0}),
                                                     col::UInt32Array::from_values({0, 1, 2})})
                    .value()});
  auto index = wait(btree::load_btree_index(store));
  ASSERT_TRUE(index.has_value()) << index.error().display();
  auto i32 = [](int32_t v) { return ScalarValue::int32(v); };
  struct Case {
    ScalarQueryRef query;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {SargableQuery::equals_value(i32(7)), {5}},
      {SargableQuery::equals_value(i32(5)), {3}},
      {SargableQuery::is_in({i32(2), i32(9), i32(4)}), {1, 7}},
      {SargableQuery::range(Included{i32(5)}, Unbounded{}), {3, 4, 5, 6, 7, 8}},
      {SargableQuery::range(Excluded{i32(1)}, Excluded{i32(6)}), {1, 2, 3}},
      {SargableQuery::range(Unbounded{}, Included{i32(10)}), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    auto found = wait(index.value()->search(c.query));
    ASSERT_TRUE(found.has_value()) << c.query->debug() << ": " << found.error().display();
    EXPECT_EQ(row_ids(found.value()), c.want) << c.query->debug();
    auto listed = wait(index.value()->search_addresses(c.query));
    ASSERT_TRUE(listed.has_value()) << c.query->debug() << ": " << listed.error().display();
    if (listed.value()) EXPECT_EQ(*listed.value(), c.want) << c.query->debug();
    const uint32_t fragments[] = {0};
    auto counted = wait(index.value()->count_rows(c.query, {fragments, nullptr, true}));
    ASSERT_TRUE(counted.has_value()) << c.query->debug() << ": " << counted.error().display();
    if (counted.value()) EXPECT_EQ(*counted.value(), c.want.size()) << c.query->debug();
  }
  EXPECT_EQ(wait(index.value()->included_fragments()).value(), Roaring::bitmapOf(1, 0));
  // The stored rows read back page by page: an update keeps all nine.
  auto updated = data_store(dir, "bt2");
  auto st = wait(index.value()->update(pv::query::empty_stream(pair_schema(DataType::int32())), updated));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  auto reloaded = wait(btree::load_btree_index(updated)).value();
  EXPECT_EQ(row_ids(wait(reloaded->search(SargableQuery::range(Unbounded{}, Included{i32(10)}))).value()),
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DataFileStoreTest, IndexesTrainAndSearchThroughDataFiles) {
  TempDir dir;
  std::vector<std::optional<int64_t>> v;
  for (int64_t i = 0; i < 9000; ++i) v.push_back(i % 13 == 0 ? std::nullopt : std::optional<int64_t>(i % 500));
  auto b = pair_batch(col::Int64Array::from(v), addresses(v.size()));
  auto bt = data_store(dir, "bt");
  ASSERT_TRUE(wait(btree::train_btree_index(batches_training_feed(b.schema(), {b}),
                                            flat::flat_index_metadata_new(DataType::int64()), bt, 4096))
                  .has_value());
  auto bm = data_store(dir, "bm");
  ASSERT_TRUE(wait(bitmap::build_bitmap_index(batches_training_feed(b.schema(), {b}), bm)).has_value());
  ScalarIndexRef indexes[] = {wait(btree::load_btree_index(data_store(dir, "bt"))).value(),
                              wait(bitmap::load_bitmap_index(data_store(dir, "bm"))).value()};
  auto range = SargableQuery::range(Included{ScalarValue::int64(100)}, Excluded{ScalarValue::int64(103)});
  std::vector<uint64_t> want_range, want_null;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i]) want_null.push_back(i);
    if (v[i] && *v[i] >= 100 && *v[i] < 103) want_range.push_back(i);
  }
  for (const auto& index : indexes) {
    EXPECT_EQ(row_ids(wait(index->search(range)).value()), want_range) << index->debug();
    EXPECT_EQ(row_ids(wait(index->search(SargableQuery::is_null())).value()), want_null) << index->debug();
  }
}

}  // namespace
}  // namespace vexil_index::scalar

namespace vexil_index::scalar {
namespace {

using namespace scalar::testing;

// Rewrites an index file in place as a 2.1 file holding the same rows and
// schema metadata.
void rewrite_as_2_1(const vexil_format::VexilIndexStore& store, const std::string& name) {
  auto r = wait(store.open_file(name)).value();
  auto rows = wait(r->read_rows(0, r->row_count(), std::nullopt)).value();
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*r->schema()).value();
  auto ow =
      wait(vexil_io::object_store::object_store_create(*store.object_store(), store.index_dir().child(name))).value();
  vexil_file::v2::writer::FileWriterOptions options;
  options.file_version = vexil_file::v2::reader::VexilFileVersion::V2_1;
  auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(ow), std::move(engine), options).value();
  ASSERT_TRUE(wait(w->write_batch(rows)).has_value());
  ASSERT_TRUE(wait(w->finish()).has_value());
}

// Index files of the 2.1 layout have no direct road for takes: their rows
// are found by range reads, with the answers 2.0 files give.
TEST(DataFileStoreTest, FilesOfTheNewerLayoutAnswerTakesByRangeReads) {
  TempDir dir;
  std::vector<int64_t> v;
  for (int64_t i = 0; i < 9000; ++i) v.push_back((i * 37) % 500);
  auto b = pair_batch(col::Int64Array::from_values(v), addresses(v.size()));
  for (const std::string sub : {"v20", "v21"}) {
    ASSERT_TRUE(
        wait(btree::train_btree_index(batches_training_feed(b.schema(), {b}),
                                      flat::flat_index_metadata_new(DataType::int64()), data_store(dir, sub), 1024))
            .has_value());
  }
  auto v21 = data_store(dir, "v21");
  for (const char* name : {"page_data.vexil", "page_lookup.vexil"}) rewrite_as_2_1(*v21, name);

  // The reader's own answer: no direct road, so the caller reads ranges.
  for (bool lookups : {false, true}) {
    SCOPED_TRACE(lookups ? "opened for lookups" : "opened");
    auto r = wait(lookups ? v21->open_file_for_lookups("page_data.vexil") : v21->open_file("page_data.vexil"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::vector<std::string> ids(1, "row_ids");
    auto taken = wait(r.value()->take_rows({3, 1, 2}, ids));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_FALSE(taken->has_value());
    if (auto now = r.value()->take_rows_at_once({3, 1, 2}, ids)) {
      ASSERT_TRUE(now->has_value()) << now->error().display();
      EXPECT_FALSE(now->value().has_value());
    }
    auto rows = wait(r.value()->read_rows(1, 4, ids));
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_EQ(rows->num_rows(), 3);
    // Range reads of named columns come without the file's schema
    // metadata, as in 2.0 files; the reader's schema keeps it.
    auto lookup =
        wait(lookups ? v21->open_file_for_lookups("page_lookup.vexil") : v21->open_file("page_lookup.vexil")).value();
    ASSERT_TRUE(lookup->schema()->metadata().count("batch_size"));
    auto keys = wait(lookup->read_rows(0, 1, std::vector<std::string>{lookup->schema()->field(0).name()}));
    ASSERT_TRUE(keys.has_value()) << keys.error().display();
    EXPECT_TRUE(keys->schema()->metadata().empty());
  }

  // Searches through the index find the rows a 2.0 index finds.
  auto index20 = wait(btree::load_btree_index(data_store(dir, "v20"))).value();
  auto index21 = wait(btree::load_btree_index(data_store(dir, "v21"))).value();
  const ScalarQueryRef queries[] = {
      SargableQuery::equals_value(ScalarValue::int64(37)),
      SargableQuery::range(Included{ScalarValue::int64(100)}, Excluded{ScalarValue::int64(103)}),
      SargableQuery::is_in({ScalarValue::int64(0), ScalarValue::int64(499), ScalarValue::int64(1000)}),
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q->debug());
    std::vector<uint64_t> want;
    auto found20 = wait(index20->search(q));
    ASSERT_TRUE(found20.has_value()) << found20.error().display();
    want = row_ids(found20.value());
    EXPECT_FALSE(want.empty());
    auto found21 = wait(index21->search(q));
    ASSERT_TRUE(found21.has_value()) << found21.error().display();
    EXPECT_EQ(row_ids(found21.value()), want);
  }
}

}  // namespace
}  // namespace vexil_index::scalar
