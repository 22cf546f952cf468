#include "vexil_encoding/direct_take.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/unwritten_buffer.h"
#include "vexil_encoding/errors.h"
#include "vexil_io/mapped.h"

namespace vexil_encoding::decoder {

namespace {

using Page = DirectTake::Page;

// Bytes per value of a type read as one fixed-width buffer; none otherwise.
std::optional<uint64_t> leaf_width(const col::DataType& type) {
  switch (type.id()) {
    case col::TypeId::Null:
    case col::TypeId::Boolean:
    case col::TypeId::Dictionary:
      return std::nullopt;
    default:
      break;
  }
  auto w = type.primitive_width();
  if (!w || *w <= 0) return std::nullopt;
  return uint64_t(*w);
}

// The position of a page buffer of `size_needed` bytes or more; none when
// the description points elsewhere or the buffer is too short.
std::optional<uint64_t> page_buffer(const std::optional<pb::Buffer>& buffer, const PageInfo& page,
                                    uint64_t size_needed) {
  if (!buffer || int32_t(buffer->buffer_type) != 0) return std::nullopt;
  if (buffer->buffer_index >= page.buffer_offsets_and_sizes.size()) return std::nullopt;
  auto [pos, size] = page.buffer_offsets_and_sizes[buffer->buffer_index];
  if (pos + size < pos || size < size_needed) return std::nullopt;
  return pos;
}

// The position and size of a page buffer; none when the description points
// elsewhere.
std::optional<std::pair<uint64_t, uint64_t>> page_buffer_extent(const std::optional<pb::Buffer>& buffer,
                                                                const PageInfo& page) {
  if (!buffer || int32_t(buffer->buffer_type) != 0) return std::nullopt;
  if (buffer->buffer_index >= page.buffer_offsets_and_sizes.size()) return std::nullopt;
  auto [pos, size] = page.buffer_offsets_and_sizes[buffer->buffer_index];
  if (pos + size < pos) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(pos, size);
}

// An uncompressed buffer of `count` values of `bits` each.
std::optional<uint64_t> flat_values(const pb::ArrayEncoding& e, const PageInfo& page, uint64_t count, uint64_t bits) {
  const auto* f = e.get_flat();
  if (!f || f->compression || f->bits_per_value != bits) return std::nullopt;
  uint64_t needed = 0;
  if (__builtin_mul_overflow(count, bits, &needed)) return std::nullopt;
  return page_buffer(f->buffer, page, needed / 8 + (needed % 8 != 0));
}

// The values of the page's rows as one buffer: plain values of the leaf
// type, or for a fixed-size list, a list of `dimension` plain items without
// nulls a row.
std::optional<uint64_t> plain_values(const pb::ArrayEncoding& e, const PageInfo& page, const DirectTake::Column& c) {
  if (c.dimension == 0) return flat_values(e, page, page.num_rows, c.width * 8);
  const auto* l = e.get_fixed_size_list();
  if (!l || l->dimension != c.dimension || !l->items) return std::nullopt;
  const pb::ArrayEncoding* items = &*l->items;
  if (const auto* n = items->get_nullable()) {
    const auto* none = n->get_no_nulls();
    if (!none || !none->values) return std::nullopt;
    items = &*none->values;
  }
  uint64_t count = 0;
  if (__builtin_mul_overflow(page.num_rows, c.dimension, &count)) return std::nullopt;
  return flat_values(*items, page, count, c.width / c.dimension * 8);
}

// The page as the direct road reads it; none when it is of another kind.
std::optional<Page> plain_page(const PageInfo& info, const DirectTake::Column& c) {
  const auto* e = info.encoding.as_legacy();
  if (!e) return std::nullopt;
  Page page;
  page.num_rows = info.num_rows;
  if (e->get_flat() || e->get_fixed_size_list()) {
    auto pos = plain_values(*e, info, c);
    if (!pos) return std::nullopt;
    page.values_position = *pos;
    return page;
  }
  const auto* n = e->get_nullable();
  if (!n) return std::nullopt;
  if (const auto* none = n->get_no_nulls()) {
    if (!none->values) return std::nullopt;
    auto pos = plain_values(*none->values, info, c);
    if (!pos) return std::nullopt;
    page.values_position = *pos;
    return page;
  }
  if (const auto* some = n->get_some_nulls()) {
    if (!some->validity || !some->values) return std::nullopt;
    auto validity = flat_values(*some->validity, info, info.num_rows, 1);
    auto values = plain_values(*some->values, info, c);
    if (!validity || !values) return std::nullopt;
    page.nulls = Page::Nulls::Some;
    page.validity_position = *validity;
    page.values_position = *values;
    return page;
  }
  if (n->get_all_nulls()) {
    page.nulls = Page::Nulls::All;
    return page;
  }
  return std::nullopt;
}

// A page of strings as the direct road reads it: the 64-bit end position of
// each value (plain, without a validity of their own) and the values' bytes
// (plain); none when it is stored otherwise.
std::optional<Page> string_page(const PageInfo& info) {
  const auto* e = info.encoding.as_legacy();
  if (const auto* n = e ? e->get_nullable() : nullptr; n && n->get_all_nulls()) {
    Page page;
    page.num_rows = info.num_rows;
    page.nulls = Page::Nulls::All;
    return page;
  }
  const auto* b = e ? e->get_binary() : nullptr;
  if (!b || !b->indices || !b->bytes) return std::nullopt;
  const pb::ArrayEncoding* ends = &*b->indices;
  if (const auto* n = ends->get_nullable()) {
    const auto* none = n->get_no_nulls();
    if (!none || !none->values) return std::nullopt;
    ends = &*none->values;
  }
  auto ends_at = flat_values(*ends, info, info.num_rows, 64);
  const auto* bytes = b->bytes->get_flat();
  if (!ends_at || !bytes || bytes->compression || bytes->bits_per_value != 8) return std::nullopt;
  auto extent = page_buffer_extent(bytes->buffer, info);
  if (!extent) return std::nullopt;
  Page page;
  page.num_rows = info.num_rows;
  page.ends_position = *ends_at;
  page.values_position = extent->first;
  page.bytes_size = extent->second;
  page.null_adjustment = b->null_adjustment;
  return page;
}

// The column as the direct road reads it, pages aside: a fixed-width leaf,
// a fixed-size list of such leaves, or a string or binary leaf.
std::optional<DirectTake::Column> plain_column(const col::DataType& type) {
  DirectTake::Column c;
  c.type = type;
  if (type.is_byte_array()) {
    c.offset_width = uint64_t(type.offset_width());
    return c;
  }
  if (type.id() == col::TypeId::FixedSizeList) {
    const col::DataType& item = type.item_type();
    auto w = leaf_width(item);
    if (!w || type.fixed_size() <= 0) return std::nullopt;
    c.dimension = uint64_t(type.fixed_size());
    c.width = *w * c.dimension;
    c.item_type = item;
    return c;
  }
  auto w = leaf_width(type);
  if (!w) return std::nullopt;
  c.width = *w;
  return c;
}

// Rows [begin, end) of the take that fall in one page of one column, and
// where their buffers are among the take's read ranges.
struct Stretch {
  size_t column = 0;
  size_t page = 0;
  size_t begin = 0, end = 0;
  size_t runs_begin = 0, runs_end = 0;
  size_t first_range = 0;
};

// Consecutive rows of a stretch: rows [begin, end) of the take.
struct Run {
  size_t begin = 0, end = 0;
};

// The alignment a leaf of `width` bytes needs for its values to be read
// as its type: its width when that is a power of two up to 16, else 1.
size_t value_alignment(uint64_t width) {
  return width > 0 && width <= 16 && (width & (width - 1)) == 0 ? size_t(width) : 1;
}

// Bytes that start at an address fit for `alignment`: the read's own
// bytes when they do (a mapped page starts values anywhere), else a copy.
col::Buffer aligned_values(pv::Bytes bytes, size_t alignment) {
  if (reinterpret_cast<uintptr_t>(bytes.data()) % alignment == 0) return col::Buffer(std::move(bytes));
  uint8_t* out = nullptr;
  col::Buffer copy = col::unwritten_buffer(bytes.size(), bytes.size(), &out);
  if (bytes.size() > 0) std::memcpy(out, bytes.data(), bytes.size());
  return copy;
}

// The data of `n` rows of a fixed-size list column over its items' buffers.
col::ArrayData fixed_list_data(const DirectTake::Column& column, uint64_t n, std::optional<col::NullBuffer> nulls,
                               std::vector<col::Buffer> item_buffers) {
  std::vector<col::ArrayData> items;
  items.push_back(col::ArrayData::new_unchecked(column.item_type, int64_t(n * column.dimension), std::nullopt,
                                                std::move(item_buffers), {}));
  return col::ArrayData::new_unchecked(column.type, int64_t(n), std::move(nulls), {}, std::move(items));
}

// An array of `n` rows of `column` over `values` (and `nulls`).
Result<col::ArrayRef> column_array(const DirectTake::Column& column, uint64_t n, col::Buffer values,
                                   std::optional<col::NullBuffer> nulls, bool validate) {
  std::vector<col::Buffer> buffer_list;
  buffer_list.push_back(std::move(values));
  col::ArrayData data =
      column.dimension == 0
          ? col::ArrayData::new_unchecked(column.type, int64_t(n), std::move(nulls), std::move(buffer_list), {})
          : fixed_list_data(column, n, std::move(nulls), std::move(buffer_list));
  if (validate) {
    auto st = data.validate_full();
    if (!st.has_value()) return pv::Err(vexil_core::error_from_arrow_error(st.error()));
  }
  return col::make_array(std::move(data));
}

Result<col::ArrayRef> stretch_array(const DirectTake::Column& column, const Stretch& stretch,
                                    const std::vector<Run>& runs, const std::vector<uint64_t>& rows,
                                    std::vector<pv::Bytes>& buffers, bool validate) {
  const Page& page = column.pages[stretch.page];
  const uint64_t n = stretch.end - stretch.begin;
  if (page.nulls == Page::Nulls::All) return col::make_array(col::ArrayData::new_null(column.type, int64_t(n)));
  const size_t num_runs = stretch.runs_end - stretch.runs_begin;
  const uint64_t w = column.width;
  col::Buffer values;
  if (num_runs == 1) {
    pv::Bytes& b = buffers[stretch.first_range];
    if (b.size() != n * w) return pv::Err(corrupt_page("a page returned fewer bytes than its rows need"));
    values = aligned_values(std::move(b), value_alignment(column.dimension ? w / column.dimension : w));
  } else {
    uint8_t* out = nullptr;
    values = col::unwritten_buffer(size_t(n * w), size_t(n * w), &out);
    size_t at = 0;
    for (size_t k = 0; k < num_runs; ++k) {
      const pv::Bytes& b = buffers[stretch.first_range + k];
      const Run& run = runs[stretch.runs_begin + k];
      const size_t len = size_t((run.end - run.begin) * w);
      if (b.size() != len) return pv::Err(corrupt_page("a page returned fewer bytes than its rows need"));
      std::memcpy(out + at, b.data(), len);
      at += len;
    }
  }
  std::optional<col::NullBuffer> nulls;
  if (page.nulls == Page::Nulls::Some) {
    std::vector<uint8_t> bits(size_t(n / 8 + (n % 8 != 0)), 0);
    size_t out_bit = 0;
    for (size_t k = 0; k < num_runs; ++k) {
      const pv::Bytes& b = buffers[stretch.first_range + num_runs + k];
      const Run& run = runs[stretch.runs_begin + k];
      const uint64_t first_byte = (rows[run.begin] - page.first_row) / 8;
      for (size_t i = run.begin; i < run.end; ++i, ++out_bit) {
        const uint64_t r = rows[i] - page.first_row;
        const uint64_t at = r / 8 - first_byte;
        if (at >= b.size()) return pv::Err(corrupt_page("a validity page returned fewer bytes than its rows need"));
        if ((b.data()[at] >> (r % 8)) & 1) bits[out_bit / 8] |= uint8_t(1u << (out_bit % 8));
      }
    }
    nulls.emplace(col::BooleanBuffer(col::Buffer(pv::Bytes::from_vector(std::move(bits))), 0, size_t(n)));
  }
  return column_array(column, n, std::move(values), std::move(nulls), validate);
}

// The rows [begin, end) of the take that lie in one page, read straight out
// of `file` (the whole file's bytes): the values of each run copied end to
// end, and their validity bits.
Result<col::ArrayRef> resident_stretch_array(const DirectTake::Column& column, const Stretch& stretch,
                                             const std::vector<Run>& runs, const std::vector<uint64_t>& rows,
                                             const uint8_t* file, bool validate) {
  const Page& page = column.pages[stretch.page];
  const uint64_t n = stretch.end - stretch.begin;
  if (page.nulls == Page::Nulls::All) return col::make_array(col::ArrayData::new_null(column.type, int64_t(n)));
  const uint64_t w = column.width;
  uint8_t* out = nullptr;
  col::Buffer values = col::unwritten_buffer(size_t(n * w), size_t(n * w), &out);
  const uint8_t* page_values = file + page.values_position;
  for (size_t r = stretch.runs_begin; r < stretch.runs_end; ++r) {
    const Run& run = runs[r];
    const size_t len = size_t((run.end - run.begin) * w);
    std::memcpy(out, page_values + (rows[run.begin] - page.first_row) * w, len);
    out += len;
  }
  std::optional<col::NullBuffer> nulls;
  if (page.nulls == Page::Nulls::Some) {
    std::vector<uint8_t> bits(size_t(n / 8 + (n % 8 != 0)), 0);
    const uint8_t* validity = file + page.validity_position;
    for (size_t i = stretch.begin, out_bit = 0; i < stretch.end; ++i, ++out_bit) {
      const uint64_t r = rows[i] - page.first_row;
      if ((validity[r / 8] >> (r % 8)) & 1) bits[out_bit / 8] |= uint8_t(1u << (out_bit % 8));
    }
    nulls.emplace(col::BooleanBuffer(col::Buffer(pv::Bytes::from_vector(std::move(bits))), 0, size_t(n)));
  }
  return column_array(column, n, std::move(values), std::move(nulls), validate);
}

// One stored end position of a string page: where its value's bytes end
// among the page's bytes, and whether the value is valid (a null's position
// is raised by the page's null adjustment).
struct StoredEnd {
  uint64_t end = 0;
  bool valid = true;
};

StoredEnd stored_end(const Page& page, const uint8_t* at) {
  uint64_t v = 0;
  std::memcpy(&v, at, sizeof v);
  const bool valid = v < page.null_adjustment;
  return StoredEnd{valid ? v : v - page.null_adjustment, valid};
}

// The stored end positions a run of strings needs: from the row before its
// first (none when that starts the page) to its last.
uint64_t run_ends_from(const std::vector<uint64_t>& rows, const Run& run, const Page& page) {
  const uint64_t first = rows[run.begin] - page.first_row;
  return first == 0 ? 0 : first - 1;
}
uint64_t run_ends_count(const std::vector<uint64_t>& rows, const Run& run, const Page& page) {
  return rows[run.end - 1] - page.first_row + 1 - run_ends_from(rows, run, page);
}

// The offsets and validity of the strings of a stretch, worked out from the
// stored end positions of its runs, and the range of the page's bytes each
// run covers.
struct StringStretch {
  col::Buffer offsets;
  std::vector<uint8_t> validity;     // empty while every row is valid
  std::vector<io::ByteRange> bytes;  // one a run, within the page's bytes
  uint64_t total = 0;
};

// `ends_of(k)`: the stored end positions of the stretch's k-th run, as
// `run_ends_from` and `run_ends_count` say.
template <typename EndsOf>
Result<StringStretch> string_offsets(const DirectTake::Column& column, const Stretch& stretch,
                                     const std::vector<Run>& runs, const std::vector<uint64_t>& rows,
                                     EndsOf ends_of) {
  const Page& page = column.pages[stretch.page];
  const size_t n = stretch.end - stretch.begin;
  const size_t ow = size_t(column.offset_width);
  StringStretch out;
  uint8_t* offsets = nullptr;
  out.offsets = col::unwritten_buffer((n + 1) * ow, (n + 1) * ow, &offsets);
  auto put = [&](size_t i, uint64_t v) {
    if (ow == 4) {
      const uint32_t narrow = uint32_t(v);
      std::memcpy(offsets + i * 4, &narrow, 4);
    } else {
      std::memcpy(offsets + i * 8, &v, 8);
    }
  };
  put(0, 0);
  out.bytes.reserve(stretch.runs_end - stretch.runs_begin);
  size_t row = 0;
  for (size_t k = stretch.runs_begin; k < stretch.runs_end; ++k) {
    const Run& run = runs[k];
    const std::span<const uint8_t> ends = ends_of(k - stretch.runs_begin);
    if (ends.size() != run_ends_count(rows, run, page) * 8)
      return pv::Err(corrupt_page("a page returned fewer bytes than its rows need"));
    const uint8_t* at = ends.data();
    uint64_t begin = 0;
    if (rows[run.begin] > page.first_row) {
      begin = stored_end(page, at).end;
      at += 8;
    }
    uint64_t prev = begin;
    for (size_t i = run.begin; i < run.end; ++i, ++row, at += 8) {
      const StoredEnd e = stored_end(page, at);
      if (e.end < prev || e.end > page.bytes_size)
        return pv::Err(corrupt_page("the end positions of a string page decrease or pass its bytes"));
      if (!e.valid) {
        if (out.validity.empty()) out.validity.assign(n / 8 + 1, 0xff);
        out.validity[row / 8] &= uint8_t(~(1u << (row % 8)));
      }
      out.total += e.end - prev;
      put(row + 1, out.total);
      prev = e.end;
    }
    out.bytes.push_back(io::ByteRange{begin, prev});
  }
  if (ow == 4 && out.total > uint64_t(INT32_MAX))
    return pv::Err(invalid_input(
        fmt::format("{} bytes of strings in one take do not fit 32-bit offsets; take fewer rows", out.total)));
  return out;
}

// An array of `n` strings over `offsets` and `bytes`.
Result<col::ArrayRef> string_array(const DirectTake::Column& column, uint64_t n, col::Buffer offsets,
                                   col::Buffer bytes, std::optional<col::NullBuffer> nulls, bool validate) {
  std::vector<col::Buffer> buffer_list;
  buffer_list.reserve(2);
  buffer_list.push_back(std::move(offsets));
  buffer_list.push_back(std::move(bytes));
  col::ArrayData data =
      col::ArrayData::new_unchecked(column.type, int64_t(n), std::move(nulls), std::move(buffer_list), {});
  if (validate) {
    auto st = data.validate_full();
    if (!st.has_value()) return pv::Err(vexil_core::error_from_arrow_error(st.error()));
  }
  return col::make_array(std::move(data));
}

// The strings of a stretch from its offsets and its runs' bytes
// (`bytes_of(k, range)` gives the k-th run's bytes, `range` of the page's).
template <typename BytesOf>
Result<col::ArrayRef> string_stretch_array(const DirectTake::Column& column, const Stretch& stretch,
                                           StringStretch& worked, BytesOf bytes_of, bool validate) {
  const size_t n = stretch.end - stretch.begin;
  uint8_t* out = nullptr;
  col::Buffer bytes = col::unwritten_buffer(size_t(worked.total), size_t(worked.total), &out);
  for (size_t k = 0; k < worked.bytes.size(); ++k) {
    const std::span<const uint8_t> b = bytes_of(k, worked.bytes[k]);
    if (b.size() != worked.bytes[k].size())
      return pv::Err(corrupt_page("a page returned fewer bytes than its strings need"));
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    out += b.size();
  }
  std::optional<col::NullBuffer> nulls;
  if (!worked.validity.empty())
    nulls.emplace(col::BooleanBuffer(col::Buffer(pv::Bytes::from_vector(std::move(worked.validity))), 0, n));
  return string_array(column, n, std::move(worked.offsets), std::move(bytes), std::move(nulls), validate);
}

// A stretch of strings read straight out of `file` (the whole file's bytes).
Result<col::ArrayRef> resident_string_stretch_array(const DirectTake::Column& column, const Stretch& stretch,
                                                    const std::vector<Run>& runs, const std::vector<uint64_t>& rows,
                                                    const uint8_t* file, size_t file_length, bool validate) {
  const Page& page = column.pages[stretch.page];
  if (page.nulls == Page::Nulls::All)
    return col::make_array(col::ArrayData::new_null(column.type, int64_t(stretch.end - stretch.begin)));
  auto worked = string_offsets(column, stretch, runs, rows, [&](size_t k) {
    const Run& run = runs[stretch.runs_begin + k];
    return std::span<const uint8_t>(file + page.ends_position + run_ends_from(rows, run, page) * 8,
                                    size_t(run_ends_count(rows, run, page) * 8));
  });
  if (!worked) return pv::Err(std::move(worked).error());
  // The strings' bytes are asked for together before they are copied.
  std::vector<io::ByteRange> bytes;
  bytes.reserve(worked.value().bytes.size());
  for (const auto& range : worked.value().bytes)
    bytes.push_back(io::ByteRange{page.values_position + range.start, page.values_position + range.end});
  vexil_io::local::will_need(file, file_length, bytes);
  return string_stretch_array(
      column, stretch, worked.value(),
      [&](size_t, const io::ByteRange& range) {
        return std::span<const uint8_t>(file + page.values_position + range.start, size_t(range.size()));
      },
      validate);
}

// The stretches and runs of `rows` over `columns`, and the read ranges of
// their buffers when `ranges` is given (each stretch's first range counts
// the ranges either way).
void plan_stretches(const std::vector<DirectTake::Column>& columns, const std::vector<uint64_t>& rows,
                    std::vector<Stretch>& stretches, std::vector<Run>& runs, std::vector<io::ByteRange>* ranges) {
  size_t next_range = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    const DirectTake::Column& column = columns[c];
    size_t p = 0;
    size_t i = 0;
    while (i < rows.size()) {
      while (rows[i] >= column.pages[p].first_row + column.pages[p].num_rows) ++p;
      const Page& page = column.pages[p];
      const uint64_t page_end = page.first_row + page.num_rows;
      Stretch stretch{c, p, i, i, runs.size(), runs.size(), next_range};
      size_t j = i;
      while (j < rows.size() && rows[j] < page_end) {
        size_t k = j + 1;
        while (k < rows.size() && rows[k] == rows[k - 1] + 1 && rows[k] < page_end) ++k;
        runs.push_back(Run{j, k});
        j = k;
      }
      stretch.end = j;
      stretch.runs_end = runs.size();
      if (column.offset_width != 0 && page.nulls != Page::Nulls::All) {
        // Strings: first the end positions of each run (their bytes are
        // read once those are known).
        next_range += stretch.runs_end - stretch.runs_begin;
        if (ranges) {
          for (size_t r = stretch.runs_begin; r < stretch.runs_end; ++r) {
            const uint64_t from = page.ends_position + run_ends_from(rows, runs[r], page) * 8;
            ranges->push_back(io::ByteRange{from, from + run_ends_count(rows, runs[r], page) * 8});
          }
        }
      } else if (page.nulls != Page::Nulls::All) {
        const size_t num_runs = stretch.runs_end - stretch.runs_begin;
        next_range += page.nulls == Page::Nulls::Some ? 2 * num_runs : num_runs;
        if (ranges) {
          for (size_t r = stretch.runs_begin; r < stretch.runs_end; ++r) {
            const uint64_t from = rows[runs[r].begin] - page.first_row, to = rows[runs[r].end - 1] - page.first_row + 1;
            ranges->push_back(
                io::ByteRange{page.values_position + from * column.width, page.values_position + to * column.width});
          }
          if (page.nulls == Page::Nulls::Some) {
            for (size_t r = stretch.runs_begin; r < stretch.runs_end; ++r) {
              const uint64_t from = rows[runs[r].begin] - page.first_row, last = rows[runs[r].end - 1] - page.first_row;
              ranges->push_back(
                  io::ByteRange{page.validity_position + from / 8, page.validity_position + last / 8 + 1});
            }
          }
        }
      }
      stretches.push_back(stretch);
      i = j;
    }
  }
}

// The columns of a take, one array each from its stretches (in column
// order), as one batch under `schema`.
template <typename MakeArray>
Result<col::RecordBatch> take_batch(const std::vector<DirectTake::Column>& columns,
                                    const std::vector<Stretch>& stretches, size_t num_rows,
                                    const col::SchemaRef& schema, MakeArray make_array) {
  std::vector<col::ArrayRef> out;
  out.reserve(columns.size());
  size_t at = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    size_t end = at;
    while (end < stretches.size() && stretches[end].column == c) ++end;
    if (end - at == 1) {
      auto array = make_array(columns[c], stretches[at]);
      if (!array) return pv::Err(std::move(array).error());
      out.push_back(std::move(array).value());
    } else {
      std::vector<col::ArrayRef> arrays;
      arrays.reserve(end - at);
      for (size_t k = at; k < end; ++k) {
        auto array = make_array(columns[c], stretches[k]);
        if (!array) return pv::Err(std::move(array).error());
        arrays.push_back(std::move(array).value());
      }
      auto joined = col::concat(arrays);
      if (!joined) return pv::Err(Error::arrow(joined.error().display()));
      out.push_back(std::move(joined).value());
    }
    at = end;
  }
  col::RecordBatchOptions options;
  options.row_count = int64_t(num_rows);
  options.match_field_names = false;
  auto batch = col::RecordBatch::try_new(schema, std::move(out), options);
  if (!batch) return pv::Err(vexil_core::Error::internal("Error decoding batch: " + batch.error().display()));
  return std::move(batch).value();
}

}  // namespace

