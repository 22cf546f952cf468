/*
 * Holds the reducer: it takes one action, changes the state and returns the effects to run, whose
 * results come back as further actions. A send can pass through it twice, first to launch the
 * document searches and again from their result handlers to build the model request. Flags in the
 * state link these steps: the launched and finished pairs tell whether a search is still awaited,
 * and generating blocks a second request. Recordings go through a queue one at a time, and web
 * pages are matched to messages by address because positions can shift while they download. Apart
 * from console lines, the handlers do no input or output themselves.
 */
#include "core/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/load.h"
#include "core/console.h"
#include "core/text.h"
#include "pv/base/debug.h"
#include "pv/base/overload.h"
#include "pv/base/utf8.h"
#include "web_fetch/urls.h"

namespace parlevox::core::handlers {
namespace {

using console::err;
using console::out;

// Only the start of the opening line; the profile name and more signs follow it, so readers of a
// block must skip to the end of that line.
constexpr std::string_view kProfileStart = ">>>>>>>> Début Rôle et Profil";
// Begins with the line break that write_profile_block puts after the body, so an extracted body
// ends without it.
constexpr std::string_view kProfileEnd = "\n>>>>>>>>>>>>>> Fin Rôle et Profil >>>>>>>>>>";
// The same marker without the line break, for finding the end of a block in a history turn
// whatever precedes it.
constexpr std::string_view kProfileEndBare = ">>>>>>>>>>>>>> Fin Rôle et Profil >>>>>>>>>>";
// Also serves as a key: on_history_compressed recognises its own placeholder turn by this exact
// text.
constexpr std::string_view kCompressionPlaceholder = "Compression en cours...";

// A handler with nothing to ask for returns one Noop, not an empty list.
EffectList noop() { return {effect::Noop{}}; }

// Puts the separator between parts only, so one part comes back unchanged and no parts give an
// empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string debug_opt(const std::optional<std::string>& v) { return pv::debug_string(v); }
std::string debug_list(const std::vector<std::string>& v) { return pv::debug_string(v); }

// Null for an index past the end, since an action can arrive after the list has shrunk. The
// pointer holds only until entries are added or removed.
Transcription* entry_at(CoreState& s, uint64_t index) {
  if (index >= s.transcriptions.size()) return nullptr;
  return &s.transcriptions[index];
}

// The entry that a long audio file's transcription is filling. Ids are not
// unique: a typed message is numbered by its place in the list, so the first
// message typed and the first audio file both get 1. Taking the first entry
// of that id would write the progress and the transcript over the typed
// message (its text lost) and leave the audio file's entry "en cours" for
// good; only an entry still being filled takes them.
Transcription* filling_entry(CoreState& s, uint64_t id) {
  for (auto& t : s.transcriptions)
    if (t.id == id && t.processing) return &t;
  return nullptr;
}

// The selection after a new model or device list: the default when listed,
// else the first entry.
std::optional<std::string> choose(const std::vector<std::string>& list, const std::optional<std::string>& def,
                                  bool* default_listed) {
  *default_listed = def && std::find(list.begin(), list.end(), *def) != list.end();
  // With the list [a, b], the default b gives b, the default c gives a, and no default gives a. An
  // empty list gives no selection even when a default is known.
  if (*default_listed) return def;
  if (list.empty()) return std::nullopt;
  return list.front();
}

// A side is finished once the search this send launched has reported, found
// or failed, whatever the switches say now. Going on without a search that
// is still running (its switch turned off meanwhile) would let its answer
// arrive after the model's and leave its passages for the next question.
bool local_side_finished(const CoreState& s) { return !s.local_search_launched || s.local_search_finished; }
bool etalab_side_finished(const CoreState& s) { return !s.etalab_search_launched || s.etalab_search_finished; }

// Ends the retrieval part of a send, so that the next one can launch its own searches.
// etalab_loading is left alone here: it falls when the search itself reports.
void clear_send_flags(CoreState& s) {
  s.awaiting_retrieval = false;
  s.local_search_launched = false;
  s.etalab_search_launched = false;
  s.etalab_search_running = false;
  s.local_search_finished = false;
  s.etalab_search_finished = false;
}

// ---- sending -------------------------------------------------------------

EffectList on_send(CoreState& s, const config::Config& cfg) {
  out("🔵 RAG: SendToLlm handler démarré");
  // One request at a time: the in-flight marks and the history turn to come belong to the request
  // already running.
  if (s.generating) {
    out("⚠️ RAG: Génération déjà en cours, ignore");
    return noop();
  }
  // These pointers lead into s.transcriptions, so nothing below may add or remove entries while
  // they are in use. Changing a field of an entry, as the in-flight marking does, is fine.
  auto sent = select_to_send(s.transcriptions);
  out(fmt::format("🔵 RAG: {} transcriptions ToSend trouvées", sent.size()));
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto* t = sent[i];
    out(fmt::format("  [{}] content.len={}, file_name={}, extracted_content.len={}", i, t->content.size(),
                    debug_quote_optional(t->file_name),
                    t->extracted_content ? fmt::format("Some({})", t->extracted_content->size()) : "None"));
  }
  if (sent.empty()) {
    out("⚠️ RAG: Aucune transcription ToSend");
    return noop();
  }
  // The searches get the plain extracted text, without the file markers the model sees.
  std::string query = query_text(sent);
  // A side already launched by this send is not launched again. This is what lets the call made
  // from a result handler pass this block and reach the model request.
  bool local = s.rag_enabled && !s.local_search_launched;
  bool collections = s.etalab_enabled && !s.etalab_selected_collection_ids.empty() && !s.etalab_search_launched;
  if (local || collections) {
    // Tells the result handlers that a send is waiting, so the last one to report calls on_send
    // again.
    s.awaiting_retrieval = true;
    EffectList effects;
    if (local) {
      s.local_search_launched = true;
      s.local_search_finished = false;
      // The stored path can be the folder or the database file itself. With the file name rag.db,
      // /docs becomes /docs/rag.db, while /docs/rag.db stays as it is.
      const std::string& filename = cfg.rag.database_filename;
      std::string db = s.rag_database_path;
      if (!(db.size() >= filename.size() && db.compare(db.size() - filename.size(), filename.size(), filename) == 0))
        db += "/" + filename;
      effects.push_back(effect::SearchLocalRag{query, db, 5});
    }
    if (collections) {
      s.etalab_search_launched = true;
      s.etalab_search_finished = false;
      // Running and loading are set together at launch, and on_etalab_completed takes both down
      // whatever the result.
      s.etalab_search_running = true;
      s.etalab_loading = true;
      effects.push_back(effect::SearchEtalab{query, s.etalab_selected_collection_ids, 5});
    }
    // The send stops here for now. Its messages stay in the list and are selected afresh when the
    // searches have reported.
    return effects;
  }

