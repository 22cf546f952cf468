/*
 * Encodes and decodes columns of strings and reports failures as Error values. Encoding ends in
 * the seeded entry point, which either stores the input unchanged or draws a sample, learns a
 * table from it, serialises the table and codes the strings with it. Decoding reads the table's
 * header first and learns from it whether to copy the input or to expand codes through value and
 * length arrays. Offsets are range-checked before strings are coded or decoded, because the loops
 * index by them without further tests.
 */
#include "fsst/fsst.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "fsst/random.h"
#include "fsst/symbol_table.h"

namespace fsst {
namespace {

Error invalid_input(std::string msg) { return Error(ErrorKind::InvalidInput, std::move(msg)); }
Error invalid_data(std::string msg) { return Error(ErrorKind::InvalidData, std::move(msg)); }

// Every offset must address a position of a buffer of `size` bytes.
Result<> check_offsets(std::span<const int32_t> offsets, size_t size, std::string_view what) {
  for (size_t i = 0; i < offsets.size(); ++i) {
    // The sign is tested first, since the cast would turn -1 into a huge size. An offset equal to
    // size is allowed: it marks the end of the last string.
    if (offsets[i] < 0 || size_t(offsets[i]) > size) {
      return pv::Err(invalid_input(
          fmt::format("{} offset {} at index {} is outside the {} bytes of the buffer", what, offsets[i], i, size)));
    }
  }
  return {};
}

// The stored form: the header alone, the data copied as it stands.
void store(std::span<uint8_t> table, std::span<const uint8_t> input, std::span<const int32_t> offsets,
           std::vector<uint8_t>& output, std::vector<int32_t>& output_offsets) {
  // The low 32 bits of FSST_MAGIC are zero, so bit 24 is clear, and that is how fsst_decompress
  // recognises stored data.
  store_le64(table.data(), FSST_MAGIC);
  output.assign(input.begin(), input.end());
  output_offsets.assign(offsets.begin(), offsets.end());
}

}  // namespace

std::string Error::debug() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("Error").field("kind", kind_).field("message", message_).finish();
  return out;
}

void debug_fmt(pv::DebugWriter& w, ErrorKind k) {
  switch (k) {
    case ErrorKind::InvalidInput:
      w.write("InvalidInput");
      return;
    case ErrorKind::InvalidData:
      w.write("InvalidData");
      return;
    case ErrorKind::Other:
      w.write("Other");
      return;
  }
}

Result<> fsst_compress(std::span<uint8_t> symbol_table, std::span<const uint8_t> input,
                       std::span<const int32_t> input_offsets, std::vector<uint8_t>& output,
                       std::vector<int32_t>& output_offsets) {
  if (symbol_table.size() == FSST_SYMBOL_TABLE_SIZE && input.size() < FSST_LEAST_INPUT_SIZE) {
    // Stored inputs draw no sample: the entropy source is not needed.
    store(symbol_table, input, input_offsets, output, output_offsets);
    return {};
  }
  Seed seed{};
  // With a wrongly sized table the seed stays zero; the call below refuses that size before it
  // uses the seed.
  if (symbol_table.size() == FSST_SYMBOL_TABLE_SIZE) seed = PV_TRY(os_seed());
  return fsst_compress_with_seed(seed, symbol_table, input, input_offsets, output, output_offsets);
}

Result<> fsst_compress_with_seed(const Seed& seed, std::span<uint8_t> symbol_table, std::span<const uint8_t> input,
                                 std::span<const int32_t> input_offsets, std::vector<uint8_t>& output,
                                 std::vector<int32_t>& output_offsets) {
  if (symbol_table.size() != FSST_SYMBOL_TABLE_SIZE) {
    return pv::Err(invalid_input(
        fmt::format("the symbol table buffer for FSST encoder must have size {}", FSST_SYMBOL_TABLE_SIZE)));
  }
  if (input.size() < FSST_LEAST_INPUT_SIZE) {
    store(symbol_table, input, input_offsets, output, output_offsets);
    return {};
  }
  if (output.size() < input.size()) return pv::Err(invalid_input("output buffer too small for FSST encoder"));
  if (output_offsets.size() < input_offsets.size()) {
    return pv::Err(invalid_input("output offsets buffer too small for FSST encoder"));
  }
  // draw_sample takes a remainder by the number of rows, which is one less than the number of
  // offsets; a single offset would divide by zero.
  if (input_offsets.size() < 2) {
    return pv::Err(
        invalid_input(fmt::format("the FSST encoder needs at least two input offsets, got {}", input_offsets.size())));
  }
  // Only the range is checked, not the order. Sampling and coding both treat a pair of offsets
  // that does not rise as an empty string.
  PV_TRY(check_offsets(input_offsets, input.size(), "input"));

  ChaChaRng rng(seed);
  Sample sample = draw_sample(rng, input, input_offsets);
  auto table = build_symbol_table(sample);
  if (!table.has_value()) {
    // No learned table beat the floor of the learning (long rows of
    // incompressible bytes): keep the strings as they are rather than fail
    // the write; every reader takes the stored form.
    store(symbol_table, input, input_offsets, output, output_offsets);
    return {};
  }
  // The table is written before the strings are coded, so symbol_table is already filled if
  // compress_strings then fails for lack of room.
  write_table(*table.value(), symbol_table);
  return compress_strings(*table.value(), input, input_offsets, output, output_offsets);
}

