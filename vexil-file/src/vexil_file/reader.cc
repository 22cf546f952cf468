/*
 * Opens a data file and reads rows from it as record batches. Opening loads the metadata from the
 * file's tail, then the data and statistics page tables side by side, through the cache if one is
 * given. Range reads and takes split their rows by batch, read the batches concurrently and join
 * them in order. A batch read goes through the projected fields, and field_read descends through
 * structs and lists to the pages the page table names, checking their extents against the file
 * size. Tasks share the reader, metadata and tables by reference count.
 */
#include "vexil_file/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "proto/file.pv.h"
#include "pv/base/debug.h"
#include "pv/base/parse.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/encodings/dictionary.h"
#include "vexil_io/utils.h"
#include "vexil_io/value_reads.h"

namespace vexil_file::reader {

using col::TypeId;
using vexil_core::Error;
namespace field_ops = vexil_core::datatypes::field;
namespace schema_ops = vexil_core::datatypes::schema;
namespace tr = pv::tracing;

namespace {

constexpr std::string_view kTarget = "vexil_file::reader";

// The location is a default argument, so the error names the line that called this helper rather
// than the helper itself.
Error io_msg(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::io(pv::BoxError::msg(std::move(message)), loc);
}
Error invalid_input(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::invalid_input(vexil_core::error::box_text(std::move(message)), loc);
}
Error store_error(pv::objectstore::Error e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)), loc);
}

// A task handed over to run beside its caller (a field read, a table load)
// runs in the span current where it is made: the span of the operation or
// of the batch read it serves. Without one the task is left as it is.
template <class T>
Task<T> in_current_span(Task<T> task) {
  // The current span is looked up now, when the task is made, not when it first runs; by then
  // another span may be current.
  return tr::in_span(tr::Span::current(), std::move(task));
}

// With debug tracing off this gives an empty span, so callers can wrap their tasks in it without
// testing the level themselves.
tr::Span debug_span(std::string name, std::vector<tr::Field> fields = {}) {
  if (!tr::enabled(tr::Level::debug)) return tr::Span();
  return tr::Span::make(tr::Level::debug, std::string(kTarget), std::move(name), std::move(fields));
}

// The span of one batch read made for a range read or a take, inside that
// operation's span.
tr::Span batch_span_in(const tr::Span& operation, int32_t batch_id) {
  // The parent is passed in rather than taken from the current span, because the batch tasks are
  // built before they run inside the operation.
  if (!tr::enabled(tr::Level::debug)) return tr::Span();
  return tr::Span::make_child_of(operation, tr::Level::debug, kTarget, "read_batch", {tr::field("batch_id", batch_id)});
}

// A null cache is replaced by one shared static cache from metadata_cache_no_store, so the loaders
// need a single code path. The result is a reference: either to that static or to the caller's
// cache, which must then outlive its use.
const FileMetadataCache& cache_or_none(const FileMetadataCache* cache) {
  static const FileMetadataCache none = vexil_core::cache::metadata_cache_no_store();
  return cache ? *cache : none;
}

// What every page read needs of its file.
struct Source {
  // Copied by value into the tasks, so a read in progress keeps the reader and metadata alive
  // without the FileReader that started it.
  ReaderRef reader;
  MetadataRef metadata;
  uint64_t file_size = 0;
  // Every read completes on the asking thread (see ReadNowReader): columns
  // are then read one after another, with no task of their own.
  bool reads_now = false;

  // An unknown batch has 0 rows rather than an error. With offsets 0, 5, 8, batch 1 has 3 rows,
  // while batch 2 has no entry after it and gives 0.
  uint64_t batch_rows(int32_t batch_id) const {
    const auto& o = metadata->batch_offsets;
    if (batch_id < 0 || size_t(batch_id) + 1 >= o.size()) return 0;
    return uint64_t(int64_t(o[size_t(batch_id) + 1]) - int64_t(o[size_t(batch_id)]));
  }
};

// Gives page errors a common form that names the field and its id; `what` completes the sentence
// that starts with the page.
Error damaged(const Field& f, std::string what, vexil_core::Location loc = vexil_core::Location::current()) {
  return io_msg(fmt::format("the page of field `{}` (id {}) {}", f.name, f.id, what), loc);
}

// Bytes a plain page of `length` values of `t` takes, when it is a number.
std::optional<uint64_t> plain_page_bytes(const col::DataType& t, uint64_t length) {
  // An empty result stands for a size that cannot be computed: a type without a fixed width, a
  // negative list size or a product past 64 bits. check_extent refuses it just as it refuses a
  // page that is too long.
  uint64_t out = 0;
  switch (t.id()) {
    case TypeId::Boolean:
      // Booleans take one bit, rounded up to whole bytes: 9 values take 2 bytes. Adding the
      // remainder test avoids length + 7, which could wrap for a damaged length.
      return length / 8 + (length % 8 != 0);
    case TypeId::FixedSizeList: {
      if (t.fixed_size() < 0) return std::nullopt;
      // A list page is sized as its flattened items: 10 lists of 3 four-byte values are 30 items,
      // hence 120 bytes. Nested fixed-size lists go round again.
      if (__builtin_mul_overflow(length, uint64_t(t.fixed_size()), &out)) return std::nullopt;
      return plain_page_bytes(t.item_type(), out);
    }
    case TypeId::FixedSizeBinary:
      if (t.fixed_size() < 0 || __builtin_mul_overflow(length, uint64_t(t.fixed_size()), &out)) return std::nullopt;
      return out;
    default: {
      auto w = t.primitive_width();
      if (!w || *w <= 0 || __builtin_mul_overflow(length, uint64_t(*w), &out)) return std::nullopt;
      return out;
    }
  }
}

// The position is compared first so that the subtraction cannot wrap. In a file of 100 bytes, a
// page at 90 has 10 bytes left, and one of 20 bytes is refused.
Status check_extent(const Source& s, const Field& f, uint64_t position, std::optional<uint64_t> bytes) {
  if (!bytes || position > s.file_size || *bytes > s.file_size - position)
    return pv::Err(damaged(f, fmt::format("runs past the end of the file ({} bytes)", s.file_size)));
  return {};
}

Result<page_table::PageEntry> lookup_page_entry(const PageTable& table, const Field& f, int32_t batch_id) {
  return page_table::page_for_field(table, f.name, f.id, batch_id);
}

