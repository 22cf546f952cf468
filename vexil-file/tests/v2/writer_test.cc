#include "vexil_file/v2/writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "../../../testing/span_recorder/span_recorder.h"
#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "support.h"

namespace vexil_file::v2::testing {
namespace {

using vexil_core::ErrorKind;
using writer::FileWriter;
using writer::FileWriterOptions;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(WriterLayout, SmallestFileIsFiftyEightBytes) {
  MemoryStore m;
  auto bytes = write_scripted(m, "f.vexil", vd::Schema{}, {}, scripted(Script{}));
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(hex(bytes.substr(0, 2)), "0a00");
  EXPECT_EQ(u64_at(bytes, 2), 0u);   // global buffer 0 position
  EXPECT_EQ(u64_at(bytes, 10), 2u);  // and size
  EXPECT_EQ(hex(bytes.substr(18)),
            "0200000000000000"
            "0200000000000000"
            "0200000000000000"
            "01000000"
            "00000000"
            "0000"
            "0300" +
                hex("VEXL"));
}

TEST(WriterLayout, OnePageOfOneHundredBytes) {
  MemoryStore m;
  auto schema = int_schema({"a"});
  Script s;
  s.page_buffers = {{100}};
  auto bytes = write_scripted(m, "f.vexil", schema, {int_batch({"a"}, {{1, 2, 3}})}, scripted(s));
  EXPECT_EQ(bytes.substr(0, 100), std::string(100, '\xa0'));
  EXPECT_EQ(bytes.substr(100, 28), std::string(28, 'H'));
  size_t f = bytes.size() - 40;
  uint64_t cm_start = u64_at(bytes, f), cm_offsets = u64_at(bytes, f + 8), gb_offsets = u64_at(bytes, f + 16);
  uint64_t S = cm_start - 128, M = cm_offsets - cm_start;
  EXPECT_EQ(u64_at(bytes, gb_offsets), 128u);  // global buffer 0
  EXPECT_EQ(u64_at(bytes, gb_offsets + 8), S);
  EXPECT_EQ(gb_offsets, 144 + S + M);
  EXPECT_EQ(u32_at(bytes, f + 24), 1u);
  EXPECT_EQ(u32_at(bytes, f + 28), 1u);
  EXPECT_EQ(bytes.size(), 200 + S + M);
  // The column's one page records its buffer.
  auto meta = ::pb::vexil::file::v2::ColumnMetadata::decode(std::string_view(bytes).substr(cm_start, M)).value();
  ASSERT_EQ(meta.pages.size(), 1u);
  EXPECT_EQ(meta.pages[0].buffer_offsets, (std::vector<uint64_t>{0}));
  EXPECT_EQ(meta.pages[0].buffer_sizes, (std::vector<uint64_t>{100}));
  EXPECT_EQ(meta.pages[0].length, 3u);
  auto any = vexil_encoding::format::decode_any(
                 std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(meta.pages[0].encoding->get_direct()->encoding.data()),
                     meta.pages[0].encoding->get_direct()->encoding.size()))
                 .value();
  EXPECT_EQ(any.type_url, "/vexil.encodings.ArrayEncoding");
}

TEST(WriterLayout, PaddingFollowsEveryBufferLength) {
  struct Case {
    size_t len;
    size_t pad;
  };
  for (Case c : std::vector<Case>{{0, 0}, {1, 63}, {64, 0}, {65, 63}, {100, 28}}) {
    MemoryStore m;
    auto w = m.create("p.bin");
    std::vector<uint8_t> data(c.len, 0x11);
    ASSERT_TRUE(block_on(writer::write_page_buffer(*w, data)).has_value());
    EXPECT_EQ(block_on(w->tell()).value(), c.len + c.pad) << c.len;
    ASSERT_TRUE(block_on(vexil_io::object_writer::object_writer_shutdown(*w)).has_value());
    auto bytes = m.bytes("p.bin");
    EXPECT_EQ(bytes.substr(c.len), std::string(c.pad, 'H')) << c.len;
  }
}

// A write that fails is reported at the write of the buffer, not inside the
// loop that offers the bytes: the two forms of the call name their own
// sites. An empty buffer offers nothing, so even a refusing writer takes it.
TEST(WriterLayout, PageBufferFailuresNameTheirWrite) {
  MemoryStore m;
  vexil_io::ObjectWriter w(m.store, std::make_shared<const os::Path>(os::Path::parse("p.bin").value()), false,
                           pv::Err(std::string("refused upload size")));
  EXPECT_TRUE(block_on(writer::write_page_buffer(w, std::span<const uint8_t>())).has_value());
  const std::vector<uint8_t> data(3, 0x11);
  auto from_bytes = block_on(writer::write_page_buffer(w, std::span<const uint8_t>(data)));
  auto from_pieces = block_on(writer::write_page_buffer(w, vexil_encoding::buffer::VexilBuffer(data)));
  for (const auto* r : {&from_bytes, &from_pieces}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ErrorKind::IO);
    EXPECT_NE(r->error().display().find("refused upload size"), std::string::npos) << r->error().display();
  }
  ASSERT_TRUE(from_bytes.error().location() && from_pieces.error().location());
  EXPECT_NE(from_bytes.error().location()->line, from_pieces.error().location()->line);
}

