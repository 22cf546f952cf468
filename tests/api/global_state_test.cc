/*
 * Checks how the shared API state is built from the configuration: it is refused without a
 * language-model key, and otherwise yields clients that work against a fake service and carry the
 * configured time limits.
 */
#include "api/global_state.h"

#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::global_state {
namespace {

// Without the language-model key no client state exists: the start-up
// fails with its own message and the client's error.
TEST(GlobalState, WithoutLlmKeyTheStartUpFails) {
  config::Config cfg;
  cfg.llm.api_key = "";
  cfg.llm.api_key_env = "ALBERT_API_KEY";
  // The transcription key is present, so the missing language-model key is the only possible cause
  // of the failure. The error names the variable taken from api_key_env.
  cfg.speakes.api_key = "k-tr";
  auto state = make_global_state(cfg);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "Failed to initialize LLM client: Variable d'environnement ALBERT_API_KEY absente");
}

// Uses the state as built, with both API addresses pointing at the fake, which is declared first
// and so outlives the clients.
TEST(GlobalState, WithBothKeysTheChecksAndTranscriptionWork) {
  pvtest::FakeService fake;
  config::Config cfg;
  cfg.llm.api_key = "k-llm";
  cfg.llm.api_url = fake.url("/v1/chat/completions");
  cfg.speakes.api_url = fake.url("/v1/audio/transcriptions");
  cfg.speakes.api_key = "k-tr";
  auto made = make_global_state(cfg);
  ASSERT_TRUE(made.has_value()) << made.error();
  const GlobalState& state = made.value();
  EXPECT_TRUE(pv::runtime::block_on(check_llm_health(state, cfg.llm.api_url)).has_value());
  EXPECT_EQ(pv::runtime::block_on(check_transcription_health(state, fake.url("/health"))).value(), true);
  auto text = pv::runtime::block_on(
      transcription::transcribe_audio(pv::Bytes::from_string("RIFF"), state.transcription, cfg.speakes));
  EXPECT_TRUE(text.has_value());
  // Health probes must not carry the API key.
  for (const auto& r : fake.requests_to("/health")) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST(GlobalState, TimeLimitsComeFromTheirSections) {
  config::Config cfg;
  cfg.llm.api_key = "k";
  // Two different limits, so that mixing up the sections would show. Seconds become milliseconds,
  // 11 to 11000, and both language-model HTTP clients share the llm value.
  cfg.llm.timeout_secs = 11;
  cfg.speakes.timeout_secs = 22;
  auto made = make_global_state(cfg);
  ASSERT_TRUE(made.has_value()) << made.error();
  const GlobalState& state = made.value();
  EXPECT_EQ(state.llm.http_client.options().timeout, std::chrono::milliseconds(11000));
  EXPECT_EQ(state.llm_http.options().timeout, std::chrono::milliseconds(11000));
  EXPECT_EQ(state.transcription.http_client.options().timeout, std::chrono::milliseconds(22000));
}

}  // namespace
}  // namespace parlevox::api::global_state
