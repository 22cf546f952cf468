// A dataset version held in memory for the scan tests: fragments of rows
// with deleted offsets, read the way fragment readers read them.
#pragma once

#include <atomic>
#include <map>
#include <set>

#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "vexil/io/exec/source.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil::io::exec::testing {

namespace cl = pv::columnar;

struct MemFragment {
  uint64_t id = 0;
  cl::RecordBatch rows;
  std::set<uint32_t> deleted;
  bool legacy = false;
  bool record_deletions = true;
};

class MemorySource final : public DatasetSource {
 public:
  MemorySource(cl::SchemaRef arrow, std::vector<MemFragment> fragments) : fragments_(std::move(fragments)) {
    schema_ = vexil_core::datatypes::schema::schema_from_arrow_schema(*arrow).value();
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
  FragmentList fragments() const override { return list_; }

  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, SchemaPtr projection, FragmentReadOptions options) const override {
    reads_.fetch_add(1);
    auto out = read_now(fragment.id, *projection, options);
    if (!out.has_value()) co_return pv::Err(std::move(out).error());
    auto [schema, batches] = std::move(out).value();
    co_return pv::query::memory_stream(schema, std::move(batches));
  }

  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                       SchemaPtr projection) const override {
    takes_.fetch_add(1);
    std::vector<cl::RecordBatch> whole;
    std::map<uint64_t, size_t> pos;
    std::vector<std::pair<size_t, size_t>> idx;
    for (uint64_t id : row_ids) {
      uint64_t frag = id >> 32;
      if (!pos.count(frag)) {
        auto r = read_now(frag, *projection, FragmentReadOptions{false, false, false, std::nullopt, 1u << 30, 0}, true);
        if (!r.has_value()) co_return pv::Err(std::move(r).error());
        pos[frag] = whole.size();
        whole.push_back(cl::concat_batches(r.value().first, r.value().second).value());
      }
      idx.emplace_back(pos[frag], size_t(id & 0xffffffffu));
    }
    auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*projection);
    if (idx.empty()) co_return cl::RecordBatch::new_empty(schema);
    co_return vexil_core::from_arrow(vexil_arrow::interleave_record_batches(whole, idx));
  }

  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override {
    const auto& f = find(fragment.id);
    co_return uint64_t(f.rows.num_rows()) - f.deleted.size();
  }

  int reads() const { return reads_.load(); }
  int takes() const { return takes_.load(); }

 private:
  const MemFragment& find(uint64_t id) const {
    for (const auto& f : fragments_)
      if (f.id == id) return f;
    throw std::runtime_error("no fragment");
  }

  Result<std::pair<cl::SchemaRef, std::vector<cl::RecordBatch>>> read_now(uint64_t id, const Schema& projection,
                                                                          const FragmentReadOptions& o,
                                                                          bool physical = false) const {
    const auto& f = find(id);
    cl::Fields fields;
    std::vector<cl::ArrayRef> cols;
    for (const auto& pf : projection.fields) {
      auto pos = f.rows.schema()->index_of(pf.name);
      if (!pos) return pv::Err(Error::schema("no column " + pf.name));
      fields.push_back(f.rows.schema()->field_ref(*pos));
      cols.push_back(f.rows.column(*pos));
    }
    int64_t n = f.rows.num_rows();
    std::vector<uint64_t> ids{};
    ids.resize(size_t(n));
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
    opts.row_count = n;
    auto full = cl::RecordBatch::try_new(schema, cols, opts).value();
    // Deleted rows: left out, or null rows in their place.
    std::vector<std::optional<uint32_t>> keep;
    for (int64_t i = 0; i < n; ++i) {
      bool del = !physical && f.deleted.count(uint32_t(i)) != 0;
      if (del && !o.make_deletions_null) continue;
      keep.push_back(del ? std::nullopt : std::optional<uint32_t>(uint32_t(i)));
    }
    if (o.range) {
      size_t s = std::min<size_t>(o.range->first, keep.size());
      size_t e = std::min<size_t>(o.range->second, keep.size());
      keep = std::vector<std::optional<uint32_t>>(keep.begin() + std::ptrdiff_t(s), keep.begin() + std::ptrdiff_t(e));
    }
    auto indices = cl::UInt32Array::from(keep);
    auto taken = cl::take_record_batch(full, *indices);
    if (!taken.has_value()) return pv::Err(vexil_core::error_from_arrow_error(taken.error()));
    auto rows = std::move(taken).value();
    std::vector<cl::RecordBatch> out;
    for (int64_t at = 0; at < rows.num_rows(); at += o.batch_size)
      out.push_back(rows.slice(at, std::min<int64_t>(o.batch_size, rows.num_rows() - at)));
    return std::pair{schema, std::move(out)};
  }

  Schema schema_;
  std::vector<MemFragment> fragments_;
  FragmentList list_;
  mutable std::atomic<int> reads_{0};
  mutable std::atomic<int> takes_{0};
};

}  // namespace vexil::io::exec::testing
