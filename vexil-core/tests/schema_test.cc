/*
 * Checks the engine's schemas, fields and projections against columnar ones: numbering,
 * validation, lookup, comparison, projection, merging and exclusion. The usual path is that af
 * builds columnar fields, make or abxyc turns them into an engine Schema numbered from 0 in
 * pre-order, an operation runs on it, and shape or ids_of flattens the result for comparison.
 * Expected ids therefore depend on the order in which a test writes its fields. The projection
 * tests at the end work on sets of field ids over a shared base schema and turn them back into a
 * schema to compare.
 */
#include <gtest/gtest.h>

#include "vexil_core/datatypes/schema.h"
#include "vexil_core/datatypes/schema_lookup.h"

namespace vexil_core::datatypes {
namespace {

using col::DataType;
using namespace schema;
using namespace field;

// Fields are nullable unless a test says otherwise. The comparison tests rely on this: a nullable
// field may be missing under allow_missing_nullable, a strict one may not.
col::FieldRef af(std::string n, DataType t, bool nullable = true) {
  return col::Field::make(std::move(n), std::move(t), nullable);
}

// The common example a, b{x, y}, c. The conversion numbers it in pre-order: a = 0, b = 1, x = 2, y
// = 3, c = 4, and later tests use these ids as literals.
Schema abxyc() {
  col::Schema as({af("a", DataType::int32()),
                  af("b", DataType::struct_({af("x", DataType::utf8()), af("y", DataType::int64())})),
                  af("c", DataType::float32())});
  return schema_from_arrow_schema(as).value();
}

// Flattens a schema to (name, (id, parent id)) in pre-order. A top-level field has parent -1, so a
// child whose parent link was not renumbered along with the parent shows up in the comparison.
std::vector<std::pair<std::string, std::pair<int, int>>> ids_of(const Schema& s) {
  std::vector<std::pair<std::string, std::pair<int, int>>> out;
  for (const Field* f : schema_fields_pre_order_vec(s)) out.push_back({f->name, {f->id, f->parent_id}});
  return out;
}

TEST(SchemaTest, FieldIdAssignment) {
  Schema s = abxyc();
  using P = std::vector<std::pair<std::string, std::pair<int, int>>>;
  EXPECT_EQ(ids_of(s), (P{{"a", {0, -1}}, {"b", {1, -1}}, {"x", {2, 1}}, {"y", {3, 1}}, {"c", {4, -1}}}));
  // The reset is needed because ids that are already set are kept. The argument 9 is the largest
  // id taken so far, not the first to give out, so a gets 10; the parent ids of x and y follow b
  // to 11.
  schema_reset_field_ids(s);
  schema_set_field_ids(s, 9);
  EXPECT_EQ(ids_of(s), (P{{"a", {10, -1}}, {"b", {11, -1}}, {"x", {12, 11}}, {"y", {13, 11}}, {"c", {14, -1}}}));
  // Mixed: kept ids stay, new ones start after the largest.
  s.fields[1].children[0].id = -1;
  s.fields[2].id = -1;
  // The ids left are 10, 11 and 13, so numbering goes on from 13: x gets 14 and c gets 15. The 12
  // that x had before is not given out again.
  schema_set_field_ids(s);
  EXPECT_EQ(ids_of(s), (P{{"a", {10, -1}}, {"b", {11, -1}}, {"x", {14, 11}}, {"y", {13, 11}}, {"c", {15, -1}}}));
  // Without fields there is no largest id, which is reported as none and not as a number; the
  // schema's metadata still comes across.
  Schema empty = schema_from_arrow_schema(col::Schema({}, {{"k", "v"}})).value();
  EXPECT_FALSE(schema_max_field_id(empty));
  EXPECT_EQ(empty.metadata.at("k"), "v");
  // To Arrow and back renumbers from 0.
  EXPECT_EQ(ids_of(schema_from_arrow_schema(schema_to_arrow_schema(s)).value())[4].second.first, 4);
}

// The walk yields one field per step, each before its children, siblings in
// order, and then nothing, however often it is asked again.
TEST(SchemaTest, PreOrderWalkStepByStep) {
  col::Schema as(
      {af("a", DataType::int32()),
       af("b", DataType::struct_({af("x", DataType::utf8()), af("y", DataType::struct_({af("p", DataType::int8())}))})),
       af("c", DataType::float32())});
  const Schema s = schema_from_arrow_schema(as).value();
  // The walk is a cursor that schema_pre_order_next moves on by one field; null marks the end. The
  // struct y inside b makes the walk go down two levels and climb back before it reaches c.
  auto walk = schema_fields_pre_order(s);
  std::vector<std::string> names;
  while (const Field* f = schema_pre_order_next(walk)) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "x", "y", "p", "c"}));
  EXPECT_EQ(schema_pre_order_next(walk), nullptr);
  // The vector form must visit as many fields as the stepwise walk.
  EXPECT_EQ(schema_fields_pre_order_vec(s).size(), names.size());
  auto none = schema_fields_pre_order(Schema{});
  EXPECT_EQ(schema_pre_order_next(none), nullptr);
}