  out("🚀 RAG: Toutes recherches complétées, génération LLM");
  // Two texts from the same messages: display names the files for the history, request holds their
  // contents for the model.
  std::string display = display_text(sent);
  std::string request = model_text(sent);
  // Each step puts its passages in front, so the final order is local passages, collection
  // passages, then the messages. Swapping the two lines would swap the two groups.
  if (s.etalab_passages) request = *s.etalab_passages + "\n\n" + request;
  if (s.local_rag_passages) request = *s.local_rag_passages + "\n\n" + request;

  for (const auto* t : sent) {
    for (const auto& [url, v] : t->url_contents) {
      // A failed page holds an error text, which must not reach the model as if it were page
      // content.
      if (v.failed) continue;
      // A page that is an image would put its whole base64 data into the text; it goes into
      // web_images further down instead.
      if (v.text.size() >= 6 && v.text.compare(0, 6, "IMAGE:") == 0) continue;
      request += "\n\n>>>>>>>>>>> contenu web de : " + url + " >>>>>>>>>\n" + v.text +
                 "\n>>>>> fin contenu web : " + url + " >>>>>>>>>>>";
      out(fmt::format("✅ WEBFETCH: Contenu web injecté depuis {} ({} chars)", url, v.text.size()));
    }
  }

  std::vector<ImageAttachment> local_images;
  for (const auto* t : sent)
    if (t->is_image && t->image_mime_type && t->image_base64)
      local_images.push_back({*t->image_mime_type, *t->image_base64});

  std::vector<ImageAttachment> web_images;
  for (const auto* t : sent) {
    for (const auto& [url, v] : t->url_contents) {
      if (v.failed || v.text.compare(0, 6, "IMAGE:") != 0) continue;
      // IMAGE:image/png:AAAA splits into the tag, the media type image/png and the data AAAA.
      // Fewer than three parts means there is no usable image, and the page is left out.
      auto parts = split_at_colons(v.text);
      if (parts.size() == 3) web_images.push_back({parts[1], parts[2]});
    }
  }

  std::vector<std::pair<std::string, std::string>> history;
  // The profile goes first, as a turn without an answer. It is read from the state at each send,
  // so a profile changed between two sends takes effect at once.
  if (s.profile_text) history.emplace_back(extract_profile_block(*s.profile_text), "");
  for (const auto& turn : s.conversation_history) history.emplace_back(turn.user_text, turn.assistant_text);