TEST(WriterLayout, PageBuffersOutOfLineBuffersAndBatchOrder) {
  MemoryStore m;
  auto schema = int_schema({"a", "b"});
  Script s;
  s.page_buffers = {{10, 100}};
  s.out_of_line = {5};
  auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), schema, scripted(s)).value();
  auto batch = int_batch({"a", "b"}, {{1, 2}, {3, 4}});
  ASSERT_TRUE(block_on(w->write_batch(batch)).has_value());
  // Two out-of-line buffers (one per column) at 0 and 64, then the pages.
  const auto& placed = *static_cast<const ScriptedStrategy&>(*w->options().field_encoding_strategy).script().placed;
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].first, 0u);
  EXPECT_EQ(placed[1].first, 64u);
  EXPECT_EQ(w->column_metadata(0).pages[0].buffer_offsets, (std::vector<uint64_t>{128, 192}));
  EXPECT_EQ(w->column_metadata(0).pages[0].buffer_sizes, (std::vector<uint64_t>{10, 100}));
  EXPECT_EQ(w->column_metadata(1).pages[0].buffer_offsets, (std::vector<uint64_t>{320, 384}));
  EXPECT_EQ(w->tell(), 512u);
  // The next batch starts at row 2 and after a global buffer.
  EXPECT_EQ(block_on(w->append_global_buffer(pv::Bytes::copy_from(std::string(100, 'g')))).value(), 1u);
  EXPECT_EQ(w->tell(), 640u);
  ASSERT_TRUE(block_on(w->write_batch(batch)).has_value());
  EXPECT_EQ(placed[2].first, 640u);
  EXPECT_EQ(w->column_metadata(0).pages[1].priority, 2u);
  EXPECT_EQ(w->column_metadata(0).pages[1].buffer_offsets[0], 768u);
  EXPECT_EQ(block_on(w->finish()).value(), 4u);
  auto bytes = m.bytes("f.vexil");
  EXPECT_EQ(bytes.substr(0, 5), std::string(5, 'U'));
  EXPECT_EQ(bytes.substr(128, 10), std::string(10, '\xa0'));
  EXPECT_EQ(bytes.substr(512, 100), std::string(100, 'g'));
}

TEST(WriterLayout, ColumnBuffersAndGlobalBuffers) {
  MemoryStore m;
  auto schema = int_schema({"a"});
  Script s;
  s.column_buffers = {100, 30};
  auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), schema, scripted(s)).value();
  EXPECT_EQ(block_on(w->append_global_buffer(pv::Bytes::copy_from(std::string(100, 'x')))).value(), 1u);
  EXPECT_EQ(block_on(w->append_global_buffer(pv::Bytes::copy_from(std::string(6272, 'y')))).value(), 2u);
  EXPECT_EQ(w->tell(), 6400u);
  EXPECT_EQ(block_on(w->finish()).value(), 0u);
  auto bytes = m.bytes("f.vexil");
  EXPECT_EQ(bytes.substr(6500, 28), std::string(28, 'H'));
  EXPECT_EQ(bytes.substr(6558, 34), std::string(34, 'H'));
  size_t f = bytes.size() - 40;
  uint64_t cm_start = u64_at(bytes, f), cm_offsets = u64_at(bytes, f + 8), gb_offsets = u64_at(bytes, f + 16);
  EXPECT_EQ(u32_at(bytes, f + 24), 3u);
  EXPECT_EQ(u64_at(bytes, gb_offsets), 6592u);  // the descriptor, at the end of the data region
  EXPECT_EQ(u64_at(bytes, gb_offsets + 16), 0u);
  EXPECT_EQ(u64_at(bytes, gb_offsets + 24), 100u);
  EXPECT_EQ(u64_at(bytes, gb_offsets + 32), 128u);
  EXPECT_EQ(u64_at(bytes, gb_offsets + 40), 6272u);
  auto meta =
      ::pb::vexil::file::v2::ColumnMetadata::decode(std::string_view(bytes).substr(cm_start, cm_offsets - cm_start))
          .value();
  EXPECT_EQ(meta.buffer_offsets, (std::vector<uint64_t>{6400, 6528}));
  EXPECT_EQ(meta.buffer_sizes, (std::vector<uint64_t>{100, 30}));
  // The descriptor records no row count for an empty file.
  auto d = ::pb::vexil::file::v2::FileDescriptor::decode(std::string_view(bytes).substr(6592, cm_start - 6592)).value();
  EXPECT_EQ(d.length, 0u);
}

TEST(WriterLayout, VersionBytes) {
  struct Case {
    std::optional<VexilFileVersion> version;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "00000300"},
                                         {VexilFileVersion::V2_0, "00000300"},
                                         {VexilFileVersion::Stable, "00000300"},
                                         {VexilFileVersion::V2_1, "02000100"},
                                         {VexilFileVersion::Next, "02000100"}}) {
    MemoryStore m;
    auto o = scripted(Script{});
    o.file_version = c.version;
    auto bytes = write_scripted(m, "f.vexil", int_schema({"a"}), {int_batch({"a"}, {{1}})}, o);
    EXPECT_EQ(hex(bytes.substr(bytes.size() - 8, 4)), c.bytes);
  }
  MemoryStore m;
  auto o = scripted(Script{});
  o.file_version = VexilFileVersion::Legacy;
  auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema({"a"}), o);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(w.error().display().find("Unsupported version: 0.1"), std::string::npos);
}

TEST(WriterSchema, SettingsGivenToTheEncoders) {
  struct Case {
    std::optional<uint64_t> cache;
    size_t fields;
    uint64_t per_column;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 2, 8388608}, {10485760, 3, 3495253}, {1000, 0, 8388608}}) {
    MemoryStore m;
    Script s;
    auto o = scripted(s);
    o.encoder_cache_bytes = c.cache;
    o.page_bytes_limit = 4096;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.fields; ++i) names.push_back("f" + std::to_string(i));
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema(names), o);
    ASSERT_TRUE(w.has_value()) << w.error().display();
    for (const auto& seen : *s.seen) {
      EXPECT_EQ(seen.cache_bytes_per_column, c.per_column);
      EXPECT_EQ(seen.max_page_bytes, 4096u);
      EXPECT_EQ(seen.buffer_alignment, 64u);
    }
    EXPECT_EQ(s.seen->size(), c.fields);
    EXPECT_EQ(w.value()->column_count(), c.fields);
  }
}

