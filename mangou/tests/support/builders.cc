/*
 * Produces the binary test input: small compound files, Word streams with a piece table, and
 * PowerPoint records. The little-endian put and append helpers underlie the rest. The compound
 * file builder collects streams and storages first and computes the whole layout in one go when
 * build() is called, with sector numbers handed out in a fixed order. The record helpers return
 * plain byte vectors that can be nested by passing one as the data of another.
 */
#include "support/builders.h"

#include <algorithm>
#include <stdexcept>

namespace mangou::testing {

// Writing past the end grows the vector with zeros, so a caller can patch existing bytes or extend
// the buffer with the same call. The append helpers rely on this by writing at the current size.
void put_u16(ByteVec& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = v & 0xFF;
  b[off + 1] = v >> 8;
}
void put_u32(ByteVec& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}
void append_u16(ByteVec& b, uint16_t v) { put_u16(b, b.size(), v); }
void append_u32(ByteVec& b, uint32_t v) { put_u32(b, b.size(), v); }
// Units are copied as they are, with no terminator and no check of surrogates, so tests can
// produce broken UTF-16 on purpose.
ByteVec utf16le(std::u16string_view s) {
  ByteVec b;
  for (char16_t c : s) append_u16(b, c);
  return b;
}
ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }
pv::Bytes to_bytes(const ByteVec& v) { return pv::Bytes::copy_from(std::span<const uint8_t>(v)); }

// The returned id is the entry's directory index. It starts at 1 because the root takes 0, and
// `parent` must be 0 or an id that already exists.
uint32_t CfbBuilder::add_stream(std::string name, ByteVec data, uint32_t parent) {
  entries_.push_back({std::move(name), 2, std::move(data), parent});
  return static_cast<uint32_t>(entries_.size());
}
uint32_t CfbBuilder::add_storage(std::string name, uint32_t parent) {
  entries_.push_back({std::move(name), 1, {}, parent});
  return static_cast<uint32_t>(entries_.size());
}

