// Format versions of data files.
//
// The variant order is the order of comparison: Legacy < V2_0 < Stable <
// V2_1 < Next. `Stable` and `Next` are aliases of the newest stable (2.0)
// and unstable (2.1) versions; they print as their alias names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pv/base/debug.h"
#include "vexil_core/error.h"

namespace vexil_encoding::version {

enum class VexilFileVersion : uint8_t { Legacy, V2_0, Stable, V2_1, Next };

// Stable -> V2_0, Next -> V2_1; other versions unchanged.
VexilFileVersion resolve(VexilFileVersion v);
// (major, minor) as recorded for the version.
std::pair<uint32_t, uint32_t> to_parts(VexilFileVersion v);
// Stored numbers back to a version; never yields an alias.
vexil_core::Result<VexilFileVersion> from_parts(uint32_t major, uint32_t minor);
// "legacy"/"0.1", "2.0"/"0.3", "stable", "2.1", compared without case.
vexil_core::Result<VexilFileVersion> parse(std::string_view text);
// "0.1", "2.0", "stable", "2.1", "next".
std::string_view print(VexilFileVersion v);
// The variant name: "Legacy", "V2_0", "Stable", "V2_1", "Next".
std::string_view variant_name(VexilFileVersion v);
void debug_fmt(pv::DebugWriter& w, const VexilFileVersion& v);

}  // namespace vexil_encoding::version
