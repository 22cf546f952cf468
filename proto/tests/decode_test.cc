// Decoding: merge rules, unknown fields, the nesting budget and the exact
// error texts with their message.field paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex.h"
#include "proto/encodings.pv.h"
#include "proto/file.pv.h"
#include "proto/file2.pv.h"
#include "proto/index.pv.h"
#include "proto/rowids.pv.h"
#include "proto/table.pv.h"
#include "proto/transaction.pv.h"
#include "pv/protogen/any.h"

namespace {

using proto_test::hex;
namespace tb = pb::vexil::table;
namespace fl = pb::vexil::file;
namespace f2 = pb::vexil::file::v2;
namespace enc = pb::vexil::encodings;
namespace ix = pb::vexil::index::pb;

// The display text of a failed decode, or "ok".
template <class M>
std::string decode_text(const std::vector<uint8_t>& b) {
  auto r = M::decode(b);
  return r.has_value() ? "ok" : r.error().display();
}

struct ErrorCase {
  const char* name;
  std::function<std::string(const std::vector<uint8_t>&)> decode;
  const char* bytes;
  const char* text;  // after "failed to decode Protobuf message: "
};

TEST(ProtoDecodeErrors, TextsAndPaths) {
  const auto manifest = decode_text<tb::Manifest>;
  const std::vector<ErrorCase> cases = {
      {"non-UTF-8 data file path", manifest, "12 05 12 03 0a 01 ff",
       "DataFile.path: DataFragment.files: Manifest.fragments: invalid string value: data is not UTF-8 encoded"},
      {"field number 0", manifest, "00", "invalid tag value: 0"},
      {"wire type 6", manifest, "1e", "invalid wire type value: 6"},
      {"key above 32 bits", manifest, "80 80 80 80 20", "invalid key value: 8589934592"},
      {"length past the input", manifest, "0a 05 00", "Manifest.fields: buffer underflow"},
      {"truncated varint", manifest, "18 80", "Manifest.version: invalid varint"},
      {"scalar with a length", manifest, "1a 00",
       "Manifest.version: invalid wire type: LengthDelimited (expected Varint)"},
      {"message as varint", manifest, "3a 01 08", "Timestamp.seconds: Manifest.timestamp: invalid varint"},
      {"message with a varint key", manifest, "38 00",
       "Manifest.timestamp: invalid wire type: Varint (expected LengthDelimited)"},
      {"lone end group", manifest, "9c 06", "unexpected end group tag"},
      {"end group of another field", manifest, "9b 06 a4 06", "unexpected end group tag"},
      {"field kind is r#type", manifest, "0a 02 0a 00",
       "Field.r#type: Manifest.fields: invalid wire type: LengthDelimited (expected Varint)"},
      {"dictionary offset", manifest, "0a 04 42 02 0a 00",
       "Dictionary.offset: Field.dictionary: Manifest.fields: invalid wire type: LengthDelimited (expected Varint)"},
      {"nested field past its length", manifest, "3a 01 08 96 01", "Manifest.timestamp: delimited length exceeded"},
      {"map entry key not UTF-8", manifest, "0a 05 52 03 0a 01 ff",
       "Field.metadata: Manifest.fields: invalid string value: data is not UTF-8 encoded"},
      {"map entry past its length", manifest, "82 01 01 0a 01 61", "Manifest.config: delimited length exceeded"},
      // A map entry under another wire type: the bytes after the key are a
      // varint or a fixed value, never the length of an entry (the
      // manifest's own two maps read it as one: see MapsKeepTheLaterEntry).
      {"transaction map entry as varint", decode_text<tb::Transaction>, "f2 06 02 08 00",
       "UpdateConfig.upsert_values: Transaction.operation: invalid wire type: Varint (expected LengthDelimited)"},
      {"field metadata entry as varint", manifest, "0a 02 50 00",
       "Field.metadata: Manifest.fields: invalid wire type: Varint (expected LengthDelimited)"},
      {"map entry as fixed 32", decode_text<fl::Schema>, "2d 00 00 00 00",
       "Schema.metadata: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"field map entry as 32-bit value", manifest, "0a 05 55 00 00 00 00",
       "Field.metadata: Manifest.fields: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"oneof member", manifest, "12 05 32 03 0a 01 ff",
       "ExternalFile.path: DataFragment.row_id_sequence: Manifest.fragments: invalid string value: data is not UTF-8 "
       "encoded"},
      {"packed run past its length", decode_text<fl::Metadata>, "12 01 96 01",
       "Metadata.batch_offsets: delimited length exceeded"},
      {"packed run past the input", decode_text<fl::Metadata>, "12 05 01", "Metadata.batch_offsets: buffer underflow"},
      {"repeated int with 64-bit wire", decode_text<fl::Metadata>, "11 00 00 00 00 00 00 00 00",
       "Metadata.batch_offsets: invalid wire type: SixtyFourBit (expected Varint)"},
      {"statistics schema", decode_text<fl::Metadata>, "2a 04 0a 02 30 80",
       "Field.nullable: StatisticsMetadata.schema: Metadata.statistics: invalid varint"},
      {"operation", decode_text<tb::Transaction>, "a2 06 04 0a 02 08 ff",
       "DataFragment.id: Append.fragments: Transaction.operation: invalid varint"},
      {"blob operation", decode_text<tb::Transaction>, "c2 0c 04 0a 02 08 ff",
       "DataFragment.id: Append.fragments: Transaction.blob_operation: invalid varint"},
      {"field metadata map value", decode_text<tb::Transaction>, "f2 06 09 22 07 12 05 2a 01 0a 01 61",
       "FieldMetadataUpdate.metadata: UpdateConfig.field_metadata: Transaction.operation: delimited length exceeded"},
      {"uuid", decode_text<tb::IndexSection>, "0a 04 0a 02 08 01",
       "Uuid.uuid: IndexMetadata.uuid: IndexSection.indices: invalid wire type: Varint (expected LengthDelimited)"},
      {"any type url", decode_text<tb::IndexSection>, "0a 05 32 03 0a 01 ff",
       "Any.type_url: IndexMetadata.index_details: IndexSection.indices: invalid string value: data is not UTF-8 "
       "encoded"},
      {"buffer index in a flat member", decode_text<enc::ArrayEncoding>, "0a 04 12 02 0a 00",
       "Buffer.buffer_index: Flat.buffer: ArrayEncoding.array_encoding: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"flat bits per value", decode_text<enc::ArrayEncoding>, "0a 02 0a 00",
       "Flat.bits_per_value: ArrayEncoding.array_encoding: invalid wire type: LengthDelimited (expected Varint)"},
      {"ivf stage", decode_text<ix::Index>, "2a 06 1a 04 12 02 0d 00",
       "Ivf.centroids: VectorIndexStage.stage: VectorIndex.stages: Index.implementation: buffer underflow"},
      {"packed floats of 6 bytes", decode_text<ix::Ivf>, "0a 06 00 00 80 3f 00 00", "Ivf.centroids: buffer underflow"},
      {"packed floats of 6 bytes, more input", decode_text<ix::Ivf>, "0a 06 00 00 80 3f 00 00 10 01",
       "Ivf.centroids: delimited length exceeded"},
      {"transform kind is r#type", decode_text<ix::Transform>, "1d 00 00 00 00",
       "Transform.r#type: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"string bytes FF FE", decode_text<tb::WriterVersion>, "0a 02 ff fe",
       "WriterVersion.library: invalid string value: data is not UTF-8 encoded"},
      {"row-id segment as varint", decode_text<tb::U64Segment>, "10 00",
       "U64Segment.segment: invalid wire type: Varint (expected LengthDelimited)"},
      {"row-id array form as varint", decode_text<tb::EncodedU64Array>, "18 00",
       "EncodedU64Array.array: invalid wire type: Varint (expected LengthDelimited)"},
      {"row-id array offsets", decode_text<tb::RowIdSequence>, "0a 06 22 04 0a 02 10 05",
       "U16Array.offsets: EncodedU64Array.array: U64Segment.segment: RowIdSequence.segments: invalid wire type: "
       "Varint (expected LengthDelimited)"},
      {"column page encoding", decode_text<f2::ColumnMetadata>, "12 04 22 02 08 00",
       "Encoding.location: Page.encoding: ColumnMetadata.pages: invalid wire type: Varint (expected "
       "LengthDelimited)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(hex(c.bytes)), std::string("failed to decode Protobuf message: ") + c.text) << c.name;
  }
}

// A chain of `depth` groups of field 99 opened and closed.
std::vector<uint8_t> groups(int depth) {
  std::vector<uint8_t> b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x9b, 0x06});
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x9c, 0x06});
  return b;
}

