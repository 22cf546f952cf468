#include "vexil_core/utils/mask.h"

#include "vexil_core/error_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vexil_core::utils::mask {

namespace {

constexpr uint64_t kAllOffsets = uint64_t(1) << 32;
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;

uint32_t frag_of(uint64_t a) { return uint32_t(a >> 32); }
uint32_t off_of(uint64_t a) { return uint32_t(a); }

Bitmap* partial(RowIdSelection& s) { return std::get_if<Bitmap>(&s); }
const Bitmap* partial(const RowIdSelection& s) { return std::get_if<Bitmap>(&s); }

// Every offset but the ones in `t`, held run-compressed.
Bitmap complement(const Bitmap& t) {
  Bitmap all;
  all.addRange(0, kAllOffsets);
  all -= t;
  all.runOptimize();
  return all;
}

Error io_msg(const char* text, Location loc = Location::current()) { return error::io_error_from_string(text, loc); }

// Per 16-bit key: (key, cardinality) of every non-empty container.
template <class F>
void for_each_container(const Bitmap& b, F&& f) {
  if (b.isEmpty()) return;
  const uint32_t lo = b.minimum() >> 16, hi = b.maximum() >> 16;
  for (uint32_t key = lo; key <= hi; ++key) {
    uint64_t start = uint64_t(key) << 16;
    uint64_t card = roaring_bitmap_range_cardinality(&b.roaring, start, start + 65536);
    if (card) f(uint16_t(key), uint32_t(card));
  }
}

void put_u16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}

// Little-endian stores into bytes already sized.
void store_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void RowIdTreeMap::debug_fmt(pv::DebugWriter& w) const {
  w.record("RowIdTreeMap")
      .field_with("inner",
                  [&](pv::DebugWriter& ww) {
                    auto m = ww.map();
                    for (const auto& [f, s] : inner) {
                      if (std::holds_alternative<Full>(s)) {
                        m.entry(f, pv::DebugRaw{"Full"});
                      } else {
                        std::string body;
                        pv::DebugWriter bw(body);
                        auto l = bw.set();
                        for (uint32_t v : std::get<Bitmap>(s)) l.item(v);
                        l.finish();
                        m.entry(f, pv::DebugRaw{"Partial(" + body + ")"});
                      }
                    }
                    m.finish();
                  })
      .finish();
}

bool row_id_tree_map_insert(RowIdTreeMap& m, uint64_t addr) {
  auto [it, fresh] = m.inner.try_emplace(frag_of(addr), Bitmap());
  if (Bitmap* b = partial(it->second)) return b->addChecked(off_of(addr)) || fresh;
  return false;
}

namespace {

// Sorts `v` by the bits in which its values differ, eleven bits a pass
// from the lowest differing bit up (a stable counting pass each), passes
// that would cover only bits all values share left out: addresses of one
// table differ in the offset's low bits and a few bits of the fragment id,
// so a few passes sort them, where a comparison sort of thousands costs
// several times more. The counts of every pass are made in one read of the
// values; a pass scatters into 2,048 places, whose counts stay in the
// first-level cache.
void radix_sort(std::vector<uint64_t>& v) {
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t(1) << kBits;
  constexpr size_t kMaxPasses = (64 + kBits - 1) / kBits;
  // The counts are of 32 bits.
  if (v.size() > UINT32_MAX) {
    std::sort(v.begin(), v.end());
    return;
  }
  uint64_t any = 0, all = ~uint64_t(0);
  for (uint64_t x : v) {
    any |= x;
    all &= x;
  }
  uint64_t differ = any ^ all;
  if (differ == 0) return;
  std::array<unsigned, kMaxPasses> shifts;
  size_t passes = 0;
  while (differ != 0) {
    const unsigned shift = unsigned(__builtin_ctzll(differ));
    shifts[passes++] = shift;
    differ = shift + kBits >= 64 ? 0 : differ & ~((uint64_t(1) << (shift + kBits)) - 1);
  }
  std::vector<uint32_t> counts(passes * kBuckets, 0);
  for (uint64_t x : v)
    for (size_t p = 0; p < passes; ++p) ++counts[p * kBuckets + ((x >> shifts[p]) & (kBuckets - 1))];
  std::vector<uint64_t> other(v.size());
  for (size_t p = 0; p < passes; ++p) {
    uint32_t* count = counts.data() + p * kBuckets;
    uint32_t at = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const uint32_t n = count[b];
      count[b] = at;
      at += n;
    }
    const unsigned shift = shifts[p];
    for (uint64_t x : v) other[count[(x >> shift) & (kBuckets - 1)]++] = x;
    v.swap(other);
  }
}

