/*
 * Checks the layout of a data file: messages framed by a 4-byte little-endian length, and a
 * closing 16-byte footer that holds the position of the main message, two version numbers and a
 * magic. Bytes collected by an in-memory sink, which can take them in small pieces or stop early,
 * are handed to the read functions directly or through a reader that logs each range read and can
 * be told to fail. One test runs the same path over a file on disk. The last tests cover row
 * addresses grouped by fragment and the union of row selections.
 */
#include "vexil_io/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "proto/file.pv.h"
#include "proto/table.pv.h"
#include "pv/objectstore/local.h"
#include "vexil_io/local.h"
#include "vexil_io/object_writer.h"

namespace vexil_io::utils {
namespace {

namespace rt = pv::runtime;
using traits::write_magics;
using traits::write_message;
using pv::runtime::block_on;
using vexil_core::ErrorKind;
using Metadata = pb::vexil::file::Metadata;
namespace mask = vexil_core::utils::mask;

// Takes the vector by value, so a caller can hand over a temporary or keep its own copy.
pv::Bytes bytes_of(std::vector<uint8_t> v) { return pv::Bytes::from_vector(std::move(v)); }

// Lays out the footer by hand, apart from write_magics, so the two can be checked against each
// other. Bytes 0-7 are the position, 8-9 the major and 10-11 the minor version, all low byte
// first, and 12-15 the magic. footer(1000, 0, 2) starts E8 03, since 1000 is 0x03E8.
std::vector<uint8_t> footer(uint64_t pos, uint16_t major, uint16_t minor, std::string_view magic = "VEXL") {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(pos >> (8 * i)));
  out.push_back(static_cast<uint8_t>(major));
  out.push_back(static_cast<uint8_t>(major >> 8));
  out.push_back(static_cast<uint8_t>(minor));
  out.push_back(static_cast<uint8_t>(minor >> 8));
  out.insert(out.end(), magic.begin(), magic.end());
  return out;
}

TEST(FileTailTest, PositionAndVersion) {
  auto exact = bytes_of(footer(1000, 0, 2));
  EXPECT_EQ(read_metadata_offset(exact).value(), 1000u);
  EXPECT_EQ(read_version(exact).value(), std::make_pair(uint16_t(0), uint16_t(2)));

  // With 300 filler bytes in front, the footer sits at 300-315, so a reader that counted from the
  // front of the buffer would return 0xAB bytes.
  std::vector<uint8_t> block(300, 0xAB);
  // Eight different position bytes expose a wrong byte order, and 65535 is the largest value a
  // version number can hold.
  auto f = footer(0x0102030405060708ull, 3, 65535, "XXXX");
  block.insert(block.end(), f.begin(), f.end());
  auto longer = bytes_of(block);
  EXPECT_EQ(read_metadata_offset(longer).value(), 0x0102030405060708ull) << "the magic is not checked here";
  EXPECT_EQ(read_version(longer).value(), std::make_pair(uint16_t(3), uint16_t(65535)));
}

// The two reads need different amounts of data: the position starts 16 bytes before the end, the
// version only 8. A tail of 15 bytes therefore still gives the version, while one of 7 gives
// neither.
TEST(FileTailTest, ShortTails) {
  struct Case {
    std::vector<uint8_t> tail;
    bool offset_ok, version_ok;
    std::string message;
  };
  auto fifteen = footer(1000, 0, 2);
  // Drops the E8 of 1000, so the tail now begins with 03. The version and magic keep their
  // distance from the end, which is why the version still reads.
  fifteen.erase(fifteen.begin());
  const Case cases[] = {
      {fifteen, false, true,
       "does not have sufficient data, len: 15, bytes: b\"\\x03\\0\\0\\0\\0\\0\\0\\0\\0\\x02\\0VEXL\""},
      {{'a', '"', '\\', '\t', '\n', '\r', 0x7f},
       false,
       false,
       "does not have sufficient data, len: 7, bytes: b\"a\\\"\\\\\\t\\n\\r\\x7f\""},
      {{}, false, false, "does not have sufficient data, len: 0, bytes: b\"\""},
  };
  for (const auto& c : cases) {
    auto buf = bytes_of(c.tail);
    auto off = read_metadata_offset(buf);
    auto ver = read_version(buf);
    EXPECT_EQ(off.has_value(), c.offset_ok) << c.message;
    EXPECT_EQ(ver.has_value(), c.version_ok) << c.message;
    // A result that holds a value has no error to look at, so the error comes from whichever read
    // failed, the position's first.
    const vexil_core::Error& e = off ? ver.error() : off.error();
    EXPECT_EQ(e.kind(), ErrorKind::IO);
    ASSERT_NE(e.boxed(), nullptr);
    EXPECT_EQ(e.boxed()->display(), c.message);
  }
}

// ---------------------------------------------------------------------------

// A byte sink that takes at most `chunk` bytes per write and, when
// `accept_limit` is set, takes nothing once that many bytes are in.
struct VecWriter {
  // A test may fill this beforehand; such bytes count towards both tell() and accept_limit.
  std::vector<uint8_t> out;
  size_t chunk = SIZE_MAX;
  std::optional<size_t> accept_limit;
  int writes = 0;
  // Returns how many bytes were taken, which may be fewer than offered, or zero at the limit. The
  // caller has to offer the rest again.
  Task<pv::Result<size_t, IoError>> write(std::span<const uint8_t> data) {
    ++writes;
    size_t n = std::min(chunk, data.size());
    // The inner min keeps the unsigned subtraction from wrapping when more than the limit is
    // already in. With a limit of 10, 8 bytes held leave room for 2, and 12 held give 10 - 10 = 0.
    if (accept_limit) n = std::min(n, *accept_limit - std::min(*accept_limit, out.size()));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  size_t tell() const { return out.size(); }
};

// The number of offsets sets the encoded size, so callers use it to get a message shorter or
// longer than a block. The two positions are non-zero, which makes even sample(0) differ from a
// default message.
Metadata sample(size_t offsets) {
  Metadata m;
  m.manifest_position = 77;
  m.page_table_position = 123456;
  for (size_t i = 0; i < offsets; ++i) m.batch_offsets.push_back(static_cast<int32_t>(i * 1000));
  return m;
}

// Writes two messages and a footer that points at the second. The sink is a copy, so the caller's
// stays unchanged and the bytes come back as the result. p1 and p2 must stay valid until the task
// has finished.
Task<std::vector<uint8_t>> write_file(VecWriter w, Metadata m, Metadata second, uint64_t* p1, uint64_t* p2) {
  *p1 = (co_await write_message(w, m)).value();
  *p2 = (co_await write_message(w, second)).value();
  (co_await write_magics(w, *p2, 0, 2, kMagic)).value();
  // A member of a local is not moved implicitly on return, so without std::move the whole buffer
  // would be copied.
  co_return std::move(w.out);
}

TEST(MessageWriteTest, FramingIsTheSameForAnyChunking) {
  std::vector<uint8_t> reference;
  for (size_t chunk : {size_t(SIZE_MAX), size_t(1), size_t(3)}) {
    VecWriter w;
    w.chunk = chunk;
    uint64_t p1 = 0, p2 = 0;
    auto bytes = block_on(write_file(w, Metadata{}, sample(3), &p1, &p2));
    EXPECT_EQ(p1, 0u);
    EXPECT_EQ(p2, 4u) << "an all-default message is the prefix 00 00 00 00 alone";
    // Two 4-byte prefixes and the footer already exceed 20 bytes; stopping here on a short result
    // keeps the iterator ranges below in bounds.
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), std::vector<uint8_t>(4, 0));
    auto file = bytes_of(bytes);
    EXPECT_EQ(read_metadata_offset(file).value(), p2);
    auto back = read_message_from_buffer<Metadata>(file.slice_from(p2));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, sample(3)) << "the footer after the message is ignored";
    // The first pass, which takes every write whole, supplies the reference. The size check above
    // rules out an empty result, so the later passes do get compared.
    if (reference.empty())
      reference = bytes;
    else
      EXPECT_EQ(bytes, reference) << "chunk " << chunk;
  }
}

