// Dispatching actions: the reducer runs at once, its effects in a new task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/global_state.h"
#include "core/action.h"
#include "core/effect.h"

namespace parlevox::bridge::actions {

// Runs the reducer on the state with `action` and, when it returned effects,
// spawns one effect runner on the handle's executor. Returns before any
// effect has run.
void dispatch_action(StateHandle state, core::Action action);

// The effect runner: drives the executor over one list until it is empty.
boost::asio::awaitable<void> run_effects_task(core::EffectList effects, StateHandle state);

}  // namespace parlevox::bridge::actions
