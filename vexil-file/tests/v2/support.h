// Shared pieces of the data-file tests: stores, a scripted field encoding
// strategy whose pages have chosen buffers, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../testing/fault_store/fault_store.h"
#include "pv/objectstore/memory.h"
#include "pv/runtime/runtime.h"
#include "pv/tracing/tracing.h"
#include "vexil_encoding/encoder.h"
#include "vexil_encoding/format.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_file::v2::testing {

namespace os = pv::objectstore;
namespace col = pv::columnar;
namespace vd = vexil_core::datatypes;
namespace enc = vexil_encoding::encoder;
using pv::runtime::block_on;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_encoding::version::VexilFileVersion;

// Copying with memcpy allows any alignment of `at`. The value is read in the host's byte order,
// and the caller must ensure that at + 8 does not exceed s.size().
inline uint64_t u64_at(const std::string& s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}
// The four-byte counterpart of u64_at, with the same demands: at + 4 must lie within the string.
inline uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// What a scripted encoder does. Every `maybe_encode` call returns one page
// per entry of `page_buffers` (buffer sizes, filled with the column number),
// after placing `out_of_line` buffers; `finish` yields the column buffers.
struct Script {
  // The outer entries are pages and the inner ones the sizes of their buffers. The default is one
  // page with one buffer of 100 bytes, while {{100}, {8, 16}} gives two pages, the second with two
  // buffers.
  std::vector<std::vector<size_t>> page_buffers = {{100}};
  // Placed anew on every maybe_encode call, so two batches through one encoder place each size
  // twice.
  std::vector<size_t> out_of_line;
  // These go to the first finished column; columns added by extra_finished_columns get none.
  std::vector<size_t> column_buffers;
  // Mistakes of a broken pipeline.
  uint32_t page_column_offset = 0;
  // finish returns this many columns beyond the one that num_columns announces.
  uint32_t extra_finished_columns = 0;
  // The error comes out of the page task, so maybe_encode itself still succeeds.
  bool fail_page = false;
  // Pages described as 2.1 pages are.
  bool structural = false;
  // Settings the strategy was given, per created encoder.
  std::shared_ptr<std::vector<enc::EncodingOptions>> seen = std::make_shared<std::vector<enc::EncodingOptions>>();
  // When set, the name of the span current where each page buffer is let
  // go ("-" outside any span), in order.
  struct Releases {
    // Guards `spans`, which the release callbacks of all watched buffers append to.
    std::mutex mu;
    std::vector<std::string> spans;
  };
  // Null means plain buffers without a release callback. Copies of the script share one log
  // through this pointer.
  std::shared_ptr<Releases> releases;
  // Out-of-line positions handed out, in order.
  std::shared_ptr<std::vector<std::pair<uint64_t, uint64_t>>> placed =
      std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
};

inline enc::VexilBuffer filled(size_t n, uint8_t byte) { return enc::VexilBuffer(std::vector<uint8_t>(n, byte)); }

// A buffer that tells `releases` where it was let go.
inline enc::VexilBuffer watched(size_t n, uint8_t byte, std::shared_ptr<Script::Releases> releases) {
  // The callback captures `data`, which keeps the wrapped bytes alive until the buffer is let go.
  // It also holds `releases`, so the log outlives every buffer that reports to it.
  auto data = std::make_shared<std::vector<uint8_t>>(n, byte);
  return enc::VexilBuffer(pv::Bytes::wrap(data->data(), n, [data, releases] {
    // The current span is looked up inside the callback, so it is the one in force at release and
    // not at creation.
    const auto span = pv::tracing::Span::current();
    std::lock_guard lock(releases->mu);
    releases->spans.push_back(span.is_none() ? "-" : span.data()->name);
  }));
}

inline Result<enc::EncodedPage> scripted_page(const std::vector<size_t>& sizes, uint32_t column, uint64_t rows,
                                              uint64_t first_row, bool fail, bool structural,
                                              std::shared_ptr<Script::Releases> releases = nullptr) {
  // Returns before any buffer is made, so a failing page leaves no entries in the release log.
  if (fail) return pv::Err(vexil_core::Error::internal("scripted page failure"));
  enc::EncodedPage p;
  for (size_t s : sizes) {
    // The fill byte tells pages of different columns apart: column 2 is filled with 0xA2. The sum
    // is cut to eight bits, so column 96 wraps to 0x00.
    const auto byte = static_cast<uint8_t>(0xA0 + column);
    p.data.push_back(releases ? watched(s, byte, releases) : filled(s, byte));
  }
  if (structural) {
    ::pb::vexil::encodings::PageLayout layout;
    // The description is fixed and not derived from the buffers, which keep the scripted sizes and
    // fill even though the layout is set to all null.
    layout.set_all_null_layout();
    p.page_description = vexil_encoding::PageEncoding::structural(std::move(layout));
  } else {
    p.page_description = vexil_encoding::PageEncoding::legacy(vexil_encoding::format::flat_encoding(32, 0));
  }
  p.num_rows = rows;
  p.row_number = first_row;
  // This is the index with page_column_offset already added, so it can differ from the column the
  // encoder was created for.
  p.column_idx = column;
  return p;
}

