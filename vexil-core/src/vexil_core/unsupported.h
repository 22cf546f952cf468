// Fixed refusal texts of operations that some nodes, indexes and readers do
// not offer, and the type guard of captured row ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pv/columnar/array.h"

namespace vexil_core::unsupported {

inline constexpr std::string_view kNotImplemented = "not implemented";
inline constexpr std::string_view kNotYetImplemented = "not yet implemented";
inline constexpr std::string_view kOnlyForIvf = "not implemented: only for IVF";
inline constexpr std::string_view kOnlyForIvfHnsw = "not yet implemented: this method is for only IVF_HNSW_* index";
inline constexpr std::string_view kOnlyForV2Ivf = "not implemented: only for v2 IVFIndex";
inline constexpr std::string_view kHnswRemap = "not implemented: HNSW remap is not supported yet";
inline constexpr std::string_view kLegacyOnV2File = "legacy function called on v2 file";

// The message a row-id capture yields in place of a batch whose `_rowid`
// column is not UInt64; none when the column has the right type.
std::optional<std::string> row_id_type_guard(const pv::columnar::Array& row_ids);

}  // namespace vexil_core::unsupported