  s.generating = true;
  // Marks exactly the messages this request takes, and clears older marks on the others.
  // purge_sent later removes only marked messages, so one added while the model answers is kept.
  for (auto& t : s.transcriptions) t.in_flight = t.status == TranscriptionStatus::ToSend;
  // Without a selected model the alias is empty, and resolve_model_name hands back an alias that
  // is not a preset unchanged.
  std::string alias = s.selected_llm_model.value_or("");
  std::string model = resolve_model_name(cfg.llm, alias);
  out("📋 Modèle: alias='" + alias + "', technique='" + model + "'");
  return {effect::RequestLlmCompletion{std::move(request), std::move(display), std::move(history), std::move(model),
                                       std::move(local_images), std::move(web_images)}};
}

// Closes a request. On success the answer joins the history and the sent messages leave the list;
// on error the text is kept as a failed turn and the messages stay, ready to be sent again.
EffectList on_generation_completed(CoreState& s, action::LlmGenerationCompleted a) {
  out("🔵 SEND LLM: LlmGenerationCompleted reçu");
  out(fmt::format("🔵 SEND LLM: user_text_display = {} chars: {}", a.user_text_display.size(),
                  text::prefix_chars(a.user_text_display, 100)));
  s.generating = false;
  // The flags and passages are dropped on both outcomes. Left in place, they would stop the next
  // send from searching and put old passages in front of a new question.
  clear_send_flags(s);
  s.etalab_passages.reset();
  s.local_rag_passages.reset();
  if (!a.result.has_value()) {
    const std::string& e = a.result.error();
    out("❌ SEND LLM: Erreur = " + e);
    // The final true marks the turn as an error; the error text takes the place of the answer.
    s.conversation_history.push_back(
        {a.user_text_display, e, s.selected_llm_model, std::chrono::steady_clock::now(), true});
  } else {
    std::string answer = std::move(a.result).value();
    out(fmt::format("✅ SEND LLM: Succès, réponse = {} chars", answer.size()));
    s.conversation_history.push_back(
        {a.user_text_display, std::move(answer), s.selected_llm_model, std::chrono::steady_clock::now(), false});
    size_t k = s.conversation_history.size();
    out(fmt::format("✅ SEND LLM: Ajouté à conversation_history, len = {}", k));
    // The position of the turn just added: with three turns in the history it is 2.
    s.last_answer_index = k - 1;
    size_t before = s.transcriptions.size();
    purge_sent(s.transcriptions);
    out(fmt::format("✅ SEND LLM: Purgé transcriptions ToSend ({} → {})", before, s.transcriptions.size()));
  }
  // Must come after purge_sent, which needs the marks. It clears them on the messages that stay,
  // such as those of a failed request.
  for (auto& t : s.transcriptions) t.in_flight = false;
  // The history changed on both paths, so its word count is brought up to date here once.
  s.recount_history_words();
  return noop();
}

// Asks the model for a summary of the conversation. It does nothing while a request runs or when
// there is no history.
EffectList on_start_compression(CoreState& s, const config::Config& cfg) {
  if (s.generating || s.conversation_history.empty()) return noop();
  std::string history;
  for (const auto& t : s.conversation_history) {
    history += "**Utilisateur** : " + t.user_text + "\n\n";
    // Turns without an answer, such as an earlier summary, give only their user part.
    if (!t.assistant_text.empty()) history += "**Assistant** : " + t.assistant_text + "\n\n";
  }
  uint64_t words = count_words(history);
  // With a ratio of 0.25 and 2000 words the target is 500. A minimum of 100 and a maximum of 400
  // then bring it down to 400.
  float target_f = cfg.compression.ratio * static_cast<float>(words);
  uint32_t target;
  // Converting a float outside the range of uint32_t is undefined in C++, so NaN, negative and too
  // large values are settled before the cast. The upper limit rounds to 4294967296 as a float,
  // which is already one too many.
  if (std::isnan(target_f) || target_f <= 0.0f)
    target = 0;
  else if (target_f >= 4294967295.0f)
    target = std::numeric_limits<uint32_t>::max();
  else
    target = static_cast<uint32_t>(target_f);
  // A configuration whose minimum exceeds its maximum aims at the minimum.
  target = std::max(cfg.compression.min_words, std::min(target, cfg.compression.max_words));
  // The share really aimed at after the limits, as a percentage; the test on words avoids a
  // division by zero.
  float ratio = words ? static_cast<float>(target) / static_cast<float>(words) * 100.0f : 0.0f;
  out(fmt::format("📊 Compression : {} mots → {} mots cible (ratio {:.1f}%)", words, target, ratio));
  std::optional<std::string> profile;
  if (s.profile_text) profile = extract_profile_block(*s.profile_text);
  // Added only after the history text was built, so the placeholder is not summarised. It must
  // stay the last turn for the summary to be accepted.
  s.conversation_history.push_back({std::string(kCompressionPlaceholder),
                                    fmt::format("Résumé de l'historique en ~{} mots demandé au LLM.", target),
                                    s.selected_llm_model, std::nullopt, false});
  // Shares the flag with ordinary requests, so no message can be sent while the history is about
  // to be replaced.
  s.generating = true;
  std::string alias = s.selected_llm_model.value_or("");
  std::string model = resolve_model_name(cfg.llm, alias);
  out("📋 Modèle compression: alias='" + alias + "', technique='" + model + "'");
  return {effect::CompressHistory{std::move(history), std::move(profile), std::move(model), target}};
}

// Takes the summary or the failure. The existing turns are replaced only on success; a failure
// adds an error turn after them.
EffectList on_history_compressed(CoreState& s, action::HistoryCompressed a) {
  s.generating = false;
  // Looks at the last turn only, so the test is false if the history was emptied or continued with
  // another turn.
  const bool placeholder =
      !s.conversation_history.empty() && s.conversation_history.back().user_text == kCompressionPlaceholder;
  // Removed on both outcomes, before anything is added, so that it does not remain in the middle
  // of the history.
  if (placeholder) s.conversation_history.pop_back();
  if (!a.result.has_value()) {
    s.conversation_history.push_back(
        {"[Compression échouée]", a.result.error(), s.selected_llm_model, std::nullopt, true});
  } else if (placeholder) {
    // The summary replaces the history only while the placeholder still ends
    // it. Without it the history is no longer the one summarised (the
    // conversation was reset, or a session imported, meanwhile): replacing
    // it would bring the old conversation back and lose the new one.
    s.conversation_history.clear();
    // The summary is stored as user text with no answer. Later requests therefore carry it at the
    // head of the history.
    s.conversation_history.push_back({std::move(a.result).value(), "", s.selected_llm_model, std::nullopt, false});
    s.conversation_history.push_back({"[Compression terminée]", "", s.selected_llm_model, std::nullopt, false});
  }
  s.recount_history_words();
  return noop();
}

// Passages belong to the send that launched their search. A search that no
// send waits for any more (the conversation was reset, or the send went on
// without it) keeps its passages out of the state: stored, they would be put
// in front of the next question, which they do not answer.
EffectList on_local_results(CoreState& s, action::LocalRagResults a, const config::Config& cfg) {
  out(fmt::format("✅ RAG Local: {} résultats reçus", a.results.size()));
  // Dropped before anything is stored, which also keeps the finished flag unset for the next send.
  if (!s.local_search_launched) return noop();
  s.local_rag_passages = local_context(a.results);
  // Must be set before the send is resumed, because the side checks read it.
  s.local_search_finished = true;
  // If the collection search is still out, nothing happens yet: its own handler finds this side
  // finished and resumes the send. Whichever side reports last therefore starts the request.
  if (s.awaiting_retrieval && etalab_side_finished(s)) {
    out("🔄 RAG: Retry SendToLlm après recherches complétées");
    return on_send(s, cfg);
  }
  return noop();
}

// Same course as on_local_results, but without passages: a failed search must not hold the
// question back.
EffectList on_local_failed(CoreState& s, action::LocalRagFailed a, const config::Config& cfg) {
  out("❌ RAG Local: Erreur - " + a.message);
  if (!s.local_search_launched) return noop();
  // Empties the passages so that none from earlier can be sent with this question.
  s.local_rag_passages.reset();
  s.local_search_finished = true;
  if (s.awaiting_retrieval && etalab_side_finished(s)) {
    out("🔄 RAG: Retry SendToLlm malgré erreur RAG local");
    return on_send(s, cfg);
  }
  return noop();
}

EffectList on_etalab_completed(CoreState& s, action::EtalabSearchCompleted a, const config::Config& cfg) {
  // These two flags fall before the check below, so the interface stops showing a search even when
  // no send waits for its result.
  s.etalab_search_running = false;
  s.etalab_loading = false;
  if (!s.etalab_search_launched) return noop();
  s.etalab_search_finished = true;
  // An error leaves the passages unset but still counts as finished, so the send goes on with what
  // the other side found.
  if (a.result.has_value())
    s.etalab_passages = std::move(a.result).value();
  else
    s.etalab_passages.reset();
  // The counterpart of the check in the local handlers; with no local search launched, that side
  // counts as finished at once.
  if (s.awaiting_retrieval && local_side_finished(s)) return on_send(s, cfg);
  return noop();
}

// Takes the new list and selects again from scratch: the previous selection is not kept, and the
// default wins when it is listed.
EffectList on_models_listed(CoreState& s, action::LlmModelsListed a) {
  s.llm_models = a.models;
  out("📋 LlmModelsListed:");
  out("   - Models: " + debug_list(a.models));
  out("   - Default: " + debug_opt(a.default_model));
  bool listed = false;
  s.selected_llm_model = choose(a.models, a.default_model, &listed);
  // The three messages tell apart why a model was selected: no default known, the default found,
  // or the default not on offer.
  if (!a.default_model)
    out("   ⚠️ No default, selected: " + debug_opt(s.selected_llm_model));
  else if (listed)
    out("   ✅ Modèle sélectionné: " + *a.default_model);
  else
    out("   ⚠️ Default not in list, selected: " + debug_opt(s.selected_llm_model));
  return noop();
}

// ---- recording and messages ----------------------------------------------

EffectList on_recording_captured(CoreState& s, action::RecordingCaptured a) {
  // The recording is over as soon as its sound arrives, even if its transcription has to wait.
  s.recording_started_at.reset();
  s.pending_recordings.push_back({std::move(a.wav), a.id});
  // While one transcription runs the new recording just stays in the queue;
  // on_transcription_received starts it later.
  if (s.transcribing) return noop();
  return start_next_transcription(s);
}

// Turns a result into an entry and starts the next queued recording. This happens after an error
// too, so one failed recording does not stall those behind it.
EffectList on_transcription_received(CoreState& s, action::TranscriptionReceived a) {
  // Lowered before start_next_transcription, which raises it again only if another recording is
  // waiting.
  s.transcribing = false;
  Transcription t;
  t.id = a.id;
  if (a.result.has_value()) {
    // text is what the list shows and content is what is sent; for a dictated message they start
    // out equal.
    t.text = a.result.value();
    t.content = a.result.value();
    t.status = TranscriptionStatus::ToSend;
  } else {
    t.text = "[Erreur] " + a.result.error();
    // Excluded, so that the error shown to the user is not sent to the model as a message.
    t.status = TranscriptionStatus::Excluded;
    t.is_error = true;
  }
  s.transcriptions.push_back(std::move(t));
  return start_next_transcription(s);
}

// Adds the entry at once, so the user sees progress while a long file is transcribed in parts.
EffectList on_audio_file_started(CoreState& s, action::AudioFileTranscriptionStarted a) {
  Transcription t;
  t.id = a.id;
  t.text = fmt::format("En cours de transcription : 1 / {}", a.total_chunks);
  t.file_name = a.file_name;
  t.progress = ChunkProgress{1, a.total_chunks};
  // Excluded together with processing keeps the half-done entry out of a send, and the status
  // toggle refuses to change it while processing is set.
  t.status = TranscriptionStatus::Excluded;
  t.processing = true;
  s.transcriptions.push_back(std::move(t));
  out(fmt::format("📋 Message créé pour transcription audio en cours (ID: {}, total_chunks: {})", a.id, a.total_chunks));
  return {effect::NoopAfterEntryUpdate{}};
}

EffectList on_audio_chunk(CoreState& s, action::AudioChunkTranscribed a) {
  if (auto* t = filling_entry(s, a.id)) {
    // chunk_index starts at zero, so index 0 of 4 gives 1 / 4 and index 3 gives 4 / 4. A report
    // for an entry that is gone or already complete is ignored.
    uint64_t done = a.chunk_index + 1;
    t->text = fmt::format("En cours de transcription : {} / {}", done, a.total_chunks);
    t->progress = ChunkProgress{done, a.total_chunks};
    out(fmt::format("📊 Progression transcription audio (ID: {}): chunk {} / {}", a.id, done, a.total_chunks));
  }
  return noop();
}

// Swaps the progress text for the transcript and makes the entry sendable. If the entry was
// removed meanwhile, the transcript is dropped.
EffectList on_audio_file_done(CoreState& s, action::AudioFileTranscribed a) {
  if (auto* t = filling_entry(s, a.id)) {
    t->text = a.text;
    t->content = a.text;
    // From here on filling_entry no longer finds this entry, so a late progress report cannot
    // overwrite the transcript.
    t->processing = false;
    t->progress.reset();
    t->status = TranscriptionStatus::ToSend;
    out(fmt::format("✅ Transcription audio complétée (ID: {}): {} caractères", a.id, a.text.size()));
  }
  return {effect::NoopAfterEntryUpdate{}};
}

// Closes the editor and brings the entry's pages in line with the addresses in its text. The
// address step also runs for an entry that was not being edited.
EffectList on_finish_edit(CoreState& s, uint64_t index) {
  Transcription* t = entry_at(s, index);
  if (!t) return noop();
  if (t->editing) {
    t->editing = false;
    // Text of nothing but white space gets a visible mark and is excluded, so an empty message
    // does not go to the model.
    if (text::trim(t->text).empty()) {
      t->status = TranscriptionStatus::Excluded;
      t->text = "[message vide]";
    } else {
      t->status = TranscriptionStatus::ToSend;
    }
  }
  const std::vector<std::string> mentioned = web_fetch::extract_urls(t->text);
  // A page whose address the edited text no longer names leaves the
  // message: it would otherwise still go to the model with every later
  // request of this message, beside the page that replaced it.
  std::erase_if(t->url_contents, [&](const auto& entry) {
    return std::find(mentioned.begin(), mentioned.end(), entry.first) == mentioned.end();
  });
  EffectList effects;
  for (const auto& url : mentioned) {
    // A page already fetched, or still on its way, is kept and not asked for a second time.
    if (t->url_contents.count(url)) continue;
    // The placeholder records that the page is awaited: on_web_content finds the entry through it,
    // and downloads_finished counts it as pending.
    t->url_contents[url] = download_placeholder();
    effects.push_back(effect::FetchUrl{url, index});
  }
  if (effects.empty()) return noop();
  // The interface counts the state as busy while a mentioned page downloads,
  // so no request can be sent meanwhile: without it a send would go out
  // without the page the message names, and without a word about it.
  s.fetching_urls = true;
  out(fmt::format("🔍 Détection de {} URLs dans transcription {}", effects.size(), index));
  return effects;
}

// Ignored unless the entry exists and is being edited.
EffectList on_cancel_edit(CoreState& s, uint64_t index) {
  Transcription* t = entry_at(s, index);
  if (!t || !t->editing) return noop();
  // An entry with neither content nor a file name is a new message in which nothing was typed; it
  // is removed instead of staying behind empty.
  if (!t->content.empty() || t->file_name) {
    t->editing = false;
    t->text = t->content;
  } else {
    // Entries after this one move up by one, which is why a page arriving later cannot rely on its
    // stored position.
    s.transcriptions.erase(s.transcriptions.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return noop();
}

// Numbers the imported entries, asks for the pages they name and appends them in their given
// order.
EffectList on_files_imported(CoreState& s, action::FilesImported a) {
  out(fmt::format("✅ {} fichiers importés", a.entries.size()));
  for (auto& e : a.entries) e.id = s.next_transcription_id++;
  EffectList effects;
  // Taken before the entries are appended. With three messages in the list, the second imported
  // file (p = 1) will stand at index 4, and its downloads carry that number.
  uint64_t base = s.transcriptions.size();
  for (size_t p = 0; p < a.entries.size(); ++p) {
    auto& e = a.entries[p];
    for (auto& url : web_fetch::extract_urls(e.text)) {
      // Set while the entries are still in the action; the move into the list below takes the
      // placeholders along.
      e.url_contents[url] = download_placeholder();
      effects.push_back(effect::FetchUrl{url, base + p});
    }
  }
  for (auto& e : a.entries) s.transcriptions.push_back(std::move(e));
  if (effects.empty()) return noop();
  s.fetching_urls = true;  // busy while the pages download, as for an edited message
  out(fmt::format("🔍 Détection de {} URLs dans les fichiers importés", effects.size()));
  return effects;
}

// True while the entry has asked for this address and no result, good or bad, has come.
bool awaits(const Transcription& t, const std::string& url) {
  auto it = t.url_contents.find(url);
  return it != t.url_contents.end() && !it->second.done;
}

// True when the entry holds a page for the address or its current text mentions it, so a repeated
// result can still be stored there.
bool names(const Transcription& t, const std::string& url) {
  if (t.url_contents.count(url)) return true;
  auto mentioned = web_fetch::extract_urls(t.text);
  return std::find(mentioned.begin(), mentioned.end(), url) != mentioned.end();
}

// No message to send still waits for a page: the busy flag goes down.
bool downloads_finished(CoreState& s) {
  // Excluded messages are skipped, since a page they wait for does not hold up a send. A failed
  // page counts as done.
  for (const auto& e : s.transcriptions) {
    if (e.status != TranscriptionStatus::ToSend) continue;
    for (const auto& [u, v] : e.url_contents)
      if (!v.done) return false;
  }
  s.fetching_urls = false;
  return true;
}

EffectList on_web_content(CoreState& s, action::WebContentFetched a) {
  // A page goes to the message that asked for it. Its position can have
  // moved while the page downloaded (an answer removes the messages it took,
  // a cancelled new message is removed, a reset empties the list): the page
  // then goes to the message still waiting for that address, never to one
  // that does not name it; a page whose message is gone is dropped, and the
  // busy flag is checked again so that it cannot stay up for good.
  Transcription* at = entry_at(s, a.transcription_index);
  // Tried in order: the entry at the recorded position if it waits for this address, then the
  // first entry that waits for it, then the entry at that position if it at least names the
  // address.
  Transcription* t = at && awaits(*at, a.url) ? at : nullptr;
  if (!t) {
    auto waiting = std::find_if(s.transcriptions.begin(), s.transcriptions.end(),
                                [&](const Transcription& e) { return awaits(e, a.url); });
    if (waiting != s.transcriptions.end()) t = &*waiting;
  }
  if (!t && at && names(*at, a.url)) t = at;
  if (!t) {
    downloads_finished(s);
    return noop();
  }
  bool failed = !a.result.has_value();
  std::string text = failed ? a.result.error() : a.result.value();
  // The last field marks the download as over for failures as well; otherwise a page that cannot
  // be fetched would keep the state busy.
  t->url_contents[a.url] = UrlContent{failed, text, true};
  if (failed) {
    // Marks the mention in the visible text: see @X becomes see @X [erreur] for a failed address
    // X.
    std::string from = "@" + a.url;
    std::string to = from + " [erreur]";
    std::string result;
    // The result is built in a second string and the search goes on after each hit. The
    // replacement contains the searched text, so searching it again from the start would never
    // end.
    size_t pos = 0;
    for (;;) {
      size_t hit = t->text.find(from, pos);
      if (hit == std::string::npos) break;
      result.append(t->text, pos, hit - pos);
      result += to;
      pos = hit + from.size();
    }
    // Copies what follows the last hit, or the whole text when there was none.
    result.append(t->text, pos, std::string::npos);
    t->text = std::move(result);
  }
  // Other pages are still awaited, so the idle notice is left to the call that handles the last of
  // them.
  if (!downloads_finished(s)) return noop();
  return {effect::NotifyEffectsIdle{}};
}

// ---- profile, settings, indexing -------------------------------------------

EffectList on_profile_loaded(CoreState& s, action::ProfileLoaded a) {
  // Removes profile blocks from earlier turns first, so that the history does not carry an old
  // profile beside the new one.
  strip_profile_blocks(s.conversation_history);
  // Pages fetched for the previous profile do not belong to the new one.
  s.profile_url_contents.clear();
  if (a.text.empty()) {
    out("⚠️  Aucun fichier trouvé dans le dossier de profil, suppression du profil en cours");
    s.profile_name.reset();
    s.profile_folder.reset();
    s.profile_text.reset();
    // The empty path is saved too, so the cleared profile is also forgotten in the settings.
    return {effect::SaveProfilePath{""}};
  }
  s.profile_name = a.name;
  s.profile_folder = a.folder;
  s.profile_text = a.text;
  out("✅ Profil chargé depuis dossier : " + a.name);
  EffectList effects;
  auto urls = web_fetch::extract_urls(a.text);
  if (!urls.empty()) {
    out(fmt::format("🌐 Détection de {} URL(s) dans le profil, lancement des téléchargements...", urls.size()));
    for (auto& u : urls) {
      // Marks the page as awaited before its download is asked for, as for the messages.
      s.profile_url_contents[u] = download_placeholder();
      effects.push_back(effect::FetchProfileUrl{u});
    }
  }
  // Placed after the downloads, so the list is never empty, even for a profile without addresses.
  effects.push_back(effect::SaveProfilePath{a.folder});
  return effects;
}

// Accepts a folder only when it holds something that can be indexed. Otherwise it returns before
// touching the state, and the earlier folder stays selected.
EffectList on_rag_folder_checked(CoreState& s, action::RagFolderChecked a) {
  if (a.supported_files == 0) {
    out("⚠️  Aucun fichier supporté trouvé dans le dossier RAG, sélection annulée");
    return noop();
  }
  s.rag_database_path = a.path;
  s.rag_folder_name = a.name;
  out(fmt::format("✅ Dossier RAG validé : {} fichier(s) supporté(s)", a.supported_files));
  return {effect::SaveSettings{}};
}

// Starts indexing the selected folder. With no folder it records a failure with a message for the
// interface and asks for no work.
EffectList on_start_indexing(CoreState& s) {
  out("🔵 RAG Indexing: StartRagIndexing reçu");
  if (s.rag_database_path.empty()) {
    out("❌ RAG Indexing: Chemin vide, annulation");
    s.rag_indexing_status = indexing::Failed{"Aucun répertoire sélectionné pour l'indexation"};
    s.rag_indexing_message = "Aucun répertoire sélectionné";
    return noop();
  }
  s.rag_indexing_status = indexing::Running{};
  // Starts again from zero, so the progress of an earlier run is not shown for this one.
  s.rag_indexing_progress = 0.0f;
  s.rag_indexing_message = "Indexation en cours...";
  out("🚀 RAG Indexing: Démarrage de l'indexation (path=" + s.rag_database_path + ")");
  return {effect::IndexRagFolder{s.rag_database_path}};
}

// Stores the fraction as it came and logs only some steps, which keeps the console short.
EffectList on_indexing_progress(CoreState& s, float fraction) {
  s.rag_indexing_progress = fraction;
  float scaled = fraction * 100.0f;
  int32_t p;
  // As with the compression target, a float outside the integer range must not be cast, so NaN and
  // both extremes are handled first.
  if (std::isnan(scaled))
    p = 0;
  else if (scaled >= 2147483647.0f)
    p = std::numeric_limits<int32_t>::max();
  else if (scaled <= -2147483648.0f)
    p = std::numeric_limits<int32_t>::min();
  else
    p = static_cast<int32_t>(scaled);
  // Decimals are cut off, not rounded: 0.5 gives 50 and is logged, while 0.375 gives 37 and is
  // not. Two reports within the same tenth step, such as 50.1 and 50.6, both log 50.
  if (p % 10 == 0) out(fmt::format("📊 RAG Indexing: Progression {}%", p));
  return noop();
}

// Sets status, message and progress together so that the interface shows one consistent outcome:
// full progress on success, zero on failure.
EffectList on_indexing_finished(CoreState& s, action::RagIndexingFinished a) {
  if (a.result.has_value()) {
    const std::string& m = a.result.value();
    out("✅ RAG Indexing: Succès - " + m);
    s.rag_indexing_status = indexing::Done{m};
    s.rag_indexing_message = m;
    s.rag_indexing_progress = 1.0f;
  } else {
    const std::string& m = a.result.error();
    out("❌ RAG Indexing: Erreur - " + m);
    s.rag_indexing_status = indexing::Failed{m};
    s.rag_indexing_message = m;
    s.rag_indexing_progress = 0.0f;
  }
  return noop();
}

// The value is read only when there is one; an error and a false flag both mean not healthy.
bool healthy(const HealthResult& r) { return r.has_value() && r.value(); }

}  // namespace

// ---- public helpers ------------------------------------------------------------

std::string resolve_model_name(const config::LlmConfig& llm, std::string_view preset) {
  // A preset gives its technical name. A name without a preset is returned as it is, so a model
  // taken straight from the server's list also works.
  auto it = llm.models.find(std::string(preset));
  if (it != llm.models.end()) return it->second.model_name;
  return std::string(preset);
}

// Keeps the order of the list, which becomes the order of the texts in the request. The pointers
// are valid only as long as the given vector is not resized.
std::vector<const Transcription*> select_to_send(const std::vector<Transcription>& entries) {
  std::vector<const Transcription*> out;
  for (const auto& e : entries)
    if (e.status == TranscriptionStatus::ToSend) out.push_back(&e);
  return out;
}

// The same selection under a second name, so both callers follow one rule for what counts as
// sendable.
std::vector<const Transcription*> sendable_transcriptions(const std::vector<Transcription>& entries) {
  return select_to_send(entries);
}

// A file is shown by its name, so the history does not fill up with file contents.
std::vector<std::string> display_parts(const std::vector<const Transcription*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) out.push_back(e->file_name ? *e->file_name : e->content);
  return out;
}

// Uses a file's extracted text where there is one, since its name alone would be a poor search
// query.
std::vector<std::string> query_parts(const std::vector<const Transcription*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) out.push_back(e->extracted_content ? *e->extracted_content : e->content);
  return out;
}

