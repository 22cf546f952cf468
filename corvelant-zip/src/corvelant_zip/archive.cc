/*
 * Opens a ZIP archive held in memory and hands out its entries by name. Opening searches backwards
 * for the end record, follows it to the central directory and turns the records there into a map
 * of entries; no entry data is touched yet. A read looks the name up, checks the local header,
 * settles which checksum applies, and then either copies stored bytes or inflates them under the
 * archive's size limits. Offsets and lengths from the file are compared with the bytes that remain
 * before they are followed, and failures come back as error values.
 */
#include "corvelant_zip/archive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pv/base/utf8.h"

namespace corvelant_zip {

namespace {

// Signatures are given as the numbers u32 yields: the bytes 50 4b 05 06 in the file read as
// 0x06054b50.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
// How far back from the end the search for the end record goes. The record and its longest comment
// take 22 + 65,535 bytes, so the window also leaves room for data after them.
constexpr uint64_t kMaxDistance = 1048576;

// These readers put little-endian values together byte by byte, so neither alignment nor the
// machine's byte order matters: 50 4b gives 0x4b50. They check no length; the caller must have
// done so.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t u64(const uint8_t* p) { return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

}  // namespace

// `expected` and `actual` serve signatures and checksums, shown as eight hex digits, as well as
// sizes, shown in decimal. The two I/O kinds return their stored text with nothing added.
std::string Error::message() const {
  const auto& i = *inner;
  switch (i.kind) {
    case ErrorKind::MissingEndOfCentralDirectory:
      return "Missing end of central directory";
    case ErrorKind::MissingZip64EndOfCentralDirectory:
      return "Missing zip64 end of central directory";
    case ErrorKind::BufferTooSmall:
      return "Buffer size too small";
    case ErrorKind::InvalidSignature:
      return fmt::format("Invalid signature: expected 0x{:08x}, got 0x{:08x}", i.expected, i.actual);
    case ErrorKind::InvalidChecksum:
      return fmt::format("Invalid checksum: expected 0x{:08x}, got 0x{:08x}", i.expected, i.actual);
    case ErrorKind::InvalidSize:
      return fmt::format("Invalid size: expected {}, got {}", i.expected, i.actual);
    case ErrorKind::InvalidUtf8:
      return "Invalid UTF-8: " + i.text;
    case ErrorKind::InvalidInput:
      return "Invalid input: " + i.text;
    case ErrorKind::InvalidEndOfCentralDirectory:
      return "Invalid end of central directory";
    case ErrorKind::IO:
    case ErrorKind::Io:
      return i.text;
    case ErrorKind::Eof:
      return "Unexpected end of file";
    case ErrorKind::FileNotFound:
      return "File not found in archive: " + i.text;
    case ErrorKind::UnsupportedCompressionMethod:
      return fmt::format("Unsupported compression method: {}", i.method);
  }
  // Reached only when the kind holds a value that has no case above.
  return "unknown error";
}

void Error::debug_fmt(pv::DebugWriter& w) const {
  // Indexed by the numeric value of the kind, so the order must follow the enum; a new kind needs
  // its name at the same position.
  static constexpr const char* kNames[] = {"MissingEndOfCentralDirectory",
                                           "MissingZip64EndOfCentralDirectory",
                                           "BufferTooSmall",
                                           "InvalidSignature",
                                           "InvalidChecksum",
                                           "InvalidSize",
                                           "InvalidUtf8",
                                           "InvalidInput",
                                           "InvalidEndOfCentralDirectory",
                                           "IO",
                                           "Io",
                                           "Eof",
                                           "FileNotFound",
                                           "UnsupportedCompressionMethod"};
  const auto& i = *inner;
  // The kind as what it carries: a kind without payload is its bare name.
  auto kind = [&](pv::DebugWriter& kw) {
    const std::string_view name = kNames[static_cast<int>(i.kind)];
    switch (i.kind) {
      case ErrorKind::InvalidSignature:
      case ErrorKind::InvalidChecksum:
        // Narrowed because signatures and checksums are 32-bit values; sizes, which use the same
        // two fields, are printed at full width below.
        kw.record(name).field("expected", uint32_t(i.expected)).field("actual", uint32_t(i.actual)).finish();
        return;
      case ErrorKind::InvalidSize:
        kw.record(name).field("expected", i.expected).field("actual", i.actual).finish();
        return;
      case ErrorKind::InvalidInput:
        kw.record(name).field("msg", i.text).finish();
        return;
      case ErrorKind::InvalidUtf8:
      case ErrorKind::IO:
      case ErrorKind::Io:
      case ErrorKind::FileNotFound:
        kw.tuple(name).item(i.text).finish();
        return;
      case ErrorKind::UnsupportedCompressionMethod:
        kw.tuple(name).item(i.method).finish();
        return;
      default:
        kw.write(name);
        return;
    }
  };
  w.record("Error")
      .field_with("inner",
                  [&](pv::DebugWriter& iw) {
                    iw.record("ErrorInner").field_with("kind", kind).field("eocd_offset", i.eocd_offset).finish();
                  })
      .finish();
}

std::string Error::debug() const { return pv::debug_string(*this); }

namespace locator {

// Scans backwards for the end record and works out where the central directory starts, going
// through the zip64 records when the short fields are full. Once the record is found, errors also
// carry its offset.
pv::Result<EndOfCentralDirectory, Error> find_end_of_central_directory(std::span<const uint8_t> data,
                                                                       uint64_t max_distance) {
  const uint64_t n = data.size();
  if (n < 4) return pv::Err(Error::of(ErrorKind::MissingEndOfCentralDirectory));
  const uint64_t window = std::min<uint64_t>(n, max_distance);
  // The last record signature in the final window is the record; when it
  // proves unusable the search does not go on below it.
  std::optional<uint64_t> found;
  // Starts at the last position where four bytes fit. With 2,000,000 bytes and a window of
  // 1,048,576, the lowest position tried is 951,424. The test for 0 has to come before the
  // decrement, as p is unsigned and would wrap.
  for (uint64_t p = n - 4;; --p) {
    if (u32(data.data() + p) == kEocdSig) {
      found = p;
      break;
    }
    if (p == 0 || p <= n - window) break;
  }
  if (!found) return pv::Err(Error::of(ErrorKind::MissingEndOfCentralDirectory));
  // 22 is the record's fixed size. The first test must stay first: it proves that the comment
  // length at offset 20 can be read. Bytes after the comment are accepted.
  if (n - *found < 22 || *found + 22 + u16(data.data() + *found + 20) > n)
    return pv::Err(Error::of(ErrorKind::Eof).with_eocd(*found));
  const uint64_t p = *found;
  auto fail = [p](Error e) { return pv::Err(std::move(e).with_eocd(p)); };
  const uint8_t* r = data.data() + p;
  EndOfCentralDirectory eocd;
  eocd.eocd_offset = p;
  eocd.comment_length = u16(r + 20);
  uint16_t records_here = u16(r + 8);
  uint32_t offset32 = u32(r + 16);
  // A field filled with ones means that the real value is in the zip64 record.
  if (records_here == 0xFFFF || offset32 == 0xFFFFFFFF) {
    // The zip64 locator takes the 20 bytes just before the end record. With fewer bytes there,
    // position 0 is tried and the signature check decides.
    uint64_t lp = p >= 20 ? p - 20 : 0;
    uint32_t sig = lp + 4 <= n ? u32(data.data() + lp) : 0;
    if (sig != kZip64LocatorSig) return fail(Error::mismatch(ErrorKind::InvalidSignature, kZip64LocatorSig, sig));
    if (lp + 16 > n) return fail(Error::of(ErrorKind::Eof));
    uint64_t z = u64(data.data() + lp + 8);
    // z comes from the file. Testing it against n first keeps n - z from wrapping; 56 bytes reach
    // to the end of the last field read below, at offset 48.
    if (z >= n || n - z < 56) return fail(Error::of(ErrorKind::Eof));
    const uint8_t* zr = data.data() + z;
    if (u32(zr) != kZip64EocdSig) return fail(Error::mismatch(ErrorKind::InvalidSignature, kZip64EocdSig, u32(zr)));
    eocd.directory_offset = u64(zr + 48);
    // The directory has to start before the zip64 record, because open() walks from the one to the
    // other.
    if (eocd.directory_offset > z) return fail(Error::of(ErrorKind::InvalidEndOfCentralDirectory));
    eocd.directory_size = u64(zr + 40);
    eocd.entry_count = u64(zr + 24);
    eocd.zip64_offset = z;
    return eocd;
  }
  eocd.directory_offset = offset32;
  eocd.directory_size = u32(r + 12);
  eocd.entry_count = u16(r + 10);
  if (eocd.directory_offset > p) return fail(Error::of(ErrorKind::InvalidEndOfCentralDirectory));
  auto is_central = [&](uint64_t at) { return at <= n && n - at >= 46 && u32(data.data() + at) == kCentralSig; };
  // Bytes put in front of an archive shift everything, so the directory is also looked for by its
  // size, counted back from the end record. With a recorded offset of 500, a size of 200 and the
  // end record at 800, a header found at 600 gives a base offset of 100, which open() adds to
  // every local header offset.
  if (!is_central(eocd.directory_offset)) {
    // The minimum keeps a size larger than p from wrapping; q is then 0.
    uint64_t q = p - std::min<uint64_t>(eocd.directory_size, p);
    if (is_central(q)) {
      eocd.base_offset = q > eocd.directory_offset ? q - eocd.directory_offset : 0;
      eocd.directory_offset = q;
    }
  }
  return eocd;
}

}  // namespace locator

namespace path {

// Turns an entry name into a relative path with forward slashes. "C:\docs\..\a.txt" loses its
// drive, then "docs" is cancelled by "..", leaving "a.txt".
std::string normalize(std::string_view name) {
  // Names with nothing to resolve skip the splitting. The test is deliberately broad: "a..b" takes
  // the long way too and comes out unchanged, since only a component that is exactly ".." counts.
  bool simple = name.find("..") == std::string_view::npos && name.find("/.") == std::string_view::npos &&
                name.find("//") == std::string_view::npos && name.find(':') == std::string_view::npos &&
                name.find('\\') == std::string_view::npos;
  if (simple) {
    if (name.starts_with("./")) return std::string(name.substr(2));
    if (name.starts_with("/")) return std::string(name.substr(1));
    return std::string(name);
  }
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (auto c = s.rfind(':'); c != std::string::npos) s = s.substr(c + 1);
  // These are views into `s`, which must not change from here until the result is joined.
  std::vector<std::string_view> kept;
  std::string_view v = s;
  size_t i = 0;
  // The bound includes the end, so a name ending in a slash gives one last empty component, which
  // is dropped; i then passes the size and the loop stops.
  while (i <= v.size()) {
    size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    auto comp = v.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      // With nothing left to remove, ".." is ignored, so "../../a" becomes "a" and the result
      // cannot climb above the root.
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(comp);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out.append(kept[k]);
  }
  return out;
}

}  // namespace path

// Fills the entry map by walking central records until the zip64 record or the end record is
// reached. The recorded entry count is not consulted; the position alone ends the walk, and
// anything else between the records is an error.
pv::Result<ZipArchive, Error> ZipArchive::open(pv::Bytes data, Limits limits) {
  std::span<const uint8_t> d(data.data(), data.size());
  auto eocd = PV_TRY(locator::find_end_of_central_directory(d, kMaxDistance));
  ZipArchive a;
  a.limits_ = limits;
  uint64_t end = eocd.zip64_offset ? eocd.zip64_offset : eocd.eocd_offset;
  uint64_t pos = eocd.directory_offset;
  while (pos < end) {
    uint64_t left = end - pos;
    if (left < 46) return pv::Err(Error::of(ErrorKind::Eof));
    const uint8_t* r = d.data() + pos;
    if (u32(r) != kCentralSig) return pv::Err(Error::mismatch(ErrorKind::InvalidSignature, kCentralSig, u32(r)));
    uint16_t flags = u16(r + 8);
    ZipEntry e;
    e.method = u16(r + 10);
    e.crc32 = u32(r + 16);
    e.compressed_size = u32(r + 20);
    e.uncompressed_size = u32(r + 24);
    // The lengths are held in 64 bits, so that the sums below cannot overflow.
    uint64_t name_len = u16(r + 28), extra_len = u16(r + 30), comment_len = u16(r + 32);
    uint16_t disk = u16(r + 34);
    e.local_header_offset = u32(r + 42);
    e.has_data_descriptor = flags & 0x8;
    if (46 + name_len + extra_len + comment_len > left) return pv::Err(Error::of(ErrorKind::Eof));
    std::string_view raw_name(reinterpret_cast<const char*>(r + 46), name_len);
    if (disk == 0xFFFF || e.local_header_offset == 0xFFFFFFFF || e.uncompressed_size == 0xFFFFFFFF ||
        e.compressed_size == 0xFFFFFFFF) {
      const uint8_t* x = r + 46 + name_len;
      uint64_t xl = extra_len;
      // Extra fields are a chain of id, size and data. A size running past the end stops the
      // search without failing the open.
      while (xl >= 4) {
        uint16_t id = u16(x), sz = u16(x + 2);
        if (sz > xl - 4) break;
        if (id == 0x0001) {
          const uint8_t* f = x + 4;
          uint64_t fl = sz;
          // The zip64 field lists its values in this fixed order and holds only those whose 32-bit
          // form is full. If just the offset is full, the first eight bytes are the offset, so a
          // value that is not full must be passed over without consuming any.
          for (uint64_t* v : {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset}) {
            if (*v != 0xFFFFFFFF) continue;
            if (fl < 8) break;
            *v = u64(f);
            f += 8;
            fl -= 8;
          }
          break;
        }
        x += 4 + sz;
        xl -= 4 + sz;
      }
    }
    e.local_header_offset += eocd.base_offset;
    // Advances before the directory check below, whose `continue` would otherwise read the same
    // record for ever.
    pos += 46 + name_len + extra_len + comment_len;
    if (!raw_name.empty() && raw_name.back() == '/') continue;
    std::string name = pv::is_valid_utf8(raw_name) ? path::normalize(raw_name) : pv::utf8_lossy(raw_name);
    // The later record wins when two names are equal, which normalizing can bring about: "a/./b"
    // and "a/b" share one key.
    a.entries_.insert_or_assign(std::move(name), e);
  }
  a.eocd_ = eocd;
  // Moved last, since `d` and the names taken from it refer to these bytes during the walk. Reads
  // later take their data from here.
  a.data_ = std::move(data);
  return a;
}

// Drops one leading slash, as normalized keys have none; the name is not normalized any further.
// The pointer refers into the map and must not outlive the archive.
const ZipEntry* ZipArchive::entry(std::string_view name) const {
  if (name.starts_with("/")) name.remove_prefix(1);
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

bool ZipArchive::contains(std::string_view name) const { return entry(name) != nullptr; }

pv::Result<pv::Bytes, Error> ZipArchive::read(std::string_view name) const {
  if (name.starts_with("/")) name.remove_prefix(1);
  // entry() strips the slash added here, so exactly one leading slash is dropped in all. Passing
  // the stripped name directly would let "//a" lose two and match "a".
  const ZipEntry* e = entry(std::string("/") + std::string(name));
  if (!e) return pv::Err(Error::file_not_found(std::string(name)));
  const uint64_t n = data_.size();
  const uint64_t lh = e->local_header_offset;
  if (lh > n || n - lh < 30) return pv::Err(Error::of(ErrorKind::Eof));
  const uint8_t* l = data_.data() + lh;
  if (u32(l) != kLocalSig) return pv::Err(Error::mismatch(ErrorKind::InvalidSignature, kLocalSig, u32(l)));
  // The data starts after the local header's own name and extra field, whose lengths may differ
  // from the central ones. With 8 and 20 bytes it begins 58 bytes after the header's start.
  uint64_t h = 30 + static_cast<uint64_t>(u16(l + 26)) + u16(l + 28);
  uint64_t remaining = n - lh;
  // Compared by subtraction because a 64-bit compressed size added to h could wrap.
  if (h > remaining || e->compressed_size > remaining - h) return pv::Err(Error::of(ErrorKind::Eof));
  std::span<const uint8_t> body(l + h, e->compressed_size);
  uint32_t crc = e->crc32;
  // With a data descriptor, the checksum is taken from behind the data. The descriptor's signature
  // is optional, so the checksum is at offset 4 or 0, and eight bytes cover both cases.
  if (e->has_data_descriptor) {
    uint64_t after = remaining - h - e->compressed_size;
    if (after < 8) return pv::Err(Error::of(ErrorKind::Eof));
    const uint8_t* dd = l + h + e->compressed_size;
    if (u32(dd) == kDescriptorSig) {
      crc = u32(dd + 4);
    } else {
      crc = u32(dd);
    }
  }
  if (e->method == 0) {
    // Stored data is not transformed, so unequal sizes mean a damaged record.
    if (e->compressed_size != e->uncompressed_size)
      return pv::Err(Error::mismatch(ErrorKind::InvalidSize, e->uncompressed_size, e->compressed_size));
    // A stored entry's bytes lie in the archive itself: its copy is never
    // larger than the input, so the bounds of decompressed output do not
    // apply to it.
    if (crc != 0) {
      uint32_t actual = static_cast<uint32_t>(::crc32_z(0, body.data(), body.size()));
      if (actual != crc) return pv::Err(Error::mismatch(ErrorKind::InvalidChecksum, crc, actual));
    }
    return pv::Bytes::copy_from(body);
  }
  if (e->method == 8) return inflate(*e, body, crc);
  return pv::Err(Error::unsupported_method(e->method));
}

// Checks the declared size against the limits, then decompresses in steps while updating the
// checksum. Size and checksum are compared once the stream has been closed.
pv::Result<pv::Bytes, Error> ZipArchive::inflate(const ZipEntry& e, std::span<const uint8_t> body,
                                                 uint32_t expected_crc) const {
  const uint64_t want = e.uncompressed_size;
  if (want == 0) return pv::Bytes();
  // The declared size is only a claim: it must stay within the bounds, and the
  // buffer grows with what the stream really produces.
  uint64_t cap = limits_.max_entry_size;
  // With a ratio of 100 and a floor of 1 MiB, 1,000 compressed bytes may still give 1,048,576,
  // while 20,000 may give 2,000,000. The floor lets small, highly compressible entries through.
  uint64_t ratio_cap = std::max<uint64_t>(limits_.ratio_floor, e.compressed_size * limits_.max_ratio);
  // Dividing back reveals a product that wrapped; the ratio then sets no bound and the entry limit
  // alone applies.
  if (e.compressed_size != 0 && ratio_cap / limits_.max_ratio < e.compressed_size) ratio_cap = UINT64_MAX;
  cap = std::min(cap, ratio_cap);
  if (want > cap) return pv::Err(Error::mismatch(ErrorKind::InvalidSize, cap, want));
  // The declared size is reserved before any work, in one atomic step, so simultaneous reads
  // cannot each overlook the other's share. Reading an entry twice counts it twice.
  uint64_t before = produced_->fetch_add(want);
  if (before + want > limits_.max_total)
    return pv::Err(Error::mismatch(ErrorKind::InvalidSize, limits_.max_total, before + want));

  z_stream zs{};
  // Negative window bits select raw deflate, since ZIP data has no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return pv::Err(Error::io(ErrorKind::IO, "corrupt deflate stream"));
  std::vector<uint8_t> out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(want, 1u << 16)));
  zs.next_in = const_cast<Bytef*>(body.data());
  uint64_t in_left = body.size();
  uint64_t total = 0;
  uLong crc = ::crc32_z(0, nullptr, 0);
  bool corrupt = false;
  while (total < want) {
    // The buffer doubles up to the declared size: for 200,000 bytes it goes 65,536, 131,072,
    // 200,000. It may move, so next_out is set again on every round, and it never offers room
    // beyond `want`.
    if (total == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(want, out.size() * 2)));
    zs.next_out = out.data() + total;
    uInt room = static_cast<uInt>(std::min<uint64_t>(out.size() - total, UINT32_MAX));
    zs.avail_out = room;
    // zlib counts input in 32 bits, so a larger body is handed over in pieces. zlib advances
    // next_in itself; only the count is renewed.
    if (zs.avail_in == 0 && in_left > 0) {
      uInt chunk = static_cast<uInt>(std::min<uint64_t>(in_left, UINT32_MAX));
      zs.avail_in = chunk;
      in_left -= chunk;
    }
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    uint64_t got = room - zs.avail_out;
    crc = ::crc32_z(crc, out.data() + total, got);
    total += got;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that no progress was possible. The two checks below then end the loop
    // instead of spinning, and the size comparison reports what is missing.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      corrupt = true;
      break;
    }
    if (got == 0 && zs.avail_in == 0 && in_left == 0) break;  // the stream ended early
    if (got == 0 && rc == Z_BUF_ERROR) break;
  }
  // The loop is left by `break` alone, so the zlib state is released here before any error is
  // returned.
  inflateEnd(&zs);
  if (corrupt) return pv::Err(Error::io(ErrorKind::IO, "corrupt deflate stream"));
  if (total < want)
    return pv::Err(Error::io(ErrorKind::IO, fmt::format("Invalid size: expected {}, got {}", want, total)));
  if (expected_crc != 0 && static_cast<uint32_t>(crc) != expected_crc)
    return pv::Err(Error::io(ErrorKind::IO, fmt::format("Invalid checksum: expected 0x{:08x}, got 0x{:08x}",
                                                        expected_crc, static_cast<uint32_t>(crc))));
  out.resize(static_cast<size_t>(total));
  return pv::Bytes::from_vector(std::move(out));
}

// Reads the entry through read(), with the same limits and checks, and fails on invalid UTF-8
// instead of replacing characters. The view is copied on return because the bytes end with this
// call.
pv::Result<std::string, Error> ZipArchive::read_to_string(std::string_view name) const {
  auto bytes = PV_TRY(read(name));
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The I/O error wraps the decoder's error, whose description is its message.
  if (auto valid = pv::validate_utf8(s); !valid) return pv::Err(Error::io(ErrorKind::Io, valid.error().display()));
  return std::string(s);
}

}  // namespace corvelant_zip