// A bitmap of `offsets` (ascending, distinct) whose every container is
// made at its size: the offsets are laid out in the portable form (no run
// containers) and read back by the library, which sizes each container
// once, where adding them one by one grows each container several times.
Bitmap bitmap_of_sorted(std::span<const uint32_t> offsets) {
  const size_t n = offsets.size();
  // The first offset of each container, by its key (the high 16 bits).
  std::vector<size_t> heads;
  for (size_t i = 0; i < n; ++i)
    if (i == 0 || (offsets[i] >> 16) != (offsets[i - 1] >> 16)) heads.push_back(i);
  const size_t c = heads.size();
  auto card = [&](size_t k) { return (k + 1 < c ? heads[k + 1] : n) - heads[k]; };
  auto data_size = [&](size_t k) { return card(k) <= 4096 ? 2 * card(k) : size_t(8192); };
  size_t bytes = 8 + 8 * c;
  for (size_t k = 0; k < c; ++k) bytes += data_size(k);
  std::vector<char> buf(bytes, 0);
  size_t at = 0;
  auto put = [&](auto v) {
    std::memcpy(buf.data() + at, &v, sizeof v);
    at += sizeof v;
  };
  put(kCookieNoRuns);
  put(uint32_t(c));
  for (size_t k = 0; k < c; ++k) {
    put(uint16_t(offsets[heads[k]] >> 16));
    put(uint16_t(card(k) - 1));
  }
  uint32_t data = uint32_t(8 + 8 * c);
  for (size_t k = 0; k < c; ++k) {
    put(data);
    data += uint32_t(data_size(k));
  }
  for (size_t k = 0; k < c; ++k) {
    const uint32_t* v = offsets.data() + heads[k];
    if (card(k) <= 4096) {
      for (size_t j = 0; j < card(k); ++j) put(uint16_t(v[j]));
      continue;
    }
    // A bitset of 1,024 words, little-endian as the layout keeps them.
    for (size_t j = 0; j < card(k); ++j) {
      const uint32_t low = v[j] & 0xFFFF;
      buf[at + low / 8] = char(uint8_t(buf[at + low / 8]) | uint8_t(1u << (low % 8)));
    }
    at += 8192;
  }
  if (roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(buf.data(), buf.size())) return Bitmap(r);
  Bitmap out;
  out.addMany(n, offsets.data());
  return out;
}

// Below this many offsets a fragment's set is filled one offset after
// another: a few allocations less than laying them out.
constexpr size_t kSizedSetValues = 64;

// Below this many values a comparison sort costs less than the passes.
constexpr size_t kRadixSortValues = 512;

// Fragment ids below this bound are looked up in a table by
// `sort_in_bit_arrays`.
constexpr uint64_t kBitArrayFragments = 1 << 16;

// `addrs` ascending and each once, where they fill their fragments'
// offsets densely (an index's rows of a wide filter, millions of them in
// value order): each offset set in a bit array of its fragment, then the
// arrays read out in order, in three passes where a sort takes several.
// False, with `addrs` untouched, when the arrays would hold more than 64
// bits for each address, or a fragment id is past the table.
bool sort_in_bit_arrays(std::vector<uint64_t>& addrs) {
  const uint64_t top = *std::max_element(addrs.begin(), addrs.end());
  if ((top >> 32) >= kBitArrayFragments) return false;
  const size_t fragments = size_t(top >> 32) + 1;
  // Per fragment: one past its largest offset (0: none), then where its
  // words start.
  std::vector<uint64_t> ends(fragments, 0);
  for (uint64_t a : addrs) ends[a >> 32] = std::max(ends[a >> 32], (a & 0xffffffffu) + 1);
  std::vector<size_t> first(fragments + 1, 0);
  for (size_t f = 0; f < fragments; ++f) first[f + 1] = first[f] + size_t((ends[f] + 63) / 64);
  if (uint64_t(first[fragments]) > uint64_t(addrs.size())) return false;
  std::vector<uint64_t> words(first[fragments], 0);
  for (uint64_t a : addrs) {
    const uint64_t off = a & 0xffffffffu;
    words[first[a >> 32] + size_t(off >> 6)] |= uint64_t(1) << (off & 63);
  }
  size_t at = 0;
  for (size_t f = 0; f < fragments; ++f) {
    const uint64_t base = uint64_t(f) << 32;
    for (size_t w = first[f]; w < first[f + 1]; ++w)
      for (uint64_t bits = words[w]; bits; bits &= bits - 1)
        addrs[at++] = base | (uint64_t(w - first[f]) * 64 + uint64_t(__builtin_ctzll(bits)));
  }
  addrs.resize(at);
  return true;
}

}  // namespace

