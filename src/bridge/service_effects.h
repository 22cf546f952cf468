// The effects that talk to the language-model service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/global_state.h"
#include "core/effect.h"

namespace parlevox::bridge::effects {

boost::asio::awaitable<void> check_transcription_health(EffectContext& ctx);
boost::asio::awaitable<void> check_llm_health(EffectContext& ctx);
void list_llm_models(EffectContext& ctx);
boost::asio::awaitable<void> send_to_llm_effect(core::effect::RequestLlmCompletion request, EffectContext& ctx);
boost::asio::awaitable<void> compress_history(core::effect::CompressHistory request, EffectContext& ctx);
boost::asio::awaitable<void> search_etalab(core::effect::SearchEtalab request, EffectContext& ctx);
boost::asio::awaitable<void> transcribe_recording(core::PendingRecording recording, EffectContext& ctx);

// The prompt of a history compression.
std::string compression_prompt(uint32_t target_words, const std::string& history_text);
// The location items of a request, joined with ", " (empty when none is set).
std::string location_line(const core::CoreState& s);

}  // namespace parlevox::bridge::effects
