// Writing record-batch streams into data files and new fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>

#include "pv/columnar/array.h"
#include "pv/runtime/sync.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/write/fragments.h"

namespace vexil::dataset::write {
namespace {

namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
namespace col = pv::columnar;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

class WriteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(fs::temp_directory_path()) / ("vexil-write-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
    base_ = base;
    arrow_ = col::Schema::make(
        {col::Field::make("id", col::DataType::int64()), col::Field::make("text", col::DataType::utf8())});
    schema_ = vd::schema::schema_from_arrow_schema(*arrow_).value();
    vd::schema::schema_set_field_ids(schema_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  col::RecordBatch batch(int64_t from, int64_t rows) const {
    std::vector<int64_t> ids;
    std::vector<std::optional<std::string>> texts;
    for (int64_t i = 0; i < rows; ++i) {
      ids.push_back(from + i);
      texts.push_back("row " + std::to_string(from + i));
    }
    return col::RecordBatch::try_new(arrow_, {col::Int64Array::from_values(ids), col::StringArray::from(texts)})
        .value();
  }

  blob::BatchResultStreamPtr stream(std::vector<int64_t> sizes) const {
    std::vector<Result<col::RecordBatch>> items;
    int64_t from = 0;
    for (int64_t n : sizes) {
      items.push_back(batch(from, n));
      from += n;
    }
    return blob::from_items(arrow_, std::move(items));
  }

  Result<FragmentWriteResult> write(blob::BatchResultStreamPtr s, DatasetWriteParams p,
                                    std::shared_ptr<const vexil_table::format::Manifest> dataset = nullptr) {
    return block_on(write_fragments_internal(dataset, store_, base_, vd::schema::schema_try_copy(schema_), std::move(s),
                                             std::move(p)));
  }

  static std::vector<uint64_t> rows_of(const std::vector<Fragment>& fragments) {
    std::vector<uint64_t> out;
    for (const auto& f : fragments) {
      EXPECT_EQ(f.id, 0u);
      EXPECT_EQ(f.files.size(), 1u);
      out.push_back(f.physical_rows.value_or(0));
    }
    return out;
  }

  size_t files_in(const fs::path& d) const {
    if (!fs::exists(d)) return 0;
    return size_t(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  // The first `id` value of a written fragment, read back through the
  // fragment reader.
  int64_t first_id(const Fragment& f, const Schema& written) {
    auto m = std::make_shared<vexil_table::format::Manifest>();
    m->schema = vd::schema::schema_try_copy(written);
    m->writer_version = vexil_table::format::current_writer_version();
    auto ds = std::make_shared<fragment::FragmentDataset>();
    ds->object_store = store_;
    ds->base = base_;
    ds->manifest = m;
    ds->metadata_cache = vexil_core::cache::metadata_cache_new(16);
    fragment::FileFragment frag(ds, f);
    auto reader = block_on(frag.open(vd::schema::schema_try_copy(written), {}));
    EXPECT_TRUE(reader.has_value()) << reader.error().display();
    auto b = block_on(reader.value().read_range_as_batch(0, 1));
    EXPECT_TRUE(b.has_value()) << b.error().display();
    return dynamic_cast<const col::Int64Array&>(*b->column_by_name("id")).value(0);
  }

  fs::path dir_;
  vexil_io::ObjectStorePtr store_;
  pv::objectstore::Path base_;
  col::SchemaRef arrow_;
  Schema schema_;
};

TEST_F(WriteFixture, FilesAreCutByRowsAndBytes) {
  struct Case {
    const char* name;
    std::vector<int64_t> batches;
    uint64_t file_rows;
    uint64_t file_bytes;
    std::optional<VexilFileVersion> version;
    uint64_t group_rows;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"one batch over three files", {2500}, 1000, 96636764160ull, std::nullopt, 1024, {1000, 1000, 500}},
      {"batches of 600", {600, 600, 600, 600, 100}, 1000, 96636764160ull, std::nullopt, 1024, {1000, 1000, 500}},
      // Every group crosses the byte limit and closes its file early.
      {"byte limit", {2500}, 1000, 1, VexilFileVersion::Legacy, 300, {300, 300, 300, 300, 300, 300, 300, 300, 100}},
      {"empty batches open nothing", {0, 0, 3, 0}, 1000, 96636764160ull, std::nullopt, 1024, {3}},
      {"only empty batches", {0, 0}, 1000, 96636764160ull, std::nullopt, 1024, {}},
      // The full file is closed; the empty batch after it opens no other.
      {"an empty batch after a full file", {1000, 0}, 1000, 96636764160ull, std::nullopt, 1024, {1000}},
      {"legacy, only empty batches", {0, 0}, 1000, 96636764160ull, VexilFileVersion::Legacy, 1024, {}},
      {"legacy groups", {5000}, 3000, 96636764160ull, VexilFileVersion::Legacy, 1024, {3072, 1928}},
      {"legacy group above the file limit",
       {5000},
       2000,
       96636764160ull,
       VexilFileVersion::Legacy,
       4096,
       {2000, 2000, 1000}},
      {"nothing", {}, 1000, 96636764160ull, std::nullopt, 1024, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    DatasetWriteParams p;
    p.max_file_rows = c.file_rows;
    p.max_file_bytes = c.file_bytes;
    p.max_group_rows = c.group_rows;
    p.storage_version = c.version;
    auto r = write(stream(c.batches), p);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->blob);
    EXPECT_EQ(rows_of(r->main.fragments), c.expected);
    EXPECT_EQ(files_in(dir_ / "data"), c.expected.size());
    if (!c.expected.empty()) {
      const auto& file = r->main.fragments[0].files[0];
      EXPECT_EQ(file.path.size(), 36u + 6u);
      EXPECT_TRUE(file.path.ends_with(".vexil"));
      const bool legacy = c.version == VexilFileVersion::Legacy;
      EXPECT_EQ(file.file_major_version, legacy ? 0u : 2u);
      EXPECT_EQ(file.file_minor_version, legacy ? 2u : 0u);
    }
    if (c.expected.size() > 1) EXPECT_EQ(first_id(r->main.fragments[1], *r->main.schema), int64_t(c.expected[0]));
  }
}

TEST_F(WriteFixture, BadLimitsWriteNothing) {
  struct Case {
    uint64_t file_rows, group_rows;
  };
  for (const Case& c : {Case{0, 1024}, Case{1000, 0}, Case{uint64_t(1) << 32, 1024}}) {
    DatasetWriteParams p;
    p.max_file_rows = c.file_rows;
    p.max_group_rows = c.group_rows;
    auto r = write(stream({10}), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(files_in(dir_ / "data"), 0u);
  }
}

class CountingProgress final : public progress::FragmentWriteProgress {
 public:
  std::string debug() const override { return "CountingProgress"; }
  Task<Status> begin(const Fragment& f) override {
    ++begun;
    EXPECT_TRUE(f.files.empty());
    if (fail_begin_at && begun == *fail_begin_at) co_return pv::Err(vexil_core::Error::internal("stop"));
    co_return Status{};
  }
  Task<Status> complete(const Fragment& f) override {
    ++completed;
    EXPECT_TRUE(f.files.empty());
    co_return Status{};
  }
  int begun = 0;
  int completed = 0;
  std::optional<int> fail_begin_at;
};

TEST_F(WriteFixture, ProgressIsReportedPerFile) {
  auto progress = std::make_shared<CountingProgress>();
  DatasetWriteParams p;
  p.max_file_rows = 1000;
  p.progress = progress;
  auto r = write(stream({2500}), p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(progress->begun, 3);
  // The last file is not reported complete.
  EXPECT_EQ(progress->completed, 2);

  auto failing = std::make_shared<CountingProgress>();
  failing->fail_begin_at = 2;
  p.progress = failing;
  auto stopped = write(stream({2500}), p);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(failing->begun, 2);
}

TEST_F(WriteFixture, StreamErrorsAndUnknownColumnsEndTheWrite) {
  std::vector<Result<col::RecordBatch>> items;
  items.push_back(batch(0, 5));
  items.push_back(pv::Err(vexil_core::Error::io(vexil_core::error::box_text("source broke"))));
  auto r = write(blob::from_items(arrow_, std::move(items)), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("source broke"), std::string::npos);

  auto extra = col::Schema::make(
      {col::Field::make("id", col::DataType::int64()), col::Field::make("other", col::DataType::int32())});
  auto bad = write(blob::from_items(extra, std::vector<Result<col::RecordBatch>>{}), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Schema);
  EXPECT_NE(bad.error().display().find("Field other not found"), std::string::npos) << bad.error().display();

  // A column of another kind of type than the schema's is refused before
  // anything is written, not written under the schema's type.
  auto retyped = col::Schema::make(
      {col::Field::make("id", col::DataType::utf8()), col::Field::make("text", col::DataType::utf8())});
  std::vector<Result<col::RecordBatch>> texts;
  texts.push_back(
      col::RecordBatch::try_new(retyped, {col::StringArray::from({"7"}), col::StringArray::from({"x"})}).value());
  auto mistyped = write(blob::from_items(retyped, std::move(texts)), {});
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().kind(), ErrorKind::Schema) << mistyped.error().display();
  EXPECT_NE(mistyped.error().display().find("Attempt to project incompatible fields"), std::string::npos)
      << mistyped.error().display();
  EXPECT_EQ(files_in(dir_ / "data"), 0u);
}

TEST_F(WriteFixture, AppendsTakeTheDatasetSchemaAndVersion) {
  auto m = std::make_shared<vexil_table::format::Manifest>();
  m->schema = vd::schema::schema_try_copy(schema_);
  m->data_storage_format = vexil_table::format::data_storage_format_new(VexilFileVersion::Legacy);
  DatasetWriteParams p;
  p.mode = WriteMode::Append;
  p.storage_version = VexilFileVersion::V2_0;
  // The columns come in another order than the dataset's.
  auto swapped = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("id", col::DataType::int64())});
  Schema incoming = vd::schema::schema_from_arrow_schema(*swapped).value();
  auto b =
      col::RecordBatch::try_new(swapped, {col::StringArray::from({"x"}), col::Int64Array::from_values({7})}).value();
  std::vector<Result<col::RecordBatch>> one;
  one.push_back(b);
  auto r = block_on(
      write_fragments_internal(m, store_, base_, std::move(incoming), blob::from_items(swapped, std::move(one)), p));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->main.fragments.size(), 1u);
  // The dataset's file version wins over the request on append.
  EXPECT_EQ(r->main.fragments[0].files[0].file_major_version, 0u);
  ASSERT_EQ(r->main.schema->fields.size(), 2u);
  EXPECT_EQ(r->main.schema->fields[0].name, "text");
  EXPECT_EQ(r->main.schema->fields[0].id, 1);
  EXPECT_EQ(r->main.schema->fields[1].id, 0);

  // A caller handing the dataset's own schema (in the dataset's order) with
  // these rows gets the same files: they are declared as the rows come.
  std::vector<Result<col::RecordBatch>> again;
  again.push_back(b);
  auto as_dataset = block_on(write_fragments_internal(m, store_, base_, vd::schema::schema_try_copy(schema_),
                                                      blob::from_items(swapped, std::move(again)), p));
  ASSERT_TRUE(as_dataset.has_value()) << as_dataset.error().display();
  ASSERT_EQ(as_dataset->main.schema->fields.size(), 2u);
  EXPECT_EQ(as_dataset->main.schema->fields[0].name, "text");
  EXPECT_EQ(as_dataset->main.schema->fields[0].id, 1);
  EXPECT_EQ(as_dataset->main.schema->fields[1].id, 0);

  // Overwrite honours the request.
  p.mode = WriteMode::Overwrite;
  auto over = write(stream({3}), p, m);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->main.fragments[0].files[0].file_major_version, 2u);

