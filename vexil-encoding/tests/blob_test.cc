// Blob columns: descriptions and out-of-line bytes on write, ranged reads
// of the bytes on read, and descriptions that point outside the file.
#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"
#include "vexil_encoding/encodings/logical/blob.h"

namespace vexil_encoding::testing {
namespace {

using decoder::RowRange;
using decoder::RowSelection;
using encodings::logical::BlobFieldEncoder;

// Keeps what it is given.
class RecordingEncoder final : public encoder::FieldEncoder {
 public:
  // Arrays in the order they arrived. Tests read them through a raw pointer once the encoder has
  // been moved into a BlobFieldEncoder.
  std::vector<col::ArrayRef> arrays;
  // Returns no tasks, so nothing is encoded here and the test can look at the description array
  // exactly as the blob encoder handed it over.
  vexil_core::Result<std::vector<encoder::EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers&,
                                                                    encoder::RepDefBuilder*, uint64_t,
                                                                    uint64_t) override {
    arrays.push_back(std::move(array));
    return std::vector<encoder::EncodeTask>{};
  }
  vexil_core::Result<std::vector<encoder::EncodeTask>> flush(encoder::OutOfLineBuffers&) override {
    return std::vector<encoder::EncodeTask>{};
  }
  pv::runtime::Task<vexil_core::Result<std::vector<encoder::EncodedColumn>>> finish(
      encoder::OutOfLineBuffers&) override {
    std::vector<encoder::EncodedColumn> out;
    // One column with the plain values encoding, which gives the blob encoder something
    // recognisable to wrap in its own finish.
    out.push_back(encoder::EncodedColumn{{}, format::values_column_encoding(), {}});
    co_return out;
  }
  uint32_t num_columns() const override { return 1; }
};

col::RecordBatch blob_batch(col::ArrayRef values) {
  // The metadata entry is what selects the blob encoding; the data type alone is ordinary
  // large_binary. The field is nullable so that batches may hold null rows.
  auto field = col::Field::make("blob", col::DataType::large_binary(), true, {{"vexil-encoding:blob", "true"}});
  return col::RecordBatch::try_new(col::Schema::make({field}), {std::move(values)}).value();
}

TEST(BlobEncoder, DescriptionsAndOutOfLineBuffers) {
  auto inner = std::make_unique<RecordingEncoder>();
  // Taken before the move. Moving the unique_ptr hands over ownership without relocating the
  // object, so this stays valid as long as encoder lives.
  auto* recorded = inner.get();
  BlobFieldEncoder encoder(std::move(inner));
  // Buffers are placed from position 1000 in steps of 64, as the expected positions below show.
  encoder::OutOfLineBuffers external(1000, 64);
  auto values = col::LargeBinaryArray::from({"abc", std::nullopt, "", "de"});
  ASSERT_TRUE(encoder.maybe_encode(values, external, nullptr, 0, 4).has_value());
  ASSERT_EQ(recorded->arrays.size(), 1u);
  const auto* s = col::as_struct(*recorded->arrays[0]);
  ASSERT_NE(s, nullptr);
  // The struct itself has no nulls. A null row is told by its description instead: (1, 0) for null
  // against (0, 0) for an empty value.
  EXPECT_EQ(s->null_count(), 0);
  auto positions = dynamic_cast<const col::UInt64Array&>(*s->column(0)).values();
  auto sizes = dynamic_cast<const col::UInt64Array&>(*s->column(1)).values();
  // "abc" sits at 1000 and takes 3 bytes, padded up to 1064, where "de" starts. The null and the
  // empty value take no space, so they do not move the position on.
  EXPECT_EQ(std::vector<uint64_t>(positions.begin(), positions.end()), (std::vector<uint64_t>{1000, 1, 0, 1064}));
  EXPECT_EQ(std::vector<uint64_t>(sizes.begin(), sizes.end()), (std::vector<uint64_t>{3, 0, 0, 2}));
  // "de" ends at 1066 and is padded as well: 1064 + 64 = 1128.
  EXPECT_EQ(external.position(), 1128u);
  auto buffers = external.take_buffers();
  // Two buffers for four rows, since the null and the empty value add none.
  ASSERT_EQ(buffers.size(), 2u);
  // The bytes are slices of the array's own buffer.
  EXPECT_EQ(buffers[0].data(), values->value_data().data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[1].data()), buffers[1].size()), "de");

  auto columns = expect_ok(pv::runtime::block_on(encoder.finish(external)));
  ASSERT_EQ(columns.size(), 1u);
  // Protobuf bytes, read from the outside in: field 3 with 4 bytes holds field 1 with 2 bytes,
  // which holds an empty field 1. That is the blob encoding wrapped around the inner encoder's
  // values encoding.
  EXPECT_EQ(columns[0].encoding.encode(), (std::vector<uint8_t>{0x1A, 0x04, 0x0A, 0x02, 0x0A, 0x00}));

  // BinaryArray also holds bytes but is a different type from LargeBinaryArray, and it is refused
  // rather than converted.
  auto refused = encoder.maybe_encode(col::BinaryArray::from({"x"}), external, nullptr, 4, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().display().find("Expected large_binary and received Binary"), std::string::npos);
}

