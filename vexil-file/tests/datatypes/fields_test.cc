/*
 * Checks the conversion between field trees held in memory and the flat lists of field records
 * that a file stores, in both directions. Going out, a tree is flattened in pre-order and each
 * record names its parent by id; coming back, those ids rebuild the nesting, so a parent must be
 * listed before its children. Small helpers build trees and bare records by hand, and the tests
 * compare names, parent ids, encoded bytes and error texts. Refusals are covered from both sides:
 * a tree that could not be read back gives InvalidInput, a list that cannot be placed gives
 * CorruptFile.
 */
#include "vexil_file/datatypes/fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexil_file::datatypes {
namespace {

namespace vd = vexil_core::datatypes;
using vexil_core::ErrorKind;

// Ids and parent ids are stored exactly as given, with no check that they agree, so each test must
// number its tree consistently.
vd::Field leaf(std::string name, int32_t id, int32_t parent, std::string type = "int32") {
  vd::Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = vd::LogicalType(std::move(type));
  return f;
}

// The children's parent ids are not rewritten here: a child must already carry this node's id, as
// in node("a", 0, -1, {leaf("b", 1, 0)}).
vd::Field node(std::string name, int32_t id, int32_t parent, std::vector<vd::Field> children) {
  vd::Field f = leaf(std::move(name), id, parent, "struct");
  f.children = std::move(children);
  return f;
}

std::vector<std::string> names(const std::vector<PbField>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.name);
  return out;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(FieldRecord, MinimalTopLevelFieldIsTwentyBytes) {
  vd::Field f;
  f.id = 0;
  f.parent_id = -1;
  f.nullable = false;
  // Members equal to their protobuf default, such as id 0 and the empty name, are left out. Parent
  // id -1 is no default, and a negative varint is sign-extended to ten bytes, so with its key it
  // takes 11 bytes. The second member takes a key, a length and seven bytes of text, 9 more, which
  // gives 20.
  auto bytes = field_to_pb(f).encode();
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(hex(bytes),
            "20ffffffffffffffffff01"
            "5a07"
            "64656661756c74");
}

TEST(FieldRecord, WritesEveryMember) {
  vd::Field f = leaf("v", 7, 3, "fixed_size_list:float:4");
  f.nullable = true;
  f.encoding = vd::Encoding::Dictionary;
  f.metadata = {{std::string(kExtensionNameKey), "x"}, {"k", "é"}};
  // Offset and length are both zero, so the nested message encodes to no bytes; its presence rests
  // on the key and the zero length alone.
  f.dictionary = vd::Dictionary{0, 0, std::nullopt};
  f.storage_class = vd::StorageClass::Blob;
  PbField p = field_to_pb(f);
  EXPECT_EQ(p.name, "v");
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.parent_id, 3);
  EXPECT_EQ(p.logical_type, "fixed_size_list:float:4");
  EXPECT_TRUE(p.nullable);
  EXPECT_EQ(p.encoding, ::pb::vexil::file::Encoding::DICTIONARY);
  EXPECT_EQ(p.extension_name, "x");
  EXPECT_EQ(p.metadata.at(std::string(kExtensionNameKey)), "x");
  EXPECT_EQ(p.metadata.at("k"), "\xc3\xa9");
  EXPECT_EQ(p.storage_class, "blob");
  ASSERT_TRUE(p.dictionary.has_value());
  // An empty dictionary record is still written: key 0x42, length 0.
  auto bytes = hex(p.encode());
  EXPECT_NE(bytes.find("4200"), std::string::npos) << bytes;
}

