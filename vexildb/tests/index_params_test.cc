/*
 * Tests how index settings are described, read from text and handed to the engine. The early tests
 * cover pure functions: default sizes, which column types suit which index, and parsing of index
 * names and statistics. The last test follows a planned build, an index type plus its erased
 * parameters, through engine_index_params and inspects the engine record that comes out. Since
 * both sides pass around base-class pointers, the checks must cast back to the concrete type
 * before they can compare fields.
 */
#include <gtest/gtest.h>

#include <optional>

#include "vexildb/index.h"
#include "vexildb/table/engine.h"

namespace vexildb {
namespace {

namespace col = pv::columnar;

TEST(IndexParams, KindsReportTheirTypeAndName) {
  struct Case {
    std::optional<ScalarKind> forced;
    IndexType type;
  };
  // With no forced kind the params report BTree, the same as when BTree is asked for explicitly.
  // The name stays the same for each kind in the table.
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
  // The numeric values are pinned, not only the enumerators, so reordering the enum fails here.
  // Vector sits at 100, apart from the low numbers such as 4.
  EXPECT_EQ(static_cast<int>(inv.index_type()), 4);
  EXPECT_EQ(inv.index_name(), "INVERTED");
  VectorIndexParams vec;
  EXPECT_EQ(static_cast<int>(vec.index_type()), 100);
  EXPECT_EQ(vec.index_name(), "__vexil_vector_index");
  const IndexParams& erased = inv;
  // std::any_cast needs the held type exactly. The any holds a pointer to the const concrete
  // class, so naming the base class or dropping const would not match.
  EXPECT_NE(std::any_cast<const InvertedIndexParams*>(erased.as_any()), nullptr);
}

TEST(IndexParams, DefaultOptions) {
  // The root is rounded down and never falls below 1: 10000 gives 100, 3 gives 1 although its root
  // is about 1.73, and 0 rows still give one partition.
  EXPECT_EQ(sqrt_partitions(10000), 100u);
  EXPECT_EQ(sqrt_partitions(0), 1u);
  EXPECT_EQ(sqrt_partitions(3), 1u);
  // The results fit a division by 16 where it is exact (1024 / 16 = 64), otherwise by 8 (24 / 8 =
  // 3), and a single sub-vector when neither divides, as with 10.
  EXPECT_EQ(index::vector::default_num_sub_vectors(1024), 64u);
  EXPECT_EQ(index::vector::default_num_sub_vectors(24), 3u);
  EXPECT_EQ(index::vector::default_num_sub_vectors(10), 1u);
  // With 1536 dimensions, a million rows still fit one partition and ten million need 12. Zero
  // rows give 1, so a caller never gets an empty partition count.
  EXPECT_EQ(graph_partitions(1000000, 1536), 1u);
  EXPECT_EQ(graph_partitions(10000000, 1536), 12u);
  EXPECT_EQ(graph_partitions(0, 1536), 1u);
}

TEST(IndexParams, ColumnTypeClasses) {
  auto fsl = [](col::DataType t, int n) { return col::DataType::fixed_size_list_of(t, n); };
  EXPECT_TRUE(is_vector_type(fsl(col::DataType::float16(), 8)));
  EXPECT_TRUE(is_vector_type(fsl(col::DataType::uint8(), 8)));
  // Both conditions matter for a vector column: the element type must be an accepted one, which
  // int32 is not, and the list must have a fixed size, which list_of lacks.
  EXPECT_FALSE(is_vector_type(fsl(col::DataType::int32(), 8)));
  EXPECT_FALSE(is_vector_type(col::DataType::list_of(col::DataType::float32())));
  // The classes overlap without containing one another: boolean suits a btree but not a bitmap,
  // and large_utf8 suits full text search but not a btree.
  EXPECT_TRUE(is_btree_type(col::DataType::boolean()));
  EXPECT_FALSE(is_bitmap_type(col::DataType::boolean()));
  EXPECT_FALSE(is_btree_type(col::DataType::large_utf8()));
  EXPECT_TRUE(is_fts_type(col::DataType::large_utf8()));
  EXPECT_FALSE(is_fts_type(col::DataType::binary()));
  EXPECT_TRUE(is_label_list_type(col::DataType::list_of(col::DataType::utf8())));
  EXPECT_FALSE(is_label_list_type(col::DataType::list_of(col::DataType::float32())));
  // Letter case is ignored and "Inverted" is another spelling of FTS. Punctuation does count, so a
  // hyphen in place of the underscore is refused.
  EXPECT_EQ(index::table_index_type_from_text("Inverted").value(), TableIndexType::FTS);
  EXPECT_EQ(index::table_index_type_from_text("ivf_pq").value(), TableIndexType::IvfPq);
  EXPECT_EQ(index::table_index_type_from_text("labellist").value(), TableIndexType::LabelList);
  EXPECT_EQ(index::table_index_type_from_text("IVF-PQ").error().display(),
            "Invalid input, the input value IVF-PQ is not a valid IndexType");
  // The whole text's Unicode upper case is compared: dotless i, long s and
  // the ligatures upper-case to ASCII letters; other letters never match.
  struct Spelling {
    const char* text;
    std::optional<TableIndexType> kind;
  };
  // Upper-casing can lengthen the text: the st ligature becomes the two letters ST, so "label_li"
  // plus the ligature ends up as LABEL_LIST. A comparison one character at a time would miss that
  // match.
  const Spelling spellings[] = {
      {"\u0131vf_pq", TableIndexType::IvfPq},  // dotless i
      {"inverted", TableIndexType::FTS},
      {"ft\u017F", TableIndexType::FTS},              // long s
      {"label_li\ufb06", TableIndexType::LabelList},  // st ligature
      {"\ufb01ts", std::nullopt},                     // "FITS"
      {"\u00eevf_pq", std::nullopt},                  // i with circumflex
  };
  for (const auto& sp : spellings) {
    auto r = index::table_index_type_from_text(sp.text);
    if (sp.kind) {
      ASSERT_TRUE(r.has_value()) << sp.text << ": " << r.error().display();
      EXPECT_EQ(r.value(), *sp.kind) << sp.text;
    } else {
      EXPECT_FALSE(r.has_value()) << sp.text;
    }
  }
}

TEST(IndexParams, StatisticsTexts) {
  // Both entries carry a type, but only the second has a metric. The result takes type and metric
  // from the second, so the first type found is not simply used.
  auto from_entry = index_statistics_from_text(
      R"({"num_indexed_rows":8,"num_unindexed_rows":2,"indices":[{"index_type":"BTREE"},{"metric_type":"dot","index_type":"IVF_PQ"}]})");
  ASSERT_TRUE(from_entry.has_value()) << from_entry.error().display();
  EXPECT_EQ(from_entry->index_type, TableIndexType::IvfPq);
  EXPECT_EQ(from_entry->distance_type, vexil_linalg::distance::DistanceType::Dot);
  struct Bad {
    const char* text;
    const char* message;
  };
  // Three separate failures: no entries at all, an entry without a type, and JSON that is cut off.
  // The last message is only a prefix, because parser detail follows it.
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
  // Other keys such as "x" do not disturb the reading, and the type text goes through the same
  // case-blind parsing.
  EXPECT_EQ(index_type_of_statistics(R"({"index_type":"ivf_pq","x":[1]})").value(), TableIndexType::IvfPq);
  // A type that is present but not a string is reported just like a missing one.
  EXPECT_EQ(index_type_of_statistics(R"({"index_type":3})").error().display(),
            "Runtime error: index statistics was missing index type");
  // An unknown name keeps the inner parse error whole, prefix included, behind the outer one.
  EXPECT_EQ(index_type_of_statistics(R"({"index_type":"HASH"})").error().display(),
            "Runtime error: error parsing index type: Invalid input, the input value HASH is not a valid IndexType");
  // A text that is no object fails the reading itself.
  const std::pair<const char*, const char*> not_objects[] = {
      {"[]", "sequence"}, {"3", "integer `3`"}, {"\"IVF_PQ\"", "string \"IVF_PQ\""}, {"null", "null"}};
  for (const auto& [text, found] : not_objects) {
    EXPECT_EQ(
        index_type_of_statistics(text).error().display(),
        std::string("Runtime error: error deserializing index statistics: invalid type: ") + found + ", expected a map")
        << text;
  }
  EXPECT_EQ(index_type_of_statistics("[1,").error().display().rfind(
                "Runtime error: error deserializing index statistics: ", 0),
            0u);
}

}  // namespace
}  // namespace vexildb

