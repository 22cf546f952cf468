// Failures of the shuffle's per-batch work reach its callers as IO errors
// carrying the failure's full display text.
#pragma once

#include <exception>

#include "vexil_index/vector/common.h"

namespace vexil_index::vector::ivf::shuffler {

Error shuffle_io_error(const pv::ErrorValue& failure, Location loc = Location::current());

// A task that broke down (threw) instead of giving its result: an IO error
// carrying the runtime's text of the failure.
Error shuffle_task_failure(const std::exception_ptr& failure, Location loc = Location::current());

template <class T>
Result<T> convert_shuffle_result(Result<T> r, Location loc = Location::current()) {
  if (r) return r;
  return pv::Err(shuffle_io_error(r.error(), loc));
}

template <class T, class E>
Result<T> convert_shuffle_result(pv::Result<T, E> r, Location loc = Location::current()) {
  if (r) return std::move(r).value();
  return pv::Err(shuffle_io_error(r.error(), loc));
}

}  // namespace vexil_index::vector::ivf::shuffler
