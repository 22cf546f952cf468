// Reads first-format pages out of arbitrary bytes: plain, binary and
// dictionary pages by range, whole and by chosen rows, and page tables.
// Input: a selector byte, a type byte, the page's position and length
// (8 bytes each, little-endian), four bytes of row steps, then the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "memory_reader.h"
#include "pv/columnar/array.h"
#include "vexil_file/page_table.h"
#include "vexil_io/encodings/binary.h"
#include "vexil_io/encodings/dictionary.h"
#include "vexil_io/encodings/plain.h"

namespace {

namespace col = pv::columnar;
namespace enc = vexil_io::encodings;

using fuzz_support::MemoryReader;

// The remainder makes every byte a valid choice among the eleven types: 11 is boolean again, and
// 255 is int32.
col::DataType type_for(uint8_t t) {
  static const std::vector<col::DataType> types = {
      col::DataType::boolean(),
      col::DataType::int8(),
      col::DataType::int32(),
      col::DataType::uint64(),
      col::DataType::float16(),
      col::DataType::decimal128(10, 2),
      col::DataType::fixed_size_binary(3),
      col::DataType::fixed_size_list_of(col::DataType::float32(), 4),
      col::DataType::fixed_size_list_of(col::DataType::boolean(), 3),
      col::DataType::utf8(),
      col::DataType::large_binary(),
  };
  return types[t % types.size()];
}

// Runs one decoder through a full decode, a bounded range, an open-ended range and a take. A
// length of 9 reads rows 3..5 and then from row 4 on; a length of 0 still asks for row 0 of an
// empty page.
template <class D>
void read_all_ways(const D& d, uint64_t length, const std::vector<uint32_t>& rows) {
  using pv::runtime::block_on;
  (void)block_on(d.decode());
  (void)block_on(d.get(vexil_io::RowRangeSelection::range(length / 3, length / 2 + 1)));
  (void)block_on(d.get(vexil_io::RowRangeSelection::from(length / 2)));
  (void)block_on(d.take(col::UInt32Array::from_values(rows)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 2 + 8 + 8 + 4;
  // Shorter input ends here, which keeps the fixed offsets read below within bounds. Exactly 22
  // bytes leave an empty file.
  if (size < kHeader) return 0;
  uint64_t position = 0, length = 0;
  std::memcpy(&position, data + 2, 8);
  std::memcpy(&length, data + 10, 8);
  auto file = pv::Bytes::copy_from(std::span<const uint8_t>(data + kHeader, size - kHeader));
  // Small positions and lengths most of the time, anything now and then.
  if (data[0] & 0x80) {
    // Adding 16 keeps the divisor above zero for an empty file and lets a position fall at or past
    // the end, up to 15 bytes beyond it.
    position %= file.size() + 16;
    length %= 4096;
  }
  std::vector<uint32_t> rows;
  uint32_t row = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Steps of 0 to 16 are summed, so the rows never decrease but may repeat: the bytes 5, 17, 3,
    // 20 give rows 5, 5, 8, 11.
    row += data[18 + i] % 17;
    rows.push_back(row);
  }
  auto reader = std::make_shared<MemoryReader>(file, 64);
  const col::DataType type = type_for(data[1]);
  // The low two bits choose the page kind, independently of the top bit tested above.
  switch (data[0] % 4) {
    case 0:
      if (!type.is_byte_array()) read_all_ways(enc::plain::PlainDecoder(reader, type, position, length), length, rows);
      break;
    case 1: {
      const auto binary = type.is_byte_array() ? type : col::DataType::utf8();
      // The type byte also supplies the flag. As eleven is odd, both flag values occur with each
      // type: bytes 9 and 20 both mean utf8, with the flag set and clear.
      read_all_ways(enc::binary::BinaryDecoder(reader, position, length, data[1] & 1, binary), length, rows);
      break;
    }
    case 2: {
      // Only three values exist, while the keys come from the input and may point past them.
      auto values = col::StringArray::from_values({"a", "b", "c"});
      const auto key = type.is_integer() ? type : col::DataType::uint8();
      enc::dictionary::DictionaryDecoder d(reader, position, length,
                                           col::DataType::dictionary(key, col::DataType::utf8()), values);
      (void)pv::runtime::block_on(d.get(vexil_io::RowRangeSelection::full()));
      (void)pv::runtime::block_on(d.get(vexil_io::RowRangeSelection::indices(col::UInt32Array::from_values(rows))));
      break;
    }
    // The first bound runs from -2 to 5 and the second lies 2 to 5 above it: type byte 9 with
    // length 7 gives -1 and 4.
    default:
      (void)pv::runtime::block_on(vexil_file::page_table::page_table_load(
          reader, position, int32_t(data[1] % 8) - 2, int32_t(data[1] % 8) + int32_t(length % 4), int32_t(rows[1])));
      break;
  }
  return 0;
}
