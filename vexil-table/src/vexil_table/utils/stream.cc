#include "vexil_table/utils/stream.h"

#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "pv/columnar/buffer.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/unwritten_buffer.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil_table::utils::stream {

namespace {

using vexil_core::Error;
namespace dl = vexil_core::utils::deletion;

constexpr std::string_view kTarget = "vexil_table::utils::stream";
// A batch that keeps fewer than one row in this many has its kept rows
// gathered by position rather than filtered by mask.
constexpr size_t kSparseKept = 8;

class VectorTaskStream final : public BatchTaskStream {
 public:
  explicit VectorTaskStream(std::vector<BatchTask> tasks) : tasks_(std::move(tasks)) {}
  Task<std::optional<BatchTask>> next() override {
    if (pos_ >= tasks_.size()) co_return std::nullopt;
    co_return std::optional<BatchTask>(std::move(tasks_[pos_++]));
  }
  pv::query::SizeHint size_hint() const override {
    size_t left = tasks_.size() - pos_;
    return {left, left};
  }

 private:
  std::vector<BatchTask> tasks_;
  size_t pos_ = 0;
};

bool has_deletions(const RowMetaConfig& c) {
  return c.deletion_vector && !std::holds_alternative<dl::NoDeletions>(c.deletion_vector->value);
}

// The rows of a batch that the fragment's deletions and its row filter
// keep, one bit a row (set: kept). The bits are made only once a row of the
// batch is found deleted; a filter's mask over a batch without deletions is
// read in place.
class KeptRows {
 public:
  explicit KeptRows(size_t n) : n_(n) {}

