/*
 * Builds the initial state and the panel entries, and carries out the operations that touch
 * several state fields at once: import, export, reset and the word count. The word count is a
 * cached total of the profile and the history, so import and reset end by recomputing it. Import
 * stores a saved conversation as a single turn, which export then writes back as user text.
 */
#include "core/state.h"

#include "config/load.h"
#include "core/console.h"
#include "core/handlers.h"
#include "core/text.h"

namespace parlevox::core {

// The flag failed is already true while the download runs, so it cannot tell a running download
// from a failed one; done is false here.
UrlContent download_placeholder() { return UrlContent{true, "Téléchargement en cours...", false}; }

Transcription Transcription::new_image(std::string name, std::string mime_type, std::string base64) {
  Transcription t;
  // The label is built before name is moved into file_name; the other order would read a
  // moved-from string. The same holds for the entries below. The id stays 0 in all of these
  // entries.
  t.text = "[image : " + name + "]";
  t.file_name = std::move(name);
  t.image_mime_type = std::move(mime_type);
  t.image_base64 = std::move(base64);
  t.is_image = true;
  return t;
}

Transcription Transcription::new_file(std::string name, std::string extracted) {
  Transcription t;
  t.text = "[fichier : " + name + "]";
  // The panel shows the short label in text, while content carries the extracted text. It is
  // copied here because extracted_content takes the original afterwards.
  t.content = extracted;
  t.file_name = std::move(name);
  t.extracted_content = std::move(extracted);
  return t;
}

Transcription Transcription::new_text(std::string text) {
  Transcription t;
  t.content = text;
  t.text = std::move(text);
  return t;
}

Transcription Transcription::new_error(std::string message) {
  Transcription t;
  t.text = "[Erreur] " + message;
  // Excluded replaces the default ToSend, so an error entry does not start out marked for sending.
  // Its content stays empty.
  t.status = TranscriptionStatus::Excluded;
  t.is_error = true;
  return t;
}

uint64_t count_words(std::string_view s) {
  uint64_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < s.size()) {
    // next_code_point moves pos forward, which is what ends the loop. An invalid byte decodes as
    // U+FFFD, which is not white space and so counts as part of a word.
    bool space = text::is_unicode_space(text::next_code_point(s, pos));
    // A word is counted at its first character only: in " ab  c" the count rises at "a" and at
    // "c", giving 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

CoreState CoreState::create() { return from_config(config::CONFIG()); }

CoreState CoreState::from_config(const config::Config& config) {
  CoreState s;
  s.location_service = config.ui.location_service;
  s.location_establishment = config.ui.location_establishment;
  s.location_city = config.ui.location_city;
  s.location_department = config.ui.location_department;
  s.location_region = config.ui.location_region;
  s.location_country = config.ui.location_country;
  s.timestamp_enabled = config.ui.timestamp;
  s.transmit_location = config.ui.transmit_location;
  s.rag_enabled = config.rag.enabled;
  s.etalab_enabled = config.rag.etalab_enabled;
  s.etalab_selected_collection_ids = config.rag.etalab_selected_collection_ids;
  s.rag_database_path = config.rag.database_path;
  // The folder name is derived from the database path, not configured separately: "/data/docs/"
  // gives "docs", and an empty path gives no name.
  s.rag_folder_name = text::last_path_component(config.rag.database_path);
  return s;
}

void CoreState::recount_history_words() {
  uint64_t n = profile_text ? count_words(*profile_text) : 0;
  // The two texts are counted separately, so the last word of a question and the first of its
  // answer do not merge into one.
  for (const auto& t : conversation_history) n += count_words(t.user_text) + count_words(t.assistant_text);
  history_word_count = n;
}

std::string CoreState::export_conversation_text() const {
  std::string out;
  if (profile_text) out += *profile_text + "\n\n";
  for (const auto& t : conversation_history) {
    out += "**Utilisateur** : " + t.user_text + "\n\n";
    // A turn without an answer gets no assistant line. An imported session is such a turn.
    if (!t.assistant_text.empty()) out += "**Assistant** : " + t.assistant_text + "\n\n";
  }
  return out;
}

void CoreState::import_session_text(const std::string& t) {
  console::out("✅ Session importée (" + std::to_string(t.size()) + " chars)");
  static constexpr std::string_view kStart = ">>>>>>>> Début Rôle et Profil";
  static constexpr std::string_view kEnd = "\n>>>>>>>>>>>>>> Fin Rôle et Profil >>>>>>>>>>";
  size_t start = t.find(kStart);
  // A text without the start marker, a line end after it or the end marker is still imported; the
  // current profile then stays as it was.
  if (start != std::string::npos) {
    size_t nl = t.find('\n', start);
    if (nl != std::string::npos) {
      std::string_view line(t.data() + start, nl - start);
      std::string name = "(importé)";
      size_t sep = line.find(" : ");
      if (sep != std::string_view::npos) {
        // Skips the 3 bytes of " : ", then drops the closing ">" signs before trimming: a rest of
        // "Chef >>>>" becomes "Chef ", then "Chef". Without a separator the name stays
        // "(importé)".
        std::string_view rest = line.substr(sep + 3);
        while (!rest.empty() && rest.back() == '>') rest.remove_suffix(1);
        name = std::string(text::trim(rest));
      }
      size_t end = t.find(kEnd, start);
      if (end != std::string::npos) {
        // kEnd begins with a line feed, so for an empty block it can match at nl itself. Then end
        // is less than nl + 1, and the unsigned subtraction would wrap to a huge length and copy
        // the rest of the text.
        std::string body = end >= nl + 1 ? t.substr(nl + 1, end - (nl + 1)) : std::string();
        profile_text = handlers::write_profile_block(name, body);
        profile_name = name;
        console::out("✅ Profil extrait de l'historique importé : " + name);
      }
    }
  }
  conversation_history.clear();
  // The whole text, profile block included, becomes the user side of one turn, with no model, time
  // or answer.
  conversation_history.push_back({t, "", std::string(), std::nullopt, false});
  imported_session_label = "[session importée]";
  recount_history_words();
}

// The profile survives a reset, so the final recount gives its word count rather than 0.
// next_transcription_id is not reset either, so numbering goes on from where it was.
void CoreState::clear_conversation() {
  conversation_history.clear();
  transcriptions.clear();
  last_answer_index.reset();
  reset_confirm_shown = false;
  imported_session_label.reset();
  etalab_passages.reset();
  local_rag_passages.reset();
  // The retrieval flags are cleared along with the passages, so that the next send does not start
  // with searches marked as launched or finished for the old conversation.
  awaiting_retrieval = false;
  local_search_launched = false;
  etalab_search_launched = false;
  etalab_search_running = false;
  local_search_finished = false;
  etalab_search_finished = false;
  fetching_urls = false;  // no message is left to wait for a page
  recount_history_words();
}

}  // namespace parlevox::core
