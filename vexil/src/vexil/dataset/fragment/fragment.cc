#include "vexil/dataset/fragment/fragment.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include "pv/base/debug.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/unwritten_buffer.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/task_set.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema_lookup.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_encoding/in_place_io.h"
#include "vexil_io/mapped.h"
#include "vexil_io/object_store.h"
#include "vexil_io/read_buffer_pool.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_table/io/commit/naming.h"
#include "vexil_table/io/deletion.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::dataset::fragment {

namespace vd = vexil_core::datatypes;
namespace dl = vexil_core::utils::deletion;
namespace v2r = vexil_file::v2::reader;
using vexil_io::RowRangeSelection;
using vexil_table::utils::stream::BatchTaskStream;

bool is_legacy_data_file(const DataFile& file) { return file.file_major_version == 0 && file.file_minor_version < 3; }

Result<const V1Reader*> DataFileReader::v1_reader() const {
  return pv::Err(vexil_core::error::not_supported_from_str("legacy function called on v2 file"));
}

namespace {

std::string schema_debug(const SchemaRef& s) {
  if (!s) return "None";
  return pv::debug_string(*s);
}

col::SchemaRef arrow_schema(const Schema& s) { return vd::schema::schema_to_arrow_schema_ref(s); }

// A batch read by one file under the projection's columnar schema.
Result<col::RecordBatch> with_projection_schema(col::RecordBatch batch, const Schema& projection) {
  auto schema = arrow_schema(projection);
  col::RecordBatchOptions opts;
  opts.match_field_names = false;
  opts.row_count = batch.num_rows();
  auto r = col::RecordBatch::try_new(schema, batch.columns(), opts);
  if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
  return std::move(r).value();
}

Task<Result<col::RecordBatch>> ready_batch(Result<col::RecordBatch> batch) { co_return batch; }

Task<Result<col::RecordBatch>> legacy_read(vexil_file::reader::FileReader reader, SchemaRef projection,
                                           LegacyReadItem item) {
  auto batch = co_await reader.read_batch_without_span(int32_t(item.batch),
                                                       RowRangeSelection::range(item.start, item.end), *projection);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return with_projection_schema(std::move(batch).value(), *projection);
}

Task<Result<col::RecordBatch>> join_legacy_read(pv::runtime::JoinHandle<Result<col::RecordBatch>> handle) {
  auto joined = co_await handle.join();
  if (!joined) co_return pv::Err(Error::internal("legacy read task ended without a result: " + joined.error().message));
  co_return std::move(joined).value();
}

Task<Result<col::RecordBatch>> legacy_take(vexil_file::reader::FileReader reader, SchemaRef projection,
                                           std::vector<uint32_t> offsets) {
  // The file reader takes rows in ascending order; the row step pairs each
  // row with the offset asked for at its place, so restore that order.
  std::vector<uint32_t> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto batch = co_await reader.take(sorted, *projection);
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto out = with_projection_schema(std::move(batch).value(), *projection);
  if (!out || sorted == offsets) co_return out;
  std::vector<uint32_t> positions;
  positions.reserve(offsets.size());
  for (uint32_t o : offsets)
    positions.push_back(uint32_t(std::lower_bound(sorted.begin(), sorted.end(), o) - sorted.begin()));
  auto index = col::UInt32Array::from_values(std::move(positions));
  auto taken = col::take_record_batch(out.value(), *index);
  if (!taken) co_return pv::Err(vexil_core::error_from_arrow_error(taken.error()));
  co_return std::move(taken).value();
}

class V1TaskStream final : public BatchTaskStream {
 public:
  V1TaskStream(vexil_file::reader::FileReader reader, std::vector<LegacyReadItem> items, SchemaRef projection)
      : reader_(std::move(reader)), items_(std::move(items)), projection_(std::move(projection)) {}
  Task<std::optional<PendingBatch>> next() override {
    if (pos_ >= items_.size()) co_return std::nullopt;
    co_return std::optional<PendingBatch>(spawn_legacy_read_task(reader_, projection_, items_[pos_++]));
  }
  pv::query::SizeHint size_hint() const override {
    size_t left = items_.size() - pos_;
    return {left, left};
  }

 private:
  vexil_file::reader::FileReader reader_;
  std::vector<LegacyReadItem> items_;
  SchemaRef projection_;
  size_t pos_ = 0;
};

class V2TaskStream final : public BatchTaskStream {
 public:
  explicit V2TaskStream(v2r::ReadTaskStream inner) : inner_(std::move(inner)) {}
  Task<std::optional<PendingBatch>> next() override {
    auto t = co_await inner_.next();
    if (!t) co_return std::nullopt;
    co_return std::optional<PendingBatch>(PendingBatch{t->num_rows, std::move(t->task)});
  }

 private:
  v2r::ReadTaskStream inner_;
};

void cut_items(uint32_t batch, uint64_t from, uint64_t to, uint32_t batch_size, std::vector<LegacyReadItem>& out) {
  for (uint64_t s = from; s < to; s += batch_size) out.push_back({batch, s, std::min<uint64_t>(s + batch_size, to)});
}

Status check_batch_size(uint32_t batch_size) {
  if (batch_size == 0) return pv::Err(vexil_core::error::invalid_input_from_str("batch size must be at least 1"));
  return {};
}

uint32_t legacy_batch_rows(const std::vector<int32_t>& off, uint32_t b) {
  if (size_t(b) + 1 >= off.size()) return 0;
  return uint32_t(off[b + 1]) - uint32_t(off[b]);
}

uint32_t legacy_batches(const std::vector<int32_t>& off) { return off.empty() ? 0 : uint32_t(off.size() - 1); }

// Rows [start, end) of a first-format layout, cut at its batch boundaries
// and into pieces of at most `batch_size` rows.
std::vector<LegacyReadItem> legacy_range_items(const std::vector<int32_t>& off, uint32_t start, uint32_t end,
                                               uint32_t batch_size) {
  std::vector<LegacyReadItem> items;
  uint64_t wanted = end > start ? end - start : 0;
  uint64_t position = start;
  for (uint32_t b = 0; b < legacy_batches(off) && wanted > 0; ++b) {
    const uint64_t r = legacy_batch_rows(off, b);
    if (r <= position) {
      position -= r;
      continue;
    }
    const uint64_t to = std::min(position + wanted, r);
    cut_items(b, position, to, batch_size, items);
    wanted -= to - position;
    position = 0;
  }
  return items;
}

std::vector<LegacyReadItem> legacy_all_items(const std::vector<int32_t>& off, uint32_t batch_size) {
  std::vector<LegacyReadItem> items;
  for (uint32_t b = 0; b < legacy_batches(off); ++b) cut_items(b, 0, legacy_batch_rows(off, b), batch_size, items);
  return items;
}

}  // namespace

// ---------------------------------------------------------------------------
// V1Reader

std::string V1Reader::debug() const { return pv::debug_string(*this); }

void V1Reader::debug_fmt(pv::DebugWriter& w) const {
  w.record("V1Reader")
      .field_with("reader", [&](pv::DebugWriter& d) { reader_.debug_fmt(d); })
      .field_with("projection",
                  [&](pv::DebugWriter& d) {
                    if (projection_) {
                      d.value(*projection_);
                    } else {
                      d.write("None");
                    }
                  })
      .finish();
}

const std::vector<int32_t>& V1Reader::batch_offsets() const { return reader_.metadata()->batch_offsets; }

uint32_t V1Reader::num_batches() const { return uint32_t(reader_.metadata()->num_batches()); }

uint32_t V1Reader::batch_row_count(uint32_t b) const { return legacy_batch_rows(batch_offsets(), b); }

uint32_t V1Reader::row_count() const {
  const auto& off = batch_offsets();
  return off.empty() ? 0 : uint32_t(off.back());
}

Result<PendingBatchStream> V1Reader::range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                                 SchemaRef projection) const {
  PV_TRY(check_batch_size(batch_size));
  return box_v1_task_stream(*this, legacy_range_items(batch_offsets(), start, end, batch_size), std::move(projection));
}

Result<PendingBatchStream> V1Reader::all_rows_tasks(uint32_t batch_size, SchemaRef projection) const {
  PV_TRY(check_batch_size(batch_size));
  return box_v1_task_stream(*this, legacy_all_items(batch_offsets(), batch_size), std::move(projection));
}

Result<PendingBatchStream> V1Reader::indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                                   SchemaRef projection) const {
  PV_TRY(check_batch_size(batch_size));
  std::vector<PendingBatch> tasks;
  const auto n = uint32_t(offsets.size());
  tasks.push_back(PendingBatch{n, legacy_take(reader_, std::move(projection), std::move(offsets))});
  return vexil_table::utils::stream::batch_task_stream_from_vector(std::move(tasks));
}

PendingBatch spawn_legacy_read_task(const vexil_file::reader::FileReader& reader, SchemaRef projection,
                                    LegacyReadItem item) {
  auto handle =
      pv::runtime::spawn_joinable(pv::runtime::io_executor(), legacy_read(reader, std::move(projection), item));
  return PendingBatch{uint32_t(item.end - item.start), join_legacy_read(std::move(handle))};
}

PendingBatchStream box_v1_task_stream(const V1Reader& reader, std::vector<LegacyReadItem> items, SchemaRef projection) {
  return std::make_unique<V1TaskStream>(reader.file_reader(), std::move(items), std::move(projection));
}

// ---------------------------------------------------------------------------
// Reader

std::string Reader::debug() const {
  std::string map;
  for (const auto& [k, v] : field_id_to_column_idx_->pairs()) {
    if (!map.empty()) map += ", ";
    map += fmt::format("{}: {}", k, v);
  }
  return fmt::format("Reader {{ reader: FileReader {{ rows: {} }}, projection: {}, field_id_to_column_idx: {{{}}} }}",
                     reader_->num_rows(), schema_debug(projection_), map);
}

Result<v2r::ReaderProjection> Reader::file_projection(const SchemaRef& projection) const {
  return v2r::projection_from_field_ids(*reader_, projection, *field_id_to_column_idx_);
}

Result<PendingBatchStream> Reader::tasks(const RowRangeSelection& selection, uint32_t batch_size,
                                         const SchemaRef& projection) const {
  // The batch size goes to the file reader as it is: its refusals are the
  // read's.
  auto proj = PV_TRY(file_projection(projection));
  if (projection == projection_) proj.batch_schema = batch_schema_;
  auto stream = PV_TRY(reader_->build_read_tasks(selection, batch_size, std::move(proj)));
  return PendingBatchStream(std::make_unique<V2TaskStream>(std::move(stream)));
}

v2r::IndexReadPlanRef Reader::take_plan() const {
  std::lock_guard lock(take_plan_->mu);
  return take_plan_->plan;
}

Result<PendingBatchStream> Reader::range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                               SchemaRef projection) const {
  return tasks(RowRangeSelection::range(start, end), batch_size, projection);
}

Result<PendingBatchStream> Reader::all_rows_tasks(uint32_t batch_size, SchemaRef projection) const {
  return tasks(RowRangeSelection::full(), batch_size, projection);
}

v2r::IndexReadPlanRef Reader::own_take_plan() const { return own_take_plan_ref(); }

const v2r::IndexReadPlanRef& Reader::own_take_plan_ref() const {
  if (take_plan_->ready.load(std::memory_order_acquire)) return take_plan_->plan;
  std::lock_guard lock(take_plan_->mu);
  if (!take_plan_->tried) {
    take_plan_->tried = true;
    auto proj = file_projection(projection_);
    // A projection the file refuses is reported by the general road.
    if (proj) {
      proj.value().batch_schema = batch_schema_;
      auto made = reader_->index_read_plan(std::move(proj).value());
      if (made) take_plan_->plan = std::move(made).value();
    }
    take_plan_->ready.store(true, std::memory_order_release);
  }
  return take_plan_->plan;
}

Result<PendingBatchStream> Reader::indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                                 SchemaRef projection) const {
  // Takes of the reader's own columns share one set-up; any other
  // projection builds its own for this read.
  v2r::IndexReadPlanRef plan;
  if (projection && projection == projection_) plan = own_take_plan();
  if (!plan) return tasks(vexil_io::row_range_selection_from_offsets(offsets), batch_size, projection);
  auto stream =
      PV_TRY(reader_->build_index_read_tasks(plan, vexil_io::row_range_selection_from_offsets(offsets), batch_size));
  return PendingBatchStream(std::make_unique<V2TaskStream>(std::move(stream)));
}

// ---------------------------------------------------------------------------
// NullReader

std::string NullReader::debug() const {
  return fmt::format("NullReader {{ schema: {}, num_rows: {} }}", schema_debug(schema_), num_rows_);
}

