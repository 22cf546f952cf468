// The page encoder and decoder interfaces of the first data-file format,
// and the write step every page encoder shares.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/object_writer.h"
#include "vexil_io/row_range.h"

namespace vexil_io::encodings {

namespace col = pv::columnar;
template <class T = void>
using Task = pv::runtime::Task<T>;
using vexil_core::Error;
using vexil_core::Result;
using ReaderRef = std::shared_ptr<const ObjectReader>;
using IndicesRef = std::shared_ptr<const col::UInt32Array>;

// A page decoder. Every operation only reads; any number may run on one
// decoder at once. The decoder must stay alive until the operation ends.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // The rows the selection names.
  virtual Task<Result<col::ArrayRef>> get(RowRangeSelection selection) const = 0;
  // Every row of the page.
  virtual Task<Result<col::ArrayRef>> decode() const = 0;
  // The rows at `indices` (ascending, repeats allowed), in index order.
  virtual Task<Result<col::ArrayRef>> take(IndicesRef indices) const = 0;
};

// A page encoder: writes the arrays (one column, in page order) and returns
// the file position the caller records for the page.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Task<Result<uint64_t>> encode(std::vector<col::ArrayRef> arrays) = 0;
};

// Offers `data` to the writer until all of it is accepted. A writer that
// accepts nothing fails with a "write zero" I/O error; I/O errors become IO
// engine errors raised at `loc`.
Task<vexil_core::Status> write_all_bytes(ObjectWriter& writer, std::span<const uint8_t> data,
                                         vexil_core::Location loc = vexil_core::Location::current());

// Refuses take indices that hold a null or go down: takes read the rows
// between the first and the last index only.
vexil_core::Status check_take_indices(const col::UInt32Array& indices,
                                      vexil_core::Location loc = vexil_core::Location::current());

// Runs the read a selection names on a decoder that offers
// `get_range(start, end)`, `length()` and `take(indices)`.
template <class D>
Task<Result<col::ArrayRef>> get_selection(const D& d, RowRangeSelection selection) {
  return std::visit(
      [&d](auto& s) -> Task<Result<col::ArrayRef>> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, RowRangeSelection::Range>) {
          return d.get_range(s.start, s.end);
        } else if constexpr (std::is_same_v<S, RowRangeSelection::RangeFull>) {
          return d.get_range(0, d.length());
        } else if constexpr (std::is_same_v<S, RowRangeSelection::RangeTo>) {
          return d.get_range(0, s.end);
        } else if constexpr (std::is_same_v<S, RowRangeSelection::RangeFrom>) {
          return d.get_range(s.start, d.length());
        } else {
          return d.take(s.offsets);
        }
      },
      selection.value);
}

// An IO engine error carrying `message` as its source.
Error io_error(std::string message, vexil_core::Location loc = vexil_core::Location::current());

}  // namespace vexil_io::encodings
