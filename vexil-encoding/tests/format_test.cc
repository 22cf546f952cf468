// Stored descriptions byte for byte, their debug forms, and the null layer's
// buffer numbering.
#include "vexil_encoding/format.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "test_util.h"
#include "vexil_encoding/encodings/physical/bitpack_fastlanes.h"
#include "vexil_encoding/encodings/physical/miniblock.h"
#include "vexil_encoding/encodings/physical/physical.h"

namespace vexil_encoding::format {
namespace {

namespace phys = encodings::physical;
namespace col = pv::columnar;
using data::AllNullDataBlock;
using data::DataBlock;
using data::FixedWidthDataBlock;
using data::NullableDataBlock;

// Gives two upper-case digits a byte, with a space before every byte but the first, so the rows
// below compare as plain text: {0x0A, 0x04} becomes "0A 04" and an empty vector becomes "".
std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

// Pins the wire form itself, not just a round trip, since pages already stored must stay readable.
// In "0A 04 08 20 12 00", 0A opens field 1 with 4 bytes, 08 20 is the width 32, and 12 00 is a
// buffer message that is present but empty, because index 0 and the page type are defaults and are
// left out. With index 1, as inside the list row, the same message becomes 12 02 08 01.
TEST(DescriptionBytes, BuildersWriteTheStoredForms) {
  struct Row {
    pb::ArrayEncoding e;
    std::string bytes;
  } rows[] = {
      {flat_encoding(32, 0), "0A 04 08 20 12 00"},
      {nullable_all_nulls(), "12 02 1A 00"},
      {struct_encoding(), "2A 00"},
      {binary_block_encoding(), "8A 01 00"},
      {fixed_size_list_encoding(1024, flat_encoding(8, 1)), "1A 0D 08 80 08 12 08 0A 06 08 08 12 02 08 01"},
  };
  // The list row's dimension is a two-byte varint: 80 08 gives 0 + (8 << 7) = 1024. The binary
  // block row needs a two-byte key: 8A 01 is 10 + 128 = 138, which is field 17 with wire type 2.
  for (const auto& r : rows) EXPECT_EQ(hex(r.e.encode()), r.bytes) << debug_string(r.e);
  // The chosen member has no fields, but its key and a zero length are still written. An empty
  // string of bytes would read back as no member chosen at all.
  EXPECT_EQ(hex(values_column_encoding().encode()), "0A 00");
}

TEST(DescriptionBytes, PackedInAnyUnderTheArrayEncodingUrlAndReadBack) {
  auto page = PageEncoding::legacy(nullable_some_nulls(flat_encoding(1, 0), flat_encoding(64, 1)));
  auto any = page.to_any_bytes();
  auto decoded = decode_any(any);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded.value().type_url, "/vexil.encodings.ArrayEncoding");
  auto back = PageEncoding::from_any_bytes(any);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back.value().is_legacy());
  // Compares the messages themselves, so the nested validity and values descriptions have to
  // survive the trip as well as the outer kind.
  EXPECT_EQ(*back.value().as_legacy(), *page.as_legacy());

  ::pb::vexil::table::Any other;
  // Valid Any bytes with a type name other than ArrayEncoding: the refusal comes from the name,
  // not from parsing.
  other.type_url = "/vexil.encodings.Flat";
  EXPECT_FALSE(PageEncoding::from_any_bytes(other.encode()).has_value());
  // All three bytes have the continuation bit set, so the first key never ends and the bytes fail
  // as an Any before a type name exists.
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(PageEncoding::from_any_bytes(garbage).has_value());
}

