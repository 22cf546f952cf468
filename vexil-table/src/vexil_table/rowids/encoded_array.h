// Compact lists of u64: a base plus 16- or 32-bit offsets when the values
// span a small interval, plain 64-bit values otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vexil_core/error.h"

namespace vexil_table::rowids::encoded_array {

struct U16Array {
  uint64_t base = 0;
  std::vector<uint16_t> offsets;
  friend bool operator==(const U16Array&, const U16Array&) = default;
};
struct U32Array {
  uint64_t base = 0;
  std::vector<uint32_t> offsets;
  friend bool operator==(const U32Array&, const U32Array&) = default;
};
struct U64Array {
  std::vector<uint64_t> values;
  friend bool operator==(const U64Array&, const U64Array&) = default;
};

// Outcome of a binary search: the index of a match, or where v would go.
struct SearchResult {
  bool found = false;
  size_t index = 0;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

class EncodedU64Array {
 public:
  using Form = std::variant<U16Array, U32Array, U64Array>;

  EncodedU64Array() : form_(U64Array{}) {}
  explicit EncodedU64Array(Form f) : form_(std::move(f)) {}

  // The narrowest form holding `values` in the same order.
  static EncodedU64Array from_values(std::vector<uint64_t> values);
  template <class Range>
  static EncodedU64Array collect(const Range& r) {
    std::vector<uint64_t> v;
    for (uint64_t x : r) v.push_back(x);
    return from_values(std::move(v));
  }

  const Form& form() const { return form_; }
  size_t count() const;
  std::optional<uint64_t> value_at(size_t i) const;
  // Value i; i must be below count().
  uint64_t at(size_t i) const;
  // Every value in order.
  std::vector<uint64_t> to_vector() const;
  // Meaningful on ascending lists.
  SearchResult search(uint64_t v) const;
  // The values [offset, offset + len), encoded anew.
  vexil_core::Result<EncodedU64Array> window(size_t offset, size_t len) const;
  // Bytes per stored value (2, 4 or 8) and the allocated element count.
  size_t width() const;
  size_t capacity() const;

  // Random-access iteration over the values; runs both ways.
  class Iterator {
   public:
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const EncodedU64Array* a, size_t i) : a_(a), i_(i) {}
    uint64_t operator*() const { return a_->at(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    Iterator& operator--() {
      --i_;
      return *this;
    }
    Iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    Iterator& operator+=(difference_type n) {
      i_ = size_t(difference_type(i_) + n);
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      i_ = size_t(difference_type(i_) - n);
      return *this;
    }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    const EncodedU64Array* a_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count()); }
  // The values in order, walkable from either end.
  struct Values {
    using difference_type = Iterator::difference_type;
    Iterator first, last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    // Moves the front (or the back) over up to n values without reading
    // them; returns how many of the n positions were left, the values having
    // run out first (0 when all n were skipped).
    size_t advance_by(size_t n) {
      const size_t step = std::min(n, size_t(last - first));
      first += difference_type(step);
      return n - step;
    }
    size_t advance_back_by(size_t n) {
      const size_t step = std::min(n, size_t(last - first));
      last -= difference_type(step);
      return n - step;
    }
  };
  Values values() const { return {begin(), end()}; }

  friend bool operator==(const EncodedU64Array&, const EncodedU64Array&) = default;

 private:
  Form form_;
};

}  // namespace vexil_table::rowids::encoded_array
