// Reads one 2.1 page described by outside bytes through the structural page
// schedulers, decoders and decompressors: whatever the description and the
// buffers hold, the read ends with batches or an error.
//
// Input: u8 column type, u16 row count, u8 buffer count (at most 4), one u16
// size per buffer, u16 description length, the PageLayout bytes, then the
// file image the buffers lie in, back to back from position 0. Seeds are
// written by the V21Pages tests (V21_WRITE_SEEDS=<dir>).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz_input.h"
#include "pv/columnar/types.h"
#include "pv/runtime/runtime.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encodings/physical/miniblock.h"
#include "vexil_encoding/format.h"

namespace {

namespace col = pv::columnar;
using namespace vexil_encoding;

col::DataType leaf_type(uint8_t v) {
  switch (v % 8) {
    case 0:
      return col::DataType::int32();
    case 1:
      return col::DataType::int64();
    case 2:
      return col::DataType::utf8();
    case 3:
      return col::DataType::boolean();
    case 4:
      return col::DataType::fixed_size_list_of(col::DataType::float32(), 3);
    case 5:
      return col::DataType::null();
    case 6:
      return col::DataType::binary();
    default:
      return col::DataType::uint8();
  }
}

// Bits 3-4 of the selector wrap the leaf in zero, one or two lists.
col::DataType column_type(uint8_t v) {
  col::DataType t = leaf_type(v);
  for (int depth = (v >> 3) % 3; depth > 0; --depth) t = col::DataType::list(col::Field::make("item", t, true));
  return t;
}

using vexil_encoding::fuzz::Reader;

// Every mini-block decompressor over the image's bytes as one chunk.
void decompress_chunks(std::span<const uint8_t> bytes, uint16_t n) {
  namespace ph = encodings::physical;
  auto strategy = ph::core_decompressor_strategy();
  std::vector<::pb::vexil::encodings::ArrayEncoding> encodings(4);
  ::pb::vexil::encodings::Bitpack2 b;
  b.uncompressed_bits_per_value = 8u << (n % 4);
  encodings[0].array_encoding = b;
  encodings[1].array_encoding = ::pb::vexil::encodings::BinaryMiniBlock{};
  ::pb::vexil::encodings::Flat f;
  f.bits_per_value = n % 2 ? 1 : 32;
  encodings[2].array_encoding = f;
  ::pb::vexil::encodings::FsstMiniBlock fsst;
  fsst.symbol_table = std::string(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 2312));
  encodings[3].array_encoding = std::move(fsst);
  for (const auto& e : encodings) {
    auto d = strategy->create_miniblock_decompressor(e);
    if (!d) continue;
    const uint64_t count = n % 1100;
    buffer::VexilBuffer chunk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (auto width = d.value()->fixed_value_bytes()) {
      // Straight into a caller's buffer, a part of the chunk's values.
      const uint64_t from = count / 3, to = count - count / 5;
      std::vector<uint8_t> out(to > from ? (to - from) * *width : 0);
      auto st = d.value()->decompress_into(chunk, count, from, to, out.data());
      (void)st;
    }
    auto r = d.value()->decompress(std::move(chunk), count);
    (void)r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::span<const uint8_t>(data, size)};
  uint8_t type_sel = 0, nbuf = 0;
  uint16_t rows = 0, desc_len = 0;
  if (!r.u8(type_sel) || !r.u16(rows) || !r.u8(nbuf)) return 0;
  if (rows == 0 || nbuf > 4) return 0;
  std::vector<std::pair<uint64_t, uint64_t>> buffers;
  uint64_t at = 0;
  for (uint8_t i = 0; i < nbuf; ++i) {
    uint16_t s = 0;
    if (!r.u16(s)) return 0;
    buffers.emplace_back(at, s);
    at += s;
  }
  std::span<const uint8_t> desc;
  if (!r.u16(desc_len) || !r.take(desc_len, desc)) return 0;
  auto image_bytes = r.in.subspan(r.pos);
  decompress_chunks(image_bytes, rows);
  auto layout = ::pb::vexil::encodings::PageLayout::decode(desc);
  if (!layout.has_value()) return 0;
  auto image = pv::Bytes::copy_from(image_bytes);

  auto c = std::make_shared<decoder::ColumnInfo>();
  c->index = 0;
  c->encoding = format::values_column_encoding();
  c->page_infos.push_back(decoder::PageInfo{rows, 0, PageEncoding::structural(std::move(layout).value()), buffers});
  auto schema = col::Schema::make({col::Field::make("x", column_type(type_sel))});
  for (int pass = 0; pass < 2; ++pass) {
    decoder::DecodeConfig config;
    config.io = InMemoryEncodingsIo::make(image);
    config.batch_size = 7;
    config.should_validate = true;
    auto selection = pass == 0 ? decoder::RowSelection::ranges({decoder::RowRange{0, rows}})
                               : decoder::RowSelection::indices({0, uint64_t(rows / 2), uint64_t(rows - 1)});
    auto got = pv::runtime::block_on(
        decoder::collect_batches(decoder::open_decode_stream({c}, std::move(selection), {}, {0}, schema, config)));
    if (std::getenv("V21_PAGES_VERBOSE"))
      std::fprintf(stderr, "pass %d: %s\n", pass, got.has_value() ? "batches" : got.error().display().c_str());
    if (got.has_value()) {
      uint64_t n = 0;
      for (const auto& b : got.value()) n += uint64_t(b.num_rows());
      uint64_t want = pass == 0 ? rows : (rows == 1 ? 1u : rows == 2 ? 2u : 3u);
      if (n != want) std::abort();
    }
  }
  return 0;
}
