// Stored descriptions and pages that cannot be right end reads with errors,
// never with a crash; and the checks made before a read starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::testing {
namespace {

namespace phys = encodings::physical;
namespace pb = ::pb::vexil::encodings;
using decoder::ColumnInfo;
using decoder::PageInfo;
using decoder::RowRange;
using decoder::RowSelection;
using vexil_core::ErrorKind;

// The description must already hold a flat encoding, since the result of get_flat is used without
// a check. The type is a plain integer so that a number such as 3, which a stored file could
// contain, can be put in the field.
pb::ArrayEncoding with_buffer(pb::ArrayEncoding e, uint32_t index, int32_t type) {
  e.get_flat()->buffer = pb::Buffer{index, pb::Buffer_BufferType(type)};
  return e;
}

TEST(HostileDescriptions, AreRefusedWhenTheSchedulerIsBuilt) {
  // The page has one buffer of 40 bytes and the other two buffer tables are empty. Index 1
  // therefore falls outside the page's table, and a reference of type 1 finds no column buffer
  // even at index 0.
  const std::vector<std::pair<uint64_t, uint64_t>> page_buffers{{0, 40}};
  phys::PageBufferLocations loc{page_buffers, {}, {}};
  pb::ArrayEncoding unset_nullable;
  // The member is chosen but says nothing about nulls, which differs from the "no member" row,
  // where the outer message is empty too.
  unset_nullable.set_nullable();
  pb::ArrayEncoding missing_values;
  missing_values.set_nullable().set_no_nulls();
  pb::ArrayEncoding bitpacked_zero;
  // The packed width is left at its default of 0. The next description copies this one and sets
  // 40, wider than the 32-bit values, so the two rows sit on either side of the valid widths.
  bitpacked_zero.set_bitpacked().buffer = pb::Buffer{0, pb::Buffer_BufferType::page};
  bitpacked_zero.get_bitpacked()->uncompressed_bits_per_value = 32;
  pb::ArrayEncoding bitpacked_wide = bitpacked_zero;
  bitpacked_wide.get_bitpacked()->compressed_bits_per_value = 40;
  pb::ArrayEncoding fsb;
  // Only the bytes are described, so the width stays 0. The two rows using this description show
  // an order: for utf8 the zero width is reported as corrupt, while for int32 the type is refused
  // first, as not supported.
  fsb.set_fixed_size_binary().bytes = format::flat_encoding(8, 0);
  // The kind separates damage from limits: CorruptFile is for descriptions that contradict
  // themselves or their buffers, NotSupported for ones this reader has no scheduler for. Callers
  // can tell them apart, so a changed kind is a changed result.
  struct Row {
    std::string name;
    pb::ArrayEncoding e;
    col::DataType type;
    ErrorKind kind;
  } rows[] = {
      {"no member", pb::ArrayEncoding{}, col::DataType::int32(), ErrorKind::CorruptFile},
      {"nullability unset", unset_nullable, col::DataType::int32(), ErrorKind::CorruptFile},
      {"nested description missing", missing_values, col::DataType::int32(), ErrorKind::CorruptFile},
      {"flat of 12 bits", format::flat_encoding(12, 0), col::DataType::int32(), ErrorKind::NotSupported},
      {"flat of 0 bits", format::flat_encoding(0, 0), col::DataType::int32(), ErrorKind::NotSupported},
      // The width is refused before its buffer is looked up.
      {"flat of 12 bits outside its table", format::flat_encoding(12, 1), col::DataType::int32(),
       ErrorKind::NotSupported},
      {"buffer type 3", with_buffer(format::flat_encoding(32, 0), 0, 3), col::DataType::int32(),
       ErrorKind::CorruptFile},
      {"buffer outside its table", format::flat_encoding(32, 1), col::DataType::int32(), ErrorKind::CorruptFile},
      {"column buffer absent", with_buffer(format::flat_encoding(32, 0), 0, 1), col::DataType::int32(),
       ErrorKind::CorruptFile},
      {"bitpacked of 0 bits", bitpacked_zero, col::DataType::int32(), ErrorKind::CorruptFile},
      {"bitpacked wider than its values", bitpacked_wide, col::DataType::int32(), ErrorKind::CorruptFile},
      {"fixed-size binary of width 0", fsb, col::DataType::utf8(), ErrorKind::CorruptFile},
      {"fixed-size binary of ints", fsb, col::DataType::int32(), ErrorKind::NotSupported},
      {"a 2.1 description", format::binary_block_encoding(), col::DataType::utf8(), ErrorKind::NotSupported},
      {"fixed-size list of dimension 0", format::fixed_size_list_encoding(0, format::flat_encoding(32, 0)),
       col::DataType::int32(), ErrorKind::CorruptFile},
      {"no nulls over a flat of 12 bits", format::nullable_no_nulls(format::flat_encoding(12, 0)),
       col::DataType::int32(), ErrorKind::NotSupported},
      {"no nulls over a buffer outside its table", format::nullable_no_nulls(format::flat_encoding(32, 1)),
       col::DataType::int32(), ErrorKind::CorruptFile},
  };
  for (const auto& r : rows) {
    auto s = phys::scheduler_for_encoding(r.e, loc, r.type);
    ASSERT_FALSE(s.has_value()) << r.name;
    EXPECT_EQ(s.error().kind(), r.kind) << r.name << ": " << s.error().display();
    // A column's page keeps its scheduler in place for some kinds: it
    // refuses the same descriptions with the same error, and stays empty.
    phys::PageSchedulerSlot slot;
    auto built = slot.build(r.e, loc, r.type);
    ASSERT_FALSE(built.has_value()) << r.name;
    EXPECT_EQ(built.error().kind(), r.kind) << r.name;
    // The texts are compared as well as the kinds, so the two ways of building cannot drift apart
    // in what they report.
    EXPECT_EQ(built.error().display(), s.error().display()) << r.name;
    EXPECT_TRUE(slot.empty()) << r.name;
    EXPECT_EQ(slot.get(), nullptr) << r.name;
  }
  // The refusal has to name the width it met, since that number is what tells a reader of the
  // message which description was at fault.
  EXPECT_NE(phys::scheduler_for_encoding(format::flat_encoding(12, 0), loc, col::DataType::int32())
                .error()
                .display()
                .find("not yet implemented: bits_per_value (12) that is not a multiple of 8"),
            std::string::npos);
}

// A non-negative bit-packed page of a value width other than 8, 16, 32 or
// 64 bits gets its scheduler; its decode refuses the width. A packed width
// of 0, or wider than its values, is damage found when the scheduler is built.
TEST(HostileDescriptions, NonNegativeBitpackedValueWidths) {
  const std::vector<std::pair<uint64_t, uint64_t>> page_buffers{{0, 4096}};
  phys::PageBufferLocations loc{page_buffers, {}, {}};
  // Here built says whether a scheduler is expected. 3 bits packed from 12 or 128 is consistent,
  // so building succeeds, whereas 9 bits packed from 8 cannot be right and fails at once.
  struct Row {
    const char* name;
    uint64_t packed, values;
    bool built;
  } rows[] = {
      {"values of 12 bits", 3, 12, true},
      {"values of 128 bits", 3, 128, true},
      {"packed width 0", 0, 32, false},
      {"packed wider than its values", 9, 8, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pb::ArrayEncoding e;
    auto& bn = e.set_bitpacked_for_non_neg();
    bn.compressed_bits_per_value = r.packed;
    bn.uncompressed_bits_per_value = r.values;
    bn.buffer = pb::Buffer{0, pb::Buffer_BufferType::page};
    auto s = phys::scheduler_for_encoding(e, loc, col::DataType::int32());
    // The refused rows stop here: without a scheduler there is nothing to read with.
    if (!r.built) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind(), ErrorKind::CorruptFile) << s.error().display();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().display();
    // The page's first chunk is read, then its values are refused.
    const std::vector<RowRange> ranges{{0, 10}};
    auto mem = InMemoryEncodingsIo::make(pv::Bytes::from_vector(std::vector<uint8_t>(4096, 0)));
    // The refusal comes out of the awaited load, so this test needs no call to decode.
    auto load = pv::runtime::block_on(s.value()->schedule_ranges(ranges, mem, 0).wait());
    ASSERT_EQ(mem->requests().size(), 1u);
    // Ten rows are asked, yet a whole chunk is read: 1024 values of 3 bits are 1024 * 3 / 8 = 384
    // bytes. The 4096-byte buffer holds more chunks, and none of those may be requested.
    EXPECT_EQ(mem->requests()[0].ranges, (std::vector<io::ByteRange>{{0, 384}}));
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().kind(), ErrorKind::NotSupported);
    // The outer error wraps the one from the decode, so the text is checked on the inner error,
    // after making sure that there is one.
    ASSERT_NE(load.error().boxed(), nullptr);
    EXPECT_EQ(load.error().boxed()->display(),
              "bitpacked_for_non_neg_decode only supports 8, 16, 32, 64 uncompressed_bits_per_value");
  }
}

