// Statistics of an index name made of several deltas: the rows and
// fragments they cover together and each apart, with deleted rows left out.
#include <gtest/gtest.h>

#include "../../testing/span_recorder/span_recorder.h"
#include "index_fixture.h"
#include "pv/base/random.h"
#include "pv/json/reader.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/scalar/scalar.h"

namespace vexil::index {
namespace {

using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

// A B-tree delta named "id_idx" whose entry claims the fragments at the
// given positions of the version's fragment list.
IndexMetadata delta(const Dataset& ds, const std::vector<size_t>& positions) {
  IndexMetadata m;
  pv::os_random_bytes(m.uuid);
  m.uuid[6] = uint8_t((m.uuid[6] & 0x0F) | 0x40);
  m.uuid[8] = uint8_t((m.uuid[8] & 0x3F) | 0x80);
  auto details = block_on(scalar::build_scalar_index(ds, "id", vexil_table::format::uuid_to_string(m.uuid),
                                                     ScalarIndexParams(ScalarIndexKind::BTree)));
  EXPECT_TRUE(details.has_value()) << details.error().display();
  if (details) m.index_details = details.value();
  m.name = "id_idx";
  m.fields = {ds.schema().fields.front().id};
  m.dataset_version = ds.version();
  m.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  for (size_t p : positions) m.fragment_bitmap->add(uint32_t(ds.fragments()[p].id));
  return m;
}

TEST_F(IndexDatasetTest, StatisticsOfSeveralDeltas) {
  struct Case {
    const char* what;
    std::vector<size_t> first, second;
    uint64_t indexed_fragments, indexed_rows;
    std::vector<uint64_t> per_delta;
  };
  // Five fragments of 20 rows; two rows of the first are deleted.
  const Case cases[] = {
      // The indexed rows are the last delta's, not the sum over the deltas.
      {"disjoint deltas", {0, 1, 2}, {3}, 4, 20, {58, 20}},
      {"a fragment in both deltas", {0, 1, 2}, {2, 3}, 4, 40, {58, 40}},
      {"one delta covering all", {0, 1, 2, 3, 4}, {}, 5, 0, {98, 0}},
      {"the last delta covering all", {3}, {0, 1, 2, 3, 4}, 5, 98, {20, 98}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "ds.vexil");
    write(0, 100, WriteMode::Create);
    auto ds = reopen();
    ASSERT_EQ(ds.fragments().size(), 5u);
    ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id = 3 OR id = 4")).has_value());
    std::vector<IndexMetadata> entries{delta(ds, c.first), delta(ds, c.second)};
    auto target = std::make_shared<const Dataset>(ds);
    auto tx = vexil::dataset::new_transaction(ds.version(),
                                              vexil::dataset::Operation{vexil::dataset::op::CreateIndex{entries, {}}});
    auto committed = block_on(vexil::dataset::CommitRequest(target).commit(std::move(tx)));
    ASSERT_TRUE(committed.has_value()) << committed.error().display();

    auto text = block_on(index_statistics(reopen(), "id_idx"));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    pv::json::Reader reader(text.value());
    auto json = reader.parse_value();
    ASSERT_TRUE(json.has_value()) << text.value();
    const auto& o = json.value();
    auto number = [&](const char* key) {
      const auto* v = o.find(key);
      return v ? *v : pv::json::Value();
    };
    using V = pv::json::Value;
    EXPECT_EQ(number("num_indices"), V(uint64_t{2}));
    EXPECT_EQ(number("num_indexed_fragments"), V(c.indexed_fragments));
    EXPECT_EQ(number("num_unindexed_fragments"), V(5 - c.indexed_fragments));
    EXPECT_EQ(number("num_indexed_rows"), V(c.indexed_rows));
    EXPECT_EQ(number("num_unindexed_rows"), V(98 - c.indexed_rows));
    pv::json::Array per_delta;
    for (uint64_t n : c.per_delta) per_delta.push_back(V(n));
    EXPECT_EQ(number("num_indexed_rows_per_delta"), V(per_delta)) << text.value();
    // Keys in their fixed order.
    EXPECT_EQ(text.value().rfind("{\"index_type\":\"BTree\",\"name\":\"id_idx\",\"num_indices\":2,\"indices\":[", 0),
              0u)
        << text.value();
  }
}

// The unindexed rows come from a count of the dataset, made in the count's
// own span like any other.
TEST_F(IndexDatasetTest, StatisticsCountTheDatasetInTheCountSpan) {
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto text = block_on(index_statistics(reopen(), "id_idx"));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_NE(text.value().find("\"num_unindexed_rows\":0"), std::string::npos) << text.value();
  EXPECT_EQ(log->parents_of("vexil::dataset count_rows").size(), 1u);
}

}  // namespace
}  // namespace vexil::index