// The [start, end) a non-index selection names over n rows.
std::pair<uint64_t, uint64_t> selection_bounds(const RowRangeSelection& sel, uint64_t n) {
  // The bounds are returned as asked, without clamping or comparing them with n; callers do that.
  // Index selections fall into the last branch and give 0..0, so they have to be handled before
  // this is called.
  return std::visit(
      [n](const auto& v) -> std::pair<uint64_t, uint64_t> {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, RowRangeSelection::Range>) {
          return {v.start, v.end};
        } else if constexpr (std::is_same_v<S, RowRangeSelection::RangeFull>) {
          return {0, n};
        } else if constexpr (std::is_same_v<S, RowRangeSelection::RangeTo>) {
          return {0, v.end};
        } else if constexpr (std::is_same_v<S, RowRangeSelection::RangeFrom>) {
          return {v.start, n};
        } else {
          return {0, 0};
        }
      },
      sel.value);
}

const RowRangeSelection::Indices* as_indices(const RowRangeSelection& sel) {
  return std::get_if<RowRangeSelection::Indices>(&sel.value);
}

// The number of rows a selection names over a page of n rows, or the
// out-of-range error of `what`.
Result<int64_t> selected_length(const RowRangeSelection& sel, uint64_t n, std::string_view what) {
  // For indices the largest is searched for, so they may come in any order here, and repeated ones
  // count again in the length. Over a page of 4 rows, indices 3, 0, 3 give 3 rows and index 4 is
  // an error. No indices give 0 without a look at n.
  if (const auto* ix = as_indices(sel)) {
    if (!ix->offsets || ix->offsets->len() == 0) return int64_t(0);
    uint32_t m = 0;
    for (uint32_t v : ix->offsets->values()) m = std::max(m, v);
    if (m >= n) return pv::Err(io_msg(fmt::format("{}: request([{}]) out of range: [0..{}]", what, m, n)));
    return ix->offsets->len();
  }
  auto [start, end] = selection_bounds(sel, n);
  // Both tests come before the subtraction, which would wrap if the start lay past the end.
  if (end > n || start > end)
    return pv::Err(io_msg(fmt::format("{}: request([{}..{}]) out of range: [0..{}]", what, start, end, n)));
  return int64_t(end - start);
}

// Declared ahead because structs and lists read their children through it, and it in turn calls
// their readers.
Task<Result<col::ArrayRef>> field_read(Source src, const Field* f, int32_t batch_id, const PageTable* table,
                                       RowRangeSelection sel, size_t depth);

// A struct has no page of its own: it is put together from its children, read one after another
// with the same selection, so they come out with the same rows. The first child that fails ends
// the read with its error. The result is built without a validity mask, so the struct itself
// carries no nulls.
Task<Result<col::ArrayRef>> read_struct_field(Source src, const Field* f, int32_t batch_id, const PageTable* table,
                                              RowRangeSelection sel, size_t depth) {
  if (f->children.empty()) {
    // A struct without children has no page and no array to take its
    // length from. Built from no arrays it would have no rows, and the
    // record batch it stands in, whose other columns have the batch's rows,
    // could then not be built: every batch of such a file would fail to
    // read. It takes the rows the selection names within its batch.
    auto len = selected_length(sel, src.batch_rows(batch_id), "Struct Reader");
    if (!len) co_return pv::Err(std::move(len).error());
    co_return col::ArrayRef(col::StructArray::new_empty_fields(len.value(), std::nullopt));
  }
  col::Fields fields;
  std::vector<col::ArrayRef> arrays;
  for (const Field& child : f->children) {
    auto a = co_await field_read(src, &child, batch_id, table, sel, depth + 1);
    if (!a) co_return a;
    fields.push_back(field_ops::field_to_arrow_field_ref(child));
    arrays.push_back(std::move(a).value());
  }
  // Fields and arrays are matched by position, which is why the loop above appends to both in the
  // same step.
  auto s = col::StructArray::try_new(std::move(fields), std::move(arrays), std::nullopt);
  if (!s) co_return pv::Err(vexil_core::error_from_arrow_error(s.error()));
  co_return col::ArrayRef(std::move(s).value());
}