TEST(FieldList, PreOrderAndBack) {
  vd::Schema s;
  // The tree is a(b c(d)) e, with ids numbered in pre-order, so a record's index in the list
  // equals its id.
  s.fields = {node("a", 0, -1, {leaf("b", 1, 0), node("c", 2, 0, {leaf("d", 3, 2)})}), leaf("e", 4, -1)};
  s.metadata = {{"m", "ü"}};
  auto list = pb_fields_from_schema(s).value();
  EXPECT_EQ(names(list.fields), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  std::vector<int32_t> parents;
  for (const auto& f : list.fields) parents.push_back(f.parent_id);
  EXPECT_EQ(parents, (std::vector<int32_t>{-1, 0, 0, 2, -1}));
  EXPECT_EQ(list.metadata.at("m"), "\xc3\xbc");
  // Converting one field gives its subtree, so e is missing. Converting the field list gives the
  // same records as the whole schema, without the schema metadata.
  EXPECT_EQ(names(pb_fields_from_field(s.fields[0]).value()), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(names(pb_fields_from_field_list(s.fields).value()), names(list.fields));

  // Through the stored bytes and back to the same tree.
  auto message = schema_message_from_field_list(list);
  auto decoded = ::pb::vexil::file::Schema::decode(std::span<const uint8_t>(message.encode())).value();
  auto back = schema_from_pb_fields_with_metadata(field_list_from_schema_message(decoded)).value();
  EXPECT_EQ(vd::schema::schema_display(back), vd::schema::schema_display(s));
  EXPECT_TRUE(vd::schema::schema_fields_compare(
      back.fields, s.fields, vd::SchemaMatchOptions{.match_metadata = true, .match_field_ids = true}));
  EXPECT_EQ(back.metadata, s.metadata);

  // The child of field 0 has parent id 0, which is not written at all.
  EXPECT_EQ(hex(list.fields[1].encode()),
            "120162"
            "1801"
            "2a05696e743332"
            "3001"
            "5a0764656661756c74");

  // The list of fields alone gives a schema with empty metadata.
  EXPECT_TRUE(schema_from_pb_fields(list.fields).value().metadata.empty());
}

TEST(FieldList, EmptyListAndEmptySchema) {
  EXPECT_TRUE(pb_fields_from_schema(vd::Schema{}).value().fields.empty());
  auto s = schema_from_pb_fields({}).value();
  EXPECT_TRUE(s.fields.empty());
}

// Logical type and storage class stay unset, so lists made of these records exercise placement by
// id and parent id.
PbField rec(std::string name, int32_t id, int32_t parent) {
  PbField p;
  p.name = std::move(name);
  p.id = id;
  p.parent_id = parent;
  return p;
}

TEST(FieldList, DuplicateIdsAttachToTheFirstInPreOrder) {
  // x(id 5) is listed before y(id 5) but y sits under s, so y precedes x in
  // pre-order and takes the child.
  auto s = schema_from_pb_fields({rec("s", 0, -1), rec("x", 5, -1), rec("y", 5, 0), rec("child", 9, 5)}).value();
  // x stays at the top level beside s and the child goes under y, so the result is s(y(child)) x.
  ASSERT_EQ(s.fields.size(), 2u);
  ASSERT_EQ(s.fields[0].children.size(), 1u);
  EXPECT_EQ(s.fields[0].children[0].name, "y");
  ASSERT_EQ(s.fields[0].children[0].children.size(), 1u);
  EXPECT_EQ(s.fields[0].children[0].children[0].name, "child");
  EXPECT_TRUE(s.fields[1].children.empty());

  // Two top-level fields with one id: the first wins.
  auto t = schema_from_pb_fields({rec("p", 1, -1), rec("q", 1, -1), rec("c", 2, 1)}).value();
  EXPECT_EQ(t.fields[0].children.size(), 1u);
  EXPECT_TRUE(t.fields[1].children.empty());
}

// The tree as nested names: "s(a(x) c) t(b)".
std::string shape(const std::vector<vd::Field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    if (!f.children.empty()) out += "(" + shape(f.children) + ")";
  }
  return out;
}

TEST(FieldList, ChildrenListedAfterOtherFieldsFindTheirParents) {
  // Children arrive after fields of other parents and after deeper fields,
  // and a struct has more children than one list would first make room for.
  std::vector<PbField> list = {rec("s", 0, -1), rec("t", 1, -1), rec("a", 2, 0), rec("b", 3, 1),
                               rec("c", 4, 0),  rec("x", 5, 2),  rec("u", 6, -1)};
  std::string wide;
  for (int i = 0; i < 40; ++i) {
    list.push_back(rec("w" + std::to_string(i), 10 + i, 6));
    wide += (i ? " w" : "w") + std::to_string(i);
  }
  // y goes under x (id 5), which itself sits under a, and z goes under w0 (id 10), so these late
  // records reopen branches that earlier ones had left.
  list.push_back(rec("y", 100, 5));
  list.push_back(rec("z", 101, 10));
  const auto s = schema_from_pb_fields(list).value();
  // Dropping three characters removes the leading w0 and its space, because w0 is written
  // separately with its child z.
  EXPECT_EQ(shape(s.fields), "s(a(x(y)) c) t(b) u(w0(z) " + wide.substr(3) + ")");
  // No list holds more room than its fields take: the tree weighs what a
  // copy made to size weighs.
  EXPECT_EQ(vd::schema::schema_heap_size(s), vd::schema::schema_heap_size(vd::schema::schema_try_copy(s)));
}

TEST(FieldList, UnplaceableListsAreCorrupt) {
  struct Case {
    const char* what;
    std::vector<PbField> list;
    const char* text;
  };
  std::vector<PbField> deep;
  // Field i names i - 1 as its parent, so n0 gets -1 and becomes the root, while n100 sits on
  // level 101. The first 100 records alone form a chain that ends on level 100, the last one
  // accepted.
  for (int i = 0; i < 101; ++i) deep.push_back(rec("n" + std::to_string(i), i, i - 1));
  std::vector<PbField> hundred(deep.begin(), deep.begin() + 100);
  // In the first case the parent exists but comes later in the list, which is refused just like an
  // absent one. Of the negative ids, -1 marks a top-level field; -2 is an error, not another way
  // to say the same.
  std::vector<Case> cases = {
      {"child before parent", {rec("a", 1, 0), rec("s", 0, -1)}, "names parent id 0"},
      {"missing parent", {rec("s", 0, -1), rec("a", 1, 4)}, "names parent id 4"},
      {"negative parent other than -1", {rec("s", 0, -1), rec("a", 1, -2)}, "names parent id -2"},
      {"nested 101 deep", deep, "nested deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    auto r = schema_from_pb_fields(c.list, "data/x.vexil");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile) << c.what;
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.what << ": " << r.error().display();
    EXPECT_NE(r.error().display().find("data/x.vexil"), std::string::npos) << c.what;
  }
  // One hundred levels are fine.
  auto ok = schema_from_pb_fields(hundred);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok.value().fields.size(), 1u);
}

// What a reader refuses is never stored: a tree whose fields go deeper than
// the reader's 100 levels gives no list. Depth is counted along each branch.
TEST(FieldList, TreesDeeperThanAReaderTakesGiveNoList) {
  // A chain `depth` fields deep named prefix0, prefix1, ..., with ids from
  // `first_id`; every field but the deepest also has a leaf child.
  auto chain = [](const std::string& prefix, int32_t depth, int32_t first_id) {
    // Chain fields take every second id, which leaves the ids between them for the leaf children.
    // With depth 3 and first_id 0 the chain has ids 0, 2, 4 and the leaves 1, 3.
    const int32_t last = first_id + 2 * (depth - 1);
    vd::Field f = leaf(prefix + std::to_string(depth - 1), last, last - 2);
    // Works from the deepest field outwards, since node needs finished children; f is moved into
    // the new child list before the result replaces it.
    for (int32_t d = depth - 2; d >= 0; --d) {
      const int32_t id = first_id + 2 * d;
      f = node(prefix + std::to_string(d), id, d == 0 ? -1 : id - 2, {std::move(f), leaf("x", id + 1, id)});
    }
    return f;
  };
  vd::Schema deepest;
  // Each chain holds 199 fields, 100 in the chain and 99 leaves, so a limit on the number of
  // fields instead of the depth would fail here. Ids 0 to 198 and 1000 to 1198 do not overlap,
  // which keeps parent ids unambiguous on the way back.
  deepest.fields = {chain("a", 100, 0), chain("b", 100, 1000)};
  auto list = pb_fields_from_schema(deepest);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  auto back = schema_from_pb_fields(list.value().fields);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(vd::schema::schema_fields_compare(back.value().fields, deepest.fields,
                                                vd::SchemaMatchOptions{.match_field_ids = true}));

  vd::Schema deeper;
  deeper.fields = {chain("a", 100, 0), chain("b", 101, 1000)};
  const std::string refusal = "field `b100` is nested deeper than 100 levels, which no stored schema may be";
  // InvalidInput is expected, not the CorruptFile that reading a list of the same depth gives:
  // here the caller's tree is refused, not a stored file.
  auto expect_refused = [&](const char* what, const vexil_core::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << what;
    EXPECT_NE(e.display().find(refusal), std::string::npos) << what << ": " << e.display();
  };
  auto whole = pb_fields_from_schema(deeper);
  ASSERT_FALSE(whole.has_value());
  expect_refused("schema", whole.error());
  auto fields = pb_fields_from_field_list(deeper.fields);
  ASSERT_FALSE(fields.has_value());
  expect_refused("field list", fields.error());
  auto one = pb_fields_from_field(deeper.fields[1]);
  ASSERT_FALSE(one.has_value());
  expect_refused("one field", one.error());
}

// A text that a stored schema holds as a protobuf string must be UTF-8, or
// the list could not be decoded again; metadata values are bytes and may
// hold anything.
TEST(FieldList, TextsThatAReaderRefusesGiveNoList) {
  // Byte 0xff occurs in no UTF-8 text. The expected messages show it as EF BF BD, the replacement
  // character, so the error text itself stays valid UTF-8.
  const std::string bad = "b\xff";
  struct Case {
    const char* what;
    std::function<void(vd::Schema&)> edit;
    std::string refusal;  // empty: the list is made and reads back
  };
  // The extension name case edits a metadata value, which may otherwise hold any bytes; it is
  // refused because this entry is also written to a string member of the record.
  const std::vector<Case> cases = {
      {"a child's name", [&](vd::Schema& s) { s.fields[0].children[0].name = bad; },
       "field `b\xEF\xBF\xBD`: its name is not valid UTF-8"},
      {"a field metadata key", [&](vd::Schema& s) { s.fields[0].metadata[bad] = "v"; },
       "field `s`: its metadata key `b\xEF\xBF\xBD` is not valid UTF-8"},
      {"an extension name", [&](vd::Schema& s) { s.fields[1].metadata["ARROW:extension:name"] = bad; },
       "field `t`: its extension name is not valid UTF-8"},
      {"a logical type", [&](vd::Schema& s) { s.fields[1].logical_type = vd::LogicalType("timestamp:us:" + bad); },
       "field `t`: its logical type is not valid UTF-8"},
      {"a schema metadata key", [&](vd::Schema& s) { s.metadata[bad] = "v"; },
       "the schema metadata key `b\xEF\xBF\xBD` is not valid UTF-8"},
      {"metadata values",
       [&](vd::Schema& s) {
         s.metadata["k"] = bad;
         s.fields[0].metadata["k"] = bad;
       },
       ""},
  };
  for (const auto& c : cases) {
    vd::Schema s;
    s.fields = {node("s", 0, -1, {leaf("a", 1, 0)}), leaf("t", 2, -1)};
    c.edit(s);
    auto list = pb_fields_from_schema(s);
    if (c.refusal.empty()) {
      ASSERT_TRUE(list.has_value()) << c.what << ": " << list.error().display();
      auto back = schema_from_pb_fields_with_metadata(std::move(list).value());
      EXPECT_TRUE(back.has_value()) << c.what << ": " << back.error().display();
      continue;
    }
    ASSERT_FALSE(list.has_value()) << c.what;
    EXPECT_EQ(list.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_NE(list.error().display().find(c.refusal + ", which no stored schema may hold"), std::string::npos)
        << c.what << ": " << list.error().display();
    // Schema metadata is not part of a field list, so converting the fields alone has nothing to
    // refuse in that case. The std::string makes this a comparison of texts, not of pointers.
    if (c.what != std::string("a schema metadata key")) {
      EXPECT_FALSE(pb_fields_from_field_list(s.fields).has_value()) << c.what;
    }
  }
}

TEST(FieldRecord, ReadingRules) {
  struct Case {
    const char* what;
    PbField record;
    std::function<void(const vd::Field&)> check;
  };
  auto with = [](auto&& set) {
    PbField p = rec("f", 1, -1);
    set(p);
    return p;
  };
  std::vector<Case> cases = {
      {"encoding 7 is none", with([](PbField& p) { p.encoding = static_cast<::pb::vexil::file::Encoding>(7); }),
       [](const vd::Field& f) {
         // An encoding number that is not recognised is dropped, not kept: writing the field again
         // gives NO_ENCODING instead of 7.
         EXPECT_FALSE(f.encoding.has_value());
         EXPECT_EQ(field_to_pb(f).encoding, ::pb::vexil::file::Encoding::NO_ENCODING);
       }},
      {"encoding -1 is none", with([](PbField& p) { p.encoding = static_cast<::pb::vexil::file::Encoding>(-1); }),
       [](const vd::Field& f) { EXPECT_FALSE(f.encoding.has_value()); }},
      {"encoding 4 is RLE", with([](PbField& p) { p.encoding = ::pb::vexil::file::Encoding::RLE; }),
       [](const vd::Field& f) { EXPECT_EQ(f.encoding, vd::Encoding::RLE); }},
      {"extension name wins over the metadata entry", with([](PbField& p) {
         p.extension_name = "y";
         p.metadata[std::string(kExtensionNameKey)] = "x";
       }),
       [](const vd::Field& f) { EXPECT_EQ(f.metadata.at(std::string(kExtensionNameKey)), "y"); }},
      {"invalid UTF-8 is replaced", with([](PbField& p) { p.metadata["k"] = "f\xff"; }),
       [](const vd::Field& f) { EXPECT_EQ(f.metadata.at("k"), "f\xef\xbf\xbd"); }},
      {"absent storage class is default", with([](PbField&) {}),
       [](const vd::Field& f) { EXPECT_EQ(f.storage_class, vd::StorageClass::Default); }},
      {"blob", with([](PbField& p) { p.storage_class = "blob"; }),
       [](const vd::Field& f) { EXPECT_EQ(f.storage_class, vd::StorageClass::Blob); }},
      {"empty dictionary is present", with([](PbField& p) { p.dictionary = ::pb::vexil::file::Dictionary{}; }),
       [](const vd::Field& f) {
         // A failed assertion leaves just this lambda, which is enough to keep the lines below
         // from reading an absent dictionary.
         ASSERT_TRUE(f.dictionary.has_value());
         EXPECT_EQ(f.dictionary->offset, 0u);
         EXPECT_EQ(f.dictionary->length, 0u);
         EXPECT_FALSE(f.dictionary->values.has_value());
       }},
  };
  for (const auto& c : cases) {
    auto r = field_from_pb(c.record);
    ASSERT_TRUE(r.has_value()) << c.what;
    SCOPED_TRACE(c.what);
    c.check(r.value());
    EXPECT_TRUE(r.value().children.empty());
  }
}

TEST(FieldRecord, UnknownStorageClassIsASchemaError) {
  PbField p = rec("f", 1, -1);
  // Matching is case sensitive: "blob" is accepted in the reading rules above, while "Blob" is an
  // error and does not fall back to the default class.
  p.storage_class = "Blob";
  auto r = field_from_pb(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(r.error().message(), "Unknown storage class: Blob");
  // The list conversion passes the first refusal on.
  auto s = schema_from_pb_fields({rec("ok", 0, -1), p});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Unknown storage class: Blob");
}

}  // namespace
}  // namespace vexil_file::datatypes
