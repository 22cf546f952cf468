// Sending a request from a test: the coroutine runs on an io_context of the
// test thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pv/http/client.h"

namespace pv::http::testing_support {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

inline Result<Response, Error> send(const Client& client, Request req) { return run(client.send(std::move(req))); }

}  // namespace pv::http::testing_support
