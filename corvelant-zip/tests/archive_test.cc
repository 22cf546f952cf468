/*
 * Builds small ZIP archives in memory, overwrites chosen header fields, and checks what ZipArchive
 * and office::OfficeArchive make of them. build_zip returns the bytes together with the positions
 * of the headers and the end record, which lets set32 damage one field at a time; zip64 inputs are
 * written out by zip64_archive. The failure tables are loops that compare error kind, message or
 * end record offset. No archive object is shared between tests, but within a test the order of
 * reads matters where the output total or the cache carries over.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <thread>

#include "corvelant_zip/archive.h"
#include "corvelant_zip/office.h"
#include "support/zip_builder.h"

namespace corvelant_zip {
namespace {

using zip_testing::build_zip;
using zip_testing::Member;

// The length comes from the string, not from a terminator, so archives with zero bytes inside are
// copied whole.
pv::Bytes bytes_of(const std::string& s) { return pv::Bytes::copy_from(std::string_view(s)); }
std::string text_of(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Uses EXPECT because ASSERT needs a function returning void. When opening fails, the debug form
// of the error is printed before value() is called.
ZipArchive open_ok(const std::string& s, Limits limits = {}) {
  auto a = ZipArchive::open(bytes_of(s), limits);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().debug());
  return std::move(a).value();
}

TEST(ZipArchive, ReadsStoredAndDeflateEntriesByName) {
  auto z = build_zip({{"word/document.xml", "<doc>bonjour</doc>", 8}, {"mimetype", "text/plain", 0}});
  auto a = open_ok(z.bytes);
  EXPECT_EQ(text_of(a.read("word/document.xml").value()), "<doc>bonjour</doc>");
  EXPECT_EQ(text_of(a.read("/word/document.xml").value()), "<doc>bonjour</doc>");
  EXPECT_EQ(a.read_to_string("mimetype").value(), "text/plain");
  auto missing = a.read("//mimetype");  // only one slash is removed
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::FileNotFound);
  EXPECT_EQ(missing.error().message(), "File not found in archive: /mimetype");
}

TEST(ZipArchive, OpenFailures) {
  auto z = build_zip({{"a", "x", 0}});
  // has_eocd tells whether the error must carry the offset of the end record. A truncated record
  // has one, since its signature was found; a wrong directory signature is reported without it.
  struct Case {
    const char* what;
    std::string input;
    ErrorKind kind;
    bool has_eocd;
  };
  std::string bad_dir = z.bytes;
  zip_testing::set32(bad_dir, z.central[0], 0x12345678);
  std::string dir_beyond = z.bytes;
  // The directory offset sits 16 bytes into the end record. Setting it to one byte past the
  // record's start puts the directory where it cannot lie, since it has to come before the record.
  zip_testing::set32(dir_beyond, z.eocd + 16, static_cast<uint32_t>(z.eocd + 1));
  // The truncated inputs hold 14 and 10 bytes from the signature on, fewer than the 22 of a full
  // record, so both end in Eof instead of counting as a missing record.
  std::vector<Case> cases = {
      {"empty", "", ErrorKind::MissingEndOfCentralDirectory, false},
      {"no record", std::string(5000, 'x'), ErrorKind::MissingEndOfCentralDirectory, false},
      {"only a truncated record", std::string("PK\x05\x06", 4) + std::string(10, '\0'), ErrorKind::Eof, true},
      {"bad directory signature", bad_dir, ErrorKind::InvalidSignature, false},
      {"directory beyond the record", dir_beyond, ErrorKind::InvalidEndOfCentralDirectory, true},
      {"truncated record", z.bytes.substr(0, z.eocd + 10), ErrorKind::Eof, true},
  };
  for (const auto& c : cases) {
    auto a = ZipArchive::open(bytes_of(c.input));
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().kind(), c.kind) << c.what << ": " << a.error().debug();
    EXPECT_EQ(a.error().inner->eocd_offset.has_value(), c.has_eocd) << c.what;
  }
  auto bad = ZipArchive::open(bytes_of(bad_dir));
  // message() prints signatures in hexadecimal, while the debug form gives the same numbers in
  // decimal.
  EXPECT_EQ(bad.error().message(), "Invalid signature: expected 0x02014b50, got 0x12345678");
}

// The debug form shows the two records and what each kind carries; a kind
// that carries nothing is its bare name.
TEST(ZipArchive, ErrorDebugForm) {
  auto z = build_zip({{"a", "x", 0}});
  std::string bad_dir = z.bytes;
  zip_testing::set32(bad_dir, z.central[0], 0x12345678);
  // The signature is at the very start of this input, which is why the expected debug text has
  // Some(0): an offset of zero is still an offset.
  const std::string truncated = std::string("PK\x05\x06", 4) + std::string(10, '\0');
  // 33639248 and 305419896 are 0x02014b50 and 0x12345678, the expected signature and the one
  // written over it.
  const struct {
    std::optional<Error> error;
    const char* debug;
  } cases[] = {
      {ZipArchive::open(bytes_of(truncated)).error(),
       "Error { inner: ErrorInner { kind: Eof, eocd_offset: Some(0) } }"},
      {ZipArchive::open(bytes_of(bad_dir)).error(),
       "Error { inner: ErrorInner { kind: InvalidSignature { expected: 33639248, actual: 305419896 }, "
       "eocd_offset: None } }"},
      {open_ok(z.bytes).read("b").error(),
       "Error { inner: ErrorInner { kind: FileNotFound(\"b\"), eocd_offset: None } }"},
      {Error::unsupported_method(99),
       "Error { inner: ErrorInner { kind: UnsupportedCompressionMethod(99), eocd_offset: None } }"},
      {Error::mismatch(ErrorKind::InvalidSize, 5, 3),
       "Error { inner: ErrorInner { kind: InvalidSize { expected: 5, actual: 3 }, eocd_offset: None } }"},
      {Error::io(ErrorKind::IO, "corrupt deflate stream"),
       "Error { inner: ErrorInner { kind: IO(\"corrupt deflate stream\"), eocd_offset: None } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error->debug(), c.debug);
}

// A zip64 archive with one stored entry whose sizes and local header offset
// sit in the zip64 extra field of its directory record (after an unrelated
// extra field). `extra_values` is how many of the three 64-bit values the
// zip64 field holds.
struct Zip64 {
  std::string bytes;
  size_t record = 0;   // the zip64 end record
  size_t locator = 0;  // its locator
  size_t eocd = 0;
};

// Layout: stub, local header, data, directory record, zip64 end record, its locator, end record.
// extra_values may be at most 3, the size of the values array. records_marker chooses which end
// record field is all ones: true sets the count of entries on this disk, false the directory
// offset, and the other field then holds its real value.
Zip64 zip64_archive(const std::string& name, const std::string& data, int extra_values = 3,
                    bool records_marker = true) {
  using zip_testing::put16;
  using zip_testing::put32;
  // ZIP numbers are little-endian, so the low half goes first.
  auto put64 = [](std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
  };
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  Zip64 z;
  std::string& s = z.bytes;
  s = "stub";  // the local header does not start the archive
  // Offsets in this archive are counted from the start of the bytes, stub included, so local is 4.
  const size_t local = s.size();
  put32(s, 0x04034b50);
  put16(s, 45), put16(s, 0), put16(s, 0), put32(s, 0), put32(s, crc);
  // All ones in both 32-bit sizes sends the reader to the zip64 extra field for the real ones.
  put32(s, 0xFFFFFFFF), put32(s, 0xFFFFFFFF);
  // The extra field takes 20 bytes: id and length of 2 each, then two 64-bit sizes.
  put16(s, static_cast<uint16_t>(name.size())), put16(s, 20);
  s += name;
  put16(s, 1), put16(s, 16), put64(s, data.size()), put64(s, data.size());
  s += data;
  const size_t dir = s.size();
  put32(s, 0x02014b50);
  put16(s, 45), put16(s, 45), put16(s, 0), put16(s, 0), put32(s, 0), put32(s, crc);
  put32(s, 0xFFFFFFFF), put32(s, 0xFFFFFFFF);
  // The extra length covers both fields: 4 + 2 for the unrelated one, then 4 + 8 * extra_values
  // for zip64. That makes 34 bytes with three values and 26 with two.
  put16(s, static_cast<uint16_t>(name.size())), put16(s, static_cast<uint16_t>(4 + 2 + 4 + 8 * extra_values));
  put16(s, 0), put16(s, 0xFFFF), put16(s, 0), put32(s, 0), put32(s, 0xFFFFFFFF);
  s += name;
  put16(s, 0x5455), put16(s, 2), put16(s, 0);  // another field comes first
  put16(s, 1), put16(s, static_cast<uint16_t>(8 * extra_values));
  // The format fixes this order: uncompressed size, compressed size, local header offset. Dropping
  // values from the end therefore loses the offset first. The sizes are equal because the entry is
  // stored.
  const uint64_t values[] = {data.size(), data.size(), local};
  for (int i = 0; i < extra_values; ++i) put64(s, values[i]);
  // Must be taken before the zip64 record is appended, or the size would include it.
  const size_t dir_size = s.size() - dir;
  z.record = s.size();
  put32(s, 0x06064b50);
  // 44 is the length of what follows this field: 2 + 2 + 4 + 4 bytes and four 64-bit values. With
  // the signature and the length itself the record takes 56 bytes.
  put64(s, 44), put16(s, 45), put16(s, 45), put32(s, 0), put32(s, 0);
  put64(s, 1), put64(s, 1), put64(s, dir_size), put64(s, dir);
  z.locator = s.size();
  // The record's offset starts 8 bytes into the locator, where the damage below overwrites its low
  // half.
  put32(s, 0x07064b50), put32(s, 0), put64(s, z.record), put32(s, 1);
  z.eocd = s.size();
  put32(s, 0x06054b50), put16(s, 0), put16(s, 0);
  // The total entry count and the directory size are all ones in both variants; only the two
  // fields governed by records_marker differ.
  put16(s, records_marker ? 0xFFFF : 1), put16(s, 0xFFFF);
  put32(s, 0xFFFFFFFF), put32(s, records_marker ? static_cast<uint32_t>(dir) : 0xFFFFFFFF), put16(s, 0);
  return z;
}

TEST(ZipArchive, Zip64RecordsAndExtraFields) {
  for (bool records_marker : {true, false}) {  // either EOCD field selects zip64
    auto z = zip64_archive("word/document.xml", "<w:document/>", 3, records_marker);
    auto a = open_ok(z.bytes);
    EXPECT_EQ(a.eocd().zip64_offset, z.record);
    EXPECT_EQ(a.eocd().entry_count, 1u);
    EXPECT_EQ(text_of(a.read("word/document.xml").value()), "<w:document/>");
  }
  // A zip64 field too short for the offset leaves it at its 32-bit form,
  // which points past the input.
  auto short_field = open_ok(zip64_archive("a.xml", "abc", 2).bytes);
  // The two sizes are still read from the short field; only the value it lacks keeps the 32-bit
  // form. Opening succeeds and the bad offset shows up on the read.
  EXPECT_EQ(short_field.entry("a.xml")->uncompressed_size, 3u);
  EXPECT_EQ(short_field.entry("a.xml")->local_header_offset, 0xFFFFFFFFu);
  EXPECT_EQ(short_field.read("a.xml").error().kind(), ErrorKind::Eof);

  struct Case {
    const char* what;
    std::function<void(Zip64&)> damage;
    ErrorKind kind;
    std::string message;
  };
  // For the record past the end, the locator is pointed 40 bytes before the end of the input, too
  // few for the 56 of a record. In the last case the directory offset, 48 bytes into the record,
  // is set one byte past the record's start.
  const Case cases[] = {
      {"locator signature", [](Zip64& z) { zip_testing::set32(z.bytes, z.locator, 0x01020304); },
       ErrorKind::InvalidSignature, "Invalid signature: expected 0x07064b50, got 0x01020304"},
      {"record past the end",
       [](Zip64& z) { zip_testing::set32(z.bytes, z.locator + 8, static_cast<uint32_t>(z.bytes.size() - 40)); },
       ErrorKind::Eof, "Unexpected end of file"},
      {"record signature", [](Zip64& z) { zip_testing::set32(z.bytes, z.record, 0x06054b50); },
       ErrorKind::InvalidSignature, "Invalid signature: expected 0x06064b50, got 0x06054b50"},
      {"directory beyond the record",
       [](Zip64& z) { zip_testing::set32(z.bytes, z.record + 48, static_cast<uint32_t>(z.record + 1)); },
       ErrorKind::InvalidEndOfCentralDirectory, "Invalid end of central directory"},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh archive, because damage changes it in place.
    auto z = zip64_archive("a.xml", "abc");
    c.damage(z);
    auto a = ZipArchive::open(bytes_of(z.bytes));
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().kind(), c.kind) << c.what;
    EXPECT_EQ(a.error().message(), c.message) << c.what;
    // The offset attached is that of the ordinary end record, even when the fault is in the zip64
    // record or its locator.
    EXPECT_EQ(a.error().inner->eocd_offset, std::optional<uint64_t>(z.eocd)) << c.what;
  }
}

// The last record signature is taken for the record, also inside a comment;
// when it is unusable the search stops there even though a valid record
// precedes it.
TEST(ZipArchive, RecordSignatureInsideTheCommentEndsTheSearch) {
  struct Case {
    std::string comment;
    size_t hit;  // position of the signature within the comment
  };
  // In the second case a full 22 bytes follow, but the comment length is read from two 'c' bytes:
  // 0x6363, or 25443, where only 12 bytes remain after the record.
  const Case cases[] = {
      {std::string("PK\x05\x06", 4), 0},                        // fewer than 22 bytes after it
      {std::string("xxPK\x05\x06") + std::string(30, 'c'), 2},  // its comment runs past the end
  };
  for (const auto& c : cases) {
    auto z = build_zip({{"a.txt", "contenu", 8}}, "", c.comment);
    auto a = ZipArchive::open(bytes_of(z.bytes));
    ASSERT_FALSE(a) << c.hit;
    EXPECT_EQ(a.error().kind(), ErrorKind::Eof);
    // The real record is 22 bytes long and its comment follows directly, so a hit at 2 in the
    // comment lies at z.eocd + 24.
    EXPECT_EQ(a.error().inner->eocd_offset, std::optional<uint64_t>(z.eocd + 22 + c.hit));
  }
  auto plain = build_zip({{"a.txt", "contenu", 8}}, "", "un commentaire");
  EXPECT_EQ(text_of(open_ok(plain.bytes).read("a.txt").value()), "contenu");
}

TEST(ZipArchive, RelocatesAnArchiveBehindAStub) {
  // The second argument goes in front of the archive. The reader has to find the shift of 300 by
  // itself and apply it when it looks up the entry.
  auto z = build_zip({{"a.txt", "contenu", 8}}, std::string(300, 's'));
  auto a = open_ok(z.bytes);
  EXPECT_EQ(a.eocd().base_offset, 300u);
  EXPECT_EQ(text_of(a.read("a.txt").value()), "contenu");
}

TEST(ZipArchive, TrailingDataWithoutSignatureStillOpens) {
  auto z = build_zip({{"a.txt", "contenu", 0}});
  // The 22 bytes of the record and the filler together make 1048554, so the record starts that far
  // from the end, 22 bytes short of 1 MiB, and must still be found.
  auto a = open_ok(z.bytes + std::string(1048554 - 22, 'x'));
  EXPECT_EQ(text_of(a.read("a.txt").value()), "contenu");
}

TEST(ZipArchive, EntryNames) {
  auto z = build_zip({{"dir/", "", 0},
                      {"dir\\", "d", 0},
                      {"a/b.xml", "first", 0},
                      {"a\\b.xml", "second", 0},
                      {"../../x/./y//z", "z", 0}});
  auto a = open_ok(z.bytes);
  // Five members leave three entries, since names that normalize alike share one and the later
  // member wins: a\b.xml replaces a/b.xml, so reading it gives "second".
  EXPECT_EQ(a.entries().size(), 3u);
  EXPECT_EQ(text_of(a.read("dir").value()), "d");
  EXPECT_EQ(text_of(a.read("a/b.xml").value()), "second");
  EXPECT_EQ(text_of(a.read("x/y/z").value()), "z");

  // A name that is not UTF-8 is kept as written, each invalid sequence
  // (here a lone continuation byte, then a lead byte with one of its two
  // continuation bytes) becoming one U+FFFD.
  auto odd = open_ok(build_zip({{"./\x82/\xE1\x82.xml", "odd", 0}}).bytes);
  ASSERT_EQ(odd.entries().size(), 1u);
  // The leading "./" stays, though normalize would remove it from a valid name: the fallback
  // applies no path cleaning.
  EXPECT_EQ(odd.entries().begin()->first, "./\xEF\xBF\xBD/\xEF\xBF\xBD.xml");

  struct N {
    const char* in;
    const char* out;
  };
  // A drive prefix goes, backslashes become slashes, empty and "." parts vanish, and ".." removes
  // the part before it. With nothing before it ".." is dropped, so no result climbs above the
  // root.
  for (auto [in, out] : std::vector<N>{{"C:\\docs\\a.xml", "docs/a.xml"},
                                       {"../../x/./y//z", "x/y/z"},
                                       {"a/b/../c", "a/c"},
                                       {"./word/a.xml", "word/a.xml"},
                                       {"/word/a.xml", "word/a.xml"},
                                       {"..", ""}})
    EXPECT_EQ(path::normalize(in), out) << in;
}

TEST(ZipArchive, ReadFailuresAndChecks) {
  struct Case {
    const char* what;
    Member member;
    std::function<void(zip_testing::Built&)> damage;
    // An empty message below means that only the kind is compared.
    std::optional<ErrorKind> kind;  // nothing: the read succeeds with the member's data
    std::string message;
  };
  // Offsets used here within a directory record: 16 is the checksum, 20 the compressed size, 24
  // the uncompressed size. The returned lambda captures by value because it outlives this call.
  auto central_field = [](size_t off, uint32_t v) {
    return [=](zip_testing::Built& b) { zip_testing::set32(b.bytes, b.central[0] + off, v); };
  };
  // The method decides how a fault is reported: a wrong checksum is InvalidChecksum for a stored
  // entry but IO for a Deflate one, and a Deflate stream that ends early is IO too, though its
  // message speaks of sizes.
  std::vector<Case> cases = {
      {"stored sizes differ",
       {"a", "abcd", 0},
       central_field(20, 3),
       ErrorKind::InvalidSize,
       "Invalid size: expected 4, got 3"},
      {"stored checksum wrong", {"a", "abcd", 0}, central_field(16, 0xdeadbeef), ErrorKind::InvalidChecksum, ""},
      {"checksum zero is not checked", {"a", "abcd", 0}, central_field(16, 0), std::nullopt, ""},
      {"deflate checksum wrong", {"a", "abcdabcd", 8}, central_field(16, 0xdeadbeef), ErrorKind::IO, ""},
      {"deflate stream shorter than declared",
       {"a", "abcd", 8},
       central_field(24, 10),
       ErrorKind::IO,
       "Invalid size: expected 10, got 4"},
      {"deflate data corrupt",
       {"a", std::string(200, 'q'), 8},
       [](zip_testing::Built& b) {
         // The data starts 31 bytes into the local header: 30 fixed bytes and the one-byte name.
         // Bits of all ones select a Deflate block type that is reserved, so decoding fails at
         // once.
         for (int i = 0; i < 4; ++i) b.bytes[b.local[0] + 31 + i] = '\xff';
       },
       ErrorKind::IO,
       "corrupt deflate stream"},
      {"method 12",
       {"a", "abcd", 12},
       nullptr,
       ErrorKind::UnsupportedCompressionMethod,
       "Unsupported compression method: 12"},
      {"method 99",
       {"a", "abcd", 99},
       nullptr,
       ErrorKind::UnsupportedCompressionMethod,
       "Unsupported compression method: 99"},
      {"local signature wrong",
       {"a", "abcd", 0},
       [](zip_testing::Built& b) { zip_testing::set32(b.bytes, b.local[0], 0); },
       ErrorKind::InvalidSignature,
       ""},
      {"data runs past the end", {"a", "abcd", 0}, central_field(20, 0x7fffffff), ErrorKind::Eof, ""},
      {"descriptor with signature", {"a", "texte", 8, true, true}, nullptr, std::nullopt, ""},
      {"descriptor without signature", {"a", "texte", 8, true, false}, nullptr, std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto b = build_zip({c.member});
    // Rows with nullptr give an empty std::function, which would throw if called.
    if (c.damage) c.damage(b);
    auto a = ZipArchive::open(bytes_of(b.bytes));
    // Opening succeeds in every row; faults of a single entry surface only when it is read.
    ASSERT_TRUE(a) << c.what;
    auto r = a->read("a");
    if (!c.kind) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().debug();
      EXPECT_EQ(text_of(*r), c.member.data) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.what << ": " << r.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

TEST(ZipArchive, DeflateOfDeclaredSizeZeroIsEmpty) {
  auto b = build_zip({{"a", "whatever", 8}});
  // Only the declared size changes. The compressed stream of "whatever" is still there, yet the
  // result is empty and not an error.
  zip_testing::set32(b.bytes, b.central[0] + 24, 0);
  auto a = open_ok(b.bytes);
  EXPECT_EQ(a.read("a").value().size(), 0u);
}

TEST(ZipArchive, ReadToStringRejectsInvalidUtf8) {
  auto a = open_ok(build_zip({{"a", "ok\xff", 0}}).bytes);
  auto r = a.read_to_string("a");
  ASSERT_FALSE(r);
  // The kind is Io, not InvalidUtf8, although the enum has both.
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The message is the UTF-8 decoder's own, naming where decoding failed.
  EXPECT_EQ(r.error().message(), "invalid utf-8 sequence of 1 bytes from index 2");
  // The bytes are d, the pair c3 a9, j, and a lone c3 at index 4. That last byte opens a sequence
  // the input does not finish, hence "incomplete" and not "invalid".
  auto cut = open_ok(build_zip({{"b", "d\xc3\xa9j\xc3", 0}}).bytes).read_to_string("b");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "incomplete utf-8 byte sequence from index 4");
}

TEST(ZipArchive, BombsAreRefusedWithInvalidSize) {
  // A claim far above the bounds fails before anything is allocated; for a
  // one-byte stream the bound is the ratio floor.
  auto claim = build_zip({{"a", "x", 8}});
  // The claim is nearly 4 GiB. A hundred times the few compressed bytes stays below the 1 MiB
  // floor, and the floor is below the 256 MiB entry bound, so 1048576 is the bound reported.
  zip_testing::set32(claim.bytes, claim.central[0] + 24, 0xFFFFFFF0u);
  auto r = open_ok(claim.bytes).read("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidSize);
  EXPECT_EQ(r.error().message(), fmt::format("Invalid size: expected {}, got {}", 1u << 20, 0xFFFFFFF0u));

  // Highly compressible content beyond the ratio bound.
  Limits small{.max_entry_size = 1 << 30, .max_ratio = 100, .ratio_floor = 4096, .max_total = 1ull << 32};
  // Deflate shrinks such a run about a thousandfold, to roughly 1 KiB. A hundred times that is
  // about 100 KiB, above the floor of 4096 but far below the 1 MiB of output; the other two bounds
  // are too large to matter.
  auto ratio = build_zip({{"a", std::string(1 << 20, ' '), 8}});
  auto rr = open_ok(ratio.bytes, small).read("a");
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().kind(), ErrorKind::InvalidSize);

  // The total over all reads of one archive is bounded too.
  Limits total{.max_entry_size = 1 << 20, .max_ratio = 100000, .ratio_floor = 1 << 20, .max_total = 3000};
  // The first read produces 2000 of the 3000 bytes allowed, and the second would bring the total
  // to 4000. Both must go through the same archive object, which holds the count.
  auto many = open_ok(build_zip({{"a", std::string(2000, 'a'), 8}, {"b", std::string(2000, 'b'), 8}}).bytes, total);
  EXPECT_TRUE(many.read("a"));
  auto second = many.read("b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::InvalidSize);

  // Stored entries are copies of the input, not output of a stream: no bound
  // of decompressed output refuses them, however often they are read.
  Limits tiny{.max_entry_size = 16, .max_ratio = 1, .ratio_floor = 16, .max_total = 16};
  // At 64 bytes the entry exceeds all the 16-byte bounds by itself, and three reads add up to 192.
  auto stored = open_ok(build_zip({{"s", std::string(64, 's'), 0}}).bytes, tiny);
  for (int i = 0; i < 3; ++i) {
    auto s = stored.read("s");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(text_of(*s), std::string(64, 's'));
  }
}

TEST(ZipArchive, StreamLongerThanDeclaredIsCut) {
  auto b = build_zip({{"a", "abcdefgh", 8}});
  zip_testing::set32(b.bytes, b.central[0] + 24, 4);
  // The recorded checksum belongs to all eight bytes and cannot match the four that are kept. Zero
  // turns the check off, so the cut itself is what gets tested.
  zip_testing::set32(b.bytes, b.central[0] + 16, 0);
  EXPECT_EQ(text_of(open_ok(b.bytes).read("a").value()), "abcd");
}

TEST(OfficeArchive, CachesSharedBuffers) {
  auto z = build_zip({{"word/document.xml", "<d/>", 8}, {"b.xml", "<b/>", 8}});
  auto a = office::OfficeArchive::open(bytes_of(z.bytes)).value();
  auto first = a.read_shared("word/document.xml").value();
  auto second = a.read_shared("/word/document.xml").value();
  // Equal addresses prove that the second call, with its leading slash, hit the same cache slot
  // and decompressed nothing anew.
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(a.cached_entries(), 1u);
  auto copy = a.read("word/document.xml").value();
  EXPECT_NE(copy.data(), first.data());
  EXPECT_EQ(text_of(copy), "<d/>");

  // The second round shows that a failure leaves nothing behind in the cache: the same miss is
  // reported again.
  for (int i = 0; i < 2; ++i) {
    auto miss = a.read_shared("absent.xml");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().kind(), ErrorKind::FileNotFound);
  }
  EXPECT_EQ(a.cached_entries(), 1u);

  auto many = a.read_many({"/word/document.xml", "absent.xml", "b.xml", "b.xml"});
  // Four names give two results: the absent one is left out, and the repeated b.xml fills a single
  // key.
  EXPECT_EQ(many.size(), 2u);
  EXPECT_EQ(text_of(many.at("word/document.xml")), "<d/>");
  EXPECT_EQ(text_of(many.at("b.xml")), "<b/>");
  EXPECT_EQ(a.cached_entries(), 1u);

  // One slash comes off here and the archive's read takes off another: a
  // name with two finds the entry, under a cache slot and a map key of its own.
  auto two = a.read_shared("//b.xml");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(text_of(*two), "<b/>");
  EXPECT_EQ(a.cached_entries(), 2u);
  auto doubled = a.read_many({"//b.xml"});
  ASSERT_EQ(doubled.count("/b.xml"), 1u);
  EXPECT_EQ(text_of(doubled.at("/b.xml")), "<b/>");
  // With three slashes, one comes off in read_shared and one in the archive, and the name still
  // starting with a slash matches no entry.
  auto missing = a.read("///b.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "File not found in archive: /b.xml");
}

// Several threads may find the cache empty and decompress side by side. All must still come back
// with the one buffer that was stored, not with their own.
TEST(OfficeArchive, ConcurrentReadsAgreeOnOneBuffer) {
  auto z = build_zip({{"x.xml", std::string(100000, 'x'), 8}});
  auto a = office::OfficeArchive::open(bytes_of(z.bytes)).value();
  std::vector<const uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto b = a.read_shared("x.xml").value();
      // Each thread writes its own element of seen, so the vector needs no lock; it is read only
      // after the joins.
      seen[i] = b.data();
    });
  for (auto& t : threads) t.join();
  auto kept = a.read_shared("x.xml").value();
  for (auto p : seen) EXPECT_EQ(p, kept.data());
}

}  // namespace
}  // namespace corvelant_zip