// The options and operations also answer to their other names, each the
// same option or operation.
TEST(WriterSchema, OtherNamesOfOptionsAndOperations) {
  MemoryStore m;
  Script s;
  FileWriterOptions o;
  o.field_strategy() = scripted(s).field_encoding_strategy;
  o.cache_budget_bytes() = 10485760;
  o.page_byte_limit() = 4096;
  o.keep_source_arrays() = true;
  auto w = FileWriter::file_writer_new_unset(m.create("f.vexil"), o);
  ASSERT_FALSE(w->schema().has_value());
  ASSERT_TRUE(w->initialize_schema(int_schema({"a", "b", "c"})).has_value());
  ASSERT_EQ(s.seen->size(), 3u);
  for (const auto& seen : *s.seen) {
    EXPECT_EQ(seen.cache_bytes_per_column, 3495253u);
    EXPECT_EQ(seen.max_page_bytes, 4096u);
    EXPECT_TRUE(seen.keep_original_array);
  }
  EXPECT_EQ(block_on(w->push_global_buffer(pv::Bytes::copy_from(std::string(100, 'x')))).value(), 1u);
  EXPECT_EQ(w->tell(), 128u);
  ASSERT_TRUE(block_on(w->write_batch(int_batch({"a", "b", "c"}, {{1, 2}, {3, 4}, {5, 6}}))).has_value());
  EXPECT_EQ(w->written_rows(), 2u);
  EXPECT_EQ(w->field_column_map(), w->field_columns());
  EXPECT_EQ(w->field_column_map().size(), 3u);
  EXPECT_EQ(block_on(w->finish()).value(), 2u);
}

TEST(WriterSchema, UnsetWriterTakesTheFirstBatchSchema) {
  MemoryStore m;
  auto w = FileWriter::file_writer_without_schema(m.create("f.vexil"), scripted(Script{}));
  w->insert_schema_metadata("k", "before");
  auto b = int_batch({"x"}, {{}});
  auto with_meta =
      col::RecordBatch::try_new(col::Schema::make(b.schema()->fields(), {{"k", "batch"}}), b.columns()).value();
  ASSERT_TRUE(block_on(w->write_batch(with_meta)).has_value());
  ASSERT_TRUE(w->schema().has_value());
  EXPECT_EQ(w->schema()->fields[0].name, "x");
  EXPECT_EQ(w->total_rows(), 0u);
  EXPECT_EQ(w->tell(), 0u);
  ASSERT_TRUE(block_on(w->finish()).has_value());
  auto bytes = m.bytes("f.vexil");
  size_t f = bytes.size() - 40;
  uint64_t cm_start = u64_at(bytes, f);
  auto d = ::pb::vexil::file::v2::FileDescriptor::decode(std::string_view(bytes).substr(0, cm_start)).value();
  EXPECT_EQ(d.schema->metadata.at("k"), "batch");
}

TEST(WriterSchema, NoSchemaAndNoData) {
  MemoryStore m;
  auto w = FileWriter::file_writer_without_schema(m.create("f.vexil"), scripted(Script{}));
  auto r = block_on(w->finish());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().display().rfind(
                "Invalid user input: No schema provided on writer open and no data provided.  Schema is unknown and "
                "file cannot be created",
                0),
            0u)
      << r.error().display();
  EXPECT_FALSE(m.exists("f.vexil"));
}

TEST(WriterBatches, RefusedBatches) {
  // Field a is not nullable; the batch's columns come in another order.
  std::vector<col::FieldRef> fields = {col::Field::make("a", col::DataType::int32(), false),
                                       col::Field::make("b", col::DataType::int32(), true)};
  auto schema = vd::schema::schema_from_arrow_schema(*col::Schema::make(fields)).value();
  struct Case {
    const char* what;
    col::RecordBatch batch;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"nulls in the nullable column, listed first", int_batch({"b", "a"}, {{std::nullopt, 1}, {2, 3}}), ""},
      {"nulls in the non-nullable column, listed second", int_batch({"b", "a"}, {{1, 1}, {2, std::nullopt}}),
       "The field `a` contained null values even though the field is marked non-null in the schema"},
      {"a validity bitmap without nulls", int_batch({"a", "b"}, {{1, 2}, {3, 4}}), ""},
      {"missing column", int_batch({"b"}, {{1}}), "Cannot write batch.  The batch was missing the column `a`"},
      {"extra column", int_batch({"a", "b", "c"}, {{1}, {2}, {3}}), ""},
  };
  for (auto& c : cases) {
    MemoryStore m;
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), schema, scripted(Script{})).value();
    auto r = block_on(w->write_batch(c.batch));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.what;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.what << ": " << r.error().display();
    }
  }
  // A struct's child arrays are checked against the field's children in
  // their order, as the struct's encoder takes them, whatever their names.
  const auto x = col::Field::make("x", col::DataType::int32(), false);
  const auto y = col::Field::make("y", col::DataType::int32(), true);
  const auto struct_schema = vd::schema::schema_from_arrow_schema(
                                 *col::Schema::make({col::Field::make("s", col::DataType::struct_({x, y}), true)}))
                                 .value();
  struct StructCase {
    const char* what;
    bool listed_in_order;  // the arrays named x, y; else y, x
    bool nulls_first;      // the nulls in the first array; else in the second
    std::string error;
  };
  const StructCase struct_cases[] = {
      {"nulls in x", true, true, "The field `x` contained null values"},
      {"nulls in y", true, false, ""},
      {"named y, x, nulls in the first", false, true, "The field `x` contained null values"},
      {"named y, x, nulls in the second", false, false, ""},
  };
  for (const auto& c : struct_cases) {
    SCOPED_TRACE(c.what);
    auto with_null = col::Int32Array::from({1, std::nullopt}), without = col::Int32Array::from({2, 3});
    // The batch's own type lets every child hold nulls.
    const auto bx = col::Field::make("x", col::DataType::int32(), true);
    const auto by = col::Field::make("y", col::DataType::int32(), true);
    const auto& first = c.listed_in_order ? bx : by;
    const auto& second = c.listed_in_order ? by : bx;
    auto s =
        col::StructArray::try_new(
            {first, second}, {c.nulls_first ? with_null : without, c.nulls_first ? without : with_null}, std::nullopt)
            .value();
    auto batch = col::RecordBatch::try_new(col::Schema::make({col::Field::make("s", s->type(), true)}), {s}).value();
    MemoryStore m;
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), struct_schema, scripted(Script{})).value();
    auto r = block_on(w->write_batch(batch));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
  // Row limits.
  EXPECT_TRUE(writer::check_batch_rows(4294967295ull).has_value());
  auto big = writer::check_batch_rows(4294967296ull);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().display().find("cannot write Vexil files with more than 2^32 rows"), std::string::npos);
  EXPECT_EQ(writer::add_batch_rows(UINT64_MAX - 5, 5).value(), UINT64_MAX);
  auto over = writer::add_batch_rows(UINT64_MAX - 5, 6);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().display().find("cannot write batch with 6 rows because 18446744073709551610 rows have "
                                        "already been written and Vexil files cannot contain more than 2^64 rows"),
            std::string::npos);
}

