/*
 * Learns a symbol table from a sample of rows, serialises it and codes strings with it. Learning
 * alternates two steps: count_pass codes the sample with the current table and counts codes and
 * neighbouring pairs, then rebuild makes a new table from the most valuable symbols and joined
 * pairs. build_symbol_table keeps the best-scoring table and has finalize renumber its codes. Only
 * a finalized table may go to write_table and compress_strings, because they expect codes from 0
 * and packed lookup entries, whereas learning uses codes from FSST_CODE_BASE.
 */
#include "fsst/symbol_table.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace fsst {
namespace {

// Levels of the six learning passes.
constexpr int LEVELS[] = {8, 38, 68, 98, 108, 128};
// Draws without reaching the sample's size after which sampling gives up:
// columns made almost only of empty strings would otherwise never fill it.
constexpr size_t MAX_SAMPLE_DRAWS = SAMPLE_TARGET * 64;

// Missing bytes read as zero, so a short tail can be looked up as a full word without reading past
// its end.
inline uint64_t load_partial(const uint8_t* p, size_t n) {
  uint8_t buf[8] = {};
  std::memcpy(buf, p, std::min<size_t>(n, 8));
  return load_le64(buf);
}

// Bytes saved by coding a symbol of `length` under `code`: real symbols
// cost one byte, escaped bytes two.
inline int64_t symbol_gain(uint16_t code, uint32_t length) {
  // A three-byte symbol with a real code gains 2; an escaped byte gains -1, since it takes two
  // bytes of output.
  return int64_t(length) - (code >= FSST_CODE_BASE ? 1 : 2);
}

struct CandidateKey {
  uint64_t value;
  uint64_t packed;
  bool operator==(const CandidateKey&) const = default;
};
struct CandidateHash {
  // The hash only spreads the keys. The map's order never reaches the table, because rebuild sorts
  // the candidates.
  size_t operator()(const CandidateKey& k) const {
    uint64_t h = k.value * 0x9E3779B97F4A7C15ULL ^ (k.packed + 0x632BE59BD9B4E019ULL + (k.value >> 29));
    return size_t(h ^ (h >> 31));
  }
};

}  // namespace

void SymbolTable::clear() {
  // Codes below 256 stand for single bytes that would be escaped, so every lookup has an answer
  // even in an empty table.
  for (uint32_t b = 0; b < 256; ++b) {
    symbols[b] = Symbol::make(b, 1, uint16_t(b));
    one_byte_codes[b] = uint16_t(b);
  }
  for (uint32_t c = 256; c < 512; ++c) symbols[c] = Symbol::make(0, 1, CODE_NONE);
  for (uint32_t x = 0; x < 65536; ++x) two_byte_codes[x] = uint16_t(x & 0xFF);
  hash_slots.fill(Symbol{});
  n_symbols = 0;
  suffix_limit = CODE_MASK + 1;
  length_counts.fill(0);
}

bool SymbolTable::add(Symbol s) {
  // 255 symbols is the limit because finalize maps them to codes 0 to 254 and 255 is the escape.
  if (n_symbols >= 255) return false;
  uint16_t code = uint16_t(FSST_CODE_BASE + n_symbols);
  uint32_t len = s.length();
  Symbol placed = Symbol::make(s.value, len, code);
  if (len == 1) {
    one_byte_codes[s.first()] = code;
  } else if (len == 2) {
    two_byte_codes[s.first2()] = code;
  } else {
    Symbol& slot = hash_slots[hash_slot(s.value)];
    // A slot holds one symbol and the first to arrive keeps it. Returning before the symbol list
    // and counts are touched leaves the table unchanged.
    if (slot.taken()) return false;
    slot = placed;
  }
  symbols[code] = placed;
  ++n_symbols;
  ++length_counts[len - 1];
  return true;
}

