/*
 * Builds the shared state cell and the service clients, and applies completed actions:
 * EffectContext::complete hands its state and pending list to dispatch_completion, which runs the
 * reducer inside a state write and queues the effects it returns.
 */
#include "bridge/global_state.h"

#include "bridge/effects.h"
#include "config/load.h"
#include "core/handlers.h"

namespace parlevox::bridge {

StateHandle::StateHandle(core::CoreState initial, boost::asio::any_io_executor ui_executor)
    : cell_(std::make_shared<Cell>()) {
  cell_->state = std::move(initial);
  cell_->executor = std::move(ui_executor);
}

const config::Config& StateHandle::config() const {
  // A configuration held by the cell wins over the global one.
  if (cell_->config) return *cell_->config;
  return config::CONFIG();
}

void EffectContext::complete(core::Action action) { effects::dispatch_completion(state_, std::move(action), pending_); }

namespace effects {

void dispatch_completion(StateHandle& state, core::Action action, core::EffectList& pending) {
  const config::Config& cfg = state.config();
  core::EffectList more =
      state.write([&](core::CoreState& s) { return core::handlers::handle_action(s, std::move(action), cfg); });
  // The executor pops from the back, so if the reducer returns X and Y, Y runs first.
  for (auto& e : more) pending.push_back(std::move(e));
}

}  // namespace effects

}  // namespace parlevox::bridge

namespace parlevox::bridge::global_state {

GlobalStateResult make_global_state(const config::Config& config) {
  auto llm = api::llm::new_llm_client(config.llm);
  if (!llm) return pv::Err(std::string(kLlmClientFailure) + ": " + llm.error());
  return GlobalState{api::transcription::new_transcription_client(config.speakes), std::move(llm).value()};
}

const GlobalStateResult& init_global_state() {
  // A failure is kept as well: later calls return the same error without another attempt.
  static const GlobalStateResult state = make_global_state(config::global_config());
  return state;
}

}  // namespace parlevox::bridge::global_state