void sort_row_addresses(std::vector<uint64_t>& addrs) {
  if (!std::is_sorted(addrs.begin(), addrs.end())) {
    if (addrs.size() < kRadixSortValues) {
      std::sort(addrs.begin(), addrs.end());
    } else if (sort_in_bit_arrays(addrs)) {
      return;
    } else {
      radix_sort(addrs);
    }
  }
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

void row_id_tree_map_insert_many(RowIdTreeMap& m, std::span<const uint64_t> addrs) {
  if (addrs.empty()) return;
  std::vector<uint64_t> sorted(addrs.begin(), addrs.end());
  sort_row_addresses(sorted);
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < sorted.size();) {
    const uint32_t frag = frag_of(sorted[i]);
    size_t j = i;
    offsets.clear();
    for (; j < sorted.size() && frag_of(sorted[j]) == frag; ++j) offsets.push_back(off_of(sorted[j]));
    auto it = m.inner.try_emplace(frag, Bitmap()).first;
    if (Bitmap* b = partial(it->second)) {
      if (b->isEmpty() && offsets.size() >= kSizedSetValues) {
        *b = bitmap_of_sorted(offsets);
      } else {
        b->addMany(offsets.size(), offsets.data());
      }
    }
    i = j;
  }
}

void row_id_tree_map_insert_bitmap(RowIdTreeMap& m, uint32_t fragment, Bitmap bitmap) {
  m.inner.insert_or_assign(fragment, RowIdSelection(std::move(bitmap)));
}

void row_id_tree_map_insert_fragment(RowIdTreeMap& m, uint32_t fragment) {
  m.inner.insert_or_assign(fragment, RowIdSelection(Full{}));
}

bool row_id_tree_map_remove(RowIdTreeMap& m, uint64_t addr) {
  auto it = m.inner.find(frag_of(addr));
  if (it == m.inner.end()) return false;
  if (Bitmap* b = partial(it->second)) {
    bool removed = b->removeChecked(off_of(addr));
    if (b->isEmpty()) m.inner.erase(it);
    return removed;
  }
  Bitmap one;
  one.add(off_of(addr));
  it->second = complement(one);
  return true;
}

bool row_id_tree_map_contains(const RowIdTreeMap& m, uint64_t addr) {
  auto it = m.inner.find(frag_of(addr));
  if (it == m.inner.end()) return false;
  if (const Bitmap* b = partial(it->second)) return b->contains(off_of(addr));
  return true;
}

std::optional<uint64_t> row_id_tree_map_len(const RowIdTreeMap& m) {
  uint64_t n = 0;
  for (const auto& [f, s] : m.inner) {
    const Bitmap* b = partial(s);
    if (!b) return std::nullopt;
    n += b->cardinality();
  }
  return n;
}

std::optional<std::vector<uint64_t>> row_id_tree_map_row_ids(const RowIdTreeMap& m) {
  size_t n = 0;
  for (const auto& [f, s] : m.inner) {
    const Bitmap* b = partial(s);
    if (!b) return std::nullopt;
    n += size_t(b->cardinality());
  }
  // Each bitmap's offsets written out at once, then made addresses.
  std::vector<uint64_t> out(n);
  size_t at = 0;
  std::vector<uint32_t> offsets;
  for (const auto& [f, s] : m.inner) {
    const Bitmap& b = std::get<Bitmap>(s);
    offsets.resize(size_t(b.cardinality()));
    b.toUint32Array(offsets.data());
    const uint64_t base = uint64_t(f) << 32;
    for (uint32_t o : offsets) out[at++] = base | o;
  }
  return out;
}