class ScriptedEncoder final : public enc::FieldEncoder {
 public:
  ScriptedEncoder(Script script, uint32_t column) : s_(std::move(script)), column_(column) {}
  // The array's contents are ignored; just the row position and count reach the pages. Every page
  // of a call carries the full count: with two entries in page_buffers, a call for 10 rows at row
  // 0 yields two pages that both claim rows 0 to 9.
  Result<std::vector<enc::EncodeTask>> maybe_encode(col::ArrayRef array, enc::OutOfLineBuffers& external,
                                                    enc::RepDefBuilder*, uint64_t row_number,
                                                    uint64_t num_rows) override {
    // Out-of-line buffers are added here, during the call itself, and not in the tasks. The pair
    // returned for each is logged so that a test can compare it with the file.
    for (size_t n : s_.out_of_line) s_.placed->push_back(external.add_buffer(filled(n, 0x55)));
    std::vector<enc::EncodeTask> out;
    for (const auto& sizes : s_.page_buffers) {
      // The closure captures copies of the sizes and settings, not `this`, so a task does not
      // depend on the encoder or the loop variable still existing when it runs.
      out.push_back(enc::page_task(
          [sizes, column = column_ + s_.page_column_offset, num_rows, row_number, fail = s_.fail_page,
           structural = s_.structural, releases = s_.releases] {
            return scripted_page(sizes, column, num_rows, row_number, fail, structural, releases);
          },
          "a scripted page task ended abnormally: "));
    }
    return out;
  }
  // Nothing is left to flush, because maybe_encode turns each call into tasks at once and buffers
  // no rows.
  Result<std::vector<enc::EncodeTask>> flush(enc::OutOfLineBuffers&) override { return std::vector<enc::EncodeTask>{}; }
  Task<Result<std::vector<enc::EncodedColumn>>> finish(enc::OutOfLineBuffers&) override {
    // The 1 guarantees that cols[0] exists for the column buffers below.
    std::vector<enc::EncodedColumn> cols(1 + s_.extra_finished_columns);
    for (size_t n : s_.column_buffers) cols[0].column_buffers.push_back(filled(n, 0xC0));
    // Extra columns get an encoding as well, so they differ from the first in their missing
    // buffers alone.
    for (auto& c : cols) c.encoding = vexil_encoding::format::values_column_encoding();
    co_return cols;
  }
  // Stays 1 whatever extra_finished_columns says, which is how a script makes the announced and
  // the finished counts disagree.
  uint32_t num_columns() const override { return 1; }

 private:
  Script s_;
  uint32_t column_;
};

class ScriptedStrategy final : public enc::FieldEncodingStrategy {
 public:
  explicit ScriptedStrategy(Script s) : s_(std::move(s)) {}
  void debug_fmt(pv::DebugWriter& w) const override { w.write("ScriptedStrategy"); }
  // Makes one encoder for the given field and does not descend into its children. The column index
  // is drawn from the shared sequence, so the order of the calls matters to the numbering.
  Result<std::unique_ptr<enc::FieldEncoder>> create_field_encoder(const enc::FieldEncodingStrategy&,
                                                                  const vd::Field& field,
                                                                  enc::ColumnIndexSequence& columns,
                                                                  const enc::EncodingOptions& options) const override {
    // The method is const, but `seen` points to a shared vector, so the options can still be
    // recorded and are visible through every copy of the script.
    s_.seen->push_back(options);
    uint32_t column = columns.next_column_index(static_cast<uint32_t>(field.id));
    return std::unique_ptr<enc::FieldEncoder>(std::make_unique<ScriptedEncoder>(s_, column));
  }
  const Script& script() const { return s_; }

 private:
  Script s_;
};

inline writer::FileWriterOptions scripted(Script s) {
  writer::FileWriterOptions o;
  // The remaining options keep their defaults. A test that wants to inspect `seen`, `placed` or
  // `releases` later can keep a copy of the script or of those pointers before passing it in,
  // since the logs are shared.
  o.field_encoding_strategy = std::make_shared<ScriptedStrategy>(std::move(s));
  return o;
}

// An int32 schema with ids 0.. in order.
inline vd::Schema int_schema(const std::vector<std::string>& names, bool nullable = true) {
  std::vector<col::FieldRef> fields;
  for (const auto& n : names) fields.push_back(col::Field::make(n, col::DataType::int32(), nullable));
  // The schema goes through the Arrow conversion, which is where the fields get their ids.
  auto s = vd::schema::schema_from_arrow_schema(*col::Schema::make(fields)).value();
  return s;
}

