/*
 * Builds small compound files in memory with CfbBuilder, opens them with OleFile and checks stream
 * contents, entry fields or error texts. Many tests patch the built bytes at fixed offsets first;
 * with 512-byte sectors, sector n starts at (n + 1) * 512, because the header takes the first 512
 * bytes. Header faults, a broken directory chain and an out-of-range directory link are expected
 * to fail in open. Loops in stream chains or sibling links, and bad MiniFAT links, are expected
 * only from open_stream, so those files must still open.
 */
#include <gtest/gtest.h>

#include "mangou/ole/cfb.h"
#include "support/builders.h"

namespace mangou::ole {
namespace {

using namespace mangou::testing;

std::string error_text(const OleError& e) { return e.display(); }

TEST(CompoundFile, OpensAndReadsStreamsByCaseInsensitiveName) {
  CfbBuilder b;
  b.add_stream("WordDocument", ByteVec(700, 'w'));
  b.add_stream("Small", bytes_of("hello"));
  auto file = OleFile::open(to_bytes(b.build().bytes));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(file) << error_text(file.error());
  for (std::string_view name : {"WordDocument", "WORDDOCUMENT", "worddocument"}) {
    auto s = file->open_stream({name});
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->size(), 700u);
  }
  EXPECT_EQ(file->open_stream({"Small"})->to_string(), "hello");
  EXPECT_EQ(file->open_stream({"Missing"}).error().kind(), 5);
  // An empty path names the root entry itself.
  EXPECT_EQ(file->find_entry({}).value()->name, "Root Entry");
}

TEST(CompoundFile, NonAsciiLettersAreNotFolded) {
  CfbBuilder b;
  b.add_stream("\xE9t\xE9", bytes_of("x"));  // Latin-1 bytes become U+00E9
  auto file = OleFile::open(to_bytes(b.build().bytes));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->find_entry({"\xC3\xA9t\xC3\xA9"}));
  // Only the accented letter can cause this miss: T against t is an ASCII difference, which the
  // lookup folds.
  EXPECT_FALSE(file->find_entry({"\xC3\x89T\xC3\x89"}));
}

TEST(CompoundFile, StreamsInStoragesNeedTheirPath) {
  CfbBuilder b;
  uint32_t storage = b.add_storage("PP97_DUALSTORAGE");
  b.add_stream("PowerPoint Document", bytes_of("inner"), storage);
  auto file = OleFile::open(to_bytes(b.build().bytes));
  ASSERT_TRUE(file);
  // A bare name is looked up at the top level only, so the stream inside the storage counts as
  // missing (kind 5) until the path includes the storage.
  EXPECT_EQ(file->open_stream({"PowerPoint Document"}).error().kind(), 5);
  EXPECT_EQ(file->open_stream({"PP97_DUALSTORAGE", "PowerPoint Document"})->to_string(), "inner");
  auto not_stream = file->open_stream({"PP97_DUALSTORAGE"});
  EXPECT_EQ(not_stream.error().display(), "Invalid format: Not a stream");
}

TEST(CompoundFile, MiniStreamStreams) {
  CfbBuilder b(/*mini_stream=*/true);
  // 100 bytes span two 64-byte mini sectors, so reading A back must follow a MiniFAT link and cut
  // the 128 bytes to the stream's size.
  b.add_stream("A", bytes_of(std::string(100, 'a')));
  b.add_stream("B", bytes_of("bee"));
  // 5000 bytes lie above the format's 4096-byte limit for mini streams, so this stream takes the
  // ordinary sector chain in the same file.
  b.add_stream("Big", ByteVec(5000, 'z'));
  auto file = OleFile::open(to_bytes(b.build().bytes));
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->open_stream({"A"})->to_string(), std::string(100, 'a'));
  EXPECT_EQ(file->open_stream({"B"})->to_string(), "bee");
  EXPECT_EQ(file->open_stream({"Big"})->size(), 5000u);
}

