/*
 * Reads an OLE compound file held in memory. OleFile::open checks the header and loads the FAT
 * first, because the directory and the mini FAT are themselves sector chains followed through it.
 * open_stream then finds an entry by path and gathers its bytes, either from ordinary sectors or,
 * for small streams, from mini sectors inside the root entry's stream. The walks over chains and
 * directory links mark what they have visited, so links that loop cannot keep them running.
 */
#include "mangou/ole/cfb.h"

#include <algorithm>

#include "mangou/common/binary.h"
#include "mangou/common/text.h"

namespace mangou::ole {

using common::read_u16;
using common::read_u32;
using common::read_u64;

namespace {

// The file starts with the bytes D0 CF 11 E0 A1 B1 1A E1; this is their value as a little-endian
// number.
constexpr uint64_t kSignature = 0xE11AB1A1E011CFD0ULL;
// Also guarantees that the 512-byte header can be sliced off without a further length check.
constexpr size_t kMinFileSize = 1536;
constexpr size_t kEntrySize = 128;

OleError corrupted(const char* m) { return OleError::CorruptedFile{m}; }
OleError short_read() { return OleError::Io{IoError::unexpected_eof("failed to fill whole buffer")}; }

}  // namespace

// Folds ASCII letters only: "WordDocument" equals "WORDDOCUMENT", while other characters must
// match byte for byte.
bool entry_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

pv::Result<OleFile, OleError> OleFile::open(pv::Bytes data) {
  if (data.size() < kMinFileSize) return pv::Err(OleError::NotOleFile{});
  auto header = data.span().subspan(0, 512);
  if (read_u64(header, 0) != kSignature) return pv::Err(OleError::NotOleFile{});
  if (read_u16(header, 0x1C) != 0xFFFE) return pv::Err(OleError::InvalidFormat{"Invalid byte order"});
  uint16_t major = read_u16(header, 0x1A);
  // The mask keeps the shift below 64, where shifting a 64-bit value is defined. Shift 9 gives
  // 512-byte sectors and 12 gives 4096. Other major versions are not tied to a size, so later code
  // must cope with very small and very large sectors.
  unsigned shift = read_u16(header, 0x1E) & 63;
  if ((major == 3 && shift != 9) || (major == 4 && shift != 12))
    return pv::Err(OleError::InvalidFormat{"Sector size mismatch"});

  OleFile f;
  f.data_ = std::move(data);
  f.sector_size_ = uint64_t{1} << shift;
  f.mini_sector_size_ = uint64_t{1} << (header[0x20] & 63);
  f.first_dir_sector_ = read_u32(header, 0x30);
  f.mini_stream_cutoff_ = read_u32(header, 0x38);
  uint32_t first_mini_fat = read_u32(header, 0x3C);
  uint32_t mini_fat_count = read_u32(header, 0x40);

  PV_TRY(f.load_fat(f.data_.span().subspan(0, 512)));
  PV_TRY(f.load_directory());
  // With a count of zero the mini FAT stays empty, and a small stream that has any sector then
  // fails in open_stream.
  if (mini_fat_count != 0) PV_TRY(f.load_mini_fat(first_mini_fat, mini_fat_count));
  return f;
}

// Sector 0 follows the header, which takes up one sector's space, hence the + 1: with 512-byte
// sectors, sector 2 starts at 1536. Widening n first keeps the + 1 from wrapping, and the checked
// multiplication covers huge sector sizes.
pv::Result<std::span<const uint8_t>, OleError> OleFile::sector(uint32_t n) const {
  uint64_t start = 0;
  if (__builtin_mul_overflow(uint64_t{n} + 1, sector_size_, &start) || !common::fits(data_.size(), start, sector_size_))
    return pv::Err(short_read());
  return data_.span().subspan(start, sector_size_);
}

pv::Result<void, OleError> OleFile::load_fat(std::span<const uint8_t> header) {
  std::vector<uint32_t> fat_sectors;
  // The header has room for 109 FAT sector numbers: 0x4C + 4 * 109 is exactly 512. The two highest
  // values mark end of chain and free sector, so they end the list.
  for (size_t i = 0; i < 109; ++i) {
    uint32_t s = read_u32(header, 0x4C + 4 * i);
    if (s > 0xFFFFFFFD) break;
    fat_sectors.push_back(s);
  }
  // The DIFAT chain is followed for as many sectors as the header counts, but
  // no further than its first repeated sector or than the file can hold FAT
  // sectors: a chain that loops back on itself under a large count would only
  // list the same FAT sectors again and again and multiply the FAT in memory.
  const uint64_t max_fat_sectors = std::max<uint64_t>(data_.size() / sector_size_ + 1, fat_sectors.size());
  uint32_t difat_count = read_u32(header, 0x48);
  if (difat_count != 0) {
    uint32_t next = read_u32(header, 0x44);
    std::vector<bool> seen;
    const uint64_t per_sector = sector_size_ / 4;
    bool full = false;
    for (uint32_t k = 0; k < difat_count && !full; ++k) {
      auto sec = PV_TRY(sector(next));
      // sector() succeeded, so `next` indexes a sector inside the file.
      if (seen.size() <= next) seen.resize(uint64_t{next} + 1, false);
      if (seen[next]) break;
      seen[next] = true;
      // The last slot of a DIFAT sector links to the next one: with 512 bytes, slots 0 to 126 list
      // FAT sectors and slot 127 is the link. Writing i + 1 avoids an underflow when per_sector is
      // 0.
      for (uint64_t i = 0; i + 1 < per_sector; ++i) {
        uint32_t s = read_u32(sec, 4 * i);
        if (s > 0xFFFFFFFD) break;
        if (fat_sectors.size() >= max_fat_sectors) {
          full = true;
          break;
        }
        fat_sectors.push_back(s);
      }
      // Sectors under four bytes have no link slot, and per_sector - 1 below would wrap around.
      if (per_sector == 0) break;
      next = read_u32(sec, 4 * (per_sector - 1));
      if (next >= 0xFFFFFFFE) break;
    }
  }
  const uint64_t per_sector = sector_size_ / 4;
  // Checks the whole list before memory is reserved for it, so a bad sector number fails first.
  for (uint32_t s : fat_sectors) PV_TRY(sector(s));
  fat_.reserve(fat_sectors.size() * per_sector);
  for (uint32_t s : fat_sectors) {
    auto sec = PV_TRY(sector(s));
    // The order of the FAT sectors matters, as a position in fat_ is a sector number: with 128
    // entries each, the second FAT sector describes sectors 128 to 255.
    for (uint64_t i = 0; i < per_sector; ++i) fat_.push_back(read_u32(sec, 4 * i));
  }
  return {};
}

// Returns whole sectors, so callers that know the exact size must cut the result. A start at the
// end-of-chain mark gives an empty result, not an error.
pv::Result<std::vector<uint8_t>, OleError> OleFile::read_chain(uint32_t start) const {
  std::vector<uint8_t> out;
  if (start == kEndOfChain) return out;
  // Each sector may appear once: a chain that comes back to a sector it has
  // already visited would never end.
  std::vector<bool> seen(fat_.size(), false);
  std::vector<uint32_t> chain;
  uint32_t cur = start;
  while (cur != kEndOfChain) {
    // The free-sector mark is caught here too, being far larger than a real index.
    if (cur >= fat_.size()) return pv::Err(corrupted("Invalid sector index in FAT"));
    if (seen[cur]) return pv::Err(corrupted("Cycle in sector chain"));
    seen[cur] = true;
    chain.push_back(cur);
    cur = fat_[cur];
  }
  // Every sector is distinct and must lie inside the file, so the total is
  // bounded by the file's size.
  for (uint32_t s : chain) PV_TRY(sector(s));
  out.resize(chain.size() * sector_size_);
  size_t k = 0;
  while (k < chain.size()) {
    // Neighbouring sectors are copied in one go: the chain 5, 6, 7, 20 takes two copies, one of
    // three sectors and one of a single sector. The check above already proved that the sources
    // lie inside the file.
    size_t run = 1;
    while (k + run < chain.size() && chain[k + run] == chain[k] + run) ++run;
    const uint64_t src = (uint64_t{chain[k]} + 1) * sector_size_;
    std::copy_n(data_.data() + src, run * sector_size_, out.data() + k * sector_size_);
    k += run;
  }
  return out;
}

DirEntry OleFile::parse_entry(std::span<const uint8_t> raw, uint32_t index) const {
  DirEntry e;
  // The stored length is in bytes and includes the two-byte terminator, so 10 means four UTF-16
  // units. It is held as an int because a length of 0 must go to -2 and be clamped, not wrap. The
  // mask below drops an odd last byte.
  int name_len = read_u16(raw, 0x40);
  size_t n = static_cast<size_t>(std::min(std::max(name_len - 2, 0), 64));
  n &= ~size_t{1};
  auto units = common::utf16le_units(raw.subspan(0, n));
  common::append_utf16(e.name, units, common::LoneSurrogate::Replace);
  while (!e.name.empty() && e.name.back() == '\0') e.name.pop_back();

  auto clsid = raw.subspan(0x50, 16);
  // An all-zero class id means none is set, and e.clsid stays empty.
  bool zero = std::all_of(clsid.begin(), clsid.end(), [](uint8_t b) { return b == 0; });
  if (!zero) {
    // The first three groups are stored little-endian and are reversed for printing, the last two
    // are not: bytes 01 to 08 come out as 04030201-0605-0807.
    uint8_t d1[4] = {clsid[3], clsid[2], clsid[1], clsid[0]};
    uint8_t d2[2] = {clsid[5], clsid[4]};
    uint8_t d3[2] = {clsid[7], clsid[6]};
    common::hex_encode(d1, e.clsid, false);
    e.clsid += '-';
    common::hex_encode(d2, e.clsid, false);
    e.clsid += '-';
    common::hex_encode(d3, e.clsid, false);
    e.clsid += '-';
    common::hex_encode(clsid.subspan(8, 2), e.clsid, false);
    e.clsid += '-';
    common::hex_encode(clsid.subspan(10, 6), e.clsid, false);
  }
  e.object_type = raw[0x42];
  e.left_sibling = read_u32(raw, 0x44);
  e.right_sibling = read_u32(raw, 0x48);
  e.child = read_u32(raw, 0x4C);
  e.start_sector = read_u32(raw, 0x74);
  e.size = read_u64(raw, 0x78);
  // With 512-byte sectors only the low half of the size field counts, as the upper half may hold
  // leftovers. This must precede the cutoff test below, which uses the size.
  if (sector_size_ == 512) e.size &= 0xFFFFFFFFULL;
  e.index = index;
  // Limited to streams because the root entry's own chain holds the mini stream and has to be read
  // through the ordinary FAT.
  e.in_mini_stream = e.object_type == kStreamObject && e.size < mini_stream_cutoff_;
  return e;
}

// entries_ has one slot for each record on disk, but only those reachable from the root's child
// are filled. The rest stay empty, so users must test a slot before reading it. The root is kept
// apart in root_.
pv::Result<void, OleError> OleFile::load_directory() {
  auto dir = PV_TRY(read_chain(first_dir_sector_));
  const size_t n = dir.size() / kEntrySize;
  entries_.assign(n, std::nullopt);
  if (n == 0) return {};
  std::span<const uint8_t> bytes(dir);
  root_ = parse_entry(bytes.subspan(0, kEntrySize), 0);
  if (root_->child == kNoStream) return {};
  std::vector<bool> visited(n, false);
  std::vector<uint32_t> stack{root_->child};
  while (!stack.empty()) {
    uint32_t w = stack.back();
    stack.pop_back();
    if (w == kNoStream) continue;
    if (w >= n) return pv::Err(corrupted("Invalid directory entry index"));
    // An entry linked from two places is parsed once; this also ends the walk when links loop.
    if (visited[w] || entries_[w]) continue;
    visited[w] = true;
    entries_[w] = parse_entry(bytes.subspan(size_t{w} * kEntrySize, kEntrySize), w);
    const DirEntry& e = *entries_[w];
    if (e.child != kNoStream) stack.push_back(e.child);
    if (e.right_sibling != kNoStream) stack.push_back(e.right_sibling);
    if (e.left_sibling != kNoStream) stack.push_back(e.left_sibling);
  }
  return {};
}

pv::Result<void, OleError> OleFile::load_mini_fat(uint32_t first, uint32_t) {
  auto bytes = PV_TRY(read_chain(first));
  mini_fat_.resize(bytes.size() / 4);
  for (size_t i = 0; i < mini_fat_.size(); ++i) mini_fat_[i] = read_u32(bytes, 4 * i);
  return {};
}

// True when the sibling links reachable from `top` come back to an entry on
// their own path.
bool OleFile::siblings_loop(uint32_t top) const {
  // A depth-first walk with an explicit stack, so a long sibling list cannot exhaust the call
  // stack. Meeting an entry still on the path proves a loop, while meeting a finished one only
  // means that two links share it. The slot for top must be filled.
  const size_t n = entries_.size();
  enum : uint8_t { kUnseen, kOnPath, kDone };
  std::vector<uint8_t> state(n, kUnseen);
  // (entry, links of it already followed)
  std::vector<std::pair<uint32_t, int>> path{{top, 0}};
  state[top] = kOnPath;
  while (!path.empty()) {
    // These references die when path grows, so emplace_back has to stay the last step of the
    // round.
    auto& [w, followed] = path.back();
    if (followed == 2) {
      state[w] = kDone;
      path.pop_back();
      continue;
    }
    const DirEntry& e = *entries_[w];
    const uint32_t next = followed++ == 0 ? e.left_sibling : e.right_sibling;
    if (next == kNoStream || next >= n || !entries_[next] || state[next] == kDone) continue;
    if (state[next] == kOnPath) return true;
    state[next] = kOnPath;
    path.emplace_back(next, 0);
  }
  return false;
}

// Resolves one path component per round, starting from the root's children. It visits siblings
// without relying on their sort order, so a badly ordered tree still works. An empty path gives
// the root, and the returned pointer refers to storage inside this object.
pv::Result<const DirEntry*, OleError> OleFile::find_entry(std::span<const std::string_view> path) const {
  if (!root_) return pv::Err(OleError::StreamNotFound{});
  if (path.empty()) return &*root_;
  const size_t n = entries_.size();
  uint32_t top = root_->child;
  std::vector<uint32_t> stack;
  stack.reserve(32);
  std::vector<bool> visited;
  for (size_t c = 0; c < path.size(); ++c) {
    if (top == kNoStream || top >= n) return pv::Err(OleError::StreamNotFound{});
    stack.assign(1, top);
    visited.assign(n, false);
    const DirEntry* found = nullptr;
    bool met_again = false;
    while (!stack.empty()) {
      uint32_t w = stack.back();
      stack.pop_back();
      if (w == kNoStream || w >= n) continue;
      if (!entries_[w]) return pv::Err(OleError::StreamNotFound{});
      // An entry met again was compared already, and its siblings were
      // searched (or are still waiting on the stack): comparing it again
      // would find nothing new. Two links may name one entry without any
      // loop, so meeting it again is no fault by itself.
      if (visited[w]) {
        met_again = true;
        continue;
      }
      visited[w] = true;
      const DirEntry& e = *entries_[w];
      if (entry_name_equals(e.name, path[c])) {
        found = &e;
        break;
      }
      // The right link is pushed first so that the left one is popped and searched first.
      stack.push_back(e.right_sibling);
      stack.push_back(e.left_sibling);
    }
    if (!found) {
      // Links that loop would have kept the search going forever.
      if (met_again && entries_[top] && siblings_loop(top)) return pv::Err(corrupted("Cycle in directory tree"));
      return pv::Err(OleError::StreamNotFound{});
    }
    if (c + 1 == path.size()) return found;
    top = found->child;
  }
  return pv::Err(OleError::StreamNotFound{});
}

// True for an entry of any type, a storage included; the type is tested in open_stream.
bool OleFile::has_stream(std::initializer_list<std::string_view> path) const { return find_entry(path).has_value(); }

pv::Result<pv::Bytes, OleError> OleFile::open_stream(std::span<const std::string_view> path) {
  const DirEntry* e = PV_TRY(find_entry(path));
  if (e->object_type != kStreamObject) return pv::Err(OleError::InvalidFormat{"Not a stream"});
  if (!e->in_mini_stream) {
    auto bytes = PV_TRY(read_chain(e->start_sector));
    // A stream of 1300 bytes in 512-byte sectors arrives as 1536 and is cut back here.
    if (bytes.size() > e->size) bytes.resize(e->size);
    return pv::Bytes::from_vector(std::move(bytes));
  }
  // The mini stream is read when the first small stream is opened and kept for later ones, which
  // is why this method is not const.
  if (!mini_stream_) {
    if (!root_) return pv::Err(corrupted("No root entry"));
    mini_stream_ = PV_TRY(read_chain(root_->start_sector));
  }
  // The same walk as in read_chain, but over mini_fat_, whose indices count mini sectors.
  std::vector<uint32_t> chain;
  std::vector<bool> seen(mini_fat_.size(), false);
  uint32_t cur = e->start_sector;
  while (cur != kEndOfChain) {
    if (cur >= mini_fat_.size()) return pv::Err(corrupted("Invalid sector index in MiniFAT"));
    if (seen[cur]) return pv::Err(corrupted("Cycle in MiniFAT chain"));
    seen[cur] = true;
    chain.push_back(cur);
    cur = mini_fat_[cur];
  }
  std::vector<uint8_t> out;
  const auto& ms = *mini_stream_;
  for (uint32_t m : chain) {
    // Unlike sector(), there is no + 1, as the mini stream has no header: with 64-byte mini
    // sectors, number 5 starts at 320.
    uint64_t off = 0;
    if (__builtin_mul_overflow(uint64_t{m}, mini_sector_size_, &off) ||
        !common::fits(ms.size(), off, mini_sector_size_))
      return pv::Err(corrupted("Mini sector out of bounds"));
    out.insert(out.end(), ms.begin() + off, ms.begin() + off + mini_sector_size_);
  }
  if (out.size() > e->size) out.resize(e->size);
  return pv::Bytes::from_vector(std::move(out));
}

}  // namespace mangou::ole
