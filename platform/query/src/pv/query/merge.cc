/*
 * Orders record batches in two ways: sort_batches sorts batches already in memory, and MergeStream
 * merges streams that are each sorted already. Sorting works on the evaluated keys alone, yields
 * row positions, and gathers the full rows afterwards in chunks. The merge keeps a heap of inputs
 * ranked by their current row, collects picked rows as (batch, row) pairs, and builds an output
 * batch when enough are pending. SortPreservingMergeExec wraps the merge as a plan step that turns
 * all partitions of its input into one.
 */
#include "pv/query/merge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/columnar/compute.h"
#include "pv/columnar/total_order.h"

namespace pv::query {
namespace cl = pv::columnar;

namespace {

// Evaluates each sort expression over the batch, giving one key array per expression in the order
// of `expr`, with as many entries as the batch has rows.
QResult<std::vector<cl::ArrayRef>> sort_keys(const RecordBatch& batch, const std::vector<PhysicalSortExpr>& expr) {
  std::vector<cl::ArrayRef> keys;
  keys.reserve(expr.size());
  for (const auto& e : expr) {
    auto v = PV_TRY(e.expr->evaluate(batch));
    keys.push_back(PV_TRY(v.into_array(batch.num_rows())));
  }
  return keys;
}

// The positions of the rows in the order of a stable sort by this one key,
// the first `fetch` of them: nulls before or after the values whatever the
// direction.
template <class T>
std::vector<uint32_t> primitive_order(const cl::PrimitiveArray<T>& a, cl::SortOptions options,
                                      std::optional<size_t> fetch) {
  const auto v = a.values();
  const bool nulls = a.null_count() > 0;
  // A fetch larger than the input is harmless: the count is capped at the number of rows.
  const size_t want = std::min(v.size(), fetch.value_or(v.size()));
  if (!nulls) {
    // Without nulls the keys are ranked once, beside their rows.
    using Key = decltype(cl::total_order_key(v[0]));
    boost::container::small_vector<std::pair<Key, uint32_t>, 64> keyed;
    keyed.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) keyed.emplace_back(cl::total_order_key(v[i]), uint32_t(i));
    // The row number breaks ties, so the unstable std::sort and std::partial_sort still give the
    // result of a stable sort. Descending order reverses the keys only: for values 3, 1, 3, 2 with
    // a fetch of 2 the result is rows 0, 2.
    auto ahead = [desc = options.descending](const std::pair<Key, uint32_t>& x, const std::pair<Key, uint32_t>& y) {
      if (x.first != y.first) return desc ? y.first < x.first : x.first < y.first;
      return x.second < y.second;
    };
    // When fewer rows are wanted than exist, only the leading `want` are put in order; the rest
    // stay unordered and are dropped.
    if (want < keyed.size()) {
      std::partial_sort(keyed.begin(), keyed.begin() + std::ptrdiff_t(want), keyed.end(), ahead);
    } else {
      std::sort(keyed.begin(), keyed.end(), ahead);
    }
    std::vector<uint32_t> order(want);
    for (size_t i = 0; i < want; ++i) order[i] = keyed[i].second;
    return order;
  }
  // With nulls the row numbers are sorted themselves and the keys looked up at each comparison,
  // since a null slot has no key to rank.
  std::vector<uint32_t> order(v.size());
  std::iota(order.begin(), order.end(), 0u);
  auto before = [&](uint32_t x, uint32_t y) {
    if (nulls) {
      const bool p = a.is_null(int64_t(x)), q = a.is_null(int64_t(y));
      // If just one row is null, nulls_first alone decides and the direction is not consulted; two
      // nulls keep their row order.
      if (p || q) return p != q ? p == options.nulls_first : x < y;
    }
    const auto l = cl::total_order_key(v[x]), r = cl::total_order_key(v[y]);
    if (l != r) return options.descending ? r < l : l < r;
    return x < y;
  };
  if (fetch && *fetch < order.size()) {
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(*fetch), order.end(), before);
    order.resize(*fetch);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  return order;
}

// The order of one key of plain numbers; nothing for other key types.
std::optional<std::vector<uint32_t>> one_key_order(const cl::Array& key, cl::SortOptions options,
                                                   std::optional<size_t> fetch) {
  // Row positions are held as uint32_t, so a longer key is left to the general path of
  // sort_batches.
  if (key.len() > int64_t(UINT32_MAX)) return std::nullopt;
  if (const auto* a = cl::as_primitive<cl::Float32Type>(key)) return primitive_order(*a, options, fetch);
  if (const auto* a = cl::as_primitive<cl::Float64Type>(key)) return primitive_order(*a, options, fetch);
  if (const auto* a = cl::as_primitive<cl::Int64Type>(key)) return primitive_order(*a, options, fetch);
  if (const auto* a = cl::as_primitive<cl::UInt64Type>(key)) return primitive_order(*a, options, fetch);
  if (const auto* a = cl::as_primitive<cl::Int32Type>(key)) return primitive_order(*a, options, fetch);
  if (const auto* a = cl::as_primitive<cl::UInt32Type>(key)) return primitive_order(*a, options, fetch);
  return std::nullopt;
}

// The rows of one batch at the positions of `order`, gathered column by
// column in chunks of `chunk_rows`.
QResult<std::vector<RecordBatch>> gather_chunks(const RecordBatch& only, std::span<const uint32_t> rows,
                                                const SchemaRef& schema, size_t chunk_rows) {
  std::vector<RecordBatch> out;
  const size_t n = rows.size();
  // `chunk_rows` must be above zero or this loop would not advance; sort_batches raises it to at
  // least 1. Ten rows in chunks of 4 give the ranges 0-4, 4-8 and 8-10.
  for (size_t at = 0; at < n; at += chunk_rows) {
    const size_t end = std::min(n, at + chunk_rows);
    std::vector<cl::ArrayRef> picked;
    picked.reserve(only.num_columns());
    for (const auto& c : only.columns())
      picked.push_back(PV_TRY(from_columnar(cl::take_u32(*c, rows.subspan(at, end - at)))));
    cl::RecordBatchOptions options;
    // The row count is given explicitly because a batch without columns has no array to take it
    // from.
    options.row_count = int64_t(end - at);
    auto chunk = PV_TRY(from_columnar(RecordBatch::try_new(only.schema(), std::move(picked), options)));
    // The chunk is first built under the batch's own schema, which its columns match, and then
    // moved to the requested one.
    if (chunk.schema() != schema) chunk = PV_TRY(from_columnar(chunk.with_schema(schema)));
    out.push_back(std::move(chunk));
  }
  return out;
}

// The rows of `batch` cut into chunks, at most `fetch` of them.
QResult<std::vector<RecordBatch>> cut_in_chunks(const RecordBatch& batch, const SchemaRef& schema,
                                                std::optional<size_t> fetch, size_t chunk_rows) {
  std::vector<RecordBatch> out;
  const auto rows = int64_t(std::min(size_t(batch.num_rows()), fetch.value_or(SIZE_MAX)));
  // A batch that is wanted whole and fits in one chunk is passed on without slicing.
  if (rows == batch.num_rows() && size_t(rows) <= chunk_rows) {
    out.push_back(batch);
  } else {
    // For 10 rows, a fetch of 9 and chunks of 4 the slices hold 4, 4 and 1 rows; a fetch of 0
    // yields no chunk.
    for (int64_t at = 0; at < rows;) {
      const auto n = int64_t(std::min(size_t(rows - at), chunk_rows));
      out.push_back(batch.slice(at, n));
      at += n;
    }
  }
  for (auto& chunk : out) {
    if (chunk.schema() != schema) chunk = PV_TRY(from_columnar(chunk.with_schema(schema)));
  }
  return out;
}

}  // namespace

