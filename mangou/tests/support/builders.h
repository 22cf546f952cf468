// Builders for small compound files, Word streams and PowerPoint records, so
// that each test shows the bytes it is about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/bytes.h"

namespace mangou::testing {

using ByteVec = std::vector<uint8_t>;

void put_u16(ByteVec& b, size_t off, uint16_t v);
void put_u32(ByteVec& b, size_t off, uint32_t v);
void append_u16(ByteVec& b, uint16_t v);
void append_u32(ByteVec& b, uint32_t v);
ByteVec utf16le(std::u16string_view s);
ByteVec bytes_of(std::string_view s);
pv::Bytes to_bytes(const ByteVec& v);

inline constexpr uint32_t kFree = 0xFFFFFFFF;
inline constexpr uint32_t kEnd = 0xFFFFFFFE;

// A version-3 compound file with 512-byte sectors. Entries are numbered in the
// order they are added (the root is entry 0); the streams of one storage are
// linked as a chain of right siblings.
class CfbBuilder {
 public:
  explicit CfbBuilder(bool mini_stream = false) : mini_(mini_stream) {}
  // Returns the entry number. Parent 0 is the root.
  uint32_t add_stream(std::string name, ByteVec data, uint32_t parent = 0);
  uint32_t add_storage(std::string name, uint32_t parent = 0);

  struct Built {
    ByteVec bytes;
    std::vector<uint32_t> first_sector;  // per entry; kEnd when it has no chain
    uint32_t dir_sector = 0;
    uint32_t fat_sector = 0;
  };
  Built build() const;

  // FAT entry `sector` of a built file (the FAT is sector 0).
  static void set_fat(ByteVec& file, uint32_t sector, uint32_t value) {
    put_u32(file, 512 + 512 * 0 + 4 * sector, value);
  }
  // Offset of directory entry `index` in a built file.
  static size_t dir_entry_offset(const Built& b, uint32_t index) { return (b.dir_sector + 1) * 512 + 128 * index; }

 private:
  struct Entry {
    std::string name;
    uint8_t type;
    ByteVec data;
    uint32_t parent;
  };
  bool mini_;
  std::vector<Entry> entries_;
};

// A WordDocument stream whose FIB points at a CLX of `clx_size` bytes at
// offset 0 of the table stream; `text_at` receives the text bytes.
struct WordFiles {
  ByteVec word_document;
  ByteVec table;
};
// Pieces: (bytes, compressed). Text is laid out from offset 1024 of the stream.
WordFiles word_with_pieces(const std::vector<std::pair<ByteVec, bool>>& pieces);
ByteVec clx_for(const std::vector<uint32_t>& cps, const std::vector<uint32_t>& fcs);
ByteVec fib(size_t size = 1024);

// PowerPoint / drawing record: header (version, instance, type, length) + data.
ByteVec record(uint16_t type, const ByteVec& data, uint8_t version = 0, uint16_t instance = 0);
ByteVec record_declared(uint16_t type, const ByteVec& data, uint32_t declared_length, uint8_t version = 0);
ByteVec concat(std::initializer_list<ByteVec> parts);
ByteVec text_chars(std::u16string_view s);
// `depth` containers of `type`, each holding the next, around `inner` (built in linear time).
ByteVec nested(uint16_t type, size_t depth, const ByteVec& inner, uint8_t version = 0);

}  // namespace mangou::testing
