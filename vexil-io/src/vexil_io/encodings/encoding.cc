/*
 * Holds steps that page encoders and decoders share: writing bytes, checking take indices and
 * building I/O errors that carry the caller's location.
 */
#include "vexil_io/encodings/encoding.h"

namespace vexil_io::encodings {

// The coroutine keeps only a view of `data`, so the bytes must outlive the returned task.
Task<vexil_core::Status> write_all_bytes(ObjectWriter& writer, std::span<const uint8_t> data,
                                         vexil_core::Location loc) {
  auto r = co_await writer.write_all(data);
  if (!r) co_return pv::Err(vexil_core::error_from_io_error(pv::BoxError::from(std::move(r).error()), loc));
  co_return vexil_core::Status{};
}

vexil_core::Status check_take_indices(const col::UInt32Array& indices, vexil_core::Location loc) {
  if (indices.null_count() > 0)
    return pv::Err(Error::invalid_input(vexil_core::error::box_text("take indices must not hold nulls"), loc));
  auto v = indices.values();
  // Equal neighbours pass and an empty list skips the loop: {3, 3, 7} is accepted, {3, 7, 5} fails
  // with 5 after 7.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[i - 1])
      return pv::Err(
          Error::invalid_input(vexil_core::error::box_text("take indices must be in ascending order, found " +
                                                           std::to_string(v[i]) + " after " + std::to_string(v[i - 1])),
                               loc));
  }
  return {};
}

Error io_error(std::string message, vexil_core::Location loc) {
  return Error::io(vexil_core::error::box_text(std::move(message)), loc);
}

}  // namespace vexil_io::encodings