// A page's scheduler held in place is the one built on the heap for the same
// description: same description text, same reads for the same rows.
TEST(HostileDescriptions, PageSchedulersHeldInPlaceReadAsThoseOnTheHeap) {
  // Buffer 0 holds 100 bytes and buffer 1 holds 5, enough for the rows below. The largest need is
  // the list of two 32-bit items: 10 rows take 10 * 2 * 4 = 80 bytes. The bitmap needs 10 of its
  // 40 bits.
  const std::vector<std::pair<uint64_t, uint64_t>> page_buffers{{100, 100}, {200, 5}};
  phys::PageBufferLocations loc{page_buffers, {}, {}};
  // The image further down holds no real zstd frame. That does no harm, because the loads are
  // dropped and just the requests are compared.
  pb::ArrayEncoding zstd = format::flat_encoding(32, 0);
  zstd.get_flat()->compression = pb::Compression{"zstd", 3};
  struct Row {
    std::string name;
    pb::ArrayEncoding e;
    col::DataType type;
  } rows[] = {
      {"flat", format::flat_encoding(32, 0), col::DataType::int32()},
      {"no nulls over flat", format::nullable_no_nulls(format::flat_encoding(8, 0)), col::DataType::int8()},
      {"no nulls over compressed flat", format::nullable_no_nulls(zstd), col::DataType::int32()},
      {"bitmap", format::flat_encoding(1, 1), col::DataType::boolean()},
      {"some nulls", format::nullable_some_nulls(format::flat_encoding(1, 1), format::flat_encoding(32, 0)),
       col::DataType::int32()},
      {"fixed-size list", format::fixed_size_list_encoding(2, format::flat_encoding(32, 0)), col::DataType::int32()},
  };
  // Two ranges with a gap between them, so that the way a scheduler splits or joins its reads is
  // part of what is compared.
  const std::vector<RowRange> ranges{{1, 3}, {5, 10}};
  for (const auto& r : rows) {
    auto heap = phys::scheduler_for_encoding(r.e, loc, r.type);
    ASSERT_TRUE(heap.has_value()) << r.name << ": " << heap.error().display();
    phys::PageSchedulerSlot slot;
    ASSERT_TRUE(slot.build(r.e, loc, r.type).has_value()) << r.name;
    ASSERT_FALSE(slot.empty()) << r.name;
    EXPECT_EQ(decoder::debug_string(*slot.get()), decoder::debug_string(*heap.value())) << r.name;
    // One reader for each scheduler, so that neither list of requests contains the other's reads.
    // The 300 bytes reach past the last buffer, which ends at 205.
    auto io_heap = InMemoryEncodingsIo::make(pv::Bytes::from_vector(std::vector<uint8_t>(300, 7)));
    auto io_slot = InMemoryEncodingsIo::make(pv::Bytes::from_vector(std::vector<uint8_t>(300, 7)));
    (void)heap.value()->schedule_ranges(ranges, io_heap, 4);
    (void)slot.get()->schedule_ranges(ranges, io_slot, 4);
    // Without this check two schedulers that read nothing would count as equal.
    EXPECT_FALSE(io_heap->requests().empty()) << r.name;
    EXPECT_EQ(io_slot->requests(), io_heap->requests()) << r.name;
  }
}

// A one-column image whose only page is described by `e` over `buffers`.
vexil_core::Result<std::vector<col::RecordBatch>> read_page(pv::Bytes image, pb::ArrayEncoding e,
                                                            std::vector<std::pair<uint64_t, uint64_t>> buffers,
                                                            uint64_t rows, const col::DataType& type,
                                                            RowSelection sel) {
  auto c = std::make_shared<ColumnInfo>();
  c->index = 0;
  c->encoding = format::values_column_encoding();
  // The row count is taken as the page's claim and is not checked against the buffers here, which
  // lets callers describe pages whose buffers are too short.
  c->page_infos.push_back(PageInfo{rows, 0, PageEncoding::legacy(std::move(e)), std::move(buffers)});
  decoder::DecodeConfig config;
  config.io = InMemoryEncodingsIo::make(std::move(image));
  // Larger than any row count the callers in this document select, so a successful read comes back
  // as a single batch.
  config.batch_size = 1024;
  auto schema = col::Schema::make({col::Field::make("x", type)});
  return pv::runtime::block_on(
      decoder::collect_batches(decoder::open_decode_stream({c}, std::move(sel), {}, {0}, schema, std::move(config))));
}