TEST(ProtoDecodeBudget, UnknownGroups) {
  EXPECT_EQ(decode_text<tb::Manifest>(groups(100)), "ok");
  EXPECT_EQ(decode_text<tb::Manifest>(groups(101)), "failed to decode Protobuf message: recursion limit reached");
  EXPECT_EQ(decode_text<tb::Transaction>(groups(101)), "failed to decode Protobuf message: recursion limit reached");
}

// ZoneIndex at depth 0, ColumnEncoding at 1, ZoneIndex at 2, ...: a ZoneIndex
// `levels` levels below the top whose body is `inner`.
std::vector<uint8_t> zone_chain(int levels, std::vector<uint8_t> inner) {
  std::vector<uint8_t> b = std::move(inner);
  for (int i = 0; i < levels; i += 2) {
    // ZoneIndex.inner (field 3) holding a ColumnEncoding whose zone_index (field 2) is b.
    std::vector<uint8_t> ce = {0x12};
    uint8_t tmp[10];
    ce.insert(ce.end(), tmp, pv::protogen::write_varint(tmp, b.size()));
    ce.insert(ce.end(), b.begin(), b.end());
    std::vector<uint8_t> zi = {0x1a};
    zi.insert(zi.end(), tmp, pv::protogen::write_varint(tmp, ce.size()));
    zi.insert(zi.end(), ce.begin(), ce.end());
    b = std::move(zi);
  }
  return b;
}

