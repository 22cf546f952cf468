#pragma once

// Matching the fields of one list to those of another by name, in time
// linear in the fields: a pass over every field of a wide schema must not
// search the other list once per field.

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexil_core::utils {

// For each of `wanted_count` wanted names (`wanted(i)`), the place of the
// first of `available_count` names (`available(j)`) equal to it, or none.
// The leading names that stand at the same places in both lists (all of
// them, usually) are matched there; the rest of the available names are
// indexed once. A wanted name further on that repeats one of the leading
// names (a column named twice) is found at its leading place, through an
// index of the leading names made only when such a name is missed. The
// places are the first ones whenever either list names each field once
// (a schema's top-level fields, against names that may repeat).
template <class Wanted, class Available>
std::vector<std::optional<size_t>> positions_by_name(size_t wanted_count, Wanted&& wanted, size_t available_count,
                                                     Available&& available) {
  std::vector<std::optional<size_t>> out(wanted_count);
  size_t same = 0;
  while (same < wanted_count && same < available_count &&
         std::string_view(wanted(same)) == std::string_view(available(same))) {
    out[same] = same;
    ++same;
  }
  if (same == wanted_count) return out;
  std::optional<std::unordered_map<std::string_view, size_t>> leading;
  auto in_leading = [&](std::string_view name) -> std::optional<size_t> {
    if (same == 0) return std::nullopt;
    if (!leading) {
      leading.emplace();
      leading->reserve(same);
      for (size_t j = 0; j < same; ++j) leading->try_emplace(std::string_view(available(j)), j);
    }
    auto it = leading->find(name);
    if (it == leading->end()) return std::nullopt;
    return it->second;
  };
  constexpr size_t kSearchInPlace = 16;
  if (available_count - same <= kSearchInPlace) {
    for (size_t i = same; i < wanted_count; ++i) {
      const std::string_view name(wanted(i));
      for (size_t j = same; j < available_count; ++j) {
        if (std::string_view(available(j)) == name) {
          out[i] = j;
          break;
        }
      }
      if (!out[i]) out[i] = in_leading(name);
    }
    return out;
  }
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(available_count - same);
  for (size_t j = same; j < available_count; ++j) index.try_emplace(std::string_view(available(j)), j);
  for (size_t i = same; i < wanted_count; ++i) {
    const std::string_view name(wanted(i));
    auto it = index.find(name);
    if (it != index.end()) {
      out[i] = it->second;
    } else {
      out[i] = in_leading(name);
    }
  }
  return out;
}

}  // namespace vexil_core::utils