// Applies one edit to a valid schema per case and checks which complaint comes first. Where an
// edit breaks two rules at once, the expected prefix fixes the order of the checks, so reordering
// them in schema_validate changes the results here.
TEST(SchemaTest, ValidationMessagesInOrder) {
  auto base = abxyc();
  struct Case {
    std::function<void(Schema&)> edit;
    std::string prefix;  // of the message
  };
  // In the case that gives a the id 3, the other holder is the nested b.y. No top-level path
  // repeats then, so the complaint is about the id; with id 4 the other holder is the top-level c,
  // and the complaint is about the name.
  Case cases[] = {
      {[](Schema& s) {
         s.fields[0].name = "a.b";
         // The second fault on the same field shows that a dotted name is reported before a
         // negative id.
         s.fields[0].id = -1;
       },
       "Top level field a.b cannot contain `.`. Maybe you meant to create a struct field?"},
      {[](Schema& s) { s.fields[2].name = "a"; }, "Duplicate field name \"a\" in schema:\n Schema {\n"},
      // A repeated name and a dotted one: whichever comes first is refused.
      {[](Schema& s) {
         // The repeated a stands at index 1, ahead of the dotted c.d at index 2, so the repetition
         // is reported.
         s.fields[1].name = "a";
         s.fields[2].name = "c.d";
       },
       "Duplicate field name \"a\" in schema:\n Schema {\n"},
      {[](Schema& s) {
         // The reverse of the case above: the dotted name now stands first and wins over the
         // repeated a.
         s.fields[1].name = "b.d";
         s.fields[2].name = "a";
       },
       "Top level field b.d cannot contain `.`."},
      // Repeated ids: a field's path is the one the ancestry search meets
      // first (from the last top-level field), here c's for a.
      {[](Schema& s) { s.fields[0].id = 4; }, "Duplicate field name \"c\" in schema:\n Schema {\n"},
      {[](Schema& s) { s.fields[0].id = 3; }, "Duplicate field id 3 in schema Schema { fields: ["},
      {[](Schema& s) { s.fields[1].children[1].id = -1; }, "Field y has a negative id -1"},
      {[](Schema& s) { s.fields[2].id = 2; }, "Duplicate field id 2 in schema Schema { fields: ["},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the edits do not add up and base is still valid for the
    // check after the loop.
    Schema s = base;
    c.edit(s);
    auto r = schema_validate(s);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().kind(), ErrorKind::Schema);
    // Only the start is compared, because some of the messages go on with a dump of the whole
    // schema.
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  EXPECT_TRUE(schema_validate(base));
  Schema dup_children = base;
  // b now has two children named x. This passes: the rule against repeated names holds for
  // top-level fields, not for the members of a struct.
  dup_children.fields[1].children[1].name = "x";
  EXPECT_TRUE(schema_validate(dup_children));
}

TEST(SchemaTest, PathLookups) {
  Schema s = abxyc();
  EXPECT_EQ(schema_field_by_path(s, "b.y")->id, 3);
  // A trailing dot asks for a child with no name below b. That is not found, and b itself is not
  // returned in its place.
  EXPECT_EQ(schema_field_by_path(s, "b."), nullptr);
  EXPECT_EQ(schema_field_by_path(s, "z"), nullptr);
  // The message is this fixed text and does not contain the name that was asked for.
  EXPECT_EQ(schema_field_id(s, "nope").error().message(), "Vector column not in schema");
  // The result runs from the top-level field down to the one named, so "b.x" gives b and then x.
  auto along = schema_fields_along_path(s, "b.x").value();
  ASSERT_EQ(along.size(), 2u);
  EXPECT_EQ(along[0]->name, "b");
  // Also from the top down: the field with id 3 is y and comes last, after its parent b. An
  // unknown id such as 42 is an error here, whereas schema_field_by_id answers it with null.
  auto anc = schema_field_ancestry_by_id(s, 3).value();
  ASSERT_EQ(anc.size(), 2u);
  EXPECT_EQ(anc[1]->name, "y");
  EXPECT_FALSE(schema_field_ancestry_by_id(s, 42));
}

// A field found by id is the first in schema order, also when ids repeat
// (the ancestry search meets the last top-level field first).
TEST(SchemaTest, FieldByIdTakesTheFirstInSchemaOrder) {
  Schema s = abxyc();
  EXPECT_EQ(schema_field_by_id(s, 0)->name, "a");
  EXPECT_EQ(schema_field_by_id(s, 2)->name, "x");
  EXPECT_EQ(schema_field_by_id(s, 42), nullptr);
  s.fields[2].id = 2;  // c now shares b.x's id
  EXPECT_EQ(schema_field_by_id(s, 2)->name, "x");
  s.fields[0].id = 2;
  EXPECT_EQ(schema_field_by_id(s, 2)->name, "a");
  // Now a, b.x and c all have id 2. The ancestry search settles on c, while the lookup above
  // returns a. The field itself is the last entry of an ancestry, hence back().
  EXPECT_EQ(schema_field_ancestry_by_id(s, 2).value().back()->name, "c");
}

TEST(SchemaTest, FieldConversionAndDisplay) {
  Schema s = abxyc();
  // The text nests the children in full and writes ", " after each of them, the last included,
  // which is why the list ends in ", ]".
  EXPECT_EQ(field_display(s.fields[1]),
            "Field(id=1, name=b, type=struct, children=[Field(id=2, name=x, type=string), Field(id=3, name=y, "
            "type=int64), ])");
  // A struct holds no values of its own and gets no encoding, while its string child is given
  // VarBinary.
  EXPECT_FALSE(s.fields[1].encoding);
  EXPECT_EQ(s.fields[1].children[0].encoding, Encoding::VarBinary);

  // The storage class is read from field metadata, and its spelling is case-sensitive: "blob" is
  // taken, "Blob" and "BLOB" are refused with an error that quotes the value.
  struct Case {
    std::string value;
    bool ok;
    // Read only when ok is true; the refused cases leave it at {}.
    StorageClass cls;
  };
  Case cases[] = {{"", true, StorageClass::Default},
                  {"default", true, StorageClass::Default},
                  {"blob", true, StorageClass::Blob},
                  {"Blob", false, {}},
                  {"BLOB", false, {}}};
  for (const auto& c : cases) {
    auto f =
        field_from_arrow_field(col::Field("f", DataType::binary(), true, {{"vexil-schema:storage-class", c.value}}));
    ASSERT_EQ(f.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(f->storage_class, c.cls);
    } else {
      EXPECT_EQ(f.error().message(), "Unknown storage class: " + c.value);
    }
  }
  Field blob = field_from_arrow_field(col::Field("f", DataType::binary(), true)).value();
  // The class is set on the engine field alone, with nothing in its metadata. The conversion to
  // the columnar form has to write the metadata key, or the class would be lost on the way back.
  blob.storage_class = StorageClass::Blob;
  EXPECT_EQ(field_to_arrow_field(blob).metadata().at("vexil-schema:storage-class"), "blob");
  EXPECT_EQ(field_from_arrow_field(field_to_arrow_field(blob)).value().storage_class, StorageClass::Blob);

  auto list =
      field_from_arrow_field(*af("l", DataType::list(af("item", DataType::struct_({af("a", DataType::int32())})))))
          .value();
  // The type text of a list also names its kind of item, here a struct. The item itself is the
  // list's single child, and the struct's members hang below that child, so a is reached by two
  // steps.
  EXPECT_EQ(list.logical_type.text, "list.struct");
  ASSERT_EQ(list.children.size(), 1u);
  EXPECT_EQ(list.children[0].children[0].name, "a");
  // Rebuilding the columnar type from the engine field must give back the original, including the
  // names item and a.
  EXPECT_EQ(field_arrow_data_type(list), DataType::list(af("item", DataType::struct_({af("a", DataType::int32())}))));

  // The value is compared with "true" without regard to case. Other common ways to say yes, such
  // as "1", do not count.
  for (auto [v, packed] : {std::pair{"True", true}, {"TRUE", true}, {"1", false}, {"yes", false}}) {
    Field f = list;
    f.metadata["packed"] = v;
    EXPECT_EQ(field_is_packed_struct(f), packed) << v;
  }
}