// The blob key makes a blob column of any primitive field; what is not
// LargeBinary is refused when its data arrives, not when the encoder is made.
TEST(BlobEncoder, TheKeyOnAnotherTypeIsRefusedWithItsData) {
  auto strategy = encoder::default_encoding_strategy(version::VexilFileVersion::V2_0).value();
  auto arrow = col::Field::make("blob", col::DataType::int32(), true, {{"vexil-encoding:blob", "true"}});
  auto field = vexil_core::datatypes::field::field_from_arrow_field(*arrow).value();
  encoder::ColumnIndexSequence indices;
  // Creation has to succeed and give a blob encoder even though the field is int32.
  auto made = strategy->create_field_encoder(*strategy, field, indices, {});
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_NE(dynamic_cast<BlobFieldEncoder*>(made.value().get()), nullptr);
  auto batch = col::RecordBatch::try_new(col::Schema::make({arrow}), {col::Int32Array::from_values({1, 2})}).value();
  // The same field goes through the whole write path here, so the error from the encoder must come
  // out of encode_batches unchanged in kind and text.
  auto written = pv::runtime::block_on(encoder::encode_batches({batch}, {}, strategy));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(written.error().display().find("Expected large_binary and received Int32"), std::string::npos)
      << written.error().display();
}

TEST(BlobRoundTrip, NullsEmptiesAndLargeValues) {
  std::vector<std::optional<std::string>> v;
  for (int i = 0; i < 60; ++i) {
    // The null test comes first, so row 30, which satisfies both conditions, is null and not
    // empty.
    if (i % 7 == 2) {
      v.push_back(std::nullopt);
    } else if (i % 5 == 0) {
      v.push_back(std::string());
    } else {
      // Lengths run from 1 to 300, so this branch cannot produce an empty value. Row 1, for
      // example, gets 14 bytes.
      v.push_back(std::string(size_t(i * 13 % 300 + 1), char('a' + i % 26)));
    }
  }
  v[41] = std::string((1 << 20) + 17, 'z');  // over 1 MiB
  auto batch = blob_batch(col::LargeBinaryArray::from(v));
  auto e = encode(batch);
  EXPECT_EQ(e.page_table[0]->encoding->column_encoding.index(), ::pb::vexil::encodings::ColumnEncoding::kBlob);
  // The whole column, then two separate ranges that hold no null rows, then single rows: null row
  // 2 asked for twice, the large row 41 and the last row.
  std::vector<RowSelection> selections = {RowSelection::ranges({RowRange{0, 60}}),
                                          RowSelection::ranges({RowRange{3, 9}, RowRange{40, 44}}),
                                          RowSelection::indices({2, 2, 41, 59})};
  for (const auto& sel : selections) {
    // A batch size of 4 splits the selections over several batches, while 100 is more than the 60
    // rows there are.
    for (uint32_t batch_size : {4u, 100u}) {
      auto got = expect_ok(read(e, sel, batch_size));
      expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
    }
  }
  // A batch without null rows has no validity.
  auto got = expect_ok(read(e, RowSelection::ranges({RowRange{3, 5}}), 10));
  // Rows 3 and 4 both hold values. The field is nullable, yet the array carries no null buffer.
  EXPECT_FALSE(got[0].column(0)->nulls().has_value());
}