// remaining must be at least 1, since the first byte is read in every branch.
uint16_t SymbolTable::find_longest(const uint8_t* at, size_t remaining) const {
  if (remaining == 1) return one_byte_codes[at[0]];
  if (remaining == 2) {
    uint16_t e = two_byte_codes[uint16_t(at[0] | at[1] << 8)];
    return e >= FSST_CODE_BASE ? e : one_byte_codes[at[0]];
  }
  uint64_t word = load_partial(at, remaining);
  const Symbol& slot = hash_slots[hash_slot(word)];
  if (slot.matches(word)) return slot.code();
  return one_byte_codes[at[0]];
}

Sample draw_sample(ChaChaRng& rng, std::span<const uint8_t> input, std::span<const int32_t> offsets) {
  Sample s;
  s.bytes.reserve(32768);
  s.offsets.push_back(0);
  uint64_t c = offsets.size();
  for (size_t draws = 0; s.bytes.size() < SAMPLE_TARGET && draws < MAX_SAMPLE_DRAWS; ++draws) {
    // Row 0 is drawn with twice the weight of the others.
    uint64_t row = rng.below(c) % (c - 1);
    int32_t start = offsets[row], end = offsets[row + 1];
    if (end > start) s.bytes.insert(s.bytes.end(), input.begin() + start, input.begin() + end);
    // An empty row still records an offset; count_pass skips the empty string this makes. Whole
    // rows are appended, so the sample may exceed SAMPLE_TARGET.
    s.offsets.push_back(s.bytes.size());
  }
  s.offsets.push_back(s.bytes.size());
  return s;
}

uint16_t choose_terminator(std::span<const uint8_t> sample) {
  std::array<uint64_t, 256> counts{};
  for (uint8_t b : sample) ++counts[b];
  uint64_t least = 32768;
  uint16_t terminator = 256;
  for (uint32_t v = 0; v < 256; ++v) {
    // The strict comparison keeps the lowest byte value among equals. If all 256 values occur
    // 32768 times or more, the result stays 256.
    if (counts[v] < least) {
      terminator = uint16_t(v);
      least = counts[v];
    }
  }
  return terminator;
}

int64_t count_pass(const SymbolTable& t, const Sample& sample, SymbolCounters& counters, int level) {
  int64_t gain = 0;
  for (size_t i = 0; i + 1 < sample.offsets.size(); ++i) {
    size_t start = sample.offsets[i], end = sample.offsets[i + 1];
    if (end <= start) continue;
    const uint8_t* str = sample.bytes.data() + start;
    size_t len = end - start;
    uint16_t prev = t.find_longest(str, len);
    uint32_t prev_len = t.symbols[prev].length();
    gain += symbol_gain(prev, prev_len);
    size_t pos = prev_len;
    while (pos < len) {
      counters.count1(prev);
      // The byte that starts the next symbol is counted on its own as well, so single bytes hidden
      // behind longer symbols can still become candidates.
      if (prev_len > 1) counters.count1(str[pos]);
      uint16_t code;
      // Testing len first keeps len - 7 from wrapping. With len = 10, positions 0 to 2 have 8
      // bytes ahead and load a full word; position 3 has 7 and takes the bounded lookup.
      if (len >= 8 && pos < len - 7) {
        uint64_t word = load_le64(str + pos);
        const Symbol& slot = t.hash_slots[hash_slot(word)];
        if (slot.matches(word)) {
          code = slot.code();
        } else {
          uint16_t two = t.two_byte_codes[uint16_t(word)];
          code = two >= FSST_CODE_BASE ? two : t.one_byte_codes[str[pos]];
        }
      } else {
        code = t.find_longest(str + pos, len - pos);
      }
      const Symbol& sym = t.symbols[code];
      uint32_t sym_len = sym.length();
      gain += symbol_gain(code, sym_len);
      // rebuild ignores pairs at level 128, so the last pass does not count them.
      if (level < 128) {
        counters.count2(prev, code);
        // Pairing prev with only the first byte of the next symbol also lets symbols grow by a
        // single byte.
        if (sym_len > 1) counters.count2(prev, sym.first());
      }
      pos += sym_len;
      prev = code;
      prev_len = sym_len;
    }
    // The loop counts a code when it moves on to the next one, so the string's last code is
    // counted here.
    counters.count1(prev);
  }
  return gain;
}