// Sets the two options that the table varies and leaves the rest at their defaults, under which
// ids and metadata are not compared.
SchemaMatchOptions opts(bool ignore_order = false, bool allow_missing = false) {
  SchemaMatchOptions o;
  o.ignore_order = ignore_order;
  o.allow_missing_nullable = allow_missing;
  return o;
}

// Besides converting, this numbers the fields from 0 in pre-order, which the projection tests
// count on when they name ids directly.
Schema make(std::vector<col::FieldRef> fs) { return schema_from_arrow_schema(col::Schema(std::move(fs))).value(); }

TEST(SchemaTest, ComparisonAndExplanations) {
  auto a = af("a", DataType::int32());
  auto b = af("b", DataType::int32());
  auto c = af("c", DataType::int32(), true);
  struct Case {
    // The order matters: missing fields are those of expected that actual lacks, unexpected ones
    // the reverse. Swapping the two swaps the lists in the messages.
    Schema actual, expected;
    SchemaMatchOptions o;
    bool compatible;
    // Compared in full, unlike the prefixes of the validation test. Left empty where the schemas
    // are compatible, since there is no message then.
    std::string why;
  };
  // Field names in a message are full paths, so a difference in the child x of s is told as `s.x`
  // within the text for `s`. allow_missing_nullable excuses a missing c, because c is nullable,
  // but never the extra z. The case that expects "unknown reason" is still refused, though its
  // text names no field.
  Case cases[] = {
      {make({b, a}), make({a, b}), opts(), false, "fields in different order, expected: [a, b], actual: [b, a]"},
      {make({b, a}), make({a, b}), opts(true), true, ""},
      {make({a}), make({a, c}), opts(false, true), true, ""},
      {make({a}), make({a, c}), opts(), false, "fields did not match, missing=[c], unexpected=[]"},
      {make({a, af("z", DataType::int32())}), make({a}), opts(true, true), false,
       "fields did not match, missing=[], unexpected=[z]"},
      {make({a, c}), make({a, b, c}), opts(false, true), true, ""},
      {make({af("s", DataType::struct_({af("x", DataType::int32())}))}),
       make({af("s", DataType::struct_({af("x", DataType::int64())}))}), opts(), false,
       "`s` had mismatched children: `s.x` should have type int64 but type was int32"},
      {make({af("s", DataType::struct_({af("x", DataType::int32())}))}),
       make({af("s", DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32(), false)}))}), opts(),
       false, "`s` had mismatched children: fields did not match, missing=[s.y], unexpected=[]"},
      {make({af("n", DataType::int32(), true)}), make({af("n", DataType::int32(), false)}), opts(), false,
       "`n` should have nullable=false but nullable=true"},
      {make({}), make({}), opts(), true, ""},
      // Every actual name is an expected one and each expected field is
      // matched: a column named twice does not count as unexpected.
      {make({a, b, a}), make({a, b}), opts(true), true, ""},
      // Members of a struct may share a name: a name on one side only is
      // listed once, however many members carry it.
      {make({af("s", DataType::struct_(
                         {af("x", DataType::int32()), af("z", DataType::int32()), af("z", DataType::int32())}))}),
       make({af("s", DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32(), false),
                                        af("y", DataType::int32(), false)}))}),
       opts(true), false, "`s` had mismatched children: fields did not match, missing=[s.y], unexpected=[s.z]"},
      // A missing name that members share may be left out as nullable when
      // the first member of that name is nullable, and only then.
      {make({af("s", DataType::struct_({af("x", DataType::int32())}))}),
       make({af("s", DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32(), true),
                                        af("y", DataType::int32(), false)}))}),
       opts(false, true), false, "unknown reason"},
      {make({af("s", DataType::struct_({af("x", DataType::int32())}))}),
       make({af("s", DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32(), false),
                                        af("y", DataType::int32(), true)}))}),
       opts(false, true), false, "`s` had mismatched children: fields did not match, missing=[s.y], unexpected=[]"},
  };
  for (const auto& k : cases) {
    auto r = schema_check_compatible(k.actual, k.expected, k.o);
    // Stops at the first case with the wrong outcome, because reading an error from a result that
    // has none makes no sense.
    ASSERT_EQ(r.has_value(), k.compatible) << k.why;
    if (!k.compatible) {
      EXPECT_EQ(r.error().kind(), ErrorKind::SchemaMismatch);
      EXPECT_EQ(r.error().message(), k.why);
    }
  }
  // Nullability modes.
  Field n = field_new_arrow("n", DataType::int32(), true).value();
  Field nn = field_new_arrow("n", DataType::int32(), false).value();
  SchemaMatchOptions o;
  // The first flag is for a nullable field where a strict one is expected, the second for the
  // reverse. AtLeastAsStrict is one-sided: a field without nulls may stand in for a nullable one
  // (true), but not the other way round (false).
  for (auto [mode, nullable_vs_strict, strict_vs_nullable] : {std::tuple{NullabilityMatch::Exact, false, false},
                                                              {NullabilityMatch::AtLeastAsStrict, false, true},
                                                              {NullabilityMatch::Ignore, true, true}}) {
    o.nullability = mode;
    EXPECT_EQ(field_compare(n, nn, o), nullable_vs_strict);
    EXPECT_EQ(field_compare(nn, n, o), strict_vs_nullable);
  }
  // Ids only with match_field_ids.
  Field i3 = nn, i5 = nn;
  i3.id = 3;
  i5.id = 5;
  // The loop ends with o in Ignore mode, so the options are set back to their defaults before ids
  // are looked at. With these, ids 3 and 5 compare as equal.
  o = {};
  EXPECT_TRUE(field_compare(i3, i5, o));
  o.match_field_ids = true;
  // Without a parent path the field is named simply `n`. The expected id is told first, then the
  // one found.
  EXPECT_EQ(field_explain_difference(i3, i5, o, std::nullopt),
            std::vector<std::string>{"`n` should have id 5 but id was 3"});
  // Metadata-only difference.
  Schema m1 = make({a}), m2 = make({a});
  m1.metadata["k"] = "1";
  m2.metadata["k"] = "2";
  // A difference in metadata alone does not make schemas incompatible by default; the next check
  // turns the comparison on and gets an error for the same pair.
  EXPECT_TRUE(schema_check_compatible(m1, m2, opts()));
  SchemaMatchOptions mo;
  mo.match_metadata = true;
  // The second argument is the expected schema, so its value "2" is told first.
  EXPECT_EQ(schema_check_compatible(m1, m2, mo).error().message(),
            "metadata did not match, expected: {\"k\": \"2\"}, actual: {\"k\": \"1\"}");
  // Dictionaries without values never match.
  Field d1 = nn, d2 = nn;
  d1.dictionary = Dictionary{};
  d2.dictionary = Dictionary{};
  SchemaMatchOptions dopt;
  dopt.match_dictionary = true;
  // Both sides hold an equally empty dictionary and are still told apart, since there are no
  // values that could be compared.
  EXPECT_FALSE(field_compare(d1, d2, dopt));
  EXPECT_EQ(field_explain_difference(d1, d2, dopt, std::nullopt),
            std::vector<std::string>{"dictionary for `n` did not match expected dictionary"});
}

