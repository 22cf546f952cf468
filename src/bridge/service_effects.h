// The effects that talk to the language-model service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "bridge/global_state.h"
#include "config/config.h"
#include "core/effect.h"

namespace parlevox::bridge::effects {

boost::asio::awaitable<void> check_transcription_health(EffectContext& ctx);
boost::asio::awaitable<void> check_llm_health(EffectContext& ctx);
void list_llm_models(EffectContext& ctx);
boost::asio::awaitable<void> send_to_llm_effect(core::effect::RequestLlmCompletion request, EffectContext& ctx);
boost::asio::awaitable<void> compress_history(core::effect::CompressHistory request, EffectContext& ctx);
boost::asio::awaitable<void> search_etalab(core::effect::SearchEtalab request, EffectContext& ctx);
boost::asio::awaitable<void> transcribe_recording(core::PendingRecording recording, EffectContext& ctx);

// Lists the service's collections into the state: the new list replaces the
// old one, the selection keeps only listed ids, and the busy flag is
// cleared; a failure is printed and empties the list. Without a key in
// "ALBERT_API_KEY" nothing is sent and only the busy flag is cleared. True
// when the listing was asked for.
boost::asio::awaitable<bool> fetch_etalab_collections_effect(StateHandle state);

// Keeps, in their order, the selected ids that occur in `received`.
void retain_known_collection_ids(std::vector<uint32_t>& selected, const std::vector<uint32_t>& received);

// The service's model id of a preset: the preset's `model_name` when the
// preset exists, else the name itself (the reducer's own lookup).
std::string model_name_for_preset(const config::LlmConfig& llm, std::string_view preset);
// The first preset (in the table's order) whose `model_name` is the id, else
// the id itself.
std::string preset_for_model_name(const config::LlmConfig& llm, std::string_view model_name);

// The prompt of a history compression.
std::string compression_prompt(uint32_t target_words, const std::string& history_text);
// The location items of a request, joined with ", " (empty when none is set).
std::string location_line(const core::CoreState& s);

}  // namespace parlevox::bridge::effects