Result<col::RecordBatch> null_batch_for_schema(const Schema& schema, uint32_t num_rows) {
  col::Fields fields;
  std::vector<col::ArrayRef> columns;
  for (const auto& f : schema.fields) {
    // A field that is not nullable cannot be filled with nulls: the batch is
    // refused below.
    auto af = vd::field::field_to_arrow_field(f);
    columns.push_back(col::new_null_array(af.type(), num_rows));
    fields.push_back(std::make_shared<const col::Field>(std::move(af)));
  }
  auto arrow = std::make_shared<col::Schema>(std::move(fields), schema.metadata);
  col::RecordBatchOptions opts;
  opts.row_count = num_rows;
  auto r = col::RecordBatch::try_new(arrow, std::move(columns), opts);
  if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
  return std::move(r).value();
}

namespace {

// All-null batches of `count` rows in all, each made as its task is taken.
class NullBatchStream final : public vexil_table::utils::stream::BatchTaskStream {
 public:
  NullBatchStream(SchemaRef schema, uint64_t count, uint32_t batch_size)
      : schema_(std::move(schema)), remaining_(count), batch_size_(std::max<uint32_t>(1, batch_size)) {}
  Task<std::optional<PendingBatch>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    const auto rows = uint32_t(std::min<uint64_t>(batch_size_, remaining_));
    remaining_ -= rows;
    co_return PendingBatch{rows, ready_batch(null_batch_for_schema(*schema_, rows))};
  }
  pv::query::SizeHint size_hint() const override {
    const size_t n = size_t((remaining_ + batch_size_ - 1) / batch_size_);
    return {n, n};
  }

 private:
  SchemaRef schema_;
  uint64_t remaining_;
  uint32_t batch_size_;
};

}  // namespace

PendingBatchStream null_batch_tasks(SchemaRef schema, uint64_t count, uint32_t batch_size) {
  return std::make_unique<NullBatchStream>(std::move(schema), count, batch_size);
}

namespace {

// All-null batches cut as the first-format files beside them cut theirs;
// like `NullBatchStream`, each batch is made only when its task is taken, so
// a whole-fragment read holds one null batch at a time, not all of them.
class NullItemsStream final : public vexil_table::utils::stream::BatchTaskStream {
 public:
  NullItemsStream(SchemaRef schema, std::vector<LegacyReadItem> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  Task<std::optional<PendingBatch>> next() override {
    if (pos_ >= items_.size()) co_return std::nullopt;
    const LegacyReadItem& item = items_[pos_++];
    const auto rows = uint32_t(item.end - item.start);
    co_return PendingBatch{rows, ready_batch(null_batch_for_schema(*schema_, rows))};
  }
  pv::query::SizeHint size_hint() const override {
    const size_t left = items_.size() - pos_;
    return {left, left};
  }

 private:
  SchemaRef schema_;
  std::vector<LegacyReadItem> items_;
  size_t pos_ = 0;
};

PendingBatchStream null_items_tasks(SchemaRef schema, std::vector<LegacyReadItem> items) {
  return std::make_unique<NullItemsStream>(std::move(schema), std::move(items));
}

}  // namespace

Result<PendingBatchStream> NullReader::range_tasks(uint32_t start, uint32_t end, uint32_t batch_size,
                                                   SchemaRef projection) const {
  PV_TRY(check_batch_size(batch_size));
  if (!legacy_offsets_.empty())
    return null_items_tasks(std::move(projection), legacy_range_items(legacy_offsets_, start, end, batch_size));
  return null_batch_tasks(std::move(projection), end > start ? end - start : 0, batch_size);
}

Result<PendingBatchStream> NullReader::all_rows_tasks(uint32_t batch_size, SchemaRef projection) const {
  PV_TRY(check_batch_size(batch_size));
  if (!legacy_offsets_.empty())
    return null_items_tasks(std::move(projection), legacy_all_items(legacy_offsets_, batch_size));
  return null_batch_tasks(std::move(projection), num_rows_, batch_size);
}

Result<PendingBatchStream> NullReader::indices_tasks(std::vector<uint32_t> offsets, uint32_t batch_size,
                                                     SchemaRef projection) const {
  PV_TRY(check_batch_size(batch_size));
  if (!legacy_offsets_.empty()) {
    const auto n = uint32_t(offsets.size());
    return null_items_tasks(std::move(projection), {LegacyReadItem{0, 0, n}});
  }
  return null_batch_tasks(std::move(projection), offsets.size(), batch_size);
}

std::unordered_set<int32_t> covered_field_ids(const std::vector<DataFileReaderBox>& readers) {
  std::unordered_set<int32_t> ids;
  for (const auto& r : readers) {
    auto walk = vd::schema::schema_fields_pre_order(*r->projected_schema());
    while (const vd::Field* f = vd::schema::schema_pre_order_next(walk))
      if (f->id >= 0) ids.insert(f->id);
  }
  return ids;
}

// ---------------------------------------------------------------------------
// FragmentReader

Result<FragmentReader> FragmentReader::create(uint64_t fragment_id, DeletionVectorRef deletion_vector,
                                              RowIdSequenceRef row_id_sequence, std::vector<DataFileReaderBox> readers,
                                              col::SchemaRef output_schema, uint64_t num_rows,
                                              uint64_t num_physical_rows) {
  if (!readers.empty()) {
    if (const V1Reader* first = readers[0]->v1_reader_if_any()) {
      for (size_t i = 1; i < readers.size(); ++i) {
        const V1Reader* other = readers[i]->v1_reader_if_any();
        // Columns no file of the fragment holds (a nullable column its
        // rows were appended without) read as nulls beside the files.
        // Refusing the mix would make every scan of such a column fail on
        // rows an accepted append wrote: the version could not be read.
        if (auto* nulls = dynamic_cast<NullReader*>(readers[i].get()); !other && nulls) {
          nulls->follow_legacy_batches(first->batch_offsets());
          continue;
        }
        if (!other) return pv::Err(Error::io(vexil_core::error::box_text("Cannot mix legacy and non-legacy readers")));
        if (other->num_batches() != first->num_batches())
          return pv::Err(Error::io(vexil_core::error::box_text(
              "Cannot create FragmentReader from data files with different number of batches")));
      }
    }
  }
  FragmentReader r;
  r.fragment_id_ = fragment_id;
  r.deletion_vector_ = std::move(deletion_vector);
  r.row_id_sequence_ = std::move(row_id_sequence);
  r.readers_ = std::move(readers);
  r.output_schema_ = std::move(output_schema);
  r.num_rows_ = num_rows;
  r.num_physical_rows_ = num_physical_rows;
  return r;
}

FragmentReader::FragmentReader(const FragmentReader& o)
    : output_schema_(o.output_schema_),
      deletion_vector_(o.deletion_vector_),
      row_id_sequence_(o.row_id_sequence_),
      fragment_id_(o.fragment_id_),
      num_rows_(o.num_rows_),
      num_physical_rows_(o.num_physical_rows_),
      with_row_id_(o.with_row_id_),
      with_row_address_(o.with_row_address_),
      make_deletions_null_(o.make_deletions_null_),
      row_filter_(o.row_filter_),
      resident_file_(o.resident_file_) {
  readers_.reserve(o.readers_.size());
  for (const auto& r : o.readers_) readers_.push_back(r->boxed_copy());
}

namespace {
Result<col::SchemaRef> with_row_column(const col::SchemaRef& schema, const col::FieldRef& field) {
  if (schema->index_of(field->name()))
    return pv::Err(vexil_core::error::invalid_input_from_string("Table already has a column named " + field->name()));
  auto extended = vexil_arrow::schema_try_with_column(*schema, field);
  if (!extended) return pv::Err(vexil_core::error_from_arrow_error(extended.error()));
  return std::make_shared<col::Schema>(std::move(extended).value());
}
}  // namespace

Status FragmentReader::add_row_id_column() {
  output_schema_ = PV_TRY(with_row_column(output_schema_, vd::row_id_field()));
  with_row_id_ = true;
  resident_file_.reset();
  return {};
}

Status FragmentReader::add_row_address_column() {
  output_schema_ = PV_TRY(with_row_column(output_schema_, vd::row_addr_field()));
  with_row_address_ = true;
  resident_file_.reset();
  return {};
}

Result<PendingBatchStream> FragmentReader::read_row_range(uint32_t start, uint32_t end, uint32_t batch_size,
                                                          bool live_rows) const {
  uint64_t s = start, e = end;
  if (live_rows && deletion_vector_) {
    for (uint32_t d : dl::deletion_vector_to_sorted_iter(*deletion_vector_)) {
      if (d <= s) {
        ++s;
        ++e;
      } else if (d < e) {
        ++e;
      } else {
        break;
      }
    }
  }
  return read_plan(RowRangeSelection::range(s, e), batch_size, PlanKind::Range, uint32_t(s), uint32_t(e), {});
}

Result<PendingBatchStream> FragmentReader::read_all_rows(uint32_t batch_size) const {
  return read_plan(RowRangeSelection::full(), batch_size, PlanKind::All, 0, 0, {});
}

Result<PendingBatchStream> FragmentReader::read_row_offsets(std::vector<uint32_t> offsets, uint32_t batch_size) const {
  auto selection = vexil_io::row_range_selection_from_offsets(offsets);
  return read_plan(std::move(selection), batch_size, PlanKind::Indices, 0, 0, std::move(offsets));
}

Result<PendingBatchStream> FragmentReader::read_plan(RowRangeSelection selection, uint32_t batch_size, PlanKind kind,
                                                     uint32_t start, uint32_t end,
                                                     std::vector<uint32_t> offsets) const {
  PV_TRY(check_batch_size(batch_size));
  const uint32_t n = addressable_rows();
  if (!vexil_io::row_range_selection_valid_given_len(selection, n))
    return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("Invalid read params {} for fragment with {} addressable rows", selection.display(), n)));

  PendingBatchStream stream;
  const size_t row_columns = size_t(with_row_id_) + size_t(with_row_address_);
  if (output_schema_->num_fields() == row_columns) {
    uint64_t k = 0;
    switch (kind) {
      case PlanKind::All:
        k = n;
        break;
      case PlanKind::Range:
        k = end > start ? end - start : 0;
        break;
      case PlanKind::Indices:
        k = offsets.size();
        break;
    }
    stream = null_batch_tasks(std::make_shared<const Schema>(), k, batch_size);
  } else {
    std::vector<PendingBatchStream> streams;
    for (const auto& r : readers_) {
      const SchemaRef& proj = r->projected_schema();
      if (!proj || proj->fields.empty()) continue;
      switch (kind) {
        case PlanKind::All:
          streams.push_back(PV_TRY(r->all_rows_tasks(batch_size, proj)));
          break;
        case PlanKind::Range:
          streams.push_back(PV_TRY(r->range_tasks(start, end, batch_size, proj)));
          break;
        case PlanKind::Indices:
          streams.push_back(PV_TRY(r->indices_tasks(offsets, batch_size, proj)));
          break;
      }
    }
    if (streams.empty())
      return pv::Err(Error::internal("fragment reader has data columns to read but no file holds any"));
    stream = vexil_table::utils::stream::combine_column_streams(std::move(streams));
  }
  vexil_table::utils::stream::RowMetaConfig config;
  config.selection = std::move(selection);
  config.deletion_vector = deletion_vector_;
  config.row_id_sequence = row_id_sequence_;
  config.with_row_id = with_row_id_;
  config.with_row_addr = with_row_address_;
  config.make_deletions_null = make_deletions_null_;
  config.row_filter = row_filter_;
  return vexil_table::utils::stream::attach_row_meta(std::move(stream), uint32_t(fragment_id_), std::move(config));
}

Task<Result<std::vector<col::RecordBatch>>> collect_pending_batches(PendingBatchStream stream, size_t concurrency) {
  std::vector<Task<Result<col::RecordBatch>>> tasks;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    tasks.push_back(std::move(item->task));
  }
  std::vector<col::RecordBatch> out;
  if (tasks.empty()) co_return out;
  pv::runtime::Buffered<Result<col::RecordBatch>> running(std::max<size_t>(1, concurrency), std::move(tasks));
  while (true) {
    auto next = co_await running.next();
    if (!next) break;
    if (!*next) co_return pv::Err(std::move(*next).error());
    out.push_back(std::move(*next).value());
  }
  co_return out;
}