std::string join_sort_exprs(const std::vector<PhysicalSortExpr>& exprs) {
  std::string out;
  for (const auto& e : exprs) {
    if (!out.empty()) out += ", ";
    out += e.to_string();
  }
  return out;
}

// Tries a short path for one non-empty batch with one numeric key, then falls back to sorting the
// joined keys of all batches. Empty batches are skipped, so input without rows gives an empty
// list, not an empty batch. A `fetch` limits the rows over all chunks together.
QResult<std::vector<RecordBatch>> sort_batches(const SchemaRef& schema, std::span<const RecordBatch> batches,
                                               const std::vector<PhysicalSortExpr>& expr, std::optional<size_t> fetch,
                                               size_t chunk_rows) {
  // The chunk loops below step by this value, and a step of zero would never end.
  chunk_rows = std::max<size_t>(1, chunk_rows);
  const RecordBatch* only_rows = nullptr;
  size_t with_rows = 0;
  for (const auto& b : batches) {
    if (b.num_rows() == 0) continue;
    ++with_rows;
    only_rows = &b;
  }
  if (with_rows == 1 && expr.size() == 1) {
    // One batch by one key of plain numbers (the top rows of an index
    // search, most often): its rows are put in order where they are, and a
    // batch already in order is cut, not gathered.
    auto v = PV_TRY(expr[0].expr->evaluate(*only_rows));
    auto key = PV_TRY(v.into_array(only_rows->num_rows()));
    // No order means a key type or length the short path does not take; control then falls through
    // to the general sort, which evaluates the key again.
    if (auto order = one_key_order(*key, expr[0].options, fetch)) {
      bool kept = true;
      // Checks that position i holds row i. With a fetch only the leading rows are compared, so a
      // batch whose first rows are already the top ones is also cut instead of gathered.
      for (size_t i = 0; kept && i < order->size(); ++i) kept = (*order)[i] == i;
      if (kept) return cut_in_chunks(*only_rows, schema, order->size(), chunk_rows);
      return gather_chunks(*only_rows, *order, schema, chunk_rows);
    }
  }
  std::vector<RecordBatch> inputs;
  for (const auto& b : batches) {
    if (b.num_rows() > 0) inputs.push_back(b);
  }
  std::vector<RecordBatch> out;
  if (inputs.empty()) return out;
  if (expr.empty()) {
    // Nothing to order by: the rows as they came, cut to size.
    size_t left = fetch.value_or(SIZE_MAX);
    // `left` runs across the batches: with a fetch of 5 and batches of 3 and 4 rows, the second
    // contributes 2.
    for (const auto& b : inputs) {
      for (int64_t at = 0; at < b.num_rows() && left > 0;) {
        const auto n = int64_t(std::min({size_t(b.num_rows() - at), chunk_rows, left}));
        out.push_back(b.slice(at, n));
        at += n;
        left -= size_t(n);
      }
    }
    return out;
  }

  // Keys of all rows side by side; the ordering is computed over them only
  // and the rows are gathered chunk by chunk.
  std::vector<std::vector<cl::ArrayRef>> per_key(expr.size());
  std::vector<int64_t> starts;
  int64_t total = 0;
  for (const auto& b : inputs) {
    auto keys = PV_TRY(sort_keys(b, expr));
    for (size_t k = 0; k < keys.size(); ++k) per_key[k].push_back(std::move(keys[k]));
    // starts[b] is the number of the first row of batch b in the joined keys, used below to turn a
    // joined row number back into a batch and a row.
    starts.push_back(total);
    total += b.num_rows();
  }
  std::vector<cl::SortColumn> columns;
  for (size_t k = 0; k < expr.size(); ++k) {
    // With one batch its key array is used directly, which saves the copy that joining would make.
    auto all = per_key[k].size() == 1 ? per_key[k][0] : PV_TRY(from_columnar(cl::concat(per_key[k])));
    columns.push_back(cl::SortColumn{std::move(all), expr[k].options});
  }
  // Drops these references to the separate key arrays before sorting, as `columns` now holds what
  // the sort reads.
  per_key.clear();
  auto indices = PV_TRY(from_columnar(cl::lexsort_to_indices(columns, fetch)));
  columns.clear();
  const auto& order = *indices;
  const auto n = size_t(order.len());
  // With a single batch the joined row numbers are already its own row positions.
  if (inputs.size() == 1) return gather_chunks(inputs[0], order.values(), schema, chunk_rows);
  std::vector<std::pair<size_t, size_t>> picks;
  for (size_t at = 0; at < n; at += chunk_rows) {
    const size_t end = std::min(n, at + chunk_rows);
    picks.clear();
    for (size_t i = at; i < end; ++i) {
      const auto row = int64_t(order.value(int64_t(i)));
      // Finds the last start not above `row`. Batches of 3, 5 and 2 rows start at 0, 3 and 8; for
      // row 4 upper_bound stops at index 2, so b is 1 and the row within that batch is 4 - 3 = 1.
      const size_t b = size_t(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
      picks.emplace_back(b, size_t(row - starts[b]));
    }
    auto chunk = PV_TRY(from_columnar(cl::interleave_record_batch(inputs, picks)));
    if (chunk.schema() != schema) chunk = PV_TRY(from_columnar(chunk.with_schema(schema)));
    out.push_back(std::move(chunk));
  }
  return out;
}

namespace {

using Item = QResult<RecordBatch>;

// Merges inputs that must each already be sorted by `expr`; this is not checked, and an unsorted
// input gives unsorted output. Nothing is read until the first next(). Equal rows come out in the
// order of their inputs, and a `fetch` caps the total rows produced. After an error or the end,
// next() gives nothing more.
class MergeStream final : public RecordBatchStream {
 public:
  MergeStream(SchemaRef schema, std::vector<SendableRecordBatchStream> inputs, std::vector<PhysicalSortExpr> expr,
              size_t batch_size, std::optional<size_t> fetch)
      : schema_(std::move(schema)),
        expr_(std::move(expr)),
        batch_size_(std::max<size_t>(1, batch_size)),
        fetch_(fetch),
        cursors_(inputs.size()),
        pairs_(inputs.size() * inputs.size()) {
    for (size_t i = 0; i < inputs.size(); ++i) cursors_[i].input = std::move(inputs[i]);
  }
  SchemaRef schema() const override { return schema_; }

  runtime::Task<std::optional<Item>> next() override {
    // This check must come first: end() empties cursors_ but leaves heap_ alone, so its entries
    // may no longer be used.
    if (done_) co_return std::nullopt;
    if (!started_) {
      started_ = true;
      // Every input must show its first row before any can be chosen; inputs without rows never
      // enter the heap.
      for (size_t i = 0; i < cursors_.size(); ++i) {
        auto loaded = co_await load(i);
        if (!loaded.has_value()) co_return fail(std::move(loaded.error()));
        if (cursors_[i].live) heap_.push_back(i);
      }
      std::make_heap(heap_.begin(), heap_.end(), after());
      // Heap comparisons cannot return a failure, so compare() leaves it in error_, and each heap
      // operation is followed by this check.
      if (error_) co_return fail(std::move(*error_));
    }
    for (;;) {
      // Rows already picked count against the fetch too. With a fetch of 10, 6 rows emitted and 4
      // pending, nothing is left and the 4 are flushed. The subtraction cannot wrap, as no step
      // takes more than `left` rows.
      const size_t left = fetch_ ? *fetch_ - emitted_ - pending_.size() : SIZE_MAX;
      if (left == 0 || heap_.empty()) {
        // The inputs are closed as soon as no more rows are needed, before the last pending rows
        // are handed out. The following call comes back here with nothing pending and ends the
        // stream.
        finish_inputs();
        if (pending_.empty()) co_return end();
        co_return flush();
      }
      if (pending_.size() >= batch_size_) co_return flush();
      // Pending rows precede whatever the last input still has, so they must be flushed before its
      // batches may be sliced through.
      if (heap_.size() == 1 && pending_.empty()) {
        // One input left: its batches pass as they are.
        Cursor& c = cursors_[heap_[0]];
        // With 6 rows left in the batch, a batch size of 4 and no fetch, this call passes 4 rows
        // and the next one 2.
        const auto n = int64_t(std::min({size_t(c.batch.num_rows() - c.row), batch_size_, left}));
        RecordBatch out = c.batch.slice(c.row, n);
        c.row += n;
        emitted_ += size_t(n);
        if (c.row == c.batch.num_rows()) {
          auto loaded = co_await load(heap_[0]);
          if (!loaded.has_value()) co_return fail(std::move(loaded.error()));
          if (!c.live) heap_.clear();
        }
        co_return std::optional<Item>(std::move(out));
      }
      // pop_heap moves the input with the first row to the back and leaves a valid heap in front
      // of it.
      std::pop_heap(heap_.begin(), heap_.end(), after());
      if (error_) co_return fail(std::move(*error_));
      const size_t i = heap_.back();
      Cursor& c = cursors_[i];
      // Only the position is noted; the row is copied at the flush. `held` names the batch's place
      // in held_, so the pair stays right when the input moves on to another batch.
      pending_.emplace_back(c.held, size_t(c.row));
      if (++c.row == c.batch.num_rows()) {
        auto loaded = co_await load(i);
        if (!loaded.has_value()) co_return fail(std::move(loaded.error()));
        if (!c.live) {
          // The exhausted input already sits at the back, outside the heap, so removing it needs
          // no reordering.
          heap_.pop_back();
          continue;
        }
      }
      // The input now stands at a later row, so it is sifted back in to find its new place.
      std::push_heap(heap_.begin(), heap_.end(), after());
      if (error_) co_return fail(std::move(*error_));
    }
  }

 private:
  // The reading state of one input. `row` is the next row to merge and stays below the batch's row
  // count while `live` is set.
  struct Cursor {
    SendableRecordBatchStream input;
    RecordBatch batch;
    std::vector<cl::ArrayRef> keys;
    int64_t row = 0;
    size_t held = 0;  // position of `batch` in held_
    // Identifies the loaded batch across all inputs. Loaded batches count from 1, so 0 matches
    // none of them.
    uint64_t generation = 0;
    bool live = false;
  };
  // Comparators of the current batches of two inputs, rebuilt when either
  // input moves to another batch.
  struct PairComparators {
    uint64_t left = 0, right = 0;
    std::vector<cl::RowComparator> keys;
  };

  // Loads the next non-empty batch of input i; at the end the input is
  // closed and marked so.
  runtime::Task<QResult<void>> load(size_t i) {
    // This reference lives across the co_await below, which is sound because cursors_ is not
    // resized before end().
    Cursor& c = cursors_[i];
    c.live = false;
    while (c.input) {
      auto item = co_await c.input->next();
      if (!item) {
        c.input.reset();
        break;
      }
      if (!item->has_value()) co_return pv::Err(std::move(item->error()));
      // Skipping empty batches keeps the rule that a live cursor has a current row.
      if (item->value().num_rows() == 0) continue;
      c.batch = std::move(item->value());
      auto keys = sort_keys(c.batch, expr_);
      if (!keys.has_value()) co_return pv::Err(std::move(keys.error()));
      c.keys = std::move(keys.value());
      c.row = 0;
      c.generation = ++generations_;
      // Comparators built over the previous batch would keep it alive.
      for (size_t j = 0; j < cursors_.size(); ++j) {
        // Clears row i and column i of the square table. With 3 inputs, loading input 1 clears
        // entries 3, 4, 5 and 1, 4, 7.
        pairs_[i * cursors_.size() + j] = PairComparators{};
        pairs_[j * cursors_.size() + i] = PairComparators{};
      }
      // Appended rather than replaced, because pending rows may still point at the input's earlier
      // batch.
      c.held = held_.size();
      held_.push_back(c.batch);
      c.live = true;
      break;
    }
    co_return QResult<void>();
  }

  // Negative when the current row of input a comes first.
  int compare(size_t a, size_t b) {
    const Cursor& x = cursors_[a];
    const Cursor& y = cursors_[b];
    auto& p = pairs_[a * cursors_.size() + b];
    // A pair's comparators are bound to two particular batches, so a changed generation on either
    // side means they must be rebuilt. A fresh entry has 0 on both sides and is thus built on
    // first use.
    if (p.left != x.generation || p.right != y.generation) {
      p.keys.clear();
      for (size_t k = 0; k < expr_.size(); ++k) {
        auto cmp = cl::make_comparator(*x.keys[k], *y.keys[k], expr_[k].options);
        if (!cmp.has_value()) {
          // The first error is kept. Returning 0 lets the running heap operation finish, and
          // next() then reports the error before using the order.
          if (!error_) error_ = QueryError::arrow(cmp.error());
          p.left = p.right = 0;
          return 0;
        }
        p.keys.push_back(std::move(cmp.value()));
      }
      p.left = x.generation;
      p.right = y.generation;
    }
    // Keys are compared in order of importance, and the first that differs decides.
    for (const auto& cmp : p.keys) {
      if (int v = cmp(x.row, y.row)) return v;
    }
    // The lower input number wins a tie, which makes the result independent of how the heap
    // happens to be arranged.
    return a < b ? -1 : (a > b ? 1 : 0);
  }

  // Heap order: the front is the input whose row comes first.
  struct After {
    MergeStream* self;
    // The standard heap keeps its greatest element in front; calling the later row the smaller one
    // therefore brings the earliest row there.
    bool operator()(size_t a, size_t b) const { return self->compare(a, b) > 0; }
  };
  After after() { return After{this}; }

  std::optional<Item> flush() {
    // The rows are built first, since the pending positions refer to held_ as it is before the
    // rebuild below.
    auto out = cl::interleave_record_batch(held_, pending_);
    emitted_ += pending_.size();
    pending_.clear();
    // Only the inputs' current batches are still needed.
    std::vector<RecordBatch> held;
    for (auto& c : cursors_) {
      if (!c.live) continue;
      // Each live cursor gets the new place of its batch, which later pending rows will name. If
      // inputs 0 and 2 are live, their batches move to places 0 and 1.
      c.held = held.size();
      held.push_back(c.batch);
    }
    held_ = std::move(held);
    if (!out.has_value()) return fail(QueryError::arrow(out.error()));
    if (out.value().schema() != schema_) {
      auto renamed = out.value().with_schema(schema_);
      if (!renamed.has_value()) return fail(QueryError::arrow(renamed.error()));
      return std::optional<Item>(std::move(renamed.value()));
    }
    return std::optional<Item>(std::move(out.value()));
  }

  void finish_inputs() {
    for (auto& c : cursors_) c.input.reset();
  }

  std::optional<Item> end() {
    done_ = true;
    held_.clear();
    cursors_.clear();
    return std::nullopt;
  }

  // The stream is shut down before the error is returned, so the caller sees the error once and
  // then the end.
  std::optional<Item> fail(QueryError e) {
    end();
    return std::optional<Item>(pv::Err(std::move(e)));
  }

  SchemaRef schema_;
  std::vector<PhysicalSortExpr> expr_;
  size_t batch_size_;
  std::optional<size_t> fetch_;
  std::vector<Cursor> cursors_;
  std::vector<PairComparators> pairs_;
  std::vector<size_t> heap_;
  std::vector<RecordBatch> held_;
  std::vector<std::pair<size_t, size_t>> pending_;
  std::optional<QueryError> error_;
  uint64_t generations_ = 0;
  size_t emitted_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

SendableRecordBatchStream merge_sorted_streams(SchemaRef schema, std::vector<SendableRecordBatchStream> inputs,
                                               std::vector<PhysicalSortExpr> expr, size_t batch_size,
                                               std::optional<size_t> fetch) {
  return std::make_unique<MergeStream>(std::move(schema), std::move(inputs), std::move(expr), batch_size, fetch);
}

// ---------------------------------------------------------------------------
// SortPreservingMergeExec

SortPreservingMergeExec::SortPreservingMergeExec(std::vector<PhysicalSortExpr> expr, ExecutionPlanRef input,
                                                 std::optional<size_t> fetch)
    : expr_(std::move(expr)),
      input_(std::move(input)),
      fetch_(fetch),
      props_(PlanProperties::make(input_->schema(), Partitioning::unknown(1))) {}

std::string SortPreservingMergeExec::display_line(DisplayFormat) const {
  if (fetch_) return fmt::format("SortPreservingMergeExec: [{}], fetch={}", join_sort_exprs(expr_), *fetch_);
  return fmt::format("SortPreservingMergeExec: [{}]", join_sort_exprs(expr_));
}

// The sort expressions and the fetch carry over; only the input is replaced, and there must be
// exactly one.
QResult<ExecutionPlanRef> SortPreservingMergeExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return pv::Err(QueryError::internal(
        fmt::format("SortPreservingMergeExec takes 1 child(ren), {} were given", children.size())));
  }
  return ExecutionPlanRef(std::make_shared<const SortPreservingMergeExec>(expr_, std::move(children[0]), fetch_));
}

QResult<SendableRecordBatchStream> SortPreservingMergeExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  std::vector<SendableRecordBatchStream> inputs;
  // Opens every partition of the input under the same context. A failure on one returns at once,
  // and the streams opened so far are destroyed with the vector.
  for (size_t p = 0; p < input_->output_partition_count(); ++p) inputs.push_back(PV_TRY(input_->execute(p, context)));
  return merge_sorted_streams(schema(), std::move(inputs), expr_, context->config().batch_size, fetch_);
}

QResult<Statistics> SortPreservingMergeExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  // The fetch can only lower the count: an exact 1000 rows with a fetch of 10 becomes an exact 10,
  // an estimated 1000 an estimated 10. An unknown or smaller count passes unchanged.
  if (fetch_ && in.num_rows.value() && *in.num_rows.value() > *fetch_) {
    in.num_rows = in.num_rows.is_exact() ? Precision<size_t>::exact(*fetch_) : Precision<size_t>::inexact(*fetch_);
    // The size still describes the whole input, so after the cut it can no longer count as exact.
    in.total_byte_size = in.total_byte_size.to_inexact();
  }
  return in;
}

// The new node shares this one's input and replaces the fetch outright, even if the old one was
// smaller; passing nothing removes the limit.
std::optional<ExecutionPlanRef> SortPreservingMergeExec::with_fetch(std::optional<size_t> fetch) const {
  return ExecutionPlanRef(std::make_shared<const SortPreservingMergeExec>(expr_, input_, fetch));
}

}  // namespace pv::query
