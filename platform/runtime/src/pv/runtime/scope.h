// Scoped work: a task whose start and every resumption run inside a scope
// of the caller's (a trace span made current around each, say), whatever
// thread runs them.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/runtime.h"

namespace pv::runtime {

namespace detail {
// How many pieces of scoped work this thread is running, one inside another.
inline thread_local int scoped_work_depth = 0;
}  // namespace detail

// What each piece of a task's work runs inside (a trace span made current
// around it, say): `run` calls `work(context)` once, inside the scope.
class WorkScope {
 public:
  virtual ~WorkScope() = default;
  virtual void run(void (*work)(void*), void* context) const = 0;
};

// The executor `inner` with each piece of work it is given (a task's start
// and each of its resumptions) run inside `scope`. A task spawned from that
// work runs on `inner`'s rules, outside the scope.
class ScopedExecutor {
 public:
  ScopedExecutor(Executor inner, std::shared_ptr<const WorkScope> scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  const Executor& inner() const noexcept { return inner_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([scope = scope_, f = std::forward<F>(f)]() mutable {
      ++detail::scoped_work_depth;
      scope->run([](void* work) { (*static_cast<std::decay_t<F>*>(work))(); }, &f);
      --detail::scoped_work_depth;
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
  ScopedExecutor prefer(P p) const {
    return {boost::asio::prefer(inner_, p), scope_};
  }
  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.scope_ == b.scope_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  std::shared_ptr<const WorkScope> scope_;
};

// Awaits `task` with its start and each of its resumptions run inside
// `scope`, on the awaiting task's executor. The task runs as a task of its
// own, started at once when the executor allows it; the awaiting task goes
// on outside the scope (its resumption is queued once more when it came
// from inside the task's last step).
template <class T>
Task<T> in_scope(std::shared_ptr<const WorkScope> scope, Task<T> task) {
  auto here = co_await boost::asio::this_coro::executor;
  ScopedExecutor ex(here, std::move(scope));
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::use_awaitable);
    if (detail::scoped_work_depth > 0) co_await boost::asio::post(here, boost::asio::use_awaitable);
  } else {
    T out = co_await boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::use_awaitable);
    if (detail::scoped_work_depth > 0) co_await boost::asio::post(here, boost::asio::use_awaitable);
    co_return out;
  }
}

}  // namespace pv::runtime