void row_id_tree_map_union_assign(RowIdTreeMap& m, RowIdTreeMap other) {
  for (auto& [f, s] : other.inner) {
    auto it = m.inner.find(f);
    if (it == m.inner.end()) {
      m.inner.emplace(f, std::move(s));
      continue;
    }
    Bitmap* mine = partial(it->second);
    if (!mine) continue;
    if (Bitmap* theirs = partial(s)) {
      *mine |= *theirs;
    } else {
      it->second = Full{};
    }
  }
}

void row_id_tree_map_intersect_assign(RowIdTreeMap& m, RowIdTreeMap other) {
  for (auto it = m.inner.begin(); it != m.inner.end();) {
    auto ot = other.inner.find(it->first);
    if (ot == other.inner.end()) {
      it = m.inner.erase(it);
      continue;
    }
    if (Bitmap* theirs = partial(ot->second)) {
      if (Bitmap* mine = partial(it->second)) {
        *mine &= *theirs;
      } else {
        it->second = std::move(*theirs);
      }
    }
    if (const Bitmap* b = partial(it->second); b && b->isEmpty()) {
      it = m.inner.erase(it);
    } else {
      ++it;
    }
  }
}

void row_id_tree_map_difference_assign(RowIdTreeMap& m, const RowIdTreeMap& other) {
  for (const auto& [f, t] : other.inner) {
    auto it = m.inner.find(f);
    if (it == m.inner.end()) continue;
    const Bitmap* theirs = partial(t);
    if (!theirs) {
      m.inner.erase(it);
      continue;
    }
    if (Bitmap* mine = partial(it->second)) {
      *mine -= *theirs;
    } else {
      it->second = complement(*theirs);
    }
    if (partial(it->second)->isEmpty()) m.inner.erase(it);
  }
}

namespace {

// From this many sets on, a union may be made in a plain bit array.
constexpr size_t kBitArrayUnionSets = 256;

// The union of many sets whose offsets are dense enough below the largest:
// each offset set in a bit array, then the array's offsets added in order.
// A union of many small sets (a range of a bitmap index over thousands of
// values of a few rows each) otherwise merges one small container of each
// set after another. None when the array would hold more than 64 bits for
// each set.
std::optional<Bitmap> union_in_bit_array(const std::vector<const Bitmap*>& sets) {
  uint64_t filled = 0;
  uint32_t last = 0;
  for (const Bitmap* b : sets) {
    if (b->isEmpty()) continue;
    ++filled;
    last = std::max(last, b->maximum());
  }
  // At most 64 bits of the array for each set that holds an offset.
  if (filled == 0 || filled * 64 < uint64_t(last) + 1) return std::nullopt;
  std::vector<uint64_t> words(size_t(last / 64) + 1, 0);
  for (const Bitmap* b : sets) {
    b->iterate(
        [](uint32_t v, void* at) {
          static_cast<uint64_t*>(at)[v >> 6] |= uint64_t(1) << (v & 63);
          return true;
        },
        words.data());
  }
  std::vector<uint32_t> offsets;
  offsets.reserve(size_t(filled));
  for (size_t w = 0; w < words.size(); ++w)
    for (uint64_t bits = words[w]; bits; bits &= bits - 1)
      offsets.push_back(uint32_t(w * 64 + size_t(__builtin_ctzll(bits))));
  Bitmap out;
  out.addMany(offsets.size(), offsets.data());
  return out;
}

}  // namespace

RowIdSelection row_id_selection_union_all(const std::vector<const RowIdSelection*>& selections) {
  std::vector<const Bitmap*> sets;
  sets.reserve(selections.size());
  for (const RowIdSelection* s : selections) {
    const Bitmap* b = partial(*s);
    if (!b) return Full{};
    sets.push_back(b);
  }
  if (sets.empty()) return Bitmap{};
  if (sets.size() == 1) return *sets[0];
  if (sets.size() >= kBitArrayUnionSets)
    if (auto in_array = union_in_bit_array(sets)) return std::move(*in_array);
  // One pass over all the sets: containers are merged as bitsets without
  // keeping counts, which are mended once at the end. Folding the sets one
  // by one instead moves every array container of the growing result on
  // each small union (thousands of sets of a few rows each under a range of
  // a bitmap index).
  return Bitmap::fastunion(sets.size(), sets.data());
}

