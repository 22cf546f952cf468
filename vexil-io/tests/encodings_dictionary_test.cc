/*
 * Checks that a dictionary page holds the keys alone and that decoding pairs those keys with a
 * values array supplied by the caller. The encoder tests write to local files and look at the raw
 * bytes or the writer's position, while the decoder tests feed hand-made pages through a reader
 * that serves a string. The last test joins both halves. Since the page carries no values, a
 * reader has to bring the position returned by encode, the number of keys, the dictionary type and
 * the same values the keys were written against.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "encodings_test_support.h"
#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "vexil_io/encodings/dictionary.h"

namespace vexil_io::encodings::dictionary {
namespace {

using namespace vexil_io::encodings::testing;
using col::DataType;

// Unwraps the result at once, so the keys given here must fit the values: three values allow the
// keys 0 to 2.
col::ArrayRef dict(const col::ArrayRef& keys, const col::ArrayRef& values) {
  return col::DictionaryArray::try_new(*keys, values).value();
}

// All cases go into one file, one page after the other, and each page is cut out again by its
// position. Keys are written little-endian at their own width, so the uint16 key 513 (0x0201)
// gives 01 02.
TEST(DictionaryEncoderTest, KeyPageBytes) {
  auto values = col::StringArray::from_values({"a", "b", "c"});
  // Key 513 needs at least 514 values to be valid, hence a longer array than the three values used
  // elsewhere.
  auto many = col::StringArray::from_values(std::vector<std::string>(600, "v"));
  struct Case {
    std::string name;
    DataType key_type;
    std::vector<col::ArrayRef> arrays;
    std::string expected_hex;
  };
  // The slice covers keys 0, 1, 2 of the six. An encoder that ignored the slice's offset or length
  // would write different keys or more than 12 bytes.
  auto sliced = dict(col::Int32Array::from_values({2, 2, 0, 1, 2, 0}), values)->slice(2, 3);
  std::vector<Case> cases = {
      {"two int8 arrays",
       DataType::int8(),
       {dict(col::Int8Array::from_values({0, 1, 1}), values), dict(col::Int8Array::from_values({2}), values)},
       "00 01 01 02"},
      {"uint16 513", DataType::uint16(), {dict(col::UInt16Array::from_values({513}), many)}, "01 02"},
      {"int64 1", DataType::int64(), {dict(col::Int64Array::from_values({1}), values)}, "01 00 00 00 00 00 00 00"},
      {"a slice gives its keys", DataType::int32(), {sliced}, "00 00 00 00 01 00 00 00 02 00 00 00"},
      {"an empty array adds nothing",
       DataType::uint8(),
       {dict(col::UInt8Array::from_values({}), values), dict(col::UInt8Array::from_values({1}), values)},
       "01"},
  };
  LocalFiles files;
  auto w = files.create("keys.bin");
  std::vector<uint64_t> positions;
  for (const auto& c : cases) {
    DictionaryEncoder encoder(*w, c.key_type);
    auto r = block_on(encoder.encode(c.arrays));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    positions.push_back(r.value());
  }
  files.finish(*w, "keys.bin");
  const std::string bytes = files.contents("keys.bin");
  // The file size serves as the end of the last page, so that positions[i + 1] exists for each
  // case in the loop below.
  positions.push_back(bytes.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(hex(bytes.substr(positions[i], positions[i + 1] - positions[i])), cases[i].expected_hex) << cases[i].name;
}

// The arrays have valid int8 keys, so the refusal comes from the key type given to the encoder.
// The writer still stands at 0 afterwards, which shows that the check runs before the first byte
// goes out.
TEST(DictionaryEncoderTest, RefusesOtherKeyTypesBeforeWriting) {
  LocalFiles files;
  auto w = files.create("refused.bin");
  DictionaryEncoder encoder(*w, DataType::float32());
  auto r = block_on(encoder.encode({dict(col::Int8Array::from_values({0}), col::StringArray::from_values({"a"}))}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_EQ(r.error().text(), "DictionaryEncoder: unsupported key type: Float32");
  EXPECT_EQ(block_on(w->tell()).value(), 0u);
}

// One decoder answers several selections. A selection narrows the keys and leaves the values
// whole: range(1, 3) gives keys 2 and 1 but still all three strings. The page begins with a zero
// byte, so its string is built with an explicit length.
TEST(DictionaryDecoderTest, KeysJoinTheSharedValues) {
  auto values = col::StringArray::from_values({"a", "b", "c"});
  // Keys of an int8 page: 0, 2, 1, 0, 2.
  auto reader = std::make_shared<CountingReader>(std::string("\x00\x02\x01\x00\x02", 5));
  DictionaryDecoder d(reader, 0, 5, DataType::dictionary(DataType::int8(), DataType::utf8()), values);
  struct Case {
    std::string name;
    RowRangeSelection selection;
    std::vector<int8_t> keys;
  };
  std::vector<Case> cases = {
      {"all", RowRangeSelection::full(), {0, 2, 1, 0, 2}},
      {"a range", RowRangeSelection::range(1, 3), {2, 1}},
      {"rows", RowRangeSelection::indices(u32({0, 4})), {0, 2}},
      {"none", RowRangeSelection::to(0), {}},
  };
  for (const auto& c : cases) {
    auto r = block_on(d.get(c.selection));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    const auto* out = col::as_dictionary(*r.value());
    ASSERT_NE(out, nullptr);
    // Buffer 1 of a string array holds the characters, buffer 0 the offsets. Comparing contents
    // alone would also pass for a copy, so the allocation is compared as well.
    EXPECT_TRUE(out->values()->data().buffer(1).same_allocation(values->data().buffer(1)))
        << c.name << ": the values are shared, not copied";
    EXPECT_TRUE(col::array_equal(*out->values(), *values)) << c.name;
    EXPECT_TRUE(col::array_equal(*out->keys(), *col::Int8Array::from_values(c.keys))) << c.name;
  }
}

// The byte FF is read by the signedness of the key type, as -1 or 255, and both fall outside the
// three values. Bad keys and unsupported types are reported under the same error kind, so the
// message tells them apart.
TEST(DictionaryDecoderTest, Failures) {
  auto values = col::StringArray::from_values({"a", "b", "c"});
  struct Case {
    std::string name;
    std::string page;
    DataType type;
    std::string message;
  };
  std::vector<Case> cases = {
      {"key past the values", le<int32_t>(0) + le<int32_t>(3),
       DataType::dictionary(DataType::int32(), DataType::utf8()),
       "Invalid argument error: Invalid dictionary key 3 at index 1, expected 0 <= key < 3"},
      {"FF as int8", "\xff", DataType::dictionary(DataType::int8(), DataType::utf8()),
       "Invalid argument error: Invalid dictionary key -1 at index 0, expected 0 <= key < 3"},
      {"FF as uint8", "\xff", DataType::dictionary(DataType::uint8(), DataType::utf8()),
       "Invalid argument error: Invalid dictionary key 255 at index 0, expected 0 <= key < 3"},
      {"not a dictionary", "\x00", DataType::int8(), "Not a dictionary type: Int8"},
      {"float keys", le<float>(0), DataType::dictionary(DataType::float32(), DataType::utf8()),
       "Dictionary encoding does not support index type: Float32"},
  };
  for (const auto& c : cases) {
    auto reader = std::make_shared<CountingReader>(c.page);
    // The number of keys is the page size over the key width: 8 bytes of int32 give 2 keys. A type
    // that is not a dictionary has no key type to ask for its width, so 1 is used for it.
    const uint64_t keys = c.page.size() / std::max<int64_t>(1, c.type.id() == col::TypeId::Dictionary
                                                                   ? c.type.dictionary_key().primitive_width().value()
                                                                   : 1);
    DictionaryDecoder d(reader, 0, keys, c.type, values);
    auto r = block_on(d.get(RowRangeSelection::full()));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Arrow) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
  // 256 values make the byte FF a valid uint8 key.
  auto many = col::StringArray::from_values(std::vector<std::string>(256, "v"));
  auto reader = std::make_shared<CountingReader>("\xff");
  auto ok = block_on(DictionaryDecoder(reader, 0, 1, DataType::dictionary(DataType::uint8(), DataType::utf8()), many)
                         .get(RowRangeSelection::full()));
  EXPECT_TRUE(ok.has_value());
}

TEST(DictionaryRoundTripTest, EveryKeyTypeThroughALocalFile) {
  // Index 1 of the values is null and key 1 points at it, so the round trip also covers a valid
  // key that leads to a null value.
  auto values = col::StringArray::from({"rouge", std::nullopt, "vert", "bleu"});
  const std::vector<DataType> key_types = {DataType::int8(),   DataType::int16(), DataType::int32(),
                                           DataType::int64(),  DataType::uint8(), DataType::uint16(),
                                           DataType::uint32(), DataType::uint64()};
  LocalFiles files;
  auto w = files.create("dict.bin");
  std::vector<std::pair<uint64_t, col::ArrayRef>> pages;
  for (const auto& kt : key_types) {
    auto keys = col::cast(*col::Int64Array::from_values({3, 0, 1, 2, 2, 0, 3}), kt).value();
    auto a = dict(keys, values);
    DictionaryEncoder encoder(*w, kt);
    auto pos = block_on(encoder.encode({a, a->slice(2, 3)}));
    ASSERT_TRUE(pos.has_value()) << kt.to_string();
    // The expected array has 10 rows: the seven keys 3, 0, 1, 2, 2, 0, 3 followed by the slice's
    // 1, 2, 2. It also supplies the length and the type for the decoder below.
    pages.emplace_back(pos.value(), col::concat(std::vector<col::ArrayRef>{a, a->slice(2, 3)}).value());
  }
  auto reader = files.finish(*w, "dict.bin");
  for (const auto& [pos, expected] : pages) {
    DictionaryDecoder d(reader, pos, uint64_t(expected->len()), expected->type(), values);
    auto r = block_on(d.get(RowRangeSelection::full()));
    ASSERT_TRUE(r.has_value()) << expected->type().to_string() << ": " << r.error().display();
    EXPECT_TRUE(col::array_equal(*r.value(), *expected)) << expected->type().to_string();
  }
}

}  // namespace
}  // namespace vexil_io::encodings::dictionary
