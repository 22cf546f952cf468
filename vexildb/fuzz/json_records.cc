// Reads arbitrary text as the table layer's stored JSON records: column
// definitions (schema metadata) and index statistics. Definitions that read
// must write back to a text that reads to the same definitions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexildb/embeddings.h"
#include "vexildb/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto defs = vexildb::column_definitions_from_json(text);
  if (defs) {
    auto written = vexildb::column_definitions_to_json(*defs);
    auto again = vexildb::column_definitions_from_json(written);
    if (!again || *again != *defs) std::abort();
  }
  (void)vexildb::parse_index_statistics(text);
  (void)vexildb::index_statistics_from_text(text);
  (void)vexildb::index_type_of_statistics(text);
  return 0;
}
