// Feeds arbitrary bytes to the ZIP reader: opening, reading every entry one by
// one and as a batch, and the shared cache.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvelant_zip/archive.h"
#include "corvelant_zip/office.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = pv::Bytes::copy_from(std::span<const uint8_t>(data, size));
  corvelant_zip::Limits limits{
      .max_entry_size = 8 << 20, .max_ratio = 100, .ratio_floor = 1 << 20, .max_total = 32 << 20};
  auto archive = corvelant_zip::office::OfficeArchive::open(bytes, limits);
  if (!archive) return 0;
  std::vector<std::string> names;
  for (const auto& [name, entry] : archive->archive().entries()) {
    names.push_back(name);
    (void)archive->archive().read(name);
    (void)archive->archive().read_to_string(name);
    (void)archive->read_shared(name);
  }
  (void)archive->read_many(names);
  (void)corvelant_zip::path::normalize(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