// Writes a schema as one string per top-level field, with a struct's children in braces and a
// comma after each, as in "s{x,y,}". It goes one level deep: grandchildren do not show. A struct
// without children reads like a plain field, just "s".
std::vector<std::string> shape(const Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) {
    std::string t = f.name;
    if (!f.children.empty()) {
      t += "{";
      for (const auto& c : f.children) t += c.name + ",";
      t += "}";
    }
    out.push_back(t);
  }
  return out;
}
using V = std::vector<std::string>;

// A projection of `from` failed with `error`, or (no error expected) has
// the `want` shape and keeps the fields of `from` with their ids.
void expect_projection(const Result<Schema>& got, const Schema& from, const V& want, const std::string& error,
                       const char* name) {
  if (!error.empty()) {
    // In a helper, a failed ASSERT leaves this function alone and not the calling test, so a table
    // loop goes on with its next case. That is why every message carries the case's name.
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), error) << name;
    return;
  }
  ASSERT_TRUE(got) << name << ": " << got.error().message();
  EXPECT_EQ(shape(got.value()), want) << name;
  for (const auto& f : got.value().fields) {
    // Only top-level fields are looked up again; for children, the check rests on the shape
    // compared above.
    const Field* own = schema_field_by_path(from, f.name);
    ASSERT_NE(own, nullptr) << name;
    // Without this, two fields that both lack an id would pass the next check as -1 equal to -1.
    EXPECT_GE(f.id, 0) << name;
    EXPECT_EQ(f.id, own->id) << name << ": the projection keeps the schema's own fields";
  }
}

