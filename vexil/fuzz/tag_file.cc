// Reads arbitrary bytes as a tag file. Whatever is accepted must be written
// back as a file that reads the same; nothing may crash on the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexil/dataset/refs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexil::dataset::refs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_tag_contents(text);
  // The name rules see the same bytes as a tag name.
  (void)check_valid_ref(text);
  if (!parsed) return 0;
  const std::string written = tag_file_text(parsed.value());
  auto again = parse_tag_contents(written);
  if (!again || !(again.value() == parsed.value())) std::abort();
  return 0;
}