TEST(MessageWriteTest, FooterBytes) {
  struct Case {
    uint64_t pos;
    uint16_t major, minor;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {300, 0, 2, {0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'V', 'E', 'X', 'L'}},
      {1000, 0, 2, {0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'V', 'E', 'X', 'L'}},
      {1, 0, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'V', 'E', 'X', 'L'}},
  };
  for (const auto& c : cases) {
    VecWriter w;
    // One byte per write forces the footer through at least 16 calls, so a writer that ignored the
    // returned count would lose bytes.
    w.chunk = 1;
    ASSERT_TRUE(block_on(vexil_io::write_magics(w, c.pos, c.major, c.minor, kMagic)).has_value());
    EXPECT_EQ(w.out, c.want) << c.pos;
  }
}

// The steps under the names the file writers use: the same bytes, and a
// second message starts 4 + the first's length after the first.
TEST(MessageWriteTest, LengthPrefixedMessageAndFooterMagics) {
  VecWriter w;
  w.chunk = 1;
  const Metadata first = sample(2);
  auto p1 = block_on(vexil_io::traits::write_length_prefixed_message(w, first));
  ASSERT_TRUE(p1.has_value()) << p1.error().display();
  auto p2 = block_on(vexil_io::traits::write_length_prefixed_message(w, sample(3)));
  ASSERT_TRUE(p2.has_value()) << p2.error().display();
  EXPECT_EQ(*p1, 0u);
  EXPECT_EQ(*p2, 4 + first.encoded_len());
  ASSERT_TRUE(block_on(vexil_io::traits::write_footer_magics(w, 1000, 0, 2, kMagic)).has_value());
  VecWriter same;
  uint64_t q1 = 0, q2 = 0;
  auto bytes = block_on(write_file(same, first, sample(3), &q1, &q2));
  // write_file's footer points at the second message; this one at 1000.
  ASSERT_EQ(w.out.size(), bytes.size());
  // The last 16 bytes are left out because the two footers hold different positions. What remains
  // must match although one sink took single bytes and the other whole writes.
  EXPECT_EQ(std::vector<uint8_t>(w.out.begin(), w.out.end() - 16),
            std::vector<uint8_t>(bytes.begin(), bytes.end() - 16));
  EXPECT_EQ(std::vector<uint8_t>(w.out.end() - 16, w.out.end()), footer(1000, 0, 2));
}

