/*
 * Carries out the effects that need a remote service or the configuration, and hands each outcome
 * back to the core. Most of them follow one path: take the request by value, obtain a client or
 * key, await the call, then report through ctx.complete with either a value or an error. A failed
 * setup is reported with the same action as a failed call, so the core has one place to handle
 * both. The collection listing differs: it has no completing action and writes its result straight
 * into the state. The small helpers build prompts, translate between presets and model ids, and
 * filter selections.
 */
#include "bridge/service_effects.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "api/llm.h"
#include "api/transcription.h"
#include "config/load.h"
#include "core/console.h"
#include "core/handlers.h"
#include "rag/etalab_collections.h"

namespace parlevox::bridge::effects {
namespace a = core::action;
namespace e = core::effect;
using core::console::err;
using core::console::out;

namespace {

// Each pair becomes one turn with its order kept: first the user's text, then the reply. The
// history is copied, so the request it came from stays intact.
std::vector<api::llm::ChatTurn> to_turns(const std::vector<std::pair<std::string, std::string>>& history) {
  std::vector<api::llm::ChatTurn> turns;
  turns.reserve(history.size());
  for (const auto& [u, r] : history) turns.push_back({u, r});
  return turns;
}

}  // namespace

std::string model_name_for_preset(const config::LlmConfig& llm, std::string_view preset) {
  return core::handlers::resolve_model_name(llm, preset);
}

std::string preset_for_model_name(const config::LlmConfig& llm, std::string_view model_name) {
  for (const auto& [name, info] : llm.models)
    if (info.model_name == model_name) return name;
  return std::string(model_name);
}

void retain_known_collection_ids(std::vector<uint32_t>& selected, const std::vector<uint32_t>& received) {
  // An id is dropped when the search through `received` runs to its end. With 3, 7, 9 selected and
  // 9, 3 received, 3 and 9 remain, in that order; an empty `received` clears the selection.
  std::erase_if(selected,
                [&](uint32_t id) { return std::find(received.begin(), received.end(), id) == received.end(); });
}

boost::asio::awaitable<bool> fetch_etalab_collections_effect(StateHandle state) {
  std::string key = rag::etalab_collections::albert_api_key();
  if (key.empty()) {
    // The flag must be cleared on this path too, or the interface would go on showing a listing in
    // progress that was never started.
    state.write([](core::CoreState& s) { s.etalab_loading = false; });
    co_return false;
  }
  std::string url = state.config().rag.collections_url;
  auto result = co_await rag::etalab_collections::fetch_collections(url, key);
  if (result.has_value()) {
    auto list = std::move(result).value();
    // List, selection and flag change inside one write, so no reader meets a new list beside a
    // selection made from the old one. The ids are gathered first because the list is moved away
    // on the line after.
    state.write([&](core::CoreState& s) {
      std::vector<uint32_t> ids;
      for (const auto& c : list) ids.push_back(c.id);
      s.etalab_collections = std::move(list);
      retain_known_collection_ids(s.etalab_selected_collection_ids, ids);
      s.etalab_loading = false;
    });
    co_return true;
  }
  err("❌ Erreur fetch collections Etalab: " + result.error());
  // The selection is left as it was: only a successful listing decides which ids still exist.
  state.write([](core::CoreState& s) {
    s.etalab_collections.clear();
    s.etalab_loading = false;
  });
  co_return true;
}

boost::asio::awaitable<void> check_transcription_health(EffectContext& ctx) {
  // Without the shared state there is no client to ask with, so its error is reported as the
  // outcome of the check. Either way the effect completes exactly once.
  const auto& state = global_state::init_global_state();
  if (!state) {
    ctx.complete(a::TranscriptionApiChecked{pv::Err(state.error())});
    co_return;
  }
  std::string url = config::CONFIG().speakes.health_url;
  auto result = co_await api::transcription::health_check(state.value().http_client, std::move(url));
  ctx.complete(a::TranscriptionApiChecked{std::move(result)});
}

boost::asio::awaitable<void> check_llm_health(EffectContext& ctx) {
  const auto& state = global_state::init_global_state();
  if (!state) {
    ctx.complete(a::LlmApiChecked{pv::Err(state.error())});
    co_return;
  }
  std::string url = config::CONFIG().llm.api_url;
  auto result = co_await api::llm::check_health(state.value().llm_client, std::move(url));
  // Only the fact of success is passed on; whatever value the check returned is replaced by true.
  if (result)
    ctx.complete(a::LlmApiChecked{true});
  else
    ctx.complete(a::LlmApiChecked{pv::Err(result.error())});
}

void list_llm_models(EffectContext& ctx) {
  const auto& llm = config::CONFIG().llm;
  std::vector<std::string> models;
  for (const auto& [name, info] : llm.models) models.push_back(name);
  // Sorting makes the order shown independent of the order of the configuration's table.
  std::sort(models.begin(), models.end());
  // default_model may hold a service model id or a preset name. An id is turned into its preset; a
  // text that matches no id comes back unchanged and is still found below if it names a preset. If
  // neither applies, the list is sent without a default.
  std::string preset = preset_for_model_name(llm, llm.default_model);
  std::optional<std::string> def;
  if (std::find(models.begin(), models.end(), preset) != models.end()) def = preset;
  ctx.complete(a::LlmModelsListed{std::move(models), std::move(def)});
}

std::string location_line(const core::CoreState& s) {
  std::vector<std::string> items;
  // Unset fields are skipped together with their label, so no separator is left dangling. With
  // only the city and country set, the result is "Ville: Lyon, Pays: France".
  auto add = [&](const char* label, const std::string& v) {
    if (!v.empty()) items.push_back(std::string(label) + v);
  };
  add("Service: ", s.location_service);
  add("Établissement: ", s.location_establishment);
  add("Ville: ", s.location_city);
  add("Département: ", s.location_department);
  add("Région: ", s.location_region);
  add("Pays: ", s.location_country);
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) joined += ", ";
    joined += items[i];
  }
  return joined;
}

