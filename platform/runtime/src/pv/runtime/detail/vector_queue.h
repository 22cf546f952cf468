// A first-in first-out queue over one vector: items_[head_...] are queued.
// It allocates nothing until the first push, is used again from its start
// whenever it empties, and drops its served front once most of it was
// served, rather than grow.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace pv::runtime::detail {

template <class T>
class VectorQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }

  void push(T v) {
    if (empty()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 32 && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
    items_.push_back(std::move(v));
  }

  // The oldest item; the queue must not be empty.
  T pop() { return std::move(items_[head_++]); }

  // Everything queued, oldest first; the queue is left empty.
  std::vector<T> take_all() {
    std::vector<T> out;
    if (head_ == 0) {
      out.swap(items_);
    } else {
      out.assign(std::make_move_iterator(items_.begin() + std::ptrdiff_t(head_)),
                 std::make_move_iterator(items_.end()));
      items_.clear();
    }
    head_ = 0;
    return out;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace pv::runtime::detail