TEST(BlobReads, EachPageReadsItsRowsInOneRequestAtItsRowPriority) {
  std::vector<col::RecordBatch> pieces;
  for (int p = 0; p < 2; ++p) {
    std::vector<std::optional<std::string>> v;
    // No value is null or empty, and the letter differs by piece.
    for (int i = 0; i < (p == 0 ? 100 : 50); ++i) v.push_back(std::string(3, char('a' + p)));
    pieces.push_back(blob_batch(col::LargeBinaryArray::from(v)));
  }
  encoder::EncodingOptions o;
  // A description takes 16 bytes, so the pieces bring 1600 and 800 bytes, both well over this
  // limit.
  o.cache_bytes_per_column = 100;  // one description page per piece
  auto e = expect_ok(pv::runtime::block_on(encoder::encode_batches(pieces, o)));
  ASSERT_EQ(e.page_table[0]->page_infos.size(), 2u);
  auto mem = InMemoryEncodingsIo::make(e.data);
  auto got = expect_ok(read(e, RowSelection::ranges({RowRange{0, 150}}), 150, mem));
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::pair<size_t, uint64_t>> blob_requests;  // (ranges, priority)
  // Blob requests carry one range per row, here 100 or 50, so asking for more than one range
  // leaves out the reads of the description pages.
  for (const auto& r : mem->requests())
    if (r.ranges.size() > 1) blob_requests.emplace_back(r.ranges.size(), r.priority);
  // The priority is the page's first row: 0 for the first page, and 100 for the second because 100
  // rows come before it.
  EXPECT_EQ(blob_requests, (std::vector<std::pair<size_t, uint64_t>>{{100, 0}, {50, 100}}));
}

// Null and empty rows are asked for like any other, as the zero-length
// ranges their descriptions name, in the one request of their rows.
TEST(BlobReads, NullAndEmptyRowsAreZeroLengthRangesOfTheRequest) {
  // The second case has no blob bytes at all, and its request is still expected.
  const std::vector<std::optional<std::string>> cases[] = {
      {"abc", std::nullopt, "", "de"},
      {std::nullopt, "", std::nullopt, ""},
  };
  for (const auto& values : cases) {
    auto batch = blob_batch(col::LargeBinaryArray::from(values));
    auto e = encode(batch);
    auto mem = InMemoryEncodingsIo::make(e.data);
    auto got = expect_ok(read(e, RowSelection::ranges({RowRange{0, 4}}), 4, mem));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, RowSelection::ranges({RowRange{0, 4}})));
    std::vector<std::vector<io::ByteRange>> blob_requests;
    // A request with four ranges is the one for the four rows.
    for (const auto& r : mem->requests())
      if (r.ranges.size() == 4) blob_requests.push_back(r.ranges);
    ASSERT_EQ(blob_requests.size(), 1u);
    const auto& ranges = blob_requests[0];
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (!values[i]) {
        // The description (1, 0) of a null row turns into the range 1 to 1, which differs from the
        // 0 to 0 of an empty value.
        EXPECT_EQ(ranges[i].start, 1u);
        EXPECT_EQ(ranges[i].end, 1u);
      } else if (values[i]->empty()) {
        EXPECT_EQ(ranges[i].start, 0u);
        EXPECT_EQ(ranges[i].end, 0u);
      } else {
        // Only the length is compared, as the start depends on where the writer placed the bytes.
        EXPECT_EQ(ranges[i].end - ranges[i].start, values[i]->size());
      }
    }
  }
}