TEST(HostilePages, ShortBuffersAreCorruptPages) {
  // 100 rows need 400 bytes as 32-bit values and 13 bytes as bits, one more than the 12 declared.
  // The image has 64 bytes, so it could supply that thirteenth byte: the page must be judged by
  // its declared size.
  auto image = pv::Bytes::from_vector(std::vector<uint8_t>(64, 1));
  struct Row {
    std::string name;
    pb::ArrayEncoding e;
    col::DataType type;
  } rows[] = {
      {"values", format::flat_encoding(32, 0), col::DataType::int32()},
      {"bitmap", format::flat_encoding(1, 0), col::DataType::boolean()},
      {"validity", format::nullable_some_nulls(format::flat_encoding(1, 0), format::flat_encoding(32, 0)),
       col::DataType::int32()},
  };
  for (const auto& r : rows) {
    // The page claims 100 rows but its buffer holds 12 bytes.
    auto got = read_page(image, r.e, {{0, 12}}, 100, r.type, RowSelection::ranges({RowRange{0, 100}}));
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::CorruptFile) << r.name << ": " << got.error().display();
  }
}

// A compressed page is decompressed whole, so a damaged frame fails the read
// of any of its rows, also of rows that lie before the damage.
TEST(HostilePages, DamagedCompressedPagesFailEveryRead) {
  // 1000 values of 4 bytes make one frame, of which the reads below ask for the first ten rows,
  // well before the damaged end.
  std::vector<int32_t> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i * 7);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(phys::ZstdBufferCompressor(3)
                  .compress({reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4}, frame)
                  .has_value());
  // The compression has to be named in the description. Without it the frame's bytes would be
  // taken as plain 32-bit values.
  pb::ArrayEncoding zstd = format::flat_encoding(32, 0);
  zstd.get_flat()->compression = pb::Compression{"zstd", 3};
  std::vector<uint8_t> cut(frame.begin(), frame.end() - 1);
  std::vector<uint8_t> trailing = frame;
  // After the frame ends, these bytes are taken as the start of another one, since frames may
  // follow each other. They do not begin with a frame's magic number, hence the "Unknown frame
  // descriptor" text.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  struct Row {
    const char* name;
    std::vector<uint8_t> image;
    const char* text;
  } rows[] = {
      {"a frame cut short", cut, "incomplete frame"},
      {"bytes after the frame", trailing, "Unknown frame descriptor"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The declared buffer size follows the altered image, so the cut frame is not merely a short
    // read and the trailing bytes count as part of the page.
    const uint64_t size = r.image.size();
    auto got = read_page(pv::Bytes::from_vector(r.image), zstd, {{0, size}}, 1000, col::DataType::int32(),
                         RowSelection::ranges({RowRange{0, 10}}));
    ASSERT_FALSE(got.has_value());
    // The decode task's failure reaches the reader wrapped, naming the
    // library's error.
    EXPECT_NE(got.error().display().find(std::string("VexilError(IO): ") + r.text + ", "), std::string::npos)
        << got.error().display();
  }
  // The whole frame reads back.
  auto whole = read_page(pv::Bytes::from_vector(frame), zstd, {{0, frame.size()}}, 1000, col::DataType::int32(),
                         RowSelection::ranges({RowRange{0, 10}}));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  ASSERT_EQ(whole.value().size(), 1u);
  EXPECT_EQ(whole.value()[0].num_rows(), 10);
}

// Answers every read with one buffer fewer than the ranges asked.
class DroppingIo final : public EncodingsIo {
 public:
  explicit DroppingIo(pv::Bytes image) : image_(std::move(image)) {}
  std::string debug() const override { return "DroppingIo"; }
  PendingIo submit_request(std::span<const io::ByteRange> ranges, uint64_t) const override {
    std::vector<pv::Bytes> out;
    // Written as i + 1 < size, not i < size - 1, because the size is unsigned: with no ranges the
    // subtraction would wrap round, while this form just returns an empty answer. For two ranges
    // it returns the first.
    for (size_t i = 0; i + 1 < ranges.size(); ++i)
      out.push_back(image_.slice(size_t(ranges[i].start), size_t(ranges[i].size())));
    // The answer is complete when it is made, so waiting for it never suspends on real reads.
    return PendingIo(io::IoResult(std::move(out)));
  }

 private:
  pv::Bytes image_;
};

TEST(HostilePages, AnswersWithTooFewBuffersAreCorruptPages) {
  auto io = std::make_shared<DroppingIo>(pv::Bytes::from_vector(std::vector<uint8_t>(64, 1)));
  struct Row {
    std::string name;
    std::shared_ptr<const decoder::PageScheduler> scheduler;
    std::string text;
  } rows[] = {
      {"values", std::make_shared<phys::ValuePageScheduler>(4, 0, 64, phys::CompressionConfig{}),
       "a page returned fewer bytes than its rows need"},
      {"bitmap", std::make_shared<phys::DenseBitmapScheduler>(0, 64), "a bitmap read returned too few buffers"},
      {"bit-packed", std::make_shared<phys::BitpackedScheduler>(3, 8, 0, 64, false),
       "a bit-packed read returned too few buffers"},
  };
  // Two separate ranges of two rows make four rows in all, which is why the decode below asks for
  // rows 0 to 4 of what was scheduled and not for rows of the page.
  const std::vector<RowRange> ranges{{0, 2}, {4, 6}};
  for (const auto& r : rows) {
    auto page = pv::runtime::block_on(r.scheduler->schedule_ranges(ranges, io, 0).wait());
    // A scheduler may notice the missing buffer while loading or not until it decodes. Both paths
    // end in got, so the checks below hold for either.
    vexil_core::Result<data::DataBlock> got =
        page ? page.value()->decode(0, 4) : vexil_core::Result<data::DataBlock>(pv::Err(std::move(page).error()));
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::CorruptFile) << r.name << ": " << got.error().display();
    EXPECT_NE(got.error().display().find(r.text), std::string::npos) << r.name << ": " << got.error().display();
  }
}