// A list page holds positions into the item field's rows, one more than it has list rows. This
// reads the positions the selection needs, then the items between them, then shifts the positions
// to start at 0. With positions 0, 3, 3, 7, rows 1..3 need 3, 3, 7: items 3..7 are read and the
// new offsets are 0, 0, 4. P is the 32-bit or 64-bit offset type.
template <class P>
Task<Result<col::ArrayRef>> read_list_field(Source src, const Field* f, int32_t batch_id, const PageTable* table,
                                            RowRangeSelection sel, size_t depth) {
  using PArray = std::conditional_t<sizeof(P) == 4, col::Int32Array, col::Int64Array>;
  using ListT = col::GenericListArray<P>;
  const col::DataType ptype = sizeof(P) == 4 ? col::DataType::int32() : col::DataType::int64();
  if (f->children.empty()) co_return pv::Err(damaged(*f, "belongs to a list field without an item field"));
  const Field& item = f->children.front();
  auto entry = lookup_page_entry(*table, *f, batch_id);
  if (!entry) co_return pv::Err(std::move(entry).error());
  // The page is checked before it is read, so that a length from a damaged page table is refused
  // here and does not size a request.
  if (auto ok = check_extent(src, *f, entry->position, plain_page_bytes(ptype, entry->length)); !ok)
    co_return pv::Err(std::move(ok).error());
  // The list is built with the item field the schema gives (its own name
  // and nullability), not a generic one: the record batch it goes into
  // takes the schema's list type, and a list whose item is named otherwise
  // would not fit it, so such a file could not be read back.
  const col::FieldRef item_field = field_ops::field_to_arrow_field_ref(item);

  const auto* ix = as_indices(sel);
  // This selection counts positions in the page, whereas `sel` counts list rows; mixing them up
  // would lose the closing position of the last row.
  RowRangeSelection psel = RowRangeSelection::full();
  uint64_t wanted = 0;  // positions the selection needs
  if (ix) {
    if (!ix->offsets || ix->offsets->len() == 0) {
      // Even a list array without rows needs one offset, the 0 given here. The item array is empty
      // but typed. The page is not read.
      auto empty = ListT::try_new(item_field, col::Buffer::from_vector(std::vector<P>{0}),
                                  col::new_empty_array(field_ops::field_arrow_data_type(item)), std::nullopt);
      if (!empty) co_return pv::Err(vexil_core::error_from_arrow_error(empty.error()));
      co_return col::ArrayRef(std::move(empty).value());
    }
    // What follows needs ascending indices: the first and last are taken as the bounds, and the
    // first is subtracted from the others.
    if (auto ok = vexil_io::encodings::check_take_indices(*ix->offsets); !ok) co_return pv::Err(std::move(ok).error());
    // Widened to 64 bits so that last + 2 cannot wrap. Rows 2 and 5 need positions 2 to 6, which
    // is the range 2..7 with 5 entries.
    const uint64_t first = ix->offsets->value(0), last = ix->offsets->value(ix->offsets->len() - 1);
    psel = RowRangeSelection::range(first, last + 2);
    wanted = last + 2 - first;
  } else {
    // The page length counts positions, so it has one row fewer. A length of 0 is kept at 0 here
    // instead of wrapping, and the read is refused further down for having no positions.
    auto [s, e] = selection_bounds(sel, entry->length == 0 ? 0 : entry->length - 1);
    // A range's end moves up by one to include the closing position. Open-ended selections already
    // run to the last position and need no change.
    if (std::holds_alternative<RowRangeSelection::Range>(sel.value)) {
      psel = RowRangeSelection::range(s, e + 1);
    } else if (std::holds_alternative<RowRangeSelection::RangeTo>(sel.value)) {
      psel = RowRangeSelection::to(e + 1);
    } else if (std::holds_alternative<RowRangeSelection::RangeFrom>(sel.value)) {
      psel = RowRangeSelection::from(s);
    }
    // A start past the last row ends up here; without this test the count below would wrap to a
    // huge number.
    if (e < s) co_return pv::Err(damaged(*f, fmt::format("cannot serve rows {}..{}", s, e)));
    // Rows 1..3 need 3 positions. An empty range still needs one, which serves as both base and
    // end.
    wanted = e - s + 1;
  }
  auto read = co_await vexil_io::utils::read_fixed_width_at(src.reader, ptype, entry->position, entry->length, psel);
  if (!read) co_return read;
  const auto& p = static_cast<const PArray&>(*read.value());
  // A selection that reaches past the page may come back short. This keeps the indexing below
  // within what was read.
  if (uint64_t(p.len()) < wanted || p.len() == 0)
    co_return pv::Err(damaged(*f, fmt::format("holds {} positions where {} are needed", p.len(), wanted)));
  auto pv_ = p.values();
  // With no negative start and no step down, the later casts to unsigned and the differences
  // between neighbours hold. Without these tests a damaged page could turn into an enormous item
  // range.
  if (pv_[0] < 0) co_return pv::Err(damaged(*f, "holds a negative position"));
  for (size_t i = 1; i < pv_.size(); ++i)
    if (pv_[i] < pv_[i - 1]) co_return pv::Err(damaged(*f, "holds positions that go down"));

  // Chosen rows may have gaps between their items, so the items of one row are read at a time and
  // joined afterwards. With positions 0, 3, 3, 7, 9, taking rows 2 and 3 reads 3, 7, 9, then items
  // 3..7 and 7..9, and the offsets become 0, 4, 6.
  if (ix) {
    const uint32_t first = ix->offsets->value(0);
    std::vector<col::ArrayRef> parts;
    std::vector<P> offsets;
    offsets.reserve(size_t(ix->offsets->len()) + 1);
    offsets.push_back(0);
    for (uint32_t v : ix->offsets->values()) {
      // The positions read start at the first chosen row, so row numbers are shifted by it to
      // index them.
      const uint32_t k = v - first;
      const P a = pv_[k], b = pv_[k + 1];
      auto part = co_await field_read(src, &item, batch_id, table, RowRangeSelection::range(uint64_t(a), uint64_t(b)),
                                      depth + 1);
      if (!part) co_return part;
      parts.push_back(std::move(part).value());
      P next = 0;
      // The running total must fit the list's own offset type. One that does not ends the read
      // instead of wrapping to a negative offset.
      if (__builtin_add_overflow(offsets.back(), P(b - a), &next))
        co_return pv::Err(Error::arrow("list offsets overflow while taking rows"));
      offsets.push_back(next);
    }
    auto joined = col::concat(parts);
    if (!joined) co_return pv::Err(vexil_core::error_from_arrow_error(joined.error()));
    auto list = ListT::try_new(item_field, col::Buffer::from_vector(offsets), std::move(joined).value(), std::nullopt);
    if (!list) co_return pv::Err(vexil_core::error_from_arrow_error(list.error()));
    co_return col::ArrayRef(std::move(list).value());
  }
  // Only the rows the selection needs: the first wanted positions.
  const size_t n = size_t(wanted);
  // The end is the last wanted position, not the last one read. `wanted` is at least 1 here, and
  // the length test above has shown that this many positions are present.
  const P base = pv_[0], end = pv_[n - 1];
  std::vector<P> offsets(n);
  for (size_t i = 0; i < n; ++i) offsets[i] = pv_[i] - base;
  auto values = co_await field_read(src, &item, batch_id, table,
                                    RowRangeSelection::range(uint64_t(base), uint64_t(end)), depth + 1);
  if (!values) co_return values;
  auto list = ListT::try_new(item_field, col::Buffer::from_vector(offsets), std::move(values).value(), std::nullopt);
  if (!list) co_return pv::Err(vexil_core::error_from_arrow_error(list.error()));
  co_return col::ArrayRef(std::move(list).value());
}

bool is_variable_width(const col::DataType& t) { return t.is_byte_array(); }

