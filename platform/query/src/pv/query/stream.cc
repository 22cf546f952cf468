/*
 * Batches are pulled through small adapters, each owning the source it reads and keeping just
 * enough state between calls to resume. Demand runs from the consumer inwards: a call to `next` on
 * the outer stream asks the inner one only when nothing usable is held. Rechunking buffers whole
 * batches and cuts chunks from them, concatenation is layered on top of rechunking, and splitting
 * works through one batch at a time. Errors travel the same path as batches, as items, until
 * `collect` turns the first one into its result. The adapters stay hidden in unnamed namespaces,
 * so callers reach them through the factory functions.
 */
#include "pv/query/stream.h"

#include <numeric>

#include "pv/columnar/compute.h"
#include "pv/query/chunk_concat.h"

namespace pv::query {
namespace {

// Replays a prepared list. Both ways of reading go through `take`, which advances one shared
// position, so a consumer may mix them without losing or repeating an item.
class ItemsStream final : public RecordBatchStream {
 public:
  ItemsStream(SchemaRef schema, std::vector<QResult<RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  SchemaRef schema() const override { return schema_; }
  runtime::Task<std::optional<Item>> next() override { co_return take(); }
  InHand<Item> next_in_hand() override { return InHand<Item>::of(take()); }
  // Exact at every moment, counting error items too; once it reaches zero, `collect` can stop
  // without asking for the end.
  SizeHint size_hint() const override { return {items_.size() - pos_, items_.size() - pos_}; }

 private:
  std::optional<Item> take() {
    if (pos_ >= items_.size()) return std::nullopt;
    return std::optional<Item>(std::move(items_[pos_++]));
  }

  SchemaRef schema_;
  std::vector<QResult<RecordBatch>> items_;
  size_t pos_ = 0;
};

// Regroups rows by slicing. With a target of 4 and input batches of 3 and 6 rows, the first chunk
// is the 3-row batch plus row 0 of the second, leaving `offset_` at 1; the second chunk is rows 1
// to 4, cut without asking the input; the last is row 5 alone.
class RechunkStream final : public ChunkStream {
 public:
  RechunkStream(SendableRecordBatchStream input, uint64_t target) : input_(std::move(input)), target_(target) {}

  runtime::Task<std::optional<Item>> next() override {
    if (!input_) co_return std::nullopt;
    // Fill.
    while (available() < target_) {
      auto item = co_await input_->next();
      if (!item) break;
      // Leaving here touches neither `buffered_` nor `offset_`, so the next call resumes filling
      // from the rows already gathered.
      if (!item->has_value()) co_return std::optional<Item>(pv::Err(std::move(item->error())));
      buffered_.push_back(std::move(item->value()));
    }
    // Assemble.
    Chunk chunk;
    uint64_t collected = 0;
    while (collected < target_ && !buffered_.empty()) {
      RecordBatch batch = std::move(buffered_.front());
      buffered_.pop_front();
      const auto rows = uint64_t(batch.num_rows());
      // Dropping empty batches here keeps them out of chunks, so an empty `chunk` below really
      // means that no rows were left.
      if (rows == 0) continue;
      const uint64_t need = target_ - collected;
      const uint64_t left = rows - offset_;
      // Equality belongs to this branch: a batch used up exactly is dropped and `offset_` returns
      // to 0. The other branch therefore always leaves at least one unread row in the batch it
      // puts back.
      if (need >= left) {
        chunk.push_back(offset_ == 0 ? std::move(batch) : batch.slice(int64_t(offset_), int64_t(left)));
        offset_ = 0;
        collected += left;
      } else {
        chunk.push_back(batch.slice(int64_t(offset_), int64_t(need)));
        offset_ += need;
        buffered_.push_front(std::move(batch));
        collected += need;
      }
    }
    // Reached when the input has ended with nothing buffered, or at once for a target of 0, since
    // the fill loop then never runs. Releasing the input makes later calls end at the first check.
    if (chunk.empty()) {
      input_.reset();
      buffered_.clear();
      co_return std::nullopt;
    }
    co_return std::optional<Item>(std::move(chunk));
  }

 private:
  // Unread rows in the buffer. `offset_` counts rows already handed out from the front batch only
  // and stays below that batch's size, so the subtraction cannot wrap.
  uint64_t available() const {
    uint64_t sum = 0;
    for (const auto& b : buffered_) sum += uint64_t(b.num_rows());
    return sum - offset_;
  }

