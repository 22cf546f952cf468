// Opens arbitrary bytes as a first-format data file: the metadata from the
// tail, the page tables, then a range read, a row take and the page
// statistics with a fixed schema of nested and variable-width fields.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pv/runtime/runtime.h"
#include "v1_file_schema.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/reader.h"

namespace {

namespace os = pv::objectstore;
namespace schema_ops = vexil_core::datatypes::schema;

class MemoryReader : public vexil_io::ObjectReader {
 public:
  explicit MemoryReader(pv::Bytes bytes) : bytes_(std::move(bytes)) {}
  std::string debug() const override { return "MemoryReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return 256; }
  size_t io_parallelism() const override { return 4; }
  vexil_io::Task<os::Result<size_t>> size() const override { co_return bytes_.size(); }
  vexil_io::Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    if (start > end || end > bytes_.size())
      co_return pv::Err(os::Error::generic("MemoryReader", pv::BoxError::msg("out of range")));
    co_return bytes_.slice(start, end - start);
  }
  vexil_io::Task<os::Result<pv::Bytes>> read_all() const override { co_return bytes_; }

 private:
  pv::Bytes bytes_;
  os::Path path_;
};

const vexil_core::datatypes::Schema& harness_schema() {
  static const vexil_core::datatypes::Schema schema = [] {
    auto s = schema_ops::schema_from_arrow_schema(*vexil_file::fuzzing::harness_arrow_schema()).value();
    for (auto& f : s.fields)
      if (f.name == "dict")
        f.dictionary = vexil_core::datatypes::Dictionary{0, 3, vexil_file::fuzzing::harness_dictionary()};
    return s;
  }();
  return schema;
}

pv::runtime::Task<void> run(pv::Bytes bytes) {
  auto reader = std::make_shared<const MemoryReader>(std::move(bytes));
  auto metadata = co_await vexil_file::reader::read_file_metadata_cached(reader, nullptr);
  if (!metadata) co_return;
  const auto& schema = harness_schema();
  auto opened = co_await vexil_file::reader::FileReader::open_with_object_reader(
      "fuzz", reader, metadata.value(), schema, 0, 0, *schema_ops::schema_max_field_id(schema), nullptr);
  if (!opened) co_return;
  const auto& r = opened.value();
  const uint64_t rows = r.num_rows();
  (void)co_await r.read_range(0, std::min<uint64_t>(rows, 64), schema);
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
