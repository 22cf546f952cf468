// Index-aware scans beyond the local L2 case: an approximate search on the
// S3 emulator, a cosine index, full-text results with row addresses, and
// damaged or missing full-text and vector index files, which fail the
// search's stream with an error while the road without indexes still
// reads.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "store_fakes/emulator.h"
#include "vector_index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/vector/build.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
namespace vt = vexil::index::vector::testing;
using vexil::index::DistanceType;
using vexil::index::IndexType;
using vexil::index::testing::block_on;
using write::WriteMode;

// Vectors lie end to end in flat float arrays, so row r starts at element r * kDim; row 12 starts
// at element 96.
constexpr int32_t kDim = 8;

// Writes one batch to `uri` and hands back the resulting dataset. With at most 200 rows to a file,
// 600 rows need at least three files, so searches have to cross file boundaries. The check is an
// EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
Dataset write_vectors(const std::string& uri, std::optional<vexil_io::StoreParams> store, const col::RecordBatch& batch,
                      WriteMode mode) {
  write::DatasetWriteParams p;
  p.mode = mode;
  p.max_file_rows = 200;
  p.object_store_params = std::move(store);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto ds = block_on(write::write_dataset(uri, p, std::move(reader)));
  EXPECT_TRUE(ds.has_value()) << ds.error().display();
  return std::move(ds).value();
}

// The ids of the k nearest rows through the scanner.
std::vector<int64_t> nearest_ids(const Dataset& ds, const float* key, size_t k, std::optional<DistanceType> metric,
                                 bool use_index = true) {
  // Results keep the order in which the scanner returns them, so callers comparing the list also
  // check the ranking, not just which rows were found.
  auto s = scan(ds);
  EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
  // Copies kDim floats starting at `key`, so the pointer must have at least that many readable
  // elements after it.
  EXPECT_TRUE(s.set_nearest("vec", col::Float32Array::from_values(std::vector<float>(key, key + kDim)), k).has_value());
  // Matches the 4 partitions the indexes here are built with. Probing fewer could miss a near row
  // in a skipped partition, and the result could no longer be compared exactly with brute force.
  EXPECT_TRUE(s.nprobes(4).has_value());
  // The two DistanceType enums are converted by number, so their values have to agree. With
  // nullopt the scanner is left without a requested metric.
  if (metric) EXPECT_TRUE(s.distance_metric(vexil_linalg::distance::DistanceType(uint8_t(*metric))).has_value());
  s.use_index(use_index);
  auto b = block_on(s.try_into_batches());
  EXPECT_TRUE(b.has_value()) << b.error().display();
  std::vector<int64_t> got;
  // A failed search gives an empty list here, so the caller's comparison still runs after the
  // failure is recorded.
  for (const auto& x : b.value_or(std::vector<col::RecordBatch>{})) {
    auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
    for (int64_t i = 0; id && i < x.num_rows(); ++i) got.push_back(id->value(i));
  }
  return got;
}

// 600 clustered rows indexed (4 partitions, every one probed), 100 more
// appended after; ids 3, 4 (indexed) and 650 (appended) deleted.
void check_partially_indexed_search(const std::string& uri, std::optional<vexil_io::StoreParams> store,
                                    DistanceType metric) {
  vexil::index::vector::install_vector_index_builder();
  auto values = vt::clustered(600, kDim, 4, 5);
  auto ds = write_vectors(uri, store, vt::f32_rows(0, values, kDim), WriteMode::Create);
  // The index is built before the append and the delete below. It therefore covers ids 0-599,
  // including 3 and 4, which the search must later leave out, and none of the appended rows.
  auto created = block_on(vexil::index::create_index(ds, {"vec"}, IndexType::Vector, "v",
                                                     vexil::index::vector::ivf_flat_params(4, metric), false));
  ASSERT_TRUE(created) << created.error().display();
  auto more = vt::clustered(100, kDim, 4, 9);
  // Ids go on from 600, so a row's id stays equal to its position in `all`; id 650 is vector 50 of
  // `more`.
  ds = write_vectors(uri, store, vt::f32_rows(600, more, kDim), WriteMode::Append);
  ASSERT_TRUE(block_on(delete_rows(ds, "id IN (3, 4, 650)")).has_value());
  // Deleted rows keep their place here, since dropping them would shift later positions away from
  // their ids. `live` is what keeps them out of the expected answer.
  std::vector<float> all = values;
  all.insert(all.end(), more.begin(), more.end());
  std::set<int64_t> live;
  for (int64_t i = 0; i < 700; ++i)
    if (i != 3 && i != 4 && i != 650) live.insert(i);
  // Rows 12 and 377 are in the index, while 640 was appended after it was built, so its own vector
  // can be found only by also searching the unindexed rows.
  for (size_t row : {12, 377, 640}) {
    SCOPED_TRACE(row);
    const float* key = &all[row * kDim];
    auto want = vt::brute_force(all, kDim, key, 10, metric, &live);
    EXPECT_EQ(nearest_ids(ds, key, 10, metric), want);
    // The index's own metric applies when none is asked for.
    EXPECT_EQ(nearest_ids(ds, key, 10, std::nullopt), want);
  }
}