RowIdTreeMap row_id_tree_map_union_all(const std::vector<const RowIdTreeMap*>& maps) {
  std::map<uint32_t, std::vector<const RowIdSelection*>> by_fragment;
  for (const RowIdTreeMap* m : maps)
    for (const auto& [f, s] : m->inner) by_fragment[f].push_back(&s);
  RowIdTreeMap out;
  for (auto& [f, sels] : by_fragment) out.inner.emplace(f, row_id_selection_union_all(sels));
  return out;
}

// ---- portable bitmap format ---------------------------------------------------

size_t bitmap_portable_size_no_runs(const Bitmap& b) {
  size_t n = 8;
  for_each_container(b, [&](uint16_t, uint32_t card) { n += 8 + (card <= 4096 ? size_t(card) * 2 : 8192); });
  return n;
}

void bitmap_serialize_portable_no_runs(const Bitmap& b, std::vector<uint8_t>& out) {
  // The whole form is sized first and written in place: a deletion file of
  // a large fragment holds tens of thousands of offsets, and the update
  // that writes it waits for it. Otherwise the values are written a
  // container at a time.
  std::vector<std::pair<uint16_t, uint32_t>> containers;
  size_t size = 8;
  for_each_container(b, [&](uint16_t k, uint32_t c) {
    containers.emplace_back(k, c);
    size += 8 + (c <= 4096 ? size_t(c) * 2 : 8192);
  });
  const size_t at = out.size();
  // Without run containers this is the library's own portable form, which
  // it writes at the speed of a copy; the size and cookie it gives show
  // whether it was.
  if (roaring_bitmap_portable_size_in_bytes(&b.roaring) == size) {
    out.resize(at + size);
    roaring_bitmap_portable_serialize(&b.roaring, reinterpret_cast<char*>(out.data() + at));
    const uint8_t* q = out.data() + at;
    if ((uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24) == kCookieNoRuns) return;
  }
  out.resize(at + size);
  uint8_t* p = out.data() + at;
  store_u32(p, kCookieNoRuns);
  store_u32(p + 4, uint32_t(containers.size()));
  p += 8;
  for (auto [k, c] : containers) {
    store_u16(p, k);
    store_u16(p + 2, uint16_t(c - 1));
    p += 4;
  }
  uint32_t offset = uint32_t(8 + 8 * containers.size());
  for (auto [k, c] : containers) {
    store_u32(p, offset);
    p += 4;
    offset += c <= 4096 ? c * 2 : 8192;
  }
  // Each container's values, read a piece at a time: as sorted 16-bit
  // values up to 4,096 of them, as a 65,536-bit set past that.
  constexpr uint32_t kPiece = 2048;
  uint32_t values[kPiece];
  uint64_t words[1024];
  roaring_uint32_iterator_t* it = roaring_create_iterator(&b.roaring);
  for (auto [k, c] : containers) {
    roaring_move_uint32_iterator_equalorlarger(it, uint32_t(k) << 16);
    const bool as_set = c > 4096;
    if (as_set) std::memset(words, 0, sizeof words);
    for (uint32_t left = c; left > 0;) {
      const uint32_t got = roaring_read_uint32_iterator(it, values, std::min(left, kPiece));
      if (got == 0) break;
      if (as_set) {
        for (uint32_t i = 0; i < got; ++i) {
          const uint16_t low = uint16_t(values[i]);
          words[low >> 6] |= uint64_t(1) << (low & 63);
        }
      } else {
        for (uint32_t i = 0; i < got; ++i) store_u16(p + 2 * size_t(i), uint16_t(values[i]));
        p += 2 * size_t(got);
      }
      left -= got;
    }
    if (as_set) {
      for (size_t w = 0; w < 1024; ++w) store_u64(p + 8 * w, words[w]);
      p += 8192;
    }
  }
  roaring_free_uint32_iterator(it);
}

