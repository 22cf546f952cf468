// Opens arbitrary bytes as a first-format data file: the metadata from the
// tail, the page tables, then a range read, a row take and the page
// statistics with a fixed schema of nested and variable-width fields.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "memory_reader.h"
#include "pv/runtime/runtime.h"
#include "v1_file_schema.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/reader.h"

namespace {

namespace schema_ops = vexil_core::datatypes::schema;

using fuzz_support::MemoryReader;

// Built on the first call and shared by every later input, so the reference stays valid between
// runs.
const vexil_core::datatypes::Schema& harness_schema() {
  static const vexil_core::datatypes::Schema schema = [] {
    auto s = schema_ops::schema_from_arrow_schema(*vexil_file::fuzzing::harness_arrow_schema()).value();
    // The dictionary values are attached here instead of being loaded from the input. The length 3
    // has to match the number of values in harness_dictionary().
    for (auto& f : s.fields)
      if (f.name == "dict")
        f.dictionary = vexil_core::datatypes::Dictionary{0, 3, vexil_file::fuzzing::harness_dictionary()};
    return s;
  }();
  return schema;
}

// Metadata or an open that fails ends the run early, as most damaged input may. The results of the
// reads are dropped: an error is as good an outcome as rows.
pv::runtime::Task<void> run(pv::Bytes bytes) {
  auto reader = std::make_shared<const MemoryReader>(std::move(bytes), 256);
  auto metadata = co_await vexil_file::reader::read_file_metadata_cached(reader, nullptr);
  if (!metadata) co_return;
  const auto& schema = harness_schema();
  auto opened = co_await vexil_file::reader::FileReader::open_with_object_reader(
      "fuzz", reader, metadata.value(), schema, 0, 0, *schema_ops::schema_max_field_id(schema), nullptr);
  if (!opened) co_return;
  const auto& r = opened.value();
  const uint64_t rows = r.num_rows();
  (void)co_await r.read_range(0, std::min<uint64_t>(rows, 64), schema);
  // With no rows, rows - 1 would wrap around. The picks are out of order and hold a duplicate: 10
  // rows give 9, 0, 5, 0.
  if (rows > 0) {
    std::vector<uint32_t> picks = {uint32_t(rows - 1), 0, uint32_t(rows / 2), 0};
    (void)co_await r.take(picks, schema);
  }
  (void)co_await r.read_batch(0, vexil_io::RowRangeSelection::from(1), schema);
  std::vector<int32_t> stats_ids = {0, 1, 2, 3, 4, 5};
  (void)co_await r.read_page_stats(std::move(stats_ids));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pv::runtime::block_on(run(pv::Bytes::copy_from(std::string_view(reinterpret_cast<const char*>(data), size))));
  return 0;
}