// A record converted into its message on the way out: the bytes are those
// of the converted message, and the position is that of its length.
TEST(MessageWriteTest, StructIsWrittenAsItsMessage) {
  struct Positions {
    uint64_t manifest, page_table;
  };
  auto to_message = [](const Positions& p) {
    Metadata m;
    m.manifest_position = p.manifest;
    m.page_table_position = p.page_table;
    return m;
  };
  VecWriter plain;
  // Three bytes already in the sink make the expected position 3, so a function that always
  // reported 0 would be caught.
  plain.out = {9, 9, 9};
  ASSERT_TRUE(block_on(vexil_io::traits::write_message(plain, to_message(Positions{77, 123456}))).has_value());
  // The operation answers to both of its names.
  for (bool as_struct : {false, true}) {
    SCOPED_TRACE(as_struct ? "write_struct" : "write_record");
    VecWriter w;
    w.chunk = 2;
    w.out = {9, 9, 9};
    auto pos = block_on(as_struct ? vexil_io::traits::write_struct(w, Positions{77, 123456}, to_message)
                                  : vexil_io::traits::write_record(w, Positions{77, 123456}, to_message));
    ASSERT_TRUE(pos.has_value()) << pos.error().display();
    EXPECT_EQ(*pos, 3u);
    EXPECT_EQ(w.out, plain.out);
    // The slice has to begin at the length prefix, not at the message body, so it starts at the
    // returned position itself.
    auto back = read_message_from_buffer<Metadata>(bytes_of(w.out).slice_from(3));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->manifest_position, 77u);
    EXPECT_EQ(back->page_table_position, 123456u);
  }
}