  SendableRecordBatchStream input_;
  std::deque<RecordBatch> buffered_;
  uint64_t target_;
  uint64_t offset_ = 0;
};

}  // namespace

columnar::Result<RecordBatch> concat_chunk(const SchemaRef& schema, const Chunk& chunk) {
  // With no columns there is no array to take a length from, so the summed row count is passed
  // explicitly; batches of 2 and 3 rows give a column-less batch of 5.
  if (schema->fields().empty()) {
    int64_t rows = 0;
    for (const auto& b : chunk) rows += b.num_rows();
    columnar::RecordBatchOptions options;
    options.row_count = rows;
    return RecordBatch::try_new(schema, {}, options);
  }
  return columnar::concat_batches(schema, chunk);
}

namespace {

class ConcatStream final : public RecordBatchStream {
 public:
  ConcatStream(SendableRecordBatchStream input, uint64_t rows)
      : schema_(input->schema()), chunks_(rechunk_batch_stream(std::move(input), rows)) {}
  SchemaRef schema() const override { return schema_; }
  SizeHint size_hint() const override {
    auto h = chunks_->size_hint();
    return {h.first, h.second ? std::optional<size_t>(*h.second) : std::nullopt};
  }
  runtime::Task<std::optional<Item>> next() override {
    auto chunk = co_await chunks_->next();
    if (!chunk) co_return std::nullopt;
    if (!chunk->has_value()) co_return std::optional<Item>(pv::Err(std::move(chunk->error())));
    co_return std::optional<Item>(concat(chunk->value()));
  }

 private:
  Item concat(const Chunk& chunk) const {
    auto out = concat_chunk(schema_, chunk);
    if (!out.has_value()) return pv::Err(QueryError::arrow(out.error()));
    return std::move(out.value());
  }

  SchemaRef schema_;
  std::unique_ptr<ChunkStream> chunks_;
};

// Cuts at multiples of `max_` in the running row count, not at each batch's start. With a maximum
// of 4, batches of 3 and 6 rows come out as 3, 1, 4 and 1: the second batch first fills the one
// place left in the open window.
class SplitStream final : public RecordBatchStream {
 public:
  SplitStream(SendableRecordBatchStream input, uint64_t max)
      : schema_(input->schema()), input_(std::move(input)), max_(max) {}
  SchemaRef schema() const override { return schema_; }

  runtime::Task<std::optional<Item>> next() override {
    // Besides reporting the bad argument, this keeps zero away from the remainder operations
    // below.
    if (max_ == 0) {
      if (refused_) co_return std::nullopt;
      refused_ = true;
      co_return std::optional<Item>(pv::Err(QueryError::execution("the maximum rows per split must be at least 1")));
    }
    for (;;) {
      if (rest_) {
        if (auto out = step()) co_return std::optional<Item>(std::move(*out));
        // `step` gives nothing only for a batch that arrived empty, as a finished batch clears
        // `rest_` itself; the loop then goes on to the input.
        rest_.reset();
      }
      auto item = co_await input_->next();
      if (!item) co_return std::nullopt;
      if (!item->has_value()) co_return std::move(item);
      const auto rows = uint64_t(item->value().num_rows());
      rest_ = std::move(item->value());
      seen_ = carried_;
      remaining_ = rows;
      // Position in the window after this whole batch, worked out up front for the next one: 3
      // carried rows plus 6 new ones, modulo 4, gives 1.
      carried_ = (rows + carried_) % max_;
    }
  }

 private:
  std::optional<RecordBatch> step() {
    if (remaining_ == 0) return std::nullopt;
    // The remainder fits in the open window and leaves unsliced. Filling the window exactly wraps
    // `seen_` to 0, which keeps it below `max_` and makes `emit` at least 1.
    if (seen_ + remaining_ <= max_) {
      seen_ = (seen_ + remaining_) % max_;
      remaining_ = 0;
      RecordBatch out = std::move(*rest_);
      rest_.reset();
      return out;
    }
    const uint64_t emit = max_ - seen_;
    RecordBatch out = rest_->slice(0, int64_t(emit));
    rest_ = rest_->slice(int64_t(emit), rest_->num_rows() - int64_t(emit));
    seen_ = 0;
    remaining_ -= emit;
    return out;
  }

  SchemaRef schema_;
  SendableRecordBatchStream input_;
  uint64_t max_;
  uint64_t carried_ = 0;
  std::optional<RecordBatch> rest_;
  uint64_t seen_ = 0;
  uint64_t remaining_ = 0;
  bool refused_ = false;
};

// Moves a blocking reader's calls off the awaiting task. One `next` must finish before another is
// started, because nothing here serialises access to the reader.
class BackgroundStream final : public RecordBatchStream {
 public:
  explicit BackgroundStream(std::unique_ptr<columnar::RecordBatchReader> reader)
      : schema_(reader->schema()), reader_(std::move(reader)) {}
  SchemaRef schema() const override { return schema_; }
  SizeHint size_hint() const override {
    if (ended_) return {0, 0};
    return {0, std::nullopt};
  }