namespace {

size_t compute_concurrency() {
  auto n = vexil_core::utils::runtime::compute_cpu_count();
  return n ? size_t(n.value()) : 1;
}

// Batches of one read under the reader's output schema (files yield their
// columns in file order; the output follows the projection).
Result<col::RecordBatch> concat_under(const col::SchemaRef& schema, const std::vector<col::RecordBatch>& batches) {
  if (batches.empty()) return col::RecordBatch::new_empty(schema);
  std::vector<col::RecordBatch> projected;
  projected.reserve(batches.size());
  for (const auto& b : batches) {
    std::vector<col::ArrayRef> columns;
    for (size_t i = 0; i < schema->num_fields(); ++i) {
      auto c = b.column_by_name(schema->field(i).name());
      if (!c) return pv::Err(Error::arrow("batch lacks the column " + schema->field(i).name()));
      columns.push_back(std::move(c));
    }
    col::RecordBatchOptions opts;
    opts.match_field_names = false;
    opts.row_count = b.num_rows();
    auto r = col::RecordBatch::try_new(schema, std::move(columns), opts);
    if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
    projected.push_back(std::move(r).value());
  }
  if (projected.size() == 1) return std::move(projected.front());
  auto joined = col::concat_batches(schema, projected);
  if (!joined) return pv::Err(vexil_core::error_from_arrow_error(joined.error()));
  return std::move(joined).value();
}

Task<Result<col::RecordBatch>> range_as_batch(FragmentReader reader, uint32_t start, uint32_t end) {
  auto stream = reader.read_row_range(start, end, 1024, false);
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto batches = co_await collect_pending_batches(std::move(stream).value(), compute_concurrency());
  if (!batches) co_return pv::Err(std::move(batches).error());
  co_return concat_under(reader.output_schema(), batches.value());
}

Task<Result<std::optional<col::RecordBatch>>> legacy_share_read(const V1Reader* v1, uint32_t batch,
                                                                Result<std::optional<Schema>> share) {
  if (!share) co_return pv::Err(std::move(share).error());
  if (!share.value()) co_return std::optional<col::RecordBatch>();
  auto b = co_await v1->file_reader().read_batch(int32_t(batch), RowRangeSelection::full(), *share.value());
  if (!b) co_return pv::Err(std::move(b).error());
  co_return std::optional<col::RecordBatch>(std::move(b).value());
}

Task<Result<std::optional<col::RecordBatch>>> null_share(Schema share, uint32_t rows) {
  auto b = null_batch_for_schema(share, rows);
  if (!b) co_return pv::Err(std::move(b).error());
  co_return std::optional<col::RecordBatch>(std::move(b).value());
}

Task<Result<col::RecordBatch>> legacy_batch(FragmentReader reader, uint32_t batch, Schema projection) {
  if (reader.readers().empty())
    co_return pv::Err(
        vexil_core::error::invalid_input_from_str("a fragment reader without data files has no legacy batches"));
  auto first = reader.readers()[0]->v1_reader();
  if (!first) co_return pv::Err(std::move(first).error());
  const V1Reader* v1 = first.value();
  const uint64_t rows = v1->batch_row_count(batch);
  const uint64_t batch_start = uint64_t(batch) * v1->batch_row_count(0);
  const uint32_t file_rows = v1->row_count();

  col::RecordBatch combined;
  if (projection.fields.empty()) {
    col::RecordBatchOptions opts;
    opts.row_count = int64_t(rows);
    auto b = col::RecordBatch::try_new(std::make_shared<col::Schema>(col::Fields{}), {}, opts);
    if (!b) co_return pv::Err(vexil_core::error_from_arrow_error(b.error()));
    combined = std::move(b).value();
  } else {
    // Each file's share of the projection, read concurrently.
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<pv::runtime::JoinHandle<Result<std::optional<col::RecordBatch>>>> handles;
    for (const auto& r : reader.readers()) {
      Result<std::optional<Schema>> share = std::optional<Schema>();
      const V1Reader* rv1 = r->v1_reader_if_any();
      Schema s;
      s.metadata = projection.metadata;
      for (const auto& f : projection.fields) {
        const vd::Field* mine = vd::schema::schema_field_by_path(*r->projected_schema(), f.name);
        if (!mine) continue;
        auto inter = vd::field::field_intersection(f, *mine, true);
        if (!inter) {
          share = pv::Err(std::move(inter).error());
          break;
        }
        s.fields.push_back(std::move(inter).value());
      }
      if (share && !s.fields.empty() && !rv1 && dynamic_cast<const NullReader*>(r.get())) {
        handles.push_back(pv::runtime::spawn_joinable(ex, null_share(std::move(s), uint32_t(rows))));
        continue;
      }
      if (share && !s.fields.empty()) {
        if (!rv1) {
          share = pv::Err(vexil_core::error::not_supported_from_str("legacy function called on v2 file"));
        } else {
          share = std::optional<Schema>(std::move(s));
        }
      }
      handles.push_back(pv::runtime::spawn_joinable(ex, legacy_share_read(rv1, batch, std::move(share))));
    }
    // Every read ends before any result is looked at: the reads borrow the
    // readers of this call.
    std::vector<pv::Result<Result<std::optional<col::RecordBatch>>, pv::runtime::JoinError>> joined;
    for (auto& h : handles) joined.push_back(co_await h.join());
    std::vector<col::RecordBatch> parts;
    for (auto& j : joined) {
      if (!j) co_return pv::Err(vexil_core::error_from_join_error(j.error()));
      auto part = std::move(j).value();
      if (!part) co_return pv::Err(std::move(part).error());
      if (part.value()) parts.push_back(std::move(*part.value()));
    }
    auto c = combine_file_batches(std::move(parts));
    if (!c) co_return pv::Err(std::move(c).error());
    combined = std::move(c).value();
  }

  vexil_table::utils::stream::RowMetaConfig config;
  config.selection = RowRangeSelection::range(batch_start, batch_start + rows);
  config.deletion_vector = reader.deletion_vector();
  config.row_id_sequence = reader.row_id_sequence();
  config.with_row_id = reader.with_row_id();
  config.with_row_addr = reader.with_row_address();
  config.make_deletions_null = reader.make_deletions_null();
  (void)file_rows;
  auto annotated =
      vexil_table::utils::stream::apply_row_meta(std::move(combined), 0, uint32_t(reader.fragment_id()), config);
  if (!annotated) co_return pv::Err(std::move(annotated).error());

  col::Schema result = vd::schema::schema_to_arrow_schema(projection);
  if (reader.with_row_id()) {
    auto e = vexil_arrow::schema_try_with_column(result, vd::row_id_field());
    if (!e) co_return pv::Err(vexil_core::error_from_arrow_error(e.error()));
    result = std::move(e).value();
  }
  if (reader.with_row_address()) {
    auto e = vexil_arrow::schema_try_with_column(result, vd::row_addr_field());
    if (!e) co_return pv::Err(vexil_core::error_from_arrow_error(e.error()));
    result = std::move(e).value();
  }
  auto out = vexil_arrow::record_batch_project_by_schema(annotated.value(), result);
  if (!out) co_return pv::Err(vexil_core::error_from_arrow_error(out.error()));
  co_return std::move(out).value();
}

}  // namespace

Task<Result<col::RecordBatch>> FragmentReader::read_range_as_batch(uint32_t start, uint32_t end) const {
  return range_as_batch(*this, start, end);
}

std::optional<uint32_t> FragmentReader::legacy_batch_row_count(uint32_t batch) const {
  if (readers_.empty()) return std::nullopt;
  const V1Reader* v1 = readers_[0]->v1_reader_if_any();
  if (!v1 || v1->batch_offsets().empty() || size_t(batch) >= v1->batch_offsets().size() - 1) return std::nullopt;
  return v1->batch_row_count(batch);
}

Task<Result<col::RecordBatch>> FragmentReader::read_legacy_batch(uint32_t batch, Schema projection) const {
  return legacy_batch(*this, batch, std::move(projection));
}

std::string FragmentReader::debug() const {
  std::string readers;
  for (const auto& r : readers_) {
    if (!readers.empty()) readers += ", ";
    readers += r->debug();
  }
  return fmt::format(
      "FragmentReader {{ readers: [{}], output_schema: {}, fragment_id: {}, num_rows: {}, num_physical_rows: {}, "
      "with_row_id: {}, with_row_address: {}, make_deletions_null: {} }}",
      readers, output_schema_->to_string(), fragment_id_, num_rows_, num_physical_rows_, with_row_id_,
      with_row_address_, make_deletions_null_);
}

Result<col::RecordBatch> combine_file_batches(std::vector<col::RecordBatch> batches) {
  if (batches.empty()) return pv::Err(Error::io(vexil_core::error::box_text("Cannot merge empty batches")));
  col::RecordBatch out = std::move(batches[0]);
  for (size_t i = 1; i < batches.size(); ++i) {
    auto m = vexil_arrow::record_batch_merge(out, batches[i]);
    if (!m) return pv::Err(vexil_core::error_from_arrow_error(m.error()));
    out = std::move(m).value();
  }
  return out;
}

// ---------------------------------------------------------------------------
// FileFragment

namespace {

// The recorded name is one segment under the data directory: a damaged or
// hostile manifest naming "../x" cannot make the fragment open a file
// outside the dataset.
os::Path data_file_path(const FragmentDataset& ds, const DataFile& file) {
  return ds.base.child(kDataDir).child(file.path);
}

// The file's share of the projection: the fields of the file's schema (the
// full schema's fields whose ids the file lists, a struct cut to its listed
// children) that the projection names (a dotted name is a path into the
// projection), each intersected with the projection's. A field without
// children is looked at where the full schema holds it: only cut structs
// are copied. A file that holds every field of the projection, each of
// them without children, shares the projection itself: a leaf with an id
// intersects to itself, so nothing is copied.
Result<SchemaRef> file_share(const Schema& full, const std::vector<int32_t>& file_ids, const SchemaRef& shared) {
  const Schema& projection = *shared;
  std::vector<int32_t> sorted_ids;
  if (!std::is_sorted(file_ids.begin(), file_ids.end())) {
    sorted_ids = file_ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
  }
  const std::vector<int32_t>& ids = sorted_ids.empty() ? file_ids : sorted_ids;
  std::deque<vd::Field> cut;
  std::vector<const vd::Field*> files;
  for (const auto& f : full.fields) {
    if (f.children.empty()) {
      if (std::binary_search(ids.begin(), ids.end(), f.id)) files.push_back(&f);
    } else if (auto p = vd::field::field_project_by_sorted_ids(f, ids, false)) {
      files.push_back(&cut.emplace_back(std::move(*p)));
    }
  }
  const auto named = vd::schema::schema_fields_named_by(projection, files);
  size_t taken = 0;
  bool whole = true;
  for (size_t i = 0; i < files.size() && whole; ++i) {
    const vd::Field* p = named[i];
    if (!p) continue;
    whole = taken < projection.fields.size() && p == &projection.fields[taken] && p->children.empty() && p->id >= 0 &&
            p->name == files[i]->name;
    ++taken;
  }
  if (whole && taken == projection.fields.size()) return shared;
  Schema out;
  out.metadata = projection.metadata;
  out.fields.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const vd::Field* p = named[i];
    if (!p) continue;
    out.fields.push_back(PV_TRY(vd::field::field_intersection(*p, *files[i], true)));
  }
  return std::make_shared<const Schema>(std::move(out));
}

// The first-format reader of a whole file, from the version's opened files
// when they hold it.
Task<Result<vexil_file::reader::FileReader>> legacy_file_reader(const FileFragment& self, const DataFile& file,
                                                                const os::Path& path) {
  const FragmentDataset& ds = *self.dataset();
  if (ds.opened_files) {
    if (auto hit = ds.opened_files->find(path.as_str()); hit && hit->legacy) co_return *hit->legacy;
  }
  const int32_t max_id = *std::max_element(file.fields.begin(), file.fields.end());
  // A data file is never rewritten in place: a local one is read through
  // a mapping.
  auto reader = co_await vexil_file::reader::FileReader::try_new_with_fragment_id(
      *ds.object_store, path, vd::schema::schema_try_copy(ds.manifest->schema), uint32_t(self.id()), file.fields[0],
      max_id, &ds.metadata_cache,
      [](vexil_file::reader::ReaderRef r) { return vexil_io::local::reader_for_immutable_file(std::move(r)); });
  if (!reader) co_return pv::Err(std::move(reader).error());
  if (ds.opened_files) {
    ds.opened_files->count_miss();
    auto opened = std::make_shared<OpenedFile>();
    opened->legacy = reader.value();
    ds.opened_files->insert(path.as_str(), std::move(opened));
  }
  co_return std::move(reader).value();
}

// The open second-format file and its metadata, from the version's opened
// files when they hold it.
Task<Result<OpenedFileRef>> opened_v2_file(const FragmentDataset& ds, const os::Path& path,
                                           vexil_io::scheduler::ScanSchedulerPtr scheduler, uint64_t priority) {
  if (ds.opened_files) {
    if (auto hit = ds.opened_files->find(path.as_str()); hit && hit->reader && hit->metadata) co_return hit;
  }
  auto fs = co_await vexil_io::scheduler::scan_scheduler_open_file(std::move(scheduler), path, priority);
  if (!fs) co_return pv::Err(std::move(fs).error());
  const std::string key = fs.value().reader()->path().as_str();
  auto meta = vexil_core::cache::metadata_cache_get<v2r::CachedFileMetadata>(ds.metadata_cache, key);
  if (!meta) {
    auto loaded = co_await v2r::load_file_metadata(fs.value(), kDataDir);
    if (!loaded) co_return pv::Err(std::move(loaded).error());
    meta = std::make_shared<const v2r::CachedFileMetadata>(std::move(loaded).value());
    vexil_core::cache::metadata_cache_insert<v2r::CachedFileMetadata>(ds.metadata_cache, key, meta);
  }
  auto opened = std::make_shared<OpenedFile>();
  // A data file is never rewritten in place: a local one is read through
  // a mapping.
  opened->reader = vexil_io::local::reader_for_immutable_file(fs.value().reader());
  opened->metadata = std::move(meta);
  if (ds.opened_files) {
    ds.opened_files->count_miss();
    ds.opened_files->insert(path.as_str(), opened);
  }
  co_return OpenedFileRef(std::move(opened));
}