// A slice of a nested column shows only part of its children: nulls in
// the rows it hides are no part of the batch and do not refuse it, while
// those it shows still do.
TEST(WriterBatches, NullsHiddenBySlicesOfNestedColumnsAreNotChecked) {
  const auto strict = [](col::DataType t) { return col::Field::make("x", std::move(t), false); };
  const auto loose = [](col::DataType t) { return col::Field::make("x", std::move(t), true); };
  auto values = col::Int32Array::from({1, 2, 3, std::nullopt});
  struct Column {
    const char* what;
    col::ArrayRef array;        // four values, the last one null, in two or four rows
    col::DataType strict_type;  // the same type whose child holds no null
    std::string child;          // the name of that child
  };
  const auto item = col::Field::make("item", col::DataType::int32(), true);
  const auto strict_item = col::Field::make("item", col::DataType::int32(), false);
  std::vector<Column> columns = {
      {"struct", col::StructArray::try_new({loose(col::DataType::int32())}, {values}, std::nullopt).value(),
       col::DataType::struct_({strict(col::DataType::int32())}), "x"},
      {"list",
       col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>{0, 2, 4}), values, std::nullopt)
           .value(),
       col::DataType::list(strict_item), "item"},
  };
  for (const auto& c : columns) {
    SCOPED_TRACE(c.what);
    const auto schema =
        vd::schema::schema_from_arrow_schema(*col::Schema::make({col::Field::make("c", c.strict_type, true)})).value();
    const int64_t rows = c.array->len();
    struct Slice {
      int64_t offset, length;
      bool refused;
    };
    for (const Slice& s : {Slice{0, rows / 2, false}, Slice{0, rows - 1, false}, Slice{rows / 2, rows / 2, true},
                           Slice{0, rows, true}}) {
      SCOPED_TRACE(::testing::Message() << "rows " << s.offset << ".." << s.offset + s.length);
      auto sliced = c.array->slice(s.offset, s.length);
      auto batch =
          col::RecordBatch::try_new(col::Schema::make({col::Field::make("c", sliced->type(), true)}), {sliced}).value();
      MemoryStore m;
      auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), schema, scripted(Script{})).value();
      auto r = block_on(w->write_batch(batch));
      if (!s.refused) {
        EXPECT_TRUE(r.has_value()) << r.error().display();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().display().find("The field `" + c.child + "` contained null values"), std::string::npos)
            << r.error().display();
      }
    }
  }
}

TEST(WriterBatches, AFailedWriteRefusesEverythingAfter) {
  MemoryStore m;
  Script s;
  s.fail_page = true;
  auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema({"a"}), scripted(s)).value();
  auto r = block_on(w->write_batch(int_batch({"a"}, {{1}})));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("scripted page failure"), std::string::npos);
  EXPECT_TRUE(w->failed());
  EXPECT_FALSE(block_on(w->write_batch(int_batch({"a"}, {{1}}))).has_value());
  EXPECT_FALSE(block_on(w->append_global_buffer(pv::Bytes::copy_from(std::string("x")))).has_value());
  auto f = block_on(w->finish());
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().display().find("failed earlier"), std::string::npos);
  w.reset();
  EXPECT_FALSE(m.exists("f.vexil"));

  // A refused check leaves the writer usable.
  MemoryStore m2;
  auto w2 = FileWriter::file_writer_try_new(m2.create("f.vexil"), int_schema({"a"}), scripted(Script{})).value();
  EXPECT_FALSE(block_on(w2->write_batch(int_batch({"z"}, {{1}}))).has_value());
  EXPECT_TRUE(block_on(w2->write_batch(int_batch({"a"}, {{1}}))).has_value());
  EXPECT_EQ(block_on(w2->finish()).value(), 1u);
  // And a finished writer refuses more work.
  EXPECT_FALSE(block_on(w2->write_batch(int_batch({"a"}, {{1}}))).has_value());
}

