// Builds small ZIP archives in memory for tests: stored or Deflate entries,
// with hooks to damage individual fields afterwards.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zip_testing {

struct Member {
  std::string name;
  std::string data;
  uint16_t method = 8;  // 0 stored, 8 deflate, anything else written as stored bytes
  // Sets flag value 8 in both headers and appends the CRC and both sizes after the data.
  bool descriptor = false;
  // Read only when descriptor is set; false leaves out the optional four-byte mark in front of the
  // CRC.
  bool descriptor_signature = true;
};

// The offsets index bytes directly, so they include the prefix and can be handed to set16 or set32
// as they are.
struct Built {
  std::string bytes;
  // Offset of each member's central-directory record, in member order.
  std::vector<size_t> central;
  std::vector<size_t> local;
  size_t eocd = 0;
};

// ZIP fields are little-endian whatever the host, so the bytes are split by hand: 0x0403 is
// appended as 03 04.
inline void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}
// Overwrites in place and never grows the string, so at + 4 must not pass its end. For example, at
// = eocd + 16 replaces the directory offset in the end record.
inline void set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

inline std::string deflate_raw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a raw Deflate stream without zlib's header and checksum, which is
  // what ZIP method 8 holds.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call is enough because deflateBound sized the output for the whole input.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline Built build_zip(const std::vector<Member>& members, const std::string& prefix = "",
                       const std::string& comment = "") {
  Built b;
  std::string& s = b.bytes;
  s = prefix;
  std::string central;
  for (const auto& m : members) {
    std::string data = m.method == 8 ? deflate_raw(m.data) : m.data;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), m.data.size()));
    size_t local = s.size();
    b.local.push_back(local);
    put32(s, 0x04034b50);
    put16(s, 20);
    put16(s, m.descriptor ? 8 : 0);
    put16(s, m.method);
    put32(s, 0);
    put32(s, m.descriptor ? 0 : crc);
    put32(s, static_cast<uint32_t>(data.size()));
    put32(s, static_cast<uint32_t>(m.data.size()));
    put16(s, static_cast<uint16_t>(m.name.size()));
    put16(s, 0);
    s += m.name;
    s += data;
    if (m.descriptor) {
      if (m.descriptor_signature) put32(s, 0x08074b50);
      put32(s, crc);
      put32(s, static_cast<uint32_t>(data.size()));
      put32(s, static_cast<uint32_t>(m.data.size()));
    }
    // Relative to the separate directory buffer for now; dir is added once the local part has its
    // final length.
    b.central.push_back(central.size());
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, m.descriptor ? 8 : 0);
    put16(central, m.method);
    put32(central, 0);
    put32(central, m.descriptor ? 0 : crc);
    put32(central, static_cast<uint32_t>(data.size()));
    put32(central, static_cast<uint32_t>(m.data.size()));
    put16(central, static_cast<uint16_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    // Recorded offsets count from the end of the prefix: after a 10-byte prefix the first member
    // records 0 here while its entry in Built::local is 10.
    put32(central, static_cast<uint32_t>(local - prefix.size()));
    central += m.name;
  }
  size_t dir = s.size();
  for (auto& c : b.central) c += dir;
  s += central;
  b.eocd = s.size();
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  put16(s, static_cast<uint16_t>(members.size()));
  put16(s, static_cast<uint16_t>(members.size()));
  put32(s, static_cast<uint32_t>(central.size()));
  put32(s, static_cast<uint32_t>(dir - prefix.size()));
  put16(s, static_cast<uint16_t>(comment.size()));
  s += comment;
  return b;
}

}  // namespace zip_testing
