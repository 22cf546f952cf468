// A dataset version held in memory for the scan tests: fragments of rows
// with deleted offsets, read the way fragment readers read them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pv/columnar/cast.h"
#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "vexil/io/exec/source.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil::io::exec::testing {

namespace cl = pv::columnar;

// Serves DatasetSource calls from record batches in memory, with switches for format, deletions,
// delays and failures. The constructor derives the schema and the fragment list once; later calls
// find a fragment by id, and stream reads, takes and legacy batch reads share read_now. A row id
// and a row address are the same number here: the fragment id in the high 32 bits and the physical
// offset in the low 32, which take_now splits again. Counters record how the data was reached. The
// public switches are plain fields without a lock, so set them before a scan starts.
struct MemFragment {
  uint64_t id = 0;
  cl::RecordBatch rows;
  // Physical offsets, counted before any row is dropped. count_live_rows subtracts the size of
  // this set, so each offset must lie below the row count: 10 rows with {2, 12} would count 8 live
  // rows while a read gives 9.
  std::set<uint32_t> deleted;
  // Reported as file version 0.2 instead of 2.0, and needed for legacy_layout to give a layout.
  bool legacy = false;
  // When false, the deletion file is still listed but its row count is left unset, so the metadata
  // alone does not tell how many rows are live.
  bool record_deletions = true;
};

// The given batches, then (when `error` is set) that error as an execution
// error; counts the batches handed out in `taken` when one is given.
class ScriptedStream final : public pv::query::RecordBatchStream {
 public:
  // `hinted`: the stream says how many items it has left.
  ScriptedStream(std::vector<cl::RecordBatch> batches, std::optional<std::string> error, cl::SchemaRef schema,
                 std::shared_ptr<std::atomic<size_t>> taken = nullptr, bool hinted = false)
      : batches_(std::move(batches)),
        error_(std::move(error)),
        schema_(std::move(schema)),
        taken_(std::move(taken)),
        hinted_(hinted) {}
  cl::SchemaRef schema() const override { return schema_; }
  // A pending error counts as an item: three batches with one taken and an error to come give
  // exactly 3. Without the hint the bounds are zero and unknown.
  pv::query::SizeHint size_hint() const override {
    if (!hinted_) return {0, std::nullopt};
    const size_t left = batches_.size() - at_ + (error_ ? 1 : 0);
    return {left, left};
  }
  // Gives the batches, then the error once, then the end on every later call. The position has no
  // lock, so one consumer at a time may call this.
  pv::runtime::Task<std::optional<Item>> next() override {
    if (at_ < batches_.size()) {
      if (taken_) ++*taken_;
      co_return std::optional<Item>(batches_[at_++]);
    }
    if (error_) {
      auto e = std::move(*error_);
      // Moving the string out leaves the optional engaged; without the reset the stream would give
      // errors for ever and never end.
      error_.reset();
      co_return std::optional<Item>(pv::Err(pv::query::QueryError::execution(std::move(e))));
    }
    co_return std::nullopt;
  }

 private:
  std::vector<cl::RecordBatch> batches_;
  std::optional<std::string> error_;
  cl::SchemaRef schema_;
  // Shared ownership lets a test read the count after the stream is gone.
  std::shared_ptr<std::atomic<size_t>> taken_;
  bool hinted_;
  size_t at_ = 0;
};

class MemorySource final : public DatasetSource {
 public:
  // The parameter is moved into fragments_ before the body runs, so the loop must read the member.
  // Ids must be unique, because find returns the first match.
  MemorySource(cl::SchemaRef arrow, std::vector<MemFragment> fragments) : fragments_(std::move(fragments)) {
    schema_ = vexil_core::datatypes::schema::schema_from_arrow_schema(*arrow).value();
    // legacy_layout names its statistics columns after field ids, so the schema needs them
    // assigned.
    vexil_core::datatypes::schema::schema_set_field_ids(schema_);
    std::vector<Fragment> list;
    for (const auto& f : fragments_) {
      Fragment m;
      m.id = f.id;
      vexil_table::format::DataFile file;
      file.path = "f" + std::to_string(f.id);
      file.file_major_version = f.legacy ? 0 : 2;
      file.file_minor_version = f.legacy ? 2 : 0;
      m.files.push_back(file);
      m.physical_rows = uint64_t(f.rows.num_rows());
      // A fragment without deletions gets no deletion file at all, rather than one that counts
      // zero rows.
      if (!f.deleted.empty()) {
        vexil_table::format::DeletionFile d;
        if (f.record_deletions) d.num_deleted_rows = f.deleted.size();
        m.deletion_file = d;
      }
      list.push_back(m);
    }
    list_ = std::make_shared<const std::vector<Fragment>>(std::move(list));
  }