TEST(HostilePages, DictionaryKeysPastTheDictionary) {
  // 200 rows with three distinct strings, repetitive enough for the encoder to choose a
  // dictionary. The ASSERT_NE below stops the test if it ever chooses otherwise.
  std::vector<std::optional<std::string>> v;
  for (int i = 0; i < 200; ++i) v.push_back(i % 3 == 0 ? "un" : (i % 3 == 1 ? "deux" : "trois"));
  auto batch = make_batch({{"s", col::StringArray::from(v)}});
  auto e = encode(batch);
  auto page = e.page_table[0]->page_infos[0];
  // The pointer leads into the local page, so the change has to be made before page is put into
  // the new column.
  auto* dict = std::get<0>(page.encoding.value).get_dictionary();
  ASSERT_NE(dict, nullptr);
  // Lowers the declared number of entries while the stored keys stay as they were, so some keys
  // now point past the end.
  dict->num_dictionary_items = 1;
  // A new column is made for the altered page, and the table in bad is replaced as a whole, so the
  // rest of the encoded batch is used as it was written.
  auto c = std::make_shared<ColumnInfo>(*e.page_table[0]);
  c->page_infos[0] = page;
  encoder::EncodedBatch bad = e;
  bad.page_table = {c};
  auto got = read(bad, RowSelection::ranges({RowRange{0, 200}}), 50);
  // Searching backwards from position 0 and expecting 0 is a test for a prefix: the message must
  // begin with this text, and whatever follows it is left open.
  ASSERT_FALSE(got.has_value());
  // The decode's own error is of kind Arrow, wrapped as the batch's failure.
  EXPECT_EQ(
      decode_failure(got.error()).rfind("VexilError(Arrow): dictionary key 2 is past the 1 entries of its page", 0), 0u)
      << got.error().display();
}

// A stored index is the end of its row's bytes, and a null row has the adjustment added on top. So
// 9 with an adjustment of 7 means a null row ending at 2, and the ends here are 2, 2 and 6.
TEST(BinaryIndices, NormalisationOfRequestedRows) {
  // Rows of 2 bytes, null, 4 bytes: stored indices 2, 9, 6 with adjustment 7.
  struct Row {
    // A range that does not start at row 0 also needs the index before it, to know where its first
    // row begins. For rows 1..3 the fetched 2, 9, 6 hold that start (2) and the ends 2 and 6, so
    // the bytes are 2..6 and the offsets, counted from the first byte read, are 0, 0, 4.
    std::vector<RowRange> ranges;
    std::vector<uint64_t> fetched;
    std::vector<RowRange> bytes;
    std::vector<uint64_t> offsets;
    std::vector<bool> validity;
  } rows[] = {
      {{{0, 3}}, {2, 9, 6}, {{0, 6}}, {0, 2, 2, 6}, {true, false, true}},
      {{{1, 3}}, {2, 9, 6}, {{2, 6}}, {0, 0, 4}, {false, true}},
      {{{0, 1}, {2, 3}}, {2, 9, 6}, {{0, 2}, {2, 6}}, {0, 2, 6}, {true, true}},
      {{{1, 2}}, {2, 9}, {}, {0, 0}, {false}},
  };
  // In the third row the 9 belongs to a null that was not asked for. It serves just as the start
  // of the second range, 9 - 7 = 2, and offsets run on across ranges as 0, 2, 6. The last row asks
  // for the null alone: no byte range at all, but still one more offset than there are rows.
  for (const auto& r : rows) {
    auto d = phys::normalize_binary_indices(r.ranges, r.fetched, 7);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d.value().byte_ranges, r.bytes);
    EXPECT_EQ(d.value().offsets, r.offsets);
    EXPECT_EQ(d.value().validity, r.validity);
  }
  // An adjustment of 100 keeps both indices from counting as nulls, so 5 followed by 3 is a row
  // that would end before it starts. The second list has one index for two rows.
  const std::vector<uint64_t> decreasing{5, 3}, short_list{2};
  auto bad = phys::normalize_binary_indices({RowRange{0, 2}}, decreasing, 100);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::CorruptFile);
  EXPECT_FALSE(phys::normalize_binary_indices({RowRange{0, 2}}, short_list, 100).has_value());
}

// A batch task as it settles: its rows, "!" when it fails, and the rows it
// decoded.
struct Settled {
  // Holds the task's row count as text, so "10" is a batch of ten rows and "0!" a failed task that
  // announced none.
  std::string outcome;
  // settle_all sets exactly one of batch and error for a settled task.
  std::optional<col::RecordBatch> batch;
  std::optional<vexil_core::Error> error;
};

std::vector<Settled> settle_all(decoder::BatchTaskStream stream) {
  // The stream is a parameter of the coroutine and not a capture, so it lives in the coroutine's
  // own frame for as long as the loop runs.
  return pv::runtime::block_on([](decoder::BatchTaskStream stream) -> pv::runtime::Task<std::vector<Settled>> {
    std::vector<Settled> out;
    // The loop goes on after a failed task until the stream itself ends, which is how the tests
    // can see whether a batch follows a failure.
    while (auto task = co_await stream.next()) {
      Settled s;
      // Has to be read first, because into_batch is called on the moved task and uses it up.
      s.outcome = std::to_string(task->num_rows);
      auto b = co_await std::move(*task).into_batch();
      if (b) {
        s.batch = std::move(b).value();
      } else {
        s.outcome += "!";
        s.error.emplace(std::move(b).error());
      }
      out.push_back(std::move(s));
    }
    co_return out;
  }(std::move(stream)));
}