namespace {
struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool take(size_t n, const uint8_t** p) {
    if (in.size() - pos < n) return false;
    *p = in.data() + pos;
    pos += n;
    return true;
  }
  bool u16(uint16_t& v) {
    const uint8_t* p;
    if (!take(2, &p)) return false;
    v = uint16_t(p[0] | (p[1] << 8));
    return true;
  }
  bool u32(uint32_t& v) {
    const uint8_t* p;
    if (!take(4, &p)) return false;
    v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    return true;
  }
};
Error invalid_data(const std::string& what, Location loc = Location::current()) {
  return error::io_error_from_string(fmt::format("invalid data: {}", what), loc);
}
}  // namespace

Result<Bitmap> bitmap_deserialize_portable(std::span<const uint8_t> in, size_t* used) {
  Reader r{in};
  uint32_t cookie;
  if (!r.u32(cookie)) return pv::Err(io_msg("failed to fill whole buffer"));
  uint32_t n;
  std::vector<uint8_t> run_flags;
  bool has_offsets = true;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    n = (cookie >> 16) + 1;
    const uint8_t* p;
    if (!r.take((n + 7) / 8, &p)) return pv::Err(io_msg("failed to fill whole buffer"));
    run_flags.assign(p, p + (n + 7) / 8);
    has_offsets = n >= 4;
  } else if (cookie == kCookieNoRuns) {
    if (!r.u32(n)) return pv::Err(io_msg("failed to fill whole buffer"));
    if (n > 65536) return pv::Err(io_msg("size is greater than supported"));
  } else {
    return pv::Err(io_msg("unknown cookie value"));
  }
  std::vector<std::pair<uint16_t, uint32_t>> desc(n);
  for (auto& [k, c] : desc) {
    uint16_t key, card1;
    if (!r.u16(key) || !r.u16(card1)) return pv::Err(io_msg("failed to fill whole buffer"));
    k = key;
    c = uint32_t(card1) + 1;
  }
  for (uint32_t i = 1; i < n; ++i)
    if (desc[i].first <= desc[i - 1].first) return pv::Err(invalid_data("container keys not strictly ascending"));
  if (has_offsets) {
    const uint8_t* p;
    if (!r.take(size_t(n) * 4, &p)) return pv::Err(io_msg("failed to fill whole buffer"));
  }
  Bitmap out;
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t base = uint32_t(desc[i].first) << 16;
    const uint32_t card = desc[i].second;
    const bool is_run = !run_flags.empty() && (run_flags[i / 8] >> (i % 8)) & 1;
    if (is_run) {
      uint16_t nruns;
      if (!r.u16(nruns)) return pv::Err(io_msg("failed to fill whole buffer"));
      uint64_t total = 0;
      int64_t prev_end = -1;
      for (uint16_t j = 0; j < nruns; ++j) {
        uint16_t start, len1;
        if (!r.u16(start) || !r.u16(len1)) return pv::Err(io_msg("failed to fill whole buffer"));
        uint32_t end = uint32_t(start) + len1;  // inclusive
        if (end > 65535) return pv::Err(invalid_data("run passes 65535"));
        if (int64_t(start) <= prev_end) return pv::Err(invalid_data("runs overlap or are not ascending"));
        prev_end = end;
        total += uint64_t(len1) + 1;
        out.addRange(uint64_t(base) + start, uint64_t(base) + end + 1);
      }
      if (total != card) return pv::Err(invalid_data("run container cardinality differs from its runs"));
    } else if (card <= 4096) {
      values.clear();
      uint16_t prev = 0;
      for (uint32_t j = 0; j < card; ++j) {
        uint16_t v;
        if (!r.u16(v)) return pv::Err(io_msg("failed to fill whole buffer"));
        if (j && v <= prev) return pv::Err(invalid_data("array values not strictly ascending"));
        prev = v;
        values.push_back(base | v);
      }
      out.addMany(values.size(), values.data());
    } else {
      const uint8_t* p;
      if (!r.take(8192, &p)) return pv::Err(io_msg("failed to fill whole buffer"));
      values.clear();
      for (uint32_t w = 0; w < 1024; ++w) {
        uint64_t word;
        std::memcpy(&word, p + 8 * w, 8);
        while (word) {
          int bit = __builtin_ctzll(word);
          values.push_back(base | (w * 64 + uint32_t(bit)));
          word &= word - 1;
        }
      }
      if (values.size() != card) return pv::Err(invalid_data("bitset population differs from its cardinality"));
      out.addMany(values.size(), values.data());
    }
  }
  if (used) *used = r.pos;
  return out;
}

