// Executors that queue what is spawned on them.
#pragma once

#include <utility>

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>

#include "pv/runtime/runtime.h"

namespace pv::runtime {

// `ex` made to queue the tasks spawned on it. A task spawned from a thread
// of its own pool would otherwise start on the spawning thread at once and
// run there until it first waits: work handed out to run side by side would
// run one piece after another on the thread that hands it out.
inline Executor queued(Executor ex) {
  return boost::asio::require(std::move(ex), boost::asio::execution::blocking.never);
}

}  // namespace pv::runtime
