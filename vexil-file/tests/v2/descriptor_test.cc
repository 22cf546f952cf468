// The file descriptor of global buffer 0, read straight from its bytes: the
// row count and the engine's schema must be what decoding the whole message
// and converting its field list gives, and every refusal must be the one
// that road makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/file2.pv.h"
#include "pv/base/debug.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_file/v2/reader.h"

namespace vexil_file::v2::testing {
namespace {

namespace vd = vexil_core::datatypes;
namespace pbf = ::pb::vexil::file;
using datatypes::PbField;
using vexil_core::ErrorKind;

PbField rec(std::string name, int32_t id, int32_t parent, std::string type = "int32") {
  PbField p;
  p.name = std::move(name);
  p.id = id;
  p.parent_id = parent;
  p.logical_type = std::move(type);
  p.nullable = true;
  return p;
}

// Protobuf wire pieces, for descriptors the writer never makes but a
// decoder must take: fields repeated, split or unknown.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char(uint8_t(v | 0x80));
    v >>= 7;
  }
  out += char(uint8_t(v));
}
std::string delimited(uint32_t field, const std::string& body) {
  std::string out;
  varint(out, uint64_t(field) << 3 | 2);
  varint(out, body.size());
  return out + body;
}
std::string number(uint32_t field, uint64_t v) {
  std::string out;
  varint(out, uint64_t(field) << 3);
  varint(out, v);
  return out;
}
std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string field_entry(const PbField& f) { return delimited(1, bytes_of(f.encode())); }
std::string metadata_entry(const std::string& k, const std::string& v) {
  return delimited(5, delimited(1, k) + delimited(2, v));
}

pv::Bytes as_bytes(const std::string& s) { return pv::Bytes::from_vector(std::vector<uint8_t>(s.begin(), s.end())); }

// What decoding the whole message and converting its list gives.
vexil_core::Result<std::pair<uint64_t, vd::Schema>> whole_message_read(const std::string& bytes,
                                                                       std::string_view path) {
  auto d = ::pb::vexil::file::v2::FileDescriptor::decode(std::string_view(bytes));
  if (!d) return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(std::move(d).error())));
  if (!d.value().schema) return pv::Err(vexil_core::error::corrupt_file_from_str(std::string(path), "no schema"));
  auto s = PV_TRY(datatypes::schema_from_pb_fields_with_metadata(
      datatypes::field_list_from_schema_message(std::move(*d.value().schema)), path));
  return std::make_pair(d.value().length, std::move(s));
}

TEST(FileDescriptorRead, GivesWhatTheWholeMessageGives) {
  // A struct s(0) with children x(1) and a list l(2) whose item (3) is a
  // struct with one child (4); a top-level field with metadata, a long
  // name, an extension name and a dictionary; two fields sharing id 7.
  PbField meta = rec(std::string(40, 'n'), 5, -1, "string");
  meta.metadata = {{"k", "v"}, {"bad", "x\xff"}};
  meta.extension_name = "ext";
  meta.dictionary = pbf::Dictionary{10, 20};
  meta.encoding = pbf::Encoding::DICTIONARY;
  meta.storage_class = "blob";
  const std::string nested = field_entry(rec("s", 0, -1, "struct")) + field_entry(rec("x", 1, 0)) +
                             field_entry(rec("l", 2, 0, "list.struct")) + field_entry(rec("item", 3, 2, "struct")) +
                             field_entry(rec("deep", 4, 3));
  const std::string dup =
      field_entry(rec("p", 7, -1, "struct")) + field_entry(rec("q", 7, 7, "struct")) + field_entry(rec("under", 8, 7));
  std::string wide = field_entry(rec("w", 20, -1, "struct"));
  for (int i = 0; i < 37; ++i) wide += field_entry(rec("c" + std::to_string(i), 21 + i, 20));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a struct of 37 children beside top-level fields",
       delimited(1, field_entry(rec("t0", 0, -1)) + wide + field_entry(rec("t1", 1, -1)))},
      {"schema then length", delimited(1, nested + field_entry(meta) + metadata_entry("m", "1")) + number(2, 9)},
      {"length first", number(2, 3) + delimited(1, nested)},
      {"length given twice: the last counts", number(2, 3) + delimited(1, nested) + number(2, 11)},
      {"no length", delimited(1, nested)},
      {"an empty schema", delimited(1, "")},
      {"the schema split in two messages, which merge", delimited(1, nested + metadata_entry("m", "1")) + number(2, 4) +
                                                            delimited(1, field_entry(meta) + metadata_entry("m", "2"))},
      {"metadata between fields", delimited(1, field_entry(rec("a", 0, -1)) + metadata_entry("a", "b") +
                                                   metadata_entry("c", "") + field_entry(rec("b", 1, -1)))},
      {"unknown fields at both levels",
       number(7, 1) + delimited(1, number(3, 5) + nested + delimited(9, "zz")) + delimited(15, "x") + number(2, 2)},
      {"an id shared by two fields", delimited(1, dup)},
      {"a field with an empty name and type", delimited(1, field_entry(rec("", 0, -1, "")))},
      {"a record naming its field twice, long then short: the last counts",
       delimited(1, delimited(1, delimited(2, std::string(24, 'x')) + bytes_of(rec("v", 0, -1).encode())))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = whole_message_read(c.bytes, "data/f.vexil");
    ASSERT_TRUE(want.has_value()) << want.error().display();
    auto got = reader::decode_file_descriptor(as_bytes(c.bytes), "data/f.vexil");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().first, want.value().first);
    const vd::Schema& g = got.value().second;
    const vd::Schema& w = want.value().second;
    EXPECT_EQ(pv::debug_string(g.fields), pv::debug_string(w.fields));
    EXPECT_EQ(g.metadata, w.metadata);
    // The tree holds no more room than a copy made to size.
    EXPECT_EQ(vd::schema::schema_heap_size(g), vd::schema::schema_heap_size(vd::schema::schema_try_copy(g)));
  }
}