  void drop(size_t i) {
    if (words_.empty()) words_.assign((n_ + 63) / 64, ~uint64_t{0});
    uint64_t& w = words_[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    deleted_ += (w & bit) != 0;
    w &= ~bit;
  }
  // Drops the rows `mask` does not pass (false or null).
  void keep_only(std::shared_ptr<const col::BooleanArray> mask) {
    const col::BooleanBuffer values = mask->values();
    const auto& valid = mask->nulls();
    if (words_.empty() && !valid && values.offset() % 8 == 0) {
      // Nothing dropped yet and every slot a plain bit: the mask's own
      // bits are the kept rows.
      deleted_ = n_ - values.count_set_bits();
      mask_bits_ = values.inner().data() + values.offset() / 8;
      mask_ = std::move(mask);
      return;
    }
    if (words_.empty()) words_.assign((n_ + 63) / 64, ~uint64_t{0});
    for (size_t w = 0; w < words_.size(); ++w) {
      const size_t base = w * 64;
      const size_t count = std::min<size_t>(64, n_ - base);
      uint64_t passed = bits_at(values.inner().data(), values.offset() + base, count);
      if (valid) passed &= bits_at(valid->buffer().data(), valid->offset() + base, count);
      if (count < 64) passed |= ~uint64_t{0} << count;
      words_[w] &= passed;
    }
    // The bits past the last row stay set and are not rows.
    deleted_ = n_ - col::count_set_bits(reinterpret_cast<const uint8_t*>(words_.data()), 0, n_);
  }
  size_t deleted() const { return deleted_; }
  size_t kept() const { return n_ - deleted_; }
  // The kept rows, in order. A word of the bits is read, and passed over
  // when it keeps nothing, in a few instructions: a batch that keeps one
  // row in a hundred costs little more than its word count.
  std::unique_ptr<uint32_t[]> positions() const {
    // Every slot is written below.
    std::unique_ptr<uint32_t[]> out(new uint32_t[kept()]);
    uint32_t* at = out.get();
    const uint8_t* bits = mask_bits_ ? mask_bits_ : reinterpret_cast<const uint8_t*>(words_.data());
    const size_t full = n_ / 64;
    auto visit = [&at](uint64_t word, uint32_t base) {
      while (word) {
        *at++ = base + uint32_t(__builtin_ctzll(word));
        word &= word - 1;
      }
    };
    for (size_t w = 0; w < full; ++w) {
      uint64_t word;
      std::memcpy(&word, bits + w * 8, 8);
      if (word) visit(word, uint32_t(w * 64));
    }
    if (n_ % 64) {
      uint64_t word = 0;
      std::memcpy(&word, bits + full * 8, (n_ % 64 + 7) / 8);
      visit(word & ((uint64_t{1} << (n_ % 64)) - 1), uint32_t(full * 64));
    }
    return out;
  }
  // The kept rows as a mask of the batch's rows.
  std::shared_ptr<const col::BooleanArray> mask() const {
    if (mask_) return mask_;
    return col::BooleanArray::from_buffers(bits(), std::nullopt);
  }
  // The bits as a buffer of `n` bits at offset 0, cleared also where
  // `valid` (when given) marks a row null.
  col::BooleanBuffer bits(const std::optional<col::NullBuffer>& valid = std::nullopt) const {
    const size_t bytes = (n_ + 7) / 8;
    uint8_t* data = nullptr;
    col::Buffer out = col::unwritten_buffer(bytes, bytes, &data);
    if (mask_bits_) {
      std::memcpy(data, mask_bits_, bytes);
    } else {
      std::memcpy(data, words_.data(), bytes);
    }
    if (valid)
      for (size_t i = 0; i < n_; ++i)
        if (valid->is_null(i)) col::clear_bit(data, i);
    return col::BooleanBuffer(std::move(out), 0, n_);
  }

 private:
  // `count` (at most 64) bits of `data` from bit `at`, the first lowest.
  static uint64_t bits_at(const uint8_t* data, size_t at, size_t count) {
    uint64_t out = 0;
    if (at % 8 == 0 && count == 64) {
      std::memcpy(&out, data + at / 8, 8);
      return out;
    }
    if (at % 8 == 0) {
      std::memcpy(&out, data + at / 8, (count + 7) / 8);
    } else {
      for (size_t i = 0; i < count; ++i) out |= uint64_t(col::get_bit(data, at + i)) << i;
    }
    return count < 64 ? out & ((uint64_t{1} << count) - 1) : out;
  }

  size_t n_;
  size_t deleted_ = 0;
  std::vector<uint64_t> words_;
  // The filter's mask, when its bits are the kept rows.
  std::shared_ptr<const col::BooleanArray> mask_;
  const uint8_t* mask_bits_ = nullptr;
};

// Whether the batch holds the filter's columns, in its order, and nothing
// else.
bool filter_applies(const RowFilter& filter, const col::RecordBatch& batch) {
  const auto& schema = *batch.schema();
  if (schema.num_fields() != filter.columns.size()) return false;
  for (size_t i = 0; i < filter.columns.size(); ++i)
    if (schema.field(i).name() != filter.columns[i]) return false;
  return true;
}

// Marks the deleted rows of a batch whose rows are the fragment offsets
// [first, first + n) when `run`, else `offset_at(i)` for row i.
template <class OffsetAt>
void mark_deleted(const dl::DeletionVector& dv, bool run, uint32_t first, size_t n, const OffsetAt& offset_at,
                  KeptRows& kept) {
  const auto* bitmap = std::get_if<vexil_core::utils::mask::Bitmap>(&dv.value);
  const auto* set = std::get_if<std::unordered_set<uint32_t>>(&dv.value);
  const uint64_t end = uint64_t(first) + n;
  if (run && bitmap) {
    // Only the deleted offsets inside the batch's run are visited, read
    // from the bitmap a block at a time.
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&bitmap->roaring, &it);
    if (!roaring_move_uint32_iterator_equalorlarger(&it, first)) return;
    constexpr uint32_t kBlock = 256;
    uint32_t block[kBlock];
    for (;;) {
      const uint32_t got = roaring_read_uint32_iterator(&it, block, kBlock);
      for (uint32_t k = 0; k < got; ++k) {
        if (uint64_t(block[k]) >= end) return;
        kept.drop(block[k] - first);
      }
      if (got < kBlock) return;
    }
  }
  if (run && set && set->size() < n) {
    for (uint32_t o : *set)
      if (o >= first && uint64_t(o) < end) kept.drop(o - first);
    return;
  }
  for (size_t i = 0; i < n; ++i)
    if (dl::deletion_vector_contains(dv, offset_at(i))) kept.drop(i);
}

// A row column with the deleted rows null (and the rows already null).
Result<col::ArrayRef> null_out_deleted(const col::ArrayRef& column, const KeptRows& kept) {
  const auto* values = dynamic_cast<const col::UInt64Array*>(column.get());
  if (!values) return pv::Err(Error::arrow("row column is not UInt64"));
  auto nulls = col::NullBuffer::from_bits_if_nulls(kept.bits(values->nulls()));
  auto rebuilt = col::UInt64Array::try_new(values->values_buffer(), std::move(nulls));
  if (!rebuilt) return pv::Err(vexil_core::error_from_arrow_error(rebuilt.error()));
  return col::ArrayRef(std::move(rebuilt).value());
}

Task<Result<col::RecordBatch>> run_with_row_meta(Task<Result<col::RecordBatch>> read, uint32_t batch_offset,
                                                 uint32_t fragment_id, std::shared_ptr<const RowMetaConfig> config) {
  auto batch = co_await std::move(read);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return apply_row_meta(std::move(batch).value(), batch_offset, fragment_id, *config);
}

class RowMetaStream final : public BatchTaskStream {
 public:
  RowMetaStream(BatchTaskStreamPtr inner, uint32_t fragment_id, RowMetaConfig config)
      : inner_(std::move(inner)),
        fragment_id_(fragment_id),
        config_(std::make_shared<const RowMetaConfig>(std::move(config))) {}

