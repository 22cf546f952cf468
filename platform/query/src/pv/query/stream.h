// Record-batch streams: asynchronous sources of record batches of one
// schema, pulled one item at a time by a single consumer.
//
// An item is a batch or an error; an error item does not end a stream, the
// consumer may ask again. After the end a stream answers end again when
// asked (callers should not rely on more than that).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/error.h"
#include "pv/runtime/runtime.h"

namespace pv::query {

using columnar::RecordBatch;
using columnar::SchemaRef;

// Lower bound and optional upper bound of the items still to come.
using SizeHint = std::pair<size_t, std::optional<size_t>>;

// What a stream hands out without waiting: when `ready`, the next item or
// nothing at the end, just as `next()` would have given them; when not
// ready, nothing is handed out and the consumer asks `next()`.
template <class Item>
struct InHand {
  bool ready = false;
  std::optional<Item> item;

  static InHand later() { return InHand(); }
  static InHand of(std::optional<Item> item) { return InHand{true, std::move(item)}; }
};

// A stream of items of type T (a record batch, a chunk of batches, ...).
template <class T>
class ItemStream {
 public:
  using Item = QResult<T>;
  virtual ~ItemStream() = default;
  // The next item, or nothing at the end.
  virtual runtime::Task<std::optional<Item>> next() = 0;
  // The next item (or the end) when the stream has it in hand and nothing
  // is to be waited for: no task and no frame. Not ready when it would have
  // to wait; the same item then comes from `next()`. A stream may answer
  // not ready whenever it likes: that is the default, so a stream that
  // does not know better is always read through `next()`.
  virtual InHand<Item> next_in_hand() { return InHand<Item>::later(); }
  virtual SizeHint size_hint() const { return {0, std::nullopt}; }
};

class RecordBatchStream : public ItemStream<RecordBatch> {
 public:
  // Known before the first batch.
  virtual SchemaRef schema() const = 0;
};
using SendableRecordBatchStream = std::unique_ptr<RecordBatchStream>;

// Rows gathered from several batches: whole batches or slices of them, in
// stream order.
using Chunk = std::vector<RecordBatch>;
using ChunkStream = ItemStream<Chunk>;

// Batches held in memory, handed out in order.
SendableRecordBatchStream memory_stream(SchemaRef schema, std::vector<RecordBatch> batches);
// Items prepared in advance (batches and errors), handed out in order.
SendableRecordBatchStream items_stream(SchemaRef schema, std::vector<QResult<RecordBatch>> items);
// No batch at all.
SendableRecordBatchStream empty_stream(SchemaRef schema);

// Reads the whole stream; the first error ends the reading and is returned.
// Items in hand are taken as they are (`next_in_hand`), the others awaited.
runtime::Task<QResult<std::vector<RecordBatch>>> collect(SendableRecordBatchStream stream);

// Chunks of exactly `rows_per_chunk` rows (the last may hold fewer). No value
// is copied; batches that fit whole are passed unchanged. The input is asked
// only while fewer rows than a chunk are buffered. An input error is one item;
// buffered rows are kept. A target of 0 ends at once.
std::unique_ptr<ChunkStream> rechunk_batch_stream(SendableRecordBatchStream input, uint64_t rows_per_chunk);

// The same chunks, each concatenated into one batch under the input's schema.
SendableRecordBatchStream rechunk_and_concat_stream(SendableRecordBatchStream input, uint64_t rows_per_batch);

// Splits batches so that no output batch crosses a multiple of `max_rows` in
// the running row count. Never joins batches; empty batches give nothing.
// A maximum of 0 is refused with one error item, then the stream ends.
SendableRecordBatchStream split_batch_stream(SendableRecordBatchStream input, uint64_t max_rows);

// A synchronous reader as a stream: each `next` of the reader runs on the
// blocking pool, one call at a time, only when the consumer asks. Reader
// errors are items; after the reader is exhausted it is dropped and the
// stream keeps answering end.
SendableRecordBatchStream background_batch_stream(std::unique_ptr<columnar::RecordBatchReader> reader);

// `rest` with an item put back in front of it (handed out once, first).
SendableRecordBatchStream prepend_item(std::optional<QResult<RecordBatch>> first, SendableRecordBatchStream rest);

// Reads the stream's first item and returns it with the stream, so that a
// caller can look at the first batch before handing the stream on (see
// `prepend_item`).
runtime::Task<std::pair<std::optional<QResult<RecordBatch>>, SendableRecordBatchStream>> peek_first(
    SendableRecordBatchStream stream);

}  // namespace pv::query