// Rows a column does not hold, or ranges out of order, break the contract
// of the column schedulers: the step that reaches them fails with an
// internal error, and the rows scheduled before it are read. Every column
// kind (primitive, struct, list) spans several pages.
TEST(ReadChecks, RowsPastTheColumnFailTheStepThatReachesThem) {
  constexpr int64_t kRows = 30;
  // Row i holds i * 3 and a list of i % 3 items counted from i * 10: row 4 has the list {40}, row
  // 5 has {50, 51}, row 6 an empty one. A row read from the wrong place therefore shows in the
  // values, and empty lists are part of every stretch of three rows.
  std::vector<int32_t> values(kRows), items;
  std::vector<int32_t> offsets{0};
  for (int32_t i = 0; i < int32_t(kRows); ++i) {
    values[size_t(i)] = i * 3;
    for (int32_t k = 0; k < i % 3; ++k) items.push_back(i * 10 + k);
    offsets.push_back(int32_t(items.size()));
  }
  auto a = col::Int32Array::from_values(values);
  // The struct's child is the same array as column a, so the plain and the nested column must
  // agree row by row.
  col::ArrayRef inner = col::StructArray::try_new({col::Field::make("x", a->type())}, {a}, std::nullopt).value();
  col::ArrayRef list =
      col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true), col::Buffer::from_vector(offsets),
                              col::Int32Array::from_values(items), std::nullopt)
          .value();
  auto batch = make_batch({{"a", a}, {"s", inner}, {"l", list}});
  std::vector<col::RecordBatch> slices;
  // Six slices of five rows reach the encoder one after the other.
  for (int64_t at = 0; at < kRows; at += 5) slices.push_back(batch.slice(at, 5));
  encoder::EncodingOptions small;
  // Five 32-bit values take 20 bytes and exceed this limit, so the columns spread over several
  // pages and the ranges below cross page borders. The paged count further down confirms it.
  small.cache_bytes_per_column = 16;
  small.max_page_bytes = 16;

  const char* kPast = "rows asked past the end of a column";
  // The rows in this text are the second range of the case that uses it, so both have to change
  // together.
  const char* kUnordered = "the rows 2..4 asked of a column are empty or out of order";
  using Versions = std::vector<version::VexilFileVersion>;
  const Versions both{version::VexilFileVersion::V2_0, version::VexilFileVersion::V2_1};
  // One line of the table is a whole read: the outcomes list the tasks in order, and rows holds
  // what the successful ones must return between them. scheduled has no value where the trace is
  // not checked.
  struct Case {
    const char* name;
    Versions versions;
    std::vector<RowRange> ranges;
    uint32_t batch_size;
    std::vector<std::string> outcomes;
    // The rows the tasks that succeed hand out, in order.
    std::vector<RowRange> rows;
    const char* error;
    // 2.1: the rows the scheduling gives before it fails, as its trace
    // counts them.
    std::optional<uint64_t> scheduled;
  } cases[] = {
      {"past the end", both, {{0, 35}}, 10, {"10", "10", "10", "0!"}, {{0, 30}}, kPast, 30},
      {"after the end", both, {{40, 45}}, 10, {"0!"}, {}, kPast, 0},
      {"a range before the one ahead",
       {version::VexilFileVersion::V2_0},
       {{10, 25}, {2, 4}},
       10,
       {"10", "0!"},
       {{10, 20}},
       kUnordered,
       std::nullopt},
      // The batch that needs rows past the column fails once; the rows the
      // column holds of it come in the next batch, and the read ends there.
      {"past the end across a batch",
       both,
       {{0, 35}},
       4,
       {"4", "4", "4", "4", "4", "4", "4", "0!", "2"},
       {{0, 30}},
       kPast,
       30},
      {"a later range past the end", both, {{0, 8}, {28, 40}}, 4, {"4", "4", "0!", "2"}, {{0, 8}, {28, 30}}, kPast, 10},
      // The failing batch was the read's last: nothing follows it.
      {"past the end in the last batch", both, {{0, 8}, {28, 31}}, 4, {"4", "4", "0!"}, {{0, 8}}, kPast, 10},
      // The batch after the failure holds no more rows than the read has
      // left.
      {"fewer rows left than the column gives", both, {{23, 33}}, 4, {"4", "0!", "2"}, {{23, 29}}, kPast, 7},
  };
  for (const auto& c : cases)
    for (const auto v : c.versions) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, v == version::VexilFileVersion::V2_0 ? "2.0" : "2.1"));
      auto strategy = expect_ok(encoder::default_encoding_strategy(v));
      auto e = expect_ok(pv::runtime::block_on(encoder::encode_batches(slices, small, strategy)));
      // Every column but the struct's own of a 2.0 file.
      size_t paged = 0;
      // Adds one for a column with more than one page. If the limits above stopped splitting the
      // data, the cases would no longer cross pages, and the assertion after this makes that
      // visible.
      for (const auto& column : e.page_table) paged += column->page_infos.size() > 1;
      ASSERT_EQ(paged, e.page_table.size() - (v == version::VexilFileVersion::V2_0 ? 1 : 0));
      std::vector<uint32_t> indices;
      // For 2.1 each column of the table is used at its own position. For 2.0 the indices are
      // worked out from the schema instead, because the struct has a column of its own there.
      for (uint32_t i = 0; i < e.page_table.size(); ++i) indices.push_back(i);
      decoder::DecodeConfig config;
      config.io = InMemoryEncodingsIo::make(e.data);
      config.batch_size = c.batch_size;
      config.should_validate = true;
      // Must exist before the stream is opened and run, since trace lines are caught as they are
      // written. It ends with this pass of the loop, so the next version starts with an empty
      // capture.
      pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
      auto tasks = settle_all(decoder::open_decode_stream(
          e.page_table, RowSelection::ranges(c.ranges), {},
          v == version::VexilFileVersion::V2_0 ? decoder::default_column_indices(*e.schema) : indices, e.schema,
          std::move(config)));
      // The 2.0 path is left out because the lines counted here are those of the 2.1 scheduling.
      if (v == version::VexilFileVersion::V2_1 && c.scheduled) {
        // Only this read's own lines count: they are written in a step of
        // its stream. The item scheduling of a list batch that failed in the
        // 2.0 read before is never awaited and may still be writing its lines
        // from an I/O thread, outside any step.
        auto own_lines = [&](std::string_view target) {
          std::vector<pv::tracing::CapturedEvent> out;
          for (auto& ev : capture->find(target, pv::tracing::Level::trace))
            if (!ev.spans.empty() && ev.spans.front() == "next_batch_task") out.push_back(std::move(ev));
          return out;
        };
        uint64_t scheduled = 0;
        for (const auto& ev : own_lines("vexil_encoding::decoder")) {
          // Lines of the same target with other wording do not yield both numbers and are skipped.
          // The variables are unsigned long long because that is what %llu writes to.
          unsigned long long rows = 0, decoders = 0;
          if (std::sscanf(ev.message.c_str(), "Scheduled scan line of %llu rows and %llu decoders", &rows, &decoders) ==
              2)
            scheduled += rows;
        }
        // Rows are scheduled up to the failure and no further: ranges 0..8 and 28..40 give 8 + 2 =
        // 10, as just rows 28 and 29 of the second range exist.
        EXPECT_EQ(scheduled, *c.scheduled);
        // The scheduling starts with the first range, on the first page.
        const auto steps = own_lines("vexil_encoding::encodings::logical::primitive");
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps[0].message,
                  fmt::format("Current range is {}..{} and current page has {} rows", c.ranges[0].start,
                              c.ranges[0].end, e.page_table[0]->page_infos[0].num_rows));
      }
      std::vector<std::string> outcomes;
      std::vector<col::RecordBatch> got;
      for (auto& t : tasks) {
        outcomes.push_back(t.outcome);
        if (t.batch) got.push_back(*t.batch);
        if (t.error) {
          EXPECT_EQ(t.error->kind(), ErrorKind::Internal) << t.error->display();
          EXPECT_NE(t.error->display().find(c.error), std::string::npos) << t.error->display();
        }
      }
      EXPECT_EQ(outcomes, c.outcomes);
      // A case without successful batches has nothing to join or compare, so the comparison is
      // skipped.
      if (!c.rows.empty()) expect_same_rows(concat(e.schema, got), expected_rows(batch, RowSelection::ranges(c.rows)));
    }
}

