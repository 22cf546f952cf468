// Scoped work: a task whose start and every resumption run inside a scope
// of the caller's (a trace span made current around each, say), whatever
// thread runs them.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

#include "pv/runtime/runtime.h"

namespace pv::runtime {

// What each piece of a task's work runs inside (a trace span made current
// around it, say): `run` calls `work(context)` once, inside the scope.
class WorkScope {
 public:
  virtual ~WorkScope() = default;
  virtual void run(void (*work)(void*), void* context) const = 0;
};

namespace detail {

// One piece of scoped work running on this thread, and what it leaves to
// be done once it is outside its scope (the resumption of a task that
// waited for the scoped task it ended).
struct ScopedStep {
  ScopedStep* outer = nullptr;
  const WorkScope* scope = nullptr;
  void (*after)(void*) = nullptr;
  void* arg = nullptr;
};
inline thread_local ScopedStep* current_scoped_step = nullptr;

// Runs `work(context)` inside `scope`, then what it left to be done.
inline void run_scoped_step(const WorkScope& scope, void (*work)(void*), void* context) {
  ScopedStep step{current_scoped_step, &scope};
  current_scoped_step = &step;
  try {
    scope.run(work, context);
  } catch (...) {
    current_scoped_step = step.outer;
    if (step.after) step.after(step.arg);
    throw;
  }
  current_scoped_step = step.outer;
  if (step.after) step.after(step.arg);
}

}  // namespace detail

// The executor `inner` with each piece of work it is given (a task's start
// and each of its resumptions) run inside `scope`. A task spawned from that
// work runs on `inner`'s rules, outside the scope.
class ScopedExecutor {
 public:
  ScopedExecutor(Executor inner, std::shared_ptr<const WorkScope> scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  const Executor& inner() const noexcept { return inner_; }

  // Work that the inner executor runs at once from inside a step of the
  // same scope (a dispatch from that step) is part of that step.
  template <class F>
  void execute(F&& f) const {
    inner_.execute([scope = scope_, f = std::forward<F>(f)]() mutable {
      if (detail::current_scoped_step && detail::current_scoped_step->scope == scope.get()) {
        f();
        return;
      }
      detail::run_scoped_step(
          *scope, [](void* work) { (*static_cast<std::decay_t<F>*>(work))(); }, &f);
    });
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  ScopedExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), scope_};
  }
  template <class P>
  requires std::is_same_v<P, boost::asio::execution::blocking_t::possibly_t> ||
      std::is_same_v<P, boost::asio::execution::outstanding_work_t::tracked_t> ||
      std::is_same_v<P, boost::asio::execution::outstanding_work_t::untracked_t> ||
      std::is_same_v<P, boost::asio::execution::relationship_t::fork_t> ||
      std::is_same_v<P, boost::asio::execution::relationship_t::continuation_t>
          ScopedExecutor prefer(P p)
  const { return {boost::asio::prefer(inner_, p), scope_}; }
  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.scope_ == b.scope_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  std::shared_ptr<const WorkScope> scope_;
};

namespace detail {

// A scoped task's outcome, kept in the frame of the task awaiting it, and
// the meeting of the two: the scoped task may end before the awaiting one
// waits (at once, or on another thread), or after.
template <class T>
struct ScopedOutcome {
  using Resume = typename boost::asio::async_result<boost::asio::use_awaitable_t<Executor>, void()>::handler_type;
  enum : int { running, waiting, ended };

  explicit ScopedOutcome(Executor ex) : here(std::move(ex)) {}

  // From inside the scoped task's last step. The awaiting task, when it
  // waits, goes on on this thread once the step has left its scope, when
  // that step is the thread's outermost scoped work; else (inside another
  // scope's step) through its own executor.
  void end() {
    if (phase.exchange(ended, std::memory_order_acq_rel) != waiting) return;
    if (ScopedStep* step = current_scoped_step; step && !step->outer && !step->after) {
      step->after = [](void* self) { static_cast<ScopedOutcome*>(self)->wake(); };
      step->arg = this;
    } else {
      wake_later();
    }
  }
  // From the awaiting task, once suspended. When the scoped task has ended
  // meanwhile (on another thread), the awaiting one is resumed through its
  // executor.
  void wait(Resume r) {
    resume.emplace(std::move(r));
    if (phase.exchange(waiting, std::memory_order_acq_rel) == ended) wake_later();
  }
  bool has_ended() const { return phase.load(std::memory_order_acquire) == ended; }

  void wake() {
    Resume r = std::move(*resume);
    resume.reset();
    std::move(r)();
  }
  void wake_later() {
    Resume r = std::move(*resume);
    resume.reset();
    boost::asio::post(here, std::move(r));
  }

  Executor here;
  std::atomic<int> phase{running};
  std::optional<Resume> resume;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <class T>
boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, Executor> scoped_entry(
    Task<T> task, ScopedOutcome<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->end();
}

}  // namespace detail

// Awaits `task` with its start and each of its resumptions run inside
// `scope`, on the awaiting task's executor; the awaiting task goes on
// outside the scope. The task runs as a task of its own, its first step at
// once: when that step ends it, nothing waits or is queued; else its last
// step resumes the awaiting task on its thread, once outside the scope (or
// queues it on its executor, when that step ran inside another scope's
// work). Each step costs the scope's `run` and the executor's queueing of
// the step: no scope, span or task is made for it.
template <class T>
Task<T> in_scope(std::shared_ptr<const WorkScope> scope, Task<T> task) {
  // The task is started as a thread of work of its own on the scoped
  // executor, as spawning does, without spawning's hand-offs to the
  // executor before its first step and after its last.
  static_assert(BOOST_VERSION >= 108100 && BOOST_VERSION < 108200, "scoped tasks are started as this asio starts them");
  using Thread = boost::asio::detail::awaitable_thread<Executor>;
  auto here = co_await boost::asio::this_coro::executor;
  detail::ScopedOutcome<T> out(here);
  {
    Thread thread(detail::scoped_entry(std::move(task), &out), Executor(ScopedExecutor(here, scope)),
                  boost::asio::cancellation_slot(), boost::asio::cancellation_state());
    detail::run_scoped_step(
        *scope, [](void* t) { static_cast<Thread*>(t)->launch(); }, &thread);
  }
  if (!out.has_ended()) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&, void()>(
        [&out](auto resume) { out.wait(std::move(resume)); }, boost::asio::use_awaitable);
  }
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out.value);
}

}  // namespace pv::runtime
