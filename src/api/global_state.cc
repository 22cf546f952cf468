#include "api/global_state.h"

#include "config/load.h"

namespace parlevox::api::global_state {

GlobalStateResult make_global_state(const config::Config& config) {
  auto llm = llm::new_llm_client(config.llm);
  if (!llm) return pv::Err(std::string(kLlmClientFailure) + ": " + llm.error());
  auto llm_http = pv::http::Client::with_timeout(pv::http::timeout_of_seconds(config.llm.timeout_secs));
  return GlobalState{transcription::new_transcription_client(config.speakes),
                     llm_http ? std::move(llm_http).value() : pv::http::Client(), std::move(llm).value()};
}

const GlobalStateResult& init_global_state() {
  static const GlobalStateResult state = make_global_state(config::global_config());
  return state;
}

pv::runtime::Task<pv::Result<bool, std::string>> check_transcription_health(const GlobalState& state,
                                                                            std::string health_url) {
  co_return co_await transcription::health_check(state.transcription, std::move(health_url));
}

pv::runtime::Task<pv::Result<void, std::string>> check_llm_health(const GlobalState& state, std::string api_url) {
  // The check sends no key, so it needs only the HTTP client.
  llm::LlmClient keyless{std::string(), state.llm_http};
  co_return co_await llm::check_health(keyless, std::move(api_url));
}

pv::runtime::Task<pv::Result<bool, std::string>> check_transcription_health() {
  const GlobalStateResult& state = init_global_state();
  if (!state) co_return pv::Err(state.error());
  std::string url = config::global_config().speakes.health_url;
  co_return co_await check_transcription_health(state.value(), std::move(url));
}

pv::runtime::Task<pv::Result<void, std::string>> check_llm_health() {
  const GlobalStateResult& state = init_global_state();
  if (!state) co_return pv::Err(state.error());
  std::string url = config::global_config().llm.api_url;
  co_return co_await check_llm_health(state.value(), std::move(url));
}

}  // namespace parlevox::api::global_state
