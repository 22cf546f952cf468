#include <gtest/gtest.h>

#include "vexildb/index.h"

namespace vexildb {
namespace {

namespace col = pv::columnar;

TEST(IndexParams, KindsReportTheirTypeAndName) {
  struct Case {
    std::optional<ScalarKind> forced;
    IndexType type;
  };
  const Case cases[] = {{std::nullopt, IndexType::BTree},
                        {ScalarKind::BTree, IndexType::BTree},
                        {ScalarKind::Bitmap, IndexType::Bitmap},
                        {ScalarKind::LabelList, IndexType::LabelList},
                        {ScalarKind::Inverted, IndexType::Inverted}};
  for (const auto& c : cases) {
    ScalarIndexParams p(c.forced);
    EXPECT_EQ(p.index_type(), c.type);
    EXPECT_EQ(p.index_name(), "__vexil_scalar_index");
  }
  InvertedIndexParams inv;
  EXPECT_EQ(static_cast<int>(inv.index_type()), 4);
  EXPECT_EQ(inv.index_name(), "INVERTED");
  VectorIndexParams vec;
  EXPECT_EQ(static_cast<int>(vec.index_type()), 100);
  EXPECT_EQ(vec.index_name(), "__vexil_vector_index");
  const IndexParams& erased = inv;
  EXPECT_NE(std::any_cast<const InvertedIndexParams*>(erased.as_any()), nullptr);
}

TEST(IndexParams, DefaultOptions) {
  EXPECT_EQ(sqrt_partitions(10000), 100u);
  EXPECT_EQ(sqrt_partitions(0), 1u);
  EXPECT_EQ(sqrt_partitions(3), 1u);
  EXPECT_EQ(default_sub_vectors(1024), 64u);
  EXPECT_EQ(default_sub_vectors(24), 3u);
  EXPECT_EQ(default_sub_vectors(10), 1u);
  EXPECT_EQ(graph_partitions(1000000, 1536), 1u);
  EXPECT_EQ(graph_partitions(10000000, 1536), 12u);
  EXPECT_EQ(graph_partitions(0, 1536), 1u);
}

TEST(IndexParams, ColumnTypeClasses) {
  auto fsl = [](col::DataType t, int n) { return col::DataType::fixed_size_list_of(t, n); };
  EXPECT_TRUE(is_vector_type(fsl(col::DataType::float16(), 8)));
  EXPECT_TRUE(is_vector_type(fsl(col::DataType::uint8(), 8)));
  EXPECT_FALSE(is_vector_type(fsl(col::DataType::int32(), 8)));
  EXPECT_FALSE(is_vector_type(col::DataType::list_of(col::DataType::float32())));
  EXPECT_TRUE(is_btree_type(col::DataType::boolean()));
  EXPECT_FALSE(is_bitmap_type(col::DataType::boolean()));
  EXPECT_FALSE(is_btree_type(col::DataType::large_utf8()));
  EXPECT_TRUE(is_fts_type(col::DataType::large_utf8()));
  EXPECT_FALSE(is_fts_type(col::DataType::binary()));
  EXPECT_TRUE(is_label_list_type(col::DataType::list_of(col::DataType::utf8())));
  EXPECT_FALSE(is_label_list_type(col::DataType::list_of(col::DataType::float32())));
  EXPECT_EQ(table_index_type_from_text("Inverted").value(), TableIndexType::FTS);
  EXPECT_EQ(table_index_type_from_text("ivf_pq").value(), TableIndexType::IvfPq);
  EXPECT_EQ(table_index_type_from_text("labellist").value(), TableIndexType::LabelList);
  EXPECT_EQ(table_index_type_from_text("IVF-PQ").error().display(),
            "Invalid input, the input value IVF-PQ is not a valid IndexType");
}

TEST(IndexParams, StatisticsTexts) {
  auto from_entry = index_statistics_from_text(
      R"({"num_indexed_rows":8,"num_unindexed_rows":2,"indices":[{"index_type":"BTREE"},{"metric_type":"dot","index_type":"IVF_PQ"}]})");
  ASSERT_TRUE(from_entry.has_value()) << from_entry.error().display();
  EXPECT_EQ(from_entry->index_type, TableIndexType::IvfPq);
  EXPECT_EQ(from_entry->distance_type, vexil_linalg::distance::DistanceType::Dot);
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[]})", "Runtime error: index statistics is empty"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{}]})",
       "Runtime error: index statistics was missing index type"},
      {"[1,", "Runtime error: error deserializing index statistics: "},
  };
  for (const auto& b : bad) {
    auto r = index_statistics_from_text(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().display().rfind(b.message, 0), 0u) << r.error().display();
  }
  EXPECT_EQ(index_type_of_statistics(R"({"index_type":"ivf_pq","x":[1]})").value(), TableIndexType::IvfPq);
  EXPECT_EQ(index_type_of_statistics(R"({"index_type":3})").error().display(),
            "Runtime error: index statistics was missing index type");
  EXPECT_EQ(index_type_of_statistics(R"({"index_type":"HASH"})").error().display(),
            "Runtime error: error parsing index type: Invalid input, the input value HASH is not a valid IndexType");
  EXPECT_EQ(index_type_of_statistics("[]").error().display().rfind(
                "Runtime error: error deserializing index statistics: ", 0),
            0u);
}

}  // namespace
}  // namespace vexildb
