#include "vexil_encoding/compression_algo/fastlanes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vexil_encoding::compression_algo::fastlanes {
namespace {

// An independent placement of the bits: bit j of the value at index i lies
// at bit (r*W + j) mod T of packed word ((r*W + j) div T) * LANES + l, with
// the lane and row taken from the index by the inverse of the row rule.
struct Place {
  size_t word;
  unsigned bit;
};

template <class T>
Place place(unsigned i, unsigned j, unsigned w) {
  constexpr unsigned t = 8 * sizeof(T);
  constexpr unsigned lanes = 1024 / t;
  const unsigned lane = i % lanes;
  const unsigned stripe = i / 128;
  const unsigned g = (i % 128) / lanes;
  // Reverse the log2(T / 8) low bits of g.
  unsigned rev = 0;
  for (unsigned b = 0; (8u << b) < t; ++b) rev = (rev << 1) | ((g >> b) & 1);
  const unsigned row = 8 * rev + stripe;
  const unsigned n = row * w + j;
  return {static_cast<size_t>(n / t) * lanes + lane, n % t};
}

template <class T>
std::vector<T> oracle_pack(const std::vector<T>& values, unsigned w) {
  std::vector<T> packed(1024 * w / (8 * sizeof(T)), 0);
  for (unsigned i = 0; i < 1024; ++i) {
    for (unsigned j = 0; j < w; ++j) {
      if ((values[i] >> j) & 1) {
        const Place p = place<T>(i, j, w);
        packed[p.word] = T(packed[p.word] | (T(1) << p.bit));
      }
    }
  }
  return packed;
}

template <class T>
std::vector<T> oracle_unpack(const std::vector<T>& packed, unsigned w) {
  std::vector<T> values(1024, 0);
  for (unsigned i = 0; i < 1024; ++i) {
    for (unsigned j = 0; j < w; ++j) {
      const Place p = place<T>(i, j, w);
      if ((packed[p.word] >> p.bit) & 1) values[i] = T(values[i] | (T(1) << j));
    }
  }
  return values;
}

template <class T>
T low_bits(unsigned w) {
  return w >= 8 * sizeof(T) ? T(~T(0)) : T((T(1) << w) - 1);
}

template <class T>
std::vector<T> random_words(std::mt19937_64& rng, size_t n) {
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(rng());
  return v;
}

// Packs through the entry point into a buffer holding garbage, with a tail of
// extra words that must stay as they were.
template <class T>
std::vector<T> pack_into_garbage(const std::vector<T>& values, unsigned w, std::mt19937_64& rng) {
  const size_t n = packed_len<T>(w);
  std::vector<T> out = random_words<T>(rng, n + 7);
  const std::vector<T> tail(out.begin() + n, out.end());
  auto st = pack_chunk(w, std::span<const T>(values), std::span<T>(out));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(std::vector<T>(out.begin() + n, out.end()), tail) << "words past the chunk were written";
  out.resize(n);
  return out;
}

template <class T>
std::vector<T> unpack_into_garbage(const std::vector<T>& packed, unsigned w, std::mt19937_64& rng) {
  std::vector<T> out = random_words<T>(rng, 1024 + 7);
  const std::vector<T> tail(out.begin() + 1024, out.end());
  auto st = unpack_chunk(w, std::span<const T>(packed), std::span<T>(out));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(std::vector<T>(out.begin() + 1024, out.end()), tail) << "values past the chunk were written";
  out.resize(1024);
  return out;
}

template <class T>
class FastlanesTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(FastlanesTyped, ElementTypes);

// Every width of the element type against the oracle, in both directions,
// with random data whose bits above the width are set as well.
TYPED_TEST(FastlanesTyped, EveryWidthMatchesTheOracle) {
  using T = TypeParam;
  constexpr unsigned t = 8 * sizeof(T);
  std::mt19937_64 rng(0x5eed0000u + t);
  for (unsigned w = 1; w <= t; ++w) {
    SCOPED_TRACE("width " + std::to_string(w));
    const std::vector<T> values = random_words<T>(rng, 1024);
    const std::vector<T> packed = pack_into_garbage(values, w, rng);
    ASSERT_EQ(packed, oracle_pack(values, w));

    std::vector<T> cut = values;
    for (auto& v : cut) v &= low_bits<T>(w);
    EXPECT_EQ(unpack_into_garbage(packed, w, rng), cut);

    // Every bit of a packed chunk belongs to a value: any word pattern
    // unpacks as the oracle says and packs back unchanged.
    const std::vector<T> words = random_words<T>(rng, packed_len<T>(w));
    const std::vector<T> unpacked = unpack_into_garbage(words, w, rng);
    ASSERT_EQ(unpacked, oracle_unpack(words, w));
    EXPECT_EQ(pack_into_garbage(unpacked, w, rng), words);

    // All-ones values fill every bit; zeros and bits above the width alone
    // leave every word zero.
    EXPECT_EQ(pack_into_garbage(std::vector<T>(1024, T(~T(0))), w, rng), std::vector<T>(packed_len<T>(w), T(~T(0))));
    EXPECT_EQ(pack_into_garbage(std::vector<T>(1024, T(~low_bits<T>(w))), w, rng), std::vector<T>(packed_len<T>(w), 0));
    EXPECT_EQ(unpack_into_garbage(std::vector<T>(packed_len<T>(w), T(~T(0))), w, rng),
              std::vector<T>(1024, low_bits<T>(w)));
  }
}

// Where single values land: the value at `index` alone is set, its bits
// 0, 1, ... are laid in order over the segments, every other bit is zero.
struct Segment {
  size_t word;
  unsigned first_bit;
  unsigned count;
};
struct PlacementCase {
  unsigned t;
  unsigned w;
  unsigned index;
  std::vector<Segment> segments;
};

template <class T>
void check_placement(const PlacementCase& c) {
  SCOPED_TRACE(testing::Message() << "T=" << c.t << " W=" << c.w << " index " << c.index);
  std::mt19937_64 rng(c.index);
  const T value = T(static_cast<T>(rng()) | T(1) | T(T(1) << (c.w - 1)));
  std::vector<T> values(1024, 0);
  values[c.index] = value;
  std::vector<T> expected(packed_len<T>(c.w), 0);
  unsigned j = 0;
  for (const Segment& s : c.segments) {
    for (unsigned b = 0; b < s.count; ++b, ++j) {
      if ((value >> j) & 1) expected[s.word] = T(expected[s.word] | (T(1) << (s.first_bit + b)));
    }
  }
  ASSERT_EQ(j, c.w) << "the segments must cover the width";
  EXPECT_EQ(pack_into_garbage(values, c.w, rng), expected);
  values[c.index] = T(value & low_bits<T>(c.w));
  EXPECT_EQ(unpack_into_garbage(expected, c.w, rng), values);
}

TEST(FastlanesLayout, ValuesLandWhereTheLayoutPutsThem) {
  const std::vector<PlacementCase> cases = {
      // Lane 0 straddles at rows 21 and 42; value 5 is row 0 of lane 5.
      {64, 3, 672, {{0, 63, 1}, {16, 0, 2}}},
      {64, 3, 1008, {{32, 61, 3}}},
      {64, 3, 5, {{5, 0, 3}}},
      // Row 5 of lane 0 splits 4 + 8 bits over words 0 and 16.
      {64, 12, 640, {{0, 60, 4}, {16, 0, 8}}},
      // Row 1 of lane 3 splits 22 + 20 bits.
      {64, 42, 131, {{3, 42, 22}, {19, 0, 20}}},
      // Row 12 of lane 0 (index 576) splits 4 + 1 bits.
      {64, 5, 576, {{0, 60, 4}, {16, 0, 1}}},
      // Exact word boundary: row 1 fills the top half, row 2 opens word 1.
      {64, 32, 128, {{0, 32, 32}}},
      {64, 32, 256, {{16, 0, 32}}},
      // Full width is a permutation of whole values.
      {64, 64, 1, {{1, 0, 64}}},
      {64, 64, 128, {{16, 0, 64}}},
      {64, 64, 64, {{128, 0, 64}}},
      // Width 1: bit r of word l is row r of lane l.
      {64, 1, 896 + 64 + 7, {{7, 15, 1}}},
      {32, 5, 768, {{0, 30, 2}, {32, 0, 3}}},
      {32, 5, 896, {{32, 3, 5}}},
      {32, 5, 64, {{32, 8, 5}}},
      {16, 16, 128, {{64, 0, 16}}},
      {16, 16, 64, {{512, 0, 16}}},
      {16, 16, 63, {{63, 0, 16}}},
      {8, 3, 129, {{1, 3, 3}}},
      {8, 3, 256, {{0, 6, 2}, {128, 0, 1}}},
      {8, 3, 384, {{128, 1, 3}}},
      {8, 3, 640, {{128, 7, 1}, {256, 0, 2}}},
      {8, 3, 1023, {{383, 5, 3}}},
  };
  for (const PlacementCase& c : cases) {
    switch (c.t) {
      case 8:
        check_placement<uint8_t>(c);
        break;
      case 16:
        check_placement<uint16_t>(c);
        break;
      case 32:
        check_placement<uint32_t>(c);
        break;
      default:
        check_placement<uint64_t>(c);
        break;
    }
  }
}

TEST(FastlanesLayout, WholeChunkBytes) {
  std::mt19937_64 rng(7);
  // 8-bit values at width 3: fives, and 0xFD whose low three bits are five.
  for (uint8_t v : {uint8_t{5}, uint8_t{0xFD}}) {
    const auto packed = pack_into_garbage(std::vector<uint8_t>(1024, v), 3, rng);
    ASSERT_EQ(packed.size(), 384u);
    for (size_t k = 0; k < 384; ++k) {
      ASSERT_EQ(packed[k], k < 128 ? 0x6D : k < 256 ? 0xDB : 0xB6) << "byte " << k;
    }
  }
  // 16-bit values i with bits 10..15 set, at width 10.
  std::vector<uint16_t> v16(1024);
  for (unsigned i = 0; i < 1024; ++i) v16[i] = uint16_t(i | 0xFC00);
  const auto p16 = pack_into_garbage(v16, 10, rng);
  ASSERT_EQ(p16.size(), 640u);
  EXPECT_EQ(std::vector<uint16_t>(p16.begin(), p16.begin() + 4),
            (std::vector<uint16_t>{0x0000, 0x0401, 0x0802, 0x0C03}));
  // The same through the entry points of the element types.
  std::vector<uint8_t> p8(384);
  ASSERT_TRUE(pack_u8(3, std::vector<uint8_t>(1024, 5), p8).has_value());
  EXPECT_EQ(p8[0], 0x6D);
  std::vector<uint16_t> u16(1024);
  ASSERT_TRUE(unpack_u16(10, p16, u16).has_value());
  EXPECT_EQ(u16[1023], 1023);
  // 8-bit values at full width are copied unchanged, both ways.
  const auto bytes = random_words<uint8_t>(rng, 1024);
  EXPECT_EQ(pack_into_garbage(bytes, 8, rng), bytes);
  EXPECT_EQ(unpack_into_garbage(bytes, 8, rng), bytes);
  // The packed size is 128 * W bytes whatever the element width.
  EXPECT_EQ(packed_len<uint8_t>(3) * 1, 384u);
  EXPECT_EQ(packed_len<uint64_t>(3) * 8, 384u);
  EXPECT_EQ(packed_len<uint64_t>(41) * 8, 5248u);
}

// The fixed-width 64-bit kernels are the ones the entry point runs.
TEST(FastlanesLayout, FixedWidthKernels) {
  std::mt19937_64 rng(11);
  const auto values = random_words<uint64_t>(rng, 1024);
  std::array<uint64_t, 16 * 7> packed{};
  pack_kernel<7>(std::span<const uint64_t, 1024>(values.data(), 1024), packed);
  EXPECT_EQ(std::vector<uint64_t>(packed.begin(), packed.end()), oracle_pack(values, 7));
  std::array<uint64_t, 1024> back{};
  unpack_kernel<7>(packed, back);
  for (unsigned i = 0; i < 1024; ++i) ASSERT_EQ(back[i], values[i] & 0x7F) << i;
}

// --- run-time width entry points ---

std::string slice_text(size_t end, size_t len) {
  return "range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len);
}

// Calls one direction with buffers of the given lengths, filled with a
// pattern; returns the refusal text ("" when accepted) and checks that a
// refused call wrote nothing.
template <class T>
std::string call(bool packing, uint64_t w, size_t in_len, size_t out_len) {
  std::vector<T> in(in_len, T(0x5A));
  std::vector<T> out(out_len, T(0xA5));
  auto st = packing ? pack_chunk<T>(w, in, out) : unpack_chunk<T>(w, in, out);
  if (st.has_value()) return "";
  EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_EQ(out, std::vector<T>(out_len, T(0xA5))) << "a refused call wrote its output";
  return st.error().message();
}

TYPED_TEST(FastlanesTyped, RefusesWidthsOutsideOneToT) {
  using T = TypeParam;
  constexpr uint64_t t = 8 * sizeof(T);
  for (uint64_t w : {uint64_t{0}, t + 1, t + 2, uint64_t{65}, ~uint64_t{0}}) {
    const std::string text = "internal error: entered unreachable code: Unsupported width: " + std::to_string(w);
    for (bool packing : {true, false}) {
      SCOPED_TRACE(testing::Message() << "width " << w << (packing ? " pack" : " unpack"));
      EXPECT_EQ(call<T>(packing, w, 8192, 8192), text);
      // The width is checked before the lengths.
      EXPECT_EQ(call<T>(packing, w, 0, 0), text);
    }
  }
  EXPECT_EQ(call<T>(true, t, 1024, 1024), "");
  EXPECT_EQ(call<T>(false, t, 1024, 1024), "");
}

TYPED_TEST(FastlanesTyped, ChecksTheInputLengthThenTheOutputLength) {
  using T = TypeParam;
  constexpr unsigned t = 8 * sizeof(T);
  for (unsigned w : {1u, 5u, t}) {
    const size_t packed = packed_len<T>(w);
    SCOPED_TRACE(testing::Message() << "width " << w);
    struct Case {
      bool packing;
      size_t in_len;
      size_t out_len;
      std::string text;
    };
    const std::vector<Case> cases = {
        {true, 1024, packed, ""},
        {true, 1023, packed, slice_text(1024, 1023)},
        {true, 1024, packed - 1, slice_text(packed, packed - 1)},
        {true, 1023, packed - 1, slice_text(1024, 1023)},
        {true, 0, 0, slice_text(1024, 0)},
        {false, packed, 1024, ""},
        {false, packed - 1, 1024, slice_text(packed, packed - 1)},
        {false, packed, 1023, slice_text(1024, 1023)},
        {false, packed - 1, 1023, slice_text(packed, packed - 1)},
        {false, 0, 0, slice_text(packed, 0)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (c.packing ? "pack " : "unpack ") << c.in_len << " -> " << c.out_len);
      EXPECT_EQ(call<T>(c.packing, w, c.in_len, c.out_len), c.text);
    }
  }
}

// Elements of the input past the chunk do not change the result.
TYPED_TEST(FastlanesTyped, ReadsOnlyTheLeadingChunk) {
  using T = TypeParam;
  std::mt19937_64 rng(3);
  const unsigned w = 3;
  auto values = random_words<T>(rng, 1024);
  auto longer = values;
  for (int k = 0; k < 1024; ++k) longer.push_back(static_cast<T>(rng()));
  const auto packed = pack_into_garbage(values, w, rng);
  EXPECT_EQ(pack_into_garbage(longer, w, rng), packed);
  auto packed_longer = packed;
  packed_longer.resize(packed.size() + 100, T(~T(0)));
  EXPECT_EQ(unpack_into_garbage(packed_longer, w, rng), unpack_into_garbage(packed, w, rng));
}

}  // namespace
}  // namespace vexil_encoding::compression_algo::fastlanes