  // A stored version that does not parse fails even when one is requested.
  auto broken = std::make_shared<vexil_table::format::Manifest>(*m);
  broken->data_storage_format.version = "9.9";
  auto refused = write(stream({3}), p, broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Unknown Vexil storage version: 9.9"), std::string::npos);
}

// A first-format dataset keeps a dictionary column's values in its schema;
// the keys of appended rows index into them. Rows whose dictionary differs
// would read back as other values: an append must bring the same one.
TEST_F(WriteFixture, AppendsCompareDictionaries) {
  auto arrow = col::Schema::make(
      {col::Field::make("tag", col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8()))});
  auto with_values = [&](std::vector<std::optional<std::string>> values) {
    Schema s = vd::schema::schema_from_arrow_schema(*arrow).value();
    vd::schema::schema_set_field_ids(s);
    vd::field::field_set_dictionary_values(s.fields[0], col::StringArray::from(values));
    return s;
  };
  auto m = std::make_shared<vexil_table::format::Manifest>();
  m->schema = with_values({"red", "green"});
  m->data_storage_format = vexil_table::format::data_storage_format_new(VexilFileVersion::Legacy);
  DatasetWriteParams p;
  p.mode = WriteMode::Append;

  auto r = block_on(write_fragments_internal(m, store_, base_, with_values({"red", "blue"}),
                                             blob::from_items(arrow, std::vector<Result<col::RecordBatch>>{}), p));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::SchemaMismatch) << r.error().display();
  EXPECT_NE(r.error().display().find("dictionary for `tag` did not match expected dictionary"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(files_in(dir_ / "data"), 0u);

  // The dataset's own dictionary passes.
  auto same = block_on(write_fragments_internal(m, store_, base_, with_values({"red", "green"}),
                                                blob::from_items(arrow, std::vector<Result<col::RecordBatch>>{}), p));
  EXPECT_TRUE(same.has_value()) << same.error().display();
}

TEST_F(WriteFixture, BlobColumnsGoToTheSideDataset) {
  schema_.fields[1].storage_class = vd::StorageClass::Blob;
  auto refused = write(stream({10}), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().display().find("The blob storage class requires move stable row ids"), std::string::npos);
  EXPECT_EQ(files_in(dir_ / "data"), 0u);

  DatasetWriteParams p;
  p.move_stable_row_ids = true;
  p.max_file_rows = 4;
  auto r = write(stream({3, 7}), p);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->blob);
  EXPECT_EQ(rows_of(r->main.fragments), (std::vector<uint64_t>{4, 4, 2}));
  EXPECT_EQ(rows_of(r->blob->fragments), (std::vector<uint64_t>{4, 4, 2}));
  ASSERT_EQ(r->main.schema->fields.size(), 1u);
  EXPECT_EQ(r->main.schema->fields[0].name, "id");
  EXPECT_EQ(r->blob->schema->fields[0].name, "text");
  EXPECT_EQ(files_in(dir_ / "data"), 3u);
  EXPECT_EQ(files_in(dir_ / "_blobs" / "data"), 3u);
  EXPECT_EQ(r->blob->fragments[0].files[0].fields, (std::vector<int32_t>{1}));

  // In the first format the blob side writes groups of 1024 rows whatever
  // the file limit, so its one group holds every row; the main side's
  // groups are cut to the file limit.
  fs::remove_all(dir_ / "data");
  fs::remove_all(dir_ / "_blobs");
  p.storage_version = VexilFileVersion::Legacy;
  auto legacy = write(stream({3, 7}), p);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().display();
  ASSERT_TRUE(legacy->blob);
  EXPECT_EQ(rows_of(legacy->main.fragments), (std::vector<uint64_t>{4, 4, 2}));
  EXPECT_EQ(rows_of(legacy->blob->fragments), (std::vector<uint64_t>{10}));

  // The main side failing at its first file neither stops nor stalls the
  // blob side, which reads the whole input; the main side's error is the
  // write's.
  fs::remove_all(dir_ / "data");
  fs::remove_all(dir_ / "_blobs");
  auto failing = std::make_shared<CountingProgress>();
  failing->fail_begin_at = 1;
  p.storage_version = VexilFileVersion::V2_0;
  p.max_file_rows = 2;
  p.progress = failing;
  auto stopped = write(stream({3, 3, 3, 3, 3, 3, 3, 3}), p);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Internal);
  EXPECT_NE(stopped.error().display().find("stop"), std::string::npos) << stopped.error().display();
  EXPECT_EQ(files_in(dir_ / "_blobs" / "data"), 12u);
}