// Wraps file text in opening and closing lines that both carry the name, so the model can tell
// several files apart.
std::string file_block(const std::string& name, const std::string& extracted) {
  return ">>>>>>>>>>> contenu du fichier : " + name + " >>>>>>>>>\n" + extracted + "\n>>>>> fin fichier : " + name +
         " >>>>>>>>>>>";
}

std::vector<std::string> request_parts(const std::vector<const Transcription*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) {
    if (!e->extracted_content)
      out.push_back(e->content);
    else
      out.push_back(file_block(e->file_name.value_or("fichier"), *e->extracted_content));
  }
  return out;
}

// These three joins put an empty line between messages; they differ only in which form of each
// message they take.
std::string query_text(const std::vector<const Transcription*>& entries) { return join(query_parts(entries), "\n\n"); }
std::string display_text(const std::vector<const Transcription*>& entries) {
  return join(display_parts(entries), "\n\n");
}
std::string model_text(const std::vector<const Transcription*>& entries) {
  return join(request_parts(entries), "\n\n");
}

// Quotes text for the console and for the passages sent to the model. A line break inside becomes
// a backslash and n, so the result stays on one line.
std::string debug_quote(std::string_view text) {
  static constexpr std::pair<char32_t, std::string_view> kEscapes[] = {
      {U'"', "\\\""}, {U'\\', "\\\\"}, {U'\t', "\\t"}, {U'\r', "\\r"}, {U'\n', "\\n"}, {U'\0', "\\0"}};
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    // Decodes one character at a time from the rest of the text. A bad byte moves on by one only,
    // so valid characters after it are still read correctly.
    auto ch = pv::decode_utf8_char(text.substr(i));
    if (!ch) {
      out += "\xEF\xBF\xBD";  // not UTF-8: one replacement character per bad byte
      ++i;
      continue;
    }
    const char32_t c = ch->code_point;
    auto escape = std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const auto& e) { return e.first == c; });
    if (escape != std::end(kEscapes))
      out += escape->second;
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))  // other control characters
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    else  // every other character stays as it is
      out.append(text.substr(i, ch->length));
    // Moves on by the character's length in bytes, not by one, or the rest of a multi-byte
    // character would be read as bad bytes.
    i += ch->length;
  }
  return out + "\"";
}

