/*
 * Works out which rows of a child array a span of parent rows reaches, and counts the nulls inside
 * a span, so that nulls a slice hides stay out of the count.
 */
#include "vexil_file/writer/row_span.h"

namespace vexil_file::writer {

namespace col = pv::columnar;

size_t nulls_within(const col::ArrayData& data, Rows rows) {
  const auto& nulls = data.nulls();
  if (!nulls || nulls->null_count() == 0 || rows.length == 0) return 0;
  if (rows.begin == 0 && rows.length == data.len()) return nulls->null_count();
  const auto bits = nulls->inner().slice(size_t(rows.begin), size_t(rows.length));
  // Set bits mark valid rows, so the unset ones are the nulls: bits 0, 1, 1 give 3 - 2 = 1.
  return bits.len() - bits.count_set_bits();
}

Rows child_rows(const col::ArrayData& data, size_t i, Rows rows) {
  const col::ArrayData& child = data.child(i);
  const Rows whole{0, child.len()};
  if (rows.length == 0) return Rows{};
  Rows out = whole;
  switch (data.type().id()) {
    case col::TypeId::Struct:
      out = Rows{data.offset() + rows.begin, rows.length};
      break;
    case col::TypeId::FixedSizeList: {
      const int64_t size = data.type().fixed_size();
      // With offset 2, list size 3 and rows {1, 4} the child rows are {9, 12}.
      out = Rows{(data.offset() + rows.begin) * size, rows.length * size};
      break;
    }
    case col::TypeId::List:
    case col::TypeId::LargeList: {
      if (data.buffers().empty()) break;
      auto range = [&](auto* offsets) {
        return Rows{int64_t(offsets[rows.begin]), int64_t(offsets[rows.begin + rows.length] - offsets[rows.begin])};
      };
      out = data.type().id() == col::TypeId::List ? range(data.values<int32_t>()) : range(data.values<int64_t>());
      break;
    }
    default:
      break;
  }
  // Subtracting begin from the child's length, rather than adding begin and length, keeps the
  // check from overflowing.
  if (out.begin < 0 || out.length < 0 || out.begin > child.len() || out.length > child.len() - out.begin) return whole;
  return out;
}

}  // namespace vexil_file::writer