std::shared_ptr<const DirectTake> DirectTake::try_new(const std::vector<ColumnInfoRef>& columns,
                                                      const std::vector<uint32_t>& column_indices,
                                                      const col::SchemaRef& schema, uint64_t file_rows) {
  if (!schema || schema->num_fields() == 0 || file_rows == 0) return nullptr;
  if (column_indices.size() != schema->num_fields()) return nullptr;
  auto out = std::make_shared<DirectTake>();
  out->schema_ = schema;
  out->file_rows_ = file_rows;
  for (size_t i = 0; i < schema->num_fields(); ++i) {
    auto plain = plain_column(schema->field(i).type());
    if (!plain || column_indices[i] >= columns.size() || !columns[column_indices[i]]) return nullptr;
    Column column = std::move(*plain);
    uint64_t rows = 0;
    for (const auto& info : columns[column_indices[i]]->page_infos) {
      if (info.num_rows == 0) continue;
      auto page = column.offset_width != 0 ? string_page(info) : plain_page(info, column);
      if (!page || rows + info.num_rows < rows) return nullptr;
      page->first_row = rows;
      rows += info.num_rows;
      if (column.offset_width != 0 && page->nulls != Page::Nulls::All) {
        out->bytes_end_ = std::max({out->bytes_end_, page->ends_position + page->num_rows * 8,
                                    page->values_position + page->bytes_size});
      } else if (column.offset_width == 0 && page->nulls != Page::Nulls::All) {
        out->bytes_end_ = std::max(out->bytes_end_, page->values_position + page->num_rows * column.width);
        if (page->nulls == Page::Nulls::Some)
          out->bytes_end_ = std::max(out->bytes_end_, page->validity_position + (page->num_rows + 7) / 8);
      }
      column.pages.push_back(*page);
    }
    if (rows != file_rows) return nullptr;
    out->columns_.push_back(std::move(column));
  }
  return out;
}

