/*
 * Turns row-id sequences into protobuf bytes and back, one segment at a time. Encoding maps each
 * segment form to its own message field and has no failure path. Decoding picks the form from the
 * field that is set, rebuilds it and runs one shared invariant check before handing the segment
 * out. Value arrays and range holes go through the same encoded-array pair, which packs offsets
 * and values as little-endian bytes.
 */
#include "vexil_table/rowids/serialization.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vexil_table::rowids {
namespace pbt = pb::vexil::table;
namespace ea = encoded_array;
using namespace segment;  // NOLINT(google-build-using-namespace)

namespace {

vexil_core::Error invalid(std::string_view m) { return vexil_core::error::invalid_input_from_str(m); }

// Writes the lowest byte of each element first by shifting, so the result does not depend on the
// host's byte order: the uint16_t 0x0102 becomes 02 01.
template <class T>
std::string pack_le(const std::vector<T>& v) {
  std::string out(v.size() * sizeof(T), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t b = 0; b < sizeof(T); ++b) out[i * sizeof(T) + b] = static_cast<char>((v[i] >> (8 * b)) & 0xFF);
  }
  return out;
}

template <class T>
vexil_core::Result<std::vector<T>> unpack_le(const std::string& bytes, std::string_view name) {
  // A length that is no multiple of the element size means a cut element, so it is refused rather
  // than rounded down: 5 bytes fail for uint16_t, while 0 bytes give an empty array.
  if (bytes.size() % sizeof(T) != 0) {
    return pv::Err(vexil_core::error::invalid_input_from_string("Must have even number of bytes to store " +
                                                                std::string(name) + " array"));
  }
  std::vector<T> out(bytes.size() / sizeof(T));
  for (size_t i = 0; i < out.size(); ++i) {
    T v = 0;
    for (size_t b = 0; b < sizeof(T); ++b) {
      // The uint8_t cast stops a negative char from spreading its sign over the higher bytes.
      // Widening to T before the shift is needed because shifting an int by 32 or more is
      // undefined.
      v |= static_cast<T>(static_cast<T>(static_cast<uint8_t>(bytes[i * sizeof(T) + b])) << (8 * b));
    }
    out[i] = v;
  }
  return out;
}

// Offsets whose sum with the base passes 64 bits would stand for ids that
// wrap around to small ones: other ids than the stored ones.
template <class Off>
vexil_core::Result<void> check_offsets_fit(uint64_t base, const std::vector<Off>& offsets) {
  for (Off o : offsets) {
    // Compares by subtraction because base + o would itself wrap. With a base of UINT64_MAX - 5,
    // offset 5 passes and 6 fails.
    if (o > UINT64_MAX - base) return pv::Err(invalid("row-id offset passes 64 bits from its base"));
  }
  return {};
}

// Equal neighbours fail too, so a passing array has no duplicates; zero or one value passes.
bool strictly_ascending(const ea::EncodedU64Array& a) {
  for (size_t i = 1; i < a.count(); ++i) {
    if (a.at(i) <= a.at(i - 1)) return false;
  }
  return true;
}

// The invariants the segment operations rely on.
vexil_core::Result<void> check_segment(const U64Segment& s) {
  // Unsorted values match neither branch below and pass in any order, duplicates included.
  return std::visit(
      [](const auto& f) -> vexil_core::Result<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SortedValues>) {
          if (!strictly_ascending(f.values)) return pv::Err(invalid("sorted row ids are not ascending"));
        } else if constexpr (!std::is_same_v<F, UnsortedValues>) {
          if (f.start > f.end) return pv::Err(invalid("row-id range starts after its end"));
          // Its ids would be taken to run from start to start - 1 (to the
          // largest id when start is 0): row-id lookups would lose the entry
          // of another fragment starting at the same id, or refuse them all.
          if constexpr (!std::is_same_v<F, Range>) {
            if (f.start == f.end) return pv::Err(invalid("row-id range with holes or a bitmap holds no ids"));
          }
          if constexpr (std::is_same_v<F, RangeWithHoles>) {
            if (!strictly_ascending(f.holes)) return pv::Err(invalid("row-id holes are not ascending"));
            size_t n = f.holes.count();
            // The order check above makes the first hole the smallest and the last the largest, so
            // these two comparisons bound every hole between them.
            if (n > 0 && (f.holes.at(0) < f.start || f.holes.at(n - 1) >= f.end)) {
              return pv::Err(invalid("row-id hole outside its range"));
            }
          } else if constexpr (std::is_same_v<F, RangeWithBitmap>) {
            uint64_t bits = f.end - f.start;
            const auto& bytes = f.bitmap.data;
            // Rounds up to whole bytes without adding 7 first, which could wrap for a span near
            // 2^64. A range of 10 ids needs 2 bytes.
            uint64_t needed = bits / 8 + (bits % 8 != 0 ? 1 : 0);
            if (bytes.size() < needed) {
              return pv::Err(invalid("row-id bitmap is shorter than its range"));
            }
            for (size_t i = bits / 8; i < bytes.size(); ++i) {
              // Bytes before bits / 8 hold only bits of the range and are not looked at. For 10
              // ids, byte 1 may use its two lowest bits (mask 0x03); for 16 ids the mask of byte 2
              // is 0, so extra bytes pass only when zero.
              uint8_t allowed = i == bits / 8 ? static_cast<uint8_t>((1u << (bits % 8)) - 1) : 0;
              if ((bytes[i] & ~allowed) != 0) return pv::Err(invalid("row-id bitmap has bits past its range"));
            }
          }
        }
        return {};
      },
      s.form());
}

}  // namespace