// Projection by another schema finds each of its fields wherever it stands:
// in place, further on, among many fields, or along a dotted path.
TEST(SchemaTest, ProjectionByAnotherSchemaFindsFieldsInAnyOrder) {
  auto st = [](std::vector<col::FieldRef> fs) { return DataType::struct_(std::move(fs)); };
  auto ints = [](const std::vector<std::string>& names) {
    std::vector<col::FieldRef> fs;
    for (const auto& n : names) fs.push_back(af(n, DataType::int32()));
    return make(fs);
  };
  Schema s = make({af("a", DataType::int32()), af("b", DataType::int32()),
                   af("s", st({af("x", DataType::int32()), af("y", DataType::int32())})), af("t", DataType::int32())});
  V wide_names, reversed;
  // Forty columns c0 to c39 stand for the schema with many fields; the small cases use s, which
  // has four top-level fields.
  for (int i = 0; i < 40; ++i) wide_names.push_back("c" + std::to_string(i));
  reversed.assign(wide_names.rbegin(), wide_names.rend());
  V twice = wide_names;
  twice.push_back("c0");
  V twice_with_unknown = twice;
  // Puts the unknown q in second place: c0, q, c1 up to c39, c0. With missing fields skipped, q
  // drops out and exactly the names in twice remain, the second c0 included.
  twice_with_unknown.insert(twice_with_unknown.begin() + 1, "q");
  Schema wide = ints(wide_names);
  // expect_projection needs ids of 0 or more. Fields that are already numbered keep their ids
  // here.
  schema_set_field_ids(s);
  schema_set_field_ids(wide);
  struct Case {
    const char* name;
    // A reference, so that the many cases do not copy the wide schema. It has to name an object
    // that outlives the table, as s and wide do, not a temporary.
    const Schema& from;
    Schema other;
    V shape;
    std::string error;
  };
  // In the last case "s.x" is looked up as a path and finds the child x of s. The projection then
  // compares the names x and s.x, which differ, so it fails instead of returning the child.
  const Case cases[] = {
      {"same order", s,
       make({af("a", DataType::int32()), af("b", DataType::int32()),
             af("s", st({af("x", DataType::int32()), af("y", DataType::int32())})), af("t", DataType::int32())}),
       V{"a", "b", "s{x,y,}", "t"}, ""},
      {"in place, then further on", s, ints({"a", "t", "b"}), V{"a", "t", "b"}, ""},
      {"a struct's child", s, make({af("s", st({af("y", DataType::int32())}))}), V{"s{y,}"}, ""},
      {"missing ones skipped", s, ints({"a", "q", "b"}), V{"a", "b"}, ""},
      {"many fields, reversed", wide, ints(reversed), reversed, ""},
      // A field named twice by the other schema is this schema's field both
      // times, after the fields matched in place or among many.
      {"named twice", s, ints({"a", "b", "a"}), V{"a", "b", "a"}, ""},
      {"named twice among many", wide, ints(twice_with_unknown), twice, ""},
      {"a dotted name is a path", s, ints({"a", "s.x"}), V{}, "Attempt to project field by different names: x and s.x"},
  };
  for (const auto& c : cases)
    expect_projection(
        schema_project_by_arrow_like_schema(c.from, c.other, MissingFieldPolicy::Skip, TypeMismatchPolicy::Fail),
        c.from, c.shape, c.error, c.name);
}

// Projection by a columnar schema takes the schema's own fields in the
// columnar one's order; a columnar field the engine cannot take is refused
// first, wherever it stands, before a missing or mistyped field is.
TEST(SchemaTest, ProjectionByColumnarSchema) {
  Schema s = make({af("a", DataType::int32()), af("b", DataType::utf8()),
                   af("s", DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32())}))});
  // The columnar schemas below carry no metadata, so finding this entry in a result shows that the
  // projection keeps the schema's own.
  s.metadata["k"] = "own";
  // A field with the right name and type, but with a storage class that cannot be converted. Its
  // error can only come from the conversion, not from looking up b.
  auto bogus = col::Field::make("b", DataType::utf8(), true, col::Metadata{{std::string(kStorageClassKey), "bogus"}});
  struct Case {
    const char* name;
    col::Fields other;
    MissingFieldPolicy missing;
    V shape;
    std::string error;
  };
  // The last two cases put bogus second, after a field that would fail by itself: q is missing,
  // and a has the wrong type. The storage class is reported all the same, so the whole columnar
  // schema must be converted before any field is projected.
  const Case cases[] = {
      {"same order",
       {af("a", DataType::int32()), af("b", DataType::utf8())},
       MissingFieldPolicy::Fail,
       V{"a", "b"},
       ""},
      {"another order, a struct's child",
       {af("s", DataType::struct_({af("y", DataType::int32())})), af("a", DataType::int32())},
       MissingFieldPolicy::Fail,
       V{"s{y,}", "a"},
       ""},
      {"missing skipped",
       {af("q", DataType::int32()), af("b", DataType::utf8())},
       MissingFieldPolicy::Skip,
       V{"b"},
       ""},
      {"missing refused",
       {af("a", DataType::int32()), af("q", DataType::int32())},
       MissingFieldPolicy::Fail,
       V{},
       "Field q not found"},
      {"mistyped",
       {af("a", DataType::int64())},
       MissingFieldPolicy::Fail,
       V{},
       "Attempt to project field by different types: Int32 and Int64"},
      {"refused after a missing one",
       {af("q", DataType::int32()), bogus},
       MissingFieldPolicy::Fail,
       V{},
       "Unknown storage class: bogus"},
      {"refused after a mistyped one",
       {af("a", DataType::int64()), bogus},
       MissingFieldPolicy::Fail,
       V{},
       "Unknown storage class: bogus"},
  };
  for (const auto& c : cases) {
    auto got = schema_project_by_arrow_schema(s, col::Schema(c.other), c.missing);
    expect_projection(got, s, c.shape, c.error, c.name);
    // A failed projection has no schema to look at, and its error has been checked already.
    if (got) EXPECT_EQ(got.value().metadata, s.metadata) << c.name;
  }
}