// Picks the reader by Arrow type. Null, struct and list fields branch off first, because they do
// not fit the single-page path below; the rest are fixed-width, variable-width or dictionary
// pages. `f` and `table` are plain pointers, so the caller has to keep both alive until the task
// ends.
Task<Result<col::ArrayRef>> field_read(Source src, const Field* f, int32_t batch_id, const PageTable* table,
                                       RowRangeSelection sel, size_t depth) {
  // Structs and lists pass depth + 1 to their children, so this one test bounds the recursion for
  // a schema of any shape.
  if (depth > kMaxReadDepth)
    co_return pv::Err(Error::schema(fmt::format("field `{}` is nested deeper than {} levels", f->name, kMaxReadDepth)));
  const col::DataType type = field_ops::field_arrow_data_type(*f);
  if (type.id() == TypeId::Null) co_return read_null_array(*f, batch_id, *table, sel);
  if (type.id() == TypeId::Struct) co_return co_await read_struct_field(src, f, batch_id, table, std::move(sel), depth);
  if (type.id() == TypeId::List)
    co_return co_await read_list_field<int32_t>(src, f, batch_id, table, std::move(sel), depth);
  if (type.id() == TypeId::LargeList)
    co_return co_await read_list_field<int64_t>(src, f, batch_id, table, std::move(sel), depth);
  const bool fixed = vexil_io::utils::is_fixed_stride_type(type);
  // Types without a reader are refused before the page table is searched, so the error names the
  // type and not a missing page.
  if (!fixed && !is_variable_width(type) && type.id() != TypeId::Dictionary)
    co_return pv::Err(Error::not_supported(pv::BoxError::msg(fmt::format("No support for {} yet", type.to_string()))));
  auto entry = lookup_page_entry(*table, *f, batch_id);
  if (!entry) co_return pv::Err(std::move(entry).error());
  if (fixed) {
    if (auto ok = check_extent(src, *f, entry->position, plain_page_bytes(type, entry->length)); !ok)
      co_return pv::Err(std::move(ok).error());
    co_return co_await vexil_io::utils::read_fixed_width_at(src.reader, type, entry->position, entry->length,
                                                            std::move(sel));
  }
  if (is_variable_width(type)) {
    // What is checked for a variable-width page is (length + 1) entries of 8 bytes: 3 values make
    // 32 bytes. Either step may wrap for a damaged length, and then an empty size is passed on,
    // which check_extent refuses. The value bytes are not part of this check.
    uint64_t table_bytes = 0;
    const bool fits = !__builtin_add_overflow(entry->length, uint64_t(1), &table_bytes) &&
                      !__builtin_mul_overflow(table_bytes, uint64_t(8), &table_bytes);
    if (auto ok = check_extent(src, *f, entry->position, fits ? std::optional<uint64_t>(table_bytes) : std::nullopt);
        !ok)
      co_return pv::Err(std::move(ok).error());
    co_return co_await vexil_io::utils::read_variable_width_at(src.reader, type, f->nullable, entry->position,
                                                               entry->length, std::move(sel));
  }
  // The page holds keys alone, so the values must already be attached to the schema's field. The
  // three tests cover a field without a dictionary, one without values, and a null array.
  if (!f->dictionary || !f->dictionary->values || !*f->dictionary->values)
    co_return pv::Err(damaged(*f, "belongs to a dictionary field whose values are not loaded"));
  // Sized by the key type, since what lies at this position is one key per row.
  if (auto ok = check_extent(src, *f, entry->position, plain_page_bytes(type.dictionary_key(), entry->length)); !ok)
    co_return pv::Err(std::move(ok).error());
  vexil_io::encodings::dictionary::DictionaryDecoder decoder(src.reader, entry->position, entry->length, type,
                                                             *f->dictionary->values);
  co_return co_await decoder.get(std::move(sel));
}

// A field read that owns what it reads from.
Task<Result<col::ArrayRef>> owned_field_read(Source src, std::shared_ptr<const Schema> projection, size_t index,
                                             PageTableRef table, int32_t batch_id, RowRangeSelection sel) {
  // field_read takes raw pointers. This wrapper's parameters live as long as the task, so the
  // schema and table stay valid even when the caller has given up its own references. Top-level
  // fields start at depth 1.
  co_return co_await field_read(std::move(src), &projection->fields[index], batch_id, table.get(), std::move(sel), 1);
}

// Returns the columns in projection order, which read_batch_task relies on when it pairs them with
// the schema by position.
Task<Result<std::vector<col::ArrayRef>>> read_fields(Source src, std::shared_ptr<const Schema> projection,
                                                     PageTableRef table, int32_t batch_id, RowRangeSelection sel) {
  const size_t n = projection->fields.size();
  // Reads that complete on this thread gain nothing from being queued, so the columns are read in
  // a plain loop without a task or a copy of the source's owners for each.
  if (src.reads_now) {
    std::vector<col::ArrayRef> columns;
    columns.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto column = co_await field_read(src, &projection->fields[i], batch_id, table.get(), sel, 1);
      if (!column) co_return pv::Err(std::move(column).error());
      columns.push_back(std::move(column).value());
    }
    co_return columns;
  }
  size_t next = 0;
  // The generator makes a column's task when the buffer asks for it, up to the reader's
  // parallelism at a time. It counts with its own copy of `next`, which is why the lambda is
  // mutable, and the outer variable stays 0.
  pv::runtime::Buffered<Result<col::ArrayRef>> reads(
      src.reader->io_parallelism(),
      [src, projection, table, batch_id, sel, next, n]() mutable -> std::optional<Task<Result<col::ArrayRef>>> {
        if (next == n) return std::nullopt;
        return in_current_span(owned_field_read(src, projection, next++, table, batch_id, sel));
      });
  std::vector<col::ArrayRef> columns;
  columns.reserve(n);
  // The results are taken in field order, so with several failing columns the error returned is
  // that of the first one in the projection.
  while (auto r = co_await reads.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    columns.push_back(std::move(*r).value());
  }
  co_return columns;
}

// Reads the columns of one batch and puts them under the Arrow form of the projection. It does not
// test the batch id: an unknown one surfaces as a missing page entry, or as 0 rows for a struct
// without children.
Task<Result<col::RecordBatch>> read_batch_task(Source src, PageTableRef table, int32_t batch_id, RowRangeSelection sel,
                                               std::shared_ptr<const Schema> projection) {
  // Without a column there would be no array to give the batch its number of rows.
  if (projection->fields.empty()) co_return pv::Err(invalid_input("no fields requested"));
  auto columns = co_await read_fields(src, projection, table, batch_id, std::move(sel));
  if (!columns) co_return pv::Err(std::move(columns).error());
  auto batch =
      col::RecordBatch::try_new(schema_ops::schema_to_arrow_schema_ref(*projection), std::move(columns).value());
  if (!batch) co_return pv::Err(vexil_core::error_from_arrow_error(batch.error()));
  co_return std::move(batch).value();
}

// Joining copies whole batches, so it runs on the blocking pool and does not hold up the async
// threads. The job owns the schema and the batches and borrows nothing from this task.
Task<Result<col::RecordBatch>> concat_on_pool(col::SchemaRef schema, std::vector<col::RecordBatch> batches) {
  auto job = [schema, batches = std::move(batches)]() { return col::concat_batches(schema, batches); };
  auto done = co_await pv::runtime::spawn_blocking(std::move(job));
  // Two layers can fail: the outer result says whether the job ran to its end, the inner one
  // whether the batches could be joined.
  if (!done) co_return pv::Err(io_msg(done.error().message));
  if (!done.value()) co_return pv::Err(vexil_core::error_from_arrow_error(done.value().error()));
  co_return std::move(done.value()).value();
}

// Reads one group made by split_row_indices_by_batch. Rows past the end of the file come in a
// group whose id is the batch count, so they are refused by the first test: with offsets 0, 5, 8,
// row 9 arrives as batch 2 of 2.
Task<Result<col::RecordBatch>> take_group_task(Source src, PageTableRef table, format::metadata::BatchRowIndices group,
                                               std::shared_ptr<const Schema> projection) {
  const size_t batches = src.metadata->num_batches();
  if (group.batch_id < 0 || size_t(group.batch_id) >= batches)
    co_return pv::Err(invalid_input(fmt::format("batch_id: {} out of bounds", group.batch_id)));
  const uint64_t rows = src.batch_rows(group.batch_id);
  // The offsets are ascending, so comparing the last one covers the whole group.
  if (!group.offsets.empty() && uint64_t(group.offsets.back()) >= rows)
    co_return pv::Err(invalid_input(fmt::format("indices: [{}] out of bounds", fmt::join(group.offsets, ", "))));
  auto offsets = col::UInt32Array::from_values(std::move(group.offsets));
  co_return co_await read_batch_task(std::move(src), std::move(table), group.batch_id,
                                     RowRangeSelection::indices(std::move(offsets)), std::move(projection));
}

