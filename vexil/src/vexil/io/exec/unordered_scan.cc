/*
 * Reads several fragments at once through a fixed group of coroutines and hands their batches to
 * one consumer in arrival order. Workers and stream share one State: a locked queue, a cursor over
 * unclaimed fragments, a count of live workers and a semaphore that bounds read-ahead. The first
 * pull starts the workers; each claims a fragment, takes a permit, reads a batch and queues it,
 * and the consumer returns the permit when it pops that batch. The stream ends once the queue is
 * empty and no worker runs.
 */
#include "vexil/io/exec/unordered_scan.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "pv/runtime/sync.h"

namespace vexil::io::exec::scan {

namespace q = pv::query;

namespace {

using Item = q::RecordBatchStream::Item;

struct Ready {
  Item item;
  // A batch holds one read-ahead permit until the consumer takes it.
  bool holds_permit = false;
};

// `mu` guards `ready`, `next_fragment`, `running` and `closed`. The state is held by shared_ptr
// because a worker can outlive the stream that spawned it.
struct State {
  explicit State(size_t permits) : permits(permits) {}
  std::mutex mu;
  pv::runtime::Notify changed;
  std::deque<Ready> ready;
  size_t next_fragment = 0;
  size_t running = 0;
  bool closed = false;
  pv::runtime::Semaphore permits;
};

void deliver(const std::shared_ptr<State>& st, Item item, bool holds_permit) {
  {
    std::lock_guard lock(st->mu);
    st->ready.push_back(Ready{std::move(item), holds_permit});
  }
  st->changed.notify_one();
}

// Takes fragments one after the other until none is left, pushing each
// batch as it comes.
pv::runtime::Task<void> drain_fragments(std::shared_ptr<State> st, DatasetSourceRef dataset, FragmentList fragments,
                                        SchemaPtr projection, FragmentReadOptions options) {
  bool stop = false;
  while (!stop) {
    size_t i = 0;
    {
      std::lock_guard lock(st->mu);
      // The closed check and the claim share one lock, so no two workers take the same fragment
      // and none claims another once the stream is gone.
      if (st->closed || st->next_fragment >= fragments->size()) break;
      i = st->next_fragment++;
    }
    FragmentReadOptions o = options;
    o.priority = uint32_t(i);
    auto opened = co_await dataset->read_fragment((*fragments)[i], projection, o);
    if (!opened.has_value()) {
      deliver(st, pv::Err(to_query_error(std::move(opened).error())), false);
      continue;
    }
    auto stream = std::move(opened).value();
    for (;;) {
      // The permit comes before the read, so batches still being read count too: with 2 permits
      // and 4 workers, at most 2 batches are being read or queued while the other workers wait
      // here.
      auto permit = co_await st->permits.acquire();
      if (!permit.has_value()) {
        stop = true;  // the consumer is gone
        break;
      }
      auto item = co_await stream->next();
      if (!item) break;
      if (!item->has_value()) {
        deliver(st, pv::Err(q::QueryError::execution(item->error().message())), false);
        continue;
      }
      // Keeps the permit from returning at scope end, because next() gives it back with
      // add_permits. Otherwise it would be returned twice and the bound would grow.
      permit.value().forget();
      deliver(st, std::move(*item), true);
    }
  }
  {
    std::lock_guard lock(st->mu);
    // This worker's items are all queued by now, so zero running with an empty queue means the
    // end. The notify below lets a consumer waiting on an empty queue see that.
    --st->running;
  }
  st->changed.notify_one();
}

class UnorderedScanStream final : public q::RecordBatchStream {
 public:
  UnorderedScanStream(DatasetSourceRef dataset, FragmentList fragments, SchemaPtr projection,
                      FragmentReadOptions options, col::SchemaRef schema, size_t fragments_at_once,
                      size_t batches_in_flight)
      : dataset_(std::move(dataset)),
        fragments_(std::move(fragments)),
        projection_(std::move(projection)),
        options_(options),
        schema_(std::move(schema)),
        workers_(std::max<size_t>(fragments_at_once, 1)),
        st_(std::make_shared<State>(std::max<size_t>(batches_in_flight, 1))) {}

  ~UnorderedScanStream() override {
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
    }
    // Fails pending acquires, so workers waiting for a permit exit too.
    st_->permits.close();
  }

  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (!started_) {
      started_ = true;
      auto ex = co_await boost::asio::this_coro::executor;
      const size_t n = std::min(workers_, fragments_->size());
      {
        std::lock_guard lock(st_->mu);
        // Set before any spawn, since each worker decrements it on exit. With 3 fragments and 8
        // workers allowed, 3 start; with no fragments it stays 0 and the first pull returns the
        // end.
        st_->running = n;
      }
      for (size_t k = 0; k < n; ++k)
        pv::runtime::spawn(ex, drain_fragments(st_, dataset_, fragments_, projection_, options_));
    }
    for (;;) {
      std::optional<Ready> r;
      {
        std::lock_guard lock(st_->mu);
        if (!st_->ready.empty()) {
          r.emplace(std::move(st_->ready.front()));
          st_->ready.pop_front();
        } else if (st_->running == 0) {
          co_return std::nullopt;
        }
      }
      if (r) {
        // The permit goes back outside the lock: it may wake a reader.
        if (r->holds_permit) st_->permits.add_permits(1);
        co_return std::optional<Item>(std::move(r->item));
      }
      co_await st_->changed.notified();
    }
  }

 private:
  DatasetSourceRef dataset_;
  FragmentList fragments_;
  SchemaPtr projection_;
  FragmentReadOptions options_;
  col::SchemaRef schema_;
  size_t workers_;
  std::shared_ptr<State> st_;
  bool started_ = false;
};

}  // namespace

q::SendableRecordBatchStream unordered_scan_stream(DatasetSourceRef dataset, FragmentList fragments,
                                                   SchemaPtr projection, const VexilScanConfig& config,
                                                   col::SchemaRef schema, size_t fragments_at_once,
                                                   size_t batches_in_flight) {
  FragmentReadOptions options;
  options.with_row_id = config.with_row_id;
  options.with_row_address = config.with_row_address;
  options.make_deletions_null = config.with_make_deletions_null;
  options.batch_size = uint32_t(std::min<size_t>(config.rows_per_batch(), UINT32_MAX));
  options.ordered = false;
  options.columns = schema;
  return q::SendableRecordBatchStream(
      std::make_unique<UnorderedScanStream>(std::move(dataset), std::move(fragments), std::move(projection), options,
                                            std::move(schema), fragments_at_once, batches_in_flight));
}

}  // namespace vexil::io::exec::scan
