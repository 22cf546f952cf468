#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "vexil_index/vector/graph/graph.h"

namespace vexil_index::vector::graph {

// The candidates of a search come out nearest first, its results farthest
// first.
struct NearerFirst {
  bool operator()(const Neighbor& a, const Neighbor& b) const { return total_less(b.dist, a.dist); }
};
struct FartherFirst {
  bool operator()(const Neighbor& a, const Neighbor& b) const { return total_less(a.dist, b.dist); }
};

// A binary heap over a vector that the caller keeps, so that its room
// outlives the heap.
template <class Cmp>
class Heap {
 public:
  Heap(std::vector<Neighbor>& items, size_t reserve) : items_(items) {
    items_.clear();
    items_.reserve(reserve);
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const Neighbor& top() const { return items_.front(); }
  // The entry that would come out after the top (the first of its two
  // children), or null when the heap holds one entry or none.
  const Neighbor* after_top() const {
    if (items_.size() < 2) return nullptr;
    if (items_.size() < 3 || !Cmp{}(items_[1], items_[2])) return &items_[1];
    return &items_[2];
  }
  // push and pop move the entries as the standard heap functions do (the
  // same arrangement, so the same entry wins among equal distances), written
  // here so that they inline into the search loop. pop and replace_top are
  // forced to (left to itself the compiler keeps them out of line: 1.6 % of
  // a walk's instructions); forcing push too puts its sift out of line and
  // costs more than it saves.
  void push(Neighbor n) {
    items_.push_back(n);
    sift_up(items_.size() - 1, n);
  }
  __attribute__((always_inline)) Neighbor pop() {
    Neighbor* a = items_.data();
    const Neighbor top = a[0];
    const Neighbor last = a[items_.size() - 1];
    items_.pop_back();
    const size_t len = items_.size();
    if (len == 0) return top;
    // The hole left by the top goes down to a leaf along the children that
    // come out first, then the last entry goes up from there.
    size_t hole = 0;
    size_t child = 0;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      if (Cmp{}(a[child], a[child - 1])) --child;
      a[hole] = a[child];
      hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      a[hole] = a[child - 1];
      hole = child - 1;
    }
    sift_up(hole, last);
    return top;
  }
  // pop then push in one pass: `n` takes the top's place and goes down.
  __attribute__((always_inline)) void replace_top(Neighbor n) {
    Neighbor* a = items_.data();
    const size_t len = items_.size();
    size_t hole = 0;
    for (;;) {
      size_t child = 2 * hole + 1;
      if (child >= len) break;
      if (child + 1 < len && Cmp{}(a[child], a[child + 1])) ++child;
      if (!Cmp{}(n, a[child])) break;
      a[hole] = a[child];
      hole = child;
    }
    a[hole] = n;
  }
  // Leaves the entries in ascending distance (no longer a heap).
  void sort_ascending() { sort_ascending(items_.size()); }
  // Leaves the `first` nearest entries at the front in ascending distance
  // and the others after them in no order: a search that returns k of its
  // ef results orders only those (at k 10 and ef 128 over 200,000 nodes the
  // sort fell from 3.6 % to 1.1 % of a query's samples).
  void sort_ascending(size_t first) {
    auto less = [](const Neighbor& a, const Neighbor& b) { return a < b; };
    if (first < items_.size()) std::nth_element(items_.begin(), items_.begin() + long(first), items_.end(), less);
    std::sort(items_.begin(), items_.begin() + long(std::min(first, items_.size())), less);
  }

 private:
  void sift_up(size_t hole, Neighbor n) {
    Neighbor* a = items_.data();
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!Cmp{}(a[parent], n)) break;
      a[hole] = a[parent];
      hole = parent;
    }
    a[hole] = n;
  }
  std::vector<Neighbor>& items_;
};

}  // namespace vexil_index::vector::graph