// A message whose encoding would not fit the 32-bit prefix: it reports
// its length only, and must not be written at all.
struct OversizedMessage {
  // One more than the prefix can hold, 4294967296 where size_t has 64 bits. Cut down to 32 bits
  // that is 0, which would read back as an empty message.
  size_t encoded_len() const { return size_t(std::numeric_limits<uint32_t>::max()) + 1; }
  // Records a test failure without writing anything; there is no buffer of this size behind the
  // message.
  void write_to(uint8_t*) const { ADD_FAILURE() << "an oversized message must not be encoded"; }
};

// The length has to be checked before the first write, since a sink cannot take back bytes it has
// accepted.
TEST(MessageWriteTest, AMessagePastTheLengthPrefixIsRefusedUnwritten) {
  VecWriter w;
  auto r = block_on(vexil_io::traits::write_message(w, OversizedMessage{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IO);
  EXPECT_TRUE(w.out.empty()) << "no truncated prefix is left behind";
}

TEST(MessageWriteTest, WriterThatStopsTakingBytes) {
  struct Case {
    size_t limit;
    bool in_message;  // else in the footer
  };
  // The limits stop the sink at three places: 2 bytes into the prefix, 6 bytes into the body (4 +
  // 6 = 10), and 9 bytes into the footer, just after the position and the first byte of the major
  // version.
  for (const Case& c : {Case{2, true}, Case{10, true}, Case{4 + sample(3).encoded_len() + 9, false}}) {
    VecWriter w;
    w.accept_limit = c.limit;
    // The lambda captures nothing and gets the sink by reference, so the coroutine depends only on
    // w, which outlives the block_on call below.
    auto run = [](VecWriter& w) -> Task<vexil_core::Status> {
      auto p = co_await write_message(w, sample(3));
      if (!p) co_return pv::Err(std::move(p).error());
      co_return co_await write_magics(w, *p, 0, 2, kMagic);
    };
    auto r = block_on(run(w));
    ASSERT_FALSE(r.has_value()) << c.limit;
    EXPECT_EQ(r.error().kind(), ErrorKind::IO);
    ASSERT_NE(r.error().boxed(), nullptr);
    // A write that takes zero bytes has to end in an error, as trying again would loop forever.
    EXPECT_EQ(r.error().boxed()->display(), "write zero");
    EXPECT_EQ(w.out.size(), c.limit) << "bytes already taken stay";
  }
}

// ---------------------------------------------------------------------------

// A reader over memory that records its reads.
class CountingReader : public ObjectReader {
 public:
  // The block size is only reported, not enforced: read_range serves any length, so the ranges in
  // the log are the ones the caller chose.
  CountingReader(pv::Bytes data, size_t block) : data_(std::move(data)), block_(block) {}
  std::string debug() const override { return "CountingReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return block_; }
  size_t io_parallelism() const override { return 1; }
  Task<os::Result<size_t>> size() const override {
    if (fail_size) co_return pv::Err(os::Error::generic("Mem", pv::BoxError::msg("size refused")));
    co_return data_.size();
  }
  // The range is half-open, from start up to but not including end. It is logged before the
  // failure switch is looked at, so a refused read still shows up in reads.
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    {
      std::lock_guard l(mu_);
      reads.emplace_back(start, end);
    }
    if (fail_reads) co_return pv::Err(os::Error::generic("Mem", pv::BoxError::msg("read refused")));
    // slice takes an offset and a length, hence the subtraction.
    co_return data_.slice(start, end - start);
  }
  Task<os::Result<pv::Bytes>> read_all() const override { co_return data_; }

  bool fail_size = false;
  bool fail_reads = false;
  // Mutable because read_range is const. Additions are made under mu_; the tests look at it
  // without the lock, once block_on has returned.
  mutable std::vector<std::pair<size_t, size_t>> reads;

 private:
  pv::Bytes data_;
  size_t block_;
  os::Path path_;
  mutable std::mutex mu_;
};

// `lead` filler bytes, the framed message, then `trail` filler bytes.
std::pair<pv::Bytes, uint64_t> file_with(const Metadata& m, size_t lead, size_t trail) {
  VecWriter w;
  w.out.assign(lead, 0xEE);
  uint64_t pos = block_on(vexil_io::traits::write_message(w, m)).value();
  w.out.insert(w.out.end(), trail, 0xEE);
  return {bytes_of(std::move(w.out)), pos};
}

// The first read covers one block from the position, cut off at the end of the file. A second read
// follows only if the message goes on past that block, and it fetches just the remainder. From
// position 100 the reads are 100-4196 and then 4196 to 104 plus the encoded length.
TEST(MessageReadTest, OneOrTwoReads) {
  using Reads = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* name;
    size_t offsets;  // size of the message
    size_t lead, trail;
    // A function rather than a fixed list, since the ranges depend on the encoded length and file
    // size, known only once the file is built.
    std::function<Reads(uint64_t pos, size_t len, size_t file)> reads;
  };
  const Case cases[] = {
      {"fits one block", 20, 500, 8000,
       [](uint64_t p, size_t, size_t) {
         return Reads{{p, p + 4096}};
       }},
      {"one block, short file", 20, 500, 0,
       [](uint64_t p, size_t, size_t s) {
         return Reads{{p, s}};
       }},
      {"longer than a block", 3000, 100, 50000,
       [](uint64_t p, size_t len, size_t) {
         return Reads{{p, p + 4096}, {p + 4096, p + 4 + len}};
       }},
      {"ends exactly at the end of the file", 3000, 100, 0,
       [](uint64_t p, size_t len, size_t s) {
         return Reads{{p, p + 4096}, {p + 4096, s}};
       }},
  };
  for (const auto& c : cases) {
    Metadata m = sample(c.offsets);
    auto [file, pos] = file_with(m, c.lead, c.trail);
    CountingReader r(file, 4096);
    auto got = block_on(read_message<Metadata>(r, pos));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, m) << c.name;
    EXPECT_EQ(r.reads, c.reads(pos, m.encoded_len(), file.size())) << c.name;
  }
}

