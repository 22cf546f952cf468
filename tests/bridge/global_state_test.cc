/*
 * Checks that building the global state fails with a readable message when the language-model key
 * is missing, and that the clients it builds reach their services and carry their own time limits.
 */
#include "bridge/global_state.h"

#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::bridge::global_state {
namespace {

// Without the language-model key no client state exists: the start-up
// fails with its own message and the client's error.
TEST(GlobalState, WithoutLlmKeyTheStartUpFails) {
  config::Config cfg;
  cfg.llm.api_key = "";
  cfg.llm.api_key_env = "ALBERT_API_KEY";
  // The transcription key is set, so the failure has to come from the language-model side.
  cfg.speakes.api_key = "k-tr";
  auto state = make_global_state(cfg);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), "Failed to initialize LLM client: Variable d'environnement ALBERT_API_KEY absente");
}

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
  // check_health receives the chat address and yet calls /health, as the count of 2 below shows:
  // one request from here and one from health_check.
  EXPECT_TRUE(pv::runtime::block_on(api::llm::check_health(state.llm_client, cfg.llm.api_url)).has_value());
  EXPECT_EQ(pv::runtime::block_on(api::transcription::health_check(state.http_client, fake.url("/health"))).value(),
            true);
  auto text = pv::runtime::block_on(
      api::transcription::transcribe_audio(pv::Bytes::from_string("RIFF"), state.http_client, cfg.speakes));
  EXPECT_TRUE(text.has_value());
  ASSERT_EQ(fake.requests_to("/health").size(), 2u);
  for (const auto& r : fake.requests_to("/health")) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST(GlobalState, TimeLimitsComeFromTheirSections) {
  config::Config cfg;
  cfg.llm.api_key = "k";
  // Two different values make swapped sections visible: 11 seconds become 11000 ms on the
  // language-model client, 22 become 22000 ms on the other.
  cfg.llm.timeout_secs = 11;
  cfg.speakes.timeout_secs = 22;
  auto made = make_global_state(cfg);
  ASSERT_TRUE(made.has_value()) << made.error();
  const GlobalState& state = made.value();
  EXPECT_EQ(state.llm_client.http_client.options().timeout, std::chrono::milliseconds(11000));
  EXPECT_EQ(state.http_client.http_client.options().timeout, std::chrono::milliseconds(22000));
}

}  // namespace
}  // namespace parlevox::bridge::global_state