TEST(CompoundFile, HeaderChecks) {
  CfbBuilder b;
  b.add_stream("S", ByteVec(600, 1));
  const ByteVec good = b.build().bytes;
  struct Case {
    const char* name;
    std::function<void(ByteVec&)> mutate;
    std::string expected;  // display text, empty when it opens
  };
  // Each case damages a fresh copy of one good file. 1535 is one byte short of three 512-byte
  // blocks. Versions 3 and 4 must match their sector shift, 9 and 12, yet version 5 with shift 9
  // opens. FAT sector 1000 would start at byte 512512, past the end of the file, and 0x7000 is an
  // index beyond the 128 entries of a single FAT sector.
  const Case cases[] = {
      {"short", [](ByteVec& f) { f.resize(1535); }, "Not an OLE compound file"},
      {"signature", [](ByteVec& f) { f[0] = 0; }, "Not an OLE compound file"},
      {"byte order", [](ByteVec& f) { put_u16(f, 0x1C, 0xFEFF); }, "Invalid format: Invalid byte order"},
      {"v4 with shift 9", [](ByteVec& f) { put_u16(f, 0x1A, 4); }, "Invalid format: Sector size mismatch"},
      {"v3 with shift 12", [](ByteVec& f) { put_u16(f, 0x1E, 12); }, "Invalid format: Sector size mismatch"},
      {"v5 with shift 9", [](ByteVec& f) { put_u16(f, 0x1A, 5); }, ""},
      {"FAT sector past the end", [](ByteVec& f) { put_u32(f, 0x4C, 1000); }, "IO error: failed to fill whole buffer"},
      {"directory chain leaves the FAT", [](ByteVec& f) { CfbBuilder::set_fat(f, 1, 0x7000); },
       "Corrupted file: Invalid sector index in FAT"},
      {"header lists one FAT sector many times",
       [](ByteVec& f) {
         // Slots 1 to 7 repeat sector 0, which slot 0 already names; a repeated FAT sector is
         // accepted, not treated as corruption.
         for (int i = 1; i < 8; ++i) put_u32(f, 0x4C + 4 * i, 0);
       },
       ""},
      {"DIFAT count without a DIFAT sector",
       [](ByteVec& f) {
         // With a count of 1 the reader tries to load the end marker as a sector, which lies far
         // past the end of the file, hence the IO error.
         put_u32(f, 0x44, kEndOfChain);
         put_u32(f, 0x48, 1);
       },
       "IO error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    ByteVec f = good;
    // Padding first means that a size below 1536 can come only from the case itself.
    if (f.size() < 1536) f.resize(1536);
    c.mutate(f);
    auto r = OleFile::open(to_bytes(f));
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.expected) << c.name;
    }
  }
}

TEST(CompoundFile, DifatListEndsAtFirstMarker) {
  CfbBuilder b;
  b.add_stream("S", ByteVec(600, 1));
  ByteVec f = b.build().bytes;
  put_u32(f, 0x4C + 4, 0);       // a second FAT sector (the same one again)
  put_u32(f, 0x4C + 8, kFree);   // the third slot ends the list
  put_u32(f, 0x4C + 12, 0x777);  // ignored
  auto file = OleFile::open(to_bytes(f));
  ASSERT_TRUE(file);
  // Each 512-byte FAT sector holds 128 four-byte entries, and the repeated sector is counted
  // twice. Had slot 3 been read, sector 0x777 would lie past the end of the file.
  EXPECT_EQ(file->fat().size(), 2u * 128);
}

TEST(CompoundFile, SizesAreCutToTheChainAndToThirtyTwoBitsForSmallSectors) {
  CfbBuilder b;
  uint32_t s = b.add_stream("S", ByteVec(600, 7));
  auto built = b.build();
  ByteVec f = built.bytes;
  size_t e = CfbBuilder::dir_entry_offset(built, s);
  put_u32(f, e + 0x78, 5000);  // longer than the two sectors of the chain
  auto file = OleFile::open(to_bytes(f));
  // 600 bytes occupy two sectors, so the claimed 5000 is cut to 2 * 512 = 1024.
  EXPECT_EQ(file->open_stream({"S"})->size(), 1024u);
  put_u32(f, e + 0x78, 16);
  // Together the two halves would read as 4 GiB + 16; only the low half, 16, must remain.
  put_u32(f, e + 0x7C, 1);  // high half ignored with 512-byte sectors
  file = OleFile::open(to_bytes(f));
  EXPECT_EQ(file->find_entry({"S"}).value()->size, 16u);
  EXPECT_EQ(file->open_stream({"S"})->size(), 16u);
}

TEST(CompoundFile, EmptyStreamReadsAsEmpty) {
  CfbBuilder b(true);
  b.add_stream("Empty", {});
  b.add_stream("Other", bytes_of("x"));
  auto file = OleFile::open(to_bytes(b.build().bytes));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->open_stream({"Empty"})->size(), 0u);
}