TEST(MessageReadTest, Failures) {
  auto [file, pos] = file_with(sample(3), 10, 0);
  const size_t size = file.size();
  // The prefix announces 255 bytes but only 3 follow.
  std::vector<uint8_t> past_end = {0xFF, 0, 0, 0, 1, 2, 3};
  // The length of 3 is right, but each 0xFF says that another varint byte follows, so the first
  // field tag never ends.
  std::vector<uint8_t> garbage = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    pv::Bytes data;
    uint64_t pos;
    bool fail_size, fail_reads;
    std::string needle;
    bool reads_nothing;
  };
  // A position equal to the size gets past the size check but leaves no room for a prefix, hence
  // its different message. UINT64_MAX would wrap around if a block length were added to it before
  // the comparison. Errors that the size alone reveals must come before any read.
  const Case cases[] = {
      {"position at the end", file, size, false, false, "not enough bytes", true},
      {"position past the end", file, size + 1, false, false, "file size is too small", true},
      {"far past the end", file, UINT64_MAX, false, false, "file size is too small", true},
      {"length runs past the end", bytes_of(past_end), 0, false, false, "runs past the end", false},
      {"bytes do not decode", bytes_of(garbage), 0, false, false, "failed to decode Protobuf message", false},
      {"size query fails", file, pos, true, false, "size refused", true},
      {"read fails", file, pos, false, true, "read refused", false},
  };
  for (const auto& c : cases) {
    CountingReader r(c.data, 4096);
    r.fail_size = c.fail_size;
    r.fail_reads = c.fail_reads;
    auto got = block_on(read_message<Metadata>(r, c.pos));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::IO) << c.name;
    EXPECT_NE(got.error().display().find(c.needle), std::string::npos) << c.name << ": " << got.error().display();
    EXPECT_EQ(r.reads.empty(), c.reads_nothing) << c.name;
  }
}