TEST(WriterBatches, BrokenPipelineIsAnInternalError) {
  struct Case {
    const char* what;
    Script script;
    const char* text;
  };
  Script bad_index;
  bad_index.page_column_offset = 1;
  Script extra;
  extra.extra_finished_columns = 1;
  for (auto& c : std::vector<Case>{
           {"page column past the count", bad_index, "a page of column 1"},
           {"too many finished columns", extra, "Column writers finished with 2 columns but we expected 1"}}) {
    MemoryStore m;
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema({"a"}), scripted(c.script)).value();
    auto r = block_on(w->write_batch(int_batch({"a"}, {{1}})));
    Result<uint64_t> f = r ? block_on(w->finish()) : Result<uint64_t>(pv::Err(std::move(r).error()));
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_EQ(f.error().kind(), ErrorKind::Internal) << c.what;
    EXPECT_NE(f.error().display().find(c.text), std::string::npos) << c.what << ": " << f.error().display();
  }
}

TEST(WriterBatches, SequenceEqualsSingleWrites) {
  MemoryStore m;
  auto schema = int_schema({"a"});
  std::vector<col::RecordBatch> batches = {int_batch({"a"}, {{1, 2}}), int_batch({"a"}, {{}}), int_batch({"a"}, {{3}})};
  auto one_by_one = write_scripted(m, "one.vexil", schema, batches, scripted(Script{}));
  auto w = FileWriter::file_writer_try_new(m.create("all.vexil"), schema, scripted(Script{})).value();
  ASSERT_TRUE(block_on(w->write_batches(batches)).has_value());
  ASSERT_TRUE(block_on(w->write_batches({})).has_value());
  EXPECT_EQ(block_on(w->finish()).value(), 3u);
  EXPECT_EQ(m.bytes("all.vexil"), one_by_one);
}

// Encoding a batch and writing its pages each run in a debug span of their
// name: every page buffer is written, and let go, while "write_pages" is
// current. The pages the encoders still hold at the end are written in one
// more "write_pages". Without debug tracing no span is made.
TEST(WriterBatches, EncodingAndPageWritesAreDebugSpans) {

  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_file::v2::writer", [](const pv::tracing::SpanData& s) {
    return fmt::format("{} {}", s.level == pv::tracing::Level::debug ? "debug" : "other", s.name);
  });
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  MemoryStore m;
  auto schema = int_schema({"a", "b"});
  for (auto level : {pv::tracing::Level::debug, pv::tracing::Level::info}) {
    pv::tracing::set_max_level(level);
    Script s;
    s.page_buffers = {{10, 100}, {70}};
    s.releases = std::make_shared<Script::Releases>();
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), schema, scripted(s)).value();
    ASSERT_TRUE(block_on(w->write_batch(int_batch({"a", "b"}, {{1, 2}, {3, 4}}))).has_value());
    ASSERT_TRUE(block_on(w->write_batch(int_batch({"a", "b"}, {{3}, {5}}))).has_value());
    ASSERT_TRUE(block_on(w->finish()).has_value());
    // Two batches of two columns of two pages, three buffers a column.
    const std::vector<std::string> inside(12, level == pv::tracing::Level::debug ? "write_pages" : "-");
    EXPECT_EQ(s.releases->spans, inside);
    if (level == pv::tracing::Level::debug) {
      EXPECT_EQ(spans->take(),
                (std::vector<std::string>{"debug encode_batch", "debug write_pages", "debug encode_batch",
                                          "debug write_pages", "debug write_pages"}));
    } else {
      EXPECT_TRUE(spans->take().empty());
    }
  }
  pv::tracing::set_max_level(saved);
}

// Rows handed over as small views of one allocation per piece, each view
// reporting only its own bytes, are stored as the same rows in
// allocations of their own are: the writer that keeps its arrays reads a
// run of such views as one array, and must cut the same pages and store
// the same bytes. A nullable column with nulls is never read as a run.
struct ListPiece {
  // Per batch: its ids, its position lists, and its scores (nullable).
  std::vector<std::vector<uint64_t>> ids;
  std::vector<std::vector<std::vector<int32_t>>> positions;
  std::vector<std::vector<std::optional<int32_t>>> scores;
};

col::SchemaRef list_piece_schema() {
  return col::Schema::make({col::Field::make("id", col::DataType::uint64(), false),
                            col::Field::make("pos", col::DataType::list(col::Field::make("item", col::DataType::int32(), true)), false),
                            col::Field::make("score", col::DataType::int32(), true)});
}

ListPiece list_piece(uint64_t seed, size_t batches, size_t min_rows) {
  std::mt19937_64 rng(seed);
  ListPiece p;
  for (size_t b = 0; b < batches; ++b) {
    // Mostly short batches, a few long ones, and lists without positions.
    const size_t n = std::max<size_t>(min_rows, rng() % 8 == 0 ? 40 + rng() % 300 : 1 + rng() % 4);
    p.ids.emplace_back();
    p.positions.emplace_back();
    p.scores.emplace_back();
    for (size_t r = 0; r < n; ++r) {
      p.ids.back().push_back(rng() % 100000);
      std::vector<int32_t> pos(rng() % 4);
      for (auto& v : pos) v = int32_t(rng() % 5000);
      p.positions.back().push_back(std::move(pos));
      p.scores.back().push_back(rng() % 5 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(rng() % 90)));
    }
  }
  return p;
}

col::Buffer exact_view(const col::Buffer& b, size_t offset, size_t len) {
  return col::Buffer(b.bytes().slice(offset, len), col::round_up_to_64(len));
}

