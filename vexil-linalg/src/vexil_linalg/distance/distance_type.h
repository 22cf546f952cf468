// The measure by which vectors are compared. Smaller is nearer for every
// type: the L2 distance is squared, the dot distance is 1 - x.y, the cosine
// distance 1 - cos(x, y), Hamming the number of differing bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pv/base/debug.h"
#include "vexil_linalg/error.h"

namespace vexil_linalg::distance {

enum class DistanceType : uint8_t {
  L2 = 0,
  Cosine = 1,
  Dot = 2,
  Hamming = 3,
};

// "l2", "cosine", "dot", "hamming": the form in messages and in JSON records.
std::string_view display_name(DistanceType t);
// "L2", "Cosine", "Dot", "Hamming": the form in diagnostic dumps.
std::string_view debug_name(DistanceType t);
inline void debug_fmt(pv::DebugWriter& w, DistanceType t) { w.write(debug_name(t)); }

// Case-insensitive: "l2" or "euclidean", "cosine", "dot", "hamming". Any
// other text fails with "Metric type '<text>' is not supported".
Result<DistanceType> parse_distance_type(std::string_view text);

// The exact display name only, as JSON records carry it; nullopt otherwise.
std::optional<DistanceType> distance_type_from_display_name(std::string_view text);

using PairFunction = float (*)(std::span<const float> x, std::span<const float> y);
// The per-pair function on 32-bit floats: l2_distance, cosine_distance or
// dot_distance. Hamming has none ("not yet implemented").
Result<PairFunction> pair_function(DistanceType t);

}  // namespace vexil_linalg::distance

template <>
struct fmt::formatter<vexil_linalg::distance::DistanceType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vexil_linalg::distance::DistanceType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vexil_linalg::distance::display_name(t), ctx);
  }
};