TEST(MessageReadTest, BufferFormsAndStructConversion) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    std::string needle;
  };
  // A length of zero is valid and gives a default message. For the last case, 4 + 0xFFFFFFFF would
  // wrap to 3 in 32-bit arithmetic and pass for a length that fits.
  const Case cases[] = {
      {{0, 0, 0, 0}, true, ""},
      {{0, 0, 0}, false, "not enough bytes"},
      {{5, 0, 0, 0, 8, 1}, false, "runs past the end"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, false, "runs past the end"},
  };
  for (const auto& c : cases) {
    auto r = read_message_from_buffer<Metadata>(bytes_of(c.bytes));
    ASSERT_EQ(r.has_value(), c.ok) << c.needle;
    if (c.ok)
      EXPECT_EQ(*r, Metadata{});
    else
      EXPECT_NE(r.error().display().find(c.needle), std::string::npos) << r.error().display();
  }

  auto [file, pos] = file_with(sample(2), 0, 16);
  // Refuses a zero position, so sample(), which sets 77, converts while a default message fails in
  // the conversion and not in the decoding.
  auto to_pos = [](Metadata m) -> vexil_core::Result<uint64_t> {
    if (m.manifest_position == 0) return pv::Err(vexil_core::Error::invalid_input(pv::BoxError::msg("no manifest")));
    return m.manifest_position;
  };
  EXPECT_EQ(read_struct_from_buffer<Metadata>(file, to_pos).value(), 77u);
  CountingReader reader(file, 4096);
  EXPECT_EQ(block_on(read_struct<Metadata>(reader, pos, to_pos)).value(), 77u);
  auto [empty_file, empty_pos] = file_with(Metadata{}, 0, 0);
  auto refused = read_struct_from_buffer<Metadata>(empty_file, to_pos);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << "the conversion's error passes unchanged";
}

// The tail is the last block, or the whole file if that is shorter: 4097 bytes with 4096-byte
// blocks are read as 1-4097. An empty file still causes one read, of the empty range 0-0.
TEST(MessageReadTest, FileTail) {
  struct Case {
    size_t size;
    std::pair<size_t, size_t> read;
  };
  for (const Case& c : {Case{100, {0, 100}}, Case{4096, {0, 4096}}, Case{4097, {1, 4097}}, Case{0, {0, 0}}}) {
    CountingReader r(bytes_of(std::vector<uint8_t>(c.size, 7)), 4096);
    auto tail = block_on(read_file_tail(r));
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->size(), c.read.second - c.read.first) << c.size;
    EXPECT_EQ(r.reads, (std::vector<std::pair<size_t, size_t>>{c.read})) << c.size;
  }
  CountingReader failing(bytes_of({1, 2}), 4096);
  failing.fail_size = true;
  auto err = block_on(read_file_tail(failing));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), os::ErrorKind::Generic) << "the store error comes back unconverted";
}