// `projection` null: the dataset's schema. `batch_schema`: the columnar
// form of `projection`, which the file's reads take when the file holds
// the projection whole.
Task<Result<std::optional<DataFileReaderBox>>> open_one(FileFragment self, DataFile file, SchemaRef projection,
                                                        std::optional<SchedulerHandle> handle, bool read_in_place,
                                                        col::SchemaRef batch_schema = nullptr) {
  const FragmentDataset& ds = *self.dataset();
  const Schema& full = ds.manifest->schema;
  if (!projection) projection = SchemaRef(ds.manifest, &full);
  auto share_r = file_share(full, file.fields, projection);
  if (!share_r) co_return pv::Err(std::move(share_r).error());
  SchemaRef share = std::move(share_r).value();
  if (share != projection) batch_schema.reset();
  const os::Path path = data_file_path(ds, file);

  if (is_legacy_data_file(file)) {
    // A legacy file cannot be read without its field-id range.
    if (file.fields.empty())
      co_return pv::Err(vexil_core::error::corrupt_file_from_str(path.as_str(), "legacy data file lists no field ids"));
    if (share->fields.empty()) co_return std::optional<DataFileReaderBox>();
    auto reader = co_await legacy_file_reader(self, file, path);
    if (!reader) co_return pv::Err(std::move(reader).error());
    auto projected = vd::schema::schema_project_by_arrow_like_schema(
        reader.value().schema(), *share, vd::MissingFieldPolicy::Fail, vd::TypeMismatchPolicy::Fail);
    if (!projected) co_return pv::Err(std::move(projected).error());
    DataFileReaderBox box = std::make_unique<V1Reader>(std::move(reader).value(),
                                                       std::make_shared<const Schema>(std::move(projected).value()));
    co_return std::optional<DataFileReaderBox>(std::move(box));
  }

  if (share->fields.empty()) co_return std::optional<DataFileReaderBox>();
  vexil_io::scheduler::ScanSchedulerPtr scheduler;
  uint64_t priority = 0;
  if (handle) {
    scheduler = handle->scheduler;
    priority = handle->priority;
  } else if (ds.opened_files) {
    scheduler = ds.opened_files->scheduler(ds.object_store);
  } else {
    scheduler = vexil_io::scheduler::scan_scheduler_new(ds.object_store,
                                                        vexil_io::scheduler::default_io_buffer_size(ds.object_store));
  }
  auto opened = co_await opened_v2_file(ds, path, scheduler, priority);
  if (!opened) co_return pv::Err(std::move(opened).error());
  const OpenedFile& of = *opened.value();
  vexil_io::FileScheduler fs(of.reader, scheduler, scheduler->object_store()->block_size(), priority);
  Result<std::shared_ptr<v2r::FileReader>> reader = pv::Err(Error::internal("unopened"));
  v2r::FileReaderOptions options;
  options.table_dir = kDataDir;
  if (read_in_place) {
    const uint64_t size = of.metadata->file_size;
    auto io = std::make_shared<const InPlaceEncodingsIo>(fs, size ? std::optional<uint64_t>(size) : std::nullopt,
                                                         std::string(kDataDir));
    reader = v2r::FileReader::open_from_metadata_with_io(std::move(fs), std::move(io), std::nullopt, ds.metadata_cache,
                                                         std::move(options), of.metadata);
  } else {
    reader = v2r::FileReader::open_from_metadata(std::move(fs), std::nullopt, ds.metadata_cache, std::move(options),
                                                 of.metadata);
  }
  if (!reader) co_return pv::Err(std::move(reader).error());
  std::vector<std::pair<int32_t, uint32_t>> pairs;
  pairs.reserve(std::min(file.fields.size(), file.column_indices.size()));
  for (size_t i = 0; i < std::min(file.fields.size(), file.column_indices.size()); ++i) {
    if (file.column_indices[i] < 0) continue;
    pairs.emplace_back(file.fields[i], uint32_t(file.column_indices[i]));
  }
  auto columns = std::make_shared<const v2r::FieldColumns>(pairs);
  DataFileReaderBox box =
      std::make_unique<Reader>(std::move(reader).value(), share, std::move(columns), std::move(batch_schema));
  co_return std::optional<DataFileReaderBox>(std::move(box));
}

Task<Result<uint64_t>> physical_rows(FileFragment self) {
  const Fragment& f = self.metadata();
  if (f.files.empty())
    co_return pv::Err(
        Error::io(vexil_core::error::box_text(fmt::format("Fragment {} does not contain any data", f.id))));
  if (self.dataset()->manifest->writer_version && f.physical_rows) co_return *f.physical_rows;
  auto reader = co_await open_one(self, f.files[0], nullptr, std::nullopt, false);
  if (!reader) co_return pv::Err(std::move(reader).error());
  if (!reader.value())
    co_return pv::Err(Error::internal(
        fmt::format("The data file {} did not have any fields contained in the dataset schema", f.files[0].path)));
  co_return uint64_t((*reader.value())->row_count());
}

Task<Result<uint64_t>> deleted_rows(FileFragment self) {
  const Fragment& f = self.metadata();
  if (f.deletion_file && f.deletion_file->num_deleted_rows) co_return *f.deletion_file->num_deleted_rows;
  if (!f.deletion_file) co_return uint64_t(0);
  auto dv =
      co_await vexil_table::io::deletion::read_deletion_file(self.dataset()->base, f, *self.dataset()->object_store);
  if (!dv) co_return pv::Err(std::move(dv).error());
  co_return dv.value() ? dl::deletion_vector_len(*dv.value()) : uint64_t(0);
}

Task<Result<uint64_t>> live_rows(FileFragment self) {
  auto physical = co_await physical_rows(self);
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto deleted = co_await deleted_rows(self);
  if (!deleted) co_return pv::Err(std::move(deleted).error());
  if (deleted.value() > physical.value()) {
    // A fragment cannot lose more rows than it holds: the record is damaged.
    const auto path =
        vexil_table::io::deletion::deletion_file_path(self.dataset()->base, self.id(), *self.metadata().deletion_file);
    co_return pv::Err(vexil_core::error::corrupt_file_from_str(
        vexil_table::io::commit::table_relative_path(path, vexil_table::io::deletion::kDeletionsDir),
        fmt::format("fragment {} lists {} deleted rows but holds only {} rows", self.id(),
                                   deleted.value(), physical.value())));
  }
  co_return physical.value() - deleted.value();
}

rowids::DatasetContext rowids_context(const FragmentDataset& ds) {
  return rowids::DatasetContext{ds.base, *ds.object_store, ds.metadata_cache};
}

// The fragment's deletion vector through the session cache; a deletion
// file that yields no vector is absent, or the "not found" error where
// `missing_is_error`.
Task<Result<std::optional<DeletionVectorRef>>> deletion_vector(FileFragment self, bool missing_is_error) {
  const Fragment& f = self.metadata();
  if (!f.deletion_file) co_return std::optional<DeletionVectorRef>();
  auto dv = co_await rowids::deletion_vector_if_any(rowids_context(*self.dataset()), f);
  if (!dv || dv.value() || !missing_is_error) co_return dv;
  co_return pv::Err(Error::io(vexil_core::error::box_text(
      fmt::format("Deletion file {} not found in fragment {}", pv::debug_string(*f.deletion_file), f.id))));
}

// The ids of `projection` (with its children's) that no reader holds, in
// the projection's pre-order.
std::vector<int32_t> ids_no_reader_holds(const Schema& projection, const std::vector<DataFileReaderBox>& readers) {
  // A file that shares the projection itself holds all of it.
  for (const auto& r : readers)
    if (r->projected_schema().get() == &projection) return {};
  const std::unordered_set<int32_t> covered = covered_field_ids(readers);
  std::vector<int32_t> missing;
  auto walk = vd::schema::schema_fields_pre_order(projection);
  while (const vd::Field* f = vd::schema::schema_pre_order_next(walk))
    if (f->id >= 0 && !covered.contains(f->id)) missing.push_back(f->id);
  return missing;
}

// `batch_schema`: as `open_one` takes it.
Task<Result<std::vector<DataFileReaderBox>>> open_files(FileFragment self, SchemaRef projection,
                                                        std::optional<SchedulerHandle> handle, bool read_in_place,
                                                        col::SchemaRef batch_schema = nullptr) {
  std::vector<DataFileReaderBox> readers;
  for (const auto& file : self.metadata().files) {
    auto r = co_await open_one(self, file, projection, handle, read_in_place, batch_schema);
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value()) readers.push_back(std::move(*r.value()));
  }
  auto live = co_await live_rows(self);
  if (!live) co_return pv::Err(std::move(live).error());
  const std::vector<int32_t> missing = ids_no_reader_holds(*projection, readers);
  if (!missing.empty()) {
    // The null columns must line up with the data files' physical rows:
    // whole-fragment reads of the files cover deleted rows too, and the
    // row step drops them afterwards. Counted in live rows, the null
    // reader would come short by the deleted rows, and every whole read of
    // a fragment with deletions would fail to join its batches to the
    // files' ones.
    auto physical = co_await physical_rows(self);
    if (!physical) co_return pv::Err(std::move(physical).error());
    auto schema = std::make_shared<const Schema>(
        vd::schema::schema_project_by_ids(*projection, missing, /*include_all_children=*/true));
    readers.push_back(std::make_unique<NullReader>(std::move(schema), uint32_t(physical.value())));
  }
  co_return readers;
}

Task<Result<RowIdSequenceRef>> row_ids_or_none(FragmentDatasetRef ds, Fragment f, bool wanted) {
  if (!wanted) co_return RowIdSequenceRef();
  co_return co_await load_row_id_sequence(std::move(ds), std::move(f));
}

// The result of a load started beside the files' opening; a load that
// ended abnormally fails with its join error, one not started gives
// `absent`.
template <class T>
Task<Result<T>> join_load(std::optional<pv::runtime::JoinHandle<Result<T>>> handle, T absent) {
  if (!handle) co_return absent;
  auto joined = co_await handle->join();
  if (!joined) co_return pv::Err(vexil_core::error_from_join_error(joined.error()));
  co_return std::move(joined).value();
}

// The deletion vector when the session cache already holds it.
std::optional<DeletionVectorRef> cached_deletions(const FileFragment& self) {
  const Fragment& f = self.metadata();
  if (!f.deletion_file) return std::nullopt;
  const FragmentDataset& ds = *self.dataset();
  const auto path = vexil_table::io::deletion::deletion_file_path(ds.base, f.id, *f.deletion_file);
  if (auto hit = vexil_core::cache::metadata_cache_get<DeletionVector>(ds.metadata_cache, path.as_str())) return hit;
  return std::nullopt;
}

