// Inserting rows: create, append, overwrite, on a directory and on an S3
// emulator, and a writer killed before its commit.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pv/columnar/array.h"
#include "pv/tracing/tracing.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_table/io/commit/rename.h"

// Writes batches of generated rows through the insert API and reads the stored versions back to
// compare them. Every column of a generated row follows from one integer, its chunk number, so a
// whole version can be checked as a list of integers and each row against its own number. Most
// tests run on a fixture that gives each one its own directory, and count data files on disk as
// well, because files that no version refers to do not show in a read. Tests of parameter checks
// and version choice call those functions directly on manifests built in memory. The killed-writer
// test starts this same binary again, with an environment variable that turns on the child test.
extern char** environ;

namespace vexil::dataset::write {
namespace {

namespace fs = std::filesystem;
namespace vd = vexil_core::datatypes;
namespace col = pv::columnar;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// The generator, the schema and the index arithmetic in read_back all use this length, so it can
// change in one place as long as it stays above 5, the element read_back samples.
constexpr int32_t kDims = 768;
// Set only in the environment of the spawned child, where its value is the path of the dataset to
// append to. Without it the child test skips itself.
constexpr const char* kChildDirVar = "VEXIL_INSERT_CHILD_DIR";

// The application's chunk rows: a vector, the text, its file and four
// positions.
col::SchemaRef chunk_schema() {
  // Built on the first call and shared after that, so batches and readers made at different times
  // carry the same schema.
  static const col::SchemaRef s = col::Schema::make({
      col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), kDims)),
      col::Field::make("text", col::DataType::utf8()),
      col::Field::make("file_name", col::DataType::utf8()),
      col::Field::make("chunk_number", col::DataType::int32()),
      col::Field::make("page_number", col::DataType::int32()),
      col::Field::make("start", col::DataType::int32()),
      col::Field::make("end", col::DataType::int32()),
  });
  return s;
}

// Row n = from + r decides every column. For n = 27 the text is 1000 times 'b' (27 % 26 = 1)
// followed by "27", the file is doc2.pdf, the page 9, the start 21600 and the end 22400. With rows
// = 0 the result is a batch of the full schema and no rows. The end position fits an int32 up to n
// = 2684353.
col::RecordBatch chunk_batch(int32_t from, int32_t rows) {
  std::vector<float> values;
  std::vector<std::optional<std::string>> texts, files;
  std::vector<int32_t> numbers, pages, starts, ends;
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t n = from + r;
    // Within a row the values climb from n towards n + 1 without reaching it. read_back repeats
    // this float arithmetic for d = 5, so it can compare exactly instead of within a tolerance.
    for (int32_t d = 0; d < kDims; ++d) values.push_back(float(n) + float(d) / kDims);
    texts.push_back(std::string(1000, char('a' + n % 26)) + std::to_string(n));
    files.push_back("doc" + std::to_string(n / 10) + ".pdf");
    numbers.push_back(n);
    pages.push_back(n / 3);
    starts.push_back(n * 800);
    ends.push_back(n * 800 + 800);
  }
  // One flat run of rows * kDims floats is cut into a list of kDims per row, so the loop above
  // must push exactly kDims values for each row.
  auto vectors = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(values), kDims).value();
  return col::RecordBatch::try_new(chunk_schema(),
                                   {vectors, col::StringArray::from(texts), col::StringArray::from(files),
                                    col::Int32Array::from_values(numbers), col::Int32Array::from_values(pages),
                                    col::Int32Array::from_values(starts), col::Int32Array::from_values(ends)})
      .value();
}

// Splits the rows into batches of at most 7: 20 rows come as 7, 7 and 6. With the 16 rows per file
// of with_mode, the cut between files then falls inside the third batch, rows 14 to 19, and not on
// a batch boundary. With rows = 0 there is no batch at all, which differs from a batch of no rows.
std::unique_ptr<col::RecordBatchReader> chunk_reader(int32_t from, int32_t rows) {
  std::vector<col::RecordBatch> batches;
  for (int32_t done = 0; done < rows; done += 7) batches.push_back(chunk_batch(from + done, std::min(7, rows - done)));
  return std::make_unique<col::VectorRecordBatchReader>(chunk_schema(), std::move(batches));
}

// Every row of a version, fragment by fragment, in batches.
std::vector<col::RecordBatch> batches_of(const Dataset& ds) {
  std::vector<col::RecordBatch> out;
  for (const auto& frag : fragment::list_file_fragments(ds)) {
    auto reader = block_on(frag.open(vd::schema::schema_try_copy(ds.schema()), {}));
    // A fatal ASSERT needs a function that returns void, so failures here are recorded with EXPECT
    // and the fragment is skipped. The test fails either way, and the rows that did load can still
    // be compared.
    EXPECT_TRUE(reader.has_value()) << reader.error().display();
    if (!reader) continue;
    auto batches = block_on(fragment::collect_pending_batches(reader.value().read_all_rows(1024).value(), 4));
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    if (!batches) continue;
    for (auto& b : batches.value()) out.push_back(std::move(b));
  }
  return out;
}