// Batches of one row each, counted as they are pulled; from `hold_at` on
// the next pull waits once for `release`. Its end is reported through
// `gone`.
class HeldStream final : public blob::BatchResultStream {
 public:
  struct Shared {
    std::atomic<int> pulled{0};
    pv::runtime::Notify release;
    std::promise<void> gone;
  };
  HeldStream(col::SchemaRef schema, std::function<col::RecordBatch(int64_t)> make, int total, int hold_at,
             std::shared_ptr<Shared> shared)
      : schema_(std::move(schema)),
        make_(std::move(make)),
        total_(total),
        hold_at_(hold_at),
        shared_(std::move(shared)) {}
  ~HeldStream() override { shared_->gone.set_value(); }
  col::SchemaRef schema() const override { return schema_; }
  Task<std::optional<Result<col::RecordBatch>>> next() override {
    if (next_ == total_) co_return std::nullopt;
    if (next_ == hold_at_) co_await shared_->release.notified();
    ++shared_->pulled;
    co_return std::optional<Result<col::RecordBatch>>(make_(next_++));
  }

 private:
  col::SchemaRef schema_;
  std::function<col::RecordBatch(int64_t)> make_;
  int total_;
  int hold_at_;
  int next_ = 0;
  std::shared_ptr<Shared> shared_;
};