// Batches read up to the object reader's parallelism at once, taken in order.
Task<Result<std::vector<col::RecordBatch>>> collect_in_order(size_t limit,
                                                             std::vector<Task<Result<col::RecordBatch>>> tasks) {
  // Results come back in the order of the tasks whatever order the reads finish in, and the joined
  // rows depend on that. The error of the earliest failing task is the one returned.
  pv::runtime::Buffered<Result<col::RecordBatch>> reads(limit, std::move(tasks));
  std::vector<col::RecordBatch> out;
  while (auto r = co_await reads.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    out.push_back(std::move(*r).value());
  }
  co_return out;
}

// ---- metadata and page tables -------------------------------------------------------

Task<Result<Metadata>> read_metadata_uncached(ReaderRef reader) {
  // Reads the last block of the file, finds the metadata position in it, and decodes the message
  // from that block when it lies within. A file of 10000 bytes with blocks of 4096 is read from
  // 5904; a smaller file than one block is read whole.
  auto size = co_await reader->size();
  if (!size) co_return pv::Err(store_error(std::move(size).error()));
  const uint64_t file_size = size.value();
  const uint64_t block = reader->block_size();
  const uint64_t start = file_size >= block ? file_size - block : 0;
  auto tail_read = co_await reader->read_range(start, file_size);
  if (!tail_read) co_return pv::Err(store_error(std::move(tail_read).error()));
  const pv::Bytes tail = std::move(tail_read).value();
  auto position = vexil_io::utils::read_metadata_offset(tail);
  if (!position) co_return pv::Err(std::move(position).error());
  const uint64_t m = position.value();
  // Tested before the subtractions below, which would wrap for a position past the end of the
  // file.
  if (m > file_size) co_return pv::Err(io_msg("file size is too small"));
  vexil_core::Result<Metadata> record = Metadata{};
  // The message starts before the tail, so it takes a read of its own. In the example above this
  // happens for position 5000.
  if (m < file_size - tail.size()) {
    auto message = co_await vexil_io::utils::read_message<pb::vexil::file::Metadata>(*reader, m);
    if (!message) co_return pv::Err(std::move(message).error());
    record = format::metadata::metadata_from_pb(std::move(message).value(), reader->path().as_str());
  } else {
    // Turns the file position into an index within the tail: position 7000 gives 4096 - (10000 -
    // 7000) = 1096.
    const size_t offset = size_t(tail.size() - (file_size - m));
    record =
        vexil_io::utils::read_metadata_from_buffer(tail.slice(offset, tail.size() - offset), reader->path().as_str());
  }
  if (!record) co_return record;
  // Batch offsets that do not start at 0 or that fall back would map row
  // numbers onto the wrong batches and return other rows than asked for: a
  // damaged file is refused here rather than read wrongly.
  if (auto ok = format::metadata::check_batch_offsets(record.value()); !ok) co_return pv::Err(std::move(ok).error());
  // Kept with the record so that later page and table checks have a size to compare with, and a
  // cached record spares them another size request.
  record->file_size = file_size;
  co_return record;
}

// Tests that the table fits between its position and the end of the file, at 16 bytes per field
// and batch: 3 fields and 2 batches take 96 bytes. The sizes come from the file, so both products
// are checked for overflow, and this runs before the loader sizes its read by them.
Status check_table_geometry(uint64_t position, int32_t min_id, int32_t max_id, size_t batches, uint64_t file_size) {
  if (max_id < min_id) return {};  // the loader reports it
  const uint64_t fields = uint64_t(int64_t(max_id) - int64_t(min_id) + 1);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(fields, uint64_t(batches), &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t(16), &bytes) || position > file_size || bytes > file_size - position)
    return pv::Err(io_msg(fmt::format("a page table of {} fields and {} batches at {} does not fit a file of {} bytes",
                                      fields, batches, position, file_size)));
  return {};
}

// Metadata handed in by a caller may lack the size; the reader is asked for it in that case.
Task<Result<uint64_t>> known_file_size(const ReaderRef& reader, const Metadata& m) {
  if (m.file_size) co_return *m.file_size;
  auto size = co_await reader->size();
  if (!size) co_return pv::Err(store_error(std::move(size).error()));
  co_return uint64_t(size.value());
}

Task<Result<PageTable>> load_data_table_uncached(ReaderRef reader, MetadataRef metadata, int32_t min_id,
                                                 int32_t max_id) {
  const size_t batches = metadata->num_batches();
  if (batches > size_t(std::numeric_limits<int32_t>::max())) co_return pv::Err(io_msg("too many batches"));
  // With a reversed id range or without batches there is no block to measure. Both cases are left
  // to the loader, which refuses the first and bounds the second.
  if (max_id >= min_id && batches > 0) {
    auto size = co_await known_file_size(reader, *metadata);
    if (!size) co_return pv::Err(std::move(size).error());
    if (auto ok = check_table_geometry(metadata->page_table_position, min_id, max_id, batches, size.value()); !ok)
      co_return pv::Err(std::move(ok).error());
  }
  co_return co_await page_table::page_table_load(reader, metadata->page_table_position, min_id, max_id,
                                                 int32_t(batches));
}

// The statistics are stored as a single batch, with a table that runs from field id 0 to the
// largest id listed. A file without statistics gives an empty value rather than an error, so that
// this answer can be handed to the cache as well.
Task<Result<StatsPageTable>> load_stats_table_uncached(ReaderRef reader, const FileMetadataCache* cache) {
  auto metadata = co_await read_file_metadata_cached(reader, cache);
  if (!metadata) co_return pv::Err(std::move(metadata).error());
  const auto& m = *metadata.value();
  if (!m.statistics) co_return StatsPageTable();
  // An empty list has no largest element, and the dereference below would be invalid.
  if (m.statistics->field_ids.empty()) co_return pv::Err(io_msg("the statistics metadata names no field"));
  // Ids all below 0 reach the table load, which refuses a range that ends
  // below its start.
  const int32_t max_id = *std::max_element(m.statistics->field_ids.begin(), m.statistics->field_ids.end());
  auto size = co_await known_file_size(reader, m);
  if (!size) co_return pv::Err(std::move(size).error());
  if (auto ok = check_table_geometry(m.statistics->page_table_position, 0, max_id, 1, size.value()); !ok)
    co_return pv::Err(std::move(ok).error());
  auto table = co_await page_table::page_table_load(reader, m.statistics->page_table_position, 0, max_id, 1);
  if (!table) co_return pv::Err(std::move(table).error());
  co_return StatsPageTable(std::move(table).value());
}