TEST(ScanIndexCasesTest, CosineIndexThroughTheScanner) {
  auto dir = dataset::testing::scratch_dir("scan-cosine");
  // A failed ASSERT in the helper returns from the helper alone, so the scratch directory is still
  // removed below.
  check_partially_indexed_search((dir / "ds").string(), std::nullopt, DistanceType::Cosine);
  std::filesystem::remove_all(dir);
}

TEST(ScanIndexCasesS3Test, ApproximateSearchOnTheEmulator) {
  store_fakes::S3rver server("annidx");
  // Without a running emulator the test is skipped rather than failed.
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  // The store settings go to the two writes only. Index creation, delete and search receive just
  // the Dataset and must reach the bucket through it.
  check_partially_indexed_search("s3://annidx/ds", params, DistanceType::L2);
}

class ScanIndexFilesTest : public vexil::index::testing::IndexDatasetTest {};

TEST_F(ScanIndexFilesTest, FullTextWithRowAddresses) {
  // Rows 0-59 indexed, 60-79 appended after; 9 and 63 deleted.
  auto ds = write(0, 60, WriteMode::Create);
  auto st = block_on(vexil::index::create_index(ds, {"body"}, IndexType::Inverted, std::nullopt,
                                                vexil::index::InvertedIndexParams(), false));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  ds = write(60, 20, WriteMode::Append);
  // One deleted row is in the index and one is not, so both halves of the search must honour
  // deletions.
  ASSERT_TRUE(block_on(delete_rows(ds, "id IN (9, 63)")).has_value());

  // The address of every live row, from a plain scan.
  std::map<int64_t, uint64_t> address_of;
  {
    auto s = scan(ds);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    s.with_row_address();
    auto b = block_on(s.try_into_batches());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    for (const auto& x : b.value()) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
      auto addr = std::dynamic_pointer_cast<const col::UInt64Array>(x.column_by_name("_rowaddr"));
      // The casts give null when a column is absent or has another type, so this checks both
      // before the values are read.
      ASSERT_TRUE(id && addr);
      for (int64_t i = 0; i < x.num_rows(); ++i) address_of[id->value(i)] = addr->value(i);
    }
  }
  // `row_id` both asks for row ids and says whether `_rowid` may appear in the result.
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    bool row_id;
  };
  const std::vector<Case> cases = {
      {"row addresses asked for", {"id"}, false},
      {"row addresses named in the projection", {"id", "_rowaddr"}, false},
      {"row ids and addresses", {"id"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(ds);
    // Row addresses can be named once they are asked for.
    s.with_row_address();
    ASSERT_TRUE(s.project_owned_columns(c.columns).has_value());
    if (c.row_id) s.set_with_row_id();
    vexil_index::scalar::inverted::FullTextSearchQuery q;
    q.query = "apple";
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    auto b = block_on(s.try_into_batches());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    std::vector<int64_t> got;
    for (const auto& x : b.value()) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
      auto addr = std::dynamic_pointer_cast<const col::UInt64Array>(x.column_by_name("_rowaddr"));
      ASSERT_TRUE(id && addr) << x.schema()->to_string();
      // Checked in both directions: a `_rowid` column that nobody asked for fails just as a
      // missing one does.
      EXPECT_EQ(x.column_by_name("_rowid") != nullptr, c.row_id) << x.schema()->to_string();
      for (int64_t i = 0; i < x.num_rows(); ++i) {
        got.push_back(id->value(i));
        // Deleted rows have no entry in the map, so a returned 9 or 63 stops here, before `at`
        // would throw.
        ASSERT_TRUE(address_of.count(id->value(i))) << id->value(i);
        EXPECT_EQ(addr->value(i), address_of.at(id->value(i))) << "row " << id->value(i);
      }
    }
    // Sorting takes result order out of the comparison. Duplicates stay, so a row returned by both
    // the indexed and the unindexed part would fail.
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want;
    // Expected rows come from a substring test, which agrees with a word search as long as no body
    // has "apple" inside a longer word.
    for (int64_t id = 0; id < 80; ++id)
      if (id != 9 && id != 63 && vexil::index::testing::body_of(id).find("apple") != std::string::npos)
        want.push_back(id);
    EXPECT_EQ(got, want);
  }
}