// A progress whose begin of the second file waits for good, after saying so.
class StallingProgress final : public progress::FragmentWriteProgress {
 public:
  std::string debug() const override { return "StallingProgress"; }
  Task<Status> begin(const Fragment&) override {
    if (++begun == 2) {
      reached.set_value();
      co_await never.notified();
    }
    co_return Status{};
  }
  Task<Status> complete(const Fragment&) override { co_return Status{}; }
  int begun = 0;
  std::promise<void> reached;
  pv::runtime::Notify never;
};

// A write dropped while it waits stops its blob side too: the side writes
// no file for the rest of the input once the write is gone.
TEST_F(WriteFixture, ADroppedWriteStopsItsBlobSide) {
  schema_.fields[1].storage_class = vd::StorageClass::Blob;
  auto shared = std::make_shared<HeldStream::Shared>();
  auto gone = shared->gone.get_future();
  constexpr int kRows = 40;
  auto input = std::make_unique<HeldStream>(
      arrow_, [this](int64_t i) { return batch(i, 1); }, kRows, 4, shared);
  auto progress = std::make_shared<StallingProgress>();
  auto reached = progress->reached.get_future();
  DatasetWriteParams p;
  p.move_stable_row_ids = true;
  p.max_file_rows = 2;
  p.progress = progress;
  // The write holds the schema by reference: it lives for the whole test.
  auto handle = pv::runtime::spawn_joinable(
      pv::runtime::io_executor(), write_fragments_internal(nullptr, store_, base_, schema_, std::move(input), p));
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  handle.abort();
  auto joined = block_on(handle.join());
  ASSERT_FALSE(joined.has_value());
  // The input is given what it waits for; a blob side still running would
  // now read all of it.
  shared->release.notify_one();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LE(shared->pulled.load(), 5);
  EXPECT_LE(files_in(dir_ / "_blobs" / "data"), 2u);
}

