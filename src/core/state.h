// The application's state: one record that the interface shows and the
// background work needs. Only the reducer changes it (two effects excepted,
// see bridge/effects.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/collections.h"

namespace parlevox::config {
struct Config;
}

namespace parlevox::core {

using MonoTime = std::chrono::steady_clock::time_point;

enum class TranscriptionStatus : uint8_t { ToSend = 0, Excluded = 1 };

// Progress of a chunked audio transcription.
struct ChunkProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  friend bool operator==(const ChunkProgress&, const ChunkProgress&) = default;
};
using TranscriptionProgress = std::optional<ChunkProgress>;

// The download state of one @-mentioned address.
struct UrlContent {
  bool failed = false;
  std::string text;
  bool done = false;
  friend bool operator==(const UrlContent&, const UrlContent&) = default;
};

// The placeholder stored while a download runs.
UrlContent download_placeholder();

// One message of the transcription panel.
struct Transcription {
  uint64_t id = 0;
  std::string text;
  std::string content;
  std::optional<std::string> file_name;
  std::optional<std::string> extracted_content;
  std::optional<std::string> image_mime_type;
  std::optional<std::string> image_base64;
  std::map<std::string, UrlContent> url_contents;
  TranscriptionProgress progress;
  TranscriptionStatus status = TranscriptionStatus::ToSend;
  bool is_error = false;
  bool processing = false;
  bool is_image = false;
  bool editing = false;
  // Set on the messages a request to the model took, until its answer: only
  // those are removed by a successful answer, not messages added meanwhile.
  bool in_flight = false;
  friend bool operator==(const Transcription&, const Transcription&) = default;

  // Entries made for attachments and results ("[image : x]", "[fichier : x]",
  // a recognised text, "[Erreur] message").
  static Transcription new_image(std::string name, std::string mime_type, std::string base64);
  static Transcription new_file(std::string name, std::string extracted);
  static Transcription new_text(std::string text);
  static Transcription new_error(std::string message);
};

// One exchange of the conversation history.
struct ConversationTurn {
  std::string user_text;
  std::string assistant_text;
  std::optional<std::string> model;
  std::optional<MonoTime> time;
  bool is_error = false;
  friend bool operator==(const ConversationTurn&, const ConversationTurn&) = default;
};

struct PendingRecording {
  std::vector<uint8_t> wav;
  uint64_t id = 0;
  friend bool operator==(const PendingRecording&, const PendingRecording&) = default;
};

namespace indexing {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Done {
  std::string message;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace indexing
using RagIndexingStatus = std::variant<indexing::Idle, indexing::Running, indexing::Done, indexing::Failed>;

struct CoreState {
  // Conversation and messages.
  std::vector<ConversationTurn> conversation_history;
  std::optional<uint64_t> last_answer_index;
  uint64_t history_word_count = 0;
  std::vector<Transcription> transcriptions;
  uint64_t next_transcription_id = 1;
  std::deque<PendingRecording> pending_recordings;
  bool transcribing = false;
  std::optional<MonoTime> recording_started_at;
  bool generating = false;
  bool fetching_urls = false;
  std::optional<std::string> imported_session_label;
  bool reset_confirm_shown = false;

  // Retrieval for the next request.
  bool awaiting_retrieval = false;
  bool local_search_launched = false;
  bool etalab_search_launched = false;
  bool etalab_search_running = false;
  // Set when the pending send's local, respectively collection, search has
  // reported (results or failure), so a send waits for every search it
  // launched and never stays waiting.
  bool local_search_finished = false;
  bool etalab_search_finished = false;
  std::optional<std::string> local_rag_passages;
  std::optional<std::string> etalab_passages;
  // Busy flag of the collection service (listing or search under way).
  bool etalab_loading = false;

  // Models, devices, service checks.
  std::vector<std::string> llm_models;
  std::optional<std::string> selected_llm_model;
  std::vector<std::string> audio_devices;
  std::optional<std::string> selected_audio_device;
  bool transcription_api_down = true;
  bool llm_api_down = true;

  // Settings mirrored from the configuration.
  bool timestamp_enabled = false;
  bool transmit_location = false;
  std::string location_service;
  std::string location_establishment;
  std::string location_city;
  std::string location_department;
  std::string location_region;
  std::string location_country;
  bool rag_enabled = false;
  std::string rag_database_path;
  std::optional<std::string> rag_folder_name;
  bool etalab_enabled = false;
  std::vector<uint32_t> etalab_selected_collection_ids;
  std::vector<EtalabCollection> etalab_collections;

  // Profile.
  std::optional<std::string> profile_name;
  std::optional<std::string> profile_folder;
  std::optional<std::string> profile_text;
  std::map<std::string, UrlContent> profile_url_contents;

  // Indexing.
  RagIndexingStatus rag_indexing_status = indexing::Idle{};
  float rag_indexing_progress = 0.0f;
  std::optional<std::string> rag_indexing_message;
  bool rag_reset_confirm_shown = false;

  // Screens.
  bool settings_shown = false;

  // The initial state, from the process-wide configuration (loaded on first use).
  static CoreState create();
  // The initial state from a given configuration.
  static CoreState from_config(const config::Config& config);

  void recount_history_words();
  // The plain-text form of the conversation, as exported.
  std::string export_conversation_text() const;
  // Takes a saved conversation back into the state.
  void import_session_text(const std::string& text);
  // Empties the conversation (the reset confirmation).
  void clear_conversation();
};

// Words of a text: runs of characters separated by Unicode white space.
uint64_t count_words(std::string_view text);

}  // namespace parlevox::core