Task<Result<FragmentReader>> open_fragment(FileFragment self, SchemaRef projection, FragmentReadOptions options) {
  const bool stable_row_ids =
      (self.dataset()->manifest->reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  // The deletion vector and the row ids load while the files open; a
  // fragment with neither, or whose deletion vector the session holds,
  // starts no task for them.
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<DeletionVectorRef> known_deletions = cached_deletions(self);
  std::optional<pv::runtime::JoinHandle<Result<std::optional<DeletionVectorRef>>>> dv_handle;
  std::optional<pv::runtime::JoinHandle<Result<RowIdSequenceRef>>> ids_handle;
  if (self.metadata().deletion_file && !known_deletions)
    dv_handle.emplace(pv::runtime::spawn_joinable(ex, deletion_vector(self, true)));
  if (stable_row_ids)
    ids_handle.emplace(pv::runtime::spawn_joinable(ex, row_ids_or_none(self.dataset(), self.metadata(), true)));
  // The projection's columnar form is made once: the fragment's batches
  // take it, and so do the reads of every file that holds the projection
  // whole.
  col::SchemaRef output = options.columns ? std::move(options.columns) : arrow_schema(*projection);
  // A file's batches hold its fields, never the schema's metadata: the
  // reads take the projection's fields alone when it has metadata.
  col::SchemaRef file_batches = output->metadata().empty() ? output : col::Schema::make(output->fields());
  auto readers =
      co_await open_files(self, projection, options.scan_scheduler, options.read_in_place, std::move(file_batches));
  auto dv_value = co_await join_load(std::move(dv_handle), known_deletions);
  auto ids_value = co_await join_load(std::move(ids_handle), RowIdSequenceRef());
  if (!readers) co_return pv::Err(std::move(readers).error());
  if (!dv_value) co_return pv::Err(std::move(dv_value).error());
  if (!ids_value) co_return pv::Err(std::move(ids_value).error());

  if (readers.value().empty() && !options.with_row_id && !options.with_row_address)
    co_return pv::Err(
        Error::io(vexil_core::error::box_text(fmt::format("Did not find any data files for schema: {}\nfragment_id={}",
                                                          vd::schema::schema_display(*projection), self.id()))));
  auto physical = co_await physical_rows(self);
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto live = co_await live_rows(self);
  if (!live) co_return pv::Err(std::move(live).error());
  auto reader = FragmentReader::create(self.id(), dv_value.value().value_or(nullptr), ids_value.value(),
                                       std::move(readers).value(), output, live.value(), physical.value());
  if (!reader) co_return pv::Err(std::move(reader).error());
  if (options.with_row_id) {
    auto s = reader.value().add_row_id_column();
    if (!s) co_return pv::Err(std::move(s).error());
  }
  if (options.with_row_address) {
    auto s = reader.value().add_row_address_column();
    if (!s) co_return pv::Err(std::move(s).error());
  }
  co_return std::move(reader).value();
}

// Appends `text` with its length in front, so that no two lists of texts
// give the same key.
void append_sized(std::string_view text, std::string& out) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void append_metadata(const col::Metadata& metadata, std::string& out) {
  for (const auto& [k, v] : metadata) {
    out += '[';
    append_sized(k, out);
    append_sized(v, out);
    out += ']';
  }
}

// Appends a text that tells apart every two different projections of one
// version: each field's id, name, type, nullability, storage class and
// metadata, with its children, in order.
void append_field_key(const vd::Field& f, std::string& out) {
  out += '(';
  out += std::to_string(f.id);
  out += ':';
  append_sized(f.name, out);
  append_sized(f.logical_type.as_str(), out);
  out += f.nullable ? 'n' : '-';
  out += std::to_string(int(f.storage_class));
  append_metadata(f.metadata, out);
  for (const auto& c : f.children) append_field_key(c, out);
  out += ')';
}

// The part of a take reader's key after the fragment's id: the read options
// and the projection.
std::string take_reader_key_tail(const Schema& projection, bool with_row_address, bool read_in_place) {
  std::string key = with_row_address ? "|a" : "|-";
  key += read_in_place ? "p|" : "-|";
  append_metadata(projection.metadata, key);
  for (const auto& f : projection.fields) append_field_key(f, key);
  return key;
}

// The id a version's opened readers give a take's projection and read
// options.
uint8_t take_options(bool with_row_address, bool read_in_place) {
  return uint8_t((with_row_address ? 1 : 0) | (read_in_place ? 2 : 0));
}
// What writes the description of a take's projection and read options.
// Two captures: a function holds them in place, without an allocation.
auto take_describer(const SchemaRef& projection, uint8_t options) {
  return [described = projection.get(), options] {
    return take_reader_key_tail(*described, (options & 1) != 0, (options & 2) != 0);
  };
}
uint64_t take_projection_id(const std::shared_ptr<OpenedFiles>& opened, const SchemaRef& projection,
                            bool with_row_address, bool read_in_place) {
  const uint8_t options = take_options(with_row_address, read_in_place);
  return opened->projection_id_of(projection, options, take_describer(projection, options));
}

// The fragment opened for a take, from the version's opened readers when
// they hold it. A version's fragments, files and deletions never change,
// so one opened reader serves every take of the same columns; a failed
// open is not kept, and the next take opens again.
Task<Result<std::shared_ptr<const FragmentReader>>> take_reader(FileFragment self, SchemaRef projection,
                                                                FragmentReadOptions options) {
  const std::shared_ptr<OpenedFiles>& opened = self.dataset()->opened_files;
  TakeReaderKey key;
  if (opened) {
    key = TakeReaderKey{self.id(),
                        take_projection_id(opened, projection, options.with_row_address, options.read_in_place)};
    if (auto hit = opened->find_take_reader(key)) co_return hit;
  }
  auto reader = co_await open_fragment(self, projection, options);
  if (!reader) co_return pv::Err(std::move(reader).error());
  reader.value().keep_resident_file();
  auto shared = std::make_shared<const FragmentReader>(std::move(reader).value());
  if (opened) opened->insert_take_reader(key, shared);
  co_return shared;
}

// Whether the fragment's rows come out of its one second-format data file
// as the file gives them, its deletions aside: no row columns to add, no
// other file to join.
bool reads_one_file(const FragmentReader& reader) {
  if (reader.readers().size() != 1 || reader.with_row_id() || reader.with_row_address()) return false;
  const DataFileReader& file = *reader.readers().front();
  const SchemaRef& projected = file.projected_schema();
  return file.v2_reader_if_any() && projected && !projected->fields.empty();
}

// The same with no deletions to drop either.
bool reads_one_file_as_is(const FragmentReader& reader) { return !reader.deletion_vector() && reads_one_file(reader); }

// Whether ascending offsets are one run of consecutive rows (of two or more).
bool one_run(std::span<const uint32_t> offsets) {
  bool run = offsets.size() >= 2;
  for (size_t i = 1; run && i < offsets.size(); ++i) run = offsets[i] == offsets[i - 1] + 1;
  return run;
}

// The refusal of a read of `offsets` (in any order, repeats allowed) from a
// fragment of `rows` addressable rows, as the fragment's own reads name
// them: one run of consecutive rows is read as the range it spans, any
// other list as the offsets it asks for.
Status refused_offsets(std::span<const uint32_t> offsets, uint32_t rows) {
  vexil_io::RowRangeSelection selection =
      one_run(offsets) ? vexil_io::RowRangeSelection::range(offsets.front(), uint64_t(offsets.back()) + 1)
                       : vexil_io::row_range_selection_from_offsets(std::vector<uint32_t>(offsets.begin(), offsets.end()));
  return pv::Err(vexil_core::error::invalid_input_from_string(
      fmt::format("Invalid read params {} for fragment with {} addressable rows", selection.display(), rows)));
}

// Offsets the fragment lacks are refused as its own reads refuse them.
Status check_fragment_offsets(const FragmentReader& reader, std::span<const uint32_t> offsets) {
  const auto n = uint32_t(reader.num_physical_rows());
  for (uint32_t o : offsets)
    if (o >= n) return refused_offsets(offsets, n);
  return {};
}

// The read of a few offsets from such a fragment, straight from its file.
Result<PendingBatchStream> one_file_offsets(const FragmentReader& reader, std::vector<uint32_t> offsets) {
  PV_TRY(check_fragment_offsets(reader, offsets));
  const DataFileReader& file = *reader.readers().front();
  return file.indices_tasks(std::move(offsets), 4294967295u, file.projected_schema());
}

// The set-up of such a fragment's file when its takes read the values
// straight from the pages; null when they take the general road.
v2r::IndexReadPlanRef direct_take_plan(const FragmentReader& reader) {
  // The direct take reads other ranges than the decoders' requests, or
  // none at all from a mapped file.
  if (vexil_encoding::io::reads_traced()) return nullptr;
  const auto& file = static_cast<const Reader&>(*reader.readers().front());
  auto plan = file.own_take_plan();
  if (!plan || !plan->direct()) return nullptr;
  return plan;
}

// Above this many offsets, a bitmap of deletions is asked about them all
// at once (`names_deleted_row`).
constexpr size_t kDeletedCheckAtOnce = 256;

// Whether one of `offsets` is a row the reader's fragment deleted. Many
// offsets against a bitmap are made a bitmap themselves and the two
// intersected: a lookup of each wanders over the deletions' containers (the
// rows of an update's take, some thousands spread over a fragment with
// earlier changes' deletions, took about 0.4 ms to look up one by one).
bool names_deleted_row(const FragmentReader& reader, std::span<const uint32_t> offsets) {
  const auto& dv = reader.deletion_vector();
  if (!dv) return false;
  if (const auto* deleted = std::get_if<vexil_core::utils::mask::Bitmap>(&dv->value);
      deleted && offsets.size() > kDeletedCheckAtOnce) {
    vexil_core::utils::mask::Bitmap asked;
    asked.addMany(offsets.size(), offsets.data());
    return asked.intersect(*deleted);
  }
  return std::any_of(offsets.begin(), offsets.end(),
                     [&](uint32_t o) { return vexil_core::utils::deletion::deletion_vector_contains(*dv, o); });
}

// The direct set-up of a take from a fragment read as-is from one file;
// null when the take is of another kind. A fragment with deletions takes
// this way too when none of the offsets is deleted: its read would drop
// none of them. The rows an update found by its scan are live ones, so its
// takes stay direct after a fragment's first deletions.
v2r::IndexReadPlanRef offsets_direct_plan(const FragmentReader& reader, const std::vector<uint32_t>& offsets) {
  if (offsets.empty() || !reads_one_file(reader) || names_deleted_row(reader, offsets)) return nullptr;
  return direct_take_plan(reader);
}

// Whether `a` and `b` name the same fields in the same order.
bool same_field_names(const col::Schema& a, const col::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (size_t i = 0; i < a.num_fields(); ++i)
    if (a.field(i).name() != b.field(i).name()) return false;
  return true;
}

// The data file reader's debug record of rows copied out of its mapped
// file, as the read road records the same rows: a run of consecutive rows
// as the range read it is there, other rows as an index read of them.
void trace_resident_rows(const Reader& file, std::span<const uint32_t> offsets) {
  if (offsets.empty() || !pv::tracing::enabled(pv::tracing::Level::debug)) return;
  const auto& reader = *file.file_reader();
  if (one_run(offsets)) {
    reader.trace_range_read(offsets.front(), uint64_t(offsets.back()) + 1, 4294967295u,
                            file.projected_schema()->fields.size());
  } else {
    reader.trace_index_read(offsets.size(), offsets.front(), offsets.back(), 4294967295u);
  }
}

// A take of offsets (ascending, distinct) from an opened fragment whose one
// file's values are read straight from the pages and whose bytes are
// mapped: the batch made at once, without a read request, runs of offsets
// copied whole. None when the take is of another kind; it then takes the
// general road.
std::optional<Result<col::RecordBatch>> resident_take(const FragmentReader& reader,
                                                      const std::vector<uint32_t>& offsets) {
  auto plan = offsets_direct_plan(reader, offsets);
  if (!plan) return std::nullopt;
  const auto& file = static_cast<const Reader&>(*reader.readers().front());
  auto checked = check_fragment_offsets(reader, offsets);
  if (!checked) return pv::Err(std::move(checked).error());
  // The batch is made under the reader's output schema at once when its
  // fields are the file's, in order; else it is put under it as any read is.
  const col::SchemaRef& output = reader.output_schema();
  const bool as_output = output && same_field_names(*plan->arrow_schema(), *output);
  auto batch =
      file.file_reader()->take_direct_resident(*plan, offsets, as_output ? output : nullptr, v2r::ReadTrace::None);
  if (batch) trace_resident_rows(file, offsets);
  if (!batch || !*batch || as_output) return batch;
  std::vector<col::RecordBatch> one;
  one.push_back(std::move(*batch).value());
  return concat_under(output, one);
}

Task<Result<col::RecordBatch>> rows_at_offsets(FileFragment self, std::vector<uint32_t> offsets, SchemaRef projection,
                                               bool with_row_address) {
  FragmentReadOptions options;
  options.with_row_address = with_row_address;
  // Takes read in place: mapped rows are copied straight from the pages at
  // any count, and a few rows cost less read here than handed between
  // threads; stores that cannot read in place queue the reads as before.
  options.read_in_place = true;
  const bool small = offsets.size() < kSmallTakeRows;
  auto opened = co_await take_reader(std::move(self), projection, std::move(options));
  if (!opened) co_return pv::Err(std::move(opened).error());
  const FragmentReader& reader = *opened.value();
  const bool contiguous = one_run(offsets);
  if (!contiguous || small) {
    if (auto now = resident_take(reader, offsets)) co_return std::move(*now);
  }
  if (contiguous && !small) co_return co_await range_as_batch(reader, offsets.front(), offsets.back() + 1);
  Result<PendingBatchStream> stream = pv::Err(Error::internal("no read"));
  if (small && !contiguous && reads_one_file_as_is(reader)) {
    if (auto plan = direct_take_plan(reader); plan && !offsets.empty()) {
      auto checked = check_fragment_offsets(reader, offsets);
      if (!checked) co_return pv::Err(std::move(checked).error());
      const auto& file = static_cast<const Reader&>(*reader.readers().front());
      auto batch = co_await file.file_reader()->take_direct(std::move(plan), std::move(offsets));
      if (!batch) co_return pv::Err(std::move(batch).error());
      std::vector<col::RecordBatch> one;
      one.push_back(std::move(batch).value());
      co_return concat_under(reader.output_schema(), one);
    }
    stream = one_file_offsets(reader, std::move(offsets));
  } else {
    stream = contiguous ? reader.read_row_range(offsets.front(), offsets.back() + 1, 4294967295u, false)
                        : reader.read_row_offsets(std::move(offsets), 4294967295u);
  }
  if (!stream) co_return pv::Err(std::move(stream).error());
  Result<std::vector<col::RecordBatch>> batches = std::vector<col::RecordBatch>();
  if (small) {
    batches = co_await vexil_table::utils::stream::collect_batch_tasks(std::move(stream).value());
  } else {
    batches = co_await collect_pending_batches(std::move(stream).value(), compute_concurrency());
  }
  if (!batches) co_return pv::Err(std::move(batches).error());
  co_return concat_under(reader.output_schema(), batches.value());
}

constexpr uint32_t kSpanReadBatchRows = 8192;

// The rows at `offsets` (ascending, distinct, one at least) read as the one
// range from the first to the last, the rows between dropped by a mask.
// The read drops the fragment's deleted rows of the range, so the mask
// counts the live rows only; an offset of a deleted row goes the road of
// `rows_at_offsets`, which leaves that row out. The caller keeps
// `offsets` alive until the read ends.
Task<Result<col::RecordBatch>> rows_in_span(FileFragment self, std::span<const uint32_t> offsets, SchemaRef projection) {
  FragmentReadOptions options;
  options.read_in_place = true;
  auto opened = co_await take_reader(self, projection, std::move(options));
  if (!opened) co_return pv::Err(std::move(opened).error());
  const FragmentReader& reader = *opened.value();
  auto checked = check_fragment_offsets(reader, offsets);
  if (!checked) co_return pv::Err(std::move(checked).error());
  const uint32_t first = offsets.front();
  const uint32_t end = offsets.back() + 1;
  std::vector<uint32_t> deleted;
  if (reader.deletion_vector()) {
    for (uint32_t d : dl::deletion_vector_to_sorted_iter(*reader.deletion_vector())) {
      if (d >= end) break;
      if (d >= first) deleted.push_back(d);
    }
  }
  const size_t live = size_t(end - first) - deleted.size();
  std::vector<uint64_t> keep((live + 63) / 64, 0);
  size_t before = 0;
  for (uint32_t o : offsets) {
    while (before < deleted.size() && deleted[before] < o) ++before;
    if (before < deleted.size() && deleted[before] == o)
      co_return co_await rows_at_offsets(std::move(self), std::vector<uint32_t>(offsets.begin(), offsets.end()),
                                         std::move(projection), false);
    const size_t at = size_t(o - first) - before;
    keep[at >> 6] |= uint64_t(1) << (at & 63);
  }
  // The range in batches of a scan's size, each filtered as it comes: the
  // range's rows are never held all at once. The take runs beside the
  // other takes of its scan, so its batches are decoded one at a time.
  auto stream = reader.read_row_range(first, end, kSpanReadBatchRows, false);
  if (!stream) co_return pv::Err(std::move(stream).error());
  const col::Buffer bits = col::Buffer::from_vector(keep);
  const bool all = offsets.size() == live;
  std::vector<col::RecordBatch> kept;
  size_t seen = 0;
  while (auto item = co_await stream.value()->next()) {
    auto batch = co_await std::move(item->task);
    if (!batch) co_return pv::Err(std::move(batch).error());
    const size_t rows = size_t(batch.value().num_rows());
    if (seen + rows > live) break;
    if (all) {
      kept.push_back(std::move(batch).value());
    } else {
      auto mask = col::BooleanArray::from_buffers(col::BooleanBuffer(bits, seen, rows), std::nullopt);
      auto some = col::filter_record_batch(batch.value(), *mask);
      if (!some) co_return pv::Err(vexil_core::error_from_arrow_error(some.error()));
      kept.push_back(std::move(some).value());
    }
    seen += rows;
  }
  if (seen != live)
    co_return pv::Err(Error::internal(fmt::format("fragment {} gave {} rows for the {} live rows of offsets {} to {}",
                                                  self.id(), seen, live, first, end)));
  co_return concat_under(reader.output_schema(), kept);
}

}  // namespace