// Sector 0 holds the FAT, followed by the directory, the MiniFAT, the mini stream and then the
// larger streams. Sector n starts at byte (n + 1) * 512, since the header fills the first 512
// bytes.
CfbBuilder::Built CfbBuilder::build() const {
  constexpr size_t S = 512;
  const size_t n_entries = entries_.size() + 1;
  const size_t dir_sectors = (n_entries * 128 + S - 1) / S;
  auto sectors_for = [&](size_t bytes) { return (bytes + S - 1) / S; };

  // Mini stream content and MiniFAT.
  std::vector<uint32_t> mini_start(n_entries, kEnd);
  ByteVec mini_stream;
  std::vector<uint32_t> minifat;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (!mini_ || e.type != 2 || e.data.size() >= 4096 || e.data.empty()) continue;
    uint32_t first = static_cast<uint32_t>(mini_stream.size() / 64);
    size_t count = (e.data.size() + 63) / 64;
    // Links count from the start of the shared mini stream. A first stream of 130 bytes takes
    // three 64-byte units with links 1, 2, kEnd, and the next stream starts at unit 3.
    for (size_t k = 0; k < count; ++k) minifat.push_back(k + 1 < count ? first + k + 1 : kEnd);
    ByteVec padded = e.data;
    padded.resize(count * 64, 0);
    mini_stream.insert(mini_stream.end(), padded.begin(), padded.end());
    mini_start[i + 1] = first;
  }
  const size_t minifat_sectors = sectors_for(minifat.size() * 4);
  const size_t ministream_sectors = sectors_for(mini_stream.size());

  size_t data_sectors = dir_sectors + minifat_sectors + ministream_sectors;
  for (const auto& e : entries_)
    if (e.type == 2 && (!mini_ || e.data.size() >= 4096)) data_sectors += sectors_for(e.data.size());
  size_t fat_sectors = 1;
  while (fat_sectors * (S / 4) < data_sectors + fat_sectors) ++fat_sectors;
  // One FAT sector has 128 entries, one of them for itself, so at most 127 other sectors fit. This
  // check also keeps the writes to `fat` below in bounds.
  if (fat_sectors > 1) throw std::runtime_error("test file too large for one FAT sector");

  Built out;
  std::vector<uint32_t> fat(S / 4, kFree);
  uint32_t next = 0;
  fat[next++] = 0xFFFFFFFD;  // the FAT sector itself
  // Hands out consecutive sectors and links each to the next: two sectors starting at 1 give
  // fat[1] = 2 and fat[2] = kEnd. The calls advance `next`, so their order is the file layout.
  auto alloc_chain = [&](size_t count) -> uint32_t {
    if (count == 0) return kEnd;
    uint32_t first = next;
    for (size_t k = 0; k < count; ++k, ++next) fat[next] = k + 1 < count ? next + 1 : kEnd;
    return first;
  };
  out.dir_sector = alloc_chain(dir_sectors);
  uint32_t minifat_first = alloc_chain(minifat_sectors);
  uint32_t ministream_first = alloc_chain(ministream_sectors);
  out.first_sector.assign(n_entries, kEnd);
  out.first_sector[0] = ministream_first;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.type != 2) continue;
    // For a small stream the start is a unit number inside the mini stream, not a file sector.
    if (mini_ && e.data.size() < 4096)
      out.first_sector[i + 1] = mini_start[i + 1];
    else
      out.first_sector[i + 1] = alloc_chain(sectors_for(e.data.size()));
  }
  size_t total_sectors = std::max<size_t>(next, 2);

  ByteVec f((total_sectors + 1) * S, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(sig, sig + 8, f.begin());
  put_u16(f, 0x18, 0x3E);
  put_u16(f, 0x1A, 3);
  put_u16(f, 0x1C, 0xFFFE);
  // The sizes are stored as powers of two: 9 for the 512-byte sectors and 6 for the 64-byte units
  // used above. They must change together with those constants.
  put_u16(f, 0x1E, 9);
  put_u16(f, 0x20, 6);
  put_u32(f, 0x2C, 1);
  put_u32(f, 0x30, out.dir_sector);
  // Without mini streams the limit is 0, so that even a short stream is looked up in ordinary
  // sectors, where it was placed.
  put_u32(f, 0x38, mini_ ? 4096 : 0);
  put_u32(f, 0x3C, minifat_sectors ? minifat_first : kEnd);
  put_u32(f, 0x40, static_cast<uint32_t>(minifat_sectors));
  put_u32(f, 0x44, kEnd);
  put_u32(f, 0x48, 0);
  for (int i = 0; i < 109; ++i) put_u32(f, 0x4C + 4 * i, i == 0 ? 0 : kFree);
  for (size_t i = 0; i < fat.size(); ++i) put_u32(f, S + 4 * i, fat[i]);

  // Directory: children of each storage linked through right siblings.
  std::vector<uint32_t> child(n_entries, kFree), right(n_entries, kFree);
  std::vector<uint32_t> last(n_entries, kFree);
  // Entries 1, 2 and 3 under the root give child[0] = 1, right[1] = 2 and right[2] = 3, in the
  // order they were added. `last` remembers the end of each parent's chain.
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint32_t id = static_cast<uint32_t>(i + 1);
    uint32_t p = entries_[i].parent;
    if (last[p] == kFree)
      child[p] = id;
    else
      right[last[p]] = id;
    last[p] = id;
  }
  // The name has 64 bytes before its length field, and that length includes a two-byte terminator,
  // so names may have at most 31 units. The terminator comes from the buffer being zero-filled.
  auto write_entry = [&](uint32_t idx, std::u16string name, uint8_t type, uint32_t start, uint64_t size) {
    size_t off = (out.dir_sector + 1) * S + 128 * idx;
    ByteVec nm = utf16le(name);
    std::copy(nm.begin(), nm.end(), f.begin() + off);
    put_u16(f, off + 0x40, static_cast<uint16_t>(nm.size() + 2));
    f[off + 0x42] = type;
    put_u32(f, off + 0x44, kFree);
    put_u32(f, off + 0x48, right[idx]);
    put_u32(f, off + 0x4C, child[idx]);
    put_u32(f, off + 0x74, start);
    put_u32(f, off + 0x78, static_cast<uint32_t>(size));
    put_u32(f, off + 0x7C, static_cast<uint32_t>(size >> 32));
  };
  write_entry(0, u"Root Entry", 5, mini_stream.empty() ? kEnd : ministream_first, mini_stream.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    std::u16string name;
    // Each byte becomes one unit, and unsigned char keeps a byte such as 0xE9 from turning into
    // 0xFFE9.
    for (unsigned char c : e.name) name.push_back(c);
    write_entry(static_cast<uint32_t>(i + 1), name, e.type, e.type == 2 ? out.first_sector[i + 1] : kEnd,
                e.data.size());
  }
  // Unused slots in the last directory sector need explicit "none" links, because a zero would
  // refer to the root.
  for (size_t i = n_entries; i < dir_sectors * 4; ++i) {
    size_t off = (out.dir_sector + 1) * S + 128 * i;
    put_u32(f, off + 0x44, kFree);
    put_u32(f, off + 0x48, kFree);
    put_u32(f, off + 0x4C, kFree);
  }
  for (size_t i = 0; i < minifat.size(); ++i) put_u32(f, (minifat_first + 1) * S + 4 * i, minifat[i]);
  std::copy(mini_stream.begin(), mini_stream.end(), f.begin() + (ministream_first + 1) * S);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    // Mini streams are already written, and an empty stream has no sector: its start is kEnd,
    // which must not be turned into an offset.
    if (e.type != 2 || (mini_ && e.data.size() < 4096) || e.data.empty()) continue;
    std::copy(e.data.begin(), e.data.end(), f.begin() + (out.first_sector[i + 1] + 1) * S);
  }
  out.bytes = std::move(f);
  return out;
}

