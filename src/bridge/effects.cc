/*
 * Drains a list of effects from its back, handing each to the state's procedure with a context
 * through which a completion can add follow-up effects to the same list.
 */
#include "bridge/effects.h"

#include <exception>

#include "core/console.h"

namespace parlevox::bridge::effects {

boost::asio::awaitable<void> execute_effect(core::EffectList effects, StateHandle state) {
  core::EffectList pending = std::move(effects);
  EffectContext ctx(state, pending);
  while (!pending.empty()) {
    // With A and B pending, B runs first; if completing B appends C, the order becomes B, C, A.
    core::Effect next = std::move(pending.back());
    pending.pop_back();
    if (std::holds_alternative<core::effect::Noop>(next) ||
        std::holds_alternative<core::effect::NoopAfterEntryUpdate>(next))
      continue;
    if (std::holds_alternative<core::effect::NotifyEffectsIdle>(next)) {
      ctx.complete(core::action::EffectsIdle{});
      continue;
    }
    const EffectProcedure& run = state.procedure();
    if (!run) {
      core::console::err(std::string("⚠️ Effet sans procédure : ") + core::effect_name(next));
      continue;
    }
    // An effect never stops the executor.
    try {
      co_await run(std::move(next), ctx);
    } catch (const std::exception& e) {
      core::console::err(std::string("❌ Erreur inattendue dans un effet : ") + e.what());
    }
  }
}

}  // namespace parlevox::bridge::effects
