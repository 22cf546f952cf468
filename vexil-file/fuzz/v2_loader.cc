// Loads the metadata of a second-format file from arbitrary bytes. The
// first input byte chooses the block size of the store (64 << (b % 8)).
#include "v2_common.inc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t block = size_t(64) << (data[0] % 8);
  auto file = open_input(data + 1, size - 1, block);
  if (!file) return 0;
  auto md = pv::runtime::block_on(vexil_file::v2::reader::load_file_metadata(*file));
  if (md) {
    // What was accepted is consistent with the file.
    for (const auto& b : md.value().file_buffers) {
      if (b.position + b.size > size - 1) __builtin_trap();
    }
  }
  return 0;
}