// The write runs inside its debug span from its first step to its last,
// also after it waited for the store on another thread, and the span is not
// left behind on the caller's thread. With a blob column the side files are
// written inside it too.
TEST_F(WriteFixture, TheWholeWriteRunsInsideItsSpan) {
  for (const bool with_blobs : {false, true}) {
    SCOPED_TRACE(with_blobs ? "with a blob column" : "without blob columns");
    fs::remove_all(dir_ / "data");
    fs::remove_all(dir_ / "_blobs");
    schema_.fields[1].storage_class = with_blobs ? vd::StorageClass::Blob : vd::StorageClass::Default;
    pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
    DatasetWriteParams p;
    p.max_file_rows = 1000;
    p.move_stable_row_ids = with_blobs;
    auto r = write(stream({600, 600, 600, 600, 100}), p);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->main.fragments.size(), 3u);
    ASSERT_EQ(r->blob.has_value(), with_blobs);
    pv::tracing::event(pv::tracing::Level::debug, "vexil::dataset::write", "after the write");

    auto within = [](const pv::tracing::CapturedEvent& e) {
      return std::find(e.spans.begin(), e.spans.end(), "write_fragments_internal") != e.spans.end();
    };
    size_t batches = 0;
    for (const auto& e : capture->events()) {
      if (e.target == "vexil_file::v2::writer" && e.message.starts_with("write_batch called")) {
        ++batches;
        EXPECT_TRUE(within(e)) << e.message;
        ASSERT_FALSE(e.spans.empty());
        // The file writer's own spans nest under the write's.
        EXPECT_EQ(e.spans.front(), "write_fragments_internal");
      }
      if (e.message == "after the write") EXPECT_FALSE(within(e));
    }
    // At least one for each of the three files of each side.
    EXPECT_GE(batches, with_blobs ? 6u : 3u);
  }
}