// Writes Some around a quoted value and None without one, so a missing text and an empty text look
// different.
std::string debug_quote_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

// Writes the metadata on one line, with the extra pairs in braces. This text becomes part of the
// passages given to the model, so changing it changes the prompt.
std::string render_chunk_metadata(const rag::chunking::ChunkMetadata& m) {
  std::string extra = "{";
  bool first = true;
  for (const auto& [k, v] : m.extra) {
    if (!first) extra += ", ";
    first = false;
    extra += debug_quote(k) + ": " + debug_quote(v);
  }
  extra += "}";
  // Doubled braces in the format text print as single ones.
  return fmt::format(
      "ChunkMetadata {{ filename: {}, page_number: {}, chunk_number: {}, start_pos: {}, end_pos: {}, extra: {} }}",
      debug_quote_optional(m.filename), m.page_number ? fmt::format("Some({})", *m.page_number) : "None",
      m.chunk_number, m.start_pos, m.end_pos, extra);
}

// Gives one block per passage: where it comes from, then its text, closed by a line break.
std::vector<std::string> format_local_results(const std::vector<rag::DocumentChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks)
    out.push_back("Document: " + render_chunk_metadata(c.metadata) + "\nContenu: " + c.text + "\n");
  return out;
}

// Each block already ends with a line break, so this separator leaves an empty line between two
// passages. No results give an empty string.
std::string local_context(const std::vector<rag::DocumentChunk>& chunks) {
  return join(format_local_results(chunks), "\n");
}