// A descriptions decoder of `rows` rows, each (position 8 * row, size 8).
class FakeDescriptions final : public decoder::LogicalPageDecoder {
 public:
  explicit FakeDescriptions(uint64_t rows) : rows_(rows) {}
  std::string debug() const override { return "FakeDescriptions"; }
  vexil_core::Status accept_child(decoder::DecoderReady) override { return {}; }
  // Completes at once and agrees with rows_loaded, which reports all rows from the start, so any
  // waiting in a test comes from the blob reads.
  pv::runtime::Task<vexil_core::Status> wait_for_loaded(uint64_t) override { co_return vexil_core::Status(); }
  uint64_t rows_loaded() const override { return rows_; }
  uint64_t rows_unloaded() const override { return 0; }
  uint64_t num_rows() const override { return rows_; }
  uint64_t rows_drained() const override { return drained_; }
  vexil_core::Result<decoder::DrainedTask> drain(uint64_t n) override {
    drained_ += n;
    // The last member tells whether rows remain after this drain. Draining 100 of 100 gives false.
    return decoder::DrainedTask{std::make_unique<Task>(n), n, drained_ < rows_};
  }
  const col::DataType& data_type() const override { return encodings::logical::blob_description_field()->type(); }

 private:
  struct Task final : decoder::DecodeArrayTask {
    explicit Task(uint64_t n) : n(n) {}
    vexil_core::Result<col::ArrayRef> decode() override {
      std::vector<uint64_t> p, z;
      for (uint64_t i = 0; i < n; ++i) {
        // Counted from the first row of the task. For a task of 100 rows the last range is 792 to
        // 800.
        p.push_back(8 * i);
        z.push_back(8);
      }
      return col::ArrayRef(
          col::StructArray::try_new(encodings::logical::blob_description_field()->type().fields(),
                                    {col::UInt64Array::from_values(p), col::UInt64Array::from_values(z)}, std::nullopt)
              .value());
    }
    uint64_t n;
  };
  uint64_t rows_, drained_ = 0;
};

// One scheduling step that yields two descriptions decoders.
class TwoPages final : public decoder::FieldScheduler {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("TwoPages"); }
  // Ranges and filter are ignored; the job yields the same 150 rows whatever is asked for.
  vexil_core::Result<std::unique_ptr<decoder::SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>&, const decoder::PushdownFilter&) const override {
    struct Job final : decoder::SchedulingJob {
      void debug_fmt(pv::DebugWriter& w) const override { w.write("Job"); }
      vexil_core::Result<uint64_t> schedule_next(decoder::SchedulingContext& context, const decoder::PriorityRange&,
                                                 std::vector<decoder::ScanItem>& decoders) override {
        decoders.push_back(context.place_decoder(std::make_unique<FakeDescriptions>(100)));
        decoders.push_back(context.place_decoder(std::make_unique<FakeDescriptions>(50)));
        // Must equal the rows of the decoders placed above, 100 + 50.
        return 150;
      }
      uint64_t num_rows() const override { return 150; }
    };
    return std::unique_ptr<decoder::SchedulingJob>(std::make_unique<Job>());
  }
  uint64_t num_rows() const override { return 150; }
};

TEST(BlobReads, DecodersOfOneStepTakeConsecutivePriorities) {
  auto scheduler = std::make_shared<encodings::logical::BlobFieldScheduler>(std::make_shared<TwoPages>());
  auto job = expect_ok(scheduler->schedule_ranges({RowRange{0, 150}}, {}));
  // 800 bytes, exactly enough for the 100 ranges of 8 bytes that the larger decoder describes.
  auto mem = InMemoryEncodingsIo::make(pv::Bytes::from_vector(std::vector<uint8_t>(8 * 100, 7)));
  decoder::SchedulingContext context(mem, {});
  auto line = expect_ok(job->schedule_next(context, decoder::SimplePriorityRange(1000)));
  ASSERT_EQ(line.decoders.size(), 2u);
  EXPECT_EQ(line.rows_scheduled, 150u);
  for (auto& d : line.decoders) {
    // The inner decoders hand out description structs, while the decoders wrapped around them
    // present the column's own type.
    EXPECT_EQ(d.decoder->data_type(), col::DataType::large_binary());
    ASSERT_TRUE(pv::runtime::block_on(d.decoder->wait_for_loaded(UINT64_MAX - 1)).has_value());
  }
  auto requests = mem->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].priority, 1000u);
  // The first decoder covers 100 rows, so the second starts at 1000 + 100. Giving both the
  // priority of the step would lose their row order.
  EXPECT_EQ(requests[1].priority, 1100u);
  EXPECT_EQ(requests[1].ranges.size(), 50u);
  // A wait past the rows loads the decoder's rows only.
  EXPECT_EQ(line.decoders[1].decoder->rows_loaded(), 50u);
}

