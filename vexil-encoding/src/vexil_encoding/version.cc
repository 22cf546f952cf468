/*
 * Converts format versions between the enum, recorded number pairs and text. Numbers are produced
 * through `resolve`, so an alias is recorded as the concrete version behind it, while printing
 * bypasses it and keeps the alias name.
 */
#include "vexil_encoding/version.h"

#include <fmt/format.h>

namespace vexil_encoding::version {

VexilFileVersion resolve(VexilFileVersion v) {
  switch (v) {
    case VexilFileVersion::Stable:
      return VexilFileVersion::V2_0;
    case VexilFileVersion::Next:
      return VexilFileVersion::V2_1;
    default:
      return v;
  }
}

std::pair<uint32_t, uint32_t> to_parts(VexilFileVersion v) {
  switch (resolve(v)) {
    case VexilFileVersion::Legacy:
      return {0, 2};
    case VexilFileVersion::V2_0:
      return {2, 0};
    // Next arrives here as V2_1, since `resolve` has already replaced both aliases.
    default:
      return {2, 1};
  }
}

vexil_core::Result<VexilFileVersion> from_parts(uint32_t major, uint32_t minor) {
  // Several pairs share a version, so numbers may change on a round trip: 0.1 reads as Legacy,
  // which `to_parts` gives as 0.2, and 0.3 comes back as 2.0.
  if (major == 0 && minor <= 2) return VexilFileVersion::Legacy;
  if ((major == 0 && minor == 3) || (major == 2 && minor == 0)) return VexilFileVersion::V2_0;
  if (major == 2 && minor == 1) return VexilFileVersion::V2_1;
  return pv::Err(
      vexil_core::error::invalid_input_from_string(fmt::format("Unknown Vexil storage version: {}.{}", major, minor)));
}

vexil_core::Result<VexilFileVersion> parse(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters in a copy, so the locale plays no part and the error below quotes the text
  // as given.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower == "legacy" || lower == "0.1") return VexilFileVersion::Legacy;
  if (lower == "2.0" || lower == "0.3") return VexilFileVersion::V2_0;
  if (lower == "stable") return VexilFileVersion::Stable;
  if (lower == "2.1") return VexilFileVersion::V2_1;
  return pv::Err(vexil_core::error::invalid_input_from_string(fmt::format("Unknown Vexil storage version: {}", text)));
}

namespace {
// Indexed by the variant.
constexpr std::string_view kPrinted[] = {"0.1", "2.0", "stable", "2.1", "next"};
constexpr std::string_view kNames[] = {"Legacy", "V2_0", "Stable", "V2_1", "Next"};
}  // namespace

// The enum value is the index, so a variant added or moved needs the same change in both tables.
std::string_view print(VexilFileVersion v) { return kPrinted[size_t(v)]; }

std::string_view variant_name(VexilFileVersion v) { return kNames[size_t(v)]; }

void debug_fmt(pv::DebugWriter& w, const VexilFileVersion& v) { w.write(variant_name(v)); }

}  // namespace vexil_encoding::version
