/*
 * Turns a row selection into text, explicit offsets or a narrower selection, and checks it against
 * a row count. Each operation visits the variant and treats its five forms separately; ranges are
 * half-open, and the forms without an end are the ones that cannot be listed as offsets. Nothing
 * here changes a selection: slicing builds a new one.
 */
#include "vexil_io/row_range.h"

#include <numeric>

#include <fmt/format.h>

#include "pv/base/overload.h"

namespace vexil_io {

namespace {
using pv::columnar::UInt32Array;

using pv::Overload;

std::shared_ptr<const UInt32Array> sequence(uint32_t start, uint32_t end) {
  // An end at or below the start gives an empty array; without the test the unsigned difference
  // would wrap to a huge size. 3..6 gives 3, 4, 5.
  std::vector<uint32_t> v(end > start ? end - start : 0);
  std::iota(v.begin(), v.end(), start);
  return UInt32Array::from_values(std::move(v));
}

vexil_core::Error slice_error(size_t start, size_t length, size_t size) {
  return vexil_core::error::invalid_input_from_string(
      fmt::format("Cannot slice from {} with length {} given a selection of size {}", start, length, size));
}
}  // namespace

// Indices are joined straight from the values buffer without asking which entries are null;
// debug() is the form that shows nulls.
std::string RowRangeSelection::display() const {
  return std::visit(
      Overload{[](const Range& r) { return fmt::format("Range({}..{})", r.start, r.end); },
               [](const RangeFull&) { return std::string("RangeFull"); },
               [](const RangeTo& r) { return fmt::format("RangeTo({})", r.end); },
               [](const RangeFrom& r) { return fmt::format("RangeFrom({})", r.start); },
               [](const Indices& i) { return fmt::format("Indices({})", fmt::join(i.offsets->values(), ",")); }},
      value);
}

// As the display form, but an `Indices` selection shows its array's own
// debug text (its type, then one entry a line, nulls as null).
std::string RowRangeSelection::debug() const {
  if (const auto* i = std::get_if<Indices>(&value)) return fmt::format("Indices({})", i->offsets->to_string());
  return display();
}

vexil_core::Result<std::shared_ptr<const UInt32Array>> row_range_selection_to_offsets(const RowRangeSelection& s) {
  using R = RowRangeSelection;
  using Out = vexil_core::Result<std::shared_ptr<const UInt32Array>>;
  return std::visit(
      Overload{[](const R::Range& r) -> Out { return sequence(uint32_t(r.start), uint32_t(r.end)); },
               [](const R::RangeFull&) -> Out {
                 return pv::Err(vexil_core::error::invalid_input_from_str("cannot materialize RangeFull"));
               },
               [](const R::RangeTo& r) -> Out { return sequence(0, uint32_t(r.end)); },
               [](const R::RangeFrom&) -> Out {
                 return pv::Err(vexil_core::error::invalid_input_from_str("cannot materialize RangeFrom"));
               },
               [](const R::Indices& i) -> Out { return i.offsets; }},
      s.value);
}

// start counts from the selection's first row, not from row 0 of the file. Slicing 10..20 with
// start 3 and length 4 gives 13..17; start 8 with length 4 would end at 22, past 20, and fails
// with a reported size of 10.
vexil_core::Result<RowRangeSelection> row_range_selection_slice(const RowRangeSelection& s, size_t start,
                                                                size_t length) {
  using R = RowRangeSelection;
  using Out = vexil_core::Result<RowRangeSelection>;
  // RangeFull and RangeFrom carry no end to test against, so their slices are built unchecked;
  // whether they fit the file is for row_range_selection_valid_given_len to tell.
  return std::visit(
      Overload{[&](const R::Range& r) -> Out {
                 if (r.start + start + length > r.end) return pv::Err(slice_error(start, length, r.end - r.start));
                 return R::range(r.start + start, r.start + start + length);
               },
               [&](const R::RangeFull&) -> Out { return R::range(start, start + length); },
               [&](const R::RangeTo& r) -> Out {
                 if (start + length > r.end) return pv::Err(slice_error(start, length, r.end));
                 return R::range(start, start + length);
               },
               [&](const R::RangeFrom& r) -> Out { return R::range(r.start + start, r.start + start + length); },
               [&](const R::Indices& i) -> Out {
                 size_t n = static_cast<size_t>(i.offsets->len());
                 if (start + length > n) return pv::Err(slice_error(start, length, n));
                 // Here start and length count entries of the offsets array, not rows: entries 1
                 // and 2 of 4, 9, 7 are the rows 9 and 7.
                 auto sliced = pv::columnar::downcast<UInt32Array>(i.offsets->slice(int64_t(start), int64_t(length)));
                 return R::indices(std::move(sliced));
               }},
      s.value);
}

// A range must start on an existing row even when it is empty: with len 5, both 5..5 and a
// RangeFrom of 5 are refused, while a RangeTo of 5 passes, and so does a RangeTo of 0 with len 0.
bool row_range_selection_valid_given_len(const RowRangeSelection& s, size_t len) {
  using R = RowRangeSelection;
  return std::visit(
      Overload{[&](const R::Range& r) { return r.start < len && r.end <= len; },
               [&](const R::RangeFull&) { return true; }, [&](const R::RangeTo& r) { return r.end <= len; },
               [&](const R::RangeFrom& r) { return r.start < len; },
               [&](const R::Indices& i) {
                 uint32_t bound = static_cast<uint32_t>(len);
                 for (int64_t k = 0; k < i.offsets->len(); ++k) {
                   // A null entry is tested as row 0, so it passes unless the bound is 0. An array
                   // without entries passes for whatever len.
                   uint32_t v = i.offsets->is_null(k) ? 0 : i.offsets->value(k);
                   if (!(v < bound)) return false;
                 }
                 return true;
               }},
      s.value);
}

// The offsets are not sorted, deduplicated or checked against a row count here; a caller that
// needs them in bounds has to run the validity check itself.
RowRangeSelection row_range_selection_from_offsets(const std::vector<uint32_t>& offsets) {
  return RowRangeSelection::indices(UInt32Array::from_values(offsets));
}

}  // namespace vexil_io