Task<Result<col::RecordBatch>> DirectTake::take(std::vector<uint64_t> rows, EncodingsIoPtr io, bool validate) const {
  if (rows.empty() || rows.back() >= file_rows_)
    co_return pv::Err(
        invalid_input(fmt::format("a direct take of {} rows from a file of {}", rows.size(), file_rows_)));
  std::vector<io::ByteRange> ranges;
  std::vector<Stretch> stretches;
  std::vector<Run> runs;
  plan_stretches(columns_, rows, stretches, runs, &ranges);
  const uint64_t priority = rows.front();
  auto read_ranges = [&](std::vector<io::ByteRange> asked) -> Task<Result<std::vector<pv::Bytes>>> {
    const size_t count = asked.size();
    if (count == 0) co_return std::vector<pv::Bytes>();
    auto pending = io->submit_request(std::move(asked), priority);
    auto read = co_await pending.wait();
    if (!read) co_return pv::Err(std::move(read).error());
    if (read.value().size() != count)
      co_return pv::Err(corrupt_page("a read returned another number of buffers than asked"));
    co_return std::move(read).value();
  };
  auto buffers = co_await read_ranges(std::move(ranges));
  if (!buffers) co_return pv::Err(std::move(buffers).error());
  // The strings' offsets from their end positions, then their bytes, all
  // in one more request.
  std::vector<std::optional<StringStretch>> strings(stretches.size());
  std::vector<io::ByteRange> string_ranges;
  std::vector<size_t> first_string_range(stretches.size(), 0);
  for (size_t s = 0; s < stretches.size(); ++s) {
    const Stretch& stretch = stretches[s];
    const Column& column = columns_[stretch.column];
    const Page& page = column.pages[stretch.page];
    if (column.offset_width == 0 || page.nulls == Page::Nulls::All) continue;
    auto worked = string_offsets(column, stretch, runs, rows, [&](size_t k) {
      const pv::Bytes& b = buffers.value()[stretch.first_range + k];
      return std::span<const uint8_t>(b.data(), b.size());
    });
    if (!worked) co_return pv::Err(std::move(worked).error());
    first_string_range[s] = string_ranges.size();
    for (const auto& range : worked.value().bytes)
      string_ranges.push_back(
          io::ByteRange{page.values_position + range.start, page.values_position + range.end});
    strings[s] = std::move(worked).value();
  }
  auto string_bytes = co_await read_ranges(std::move(string_ranges));
  if (!string_bytes) co_return pv::Err(std::move(string_bytes).error());
  co_return take_batch(columns_, stretches, rows.size(), schema_, [&](const Column& column, const Stretch& stretch) {
    const size_t s = size_t(&stretch - stretches.data());
    if (!strings[s]) return stretch_array(column, stretch, runs, rows, buffers.value(), validate);
    return string_stretch_array(
        column, stretch, *strings[s],
        [&](size_t k, const io::ByteRange&) {
          const pv::Bytes& b = string_bytes.value()[first_string_range[s] + k];
          return std::span<const uint8_t>(b.data(), b.size());
        },
        validate);
  });
}