TEST(CompoundFile, ClsidText) {
  CfbBuilder b;
  uint32_t s = b.add_stream("S", bytes_of("x"));
  auto built = b.build();
  ByteVec f = built.bytes;
  const uint8_t clsid[16] = {1, 0, 0, 0, 2, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11};
  // The first three CLSID fields are little-endian, so 1, 0, 0, 0 prints as 00000001, while the
  // last eight bytes print in stored order.
  std::copy(clsid, clsid + 16, f.begin() + CfbBuilder::dir_entry_offset(built, s) + 0x50);
  auto file = OleFile::open(to_bytes(f));
  EXPECT_EQ(file->find_entry({"S"}).value()->clsid, "00000001-0002-0003-0405-060708090A0B");
  EXPECT_EQ(file->find_entry({}).value()->clsid, "");
}

// Links that loop end with an error instead of running forever; a looping
// DIFAT chain only ends the walk.
TEST(CompoundFile, CyclesEndWithCorruptedFile) {
  {
    CfbBuilder b;
    uint32_t s = b.add_stream("S", ByteVec(1500, 3));
    auto built = b.build();
    ByteVec f = built.bytes;
    uint32_t first = built.first_sector[s];
    // 1500 bytes need three sectors, so the reader has to follow the second sector's link and
    // meets the first again.
    CfbBuilder::set_fat(f, first + 1, first);  // second sector points back to the first
    auto file = OleFile::open(to_bytes(f));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->open_stream({"S"}).error().display(), "Corrupted file: Cycle in sector chain");
  }
  {
    CfbBuilder b;
    b.add_stream("A", bytes_of("a"));
    uint32_t s2 = b.add_stream("B", bytes_of("b"));
    auto built = b.build();
    ByteVec f = built.bytes;
    put_u32(f, CfbBuilder::dir_entry_offset(built, s2) + 0x48, 1);  // B's right sibling is A again
    auto file = OleFile::open(to_bytes(f));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->open_stream({"A"}));
    // A is found before the loop matters, but a missing name makes the search exhaust the siblings
    // and run into it.
    EXPECT_EQ(file->open_stream({"Missing"}).error().display(), "Corrupted file: Cycle in directory tree");
  }
  {
    // A DIFAT sector that names itself as the next one, under a count of a
    // million: the walk ends at the repeat, the file opens with its FAT
    // listed once, whether the sector lists no FAT sector or the real one.
    CfbBuilder b;
    b.add_stream("S", ByteVec(600, 1));
    const ByteVec good = b.build().bytes;
    const size_t fat_entries = OleFile::open(to_bytes(good)).value().fat().size();
    // Puts together the little-endian number in the header's first FAT slot.
    const uint32_t first_fat = uint32_t(good[0x4C]) | uint32_t(good[0x4D]) << 8 | uint32_t(good[0x4E]) << 16 |
                               uint32_t(good[0x4F]) << 24;
    for (uint32_t listed : {kFree, first_fat}) {
      ByteVec f = good;
      f.resize(f.size() + 512, 0);
      // Index of the sector just appended: in a 3072-byte file, 3072 / 512 - 2 = 4, which starts
      // at byte 2560.
      const uint32_t difat = static_cast<uint32_t>(f.size() / 512 - 2);
      for (int i = 0; i < 127; ++i) put_u32(f, (difat + 1) * 512 + 4 * i, kFree);
      put_u32(f, (difat + 1) * 512, listed);
      // The first 127 slots list FAT sectors; the last, at byte 508, links to the next DIFAT
      // sector, here itself.
      put_u32(f, (difat + 1) * 512 + 508, difat);
      put_u32(f, 0x44, difat);
      put_u32(f, 0x48, 1000000);
      auto file = OleFile::open(to_bytes(f));
      ASSERT_TRUE(file) << file.error().display();
      // A free slot adds nothing, while the real FAT sector is added once more to the header's
      // listing. The factor stays at 2, not a million, because the sector is processed once.
      EXPECT_EQ(file->fat().size(), fat_entries * (listed == kFree ? 1 : 2));
      EXPECT_EQ(file->open_stream({"S"}).value().size(), 600u);
    }
  }
  {
    CfbBuilder b(true);
    uint32_t s = b.add_stream("M", bytes_of(std::string(200, 'm')));
    auto built = b.build();
    ByteVec f = built.bytes;
    // The MiniFAT sector follows the directory; make mini sector 1 point back to 0.
    const uint32_t minifat = built.dir_sector + 1;
    // MiniFAT entries are four bytes wide, so entry 1 is at offset 4. The 200-byte stream needs
    // four mini sectors and cannot be complete before the loop.
    put_u32(f, (minifat + 1) * 512 + 4, 0);
    (void)s;
    auto file = OleFile::open(to_bytes(f));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->open_stream({"M"}).error().display(), "Corrupted file: Cycle in MiniFAT chain");
  }
}