void rebuild(SymbolTable& t, SymbolCounters& counters, int level) {
  // The highest count gives the terminator's byte a gain of 65535 * 8 = 524280, which ranks it
  // high among the one-byte symbols.
  counters.single[t.terminator] = 0xFFFF;
  // Integer division gives thresholds of 0, 1, 2, 3, 4 and 5 for the six levels, so rare symbols
  // are dropped more strictly as learning goes on.
  const uint32_t threshold = uint32_t(5 * level / 128);
  std::unordered_map<CandidateKey, uint32_t, CandidateHash> candidates;
  auto add = [&](const Symbol& s, uint32_t count) {
    if (count < threshold) return;
    uint32_t gain = count * s.length();
    // Gains add up because different pairs can spell the same symbol: "ab" + "c" and "a" + "bc"
    // both give "abc".
    candidates[CandidateKey{s.value, s.packed}] += gain;
  };
  const uint8_t term = uint8_t(t.terminator);
  const uint32_t codes = FSST_CODE_BASE + t.n_symbols;
  for (uint32_t c1 = 0; c1 < codes; ++c1) {
    uint32_t n1 = counters.single[c1];
    if (n1 == 0) continue;
    const Symbol s1 = t.symbols[c1];
    uint32_t len1 = s1.length();
    // One-byte symbols get eight times their count: seen 10 times, one scores 80, as much as an
    // 8-byte symbol seen 10 times.
    add(s1, len1 == 1 ? n1 * 8 : n1);
    // An 8-byte symbol cannot grow, and letting it through would make the shift below 64 bits
    // wide. Neither half of a pair may start with the terminator, which keeps that byte out of all
    // longer symbols; compress_strings relies on this.
    if (level >= 128 || s1.first() == term || len1 == 8) continue;
    for (uint32_t c2 = 0; c2 < codes; ++c2) {
      uint32_t n2 = counters.pair(uint16_t(c1), uint16_t(c2));
      if (n2 == 0) continue;
      const Symbol& s2 = t.symbols[c2];
      if (s2.first() == term) continue;
      uint64_t value = s1.value | (s2.value << (8 * len1));
      // Joined symbols are cut at 8 bytes: with lengths 6 and 5, the shift by 48 drops the last
      // three bytes of the second.
      uint32_t len = std::min<uint32_t>(len1 + s2.length(), 8);
      add(Symbol::make(value, len, CODE_NONE), n2);
    }
  }
  struct Ranked {
    uint32_t gain;
    Symbol symbol;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (const auto& [k, g] : candidates) ranked.push_back(Ranked{g, Symbol{k.value, k.packed}});
  // Ties are broken by value and then by packed, so that the map's iteration order cannot change
  // the table and equal seeds give equal output.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.gain != b.gain) return a.gain > b.gain;
    if (a.symbol.value != b.symbol.value) return a.symbol.value < b.symbol.value;
    return a.symbol.packed < b.symbol.packed;
  });
  // Clearing must wait until here, as the loops above still read the old symbols and n_symbols.
  t.clear();
  for (const Ranked& r : ranked) {
    if (t.n_symbols >= 255) break;
    // The result can be ignored: a symbol whose hash slot is taken is dropped, and the sorting
    // means the holder had at least as much gain.
    t.add(r.symbol);
  }
}