TEST(SchemaTest, ProjectionMergeExclude) {
  auto st = [](std::vector<col::FieldRef> fs) { return DataType::struct_(std::move(fs)); };
  Schema s = make({af("a", DataType::int32()), af("b", DataType::int32()),
                   af("s", st({af("x", DataType::int32()), af("y", DataType::int32())})), af("t", DataType::int32())});
  // s = 2, x = 3, y = 4
  EXPECT_EQ(shape(schema_project_by_ids(s, {}, false)), V{});
  // A struct's id on its own brings in all of its children.
  EXPECT_EQ(shape(schema_project_by_ids(s, {2}, false)), V{"s{x,y,}"});
  // As soon as a child's id is also given, that child narrows the struct: 2 and 4 select s with y
  // alone.
  EXPECT_EQ(shape(schema_project_by_ids(s, {2, 4}, false)), V{"s{y,}"});
  // With the flag set, the struct's own id counts in full, and the 4 no longer narrows it.
  EXPECT_EQ(shape(schema_project_by_ids(s, {2, 4}, true)), V{"s{x,y,}"});
  // Columns come out in the order in which they are asked for, not in the schema's.
  EXPECT_EQ(shape(schema_project_strs(s, {"b", "a"}, true).value()), (V{"b", "a"}));
  // Two paths into the same struct are merged into one field at the place of the first, so s
  // stands before t although "s.y" comes last.
  EXPECT_EQ(shape(schema_project_strs(s, {"s.x", "t", "s.y"}, true).value()), (V{"s{x,y,}", "t"}));
  // The first part of the path exists, so this is no error even with the flag set: the result is s
  // without children. The flag refuses a path whose first part is unknown, as the next line shows.
  EXPECT_EQ(shape(schema_project_strs(s, {"s.nope"}, true).value()), V{"s"});
  EXPECT_EQ(schema_project_strs(s, {"nope.x"}, true).error().message(), "Column nope.x does not exist");
  EXPECT_EQ(shape(schema_project_strs(s, {"nope.x"}, false).value()), V{});

  Schema other = make({af("t", DataType::int32()), af("a", DataType::int32())});
  EXPECT_EQ(shape(schema_project_by_schema(s, other).value()), (V{"t", "a"}));
  Schema unknown = make({af("q", DataType::int32())});
  EXPECT_EQ(
      shape(
          schema_project_by_arrow_like_schema(s, unknown, MissingFieldPolicy::Skip, TypeMismatchPolicy::Fail).value()),
      V{});
  EXPECT_EQ(schema_project_by_arrow_like_schema(s, unknown, MissingFieldPolicy::Fail, TypeMismatchPolicy::Fail)
                .error()
                .message(),
            "Field q not found");

  Schema ab = make({af("a", DataType::int32()), af("b", DataType::int32())});
  ab.metadata["k"] = "1";
  Schema bc = make({af("b", DataType::int32()), af("c", DataType::int32())});
  bc.metadata["k"] = "2";
  Schema merged = schema_merge(ab, bc).value();
  EXPECT_EQ(shape(merged), (V{"a", "b", "c"}));
  // c is new to ab and comes in without an id: bc's own number for it is not taken over, as it
  // could clash with one of ab's. Numbering afterwards would give it 2, one above the largest id
  // present.
  EXPECT_EQ(merged.fields[2].id, -1);
  // b exists on both sides and keeps ab's id 1, not the 0 it has in bc.
  EXPECT_EQ(merged.fields[1].id, 1);
  // For a metadata key on both sides, the second schema's value wins.
  EXPECT_EQ(merged.metadata.at("k"), "2");

  Schema as = make({af("a", DataType::int32()), af("s", st({af("x", DataType::int32()), af("y", DataType::int32())}))});
  // Naming a struct with some of its children takes out just those children; s stays with y.
  EXPECT_EQ(shape(schema_exclude(as, make({af("s", st({af("x", DataType::int32())}))})).value()), (V{"a", "s{y,}"}));
  EXPECT_EQ(shape(schema_exclude(as, make({af("a", DataType::int32())})).value()), V{"s{x,y,}"});
  // Once all its children are taken out, the struct goes as well and leaves no empty s behind.
  EXPECT_EQ(
      shape(schema_exclude(as, make({af("s", st({af("x", DataType::int32()), af("y", DataType::int32())}))})).value()),
      V{"a"});
  // An Arrow schema is converted first; one without an engine form is refused.
  EXPECT_EQ(shape(schema_exclude_arrow_schema(as, col::Schema({af("s", st({af("y", DataType::int32())}))})).value()),
            (V{"a", "s{x,}"}));
  auto odd = schema_exclude_arrow_schema(
      as, col::Schema({af("v", DataType::fixed_size_list_of(st({af("x", DataType::int32())}), 2))}));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_NE(odd.error().display().find("The other schema is not compatible with this schema"), std::string::npos)
      << odd.error().display();
}

TEST(FieldTest, IntersectMergeProjectByField) {
  auto st = [](std::vector<col::FieldRef> fs) { return DataType::struct_(std::move(fs)); };
  auto f = [](std::string n, DataType t) { return field_new_arrow(std::move(n), t, true).value(); };
  Field s1 = f("s", st({af("a", DataType::int32()), af("b", DataType::int32()), af("c", DataType::int32())}));
  Field s2 = f("s", st({af("c", DataType::int32()), af("a", DataType::int64())}));
  // b has no partner in s2, and a differs in type (int32 and int64), so c alone is left. The flag
  // does not extend to the children: the mismatched a is dropped although it is true.
  auto inter = field_intersection(s1, s2, true).value();
  ASSERT_EQ(inter.children.size(), 1u);
  EXPECT_EQ(inter.children[0].name, "c");
  Field x32 = f("x", DataType::int32()), x64 = f("x", DataType::int64());
  // The two fields themselves differ in type and the flag is false, so the whole call fails.
  EXPECT_EQ(field_intersection(x32, x64, false).error().message(),
            "Attempt to intersect different fields: (x, Int32) and (x, Int64)");
  x64.id = 5;
  // x32 has no id (-1), so the result takes the 5 from the other side. With the flag true, the
  // differing types are let through.
  EXPECT_EQ(field_intersection(x32, x64, true).value().id, 5);

  Field m = f("s", st({af("a", DataType::int32())}));
  // Merges into its first argument. The children already there keep their places and new ones go
  // to the end, giving a, b although the second field lists b first.
  ASSERT_TRUE(field_merge(m, f("s", st({af("b", DataType::int32()), af("a", DataType::int32())}))));
  EXPECT_EQ(m.children.size(), 2u);
  EXPECT_EQ(m.children[1].name, "b");
  Field bad = f("s", st({af("a", DataType::utf8())}));
  auto merr = field_merge(bad, f("s", st({af("a", DataType::int32())})));
  ASSERT_FALSE(merr);
  // The message is about the child a, where the types clash, and not about the struct s that was
  // passed in. Its id is -1 because field_new_arrow does not number fields.
  EXPECT_TRUE(
      merr.error().message().starts_with("Attempt to merge incompatible fields: Field(id=-1, name=a, type=string)"));
  Field fsl = f("v", DataType::fixed_size_list_of(DataType::int32(), 4));
  // Fixed-size lists are matched here by length: int32 and float32 items merge when both lists
  // have length 4, while length 3 against 4 is refused.
  EXPECT_TRUE(field_merge(fsl, f("v", DataType::fixed_size_list_of(DataType::float32(), 4))));
  EXPECT_FALSE(field_merge(fsl, f("v", DataType::fixed_size_list_of(DataType::float32(), 3))));

  Field ref = f("s", st({af("a", DataType::int32()), af("b", DataType::int32()), af("c", DataType::int32())}));
  Field left = f("s", st({af("a", DataType::int32()), af("c", DataType::int32())}));
  Field right = f("s", st({af("b", DataType::int32()), af("c", DataType::int32())}));
  // b comes from the right field alone and still lands between a and c, because the order is that
  // of ref and not left before right.
  Field ordered = field_merge_in_reference_order(left, right, ref);
  ASSERT_EQ(ordered.children.size(), 3u);
  EXPECT_EQ(ordered.children[1].name, "b");
  Field left2 = f("s", st({af("c", DataType::int32()), af("a", DataType::int32())}));
  Field bare = f("s", st({}));
  EXPECT_EQ(field_merge_in_reference_order(left2, bare, ref).children.size(), 1u);

  EXPECT_EQ(field_project_by_field(x32, f("x", DataType::int64()), TypeMismatchPolicy::KeepOwn).error().message(),
            "Attempt to project field by different types: Int32 and Int64");
  // KeepOwn returns the field with its own type when the other asks for utf8. It does not cover
  // every mismatch: int64 against int32 is refused under the same policy just above.
  EXPECT_EQ(
      field_project_by_field(x32, f("x", DataType::utf8()), TypeMismatchPolicy::KeepOwn).value().logical_type.text,
      "int32");
  EXPECT_FALSE(field_project_by_field(x32, f("x", DataType::utf8()), TypeMismatchPolicy::Fail));
  auto l1 = f("l", DataType::list(af("item", DataType::int32())));
  auto l2 = f("l", DataType::list(af("element", DataType::int32())));
  // A list's item is matched by name too, and KeepOwn relaxes types, not names.
  EXPECT_EQ(field_project_by_field(l1, l2, TypeMismatchPolicy::KeepOwn).error().message(),
            "Attempt to project field by different names: item and element");
  auto proj = field_project_by_field(s1, f("s", st({af("c", DataType::int32()), af("a", DataType::int32())})),
                                     TypeMismatchPolicy::Fail)
                  .value();
  // The children follow the order of the field projected by, c before a, not that of s1.
  EXPECT_EQ(proj.children[0].name, "c");
}