Task<Result<RowIdSequenceRef>> load_row_id_sequence(FragmentDatasetRef dataset, Fragment fragment) {
  // Through the session's metadata cache, as every loader of row ids.
  co_return co_await rowids::load_row_id_sequence(rowids_context(*dataset), std::move(fragment));
}

Task<Result<FragmentReader>> FileFragment::open(Schema projection, FragmentReadOptions options) const {
  return open_fragment(*this, std::make_shared<const Schema>(std::move(projection)), std::move(options));
}

Task<Result<FragmentReader>> FileFragment::open(SchemaRef projection, FragmentReadOptions options) const {
  return open_fragment(*this, std::move(projection), std::move(options));
}

Task<Result<std::vector<DataFileReaderBox>>> FileFragment::open_data_files(Schema projection,
                                                                           std::optional<SchedulerHandle> scheduler,
                                                                           bool read_in_place) const {
  return open_files(*this, std::make_shared<const Schema>(std::move(projection)), std::move(scheduler), read_in_place);
}

Task<Result<std::optional<DataFileReaderBox>>> FileFragment::open_data_file(DataFile file,
                                                                            std::optional<Schema> projection,
                                                                            std::optional<SchedulerHandle> scheduler,
                                                                            bool read_in_place) const {
  SchemaRef shared = projection ? std::make_shared<const Schema>(std::move(*projection)) : nullptr;
  return open_one(*this, std::move(file), std::move(shared), std::move(scheduler), read_in_place);
}

Task<Result<uint64_t>> FileFragment::physical_row_count() const { return physical_rows(*this); }
Task<Result<uint64_t>> FileFragment::deleted_row_count() const { return deleted_rows(*this); }
Task<Result<uint64_t>> FileFragment::live_row_count() const { return live_rows(*this); }

Task<Result<std::optional<DeletionVectorRef>>> FileFragment::cached_deletion_vector() const {
  return deletion_vector(*this, true);
}

Task<Result<std::optional<DeletionVectorRef>>> FileFragment::deletion_vector_if_any() const {
  return deletion_vector(*this, false);
}

namespace {

// The new vector is kept in the session cache under its new file, so that
// the next read of the fragment finds it there.
Task<Result<std::optional<FileFragment>>> store_deletions_of(FileFragment self, DeletionVector dv) {
  auto stored = co_await store_deletions(self, self.dataset()->manifest->version, std::move(dv));
  if (!stored) co_return pv::Err(std::move(stored).error());
  if (!stored.value()) co_return std::optional<FileFragment>();
  co_return std::optional<FileFragment>(FileFragment(self.dataset(), std::move(*stored.value())));
}

Task<Result<std::optional<FileFragment>>> add_deletions_to(FileFragment self, std::vector<uint32_t> offsets) {
  const FragmentDataset& ds = *self.dataset();
  auto dv = co_await vexil_table::io::deletion::grown_deletion_vector(ds.base, self.metadata(), std::move(offsets),
                                                                      *ds.object_store);
  if (!dv) co_return pv::Err(std::move(dv).error());
  co_return co_await store_deletions_of(std::move(self), std::move(dv).value());
}

}  // namespace

Task<Result<std::optional<FileFragment>>> FileFragment::store_deletion_vector(DeletionVector dv) const {
  return store_deletions_of(*this, std::move(dv));
}

Task<Result<std::optional<FileFragment>>> FileFragment::add_deletions(std::vector<uint32_t> offsets) const {
  return add_deletions_to(*this, std::move(offsets));
}

Task<void> keep_take_readers(std::vector<FileFragment> files, SchemaRef projection) {
  FragmentReadOptions options;
  options.read_in_place = true;
  for (auto& file : files) (void)co_await take_reader(std::move(file), projection, options);
}

Task<Result<std::vector<col::RecordBatch>>> fetch_pieces_at_offsets(std::vector<TakePiece> pieces,
                                                                    SchemaRef projection) {
  std::vector<col::RecordBatch> out;
  out.reserve(pieces.size());
  uint64_t projection_id = 0;
  for (auto& piece : pieces) {
    const std::shared_ptr<OpenedFiles>& opened = piece.file.dataset()->opened_files;
    if (opened && !piece.offsets.empty()) {
      if (projection_id == 0) projection_id = take_projection_id(opened, projection, false, true);
      if (auto reader = opened->find_take_reader(TakeReaderKey{piece.file.id(), projection_id})) {
        if (auto now = resident_take(*reader, piece.offsets)) {
          if (!*now) co_return pv::Err(std::move(*now).error());
          out.push_back(std::move(*now).value());
          continue;
        }
      }
    }
    auto read = co_await rows_at_offsets(std::move(piece.file), std::move(piece.offsets), projection, false);
    if (!read) co_return pv::Err(std::move(read).error());
    out.push_back(std::move(read).value());
  }
  co_return out;
}

namespace {

// `width` bytes from each of `from` to `out`, end to end; the common widths
// copied as one move each.
template <size_t W>
void gather_fixed(std::span<const uint8_t* const> from, uint8_t* out) {
  for (const uint8_t* f : from) {
    std::memcpy(out, f, W);
    out += W;
  }
}

// Rows ahead of the one copied whose values are asked of memory.
constexpr size_t kGatherAhead = 8;

// Values of other widths, each copied whole. Wide ones (a vector a row)
// mostly lie each on a page of its own, far from the one before: nothing
// guesses where the next one is, and copied one after another each would
// wait for memory in turn. Their lines are asked for a few rows ahead, so
// that the waits of several rows overlap: 1,024 rows of 512 bytes spread
// over a mapped 512 MB file, out of the caches, 43-45 us copied one after
// another, 28-31 us asked for 6 to 10 rows ahead.
void gather_wide(std::span<const uint8_t* const> from, size_t width, uint8_t* out) {
  const size_t n = from.size();
  auto ask = [&](const uint8_t* f) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(f) & ~uintptr_t(63);
    const uintptr_t end = reinterpret_cast<uintptr_t>(f) + width;
    for (uintptr_t line = first; line < end; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
  };
  if (width < 64) {
    for (const uint8_t* f : from) {
      std::memcpy(out, f, width);
      out += width;
    }
    return;
  }
  for (size_t i = 0; i < std::min(n, kGatherAhead); ++i) ask(from[i]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kGatherAhead < n) ask(from[i + kGatherAhead]);
    std::memcpy(out, from[i], width);
    out += width;
  }
}

// Room past the bytes of a take's strings, for the one-move copy of a short
// string (`write_strings`).
constexpr size_t kShortString = 16;

// A buffer for the bytes of strings, left for the caller to write: a plain
// allocation, as those bytes need no alignment of their own (the bytes of a
// mapped page's strings start anywhere), where an aligned one past the
// small sizes costs the C library several times as much.
col::Buffer string_bytes_buffer(size_t len, size_t capacity, uint8_t** data) {
  *data = nullptr;
  if (capacity == 0) return col::Buffer();
  auto* p = static_cast<uint8_t*>(std::malloc(capacity));
  if (!p) throw std::bad_alloc();
  std::shared_ptr<const void> owner(p, [](const void* q) { std::free(const_cast<void*>(q)); });
  *data = p;
  return col::Buffer(pv::Bytes::with_owner(std::move(owner), p, len), capacity);
}

void gather_values(std::span<const uint8_t* const> from, size_t width, uint8_t* out) {
  switch (width) {
    case 1: return gather_fixed<1>(from, out);
    case 2: return gather_fixed<2>(from, out);
    case 4: return gather_fixed<4>(from, out);
    case 8: return gather_fixed<8>(from, out);
    case 16: return gather_fixed<16>(from, out);
    default:
      gather_wide(from, width, out);
  }
}

}  // namespace

void FragmentReader::keep_resident_file() {
  resident_file_.reset();
  // A fragment with deletions copies its live rows the same way: a take
  // that names a deleted row goes the general road, which leaves it out.
  if (!reads_one_file(*this)) return;
  const auto& file_reader = static_cast<const Reader&>(*readers_.front());
  // Only a mapped file is copied from; its takes' set-up is built here then.
  const auto& file = *file_reader.file_reader();
  if (!file.io()) return;
  const auto bytes = file.io()->resident_bytes();
  if (bytes.empty()) return;
  // The set-up stays with the file's reader, which this reader holds.
  const v2r::IndexReadPlanRef& plan = file_reader.own_take_plan_ref();
  if (!plan || !plan->direct() || !plan->direct()->resident_in(bytes)) return;
  const bool named = output_schema_ && same_field_names(*plan->direct()->schema(), *output_schema_);
  const auto* mapping =
      file.scheduler()
          ? dynamic_cast<const vexil_io::local::MappedObjectReader*>(file.scheduler()->scheduler().reader().get())
          : nullptr;
  if (mapping && mapping->mapped_bytes().data() != bytes.data()) mapping = nullptr;
  resident_file_.emplace(
      ResidentFile{plan->direct().get(), bytes, mapping, file.num_rows(), file.options().validate_on_decode, named});
}

