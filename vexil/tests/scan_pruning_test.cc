// The statistics-pruned scan of first-format files, checked at the store:
// every byte range the scan reads is recorded, and no range may touch the
// pages of a batch whose statistics rule the filter out.
#include <gtest/gtest.h>

#include <mutex>

#include "dataset_test_support.h"
#include "pv/objectstore/local.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_file/reader.h"
#include "vexil_io/traced_store.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace os = pv::objectstore;
using io::exec::testing::files::DatasetFiles;
using io::exec::testing::files::FragmentSpec;
using io::exec::testing::fixture::collect;
using io::exec::testing::fixture::ids_of;
using pv::runtime::block_on;

// Records the byte range of every read that reaches the local files.
class RecordingStore final : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  using TracedObjectStore::TracedObjectStore;
  pv::runtime::Task<os::Result<os::GetResult>> get_opts(const os::Path& location, os::GetOptions opts) override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back({location.as_str(), opts.range});
    }
    co_return co_await TracedObjectStore::get_opts(location, std::move(opts));
  }
  // A range read is recorded as the read it makes.
  pv::runtime::Task<os::Result<pv::Bytes>> get_range(const os::Path& location, os::ByteRange range) override {
    return os::ObjectStore::get_range(location, range);
  }
  struct Read {
    std::string path;
    std::optional<os::ByteRange> range;  // absent: the whole object
  };
  std::vector<Read> take() {
    std::lock_guard lock(mu_);
    return std::exchange(reads_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Read> reads_;
};

constexpr size_t kBatchRows = 5;

cl::SchemaRef pruning_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("category", cl::DataType::int32(), false),
                           cl::Field::make("text", cl::DataType::utf8(), false)});
}

// Twenty rows id = base + i, texts long enough that one batch's pages span
// many store blocks.
cl::RecordBatch rows_from(int64_t base) {
  std::vector<int64_t> ids;
  std::vector<int32_t> cats;
  std::vector<std::string> texts;
  for (int64_t i = 0; i < 20; ++i) {
    ids.push_back(base + i);
    cats.push_back(int32_t(i % 3));
    texts.push_back(fmt::format("t{}-{}", base + i, std::string(300, char('a' + i % 26))));
  }
  return cl::RecordBatch::try_new(
             pruning_schema(),
             {cl::Int64Array::from_values(ids), cl::Int32Array::from_values(cats), cl::StringArray::from_values(texts)})
      .value();
}

// The bytes of each batch of a first-format file: from the first page of
// the batch to the first page of the next (the last batch is left out).
std::vector<os::ByteRange> batch_extents(const DatasetFiles& files, uint64_t fragment) {
  auto reader = block_on(vexil_file::reader::FileReader::try_new_with_fragment_id(
      *files.store(), files.data_file(fragment), vexil_core::datatypes::schema::schema_try_copy(files.schema()),
      uint32_t(fragment), 0, int32_t(files.schema().fields.size()) - 1, nullptr));
  EXPECT_TRUE(reader.has_value()) << reader.error().display();
  std::map<int32_t, uint64_t> starts;
  for (const auto& [field, batches] : *reader.value().page_table())
    for (const auto& [batch, entry] : batches) {
      auto [it, fresh] = starts.emplace(batch, entry.position);
      if (!fresh) it->second = std::min(it->second, entry.position);
    }
  std::vector<os::ByteRange> out;
  for (auto it = starts.begin(); std::next(it) != starts.end(); ++it)
    out.push_back({it->second, std::next(it)->second});
  return out;
}

bool touches(const std::vector<RecordingStore::Read>& reads, const std::string& path, const os::ByteRange& extent) {
  for (const auto& r : reads) {
    if (r.path != path) continue;
    if (!r.range) return true;
    if (r.range->start < extent.end && extent.start < r.range->end) return true;
  }
  return false;
}

TEST(ScanPruningTest, PrunedFirstFormatBatchesAreNeverReadFromTheFiles) {
  auto dir = dataset::testing::scratch_dir("scan-pruning");
  DatasetFiles files(dir, true, *pruning_schema());
  files.write({FragmentSpec{0, rows_from(0), {7, 17}, kBatchRows}, FragmentSpec{1, rows_from(100), {}, kBatchRows}});

  // The same files through the object-store interface, so that every read
  // passes the recording store; small blocks, so that opening a file reads
  // its tail only.
  auto recorder = std::make_shared<RecordingStore>(pv::objectstore::LocalFileSystem::make());
  auto url = vexil_io::object_store::path_to_url(dir.string()).value();
  url.scheme = "file-object-store";
  vexil_io::StoreParams params;
  params.given_store = std::make_pair(os::StorePtr(recorder), url);
  params.block_size = 512;
  auto ds = files.open(params);

  std::vector<std::vector<os::ByteRange>> extents{batch_extents(files, 0), batch_extents(files, 1)};
  ASSERT_EQ(extents[0].size(), 3u);
  ASSERT_EQ(extents[1].size(), 3u);
  std::vector<std::string> paths{files.data_file(0).as_str(), files.data_file(1).as_str()};

  // Matches lie in batch 3 of fragment 0 (ids 15-19, 17 deleted) and in
  // batches 0 and 3 of fragment 1.
  const std::string filter = "(id >= 16 AND id < 103) OR id >= 115";
  const std::vector<int64_t> want{16, 18, 19, 100, 101, 102, 115, 116, 117, 118, 119};
  struct Batch {
    size_t fragment;
    size_t batch;
  };
  const std::vector<Batch> pruned{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}};

  recorder->take();
  auto s = scan(ds);
  ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
  s.set_sql_filter(filter);
  auto plan = block_on(s.explain_plan(false)).value();
  ASSERT_NE(plan.find("VexilPushdownScan"), std::string::npos) << plan;
  recorder->take();
  auto b = collect(s);
  EXPECT_EQ(ids_of(b), want);
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->value(3).starts_with("t100-"));
  auto reads = recorder->take();
  for (const auto& p : pruned)
    EXPECT_FALSE(touches(reads, paths[p.fragment], extents[p.fragment][p.batch]))
        << "fragment " << p.fragment << " batch " << p.batch << " was read";
  // The batches that hold matches were read from these very files.
  EXPECT_TRUE(touches(reads, paths[1], extents[1][0]));

  // Without statistics the filter is evaluated over every batch: the same
  // rows, and then the pages of every batch are read.
  auto off = scan(ds);
  ASSERT_TRUE(off.project_str_columns({"id", "text"}).has_value());
  off.set_sql_filter(filter);
  off.use_statistics(false);
  EXPECT_EQ(ids_of(collect(off)), want);
  reads = recorder->take();
  for (const auto& p : pruned)
    EXPECT_TRUE(touches(reads, paths[p.fragment], extents[p.fragment][p.batch]))
        << "fragment " << p.fragment << " batch " << p.batch;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset::scanner
