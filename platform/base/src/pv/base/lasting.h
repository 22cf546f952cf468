#pragma once

#include <memory>

namespace pv {

// A shared handle on `made` without a reference count, for an object made
// once for the whole run of the program that every query holds: copies of
// a counted handle from many threads at once are writes to one line, which
// all of them then wait for. `made` is never freed; it stays reachable
// through the static that keeps the handle.
template <class T>
std::shared_ptr<T> lasting(T* made) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), made);
}

}  // namespace pv