  Task<std::optional<BatchTask>> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    const uint32_t offset = next_offset_;
    next_offset_ += item->num_rows;
    BatchTask out{item->num_rows, run_with_row_meta(std::move(item->task), offset, fragment_id_, config_)};
    co_return std::optional<BatchTask>(std::move(out));
  }
  pv::query::SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  BatchTaskStreamPtr inner_;
  uint32_t fragment_id_;
  std::shared_ptr<const RowMetaConfig> config_;
  uint32_t next_offset_ = 0;
};

Task<Result<col::RecordBatch>> combined_read(std::vector<Task<Result<col::RecordBatch>>> reads) {
  // The first read runs here; the others on tasks of their own meanwhile,
  // queued on the pool.
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<pv::runtime::JoinHandle<Result<col::RecordBatch>>> others;
  others.reserve(reads.size() - 1);
  for (size_t i = 1; i < reads.size(); ++i) others.push_back(pv::runtime::spawn_joinable(ex, std::move(reads[i])));
  std::vector<Result<col::RecordBatch>> results;
  results.reserve(reads.size());
  results.push_back(co_await std::move(reads[0]));
  for (auto& h : others) {
    auto joined = co_await h.join();
    if (!joined) {
      results.push_back(pv::Err(vexil_core::error_from_join_error(joined.error())));
    } else {
      results.push_back(std::move(joined).value());
    }
  }
  for (auto& r : results)
    if (!r) co_return pv::Err(std::move(r).error());
  col::RecordBatch merged = std::move(results[0]).value();
  for (size_t i = 1; i < results.size(); ++i) {
    auto m = vexil_arrow::record_batch_merge(merged, results[i].value());
    if (!m) co_return pv::Err(vexil_core::error_from_arrow_error(m.error()));
    merged = std::move(m).value();
  }
  co_return merged;
}

class CombinedStream final : public BatchTaskStream {
 public:
  explicit CombinedStream(std::vector<BatchTaskStreamPtr> streams) : streams_(std::move(streams)) {}

  Task<std::optional<BatchTask>> next() override {
    while (true) {
      auto item = co_await streams_[index_]->next();
      if (!item) co_return std::nullopt;
      if (index_ == 0) next_num_rows_ = item->num_rows;
      queue_.push_back(std::move(item->task));
      ++index_;
      if (index_ == streams_.size()) {
        index_ = 0;
        BatchTask out{next_num_rows_, combined_read(std::exchange(queue_, {}))};
        next_num_rows_ = 0;
        co_return std::optional<BatchTask>(std::move(out));
      }
    }
  }

 private:
  std::vector<BatchTaskStreamPtr> streams_;
  size_t index_ = 0;
  std::vector<Task<Result<col::RecordBatch>>> queue_;
  uint32_t next_num_rows_ = 0;
};

}  // namespace