boost::asio::awaitable<void> send_to_llm_effect(e::RequestLlmCompletion r, EffectContext& ctx) {
  out("🚀 Envoi au LLM démarré");
  out("   - Modèle: " + r.model);
  out(fmt::format("   - User text: {} chars", r.user_text.size()));
  out(fmt::format("   - History: {} entrées", r.history.size()));
  out(fmt::format("   - Local images: {}", r.local_images.size()));
  out(fmt::format("   - Web images: {}", r.web_images.size()));
  struct Settings {
    bool timestamp;
    bool location;
    std::string items;
  };
  // The settings are copied out in one read, before the first suspension, so this request uses one
  // consistent set even if the user changes them while it is running.
  Settings st = ctx.state().read([](const core::CoreState& s) {
    return Settings{s.timestamp_enabled, s.transmit_location, location_line(s)};
  });
  std::string text = std::move(r.user_text);
  if (st.timestamp) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The formatted time takes 19 characters plus the terminator, which fits the buffer.
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    text = std::string("[") + buf + "]\n" + text;
    out(std::string("   ✅ Timestamp ajouté: ") + buf);
  }
  // Prepended after the timestamp, so the location ends up as the first line, the time as the
  // second and the user's text below. The item check avoids an empty location line when the option
  // is on but no field is set.
  if (st.location && !st.items.empty()) {
    text = "[Localisation: " + st.items + "]\n" + text;
    out("   ✅ Localisation ajoutée: " + st.items);
  }
  std::vector<api::llm::EncodedImage> images;
  // Local images come before web images, in the order of the request.
  for (auto& i : r.local_images) images.push_back({i.mime_type, i.data});
  for (auto& i : r.web_images) images.push_back({i.mime_type, i.data});
  out(fmt::format("   📸 Total images: {}", images.size()));

  auto client = api::llm::new_llm_client();
  if (!client) {
    err("❌ Erreur création client LLM: " + client.error());
    // The display text travels back on failure as well, so the core receives it with either
    // outcome.
    ctx.complete(a::LlmGenerationCompleted{pv::Err("Erreur initialisation API: " + client.error()),
                                           std::move(r.user_text_display)});
    co_return;
  }
  // Starts as an error only because the variable has to exist before the branches; both of them
  // overwrite it.
  pv::Result<std::string, std::string> answer = pv::Err(std::string());
  if (!images.empty()) {
    out("   🖼️  Mode texte + images");
    answer = co_await api::llm::chat_completion_with_images(*client, std::move(text), to_turns(r.history),
                                                            std::move(images), r.model);
  } else {
    out("   🔤 Mode texte seul");
    answer = co_await api::llm::chat_completion(*client, std::move(text), to_turns(r.history), r.model);
  }
  // Logged before the completion below, which moves the answer away.
  if (!answer)
    err("❌ Erreur API LLM: " + answer.error());
  else
    out(fmt::format("✅ Réponse LLM reçue: {} chars", answer.value().size()));
  ctx.complete(a::LlmGenerationCompleted{std::move(answer), std::move(r.user_text_display)});
  out("🏁 Envoi au LLM terminé");
}