using Loaded = std::variant<PageTableRef, StatsPageTableRef>;

// Gives the table load a result type shared with the statistics load, so that both can go into one
// buffer. The cache is held by value, and the pointer passed on refers to this task's own copy.
Task<Result<Loaded>> data_table_step(ReaderRef reader, MetadataRef metadata, int32_t min_id, int32_t max_id,
                                     std::optional<FileMetadataCache> cache, std::string key) {
  auto r = co_await FileReader::load_data_page_table(std::move(reader), std::move(metadata), min_id, max_id,
                                                     cache ? &*cache : nullptr, std::move(key));
  if (!r) co_return pv::Err(std::move(r).error());
  co_return Loaded(std::move(r).value());
}

Task<Result<Loaded>> stats_table_step(ReaderRef reader, std::optional<FileMetadataCache> cache) {
  auto r = co_await FileReader::load_stats_page_table(std::move(reader), cache ? &*cache : nullptr);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return Loaded(std::move(r).value());
}

}  // namespace

// ---- loads ------------------------------------------------------------------------------

Task<Result<Metadata>> read_file_metadata(ReaderRef object_reader) {
  return read_metadata_uncached(std::move(object_reader));
}

Task<Result<MetadataRef>> read_file_metadata_cached(ReaderRef object_reader, const FileMetadataCache* cache) {
  // The file's path is the cache key. The loader holds its own reference to the reader.
  const std::string path = object_reader->path().as_str();
  auto loader = [reader = object_reader](const std::string&) { return read_metadata_uncached(reader); };
  co_return co_await vexil_core::cache::metadata_cache_get_or_insert<Metadata>(cache_or_none(cache), path, loader);
}

Task<Result<MetadataRef>> FileReader::load_file_metadata(ReaderRef object_reader, const FileMetadataCache* cache) {
  return read_file_metadata_cached(std::move(object_reader), cache);
}

// The caller chooses the key; the id range goes to the loader and is not part of it. The loader
// captures the reader and metadata by value, so it borrows nothing from the caller.
Task<Result<PageTableRef>> FileReader::load_data_page_table(ReaderRef object_reader, MetadataRef metadata,
                                                            int32_t field_id_offset, int32_t max_field_id,
                                                            const FileMetadataCache* cache, std::string key_path) {
  auto loader = [reader = object_reader, metadata, field_id_offset, max_field_id](const std::string&) {
    return load_data_table_uncached(reader, metadata, field_id_offset, max_field_id);
  };
  co_return co_await vexil_core::cache::metadata_cache_get_or_insert<PageTable>(cache_or_none(cache), key_path, loader);
}

Task<Result<StatsPageTableRef>> FileReader::load_stats_page_table(ReaderRef object_reader,
                                                                  const FileMetadataCache* cache) {
  // The key is a child of the file's path, which keeps the statistics table apart from entries
  // stored under the path itself.
  const std::string key = vexil_core::utils::path::child_path(object_reader->path().as_str(), "stats");
  // The loader reads the file metadata again through the same cache. It holds a copy of the cache,
  // because the caller's pointer might not last as long as the loader.
  std::optional<FileMetadataCache> owned;
  if (cache) owned = *cache;
  auto loader = [reader = object_reader, owned](const std::string&) {
    return load_stats_table_uncached(reader, owned ? &*owned : nullptr);
  };
  co_return co_await vexil_core::cache::metadata_cache_get_or_insert<StatsPageTable>(cache_or_none(cache), key, loader);
}

// ---- opening ------------------------------------------------------------------------------

namespace {
// Opens the object, loads its metadata and hands both to open_with_object_reader. `store`, `path`
// and `cache` are borrowed, so they must stay valid until the task is done.
Task<Result<FileReader>> open_file_reader(const vexil_io::ObjectStore& store, const pv::objectstore::Path& path,
                                          Schema schema, uint32_t fragment_id, int32_t field_id_offset,
                                          int32_t max_field_id, const FileMetadataCache* cache,
                                          std::function<ReaderRef(ReaderRef)> adapt) {
  auto opened = co_await vexil_io::object_store::object_store_open(store, path);
  if (!opened) co_return pv::Err(std::move(opened).error());
  ReaderRef reader(std::move(opened).value());
  // Applied before the first read, so that the metadata, the page tables and later pages go
  // through the adapted reader.
  if (adapt) reader = adapt(std::move(reader));
  auto metadata = co_await FileReader::load_file_metadata(reader, cache);
  if (!metadata) co_return pv::Err(std::move(metadata).error());
  co_return co_await FileReader::open_with_object_reader(path.as_str(), std::move(reader), std::move(metadata).value(),
                                                         std::move(schema), fragment_id, field_id_offset, max_field_id,
                                                         cache);
}
}  // namespace

Task<Result<FileReader>> FileReader::try_new_with_fragment_id(const vexil_io::ObjectStore& store,
                                                              const pv::objectstore::Path& path, Schema schema,
                                                              uint32_t fragment_id, int32_t field_id_offset,
                                                              int32_t max_field_id, const FileMetadataCache* cache,
                                                              std::function<ReaderRef(ReaderRef)> adapt) {
  // The whole open runs inside its span, entered whenever it runs.
  auto span = debug_span("try_new_with_fragment_id",
                         {tr::field("path", path.as_str()), tr::field("fragment_id", fragment_id),
                          tr::field("field_id_offset", field_id_offset), tr::field("max_field_id", max_field_id)});
  return tr::in_span(std::move(span), open_file_reader(store, path, std::move(schema), fragment_id, field_id_offset,
                                                       max_field_id, cache, std::move(adapt)));
}