// Each new data file comes with the empty fragment that will describe it;
// both formats, through the opener and through a factory.
TEST_F(WriteFixture, EachNewFileComesWithItsEmptyFragment) {
  for (const VexilFileVersion version : {VexilFileVersion::Legacy, VexilFileVersion::V2_0}) {
    const DataFileWriterFactory factory{base_, std::make_shared<const Schema>(vd::schema::schema_try_copy(schema_)),
                                        store_, version};
    std::vector<Result<std::pair<FragmentFileWriterPtr, Fragment>>> opened;
    opened.push_back(block_on(open_fragment_file(store_, base_, vd::schema::schema_try_copy(schema_), version)));
    opened.push_back(block_on(factory.new_writer()));
    opened.push_back(block_on(start_fragment_file(factory)));
    std::vector<std::string> names;
    for (auto& one : opened) {
      ASSERT_TRUE(one.has_value()) << one.error().display();
      auto& [writer, fragment] = one.value();
      EXPECT_EQ(fragment, Fragment{});
      ASSERT_TRUE(block_on(writer->write({batch(0, 3)})).has_value());
      auto finished = block_on(writer->finish());
      ASSERT_TRUE(finished.has_value()) << finished.error().display();
      EXPECT_EQ(finished->first, 3u);
      const std::string& name = finished->second.path;
      EXPECT_EQ(name.size(), 36u + 6u) << name;
      EXPECT_TRUE(name.ends_with(".vexil")) << name;
      EXPECT_TRUE(fs::is_regular_file(dir_ / "data" / name)) << name;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  }
}

// A stream split by storage class: each half sees every item in order, the
// blob columns in one and the others in the other; an error reaches the half
// that pulled it first as it is and the other as a Cloned copy of its text.
TEST(SplitBlobStream, EveryItemReachesBothHalves) {
  auto arrow = col::Schema::make({col::Field::make("a", col::DataType::int64()),
                                  col::Field::make("b", col::DataType::binary()),
                                  col::Field::make("c", col::DataType::int64())});
  auto schema = vd::schema::schema_from_arrow_schema(*arrow).value();
  auto rows = [&](int64_t n) {
    std::vector<int64_t> ids(size_t(n), 7);
    std::vector<std::string> blobs(size_t(n), "x");
    return col::RecordBatch::try_new(arrow, {col::Int64Array::from_values(ids), col::BinaryArray::from_values(blobs),
                                             col::Int64Array::from_values(ids)})
        .value();
  };
  auto items = [&] {
    std::vector<vexil_core::Result<col::RecordBatch>> out;
    out.push_back(rows(2));
    out.push_back(pv::Err(vexil_core::Error::internal("source broke")));
    out.push_back(rows(3));
    return out;
  };

  // Without a blob-class column the input comes back untouched.
  auto plain_input = blob::from_items(arrow, items());
  const blob::BatchResultStream* plain_ptr = plain_input.get();
  auto [same, none] = blob::split_blob_stream(std::move(plain_input), schema);
  EXPECT_EQ(same.get(), plain_ptr);
  EXPECT_EQ(none, nullptr);

  schema.fields[1].storage_class = vd::StorageClass::Blob;
  auto [plain, blobs] = blob::split_blob_stream(blob::from_items(arrow, items()), schema);
  ASSERT_NE(blobs, nullptr);
  auto names = [](const col::Schema& s) {
    std::vector<std::string> out;
    for (const auto& f : s.fields()) out.push_back(f->name());
    return out;
  };
  EXPECT_EQ(names(*plain->schema()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names(*blobs->schema()), (std::vector<std::string>{"b"}));
  for (int64_t expected_rows : {int64_t{2}, int64_t{-1}, int64_t{3}}) {
    SCOPED_TRACE(expected_rows);
    auto p = block_on(plain->next());
    auto b = block_on(blobs->next());
    ASSERT_TRUE(p.has_value() && b.has_value());
    if (expected_rows < 0) {
      ASSERT_FALSE(p->has_value());
      ASSERT_FALSE(b->has_value());
      EXPECT_EQ(p->error().kind(), ErrorKind::Internal);
      EXPECT_EQ(b->error().kind(), ErrorKind::Cloned);
      EXPECT_NE(b->error().display().find("source broke"), std::string::npos) << b->error().display();
      continue;
    }
    ASSERT_TRUE(p->has_value()) << p->error().display();
    ASSERT_TRUE(b->has_value()) << b->error().display();
    EXPECT_EQ(p->value().num_rows(), expected_rows);
    EXPECT_EQ(b->value().num_rows(), expected_rows);
    EXPECT_EQ(names(*p->value().schema()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(names(*b->value().schema()), (std::vector<std::string>{"b"}));
  }
  EXPECT_FALSE(block_on(plain->next()).has_value());
  EXPECT_FALSE(block_on(blobs->next()).has_value());
}

}  // namespace
}  // namespace vexil::dataset::write