TEST(ReadChecks, MoreRowsThanOneLegacyReadHoldsAreRefusedUpFront) {
  auto batch = make_batch({{"a", col::Int32Array::from_values({1, 2, 3})}});
  auto e = encode(batch);
  auto mem = InMemoryEncodingsIo::make(e.data);
  // 2^32 rows, one more than a 32-bit count can hold, asked of a file with three. The row count of
  // the request is checked first, so the error is about its size and not about rows past the
  // column's end.
  auto got = read(e, RowSelection::ranges({RowRange{0, 4294967296ull}}), 1024, mem);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  // The rows would need a second page of the root struct.
  EXPECT_NE(got.error().display().find("we received a column with 2 pages and right now we only support struct "
                                       "columns with 1 page"),
            std::string::npos)
      << got.error().display();
  // Nothing was read: the refusal comes before any request goes out.
  EXPECT_EQ(mem->num_requests(), 0u);

  // Rows 2..5 start inside the column and end past it. This is a broken contract and so an
  // internal error, while the size above and the batch size of 0 below are mistakes in the request
  // and are reported as invalid input.
  auto past = read(e, RowSelection::ranges({RowRange{2, 5}}), 1024);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), ErrorKind::Internal);
  auto zero = read(e, RowSelection::ranges({RowRange{0, 3}}), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidInput);
  // A read of no rows loses nothing whatever its batch size: no batch.
  for (const auto& none : {RowSelection::ranges({}), RowSelection::indices({})}) {
    auto empty = read(e, none, 0);
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_TRUE(empty.value().empty());
  }
}

TEST(ReadChecks, SchemaWithMoreFieldsThanColumns) {
  auto batch = make_batch({{"a", col::Int32Array::from_values({1, 2, 3})}});
  auto e = encode(batch);
  decoder::DecodeConfig config;
  config.io = InMemoryEncodingsIo::make(e.data);
  // Field b has an index in the call below but no column behind it. The read must stop there
  // instead of building a batch with a column missing.
  auto schema =
      col::Schema::make({col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::int32())});
  auto got = pv::runtime::block_on(decoder::collect_batches(
      decoder::open_decode_stream(e.page_table, RowSelection::ranges({RowRange{0, 3}}), {}, {0, 1}, schema, config)));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().display().find("there were more fields in the schema than provided column indices / infos"),
            std::string::npos);
}

TEST(SchedulerTree, StructAndColumnEncodingChecks) {
  auto field = col::Field::make("s", col::DataType::struct_({col::Field::make("a", col::DataType::int32())}));
  // The pages have five rows and no buffers. That is enough, because the builder must refuse them
  // from their descriptions alone.
  auto page = [](pb::ArrayEncoding e) { return PageInfo{5, 0, PageEncoding::legacy(std::move(e)), {}}; };
  auto column = [&](std::vector<PageInfo> pages, bool with_encoding) {
    auto c = std::make_shared<ColumnInfo>();
    // The number is there to be found in the message: "the column at index 3" has to come from the
    // column itself, since the cursor below uses position 0.
    c->index = 3;
    c->page_infos = std::move(pages);
    if (with_encoding) c->encoding = format::values_column_encoding();
    return decoder::ColumnInfoRef(c);
  };
  struct Row {
    std::string name;
    decoder::ColumnInfoRef column;
    std::string message;
  } rows[] = {
      {"two pages", column({page(format::struct_encoding()), page(format::struct_encoding())}, true),
       "Due to schema we expected a struct column but we received a column with 2 pages and right now we only support "
       "struct columns with 1 page"},
      {"not a struct page", column({page(format::flat_encoding(32, 0))}, true),
       "Expected a struct encoding because we have a struct field in the schema but got the encoding "
       "Legacy(ArrayEncoding { array_encoding: Some(Flat(Flat { bits_per_value: 32"},
      {"no column encoding", column({page(format::struct_encoding())}, false),
       "the column at index 3 was missing a ColumnEncoding"},
  };
  for (const auto& r : rows) {
    // The cursor holds the struct's own column and none for its child a, so the struct's column
    // must be refused before the child is looked for.
    decoder::ColumnCursor cursor({r.column}, {0});
    auto s = decoder::build_legacy_scheduler({}, *field, cursor, {});
    ASSERT_FALSE(s.has_value()) << r.name;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << r.name;
    EXPECT_NE(s.error().display().find(r.message), std::string::npos) << s.error().display();
  }
  // The dictionary's values are of the struct type from above. The column is a valid struct
  // column, so the refusal is about the field's type, as the different kind shows.
  auto dict = col::Field::make("d", col::DataType::dictionary(col::DataType::int32(), field->type()));
  decoder::ColumnCursor cursor({column({page(format::struct_encoding())}, true)}, {0});
  auto s = decoder::build_legacy_scheduler({}, *dict, cursor, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), ErrorKind::NotSupported);
  EXPECT_NE(s.error().display().find("No way to decode into a dictionary field of type Struct"), std::string::npos);
}

// Builds `field`'s 2.0 scheduler over `cursor`: it succeeds when `message`
// is empty, and otherwise fails as InvalidInput with a text holding it.
void expect_built_or_refused(const col::Field& field, decoder::ColumnCursor& cursor, const std::string& name,
                             const std::string& message) {
  // Takes the cursor by reference because building moves it along the columns it uses. A cursor
  // serves one call, and the callers make a new one for each row.
  auto s = decoder::build_legacy_scheduler({}, field, cursor, {});
  if (message.empty()) {
    EXPECT_TRUE(s.has_value()) << name << ": " << s.error().display();
    // The ASSERT below returns from this helper and not from the calling test, so the remaining
    // rows of a table are still checked when one fails.
    return;
  }
  ASSERT_FALSE(s.has_value()) << name;
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << name;
  EXPECT_NE(s.error().display().find(message), std::string::npos) << s.error().display();
}

// The descriptions of a blob column are read as a plain column: its inner
// encoding must be there and be the values encoding.
TEST(SchedulerTree, BlobDescriptionsNeedAValuesEncoding) {
  auto field = col::Field::make("b", col::DataType::large_binary());
  auto blob_column = [](std::optional<pb::ColumnEncoding> inner) {
    auto c = std::make_shared<ColumnInfo>();
    c->index = 3;
    // Five descriptions of 128 bits are 5 * 16 = 80 bytes, so page and buffer agree and the
    // encodings are the one thing that varies.
    c->page_infos = {PageInfo{5, 0, PageEncoding::legacy(format::flat_encoding(128, 0)), {{0, 80}}}};
    pb::ColumnEncoding blob;
    auto& b = blob.set_blob();
    // When not set, the blob encoding is present but has nothing inside. The expected message is
    // then the one for a column without an encoding.
    if (inner) b.inner = std::move(*inner);
    c->encoding = std::move(blob);
    return decoder::ColumnInfoRef(c);
  };
  // A blob within a blob: the inner encoding is there but is of the wrong kind, so the error
  // quotes it in full.
  pb::ColumnEncoding nested;
  nested.set_blob().inner = format::values_column_encoding();
  struct Row {
    std::string name;
    std::optional<pb::ColumnEncoding> inner;
    std::string message;  // empty: the column is scheduled
  } rows[] = {
      {"values", format::values_column_encoding(), ""},
      {"no inner encoding", std::nullopt, "the column at index 3 was missing a ColumnEncoding"},
      {"a blob inside", nested,
       "the column at index 3 mapping to the input field description has column encoding ColumnEncoding { "
       "column_encoding: Some(Blob(Blob { inner: Some(ColumnEncoding { column_encoding: Some(Values(EmptyValues)) }) "
       "})) } and no decoder is registered to handle it"},
  };
  for (const auto& r : rows) {
    decoder::ColumnCursor cursor({blob_column(r.inner)}, {0});
    expect_built_or_refused(*field, cursor, r.name, r.message);
  }
}