// Every chunk number of a version, in fragment order, checked against the
// rest of its row.
std::vector<int32_t> read_back(const Dataset& ds) {
  std::vector<int32_t> out;
  for (const auto& b : batches_of(ds)) {
    // Looked up by name, so the check does not depend on column order. The named pointers last as
    // long as the references taken from them below. The casts to references throw std::bad_cast
    // when a column comes back with another type.
    const auto number_column = b.column_by_name("chunk_number");
    const auto text_column = b.column_by_name("text");
    const auto vector_column = b.column_by_name("vector");
    const auto& numbers = dynamic_cast<const col::Int32Array&>(*number_column);
    const auto& texts = dynamic_cast<const col::StringArray&>(*text_column);
    const auto& vectors = dynamic_cast<const col::FixedSizeListArray&>(*vector_column);
    const auto& floats = dynamic_cast<const col::Float32Array&>(*vectors.values());
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      const int32_t n = numbers.value(i);
      out.push_back(n);
      // Repeats the text formula of chunk_batch, so the two must change together.
      EXPECT_EQ(texts.value(i), std::string(1000, char('a' + n % 26)) + std::to_string(n));
      // values() is the flat child array of all vectors, so a row's element is found by
      // arithmetic: with offset 0, row 2 has its element 5 at 2 * 768 + 5 = 1541. The offset has
      // to be added because a list array may be a slice that starts partway into its child. One
      // element per row is enough to show a vector attached to the wrong row.
      EXPECT_EQ(floats.value((vectors.offset() + i) * kDims + 5), float(n) + 5.0f / kDims);
    }
  }
  return out;
}

// Half-open: iota(50, 53) is 50, 51, 52, and the result is empty when from is not below to.
std::vector<int32_t> iota(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

DatasetWriteParams with_mode(WriteMode m, std::optional<vexil_io::StoreParams> store = std::nullopt) {
  DatasetWriteParams p;
  p.mode = m;
  // Small enough that a few dozen rows need several files: 20 rows give one of 16 and one of 4.
  // Tests that expect a certain number of fragments depend on this value.
  p.max_file_rows = 16;
  p.object_store_params = std::move(store);
  return p;
}

// Create, three appends, an overwrite; after each write every version so far
// still holds its own rows.
void run_application_road(const std::string& uri, std::optional<vexil_io::StoreParams> store) {
  struct Step {
    WriteMode mode;
    int32_t from, rows;
  };
  // The versions hold, in turn, 0 to 19, 0 to 24, 0 to 41, 0 to 42 and 100 to 108. The first
  // create and the append of 17 rows each go past the 16 rows of a file, and the append of one row
  // makes the smallest possible fragment.
  const std::vector<Step> steps = {{WriteMode::Create, 0, 20},
                                   {WriteMode::Append, 20, 5},
                                   {WriteMode::Append, 25, 17},
                                   {WriteMode::Append, 42, 1},
                                   {WriteMode::Overwrite, 100, 9}};
  std::vector<std::vector<int32_t>> expected;
  std::vector<int32_t> live;
  for (const auto& s : steps) {
    auto ds = block_on(write_dataset(uri, with_mode(s.mode, store), chunk_reader(s.from, s.rows)));
    // A fatal failure leaves this helper but not the test that called it. Both callers make the
    // call their last statement, so nothing runs on after a failed step.
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    // Clears only the running list. The copies already in expected stay, because the older
    // versions must remain readable after the overwrite.
    if (s.mode == WriteMode::Overwrite) live.clear();
    for (int32_t n : iota(s.from, s.from + s.rows)) live.push_back(n);
    expected.push_back(live);
    // Versions start at 1 and each write adds one, so the count of writes so far is the new
    // version, and version v has its rows at expected[v - 1].
    ASSERT_EQ(ds->version(), expected.size());
    for (uint64_t v = 1; v <= expected.size(); ++v) {
      SCOPED_TRACE("version " + std::to_string(v));
      auto at = block_on(ds->checkout_version(v));
      ASSERT_TRUE(at.has_value()) << at.error().display();
      EXPECT_EQ(read_back(at.value()), expected[v - 1]);
    }
  }
  auto b = builder::DatasetBuilder::from_uri(uri);
  // The builder starts from the uri alone and takes nothing from the handles the writes returned,
  // so on S3 it has to be given the endpoint and credentials again. Both with_store_params and
  // load are called on a moved builder, hence the reassignment.
  if (store) b = std::move(b).with_store_params(*store);
  auto reopened = block_on(std::move(b).load());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened->version(), steps.size());
  EXPECT_EQ(read_back(reopened.value()), expected.back());
}

class InsertFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps tests that run at the same time out of each other's directory.
    // canonical resolves symbolic links in the temporary path, so the uri is built on the real
    // one.
    dir_ = fs::canonical(fs::temp_directory_path()) / ("vexil-insert-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // Only the parent directory is created. The dataset path itself stays absent, which the first
    // write of each test depends on.
    uri_ = (dir_ / "chunks.vexil").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts what is on disk, whether or not a version refers to it, so it finds files left behind
  // by a refused or killed write. The existence check is needed because directory_iterator throws
  // on a missing directory, and before the first write there is none.
  size_t data_files() const {
    auto d = fs::path(uri_) / "data";
    if (!fs::exists(d)) return 0;
    return size_t(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  // Opens the dataset anew from its uri on each call, so a check made through it sees what was
  // committed and not the state of a handle that a write returned.
  Result<Dataset> latest() const { return block_on(builder::DatasetBuilder::from_uri(uri_).load()); }

  fs::path dir_;
  std::string uri_;
};

TEST_F(InsertFixture, ApplicationRoadOnADirectory) { run_application_road(uri_, std::nullopt); }

TEST(InsertS3, ApplicationRoadOnS3rver) {
  // Must live until the end of the test, since every request of the run goes to its endpoint. The
  // name given here is also the bucket in the uri below.
  store_fakes::S3rver server("chunks");
  ASSERT_TRUE(server.proc->running());
  vexil_io::StoreParams p;
  p.storage_options = std::unordered_map<std::string, std::string>{
      {"aws_endpoint", server.proc->endpoint()}, {"allow_http", "true"},      {"aws_access_key_id", "S3RVER"},
      {"aws_secret_access_key", "S3RVER"},       {"aws_region", "us-east-1"},
  };
  run_application_road("s3://chunks/road/chunks.vexil", p);
}

// A caller's handler cannot stand in for the one an "s3+ddb" location
// names: the insert refuses it before any table is looked up. The store
// endpoints are closed loopback ports, so a request would fail otherwise.
TEST(InsertS3, ACallersHandlerOnAnS3DdbLocationIsRefused) {
  vexil_io::StoreParams store;
  store.storage_options = std::unordered_map<std::string, std::string>{
      {"aws_endpoint", "http://127.0.0.1:1"}, {"allow_http", "true"},       {"aws_access_key_id", "k"},
      {"aws_secret_access_key", "s"},         {"aws_region", "us-east-1"},  {"dynamodb_endpoint", "http://127.0.0.1:1"},
  };
  // One uri names a table and the other does not. Both must give the same error, which shows that
  // the handler conflict is found before a missing table name could be reported.
  for (const char* uri : {"s3+ddb://bucket/ds.vexil", "s3+ddb://bucket/ds.vexil?ddbTableName=t"}) {
    SCOPED_TRACE(uri);
    auto p = with_mode(WriteMode::Create, store);
    p.commit_handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
    auto refused = block_on(write_dataset(uri, p, chunk_reader(0, 2)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    // Other refusals also have the kind InvalidInput, such as a bad row limit, so the message is
    // what identifies this one.
    EXPECT_NE(refused.error().display().find("`s3+ddb://` scheme and custom commit handler are mutually exclusive"),
              std::string::npos)
        << refused.error().display();
  }
}

TEST_F(InsertFixture, ModeTable) {
  struct Case {
    const char* name;
    WriteMode mode;
    bool present;
    std::optional<ErrorKind> error;
    uint64_t version;
    std::vector<int32_t> rows;
  };
  const std::vector<Case> cases = {
      {"create, absent", WriteMode::Create, false, std::nullopt, 1, iota(50, 53)},
      {"create, present", WriteMode::Create, true, ErrorKind::DatasetAlreadyExists, 1, iota(0, 4)},
      {"append, absent", WriteMode::Append, false, std::nullopt, 1, iota(50, 53)},
      {"append, present", WriteMode::Append, true, std::nullopt, 2,
       [] {
         // Appended rows come after the stored ones, so the expected order is 0, 1, 2, 3, 50, 51,
         // 52.
         auto v = iota(0, 4);
         for (int32_t n : iota(50, 53)) v.push_back(n);
         return v;
       }()},
      {"overwrite, absent", WriteMode::Overwrite, false, std::nullopt, 1, iota(50, 53)},
      {"overwrite, present", WriteMode::Overwrite, true, std::nullopt, 2, iota(50, 53)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, so its expected version counts only its own writes: 1 for the
    // first write, 2 when a write follows the one that sets up "present".
    fs::remove_all(uri_);
    if (c.present) {
      ASSERT_TRUE(block_on(write_dataset(uri_, with_mode(WriteMode::Create), chunk_reader(0, 4))));
    }
    const size_t files_before = data_files();
    auto r = block_on(write_dataset(uri_, with_mode(c.mode), chunk_reader(50, 3)));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      // Refused before any data file is written.
      EXPECT_EQ(data_files(), files_before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // Read again after a refusal too: for "create, present" this must still be version 1 with rows
    // 0 to 3.
    auto now = latest();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->version(), c.version);
    EXPECT_EQ(read_back(now.value()), c.rows);
  }
}

// Batches of no rows make no data file and no fragment: a stream of only
// those still commits its version, which holds no new fragment.
TEST_F(InsertFixture, EmptyBatchesWriteNoFragment) {
  // chunk_reader stops when no rows remain and so cannot produce an empty batch, which is why the
  // sizes are given one by one here. Row numbers run on across batches and an empty one uses none:
  // {0, 3, 0} holds rows 0, 1 and 2.
  auto reader = [](std::vector<int32_t> sizes) {
    std::vector<col::RecordBatch> batches;
    int32_t from = 0;
    for (int32_t n : sizes) {
      batches.push_back(chunk_batch(from, n));
      from += n;
    }
    return std::make_unique<col::VectorRecordBatchReader>(chunk_schema(), std::move(batches));
  };
  struct Step {
    WriteMode mode;
    std::vector<int32_t> sizes;
    size_t fragments;
    std::vector<int32_t> rows;
  };
  const std::vector<Step> steps = {
      {WriteMode::Create, {0}, 0, {}},
      {WriteMode::Append, {0, 3, 0}, 1, iota(0, 3)},
      {WriteMode::Append, {0, 0}, 1, iota(0, 3)},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto ds = block_on(write_dataset(uri_, with_mode(steps[i].mode), reader(steps[i].sizes)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    EXPECT_EQ(ds->version(), i + 1);
    EXPECT_EQ(ds->manifest().fragments->size(), steps[i].fragments);
    // The two counts agree because each fragment here has one data file and no step replaces an
    // earlier one. A file written for an empty batch would raise this count even if no fragment
    // named it.
    EXPECT_EQ(data_files(), steps[i].fragments);
    EXPECT_EQ(read_back(ds.value()), steps[i].rows);
  }
}

// A location whose dataset cannot be opened for another reason than its
// absence is not taken for an empty one: the insert fails in every mode and
// writes nothing, and the damaged version is left for repair.
TEST_F(InsertFixture, ADamagedDatasetIsNotCreatedAnew) {
  ASSERT_TRUE(block_on(write_dataset(uri_, with_mode(WriteMode::Create), chunk_reader(0, 4))));
  std::vector<fs::path> manifests;
  for (const auto& e : fs::directory_iterator(fs::path(uri_) / "_versions")) manifests.push_back(e.path());
  ASSERT_EQ(manifests.size(), 1u);
  // Cutting the manifest to 5 bytes keeps its name in the directory, so version 1 is still found
  // but can no longer be read. Deleting it would instead make the dataset look absent, and that is
  // a different case.
  fs::resize_file(manifests[0], 5);
  const size_t files_before = data_files();
  for (WriteMode mode : {WriteMode::Create, WriteMode::Append, WriteMode::Overwrite}) {
    SCOPED_TRACE(std::string(write_mode_name(mode)));
    auto r = block_on(write_dataset(uri_, with_mode(mode), chunk_reader(50, 3)));
    ASSERT_FALSE(r.has_value());
    // The kind matters as much as the failure: an error that meant "not found" would let the
    // insert go on to create a new dataset over the damaged one.
    EXPECT_EQ(r.error().kind(), ErrorKind::IO) << r.error().display();
  }
  EXPECT_EQ(data_files(), files_before);
  // Still one manifest file, so none of the three attempts committed a version beside the damaged
  // one.
  size_t versions = 0;
  for (const auto& e : fs::directory_iterator(fs::path(uri_) / "_versions")) versions += e.is_regular_file();
  EXPECT_EQ(versions, 1u);
}

TEST_F(InsertFixture, StorageVersionsKeptOrTaken) {
  auto legacy = with_mode(WriteMode::Create);
  legacy.storage_version = VexilFileVersion::Legacy;
  ASSERT_TRUE(block_on(write_dataset(uri_, legacy, chunk_reader(0, 3))));
  // Append writes the dataset's format whatever the request says.
  auto append = with_mode(WriteMode::Append);
  append.storage_version = VexilFileVersion::V2_0;
  auto appended = block_on(write_dataset(uri_, append, chunk_reader(3, 2)));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  // Covers the fragment from the create and the one just appended. Major version 0 is what Legacy
  // files record, while a V2_0 file would show 2, as the overwrite below does.
  for (const auto& f : appended->fragments()) EXPECT_EQ(f.files[0].file_major_version, 0u);
  EXPECT_EQ(read_back(appended.value()), iota(0, 5));
  // Overwrite takes the request.
  auto over = with_mode(WriteMode::Overwrite);
  over.storage_version = VexilFileVersion::V2_0;
  auto overwritten = block_on(write_dataset(uri_, over, chunk_reader(7, 2)));
  ASSERT_TRUE(overwritten.has_value()) << overwritten.error().display();
  EXPECT_EQ(overwritten->fragments()[0].files[0].file_major_version, 2u);
  EXPECT_EQ(overwritten->manifest().data_storage_format.version, "2.0");
  EXPECT_EQ(read_back(overwritten.value()), iota(7, 9));
}

// An overwrite that names its file version replaces the stored one without
// reading it; the other writes to the dataset keep the stored version and
// are refused when it cannot be read. Refused writes leave no data file.
TEST_F(InsertFixture, AnOverwriteNamingItsVersionDoesNotReadTheStoredOne) {
  auto created = block_on(write_dataset(uri_, with_mode(WriteMode::Create), chunk_reader(0, 4)));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto handle_with = [&](uint64_t writer_flags) {
    // Works on a copy of the manifest and wraps it in a new handle. The dataset on disk is not
    // touched, which is why the checks at the end can still open version 1 and read its rows.
    auto m = std::make_shared<vexil_table::format::Manifest>(created->manifest());
    m->data_storage_format.version = "9.9";
    m->writer_feature_flags = writer_flags;
    return std::make_shared<const Dataset>(created->object_store(), created->base(), created->uri(), m,
                                           created->manifest_file(), created->session(), created->commit_handler(),
                                           created->manifest_naming_scheme());
  };
  struct Case {
    const char* name;
    WriteMode mode;
    std::optional<VexilFileVersion> requested;
    std::optional<VexilFileVersion> want;  // none: the stored version's refusal
  };
  const std::vector<Case> cases = {
      {"overwrite, asked", WriteMode::Overwrite, VexilFileVersion::V2_1, VexilFileVersion::V2_1},
      {"overwrite, none asked", WriteMode::Overwrite, std::nullopt, std::nullopt},
      {"append, asked", WriteMode::Append, VexilFileVersion::V2_1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = with_mode(c.mode);
    p.storage_version = c.requested;
    // resolve_target only settles what the insert would do and writes nothing, so all the cases
    // can share the one dataset. The target is a handle and not the uri, so the altered manifest
    // is the one consulted.
    auto context = block_on(DatasetInsert(handle_with(0)).with_params(p).resolve_target());
    if (c.want) {
      ASSERT_TRUE(context.has_value()) << context.error().display();
      EXPECT_EQ(context->storage_version, *c.want);
    } else {
      ASSERT_FALSE(context.has_value());
      EXPECT_EQ(context.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(context.error().display().find("Unknown Vexil storage version: 9.9"), std::string::npos)
          << context.error().display();
    }
  }
  // With the stored version unread, the overwrite meets the writer-flag
  // check first; past it, the fragment writer still refuses a dataset whose
  // stored version it cannot read, before writing any file.
  const size_t files_before = data_files();
  auto p = with_mode(WriteMode::Overwrite);
  p.storage_version = VexilFileVersion::V2_1;
  // This handle has two reasons to be refused, the flag 16 and the version 9.9. NotSupported shows
  // the flag check came first, since the unreadable version gives InvalidInput, as the next write
  // with flags 0 does.
  auto flagged = block_on(write_dataset(handle_with(16), p, chunk_reader(10, 3)));
  ASSERT_FALSE(flagged.has_value());
  EXPECT_EQ(flagged.error().kind(), ErrorKind::NotSupported) << flagged.error().display();
  auto unread = block_on(write_dataset(handle_with(0), p, chunk_reader(10, 3)));
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().kind(), ErrorKind::InvalidInput) << unread.error().display();
  EXPECT_NE(unread.error().display().find("Unknown Vexil storage version: 9.9"), std::string::npos)
      << unread.error().display();
  EXPECT_EQ(data_files(), files_before);
  auto now = latest();
  ASSERT_TRUE(now.has_value()) << now.error().display();
  EXPECT_EQ(now->version(), 1u);
  EXPECT_EQ(read_back(now.value()), iota(0, 4));
}

TEST_F(InsertFixture, RefusedWritesLeaveTheDatasetUnchanged) {
  ASSERT_TRUE(block_on(write_dataset(uri_, with_mode(WriteMode::Create), chunk_reader(0, 4))));
  const size_t files_before = data_files();

  // The column has the table's name but another type, utf8 where the table stores int32, so a
  // check of names alone would let it through.
  auto other = col::Schema::make({col::Field::make("chunk_number", col::DataType::utf8())});
  auto bad_batch = col::RecordBatch::try_new(other, {col::StringArray::from({"x"})}).value();
  auto mismatch = block_on(
      write_dataset(uri_, with_mode(WriteMode::Append),
                    std::make_unique<col::VectorRecordBatchReader>(other, std::vector<col::RecordBatch>{bad_batch})));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::SchemaMismatch);

  // Rows naming one of the table's columns twice: both would be written
  // under the column's one id.
  auto twice = col::Schema::make({col::Field::make("chunk_number", col::DataType::int32()),
                                  col::Field::make("chunk_number", col::DataType::int32())});
  auto twice_batch =
      col::RecordBatch::try_new(twice, {col::Int32Array::from_values({7}), col::Int32Array::from_values({8})}).value();
  auto repeated = block_on(
      write_dataset(uri_, with_mode(WriteMode::Append),
                    std::make_unique<col::VectorRecordBatchReader>(twice, std::vector<col::RecordBatch>{twice_batch})));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind(), ErrorKind::Schema) << repeated.error().message();

  // The two limits lie just outside what is accepted at either end: 0 would leave no room for a
  // row, and 1 << 32 is 4294967296, one more than the largest uint32. The cast comes before the
  // shift because shifting a 32-bit int by 32 is undefined.
  for (uint64_t rows : {uint64_t(0), uint64_t(1) << 32}) {
    auto p = with_mode(WriteMode::Append);
    p.max_file_rows = rows;
    auto limited = block_on(write_dataset(uri_, p, chunk_reader(4, 2)));
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().kind(), ErrorKind::InvalidInput);
  }
  // Compared once after all four refused writes, so a file left by one of them shows up here.
  EXPECT_EQ(data_files(), files_before);
  auto now = latest();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->version(), 1u);
  EXPECT_EQ(read_back(now.value()), iota(0, 4));
}

// A fragment's own scanner reads that fragment alone, with the scanner's
// filter and projection.
TEST_F(InsertFixture, AFragmentScannerReadsItsFragmentOnly) {
  auto ds = block_on(write_dataset(uri_, with_mode(WriteMode::Create), chunk_reader(0, 40)));  // 16, 16, 8 rows
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  const auto fragments = fragment::list_file_fragments(ds.value());
  ASSERT_EQ(fragments.size(), 3u);
  for (size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE("fragment " + std::to_string(i));
    auto s = fragments[i].fragment_scanner();
    s.set_sql_filter("chunk_number % 3 = 0");
    ASSERT_TRUE(s.project_str_columns({"chunk_number"}).has_value());
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int32_t> got;
    for (const auto& b : batches.value()) {
      // Exactly one column shows that the projection took effect, and it makes column(0) below the
      // chunk number.
      ASSERT_EQ(b.schema()->fields().size(), 1u);
      const auto& numbers = dynamic_cast<const col::Int32Array&>(*b.column(0));
      for (int64_t r = 0; r < b.num_rows(); ++r) got.push_back(numbers.value(r));
    }
    std::vector<int32_t> expected;
    // Fragment i holds rows 16 * i up to 16 * (i + 1), cut off at 40 for the last one. The matches
    // are 0, 3, 6, 9, 12, 15 in the first, 18, 21, 24, 27, 30 in the second and 33, 36, 39 in the
    // third. A scanner that read the whole dataset would return all 14 for each fragment.
    for (int32_t n = int32_t(16 * i); n < std::min(40, int32_t(16 * (i + 1))); ++n)
      if (n % 3 == 0) expected.push_back(n);
    EXPECT_EQ(got, expected);
  }
}

TEST(CheckWriteParams, Rules) {
  // The smallest manifest the check needs: the chunk schema with field ids, and the two flag words
  // that the cases vary.
  auto manifest = [](uint64_t reader_flags, uint64_t writer_flags) {
    auto m = std::make_shared<vexil_table::format::Manifest>();
    m->schema = vd::schema::schema_from_arrow_schema(*chunk_schema()).value();
    vd::schema::schema_set_field_ids(m->schema);
    m->reader_feature_flags = reader_flags;
    m->writer_feature_flags = writer_flags;
    return m;
  };
  Schema input = vd::schema::schema_from_arrow_schema(*chunk_schema()).value();
  struct Case {
    const char* name;
    WriteMode mode;
    std::shared_ptr<vexil_table::format::Manifest> dataset;
    bool stable_requested;
    std::optional<ErrorKind> error;
    // check_write_params changes the params it is given, so the cases list the mode and the row id
    // setting expected after the call. For refused cases these equal what was requested.
    WriteMode mode_after;
    bool stable_after;
    // The line logged under the insert's target, if any.
    std::optional<pv::tracing::Level> level;
    const char* line;
  };
  using L = pv::tracing::Level;
  // An append takes the row id setting from the dataset, on for flags of 2 and off for 0, whatever
  // was requested. An overwrite keeps the request: the 15 case ends with the setting off although
  // 15 contains the bit 2. 15 is the bits 1, 2, 4 and 8 together, and 16 is the next bit, the
  // first one refused.
  const std::vector<Case> cases = {
      {"append takes the dataset's row ids", WriteMode::Append, manifest(0, 0), true, std::nullopt, WriteMode::Append,
       false, L::info,
       "Ignoring user provided move stable row ids setting of true, dataset already has it set to false"},
      {"append takes them on", WriteMode::Append, manifest(2, 2), false, std::nullopt, WriteMode::Append, true, L::info,
       "Ignoring user provided move stable row ids setting of false, dataset already has it set to true"},
      {"append to nothing creates", WriteMode::Append, nullptr, false, std::nullopt, WriteMode::Create, false, L::warn,
       "No existing dataset at mem://t, it will be created"},
      {"writer flags 15 pass", WriteMode::Overwrite, manifest(0, 15), false, std::nullopt, WriteMode::Overwrite, false,
       std::nullopt, ""},
      {"writer flags 16 fail", WriteMode::Overwrite, manifest(0, 16), false, ErrorKind::NotSupported,
       WriteMode::Overwrite, false, std::nullopt, ""},
      {"create on a dataset", WriteMode::Create, manifest(0, 0), false, ErrorKind::DatasetAlreadyExists,
       WriteMode::Create, false, std::nullopt, ""},
  };
  constexpr std::string_view kTarget = "vexil::dataset::write::insert";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that lines logged by earlier cases are not counted. Level
    // info takes in both the info and the warn lines expected above.
    pv::tracing::ScopedCapture log(L::info);
    DatasetWriteParams p;
    p.mode = c.mode;
    p.move_stable_row_ids = c.stable_requested;
    auto r = check_write_params({"mem://t", c.dataset}, p, input);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      if (*c.error == ErrorKind::NotSupported) {
        EXPECT_NE(r.error().display().find("Please upgrade Vexil to write to this dataset.\n Flags: 16"),
                  std::string::npos);
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    EXPECT_EQ(p.mode, c.mode_after);
    EXPECT_EQ(p.move_stable_row_ids, c.stable_after);
    const auto lines = log->find(kTarget);
    if (c.level) {
      // Exactly one line, so a message logged twice or an additional one fails the case as well.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, *c.level);
      EXPECT_EQ(lines[0].message, c.line);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A new dataset with a blob column gets stable row ids; a nested one does not count.
  Schema blobs = vd::schema::schema_try_copy(input);
  // Field 1 is the text column, at the top level of the schema. The params below never ask for
  // stable row ids, so the setting found afterwards comes from the check.
  blobs.fields[1].storage_class = vd::StorageClass::Blob;
  pv::tracing::ScopedCapture log(L::info);
  DatasetWriteParams p;
  ASSERT_TRUE(check_write_params({"mem://t", nullptr}, p, blobs).has_value());
  EXPECT_TRUE(p.move_stable_row_ids);
  EXPECT_TRUE(log->contains(kTarget, L::info, "Enabling move stable row ids because non-default storage is used"));
}

// The file version of an insert: the request for a new dataset and for an
// overwrite that names one (the stored version is then not read), else the
// dataset's, refused when it cannot be read.
TEST(StorageVersionFor, RequestOrStored) {
  auto legacy = std::make_shared<vexil_table::format::Manifest>();
  legacy->data_storage_format = vexil_table::format::data_storage_format_new(VexilFileVersion::Legacy);
  // Copies the manifest itself and not the pointer, so changing the version string leaves the
  // legacy one readable for the cases that use it.
  auto unreadable = std::make_shared<vexil_table::format::Manifest>(*legacy);
  unreadable->data_storage_format.version = "9.9";
  struct Case {
    const char* name;
    std::shared_ptr<vexil_table::format::Manifest> dataset;
    WriteMode mode;
    std::optional<VexilFileVersion> requested;
    std::optional<VexilFileVersion> want;  // none: the parser's refusal
  };
  // A new dataset with no request gets V2_0. The unreadable manifest appears both with and without
  // a request, because only an overwrite that names a version gets past it. An append fails even
  // when it names one, since it needs the stored version.
  const std::vector<Case> cases = {
      {"new dataset, none asked", nullptr, WriteMode::Create, std::nullopt, VexilFileVersion::V2_0},
      {"new dataset, asked", nullptr, WriteMode::Create, VexilFileVersion::V2_1, VexilFileVersion::V2_1},
      {"append keeps the stored one", legacy, WriteMode::Append, VexilFileVersion::V2_1, VexilFileVersion::Legacy},
      {"overwrite, none asked", legacy, WriteMode::Overwrite, std::nullopt, VexilFileVersion::Legacy},
      {"overwrite, asked", legacy, WriteMode::Overwrite, VexilFileVersion::V2_1, VexilFileVersion::V2_1},
      {"overwrite of an unreadable version, asked", unreadable, WriteMode::Overwrite, VexilFileVersion::V2_1,
       VexilFileVersion::V2_1},
      {"overwrite of an unreadable version, none asked", unreadable, WriteMode::Overwrite, std::nullopt, std::nullopt},
      {"append to an unreadable version", unreadable, WriteMode::Append, VexilFileVersion::V2_1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetWriteParams p;
    p.mode = c.mode;
    p.storage_version = c.requested;
    auto r = storage_version_for({"mem://t", c.dataset}, p);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find("Unknown Vexil storage version: 9.9"), std::string::npos)
          << r.error().display();
    }
  }
}

// The child half of the killed-writer test: writes the data files of an
// append, then dies before committing.
TEST(InsertChild, WritesFilesThenDies) {
  const char* dir = std::getenv(kChildDirVar);
  if (!dir) GTEST_SKIP() << "run by KilledBeforeCommit";
  // Stops after the data files are written and hands back a result that is not committed. The 30
  // rows, numbered from 1000, cannot be confused with the parent's 0 to 6 if they ever became
  // visible.
  auto prepared =
      block_on(DatasetInsert(WriteTarget(std::string(dir)))
                   .with_params(with_mode(WriteMode::Append))
                   .run_uncommitted(blob::from_query_stream(pv::query::background_batch_stream(chunk_reader(1000, 30))),
                                    vd::schema::schema_from_arrow_schema(*chunk_schema()).value()));
  // Ends with a code of its own, so the parent can tell a failed write from the expected death by
  // signal: WIFSIGNALED is then false and the message prints 3.
  if (!prepared) std::_Exit(3);
  // SIGKILL cannot be caught, so no destructor or exit handler gets to remove the written files.
  // The prepared result is still in scope here, just as in a writer that dies between writing and
  // committing.
  std::raise(SIGKILL);
}

TEST_F(InsertFixture, KilledBeforeCommit) {
  ASSERT_TRUE(block_on(write_dataset(uri_, with_mode(WriteMode::Create), chunk_reader(0, 5))));
  const size_t files_before = data_files();

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // Added to a copy of the environment, so only the child sees the variable and the parent's own
  // InsertChild test still skips.
  env_text.push_back(std::string(kChildDirVar) + "=" + uri_);
  // The pointers are taken only once env_text is complete. A later push_back could move the
  // strings and leave the pointers dangling. The list must end in a null pointer, as must argv.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // On Linux this link leads to the running executable, so the child is this same test binary, and
  // the filter limits it to the one test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=InsertChild.WritesFilesThenDies";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself and not -1 with errno, so success is exactly 0.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A normal exit here means the child never reached the kill: 3 when its write failed, 0 when the
  // test was skipped because it did not see the variable.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Its files are there, referenced by no version.
  EXPECT_GT(data_files(), files_before);

  auto before = latest();
  ASSERT_TRUE(before.has_value()) << before.error().display();
  EXPECT_EQ(before->version(), 1u);
  EXPECT_EQ(read_back(before.value()), iota(0, 5));

  // The orphaned files must not disturb later writers: the next append becomes version 2 and holds
  // 0 to 6, with none of the rows from 1000 on.
  auto next = block_on(write_dataset(uri_, with_mode(WriteMode::Append), chunk_reader(5, 2)));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next->version(), 2u);
  EXPECT_EQ(read_back(next.value()), iota(0, 7));
}

}  // namespace
}  // namespace vexil::dataset::write

namespace vexil::dataset::write {
namespace {

// A dataset with stable row ids: appended fragments continue the ids, and
// `_rowid` reads them back.
TEST_F(InsertFixture, StableRowIdsReadBack) {
  auto p = with_mode(WriteMode::Create);
  p.move_stable_row_ids = true;
  // Splits the 6 rows into fragments of 4 and 2. The append below goes back to 16 rows per file
  // and adds one fragment of 3, so the ids must run on across three fragments: 0 to 3, 4 to 5, 6
  // to 8.
  p.max_file_rows = 4;
  ASSERT_TRUE(block_on(write_dataset(uri_, p, chunk_reader(0, 6))));
  // Does not ask for stable row ids. The append takes the setting from the dataset.
  auto ds = block_on(write_dataset(uri_, with_mode(WriteMode::Append), chunk_reader(6, 3)));
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  std::vector<uint64_t> ids;
  for (const auto& frag : fragment::list_file_fragments(ds.value())) {
    auto both = block_on(fragment::load_row_ids_and_deletions(frag));
    ASSERT_TRUE(both.row_ids.has_value()) << both.row_ids.error().display();
    ASSERT_TRUE(both.deletions.has_value());
    // Two layers: the outer result says that loading worked, the inner optional that the fragment
    // has no deletions.
    EXPECT_FALSE(both.deletions.value().has_value());
    fragment::FragmentReadOptions o;
    o.with_row_id = true;
    // An empty schema asks for no stored column, so the row ids are all that is read.
    auto reader = block_on(frag.open(Schema{}, o));
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    // Batches of 2 are smaller than two of the three fragments, so the ids of a fragment have to
    // be cut into pieces and still come out in order.
    auto batches = block_on(fragment::collect_pending_batches(reader.value().read_all_rows(2).value(), 2));
    ASSERT_TRUE(batches.has_value());
    for (const auto& b : batches.value()) {
      const auto rowid_column = b.column_by_name("_rowid");
      const auto& a = dynamic_cast<const col::UInt64Array&>(*rowid_column);
      for (int64_t i = 0; i < a.len(); ++i) ids.push_back(a.value(i));
    }
  }
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 9; ++i) want.push_back(i);
  EXPECT_EQ(ids, want);

  // An overwrite numbers its fragments from 0 again while row ids go on:
  // the session that read the old fragment 0 must not serve its row ids
  // for the new one.
  auto overwritten = block_on(write_dataset(std::make_shared<const Dataset>(ds.value()),
                                            with_mode(WriteMode::Overwrite), chunk_reader(100, 3)));
  ASSERT_TRUE(overwritten.has_value()) << overwritten.error().display();
  auto fresh = fragment::list_file_fragments(overwritten.value());
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_EQ(fresh[0].id(), 0u);
  auto both = block_on(fragment::load_row_ids_and_deletions(fresh[0]));
  ASSERT_TRUE(both.row_ids.has_value()) << both.row_ids.error().display();
  // Nine ids, 0 to 8, were given out before, so the new rows continue at 9. Ids starting at 0 here
  // would be those of the old fragment.
  EXPECT_EQ(both.row_ids.value()->to_vector(), (std::vector<uint64_t>{9, 10, 11}));
}

// A column name that is not UTF-8 could be written but never read back:
// the version that stored it would not open. The write is refused and
// publishes nothing, in either file format.
TEST_F(InsertFixture, ANameThatIsNotUtf8IsRefusedAndPublishesNothing) {
  // The byte 0xff occurs in no valid UTF-8 text. It stands at the end of the literal because a hex
  // escape would take in any hex digits that followed it.
  auto schema = col::Schema::make({col::Field::make(std::string("chunk\xff"), col::DataType::int32())});
  auto batch = col::RecordBatch::try_new(schema, {col::Int32Array::from_values({1, 2})}).value();
  for (auto version : {VexilFileVersion::Legacy, VexilFileVersion::Stable}) {
    auto p = with_mode(WriteMode::Create);
    p.storage_version = version;
    auto written = block_on(write_dataset(
        uri_, p, std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch})));
    ASSERT_FALSE(written.has_value()) << int(version);
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidInput) << int(version);
    EXPECT_NE(written.error().display().find("its name is not valid UTF-8"), std::string::npos)
        << written.error().display();
    // Nothing is removed between the two formats, so the second create also depends on the first
    // having left no dataset behind.
    auto opened = latest();
    ASSERT_FALSE(opened.has_value()) << int(version);
    EXPECT_EQ(opened.error().kind(), ErrorKind::DatasetNotFound) << opened.error().display();
  }
}

}  // namespace
}  // namespace vexil::dataset::write

