/*
 * Checks record batches against a schema, writes them as one page per leaf field and list level,
 * and closes the file with the tables that locate those pages. A write runs its checks over the
 * whole call first, then feeds the statistics collector, then sends each field through
 * `write_field_arrays`, which picks a page writer by data type and recurses into lists and
 * structs. Page writers share one page table, where a page's position and length are kept under
 * its field id and batch id. Finishing writes the parts in an order where each later part holds
 * positions of earlier ones. A failure past the checks marks the writer failed, and every later
 * write or finish is refused.
 */
#include "vexil_file/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vexil_file/writer/row_span.h"
#include "vexil_io/encodings/binary.h"
#include "vexil_io/encodings/dictionary.h"
#include "vexil_io/encodings/plain.h"
#include "vexil_io/utils.h"
#include "vexil_io/value_reads.h"

namespace vexil_file::writer {

using col::TypeId;
using vexil_core::Error;
namespace field_ops = vexil_core::datatypes::field;
namespace schema_ops = vexil_core::datatypes::schema;
namespace enc = vexil_io::encodings;

namespace {

Error invalid_input(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::invalid_input(vexil_core::error::box_text(std::move(message)), loc);
}

bool is_byte_type(const col::DataType& t) { return t.is_byte_array(); }

bool is_list_like(const col::DataType& t) {
  return t.id() == TypeId::List || t.id() == TypeId::LargeList || t.id() == TypeId::FixedSizeList;
}

// Whether statistics skip a field: lists, and dictionaries of lists or
// structs, following nested dictionaries.
bool statistics_skip(const col::DataType& t) {
  if (is_list_like(t)) return true;
  if (t.id() == TypeId::Dictionary) {
    // Nested dictionaries are followed to their innermost value type: a dictionary of dictionaries
    // of lists ends at the list and is skipped, while one ending at strings is not.
    const col::DataType* v = &t.dictionary_value();
    while (v->id() == TypeId::Dictionary) v = &v->dictionary_value();
    return is_list_like(*v) || v->id() == TypeId::Struct;
  }
  // A plain struct also ends here with false. `write_checked` unfolds structs into their children
  // before it asks, so the question does not come up for them there.
  return false;
}

Error lost_nulls(const std::string& name, const col::DataType& t) {
  return invalid_input(fmt::format("The field `{}` holds null values, which first-format files cannot store in {} data",
                                   name, t.to_string()));
}

// The column of the struct's child field `j` named `name`: the column at
// the same position when it carries that name (so that of two children of
// one name each keeps its own), else the first column of that name.
col::ArrayRef child_column(const col::StructArray& s, size_t j, const std::string& name) {
  if (j < s.num_columns() && s.fields()[j]->name() == name) return s.column(j);
  return s.column_by_name(name);
}

// Nulls that the pages of this format would drop or turn into values.
Status check_storable_nulls(const col::Array& a, const Field& f) {
  const col::DataType& t = a.type();
  switch (t.id()) {
    // These types pass whatever nulls they hold. A nullability rule of the schema is enforced
    // separately by `check_field_nullability`.
    case TypeId::Null:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return {};
    case TypeId::Struct: {
      // `write_struct_children` writes pages for the children and none for the struct itself, so a
      // null struct row would leave no trace in the file.
      if (a.null_count() > 0) return pv::Err(lost_nulls(f.name, t));
      const auto& s = static_cast<const col::StructArray&>(a);
      for (size_t j = 0; j < f.children.size(); ++j) {
        const Field& child = f.children[j];
        auto column = child_column(s, j, child.name);
        // A child without a column is passed over here; `write_struct_children` turns the mismatch
        // into an error if the data gets that far.
        if (!column) continue;
        PV_TRY(check_storable_nulls(*column, child));
      }
      return {};
    }
    case TypeId::List:
    case TypeId::LargeList: {
      // A list's own page holds nothing but offsets, so a null list would read back as a list of
      // whatever length its offsets span, usually an empty one.
      if (a.null_count() > 0) return pv::Err(lost_nulls(f.name, t));
      if (f.children.empty() || a.len() == 0) return {};
      col::ArrayRef items;
      if (t.id() == TypeId::List) {
        const auto& l = static_cast<const col::ListArray&>(a);
        auto off = l.value_offsets();
        // Looks at the items this array's rows reach and no others. Offsets 3, 5, 9 give the slice
        // of 6 items starting at 3, so a null at item 0 or 12 of the shared values refuses
        // nothing.
        items = l.values()->slice(off.front(), off.back() - off.front());
      } else {
        const auto& l = static_cast<const col::LargeListArray&>(a);
        auto off = l.value_offsets();
        items = l.values()->slice(off.front(), off.back() - off.front());
      }
      return check_storable_nulls(*items, f.children.front());
    }
    case TypeId::FixedSizeList: {
      if (a.null_count() > 0) return pv::Err(lost_nulls(f.name, t));
      const auto& l = static_cast<const col::FixedSizeListArray&>(a);
      auto items = l.visible_values();
      // Unlike the variable-length lists above, a null item is refused here whatever the item
      // type, strings included. The error names the item field when the schema has one.
      if (items->null_count() > 0)
        return pv::Err(lost_nulls(f.children.empty() ? f.name : f.children.front().name, items->type()));
      // A fixed-size list of fixed-size lists is followed down level by level, so that nulls of
      // the innermost items are found too.
      if (items->type().id() == TypeId::FixedSizeList && !f.children.empty())
        return check_storable_nulls(*items, f.children.front());
      return {};
    }
    default:
      // Everything else, fixed-width values and dictionaries among them, is refused on a single
      // null, even when the schema marks the field nullable.
      if (a.null_count() > 0) return pv::Err(lost_nulls(f.name, t));
      return {};
  }
}

int64_t total_length(const std::vector<col::ArrayRef>& arrays) {
  int64_t n = 0;
  for (const auto& a : arrays) n += a->len();
  return n;
}

// The number of entries in the page made from all the arrays together, at most 2147483647. For the
// items of a list this counts items, not rows: 1,000,000 rows of 3,000 items each are
// 3,000,000,000 entries and are refused although the row count is fine.
Result<uint64_t> page_length(const Field& field, const std::vector<col::ArrayRef>& arrays) {
  const int64_t n = total_length(arrays);
  if (n > std::numeric_limits<int32_t>::max())
    return pv::Err(
        invalid_input(fmt::format("the field `{}` holds {} items in one batch, more than a page can", field.name, n)));
  return uint64_t(n);
}

Task<Status> record_encoded(enc::Encoder& encoder, std::vector<col::ArrayRef> arrays, const Field& field,
                            int32_t batch_id, page_table::PageTable& table) {
  // The length is taken before the arrays are moved into the encoder, and a page that is too long
  // is refused before any of its bytes are written.
  auto len = page_length(field, arrays);
  if (!len) co_return pv::Err(std::move(len).error());
  auto pos = co_await encoder.encode(std::move(arrays));
  if (!pos) co_return pv::Err(std::move(pos).error());
  // Recorded after the encoder succeeded, so the table gets no entry for a page that was not fully
  // encoded. The pair of field id and batch id is the key, which is why a field may write one page
  // per batch id.
  page_table::page_table_set(table, field.id, batch_id, pos.value(), len.value());
  co_return Status{};
}

// A Null field's page: no bytes, recorded at the current position.
Task<Status> write_null_page(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                             int32_t batch_id, page_table::PageTable& table) {
  auto len = page_length(field, arrays);
  if (!len) co_return pv::Err(std::move(len).error());
  // With no bytes written, the page that follows may begin at this same position; the recorded
  // length is what tells how many nulls there are.
  auto told = co_await vexil_io::object_writer::object_writer_tell(w);
  if (!told) co_return pv::Err(std::move(told).error());
  const uint64_t position = told.value();
  page_table::page_table_set(table, field.id, batch_id, position, len.value());
  co_return Status{};
}

Task<Status> write_plain_page(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                              int32_t batch_id, page_table::PageTable& table) {
  // The first array's type stands for all of them. There is a first one, because
  // `write_field_arrays` refuses an empty vector and `write_list_field` passes exactly one array.
  enc::plain::PlainEncoder encoder(w, arrays.front()->type());
  co_return co_await record_encoded(encoder, std::move(arrays), field, batch_id, table);
}

Task<Status> write_binary_page(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                               int32_t batch_id, page_table::PageTable& table) {
  enc::binary::VarBinaryEncoder encoder(w);
  co_return co_await record_encoded(encoder, std::move(arrays), field, batch_id, table);
}

// The keys only: the values are stored once, when the file is finished.
Task<Status> write_dictionary_page(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                                   const col::DataType& key_type, int32_t batch_id, page_table::PageTable& table) {
  enc::dictionary::DictionaryEncoder encoder(w, key_type);
  co_return co_await record_encoded(encoder, std::move(arrays), field, batch_id, table);
}

// Joins the lists of all arrays into one run of offsets, writes that as the list field's page and
// hands the matching items to the first child field. `L` is the array class and `O` its offset
// type. Offsets 0, 2, 5 and 4, 7 from two arrays become 0, 2, 5, 8, with items 0 to 4 of the first
// array and 4 to 6 of the second.
template <class L, class O>
Task<Status> write_list_field(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                              int32_t batch_id, page_table::PageTable& table) {
  if (field.children.empty())
    co_return pv::Err(Error::internal(fmt::format("list field `{}` has no child", field.name)));
  std::vector<O> merged;
  // N lists need N + 1 offsets, the extra one being the leading 0. The list field's page length is
  // therefore one more than its row count.
  merged.reserve(size_t(total_length(arrays)) + 1);
  merged.push_back(0);
  std::vector<col::ArrayRef> values;
  values.reserve(arrays.size());
  int64_t total_items = 0;
  for (const auto& a : arrays) {
    // `write_field_arrays` chose this function from the type of the first array, so the others are
    // tested here before their offsets are read.
    const auto* l = dynamic_cast<const L*>(a.get());
    if (!l)
      co_return pv::Err(Error::internal(fmt::format("list field `{}` got {} data", field.name, a->type().to_string())));
    auto off = l->value_offsets();
    const O start = off.front(), end = off.back();
    total_items += int64_t(end - start);
    // Tested before the offsets are appended: with 32-bit offsets, the sums made by
    // `append_rebased_offsets` would overflow past 2147483647 items. The running total is kept in
    // 64 bits so that it can exceed that limit and be noticed.
    if (total_items > int64_t(std::numeric_limits<O>::max()))
      co_return pv::Err(
          invalid_input(fmt::format("the list field `{}` holds too many items for one batch", field.name)));
    // The slice starts at the array's first offset and not at 0, in step with the rebased offsets;
    // a sliced list array would otherwise be paired with the wrong items.
    values.push_back(l->values()->slice(int64_t(start), int64_t(end - start)));
    append_rebased_offsets(merged, off, merged.back());
  }
  col::ArrayRef offsets;
  if constexpr (sizeof(O) == 4) {
    offsets = col::Int32Array::from_values(std::move(merged));
  } else {
    offsets = col::Int64Array::from_values(std::move(merged));
  }
  // One page of every offset, recorded under the list field.
  std::vector<col::ArrayRef> page;
  page.push_back(std::move(offsets));
  auto st = co_await write_plain_page(w, field, std::move(page), batch_id, table);
  if (!st) co_return st;
  // The items go back through the dispatcher, one array per input array, so lists of lists and
  // lists of structs need no code of their own.
  co_return co_await write_field_arrays(w, field.children.front(), std::move(values), batch_id, table);
}

// Writes nothing for the struct itself. For each child it collects that child's column from every
// array and writes them as one unit, so a struct of three integers over two batches gives three
// pages, not six.
Task<Status> write_struct_children(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                                   int32_t batch_id, page_table::PageTable& table) {
  for (size_t j = 0; j < field.children.size(); ++j) {
    const Field& child = field.children[j];
    std::vector<col::ArrayRef> columns;
    columns.reserve(arrays.size());
    for (const auto& a : arrays) {
      const auto* s = col::as_struct(*a);
      // An equal number of children is required because columns are matched by position first;
      // extra or missing columns are an error instead of being dropped.
      if (!s || s->num_columns() != field.children.size())
        co_return pv::Err(Error::internal(fmt::format("struct field `{}` does not match its data", field.name)));
      auto column = child_column(*s, j, child.name);
      if (!column)
        co_return pv::Err(Error::internal(fmt::format("struct field `{}` has no column `{}`", field.name, child.name)));
      columns.push_back(std::move(column));
    }
    auto st = co_await write_field_arrays(w, child, std::move(columns), batch_id, table);
    if (!st) co_return st;
  }
  co_return Status{};
}

// Searches depth first and returns a pointer into the schema itself, so the caller can change the
// field in place. The pointer lasts as long as the vectors that hold the fields are not resized.
// An unknown id gives null.
Field* find_field_mut(std::vector<Field>& fields, int32_t id) {
  for (Field& f : fields) {
    if (f.id == id) return &f;
    if (Field* c = find_field_mut(f.children, id)) return c;
  }
  return nullptr;
}

// Value types stored as a plain page. A dictionary whose values are neither in this list nor a
// byte type makes `write_dictionary_values`, and with it `finish`, fail.
bool is_plain_dictionary_value(const col::DataType& t) {
  return t.is_integer() || t.id() == TypeId::Float16 || t.id() == TypeId::Float32 || t.id() == TypeId::Float64 ||
         t.id() == TypeId::Decimal128 || t.id() == TypeId::Decimal256;
}

// Stores each dictionary field's values and notes their position and length in the schema's own
// field. It has to run before the schema manifest is written, or the manifest would be made from
// fields without these places.
Task<Status> write_dictionary_values(vexil_io::ObjectWriter& w, Schema& schema) {
  auto max_id = schema_ops::schema_max_field_id(schema);
  if (!max_id) co_return Status{};
  // Walks the id range from 0 to the highest id, both included. Gaps are skipped: with ids 0, 1
  // and 4, the lookups of 2 and 3 find nothing.
  for (int32_t id = 0; id <= *max_id; ++id) {
    Field* f = find_field_mut(schema.fields, id);
    if (!f) continue;
    const col::DataType type = field_ops::field_arrow_data_type(*f);
    if (type.id() != TypeId::Dictionary) continue;
    if (!f->dictionary)
      co_return pv::Err(Error::io(pv::BoxError::msg(fmt::format("Vexil field {} misses dictionary info", f->name))));
    // The values are an optional holding a pointer, and either may be empty, so both are tested
    // before the double dereference below.
    if (!f->dictionary->values || !*f->dictionary->values)
      co_return pv::Err(Error::io(pv::BoxError::msg(
          fmt::format("Vexil field {}: is dictionary type, but misses the dictionary value array", f->name))));
    // The values come from the schema's field, not from the batches, whose pages hold keys alone.
    col::ArrayRef values = *f->dictionary->values;
    const col::DataType& vt = values->type();
    Result<uint64_t> pos = uint64_t(0);
    if (is_plain_dictionary_value(vt)) {
      enc::plain::PlainEncoder encoder(w, vt);
      std::vector<col::ArrayRef> page = {values};
      pos = co_await encoder.encode(std::move(page));
    } else if (is_byte_type(vt)) {
      enc::binary::VarBinaryEncoder encoder(w);
      std::vector<col::ArrayRef> page = {values};
      pos = co_await encoder.encode(std::move(page));
    } else {
      co_return pv::Err(
          Error::io(pv::BoxError::msg(fmt::format("Does not support {} as dictionary value type", vt.to_string()))));
    }
    if (!pos) co_return pv::Err(std::move(pos).error());
    f->dictionary->offset = pos.value();
    f->dictionary->length = uint64_t(values->len());
  }
  co_return Status{};
}

Task<Result<std::optional<format::metadata::StatisticsMetadata>>> write_statistics_section(
    vexil_io::ObjectWriter& w, std::optional<statistics::PageStatisticsCollector>& collector) {
  using Out = std::optional<format::metadata::StatisticsMetadata>;
  // Having no collector and having collected no rows both give an empty result, which is a
  // success: the metadata then has no statistics entry and no statistics pages are written.
  if (!collector) co_return Out();
  auto batch = statistics::finish_statistics_batch(*collector);
  if (!batch) co_return pv::Err(std::move(batch).error());
  if (batch->num_rows() == 0) co_return Out();
  auto schema = schema_ops::schema_from_arrow_schema(*batch->schema());
  if (!schema) co_return pv::Err(std::move(schema).error());
  Schema stats = std::move(schema).value();
  // The statistics form a small table with a schema and field ids of their own. The ids must be
  // set before the pages are written, as they are the keys in the page table below and are
  // returned with the metadata.
  schema_ops::schema_set_field_ids(stats);
  std::vector<int32_t> ids;
  for (const Field* f : schema_ops::schema_fields_pre_order_vec(stats)) ids.push_back(f->id);
  // Kept apart from the file's page table, since the statistics schema may use the same ids as the
  // data fields and entries would then collide.
  page_table::PageTable table;
  for (size_t i = 0; i < stats.fields.size(); ++i) {
    std::vector<col::ArrayRef> column = {batch->column(i)};
    auto st = co_await write_field_arrays(w, stats.fields[i], std::move(column), 0, table);
    if (!st) co_return pv::Err(std::move(st).error());
  }
  auto pos = co_await page_table::page_table_write(table, w, 0);
  if (!pos) co_return pv::Err(std::move(pos).error());
  co_return Out(format::metadata::StatisticsMetadata{std::move(stats), std::move(ids), pos.value()});
}

}  // namespace

// Appends offsets shifted so that they continue from `base`. The first offset is skipped, as it
// equals the boundary `out` already ends with: base 5 and offsets 4, 7, 9 append 8 and 10. Empty
// or single offsets append nothing. `base` is taken by value, so a caller may pass `out.back()`
// although `out` can reallocate here.
void append_rebased_offsets(std::vector<int32_t>& out, std::span<const int32_t> offsets, int32_t base) {
  for (size_t k = 1; k < offsets.size(); ++k) out.push_back(base + (offsets[k] - offsets[0]));
}
void append_rebased_offsets(std::vector<int64_t>& out, std::span<const int64_t> offsets, int64_t base) {
  for (size_t k = 1; k < offsets.size(); ++k) out.push_back(base + (offsets[k] - offsets[0]));
}

// Collects one array per batch, in batch order, for a single field. A batch without the column
// fails the whole call, even for a nullable field; no nulls are filled in.
Result<std::vector<col::ArrayRef>> gather_field_columns(const Field& field,
                                                        const std::vector<col::RecordBatch>& batches, size_t position) {
  std::vector<col::ArrayRef> out;
  out.reserve(batches.size());
  for (const auto& b : batches) {
    // The column at the field's own position when it carries the field's
    // name, so that of two fields of one name each keeps its own values.
    col::ArrayRef column = position < b.num_columns() && b.schema()->fields()[position]->name() == field.name
                               ? b.column(position)
                               : b.column_by_name(field.name);
    if (!column)
      return pv::Err(Error::io(pv::BoxError::msg(fmt::format("FileWriter::write: Field '{}' not found", field.name))));
    out.push_back(std::move(column));
  }
  return out;
}

namespace {

// The field's nulls among `rows` of `data`, then its children's among the
// rows those reach: the rows a slice of a nested column hides are not
// written, and their nulls refuse nothing.
Status nulls_refused_within(const col::ArrayData& data, Rows rows, const Field& field) {
  if (!field.nullable && nulls_within(data, rows) > 0)
    return pv::Err(invalid_input(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the schema", field.name)));
  // Goes as far as both sides have children. A field without children ends the walk here, whatever
  // child data its array carries.
  const size_t n = std::min(data.child_data().size(), field.children.size());
  for (size_t i = 0; i < n; ++i)
    PV_TRY(nulls_refused_within(data.child(i), child_rows(data, i, rows), field.children[i]));
  return {};
}

}  // namespace

Status check_field_nullability(const col::ArrayData& data, const Field& field) {
  return nulls_refused_within(data, Rows{0, data.len()}, field);
}

Task<Status> write_field_arrays(vexil_io::ObjectWriter& w, const Field& field, std::vector<col::ArrayRef> arrays,
                                int32_t batch_id, page_table::PageTable& table) {
  // Also guards the reads of the first array below and in `write_plain_page`.
  if (arrays.empty()) co_return pv::Err(Error::internal(fmt::format("no arrays to write for field `{}`", field.name)));
  // A copy rather than a reference: the arrays are moved into the page writer, while the
  // dictionary case still passes the key type by reference, and it has to live until that write
  // has ended.
  const col::DataType type = arrays.front()->type();
  switch (type.id()) {
    case TypeId::Null:
      co_return co_await write_null_page(w, field, std::move(arrays), batch_id, table);
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      co_return co_await write_binary_page(w, field, std::move(arrays), batch_id, table);
    case TypeId::Dictionary:
      co_return co_await write_dictionary_page(w, field, std::move(arrays), type.dictionary_key(), batch_id, table);
    case TypeId::Struct:
      co_return co_await write_struct_children(w, field, std::move(arrays), batch_id, table);
    case TypeId::List:
      co_return co_await write_list_field<col::ListArray, int32_t>(w, field, std::move(arrays), batch_id, table);
    case TypeId::LargeList:
      co_return co_await write_list_field<col::LargeListArray, int64_t>(w, field, std::move(arrays), batch_id, table);
    default:
      break;
  }
  // Types without a case above must have a fixed width to be stored as a plain page. The refusal
  // comes in the middle of writing, so during a write it leaves the writer failed.
  if (!vexil_io::utils::is_fixed_stride_type(type))
    co_return pv::Err(Error::schema(fmt::format("Unsupported data type: {}", type.to_string())));
  co_return co_await write_plain_page(w, field, std::move(arrays), batch_id, table);
}

// ---- FileWriter -----------------------------------------------------------------

FileWriter::FileWriter(std::unique_ptr<vexil_io::ObjectWriter> w, Schema schema, FileWriterSettings settings,
                       StoreSchemaManifest store_manifest)
    : object_writer_(std::move(w)), schema_(std::move(schema)), store_manifest_(std::move(store_manifest)) {
  std::vector<int32_t> ids;
  if (settings.statistics_field_ids) {
    ids = *settings.statistics_field_ids;
  } else {
    for (const Field* f : schema_ops::schema_fields_pre_order_vec(schema_)) ids.push_back(f->id);
  }
  // An absent id list means every field, nested ones included, while a list given but empty ends
  // up here with no collector and so switches statistics off.
  if (!ids.empty()) {
    Schema projected = schema_ops::schema_project_by_ids(schema_, ids, true);
    statistics_ = statistics::new_statistics_collector(projected.fields);
  }
}

Task<Result<std::unique_ptr<FileWriter>>> FileWriter::try_new(const vexil_io::ObjectStore& store,
                                                              const pv::objectstore::Path& path, Schema schema,
                                                              FileWriterSettings settings,
                                                              StoreSchemaManifest store_manifest) {
  auto w = co_await vexil_io::object_store::object_store_create(store, path);
  if (!w) co_return pv::Err(std::move(w).error());
  co_return from_object_writer(std::move(w).value(), std::move(schema), std::move(settings), std::move(store_manifest));
}

std::unique_ptr<FileWriter> FileWriter::from_object_writer(std::unique_ptr<vexil_io::ObjectWriter> object_writer,
                                                           Schema schema, FileWriterSettings settings,
                                                           StoreSchemaManifest store_manifest) {
  return std::unique_ptr<FileWriter>(
      new FileWriter(std::move(object_writer), std::move(schema), std::move(settings), std::move(store_manifest)));
}

// Asked by `write` and `finish`, directly or through their wrappers, before they change anything.
// `add_metadata` and `tell` do not ask.
Status FileWriter::usable() const {
  if (finished_) return pv::Err(invalid_input("the file writer has finished its file"));
  if (failed_) return pv::Err(invalid_input("the file writer failed earlier and takes no more calls"));
  return {};
}

uint64_t FileWriter::tell() const { return object_writer_->position(); }

// The entry goes into the schema, which is handed to the manifest writer during `finish`. It can
// thus be added between writes, and has no effect on the file once the manifest is written. An
// existing key gets the new value.
void FileWriter::add_metadata(std::string key, std::string value) {
  schema_.metadata.insert_or_assign(std::move(key), std::move(value));
}

// All batches of one call become one batch of the file: three batches of 100 rows give pages of
// 300 rows under a single batch id. A call refused by the checks leaves the writer usable; a
// failure after them does not.
Task<Status> FileWriter::write(std::vector<col::RecordBatch> batches) {
  if (auto ok = usable(); !ok) co_return ok;
  if (batches.empty()) co_return Status{};
  // Checks first: nothing is written for a call they refuse.
  const vexil_core::datatypes::SchemaMatchOptions match{.nullability = vexil_core::datatypes::NullabilityMatch::Ignore};
  int64_t rows = 0;
  for (const auto& b : batches) {
    auto converted = schema_ops::schema_from_arrow_schema(*b.schema());
    if (!converted) co_return pv::Err(std::move(converted).error());
    // Differing nullability flags are let through because the data itself is checked below: a
    // column marked nullable but holding no nulls fits a non-null field.
    auto compatible = schema_ops::schema_check_compatible(converted.value(), schema_, match);
    if (!compatible) co_return compatible;
    // Columns are checked against the fields at their own position: with
    // two columns of one name, the second one's nulls are its own.
    const size_t columns = std::min(schema_.fields.size(), b.num_columns());
    for (size_t i = 0; i < columns; ++i) {
      const Field& f = schema_.fields[i];
      const col::ArrayRef& column = b.column(i);
      auto st = check_field_nullability(column->data(), f);
      if (!st) co_return st;
      // The second check is stricter than the first: a null in a nullable integer field satisfies
      // the schema but still cannot be stored.
      st = check_storable_nulls(*column, f);
      if (!st) co_return st;
    }
    rows += b.num_rows();
  }
  // Tries the row count on a copy of the batch offsets, leaving `metadata_` untouched. Without
  // this trial a refusal would first show up in `write_checked`, after the pages were written.
  format::metadata::Metadata probe;
  probe.batch_offsets = metadata_.batch_offsets;
  if (rows > std::numeric_limits<int32_t>::max()) co_return pv::Err(invalid_input("too many rows for one file batch"));
  if (auto st = format::metadata::append_batch_row_count(probe, int32_t(rows)); !st) co_return st;
  // `write_checked` adds one to the id at its end, which would overflow from this value.
  if (batch_id_ == std::numeric_limits<int32_t>::max())
    co_return pv::Err(invalid_input("the file holds its last batch"));
  auto st = co_await write_checked(std::move(batches));
  // By now pages may be in the object and statistics in their builders without a batch to belong
  // to, so the writer cannot go on.
  if (!st) failed_ = true;
  co_return st;
}

Task<Status> FileWriter::write_checked(std::vector<col::RecordBatch> batches) {
  // Walks the fields with an explicit stack. Fields and children are pushed last to first so that
  // they come off in schema order. Structs are replaced by their children, and each remaining
  // field with a builder gets one statistics entry per call, covering the arrays of all its
  // batches.
  if (statistics_) {
    std::vector<std::pair<const Field*, std::vector<col::ArrayRef>>> stack;
    const size_t n = std::min(schema_.fields.size(), batches.front().num_columns());
    for (size_t i = n; i > 0; --i) {
      std::vector<col::ArrayRef> arrays;
      for (const auto& b : batches) arrays.push_back(b.column(i - 1));
      stack.emplace_back(&schema_.fields[i - 1], std::move(arrays));
    }
    while (!stack.empty()) {
      // The entry is moved out before the pop, which destroys the element on the stack.
      auto [f, arrays] = std::move(stack.back());
      stack.pop_back();
      const col::DataType type = arrays.front()->type();
      if (type.id() == TypeId::Struct) {
        for (size_t j = f->children.size(); j > 0; --j) {
          std::vector<col::ArrayRef> columns;
          for (const auto& a : arrays) columns.push_back(static_cast<const col::StructArray&>(*a).column(j - 1));
          stack.emplace_back(&f->children[j - 1], std::move(columns));
        }
        continue;
      }
      if (statistics_skip(type)) continue;
      // A null result means that this field is not among those statistics are collected for.
      if (auto* builder = statistics::builder_for_field(*statistics_, f->id)) {
        auto stats = statistics::compute_page_statistics(arrays);
        if (!stats) co_return pv::Err(std::move(stats).error());
        auto st = statistics::append_page_statistics(*builder, std::move(stats).value());
        if (!st) co_return st;
      }
    }
  }
  int64_t rows = 0;
  for (const auto& b : batches) rows += b.num_rows();
  // A copy, so that `f` stays valid across the awaits in the loop independently of `schema_`.
  const std::vector<Field> fields = schema_.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    auto arrays = gather_field_columns(f, batches, i);
    if (!arrays) co_return pv::Err(std::move(arrays).error());
    auto st = co_await write_field_arrays(*object_writer_, f, std::move(arrays).value(), batch_id_, page_table_);
    if (!st) co_return st;
  }
  // The rows are counted once every field's pages are written. The cast cannot lose anything, as
  // `write` has limited the sum to 32 bits.
  if (auto st = format::metadata::append_batch_row_count(metadata_, int32_t(rows)); !st) co_return st;
  auto flushed = co_await object_writer_->flush();
  if (!flushed) co_return pv::Err(vexil_core::error_from_io_error(pv::BoxError::from(std::move(flushed).error())));
  // Advanced last, so the pages of this call share one id and the next call starts on a fresh one.
  ++batch_id_;
  co_return Status{};
}

Task<Result<uint64_t>> FileWriter::write_batch(col::RecordBatch batch) {
  if (auto ok = usable(); !ok) co_return pv::Err(std::move(ok).error());
  // Read before the write: the returned value is where this batch's data begins, not where it
  // ends.
  const uint64_t position = tell();
  std::vector<col::RecordBatch> one;
  one.push_back(std::move(batch));
  auto st = co_await write(std::move(one));
  if (!st) co_return pv::Err(std::move(st).error());
  co_return position;
}

Task<Result<uint64_t>> FileWriter::finish() {
  // A second `finish` is refused here, whether the first one succeeded or failed, so the closing
  // parts are not written twice.
  if (auto ok = usable(); !ok) co_return pv::Err(std::move(ok).error());
  auto r = co_await finish_steps();
  if (r) {
    finished_ = true;
  } else {
    failed_ = true;
  }
  co_return r;
}

Task<Result<uint64_t>> FileWriter::finish_with_metadata(std::map<std::string, std::string> metadata) {
  // Checked here as well as in `finish`, so that a refused call does not alter the schema's
  // metadata.
  if (auto ok = usable(); !ok) co_return pv::Err(std::move(ok).error());
  for (auto& [k, v] : metadata) add_metadata(k, v);
  co_return co_await finish();
}

Task<Result<uint64_t>> FileWriter::finish_steps() {
  auto pre_order = schema_ops::schema_fields_pre_order_vec(schema_);
  if (pre_order.empty()) co_return pv::Err(invalid_input("empty page table"));
  int32_t first_id = pre_order.front()->id;
  // The lowest id need not belong to the first field: pre-order ids 7, 5, 9 give 5, which the page
  // table is written from.
  for (const Field* f : pre_order) first_id = std::min(first_id, f->id);
  auto table_pos = co_await page_table::page_table_write(page_table_, *object_writer_, first_id);
  if (!table_pos) co_return pv::Err(std::move(table_pos).error());
  metadata_.page_table_position = table_pos.value();
  auto stats = co_await write_statistics_section(*object_writer_, statistics_);
  if (!stats) co_return pv::Err(std::move(stats).error());
  metadata_.statistics = std::move(stats).value();
  // Must come before the manifest call, which needs the dictionary positions that this step puts
  // into `schema_`.
  auto dicts = co_await write_dictionary_values(*object_writer_, schema_);
  if (!dicts) co_return pv::Err(std::move(dicts).error());
  if (!store_manifest_) co_return pv::Err(Error::internal("the file writer was given no schema manifest writer"));
  auto manifest_pos = co_await store_manifest_(*object_writer_, schema_);
  if (!manifest_pos) co_return pv::Err(std::move(manifest_pos).error());
  metadata_.manifest_position = manifest_pos.value();
  // Converted after the page table position, the statistics and the manifest position are all set;
  // a field set later would be missing from the stored message.
  auto message = format::metadata::metadata_to_pb(metadata_);
  if (!message) co_return pv::Err(std::move(message).error());
  auto meta_pos = co_await vexil_io::traits::write_message(*object_writer_, message.value());
  if (!meta_pos) co_return pv::Err(std::move(meta_pos).error());
  // The footer carries the position of the metadata message, from which the other parts are found,
  // so it is written after everything else.
  auto footer = co_await vexil_io::traits::write_magics(*object_writer_, meta_pos.value(), kMajorVersion, kMinorVersion,
                                                       std::span<const uint8_t>(vexil_io::utils::kMagic, 4));
  if (!footer) co_return pv::Err(std::move(footer).error());
  // A failure here fails `finish` too, although every byte has been handed over by then.
  auto shut = co_await vexil_io::object_writer::object_writer_shutdown(*object_writer_);
  if (!shut) co_return pv::Err(std::move(shut).error());
  co_return metadata_.num_rows();
}

Task<Result<LegacyFinished>> finish_file_writer(LegacyFileWriter& w) {
  auto rows = co_await w.writer->finish();
  if (!rows) co_return pv::Err(std::move(rows).error());
  LegacyFinished out;
  out.num_rows = uint32_t(rows.value());
  out.data_file.path = w.path;
  for (const Field* f : schema_ops::schema_fields_pre_order_vec(w.writer->schema()))
    out.data_file.fields.push_back(f->id);
  // Pre-order need not be ascending: a nested field added later can give 0, 2, 1, which becomes 0,
  // 1, 2.
  std::sort(out.data_file.fields.begin(), out.data_file.fields.end());
  co_return out;
}

}  // namespace vexil_file::writer