TEST(ProtoDecodeBudget, NestedMessages) {
  // 100 levels below the top, known number fields still decode.
  auto ok = enc::ZoneIndex::decode(zone_chain(100, hex("08 07")));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  const enc::ZoneIndex* z = &ok.value();
  for (int i = 0; i < 50; ++i) z = z->inner->get_zone_index();
  EXPECT_EQ(z->rows_per_zone, 7u);

  // There a nested message field, or any unknown field, fails.
  for (const char* inner : {"12 00", "20 01", "2d 00 00 00 00"}) {
    auto r = enc::ZoneIndex::decode(zone_chain(100, hex(inner)));
    ASSERT_FALSE(r.has_value()) << inner;
    EXPECT_EQ(r.error().description(), "recursion limit reached") << inner;
    EXPECT_EQ(r.error().path().size(), std::string(inner) == "12 00" ? 101u : 100u) << inner;
    EXPECT_EQ(r.error().path().back(), (std::pair<std::string, std::string>("ZoneIndex", "inner")));
  }
  // One level less leaves room for them.
  EXPECT_TRUE(enc::ZoneIndex::decode(zone_chain(98, hex("12 00 20 01"))).has_value());
}

TEST(ProtoDecodeBudget, MapEntriesTakeOneLevelPackedRunsNone) {
  auto at_budget = [](const char* bytes, uint32_t budget) {
    auto b = hex(bytes);
    pv::protogen::Decoder d(b);
    fl::Field f;
    if (!f.merge_from(d, d.end, budget)) return d.take_error().display();
    return std::string("ok");
  };
  EXPECT_EQ(at_budget("52 00", 0), "failed to decode Protobuf message: Field.metadata: recursion limit reached");
  EXPECT_EQ(at_budget("52 00", 1), "ok");
  EXPECT_EQ(at_budget("18 05 30 01 2a 01 61", 0), "ok");
  auto b = hex("12 02 01 02");
  pv::protogen::Decoder d(b);
  fl::Metadata m;
  EXPECT_TRUE(m.merge_from(d, d.end, 0));
  EXPECT_EQ(m.batch_offsets, (std::vector<int32_t>{1, 2}));
}