TEST(ProjectionTest, UnionsAndSystemColumns) {
  auto st = DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32())});
  Schema s = make({af("s", st), af("_rowid", DataType::uint64()), af("t", DataType::int32())});
  auto base = std::make_shared<SchemaProjectionBase>(s);
  auto to = [](const Projection& p) { return shape(projection_to_schema(p)); };
  EXPECT_EQ(to(projection_union_column(projection_empty(base), "s", MissingFieldPolicy::Fail).value()), V{"s{x,y,}"});
  EXPECT_EQ(to(projection_union_column(projection_empty(base), "s.x", MissingFieldPolicy::Fail).value()), V{"s{x,}"});
  // Naming both the struct and one of its children yields that child alone, although "s" by itself
  // brings in x and y.
  auto both = projection_union_columns(projection_empty(base), {"s", "s.x"}, MissingFieldPolicy::Fail).value();
  EXPECT_EQ(to(both), V{"s{x,}"});
  // The schema has a column of its own called _rowid, yet the name is taken as the system column:
  // it sets the flag and adds no field id.
  auto rowid = projection_union_column(projection_empty(base), "_rowid", MissingFieldPolicy::Fail).value();
  EXPECT_TRUE(rowid.with_row_id);
  EXPECT_TRUE(rowid.field_ids.empty());
  auto missing = projection_union_column(projection_empty(base), "zz", MissingFieldPolicy::Fail);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidInput);
  // The projection's error wraps the lookup's: the text about the column sits in the boxed source,
  // so that is where it is checked.
  EXPECT_EQ(missing.error().boxed()->display(), "Column zz does not exist");
  EXPECT_TRUE(
      projection_union_column(projection_empty(base), "zz", MissingFieldPolicy::Skip).value().field_ids.empty());

  auto sbase = std::make_shared<SchemaProjectionBase>(make({af("t", DataType::int32())}));
  col::Schema with_rowid({af("_rowid", DataType::uint64())});
  // The base has no field _rowid, and under Fail the system column gets no exception. Under Skip,
  // the next check, the same schema is accepted and sets with_row_id.
  EXPECT_EQ(
      projection_union_arrow_schema(projection_empty(sbase), with_rowid, MissingFieldPolicy::Fail).error().message(),
      "Field _rowid not found");
  EXPECT_TRUE(
      projection_union_arrow_schema(projection_empty(sbase), with_rowid, MissingFieldPolicy::Skip).value().with_row_id);
  auto all = projection_union_matching_fields(projection_empty(base), [](const Field&) { return true; });
  auto none = projection_retain_fields(std::move(all), [](const Field&) { return false; });
  // With no field retained, the struct s vanishes along with its children and leaves no empty
  // shell.
  EXPECT_TRUE(projection_to_schema(none).fields.empty());
  EXPECT_EQ(pv::debug_string(projection_empty(sbase)),
            "Projection { schema: Schema { fields: [], metadata: {} }, with_row_id: false, with_row_addr: false }");
}

