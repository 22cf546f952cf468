/*
 * Pins the JSON text that encode_record writes for the vector index's metadata records, and the
 * values or error messages that decode_record gives back. The writing tests compare whole strings,
 * so key order, spacing, nulls and number form count. The reading tests cover objects in any key
 * order, the positional array form and text that must be refused, the last through a table with
 * one loop for different record types. The final two tests fix the nesting limit and the error
 * kind that parse_record reports. The tests share no state.
 */
#include "vexil_index/vector/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vexil_index::vector {
namespace {

// An absent optional is written as null rather than left out, as prefetch_distance shows in the
// second check.
TEST(VectorRecords, WriteCompactInKeyOrder) {
  HnswMetadata hnsw{0, {7, 20, 150, 2}, {0, 100, 110}};
  EXPECT_EQ(encode_record(hnsw),
            R"({"entry_point":0,"params":{"max_level":7,"m":20,"ef_construction":150,"prefetch_distance":2},)"
            R"("level_offsets":[0,100,110]})");
  EXPECT_EQ(encode_record(HnswBuildParams{3, 4, 5, std::nullopt}),
            R"({"max_level":3,"m":4,"ef_construction":5,"prefetch_distance":null})");
  // The build's defaults.
  EXPECT_EQ(encode_record(HnswBuildParams{}), R"({"max_level":7,"m":20,"ef_construction":150,"prefetch_distance":2})");
  // Whole doubles keep their fraction digit: the bounds come out as 0.0 and 1.0, not 0 and 1.
  EXPECT_EQ(encode_record(ScalarQuantizationMetadata{3, 8, {0.0, 1.0}}),
            R"({"dim":3,"num_bits":8,"bounds":{"start":0.0,"end":1.0}})");
  EXPECT_EQ(encode_record(VectorIndexFileMetadata{"IVF_PQ", "l2"}), R"({"type":"IVF_PQ","distance_type":"l2"})");
  EXPECT_EQ(encode_record(IvfMetadata{42}), R"({"pb_position":42})");
  EXPECT_EQ(encode_record(FlatMetadata{768}), R"({"dim":768})");
  // codebook_position is not set below and is expected as 0. The tensor bytes are written as an
  // array of numbers, not as a string.
  ProductQuantizationMetadata pq;
  pq.num_bits = 8;
  pq.num_sub_vectors = 2;
  pq.dimension = 4;
  pq.codebook_tensor = {8, 2, 255};
  pq.transposed = true;
  EXPECT_EQ(encode_record(pq),
            R"({"codebook_position":0,"num_bits":8,"num_sub_vectors":2,"dimension":4,"codebook_tensor":[8,2,255],)"
            R"("transposed":true})");
  // This key is in camel case, unlike the others here; the reading test relies on the same
  // spelling.
  EXPECT_EQ(encode_record(TagContents{3, 1024}), R"({"version":3,"manifestSize":1024})");
}

TEST(VectorRecords, IvfStatisticsEmbedsSubIndexAndWritesNonFiniteAsNull) {
  IvfIndexStatistics s;
  s.index_type = "IVF_PQ";
  s.uuid = "u";
  s.uri = "x/y";
  s.metric_type = "l2";
  EXPECT_EQ(encode_record(s), R"({"index_type":"IVF_PQ","uuid":"u","uri":"x/y","metric_type":"l2","num_partitions":0,)"
                              R"("sub_index":null,"partitions":[],"centroids":[]})");
  s.num_partitions = 1;
  // sub_index holds a JSON value, not text, so it is embedded as a nested object without quotes or
  // escapes.
  s.sub_index = record_to_value(HnswBuildParams{1, 2, 3, std::nullopt});
  s.partitions = {{5}};
  // JSON has no spelling for NaN, so that element must become null while its neighbour stays a
  // number. 1.5 is exact in a float, so no stray digits can appear in the expected text.
  s.centroids = {{1.5f, std::numeric_limits<float>::quiet_NaN()}};
  EXPECT_EQ(encode_record(s), R"({"index_type":"IVF_PQ","uuid":"u","uri":"x/y","metric_type":"l2","num_partitions":1,)"
                              R"("sub_index":{"max_level":1,"m":2,"ef_construction":3,"prefetch_distance":null},)"
                              R"("partitions":[{"size":5}],"centroids":[[1.5,null]]})");
}

TEST(VectorRecords, ReadsObjectsInAnyOrderAndArrays) {
  // prefetch_distance is missing here and reads as nullopt, not as the 2 that a default
  // HnswBuildParams carries.
  auto a = decode_record<HnswBuildParams>(R"({"m":4,"ef_construction":5,"max_level":3})");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, (HnswBuildParams{3, 4, 5, std::nullopt}));
  auto b = decode_record<HnswBuildParams>(
      R"({"extra":{"deep":[1,{"x":null}]},"m":4,"max_level":3,"ef_construction":5,"prefetch_distance":null,"z":"s"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
  // The array form is positional, so the optional member still needs its slot, filled with null.
  // The malformed cases show that three elements are refused.
  auto c = decode_record<HnswBuildParams>("[3,4,5,null]");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *a);
  // Integers are accepted where the record holds doubles, so 0 and 1 read as 0.0 and 1.0.
  auto sq = decode_record<ScalarQuantizationMetadata>(R"({"dim":3,"num_bits":4,"bounds":{"start":0,"end":1}})");
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->bounds, (Range{0.0, 1.0}));
  auto sq2 = decode_record<ScalarQuantizationMetadata>(R"({"dim":3,"num_bits":4,"bounds":[-1.5,2]})");
  ASSERT_TRUE(sq2);
  EXPECT_EQ(sq2->bounds, (Range{-1.5, 2.0}));
  // Keys the outer record does not name are skipped, whatever their type.
  auto sq3 = decode_record<ScalarQuantizationMetadata>(
      R"({"dim":3,"x":{"y":[1]},"num_bits":4,"bounds":{"start":-1.5,"end":2},"z":"s"})");
  ASSERT_TRUE(sq3) << sq3.error().display();
  EXPECT_EQ(*sq3, (ScalarQuantizationMetadata{3, 4, {-1.5, 2.0}}));
  // 4294967295 is the largest 32-bit value; one more is refused in the malformed cases. The params
  // are an array inside an object, so the two forms can be mixed in one text.
  auto hnsw = decode_record<HnswMetadata>(R"({"entry_point":4294967295,"params":[1,2,3,null],"level_offsets":[0,9]})");
  ASSERT_TRUE(hnsw);
  EXPECT_EQ(hnsw->entry_point, 4294967295u);
  auto list = decode_record<std::vector<HnswMetadata>>(
      R"([{"entry_point":1,"params":[1,2,3,4],"level_offsets":[]},{"entry_point":2,"params":[1,2,3,null],"level_offsets":[5]}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].level_offsets, std::vector<uint64_t>{5});
  // The element is itself JSON text, so it takes two reads: one for the list, which undoes the
  // escapes, and one for the record inside the string.
  auto strings = decode_record<std::vector<std::string>>(R"(["{\"dim\":3}"])");
  ASSERT_TRUE(strings);
  EXPECT_EQ(decode_record<FlatMetadata>((*strings)[0])->dim, 3u);
  // Whitespace after the value is accepted, whereas a second value there is an error.
  auto tag = decode_record<TagContents>("{\"version\":1,\"manifestSize\":2}\n");
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, (TagContents{1, 2}));
}