std::optional<Result<col::RecordBatch>> DirectTake::take_resident(const std::vector<uint64_t>& rows,
                                                                  std::span<const uint8_t> file, bool validate,
                                                                  const col::SchemaRef& schema) const {
  if (!resident_in(file)) return std::nullopt;
  if (rows.empty() || rows.back() >= file_rows_)
    return pv::Err(invalid_input(fmt::format("a direct take of {} rows from a file of {}", rows.size(), file_rows_)));
  std::vector<Stretch> stretches;
  std::vector<Run> runs;
  stretches.reserve(columns_.size());
  runs.reserve(rows.size() * columns_.size());
  // The pieces of every column are asked for together before the first is
  // copied: the pages the page cache lacks are then read at once.
  std::vector<io::ByteRange> ranges;
  plan_stretches(columns_, rows, stretches, runs, &ranges);
  vexil_io::local::will_need(file.data(), file.size(), ranges);
  return take_batch(columns_, stretches, rows.size(), schema ? schema : schema_,
                    [&](const Column& column, const Stretch& stretch) {
                      if (column.offset_width != 0)
                        return resident_string_stretch_array(column, stretch, runs, rows, file.data(), file.size(),
                                                             validate);
                      return resident_stretch_array(column, stretch, runs, rows, file.data(), validate);
                    });
}

