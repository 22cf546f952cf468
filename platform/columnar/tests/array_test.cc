/*
 * Checks columnar array data, typed arrays, builders and scalar debug text by building small
 * inputs and comparing rendered text, error prefixes, sizes and buffer addresses. Malformed
 * layouts go through the checking constructor, whose result carries an error, while layouts known
 * to be good may use unchecked ones. Address comparisons decide whether an operation shared memory
 * or copied it, since the values alone would look the same either way. Most tables name their
 * cases, and that name or the type is attached to failures because one loop body serves many
 * inputs. Tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "pv/columnar/byte_offset.h"
#include "pv/columnar/compact.h"
#include "pv/columnar/scalar_debug.h"
#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::err;
using testing::i32s;
using testing::ok;
using testing::render;
using testing::strs;

// Offsets are 32-bit here, matching Utf8, Binary and List; n slots need n + 1 entries, so {0, 1,
// 3} describes two slots, covering bytes 0..1 and 1..3.
Buffer offs32(std::vector<int32_t> v) { return Buffer::from_vector(v); }
// Takes the length from the view rather than a terminator, so the buffer holds exactly the
// characters given and bounds checks see the true size: "abc" gives 3 bytes.
Buffer bytes(std::string_view s) { return Buffer::copy_from({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

// Each row calls the checking constructor while the table is being built and stores its result;
// the loop at the end inspects them. A row should break a single rule, because validation reports
// one error and a second fault could hide the one being tested.
TEST(ColumnarArrayDataTest, ValidationRejectsMalformedLayouts) {
  auto item = Field::make("item", DataType::int32(), false);
  auto items_with_null = i32s({1, std::nullopt, 3});
  struct Case {
    const char* name;
    Result<ArrayData> data;
    const char* error;  // prefix of the expected message
  };
  std::vector<Case> cases;
  // Three Int32 values take 3 * 4 = 12 bytes, and the buffer has room for two.
  cases.push_back({"values buffer too small",
                   ArrayData::try_new(DataType::int32(), 3, std::nullopt, {Buffer::zeroed(8)}, {}),
                   "Invalid argument error: Need at least 12 bytes in buffers[0] in array of type Int32, but got 8"});
  // Two values alone would fit in 8 bytes. The final argument starts the array at value 1, so the
  // buffer must reach (1 + 2) * 4 = 12 bytes.
  cases.push_back({"offset past the buffer",
                   ArrayData::try_new(DataType::int32(), 2, std::nullopt, {Buffer::zeroed(8)}, {}, 1),
                   "Invalid argument error: Need at least 12 bytes"});
  cases.push_back({"missing buffer", ArrayData::try_new(DataType::utf8(), 1, std::nullopt, {offs32({0, 1})}, {}),
                   "Invalid argument error: Expected 2 buffers in array of type Utf8, got 1"});
  cases.push_back({"last offset beyond the values",
                   ArrayData::try_new(DataType::utf8(), 2, std::nullopt, {offs32({0, 1, 5}), bytes("abc")}, {}),
                   "Invalid argument error: Offset invariant failure: offset at position 2 out of bounds: 5 > 3"});
  // The last offset, 3, fits the three bytes of "abc", so a check of the end alone would pass. The
  // fault is the step from 2 down to 1, which would give the second string a negative length.
  cases.push_back({"decreasing offsets",
                   ArrayData::try_new(DataType::binary(), 3, std::nullopt, {offs32({0, 2, 1, 3}), bytes("abc")}, {}),
                   "Invalid argument error: Offset invariant failure: non-monotonic offset at slot 2: 2 > 1"});
  // The second string is the bytes C3 28. C3 opens a two-byte sequence, and 28 is not a
  // continuation byte. The offsets themselves are valid, so the content check is what fails.
  cases.push_back({"invalid UTF-8",
                   ArrayData::try_new(DataType::utf8(), 2, std::nullopt, {offs32({0, 1, 3}), bytes("a\xC3\x28")}, {}),
                   "Invalid argument error: Invalid UTF8 sequence at string index 1"});
  cases.push_back(
      {"null buffer of the wrong length",
       ArrayData::try_new(DataType::int32(), 2, NullBuffer(BooleanBuffer::new_unset(3)), {Buffer::zeroed(8)}, {}),
       "Invalid argument error: Null buffer of length 3 does not match array length 2"});
  cases.push_back({"list offsets beyond the items",
                   ArrayData::try_new(DataType::list_of(DataType::int32()), 1, std::nullopt, {offs32({0, 4})},
                                      {i32s({1, 2})->data()}),
                   "Invalid argument error: Offset invariant failure: offset at position 1 out of bounds: 4 > 2"});
  // The expected prefix stops at the opening bracket, so the test does not depend on how the
  // nested types are spelled out.
  cases.push_back(
      {"list child of the wrong type",
       ArrayData::try_new(DataType::list_of(DataType::int64()), 1, std::nullopt, {offs32({0, 1})}, {i32s({1})->data()}),
       "Invalid argument error: Child type mismatch for List("});
  // The list spans items 0..3, which includes the null at index 1, while the item field is
  // declared non-nullable.
  cases.push_back(
      {"null in a non-nullable list item",
       ArrayData::try_new(DataType::list(item), 1, std::nullopt, {offs32({0, 3})}, {items_with_null->data()}),
       "Invalid argument error: Non-nullable field of ListArray \"item\" cannot contain nulls"});
  // Two lists of two items need four child values, and three are given.
  cases.push_back(
      {"fixed-size list with too few items",
       ArrayData::try_new(DataType::fixed_size_list_of(DataType::int32(), 2), 2, std::nullopt, {},
                          {i32s({1, 2, 3})->data()}),
       "Invalid argument error: Values length 3 is less than the length (2) multiplied by the value size (2)"});
  // The struct has no null bitmap of its own, so nothing covers the child's null at index 1. With
  // a null parent slot above it the same child is accepted, as the next test shows.
  cases.push_back({"null in a non-nullable struct field",
                   ArrayData::try_new(DataType::struct_({Field::make("a", DataType::int32(), false)}), 3, std::nullopt,
                                      {}, {items_with_null->data()}),
                   "Invalid argument error: Found unmasked nulls for non-nullable StructArray field \"a\""});
  // The dictionary has two values, so keys 0 and 1 are valid and the third key, 2, is one past the
  // end.
  cases.push_back({"dictionary key out of range",
                   ArrayData::try_new(DataType::dictionary(DataType::int8(), DataType::utf8()), 3, std::nullopt,
                                      {Buffer::from_vector(std::vector<int8_t>{0, 1, 2})}, {strs({"a", "b"})->data()}),
                   "Invalid argument error: Invalid dictionary key 2 at index 2, expected 0 <= key < 2"});
  cases.push_back({"negative dictionary key",
                   ArrayData::try_new(DataType::dictionary(DataType::int8(), DataType::utf8()), 1, std::nullopt,
                                      {Buffer::from_vector(std::vector<int8_t>{-1})}, {strs({"a"})->data()}),
                   "Invalid argument error: Invalid dictionary key -1 at index 0, expected 0 <= key < 1"});
  // Length zero and no buffers leave nothing else to object to, so the refusal comes from the type
  // itself.
  cases.push_back({"view type kept only by name", ArrayData::try_new(DataType::utf8_view(), 0, std::nullopt, {}, {}),
                   "Not yet implemented: Arrays of type Utf8View are not supported"});
  for (auto& c : cases) {
    // Must be an ASSERT: reading the error of a result that holds a value would be wrong, so the
    // test stops here if a layout was accepted.
    ASSERT_FALSE(c.data.has_value()) << c.name;
    // Searching backwards from position 0 can match at index 0 alone, which makes this a
    // starts-with test.
    EXPECT_EQ(c.data.error().display().rfind(c.error, 0), 0u) << c.name << ": " << c.data.error().display();
  }
}

TEST(ColumnarArrayDataTest, NullsMaskedByTheParentAreAccepted) {
  // A null struct slot may hide a null in a non-nullable child; a null
  // string slot may hold bytes that are not UTF-8.
  auto child = i32s({1, std::nullopt});
  BooleanBufferBuilder bb;
  bb.append(true);
  bb.append(false);
  // Parent slot 1 is null and lines up with the child's null at index 1.
  auto s = ArrayData::try_new(DataType::struct_({Field::make("a", DataType::int32(), false)}), 2,
                              NullBuffer(bb.finish()), {}, {child->data()});
  EXPECT_TRUE(s.has_value()) << err(s);
  BooleanBufferBuilder sb;
  sb.append(true);
  sb.append(false);
  // Same offsets and bytes as the rejected UTF-8 case; the one difference is that slot 1, which
  // holds C3 28, is now null.
  auto str =
      ArrayData::try_new(DataType::utf8(), 2, NullBuffer(sb.finish()), {offs32({0, 1, 3}), bytes("a\xC3\x28")}, {});
  EXPECT_TRUE(str.has_value()) << err(str);
}

TEST(ColumnarArrayDataTest, OneBufferOfValuesIsTheGeneralLayout) {
  // The one-buffer form shares the buffer it is given and treats nulls
  // like the general form: a bitmap with no null slot is dropped.
  auto bits = [](std::vector<bool> valid) {
    BooleanBufferBuilder b;
    for (bool v : valid) b.append(v);
    return NullBuffer(b.finish());
  };
  struct Case {
    const char* name;
    std::optional<NullBuffer> nulls;
    int64_t null_count;
  };
  const std::vector<Case> cases{{"no bitmap", std::nullopt, 0},
                                {"bitmap without nulls", bits({true, true, true}), 0},
                                {"bitmap with nulls", bits({true, false, false}), 2}};
  for (const auto& c : cases) {
    Buffer values = Buffer::from_vector(std::vector<int32_t>{7, 8, 9});
    auto one = ArrayData::of_values(DataType::int32(), 3, c.nulls, values);
    // Both arrays view the same buffer, so a difference between them can come only from how each
    // constructor treats the nulls.
    auto general = ArrayData::new_unchecked(DataType::int32(), 3, c.nulls, {values}, {});
    EXPECT_TRUE(one.validate_full().has_value()) << c.name;
    EXPECT_TRUE(array_data_equal(one, general)) << c.name;
    EXPECT_EQ(one.null_count(), c.null_count) << c.name;
    // The all-valid bitmap is the telling row: a bitmap goes in, yet none is reported afterwards.
    EXPECT_EQ(one.nulls().has_value(), c.null_count > 0) << c.name;
    ASSERT_EQ(one.buffers().size(), 1u) << c.name;
    // An equal address proves that the buffer was shared, where equal contents could also come
    // from a copy.
    EXPECT_EQ(one.buffer(0).data(), values.data()) << c.name;
    EXPECT_TRUE(one.child_data().empty()) << c.name;
    EXPECT_EQ(one.values<int32_t>()[2], 9) << c.name;
  }
}

TEST(ColumnarArrayTest, ByteOffsetsThatDoNotFitAreRefused) {
  // Byte arrays built from values compute each offset this way: past the
  // offset type's range they must fail instead of wrapping.
  constexpr size_t kMax32 = size_t(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(byte_offset<int32_t>(0), 0);
  EXPECT_EQ(byte_offset<int32_t>(kMax32), std::numeric_limits<int32_t>::max());
  // One past the maximum, 2^31, would turn negative if narrowed to 32 bits.
  EXPECT_THROW(byte_offset<int32_t>(kMax32 + 1), std::length_error);
  // 2^32 would narrow to 0, which looks like a valid offset, so testing the narrowed result for a
  // negative sign would miss it.
  EXPECT_THROW(byte_offset<int32_t>(size_t(1) << 32), std::length_error);
  EXPECT_EQ(byte_offset<int64_t>(kMax32 + 1), int64_t(kMax32) + 1);
  // The null adds no bytes: the lengths 2, 0 and 3 give offsets 0, 2, 2, 5.
  auto a = StringArray::from({std::string("ab"), std::nullopt, std::string("cde")});
  EXPECT_EQ(a->value(0), "ab");
  EXPECT_EQ(a->value(2), "cde");
  EXPECT_TRUE(a->is_null(1));
}

TEST(ColumnarArrayTest, SlicesShareBuffersAndKeepValuesAndNulls) {
  auto a = i32s({1, std::nullopt, 3, 4, std::nullopt});
  auto s = a->slice(1, 3);
  EXPECT_EQ(render(*s), "[null, 3, 4]");
  EXPECT_EQ(s->null_count(), 1);
  // Both report the same buffer start, so a slice records its position separately instead of
  // moving the buffer. Code that reads a slice's raw buffer must apply the array's offset itself.
  EXPECT_EQ(s->data().buffer(0).data(), a->data().buffer(0).data());
  auto str = strs({"ab", std::nullopt, "cde", ""});
  EXPECT_EQ(render(*str->slice(2, 2)), "[cde, ]");
  auto tail = str->slice(2, 2);
  const auto* ss = as_string(*tail);
  ASSERT_NE(ss, nullptr);
  // The parent's offsets are 0, 2, 2, 5, 5, and a slice from slot 2 sees 2, 5, 5. They are not
  // rebased to zero, so a reader must not assume that the first offset is 0.
  EXPECT_EQ(ss->value_offsets()[0], 2);
}

// Arrays take their data by move or by copy: a copied one leaves the
// caller's data whole.
TEST(ColumnarArrayTest, DataGivenByReferenceIsCopied) {
  // One array for each of several layouts: plain values, strings, list, struct and dictionary.
  // Each has length 3, which the loop relies on.
  const std::vector<ArrayRef> arrays = {
      i32s({1, std::nullopt, 3}),
      strs({"a", std::nullopt, "bc"}),
      ok(ListArray::try_new(Field::make("item", DataType::int32()),
                            Buffer::from_vector(std::vector<int32_t>{0, 1, 1, 3}), i32s({4, 5, 6}), std::nullopt)),
      ok(StructArray::try_new({Field::make("x", DataType::int32())}, {i32s({7, 8, 9})}, std::nullopt)),
      ok(DictionaryArray::try_new(*Int8Array::from({1, 0, std::nullopt}), strs({"p", "q"}))),
  };
  for (const auto& original : arrays) {
    SCOPED_TRACE(original->type().to_string());
    ArrayData data = original->to_data();
    const std::string text = render(*original);
    // Passing a named object selects the copy. The checks that follow confirm that length, buffers
    // and children are still in place.
    ArrayRef copied = make_array(data);
    EXPECT_EQ(render(*copied), text);
    ASSERT_EQ(data.len(), 3);
    EXPECT_EQ(data.buffers().size(), original->data().buffers().size());
    EXPECT_EQ(data.child_data().size(), original->data().child_data().size());
    EXPECT_TRUE(array_data_equal(data, original->data()));
    // The move comes last because data must not be relied on afterwards.
    ArrayRef moved = make_array(std::move(data));
    EXPECT_EQ(render(*moved), text);
    // Dereferencing makes typeid report the dynamic class, so this checks that the factory picked
    // the same concrete array type.
    EXPECT_EQ(typeid(*moved), typeid(*original));
  }
  ArrayData d = i32s({1, 2})->to_data();
  Int32Array direct(d);
  EXPECT_EQ(render(direct), "[1, 2]");
  EXPECT_EQ(d.buffers().size(), 1u);
  EXPECT_EQ(render(Int32Array(std::move(d))), "[1, 2]");
}

TEST(ColumnarArrayTest, DictionaryLogicalNullsIncludeNullValues) {
  auto values = strs({"x", std::nullopt});
  auto keys = Int8Array::from({0, 1, std::nullopt, 0});
  auto d = ok(DictionaryArray::try_new(*keys, values));
  // Counts null keys: just slot 2. The logical count also includes slot 1, whose key 1 is valid
  // but points at a null value, giving 2. Code that skips nulls by the key bitmap alone would miss
  // slot 1.
  EXPECT_EQ(d->null_count(), 1);
  EXPECT_EQ(d->logical_null_count(), 2);
  EXPECT_EQ(render(*d), "[x, null, null, x]");
  EXPECT_EQ(d->key(3), 0u);
  EXPECT_FALSE(d->key(2).has_value());
}

TEST(ColumnarArrayTest, MemorySizeCountsBufferCapacity) {
  Int32Builder b(1000);
  // Ten values use 40 bytes, but the reserved 4000 round up to 4032, and that is the size expected
  // below. No null is appended, and the exact match leaves no room for a bitmap.
  for (int i = 0; i < 10; ++i) b.append_value(i);
  auto a = b.finish();
  // Reserved for 1000 values (4000 bytes, rounded to 64): capacity, not length.
  EXPECT_EQ(a->get_buffer_memory_size(), round_up_to_64(4000));
  EXPECT_GT(a->get_array_memory_size(), a->get_buffer_memory_size());
  // A slice still holds the whole allocation.
  EXPECT_EQ(a->slice(0, 1)->get_buffer_memory_size(), round_up_to_64(4000));
}

TEST(ColumnarArrayTest, DeepCopySharesNoMemory) {
  ArrayRef copy;
  const uint8_t* original;
  {
    auto a = strs({"one", std::nullopt, "three"});
    original = a->data().buffer(1).data();
    // Copying a slice exercises the offset as well. The source is still alive at this point, so
    // the new allocation cannot reuse its address, and it goes out of scope before the values are
    // read back.
    copy = deep_copy_array(*a->slice(1, 2));
  }
  EXPECT_NE(copy->data().buffer(1).data(), original);
  EXPECT_EQ(render(*copy), "[null, three]");
  EXPECT_EQ(copy->null_count(), 1);
}

TEST(ColumnarArrayTest, CompactArraysAreKeptAndOthersCopied) {
  Int32Builder reserved(1000);
  reserved.append_value(7);
  auto whole = i32s({1, std::nullopt, 3});
  // These bytes spell the Int32 values 1 and 2 in little-endian order. The memory belongs to a
  // pv::Bytes object, and that ownership, not spare room, is what makes the array non-compact.
  auto foreign = std::make_shared<Int32Array>(
      ArrayData::new_unchecked(DataType::int32(), 2, std::nullopt,
                               {Buffer(pv::Bytes::from_vector(std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}))}, {}));
  auto fields = Fields{Field::make("a", DataType::int32(), true)};
  struct Case {
    const char* name;
    ArrayRef array;
    bool compact;
  };
  const Case cases[] = {
      {"values and bitmap of their own", whole, true},
      // A copy of a slice copies the buffers it views, which here are whole.
      {"slice of such an array", whole->slice(1, 2), true},
      {"empty", i32s({}), true},
      {"one value in room for a thousand", reserved.finish(), false},
      {"memory of another owner", foreign, false},
      {"struct with a compact child", ok(StructArray::try_new(fields, {whole}, std::nullopt)), true},
      {"struct with a child in room for a thousand",
       ok(StructArray::try_new(fields, {[] {
            Int32Builder b(1000);
            b.append_value(1);
            return ArrayRef(b.finish());
          }()},
                              std::nullopt)),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_compact(c.array->data()), c.compact) << c.name;
    auto kept = compact_array(c.array);
    // Compares pointers, not contents: a compact array comes back as the very same object, and the
    // others come back as a new one.
    EXPECT_EQ(kept == c.array, c.compact) << c.name;
    EXPECT_TRUE(array_equal(*kept, *c.array)) << c.name;
    if (!c.compact) EXPECT_TRUE(is_compact(kept->data())) << c.name;
  }
  // A view that starts at the allocation but ends before it is not compact.
  auto long_buffer = Buffer::from_vector(std::vector<int32_t>(100, 5));
  EXPECT_TRUE(is_compact(long_buffer));
  EXPECT_FALSE(is_compact(long_buffer.slice(0, 8)));
  // The vector takes 400 bytes, so this view reaches the end but skips the first 8 bytes.
  EXPECT_FALSE(is_compact(long_buffer.slice(8, 392)));
  // An empty view into the allocation still holds all 400 bytes, unlike the default buffer below,
  // which holds none.
  EXPECT_FALSE(is_compact(long_buffer.slice(4, 0)));
  EXPECT_TRUE(is_compact(Buffer()));
}

TEST(ColumnarArrayTest, FixedSizeBinaryFromBytesSharesAndDropsTrailingBytes) {
  auto u8 = UInt8Array::from({0, 1, 2, 3, 4, 5, 6, 7, std::nullopt, 9});
  // Ten bytes at width 4 make two whole values. Bytes 8 and 9 are left over, and the null at index
  // 8 goes with them, hence the null count of 0. Value 1 starts at byte 4.
  auto f = ok(fixed_size_binary_from_bytes(*u8, 4));
  ASSERT_EQ(f->len(), 2);
  EXPECT_EQ(f->null_count(), 0);
  EXPECT_EQ(f->value(1)[0], 4);
  EXPECT_EQ(f->data().buffer(0).data(), u8->data().buffer(0).data());
  // No number of values can be derived from a width of zero, so this returns an error.
  EXPECT_FALSE(fixed_size_binary_from_bytes(*u8, 0).has_value());
}

TEST(ColumnarBFloat16Test, ConversionRoundsToNearestEven) {
  auto bits = [](uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  };
  // Near 1.0 the 16-bit values are 1/128 apart. 1.00390625 lies halfway between 0x3F80 and 0x3F81
  // and goes to the even 0x3F80; 1.01171875 lies between 0x3F81 and 0x3F82 and goes up to the even
  // one. The next float above the first tie rounds up normally. The largest finite float overflows
  // to infinity, and a NaN whose payload sits in the dropped low bits must stay a NaN, since
  // cutting it off would leave infinity.
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3F80},
      {1.00390625f, 0x3F80},
      {1.01171875f, 0x3F82},
      {std::nextafter(1.00390625f, 2.0f), 0x3F81},
      {bits(0x7F7FFFFF), 0x7F80},
      {bits(0x7F800001), 0x7FC0},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_bf16_bits(c.in), c.out) << c.in;
}

TEST(ColumnarBFloat16Test, ArrayIsFixedSizeBinaryStorage) {
  auto a = BFloat16Array::from_values({0x3F80, 0xC000});
  const uint8_t* p = a->data().buffer(0).data();
  // Each value is stored low byte first, so 0x3F80 becomes 80 3F.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x80, 0x3F, 0x00, 0xC0}));
  const Array& base = *a;
  EXPECT_NE(as_fixed_size_binary(base), nullptr);
  EXPECT_EQ(a->type(), DataType::fixed_size_binary(2));
  auto s = a->slice(1, 1);
  EXPECT_NE(as_fixed_size_binary(*s), nullptr);
  EXPECT_EQ(a->value_f32(1), -2.0f);
  auto f = BFloat16Array::from_f32(std::vector<float>{1.0f, 2.5f});
  EXPECT_EQ(f->to_string(), "BFloat16Array\n[\n  1,\n  2.5,\n]");
  std::vector<float> many(25);
  for (int i = 0; i < 25; ++i) many[size_t(i)] = float(i);
  std::string text = BFloat16Array::from_f32(many)->to_string();
  // Of 25 elements the first ten (0 to 9) and the last ten (15 to 24) are printed, leaving five to
  // be summarised.
  EXPECT_NE(text.find("  9,\n  ...5 elements...,\n  15,\n"), std::string::npos) << text;
}

TEST(ColumnarBuilderTest, DecimalBuilderKeepsPrecisionAndScale) {
  Decimal128Builder b;
  ok(b.with_precision_and_scale(10, 2));
  // Appends the unscaled integer: with scale 2, 12345 stands for 123.45.
  b.append_value(12345);
  b.append_null();
  auto a = b.finish();
  EXPECT_EQ(a->type(), DataType::decimal128(10, 2));
  EXPECT_EQ(render(*a), "[123.45, null]");
  // Decimal128 holds at most 38 digits, so 39 is refused; the next call fails because the scale
  // exceeds the precision.
  EXPECT_FALSE(b.with_precision_and_scale(39, 0).has_value());
  EXPECT_FALSE(b.with_precision_and_scale(5, 6).has_value());
}

TEST(ColumnarBuilderTest, StringBuilderStartsWith1024AndIsReusable) {
  StringBuilder b;
  EXPECT_GE(b.values_capacity(), 1024u);
  b.append_value("a");
  b.append_null();
  b.append_value("bc");
  auto a = ok(b.finish());
  EXPECT_EQ(render(*a), "[a, null, bc]");
  ok(a->data().validate_full());
  // finish must leave the builder empty. If earlier values or offsets stayed behind, the second
  // result would show more than [z].
  b.append_value("z");
  EXPECT_EQ(render(*ok(b.finish())), "[z]");
}

TEST(ColumnarBuilderTest, GenericBuilderTakesScalarsNullsAndRanges) {
  auto type = DataType::list_of(DataType::int32());
  auto b = ok(make_builder(type));
  auto list = ok(ListArray::try_new(type.item_field(), offs32({0, 2, 3}), i32s({1, 2, 3}), std::nullopt));
  // The source holds [1, 2] and [3]. Start 1 and length 1 select [3], whose items begin at child
  // index 2, so the builder has to follow the offsets rather than copy from the front.
  ok(b->append_array(*list, 1, 1));
  b->append_null();
  ok(b->append_scalar(ScalarValue::from_array(*list, 0)));
  // A scalar of another type is refused without adding a slot: the finished array has just the
  // three entries appended successfully.
  EXPECT_FALSE(b->append_scalar(ScalarValue::int32(1)).has_value());
  auto out = ok(b->finish());
  EXPECT_EQ(render(*out), "[[3], null, [1, 2]]");
  ok(out->data().validate_full());
}

}  // namespace
}  // namespace pv::columnar

namespace pv::columnar {
namespace {

TEST(ColumnarScalarTest, DebugFormNamesTheTypeAroundTheValue) {
  struct Case {
    ScalarValue value;
    std::string want;
  };
  // A typed null keeps its type name, as in Int32(NULL), while the default scalar has no type and
  // prints a bare NULL. Quotes inside strings are escaped, and unprintable bytes in binary values
  // appear as hex escapes.
  const Case cases[] = {
      {ScalarValue::uint64(7), "UInt64(7)"},
      {ScalarValue::int64(-3), "Int64(-3)"},
      {ScalarValue::int32(std::nullopt), "Int32(NULL)"},
      {ScalarValue::float64(0.5), "Float64(0.5)"},
      {ScalarValue::boolean(true), "Boolean(true)"},
      {ScalarValue::utf8("a\"b"), "Utf8(\"a\\\"b\")"},
      {ScalarValue::large_utf8(std::nullopt), "LargeUtf8(NULL)"},
      {ScalarValue::binary(std::string_view("\x01z", 2)), "Binary(b\"\\x01z\")"},
      {ScalarValue(), "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::debug_string(c.value), c.want);
  // Inside a list, as messages embed a row's key values.
  EXPECT_EQ(pv::debug_string(std::vector<ScalarValue>{ScalarValue::utf8("k"), ScalarValue()}), "[Utf8(\"k\"), NULL]");
}

}  // namespace
}  // namespace pv::columnar
