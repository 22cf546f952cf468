// FSST string compression of a column of strings in the columnar layout: one
// byte buffer holding every string back to back and n + 1 signed 32-bit
// offsets. A table of at most 255 symbols (1 to 8 bytes each) is learned from
// a random sample of the strings; each string then becomes a sequence of
// one-byte codes, where a code below 255 stands for a symbol and 255 escapes
// one literal byte. The table travels with the data as a 2312-byte buffer.
//
// Inputs below 4 MiB are not coded: the table records the stored form and
// the output is a copy of the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pv/base/debug.h"
#include "pv/base/error.h"
#include "pv/base/result.h"

namespace fsst {

// Size of the serialised table: header, 256 symbol values, 256 lengths.
inline constexpr size_t FSST_SYMBOL_TABLE_SIZE = 8 + 256 * 8 + 256;
// Inputs with fewer bytes are stored, not coded.
inline constexpr size_t FSST_LEAST_INPUT_SIZE = 4 * 1024 * 1024;
// First code of a real symbol while a table is being learned.
inline constexpr uint16_t FSST_CODE_BASE = 256;
// The escape code of a code stream: the next byte is a literal.
inline constexpr uint8_t FSST_ESC = 255;
// The magic in bits 32-63 of the table header.
inline constexpr uint64_t FSST_MAGIC = 0x4653535400000000ULL;

enum class ErrorKind {
  InvalidInput,
  InvalidData,
  Other,
};

// An I/O-style error: a kind and a message. Display is the message.
class Error : public pv::ErrorValue {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const override { return message_; }
  std::string debug() const override;
  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.message_ == b.message_; }

 private:
  ErrorKind kind_;
  std::string message_;
};

void debug_fmt(pv::DebugWriter& w, ErrorKind k);

template <class T = void>
using Result = pv::Result<T, Error>;

// 32 bytes that seed the generator drawing the sample.
using Seed = std::array<uint8_t, 32>;

// Learns a table from `input` (strings delimited by `input_offsets`), writes
// it into `symbol_table` (exactly FSST_SYMBOL_TABLE_SIZE bytes, zero-filled by
// the caller) and codes every string into `output` / `output_offsets`. The
// output lists come sized (at least the input's length and offsets count;
// twice the input's bytes is always enough) and are cut to what was produced.
// The sample is drawn with a generator seeded from the operating system's
// entropy source, so the coded bytes differ from call to call.
Result<> fsst_compress(std::span<uint8_t> symbol_table, std::span<const uint8_t> input,
                       std::span<const int32_t> input_offsets, std::vector<uint8_t>& output,
                       std::vector<int32_t>& output_offsets);

// The same with a given seed: equal seeds and inputs give equal outputs.
Result<> fsst_compress_with_seed(const Seed& seed, std::span<uint8_t> symbol_table, std::span<const uint8_t> input,
                                 std::span<const int32_t> input_offsets, std::vector<uint8_t>& output,
                                 std::vector<int32_t>& output_offsets);

// Expands strings coded with `symbol_table` (or copies them for a stored-form
// table). `output` must hold at least 3x the compressed bytes (coded form) or
// 1x (stored form); `output_offsets` at least as many entries as the
// compressed offsets, and one. Both are cut to what was produced. Damaged
// tables and code streams are errors; nothing is read or written outside the
// given buffers.
Result<> fsst_decompress(std::span<const uint8_t> symbol_table, std::span<const uint8_t> input,
                         std::span<const int32_t> input_offsets, std::vector<uint8_t>& output,
                         std::vector<int32_t>& output_offsets);

}  // namespace fsst
