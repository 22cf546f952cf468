// Hand-computed encodings, byte for byte, and their decoding back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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

namespace {

using proto_test::hex;
using proto_test::to_hex;
namespace tb = pb::vexil::table;
namespace fl = pb::vexil::file;
namespace f2 = pb::vexil::file::v2;
namespace enc = pb::vexil::encodings;
namespace ix = pb::vexil::index::pb;

struct Vector {
  const char* name;
  std::function<std::vector<uint8_t>()> encode;
  const char* bytes;
};

void check(const std::vector<Vector>& vs) {
  for (const auto& v : vs) {
    auto got = v.encode();
    EXPECT_EQ(to_hex(got), to_hex(hex(v.bytes))) << v.name;
    EXPECT_EQ(got.capacity(), got.size()) << v.name;
  }
}

// Encodes M and checks that decoding the bytes gives the same message back.
template <class M>
std::function<std::vector<uint8_t>()> rt(M m) {
  return [m] {
    auto bytes = m.encode();
    EXPECT_EQ(bytes.size(), m.encoded_len());
    // The writer without the size cache gives the same bytes.
    std::vector<uint8_t> plain(m.encoded_len());
    EXPECT_EQ(m.write_to(plain.data()), plain.data() + plain.size());
    EXPECT_EQ(plain, bytes) << M::kName;
    auto back = M::decode(bytes);
    EXPECT_TRUE(back.has_value()) << (back.has_value() ? "" : back.error().display());
    if (back.has_value()) {
      EXPECT_TRUE(back.value() == m) << M::kName;
    }
    return bytes;
  };
}

tb::RowIdSequence one_segment(tb::U64Segment s) {
  tb::RowIdSequence q;
  q.segments.push_back(std::move(s));
  return q;
}

TEST(ProtoHandVectors, RowIdSequences) {
  tb::U64Segment range;
  range.set_range({.start = 0, .end = 100});

  tb::U64Segment holes;
  auto& h = holes.set_range_with_holes({.start = 0, .end = 100});
  h.holes.emplace().set_u16_array({.base = 50, .offsets = std::string("\0\0", 2)});

  tb::U64Segment bitmap;
  bitmap.set_range_with_bitmap({.start = 10, .end = 21, .bitmap = "\x21\x04"});

  tb::U64Segment sorted;
  sorted.set_sorted_array().set_u32_array({.base = 0, .offsets = std::string("\x00\x00\x00\x00\x9f\x86\x01\x00", 8)});

  tb::U64Segment unsorted;
  unsorted.set_array().set_u64_array();

  tb::U64Segment empty_range;
  empty_range.set_range();

  check({
      {"range", rt(one_segment(range)), "0a 04 0a 02 10 64"},
      {"range with holes", rt(one_segment(holes)), "0a 0e 12 0c 10 64 1a 08 0a 06 08 32 12 02 00 00"},
      {"range with bitmap", rt(one_segment(bitmap)), "0a 0a 1a 08 08 0a 10 15 1a 02 21 04"},
      {"sorted u32", rt(one_segment(sorted)), "0a 0e 22 0c 12 0a 12 08 00 00 00 00 9f 86 01 00"},
      {"unsorted u64", rt(one_segment(unsorted)), "0a 04 2a 02 1a 00"},
      {"empty range", rt(one_segment(empty_range)), "0a 02 0a 00"},
      {"empty sequence", rt(tb::RowIdSequence{}), ""},
  });
  // The two array members share a type and stay told apart by index.
  auto back = tb::RowIdSequence::decode(hex("0a 04 2a 02 1a 00")).value();
  EXPECT_EQ(back.segments[0].segment.index(), tb::U64Segment::kArray);
  EXPECT_EQ(back.segments[0].get_sorted_array(), nullptr);
  ASSERT_NE(back.segments[0].get_array(), nullptr);
}

TEST(ProtoHandVectors, Encodings) {
  auto ae = [](auto fill) {
    enc::ArrayEncoding a;
    fill(a);
    return a;
  };
  enc::Compression zstd{.scheme = "zstd"};
  enc::Compression zstd0 = zstd;
  zstd0.level = 0;
  enc::Compression zstdm1 = zstd;
  zstdm1.level = -1;

  enc::PageLayout all_null;
  all_null.set_all_null_layout().layers = {enc::RepDefLayer::REPDEF_NULLABLE_ITEM};
  enc::PageLayout all_null_two;
  all_null_two.set_all_null_layout().layers = {enc::RepDefLayer::REPDEF_ALL_VALID_ITEM,
                                               enc::RepDefLayer::REPDEF_UNSPECIFIED};
  enc::PageLayout all_null_empty;
  all_null_empty.set_all_null_layout();

  enc::ColumnEncoding values;
  values.set_values();
  enc::ColumnEncoding blob;
  blob.set_blob().inner = values;

  check({
      {"bitpack2 32", rt(ae([](auto& a) { a.set_bitpack2().uncompressed_bits_per_value = 32; })), "72 02 10 20"},
      {"bitpack2 0", rt(ae([](auto& a) { a.set_bitpack2(); })), "72 00"},
      {"struct", rt(ae([](auto& a) { a.set_struct(); })), "2a 00"},
      {"binary mini block", rt(ae([](auto& a) { a.set_binary_mini_block(); })), "7a 00"},
      {"binary block", rt(ae([](auto& a) { a.set_binary_block(); })), "8a 01 00"},
      {"packed struct fixed width", rt(ae([](auto& a) { a.set_packed_struct_fixed_width_mini_block(); })), "92 01 00"},
      {"flat with page buffer", rt(ae([](auto& a) {
         auto& f = a.set_flat();
         f.bits_per_value = 32;
         f.buffer.emplace();
       })),
       "0a 04 08 20 12 00"},
      {"flat alone", rt(ae([](auto& a) { a.set_flat(); })), "0a 00"},
      {"unset", rt(enc::ArrayEncoding{}), ""},
      {"buffer 3 file", rt(enc::Buffer{.buffer_index = 3, .buffer_type = enc::Buffer::BufferType::file}),
       "08 03 10 02"},
      {"compression no level", rt(zstd), "0a 04 7a 73 74 64"},
      {"compression level 0", rt(zstd0), "0a 04 7a 73 74 64 10 00"},
      {"compression level -1", rt(zstdm1), "0a 04 7a 73 74 64 10 ff ff ff ff ff ff ff ff ff 01"},
      {"bitpacked signed", rt(enc::Bitpacked{.signed_ = true}), "20 01"},
      {"bitpacked unsigned", rt(enc::Bitpacked{.compressed_bits_per_value = 3}), "08 03"},
      {"nullable all nulls", rt(ae([](auto& a) { a.set_nullable().set_all_nulls(); })), "12 02 1a 00"},
      {"nullable unset", rt(ae([](auto& a) { a.set_nullable(); })), "12 00"},
      {"no nulls with unset values", rt(ae([](auto& a) { a.set_nullable().set_no_nulls().values.emplace(); })),
       "12 04 0a 02 0a 00"},
      {"all null layout", rt(all_null), "12 03 2a 01 03"},
      {"all null layout two layers", rt(all_null_two), "12 04 2a 02 01 00"},
      {"all null layout no layers", rt(all_null_empty), "12 00"},
      {"column values", rt(values), "0a 00"},
      {"column blob", rt(blob), "1a 04 0a 02 0a 00"},
  });
}

TEST(ProtoHandVectors, FieldsAndFileMetadata) {
  fl::Field top{.parent_id = -1, .storage_class = "default"};
  fl::Field with_dict;
  with_dict.dictionary.emplace();
  fl::Field nullable{.nullable = true};
  fl::Field meta;
  meta.metadata["k"] = "v";
  meta.metadata[""] = "";  // an entry whose key and value are both empty
  fl::Metadata md{.manifest_position = 0, .batch_offsets = {1, -1}, .page_table_position = 7};
  fl::Metadata with_stats;
  with_stats.statistics.emplace();

  check({
      {"top-level field", rt(top), "20 ff ff ff ff ff ff ff ff ff 01 5a 07 64 65 66 61 75 6c 74"},
      {"empty dictionary", rt(with_dict), "42 00"},
      {"nullable", rt(nullable), "30 01"},
      {"metadata map", rt(meta), "52 00 52 06 0a 01 6b 12 01 76"},
      {"file metadata", rt(md), "12 0b 01 ff ff ff ff ff ff ff ff ff 01 18 07"},
      {"empty statistics", rt(with_stats), "2a 00"},
  });
  EXPECT_EQ(top.encoded_len(), 20u);
}

TEST(ProtoHandVectors, ManifestAndFragments) {
  tb::Manifest index0;
  index0.index_section = 0;
  tb::Manifest tail;
  tail.config["a"] = "b";
  tail.blob_dataset_version = 1;
  tail.max_fragment_id = 0xFFFFFFFFu;

  tb::Manifest frags;
  frags.fragments.emplace_back();  // all defaults
  auto& f = frags.fragments.emplace_back();
  f.set_inline_sequence("");
  auto& g = frags.fragments.emplace_back();
  g.deletion_file = tb::DeletionFile{.file_type = tb::DeletionFile::DeletionFileType::BITMAP, .read_version = 3};
  auto& h = frags.fragments.emplace_back();
  h.deletion_file.emplace();
  h.files.push_back({.path = "a", .fields = {-1}});

  tb::IndexMetadata im;
  im.uuid.emplace();
  tb::IndexMetadata im2;
  im2.index_details = tb::Any{.type_url = "/vexil.table.BTreeIndexDetails"};

  check({
      {"empty manifest", rt(tb::Manifest{}), ""},
      {"index section 0", rt(index0), "30 00"},
      {"two-byte keys", rt(tail), "58 ff ff ff ff 0f 82 01 06 0a 01 61 12 01 62 88 01 01"},
      {"fragments", rt(frags),
       "12 00 12 02 2a 00 12 06 1a 04 08 01 10 03 "
       "12 13 12 0f 0a 01 61 12 0a ff ff ff ff ff ff ff ff ff 01 1a 00"},
      {"index uuid present and empty", rt(im), "0a 00"},
      {"index details without value", rt(im2),
       "32 20 0a 1e 2f 76 65 78 69 6c 2e 74 61 62 6c 65 2e 42 54 72 65 65 49 6e 64 65 78 44 65 74 61 69 6c 73"},
  });
  auto back = tb::Manifest::decode(hex("30 00")).value();
  ASSERT_TRUE(back.index_section.has_value());
  EXPECT_EQ(*back.index_section, 0u);
  EXPECT_FALSE(tb::Manifest::decode(hex("")).value().index_section.has_value());
}

TEST(ProtoHandVectors, Transactions) {
  tb::Transaction append{.read_version = 1};
  append.set_append();
  tb::Transaction del;
  del.set_delete().deleted_fragment_ids = {1, 300};
  tb::Transaction empty_delete;
  empty_delete.set_delete();
  tb::Transaction reserve;
  reserve.set_reserve_fragments().num_fragments = 5;
  tb::Transaction reserve0;
  reserve0.set_reserve_fragments();
  tb::Transaction restore;
  restore.set_restore();
  tb::Transaction both;
  both.set_append();
  both.set_blob_overwrite();
  tb::Transaction rewrite;
  rewrite.set_rewrite().rewritten_indices.push_back({.old_id = tb::Uuid{.uuid = "x"}});

  check({
      {"all empty", rt(tb::Transaction{}), ""},
      {"append", rt(append), "08 01 a2 06 00"},
      {"delete ids", rt(del), "aa 06 05 12 03 01 ac 02"},
      {"empty delete", rt(empty_delete), "aa 06 00"},
      {"reserve 5", rt(reserve), "da 06 02 08 05"},
      {"reserve 0", rt(reserve0), "da 06 00"},
      {"restore 0", rt(restore), "d2 06 00"},
      {"operation then blob operation", rt(both), "a2 06 00 d2 0c 00"},
      {"rewritten index without new id", rt(rewrite), "c2 06 07 22 05 0a 03 0a 01 78"},
  });
}

TEST(ProtoHandVectors, SecondFormatFileMessages) {
  f2::FileDescriptor with_schema;
  with_schema.schema.emplace();
  f2::ColumnMetadata cm;
  cm.pages.push_back({.length = 5});
  f2::ColumnMetadata unset_enc;
  unset_enc.encoding.emplace();

  check({
      {"schema without fields", rt(with_schema), "0a 00"},
      {"no schema, length 300", rt(f2::FileDescriptor{.length = 300}), "10 ac 02"},
      {"empty column metadata", rt(f2::ColumnMetadata{}), ""},
      {"page of 5 rows", rt(cm), "12 02 18 05"},
      {"unset encoding reference", rt(unset_enc), "0a 00"},
      {"empty any", rt(tb::Any{}), ""},
  });
}

TEST(ProtoHandVectors, NestedFieldAndAppend) {
  tb::DataFragment f{.id = 1};
  f.set_inline_sequence("");
  std::vector<uint8_t> out = {0xee};
  f.encode_field(2, out);
  EXPECT_EQ(to_hex(out), "ee 12 04 08 01 2a 00");
  f.encode_field(200, out);
  EXPECT_EQ(to_hex(out), "ee 12 04 08 01 2a 00 c2 0c 04 08 01 2a 00");
  f.encode_append(out);
  EXPECT_EQ(to_hex(out), "ee 12 04 08 01 2a 00 c2 0c 04 08 01 2a 00 08 01 2a 00");
}

TEST(ProtoHandVectors, IndexMessages) {
  ix::Pq pq{.codebook = {1.0f, 2.0f, -0.5f}};
  ix::DiskAnn zero{.alpha = 0.0f};
  ix::DiskAnn negzero{.alpha = -0.0f};
  ix::DiskAnn onetwo{.alpha = 1.2f};
  ix::VectorIndex cosine{.metric_type = ix::MetricKind::COSINE};
  ix::VectorIndex l2{.spec_version = 1};
  ix::VectorIndex stages;
  stages.stages.emplace_back();
  stages.stages.emplace_back().set_flat();
  ix::Ivf ivf{.lengths = {0xFFFFFFFFu}};
  // Enumerations are signed: -1 is sign-extended to a ten-byte varint.
  ix::VectorIndex metric_minus_one{.metric_type = ix::MetricKind(-1)};
  ix::Index kind_minus_one{.index_type = ix::IndexMessageKind(-1)};
  ix::Transform transform_minus_one{.type = ix::TransformKind(-1)};
  ix::Tensor tensor_minus_one{.data_type = ix::TensorElementType(-1)};

  check({
      {"pq codebook", rt(pq), "22 0c 00 00 80 3f 00 00 00 40 00 00 00 bf"},
      {"alpha 0", rt(zero), ""},
      {"alpha -0", [&] { return negzero.encode(); }, ""},
      {"alpha 1.2", rt(onetwo), "25 9a 99 99 3f"},
      {"metric cosine", rt(cosine), "20 01"},
      {"metric l2", rt(l2), "08 01"},
      {"unset and empty stages", rt(stages), "1a 00 1a 02 0a 00"},
      {"lengths zero-extended", rt(ivf), "1a 05 ff ff ff ff 0f"},
      {"empty ivf", rt(ix::Ivf{}), ""},
      {"metric -1", rt(metric_minus_one), "20 ff ff ff ff ff ff ff ff ff 01"},
      {"index kind -1", rt(kind_minus_one), "20 ff ff ff ff ff ff ff ff ff 01"},
      {"transform kind -1", rt(transform_minus_one), "18 ff ff ff ff ff ff ff ff ff 01"},
      {"tensor element type -1", rt(tensor_minus_one), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"default tensor", rt(ix::Tensor{}), ""},
  });
  // NaN is written (it does not compare equal to zero).
  ix::DiskAnn nan{.alpha = std::numeric_limits<float>::quiet_NaN()};
  auto b = nan.encode();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], 0x25);
  EXPECT_TRUE(std::isnan(ix::DiskAnn::decode(b).value().alpha));
}

}  // namespace
