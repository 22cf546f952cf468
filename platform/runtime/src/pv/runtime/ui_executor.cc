/*
 * Keeps a mutex-guarded queue of callables that threads post to and the driving thread empties. A
 * post appends an item, notifies a blocked run(), then calls the wakeup hook so that a main loop
 * can call run_pending(). UiExecutor forwards to a queue it shares with its executors, so the
 * queue can outlive it; the destructor closes the queue and later posts are discarded. Work and
 * the hook run with the mutex released, because they may post again.
 */
#include "pv/runtime/ui_executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "pv/runtime/runtime.h"

namespace pv::runtime {

namespace detail {

class UiQueue {
 public:
  void push(UniqueFunction<void()> fn) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;  // fn is destroyed on return, outside the lock
      items_.push_back(std::move(fn));
      // Copied under the lock, called after it: the mutex is not recursive, so a hook that calls
      // run_pending() directly would otherwise deadlock.
      wake = wake_;
    }
    cv_.notify_one();
    if (wake) wake();
  }

  void claim_thread() {
    std::lock_guard lock(mu_);
    // A default id means no thread has driven the queue yet; later callers leave the first owner
    // in place.
    if (owner_ == std::thread::id()) owner_ = std::this_thread::get_id();
  }

  std::size_t run_pending() {
    claim_thread();
    std::deque<UniqueFunction<void()>> batch;
    {
      std::lock_guard lock(mu_);
      // The swap fixes the batch. With two items queued, the first of which posts a third, this
      // call returns 2 and pending() is then 1.
      batch.swap(items_);
    }
    std::size_t n = 0;
    for (auto& fn : batch) {
      run_one(fn);
      ++n;
    }
    return n;
  }

  void run() {
    claim_thread();
    for (;;) {
      UniqueFunction<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !items_.empty() || closed_; });
        // Checked before the items, so stopping leaves queued work in place. Clearing stop_ lets
        // run() be called again, while closed_ stays set. A stop() made before run() ends that run
        // at once.
        if (stop_ || closed_) {
          stop_ = false;
          return;
        }
        fn = std::move(items_.front());
        items_.pop_front();
      }
      run_one(fn);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  void close() {
    std::deque<UniqueFunction<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      wake_ = nullptr;
    }
    cv_.notify_all();
    // `dropped` is destroyed here, outside the lock: destroying suspended
    // coroutines may post again.
  }

  void set_wakeup(std::function<void()> w) {
    std::lock_guard lock(mu_);
    wake_ = std::move(w);
  }

  bool on_owner() const {
    std::lock_guard lock(mu_);
    return owner_ == std::this_thread::get_id();
  }

  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static void run_one(UniqueFunction<void()>& fn) {
    try {
      fn();
    } catch (...) {
      // Reported here so that a throwing item does not end the loop or lose the rest of the batch.
      report_task_failure(describe_exception(std::current_exception()));
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> items_;
  std::function<void()> wake_;
  std::thread::id owner_;
  bool stop_ = false;
  bool closed_ = false;
};

void ui_queue_push(const std::shared_ptr<UiQueue>& q, UniqueFunction<void()> fn) { q->push(std::move(fn)); }

boost::asio::execution_context& ui_timer_context() {
  // Timers and sockets of UI tasks live on the I/O pool's reactor.
  return boost::asio::query(io_executor(), boost::asio::execution::context);
}

}  // namespace detail

UiExecutor::UiExecutor() : q_(std::make_shared<detail::UiQueue>()) {}
UiExecutor::~UiExecutor() { q_->close(); }

void UiExecutor::post(UniqueFunction<void()> fn) { q_->push(std::move(fn)); }
boost::asio::any_io_executor UiExecutor::executor() const { return boost::asio::any_io_executor(executor_type(q_)); }
std::size_t UiExecutor::run_pending() { return q_->run_pending(); }
void UiExecutor::run() { q_->run(); }
void UiExecutor::stop() { q_->stop(); }
void UiExecutor::set_wakeup(std::function<void()> wake) { q_->set_wakeup(std::move(wake)); }
bool UiExecutor::on_ui_thread() const { return q_->on_owner(); }
std::size_t UiExecutor::pending() const { return q_->pending(); }

}  // namespace pv::runtime