// Cuts at the first two colons at most, so a:b:c:d gives a, b and c:d. Text without a colon comes
// back as a single part.
std::vector<std::string> split_at_colons(std::string_view text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (parts.size() < 2) {
    size_t hit = text.find(':', pos);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(text.substr(pos, hit - pos));
    pos = hit + 1;
  }
  // The rest is added even when it is empty, so the list has between one and three parts.
  parts.emplace_back(text.substr(pos));
  return parts;
}

// Applies the plain rule: it drops what is marked to send, whether or not a request took it.
// purge_sent is the narrower form used when an answer arrives.
void remove_sent_transcriptions(std::vector<Transcription>& entries) {
  std::erase_if(entries, [](const Transcription& t) { return t.status == TranscriptionStatus::ToSend; });
}

// An answer removes the messages its request took that are still to send.
// Messages typed, dictated or attached while the model was answering were
// never sent: removing every message to send, as the plain rule does, would
// lose them (and an editor left open) without a trace.
void purge_sent(std::vector<Transcription>& entries) {
  // Both conditions count: a message that was sent but excluded by the user while the model
  // answered also stays.
  std::erase_if(entries,
                [](const Transcription& t) { return t.in_flight && t.status == TranscriptionStatus::ToSend; });
}

// Returns the body between the marker lines, or the whole text when the opening marker, the end of
// its line or the closing marker is missing. For a block made by write_profile_block, this gives
// back the body it was given.
std::string extract_profile_block(const std::string& text) {
  size_t start = text.find(kProfileStart);
  if (start == std::string::npos) return text;
  // Skips the rest of the opening line, which holds the profile's name.
  size_t nl = text.find('\n', start);
  if (nl == std::string::npos) return text;
  // Starting right after that line break also finds the closing marker of an empty body, which
  // then gives an empty string.
  size_t end = text.find(kProfileEnd, nl + 1);
  if (end == std::string::npos) return text;
  return text.substr(nl + 1, end - (nl + 1));
}