namespace {

// Takes whose values fill this much or more copy them into a buffer of the
// process's pool: where the pool's own reads start to, as the heap gives
// larger blocks fresh pages. The vectors of a 1 % update's 1,200 rows left
// in its last batch (620 KB) faulted in 150 pages every round, and took 5 to
// 7 times as long to copy as as many rows into a pooled buffer.
constexpr size_t kPooledTakeBytes = vexil_io::ReadBufferPool::kMinPooled;

// The unwritten values of a take, `bytes` long. A large one (the vectors of
// a few thousand rows) lands in a buffer of the process's pool, whose pages
// stay mapped from one take to the next, where a fresh allocation would
// fault in every page it fills; it reports the capacity an ordinary buffer
// of its size does. The rows a take gives vary from one to the next, so it
// may take an idle buffer up to twice its size (the part buffers of the
// last write among them) before a fresh one.
col::Buffer take_output(size_t bytes, uint8_t** at) {
  if (bytes < kPooledTakeBytes) return col::unwritten_buffer(bytes, bytes, at);
  auto pooled = vexil_io::ReadBufferPool::global()->acquire_up_to(bytes, 2 * bytes);
  *at = pooled.data();
  const size_t capacity = (bytes + col::kAllocAlignment - 1) / col::kAllocAlignment * col::kAllocAlignment;
  return col::Buffer(std::move(pooled).into_bytes(), capacity);
}

}  // namespace

struct ResidentCopy::State {
  using DirectTake = vexil_encoding::decoder::DirectTake;
  using Page = DirectTake::Page;
  // What each piece reads from: its file's direct set-up and the file's
  // mapped bytes.
  struct Source {
    const DirectTake* direct = nullptr;
    std::span<const uint8_t> bytes;
    const vexil_io::local::MappedObjectReader* mapping = nullptr;
    // Adds the pages of [from, from + n) not asked for before to `advice`.
    void ask(vexil_io::local::PageAdvice& advice, const uint8_t* from, size_t n) const {
      if (mapping) return mapping->ask_once(advice, from, n);
      advice.add(from, n);
    }
  };
  // A string row: its page, where its stored end position and the one
  // before it lie in the mapping, the two positions, then its bytes. Made
  // unwritten: every field is written before it is read.
  struct StringRow {
    const Page* page;
    const uint8_t* end_at;
    const uint8_t* before_at;
    uint64_t end, before;
    const uint8_t* bytes;
    size_t size;
  };
  // A column of the answer: the values (or a string column's end
  // positions), written in place by every run; a string column's bytes
  // come in one buffer a run, put end to end by `finish`.
  struct Output {
    col::Buffer values;
    uint8_t* at = nullptr;
    boost::container::small_vector<col::Buffer, 1> run_bytes;
    boost::container::small_vector<uint64_t, 1> run_total;
  };

  std::span<const TakeRows> pieces;
  std::span<const std::pair<size_t, size_t>> order;
  boost::container::small_vector<std::shared_ptr<const FragmentReader>, 16> readers;
  boost::container::small_vector<Source, 16> sources;
  col::SchemaRef output;
  bool validate = false;
  // One run with strings, whose buffers (every column's values, every
  // string column's bytes) are carved from one allocation by `copy`, once
  // the strings' sizes are known.
  bool one_block = false;
  size_t run_rows = 0;
  size_t runs = 0;
  boost::container::small_vector<Output, 4> columns;

  // The room a run works in, of its rows, made by the run on its thread;
  // a run of a small take works in place.
  struct Room {
    boost::container::small_vector<const uint8_t*, kSmallTakeRows> from;
    boost::container::small_vector<StringRow, kSmallTakeRows> strings;
  };

  const std::vector<DirectTake::Column>& layout() const { return sources.front().direct->columns(); }
  // As `ResidentCopy::prepare`, `copy` and `finish`; `set_up` gives none
  // when the take is of another kind. With `in_one_block`, the take is one
  // run and its buffers are made by `copy`.
  std::optional<Status> set_up(const FragmentDataset& dataset, std::span<const TakeRows> pieces,
                               const SchemaRef& projection, std::span<const std::pair<size_t, size_t>> order,
                               size_t rows_a_run, bool in_one_block = false, bool deleted_later = false);
  bool copy(size_t k);
  bool copy_in_one_block();
  std::optional<Result<col::RecordBatch>> finish();
  bool copy_strings(size_t c, size_t k, size_t begin, size_t end, std::span<size_t> hints, StringRow* rows);
  // Where the rows of string column `c` lie, in `rows`, and their bytes in
  // all; none when one of them is of another kind.
  std::optional<uint64_t> locate_strings(size_t c, size_t begin, size_t end, std::span<size_t> hints,
                                         StringRow* rows) const;
  // The located rows' end positions (from the run's start) and bytes, to
  // `bytes`, which has room for theirs and `kShortString` more.
  void write_strings(size_t c, size_t begin, size_t end, const StringRow* rows, uint8_t* bytes);
  bool copy_values(size_t c, size_t begin, size_t end, std::span<size_t> hints, const uint8_t** from);
};

ResidentCopy::ResidentCopy(std::unique_ptr<State> state) : s_(std::move(state)) {}
ResidentCopy::ResidentCopy(ResidentCopy&&) noexcept = default;
ResidentCopy& ResidentCopy::operator=(ResidentCopy&&) noexcept = default;
ResidentCopy::~ResidentCopy() = default;

size_t ResidentCopy::runs() const { return s_->runs; }

std::optional<Status> ResidentCopy::State::set_up(const FragmentDataset& dataset, std::span<const TakeRows> pieces,
                                                  const SchemaRef& projection,
                                                  std::span<const std::pair<size_t, size_t>> order, size_t rows_a_run,
                                                  bool in_one_block, bool deleted_later) {
  const std::shared_ptr<OpenedFiles>& opened = dataset.opened_files;
  if (!opened || pieces.empty() || order.empty()) return std::nullopt;
  if (vexil_encoding::io::reads_traced()) return std::nullopt;
  for (const auto& piece : pieces)
    if (piece.offsets.empty()) return std::nullopt;
  this->pieces = pieces;
  this->order = order;
  // Each piece's kept reader, found with the projection's id under one lock.
  boost::container::small_vector<uint64_t, 16> fragments;
  for (const auto& piece : pieces) fragments.push_back(piece.fragment);
  readers.resize(pieces.size());
  const uint8_t options = take_options(false, true);
  opened->find_take_readers_of(projection, options, take_describer(projection, options), fragments, readers);
  for (size_t p = 0; p < pieces.size(); ++p) {
    const auto& reader = readers[p];
    const auto& offsets = pieces[p].offsets;
    // Rows are copied one by one: a run of offsets is copied as any others.
    // What the copy reads of the file was worked out when the reader was
    // opened; `readers` holds the reader, and so the set-up and mapping.
    if (!reader || !reader->resident_file()) return std::nullopt;
    const FragmentReader::ResidentFile& file = *reader->resident_file();
    // Offsets come in any order here (rows are copied one by one).
    const uint32_t last = *std::max_element(offsets.begin(), offsets.end());
    if (last >= reader->num_physical_rows()) return refused_offsets(offsets, uint32_t(reader->num_physical_rows()));
    if (last >= file.file_rows || (!deleted_later && names_deleted_row(*reader, offsets))) return std::nullopt;
    validate = validate || file.validate;
    sources.push_back(Source{file.direct, file.bytes, file.mapping});
  }
  // Every piece reads the same columns, under the first one's output schema.
  output = readers.front()->output_schema();
  const auto& first = *sources.front().direct;
  if (!output || !readers.front()->resident_file()->output_named) return std::nullopt;
  for (const auto& source : sources) {
    if (&source == &sources.front()) continue;
    const auto& columns = source.direct->columns();
    if (columns.size() != first.columns().size()) return std::nullopt;
    for (size_t c = 0; c < columns.size(); ++c)
      if (columns[c].width != first.columns()[c].width ||
          columns[c].offset_width != first.columns()[c].offset_width || !(columns[c].type == first.columns()[c].type))
        return std::nullopt;
  }
  const size_t n = order.size();
  run_rows = std::max<size_t>(1, std::min(rows_a_run, n));
  runs = (n + run_rows - 1) / run_rows;
  // Worth it where strings make more than one buffer.
  one_block = in_one_block && runs == 1 &&
              std::any_of(first.columns().begin(), first.columns().end(),
                          [](const DirectTake::Column& column) { return column.offset_width != 0; });
  columns.resize(first.columns().size());
  for (size_t c = 0; c < first.columns().size(); ++c) {
    const auto& column = first.columns()[c];
    Output& out = columns[c];
    if (one_block) {
      if (column.offset_width != 0) {
        out.run_bytes.resize(1);
        out.run_total.resize(1);
      }
    } else if (column.offset_width != 0) {
      const size_t ow = size_t(column.offset_width);
      out.values = col::unwritten_buffer((n + 1) * ow, (n + 1) * ow, &out.at);
      out.run_bytes.resize(runs);
      out.run_total.resize(runs);
    } else {
      const size_t w = size_t(column.width);
      out.values = take_output(n * w, &out.at);
    }
  }
  return Status();
}

std::optional<Result<ResidentCopy>> ResidentCopy::prepare(const FragmentDataset& dataset,
                                                          std::span<const TakeRows> pieces, const SchemaRef& projection,
                                                          std::span<const std::pair<size_t, size_t>> order,
                                                          size_t run_rows) {
  auto s = std::make_unique<State>();
  auto set = s->set_up(dataset, pieces, projection, order, run_rows, false, true);
  if (!set) return std::nullopt;
  if (!*set) return pv::Err(std::move(*set).error());
  return ResidentCopy(std::move(s));
}

bool ResidentCopy::takes_deleted_row() const {
  for (size_t p = 0; p < s_->pieces.size(); ++p)
    if (names_deleted_row(*s_->readers[p], s_->pieces[p].offsets)) return true;
  return false;
}

bool ResidentCopy::copy(size_t k) { return s_->copy(k); }

bool ResidentCopy::State::copy(size_t k) {
  if (one_block) return copy_in_one_block();
  State& s = *this;
  const size_t begin = k * s.run_rows;
  const size_t end = std::min(s.order.size(), begin + s.run_rows);
  boost::container::small_vector<size_t, 16> hints(s.pieces.size());
  State::Room room;
  for (size_t c = 0; c < s.columns.size(); ++c) {
    std::fill(hints.begin(), hints.end(), size_t(0));
    bool done = false;
    if (s.layout()[c].offset_width != 0) {
      if (room.strings.empty()) room.strings.resize(end - begin, boost::container::default_init);
      done = s.copy_strings(c, k, begin, end, hints, room.strings.data());
    } else {
      if (room.from.empty()) room.from.resize(end - begin, boost::container::default_init);
      done = s.copy_values(c, begin, end, hints, room.from.data());
    }
    if (!done) return false;
  }
  return true;
}

// Strings: the rows' pages and where their stored end positions lie, then
// those positions loaded back to back with the ones before them (where each
// row's bytes start; a row that starts its page reads a zero instead), then
// the rows' bytes found from them (`locate_strings`), copied end to end
// (`write_strings`). The end positions are written from the run's start;
// `finish` moves them by the bytes of the runs before.
bool ResidentCopy::State::copy_strings(size_t c, size_t k, size_t begin, size_t end, std::span<size_t> hints,
                                       StringRow* rows) {
  const auto total = locate_strings(c, begin, end, hints, rows);
  if (!total) return false;
  Output& out = columns[c];
  uint8_t* bytes = nullptr;
  out.run_bytes[k] = string_bytes_buffer(size_t(*total), size_t(*total) + kShortString, &bytes);
  out.run_total[k] = *total;
  write_strings(c, begin, end, rows, bytes);
  return true;
}

std::optional<uint64_t> ResidentCopy::State::locate_strings(size_t c, size_t begin, size_t end,
                                                            std::span<size_t> hints, StringRow* rows) const {
  static constexpr uint64_t kNoEnd = 0;
  const size_t n = end - begin;
  for (size_t i = 0; i < n; ++i) {
    const auto [p, at] = order[begin + i];
    const uint64_t row = pieces[p].offsets[at];
    const Page& page = sources[p].direct->page_of(c, row, hints[p]);
    // A page of nulls: the general road.
    if (page.nulls == Page::Nulls::All) return std::nullopt;
    StringRow& r = rows[i];
    r.page = &page;
    r.end_at = DirectTake::stored_end_at(page, row, sources[p].bytes.data());
    r.before_at = row == page.first_row ? reinterpret_cast<const uint8_t*>(&kNoEnd) : r.end_at - 8;
  }
  // The end positions' pages, then the bytes' pages, are asked for together
  // before the first is loaded (as `copy_values`).
  vexil_io::local::PageAdvice advice(n);
  for (size_t i = 0; i < n; ++i) {
    const StringRow& r = rows[i];
    const bool first = r.before_at == reinterpret_cast<const uint8_t*>(&kNoEnd);
    sources[order[begin + i].first].ask(advice, first ? r.end_at : r.before_at, first ? 8 : 16);
  }
  advice.ask();
  for (size_t i = 0; i < n; ++i) {
    StringRow& r = rows[i];
    std::memcpy(&r.end, r.end_at, 8);
    std::memcpy(&r.before, r.before_at, 8);
  }
  advice.touched();
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto [p, at] = order[begin + i];
    StringRow& r = rows[i];
    std::span<const uint8_t> bytes;
    // A null row or positions out of their page: the general road.
    if (!DirectTake::stored_bytes(*r.page, pieces[p].offsets[at], r.before, r.end, sources[p].bytes, bytes))
      return std::nullopt;
    r.bytes = bytes.data();
    r.size = bytes.size();
    total += r.size;
    sources[p].ask(advice, r.bytes, r.size);
  }
  advice.ask();
  if (layout()[c].offset_width == 4 && total > uint64_t(INT32_MAX)) return std::nullopt;
  return total;
}

