/*
 * Turns wire bytes into values or recorded errors: the out-of-line parts of the bounded reader,
 * the error texts and the UTF-8 check. Failures go through Decoder::fail, which stores the error
 * and returns false, so a refusal travels outwards as a plain bool. Skipping an unknown field
 * moves the reader past it and recurses only for groups, whose length is known only once their end
 * tag is met.
 */
#include "pv/protogen/wire.h"

#include <fmt/format.h>

#include "pv/base/debug.h"

namespace pv::protogen {

std::string_view wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::string DecodeError::debug() const { return pv::debug_string(*this); }

// Through the debug facility, so that the texts are quoted and escaped (a
// type-URL refusal holds quotes of its own) and the multi-line form nests.
void DecodeError::debug_fmt(pv::DebugWriter& w) const {
  w.record("DecodeError").field("description", description_).field("stack", path_).finish();
}

bool valid_utf8(const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. One
      // set bit sends the block to the per-character code below.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 could only start overlong forms of ASCII, so starting at C2 leaves two-byte
    // sequences needing no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must precede the loop, which reads p[i] without a bound of its own.
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms and surrogates: ed a0 80 gives 0xD800.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += len;
  }
  return true;
}

bool Decoder::fail(std::string description) {
  // Replaces an earlier error together with its path, so callers push their pairs only after this.
  err_ = std::make_unique<DecodeError>(std::move(description));
  return false;
}

bool Decoder::fail_key(uint64_t key) { return fail(fmt::format("invalid key value: {}", key)); }

bool Decoder::fail_wire_value(uint32_t w) { return fail(fmt::format("invalid wire type value: {}", w)); }

bool Decoder::fail_wire(WireType got, WireType want) {
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(want)));
}

bool Decoder::read_varint_slow(uint64_t& v) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return fail("invalid varint");
    uint8_t b = *p++;
    // The tenth byte is shifted by 63, so only its lowest bit fits in 64.
    if (i == 9 && b > 1) return fail("invalid varint");
    // Low groups come first: ac 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = value;
      return true;
    }
  }
  return fail("invalid varint");
}

bool Decoder::skip(uint32_t field, WireType wt, uint32_t budget) {
  // Checked before the wire type, so even a scalar needs a budget of at least 1.
  if (budget == 0) return fail("recursion limit reached");
  switch (wt) {
    case WireType::Varint: {
      uint64_t v;
      return read_varint(v);
    }
    case WireType::SixtyFourBit:
      if (remaining() < 8) return fail("buffer underflow");
      p += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (remaining() < 4) return fail("buffer underflow");
      p += 4;
      return true;
    case WireType::LengthDelimited: {
      const uint8_t* limit;
      if (!read_len(limit)) return false;
      p = limit;
      return true;
    }
    case WireType::StartGroup:
      for (;;) {
        uint32_t inner;
        WireType iwt;
        if (!read_key(inner, iwt)) return false;
        if (iwt == WireType::EndGroup) {
          // Inner groups consume their own end tags in the recursive call, so this one must close
          // the current group.
          if (inner != field) return fail("unexpected end group tag");
          return true;
        }
        if (!skip(inner, iwt, budget - 1)) return false;
      }
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  return fail("unexpected end group tag");
}

}  // namespace pv::protogen