TEST(BlobReads, AStructFieldReadsTheStoredDescriptions) {
  auto values = col::LargeBinaryArray::from({"abc", std::nullopt, "", "de"});
  auto e = encode(blob_batch(values));
  // The same column asked for as its descriptions.
  auto descriptions = e;
  // Data and pages stay the same. The new field has the struct type and no blob key, which makes
  // the reader return the descriptions themselves.
  descriptions.schema =
      col::Schema::make({col::Field::make("blob", encodings::logical::blob_description_field()->type())});
  auto mem = InMemoryEncodingsIo::make(e.data);
  auto got = expect_ok(read(descriptions, RowSelection::ranges({RowRange{0, 4}}), 10, mem));
  ASSERT_EQ(got.size(), 1u);
  const auto* s = col::as_struct(*got[0].column(0));
  ASSERT_NE(s, nullptr) << got[0].column(0)->to_string();
  auto positions = dynamic_cast<const col::UInt64Array&>(*s->column(0)).values();
  auto sizes = dynamic_cast<const col::UInt64Array&>(*s->column(1)).values();
  EXPECT_EQ(std::vector<uint64_t>(sizes.begin(), sizes.end()), (std::vector<uint64_t>{3, 0, 0, 2}));
  EXPECT_EQ(positions[1], 1u);  // a null row
  EXPECT_EQ(positions[2], 0u);  // an empty value
  // The two rows that have bytes. Their positions count from the start of the file, so they index
  // e.data directly.
  for (size_t row : {size_t(0), size_t(3)}) {
    const auto want = values->value(int64_t(row));
    // Guards the read below, which would otherwise run past the buffer if a position were wrong.
    ASSERT_LE(positions[row] + sizes[row], e.data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.data() + positions[row]), sizes[row]),
              std::string(want.begin(), want.end()));
  }
  // Only the descriptions page is read, never the blob bytes.
  EXPECT_EQ(mem->num_requests(), 1u);
}

TEST(BlobReads, DescriptionsOutsideTheFileFailBeforeAnyBlobRead) {
  auto batch = blob_batch(col::LargeBinaryArray::from({"abc", "defg"}));
  auto e = encode(batch);
  const auto [page_pos, page_size] = e.page_table[0]->page_infos[0].buffer_offsets_and_sizes[0];
  ASSERT_EQ(page_size, 32u);  // two packed rows of (position, size)
  struct Case {
    const char* name;
    uint64_t position, size;
  };
  // The first range ends 3 bytes past the end. The second wraps: UINT64_MAX - 1 + 4 gives 2, which
  // would pass a plain check of the end. The third does not wrap but is far larger than the file.
  std::vector<Case> cases = {
      {"past the end", e.data.size() - 1, 4}, {"overflowing", UINT64_MAX - 1, 4}, {"huge size", 0, uint64_t(1) << 62}};
  for (const auto& c : cases) {
    // A fresh copy for each case, so the damage of one does not carry over to the next.
    std::vector<uint8_t> image(e.data.data(), e.data.data() + e.data.size());
    // Each row takes 16 bytes, so offsets 16 and 24 are the position and size of the second row.
    // The first row stays valid.
    std::memcpy(image.data() + page_pos + 16, &c.position, 8);
    std::memcpy(image.data() + page_pos + 24, &c.size, 8);
    auto damaged = e;
    damaged.data = pv::Bytes::from_vector(std::move(image));
    auto mem = InMemoryEncodingsIo::make(damaged.data);
    auto r = read(damaged, RowSelection::ranges({RowRange{0, 2}}), 2, mem);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile) << c.name << ": " << r.error().display();
    // The valid first row must not be fetched either, so the ranges have to be checked before the
    // blob request goes out.
    EXPECT_EQ(mem->num_requests(), 1u) << c.name << ": only the descriptions were read";
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
