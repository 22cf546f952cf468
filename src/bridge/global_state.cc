#include "bridge/global_state.h"

#include "config/load.h"
#include "core/handlers.h"

namespace parlevox::bridge {

StateHandle::StateHandle(core::CoreState initial, boost::asio::any_io_executor ui_executor)
    : cell_(std::make_shared<Cell>()) {
  cell_->state = std::move(initial);
  cell_->executor = std::move(ui_executor);
}

const config::Config& StateHandle::config() const {
  if (cell_->config) return *cell_->config;
  return config::CONFIG();
}

void EffectContext::complete(core::Action action) {
  const config::Config& cfg = state_.config();
  core::EffectList more =
      state_.write([&](core::CoreState& s) { return core::handlers::handle_action(s, std::move(action), cfg); });
  for (auto& e : more) pending_.push_back(std::move(e));
}

}  // namespace parlevox::bridge

namespace parlevox::bridge::global_state {

GlobalStateResult make_global_state(const config::Config& config) {
  auto llm = api::llm::new_llm_client(config.llm);
  if (!llm) return pv::Err(std::string(kLlmClientFailure) + ": " + llm.error());
  return GlobalState{api::transcription::new_transcription_client(config.speakes), std::move(llm).value()};
}

const GlobalStateResult& init_global_state() {
  static const GlobalStateResult state = make_global_state(config::global_config());
  return state;
}

}  // namespace parlevox::bridge::global_state
