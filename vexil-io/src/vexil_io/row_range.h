// Which rows of a file, fragment or batch a reader is to produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pv/columnar/array.h"
#include "vexil_core/error.h"

namespace vexil_io {

struct RowRangeSelection {
  struct Range {
    size_t start, end;
  };
  struct RangeFull {};
  struct RangeTo {
    size_t end;
  };
  struct RangeFrom {
    size_t start;
  };
  struct Indices {
    std::shared_ptr<const pv::columnar::UInt32Array> offsets;
  };
  std::variant<Range, RangeFull, RangeTo, RangeFrom, Indices> value;

  static RowRangeSelection range(size_t s, size_t e) { return {Range{s, e}}; }
  static RowRangeSelection full() { return {RangeFull{}}; }
  static RowRangeSelection to(size_t e) { return {RangeTo{e}}; }
  static RowRangeSelection from(size_t s) { return {RangeFrom{s}}; }
  static RowRangeSelection indices(std::shared_ptr<const pv::columnar::UInt32Array> a) {
    return {Indices{std::move(a)}};
  }

  // "Range(10..20)", "RangeFull", "RangeTo(5)", "RangeFrom(3)", "Indices(1,3,5)"
  std::string display() const;
  // The display form, but for `Indices`: "Indices(" and the array's debug
  // text ("PrimitiveArray<UInt32>\n[\n  1,\n  null,\n]"), then ")".
  std::string debug() const;
};

vexil_core::Result<std::shared_ptr<const pv::columnar::UInt32Array>> row_range_selection_to_offsets(
    const RowRangeSelection& s);
vexil_core::Result<RowRangeSelection> row_range_selection_slice(const RowRangeSelection& s, size_t start,
                                                                size_t length);
bool row_range_selection_valid_given_len(const RowRangeSelection& s, size_t len);
RowRangeSelection row_range_selection_from_offsets(const std::vector<uint32_t>& offsets);

}  // namespace vexil_io