namespace vexil::dataset::write {
namespace {

// A dictionary column's values, read back as plain texts, fragment by
// fragment.
std::vector<std::string> tags_of(const Dataset& ds) {
  std::vector<std::string> out;
  for (const auto& b : batches_of(ds)) {
    const auto* dict = col::as_dictionary(*b.column(0));
    EXPECT_NE(dict, nullptr) << b.column(0)->type().to_string();
    if (!dict) continue;
    const auto& values = dynamic_cast<const col::StringArray&>(*dict->values());
    // Each key is an index into the dictionary's values: keys 0, 1, 0 over red and green read as
    // red, green, red. The key is dereferenced without a check, so this helper is only for columns
    // without nulls.
    for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(values.value(int64_t(*dict->key(i))));
  }
  return out;
}

// Rows that come as a reader give the dataset their dictionaries: the
// first batch's values are kept in the schema, so that the first format
// can read its keys back, and an append whose dictionary is another is
// refused instead of its keys being read against the stored values.
TEST_F(InsertFixture, DictionaryColumnsKeepTheirValues) {
  auto schema = col::Schema::make(
      {col::Field::make("tag", col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8()))});
  // Makes a reader of a single batch, with values as the dictionary and one row per key.
  auto reader = [&](std::vector<std::optional<std::string>> values, std::vector<int32_t> keys) {
    auto dict = col::DictionaryArray::try_new(*col::Int32Array::from_values(keys), col::StringArray::from(values));
    EXPECT_TRUE(dict.has_value());
    auto batch = col::RecordBatch::try_new(schema, {dict.value()}).value();
    return std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
  };
  for (auto version : {VexilFileVersion::Legacy, VexilFileVersion::Stable}) {
    SCOPED_TRACE(int(version));
    fs::remove_all(uri_);
    auto p = with_mode(WriteMode::Create);
    p.storage_version = version;
    auto created = block_on(write_dataset(uri_, p, reader({"red", "green"}, {0, 1, 0})));
    ASSERT_TRUE(created.has_value()) << created.error().display();
    const auto& field = created->schema().fields[0];
    ASSERT_TRUE(field.dictionary.has_value());
    ASSERT_TRUE(field.dictionary->values);
    // The schema keeps the 2 distinct values of the dictionary, not the 3 rows written.
    EXPECT_EQ((*field.dictionary->values)->len(), 2);
    EXPECT_EQ(tags_of(created.value()), (std::vector<std::string>{"red", "green", "red"}));

    auto same = block_on(write_dataset(uri_, with_mode(WriteMode::Append), reader({"red", "green"}, {1})));
    ASSERT_TRUE(same.has_value()) << same.error().display();
    EXPECT_EQ(tags_of(same.value()), (std::vector<std::string>{"red", "green", "red", "green"}));

    const size_t files_before = data_files();
    // The same two words in the other order. Key 0 means green here but red in the stored
    // dictionary, so accepting it would turn the row into another value without an error.
    // Comparing the values as a set, or only their number, would miss this.
    auto other = block_on(write_dataset(uri_, with_mode(WriteMode::Append), reader({"green", "red"}, {0})));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind(), ErrorKind::SchemaMismatch) << other.error().display();
    EXPECT_EQ(data_files(), files_before);
    auto reopened = latest();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    // The create and the matching append make two versions, and the refused one adds none.
    EXPECT_EQ(reopened->version(), 2u);
  }
}

}  // namespace
}  // namespace vexil::dataset::write
