// The statistics of a vector index of several entries: every entry opened
// through the same opener as the searches, in list order.
#include "pv/json/reader.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/build.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

constexpr int32_t kDim = 8;

class ScanIndexVectorStatisticsTest : public VectorDatasetTest {};

TEST_F(ScanIndexVectorStatisticsTest, EveryEntryOfAVectorIndexIsOpened) {
  install_vector_index_builder();
  auto values = clustered(400, kDim, 4, 3);
  auto ds = write(f32_rows(0, values, kDim), WriteMode::Create, 200);
  auto created = block_on(
      vp::create_index(ds, {"vec"}, IndexType::Vector, "v", vp::vector::ivf_flat_params(4, DistanceType::L2), false));
  ASSERT_TRUE(created) << created.error().display();
  // Appended rows indexed in an entry of their own.
  auto more = clustered(100, kDim, 4, 4);
  ds = write(f32_rows(400, more, kDim), WriteMode::Append, 100);
  vp::OptimizeOptions options;
  options.num_indices_to_merge = 0;
  ASSERT_TRUE(block_on(vp::optimize_indices(ds, options)));
  auto entries = block_on(vp::load_indices_by_name(ds, "v")).value();
  ASSERT_EQ(entries.size(), 2u);
  // The new entry covers the kept entry's fragments as well as the new ones.
  ASSERT_TRUE(entries[0].fragment_bitmap && entries[1].fragment_bitmap);
  EXPECT_EQ(entries[0].fragment_bitmap->cardinality(), 2u);
  EXPECT_EQ(entries[1].fragment_bitmap->cardinality(), uint64_t(ds.fragments().size()));

  auto text = block_on(vp::index_statistics(ds, "v"));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text.value().rfind("{\"index_type\":\"IVF_FLAT\",\"name\":\"v\",\"num_indices\":2,\"indices\":[", 0), 0u)
      << text.value();
  pv::json::Reader reader(text.value());
  auto json = reader.parse_value();
  ASSERT_TRUE(json.has_value()) << text.value();
  const auto* indices = json.value().find("indices");
  ASSERT_NE(indices, nullptr);
  ASSERT_EQ(indices->as_array().size(), 2u) << text.value();
  EXPECT_NE(text.value().find("\"num_indexed_rows_per_delta\":[400,500]"), std::string::npos) << text.value();
  EXPECT_NE(text.value().find("\"num_indexed_rows\":500,"), std::string::npos) << text.value();
  EXPECT_NE(text.value().find("\"num_unindexed_fragments\":0"), std::string::npos) << text.value();
}

}  // namespace
}  // namespace vexil::index::vector::testing
