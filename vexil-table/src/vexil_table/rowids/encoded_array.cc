/*
 * Picks a storage form from the spread between the smallest and largest value, then answers
 * lookups without expanding the list. from_values makes that choice, and window goes through it
 * again, so a window can end up narrower than its source. Reads add the base back to a stored
 * offset, while searches subtract it from the wanted value and compare offsets. The switches and
 * the width table depend on the order of the alternatives in Form.
 */
#include "vexil_table/rowids/encoded_array.h"

#include <algorithm>
#include <limits>

namespace vexil_table::rowids::encoded_array {
namespace {

template <class Off>
SearchResult search_offsets(const std::vector<Off>& offsets, uint64_t base, uint64_t v) {
  // Below the base, v - base would wrap; v sorts before the whole list, hence index 0.
  if (v < base) return {false, 0};
  uint64_t rel = v - base;
  // Without this test the cast below would truncate: base 100 and v 65636 give rel 65536, which
  // becomes 0 as a 16-bit offset and would match the value 100.
  if (rel > std::numeric_limits<Off>::max()) return {false, offsets.size()};
  auto it = std::lower_bound(offsets.begin(), offsets.end(), static_cast<Off>(rel));
  size_t i = static_cast<size_t>(it - offsets.begin());
  return {it != offsets.end() && *it == rel, i};
}

// Applies f to the stored list: the offsets, or the plain values.
template <class F>
size_t with_list(const EncodedU64Array::Form& form, F f) {
  return std::visit(
      [&](const auto& a) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, U64Array>) {
          return f(a.values);
        } else {
          return f(a.offsets);
        }
      },
      form);
}

}  // namespace

EncodedU64Array EncodedU64Array::from_values(std::vector<uint64_t> values) {
  if (values.empty()) return EncodedU64Array(U64Array{});
  auto [mn, mx] = std::minmax_element(values.begin(), values.end());
  uint64_t base = *mn;
  // The values 1000, 1005 and 70000 give base 1000 and d = 69000, too wide for 16 bits, so the
  // offsets 0, 5 and 69000 are stored in 32 bits. Input order is kept; sorting is not required
  // here.
  uint64_t d = *mx - base;
  if (d <= 0xFFFF) {
    U16Array a{base, {}};
    a.offsets.reserve(values.size());
    for (uint64_t v : values) a.offsets.push_back(static_cast<uint16_t>(v - base));
    return EncodedU64Array(std::move(a));
  }
  if (d <= 0xFFFFFFFFull) {
    U32Array a{base, {}};
    a.offsets.reserve(values.size());
    for (uint64_t v : values) a.offsets.push_back(static_cast<uint32_t>(v - base));
    return EncodedU64Array(std::move(a));
  }
  return EncodedU64Array(U64Array{std::move(values)});
}

size_t EncodedU64Array::count() const {
  return with_list(form_, [](const auto& v) { return v.size(); });
}

// The index is not checked here; value_at is the variant that tests it first.
uint64_t EncodedU64Array::at(size_t i) const {
  switch (form_.index()) {
    case 0: {
      const auto& a = std::get<0>(form_);
      return a.base + a.offsets[i];
    }
    case 1: {
      const auto& a = std::get<1>(form_);
      return a.base + a.offsets[i];
    }
    default:
      return std::get<2>(form_).values[i];
  }
}

std::optional<uint64_t> EncodedU64Array::value_at(size_t i) const {
  if (i >= count()) return std::nullopt;
  return at(i);
}

std::vector<uint64_t> EncodedU64Array::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(count());
  for (uint64_t v : *this) out.push_back(v);
  return out;
}

SearchResult EncodedU64Array::search(uint64_t v) const {
  switch (form_.index()) {
    case 0: {
      const auto& a = std::get<0>(form_);
      return search_offsets(a.offsets, a.base, v);
    }
    case 1: {
      const auto& a = std::get<1>(form_);
      return search_offsets(a.offsets, a.base, v);
    }
    default: {
      const auto& vals = std::get<2>(form_).values;
      auto it = std::lower_bound(vals.begin(), vals.end(), v);
      return {it != vals.end() && *it == v, static_cast<size_t>(it - vals.begin())};
    }
  }
}

vexil_core::Result<EncodedU64Array> EncodedU64Array::window(size_t offset, size_t len) const {
  size_t n = count();
  // Comparing len with n - offset, once offset <= n is known, avoids the overflow that offset +
  // len could have.
  if (offset > n || len > n - offset) {
    return pv::Err(vexil_core::error::invalid_input_from_string("array window [" + std::to_string(offset) + ", +" +
                                                                std::to_string(len) + ") exceeds " + std::to_string(n) +
                                                                " values"));
  }
  std::vector<uint64_t> vals;
  vals.reserve(len);
  for (size_t i = offset; i < offset + len; ++i) vals.push_back(at(i));
  return from_values(std::move(vals));
}

size_t EncodedU64Array::width() const {
  static constexpr size_t kWidths[] = {2, 4, 8};
  return kWidths[form_.index()];
}

size_t EncodedU64Array::capacity() const {
  return with_list(form_, [](const auto& v) { return v.capacity(); });
}

}  // namespace vexil_table::rowids::encoded_array