ByteVec fib(size_t size) {
  ByteVec b(size, 0);
  put_u16(b, 0, 0xA5EC);
  return b;
}

// Expects one more character position than offsets, as positions mark both ends of each piece. Two
// pieces give 3 * 4 + 2 * 8 = 28 bytes, preceded by the 0x02 marker and that length.
ByteVec clx_for(const std::vector<uint32_t>& cps, const std::vector<uint32_t>& fcs) {
  ByteVec plc;
  for (uint32_t cp : cps) append_u32(plc, cp);
  for (uint32_t fc : fcs) {
    append_u16(plc, 0);
    append_u32(plc, fc);
    append_u16(plc, 0);
  }
  ByteVec clx{0x02};
  append_u32(clx, static_cast<uint32_t>(plc.size()));
  clx.insert(clx.end(), plc.begin(), plc.end());
  return clx;
}

WordFiles word_with_pieces(const std::vector<std::pair<ByteVec, bool>>& pieces) {
  WordFiles w;
  w.word_document = fib(1024);
  std::vector<uint32_t> cps{0}, fcs;
  for (const auto& [bytes, compressed] : pieces) {
    const uint32_t off = static_cast<uint32_t>(w.word_document.size());
    w.word_document.insert(w.word_document.end(), bytes.begin(), bytes.end());
    const uint32_t chars = static_cast<uint32_t>(compressed ? bytes.size() : bytes.size() / 2);
    cps.push_back(cps.back() + chars);
    // Compressed pieces store twice the byte offset plus a flag bit: text at 1024 becomes
    // 0x40000800. Other pieces store the plain offset and count two bytes per character.
    fcs.push_back(compressed ? ((off * 2) | 0x40000000u) : off);
  }
  w.table = clx_for(cps, fcs);
  put_u32(w.word_document, 418, 0);
  put_u32(w.word_document, 422, static_cast<uint32_t>(w.table.size()));
  return w;
}

// Writes the given length without comparing it to the data, which is how tests make truncated or
// oversized records.
ByteVec record_declared(uint16_t type, const ByteVec& data, uint32_t declared, uint8_t version) {
  ByteVec b;
  append_u16(b, version & 0xF);
  append_u16(b, type);
  append_u32(b, declared);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

ByteVec record(uint16_t type, const ByteVec& data, uint8_t version, uint16_t instance) {
  ByteVec b;
  // The version takes the low 4 bits and the instance the 12 above: version 0xF with instance 1
  // gives 0x001F.
  append_u16(b, static_cast<uint16_t>((version & 0xF) | (instance << 4)));
  append_u16(b, type);
  append_u32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteVec text_chars(std::u16string_view s) { return record(4000, utf16le(s)); }

// Writes the headers from the outside in, each with the size of what follows it: depth 2 around 16
// bytes gives lengths 24 and 16. Wrapping level by level would copy the growing buffer each time,
// too slow for the depths tested.
ByteVec nested(uint16_t type, size_t depth, const ByteVec& inner, uint8_t version) {
  ByteVec out;
  out.reserve(depth * 8 + inner.size());
  for (size_t i = 0; i < depth; ++i) {
    append_u16(out, version & 0xF);
    append_u16(out, type);
    append_u32(out, static_cast<uint32_t>((depth - 1 - i) * 8 + inner.size()));
  }
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

}  // namespace mangou::testing
