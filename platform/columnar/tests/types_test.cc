/*
 * Checks data types, fields, schemas and errors as values: their display text, equality, lookups
 * and what copies share. Much of it separates two questions, whether objects are equal by content
 * and whether they hold the same shared storage, which is tested by comparing pointers. Type
 * equality comes in a strict form and in equals_datatype(), which overlooks some names, and the
 * tests fix where the two differ. The display strings are compared in full, since error messages
 * embed them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "test_util.h"

namespace pv::columnar {
namespace {

TEST(ColumnarDataTypeTest, DisplayNamesAsMessagesUseThem) {
  // The texts must match character for character. A timestamp without a zone prints None and one
  // with a zone prints Some("UTC"). Lists print their whole child field, which list_of() names
  // "item" and makes nullable; the false given to fixed_size_list_of() turns up as nullable:
  // false, with the size after the field.
  struct Case {
    DataType type;
    const char* text;
  } cases[] = {
      {DataType::int32(), "Int32"},
      {DataType::utf8(), "Utf8"},
      {DataType::utf8_view(), "Utf8View"},
      {DataType::large_utf8(), "LargeUtf8"},
      {DataType::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {DataType::interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
      {DataType::timestamp(TimeUnit::Millisecond), "Timestamp(Millisecond, None)"},
      {DataType::timestamp(TimeUnit::Microsecond, "UTC"), "Timestamp(Microsecond, Some(\"UTC\"))"},
      {DataType::time32(TimeUnit::Second), "Time32(Second)"},
      {DataType::duration(TimeUnit::Nanosecond), "Duration(Nanosecond)"},
      {DataType::decimal128(10, 2), "Decimal128(10, 2)"},
      {DataType::dictionary(DataType::int8(), DataType::utf8()), "Dictionary(Int8, Utf8)"},
      {DataType::list_of(DataType::int32()),
       "List(Field { name: \"item\", data_type: Int32, nullable: true, dict_id: 0, dict_is_ordered: false, "
       "metadata: {} })"},
      {DataType::fixed_size_list_of(DataType::float32(), 4, false),
       "FixedSizeList(Field { name: \"item\", data_type: Float32, nullable: false, dict_id: 0, dict_is_ordered: "
       "false, metadata: {} }, 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.to_string(), c.text);
}

TEST(ColumnarDataTypeTest, PrimitiveWidthsFollowTheLayout) {
  // Booleans are packed as bits and strings vary in length, so neither has a width in bytes and
  // the optional comes back empty.
  EXPECT_FALSE(DataType::boolean().primitive_width());
  EXPECT_FALSE(DataType::utf8().primitive_width());
  EXPECT_EQ(DataType::float16().primitive_width(), 2);
  EXPECT_EQ(DataType::time32(TimeUnit::Millisecond).primitive_width(), 4);
  // The zone is part of the type but not of the stored value, so the width stays 8.
  EXPECT_EQ(DataType::timestamp(TimeUnit::Second, "UTC").primitive_width(), 8);
  // For intervals the unit decides the width: 4, 8 or 16 bytes.
  EXPECT_EQ(DataType::interval(IntervalUnit::YearMonth).primitive_width(), 4);
  EXPECT_EQ(DataType::interval(IntervalUnit::DayTime).primitive_width(), 8);
  EXPECT_EQ(DataType::interval(IntervalUnit::MonthDayNano).primitive_width(), 16);
  EXPECT_EQ(DataType::decimal256(40, 2).primitive_width(), 32);
  // The width comes from the type's own parameter here, not from a fixed table entry.
  EXPECT_EQ(DataType::fixed_size_binary(16).primitive_width(), 16);
}

TEST(ColumnarDataTypeTest, EqualityCountsNestedFieldsButEqualsDatatypeDoesNot) {
  auto a = DataType::list(Field::make("item", DataType::int32()));
  auto b = DataType::list(Field::make("element", DataType::int32()));
  // The types differ only in the name of the child field, which strict equality counts and
  // equals_datatype() passes over.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.equals_datatype(b));
  // Holds only while list_of() names its child "item" and makes it nullable, as Field::make() does
  // by default.
  EXPECT_EQ(a, DataType::list_of(DataType::int32()));
  // Having no zone is different from having UTC, even with equal units.
  EXPECT_NE(DataType::timestamp(TimeUnit::Second), DataType::timestamp(TimeUnit::Second, "UTC"));
  EXPECT_NE(DataType::decimal128(10, 2), DataType::decimal128(10, 3));
  EXPECT_NE(DataType::dictionary(DataType::int8(), DataType::utf8()),
            DataType::dictionary(DataType::int16(), DataType::utf8()));
  EXPECT_TRUE(DataType::utf8_view().is_unsupported_layout());
  EXPECT_FALSE(DataType::utf8().is_unsupported_layout());
}

// Copies share their parameters; types built apart must still compare by
// content, and the parameters that live beside the shared ones (units,
// sizes, precisions) must still count.
TEST(ColumnarDataTypeTest, CopiesAndTypesBuiltApartCompareByContent) {
  auto item = Field::make("item", DataType::int32());
  // The map maker captures this field by reference, so both of its types point to the same
  // entries. The makers of lists, structs, unions and dictionaries build their children anew,
  // which forces a comparison by content.
  auto entries = Field::make(
      "entries",
      DataType::struct_({Field::make("key", DataType::utf8(), false), Field::make("value", DataType::int64())}), false);
  // Each maker builds the same type afresh on every call.
  std::vector<std::pair<const char*, std::function<DataType()>>> makers = {
      {"timestamp with zone", [] { return DataType::timestamp(TimeUnit::Millisecond, "Europe/Paris"); }},
      {"list", [] { return DataType::list_of(DataType::int32()); }},
      {"list of lists", [] { return DataType::list_of(DataType::list_of(DataType::utf8())); }},
      {"fixed-size list", [] { return DataType::fixed_size_list_of(DataType::float32(), 4, false); }},
      {"struct",
       [] {
         return DataType::struct_({Field::make("a", DataType::int8()), Field::make("b", DataType::utf8())});
       }},
      {"dictionary", [] { return DataType::dictionary(DataType::int16(), DataType::large_utf8()); }},
      {"union",
       [] {
         // The ids 3 and 7 differ from the child positions 0 and 1, so a mix-up of the two would
         // show when the ids are compared.
         return DataType::union_({Field::make("x", DataType::int32()), Field::make("y", DataType::utf8())}, {3, 7},
                                 UnionMode::Dense);
       }},
      {"map", [&] { return DataType::map(entries, true); }},
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    // Four ways to get the same type: two separate builds, a copy and a move. The moved-from
    // object is not read again, so nothing here depends on the state it is left in.
    const DataType a = make();
    const DataType b = make();
    const DataType copy = a;
    DataType moved_from = make();
    const DataType moved = std::move(moved_from);
    // Going through pointers keeps the loop on the very objects made above; a list of values would
    // copy them first and test the copies.
    for (const DataType* t : {&b, &copy, &moved}) {
      EXPECT_EQ(a, *t);
      EXPECT_TRUE(a.equals_datatype(*t));
      EXPECT_EQ(a.to_string(), t->to_string());
      EXPECT_EQ(a.fields().size(), t->fields().size());
      // Types without a zone or union ids run through these lines too, and then both sides must
      // read as empty.
      EXPECT_EQ(a.timezone(), t->timezone());
      EXPECT_EQ(a.union_type_ids(), t->union_type_ids());
    }
  }
  // Same child field, different scalar parameter.
  EXPECT_NE(DataType::fixed_size_list(item, 4), DataType::fixed_size_list(item, 5));
  // The size counts in the looser comparison as well; it is not one of the details
  // equals_datatype() overlooks.
  EXPECT_FALSE(DataType::fixed_size_list(item, 4).equals_datatype(DataType::fixed_size_list(item, 5)));
  EXPECT_NE(DataType::map(entries, true), DataType::map(entries, false));
  EXPECT_NE(DataType::timestamp(TimeUnit::Second, "UTC"), DataType::timestamp(TimeUnit::Millisecond, "UTC"));
  EXPECT_NE(DataType::timestamp(TimeUnit::Second, "UTC"), DataType::timestamp(TimeUnit::Second, "Europe/Paris"));
  // Same child and mode, only the type id differs; the next line keeps the id and changes the
  // mode.
  EXPECT_NE(DataType::union_({item}, {1}, UnionMode::Dense), DataType::union_({item}, {2}, UnionMode::Dense));
  EXPECT_NE(DataType::union_({item}, {1}, UnionMode::Dense), DataType::union_({item}, {1}, UnionMode::Sparse));
  // Nested differences below a shared level still count.
  EXPECT_NE(DataType::list_of(DataType::list_of(DataType::utf8())),
            DataType::list_of(DataType::list_of(DataType::large_utf8())));
  // The key types are equal, so the difference has to be found in the value type.
  EXPECT_NE(DataType::dictionary(DataType::int16(), DataType::utf8()),
            DataType::dictionary(DataType::int16(), DataType::large_utf8()));
  // Struct field names count even in equals_datatype(), unlike the name of a list's child in the
  // check that follows.
  EXPECT_FALSE(DataType::struct_({Field::make("a", DataType::int8())})
                   .equals_datatype(DataType::struct_({Field::make("b", DataType::int8())})));
  EXPECT_TRUE(DataType::list(Field::make("a", DataType::int8()))
                  .equals_datatype(DataType::list(Field::make("b", DataType::int8()))));
}

TEST(ColumnarDataTypeTest, TypesWithoutParametersReadEmptyOnes) {
  // The accessors may be called on a type that lacks the parameter, including a default-made one.
  // They give an empty result, and the dictionary key reads as the null type.
  for (const DataType& t : {DataType::int64(), DataType::utf8(), DataType::timestamp(TimeUnit::Second),
                            DataType::decimal128(10, 2), DataType()}) {
    SCOPED_TRACE(t.to_string());
    EXPECT_TRUE(t.fields().empty());
    EXPECT_FALSE(t.timezone().has_value());
    EXPECT_TRUE(t.union_type_ids().empty());
    EXPECT_EQ(t.dictionary_key(), DataType::null());
  }
  // A dictionary type's key and value outlive every other copy of it.
  const DataType* key = nullptr;
  DataType kept;
  {
    DataType d = DataType::dictionary(DataType::int8(), DataType::list_of(DataType::utf8()));
    kept = d;
    // The pointer is taken from kept while d still shares its parameters. Once d is gone, the key
    // must still be there, so the shared part has to live as long as its last holder.
    key = &kept.dictionary_key();
  }
  EXPECT_EQ(*key, DataType::int8());
  EXPECT_EQ(kept.dictionary_value().item_type(), DataType::utf8());
  EXPECT_EQ(kept.to_string(),
            "Dictionary(Int8, List(Field { name: \"item\", data_type: Utf8, nullable: true, dict_id: 0, "
            "dict_is_ordered: false, metadata: {} }))");
}

TEST(ColumnarSchemaTest, EqualityIncludesFieldAndSchemaMetadata) {
  auto f = Field::make("a", DataType::int32(), false);
  // Differs from f in field metadata alone, which is enough to make the fields unequal.
  auto g = Field::make("a", DataType::int32(), false, {{"k", "v"}});
  EXPECT_NE(*f, *g);
  // One side was made by Field::make() and the other by the constructor; both must give the same
  // field.
  EXPECT_EQ(*g, Field("a", DataType::int32(), false, {{"k", "v"}}));
  Schema s1({f}), s2({f}, {{"m", "1"}});
  EXPECT_NE(s1, s2);
  // Both schemas use the same field f, and fields_equal() leaves out the schema metadata that made
  // them unequal above.
  EXPECT_TRUE(s1.fields_equal(s2));
  EXPECT_EQ(s2.to_string(),
            "Schema { fields: [Field { name: \"a\", data_type: Int32, nullable: false, dict_id: 0, dict_is_ordered: "
            "false, metadata: {} }], metadata: {\"m\": \"1\"} }");
}

TEST(ColumnarSchemaTest, LookupAndProjection) {
  Schema s({Field::make("a", DataType::int32()), Field::make("b", DataType::utf8())}, {{"x", "y"}});
  EXPECT_EQ(s.index_of("b"), 1u);
  // The message lists the valid names in schema order, so a caller can spot a misspelt one.
  EXPECT_EQ(testing::err(s.try_index_of("c")),
            "Schema error: Unable to get field named \"c\". Valid fields: [\"a\", \"b\"]");
  // Projection takes positions, not names: index 1 is b. The schema metadata goes along.
  auto p = testing::ok(s.project({1}));
  EXPECT_EQ(p.field(0).name(), "b");
  EXPECT_EQ(p.metadata().at("x"), "y");
  // With two fields the valid positions are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(testing::err(s.project({2})), "Schema error: project index 2 out of bounds, max field 2");
}

// Copies, projections and batches made from a schema share its metadata map
// rather than copy it; a schema given other metadata holds its own, and the
// one it came from keeps what it had. Equality and display go by content.
TEST(ColumnarSchemaTest, MetadataIsSharedByDerivedSchemasAndReplacedApart) {
  Metadata big;
  // Makes 1000 entries, each a letter repeated 64 times and picked by i % 26, so token27 holds
  // b's.
  for (int i = 0; i < 1000; ++i) big["token" + std::to_string(i)] = std::string(64, char('a' + i % 26));
  Schema s({Field::make("a", DataType::int32()), Field::make("b", DataType::utf8())}, big);
  // Needed for the pointer checks below: if this were null, schemas that had all lost their map
  // would still compare as sharing it.
  ASSERT_TRUE(s.shared_metadata());
  EXPECT_EQ(s.metadata(), big);

  const Schema copy = s;
  const Schema projected = testing::ok(s.project({1}));
  const Schema refielded = s.with_fields({Field::make("c", DataType::int64())});
  // The batch gets a schema copied from s, so the two schemas derived from the batch are at least
  // one step further from the original map.
  const RecordBatch batch = testing::ok(RecordBatch::try_new(std::make_shared<const Schema>(s),
                                                             {Int32Array::from_values({1}), StringArray::from({"x"})}));
  const RecordBatch fewer = batch.remove_column(0);
  const RecordBatch picked = testing::ok(batch.project({0}));
  for (const Schema* derived : {&copy, &projected, &refielded, picked.schema().get(), fewer.schema().get()}) {
    // Compares the pointers, not the maps; equal contents in a second map would fail. The failure
    // text is cut to 80 characters because the full display would print all 1000 entries.
    EXPECT_EQ(derived->shared_metadata(), s.shared_metadata()) << derived->to_string().substr(0, 80);
    EXPECT_EQ(derived->metadata(), big);
  }
  EXPECT_EQ(copy, s);

  // Other metadata: a map of the schema's own.
  const Schema other = s.with_metadata({{"k", "v"}});
  // The new map replaces the old one without touching it: s must still read as big, since other
  // schemas share that map.
  EXPECT_NE(other.shared_metadata(), s.shared_metadata());
  EXPECT_EQ(other.metadata(), (Metadata{{"k", "v"}}));
  EXPECT_EQ(s.metadata(), big);
  EXPECT_NE(other, s);
  EXPECT_TRUE(other.fields_equal(s));
  // Metadata is replaced, not merged, so passing an empty map clears it.
  EXPECT_TRUE(s.with_metadata({}).metadata().empty());

  // A shared map and a copy of it make equal schemas with one display.
  const Schema sharing = Schema::with_shared_metadata(s.fields(), s.shared_metadata());
  const Schema copied(s.fields(), s.metadata());
  EXPECT_EQ(sharing, copied);
  EXPECT_EQ(sharing.to_string(), copied.to_string());
  // Same fields and same key, but the value is w instead of v: metadata handed over as a shared
  // map still counts by content.
  EXPECT_NE(Schema::with_shared_metadata(s.fields(), std::make_shared<const Metadata>(Metadata{{"k", "w"}})), other);

  // No metadata, whether none, an empty map or an empty shared one.
  const Schema bare(s.fields());
  // The list includes a null shared pointer, so metadata() must give an empty map even when no map
  // is held.
  for (const Schema& none : {bare, Schema(s.fields(), Metadata{}), Schema::with_shared_metadata(s.fields(), nullptr),
                             Schema::with_shared_metadata(s.fields(), std::make_shared<const Metadata>())}) {
    EXPECT_TRUE(none.metadata().empty());
    EXPECT_EQ(none, bare);
    EXPECT_NE(none, s);
    EXPECT_NE(none.to_string().find("metadata: {} }"), std::string::npos);
  }
}

TEST(ColumnarErrorTest, DisplayPrefixes) {
  EXPECT_EQ(Error::invalid_argument("x").display(), "Invalid argument error: x");
  EXPECT_EQ(Error::compute("x").display(), "Compute error: x");
  EXPECT_EQ(Error::schema("x").display(), "Schema error: x");
  EXPECT_EQ(Error::cast("x").display(), "Cast error: x");
  // This kind carries no message, so its display has no colon or trailing text.
  EXPECT_EQ(Error::divide_by_zero().display(), "Divide by zero error");
  auto ext = Error::external(pv::BoxError::msg("disk full"));
  EXPECT_EQ(ext.display(), "External error: disk full");
  // Stops the test here if there is no source, as the next line dereferences it.
  ASSERT_NE(ext.source(), nullptr);
  EXPECT_EQ(ext.source()->display(), "disk full");
  // Boxed whole, the kind stays readable.
  auto boxed = pv::BoxError::from(Error::cast("bad"));
  // The box must give back the concrete error type, so that callers can branch on its kind rather
  // than on the text.
  ASSERT_NE(boxed.downcast<Error>(), nullptr);
  EXPECT_EQ(boxed.downcast<Error>()->kind(), ErrorKind::Cast);
}

}  // namespace
}  // namespace pv::columnar