  runtime::Task<std::optional<Item>> next() override {
    if (ended_) co_return std::nullopt;
    // The reader lives in a shared box held by the blocking call too, so a
    // call still in flight when the stream is dropped finishes on its own.
    std::shared_ptr<columnar::RecordBatchReader> reader = reader_;
    auto job = [reader]() { return reader->next(); };
    auto done = co_await runtime::spawn_blocking(std::move(job));
    // This is a failure of the blocking call itself, whereas the check after it handles an error
    // the reader returned. Neither sets `ended_`, so a later call asks the reader again.
    if (!done.has_value()) {
      co_return std::optional<Item>(pv::Err(QueryError::execution("reading a batch failed: " + done.error().message)));
    }
    auto& read = done.value();
    if (!read.has_value()) co_return std::optional<Item>(pv::Err(QueryError::arrow(read.error())));
    if (!read.value()) {
      ended_ = true;
      reader_.reset();
      co_return std::nullopt;
    }
    co_return std::optional<Item>(std::move(*read.value()));
  }

 private:
  SchemaRef schema_;
  std::shared_ptr<columnar::RecordBatchReader> reader_;
  bool ended_ = false;
};

class PrependStream final : public RecordBatchStream {
 public:
  PrependStream(std::optional<QResult<RecordBatch>> first, SendableRecordBatchStream rest)
      : schema_(rest->schema()), first_(std::move(first)), rest_(std::move(rest)) {}
  SchemaRef schema() const override { return schema_; }
  SizeHint size_hint() const override {
    auto h = rest_->size_hint();
    // The held item must be counted: if `rest_` reports an upper bound of 0, the sum is still 1
    // until that item has been taken.
    const size_t extra = first_ ? 1 : 0;
    return {h.first + extra, h.second ? std::optional<size_t>(*h.second + extra) : std::nullopt};
  }
  runtime::Task<std::optional<Item>> next() override {
    if (first_) co_return take_first();
    co_return co_await rest_->next();
  }
  InHand<Item> next_in_hand() override {
    if (first_) return InHand<Item>::of(take_first());
    return rest_->next_in_hand();
  }

 private:
  std::optional<Item> take_first() {
    auto out = std::move(first_);
    // A moved-from optional still holds a value, so without the reset the item would be handed out
    // again, emptied.
    first_.reset();
    return out;
  }

  SchemaRef schema_;
  std::optional<QResult<RecordBatch>> first_;
  SendableRecordBatchStream rest_;
};

}  // namespace

SendableRecordBatchStream memory_stream(SchemaRef schema, std::vector<RecordBatch> batches) {
  std::vector<QResult<RecordBatch>> items;
  items.reserve(batches.size());
  for (auto& b : batches) items.emplace_back(std::move(b));
  return std::make_unique<ItemsStream>(std::move(schema), std::move(items));
}

SendableRecordBatchStream items_stream(SchemaRef schema, std::vector<QResult<RecordBatch>> items) {
  return std::make_unique<ItemsStream>(std::move(schema), std::move(items));
}

SendableRecordBatchStream empty_stream(SchemaRef schema) { return memory_stream(std::move(schema), {}); }

runtime::Task<QResult<std::vector<RecordBatch>>> collect(SendableRecordBatchStream stream) {
  std::vector<RecordBatch> out;
  for (;;) {
    // An item in hand is read where it lies; only one that must be waited
    // for is put in its place.
    auto now = stream->next_in_hand();
    // Not ready means undecided, not ended; only a ready answer without an item, or an empty
    // result from `next`, ends the loop.
    if (!now.ready) now.item = co_await stream->next();
    auto& item = now.item;
    if (!item) break;
    // Batches read before the error are discarded with `out`, and the stream is destroyed with
    // this coroutine.
    if (!item->has_value()) co_return pv::Err(std::move(item->error()));
    out.push_back(std::move(item->value()));
    // A stream that says nothing follows is not asked for its end.
    if (stream->size_hint().second == size_t(0)) break;
  }
  co_return out;
}

std::unique_ptr<ChunkStream> rechunk_batch_stream(SendableRecordBatchStream input, uint64_t rows_per_chunk) {
  return std::make_unique<RechunkStream>(std::move(input), rows_per_chunk);
}

SendableRecordBatchStream rechunk_and_concat_stream(SendableRecordBatchStream input, uint64_t rows_per_batch) {
  return std::make_unique<ConcatStream>(std::move(input), rows_per_batch);
}

SendableRecordBatchStream split_batch_stream(SendableRecordBatchStream input, uint64_t max_rows) {
  return std::make_unique<SplitStream>(std::move(input), max_rows);
}

SendableRecordBatchStream background_batch_stream(std::unique_ptr<columnar::RecordBatchReader> reader) {
  return std::make_unique<BackgroundStream>(std::move(reader));
}

SendableRecordBatchStream prepend_item(std::optional<QResult<RecordBatch>> first, SendableRecordBatchStream rest) {
  return std::make_unique<PrependStream>(std::move(first), std::move(rest));
}

// At the end of the stream the first part is empty, which `prepend_item` accepts, so both parts
// can be passed on without a special case. An error item is returned in the same place as a batch.
runtime::Task<std::pair<std::optional<QResult<RecordBatch>>, SendableRecordBatchStream>> peek_first(
    SendableRecordBatchStream stream) {
  auto first = co_await stream->next();
  co_return std::make_pair(std::move(first), std::move(stream));
}

}  // namespace pv::query
