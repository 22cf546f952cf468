/*
 * Checks how index statistics and column definitions are read from JSON, how definitions are
 * written to JSON, and how they travel in a schema's metadata. Literal texts go into the parsers,
 * and the tests compare either the resulting fields or the error message. Column definitions also
 * make the round trip: they are written to an exact text, read back and compared with the starting
 * values. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "vexildb/embeddings.h"
#include "vexildb/index.h"

namespace vexildb {
namespace {

namespace col = pv::columnar;

TEST(IndexStatisticsText, ReadsAndRefuses) {
  auto ok = parse_index_statistics(R"({"num_indexed_rows": 10, "num_unindexed_rows": 0, "indices": []})");
  // The streamed error is evaluated only when the assertion fails, so a good result is never asked
  // for its error. ASSERT also ends the test before the dereferences below could touch a failed
  // result.
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->num_indexed_rows, 10u);
  // The object form may leave out index_type and num_indices; both then read as empty optionals
  // rather than as errors or zero.
  EXPECT_FALSE(ok->index_type.has_value());
  EXPECT_FALSE(ok->num_indices.has_value());

  // The array form assigns by position: 5 and 7 are the row counts, [] the indices, null the index
  // type and 3 num_indices. A num_indices of 3 beside an empty list is accepted, so the two are
  // not checked against each other.
  auto seq = parse_index_statistics("[5, 7, [], null, 3]");
  ASSERT_TRUE(seq.has_value()) << seq.error().display();
  EXPECT_EQ(seq->num_indexed_rows, 5u);
  EXPECT_EQ(seq->num_unindexed_rows, 7u);
  EXPECT_EQ(seq->num_indices, 3u);

  // Unknown members are skipped at both levels, whatever they hold: "extra" nests an object in an
  // array in an object, and "centroids" sits inside an index entry. The members after them must
  // still be read, which num_indices and the entry's closing brace put to the test.
  auto with_entries = parse_index_statistics(
      R"({"index_type":"IVF_PQ","num_indexed_rows":1,"num_unindexed_rows":2,"extra":{"a":[1,{"b":null}]},)"
      R"("indices":[{"metric_type":"cosine","centroids":[1,2]}],"num_indices":1})");
  ASSERT_TRUE(with_entries.has_value()) << with_entries.error().display();
  EXPECT_EQ(with_entries->index_type, TableIndexType::IvfPq);
  ASSERT_EQ(with_entries->indices.size(), 1u);
  EXPECT_EQ(with_entries->indices[0].metric_type, vexil_linalg::distance::DistanceType::Cosine);
  EXPECT_FALSE(with_entries->indices[0].index_type.has_value());

  // Entries are records too: each may be the array of its field values.
  auto entry_arrays = parse_index_statistics(
      R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[["dot",null],[null,"IVF_HNSW_SQ"]]})");
  ASSERT_TRUE(entry_arrays.has_value()) << entry_arrays.error().display();
  ASSERT_EQ(entry_arrays->indices.size(), 2u);
  // Within an entry, position 0 is the metric type and position 1 the index type. The two entries
  // each leave a different place null.
  EXPECT_EQ(entry_arrays->indices[0].metric_type, vexil_linalg::distance::DistanceType::Dot);
  EXPECT_FALSE(entry_arrays->indices[0].index_type.has_value());
  EXPECT_EQ(entry_arrays->indices[1].index_type, TableIndexType::IvfHnswSq);
  auto all_arrays = parse_index_statistics(R"([2, 3, [["l2", "IVF_PQ"]], null, null])");
  ASSERT_TRUE(all_arrays.has_value()) << all_arrays.error().display();
  ASSERT_EQ(all_arrays->indices.size(), 1u);
  EXPECT_EQ(all_arrays->indices[0].metric_type, vexil_linalg::distance::DistanceType::L2);

  struct Bad {
    const char* text;
    const char* message_start;
  };
  // The array form needs all five values, so `[5, 7, []]` fails on its length although the object
  // form may omit the last two. A count must be a non-negative integer, which rules out even
  // `1.0`, and variant names are case-sensitive: `ivf_pq` and `L2` are both unknown.
  const Bad bad[] = {
      {R"({"num_indexed_rows": 10, "indices": []})", "missing field `num_unindexed_rows`"},
      {R"({"num_indexed_rows": -1, "num_unindexed_rows": 0, "indices": []})", "invalid value: integer `-1`"},
      {R"({"num_indexed_rows": 1.0, "num_unindexed_rows": 0, "indices": []})", "invalid type: floating point `1.0`"},
      {R"({"num_indexed_rows": 1, "num_indexed_rows": 1, "num_unindexed_rows": 0, "indices": []})",
       "duplicate field `num_indexed_rows`"},
      {"[5, 7, []]", "invalid length 3, expected struct IndexStatisticsImpl with 5 elements"},
      {"[5, 7, [], null, 3, 9]", "invalid length 6"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[["l2"]]})",
       "invalid length 1, expected struct IndexMetadata with 2 elements"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[],"index_type":"ivf_pq"})",
       "unknown variant `ivf_pq`, expected one of `IVF_FLAT`, `IvfFlat`, `IVF_PQ`"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{"metric_type":"L2"}]})",
       "unknown variant `L2`, expected one of `l2`, `cosine`, `dot`, `hamming`"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[]} x)", "trailing characters"},
  };
  for (const auto& b : bad) {
    auto r = parse_index_statistics(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the message begins with the expected text. The rest of the message is left open and shown if
    // the check fails.
    EXPECT_EQ(r.error().message().rfind(b.message_start, 0), 0u) << r.error().message();
    // Every refusal must say where in the text it arose, including a missing field or a wrong
    // length, which no single character causes.
    EXPECT_TRUE(r.error().has_position()) << b.text;
  }
}

// The record's object is the first level; 128 levels are read, one more is
// refused, in a skipped member and in a column definition alike.
TEST(IndexStatisticsText, NestingStopsPastTheHundredTwentyEighthLevel) {
  // The object itself is level one, so the loops start at 1 and add levels - 1 arrays: 128 gives
  // the object plus 127 arrays, which is the deepest text accepted, and 129 gives 128 arrays.
  auto statistics = [](int levels) {
    std::string inner;
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    return R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[],"x":)" + inner + "}";
  };
  EXPECT_TRUE(parse_index_statistics(statistics(128)).has_value());
  auto deep = parse_index_statistics(statistics(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");

  // An array, its definition, its kind and the embedding definition: four
  // levels before the skipped member's.
  auto definitions = [](int levels) {
    std::string inner;
    // Starting at 4 leaves room for the four enclosing levels: 128 gives 124 arrays inside "x",
    // and 129 gives 125, one past the limit.
    for (int i = 4; i < levels; ++i) inner += "[";
    for (int i = 4; i < levels; ++i) inner += "]";
    return R"([{"kind":{"Embedding":{"source_column":"s","embedding_name":"e","x":)" + inner + "}}}]";
  };
  EXPECT_TRUE(column_definitions_from_json(definitions(128)).has_value());
  auto too_deep = column_definitions_from_json(definitions(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

// Several spellings may name one index type, but the letter case of each is fixed. Each case
// supplies raw JSON for the member's value, so that null and the object form can be tried beside
// plain strings.
TEST(IndexStatisticsText, IndexTypeSpellings) {
  struct Case {
    const char* json;
    std::optional<TableIndexType> kind;
  };
  // Three spellings lead to FTS. A variant without data may also be an object whose single key is
  // its name and whose value is null, as with BTREE, while a bare null leaves the type unset.
  const Case cases[] = {
      {R"("INVERTED")", TableIndexType::FTS},
      {R"("Inverted")", TableIndexType::FTS},
      {R"("FTS")", TableIndexType::FTS},
      {R"({"BTREE": null})", TableIndexType::BTree},
      {"null", std::nullopt},
      {R"("LabelList")", TableIndexType::LabelList},
  };
  for (const auto& c : cases) {
    std::string text =
        std::string(R"({"num_indexed_rows":0,"num_unindexed_rows":0,"indices":[],"index_type":)") + c.json + "}";
    auto r = parse_index_statistics(text);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().display();
    EXPECT_EQ(r->index_type, c.kind) << c.json;
  }
  auto wrong_case = parse_index_statistics(R"({"num_indexed_rows":0,"num_unindexed_rows":0,"indices":[],)"
                                           R"("index_type":"btree"})");
  ASSERT_FALSE(wrong_case.has_value());
  // "btree" differs from an accepted spelling only in case and is still refused; the message must
  // list alternatives such as `Inverted`.
  EXPECT_NE(wrong_case.error().message().find("`Inverted`"), std::string::npos);
}

TEST(ColumnDefinitions, WrittenExactlyAndReadBack) {
  // Together these cover a kind without data, an embedding without a destination column, and a
  // source name with a quote that has to be escaped in the text.
  std::vector<ColumnDefinition> defs = {
      {column_kind::Physical{}},
      {column_kind::Embedding{{"text", std::nullopt, "e5"}}},
      {column_kind::Embedding{{"t\"x", std::string("vec"), "m"}}},
  };
  const std::string text = column_definitions_to_json(defs);
  // The comparison is byte for byte: no spaces, members in a fixed order, a kind without data as a
  // bare string, and an absent dest_column written as null rather than left out.
  EXPECT_EQ(
      text,
      R"([{"kind":"Physical"},{"kind":{"Embedding":{"source_column":"text","dest_column":null,"embedding_name":"e5"}}},)"
      R"({"kind":{"Embedding":{"source_column":"t\"x","dest_column":"vec","embedding_name":"m"}}}])");
  auto back = column_definitions_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, defs);

  auto unit_object = column_definitions_from_json(R"([{"kind":{"Physical":null}}])");
  ASSERT_TRUE(unit_object.has_value()) << unit_object.error().display();
  EXPECT_EQ(unit_object->size(), 1u);
  // Reading is looser than writing. Members may come in another order, dest_column may be missing
  // and "other" is skipped; writing the result again restores the fixed order and the explicit
  // null.
  auto no_dest = column_definitions_from_json(
      R"([{"kind":{"Embedding":{"embedding_name":"e","source_column":"s","other":[1]}}}])");
  ASSERT_TRUE(no_dest.has_value()) << no_dest.error().display();
  EXPECT_EQ(column_definitions_to_json(*no_dest),
            R"([{"kind":{"Embedding":{"source_column":"s","dest_column":null,"embedding_name":"e"}}}])");

  struct Bad {
    const char* text;
    const char* message_start;
  };
  // Embedding carries data, so its bare name is refused, whereas Physical is accepted in that
  // form. The last text but one never closes its outer list and must fail as cut off rather than
  // yield the one complete definition.
  const Bad bad[] = {
      {R"([{"kind":"Embedding"}])", "invalid type: unit variant"},
      {R"([{"kind":"Virtual"}])", "unknown variant `Virtual`, expected `Physical` or `Embedding`"},
      {R"([{}])", "missing field `kind`"},
      {R"({})", "invalid type: map"},
      {R"([{"kind":"Physical"})", "EOF while parsing a list"},
      {R"([{"kind":{"Embedding":"x"}}])", "invalid type: string \"x\", expected struct EmbeddingDefinition"},
  };
  for (const auto& b : bad) {
    auto r = column_definitions_from_json(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message().rfind(b.message_start, 0), 0u) << b.text << " -> " << r.error().message();
  }
}

TEST(ColumnDefinitions, StoredInSchemaMetadata) {
  // The schema starts with a stale value under the definitions key and an unrelated entry, to show
  // that storing replaces the first and keeps the second.
  auto schema =
      col::Schema::make({col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::utf8()),
                         col::Field::make("c", col::DataType::float32())},
                        {{"other", "kept"}, {std::string(kColumnDefinitionsKey), "old"}});
  // Rebuilt from the fields alone, the schema has no metadata, and reading then supplies one
  // definition per field: three for a, b and c.
  auto plain = from_schema_with_definitions(col::Schema::make(schema->fields()));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->column_definitions.size(), 3u);

  // Two definitions for three fields are stored and read back as they are; the count is not
  // matched against the schema.
  std::vector<ColumnDefinition> defs = {{column_kind::Physical{}}, {column_kind::Embedding{{"b", std::nullopt, "f"}}}};
  auto stored = to_schema_with_definitions(TableSchemaDefinition{defs, schema});
  EXPECT_EQ(stored->metadata().at("other"), "kept");
  // Storing builds a new schema, so the one passed in still holds "old".
  EXPECT_EQ(schema->metadata().at(std::string(kColumnDefinitionsKey)), "old");
  auto read = from_schema_with_definitions(stored);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->column_definitions, defs);
  EXPECT_EQ(read->schema, stored);

  // A stored empty list is not the same as a missing key: it gives zero definitions, not one per
  // field.
  auto empty =
      from_schema_with_definitions(col::Schema::make(schema->fields(), {{std::string(kColumnDefinitionsKey), "[]"}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->column_definitions.empty());
  // Text of the wrong shape and text cut short both surface as a Runtime error with a common
  // prefix; neither falls back to the definitions made for a missing key.
  for (const char* bad : {"{}", "[{\"kind\":"}) {
    auto r =
        from_schema_with_definitions(col::Schema::make(schema->fields(), {{std::string(kColumnDefinitionsKey), bad}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Runtime);
    EXPECT_EQ(r.error().display().rfind("Runtime error: Failed to deserialize column definitions: ", 0), 0u);
  }
}

}  // namespace
}  // namespace vexildb