// Cuts marked blocks out of the user texts and leaves the text around them; answers are not
// touched.
void strip_profile_blocks(std::vector<ConversationTurn>& turns) {
  for (auto& t : turns) {
    for (;;) {
      size_t start = t.user_text.find(kProfileStart);
      if (start == std::string::npos) break;
      // A block without its closing marker is left in place, since there is no telling where it
      // ends. This break also keeps the loop from finding the same opening again and again.
      size_t end = t.user_text.find(kProfileEndBare, start + kProfileStart.size());
      if (end == std::string::npos) break;
      size_t stop = end + kProfileEndBare.size();
      // Takes the line break after the block with it, so no blank line is left where the block
      // stood.
      if (stop < t.user_text.size() && t.user_text[stop] == '\n') ++stop;
      t.user_text.erase(start, stop - start);
    }
  }
}

// The counterpart of extract_profile_block: the name must stay on the opening line and the body
// must begin on the next, or the extraction would cut in the wrong place.
std::string write_profile_block(const std::string& name, const std::string& body) {
  return ">>>>>>>> Début Rôle et Profil : " + name + " >>>>>>>>>>>>>>>\n" + body + std::string(kProfileEnd);
}

// Takes the oldest waiting recording and marks the state as transcribing. It does not check that
// flag itself, so callers must make sure no transcription is running.
EffectList start_next_transcription(CoreState& state) {
  if (state.pending_recordings.empty()) return noop();
  PendingRecording next = std::move(state.pending_recordings.front());
  state.pending_recordings.pop_front();
  state.transcribing = true;
  return {effect::TranscribeAudio{std::move(next)}};
}

// ---- the reducer -----------------------------------------------------------------

EffectList handle_action(CoreState& state, Action action) {
  // Uses the configuration of the process; the overload below takes it as a parameter, so the
  // reducer can run with any other.
  return handle_action(state, std::move(action), config::CONFIG());
}