// Every file of every index directory cut short, or the directories
// removed.
const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>& damages() {
  static const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> out = {
      {"truncated files",
       [](const std::filesystem::path& d) {
         // Files are cut to 7 bytes but still exist, so opening them can succeed and the error has
         // to come from reading their contents.
         for (const auto& f : std::filesystem::recursive_directory_iterator(d))
           if (f.is_regular_file()) std::filesystem::resize_file(f.path(), 7);
       }},
      {"missing directory", [](const std::filesystem::path& d) { std::filesystem::remove_all(d); }},
  };
  return out;
}

TEST_F(ScanIndexFilesTest, DamagedFullTextIndexFailsTheStream) {
  for (const auto& [name, damage] : damages()) {
    SCOPED_TRACE(name);
    // Each kind of damage starts from a newly created dataset, so the previous round's damage
    // can't carry over.
    std::filesystem::remove_all(dir_ / "ds.vexil");
    auto ds = write(0, 40, WriteMode::Create);
    auto st = block_on(vexil::index::create_index(ds, {"body"}, IndexType::Inverted, std::nullopt,
                                                  vexil::index::InvertedIndexParams(), false));
    ASSERT_TRUE(st.has_value()) << st.error().display();
    for (const auto& d : std::filesystem::directory_iterator(dir_ / "ds.vexil" / "_indices")) damage(d.path());
    // Searches through a newly opened dataset rather than the handle that built the index.
    auto s = scan(reopen());
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    vexil_index::scalar::inverted::FullTextSearchQuery q;
    q.query = "apple";
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    auto b = block_on(s.try_into_batches());
    // Setting the query must still succeed above; the error is expected once the batches are read.
    // An empty result would not pass, since it would hide the damage.
    ASSERT_FALSE(b.has_value());
    EXPECT_FALSE(b.error().display().empty());
  }
}

class ScanVectorFilesTest : public vt::VectorDatasetTest {};

TEST_F(ScanVectorFilesTest, DamagedVectorIndexFailsTheStream) {
  vexil::index::vector::install_vector_index_builder();
  // Generated once and shared by both rounds, because damage touches only what lies under
  // `_indices` and never these values.
  auto values = vt::clustered(400, kDim, 4, 5);
  for (const auto& [name, damage] : damages()) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir_ / "ds.vexil");
    auto ds = write(vt::f32_rows(0, values, kDim), WriteMode::Create, 200);
    auto created = block_on(vexil::index::create_index(
        ds, {"vec"}, IndexType::Vector, "v", vexil::index::vector::ivf_flat_params(4, DistanceType::L2), false));
    ASSERT_TRUE(created) << created.error().display();
    for (const auto& d : std::filesystem::directory_iterator(dir_ / "ds.vexil" / "_indices")) damage(d.path());
    auto fresh = reopen();
    // Row 7 is itself the key, starting at element 56.
    const float* key = &values[7 * kDim];
    auto s = scan(fresh);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    ASSERT_TRUE(s.set_nearest("vec", col::Float32Array::from_values(std::vector<float>(key, key + kDim)), 5).has_value());
    auto b = block_on(s.try_into_batches());
    ASSERT_FALSE(b.has_value());
    EXPECT_FALSE(b.error().display().empty());
    // The exact search without the index still answers.
    std::set<int64_t> live;
    for (int64_t i = 0; i < 400; ++i) live.insert(i);
    // Uses the same handle whose indexed search just failed. No metric is given, so the exact
    // search must fall back to L2 to match; nothing was deleted, so all 400 ids are candidates.
    EXPECT_EQ(nearest_ids(fresh, key, 5, std::nullopt, false),
              vt::brute_force(values, kDim, key, 5, DistanceType::L2, &live));
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