// Renumbers codes from 256 + k to 0 to n - 1, grouped by length: two bytes, then three to eight,
// then one. length_counts[i] counts length i + 1, so with 3 one-byte, 4 two-byte and 3 three-byte
// symbols the groups are 7 to 9, 0 to 3 and 4 to 6.
void finalize(SymbolTable& t) {
  const uint32_t n = t.n_symbols;
  const auto& h = t.length_counts;
  // Next free code per length; two-byte symbols are placed from both ends of
  // their range, one-byte symbols take the highest codes.
  std::array<uint32_t, 9> next{};
  uint32_t start = h[1];
  for (uint32_t len = 3; len <= 8; ++len) {
    next[len] = start;
    start += h[len - 1];
  }
  next[1] = n - h[0];
  // First two bytes of every symbol of three bytes or more.
  std::vector<bool> long_prefix(65536, false);
  for (uint32_t k = 0; k < n; ++k) {
    const Symbol& s = t.symbols[FSST_CODE_BASE + k];
    if (s.length() >= 3) long_prefix[s.first2()] = true;
  }
  uint32_t prefix_up = 0;
  uint32_t other_down = h[1];  // counts down from h[2] - 1
  std::array<uint16_t, 256> renumber{};
  std::array<Symbol, 512> symbols;
  for (uint32_t c = 0; c < 512; ++c) symbols[c] = Symbol::make(0, 1, CODE_NONE);
  for (uint32_t k = 0; k < n; ++k) {
    const Symbol& s = t.symbols[FSST_CODE_BASE + k];
    uint32_t len = s.length();
    uint32_t code;
    if (len == 2) {
      // Two-byte symbols that begin some longer symbol count up from 0 and the rest count down
      // from the top of the range. With 4 of them and 1 such prefix, it gets code 0, the others
      // get 3, 2 and 1, and suffix_limit becomes 1.
      code = long_prefix[s.first2()] ? prefix_up++ : --other_down;
    } else {
      code = next[len]++;
    }
    renumber[k] = uint16_t(code);
    symbols[code] = Symbol::make(s.value, len, uint16_t(code));
  }
  t.suffix_limit = uint16_t(prefix_up);
  t.symbols = symbols;
  for (uint32_t b = 0; b < 256; ++b) {
    uint16_t e = t.one_byte_codes[b];
    // Final entries hold the code in the low 8 bits and the bytes consumed from bit 12 up:
    // one-byte code 9 becomes 0x1009. This loop must run before the next, which copies these
    // entries for pairs without a symbol.
    t.one_byte_codes[b] = e >= FSST_CODE_BASE ? uint16_t(renumber[e - FSST_CODE_BASE] | 1 << 12) : ESCAPE_ENTRY;
  }
  for (uint32_t x = 0; x < 65536; ++x) {
    uint16_t e = t.two_byte_codes[x];
    t.two_byte_codes[x] =
        e >= FSST_CODE_BASE ? uint16_t(renumber[e - FSST_CODE_BASE] | 2 << 12) : t.one_byte_codes[x & 0xFF];
  }
  for (Symbol& slot : t.hash_slots) {
    if (!slot.taken()) continue;
    slot = Symbol::make(slot.value, slot.length(), renumber[slot.code() - FSST_CODE_BASE]);
  }
}

Result<std::unique_ptr<SymbolTable>> build_symbol_table(const Sample& sample) {
  auto current = std::make_unique<SymbolTable>(choose_terminator(sample.bytes));
  auto best = std::make_unique<SymbolTable>(*current);
  int64_t best_gain = -32768;
  for (int level : LEVELS) {
    // Counters start afresh in each pass because rebuild gives the codes new meanings.
    SymbolCounters counters;
    int64_t gain = count_pass(*current, sample, counters, level);
    // A tie goes to the later table. The copy is taken before rebuild overwrites current.
    if (gain >= best_gain) {
      *best = *current;
      best_gain = gain;
    }
    rebuild(*current, counters, level);
  }
  if (best->n_symbols == 0) {
    return pv::Err(Error(ErrorKind::InvalidInput,
                         fmt::format("Fsst failed to build symbol table, input len: {}, input_offsets len: {}",
                                     sample.bytes.size(), sample.offsets.size())));
  }
  finalize(*best);
  return best;
}