std::string compression_prompt(uint32_t target_words, const std::string& history_text) {
  return fmt::format(
      "Tu dois résumer l'historique de conversation suivant en environ {} mots.\nGarde les informations importantes "
      "et le contexte essentiel.\nRéponds UNIQUEMENT avec le résumé, sans commentaires supplémentaires.\n\n"
      "Historique à résumer:\n\n{}",
      target_words, history_text);
}

boost::asio::awaitable<void> compress_history(e::CompressHistory r, EffectContext& ctx) {
  out("📊 Compression de l'historique démarrée");
  out("   - Modèle: " + r.model);
  out(fmt::format("   - Historique: {} chars", r.history_text.size()));
  out(fmt::format("   - Mots cible: {}", r.target_words));
  std::string prompt = compression_prompt(r.target_words, r.history_text);
  std::vector<api::llm::ChatTurn> turns;
  // The profile goes in as an earlier user turn with an empty reply. The history to be summarised
  // is not sent as turns: it stands inside the prompt itself.
  if (r.profile_text) turns.push_back({*r.profile_text, ""});
  auto client = api::llm::new_llm_client();
  if (!client) {
    err("❌ Erreur création client LLM pour compression: " + client.error());
    ctx.complete(a::HistoryCompressed{pv::Err("Erreur initialisation API: " + client.error())});
    co_return;
  }
  out("   🔤 Envoi au LLM pour compression");
  auto summary = co_await api::llm::chat_completion(*client, std::move(prompt), std::move(turns), r.model);
  if (summary)
    out(fmt::format("✅ Compression reçue: {} mots", core::count_words(summary.value())));
  else
    err("❌ Erreur API LLM compression: " + summary.error());
  ctx.complete(a::HistoryCompressed{std::move(summary)});
  out("🏁 Compression de l'historique terminée");
}

// The search client prints the search's two console lines itself.
boost::asio::awaitable<void> search_etalab(e::SearchEtalab r, EffectContext& ctx) {
  namespace ec = rag::etalab_collections;
  std::string key = ec::albert_api_key();
  // Nothing is sent without a key, but the search still completes, with an error, so that whoever
  // waits for it can go on.
  if (key.empty()) {
    ctx.complete(a::EtalabSearchCompleted{pv::Err(std::string("API_KEY manquante"))});
    co_return;
  }
  std::string url = config::CONFIG().rag.search_url;
  auto hits = co_await ec::search_collections(std::move(url), std::move(key), std::move(r.prompt),
                                              std::move(r.collection_ids), static_cast<int64_t>(r.limit));
  if (!hits) {
    ctx.complete(a::EtalabSearchCompleted{pv::Err(hits.error())});
    co_return;
  }
  // The hits are turned into text here, so the core receives a ready block rather than a list.
  ctx.complete(a::EtalabSearchCompleted{ec::format_search_results(std::move(hits).value())});
}

boost::asio::awaitable<void> transcribe_recording(core::PendingRecording rec, EffectContext& ctx) {
  const auto& state = global_state::init_global_state();
  if (!state) {
    ctx.complete(a::TranscriptionReceived{pv::Err(state.error()), rec.id});
    co_return;
  }
  // Only the audio is moved out of the recording. Its id stays readable and is returned on success
  // and failure alike, which ties the text to the recording it belongs to.
  pv::Bytes wav = pv::Bytes::from_vector(std::move(rec.wav));
  auto text = co_await api::transcription::transcribe_audio(std::move(wav), state.value().http_client);
  ctx.complete(a::TranscriptionReceived{std::move(text), rec.id});
}

}  // namespace parlevox::bridge::effects