void ResidentCopy::State::write_strings(size_t c, size_t begin, size_t end, const StringRow* rows, uint8_t* bytes) {
  const size_t n = end - begin;
  Output& out = columns[c];
  const size_t ow = size_t(layout()[c].offset_width);
  uint64_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ow == 4) {
      const uint32_t narrow = uint32_t(written);
      std::memcpy(out.at + (begin + i) * 4, &narrow, 4);
    } else {
      std::memcpy(out.at + (begin + i) * 8, &written, 8);
    }
    written += rows[i].size;
  }
  // The bytes: a string of at most `kShortString` bytes whose mapping holds
  // that many from its start moves as one load and one store of that size
  // (the bytes past it are written over by the next string, or land in the
  // buffer's spare room), so the loads, each a wait on memory, go out back
  // to back instead of a copy call of any length a row.
  for (size_t i = 0; i < n; ++i) {
    const StringRow& r = rows[i];
    const std::span<const uint8_t> file = sources[order[begin + i].first].bytes;
    if (r.size <= kShortString && size_t(file.data() + file.size() - r.bytes) >= kShortString) {
      std::memcpy(bytes, r.bytes, kShortString);
    } else if (r.size != 0) {
      std::memcpy(bytes, r.bytes, r.size);
    }
    bytes += r.size;
  }
}

// One run whose buffers share one allocation: the string columns' rows
// located first (their bytes size the block), then each column's section
// of the block handed to its buffer, then every column written in place.
bool ResidentCopy::State::copy_in_one_block() {
  const size_t n = order.size();
  boost::container::small_vector<size_t, 16> hints(pieces.size());
  boost::container::small_vector<boost::container::small_vector<StringRow, kSmallTakeRows>, 1> strings;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (layout()[c].offset_width == 0) continue;
    std::fill(hints.begin(), hints.end(), size_t(0));
    strings.emplace_back(n, boost::container::default_init);
    const auto total = locate_strings(c, 0, n, hints, strings.back().data());
    if (!total) return false;
    columns[c].run_total[0] = *total;
  }
  // Each section starts at a multiple of 64 bytes, as a buffer of its own
  // would.
  boost::container::small_vector<size_t, 4> values_at(columns.size()), bytes_at(columns.size());
  size_t block = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& column = layout()[c];
    values_at[c] = block;
    block += col::round_up_to_64(column.offset_width != 0 ? (n + 1) * size_t(column.offset_width)
                                                          : n * size_t(column.width));
    if (column.offset_width != 0) {
      bytes_at[c] = block;
      block += col::round_up_to_64(size_t(columns[c].run_total[0]) + kShortString);
    }
  }
  if (block == 0) return false;
  // A plain allocation, its start rounded up to 64 bytes: an aligned one
  // past the small sizes costs the C library several times as much.
  auto* raw = static_cast<uint8_t*>(std::malloc(block + 63));
  if (!raw) throw std::bad_alloc();
  const std::shared_ptr<const void> owner(raw, [](const void* q) { std::free(const_cast<void*>(q)); });
  uint8_t* const base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t(63));
  auto section = [&](size_t at, size_t len, size_t room) {
    return col::Buffer(pv::Bytes::with_owner(owner, base + at, len), room);
  };
  size_t s = 0;
  boost::container::small_vector<const uint8_t*, kSmallTakeRows> from;
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& column = layout()[c];
    Output& out = columns[c];
    out.at = base + values_at[c];
    std::fill(hints.begin(), hints.end(), size_t(0));
    if (column.offset_width == 0) {
      const size_t len = n * size_t(column.width);
      out.values = section(values_at[c], len, col::round_up_to_64(len));
      if (from.empty()) from.resize(n, boost::container::default_init);
      if (!copy_values(c, 0, n, hints, from.data())) return false;
      continue;
    }
    const size_t len = (n + 1) * size_t(column.offset_width);
    const size_t total = size_t(out.run_total[0]);
    out.values = section(values_at[c], len, col::round_up_to_64(len));
    out.run_bytes[0] = section(bytes_at[c], total, total + kShortString);
    write_strings(c, 0, n, strings[s++].data(), base + bytes_at[c]);
  }
  return true;
}

bool ResidentCopy::State::copy_values(size_t c, size_t begin, size_t end, std::span<size_t> hints,
                                      const uint8_t** from) {
  const size_t n = end - begin;
  for (size_t i = 0; i < n; ++i) {
    const auto [p, at] = order[begin + i];
    const Source& source = sources[p];
    const uint64_t row = pieces[p].offsets[at];
    const Page& page = source.direct->page_of(c, row, hints[p]);
    // A row of a page with nulls: the pieces take the general road.
    if (page.nulls != Page::Nulls::None) return false;
    from[i] = source.direct->value_at(c, page, row, source.bytes.data());
  }
  const size_t w = size_t(layout()[c].width);
  // Blocks of a file that the run's values mostly fill are read whole as
  // they are touched, the values of each file taken together where they
  // follow one another.
  for (size_t i = 0; i < n;) {
    const size_t p = order[begin + i].first;
    size_t j = i + 1;
    while (j < n && order[begin + j].first == p) ++j;
    if (const auto* mapping = sources[p].mapping)
      mapping->read_dense_blocks(std::span<const uint8_t* const>(from + i, j - i));
    i = j;
  }
  // The values' pages are asked for together before the first is copied:
  // those the page cache lacks are read at once, and only they.
  vexil_io::local::PageAdvice advice(n);
  for (size_t i = 0; i < n; ++i) sources[order[begin + i].first].ask(advice, from[i], w);
  advice.ask();
  gather_values(std::span<const uint8_t* const>(from, n), w, columns[c].at + begin * w);
  advice.touched();
  return true;
}

std::optional<Result<col::RecordBatch>> ResidentCopy::finish() { return s_->finish(); }

std::optional<Result<col::RecordBatch>> ResidentCopy::State::finish() {
  State& s = *this;
  const size_t n = s.order.size();
  std::vector<col::ArrayRef> arrays;
  arrays.reserve(s.columns.size());
  for (size_t c = 0; c < s.columns.size(); ++c) {
    const auto& column = s.layout()[c];
    State::Output& out = s.columns[c];
    if (column.offset_width == 0) {
      auto array = State::DirectTake::valid_array(column, n, std::move(out.values), s.validate);
      if (!array) return pv::Err(std::move(array).error());
      arrays.push_back(std::move(array).value());
      continue;
    }
    // The runs' bytes end to end, each run's end positions moved by the
    // bytes before it.
    const size_t ow = size_t(column.offset_width);
    uint64_t total = 0;
    for (uint64_t t : out.run_total) total += t;
    if (ow == 4 && total > uint64_t(INT32_MAX)) return std::nullopt;
    col::Buffer bytes;
    if (s.runs == 1) {
      bytes = std::move(out.run_bytes.front());
    } else {
      uint8_t* to = nullptr;
      bytes = col::unwritten_buffer(size_t(total), size_t(total), &to);
      uint64_t base = 0;
      for (size_t k = 0; k < s.runs; ++k) {
        if (out.run_total[k]) std::memcpy(to + base, out.run_bytes[k].data(), size_t(out.run_total[k]));
        out.run_bytes[k] = col::Buffer();
        if (k > 0 && base > 0) {
          const size_t begin = k * s.run_rows, end = std::min(n, begin + s.run_rows);
          for (size_t i = begin; i < end; ++i) {
            if (ow == 4) {
              uint32_t v;
              std::memcpy(&v, out.at + i * 4, 4);
              v += uint32_t(base);
              std::memcpy(out.at + i * 4, &v, 4);
            } else {
              uint64_t v;
              std::memcpy(&v, out.at + i * 8, 8);
              v += base;
              std::memcpy(out.at + i * 8, &v, 8);
            }
          }
        }
        base += out.run_total[k];
      }
    }
    if (ow == 4) {
      const uint32_t narrow = uint32_t(total);
      std::memcpy(out.at + n * 4, &narrow, 4);
    } else {
      std::memcpy(out.at + n * 8, &total, 8);
    }
    auto array = State::DirectTake::valid_strings(column, n, std::move(out.values), std::move(bytes), s.validate);
    if (!array) return pv::Err(std::move(array).error());
    arrays.push_back(std::move(array).value());
  }
  col::RecordBatchOptions opts;
  opts.match_field_names = false;
  opts.row_count = int64_t(n);
  auto batch = col::RecordBatch::try_new(s.output, std::move(arrays), opts);
  if (!batch) return pv::Err(vexil_core::error_from_arrow_error(batch.error()));
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    for (size_t p = 0; p < s.pieces.size(); ++p)
      trace_resident_rows(static_cast<const Reader&>(*s.readers[p]->readers().front()), s.pieces[p].offsets);
  return std::move(batch).value();
}

std::optional<Result<col::RecordBatch>> take_resident_in_order(const FragmentDataset& dataset,
                                                               std::span<const TakeRows> pieces,
                                                               const SchemaRef& projection,
                                                               std::span<const std::pair<size_t, size_t>> order) {
  // Each row's place in the mappings is worked out from the pages alone
  // first, then the values are loaded in a pass of its own: the rows of an
  // index's matches lie spread over the files, each load waits on memory,
  // and loads that depend on nothing but their address are issued back to
  // back and wait together. One run, on this task: the state lives here.
  ResidentCopy::State copy;
  auto set = copy.set_up(dataset, pieces, projection, order, order.size(), true);
  if (!set) return std::nullopt;
  if (!*set) return pv::Err(std::move(*set).error());
  if (!copy.copy(0)) return std::nullopt;
  return copy.finish();
}

Task<Result<col::RecordBatch>> FileFragment::fetch_rows_at_offsets(std::vector<uint32_t> offsets, SchemaRef projection,
                                                                   bool with_row_address) const {
  return rows_at_offsets(*this, std::move(offsets), std::move(projection), with_row_address);
}

bool reads_as_span(std::span<const uint32_t> offsets) {
  if (offsets.empty()) return false;
  const uint64_t span = uint64_t(offsets.back() - offsets.front()) + 1;
  return (span - offsets.size()) * kSpanReadShare <= span;
}

Task<Result<col::RecordBatch>> FileFragment::fetch_rows_in_span(std::span<const uint32_t> offsets,
                                                                SchemaRef projection) const {
  return rows_in_span(*this, offsets, std::move(projection));
}

scanner::Scanner FileFragment::fragment_scanner() const {
  // A version put together by hand scans through a handle of its own.
  auto handle = dataset_->handle ? *dataset_->handle
                                 : Dataset(dataset_->object_store, dataset_->base, dataset_->base.as_str(),
                                           dataset_->manifest, os::Path(), new_session(), nullptr,
                                           vexil_table::io::commit::ManifestNamingScheme::V2);
  return scanner::new_fragment_scanner(handle, *metadata_);
}

std::string FileFragment::debug() const {
  return fmt::format("FileFragment {{ id: {}, metadata: {} }}", metadata_->id, pv::debug_string(*metadata_));
}

std::vector<FileFragment> list_file_fragments(const FragmentDatasetRef& dataset) {
  std::vector<FileFragment> out;
  for (const auto& f : *dataset->manifest->fragments) out.emplace_back(dataset, f);
  return out;
}

Task<RowIdsAndDeletions> load_row_ids_and_deletions(FileFragment fragment) {
  return rowids::load_row_ids_and_deletions(rowids_context(*fragment.dataset()), fragment.metadata());
}

FragmentDatasetRef fragment_dataset_of(const Dataset& dataset) {
  auto ds = std::make_shared<FragmentDataset>();
  ds->object_store = dataset.object_store();
  ds->base = dataset.base();
  ds->manifest = dataset.manifest_ptr();
  if (dataset.session()) ds->metadata_cache = dataset.session()->file_metadata_cache();
  ds->opened_files = dataset.opened_files();
  ds->handle = std::make_shared<const Dataset>(dataset);
  return ds;
}

std::vector<FileFragment> list_file_fragments(const Dataset& dataset) {
  return list_file_fragments(fragment_dataset_of(dataset));
}

}  // namespace vexil::dataset::fragment