struct Malformed {
  const char* name;
  // Points at an instance of decode_error, which hides the record type so that the rows can share
  // one array.
  std::string (*decode)(std::string_view);
  std::string text;
  std::string message;  // the start of the reader's message
};

template <class T>
std::string decode_error(std::string_view text) {
  // A successful read returns "decoded", which begins none of the expected messages, so malformed
  // text that is accepted shows up as a mismatch.
  auto r = decode_record<T>(text);
  if (r) return "decoded";
  return r.error().message();
}

TEST(VectorRecords, MalformedInputGivesTheReadersMessages) {
  const Malformed cases[] = {
      {"short array", decode_error<HnswBuildParams>, "[1,2,3]",
       "invalid length 3, expected struct HnswBuildParams with 4 elements"},
      {"long array", decode_error<IvfMetadata>, "[1,2]", "trailing characters"},
      {"entry point beyond 32 bits", decode_error<HnswMetadata>,
       R"({"entry_point":4294967296,"params":[1,2,3,null],"level_offsets":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"num_bits beyond 16 bits", decode_error<ScalarQuantizationMetadata>,
       R"({"dim":1,"num_bits":65536,"bounds":[0,1]})", "invalid value: integer `65536`, expected u16"},
      {"missing transposed", decode_error<ProductQuantizationMetadata>,
       R"({"codebook_position":0,"num_bits":8,"num_sub_vectors":1,"dimension":1,"codebook_tensor":[]})",
       "missing field `transposed`"},
      {"tensor byte of 256", decode_error<ProductQuantizationMetadata>,
       R"({"codebook_position":0,"num_bits":8,"num_sub_vectors":1,"dimension":1,"codebook_tensor":[256],"transposed":true})",
       "invalid value: integer `256`, expected u8"},
      {"duplicate key", decode_error<FlatMetadata>, R"({"dim":1,"dim":2})", "duplicate field `dim`"},
      {"second object", decode_error<TagContents>, R"({"version":1,"manifestSize":2}{})", "trailing characters"},
      {"empty text", decode_error<TagContents>, "", "EOF while parsing a value"},
      {"null", decode_error<TagContents>, "null", "invalid type: null, expected struct TagContents"},
      {"bare number", decode_error<IvfMetadata>, "5", "invalid type: integer `5`, expected struct IvfMetadata"},
      {"range of wrong type", decode_error<ScalarQuantizationMetadata>, R"({"dim":1,"num_bits":1,"bounds":true})",
       "invalid type: boolean `true`, expected struct Range"},
      {"short range", decode_error<ScalarQuantizationMetadata>, R"({"dim":1,"num_bits":1,"bounds":[1]})",
       "invalid length 1, expected struct Range"},
      // The range alone refuses a key it does not name, even after both of its own.
      {"extra key in range", decode_error<ScalarQuantizationMetadata>,
       R"({"dim":1,"num_bits":1,"bounds":{"start":0,"end":1,"x":2}})", "unknown field `x`, expected `start` or `end`"},
      {"extra key first in range", decode_error<Range>, R"({"step":[1],"start":0,"end":1})",
       "unknown field `step`, expected `start` or `end`"},
      {"fraction for an integer", decode_error<FlatMetadata>, R"({"dim":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"negative integer", decode_error<FlatMetadata>, R"({"dim":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    std::string got = c.decode(c.text);
    // Only the start is compared, so the reader may add more after the expected words. The full
    // message is printed on a mismatch.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.name << ": " << got;
  }
}

TEST(VectorRecords, NestingStopsAtTheHundredTwentyEighthLevel) {
  auto nested = [](int levels) {
    // The record's own object is the first level; the rest nest in an unknown member.
    std::string inner;
    // Both loops start at 1 because the object counts as a level: nested(127) writes 126 brackets
    // inside it, 127 levels in all.
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    return R"({"dim":1,"x":)" + inner + "}";
  };
  // 127 levels is the deepest text accepted and 128 the first refused. The nesting sits under an
  // unknown key, so skipped values count towards the limit too.
  EXPECT_TRUE(decode_record<FlatMetadata>(nested(127)));
  auto deep = decode_record<FlatMetadata>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(VectorRecords, ParseRecordGivesAnArrowError) {
  // The text ends inside the object, so reading must fail; parse_record reports that failure under
  // the Arrow kind.
  auto r = parse_record<FlatMetadata>("{");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Arrow);
}

}  // namespace
}  // namespace vexil_index::vector
