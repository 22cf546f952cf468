// After the first lookups of a version, the index list, the kinds and the
// opened indexes are served from the session: no store request at all.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "../../testing/span_recorder/span_recorder.h"
#include "dataset_test_support.h"
#include "index_fixture.h"
#include "pv/objectstore/memory.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/traced_store.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/index/scalar/scalar.h"

namespace vexil::index {
namespace {

namespace col = pv::columnar;
using testing::block_on;

vexil_io::StoreParams store_params(const std::shared_ptr<vexil::dataset::testing::CountingStore>& counter) {
  vexil_io::StoreParams params;
  params.given_store = std::make_pair(counter, *vexil_io::Url::parse("memory://bucket/ds"));
  return params;
}

// Rows [first, first + n) written into the memory store seen through
// `counter`, in fragments of 20 rows.
vexil::dataset::Dataset write_rows(const std::shared_ptr<vexil::dataset::testing::CountingStore>& counter,
                                   int64_t first, int64_t n, vexil::dataset::write::WriteMode mode) {
  vexil::dataset::write::DatasetWriteParams p;
  p.mode = mode;
  p.object_store_params = store_params(counter);
  p.max_file_rows = 20;
  p.commit_handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
  auto batch = testing::rows(first, n);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
  auto written = block_on(vexil::dataset::write::write_dataset("memory://bucket/ds", p, std::move(reader)));
  EXPECT_TRUE(written.has_value()) << written.error().display();
  return std::move(written).value();
}

// A dataset of 40 rows in a memory store seen through `counter`, with a
// bitmap index on "cat", opened afresh (its session holds nothing yet).
vexil::dataset::Dataset indexed_dataset(const std::shared_ptr<vexil::dataset::testing::CountingStore>& counter) {
  const auto params = store_params(counter);
  auto ds = write_rows(counter, 0, 40, vexil::dataset::write::WriteMode::Create);
  EXPECT_TRUE(block_on(create_index(ds, {"cat"}, IndexType::Bitmap, {}, ScalarIndexParams(), false)).has_value());
  auto opened =
      block_on(vexil::dataset::DatasetBuilder::from_uri("memory://bucket/ds").with_store_params(params).load());
  EXPECT_TRUE(opened.has_value()) << opened.error().display();
  return std::move(opened).value();
}

TEST(IndexStoreRequests, RepeatedLookupsReadNothing) {
  auto counter = std::make_shared<vexil::dataset::testing::CountingStore>(pv::objectstore::InMemory::make());
  auto fresh = indexed_dataset(counter);
  auto lookups = [&] {
    auto list = block_on(load_indices(fresh));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list.value()->size(), 1u);
    auto meta = (*list.value())[0];
    meta.index_details.reset();  // detection from the files
    auto kind = block_on(scalar::detect_scalar_index_type(fresh, meta, "cat"));
    ASSERT_TRUE(kind.has_value()) << kind.error().display();
    EXPECT_EQ(kind.value(), ScalarIndexKind::Bitmap);
    auto idx = block_on(open_scalar_index(fresh, "cat", vexil_table::format::uuid_to_string(meta.uuid)));
    ASSERT_TRUE(idx.has_value()) << idx.error().display();
    auto found = block_on(find_index_for_column(fresh, "cat"));
    ASSERT_TRUE(found.has_value() && found.value().has_value());
  };
  lookups();
  EXPECT_GT(counter->gets + counter->heads, 0);
  counter->reset();
  lookups();
  EXPECT_EQ(counter->gets, 0);
  EXPECT_EQ(counter->heads, 0);
  EXPECT_EQ(counter->lists, 0);
}

// The kind's detection from the index files runs inside its span: the
// store requests it waits for are made under it.
TEST(IndexStoreRequests, KindDetectionAsksTheStoreInsideItsSpan) {
  auto counter = std::make_shared<vexil::dataset::testing::CountingStore>(pv::objectstore::InMemory::make());
  auto fresh = indexed_dataset(counter);
  auto list = block_on(load_indices(fresh));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list.value()->size(), 1u);
  auto meta = (*list.value())[0];
  meta.index_details.reset();  // detection from the files
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto kind = block_on(scalar::detect_scalar_index_type(fresh, meta, "cat"));
  ASSERT_TRUE(kind.has_value()) << kind.error().display();
  EXPECT_EQ(kind.value(), ScalarIndexKind::Bitmap);
  const auto heads = log->parents_of(std::string(vexil_io::object_store::tracing::kTarget) + " head");
  ASSERT_FALSE(heads.empty());
  for (const auto& parent : heads) EXPECT_EQ(parent, "vexil::index::scalar detect_scalar_index_type");
}

