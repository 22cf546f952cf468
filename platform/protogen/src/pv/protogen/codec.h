// Field codecs used by the generated message code. Each codec C describes one
// field kind:
//   C::T                      the in-memory type
//   C::wire                   the wire type of one value
//   C::packable               whether a repeated field of this kind is packed
//   C::merge(d, wt, budget, v) checks the wire type and reads one value into v
//   C::value_size(v)          bytes of the value without its key
//   C::write_value(p, v)      writes the value without its key
//   C::is_default(v)          whether proto3 leaves the value out
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pv/protogen/wire.h"

namespace pv::protogen {

// An owning, deep-copying, nullable pointer for message fields that refer back
// to a message that holds them. Offers the parts of std::optional's interface
// that the generated code and its users need.
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullopt_t) {}
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Box& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Lengths of nested messages and packed runs, recorded by one sizing pass in
// field order and taken back in the same order by the writing pass, so that
// every length is computed once per encode.
class SizeCache {
 public:
  size_t reserve() {
    v_.push_back(0);
    return v_.size() - 1;
  }
  void set(size_t slot, size_t n) { v_[slot] = n; }
  void push(size_t n) { v_.push_back(n); }
  size_t take() { return v_[next_++]; }
  void clear() {
    v_.clear();
    next_ = 0;
  }

 private:
  std::vector<size_t> v_;
  size_t next_ = 0;
};

// A cache for one encode on this thread (reused between encodes).
class SizeCacheLease {
 public:
  SizeCacheLease() : c_(slot().busy ? own_ : slot()) {
    if (&c_ != &own_) slot().busy = true;
    c_.cache.clear();
  }
  ~SizeCacheLease() {
    if (&c_ != &own_) slot().busy = false;
  }
  SizeCacheLease(const SizeCacheLease&) = delete;
  SizeCacheLease& operator=(const SizeCacheLease&) = delete;
  SizeCache& get() { return c_.cache; }