// A string column stored as lists of bytes reads two plain columns, its
// offsets and its bytes: each needs the values encoding.
TEST(SchedulerTree, StringsStoredAsListsNeedValuesEncodings) {
  auto field = col::Field::make("s", col::DataType::utf8());
  // Two rows of 64-bit offsets fill the 16 bytes at the start of the file. The two single-byte
  // items they refer to are in bytes_page, directly behind at 16.
  auto list_page = [] {
    pb::ArrayEncoding e;
    auto& l = e.set_list();
    l.offsets = format::flat_encoding(64, 0);
    l.null_offset_adjustment = 3;
    l.num_items = 2;
    return PageInfo{2, 0, PageEncoding::legacy(std::move(e)), {{0, 16}}};
  };
  auto column = [](uint32_t index, PageInfo page, std::optional<pb::ColumnEncoding> encoding) {
    auto c = std::make_shared<ColumnInfo>();
    c->index = index;
    c->page_infos = {std::move(page)};
    c->encoding = std::move(encoding);
    return decoder::ColumnInfoRef(c);
  };
  const PageInfo bytes_page{2, 0, PageEncoding::legacy(format::flat_encoding(8, 0)), {{16, 2}}};
  pb::ColumnEncoding blob;
  blob.set_blob().inner = format::values_column_encoding();
  const auto values = format::values_column_encoding();
  struct Row {
    std::string name;
    std::optional<pb::ColumnEncoding> offsets, bytes;
    std::string message;  // empty: the column is scheduled
  } rows[] = {
      {"both values", values, values, ""},
      {"offsets without an encoding", std::nullopt, values, "the column at index 3 was missing a ColumnEncoding"},
      {"bytes without an encoding", values, std::nullopt, "the column at index 4 was missing a ColumnEncoding"},
      {"bytes of a blob encoding", values, blob,
       "the column at index 4 mapping to the input field item has column encoding ColumnEncoding { "
       "column_encoding: Some(Blob(Blob { inner: Some(ColumnEncoding { column_encoding: Some(Values(EmptyValues)) }) "
       "})) } and no decoder is registered to handle it"},
  };
  for (const auto& r : rows) {
    // One index is given although two columns are used: the string is a single field, and the
    // column of its bytes is reached by moving on from that of its offsets. The errors call the
    // second column "item", the name of the list's inner field.
    decoder::ColumnCursor cursor({column(3, list_page(), r.offsets), column(4, bytes_page, r.bytes)}, {0});
    expect_built_or_refused(*field, cursor, r.name, r.message);
  }
}

// A 2.0 read that meets a page of the 2.1 layout, or a list column whose page
// is not a list page, cannot be scheduled: an internal error, whichever
// scheduler meets it (the primitive scheduler at a later page, the tree's
// builder at a string's or a struct's first page, the list scheduler at its
// offsets pages).
TEST(SchedulerTree, PagesOfAnotherLayoutAreInternalErrors) {
  pb::PageLayout layout;
  layout.set_all_null_layout();
  // Valid on its own: five 32-bit values in 20 bytes. Placed in front of a structural page it
  // makes sure that the later page is the one refused.
  const PageInfo flat{5, 0, PageEncoding::legacy(format::flat_encoding(32, 0)), {{0, 20}}};
  const PageInfo structural{5, 0, PageEncoding::structural(layout), {}};
  pb::ArrayEncoding list_encoding;
  auto& l = list_encoding.set_list();
  l.offsets = format::flat_encoding(64, 0);
  l.num_items = 5;
  // Five rows of 64-bit offsets in 40 bytes, a valid first page for the list whose second page is
  // not.
  const PageInfo list_page{5, 0, PageEncoding::legacy(list_encoding), {{0, 40}}};
  auto column = [](std::vector<PageInfo> pages, pb::ColumnEncoding encoding) {
    auto c = std::make_shared<ColumnInfo>();
    c->page_infos = std::move(pages);
    c->encoding = std::move(encoding);
    return decoder::ColumnInfoRef(c);
  };
  const auto values = format::values_column_encoding();
  pb::ColumnEncoding blob;
  blob.set_blob().inner = values;
  const auto list_of_ints = col::DataType::list(col::Field::make("item", col::DataType::int32()));
  // A valid child column for the struct and list rows, so an error in them can come just from the
  // parent's own pages.
  const auto ints = column({flat}, values);
  struct Row {
    std::string name;
    col::FieldRef field;
    std::vector<decoder::ColumnInfoRef> columns;
    std::string message;
  } rows[] = {
      {"values",
       col::Field::make("a", col::DataType::int32()),
       {column({flat, structural}, values)},
       "Expected a legacy encoding"},
      {"blob descriptions",
       col::Field::make("b", col::DataType::large_binary()),
       {column({flat, structural}, blob)},
       "Expected a legacy encoding"},
      {"a string's first page",
       col::Field::make("s", col::DataType::utf8()),
       {column({structural}, values)},
       "Expected a legacy encoding"},
      {"a struct's first page",
       col::Field::make("t", col::DataType::struct_({col::Field::make("a", col::DataType::int32())})),
       {column({structural}, values), ints},
       "Expected a legacy encoding"},
      {"a list's later offsets page",
       col::Field::make("l", list_of_ints),
       {column({list_page, structural}, values), ints},
       "Expected a legacy encoding"},
      {"a list's page that is not a list",
       col::Field::make("l", list_of_ints),
       {column({flat}, values), ints},
       "Expected a list column"},
  };
  for (const auto& r : rows) {
    // Both indices are passed for all the rows, also for those with a single column, whose fields
    // do not get as far as the second.
    decoder::ColumnCursor cursor(r.columns, {0, 1});
    auto s = decoder::build_legacy_scheduler({}, *r.field, cursor, {});
    ASSERT_FALSE(s.has_value()) << r.name;
    EXPECT_EQ(s.error().kind(), ErrorKind::Internal) << r.name << ": " << s.error().display();
    // Compares the bare message as a whole, which is stricter than searching the displayed text as
    // the tests above do.
    EXPECT_EQ(s.error().message(), r.message) << r.name << ": " << s.error().display();
  }
}

