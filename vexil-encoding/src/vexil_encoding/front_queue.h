// A queue taken from the front that is mostly short: a vector read from a
// moving head, where an empty deque alone already holds a block larger than
// its few items (and a read of many columns keeps several per column). The
// first item is kept in place: most queues of a wide read hold one item
// (one page per column), and then cost no allocation.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace vexil_encoding {

template <class T>
class FrontQueue {
 public:
  using Items = boost::container::small_vector<T, 1>;
  bool empty() const { return head_ == items_.size(); }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  void push_back(T item) { items_.push_back(std::move(item)); }
  // The front item is released at once; the storage is reused once empty.
  void pop_front() {
    items_[head_++] = T{};
    if (empty()) {
      items_.clear();
      head_ = 0;
    }
  }
  typename Items::iterator begin() { return items_.begin() + std::ptrdiff_t(head_); }
  typename Items::iterator end() { return items_.end(); }

 private:
  Items items_;
  size_t head_ = 0;
};

}  // namespace vexil_encoding