// Each batch in arrays of its own, or as views of one buffer per column.
std::vector<col::RecordBatch> list_piece_batches(const ListPiece& p, bool views) {
  const auto schema = list_piece_schema();
  const auto& list_type = schema->field(1).type();
  std::vector<uint64_t> all_ids;
  std::vector<int32_t> all_items, all_offsets;
  for (size_t b = 0; b < p.ids.size(); ++b) {
    all_ids.insert(all_ids.end(), p.ids[b].begin(), p.ids[b].end());
    all_offsets.push_back(0);
    int32_t at = 0;
    for (const auto& l : p.positions[b]) {
      all_items.insert(all_items.end(), l.begin(), l.end());
      all_offsets.push_back(at += int32_t(l.size()));
    }
  }
  const auto ids = col::Buffer::from_vector(all_ids), items = col::Buffer::from_vector(all_items),
             offsets = col::Buffer::from_vector(all_offsets);
  std::vector<col::RecordBatch> out;
  size_t row = 0, item = 0, offset = 0;
  for (size_t b = 0; b < p.ids.size(); ++b) {
    const size_t n = p.ids[b].size();
    const size_t m = size_t(all_offsets[offset + n]);
    auto slice = [&](const col::Buffer& buf, size_t first, size_t count, size_t width) {
      return views ? exact_view(buf, first * width, count * width)
                   : col::Buffer::copy_from(buf.span().subspan(first * width, count * width));
    };
    auto id = col::make_array(col::ArrayData::of_values(col::DataType::uint64(), int64_t(n), std::nullopt,
                                                        slice(ids, row, n, 8)));
    auto values = col::ArrayData::of_values(col::DataType::int32(), int64_t(m), std::nullopt, slice(items, item, m, 4));
    auto list = col::make_array(
        col::ArrayData::try_new(list_type, int64_t(n), std::nullopt, {slice(offsets, offset, n + 1, 4)}, {values})
            .value());
    out.push_back(col::RecordBatch::try_new(schema, {id, list, col::Int32Array::from(p.scores[b])}).value());
    row += n;
    item += m;
    offset += n + 1;
  }
  return out;
}

// The encoder settings and piece shapes of the kept-view tests.
struct PieceCase {
  const char* name;
  uint64_t cache_bytes;
  uint64_t page_bytes;
  size_t batches;
  size_t min_rows;
};

const std::vector<PieceCase>& piece_cases() {
  static const std::vector<PieceCase> cases = {
      {"pages cut inside runs of views", 2048, 1 << 20, 400, 1},
      {"every row in the pages of the finish", 1 << 24, 1 << 20, 300, 1},
      {"a long batch given alone is split into pages of the limit", 1000, 256, 1, 3000},
  };
  return cases;
}

TEST(WriterKeptViews, ViewsOfOneBufferStoreTheBytesOfSeparateArrays) {
  const auto schema = vd::schema::schema_from_arrow_schema(*list_piece_schema()).value();
  for (const auto& c : piece_cases()) {
    SCOPED_TRACE(c.name);
    // Two pieces: a run of views ends where the next piece's buffers begin.
    std::vector<col::RecordBatch> views, copies;
    for (uint64_t seed : {1, 2}) {
      const auto piece = list_piece(seed, c.batches, c.min_rows);
      for (auto& b : list_piece_batches(piece, true)) views.push_back(b);
      for (auto& b : list_piece_batches(piece, false)) copies.push_back(b);
    }
    MemoryStore m;
    std::vector<std::string> files;
    for (bool keep : {true, false}) {
      for (const auto* batches : {&views, &copies}) {
        FileWriterOptions o;
        o.encoder_cache_bytes = c.cache_bytes;
        o.page_bytes_limit = c.page_bytes;
        o.retain_source_arrays = keep;
        files.push_back(write_scripted(m, "f" + std::to_string(files.size()) + ".vexil", schema, *batches, o));
      }
    }
    // Kept views, kept copies, then both copied by the writer.
    for (size_t i = 1; i < files.size(); ++i)
      EXPECT_TRUE(files[i] == files[0]) << "file " << i << " differs: " << files[i].size() << " bytes, not "
                                        << files[0].size();

    // The rows read back are the rows written.
    auto r = block_on(reader::FileReader::try_open(m.open("f0.vexil"), std::nullopt, {}, {})).value();
    auto stream = r->read_stream_with_projection(vexil_io::RowRangeSelection::full(), 1 << 20, 2, r->base_projection());
    ASSERT_TRUE(stream.has_value());
    auto read = block_on(reader::collect_stream(std::move(stream).value())).value();
    ASSERT_EQ(read.size(), 1u);
    for (size_t col_index = 0; col_index < 3; ++col_index) {
      std::vector<col::ArrayRef> columns;
      for (const auto& b : copies) columns.push_back(b.column(col_index));
      auto written = vexil_core::from_arrow(col::concat(columns)).value();
      EXPECT_TRUE(col::array_equal(*read[0].column(col_index), *written)) << "column " << col_index;
    }
    // The ids of a batch given alone are cut into pages of the limit.
    if (c.min_rows > 1) EXPECT_GT(r->metadata()->column_infos[0]->page_infos.size(), 2u);
  }
}

// Batches written as one series store the bytes that write_batch calls
// one after another give: pages cut inside the series (views of shared
// buffers, each reporting only its own bytes, so a cut one list too early
// or too late changes the file), a long batch split into pages of the
// limit, and rows left to the finish. Each batch is asked for once, in
// order; a series mixed with single writes stores the same bytes too.
TEST(WriterSeries, ASeriesStoresTheBytesOfSingleWrites) {
  const auto schema = vd::schema::schema_from_arrow_schema(*list_piece_schema()).value();
  for (const auto& c : piece_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<col::RecordBatch> views;
    for (uint64_t seed : {1, 2})
      for (auto& b : list_piece_batches(list_piece(seed, c.batches, c.min_rows), true)) views.push_back(b);
    FileWriterOptions o;
    o.encoder_cache_bytes = c.cache_bytes;
    o.page_bytes_limit = c.page_bytes;
    o.retain_source_arrays = true;
    MemoryStore m;
    const std::string single = write_scripted(m, "single.vexil", schema, views, o);

    std::vector<size_t> asked;
    auto w = FileWriter::file_writer_try_new(m.create("series.vexil"), schema, o).value();
    auto r = block_on(w->write_batch_series(views.size(), [&](size_t i) {
      asked.push_back(i);
      return views[i];
    }));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(block_on(w->finish()).value(), w->total_rows());
    std::vector<size_t> order(views.size());
    std::iota(order.begin(), order.end(), 0);
    EXPECT_EQ(asked, order);
    EXPECT_TRUE(m.bytes("series.vexil") == single) << "the series stored " << m.bytes("series.vexil").size()
                                                    << " bytes, single writes " << single.size();

    // The first half as a series, the rest one batch at a time.
    auto mixed = FileWriter::file_writer_try_new(m.create("mixed.vexil"), schema, o).value();
    const size_t half = views.size() / 2;
    ASSERT_TRUE(block_on(mixed->write_batch_series(half, [&](size_t i) { return views[i]; })).has_value());
    for (size_t i = half; i < views.size(); ++i) ASSERT_TRUE(block_on(mixed->write_batch(views[i])).has_value());
    ASSERT_TRUE(block_on(mixed->finish()).has_value());
    EXPECT_TRUE(m.bytes("mixed.vexil") == single);
  }
}