const Page& DirectTake::search_page(const std::vector<Page>& pages, uint64_t row, size_t& hint) {
  // The last page that starts at or before the row.
  auto it = std::upper_bound(pages.begin(), pages.end(), row,
                             [](uint64_t r, const Page& page) { return r < page.first_row; });
  hint = size_t(it - pages.begin()) - 1;
  return pages[hint];
}

bool DirectTake::stored_bytes(const Page& page, uint64_t row, uint64_t before, uint64_t end,
                              std::span<const uint8_t> file, std::span<const uint8_t>& out) {
  const StoredEnd e = stored_end(page, reinterpret_cast<const uint8_t*>(&end));
  const uint64_t begin = row == page.first_row ? 0 : stored_end(page, reinterpret_cast<const uint8_t*>(&before)).end;
  if (!e.valid || e.end < begin || e.end > page.bytes_size) return false;
  out = file.subspan(size_t(page.values_position + begin), size_t(e.end - begin));
  return true;
}

Result<col::ArrayRef> DirectTake::valid_strings(const Column& column, uint64_t rows, col::Buffer offsets,
                                                col::Buffer bytes, bool validate) {
  return string_array(column, rows, std::move(offsets), std::move(bytes), std::nullopt, validate);
}

Result<col::ArrayRef> DirectTake::valid_array(const Column& column, uint64_t rows, col::Buffer values, bool validate) {
  return column_array(column, rows, std::move(values), std::nullopt, validate);
}

}  // namespace vexil_encoding::decoder
