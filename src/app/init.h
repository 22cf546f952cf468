// The start-up task: raises the first actions of the program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/global_state.h"

namespace parlevox::app {

// Prints one line before each of the five start-up actions and dispatches it,
// then "✅ Initialisation terminée". Runs to its end without suspending.
boost::asio::awaitable<void> init_task(bridge::StateHandle state);

}  // namespace parlevox::app