// Takes the action by value, so the handlers can move large contents such as sound, texts and
// paths out of it instead of copying them.
EffectList handle_action(CoreState& s, Action action, const config::Config& cfg) {
  namespace a = core::action;
  // A kind of action that no lambda accepts stops the build here, so a new kind cannot be
  // forgotten.
  return std::visit(
      pv::Overload{
          [&](a::RefreshAudioDevices&) -> EffectList { return {effect::ListAudioDevices{}}; },
          [&](a::AudioDevicesListed& x) -> EffectList {
            s.audio_devices = x.devices;
            bool listed = false;
            // The listed flag is needed only for the model messages and is ignored here.
            s.selected_audio_device = choose(x.devices, x.default_device, &listed);
            return noop();
          },
          [&](a::SelectAudioDevice& x) -> EffectList {
            s.selected_audio_device = x.name;
            return {effect::SaveSettings{}};
          },
          [&](a::StartRecording&) -> EffectList {
            // Set when the capture is asked for, not when it begins; a finished or failed capture
            // clears it again.
            s.recording_started_at = std::chrono::steady_clock::now();
            return {effect::StartAudioCapture{}};
          },
          [&](a::StopRecording&) -> EffectList { return {effect::StopAudioCapture{}}; },
          [&](a::RecordingCaptured& x) { return on_recording_captured(s, std::move(x)); },
          [&](a::TranscriptionReceived& x) { return on_transcription_received(s, std::move(x)); },
          [&](a::AudioFileTranscriptionStarted& x) { return on_audio_file_started(s, std::move(x)); },
          [&](a::AudioChunkTranscribed& x) { return on_audio_chunk(s, x); },
          [&](a::AudioFileTranscribed& x) { return on_audio_file_done(s, std::move(x)); },
          [&](a::AddEmptyTranscription&) -> EffectList {
            Transcription t;
            // Numbered by its place, not from next_transcription_id, so this id can equal that of
            // an audio file's entry.
            t.id = s.transcriptions.size() + 1;
            t.status = TranscriptionStatus::ToSend;
            t.editing = true;
            s.transcriptions.push_back(std::move(t));
            return noop();
          },
          [&](a::UpdateTranscriptionText& x) -> EffectList {
            // Text and content are kept equal while typing, so content is up to date when the
            // message is sent.
            if (auto* t = entry_at(s, x.index); t && t->editing) {
              t->text = x.text;
              t->content = x.text;
            }
            return noop();
          },
          [&](a::FinishTranscriptionEdit& x) { return on_finish_edit(s, x.index); },
          [&](a::CancelTranscriptionEdit& x) { return on_cancel_edit(s, x.index); },
          [&](a::EditTranscription& x) -> EffectList {
            // Images and files are not editable, because their entries stand for attached data and
            // not for typed text.
            if (auto* t = entry_at(s, x.index); t && !t->is_image && !t->file_name) {
              t->content = t->text;
              t->editing = true;
              // Opening an excluded message for editing makes it sendable again.
              if (t->status == TranscriptionStatus::Excluded) t->status = TranscriptionStatus::ToSend;
            }
            return noop();
          },
          [&](a::OpenFilePicker&) -> EffectList {
            out("📂 Ouverture du sélecteur de fichiers");
            return {effect::PickFiles{}};
          },
          [&](a::FilesPicked& x) -> EffectList {
            out(fmt::format("📂 {} fichiers sélectionnés pour import", x.paths.size()));
            return {effect::ProcessFiles{std::move(x.paths)}};
          },
          [&](a::FileDropped& x) -> EffectList {
            out("📂 Fichier déposé : " + x.path.string());
            return {effect::ProcessFiles{{std::move(x.path)}}};
          },
          [&](a::FilesImported& x) { return on_files_imported(s, std::move(x)); },
          [&](a::ToggleTranscriptionSendStatus& x) -> EffectList {
            if (auto* t = entry_at(s, x.index)) {
              // The result will set the status itself when it arrives, so a change made before
              // then would be overwritten.
              if (t->processing)
                out("⚠️  Impossible de modifier le statut : transcription en cours");
              else
                t->status = t->status == TranscriptionStatus::ToSend ? TranscriptionStatus::Excluded
                                                                     : TranscriptionStatus::ToSend;
            }
            return noop();
          },
          [&](a::WebContentFetched& x) { return on_web_content(s, std::move(x)); },
          [&](a::SendToLlm&) { return on_send(s, cfg); },
          [&](a::LlmGenerationCompleted& x) { return on_generation_completed(s, std::move(x)); },
          [&](a::StartCompression&) { return on_start_compression(s, cfg); },
          [&](a::HistoryCompressed& x) { return on_history_compressed(s, std::move(x)); },
          [&](a::LocalRagResults& x) { return on_local_results(s, std::move(x), cfg); },
          [&](a::LocalRagFailed& x) { return on_local_failed(s, std::move(x), cfg); },
          [&](a::EtalabSearchCompleted& x) { return on_etalab_completed(s, std::move(x), cfg); },
          [&](a::LoadProfile&) -> EffectList { return {effect::LoadProfileFolder{}}; },
          [&](a::ChooseProfileFolder&) -> EffectList { return {effect::PickProfileFolder{}}; },
          [&](a::ChooseProfileFolderClicked&) -> EffectList { return {effect::PickProfileFolder{}}; },
          [&](a::ProfileFolderChosen& x) -> EffectList { return {effect::LoadProfileFromFolder{std::move(x.folder)}}; },
          [&](a::ProfileLoaded& x) { return on_profile_loaded(s, std::move(x)); },
          [&](a::DeleteProfile&) -> EffectList {
            out("🗑️  Suppression du profil");
            s.profile_text.reset();
            s.profile_name.reset();
            s.profile_folder.reset();
            s.profile_url_contents.clear();
            // Saving the empty path keeps the removed profile from being recorded as the selected
            // one.
            return {effect::SaveProfilePath{""}};
          },
          [&](a::ExportSession&) -> EffectList { return {effect::ExportConversation{}}; },
          [&](a::ExportSessionClicked&) -> EffectList { return {effect::ExportConversation{}}; },
          [&](a::ExportPathChosen& x) -> EffectList {
            // The text is built only now, when the path is known, so it includes turns added while
            // the dialog was open.
            return {effect::WriteExport{std::move(x.path), s.export_conversation_text()}};
          },
          [&](a::ExportFinished&) -> EffectList { return noop(); },
          [&](a::ImportSession&) -> EffectList { return {effect::PickSessionFile{}}; },
          [&](a::ImportSessionClicked&) -> EffectList { return {effect::PickSessionFile{}}; },
          [&](a::SessionFileChosen& x) -> EffectList { return {effect::ReadSessionFile{std::move(x.path)}}; },
          [&](a::SessionFileRead& x) -> EffectList {
            if (!x.result.has_value()) {
              // A file that could not be read leaves the current conversation as it is.
              err("❌ Import échoué : " + x.result.error());
              return noop();
            }
            s.import_session_text(x.result.value());
            return {effect::NoopAfterEntryUpdate{}};
          },
          [&](a::RequestConversationReset&) -> EffectList {
            // Only asks for confirmation; the conversation is cleared by the confirming action.
            s.reset_confirm_shown = true;
            return noop();
          },
          [&](a::ConfirmConversationReset&) -> EffectList {
            s.clear_conversation();
            return noop();
          },
          [&](a::CancelConversationReset&) -> EffectList {
            s.reset_confirm_shown = false;
            return noop();
          },
          [&](a::OpenSettings&) -> EffectList {
            s.settings_shown = true;
            return noop();
          },
          [&](a::CloseSettings&) -> EffectList {
            s.settings_shown = false;
            // Closing the dialog saves the settings even if nothing was changed in it.
            return {effect::SaveSettings{}};
          },
          [&](a::RefreshLlmModels&) -> EffectList { return {effect::ListLlmModels{}}; },
          [&](a::LlmModelsListed& x) { return on_models_listed(s, std::move(x)); },
          [&](a::SelectLlmModel& x) -> EffectList {
            s.selected_llm_model = x.model;
            return {effect::SaveSettings{}};
          },
          [&](a::SelectLlmModelClicked& x) -> EffectList {
            s.selected_llm_model = x.model;
            return {effect::SaveSettings{}};
          },
          [&](a::SetTimestampEnabled& x) -> EffectList {
            s.timestamp_enabled = x.enabled;
            return {effect::SaveSettings{}};
          },
          [&](a::SetTransmitLocation& x) -> EffectList {
            s.transmit_location = x.enabled;
            return {effect::SaveSettings{}};
          },
          [&](a::SetLocationField& x) -> EffectList {
            switch (x.field) {
              case 1:
                s.location_establishment = x.text;
                break;
              case 2:
                s.location_city = x.text;
                break;
              case 3:
                s.location_department = x.text;
                break;
              case 4:
                s.location_region = x.text;
                break;
              case 5:
                s.location_country = x.text;
                break;
              default:
                // Field 0 and any number above 5 end up here.
                s.location_service = x.text;
                break;
            }
            return {effect::SaveSettings{}};
          },
          [&](a::SetRagEnabled& x) -> EffectList {
            s.rag_enabled = x.enabled;
            return {effect::SaveSettings{}};
          },
          [&](a::ChooseRagFolder&) -> EffectList { return {effect::PickRagFolder{}}; },
          [&](a::ChooseRagFolderClicked&) -> EffectList { return {effect::PickRagFolder{}}; },
          [&](a::RagFolderChosen& x) -> EffectList { return {effect::CheckRagFolder{std::move(x.folder)}}; },
          [&](a::RagFolderChecked& x) { return on_rag_folder_checked(s, std::move(x)); },
          [&](a::StartRagIndexing&) { return on_start_indexing(s); },
          [&](a::StartRagIndexingClicked&) { return on_start_indexing(s); },
          [&](a::RagIndexingProgress& x) { return on_indexing_progress(s, x.fraction); },
          [&](a::RagIndexingFinished& x) { return on_indexing_finished(s, std::move(x)); },
          [&](a::RequestRagReset&) -> EffectList {
            s.rag_reset_confirm_shown = true;
            return noop();
          },
          [&](a::ConfirmRagReset&) -> EffectList {
            s.rag_reset_confirm_shown = false;
            s.rag_indexing_status = indexing::Idle{};
            s.rag_indexing_progress = 0.0f;
            s.rag_indexing_message.reset();
            return noop();
          },
          [&](a::CancelRagReset&) -> EffectList {
            s.rag_reset_confirm_shown = false;
            return noop();
          },
          [&](a::RagResetFinished& x) -> EffectList {
            // Only reports the outcome; the indexing status was already set back when the reset
            // was confirmed.
            if (!x.error)
              out("✅ Base RAG réinitialisée avec succès");
            else
              err("❌ Erreur lors du reset RAG: " + *x.error);
            return noop();
          },
          [&](a::SetEtalabEnabled& x) -> EffectList {
            s.etalab_enabled = x.enabled;
            return {effect::SaveEtalabPreferences{}};
          },
          [&](a::ToggleEtalabCollection& x) -> EffectList {
            // A reference, so the changes reach the state. Newly selected collections go to the
            // end, and each id is in the list at most once as long as it is changed only here.
            auto& ids = s.etalab_selected_collection_ids;
            auto it = std::find(ids.begin(), ids.end(), x.id);
            if (it != ids.end())
              ids.erase(it);
            else
              ids.push_back(x.id);
            return {effect::SaveEtalabPreferences{}};
          },
          [&](a::CheckTranscriptionApi&) -> EffectList { return {effect::CheckTranscriptionHealth{}}; },
          [&](a::TranscriptionApiChecked& x) -> EffectList {
            // The state stores the opposite of healthy: it records that the service is down.
            s.transcription_api_down = !healthy(x.result);
            return noop();
          },
          [&](a::CheckLlmApi&) -> EffectList { return {effect::CheckLlmHealth{}}; },
          [&](a::LlmApiChecked& x) -> EffectList {
            s.llm_api_down = !healthy(x.result);
            return noop();
          },
          [&](a::EffectsIdle&) -> EffectList { return noop(); },
          [&](a::AudioCaptureFailed& x) -> EffectList {
            err("❌ Erreur capture audio : " + x.message);
            // No sound will arrive for this recording, so its start time must be cleared here.
            s.recording_started_at.reset();
            return noop();
          },
      },
      action);
}

}  // namespace parlevox::core::handlers
