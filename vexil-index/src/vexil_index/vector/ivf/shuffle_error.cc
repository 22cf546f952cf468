/*
 * Wraps a failure, given as an error value or a thrown exception, into an IO error holding its
 * text and the given location.
 */
#include "vexil_index/vector/ivf/shuffle_error.h"

#include "pv/runtime/runtime.h"

namespace vexil_index::vector::ivf::shuffler {

Error shuffle_io_error(const pv::ErrorValue& failure, Location loc) {
  return Error::io(pv::BoxError::msg(failure.display()), loc);
}

Error shuffle_task_failure(const std::exception_ptr& failure, Location loc) {
  return Error::io(pv::BoxError::msg(pv::runtime::describe_exception(failure)), loc);
}

}  // namespace vexil_index::vector::ivf::shuffler
