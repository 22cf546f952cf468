// Opens a second-format file from arbitrary bytes, scans it whole and takes
// a few rows out of order. Input: the file.
#include "v2_common.inc"

namespace {

using vexil_file::v2::reader::FileReader;
using vexil_io::RowRangeSelection;

void drain(vexil_core::Result<vexil_file::v2::reader::RecordBatchStream> stream) {
  if (!stream) return;
  (void)pv::runtime::block_on(vexil_file::v2::reader::collect_stream(std::move(stream).value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = open_input(data, size, 4096);
  if (!file) return 0;
  auto reader = pv::runtime::block_on(FileReader::try_open(std::move(*file), std::nullopt, {}, {}));
  if (!reader) return 0;
  const auto& r = *reader.value();
  // Bounded work: a damaged row count must not make one input run for long.
  if (r.num_rows() == 0 || r.num_rows() > 100000) return 0;
  drain(r.read_stream_with_base_projection(RowRangeSelection::full(), 1000, 4));
  uint32_t last = static_cast<uint32_t>(r.num_rows() - 1);
  auto rows = pv::columnar::UInt32Array::from_values({last, 0, last / 2, 0});
  drain(r.read_stream_with_base_projection(RowRangeSelection::indices(rows), 3, 2));
  return 0;
}
