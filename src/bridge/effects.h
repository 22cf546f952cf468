// The effect executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/global_state.h"
#include "core/effect.h"

namespace parlevox::bridge::effects {

// Runs the list to its end: always the LAST pending effect next; effects
// appended by a completion run before older pending ones. Failures are
// reported by the effects themselves; nothing escapes.
boost::asio::awaitable<void> execute_effect(core::EffectList effects, StateHandle state);

// The completion step of a running effect: reduces `action` on the state,
// then appends the effects the reducer returned to the end of `pending`, in
// their order (they run before the older pending effects).
void dispatch_completion(StateHandle& state, core::Action action, core::EffectList& pending);

}  // namespace parlevox::bridge::effects
