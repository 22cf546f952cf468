/*
 * Checks the text form of Arrow data types in both directions, mostly through tables of cases run
 * by one loop each. The first test writes a type and reads it back; the next covers types whose
 * text drops their children and types that cannot be written. Two more feed texts straight to the
 * reader, for its exact errors and for the loose spellings it takes. The last looks at the shared
 * descriptor fields for blobs.
 */
#include <gtest/gtest.h>

#include "vexil_core/datatypes/datatypes.h"
#include "vexil_core/datatypes/field.h"

namespace vexil_core::datatypes {
namespace {

using col::DataType;
using col::TimeUnit;

TEST(LogicalTypeTest, RoundTripEveryType) {
  struct Case {
    DataType type;
    std::string text;
  };
  // The text of a fixed-size list carries neither the child's name nor its nullability, so the
  // reader has to supply both. These cases use a nullable child called "item" to match what it
  // builds.
  auto item = [](DataType t) { return col::Field::make("item", std::move(t), true); };
  // Nested texts are not escaped, so their own colons mix with the outer ones. In
  // "fixed_size_list:timestamp:ns:+01:00:2" the size is what follows the last colon and the rest
  // is the element type. In "dict:timestamp:s:+05:30:int8:false" the last two parts are the key
  // type and a flag, and all before them is the value type, although the constructor takes the key
  // first. A timestamp without a zone writes "-" in its place.
  Case cases[] = {
      {DataType::null(), "null"},
      {DataType::boolean(), "bool"},
      {DataType::int8(), "int8"},
      {DataType::int16(), "int16"},
      {DataType::int32(), "int32"},
      {DataType::int64(), "int64"},
      {DataType::uint8(), "uint8"},
      {DataType::uint16(), "uint16"},
      {DataType::uint32(), "uint32"},
      {DataType::uint64(), "uint64"},
      {DataType::float16(), "halffloat"},
      {DataType::float32(), "float"},
      {DataType::float64(), "double"},
      {DataType::utf8(), "string"},
      {DataType::large_utf8(), "large_string"},
      {DataType::binary(), "binary"},
      {DataType::large_binary(), "large_binary"},
      {DataType::date32(), "date32:day"},
      {DataType::date64(), "date64:ms"},
      {DataType::time32(TimeUnit::Second), "time32:s"},
      {DataType::time32(TimeUnit::Millisecond), "time32:ms"},
      {DataType::time64(TimeUnit::Microsecond), "time64:us"},
      {DataType::time64(TimeUnit::Nanosecond), "time64:ns"},
      {DataType::duration(TimeUnit::Second), "duration:s"},
      {DataType::duration(TimeUnit::Nanosecond), "duration:ns"},
      {DataType::timestamp(TimeUnit::Microsecond), "timestamp:us:-"},
      {DataType::timestamp(TimeUnit::Millisecond, "Europe/Paris"), "timestamp:ms:Europe/Paris"},
      {DataType::timestamp(TimeUnit::Second, "+05:30"), "timestamp:s:+05:30"},
      {DataType::fixed_size_binary(16), "fixed_size_binary:16"},
      {DataType::fixed_size_binary(0), "fixed_size_binary:0"},
      {DataType::decimal128(38, -2), "decimal:128:38:-2"},
      {DataType::decimal256(76, 10), "decimal:256:76:10"},
      {DataType::fixed_size_list(item(DataType::float32()), 128), "fixed_size_list:float:128"},
      {DataType::fixed_size_list(bfloat16_item_field(), 8), "fixed_size_list:vexil.bfloat16:8"},
      {DataType::fixed_size_list(item(DataType::date32()), 3), "fixed_size_list:date32:day:3"},
      {DataType::fixed_size_list(item(DataType::timestamp(TimeUnit::Nanosecond, "+01:00")), 2),
       "fixed_size_list:timestamp:ns:+01:00:2"},
      {DataType::fixed_size_list(item(DataType::fixed_size_list(item(DataType::int8()), 4)), 2),
       "fixed_size_list:fixed_size_list:int8:4:2"},
      {DataType::fixed_size_list(item(DataType::fixed_size_binary(2)), 4), "fixed_size_list:fixed_size_binary:2:4"},
      {DataType::dictionary(DataType::int32(), DataType::utf8()), "dict:string:int32:false"},
      {DataType::dictionary(DataType::int8(), DataType::timestamp(TimeUnit::Second, "+05:30")),
       "dict:timestamp:s:+05:30:int8:false"},
  };
  for (const auto& c : cases) {
    auto text = logical_type_from_arrow(c.type);
    // Fatal, because the result is dereferenced next. It also ends the test, so the cases after a
    // failing one are not run.
    ASSERT_TRUE(text) << c.text << ": " << text.error().display();
    EXPECT_EQ(text->text, c.text);
    auto back = logical_type_to_arrow(*text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().display();
    EXPECT_EQ(*back, c.type) << c.text << " read back as " << back->to_string();
  }
}

TEST(LogicalTypeTest, WrittenOnlyAndRefusedTypes) {
  auto st = DataType::struct_({col::Field::make("a", DataType::int32())});
  struct Case {
    DataType type;
    std::string text;  // empty: refused
  };
  // The text records only whether the direct element is a struct: a list of lists of structs is
  // plain "list". The element type is otherwise lost, so these texts cannot be turned back into a
  // type on their own. "time32:us" is written as well, though the reader refuses it.
  Case cases[] = {
      {DataType::list_of(DataType::int32()), "list"},
      {DataType::list(col::Field::make("item", st)), "list.struct"},
      {DataType::large_list_of(DataType::int32()), "large_list"},
      {DataType::large_list(col::Field::make("item", st)), "large_list.struct"},
      {DataType::list_of(DataType::list(col::Field::make("item", st))), "list"},
      {st, "struct"},
      {DataType::time32(TimeUnit::Microsecond), "time32:us"},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_type_from_arrow(c.type).value().text, c.text);

  // The refusal comes from the dictionary's value type, and the message names that type, not the
  // dictionary around it.
  auto refused = logical_type_from_arrow(DataType::dictionary(DataType::int32(), DataType::utf8_view()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(refused.error().message(), "Unsupported data type: Utf8View");
  auto interval = logical_type_from_arrow(DataType::interval(col::IntervalUnit::MonthDayNano));
  EXPECT_EQ(interval.error().message(), "Unsupported data type: Interval(MonthDayNano)");
  // A list inside a fixed-size list would lose its element type: refused.
  EXPECT_FALSE(logical_type_from_arrow(
      DataType::fixed_size_list(col::Field::make("item", DataType::list_of(DataType::int32())), 2)));
}

TEST(LogicalTypeTest, ReadErrors) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  // Each row pins which check answers first. "decimal:64:-1:2" fails on its precision before the
  // width of 64 is looked at, while "decimal:64:10:2" gets as far as the width. Precision is read
  // as an unsigned 8-bit number and scale as a signed one, so 300 is too large and -200 too small.
  // An empty list size is a parse error, but -1 parses and is then refused with the whole text.
  // The bad time unit is the one row whose kind is Arrow.
  Case cases[] = {
      {"Int8", ErrorKind::Schema, "Unsupported logical type: Int8"},
      {"int8 ", ErrorKind::Schema, "Unsupported logical type: int8 "},
      {"time32:us", ErrorKind::Schema, "Unsupported logical type: time32:us"},
      {"list", ErrorKind::Schema, "Unsupported logical type: list"},
      {"struct", ErrorKind::Schema, "Unsupported logical type: struct"},
      {"large_list.struct", ErrorKind::Schema, "Unsupported logical type: large_list.struct"},
      {"dict:string:int32", ErrorKind::Schema, "Unsupported dictionary type: dict:string:int32"},
      {"decimal:64:10:2", ErrorKind::Schema, "Only Decimal128 and Decimal256 is supported. Found 64"},
      {"decimal:64:-1:2", ErrorKind::Schema, "invalid digit found in string"},
      {"decimal:128:300:2", ErrorKind::Schema, "number too large to fit in target type"},
      {"decimal:128:3:-200", ErrorKind::Schema, "number too small to fit in target type"},
      {"decimal:128:3", ErrorKind::Schema, "Unsupported decimal type: decimal:128:3"},
      {"timestamp:xs:-", ErrorKind::Arrow, "Unsupported TimeUnit: xs"},
      {"timestamp:us", ErrorKind::Schema, "Unsupported timestamp type: timestamp:us"},
      {"fixed_size_list:float:", ErrorKind::Schema, "cannot parse integer from empty string"},
      {"fixed_size_list:list:2", ErrorKind::Schema, "Unsupported logical type: list"},
      {"fixed_size_list:float:-1", ErrorKind::Schema, "Unsupported logical type: fixed_size_list:float:-1"},
      {"fixed_size_binary", ErrorKind::Schema, "Unsupported logical type: fixed_size_binary"},
      {"fixed_size_binary:-4", ErrorKind::Schema, "Unsupported logical type: fixed_size_binary:-4"},
      {"fixed_size_binary:1:2", ErrorKind::Schema, "Unsupported logical type: fixed_size_binary:1:2"},
  };
  for (const auto& c : cases) {
    auto r = logical_type_to_arrow(LogicalType(c.text));
    // Fatal, since the error is read below and exists only when the conversion failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(LogicalTypeTest, ReadAccepts) {
  // A leading plus sign is accepted in the size, so "+4" reads as 4.
  EXPECT_EQ(logical_type_to_arrow(LogicalType("fixed_size_list:float:+4")).value(),
            DataType::fixed_size_list_of(DataType::float32(), 4));
  // The fourth part must be present but its content is not checked: "anything" reads the same as
  // "false", while three parts are refused.
  EXPECT_EQ(logical_type_to_arrow(LogicalType("dict:string:int32:anything")).value(),
            DataType::dictionary(DataType::int32(), DataType::utf8()));
  // Nothing after the last colon gives a zone that is the empty string, which differs from "-",
  // read as no zone. Without that colon the text is refused.
  EXPECT_EQ(logical_type_to_arrow(LogicalType("timestamp:us:")).value(),
            DataType::timestamp(TimeUnit::Microsecond, ""));
  auto bf = logical_type_to_arrow(LogicalType("fixed_size_list:vexil.bfloat16:2")).value();
  // The text names only the element type, so the reader must rebuild the item field with its two
  // metadata entries for the field to be recognised as bfloat16.
  EXPECT_TRUE(is_bfloat16_field(*bf.item_field()));
  EXPECT_EQ(bf.item_field()->metadata().size(), 2u);
}

TEST(LogicalTypeTest, BlobDescriptors) {
  // Two calls must return the same object, not equal copies, so a reference kept from one call
  // refers to what later callers see.
  EXPECT_EQ(&BLOB_DESCRIPTOR_CHILDREN(), &BLOB_DESCRIPTOR_CHILDREN());
  EXPECT_EQ(BLOB_DESCRIPTOR_ARROW_FIELD()->name(), "description");
  EXPECT_FALSE(BLOB_DESCRIPTOR_ARROW_FIELD()->nullable());
  const Field& f = BLOB_DESCRIPTOR_FIELD();
  // Fatal, so that the indexing below stays in range. The order of the children is checked as
  // well: position first, then size.
  ASSERT_EQ(f.children.size(), 2u);
  EXPECT_EQ(f.children[0].name, "position");
  EXPECT_EQ(f.children[1].name, "size");
  EXPECT_EQ(f.id, -1);
}

}  // namespace
}  // namespace vexil_core::datatypes
