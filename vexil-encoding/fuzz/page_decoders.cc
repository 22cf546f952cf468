// Reads one 2.0 page described by outside bytes through the page schedulers
// and decoders: whatever the description and the buffers hold, the read ends
// with batches or an error.
//
// Input: u8 column type, u16 row count, u8 buffer count (at most 4), one u16
// size per buffer, u16 description length, the ArrayEncoding bytes, then the
// file image the buffers lie in, back to back from position 0.
//
// A column type of 200 or more reads a field of several columns or a column
// with its own column encoding: (type - 200) % 4 picks List<Int32> (offsets
// column, items column), Utf8 stored as lists of bytes (offsets column,
// bytes column), a blob column (packed descriptions; blob bytes anywhere in
// the image) or a packed struct of UInt8, Int32 and Int64. Then u8 page
// count (1 or 2, one page per column), and per page the row count, buffer
// count, sizes and description as above; the image follows. The rows read
// are those of the first page.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz_input.h"
#include "pv/columnar/types.h"
#include "pv/runtime/runtime.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/format.h"

namespace {

namespace col = pv::columnar;
using namespace vexil_encoding;

col::DataType column_type(uint8_t v) {
  switch (v % 10) {
    case 0:
      return col::DataType::int32();
    case 1:
      return col::DataType::uint8();
    case 2:
      return col::DataType::boolean();
    case 3:
      return col::DataType::utf8();
    case 4:
      return col::DataType::large_binary();
    case 5:
      return col::DataType::fixed_size_list_of(col::DataType::float32(), 3);
    case 6:
      return col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8());
    case 7:
      return col::DataType::int64();
    case 8:
      return col::DataType::fixed_size_binary(4);
    default:
      return col::DataType::int8();
  }
}

using vexil_encoding::fuzz::Reader;

// One page: row count, buffers (laid from `at`), description.
bool read_page(Reader& r, uint64_t& at, decoder::PageInfo& page) {
  uint16_t rows = 0, desc_len = 0;
  uint8_t nbuf = 0;
  if (!r.u16(rows) || !r.u8(nbuf) || rows == 0 || nbuf > 4) return false;
  std::vector<std::pair<uint64_t, uint64_t>> buffers;
  for (uint8_t i = 0; i < nbuf; ++i) {
    uint16_t s = 0;
    if (!r.u16(s)) return false;
    buffers.emplace_back(at, s);
    at += s;
  }
  std::span<const uint8_t> desc;
  if (!r.u16(desc_len) || !r.take(desc_len, desc)) return false;
  auto encoding = ::pb::vexil::encodings::ArrayEncoding::decode(desc);
  if (!encoding.has_value()) return false;
  page = decoder::PageInfo{rows, 0, PageEncoding::legacy(std::move(encoding).value()), std::move(buffers)};
  return true;
}

void read_all(std::vector<decoder::ColumnInfoRef> columns, std::vector<uint32_t> indices, col::SchemaRef schema,
              const pv::Bytes& image, uint64_t rows) {
  for (int pass = 0; pass < 2; ++pass) {
    decoder::DecodeConfig config;
    config.io = InMemoryEncodingsIo::make(image);
    config.batch_size = 7;
    auto selection =
        pass == 0 ? decoder::RowSelection::ranges({decoder::RowRange{0, rows}})
                  : decoder::RowSelection::indices({0, uint64_t(rows / 2), uint64_t(rows / 2), uint64_t(rows - 1)});
    auto got = pv::runtime::block_on(decoder::collect_batches(
        decoder::open_decode_stream(columns, std::move(selection), {}, indices, schema, config)));
    if (std::getenv("PAGE_DECODERS_VERBOSE"))
      std::fprintf(stderr, "pass %d: %s\n", pass, got.has_value() ? "batches" : got.error().display().c_str());
    if (got.has_value()) {
      uint64_t n = 0;
      for (const auto& b : got.value()) n += uint64_t(b.num_rows());
      if (n != (pass == 0 ? rows : 4u)) std::abort();
    }
  }
}

int read_fields(Reader& r, uint8_t type_sel) {
  const int kind = (type_sel - 200) % 4;
  uint8_t npages = 0;
  if (!r.u8(npages) || npages == 0 || npages > 2) return 0;
  uint64_t at = 0;
  std::vector<decoder::ColumnInfoRef> columns;
  for (uint8_t i = 0; i < npages; ++i) {
    auto c = std::make_shared<decoder::ColumnInfo>();
    c->index = i;
    c->encoding = format::values_column_encoding();
    decoder::PageInfo page;
    if (!read_page(r, at, page)) return 0;
    c->page_infos.push_back(std::move(page));
    columns.push_back(std::move(c));
  }
  auto image = pv::Bytes::copy_from(r.in.subspan(r.pos));
  const uint64_t rows = columns[0]->page_infos[0].num_rows;
  col::FieldRef field;
  std::vector<uint32_t> indices{0};
  switch (kind) {
    case 0:
      field = col::Field::make("l", col::DataType::list_of(col::DataType::int32()));
      indices = {0, 1};
      break;
    case 1:
      field = col::Field::make("s", col::DataType::utf8());
      break;
    case 2: {
      field = col::Field::make("b", col::DataType::large_binary(), true, {{"vexil-encoding:blob", "true"}});
      ::pb::vexil::encodings::ColumnEncoding blob;
      blob.set_blob().inner = format::values_column_encoding();
      std::const_pointer_cast<decoder::ColumnInfo>(columns[0])->encoding = std::move(blob);
      break;
    }
    default:
      field = col::Field::make("p",
                               col::DataType::struct_({col::Field::make("x", col::DataType::uint8(), false),
                                                       col::Field::make("y", col::DataType::int32(), false),
                                                       col::Field::make("z", col::DataType::int64(), false)}),
                               false, {{"packed", "true"}});
      break;
  }
  read_all(std::move(columns), std::move(indices), col::Schema::make({field}), image, rows);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::span<const uint8_t>(data, size)};
  uint8_t type_sel = 0, nbuf = 0;
  uint16_t rows = 0, desc_len = 0;
  if (!r.u8(type_sel)) return 0;
  if (type_sel >= 200) return read_fields(r, type_sel);
  if (!r.u16(rows) || !r.u8(nbuf)) return 0;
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
  auto encoding = ::pb::vexil::encodings::ArrayEncoding::decode(desc);
  if (!encoding.has_value()) return 0;
  auto image = pv::Bytes::copy_from(r.in.subspan(r.pos));

  auto c = std::make_shared<decoder::ColumnInfo>();
  c->index = 0;
  c->encoding = format::values_column_encoding();
  c->page_infos.push_back(decoder::PageInfo{rows, 0, PageEncoding::legacy(std::move(encoding).value()), buffers});
  auto schema = col::Schema::make({col::Field::make("x", column_type(type_sel))});
  read_all({c}, {0}, schema, image, rows);
  return 0;
}