Result<> fsst_decompress(std::span<const uint8_t> symbol_table, std::span<const uint8_t> input,
                         std::span<const int32_t> input_offsets, std::vector<uint8_t>& output,
                         std::vector<int32_t>& output_offsets) {
  auto size_error = [] {
    return pv::Err(invalid_input(
        fmt::format("the symbol table buffer for FSST decoder must have size {}", FSST_SYMBOL_TABLE_SIZE)));
  };
  if (symbol_table.size() < 8) return size_error();
  const uint64_t header = load_le64(symbol_table.data());
  if ((header & FSST_MAGIC) != FSST_MAGIC) {
    return pv::Err(invalid_data("the input buffer is not a valid FSST compressed data"));
  }
  if (symbol_table.size() != FSST_SYMBOL_TABLE_SIZE) return size_error();
  const bool coded = (header >> 24) & 1;
  // Dividing the output size avoids overflow in 3 * input.size(): 10 coded bytes need 30 bytes of
  // room, and 29 / 3 = 9 is refused. A symbol can expand to 8 bytes, so the loop below still
  // checks the room as it goes.
  if ((coded && output.size() / 3 < input.size()) || (!coded && output.size() < input.size())) {
    return pv::Err(invalid_input("output buffer too small for FSST decoder"));
  }
  // Decoding coded data writes output_offsets[0] even when there are no input offsets, so an empty
  // list is refused too.
  if (output_offsets.size() < input_offsets.size() || output_offsets.empty()) {
    return pv::Err(invalid_input("output offsets buffer too small for FSST decoder"));
  }
  // Stored data must stand as it is; coded data is walked by its offsets.
  if (auto r = check_offsets(input_offsets, input.size(), "compressed"); !r) {
    // The same check reports InvalidInput when encoding; here bad offsets count as damaged data,
    // so the kind is changed and the message kept.
    return pv::Err(invalid_data(r.error().message()));
  }

  if (!coded) {
    output.assign(input.begin(), input.end());
    output_offsets.assign(input_offsets.begin(), input_offsets.end());
    return {};
  }

  // Codes at or above the symbol count stand for nothing.
  const uint32_t n = uint32_t(header & 0xFF);
  uint64_t values[256] = {};
  uint8_t lengths[256] = {};
  for (uint32_t k = 0; k < n; ++k) {
    // Lengths follow directly after the n values, not after room for 256 of them, matching
    // write_table. With n at most 255 the last index is 2302, inside the 2312-byte table.
    uint8_t len = symbol_table[8 + 8 * n + k];
    if (len < 1 || len > 8) {
      return pv::Err(invalid_data(fmt::format("FSST symbol {} has length {}, not 1 to 8", k, len)));
    }
    uint64_t v = load_le64(symbol_table.data() + 8 + 8 * k);
    // Bytes beyond the symbol's length are cleared. Length 8 is handled apart because shifting a
    // 64-bit value by 64 is undefined.
    values[k] = len == 8 ? v : v & ((uint64_t(1) << (8 * len)) - 1);
    lengths[k] = len;
  }

  uint8_t* out = output.data();
  const size_t cap = output.size();
  const uint8_t* in = input.data();
  size_t op = 0;
  output_offsets[0] = 0;
  auto too_small = [] { return pv::Err(invalid_input("output buffer too small for FSST decoder")); };
  for (size_t i = 1; i < input_offsets.size(); ++i) {
    size_t ip = size_t(input_offsets[i - 1]);
    const size_t end = size_t(input_offsets[i]);
    while (ip < end) {
      // The 32 bytes of room cover four 8-byte writes. op never passes cap, so the subtraction
      // cannot wrap.
      if (end - ip >= 4 && cap - op >= 32) {
        // Four codes at once; each symbol is written as its whole 8-byte word.
        uint32_t x = load_le32(in + ip);
        // Sets the top bit of each byte that equals 255 and no other. For the codes 05 FF 07 09
        // the result is 0x00008000, whose lowest set bit is 15, so plain becomes 1.
        uint32_t esc = (x & ~((~x & 0x7F7F7F7Fu) + 0x7F7F7F7Fu)) & 0x80808080u;
        uint32_t plain = esc == 0 ? 4 : uint32_t(__builtin_ctz(esc)) >> 3;
        for (uint32_t j = 0; j < plain; ++j) {
          uint8_t c = in[ip + j];
          // All 8 bytes are written but op moves only by the symbol's length, so the next write
          // covers the excess.
          store_le64(out + op, values[c]);
          op += lengths[c];
        }
        // With fewer than four plain codes, ip now stands on the escape byte, which the
        // single-code path below handles.
        ip += plain;
        if (plain == 4) continue;
      }
      uint8_t c = in[ip];
      if (c == FSST_ESC) {
        // An escape may not take its literal from the next string, so the test is against this
        // string's end, not the buffer's.
        if (ip + 1 >= end) {
          return pv::Err(invalid_data(fmt::format("FSST compressed string {} ends with an escape", i - 1)));
        }
        if (op >= cap) return too_small();
        out[op++] = in[ip + 1];
        ip += 2;
      } else {
        size_t len = lengths[c];
        // Near the end of the output only len bytes may be written, hence the detour through a
        // local word.
        if (cap - op < len) return too_small();
        uint8_t word[8];
        store_le64(word, values[c]);
        std::memcpy(out + op, word, len);
        op += len;
        ip += 1;
      }
    }
    if (op > size_t(INT32_MAX)) return pv::Err(invalid_data("FSST decoded data does not fit in 32-bit offsets"));
    output_offsets[i] = int32_t(op);
  }
  output.resize(op);
  output_offsets.resize(input_offsets.size());
  return {};
}

}  // namespace fsst
