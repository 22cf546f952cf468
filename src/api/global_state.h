// The process-wide clients: the shared transcription HTTP client and the
// shared language-model client, built once on first use and never changed.
//
// When the language-model client cannot be built (its key is missing), the
// start-up fails as a whole with "Failed to initialize LLM client" and the
// client's own error: no client state exists, and every effect that needs
// the clients (transcription and both health checks) reports that error.
#pragma once

#include <string>
#include <string_view>

#include "api/llm.h"
#include "api/transcription.h"
#include "config/config.h"
#include "pv/base/result.h"
#include "pv/http/client.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::global_state {

struct GlobalState {
  // Time limit `[speakes]` `timeout_secs`.
  transcription::TranscriptionClient transcription;
  // Time limit `[llm]` `timeout_secs`; serves the language-model health check.
  pv::http::Client llm_http;
  // The shared language-model client.
  llm::LlmClient llm;
};

using GlobalStateResult = pv::Result<GlobalState, std::string>;

// The message that leads the error of a start-up without a language-model
// client.
inline constexpr std::string_view kLlmClientFailure = "Failed to initialize LLM client";

GlobalStateResult make_global_state(const config::Config& config);

// The state of this process, or why it could not be built, from the
// process-wide configuration on the first call (concurrent first callers
// wait; a failed start-up is not tried again).
const GlobalStateResult& init_global_state();

// GET of `[speakes]` `health_url` through the shared transcription client.
pv::runtime::Task<pv::Result<bool, std::string>> check_transcription_health(const GlobalState& state,
                                                                            std::string health_url);
// GET of the language-model health path derived from `api_url`, without key.
pv::runtime::Task<pv::Result<void, std::string>> check_llm_health(const GlobalState& state, std::string api_url);

// The same two checks on the process-wide state and configuration.
pv::runtime::Task<pv::Result<bool, std::string>> check_transcription_health();
pv::runtime::Task<pv::Result<void, std::string>> check_llm_health();

}  // namespace parlevox::api::global_state