// A stored Any is read in place; it must read as the message itself does:
// the same type URL and body, or the same refusal.
TEST(DescriptionBytes, TypeUrlsAndWhichStoredUrlsAreRead) {
  EXPECT_EQ(vexil_encoding::pb::page_layout_type_url(), "/vexil.encodings.PageLayout");
  EXPECT_EQ(vexil_encoding::pb::array_encoding_type_url(), "/vexil.encodings.ArrayEncoding");
  EXPECT_EQ(vexil_encoding::pb::column_encoding_type_url(), "/vexil.encodings.ColumnEncoding");

  // Only the name after the last "/" is compared.
  const auto body = flat_encoding(32, 0).encode();
  // The body is the same valid ArrayEncoding in all the cases, so the URL alone decides the
  // result. A URL without a "/" is refused even when it equals the full name, and "/.vexil..." is
  // refused because the leading dot counts as part of the name.
  struct Case {
    std::string url;
    bool read;
  };
  for (const Case& c : std::vector<Case>{{pb::array_encoding_type_url(), true},
                                         {"type.example.com/vexil.encodings.ArrayEncoding", true},
                                         {"vexil.encodings.ArrayEncoding", false},
                                         {"/.vexil.encodings.ArrayEncoding", false},
                                         {pb::column_encoding_type_url(), false}}) {
    ::pb::vexil::table::Any any;
    any.type_url = c.url;
    any.value.assign(reinterpret_cast<const char*>(body.data()), body.size());
    auto read = PageEncoding::from_any_bytes(any.encode());
    ASSERT_EQ(read.has_value(), c.read) << c.url;
    if (c.read) EXPECT_TRUE(read.value().is_legacy()) << c.url;
  }
}

