// Index management on the S3 and Azure emulators: every scalar kind and
// the full-text index created in a dataset on the store, reopened with a
// fresh session, searched against filtered scans, brought up to an append
// and carried through a compaction.
#include <gtest/gtest.h>

#include <random>

#include "index_fixture.h"
#include "pv/objectstore/azure.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/scalar/query.h"
#include "vexil_io/traced_store.h"

namespace vexil::index {
namespace {

namespace col = pv::columnar;
namespace vs = vexil_index::scalar;
using pv::runtime::block_on;
using vexil::dataset::Dataset;

// One search put in two forms: an index query and a SQL filter. Both must select the same rows, so
// a change to one side needs the matching change to the other.
struct Question {
  std::string index;
  std::string column;
  vs::ScalarQueryRef query;  // null: the full-text word "apple"
  std::string filter;
};

// The range is half open, so ids 5 to 32 match, 28 rows. The tags filter goes by id because the
// test rows carry the tag "four" exactly where id is a multiple of 4. LIKE matches substrings
// while the index matches words, so the test rows must not hold "apple" inside a longer word such
// as "pineapple".
std::vector<Question> questions() {
  using col::ScalarValue;
  return {
      {"id_idx", "id",
       vs::SargableQuery::range(vs::Included{ScalarValue::int64(5)}, vs::Excluded{ScalarValue::int64(33)}),
       "id >= 5 AND id < 33"},
      {"cat_idx", "cat", vs::SargableQuery::equals_value(ScalarValue::utf8(std::string("c1"))), "cat = 'c1'"},
      {"tags_idx", "tags", vs::LabelListQuery::has_any({ScalarValue::utf8(std::string("four"))}), "id % 4 = 0"},
      {"body_idx", "body", nullptr, "body LIKE '%apple%'"},
  };
}

// The parameter picks the emulator. SetUp leaves the dataset's address in uri_ and the connection
// options in params_, and write and open go through these two alone, so the test body is the same
// for both stores.
class IndexOnStore : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip or a failed assertion in here keeps the test body from running, so a machine without
  // the emulator reports a skip, not a failure.
  void SetUp() override {
    if (GetParam() == "s3") {
      s3_.emplace("indexes");
      if (!s3_->proc->running()) GTEST_SKIP() << "s3rver did not start";
      // The random path segment gives each run its own dataset, so the Create write does not meet
      // one left in the bucket by an earlier run.
      uri_ = fmt::format("s3://indexes/t{}/ds.vexil", std::random_device{}());
      params_.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", s3_->proc->endpoint()},
                                                                             {"allow_http", "true"},
                                                                             {"aws_access_key_id", "S3RVER"},
                                                                             {"aws_secret_access_key", "S3RVER"},
                                                                             {"aws_region", "us-east-1"}};
      return;
    }
    // Any parameter other than "s3" ends up here.
    az_.emplace();
    if (!az_->proc->running()) GTEST_SKIP() << "azurite did not start";
    params_.storage_options =
        std::unordered_map<std::string, std::string>{{"azure_storage_account_name", store_fakes::Azurite::account()},
                                                     {"azure_storage_account_key", store_fakes::Azurite::account_key()},
                                                     {"azure_storage_endpoint", az_->endpoint()},
                                                     {"allow_http", "true"}};
    uri_ = "az://box/ds.vexil";
    // The container first.
    auto r = block_on(vexil_io::object_store::object_store_from_uri_and_params(nullptr, uri_, params_));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The store built from the URI is wrapped for tracing. The raw request below belongs to the
    // Azure store itself, so the wrapper is taken off first; each cast gives null if the layering
    // changes, and the assertions catch that.
    auto* traced = dynamic_cast<vexil_io::object_store::tracing::TracedObjectStore*>(r.value().first.inner.get());
    ASSERT_NE(traced, nullptr);
    auto* az = dynamic_cast<pv::objectstore::AzureStore*>(traced->target().get());
    ASSERT_NE(az, nullptr);
    // A PUT with restype=container is Azure's Create Container call. It has to come before the
    // first write, since a blob cannot be stored in a container that does not exist.
    std::vector<std::pair<std::string, std::string>> q{{"restype", "container"}};
    ASSERT_TRUE(block_on(az->request("PUT", "", q, {}, pv::Bytes())).has_value());
  }