// A refused batch ends the series with its error, the batches after it
// never asked for and those before it written; a part that fails while
// the series goes on is reported, at the latest by finish, and nothing is
// stored.
TEST(WriterSeries, FailuresEndTheSeries) {
  {
    MemoryStore m;
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema({"a"}), {}).value();
    std::vector<size_t> asked;
    auto r = block_on(w->write_batch_series(5, [&](size_t i) {
      asked.push_back(i);
      return i == 2 ? int_batch({"b"}, {{7}}) : int_batch({"a"}, {{int32_t(i), 1}});
    }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(r.error().display().find("Cannot write batch.  The batch was missing the column `a`"), std::string::npos);
    EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(block_on(w->finish()).value(), 4u);
  }
  {
    MemoryStore m;
    m.store->part_faults[0].push_back(os::Error::generic("FaultStore", pv::BoxError::msg("part refused")));
    FileWriterOptions o;
    o.encoder_cache_bytes = 1 << 16;
    auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), int_schema({"a"}), o).value();
    // 12 MiB of values in pages of about 64 KiB: parts are sent during
    // the series.
    std::vector<std::optional<int32_t>> values(1 << 18);
    for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i);
    const auto batch = int_batch({"a"}, {values});
    auto r = block_on(w->write_batch_series(12, [&](size_t) { return batch; }));
    Result<uint64_t> f = r ? block_on(w->finish()) : Result<uint64_t>(pv::Err(std::move(r).error()));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), ErrorKind::IO) << f.error().display();
    EXPECT_NE(f.error().display().find("part refused"), std::string::npos) << f.error().display();
    EXPECT_FALSE(m.store->part_calls.empty());
    w.reset();
    EXPECT_FALSE(m.exists("f.vexil"));
  }
}

// A page made of several arrays of fixed-width values (the values kept in
// their arrays, not joined) stores the bytes a page of the same rows in
// one array does, in both data file versions: the vector items, and
// integers whose chunks of 1024 values span two arrays with bit widths of
// their own.
TEST(WriterPieces, APageOfSeveralArraysStoresTheBytesOfOneArray) {
  constexpr int32_t kDim = 8;
  auto schema_of = [](const col::DataType& vectors) {
    return col::Schema::make({col::Field::make("vec", vectors, true), col::Field::make("n", col::DataType::int64(), false)});
  };
  std::vector<col::RecordBatch> batches;
  std::vector<float> all_items;
  std::vector<int64_t> all_n;
  std::mt19937_64 rng(7);
  for (int64_t rows : {700, 1500, 333}) {
    std::vector<float> items;
    std::vector<int64_t> n;
    for (int64_t r = 0; r < rows; ++r) {
      for (int32_t d = 0; d < kDim; ++d) items.push_back(float(rng() % 1000) / 3.0f);
      // Small values, with now and then one of 40 bits.
      n.push_back(int64_t(rng() % 64 == 0 ? rng() % (uint64_t(1) << 40) : rng() % 16));
    }
    all_items.insert(all_items.end(), items.begin(), items.end());
    all_n.insert(all_n.end(), n.begin(), n.end());
    auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(items)), kDim).value();
    batches.push_back(
        col::RecordBatch::try_new(schema_of(vec->type()), {vec, col::Int64Array::from_values(std::move(n))}).value());
  }
  auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(all_items)), kDim).value();
  const std::vector<col::RecordBatch> whole = {
      col::RecordBatch::try_new(schema_of(vec->type()), {vec, col::Int64Array::from_values(std::move(all_n))}).value()};
  const auto schema = vd::schema::schema_from_arrow_schema(*whole[0].schema()).value();
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    SCOPED_TRACE(static_cast<int>(version));
    MemoryStore m;
    auto options = [&] {
      FileWriterOptions o;
      o.file_version = version;
      o.encoder_cache_bytes = 1 << 24;
      return o;
    };
    const auto several = write_scripted(m, "several.vexil", schema, batches, options());
    const auto one = write_scripted(m, "one.vexil", schema, whole, options());
    EXPECT_TRUE(several == one) << several.size() << " bytes, not " << one.size();
  }
}

}  // namespace
}  // namespace vexil_file::v2::testing