// Unions, subtractions and filters of a projection over a struct whose
// last child was added after the top-level fields, so that the ids do not
// rise in the order of the fields: each gives the same set of ids, and the
// same schema, whatever order the ids come in.
TEST(ProjectionTest, NestedFieldsWithIdsOutOfFieldOrder) {
  auto st = DataType::struct_({af("x", DataType::int32()), af("y", DataType::int32())});
  Schema s = make({af("a", DataType::int32()), af("s", st), af("t", DataType::int32())});
  ASSERT_EQ(s.fields[1].children[1].name, "y");
  // make numbered a = 0, s = 1, x = 2, y = 3, t = 4. Now y is 7 and t is 3, so in field order the
  // ids read 0, 1, 2, 7, 3. This has to happen before the base is built from s.
  s.fields[1].children[1].id = 7;
  s.fields[2].id = 3;
  auto base = std::make_shared<SchemaProjectionBase>(s);
  const auto empty = [&] { return projection_empty(base); };
  const auto column = [](Projection p, std::string_view name) {
    return projection_union_column(std::move(p), name, MissingFieldPolicy::Fail).value();
  };
  // The schema s{y}. Selecting "s.y" also selects the parent, so subtracting this schema takes
  // away ids 1 and 7 together.
  const auto with_y = projection_to_schema(column(empty(), "s.y"));
  // A function and not a value, so that each case begins with its own full projection and can move
  // it onwards.
  const auto every = [&] { return projection_union_schema(empty(), s); };
  struct Case {
    const char* name;
    std::function<Projection()> make;
    // In rising order, since the list is compared with field_ids element by element.
    std::vector<int32_t> ids;
    V shape;
  };
  // Taking ids 1 and 7 from the full set leaves 0, 2 and 3, without the struct's own id. The shape
  // still shows s{x,}: a child that is left brings its parent back when the schema is built.
  const Case cases[] = {
      {"a child, then an earlier field",
       [&] { return column(column(empty(), "s.y"), "a"); },
       {0, 1, 7},
       {"a", "s{y,}"}},
      {"a child's schema, then an earlier field",
       [&] { return column(projection_union_schema(empty(), with_y), "a"); },
       {0, 1, 7},
       {"a", "s{y,}"}},
      {"every field less a child's schema",
       [&] { return projection_subtract_schema(every(), with_y); },
       {0, 2, 3},
       {"a", "s{x,}", "t"}},
      {"every field but the late child",
       [&] { return projection_retain_fields(every(), [](const Field& f) { return f.id != 7; }); },
       {0, 1, 2, 3},
       {"a", "s{x,}", "t"}},
      {"fields matched by name",
       [&] {
         // The filter accepts y and t but not s, so the set is 3 and 7. The schema nevertheless
         // has s around y.
         return projection_union_matching_fields(empty(),
                                                 [](const Field& f) { return f.name == "y" || f.name == "t"; });
       },
       {3, 7},
       {"s{y,}", "t"}},
      {"a field subtracted and named again",
       [&] {
         // Without t the set is 0, 1, 2, 7. Adding t and then "s.x", which is already present,
         // must give the full set again and not narrow s to x.
         auto less = projection_subtract_schema(every(), projection_to_schema(column(empty(), "t")));
         return column(column(std::move(less), "t"), "s.x");
       },
       {0, 1, 2, 3, 7},
       {"a", "s{x,y,}", "t"}},
  };
  for (const auto& c : cases) {
    const Projection p = c.make();
    EXPECT_EQ(std::vector<int32_t>(p.field_ids.begin(), p.field_ids.end()), c.ids) << c.name;
    // These are all the ids in the schema. Membership is checked apart from iteration, so that the
    // two views of the set cannot disagree unnoticed.
    for (int32_t id : {0, 1, 2, 3, 7})
      EXPECT_EQ(p.field_ids.contains(id), std::count(c.ids.begin(), c.ids.end(), id) == 1) << c.name << " " << id;
    EXPECT_EQ(shape(projection_to_schema(p)), c.shape) << c.name;
  }
}

// Projections by arrow schemas made one after another each follow their
// own schema: one that differs from the last only by a type, or equal to
// it in new field objects, or after a failed one.
TEST(ProjectionTest, ArrowSchemasInTurn) {
  Schema s = make({af("a", DataType::int32()), af("b", DataType::utf8()), af("c", DataType::float32())});
  auto base = std::make_shared<SchemaProjectionBase>(s);
  auto all = projection_union_schema(projection_empty(base), s);
  // Switched on so that a case can show the flag being taken away; a schema naming _rowid must
  // clear it, the others must leave it.
  all.with_row_id = true;
  struct Case {
    col::Schema by;
    std::optional<V> left;  // none: the projection fails
    bool row_id_left;
  };
  // The first and third cases ask for the same thing in separate field objects, with a failing one
  // between them: the third must succeed like the first and not repeat the failure. _rowid is not
  // a field of s and gets through because the loop passes Skip.
  const Case cases[] = {
      {col::Schema({af("a", DataType::int32())}), V{"b", "c"}, true},
      {col::Schema({af("a", DataType::int64())}), std::nullopt, true},
      {col::Schema({af("a", DataType::int32())}), V{"b", "c"}, true},
      {col::Schema({af("a", DataType::int32()), af("_rowid", DataType::uint64())}), V{"b", "c"}, false},
      {col::Schema({af("b", DataType::utf8()), af("_rowid", DataType::uint64())}), V{"a", "c"}, false},
      {col::Schema({af("b", DataType::large_utf8())}), std::nullopt, true},
      {col::Schema({af("c", DataType::float32()), af("a", DataType::int32())}), V{"b"}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Each case starts from the full projection, so subtractions must not change all: the fifth
    // case removes b, and the last one still expects b to be left.
    auto r = projection_subtract_arrow_schema(all, c.by, MissingFieldPolicy::Skip);
    ASSERT_EQ(r.has_value(), c.left.has_value()) << i;
    if (!r.has_value()) {
      EXPECT_NE(r.error().message().find("different types"), std::string::npos) << i << ": " << r.error().message();
      // A failed case has no projection to compare, and its row_id_left is not read.
      continue;
    }
    EXPECT_EQ(shape(projection_to_schema(r.value())), *c.left) << i;
    EXPECT_EQ(r.value().with_row_id, c.row_id_left) << i;
  }
}

}  // namespace
}  // namespace vexil_core::datatypes