// Two sibling links naming one entry form no loop: the search passes the
// shared entry once and goes on with the rest of the tree.
TEST(CompoundFile, AnEntryNamedByTwoSiblingLinksIsSearchedPast) {
  CfbBuilder b;
  const uint32_t a = b.add_stream("A", bytes_of("a"));
  const uint32_t bee = b.add_stream("B", bytes_of("b"));
  const uint32_t shared = b.add_stream("C", bytes_of("c"));
  const uint32_t target = b.add_stream("T", bytes_of("t"));
  auto built = b.build();
  ByteVec f = built.bytes;
  // Overwrites both sibling links of an entry, left at 0x44 and right at 0x48, replacing the tree
  // the builder laid out.
  auto link = [&](uint32_t entry, uint32_t left, uint32_t right) {
    put_u32(f, CfbBuilder::dir_entry_offset(built, entry) + 0x44, left);
    put_u32(f, CfbBuilder::dir_entry_offset(built, entry) + 0x48, right);
  };
  link(a, shared, bee);       // A: left C, right B
  link(bee, shared, target);  // B: left C again, right T
  // kFree as a sibling link means there is no sibling, so C is a leaf and reaching it twice cannot
  // lead back to A or B.
  link(shared, kFree, kFree);
  link(target, kFree, kFree);
  auto file = OleFile::open(to_bytes(f));
  ASSERT_TRUE(file) << file.error().display();
  for (auto [name, text] : {std::pair{"A", "a"}, {"B", "b"}, {"C", "c"}, {"T", "t"}}) {
    auto s = file->open_stream({name});
    ASSERT_TRUE(s) << name << ": " << s.error().display();
    EXPECT_EQ(s->to_string(), text);
  }
  // T and a missing name both take the search past the second link to C; the missing name must
  // give plain not-found, not a cycle error.
  EXPECT_EQ(file->open_stream({"Missing"}).error().kind(), 5);
}

TEST(CompoundFile, MiniStreamErrors) {
  CfbBuilder b(true);
  uint32_t s = b.add_stream("M", bytes_of(std::string(100, 'm')));
  auto built = b.build();
  {
    ByteVec f = built.bytes;
    put_u32(f, CfbBuilder::dir_entry_offset(built, s) + 0x74, 200);  // beyond the MiniFAT's 128 entries
    auto file = OleFile::open(to_bytes(f));
    EXPECT_EQ(file->open_stream({"M"}).error().display(), "Corrupted file: Invalid sector index in MiniFAT");
  }
  {
    ByteVec f = built.bytes;
    const uint32_t minifat = built.dir_sector + 1;
    put_u32(f, (minifat + 1) * 512 + 4, 100);  // a mini sector far past the mini stream
    // Byte 400 is entry 100. Ending the chain there keeps the MiniFAT itself valid, so only the
    // position is wrong: mini sector 100 would start at byte 6400 of the mini stream. The 100
    // bytes of M fit in the first two mini sectors, so the error also shows that the chain is
    // followed beyond the stream's size.
    put_u32(f, (minifat + 1) * 512 + 400, kEnd);
    auto file = OleFile::open(to_bytes(f));
    ASSERT_TRUE(file);
    auto r = file->open_stream({"M"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Corrupted file: Mini sector out of bounds");
  }
}

TEST(CompoundFile, ADirectoryLinkOutsideTheDirectoryIsCorrupted) {
  CfbBuilder b;
  uint32_t s = b.add_stream("S", bytes_of("x"));
  auto built = b.build();
  ByteVec f = built.bytes;
  // A 512-byte directory sector holds four entries, so index 40 is out of range. Unlike a sibling
  // loop, this is reported by open, before any lookup.
  put_u32(f, CfbBuilder::dir_entry_offset(built, s) + 0x44, 40);
  auto r = OleFile::open(to_bytes(f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Corrupted file: Invalid directory entry index");
}

}  // namespace
}  // namespace mangou::ole
