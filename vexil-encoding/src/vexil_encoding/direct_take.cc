#include "vexil_encoding/direct_take.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/unwritten_buffer.h"
#include "vexil_encoding/errors.h"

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

// The column as the direct road reads it, pages aside: a fixed-width leaf,
// or a fixed-size list of such leaves.
std::optional<DirectTake::Column> plain_column(const col::DataType& type) {
  DirectTake::Column c;
  c.type = type;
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

// An array of `n` rows of `column` over `values` (and `nulls`).
Result<col::ArrayRef> column_array(const DirectTake::Column& column, uint64_t n, col::Buffer values,
                                   std::optional<col::NullBuffer> nulls, bool validate) {
  std::vector<col::Buffer> buffer_list;
  buffer_list.push_back(std::move(values));
  col::ArrayData data;
  if (column.dimension == 0) {
    data = col::ArrayData::new_unchecked(column.type, int64_t(n), std::move(nulls), std::move(buffer_list), {});
  } else {
    std::vector<col::ArrayData> items;
    items.push_back(col::ArrayData::new_unchecked(column.item_type, int64_t(n * column.dimension), std::nullopt,
                                                  std::move(buffer_list), {}));
    data = col::ArrayData::new_unchecked(column.type, int64_t(n), std::move(nulls), {}, std::move(items));
  }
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
      if (page.nulls != Page::Nulls::All) {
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
      auto page = plain_page(info, column);
      if (!page || rows + info.num_rows < rows) return nullptr;
      page->first_row = rows;
      rows += info.num_rows;
      if (page->nulls != Page::Nulls::All) {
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
  std::vector<pv::Bytes> buffers;
  if (const size_t asked = ranges.size(); asked > 0) {
    const uint64_t priority = rows.front();
    auto pending = io->submit_request(std::move(ranges), priority);
    auto read = co_await pending.wait();
    if (!read) co_return pv::Err(std::move(read).error());
    buffers = std::move(read).value();
    if (buffers.size() != asked)
      co_return pv::Err(corrupt_page("a read returned another number of buffers than asked"));
  }
  co_return take_batch(columns_, stretches, rows.size(), schema_, [&](const Column& column, const Stretch& stretch) {
    return stretch_array(column, stretch, runs, rows, buffers, validate);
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
  plan_stretches(columns_, rows, stretches, runs, nullptr);
  return take_batch(columns_, stretches, rows.size(), schema ? schema : schema_,
                    [&](const Column& column, const Stretch& stretch) {
                      return resident_stretch_array(column, stretch, runs, rows, file.data(), validate);
                    });
}

bool DirectTake::copy_valid_value(size_t column, uint64_t row, std::span<const uint8_t> file, uint8_t* out) const {
  const Column& c = columns_[column];
  // The last page that starts at or before the row.
  auto it = std::upper_bound(c.pages.begin(), c.pages.end(), row,
                             [](uint64_t r, const Page& page) { return r < page.first_row; });
  const Page& page = *(it - 1);
  if (page.nulls != Page::Nulls::None) return false;
  std::memcpy(out, file.data() + page.values_position + (row - page.first_row) * c.width, size_t(c.width));
  return true;
}

Result<col::ArrayRef> DirectTake::valid_array(const Column& column, uint64_t rows, col::Buffer values, bool validate) {
  return column_array(column, rows, std::move(values), std::nullopt, validate);
}

}  // namespace vexil_encoding::decoder