// Plain LSB-first bit streams, as older writers stored them.
TEST(BitpackedPages, HandBuiltPagesDecode) {
  const std::vector<uint64_t> values{5, 1, 7, 2, 0, 6, 3, 4, 7, 1};
  // Ten values of 3 bits are 30 bits, which leaves two unused bits at the end of the fourth byte.
  // The decoder has to stop by row count, not by the length of the buffer.
  std::vector<uint8_t> bytes(4, 0);
  // Bit b of value i goes to position i * 3 + b, lowest bit first. 5 sets bits 0 and 2, 1 sets bit
  // 3, and 7 sets bits 6, 7 and 8, the last of which falls into byte 1. So the first byte is 1 + 4
  // + 8 + 64 + 128 = 205, and values cross byte borders.
  for (size_t i = 0; i < values.size(); ++i)
    for (int b = 0; b < 3; ++b)
      if ((values[i] >> b) & 1) bytes[(i * 3 + size_t(b)) / 8] |= uint8_t(1u << ((i * 3 + size_t(b)) % 8));
  auto image = pv::Bytes::from_vector(bytes);
  for (bool is_signed : {false, true}) {
    pb::ArrayEncoding e;
    auto& bp = e.set_bitpacked();
    bp.compressed_bits_per_value = 3;
    bp.uncompressed_bits_per_value = 8;
    bp.buffer = pb::Buffer{0, pb::Buffer_BufferType::page};
    bp.signed_ = is_signed;
    auto type = is_signed ? col::DataType::int8() : col::DataType::uint8();
    // The index selection asks for row 5 twice, which must give two rows and not one.
    for (const auto& sel : {RowSelection::ranges({RowRange{0, 10}}), RowSelection::indices({1, 5, 5, 9})}) {
      auto got = read_page(image, e, {{0, 4}}, 10, type, sel);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      const auto& col = *got.value()[0].column(0);
      std::vector<uint32_t> idx;
      // Turns either form of selection into the list of row numbers the result should hold, so
      // that one loop checks both. The pointer just tells the forms apart.
      if (auto* r = std::get_if<0>(&sel.rows))
        for (uint64_t i = 0; i < 10; ++i) idx.push_back(uint32_t(i));
      else
        for (auto i : std::get<1>(sel.rows)) idx.push_back(uint32_t(i));
      ASSERT_EQ(col.len(), int64_t(idx.size()));
      for (size_t k = 0; k < idx.size(); ++k) {
        int64_t want = int64_t(values[idx[k]]);
        // When signed, the top one of the 3 packed bits is the sign and must be carried into the
        // 8-bit value: a stored 5 reads as 5 - 8 = -3 and 7 as -1, while 0 to 3 stay as they are.
        if (is_signed && want >= 4) want -= 8;
        // The casts have to match the type chosen above, because value is read through the
        // concrete array class.
        int64_t got_v = is_signed ? int64_t(static_cast<const col::Int8Array&>(col).value(int64_t(k)))
                                  : int64_t(static_cast<const col::UInt8Array&>(col).value(int64_t(k)));
        EXPECT_EQ(got_v, want) << "row " << idx[k] << (is_signed ? " signed" : "");
      }
    }
  }
}

// Pages that decode into values their field cannot hold fail the batch,
// whether the field is a column of the batch or a child of a struct column:
// bytes that are not UTF-8, or nulls the schema allows none of.
TEST(HostileValues, ChildrenThatCannotFormTheirStructAreDamage) {
  // The middle label is what gets damaged later. It has to occur in the stored bytes as plain text
  // for the search to find it.
  auto labels = [] { return col::StringArray::from_values({"alpha", "label-1", "gamma"}); };
  auto meta =
      col::StructArray::try_new({col::Field::make("label", col::DataType::utf8(), true)}, {labels()}, std::nullopt)
          .value();
  struct Row {
    std::string name;
    col::RecordBatch batch;
    bool strict;  // read with every field declared non-nullable
    // A word from the refusal that tells the cases apart: one is about the text's bytes, the other
    // about nulls.
    std::string found;
  } rows[] = {
      {"bytes of a column that are not UTF-8",
       make_batch({{"id", col::Int32Array::from_values({1, 2, 3})}, {"label", labels()}}), false, "UTF8"},
      {"bytes of a struct child that are not UTF-8",
       make_batch({{"id", col::Int32Array::from_values({1, 2, 3})}, {"meta", meta}}), false, "UTF8"},
      {"nulls in a column declared without them", make_batch({{"id", col::Int32Array::from({1, std::nullopt, 3})}}),
       true, "nulls"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = encode(row.batch);
    // Reads the untouched data first and compares it in full, so the failure afterwards can be put
    // down to the one change made in between.
    auto good = read(e, RowSelection::ranges({RowRange{0, 3}}), 10);
    ASSERT_TRUE(good.has_value()) << good.error().display();
    expect_same_rows(concat(row.batch.schema(), good.value()), row.batch);
    if (row.strict) {
      col::Fields strict;
      // The stored data stays the same and just the schema's promise changes. The null in the
      // middle row then contradicts it, which becomes known when the batch is put together.
      for (const auto& f : e.schema->fields()) strict.push_back(col::Field::make(f->name(), f->type(), false));
      e.schema = col::Schema::make(std::move(strict));
    } else {
      // The bytes are copied into a string to be changed and then wrapped anew, replacing the data
      // of e.
      std::string image(reinterpret_cast<const char*>(e.data.data()), e.data.size());
      const size_t at = image.find("label-1");
      ASSERT_NE(at, std::string::npos);
      // 0xff occurs nowhere in valid UTF-8. One byte replaces another, so lengths and offsets
      // still hold and the text's content is the sole damage.
      image[at] = char(0xff);
      e.data = pv::Bytes::copy_from(std::string_view(image));
    }
    auto bad = read(e, RowSelection::ranges({RowRange{0, 3}}), 10);
    ASSERT_FALSE(bad.has_value());
    // The columnar library's refusal, as the batch's decode failure.
    const std::string failure = decode_failure(bad.error());
    // The failure must begin with the Arrow kind: it is the columnar library that rejects the
    // values, after pages that decoded without an error.
    EXPECT_EQ(failure.rfind("VexilError(Arrow): ", 0), 0u) << bad.error().display();
    EXPECT_NE(failure.find(row.found), std::string::npos) << bad.error().display();
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