  Dataset write(int64_t first, int64_t n, vexil::dataset::write::WriteMode mode) {
    vexil::dataset::write::DatasetWriteParams p;
    p.mode = mode;
    // With 20 rows a file, the first write of 40 makes two fragments and the append of 20 a third,
    // which gives compaction something to merge.
    p.max_file_rows = 20;
    p.object_store_params = params_;
    auto batch = testing::rows(first, n);
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset(uri_, p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  Dataset open() {
    auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri(uri_).with_store_params(params_).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  // ids of a scan, sorted; row address -> id of the live rows.
  std::vector<int64_t> scan_ids(const Dataset& ds, const std::string& filter) {
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter(filter);
    auto batches = block_on(s.try_into_batches());
    // The check is EXPECT because gtest's ASSERT macros need a function returning void. After a
    // failure value_or supplies an empty list, so the loop is skipped and the error is not
    // unwrapped.
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int64_t> out;
    for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Maps are built per dataset version: compaction moves rows, so addresses from one version must
  // not be looked up in the map of another.
  std::map<uint64_t, int64_t> live(const Dataset& ds) {
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_with_row_id();
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    std::map<uint64_t, int64_t> out;
    for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
      for (int64_t i = 0; c && r && i < c->len(); ++i) out[r->value(i)] = c->value(i);
    }
    return out;
  }

  // Each question's index answer (ids of live rows) equals the scan's.
  void expect_answers(const Dataset& ds, const std::string& when) {
    const auto rows = live(ds);
    for (const auto& q : questions()) {
      auto list = block_on(load_indices_by_name(ds, q.index));
      ASSERT_TRUE(list.has_value()) << list.error().display();
      // Exactly one entry per name is required, also after the append: the default optimize must
      // fold the new rows into one index and not leave a second delta beside it.
      ASSERT_EQ(list.value().size(), 1u) << q.index << " " << when;
      auto opened =
          block_on(open_scalar_index(ds, q.column, vexil_table::format::uuid_to_string(list.value()[0].uuid)));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      std::vector<uint64_t> addresses;
      // A null query marks the full-text question, which is answered by the inverted member
      // instead of the scalar one.
      if (q.query) {
        auto found = block_on(opened.value()->scalar->search(q.query));
        ASSERT_TRUE(found.has_value()) << found.error().display();
        auto a = vexil_core::utils::mask::row_id_tree_map_row_ids(found.value());
        ASSERT_TRUE(a.has_value());
        addresses = a.value();
      } else {
        vs::inverted::FullTextSearchQuery fts{{q.column}, "apple", -1, std::nullopt};
        auto pass = std::make_shared<const vexil_index::prefilter::PassAllPrefilter>();
        auto found = block_on(opened.value()->inverted->full_text_search(fts, pass));
        ASSERT_TRUE(found.has_value()) << found.error().display();
        // Scores are dropped, as only the set of matching rows is compared.
        for (const auto& [row, score] : found.value()) addresses.push_back(row);
      }
      std::vector<int64_t> ids;
      for (uint64_t a : addresses) {
        auto it = rows.find(a);
        // An address that no live row has means the index still points at a place the data has
        // left, such as a fragment that compaction replaced.
        ASSERT_NE(it, rows.end()) << q.filter << " " << when << ": row " << a;
        ids.push_back(it->second);
      }
      std::sort(ids.begin(), ids.end());
      // Sorted lists are compared, not sets, so a row the index returns twice fails as well as a
      // missing one.
      EXPECT_EQ(ids, scan_ids(ds, q.filter)) << q.filter << " " << when;
    }
  }

  // Only the emulator in use is filled in. It is a member so that it lives through the whole test.
  std::optional<store_fakes::S3rver> s3_;
  std::optional<store_fakes::Azurite> az_;
  std::string uri_;
  vexil_io::StoreParams params_;
};

// Each stage is checked on a newly opened dataset, so the answers come from what was committed to
// the store and not from the handle that did the work.
TEST_P(IndexOnStore, CreateReopenOptimizeCompact) {
  write(0, 40, vexil::dataset::write::WriteMode::Create);
  auto ds = open();
  struct Build {
    std::string column;
    IndexType type;
    // Held through the base type because the full-text index takes a different parameter class
    // from the scalar kinds.
    std::shared_ptr<const IndexParams> params;
  };
  const std::vector<Build> builds = {{"id", IndexType::BTree, std::make_shared<ScalarIndexParams>()},
                                     {"cat", IndexType::Bitmap, std::make_shared<ScalarIndexParams>()},
                                     {"tags", IndexType::LabelList, std::make_shared<ScalarIndexParams>()},
                                     {"body", IndexType::Inverted, std::make_shared<InvertedIndexParams>()}};
  for (const auto& b : builds) {
    // No name is passed. The lookups in questions() rely on the default, which is the column name
    // followed by "_idx".
    auto st = block_on(create_index(ds, {b.column}, b.type, std::nullopt, *b.params, false));
    ASSERT_TRUE(st.has_value()) << b.column << ": " << st.error().display();
  }
  expect_answers(open(), "after creation");
  // A failed ASSERT inside expect_answers leaves only that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;

  // Ids 40 to 59 are in no index until the optimize. The id range ends below them, so the other
  // questions show whether they were added: tag "four" goes from 10 rows to 15, with 40, 44, 48,
  // 52 and 56 new.
  write(40, 20, vexil::dataset::write::WriteMode::Append);
  // The old handle predates the append, so optimizing through it would not start from the version
  // that holds the new rows.
  ds = open();
  auto optimized = block_on(optimize_indices(ds, OptimizeOptions{}));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  expect_answers(open(), "after the index optimize");
  if (HasFatalFailure()) return;

  ds = open();
  vexil::dataset::optimize::CompactionConfig config;
  // The target is far above the 60 rows present, so all three fragments go into one.
  config.fragment_row_target = 1000;
  auto compacted = block_on(vexil::dataset::optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_TRUE(compacted.has_value()) << compacted.error().display();
  EXPECT_EQ(compacted.value().fragments_written, 1u);
  auto after = open();
  EXPECT_EQ(after.fragments().size(), 1u);
  // Compaction gives rows new addresses: id 45 was at offset 5 of the third fragment and now lies
  // in the single new one. The answers hold only if the indexes were carried over to the new
  // addresses.
  expect_answers(after, "after compaction");
}

// The values also serve as test name suffixes, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, IndexOnStore, ::testing::Values("s3", "azure"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexil::index
