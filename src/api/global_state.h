// The process-wide clients: the shared transcription HTTP client and the
// shared language-model client, built once on first use and never changed.
//
// The transcription client and the health checks do not need the `[llm]`
// key: the state is always built, and only its language-model client is
// missing (with the "Variable d'environnement … absente" text) when the key
// is empty, so that chats report that error while transcriptions and both
// health checks keep working.
#pragma once

#include <string>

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
  // The shared language-model client, or why it could not be built.
  pv::Result<llm::LlmClient, std::string> llm;
};

GlobalState make_global_state(const config::Config& config);

// The state of this process, built from the process-wide configuration on
// the first call (concurrent first callers wait).
const GlobalState& init_global_state();

// GET of `[speakes]` `health_url` through the shared transcription client.
pv::runtime::Task<pv::Result<bool, std::string>> check_transcription_health(const GlobalState& state,
                                                                            std::string health_url);
// GET of the language-model health path derived from `api_url`, without key.
pv::runtime::Task<pv::Result<void, std::string>> check_llm_health(const GlobalState& state, std::string api_url);

// The same two checks on the process-wide state and configuration.
pv::runtime::Task<pv::Result<bool, std::string>> check_transcription_health();
pv::runtime::Task<pv::Result<void, std::string>> check_llm_health();

}  // namespace parlevox::api::global_state