TEST(ProtoDecodeMerge, RepeatedAndSingularFields) {
  // Packed then single values append in order.
  EXPECT_EQ(fl::Metadata::decode(hex("12 02 01 02 10 03")).value().batch_offsets, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(tb::Transaction::decode(hex("aa 06 06 12 02 01 02 10 03")).value().get_delete()->deleted_fragment_ids,
            (std::vector<uint64_t>{1, 2, 3}));
  // Field 4 of Metadata, of any wire type, is skipped.
  for (const char* f4 : {"20 05", "21 01 02 03 04 05 06 07 08", "22 01 00", "25 00 00 00 00", "23 24"}) {
    auto b = hex(std::string("08 09 ") + f4 + " 18 07");
    auto m = fl::Metadata::decode(b);
    ASSERT_TRUE(m.has_value()) << f4;
    EXPECT_EQ(m.value().manifest_position, 9u);
    EXPECT_EQ(m.value().page_table_position, 7u);
  }
  // A U64Array field 1 is not its values.
  EXPECT_TRUE(tb::EncodedU64Array_U64Array::decode(hex("0a 02 aa bb")).value().values.empty());
  // The last scalar wins; 32-bit kinds keep the low 32 bits; a bool is any non-zero value.
  auto f = fl::Field::decode(hex("18 01 18 02 30 02 38 07 08 02 20 ff ff ff ff 0f")).value();
  EXPECT_EQ(f.id, 2);
  EXPECT_TRUE(f.nullable);
  EXPECT_EQ(static_cast<int32_t>(f.encoding), 7);
  EXPECT_EQ(f.parent_id, -1);
  EXPECT_EQ(f.encode(), hex("08 02 18 02 20 ff ff ff ff ff ff ff ff ff 01 30 01 38 07"));
  EXPECT_EQ(tb::Transaction::decode(hex("da 06 06 08 81 80 80 80 10")).value().get_reserve_fragments()->num_fragments,
            1u);
  // Message fields merge: a library from the first occurrence, a version from the second.
  auto m = tb::Manifest::decode(hex("6a 03 0a 01 61 6a 03 12 01 62")).value();
  EXPECT_EQ(m.writer_version->library, "a");
  EXPECT_EQ(m.writer_version->version, "b");
  // Two uuid occurrences: the second replaces the bytes.
  auto s = tb::IndexSection::decode(hex("0a 0a 0a 03 0a 01 61 0a 03 0a 01 62")).value();
  EXPECT_EQ(s.indices.at(0).uuid->uuid, "b");
}

TEST(ProtoDecodeMerge, MapsKeepTheLaterEntry) {
  auto m = tb::Manifest::decode(hex("82 01 06 0a 01 61 12 01 62 82 01 06 0a 01 61 12 01 63 82 01 03 12 01 7a")).value();
  EXPECT_EQ(m.config.size(), 2u);
  EXPECT_EQ(m.config.at("a"), "c");
  EXPECT_EQ(m.config.at(""), "z");  // missing key: empty
  auto u = tb::Transaction::decode(hex("f2 06 04 22 02 08 05")).value();
  ASSERT_EQ(u.get_update_config()->field_metadata.size(), 1u);
  EXPECT_TRUE(u.get_update_config()->field_metadata.at(5).metadata.empty());  // missing value: default
  // The manifest's own maps read an occurrence as an entry whatever wire type
  // its key names.
  EXPECT_EQ(tb::Manifest::decode(hex("80 01 06 0a 01 61 12 01 62")).value().config.at("a"), "b");
  EXPECT_EQ(tb::Manifest::decode(hex("28 00")).value().metadata.count(""), 1u);
  // An unknown field inside an entry is skipped.
  EXPECT_EQ(tb::Manifest::decode(hex("82 01 05 0a 01 61 18 01")).value().config.at("a"), "");
}

TEST(ProtoDecodeMerge, Oneofs) {
  // Another member replaces the held one; the same member merges.
  auto f = tb::DataFragment::decode(hex("2a 01 aa 32 03 0a 01 70")).value();
  ASSERT_NE(f.get_external_sequence(), nullptr);
  EXPECT_EQ(f.get_external_sequence()->path, "p");
  EXPECT_EQ(f.get_inline_sequence(), nullptr);
  auto g = tb::DataFragment::decode(hex("32 03 0a 01 70 32 02 10 05")).value();
  EXPECT_EQ(g.get_external_sequence()->path, "p");
  EXPECT_EQ(g.get_external_sequence()->offset, 5u);

  auto a = enc::ArrayEncoding::decode(hex("0a 02 08 20 32 00")).value();
  EXPECT_NE(a.get_binary(), nullptr);
  auto b = enc::ArrayEncoding::decode(hex("0a 02 08 20 0a 02 12 00")).value();
  ASSERT_NE(b.get_flat(), nullptr);
  EXPECT_EQ(b.get_flat()->bits_per_value, 32u);
  EXPECT_TRUE(b.get_flat()->buffer.has_value());

  // Two operations of different kinds keep the second; two appends keep both fragment lists.
  auto t = tb::Transaction::decode(hex("a2 06 00 d2 06 02 08 03")).value();
  ASSERT_NE(t.get_restore(), nullptr);
  EXPECT_EQ(t.get_restore()->version, 3u);
  auto t2 = tb::Transaction::decode(hex("a2 06 04 0a 02 08 01 a2 06 04 0a 02 08 02")).value();
  ASSERT_EQ(t2.get_append()->fragments.size(), 2u);
  EXPECT_EQ(t2.get_append()->fragments[1].id, 2u);
  // Field 201 is a gap, not a member; an operation under 111 is skipped.
  auto t3 = tb::Transaction::decode(hex("ca 0c 00 c2 0c 00 fa 06 00")).value();
  EXPECT_NE(t3.get_blob_append(), nullptr);
  EXPECT_EQ(t3.operation.index(), 0u);
  // A stage with ivf then pq holds pq only; two ivf bodies merge.
  auto st = ix::VectorIndexStage::decode(hex("12 02 18 01 1a 02 08 08")).value();
  ASSERT_NE(st.get_pq(), nullptr);
  EXPECT_EQ(st.get_pq()->num_bits, 8u);
  auto st2 = ix::VectorIndexStage::decode(hex("12 02 18 01 12 02 18 02")).value();
  EXPECT_EQ(st2.get_ivf()->lengths, (std::vector<uint32_t>{1, 2}));
  // Unpacked and packed layers read alike.
  EXPECT_EQ(enc::MiniBlockLayout::decode(hex("28 01 28 03")).value(),
            enc::MiniBlockLayout::decode(hex("2a 02 01 03")).value());
  EXPECT_EQ(enc::Bitpack2::decode(hex("08 05 10 20")).value().uncompressed_bits_per_value, 32u);
  // Floats: single fixed-32 values and packed runs mix.
  EXPECT_EQ(ix::Ivf::decode(hex("0d 00 00 80 3f 0a 04 00 00 00 40")).value().centroids,
            (std::vector<float>{1.0f, 2.0f}));
}

TEST(ProtoDecodeMerge, RowIdChoices) {
  // A second range merges into the first; a sorted array after a range
  // replaces it.
  auto merged = tb::U64Segment::decode(hex("0a 02 08 03 0a 02 10 09")).value();
  ASSERT_NE(merged.get_range(), nullptr);
  EXPECT_EQ(merged.get_range()->start, 3u);
  EXPECT_EQ(merged.get_range()->end, 9u);
  auto replaced = tb::U64Segment::decode(hex("0a 02 08 03 22 00")).value();
  EXPECT_EQ(replaced.get_range(), nullptr);
  EXPECT_NE(replaced.get_sorted_array(), nullptr);

  // The same for the array forms: later base and offsets win, another form
  // replaces the held one.
  auto arr = tb::EncodedU64Array::decode(hex("0a 04 08 05 12 00 0a 02 08 07")).value();
  ASSERT_NE(arr.get_u16_array(), nullptr);
  EXPECT_EQ(arr.get_u16_array()->base, 7u);
  auto wider = tb::EncodedU64Array::decode(hex("0a 02 08 05 12 02 08 07")).value();
  EXPECT_EQ(wider.get_u16_array(), nullptr);
  ASSERT_NE(wider.get_u32_array(), nullptr);
  EXPECT_EQ(wider.get_u32_array()->base, 7u);

  // A form held with nothing in it is still written.
  tb::EncodedU64Array empty;
  empty.set_u16_array();
  EXPECT_EQ(empty.encode(), hex("0a 00"));
  EXPECT_TRUE(tb::EncodedU64Array{}.encode().empty());
}

TEST(ProtoDecodeMerge, FailedOneofMemberLeavesNothing) {
  // A failing member after a good one fails the whole decode.
  auto r = tb::DataFragment::decode(hex("2a 01 aa 32 03 0a 01 ff"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path().front(), (std::pair<std::string, std::string>("ExternalFile", "path")));
}

TEST(ProtoAnyUnpack, TypeUrls) {
  enc::ColumnEncoding ce;
  ce.set_values();
  auto any = pv::protogen::pack_any<tb::Any>(ce);
  EXPECT_EQ(any.type_url, "/vexil.encodings.ColumnEncoding");
  EXPECT_EQ(any.value, std::string("\x0a\x00", 2));
  auto back = pv::protogen::unpack_any<enc::ColumnEncoding>(any);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), ce);

  any.type_url = "example.org/vexil.encodings.ColumnEncoding";
  EXPECT_TRUE(pv::protogen::unpack_any<enc::ColumnEncoding>(any).has_value());

  enc::PageLayout pl;
  pl.set_all_null_layout();
  auto wrong = pv::protogen::pack_any<tb::Any>(pl);
  auto r = pv::protogen::unpack_any<enc::ArrayEncoding>(wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "failed to decode Protobuf message: unexpected type URL.type_url: expected type URL: "
            "\"/vexil.encodings.ArrayEncoding\" (got: \"/vexil.encodings.PageLayout\")");
  EXPECT_EQ(tb::BTreeIndexDetails::kTypeUrl, "/vexil.table.BTreeIndexDetails");
  EXPECT_EQ(tb::VectorIndexDetails::kTypeUrl, "/vexil.table.VectorIndexDetails");
}

}  // namespace
