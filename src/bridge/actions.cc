#include "bridge/actions.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "bridge/effects.h"
#include "core/console.h"
#include "core/handlers.h"

namespace parlevox::bridge::actions {

void dispatch_action(StateHandle state, core::Action action) {
  const config::Config& cfg = state.config();
  core::EffectList effects =
      state.write([&](core::CoreState& s) { return core::handlers::handle_action(s, std::move(action), cfg); });
  if (effects.empty()) return;
  // The runner starts on a later turn of the UI executor, never inside the
  // dispatch itself: the dispatcher returns before any effect has run.
  auto ex = state.executor();
  boost::asio::post(ex, [ex, effects = std::move(effects), state]() mutable {
    boost::asio::co_spawn(ex, run_effects_task(std::move(effects), std::move(state)), boost::asio::detached);
  });
}

boost::asio::awaitable<void> run_effects_task(core::EffectList effects, StateHandle state) {
  co_await effects::execute_effect(std::move(effects), std::move(state));
}

}  // namespace parlevox::bridge::actions