TEST(FileDescriptorRead, RefusalsAreTheWholeMessageOnes) {
  const std::string ok_fields = field_entry(rec("a", 0, -1, "struct")) + field_entry(rec("b", 1, 0));
  PbField bad_class = rec("c", 2, -1);
  bad_class.storage_class = "Blob";
  const std::string truncated = delimited(1, ok_fields).substr(0, 9);
  struct Case {
    const char* what;
    std::string bytes;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no schema", number(2, 5), ErrorKind::CorruptFile, "the file descriptor holds no schema"},
      // A message that does not decode: an IO error carrying the decode error.
      {"cut short", truncated, ErrorKind::IO, "failed to decode Protobuf message: "},
      {"a schema field of the wrong wire type", number(1, 5), ErrorKind::IO, "failed to decode Protobuf message: "},
      {"a field record of the wrong wire type", delimited(1, number(1, 5)), ErrorKind::IO,
       "failed to decode Protobuf message: "},
      {"a schema metadata entry of the wrong wire type", delimited(1, ok_fields + number(5, 0)), ErrorKind::IO,
       "Schema.metadata: FileDescriptor.schema: invalid wire type: Varint (expected LengthDelimited)"},
      {"a name that is not UTF-8", delimited(1, field_entry(rec("\xff", 0, -1))), ErrorKind::IO,
       "invalid string value"},
      {"a parent no earlier field has", delimited(1, field_entry(rec("b", 1, 4))), ErrorKind::CorruptFile,
       "names parent id 4"},
      {"an unknown storage class", delimited(1, ok_fields + field_entry(bad_class)), ErrorKind::Schema,
       "Unknown storage class: Blob"},
      // The field list makes no tree, and the bytes after it do not decode:
      // the bytes are the fault named, as when the whole message is read
      // before its list is converted.
      {"a misplaced field, then bytes cut short",
       delimited(1, field_entry(rec("b", 1, 4))) + delimited(1, ok_fields).substr(0, 5), ErrorKind::IO,
       "failed to decode Protobuf message: "},
      {"an unknown storage class, then a bad key", delimited(1, field_entry(bad_class)) + std::string("\x00", 1),
       ErrorKind::IO, "invalid tag value: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = reader::decode_file_descriptor(as_bytes(c.bytes), "data/f.vexil");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
    EXPECT_NE(got.error().display().find(c.text), std::string::npos) << got.error().display();
    if (c.kind == ErrorKind::CorruptFile) {
      EXPECT_NE(got.error().display().find("data/f.vexil"), std::string::npos) << got.error().display();
    }
    // Against the whole-message road, the text is the same word for word.
    auto want = whole_message_read(c.bytes, "data/f.vexil");
    ASSERT_FALSE(want.has_value());
    if (c.text != "the file descriptor holds no schema") {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

}  // namespace
}  // namespace vexil_file::v2::testing