 private:
  struct Slot {
    SizeCache cache;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  Slot own_;
  Slot& c_;
};

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// ---- varint codecs ----

template <class V, class Cvt>
struct VarintCodec {
  using T = V;
  static constexpr WireType wire = WireType::Varint;
  static constexpr bool packable = true;
  static bool merge(Decoder& d, WireType wt, uint32_t, T& out) {
    if (!d.check_wire(wt, wire)) return false;
    return read(d, out);
  }
  static bool read(Decoder& d, T& out) {
    uint64_t v;
    if (!d.read_varint(v)) return false;
    out = Cvt::from_wire(v);
    return true;
  }
  static size_t value_size(T v) { return varint_size(Cvt::to_wire(v)); }
  static uint8_t* write_value(uint8_t* p, T v) { return write_varint(p, Cvt::to_wire(v)); }
  static size_t sized(const T& v, SizeCache&) { return value_size(v); }
  static uint8_t* write_sized(uint8_t* p, const T& v, SizeCache&) { return write_value(p, v); }
  static bool is_default(T v) { return v == T{}; }
};

struct CvtInt32 {
  static int32_t from_wire(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
  static uint64_t to_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
};
struct CvtInt64 {
  static int64_t from_wire(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t to_wire(int64_t v) { return static_cast<uint64_t>(v); }
};
struct CvtUInt32 {
  static uint32_t from_wire(uint64_t v) { return static_cast<uint32_t>(v); }
  static uint64_t to_wire(uint32_t v) { return v; }
};
struct CvtUInt64 {
  static uint64_t from_wire(uint64_t v) { return v; }
  static uint64_t to_wire(uint64_t v) { return v; }
};
struct CvtSInt32 {
  static int32_t from_wire(uint64_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  static uint64_t to_wire(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return static_cast<uint32_t>((u << 1) ^ static_cast<uint32_t>(v >> 31));
  }
};
struct CvtSInt64 {
  static int64_t from_wire(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
  static uint64_t to_wire(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
};
struct CvtBool {
  static bool from_wire(uint64_t v) { return v != 0; }
  static uint64_t to_wire(bool v) { return v ? 1 : 0; }
};
template <class E>
struct CvtEnum {
  static E from_wire(uint64_t v) { return static_cast<E>(static_cast<int32_t>(static_cast<uint32_t>(v))); }
  static uint64_t to_wire(E v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }
};

using Int32 = VarintCodec<int32_t, CvtInt32>;
using Int64 = VarintCodec<int64_t, CvtInt64>;
using UInt32 = VarintCodec<uint32_t, CvtUInt32>;
using UInt64 = VarintCodec<uint64_t, CvtUInt64>;
using SInt32 = VarintCodec<int32_t, CvtSInt32>;
using SInt64 = VarintCodec<int64_t, CvtSInt64>;
using Bool = VarintCodec<bool, CvtBool>;
template <class E>
using Enum = VarintCodec<E, CvtEnum<E>>;

// ---- fixed-width codecs ----

template <class V, class Raw>
struct FixedCodec {
  using T = V;
  static constexpr WireType wire = sizeof(Raw) == 4 ? WireType::ThirtyTwoBit : WireType::SixtyFourBit;
  static constexpr bool packable = true;
  static bool merge(Decoder& d, WireType wt, uint32_t, T& out) {
    if (!d.check_wire(wt, wire)) return false;
    return read(d, out);
  }
  static bool read(Decoder& d, T& out) {
    Raw r;
    if constexpr (sizeof(Raw) == 4) {
      if (!d.read_fixed32(r)) return false;
    } else {
      if (!d.read_fixed64(r)) return false;
    }
    std::memcpy(&out, &r, sizeof(Raw));
    return true;
  }
  static size_t value_size(T) { return sizeof(Raw); }
  static uint8_t* write_value(uint8_t* p, T v) {
    Raw r;
    std::memcpy(&r, &v, sizeof(Raw));
    if constexpr (sizeof(Raw) == 4) {
      return write_fixed32(p, r);
    } else {
      return write_fixed64(p, r);
    }
  }
  // Floats are left out only when they compare equal to zero: NaN is written,
  // negative zero is not.
  static size_t sized(const T& v, SizeCache&) { return value_size(v); }
  static uint8_t* write_sized(uint8_t* p, const T& v, SizeCache&) { return write_value(p, v); }
  static bool is_default(T v) { return v == T{}; }
};

using Fixed32 = FixedCodec<uint32_t, uint32_t>;
using Fixed64 = FixedCodec<uint64_t, uint64_t>;
using SFixed32 = FixedCodec<int32_t, uint32_t>;
using SFixed64 = FixedCodec<int64_t, uint64_t>;
using Float = FixedCodec<float, uint32_t>;
using Double = FixedCodec<double, uint64_t>;

// ---- length-delimited codecs ----

template <bool Utf8>
struct LenCodec {
  using T = std::string;
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool merge(Decoder& d, WireType wt, uint32_t, T& out) {
    if (!d.check_wire(wt, wire)) return false;
    if constexpr (Utf8) {
      return d.read_string(out);
    } else {
      return d.read_bytes(out);
    }
  }
  static size_t value_size(const T& v) { return varint_size(v.size()) + v.size(); }
  static uint8_t* write_value(uint8_t* p, const T& v) { return write_raw(write_varint(p, v.size()), v); }
  static size_t sized(const T& v, SizeCache&) { return value_size(v); }
  static uint8_t* write_sized(uint8_t* p, const T& v, SizeCache&) { return write_value(p, v); }
  static bool is_default(const T& v) { return v.empty(); }
};
using String = LenCodec<true>;
using BytesCodec = LenCodec<false>;

// A message: M provides merge_from(d, limit, budget), encoded_len() and write_to(p).
template <class M>
struct Msg {
  using T = M;
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool merge(Decoder& d, WireType wt, uint32_t budget, M& out) {
    if (!d.check_wire(wt, wire)) return false;
    const uint8_t* limit;
    if (!d.enter(budget, limit)) return false;
    if (!out.merge_from(d, limit, budget - 1)) return false;
    return d.leave(limit);
  }
  static size_t value_size(const M& m) {
    size_t n = m.encoded_len();
    return varint_size(n) + n;
  }
  // The same read in place of what `out` held, keeping its storage.
  static bool replace(Decoder& d, WireType wt, uint32_t budget, M& out) {
    if (!d.check_wire(wt, wire)) return false;
    const uint8_t* limit;
    if (!d.enter(budget, limit)) return false;
    if (!out.replace_from(d, limit, budget - 1)) return false;
    return d.leave(limit);
  }
  static uint8_t* write_value(uint8_t* p, const M& m) { return m.write_to(write_varint(p, m.encoded_len())); }
  static bool is_default(const M& m) { return m.encoded_len() == 0; }
  static size_t sized(const M& m, SizeCache& c) {
    size_t slot = c.reserve();
    size_t n = m.sized_len(c);
    c.set(slot, n);
    return varint_size(n) + n;
  }
  static uint8_t* write_sized(uint8_t* p, const M& m, SizeCache& c) {
    return m.write_sized(write_varint(p, c.take()), c);
  }
};

// A message held through Box (a field that refers back to an enclosing message).
template <class M>
struct BoxedMsg {
  using T = Box<M>;
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool merge(Decoder& d, WireType wt, uint32_t budget, T& out) {
    if (!out.has_value()) out.emplace();
    return Msg<M>::merge(d, wt, budget, *out);
  }
  static bool replace(Decoder& d, WireType wt, uint32_t budget, T& out) {
    if (!out.has_value()) out.emplace();
    return Msg<M>::replace(d, wt, budget, *out);
  }
  static size_t value_size(const T& m) { return Msg<M>::value_size(*m); }
  static uint8_t* write_value(uint8_t* p, const T& m) { return Msg<M>::write_value(p, *m); }
  static size_t sized(const T& m, SizeCache& c) { return Msg<M>::sized(*m, c); }
  static uint8_t* write_sized(uint8_t* p, const T& m, SizeCache& c) { return Msg<M>::write_sized(p, *m, c); }
};

// ---- field-level helpers ----

// An optional message field (std::optional<M> or Box<M>): created on first
// occurrence, later occurrences merge into it.
template <class M, class Opt>
inline bool merge_optional_message(Decoder& d, WireType wt, uint32_t budget, Opt& f) {
  if (!d.check_wire(wt, WireType::LengthDelimited)) return false;
  if (!f.has_value()) f.emplace();
  return Msg<M>::merge(d, wt, budget, *f);
}

// Reads one value of codec C in place of `out`: a message keeps its storage
// and has its fields replaced; any other value is read as merge reads it.
template <class C>
inline bool replace_value(Decoder& d, WireType wt, uint32_t budget, typename C::T& out) {
  if constexpr (requires { C::replace(d, wt, budget, out); }) {
    return C::replace(d, wt, budget, out);
  } else {
    return C::merge(d, wt, budget, out);
  }
}

// An optional message field read in place of the one a message held before:
// its first occurrence replaces the held value (keeping its storage), later
// ones merge into it, as they would into a fresh message. `seen` starts false.
template <class M, class Opt>
inline bool replace_optional_message(Decoder& d, WireType wt, uint32_t budget, Opt& f, bool& seen) {
  if (!d.check_wire(wt, WireType::LengthDelimited)) return false;
  if (seen) return Msg<M>::merge(d, wt, budget, *f);
  seen = true;
  if (!f.has_value()) f.emplace();
  return Msg<M>::replace(d, wt, budget, *f);
}

template <class C>
inline bool merge_optional_scalar(Decoder& d, WireType wt, uint32_t budget, std::optional<typename C::T>& f) {
  if (!f.has_value()) f.emplace();
  return C::merge(d, wt, budget, *f);
}

// A repeated scalar: a packed run (which takes no nesting level) or one value.
template <class C>
inline bool merge_repeated(Decoder& d, WireType wt, uint32_t budget, std::vector<typename C::T>& out) {
  if constexpr (C::packable) {
    if (wt == WireType::LengthDelimited) {
      const uint8_t* limit;
      if (!d.read_len(limit)) return false;
      while (d.p < limit) {
        typename C::T v;
        if (!C::read(d, v)) return false;
        out.push_back(v);
      }
      return d.leave(limit);
    }
  }
  typename C::T v{};
  if (!C::merge(d, wt, budget, v)) return false;
  out.push_back(std::move(v));
  return true;
}

template <class M>
inline bool merge_repeated_message(Decoder& d, WireType wt, uint32_t budget, std::vector<M>& out) {
  if (!d.check_wire(wt, WireType::LengthDelimited)) return false;
  out.emplace_back();
  return Msg<M>::merge(d, wt, budget, out.back());
}

// A repeated message read in place of the elements held before: the
// element `used` (counted from 0 for each message read) is reused when there
// is one. The caller drops the elements past `used` at the end.
template <class M>
inline bool replace_repeated_message(Decoder& d, WireType wt, uint32_t budget, std::vector<M>& out, size_t& used) {
  if (!d.check_wire(wt, WireType::LengthDelimited)) return false;
  if (used == out.size()) out.emplace_back();
  return Msg<M>::replace(d, wt, budget, out[used++]);
}

// One map entry: key field 1 and value field 2, either missing meaning its
// default; a later entry with the same key replaces the earlier one. The entry
// takes one nesting level. The occurrence is read as an entry whatever wire
// type its key names; `merge_checked_map_entry` refuses any but a
// length-delimited one.
template <class KC, class VC, class Map>
inline bool merge_map_entry(Decoder& d, uint32_t budget, Map& m) {
  const uint8_t* limit;
  if (!d.enter(budget, limit)) return false;
  typename KC::T k{};
  typename VC::T v{};
  while (d.p < limit) {
    uint32_t field;
    WireType wt;
    if (!d.read_key(field, wt)) return false;
    if (field == 1) {
      if (!KC::merge(d, wt, budget - 1, k)) return false;
    } else if (field == 2) {
      if (!VC::merge(d, wt, budget - 1, v)) return false;
    } else if (!d.skip(field, wt, budget - 1)) {
      return false;
    }
  }
  if (!d.leave(limit)) return false;
  m.insert_or_assign(std::move(k), std::move(v));
  return true;
}

// The same, for an occurrence whose key must name the length-delimited wire
// type: under any other the bytes after the key are no entry.
template <class KC, class VC, class Map>
inline bool merge_checked_map_entry(Decoder& d, WireType wt, uint32_t budget, Map& m) {
  if (!d.check_wire(wt, WireType::LengthDelimited)) return false;
  return merge_map_entry<KC, VC>(d, budget, m);
}

template <class C>
inline size_t packed_body_size(const std::vector<typename C::T>& v) {
  if constexpr (C::wire == WireType::ThirtyTwoBit) {
    return 4 * v.size();
  } else if constexpr (C::wire == WireType::SixtyFourBit) {
    return 8 * v.size();
  } else {
    size_t n = 0;
    for (const auto& x : v) n += C::value_size(x);
    return n;
  }
}

template <class C>
inline uint8_t* write_packed_body(uint8_t* p, const std::vector<typename C::T>& v) {
  for (const auto& x : v) p = C::write_value(p, x);
  return p;
}

template <class KC, class VC, class K, class V>
inline size_t map_entry_size(const K& k, const V& v) {
  size_t e = 0;
  if (!KC::is_default(k)) e += 1 + KC::value_size(k);
  if (!VC::is_default(v)) e += 1 + VC::value_size(v);
  return e;
}

template <class KC, class VC, class Map>
inline size_t map_size(size_t key_size, const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) {
    size_t e = map_entry_size<KC, VC>(k, v);
    n += key_size + varint_size(e) + e;
  }
  return n;
}

template <uint32_t Key, class KC, class VC, class Map>
inline uint8_t* write_map(uint8_t* p, const Map& m) {
  for (const auto& [k, v] : m) {
    p = write_key<Key>(p);
    p = write_varint(p, map_entry_size<KC, VC>(k, v));
    if (!KC::is_default(k)) {
      p = write_key<make_key(1, KC::wire)>(p);
      p = KC::write_value(p, k);
    }
    if (!VC::is_default(v)) {
      p = write_key<make_key(2, VC::wire)>(p);
      p = VC::write_value(p, v);
    }
  }
  return p;
}

}  // namespace pv::protogen