inline col::RecordBatch int_batch(const std::vector<std::string>& names,
                                  const std::vector<std::vector<std::optional<int32_t>>>& columns) {
  std::vector<col::FieldRef> fields;
  std::vector<col::ArrayRef> arrays;
  // Names and columns are paired by index, so `columns` needs at least as many entries as `names`.
  // A nullopt value stands for a null.
  for (size_t i = 0; i < names.size(); ++i) {
    fields.push_back(col::Field::make(names[i], col::DataType::int32(), true));
    arrays.push_back(col::Int32Array::from(columns[i]));
  }
  return col::RecordBatch::try_new(col::Schema::make(fields), arrays).value();
}

// A memory store behind the engine's store record, counting its requests.
struct MemoryStore {
  // Shared by every record and by copies of this struct, so a file created through one is visible
  // to the others. A test may put a derived store here before it creates files.
  std::shared_ptr<vexil_io::testing::FaultStore> store = std::make_shared<vexil_io::testing::FaultStore>();
  // Read whenever record() is called; a later change does not reach records already made.
  size_t block_size = 4096;

  vexil_io::ObjectStore record() const {
    vexil_io::ObjectStore s;
    s.inner = store;
    s.scheme = "memory";
    s.block_size = block_size;
    s.io_parallelism = 8;
    return s;
  }
  std::unique_ptr<vexil_io::ObjectWriter> create(const std::string& path) const {
    return block_on(vexil_io::object_store::object_store_create(record(), os::Path::parse(path).value())).value();
  }
  std::string bytes(const std::string& path) const {
    // Reads from `mem` directly and not through the wrapping store, so a get_opts override there
    // does not see this request.
    auto b = block_on(store->mem->get(os::Path::parse(path).value())).value();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Returns void because the ASSERT macros need that. A failed assertion leaves just this helper,
  // not the calling test.
  void put(const std::string& path, const std::string& bytes) const {
    auto ok = block_on(store->mem->put(os::Path::parse(path).value(), pv::Bytes::copy_from(std::string_view(bytes))));
    ASSERT_TRUE(ok.has_value());
  }
  bool exists(const std::string& path) const {
    // Any error from head counts as the file being absent.
    return block_on(store->mem->head(os::Path::parse(path).value())).has_value();
  }
  vexil_io::FileScheduler open(const std::string& path) const {
    auto rec = std::make_shared<const vexil_io::ObjectStore>(record());
    // Each open makes its own record and scheduler, so files opened in turn share the store but no
    // scheduler.
    auto sched = vexil_io::scheduler::scan_scheduler_new(rec, 1 << 26);
    return block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, os::Path::parse(path).value(), 0)).value();
  }
};

// A 2.0 file of `batches` written at `path` of `store` with the default
// encodings, its pages cut by `encoder_cache_bytes`, opened for reading.
inline Result<std::shared_ptr<reader::FileReader>> write_and_open(
    const std::shared_ptr<const vexil_io::ObjectStore>& store, const os::Path& path,
    const std::vector<col::RecordBatch>& batches, uint64_t encoder_cache_bytes) {
  // The first batch supplies the schema for all of them. An empty `batches` makes at(0) throw,
  // whereas later failures come back as an error result.
  auto schema = vd::schema::schema_from_arrow_schema(*batches.at(0).schema());
  if (!schema.has_value()) return pv::Err(std::move(schema).error());
  writer::FileWriterOptions o;
  o.file_version = VexilFileVersion::V2_0;
  o.encoder_cache_bytes = encoder_cache_bytes;
  auto rows = block_on(writer::write_file_from_batches(*store, path, schema.value(), batches, o));
  if (!rows.has_value()) return pv::Err(std::move(rows).error());
  // The scheduler is built on the same store the file was written to, once the write has
  // completed.
  auto sched = vexil_io::scheduler::scan_scheduler_new(store, 1 << 26);
  auto file = block_on(vexil_io::scheduler::scan_scheduler_open_file(sched, path, 0));
  if (!file.has_value()) return pv::Err(std::move(file).error());
  return block_on(reader::FileReader::try_open(std::move(file).value(), std::nullopt, {}, {}));
}

// Writes `batches` with a scripted writer and returns the file's bytes.
inline std::string write_scripted(const MemoryStore& m, const std::string& path, const vd::Schema& schema,
                                  const std::vector<col::RecordBatch>& batches, writer::FileWriterOptions options) {
  auto w = writer::FileWriter::file_writer_try_new(m.create(path), schema, std::move(options));
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  EXPECT_TRUE(w.has_value()) << w.error().display();
  for (const auto& b : batches) {
    auto r = block_on(w.value()->write_batch(b));
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  // finish has to complete before the bytes are fetched, so that the returned string is the
  // finished file.
  auto f = block_on(w.value()->finish());
  EXPECT_TRUE(f.has_value()) << f.error().display();
  return m.bytes(path);
}

}  // namespace vexil_file::v2::testing