// ---- tree map serial form ---------------------------------------------------------

namespace {
bool use_run_form(const Bitmap& b) { return bitmap_portable_size_no_runs(b) > kRunFormThreshold; }

void bitmap_bytes(const Bitmap& b, std::vector<uint8_t>& out) {
  if (!use_run_form(b)) return bitmap_serialize_portable_no_runs(b, out);
  Bitmap copy = b;
  copy.runOptimize();
  size_t at = out.size();
  out.resize(at + copy.getSizeInBytes(true));
  copy.write(reinterpret_cast<char*>(out.data() + at), true);
}
}  // namespace

void row_id_tree_map_serialize_into(const RowIdTreeMap& m, std::vector<uint8_t>& out) {
  put_u32(out, uint32_t(m.inner.size()));
  std::vector<uint8_t> bm;
  for (const auto& [f, s] : m.inner) {
    put_u32(out, f);
    const Bitmap* b = partial(s);
    if (!b) {
      put_u32(out, 0);
      continue;
    }
    bm.clear();
    bitmap_bytes(*b, bm);
    put_u32(out, uint32_t(bm.size()));
    out.insert(out.end(), bm.begin(), bm.end());
  }
}

size_t row_id_tree_map_serialized_size(const RowIdTreeMap& m) {
  size_t n = 4;
  for (const auto& [f, s] : m.inner) {
    n += 8;
    if (const Bitmap* b = partial(s)) {
      if (use_run_form(*b)) {
        Bitmap copy = *b;
        copy.runOptimize();
        n += copy.getSizeInBytes(true);
      } else {
        n += bitmap_portable_size_no_runs(*b);
      }
    }
  }
  return n;
}

Result<size_t> row_id_tree_map_serialize_into(const RowIdTreeMap& m, std::span<uint8_t> out) {
  std::vector<uint8_t> bytes;
  row_id_tree_map_serialize_into(m, bytes);
  if (bytes.size() > out.size()) {
    // Report the write that did not fit, as a streaming writer would.
    return pv::Err(io_msg("failed to write whole buffer"));
  }
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return bytes.size();
}

Result<RowIdTreeMap> row_id_tree_map_deserialize_from(std::span<const uint8_t> in) {
  Reader r{in};
  uint32_t n;
  if (!r.u32(n)) return pv::Err(io_msg("failed to fill whole buffer"));
  RowIdTreeMap m;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t frag, len;
    if (!r.u32(frag) || !r.u32(len)) return pv::Err(io_msg("failed to fill whole buffer"));
    if (len == 0) {
      m.inner.insert_or_assign(frag, RowIdSelection(Full{}));
      continue;
    }
    const uint8_t* p;
    if (!r.take(len, &p)) return pv::Err(io_msg("failed to fill whole buffer"));
    auto b = PV_TRY(bitmap_deserialize_portable(std::span<const uint8_t>(p, len)));
    m.inner.insert_or_assign(frag, RowIdSelection(std::move(b)));
  }
  return m;
}

size_t row_id_tree_map_size_estimate(const RowIdTreeMap& m) {
  size_t n = m.inner.size() * (sizeof(uint32_t) + sizeof(RowIdSelection));
  for (const auto& [f, s] : m.inner)
    if (const Bitmap* b = partial(s)) n += bitmap_portable_size_no_runs(*b);
  return n;
}

// ---- masks ------------------------------------------------------------------------

bool row_id_mask_selected(const RowIdMask& mask, uint64_t addr) {
  if (mask.allow_list && !row_id_tree_map_contains(*mask.allow_list, addr)) return false;
  if (mask.block_list && row_id_tree_map_contains(*mask.block_list, addr)) return false;
  return true;
}

Result<std::vector<uint64_t>> selected_indices(const RowIdMask& mask, std::span<const uint64_t> row_ids) {
  if (!mask.allow_list && !mask.block_list)
    return pv::Err(Error::internal("selected_indices called but prefilter has nothing to filter with"));
  std::vector<uint64_t> out;
  for (size_t i = 0; i < row_ids.size(); ++i)
    if (row_id_mask_selected(mask, row_ids[i])) out.push_back(uint64_t(i));
  return out;
}