Task<Result<FileReader>> FileReader::open_with_object_reader(std::string path, ReaderRef object_reader,
                                                             MetadataRef metadata, Schema schema, uint32_t fragment_id,
                                                             int32_t field_id_offset, int32_t max_field_id,
                                                             const FileMetadataCache* cache) {
  // Null metadata is loaded here, so a caller that already has the record saves that step.
  if (!metadata) {
    auto loaded = co_await load_file_metadata(object_reader, cache);
    if (!loaded) co_return pv::Err(std::move(loaded).error());
    metadata = std::move(loaded).value();
  }
  std::optional<FileMetadataCache> owned;
  if (cache) owned = *cache;
  std::vector<Task<Result<Loaded>>> loads;
  // The two loads do not depend on one another and run side by side. Each takes its own reference
  // to the reader and its own copy of the cache, and the file's path serves as the key of the data
  // table.
  loads.push_back(
      in_current_span(data_table_step(object_reader, metadata, field_id_offset, max_field_id, owned, path)));
  loads.push_back(in_current_span(stats_table_step(object_reader, owned)));
  pv::runtime::BufferUnordered<Result<Loaded>> both(2, std::move(loads));
  PageTableRef data;
  StatsPageTableRef stats;
  while (auto r = co_await both.next()) {
    // Either load failing fails the open: a file whose statistics table cannot be loaded does not
    // open without it.
    if (!*r) co_return pv::Err(std::move(*r).error());
    // The results arrive in whichever order the loads finish, so they are told apart by type and
    // not by turn.
    if (auto* d = std::get_if<PageTableRef>(&r->value())) {
      data = *d;
    } else {
      stats = std::get<StatsPageTableRef>(r->value());
    }
  }
  FileReader out;
  out.object_reader_ = std::move(object_reader);
  out.metadata_ = std::move(metadata);
  out.page_table_ = std::move(data);
  // Without statistics the member stays null, which read_page_stats takes to mean that there is
  // nothing to read.
  if (stats && stats->has_value()) {
    // Shares the cached value's storage.
    out.stats_page_table_ = PageTableRef(stats, &**stats);
  }
  out.schema_ = std::move(schema);
  out.fragment_id_ = fragment_id;
  co_return out;
}

std::string FileReader::debug() const { return pv::debug_string(*this); }

void FileReader::debug_fmt(pv::DebugWriter& w) const {
  w.record("FileReader")
      .field("fragment", fragment_id_)
      .field_with("path", [&](pv::DebugWriter& d) { d.write(object_reader_->path().debug()); })
      .finish();
}

// ---- reads --------------------------------------------------------------------------------

namespace {
// Metadata without a known file size gets the largest 64-bit value. check_extent then refuses just
// the extents whose size cannot be computed or whose end passes 64 bits.
Source source_of(const FileReader& r) {
  return Source{r.object_reader(), r.metadata(),
                r.metadata()->file_size.value_or(std::numeric_limits<uint64_t>::max())};
}

// A reader whose reads are plain blocking calls (a local file), read at
// once on the thread that asks: the pages of one batch are small, and a
// hand-off to the blocking pool for each costs more than their copy.
class ReadNowReader final : public vexil_io::ObjectReader {
 public:
  explicit ReadNowReader(ReaderRef inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return inner_->debug(); }
  size_t total_size() const override { return inner_->total_size(); }
  size_t size_of_children() const override { return inner_->size_of_children(); }
  const pv::objectstore::Path& path() const override { return inner_->path(); }
  size_t block_size() const override { return inner_->block_size(); }
  size_t io_parallelism() const override { return inner_->io_parallelism(); }
  Task<pv::objectstore::Result<size_t>> size() const override { return inner_->size(); }
  // Goes through the same task as read_ranges with a list of one range, so both complete on the
  // thread that awaits them.
  Task<pv::objectstore::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    return read_now_task(inner_, {{start, end}});
  }
  bool reads_ranges_together() const override { return inner_->reads_ranges_together(); }
  Task<pv::objectstore::Result<pv::Bytes>> read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const override {
    return read_now_task(inner_, std::move(ranges));
  }
  bool reads_in_place() const override { return true; }
  pv::objectstore::Result<pv::Bytes> read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const override {
    return inner_->read_now(ranges);
  }
  Task<pv::objectstore::Result<pv::Bytes>> read_all() const override { return inner_->read_all(); }

 private:
  // Static and given the inner reader by value, so a read in progress does not depend on the
  // wrapper object staying alive.
  static Task<pv::objectstore::Result<pv::Bytes>> read_now_task(ReaderRef inner,
                                                                std::vector<std::pair<size_t, size_t>> ranges) {
    // An empty range reads nothing, as the reader's own read_range.
    if (ranges.size() == 1 && ranges[0].second <= ranges[0].first) co_return pv::Bytes();
    co_return inner->read_now(ranges);
  }
  ReaderRef inner_;
};

// The source of one batch read: reads of a local file are made in place,
// except while debug tracing is on, when each page is a range read of the
// file, told in its own span inside the batch read's.
Source batch_source_of(const FileReader& r) {
  // The wrapper and the flag are set together: read_fields goes column by column because of the
  // flag, and that costs no waiting because the wrapped reads finish in place.
  Source src = source_of(r);
  if (src.reader && src.reader->reads_in_place() && !tr::enabled(tr::Level::debug)) {
    src.reader = std::make_shared<const ReadNowReader>(src.reader);
    src.reads_now = true;
  }
  return src;
}
}  // namespace

// The reader, field and table are borrowed until the task ends. The table is a parameter, so pages
// can be read through another table than the reader's own.
Task<Result<col::ArrayRef>> read_field_array(const FileReader& reader, const Field& field, int32_t batch_id,
                                             const PageTable& table, RowRangeSelection selection) {
  co_return co_await field_read(source_of(reader), &field, batch_id, &table, std::move(selection), 1);
}

Task<Result<col::ArrayRef>> read_field_array_boxed(const FileReader& reader, const Field& field, int32_t batch_id,
                                                   const PageTable& table, RowRangeSelection selection) {
  return read_field_array(reader, field, batch_id, table, std::move(selection));
}

// A null column stores no values: its entry's length is enough, and nothing is read from the file.
// That is why this is a plain function and not a task. A missing entry or a selection past the
// length is still an error.
Result<col::ArrayRef> read_null_array(const Field& field, int32_t batch_id, const PageTable& table,
                                      const RowRangeSelection& selection) {
  auto entry = lookup_page_entry(table, field, batch_id);
  if (!entry) return pv::Err(std::move(entry).error());
  auto len = selected_length(selection, entry->length, "NullArray Reader");
  if (!len) return pv::Err(std::move(len).error());
  return col::ArrayRef(col::NullArray::make(len.value()));
}

Task<Result<col::RecordBatch>> FileReader::read_batch(int32_t batch_id, RowRangeSelection selection,
                                                      const Schema& projection) const {
  return tr::in_span(debug_span("read_batch", {tr::field("batch_id", batch_id)}),
                     read_batch_without_span(batch_id, std::move(selection), projection));
}

Task<Result<col::RecordBatch>> FileReader::read_batch_without_span(int32_t batch_id, RowRangeSelection selection,
                                                                   const Schema& projection) const {
  // The projection is copied into shared ownership, and the source and table are shared too, so
  // the task stays valid after the caller's schema and this reader are gone. Whether reads are
  // made in place is settled here, at the call.
  return read_batch_task(batch_source_of(*this), page_table_, batch_id, std::move(selection),
                         std::make_shared<const Schema>(projection));
}

