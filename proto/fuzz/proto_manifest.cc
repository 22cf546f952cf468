// Decodes outside bytes as a manifest message. Whatever decodes must encode to
// exactly its computed length and decode again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/table.pv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = pb::vexil::table::Manifest::decode(std::span<const uint8_t>(data, size));
  if (!m.has_value()) {
    if (m.error().display().empty()) std::abort();
    return 0;
  }
  auto bytes = m.value().encode();
  if (bytes.size() != m.value().encoded_len()) std::abort();
  auto again = pb::vexil::table::Manifest::decode(bytes);
  if (!again.has_value() || !(again.value() == m.value())) std::abort();
  return 0;
}
