// A set of field ids, kept sorted in one vector: membership by binary
// search, iteration in ascending order, and a copy that is one allocation
// however many columns a projection selects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace vexil_core::datatypes {

class FieldIdSet {
 public:
  using const_iterator = std::vector<int32_t>::const_iterator;

  FieldIdSet() = default;
  FieldIdSet(std::initializer_list<int32_t> ids) : ids_(ids) { normalize(); }
  // From ids in any order, repeats allowed.
  static FieldIdSet from_unsorted(std::vector<int32_t> ids) {
    FieldIdSet s;
    s.ids_ = std::move(ids);
    s.normalize();
    return s;
  }

  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  const std::vector<int32_t>& sorted() const { return ids_; }

  bool contains(int32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  size_t count(int32_t id) const { return contains(id) ? 1 : 0; }

  // Ids met in ascending order, as a schema's pre-order gives them, are
  // appended without a search.
  void insert(int32_t id) {
    if (ids_.empty() || ids_.back() < id) {
      ids_.push_back(id);
      return;
    }
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (*at != id) ids_.insert(at, id);
  }
  void erase(int32_t id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at != ids_.end() && *at == id) ids_.erase(at);
  }

  // The set with every id of `other` added, or removed: one merge however
  // many ids change.
  void insert_all(const FieldIdSet& other) {
    if (other.empty()) return;
    if (ids_.empty() || ids_.back() < other.ids_.front()) {
      ids_.insert(ids_.end(), other.ids_.begin(), other.ids_.end());
      return;
    }
    std::vector<int32_t> merged;
    merged.reserve(ids_.size() + other.ids_.size());
    std::set_union(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::back_inserter(merged));
    ids_ = std::move(merged);
  }
  void erase_all(const FieldIdSet& other) {
    if (other.empty() || ids_.empty()) return;
    std::vector<int32_t> left;
    left.reserve(ids_.size());
    std::set_difference(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::back_inserter(left));
    ids_ = std::move(left);
  }

  friend bool operator==(const FieldIdSet&, const FieldIdSet&) = default;

 private:
  void normalize() {
    if (!std::is_sorted(ids_.begin(), ids_.end())) std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  }

  std::vector<int32_t> ids_;
};

}  // namespace vexil_core::datatypes