// Bits 0-7 hold n, 8-15 the terminator, 16-23 suffix_limit, and bit 24 marks the coded form. With
// n = 10 the values fill bytes 8 to 87 and the lengths 88 to 97; other bytes of out are left
// untouched.
void write_table(const SymbolTable& t, std::span<uint8_t> out) {
  const uint32_t n = t.n_symbols;
  uint64_t header =
      FSST_MAGIC | uint64_t(1) << 24 | uint64_t(t.suffix_limit & 0xFF) << 16 | uint64_t(t.terminator & 0xFF) << 8 | n;
  store_le64(out.data(), header);
  for (uint32_t k = 0; k < n; ++k) {
    store_le64(out.data() + 8 + 8 * k, t.symbols[k].value);
    out[8 + 8 * n + k] = uint8_t(t.symbols[k].length());
  }
}

Result<> compress_strings(const SymbolTable& t, std::span<const uint8_t> input, std::span<const int32_t> offsets,
                          std::vector<uint8_t>& output, std::vector<int32_t>& output_offsets) {
  auto too_small = [] { return pv::Err(Error(ErrorKind::InvalidInput, "output buffer too small for FSST encoder")); };
  const uint8_t term = uint8_t(t.terminator);
  uint8_t* out = output.data();
  const size_t cap = output.size();
  size_t o = 0;
  // Coded offsets start at 0 whatever offsets[0] is; input bytes before the first offset are not
  // coded.
  output_offsets[0] = 0;
  // 511 data bytes, the terminator and slack for the last 8-byte read.
  uint8_t window[520];
  for (size_t i = 1; i < offsets.size(); ++i) {
    int32_t start = offsets[i - 1], end = offsets[i];
    if (end > start) {
      std::memset(window, 0, sizeof window);
      const uint8_t* str = input.data() + start;
      size_t len = size_t(end - start);
      for (size_t w0 = 0; w0 < len; w0 += WINDOW_BYTES) {
        size_t wlen = std::min(WINDOW_BYTES, len - w0);
        std::memcpy(window, str + w0, wlen);
        // No symbol longer than one byte contains the terminator, so a match cannot run past the
        // window's data and p stops exactly at wlen.
        window[wlen] = term;
        size_t p = 0;
        // One test replaces a check per code: a full window of 511 bytes needs 1022 free bytes.
        if (cap - o >= 2 * wlen) {
          // Room for the worst case: every byte escaped.
          while (p < wlen) {
            uint64_t w = load_le64(window + p);
            uint16_t entry = t.coder_entry(w);
            out[o] = uint8_t(entry);
            // The literal is written every time but kept only for an escape, when bit 8 of the
            // entry moves o by 2; otherwise the next code overwrites it.
            out[o + 1] = uint8_t(w);
            p += entry >> 12;
            o += 1 + ((entry >> 8) & 1);
          }
        } else {
          // Each code is written with the byte after it, as above: both
          // must fit, whether or not the code is an escape.
          while (p < wlen) {
            uint64_t w = load_le64(window + p);
            uint16_t entry = t.coder_entry(w);
            if (cap - o < 2) return too_small();
            out[o] = uint8_t(entry);
            out[o + 1] = uint8_t(w);
            p += entry >> 12;
            o += 1 + ((entry >> 8) & 1);
          }
        }
      }
    }
    if (o > size_t(INT32_MAX)) {
      return pv::Err(Error(ErrorKind::InvalidInput, "FSST output does not fit in 32-bit offsets"));
    }
    output_offsets[i] = int32_t(o);
  }
  output.resize(o);
  output_offsets.resize(offsets.size());
  return {};
}

}  // namespace fsst