pbt::EncodedU64Array encoded_array_to_message(const ea::EncodedU64Array& a) {
  pbt::EncodedU64Array m;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ea::U16Array>) {
          auto& x = m.set_u16_array();
          x.base = f.base;
          x.offsets = pack_le(f.offsets);
        } else if constexpr (std::is_same_v<F, ea::U32Array>) {
          auto& x = m.set_u32_array();
          x.base = f.base;
          x.offsets = pack_le(f.offsets);
        } else {
          m.set_u64_array().values = pack_le(f.values);
        }
      },
      a.form());
  return m;
}

vexil_core::Result<ea::EncodedU64Array> encoded_array_from_message(const pbt::EncodedU64Array& m) {
  if (const auto* x = m.get_u16_array()) {
    auto offs = PV_TRY(unpack_le<uint16_t>(x->offsets, "u16"));
    // Must run before the array is built, as nothing later in decoding repeats it. The u64 form
    // stores whole ids and needs no such check.
    PV_TRY(check_offsets_fit(x->base, offs));
    return ea::EncodedU64Array(ea::U16Array{x->base, std::move(offs)});
  }
  if (const auto* x = m.get_u32_array()) {
    auto offs = PV_TRY(unpack_le<uint32_t>(x->offsets, "u32"));
    PV_TRY(check_offsets_fit(x->base, offs));
    return ea::EncodedU64Array(ea::U32Array{x->base, std::move(offs)});
  }
  if (const auto* x = m.get_u64_array()) {
    auto vals = PV_TRY(unpack_le<uint64_t>(x->values, "u64"));
    return ea::EncodedU64Array(ea::U64Array{std::move(vals)});
  }
  return pv::Err(invalid("missing array type"));
}

pbt::U64Segment segment_to_message(const U64Segment& s) {
  pbt::U64Segment m;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Range>) {
          auto& x = m.set_range();
          x.start = f.start;
          x.end = f.end;
        } else if constexpr (std::is_same_v<F, RangeWithHoles>) {
          auto& x = m.set_range_with_holes();
          x.start = f.start;
          x.end = f.end;
          x.holes = encoded_array_to_message(f.holes);
        } else if constexpr (std::is_same_v<F, RangeWithBitmap>) {
          auto& x = m.set_range_with_bitmap();
          x.start = f.start;
          x.end = f.end;
          x.bitmap.assign(f.bitmap.data.begin(), f.bitmap.data.end());
        } else if constexpr (std::is_same_v<F, SortedValues>) {
          // Sorted and unsorted values share one payload type, so the field chosen here is all
          // that tells the reader which order rule applies.
          m.set_sorted_array(encoded_array_to_message(f.values));
        } else {
          m.set_array(encoded_array_to_message(f.values));
        }
      },
      s.form());
  return m;
}

vexil_core::Result<U64Segment> segment_from_message(const pbt::U64Segment& m) {
  U64Segment out;
  if (const auto* x = m.get_range()) {
    out = Range{x->start, x->end};
  } else if (const auto* x = m.get_range_with_holes()) {
    // An absent holes message is an error, whereas one holding an empty array is accepted and
    // means a range without gaps.
    if (!x->holes) return pv::Err(invalid("missing hole"));
    auto holes = PV_TRY(encoded_array_from_message(*x->holes));
    out = RangeWithHoles{x->start, x->end, std::move(holes)};
  } else if (const auto* x = m.get_range_with_bitmap()) {
    Bitmap b;
    b.data.assign(x->bitmap.begin(), x->bitmap.end());
    // The message carries no bit count, so it is derived here. It wraps when start is above end,
    // but check_segment refuses such a segment before it can be returned.
    b.len = x->end - x->start;
    out = RangeWithBitmap{x->start, x->end, std::move(b)};
  } else if (const auto* x = m.get_sorted_array()) {
    auto a = PV_TRY(encoded_array_from_message(*x));
    out = SortedValues{std::move(a)};
  } else if (const auto* x = m.get_array()) {
    auto a = PV_TRY(encoded_array_from_message(*x));
    out = UnsortedValues{std::move(a)};
  } else {
    return pv::Err(invalid("missing segment type"));
  }
  PV_TRY(check_segment(out));
  return out;
}

std::vector<uint8_t> encode_row_id_sequence(const RowIdSequence& seq) {
  pbt::RowIdSequence m;
  m.segments.reserve(seq.segments.size());
  for (const auto& s : seq.segments) m.segments.push_back(segment_to_message(s));
  return m.encode();
}

vexil_core::Result<RowIdSequence> decode_row_id_sequence(std::span<const uint8_t> bytes) {
  auto m = pbt::RowIdSequence::decode(bytes);
  if (!m) return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(std::move(m).error())));
  RowIdSequence out;
  out.segments.reserve(m->segments.size());
  for (const auto& s : m->segments) {
    // The first bad segment ends decoding with its error, so callers get the whole sequence or
    // none of it.
    auto seg = PV_TRY(segment_from_message(s));
    out.segments.push_back(std::move(seg));
  }
  return out;
}

}  // namespace vexil_table::rowids