namespace vexildb {
namespace {

namespace ei = vexil::index;

// What the engine's index creation receives for each planned build.
TEST(IndexParams, EngineRecordsOfPlannedBuilds) {
  using DT = vexil_linalg::distance::DistanceType;
  // The EXPECT does not stop the helper, so it suits only builds that must succeed; the refused
  // build at the end calls the function directly.
  auto engine = [](IndexType kind, std::shared_ptr<const IndexParams> p) {
    auto r = table::engine_index_params(table::IndexBuild{kind, std::move(p)});
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value();
  };

  auto pq = engine(IndexType::Vector,
                   std::make_shared<VectorIndexParams>(VectorIndexParams::ivf_pq(100, 8, 64, DT::Cosine, 30)));
  // The cast pointer refers into the object pq owns, so pq has to stay alive while v is read. A
  // record of another type would give null, hence the check.
  const auto* v = ei::params_cast<ei::VectorIndexParams>(*pq);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->version, ei::IndexLayoutVersion::Legacy);
  EXPECT_EQ(v->metric_type, ei::DistanceType::Cosine);
  // The size is asserted before the stages are indexed. Their order is part of the contract,
  // partitioning first and quantizer second, and std::get throws if a stage holds another type.
  ASSERT_EQ(v->stages.size(), 2u);
  EXPECT_EQ(std::get<ei::IvfBuildParams>(v->stages[0].stage).num_partitions, 100u);
  EXPECT_EQ(std::get<ei::PQBuildParams>(v->stages[1].stage).num_sub_vectors, 64u);
  EXPECT_EQ(std::get<ei::PQBuildParams>(v->stages[1].stage).max_iters, 30u);

