// Reads arbitrary bytes as a serialized row-address set; whatever reads must
// write back and read again to the same set.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vexil_core/utils/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexil_core::utils::mask;
  auto m = row_id_tree_map_deserialize_from(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  std::vector<uint8_t> out;
  row_id_tree_map_serialize_into(*m, out);
  auto again = row_id_tree_map_deserialize_from(out);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