// No row states whether it should decode. The generated message decoder is the reference, and
// decode_any has to give the same result or the same refusal, so a new case needs just its bytes.
TEST(DescriptionBytes, AnyReadInPlaceAgreesWithTheMessage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The first byte of a field packs its number and wire type: 0A and 12 are fields 1 and 2 with a
  // length, 08 and 11 are the same fields with a wrong wire type. In the row of unknown fields,
  // 18, 22 and 2D are fields 3, 4 and 5 as a varint, a length-delimited value and four fixed
  // bytes, so skipping is tried for three wire types.
  const Case cases[] = {
      {"type url and body", {0x0A, 0x02, '/', 'a', 0x12, 0x03, 1, 2, 3}},
      {"body first", {0x12, 0x01, 9, 0x0A, 0x01, '/'}},
      {"empty", {}},
      {"the last of each wins", {0x0A, 0x01, 'x', 0x12, 0x01, 1, 0x0A, 0x01, 'y', 0x12, 0x02, 2, 3}},
      {"unknown fields skipped", {0x18, 0x05, 0x0A, 0x01, '/', 0x22, 0x01, 0, 0x2D, 1, 2, 3, 4, 0x12, 0x00}},
      {"type url as a varint", {0x08, 0x01}},
      {"body as a fixed64", {0x11, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"type url not UTF-8", {0x0A, 0x02, 0xC3, 0x28}},
      {"length past the end", {0x0A, 0x05, '/', 'a'}},
      {"key cut short", {0x0A, 0x01, '/', 0x80}},
      {"tag zero", {0x00, 0x01}},
      {"unknown field cut short", {0x1A, 0x04, 1}},
  };
  for (const auto& c : cases) {
    const auto whole = ::pb::vexil::table::Any::decode(std::span<const uint8_t>(c.bytes));
    const auto in_place = decode_any(c.bytes);
    ASSERT_EQ(in_place.has_value(), whole.has_value()) << c.what;
    // The in-place error may carry more text around it, so the message decoder's error is looked
    // for inside it. The continue keeps the value checks below away from a result that holds an
    // error.
    if (!whole) {
      const std::string refusal = "failed to decode Any: " + whole.error().display();
      EXPECT_NE(in_place.error().display().find(refusal), std::string::npos)
          << c.what << ": " << in_place.error().display();
      continue;
    }
    EXPECT_EQ(in_place.value().type_url, whole.value().type_url) << c.what;
    EXPECT_EQ(std::string(in_place.value().value.begin(), in_place.value().value.end()), whole.value().value)
        << c.what;
  }
}

// One packer goes from page to page: a long description, then shorter
// ones, must each come out as that description's own packing.
TEST(DescriptionBytes, APackerReusedFromPageToPageWritesEachPackingAlone) {
  // The order matters: the longest description comes first, so bytes kept from it would show up
  // behind the shorter ones that follow. A structural page sits between legacy ones, so the packer
  // also has to change type URL and change back.
  const PageEncoding pages[] = {
      PageEncoding::legacy(fixed_size_list_encoding(1024, nullable_some_nulls(flat_encoding(1, 0), flat_encoding(64, 1)))),
      PageEncoding::legacy(flat_encoding(8, 0)),
      PageEncoding::structural(pb::PageLayout{}),
      PageEncoding::legacy(nullable_all_nulls()),
  };
  AnyPacker packer;
  // pack must replace the string's contents. If it appended, or overwrote just the front, this
  // text would still be in the first comparison.
  std::string out = "left over from an earlier, longer use of the same string";
  for (const auto& page : pages) {
    packer.pack(page, out);
    const auto alone = page.to_any_bytes();
    EXPECT_EQ(out, std::string(alone.begin(), alone.end()));
  }
  // The same packer then takes a column encoding, a third message type, and must match the one-off
  // pack_any.
  packer.pack(values_column_encoding(), out);
  const auto column = pack_any(values_column_encoding());
  EXPECT_EQ(out, std::string(column.begin(), column.end()));
}

TEST(DebugForms, EncodersSchedulersAndPageEncodings) {
  auto value = std::make_shared<phys::ValueEncoder>();
  EXPECT_EQ(encoder::debug_string(*value), "ValueEncoder");
  phys::BasicEncoder basic(value);
  EXPECT_EQ(encoder::debug_string(basic), "BasicEncoder { values_encoder: ValueEncoder }");
  phys::FslEncoder fsl(std::make_shared<phys::BasicEncoder>(value), 768);
  EXPECT_EQ(encoder::debug_string(fsl),
            "FslEncoder { items_encoder: BasicEncoder { values_encoder: ValueEncoder }, dimension: 768 }");
  // The two None texts come from different things: the scheme is an enumerator of that name, while
  // the level is an optional with no value.
  phys::ValuePageScheduler vps(4, 1000, 40, {});
  EXPECT_EQ(decoder::debug_string(vps),
            "ValuePageScheduler { bytes_per_value: 4, buffer_offset: 1000, buffer_size: 40, compression_config: "
            "CompressionConfig { scheme: None, level: None } }");
  std::string s;
  // The writer appends to s, which the caller owns, so s has to outlive it and is read once
  // debug_fmt has returned.
  pv::DebugWriter w(s);
  PageEncoding::legacy(struct_encoding()).debug_fmt(w);
  EXPECT_EQ(s, "Legacy(ArrayEncoding { array_encoding: Some(Struct(SimpleStruct)) })");
  decoder::PageInfo info{12, 3, PageEncoding::legacy(struct_encoding()), {{64, 8}, {72, 0}}};
  EXPECT_EQ(pv::debug_string(info),
            "PageInfo { num_rows: 12, priority: 3, encoding: Legacy(ArrayEncoding { array_encoding: "
            "Some(Struct(SimpleStruct)) }), buffer_offsets_and_sizes: [(64, 8), (72, 0)] }");
}

// Records that hold bytes or a data type print them, not their length or a
// quoted text.
TEST(DebugForms, BytesAndDataTypesPrintAsTheirValues) {
  // Calls the debug_fmt member on the object itself, so it works for compressors and decompressors
  // that have no debug_string helper used here.
  auto text = [](const auto& x) {
    std::string s;
    pv::DebugWriter w(s);
    x.debug_fmt(w);
    return s;
  };
  EXPECT_EQ(text(phys::BitpackedForNonNegArrayEncoder(3, col::DataType::int32())),
            "BitpackedForNonNegArrayEncoder { compressed_bit_width: 3, original_data_type: Int32 }");

  auto strategy = phys::core_decompressor_strategy();
  pb::ArrayEncoding constant;
  auto& c = constant.array_encoding.emplace<pb::Constant>();
  // The length is passed because these are raw bytes. For the symbol tables below it is essential:
  // "\x05\x00\x09" read as a C string would end at the zero byte and hold just the 5.
  c.value = std::string("\x01\xAB", 2);
  c.num_values = 7;
  EXPECT_EQ(text(*testing::expect_ok(strategy->create_block_decompressor(constant))),
            "ConstantDecompressor { scalar: VexilBuffer::Borrowed(bytes=0x01AB #bytes=2), num_values: 7 }");
  pb::ArrayEncoding fsst_chunks;
  fsst_chunks.array_encoding.emplace<pb::FsstMiniBlock>().symbol_table = std::string("\x05\x00\x09", 3);
  EXPECT_EQ(text(*testing::expect_ok(strategy->create_miniblock_decompressor(fsst_chunks))),
            "FsstMiniBlockDecompressor { symbol_table: [5, 0, 9] }");

  // Two page buffers, since the binary encoding below names two: its 64-bit indices sit in buffer
  // 0 and its bytes in buffer 1. With one entry the scheduler could not be built.
  const std::vector<std::pair<uint64_t, uint64_t>> buffers{{0, 64}, {64, 16}};
  const auto fsst_page = fsst_encoding(binary_encoding(flat_encoding(64, 0), flat_encoding(8, 1), 5), {5, 0, 9});
  auto scheduler =
      testing::expect_ok(phys::scheduler_for_encoding(fsst_page, {buffers, {}, {}}, col::DataType::utf8()));
  const std::string shown = decoder::debug_string(*scheduler);
  // Just the two ends are compared, so the text of the inner scheduler can change without touching
  // this test. The end shows the symbol table printed as numbers, the zero included.
  EXPECT_TRUE(shown.starts_with("FsstPageScheduler { inner_scheduler: BinaryPageScheduler {")) << shown;
  EXPECT_TRUE(shown.ends_with(", symbol_table: [5, 0, 9] }")) << shown;
}

// Stored descriptions print every field of the kind they hold, as they
// appear in the refusals that name a page's or a column's encoding.
TEST(DebugForms, DescriptionsPrintTheirFields) {
  // Uses the free function format::debug_fmt, which takes the stored messages, where the test
  // above calls a member of the objects.
  auto text = [](const auto& message) {
    std::string out;
    pv::DebugWriter w(out);
    format::debug_fmt(w, message);
    return out;
  };
  pb::ArrayEncoding fsst;
  auto& f = fsst.set_fsst();
  f.binary = flat_encoding(8, 0);
  f.symbol_table = std::string("\x01\x02", 2);
  pb::ArrayEncoding constant;
  auto& c = constant.set_constant();
  c.value = std::string("\x07", 1);
  c.num_values = 5;
  pb::ArrayEncoding bitpack2;
  bitpack2.set_bitpack2().uncompressed_bits_per_value = 32;
  pb::ArrayEncoding binary_block;
  // A kind without fields prints as its bare name with no braces, which the "no fields" row
  // expects.
  binary_block.set_binary_block();
  pb::PageLayout all_null;
  all_null.set_all_null_layout().layers = {pb::RepDefLayer::REPDEF_NULLABLE_ITEM};
  // The text of flat_encoding(8, 0), kept apart because the fsst row nests it whole inside its own
  // expected text.
  const std::string flat8 =
      "ArrayEncoding { array_encoding: Some(Flat(Flat { bits_per_value: 8, buffer: Some(Buffer { buffer_index: 0, "
      "buffer_type: Page }), compression: None })) }";
  struct Row {
    std::string name;
    std::string got;
    std::string want;
  } rows[] = {
      {"fsst", text(fsst),
       "ArrayEncoding { array_encoding: Some(Fsst(Fsst { binary: Some(" + flat8 + "), symbol_table: [1, 2] })) }"},
      {"constant", text(constant),
       "ArrayEncoding { array_encoding: Some(Constant(Constant { value: [7], num_values: 5 })) }"},
      {"bitpack2", text(bitpack2),
       "ArrayEncoding { array_encoding: Some(Bitpack2(Bitpack2 { uncompressed_bits_per_value: 32 })) }"},
      {"no fields", text(binary_block), "ArrayEncoding { array_encoding: Some(BinaryBlock(BinaryBlock)) }"},
      {"all-null layout", text(all_null),
       "PageLayout { layout: Some(AllNullLayout(AllNullLayout { layers: [RepdefNullableItem] })) }"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// The counter goes in as the next free buffer index and comes out moved past the buffers the
// encoder used. An all-null block uses none (5 stays 5), a block without nulls uses one (3 to 4),
// and one with some nulls uses two (3 to 5).
TEST(BasicEncoder, BufferIndicesFollowTheNullLayer) {
  phys::BasicEncoder basic(std::make_shared<phys::ValueEncoder>());
  const auto type = col::DataType::int32();
  struct Row {
    std::string name;
    std::function<DataBlock()> block;
    uint32_t start;
    uint32_t end;
    std::string kind;
  } rows[] = {
      {"all null", [] { return DataBlock(AllNullDataBlock{7}); }, 5, 5, "AllNulls"},
      {"some null",
       [] {
         // Two 32-bit values fill the 8 bytes, and one validity byte is enough for their two
         // one-bit flags.
         return DataBlock(NullableDataBlock{
             std::make_unique<DataBlock>(FixedWidthDataBlock{buffer::VexilBuffer(std::vector<uint8_t>(8)), 32, 2}),
             buffer::VexilBuffer(std::vector<uint8_t>{1})});
       },
       3, 5, "SomeNulls"},
      {"no null",
       [] {
         return DataBlock(FixedWidthDataBlock{buffer::VexilBuffer(std::vector<uint8_t>(8)), 32, 2});
       },
       3, 4, "NoNulls"},
  };
  for (auto& r : rows) {
    uint32_t counter = r.start;
    auto encoded = basic.encode(r.block(), type, counter);
    ASSERT_TRUE(encoded.has_value()) << r.name;
    EXPECT_EQ(counter, r.end) << r.name;
    const auto* n = encoded.value().encoding.get_nullable();
    ASSERT_NE(n, nullptr);
    if (r.kind == "AllNulls") EXPECT_NE(n->get_all_nulls(), nullptr);
    // Without a validity buffer the values take the first index, 3. With some nulls the validity
    // takes 3 and pushes the values to 4, an order readers depend on because the description
    // stores these numbers.
    if (r.kind == "NoNulls") EXPECT_EQ(n->get_no_nulls()->values->get_flat()->buffer->buffer_index, 3u);
    if (r.kind == "SomeNulls") {
      EXPECT_EQ(n->get_some_nulls()->validity->get_flat()->buffer->buffer_index, 3u);
      EXPECT_EQ(n->get_some_nulls()->validity->get_flat()->bits_per_value, 1u);
      EXPECT_EQ(n->get_some_nulls()->values->get_flat()->buffer->buffer_index, 4u);
    }
  }
}

TEST(BlockCompression, SchemesLevelsAndFrames) {
  EXPECT_EQ(phys::parse_compression_scheme("zstd").value(), phys::CompressionScheme::Zstd);
  EXPECT_EQ(phys::parse_compression_scheme("none").value(), phys::CompressionScheme::None);
  // Names must match exactly: case, a space on either side and the empty string are all refused,
  // and the error repeats the text as it was given.
  for (const char* bad : {"ZSTD", " zstd", "zstd ", "", "lz4"}) {
    auto r = phys::parse_compression_scheme(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(std::string("Unknown compression scheme: ") + bad), std::string::npos);
  }
  // The whole text must be one signed 32-bit number. A leading plus is accepted, while a trailing
  // space or a lone "-" gives no level. 2147483648 is one past the largest value and is refused,
  // but -2147483648 is the smallest and fits.
  struct Level {
    const char* text;
    std::optional<int32_t> level;
  } levels[] = {{"+3", 3},
                {"-7", -7},
                {"9", 9},
                {"3 ", std::nullopt},
                {"2147483648", std::nullopt},
                {"-2147483648", INT32_MIN},
                {"-", std::nullopt},
                {"abc", std::nullopt}};
  for (const auto& l : levels) EXPECT_EQ(phys::parse_compression_level(l.text), l.level) << l.text;

  phys::ZstdBufferCompressor z(0);
  std::vector<uint8_t> empty_frame;
  ASSERT_TRUE(z.compress({}, empty_frame).has_value());
  // Empty input still writes a frame, which decodes back to zero bytes.
  EXPECT_FALSE(empty_frame.empty());
  // Starts with a byte in it to show that decompress appends: after decoding nothing, the 42 must
  // still be there.
  std::vector<uint8_t> out{42};
  ASSERT_TRUE(z.decompress(empty_frame, out).has_value());
  EXPECT_EQ(out, std::vector<uint8_t>{42});
  // No bytes at all end inside no frame: they decode to nothing.
  ASSERT_TRUE(z.decompress({}, out).has_value());
  EXPECT_EQ(out, std::vector<uint8_t>{42});

  std::string a(5000, 'a'), b = "bonjour";
  std::vector<uint8_t> frames;
  ASSERT_TRUE(z.compress({reinterpret_cast<const uint8_t*>(a.data()), a.size()}, frames).has_value());
  // compress appends too, so this size marks where the first frame ends and the second begins.
  size_t first = frames.size();
  // Written as a stream: the frame's header leaves the content size out.
  EXPECT_EQ(ZSTD_getFrameContentSize(frames.data(), first), ZSTD_CONTENTSIZE_UNKNOWN);
  ASSERT_TRUE(z.compress({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, frames).has_value());
  std::vector<uint8_t> both;
  // Decoding does not stop at the end of a frame: both are read from the one buffer and their
  // contents joined in order.
  ASSERT_TRUE(z.decompress(frames, both).has_value());
  EXPECT_EQ(std::string(both.begin(), both.end()), a + b);

  // The first frame without its last byte, and nothing of the second. The input runs out inside a
  // frame, which must be an error and not a shorter result.
  std::vector<uint8_t> cut(frames.begin(), frames.begin() + first - 1);
  std::vector<uint8_t> junk;
  auto r = z.decompress(cut, junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
  ASSERT_NE(r.error().boxed(), nullptr);
  EXPECT_EQ(r.error().boxed()->display(), "incomplete frame");
  // A damaged frame: the library's own text, as it stands.
  std::vector<uint8_t> bad = frames;
  // Flips the first byte of the frame's magic number, so the library cannot recognise a frame at
  // all.
  bad[0] ^= 0xff;
  auto damaged = z.decompress(bad, junk);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), vexil_core::ErrorKind::IO);
  ASSERT_NE(damaged.error().boxed(), nullptr);
  EXPECT_EQ(damaged.error().boxed()->display(), "Unknown frame descriptor");

  // A level left out shows up as 0, which zstd takes as its default level. With the None scheme
  // the given level of 9 has no effect.
  EXPECT_EQ(pv::debug_string(*phys::create_buffer_compressor({phys::CompressionScheme::Zstd, std::nullopt})),
            "ZstdBufferCompressor { compression_level: 0 }");
  EXPECT_EQ(pv::debug_string(*phys::create_buffer_compressor({phys::CompressionScheme::None, 9})),
            "NoopBufferCompressor");
}

}  // namespace
}  // namespace vexil_encoding::format
