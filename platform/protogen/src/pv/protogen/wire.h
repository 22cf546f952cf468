// Wire-level support for the generated message codecs: the decode error with
// its (message, field) path, the bounded reader, and the writers that fill an
// exactly sized buffer.
//
// Decoding rules shared by every generated message:
//  - a message decoded on its own starts with a nesting budget of 100; every
//    nested message, map entry and skipped group is read with one less, and
//    entering one with a budget of 0 fails with "recursion limit reached";
//  - reads are bounded by the end of the whole input, and a nested message
//    whose last field ends past its declared length fails afterwards with
//    "delimited length exceeded";
//  - unknown fields (groups included) are skipped and dropped.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pv/base/error.h"

namespace pv::protogen {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType w);

inline constexpr uint32_t kRecursionLimit = 100;

// A failed decode: a description and the (message, field) pairs the failure
// passed through on its way out, innermost first.
class DecodeError final : public pv::ErrorValue {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& path() const { return path_; }
  // Appends one (message, field) pair; pairs are pushed innermost first.
  void push(std::string_view message, std::string_view field) { path_.emplace_back(message, field); }

  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string display() const override;
  // DecodeError { description: "...", stack: [("Msg", "field"), ...] }
  std::string debug() const override;
  void debug_fmt(pv::DebugWriter& w) const override;

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.description_ == b.description_ && a.path_ == b.path_;
  }

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> path_;
};

bool valid_utf8(const uint8_t* p, size_t n);

// The reader state of one decode. Every method returns false on failure after
// recording the error; callers return false in turn, adding their path pair.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : p(data), end(data + size) {}
  explicit Decoder(std::span<const uint8_t> s) : Decoder(s.data(), s.size()) {}

  const uint8_t* p;
  const uint8_t* end;

  bool fail(std::string description);
  // Adds (message, field) to the recorded error; always returns false.
  bool push(const char* message, const char* field) {
    err_->push(message, field);
    return false;
  }
  DecodeError take_error() { return err_ ? std::move(*err_) : DecodeError("unknown decode failure"); }

  size_t remaining() const { return static_cast<size_t>(end - p); }

  bool read_varint(uint64_t& v) {
    if (p < end && *p < 0x80) {
      v = *p++;
      return true;
    }
    return read_varint_slow(v);
  }

  bool read_key(uint32_t& field, WireType& wt) {
    uint64_t key;
    if (p < end && *p < 0x80) {
      key = *p++;
    } else if (!read_varint_slow(key)) {
      return false;
    }
    if (key > 0xFFFFFFFFull) return fail_key(key);
    uint32_t w = static_cast<uint32_t>(key & 7);
    if (w > 5) return fail_wire_value(w);
    if (key < 8) return fail("invalid tag value: 0");
    field = static_cast<uint32_t>(key >> 3);
    wt = static_cast<WireType>(w);
    return true;
  }

  bool check_wire(WireType got, WireType want) {
    if (got == want) return true;
    return fail_wire(got, want);
  }

  // Reads a length prefix; the bytes it announces must lie within the input.
  bool read_len(const uint8_t*& limit) {
    uint64_t len;
    if (!read_varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    limit = p + len;
    return true;
  }

  // Enters a nested message or map entry: checks the budget, then reads the length.
  bool enter(uint32_t budget, const uint8_t*& limit) {
    if (budget == 0) return fail("recursion limit reached");
    return read_len(limit);
  }

  // Ends a nested message: its fields must have ended exactly at its length.
  bool leave(const uint8_t* limit) {
    if (p == limit) return true;
    return fail("delimited length exceeded");
  }

  bool read_fixed32(uint32_t& v) {
    if (remaining() < 4) return fail("buffer underflow");
    std::memcpy(&v, p, 4);
    p += 4;
    if constexpr (std::endian::native == std::endian::big) v = byteswap32(v);
    return true;
  }
  bool read_fixed64(uint64_t& v) {
    if (remaining() < 8) return fail("buffer underflow");
    std::memcpy(&v, p, 8);
    p += 8;
    if constexpr (std::endian::native == std::endian::big) v = byteswap64(v);
    return true;
  }

  bool read_bytes(std::string& out) {
    const uint8_t* limit;
    if (!read_len(limit)) return false;
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(limit - p));
    p = limit;
    return true;
  }
  bool read_string(std::string& out) {
    if (!read_bytes(out)) return false;
    if (!valid_utf8(reinterpret_cast<const uint8_t*>(out.data()), out.size())) {
      out.clear();
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return true;
  }

  // Skips one unknown field whose key has been read.
  bool skip(uint32_t field, WireType wt, uint32_t budget);

 private:
  static uint32_t byteswap32(uint32_t v) { return __builtin_bswap32(v); }
  static uint64_t byteswap64(uint64_t v) { return __builtin_bswap64(v); }
  bool read_varint_slow(uint64_t& v);
  bool fail_key(uint64_t key);
  bool fail_wire_value(uint32_t w);
  bool fail_wire(WireType got, WireType want);

  std::unique_ptr<DecodeError> err_;
};

// ---- writing ----

inline constexpr size_t varint_size(uint64_t v) { return static_cast<size_t>((std::bit_width(v | 1) + 6) / 7); }

inline uint8_t* write_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline uint8_t* write_fixed32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}
inline uint8_t* write_fixed64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}

inline uint8_t* write_raw(uint8_t* p, const std::string& s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline constexpr uint32_t make_key(uint32_t field, WireType wt) { return (field << 3) | static_cast<uint32_t>(wt); }

template <uint32_t Key>
inline uint8_t* write_key(uint8_t* p) {
  if constexpr (Key < 0x80) {
    *p++ = static_cast<uint8_t>(Key);
    return p;
  } else if constexpr (Key < 0x4000) {
    *p++ = static_cast<uint8_t>(Key | 0x80);
    *p++ = static_cast<uint8_t>(Key >> 7);
    return p;
  } else {
    return write_varint(p, Key);
  }
}

}  // namespace pv::protogen