// The index lookups run inside the spans of what makes them, in a dataset
// whose session holds nothing yet: the information's list read and kind
// detection, the list's store request, and the lookups a scan's planning
// and a count make after a wait.
TEST(IndexStoreRequests, IndexLookupsRunInsideTheirSpans) {
  const std::string listing = "vexil_table::io::manifest read_manifest_indexes";
  struct Case {
    const char* what;
    std::function<void(const vexil::dataset::Dataset&)> run;
    std::vector<std::pair<std::string, std::string>> nested;
  };
  const Case cases[] = {
      {"the index information",
       [](const auto& ds) {
         auto info = block_on(build_indexed_column_info(ds));
         ASSERT_TRUE(info.has_value()) << info.error().display();
         ASSERT_EQ(info.value().count("cat"), 1u);
       },
       {{listing, "vexil::index scalar_index_info"},
        {"vexil::index::scalar detect_scalar_index_type", "vexil::index scalar_index_info"},
        {std::string(vexil_io::object_store::tracing::kTarget) + " head", listing}}},
      {"a filtered scan and its count",
       [](const auto& ds) {
         auto scanner = vexil::dataset::scanner::scan(ds);
         scanner.set_sql_filter("cat = 'c1'");
         auto rows = block_on(scanner.try_into_batches());
         ASSERT_TRUE(rows.has_value()) << rows.error().display();
         auto counted = block_on(scanner.count_rows());
         ASSERT_TRUE(counted.has_value()) << counted.error().display();
         EXPECT_EQ(counted.value(), 8u);
       },
       {{"vexil::index scalar_index_info", "vexil::dataset::scanner create_plan"},
        {"vexil::io::exec::scalar_index count_scalar_index", "vexil::dataset::scanner count_rows"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto counter = std::make_shared<vexil::dataset::testing::CountingStore>(pv::objectstore::InMemory::make());
    auto fresh = indexed_dataset(counter);
    auto log = std::make_shared<pvtest::SpanParents>();
    pv::tracing::ScopedCapture trace(pv::tracing::Level::trace);
    pv::tracing::ScopedSubscriber installed(log);
    c.run(fresh);
    for (const auto& [span, parent] : c.nested) {
      auto parents = log->parents_of(span);
      ASSERT_FALSE(parents.empty()) << span;
      EXPECT_EQ(parents.front(), parent) << span;
    }
  }
}

// Creating and optimizing an index run inside their spans, every step
// after a wait included: the scalar build's scan and the commit's requests
// are made under them.
TEST(IndexStoreRequests, CreationAndOptimizeRunInsideTheirSpans) {
  auto counter = std::make_shared<vexil::dataset::testing::CountingStore>(pv::objectstore::InMemory::make());
  auto fresh = indexed_dataset(counter);
  const std::string rename = std::string(vexil_io::object_store::tracing::kTarget) + " rename_if_not_exists";
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);

  auto made = block_on(create_index(fresh, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(log->parents_of("vexil::index::scalar build_scalar_index"),
            std::vector<std::string>{"vexil::index create_index"});
  EXPECT_EQ(log->parents_of("vexil::dataset::scanner try_into_stream"),
            std::vector<std::string>{"vexil::index::scalar build_scalar_index"});
  EXPECT_EQ(log->parents_of(rename), std::vector<std::string>{"vexil::index create_index"});

  auto ds = write_rows(counter, 40, 10, vexil::dataset::write::WriteMode::Append);
  OptimizeOptions only_id;
  only_id.index_names = std::vector<std::string>{"id_idx"};
  auto before = log->made().size();
  auto optimized = block_on(optimize_indices(ds, only_id));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  const auto all = log->made();
  std::vector<std::string> renames, scans;
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i].first == rename) renames.push_back(all[i].second);
    if (all[i].first == "vexil::dataset::scanner try_into_stream") scans.push_back(all[i].second);
  }
  EXPECT_EQ(renames, std::vector<std::string>{"vexil::index optimize_indices"});
  EXPECT_EQ(scans, std::vector<std::string>{"vexil::index optimize_indices"});
}

}  // namespace
}  // namespace vexil::index