namespace vexil_file::v2::testing {
namespace {

// A file of more than one upload part finished in the background: the
// same bytes and parts as a file finished in place, and for a part that
// fails (the first, cut while the pages are written, or the last, sent
// beside it) the same error, from the completion task; a failed object is
// not stored. The writer refuses more work either way.
TEST(WriterInBackground, SameBytesAndSameErrorsAsAFinishInPlace) {
  std::mt19937_64 rng(11);
  std::vector<int64_t> values(800'000);
  for (auto& v : values) v = int64_t(rng());
  const auto batch =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("a", col::DataType::int64(), false)}),
                                {col::Int64Array::from_values(values)})
          .value();
  const auto schema = vd::schema::schema_from_arrow_schema(*batch.schema()).value();
  struct Case {
    const char* name;
    std::optional<uint32_t> failing_part;
  };
  const Case cases[] = {{"no failure", std::nullopt}, {"first part fails", 0}, {"last part fails", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error's text without the site that raised it: the two ways of
    // finishing meet a refused part at writes of their own.
    auto text = [](const vexil_core::Error& e) {
      std::string t = e.display();
      if (auto at = e.location()) {
        const std::string site = ", " + at->to_string();
        if (t.ends_with(site)) t.resize(t.size() - site.size());
      }
      return t;
    };
    // The error, or the stored bytes, of one file.
    auto write = [&](const MemoryStore& m, bool background) -> std::pair<std::string, std::string> {
      if (c.failing_part) {
        std::lock_guard lock(m.store->mu);
        m.store->part_faults[*c.failing_part].push_back(
            os::Error::generic("memory", pv::BoxError::msg("part refused")));
      }
      auto w = FileWriter::file_writer_try_new(m.create("f.vexil"), schema, FileWriterOptions{}).value();
      EXPECT_TRUE(block_on(w->write_batch(batch)).has_value());
      vexil_core::Status outcome;
      if (background) {
        auto finished = block_on(w->finish_in_background());
        if (!finished) return {text(finished.error()), ""};
        EXPECT_EQ(finished.value().first, values.size());
        auto joined = block_on(finished.value().second.join());
        EXPECT_TRUE(joined.has_value());
        outcome = std::move(joined).value();
      } else {
        auto finished = block_on(w->finish());
        if (!finished) outcome = pv::Err(std::move(finished).error());
      }
      EXPECT_FALSE(block_on(w->write_batch(batch)).has_value());
      EXPECT_FALSE(block_on(w->finish()).has_value());
      if (!outcome) return {text(outcome.error()), ""};
      return {"", m.bytes("f.vexil")};
    };
    MemoryStore in_place, behind;
    const auto want = write(in_place, false);
    const auto got = write(behind, true);
    EXPECT_EQ(got.first, want.first);
    EXPECT_TRUE(got.second == want.second) << got.second.size() << " bytes, not " << want.second.size();
    // A first part that fails stops a file finished in place before its
    // last part is sent; behind, that part had gone out already. Parts
    // sent beside each other reach the store in either order.
    auto sorted_calls = [](const MemoryStore& m) {
      std::lock_guard lock(m.store->mu);
      auto calls = m.store->part_calls;
      std::sort(calls.begin(), calls.end());
      return calls;
    };
    if (c.failing_part != 0u) EXPECT_EQ(sorted_calls(behind), sorted_calls(in_place));
    if (c.failing_part) {
      EXPECT_NE(got.first.find("part refused"), std::string::npos) << got.first;
      EXPECT_FALSE(behind.exists("f.vexil"));
    } else {
      EXPECT_GT(want.second.size(), size_t{5} << 20);
    }
  }
}

// A part cut after the encoders' last pages were written (while the
// metadata and the footer go out) and failing once every byte is written
// fails the file as the object's completion does, finished in place or in
// the background alike.
TEST(WriterInBackground, APartCutAfterTheLastPagesFailsAsTheCompletion) {
  const auto batch = int_batch({"a"}, {std::vector<std::optional<int32_t>>(200, 7)});
  const auto schema = vd::schema::schema_from_arrow_schema(*batch.schema()).value();
  vexil_io::object_writer::UploadSettings settings;
  settings.initial_upload_size = 64;
  auto create = [&](const MemoryStore& m) {
    return std::make_unique<vexil_io::ObjectWriter>(
        m.store, std::make_shared<const os::Path>(os::Path::parse("f.vexil").value()), true, settings);
  };
  MemoryStore plain;
  {
    auto w = FileWriter::file_writer_try_new(create(plain), schema, FileWriterOptions{}).value();
    ASSERT_TRUE(block_on(w->write_batch(batch)).has_value());
    ASSERT_TRUE(block_on(w->finish()).has_value());
  }
  const size_t size = plain.bytes("f.vexil").size();
  // The last whole part: the footer's write cuts it, and the metadata
  // alone is longer than two parts.
  const auto failing = uint32_t(size / 64 - 1);
  auto error_of = [&](bool background) {
    MemoryStore m;
    m.store->part_faults[failing].push_back(os::Error::generic("memory", pv::BoxError::msg("part refused")));
    m.store->held_from = failing;
    auto w = FileWriter::file_writer_try_new(create(m), schema, FileWriterOptions{}).value();
    EXPECT_TRUE(block_on(w->write_batch(batch)).has_value());
    std::string error;
    if (background) {
      auto finished = block_on(w->finish_in_background());
      EXPECT_TRUE(finished.has_value());
      if (!finished) return finished.error().display();
      m.store->held_from = std::numeric_limits<uint32_t>::max();
      auto joined = block_on(finished.value().second.join());
      EXPECT_TRUE(joined.has_value());
      if (!joined.value()) error = joined.value().error().display();
    } else {
      // The finish waits for the held parts: they are let go meanwhile.
      std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.store->held_from = std::numeric_limits<uint32_t>::max();
      });
      auto finished = block_on(w->finish());
      release.join();
      if (!finished) error = finished.error().display();
    }
    EXPECT_FALSE(m.exists("f.vexil"));
    return error;
  };
  const std::string in_place = error_of(false);
  EXPECT_NE(in_place.find("failed to shutdown object writer for f.vexil: Generic memory error: part refused"),
            std::string::npos)
      << in_place;
  EXPECT_EQ(error_of(true), in_place);
}

}  // namespace
}  // namespace vexil_file::v2::testing
