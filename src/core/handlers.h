// The reducer: turns one action into state changes and the effects to run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/action.h"
#include "core/effect.h"
#include "core/state.h"
#include "rag/chunking.h"

namespace parlevox::config {
struct Config;
struct LlmConfig;
}  // namespace parlevox::config

namespace parlevox::core::handlers {

// Applies `action` to `state` and returns the effects to run (never empty:
// a lone Noop when nothing is to be done). Reads the process-wide configuration.
EffectList handle_action(CoreState& state, Action action);
// The same with a given configuration.
EffectList handle_action(CoreState& state, Action action, const config::Config& config);

// The service's model id of a preset name: the preset's `model_name`, else the name itself.
std::string resolve_model_name(const config::LlmConfig& llm, std::string_view preset);

// The entries marked to send, in list order.
std::vector<const Transcription*> select_to_send(const std::vector<Transcription>& entries);
std::vector<const Transcription*> sendable_transcriptions(const std::vector<Transcription>& entries);
// Per entry: `file_name`, else `content`.
std::vector<std::string> display_parts(const std::vector<const Transcription*>& entries);
// Per entry: `extracted_content`, else `content`.
std::vector<std::string> query_parts(const std::vector<const Transcription*>& entries);
// Per entry: `content`, or the file block around `extracted_content`.
std::vector<std::string> request_parts(const std::vector<const Transcription*>& entries);
// The parts above joined with "\n\n".
std::string query_text(const std::vector<const Transcription*>& entries);
std::string display_text(const std::vector<const Transcription*>& entries);
std::string model_text(const std::vector<const Transcription*>& entries);
// The block that presents an attached file's text.
std::string file_block(const std::string& name, const std::string& extracted);

// The rendering of a chunk's metadata used in the passages of a request.
std::string render_chunk_metadata(const rag::chunking::ChunkMetadata& m);
// One "Document: …\nContenu: …\n" block per chunk, in a list.
std::vector<std::string> format_local_results(const std::vector<rag::DocumentChunk>& chunks);
// Those blocks joined with "\n".
std::string local_context(const std::vector<rag::DocumentChunk>& chunks);

// Splits at ":" into at most three parts (the last keeps further colons).
std::vector<std::string> split_at_colons(std::string_view text);
// Removes the entries marked to send, keeping the order of the others.
void remove_sent_transcriptions(std::vector<Transcription>& entries);
void purge_sent(std::vector<Transcription>& entries);

// The body of the first profile block of a text, else the whole text.
std::string extract_profile_block(const std::string& text);
// Removes every profile block from the user texts of the turns.
void strip_profile_blocks(std::vector<ConversationTurn>& turns);
// The profile block written from a name and a body.
std::string write_profile_block(const std::string& name, const std::string& body);

// Starts the transcription of the next queued recording, if any.
EffectList start_next_transcription(CoreState& state);

// A text between double quotes as the passage blocks show it: quote,
// backslash, tab, CR, LF and NUL as backslash escapes, other control
// characters as \u{hex}, every other character unchanged.
std::string debug_quote(std::string_view text);
// An optional text in the same notation: "None", or "Some(" + the quoted
// text + ")". The console lines that name a file use it too.
std::string debug_quote_optional(const std::optional<std::string>& text);

}  // namespace parlevox::core::handlers