  // The checked numbers 12, 300 and 8 each occur once among the inputs, so a value copied from the
  // wrong field would be noticed.
  auto sq = engine(IndexType::Vector,
                   std::make_shared<VectorIndexParams>(VectorIndexParams::ivf_hnsw_sq(
                       DT::Dot, IvfStage{12, 50, 256, 10240, 2}, HnswStage{7, 20, 300, 2}, SqStage{8, 256})));
  v = ei::params_cast<ei::VectorIndexParams>(*sq);
  ASSERT_NE(v, nullptr);
  // This three-stage build gets layout V3, while the two-stage build above gets Legacy, so the
  // conversion chooses the version by kind of build.
  EXPECT_EQ(v->version, ei::IndexLayoutVersion::V3);
  EXPECT_EQ(v->metric_type, ei::DistanceType::Dot);
  ASSERT_EQ(v->stages.size(), 3u);
  EXPECT_EQ(std::get<ei::IvfBuildParams>(v->stages[0].stage).num_partitions, 12u);
  EXPECT_EQ(std::get<ei::HnswBuildParams>(v->stages[1].stage).ef_construction, 300u);
  EXPECT_EQ(std::get<ei::SQBuildParams>(v->stages[2].stage).num_bits, 8u);

  auto bitmap = engine(IndexType::Bitmap, std::make_shared<ScalarIndexParams>(ScalarKind::Bitmap));
  const auto* s = ei::params_cast<ei::ScalarIndexParams>(*bitmap);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->forced_kind, ei::ScalarIndexKind::Bitmap);

  // Kept as a pointer to the concrete, non-const type so the fields can be set; it converts to the
  // const base pointer when passed on.
  auto fts_params = std::make_shared<InvertedIndexParams>();
  fts_params->language = "French";
  fts_params->stem = true;
  fts_params->with_position = false;
  auto fts = engine(IndexType::Inverted, fts_params);
  const auto* f = ei::params_cast<ei::InvertedIndexParams>(*fts);
  ASSERT_NE(f, nullptr);
  // The language is plain text on this side and an enum on the engine's side, so the conversion
  // has to parse it.
  EXPECT_EQ(f->params.tokenizer_config.language, vexil_index::scalar::inverted::Language::French);
  EXPECT_TRUE(f->params.tokenizer_config.stem);
  EXPECT_FALSE(f->params.with_position);

  auto unknown = std::make_shared<InvertedIndexParams>();
  // Setting an unknown language raises nothing by itself. The conversion is where it is refused,
  // as invalid input rather than by a fall back to a default language.
  unknown->language = "Klingon";
  auto refused = table::engine_index_params(table::IndexBuild{IndexType::Inverted, unknown});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace vexildb
