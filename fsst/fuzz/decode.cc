// Tables and code streams from untrusted bytes. The input is split into a
// table (the first 2312 bytes, or fewer when the input is shorter), then a
// little header: offsets count and output sizes, then offsets and codes.
// Every input is refused with an error or decoded within the output lists;
// coded output is then re-checked against the offsets it reports.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fsst/fsst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A first byte chooses the table's length so short tables are reached too.
  if (size < 1) return 0;
  size_t table_len =
      data[0] < 16 ? std::min<size_t>(data[0], size - 1) : std::min(fsst::FSST_SYMBOL_TABLE_SIZE, size - 1);
  std::vector<uint8_t> table(data + 1, data + 1 + table_len);
  const uint8_t* p = data + 1 + table_len;
  size_t rest = size - 1 - table_len;

  // Offsets count, then output room in multiples of the code bytes.
  size_t n_offsets = rest > 0 ? p[0] % 64 : 0;
  uint8_t room = rest > 1 ? p[1] : 8;
  size_t skip = std::min<size_t>(rest, 2);
  p += skip;
  rest -= skip;
  std::vector<int32_t> offsets;
  for (size_t i = 0; i < n_offsets && rest >= 2; ++i) {
    // Small signed offsets, mostly in range.
    offsets.push_back(int16_t(p[0] | p[1] << 8) % 512);
    p += 2;
    rest -= 2;
  }
  std::vector<uint8_t> codes(p, p + rest);
  std::vector<uint8_t> out(codes.size() * (room % 10) + room / 10, 0xAB);
  std::vector<int32_t> out_offsets(offsets.size() + (room & 1), 0);
  const size_t out_cap = out.size();
  auto r = fsst::fsst_decompress(table, codes, offsets, out, out_offsets);
  if (!r.has_value()) return 0;
  if (out.size() > out_cap || out_offsets.size() != offsets.size()) std::abort();
  bool coded = table.size() >= 8 && (table[3] & 1);
  if (coded) {
    int32_t prev = 0;
    for (int32_t o : out_offsets) {
      if (o < prev || size_t(o) > out.size()) std::abort();
      prev = o;
    }
    if (!out_offsets.empty() && size_t(out_offsets.back()) != out.size()) std::abort();
  } else if (out != codes) {
    std::abort();
  }
  return 0;
}