// A real file written through the object writer and read back through the
// local reader: the main message sits before the last block, so finding it
// takes the tail read and then a read at the footer's position.
TEST(MessageReadTest, RealFileRoundTrip) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("utils-test-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = os::Path::from_absolute_path(dir / "data.vexil").value();
  auto store = os::LocalFileSystem::make();
  auto index = sample(5);
  auto meta = sample(2000);  // larger than one block

  // All inputs are parameters taken by value, so they live in the coroutine itself and changes to
  // meta do not reach the caller's copy.
  auto write = [](os::StorePtr store, os::Path path, Metadata index, Metadata meta) -> Task<vexil_core::Status> {
    object_writer::ObjectWriter w(store, std::make_shared<const os::Path>(path), false,
                                  object_writer::UploadSettings{});
    std::vector<uint8_t> filler(10000, 0x11);
    (co_await w.write_all(filler)).value();
    auto p1 = co_await write_message(w, index);
    if (!p1) co_return pv::Err(std::move(p1).error());
    // The index has to be written first, because its position is stored in meta; meta's own
    // position then goes into the footer.
    meta.manifest_position = *p1;
    auto p2 = co_await write_message(w, meta);
    if (!p2) co_return pv::Err(std::move(p2).error());
    auto st = co_await write_magics(w, *p2, 0, 2, kMagic);
    if (!st) co_return st;
    // The shutdown comes after the footer, and its status is the result, so an error while
    // finishing the file also fails the test.
    co_return co_await object_writer::object_writer_shutdown(w);
  };
  auto st = block_on(write(store, path, index, meta));
  ASSERT_TRUE(st.has_value()) << st.error().display();

  auto reader = block_on(local::LocalObjectReader::open(path, 4096, std::nullopt)).value();
  auto tail = block_on(read_file_tail(*reader)).value();
  ASSERT_EQ(tail.size(), 4096u);
  EXPECT_EQ(tail.slice(4092, 4).to_string(), "VEXL");
  EXPECT_EQ(read_version(tail).value(), std::make_pair(uint16_t(0), uint16_t(2)));
  uint64_t pos = read_metadata_offset(tail).value();
  auto size = block_on(reader->size()).value();
  // Makes sure the message begins before the tail, so that the tail alone could not supply it and
  // the read below is really needed.
  ASSERT_LT(pos, size - tail.size()) << "the message straddles the start of the tail";
  auto got = block_on(read_message<Metadata>(*reader, pos));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Only the offsets are compared: the manifest position was replaced in the coroutine's copy,
  // while meta here still holds 77.
  EXPECT_EQ(got->batch_offsets, meta.batch_offsets);
  auto first = block_on(read_message<Metadata>(*reader, got->manifest_position)).value();
  EXPECT_EQ(first, index);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------

TEST(RowSetTest, GroupAddressesByFragment) {
  struct Case {
    FragmentGroups before;
    std::vector<uint64_t> addresses;
    FragmentGroups after;
  };
  // The upper 32 bits of an address are the fragment and the lower 32 the row, so (3 << 32) + 7 is
  // row 7 of fragment 3. Rows are appended in input order without sorting, as {5, 4} shows, and
  // groups already present are kept.
  const Case cases[] = {
      {{}, {(3ull << 32) + 7, (1ull << 32) + 2, (3ull << 32) + 9}, {{1, {2}}, {3, {7, 9}}}},
      {{{3, {1}}}, {}, {{3, {1}}}},
      {{{3, {1}}}, {(3ull << 32) + 7, (3ull << 32) + 9}, {{3, {1, 7, 9}}}},
      {{}, {(0xFFFFFFFFull << 32) + 0xFFFFFFFF, 5, 4}, {{0, {5, 4}}, {0xFFFFFFFF, {0xFFFFFFFF}}}},
  };
  for (const auto& c : cases) {
    FragmentGroups g = c.before;
    group_addresses_by_fragment(c.addresses, g);
    EXPECT_EQ(g, c.after);
  }
}

// Entries are merged key by key. Two partial selections combine their rows, {1, 2} with {2, 3}
// giving {1, 2, 3}; a full one on either side makes the result full; a key found on one side only
// is kept as it is.
TEST(RowSetTest, UnionInPlace) {
  auto partial = [](std::initializer_list<uint32_t> v) {
    mask::Bitmap b;
    for (uint32_t x : v) b.add(x);
    return mask::RowIdSelection(std::move(b));
  };
  const mask::RowIdSelection full = mask::Full{};
  struct Case {
    const char* name;
    mask::RowIdTreeMap target, source, want;
  };
  const Case cases[] = {
      {"partial with partial and a new full",
       {{{5, partial({1, 2})}}},
       {{{5, partial({2, 3})}, {6, full}}},
       {{{5, partial({1, 2, 3})}, {6, full}}}},
      {"full target stays full", {{{5, full}}}, {{{5, partial({4})}}}, {{{5, full}}}},
      {"full source makes it full", {{{5, partial({4})}}}, {{{5, full}}}, {{{5, full}}}},
      {"empty source", {{{5, partial({4})}}}, {}, {{{5, partial({4})}}}},
  };
  for (const auto& c : cases) {
    // Works on a copy, as the union changes its first argument and the case table is const.
    mask::RowIdTreeMap t = c.target;
    union_in_place(t, c.source);
    EXPECT_TRUE(t == c.want) << c.name;
  }
}

}  // namespace
}  // namespace vexil_io::utils