RowIdMask row_id_mask_and(RowIdMask a, RowIdMask b) {
  RowIdMask out;
  if (a.block_list && b.block_list) {
    row_id_tree_map_union_assign(*a.block_list, std::move(*b.block_list));
    out.block_list = std::move(a.block_list);
  } else {
    out.block_list = a.block_list ? std::move(a.block_list) : std::move(b.block_list);
  }
  if (a.allow_list && b.allow_list) {
    row_id_tree_map_intersect_assign(*a.allow_list, std::move(*b.allow_list));
    out.allow_list = std::move(a.allow_list);
  } else {
    out.allow_list = a.allow_list ? std::move(a.allow_list) : std::move(b.allow_list);
  }
  return out;
}

// The disjunction is computed on each mask's normal form, "only the rows
// of S" or "every row except T", so that it is exact as a set operation.
// Combining the two kinds of list independently would lose rows that one
// side keeps: "only row 2" or "every row but 2" would block row 2, and a
// search or scan under `a OR NOT a` would drop it.
RowIdMask row_id_mask_or(RowIdMask a, RowIdMask b) {
  auto normalise = [](RowIdMask& m) {
    if (m.allow_list && m.block_list) {
      row_id_tree_map_difference_assign(*m.allow_list, *m.block_list);
      m.block_list.reset();
    }
  };
  normalise(a);
  normalise(b);
  if (a.allow_list && b.allow_list) {
    row_id_tree_map_union_assign(*a.allow_list, std::move(*b.allow_list));
    return RowIdMask{std::move(a.allow_list), std::nullopt};
  }
  if (!a.allow_list && !b.allow_list) {
    if (!a.block_list || !b.block_list) return RowIdMask{};
    row_id_tree_map_intersect_assign(*a.block_list, std::move(*b.block_list));
    return RowIdMask{std::nullopt, std::move(a.block_list)};
  }
  // One side keeps only S, the other every row except T: the union keeps
  // every row except T \ S.
  RowIdMask& only = a.allow_list ? a : b;
  RowIdMask& except = a.allow_list ? b : a;
  if (!except.block_list) return RowIdMask{};
  row_id_tree_map_difference_assign(*except.block_list, *only.allow_list);
  return RowIdMask{std::nullopt, std::move(except.block_list)};
}

Result<std::shared_ptr<pv::columnar::BinaryArray>> row_id_mask_into_arrow(const RowIdMask& mask) {
  namespace col = pv::columnar;
  std::vector<uint8_t> values;
  if (mask.block_list) row_id_tree_map_serialize_into(*mask.block_list, values);
  const int32_t lb = int32_t(values.size());
  if (mask.allow_list) row_id_tree_map_serialize_into(*mask.allow_list, values);
  const int32_t total = int32_t(values.size());
  std::vector<int32_t> offsets{0, lb, total};
  bool valid[2] = {mask.block_list.has_value(), mask.allow_list.has_value()};
  auto nulls = col::NullBuffer::from_bits_if_nulls(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 2)));
  auto r = col::BinaryArray::try_new(col::Buffer::from_vector(offsets), col::Buffer::from_vector(values), nulls);
  if (!r) return pv::Err(error_from_arrow_error(r.error()));
  return std::move(r).value();
}

Result<RowIdMask> row_id_mask_from_arrow(const pv::columnar::Array& array) {
  namespace col = pv::columnar;
  if (array.type().id() != col::TypeId::Binary || array.len() < 2)
    return pv::Err(invalid_input_from_str("a row-id mask must be a binary array of two elements"));
  const col::BinaryArray bin(array.data());
  RowIdMask m;
  auto read = [&](int64_t i) -> Result<std::optional<RowIdTreeMap>> {
    if (bin.is_null(i)) return std::optional<RowIdTreeMap>();
    auto v = bin.value(i);
    auto t = PV_TRY(row_id_tree_map_deserialize_from(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
    return std::optional<RowIdTreeMap>(std::move(t));
  };
  m.block_list = PV_TRY(read(0));
  m.allow_list = PV_TRY(read(1));
  return m;
}

size_t row_id_mask_deep_size(const RowIdMask& mask) {
  size_t n = 0;
  if (mask.allow_list) n += row_id_tree_map_deep_size(*mask.allow_list);
  if (mask.block_list) n += row_id_tree_map_deep_size(*mask.block_list);
  return n;
}

}  // namespace vexil_core::utils::mask
