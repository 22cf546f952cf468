// Reads arbitrary bytes as a whole manifest file: the footer, the manifest
// region (taken from the last 64 KiB, and from the bytes before them when
// the message starts earlier), the message and its records, and the index
// section it points at. Whatever is accepted must convert back to a message
// and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vexil_io/utils.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/manifest.h"

namespace {

namespace manifest = vexil_table::io::manifest;
namespace format = vexil_table::format;

void check_round_trip(const format::Manifest& m) {
  // A manifest that was read back is never too deep to be stored again.
  auto stored = format::manifest_to_pb(m);
  if (!stored) std::abort();
  const auto& message = stored.value();
  auto bytes = message.encode();
  auto decoded = ::pb::vexil::table::Manifest::decode(std::span<const uint8_t>(bytes));
  if (!decoded) std::abort();
  auto again = format::manifest_from_pb(std::move(decoded).value());
  if (!again) std::abort();
  auto restored = format::manifest_to_pb(again.value());
  if (!restored || !(restored.value() == message)) std::abort();
}

void read_indexes(const pv::Bytes& file, const format::Manifest& m) {
  if (!m.index_section || *m.index_section >= file.size()) return;
  auto section = vexil_io::utils::read_message_from_buffer<::pb::vexil::table::IndexSection>(
      file.slice(*m.index_section, file.size() - *m.index_section));
  if (!section) return;
  for (auto& entry : section.value().indices) {
    auto r = format::index_metadata_from_pb(std::move(entry));
    if (r) {
      auto back = format::index_metadata_from_pb(format::index_metadata_to_pb(r.value()));
      if (!back || !(back.value() == r.value())) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pv::Bytes file = pv::Bytes::copy_from(std::span<const uint8_t>(data, size));
  const size_t start = size > manifest::kTailSize ? size - manifest::kTailSize : 0;
  auto parsed = manifest::parse_manifest_tail(file.slice(start, size - start), size);
  if (!parsed) return 0;
  std::optional<format::Manifest> m = std::move(parsed.value().manifest);
  if (!m && parsed.value().front_needed) {
    const auto front = *parsed.value().front_needed;
    auto region = manifest::parse_manifest_region(file.slice(front.start, size - front.start));
    if (region) m = std::move(region).value();
  }
  if (!m || !manifest::check_manifest_contents(*m)) return 0;
  check_round_trip(*m);
  read_indexes(file, *m);
  return 0;
}