BatchTaskStreamPtr batch_task_stream_from_vector(std::vector<BatchTask> tasks) {
  return std::make_unique<VectorTaskStream>(std::move(tasks));
}

Task<Result<std::vector<col::RecordBatch>>> collect_batch_tasks(BatchTaskStreamPtr stream) {
  std::vector<col::RecordBatch> out;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    auto batch = co_await std::move(item->task);
    if (!batch) co_return pv::Err(std::move(batch).error());
    out.push_back(std::move(batch).value());
  }
  co_return out;
}

Result<col::RecordBatch> apply_row_meta(col::RecordBatch batch, uint32_t batch_offset, uint32_t fragment_id,
                                        const RowMetaConfig& config) {
  const bool deletions = has_deletions(config);
  if (!config.with_row_addr && !config.with_row_id && !deletions) return batch;
  const bool filtered = config.row_filter && !config.make_deletions_null && filter_applies(*config.row_filter, batch);

  const size_t n = size_t(batch.num_rows());
  auto selection = PV_TRY(vexil_io::row_range_selection_slice(config.selection, batch_offset, n));
  // The rows' offsets in the fragment: a run from `first` when the batch
  // covers a range, else listed one by one.
  const auto* range = std::get_if<vexil_io::RowRangeSelection::Range>(&selection.value);
  std::shared_ptr<const col::UInt32Array> listed;
  if (!range) {
    listed = PV_TRY(vexil_io::row_range_selection_to_offsets(selection));
  }
  const uint32_t first = range ? uint32_t(range->start) : 0;
  const uint32_t* offsets = listed ? listed->values().data() : nullptr;
  auto offset_at = [&](size_t i) { return offsets ? offsets[i] : uint32_t(first + i); };
  const uint64_t high = uint64_t(fragment_id) << 32;

  // Every batch given row columns or rid of deleted rows has them made in
  // this span, with or without deletions.
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "apply_deletions");
  auto entered = span.enter();
  KeptRows kept(n);
  if (deletions) mark_deleted(*config.deletion_vector, range != nullptr, first, n, offset_at, kept);
  if (filtered && n > 0) {
    // A predicate that fails here (on a deleted row, say) drops nothing:
    // the filter above meets the live rows and gives its own outcome.
    auto mask = pv::query::evaluate_predicate(*config.row_filter->predicate, batch);
    if (mask) kept.keep_only(std::move(mask).value());
  }
  // Deleted rows are dropped unless they stay as nulls; the row columns
  // are then made for the kept rows only, and the data columns are
  // filtered once.
  const bool drop = kept.deleted() > 0 && !config.make_deletions_null;
  const size_t out_rows = drop ? kept.kept() : n;
  // The kept rows of the batch, when rows are dropped.
  const std::unique_ptr<uint32_t[]> kept_at = drop ? kept.positions() : nullptr;
  const std::span<const uint32_t> kept_rows(kept_at.get(), drop ? out_rows : 0);
  // Row i of the output, in rows of the batch: every row, or the kept ones.
  auto for_each_row = [&](auto&& f) {
    if (!drop) {
      for (size_t i = 0; i < n; ++i) f(i);
      return;
    }
    for (uint32_t i : kept_rows) f(i);
  };

  col::ArrayRef addr_array;
  if (config.with_row_addr || (config.with_row_id && !config.row_id_sequence)) {
    uint8_t* data = nullptr;
    auto values = col::unwritten_buffer(out_rows * sizeof(uint64_t), out_rows * sizeof(uint64_t), &data);
    auto* out = reinterpret_cast<uint64_t*>(data);
    if (drop && offsets) {
      for (size_t j = 0; j < out_rows; ++j) out[j] = high | uint64_t(offsets[kept_rows[j]]);
    } else if (drop) {
      for (size_t j = 0; j < out_rows; ++j) out[j] = high | uint64_t(first + kept_rows[j]);
    } else if (offsets) {
      for (size_t i = 0; i < n; ++i) out[i] = high | uint64_t(offsets[i]);
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = high | uint64_t(first + i);
    }
    auto made = col::UInt64Array::try_new(std::move(values), std::nullopt);
    if (!made) return pv::Err(vexil_core::error_from_arrow_error(made.error()));
    addr_array = std::move(made).value();
  }

  col::ArrayRef id_array;
  if (config.with_row_id) {
    if (config.row_id_sequence) {
      std::vector<uint64_t> ids;
      if (range && n > 0) {
        auto v = PV_TRY(config.row_id_sequence->view(range->start, n));
        ids = v.to_vector();
        if (drop) {
          if (ids.size() != n) return pv::Err(Error::internal("row-id view of a batch gave another count"));
          size_t at = 0;
          for_each_row([&](size_t i) { ids[at++] = ids[i]; });
          ids.resize(at);
        }
      } else {
        ids.reserve(out_rows);
        std::optional<Error> failed;
        for_each_row([&](size_t i) {
          if (failed) return;
          auto v = config.row_id_sequence->view(offset_at(i), 1);
          if (!v) {
            failed = std::move(v).error();
            return;
          }
          auto one = v.value().to_vector();
          if (one.size() != 1) {
            failed = Error::internal("row-id view of one row gave another count");
            return;
          }
          ids.push_back(one[0]);
        });
        if (failed) return pv::Err(std::move(*failed));
      }
      id_array = col::UInt64Array::from_values(std::move(ids));
    } else {
      id_array = addr_array;
    }
  }

  if (drop) {
    // Only the data columns are copied, once. A batch that keeps few rows
    // has them gathered by position, each column in one pass over the kept
    // rows; a mask would be walked word by word once more for every column.
    if (out_rows * kSparseKept < n) {
      std::vector<col::ArrayRef> columns;
      columns.reserve(batch.num_columns());
      for (const auto& c : batch.columns()) {
        auto taken = col::take_u32(*c, kept_rows);
        if (!taken) return pv::Err(vexil_core::error_from_arrow_error(taken.error()));
        columns.push_back(std::move(taken).value());
      }
      col::RecordBatchOptions options;
      options.row_count = int64_t(out_rows);
      auto rebuilt = col::RecordBatch::try_new(batch.schema(), std::move(columns), options);
      if (!rebuilt) return pv::Err(vexil_core::error_from_arrow_error(rebuilt.error()));
      batch = std::move(rebuilt).value();
    } else {
      auto filtered = col::filter_record_batch(batch, *kept.mask());
      if (!filtered) return pv::Err(vexil_core::error_from_arrow_error(filtered.error()));
      batch = std::move(filtered).value();
    }
  }
  if (config.with_row_id) {
    auto r = vexil_arrow::record_batch_try_with_column(batch, vexil_core::datatypes::row_id_field(), id_array);
    if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
    batch = std::move(r).value();
  }
  if (config.with_row_addr) {
    auto r = vexil_arrow::record_batch_try_with_column(batch, vexil_core::datatypes::row_addr_field(), addr_array);
    if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
    batch = std::move(r).value();
  }
  if (kept.deleted() == 0 || drop) return batch;
  // Nothing of the batch is live: no rows, the batch's columns.
  if (kept.deleted() == n) return batch.slice(0, 0);

  // Deleted rows stay in place with null row columns.
  std::vector<col::ArrayRef> columns = batch.columns();
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& name = batch.schema()->field(c).name();
    if (name != "_rowid" && name != "_rowaddr") continue;
    columns[c] = PV_TRY(null_out_deleted(columns[c], kept));
  }
  auto rebuilt = col::RecordBatch::try_new(batch.schema(), std::move(columns));
  if (!rebuilt) return pv::Err(vexil_core::error_from_arrow_error(rebuilt.error()));
  return std::move(rebuilt).value();
}

BatchTaskStreamPtr attach_row_meta(BatchTaskStreamPtr stream, uint32_t fragment_id, RowMetaConfig config) {
  return std::make_unique<RowMetaStream>(std::move(stream), fragment_id, std::move(config));
}

BatchTaskStreamPtr combine_column_streams(std::vector<BatchTaskStreamPtr> streams) {
  if (streams.empty()) return batch_task_stream_from_vector({});
  if (streams.size() == 1) return std::move(streams[0]);
  return std::make_unique<CombinedStream>(std::move(streams));
}

}  // namespace vexil_table::utils::stream
