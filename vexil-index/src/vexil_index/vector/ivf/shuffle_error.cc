#include "vexil_index/vector/ivf/shuffle_error.h"

namespace vexil_index::vector::ivf::shuffler {

Error shuffle_io_error(const pv::ErrorValue& failure, Location loc) {
  return Error::io(pv::BoxError::msg(failure.display()), loc);
}

}  // namespace vexil_index::vector::ivf::shuffler
