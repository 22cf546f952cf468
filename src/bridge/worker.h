// Blocking work (files, the configuration) run from an effect without
// holding the UI thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "pv/runtime/runtime.h"

namespace parlevox::bridge::effects {

// Runs `f` on the blocking pool and resumes the effect with its value; a job
// that threw is rethrown here (the executor reports it and goes on).
template <class F>
auto on_worker(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto r = co_await pv::runtime::spawn_blocking(std::move(f));
  if (!r.has_value()) throw std::runtime_error(r.error().message);
  co_return std::move(r).value();
}

// Runs `task` on the I/O pool (the database engine's work) and resumes the
// effect on its own executor with the task's value.
template <class T>
boost::asio::awaitable<T> on_io(boost::asio::awaitable<T> task) {
  co_return co_await boost::asio::co_spawn(pv::runtime::io_executor(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace parlevox::bridge::effects