Task<Result<col::RecordBatch>> FileReader::read_batch(int32_t batch_id, uint64_t start, uint64_t end,
                                                      const Schema& projection) const {
  return read_batch(batch_id, RowRangeSelection::range(start, end), projection);
}

Task<Result<col::RecordBatch>> FileReader::read_batch(int32_t batch_id, const std::vector<uint32_t>& offsets,
                                                      const Schema& projection) const {
  return read_batch(batch_id, RowRangeSelection::indices(col::UInt32Array::from_values(offsets)), projection);
}

namespace {
// Reads the pieces of a row range batch by batch and joins them. `r` is a reference, so the
// FileReader must live until the task ends.
Task<Result<col::RecordBatch>> read_range_in(const FileReader& r, tr::Span span, uint64_t start, uint64_t end,
                                             std::shared_ptr<const Schema> shared) {
  // An empty or reversed range gives an empty batch with the projected schema, before its bounds
  // are compared with the file's row count.
  if (start >= end) co_return col::RecordBatch::new_empty(schema_ops::schema_to_arrow_schema_ref(*shared));
  auto pieces = format::metadata::split_row_range_by_batch(*r.metadata(), start, end);
  if (!pieces) co_return pv::Err(std::move(pieces).error());
  // The batches are read side by side, so they use source_of and its asynchronous reads; reads
  // made in place would run one batch after another on this thread.
  std::vector<Task<Result<col::RecordBatch>>> tasks;
  for (const auto& p : pieces.value())
    tasks.push_back(tr::in_span(
        batch_span_in(span, p.batch_id),
        read_batch_task(source_of(r), r.page_table(), p.batch_id, RowRangeSelection::range(p.start, p.end), shared)));
  auto batches = co_await collect_in_order(r.io_parallelism(), std::move(tasks));
  if (!batches) co_return pv::Err(std::move(batches).error());
  // One piece needs no joining, so its batch is returned without a copy. There is at least one,
  // because a range that is not empty and ends within the file touches a batch.
  if (batches->size() == 1) co_return std::move(batches->front());
  // Fetched before the batches are moved into the call below.
  col::SchemaRef schema = batches->front().schema();
  co_return co_await concat_on_pool(std::move(schema), std::move(batches).value());
}

// Groups the row numbers by batch, reads the groups and joins them. The rows come out in ascending
// order and not in the order asked for: with offsets 0, 5, 8, rows 6 and 1 become offset 1 of
// batch 0 and offset 1 of batch 1, so row 1 comes first.
Task<Result<col::RecordBatch>> take_in(const FileReader& r, tr::Span span, std::vector<uint32_t> indices,
                                       std::shared_ptr<const Schema> shared) {
  auto groups = format::metadata::split_row_indices_by_batch(*r.metadata(), indices);
  std::vector<Task<Result<col::RecordBatch>>> tasks;
  for (auto& g : groups) {
    tasks.push_back(tr::in_span(batch_span_in(span, g.batch_id),
                                take_group_task(source_of(r), r.page_table(), std::move(g), shared)));
  }
  auto batches = co_await collect_in_order(r.io_parallelism(), std::move(tasks));
  if (!batches) co_return pv::Err(std::move(batches).error());
  auto schema = schema_ops::schema_to_arrow_schema_ref(*shared);
  // No row numbers make no groups, and there is no batch to join; the schema comes from the
  // projection instead.
  if (batches->empty()) co_return col::RecordBatch::new_empty(schema);
  co_return co_await concat_on_pool(std::move(schema), std::move(batches).value());
}
}  // namespace

// Both run inside their span, entered whenever they run; each batch they
// read is a span of its own inside it.
Task<Result<col::RecordBatch>> FileReader::read_range(uint64_t start, uint64_t end, const Schema& projection) const {
  auto span = debug_span("read_range", {tr::field("range", fmt::format("{}..{}", start, end))});
  // The body gets its own handle on the span to hang the batch spans under, so the span is moved
  // away only after the body has been made.
  auto body = read_range_in(*this, span, start, end, std::make_shared<const Schema>(projection));
  return tr::in_span(std::move(span), std::move(body));
}

Task<Result<col::RecordBatch>> FileReader::take(std::vector<uint32_t> indices, const Schema& projection) const {
  auto span = debug_span("take");
  auto body = take_in(*this, span, std::move(indices), std::make_shared<const Schema>(projection));
  return tr::in_span(std::move(span), std::move(body));
}

std::optional<Schema> FileReader::page_stats_schema(const std::vector<int32_t>& field_ids) const {
  return reader::page_stats_schema(*metadata_, field_ids);
}

// Picks the statistics columns of the given fields. A column is named by the id of the field it
// describes, while its own id belongs to the statistics schema, so names are compared with
// `field_ids` and own ids are collected. For field 3 the column named 3 is kept with its direct
// children. Names that are not numbers are skipped.
std::optional<Schema> page_stats_schema(const Metadata& m, const std::vector<int32_t>& field_ids) {
  if (!m.statistics) return std::nullopt;
  const Schema& stats = m.statistics->schema;
  std::vector<int32_t> keep;
  for (const Field& f : stats.fields) {
    auto id = pv::parse_i32(f.name, pv::ParseOptions{.allow_plus = true});
    if (!id) continue;
    if (std::find(field_ids.begin(), field_ids.end(), *id) == field_ids.end()) continue;
    keep.push_back(f.id);
    for (const Field& c : f.children) keep.push_back(c.id);
  }
  return schema_ops::schema_project_by_ids(stats, keep, true);
}

// Gives an empty result, not an error, when the file has no statistics or none for the fields
// asked for.
Task<Result<std::optional<col::RecordBatch>>> FileReader::read_page_stats(std::vector<int32_t> field_ids) const {
  auto schema = page_stats_schema(field_ids);
  if (!schema || !stats_page_table_) co_return std::optional<col::RecordBatch>();
  auto projection = std::make_shared<const Schema>(std::move(*schema));
  if (projection->fields.empty()) co_return std::optional<col::RecordBatch>();
  // Batch 0 is the single batch the statistics table was loaded with, read whole through that
  // table in place of the data table.
  auto batch = co_await read_batch_task(source_of(*this), stats_page_table_, 0, RowRangeSelection::full(), projection);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return std::optional<col::RecordBatch>(std::move(batch).value());
}

// Gives 0 for a batch id that does not exist, as batch_rows does.
uint64_t FileReader::num_rows_in_batch(int32_t batch_id) const { return source_of(*this).batch_rows(batch_id); }

}  // namespace vexil_file::reader