  const Schema& schema() const override { return schema_; }
  std::string data_dir() const override { return "memory:///ds/data"; }
  // None unless a test sets `access`.
  const std::shared_ptr<const IndexAccess>& index_access() const override {
    // This returns a reference, to the member itself when it is set, so do not replace `access`
    // while a caller may still hold the result.
    return access ? access : DatasetSource::index_access();
  }
  std::shared_ptr<const IndexAccess> access;
  // How long each live-row count waits before it answers (none: at once),
  // and the most counts seen waiting together.
  std::chrono::milliseconds count_delay{0};
  mutable std::atomic<int> counts_waiting{0};
  mutable std::atomic<int> most_counts_waiting{0};
  // Read as a cloud store's dataset when set.
  bool cloud = false;
  bool is_cloud() const override { return cloud; }
  // When set, every fragment's stream gives its batches and then this
  // failure of a batch read, as the fragment readers hand one on.
  std::optional<std::string> failing_read;
  FragmentList fragments() const override { return list_; }

  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, SchemaPtr projection, FragmentReadOptions options) const override {
    // Counted before the read, so a read that fails is counted too.
    reads_.fetch_add(1);
    auto out = read_now(fragment.id, *projection, options);
    if (!out.has_value()) co_return pv::Err(std::move(out).error());
    auto [schema, batches] = std::move(out).value();
    // The message is copied into each stream, so one fragment's failure does not use it up for the
    // others.
    if (failing_read)
      co_return pv::query::SendableRecordBatchStream(
          std::make_unique<ScriptedStream>(std::move(batches), failing_read, schema));
    co_return pv::query::memory_stream(schema, std::move(batches));
  }

  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                       SchemaPtr projection) const override {
    takes_.fetch_add(1);
    co_return take_now(row_ids, *projection);
  }

  // With `gives_at_once` set, every take is given at once.
  std::optional<Result<cl::RecordBatch>> take_rows_at_once(std::span<const uint64_t> row_ids,
                                                           const SchemaPtr& projection) const override {
    // Nothing is read or counted when this path is off.
    if (!gives_at_once) return std::nullopt;
    takes_at_once_.fetch_add(1);
    return take_now(std::vector<uint64_t>(row_ids.begin(), row_ids.end()), *projection);
  }
  bool gives_at_once = false;
  // Kept apart from takes(), so a test can tell which path served a take.
  size_t takes_at_once() const { return takes_at_once_.load(); }

  // Loads each fragment named by the ids once, then picks rows by pairs of batch position and
  // offset. Output follows the order of the request, and repeated ids give repeated rows: offsets
  // 5 of fragment 2, 0 of fragment 1 and 5 of fragment 2 again become (0,5), (1,0), (0,5).
  Result<cl::RecordBatch> take_now(const std::vector<uint64_t>& row_ids, const Schema& projection) const {
    std::vector<cl::RecordBatch> whole;
    std::map<uint64_t, size_t> pos;
    std::vector<std::pair<size_t, size_t>> idx;
    FragmentReadOptions whole_fragment;
    whole_fragment.batch_size = 1u << 30;
    for (uint64_t id : row_ids) {
      uint64_t frag = id >> 32;
      if (!pos.count(frag)) {
        // Deleted rows must stay in place, because the low half of an id is a physical offset.
        // Were offset 1 left out, offset 5 would pick row 6. It also means that a deleted row can
        // be taken by its id.
        auto r = read_now(frag, projection, whole_fragment, true);
        if (!r.has_value()) return pv::Err(std::move(r).error());
        pos[frag] = whole.size();
        whole.push_back(cl::concat_batches(r.value().first, r.value().second).value());
      }
      idx.emplace_back(pos[frag], size_t(id & 0xffffffffu));
    }
    auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(projection);
    // With no ids no fragment was loaded, so the schema has to come from the projection.
    if (idx.empty()) return cl::RecordBatch::new_empty(schema);
    return vexil_core::from_arrow(vexil_arrow::interleave_record_batches(whole, idx));
  }

  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override {
    const auto& f = find(fragment.id);
    const uint64_t live = uint64_t(f.rows.num_rows()) - f.deleted.size();
    if (count_delay.count() == 0) co_return live;
    const int now = ++counts_waiting;
    // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends once
    // this count is stored or another task has stored one at least as high.
    for (int most = most_counts_waiting.load(); now > most && !most_counts_waiting.compare_exchange_weak(most, now);) {
    }
    // The task waits between the increment and the decrement, which is what makes overlapping
    // counts visible together.
    co_await pv::runtime::sleep_for(count_delay);
    --counts_waiting;
    co_return live;
  }

  // First-format fragments here are batches of kLegacyBatch rows with
  // statistics of every Int64 and Int32 column.
  static constexpr int64_t kLegacyBatch = 5;

  pv::runtime::Task<Result<std::optional<LegacyLayout>>> legacy_layout(Fragment fragment,
                                                                       SchemaPtr fields) const override {
    const auto& f = find(fragment.id);
    // A fragment of the newer format is a success with no layout, not an error.
    if (!f.legacy) co_return std::optional<LegacyLayout>();
    LegacyLayout layout;
    int64_t n = f.rows.num_rows();
    // The last batch may be short: 12 rows give 5, 5 and 2, and no rows give no batches.
    for (int64_t at = 0; at < n; at += kLegacyBatch)
      layout.batch_rows.push_back(uint64_t(std::min(kLegacyBatch, n - at)));
    cl::Fields sf;
    std::vector<cl::ArrayRef> sc;
    for (const auto& field : fields->fields) {
      auto column = f.rows.column_by_name(field.name);
      if (!column || (column->type().id() != cl::TypeId::Int64 && column->type().id() != cl::TypeId::Int32)) continue;
      std::vector<int64_t> nulls, lo, hi;
      for (int64_t at = 0; at < n; at += kLegacyBatch) {
        // These starting bounds give way to the first value seen; a batch of nulls alone leaves mn
        // above mx.
        int64_t nn = 0, mn = INT64_MAX, mx = INT64_MIN;
        // Deleted rows are included, so the bounds may be wider than those of the live rows but
        // never narrower.
        for (int64_t i = at; i < std::min(n, at + kLegacyBatch); ++i) {
          if (column->is_null(i)) {
            ++nn;
            continue;
          }
          int64_t v = column->type().id() == cl::TypeId::Int64 ? dynamic_cast<const cl::Int64Array&>(*column).value(i)
                                                               : dynamic_cast<const cl::Int32Array&>(*column).value(i);
          mn = std::min(mn, v);
          mx = std::max(mx, v);
        }
        nulls.push_back(nn);
        lo.push_back(mn);
        hi.push_back(mx);
      }
      // Bounds are gathered as 64-bit integers for both column types, then cast back so that the
      // arrays match the types declared for min_value and max_value.
      auto as_type = [&](const std::vector<int64_t>& v) -> cl::ArrayRef {
        auto a = cl::Int64Array::from_values(v);
        return cl::cast(*a, column->type()).value();
      };
      std::vector<cl::ArrayRef> kids{cl::Int64Array::from_values(nulls), as_type(lo), as_type(hi)};
      cl::Fields kf{cl::Field::make("null_count", cl::DataType::int64()), cl::Field::make("min_value", column->type()),
                    cl::Field::make("max_value", column->type())};
      auto st = cl::StructArray::try_new(kf, kids, std::nullopt).value();
      // One struct column for each field kept, with one row per batch, named by the field id as
      // text and not by the column name.
      sf.push_back(cl::Field::make(std::to_string(field.id), st->type()));
      sc.push_back(st);
    }
    // When no projected column is an integer of these two types, page_stats stays untouched while
    // batch_rows is still filled.
    if (!sf.empty()) layout.page_stats = cl::RecordBatch::try_new(cl::Schema::make(sf), sc).value();
    co_return layout;
  }

  pv::runtime::Task<Result<cl::RecordBatch>> read_legacy_batch(Fragment fragment, uint32_t batch, SchemaPtr projection,
                                                               FragmentReadOptions options) const override {
    {
      // The block ends the lock before the read, so it covers the log entry alone.
      std::lock_guard lock(mu_);
      legacy_reads_.emplace_back(fragment.id, batch);
    }
    const auto& f = find(fragment.id);
    // Batch bounds count physical rows, so deletions are applied after slicing. Batch 1 is offsets
    // 5 to 9, and with offset 6 deleted it gives four rows. The batch must be one that
    // legacy_layout lists.
    auto r = read_now(fragment.id, *projection, options, true);
    if (!r.has_value()) co_return pv::Err(std::move(r).error());
    auto all = cl::concat_batches(r.value().first, r.value().second).value();
    int64_t at = int64_t(batch) * kLegacyBatch;
    auto part = all.slice(at, std::min(kLegacyBatch, all.num_rows() - at));
    std::vector<bool> keep;
    // Adding `at` turns a position in the slice back into a physical offset. Deleted rows are
    // dropped here even if the options ask for null rows.
    for (int64_t i = 0; i < part.num_rows(); ++i) keep.push_back(!f.deleted.count(uint32_t(at + i)));
    co_return vexil_core::from_arrow(cl::filter_record_batch(part, *cl::BooleanArray::from_values(keep)));
  }

  std::vector<std::pair<uint64_t, uint32_t>> legacy_reads() const {
    std::lock_guard lock(mu_);
    return legacy_reads_;
  }

  int reads() const { return reads_.load(); }
  int takes() const { return takes_.load(); }

 private:
  // An unknown id throws instead of giving an error result. The reference stays valid because
  // fragments_ does not change after construction.
  const MemFragment& find(uint64_t id) const {
    for (const auto& f : fragments_)
      if (f.id == id) return f;
    throw std::runtime_error("no fragment");
  }

  // Builds the projected columns with their ids, lists the rows to keep, cuts that list to the
  // range, and only then takes the rows and splits them into batches. With `physical` set,
  // deletions are ignored.
  Result<std::pair<cl::SchemaRef, std::vector<cl::RecordBatch>>> read_now(uint64_t id, const Schema& projection,
                                                                          const FragmentReadOptions& o,
                                                                          bool physical = false) const {
    const auto& f = find(id);
    cl::Fields fields;
    std::vector<cl::ArrayRef> cols;
    for (const auto& pf : projection.fields) {
      // Columns are matched by name and come out in projection order; the first one not found ends
      // the read with a schema error.
      auto pos = f.rows.schema()->index_of(pf.name);
      if (!pos) return pv::Err(Error::schema("no column " + pf.name));
      fields.push_back(f.rows.schema()->field_ref(*pos));
      cols.push_back(f.rows.column(*pos));
    }
    int64_t n = f.rows.num_rows();
    std::vector<uint64_t> ids{};
    ids.resize(size_t(n));
    // Numbered before deletions are applied, so the remaining rows keep their addresses: offset 3
    // of fragment 2 is 8589934595 whatever was deleted before it.
    for (int64_t i = 0; i < n; ++i) ids[size_t(i)] = (id << 32) | uint64_t(i);
    if (o.with_row_id) {
      fields.push_back(vexil_core::row_id_field());
      cols.push_back(cl::UInt64Array::from_values(ids));
    }
    if (o.with_row_address) {
      fields.push_back(vexil_core::row_addr_field());
      cols.push_back(cl::UInt64Array::from_values(ids));
    }
    auto schema = cl::Schema::make(fields);
    cl::RecordBatchOptions opts;
    // The count is given outright because an empty projection has no column to take the length
    // from.
    opts.row_count = n;
    auto full = cl::RecordBatch::try_new(schema, cols, opts).value();
    // Deleted rows: left out, or null rows in their place.
    std::vector<std::optional<uint32_t>> keep;
    for (int64_t i = 0; i < n; ++i) {
      bool del = !physical && f.deleted.count(uint32_t(i)) != 0;
      if (del && !o.make_deletions_null) continue;
      // An empty index makes the take produce a null row, ids included. With offset 1 of five
      // deleted, the list is 0, 2, 3, 4, or 0, null, 2, 3, 4 when deletions become nulls.
      keep.push_back(del ? std::nullopt : std::optional<uint32_t>(uint32_t(i)));
    }
    if (o.range) {
      // The range counts positions in the kept list, end excluded, not physical offsets: (1, 3)
      // over 0, 2, 3, 4 gives offsets 2 and 3. Ends past the list are clamped, but the start must
      // not exceed the end.
      size_t s = std::min<size_t>(o.range->first, keep.size());
      size_t e = std::min<size_t>(o.range->second, keep.size());
      keep = std::vector<std::optional<uint32_t>>(keep.begin() + std::ptrdiff_t(s), keep.begin() + std::ptrdiff_t(e));
    }
    auto indices = cl::UInt32Array::from(keep);
    auto taken = cl::take_record_batch(full, *indices);
    if (!taken.has_value()) return pv::Err(vexil_core::error_from_arrow_error(taken.error()));
    auto rows = std::move(taken).value();
    std::vector<cl::RecordBatch> out;
    // The batch size must be above zero or the loop would not advance. When no rows are left there
    // are no batches, and the schema returned beside them still describes the columns.
    for (int64_t at = 0; at < rows.num_rows(); at += o.batch_size)
      out.push_back(rows.slice(at, std::min<int64_t>(o.batch_size, rows.num_rows() - at)));
    return std::pair{schema, std::move(out)};
  }

  Schema schema_;
  std::vector<MemFragment> fragments_;
  FragmentList list_;
  mutable std::atomic<int> reads_{0};
  // Guards legacy_reads_; the other counters are atomic and need no lock.
  mutable std::mutex mu_;
  mutable std::vector<std::pair<uint64_t, uint32_t>> legacy_reads_;
  mutable std::atomic<int> takes_{0};
  mutable std::atomic<size_t> takes_at_once_{0};
};

}  // namespace vexil::io::exec::testing
