#include "components/settings_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "bridge/actions.h"
#include "bridge/effects.h"
#include "bridge/service_effects.h"
#include "config/config.h"
#include "core/console.h"
#include "rag/etalab_collections.h"

namespace parlevox::components::settings_screen {

namespace a = core::action;
using bridge::actions::dispatch_action;
using namespace pv::ui;

namespace {

constexpr const char* kFieldStyle =
    "padding: 8px 12px; background: #f0f0f0; color: #000000; border: 1px solid #999; border-radius: 4px; "
    "min-width: 300px;";
constexpr const char* kNeutral =
    "padding: 6px 16px; background: #616161; color: white; border: none; border-radius: 4px; cursor: pointer;";
constexpr const char* kIndexEnabled =
    "padding: 6px 16px; background: #4caf50; color: white; border: none; border-radius: 4px; cursor: pointer; "
    "font-weight: bold;";
constexpr const char* kIndexDisabled =
    "padding: 6px 16px; background: #808080; color: #cccccc; border: none; border-radius: 4px; cursor: "
    "not-allowed; font-weight: bold;";
constexpr const char* kReset =
    "padding: 6px 16px; background: #f44336; color: white; border: none; border-radius: 4px; cursor: pointer; "
    "font-weight: bold;";
constexpr const char* kListNote = "color: #999; font-style: italic; padding: 20px; text-align: center;";

Element checkbox(bool checked, Handler on_change) {
  return input().attr("type", "checkbox").checked(checked).on_change(std::move(on_change));
}

Element text_field(const std::string& value, Handler on_change) {
  return input().attr("type", "text").style(kFieldStyle).value(value).on_change(std::move(on_change));
}

Element select_of(std::vector<Element> options, Handler on_change) {
  return select().style(kFieldStyle).on_change(std::move(on_change)).children(std::move(options));
}

std::vector<Element> options_of(const std::vector<std::string>& items, const std::optional<std::string>& chosen) {
  std::vector<Element> out;
  for (const auto& item : items)
    out.push_back(option()
                      .style("background: #f0f0f0; color: #000000;")
                      .attr("value", item)
                      .selected(chosen && *chosen == item)
                      .text(item));
  return out;
}

std::vector<Element> one(Element e) {
  std::vector<Element> v;
  v.push_back(std::move(e));
  return v;
}

}  // namespace

// ---------------------------------------------------------------- rows and sections

Element SettingsRow(Scope&, const SettingsRowProps& props) {
  return div()
      .style("display: flex; align-items: center; gap: 15px;")
      .child(label().style("min-width: 200px; color: #b0b0b0; font-weight: 500;").text(props.label))
      .child(div().style("flex: 1;").child(props.children));
}

Element settings_row(std::string label_text, Element control) {
  return component(SettingsRow, SettingsRowProps{std::move(label_text), std::move(control)});
}

Element SettingsSection(Scope&, const SettingsSectionProps& props) {
  return div()
      .style("background: #252525; border: 1px solid #3d3d3d; border-radius: 8px; padding: 20px;")
      .child(h2().style("font-size: 20px; color: #90caf9; margin: 0 0 15px 0; padding-bottom: 10px; border-bottom: 1px "
                        "solid #3d3d3d;")
                 .text(props.title))
      .child(div().style("display: flex; flex-direction: column; gap: 15px;").children(props.children));
}

Element settings_section(std::string title, std::vector<Element> rows) {
  return component(SettingsSection, SettingsSectionProps{std::move(title), std::move(rows)});
}

Element LocationField(Scope& cx, const LocationFieldProps& props) {
  auto h = use_app_state(cx).handle;
  uint8_t field = props.field;
  return text_field(props.value, [h, field](Event& e) { dispatch_action(h, a::SetLocationField{field, e.value}); });
}

// ---------------------------------------------------------------- selects

std::vector<Element> render_device_options(const core::CoreState& s) {
  return options_of(s.audio_devices, s.selected_audio_device);
}

std::vector<Element> render_model_options(const core::CoreState& s) {
  return options_of(s.llm_models, s.selected_llm_model);
}

// ---------------------------------------------------------------- collections

std::string shorten_description(const std::string& text) {
  if (text.size() <= 200) return text;
  size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

Element EtalabCollectionItem(Scope&, const EtalabCollectionItemProps& props) {
  const auto& c = props.collection;
  auto on_toggle = props.on_toggle;
  uint32_t id = c.id;
  auto body = div()
                  .style("flex: 1; min-width: 0;")
                  .child(div().style("color: #e0e0e0; font-weight: 500; margin-bottom: 4px;").text(c.name));
  if (!c.description.empty())
    body.child(div().style("color: #999; font-size: 13px; line-height: 1.4;").text(shorten_description(c.description)));
  body.child(div()
                 .style("display: flex; gap: 15px; margin-top: 8px; font-size: 12px;")
                 .child(span().style("color: #2196f3;").text(fmt::format("📄 {} document(s)", c.documents)))
                 .child(span().style("color: #4caf50;").text("👁 " + c.visibility)));
  return div()
      .style(
          "display: flex; align-items: flex-start; gap: 12px; padding: 12px; background: #2a2a2a; border-radius: 6px; "
          "border: 1px solid #3d3d3d;")
      .child(input()
                 .attr("type", "checkbox")
                 .checked(props.selected)
                 .style("margin-top: 4px; cursor: pointer;")
                 .on_change([on_toggle, id](Event&) {
                   if (on_toggle) on_toggle(id);
                 }))
      .child(std::move(body));
}

std::vector<Element> render_etalab_collections(const core::CoreState& s, const AppState& st) {
  bridge::StateHandle handle = st.handle;
  pv::ui::Callback<void(uint32_t)> toggle = [handle](uint32_t id) {
    dispatch_action(handle, a::ToggleEtalabCollection{id});
  };
  std::vector<Element> out;
  for (const auto& c : s.etalab_collections) {
    bool selected = std::find(s.etalab_selected_collection_ids.begin(), s.etalab_selected_collection_ids.end(), c.id) !=
                    s.etalab_selected_collection_ids.end();
    out.push_back(
        component(EtalabCollectionItem, EtalabCollectionItemProps{c, selected, toggle}, std::to_string(c.id)));
  }
  return out;
}

namespace {

core::EffectList save_preferences_list() { return core::EffectList{core::effect::SaveEtalabPreferences{}}; }

}  // namespace

Task<void> collections_refresh_task(bridge::StateHandle state) {
  const bool listed = co_await bridge::effects::fetch_etalab_collections_effect(state);
  if (!listed) co_return;
  co_await bridge::effects::execute_effect(save_preferences_list(), state);
}

// ---------------------------------------------------------------- index reset

namespace {

// Closes the dialog and clears the indexing display; the folder to reset.
std::string confirm_reset(bridge::StateHandle& state) {
  std::string path = state.read([](const core::CoreState& s) { return s.rag_database_path; });
  dispatch_action(state, a::CancelRagReset{});
  dispatch_action(state, a::ConfirmRagReset{});
  return path;
}

core::EffectList reset_list(const std::string& path) {
  core::EffectList list;
  list.push_back(core::effect::ResetRagIndex{path});
  return list;
}

}  // namespace

Task<void> run_effects_task(bridge::StateHandle state) {
  std::string path = confirm_reset(state);
  if (path.empty()) co_return;
  co_await bridge::effects::execute_effect(reset_list(path), state);
}

Element RagResetConfirmationModal(Scope& cx, const RagResetConfirmationModalProps& props) {
  AppState st = props.state;
  Runtime* runtime = &cx.runtime();
  auto hide = [st](Event&) { dispatch_action(st.handle, a::CancelRagReset{}); };
  const char* button_base =
      "padding: 10px 25px; background: {}; color: white; border: none; border-radius: 4px; cursor: pointer; "
      "font-weight: bold;";
  return div()
      .style(
          "position: fixed; top: 0; left: 0; width: 100%; height: 100%; background: rgba(0,0,0,0.7); display: flex; "
          "align-items: center; justify-content: center; z-index: 1000;")
      .on_click(hide)
      .child(div()
                 .style("background: #2b2b2b; border: 2px solid #f44336; border-radius: 8px; padding: 30px; max-width: "
                        "500px; box-shadow: 0 4px 20px rgba(0,0,0,0.5);")
                 .on_click([](Event& e) { e.stop_propagation(); })
                 .child(h2().style("color: #f44336; margin: 0 0 20px 0; font-size: 24px;")
                            .text("⚠️ Confirmer la suppression"))
                 .child(p().style("color: #e0e0e0; margin: 0 0 10px 0; line-height: 1.6;")
                            .text("Cette action va supprimer l'index RAG local et le fichier de suivi."))
                 .child(p().style("color: #90caf9; margin: 0 0 20px 0; line-height: 1.6; font-weight: bold;")
                            .text("⚠️ Les fichiers du répertoire ne seront PAS supprimés."))
                 .child(div()
                            .style("display: flex; gap: 15px; justify-content: flex-end;")
                            .child(button()
                                       .style(fmt::format(fmt::runtime(button_base), "#616161"))
                                       .on_click(hide)
                                       .text("Annuler"))
                            .child(button()
                                       .style(fmt::format(fmt::runtime(button_base), "#f44336"))
                                       .on_click([st, runtime](Event&) {
                                         // The task runs now, inside the click, up to its
                                         // first wait: the dialog is closed and the indexing
                                         // display cleared before anything else is handled
                                         // or rendered. It belongs to the window, so the
                                         // deletion goes on after the screen is left.
                                         runtime->root_scope()->spawn_now(run_effects_task(st.handle));
                                       })
                                       .text("Supprimer l'index"))));
}

// ---------------------------------------------------------------- the screen

Element SettingsScreen(Scope& cx) {
  AppState st = use_app_state(cx);
  Runtime* runtime = &cx.runtime();
  cx.use_once([&] {
    bool fetch = st.peek([](const core::CoreState& s) { return s.etalab_enabled && s.etalab_collections.empty(); });
    if (!fetch) return;
    // The busy flag goes up in this first render, so that the first frame of
    // the screen already reads "Chargement des collections...". The list is
    // filled by a task of the window, so that a screen change never leaves the
    // flag raised.
    st.handle.write([](core::CoreState& state) { state.etalab_loading = true; });
    runtime->spawn(fetch_collections_task(st.handle));
  });

  core::CoreState s = st.read([](const core::CoreState& state) { return state; });
  auto h = st.handle;

  auto close = [h](Event&) { dispatch_action(h, a::CloseSettings{}); };

  // Audio.
  Element audio =
      settings_section("Audio", one(settings_row("Microphone :", select_of(render_device_options(s), [h](Event& e) {
                                                   if (!e.value.empty())
                                                     dispatch_action(h, a::SelectAudioDevice{e.value});
                                                 }))));
  // Model.
  Element model =
      settings_section("Modèle LLM", one(settings_row("Modèle :", select_of(render_model_options(s), [h](Event& e) {
                                                        dispatch_action(h, a::SelectLlmModelClicked{e.value});
                                                      }))));
  // Date and time.
  Element stamp = settings_section(
      "Horodatage", one(settings_row("Ajouter date/heure aux messages :", checkbox(s.timestamp_enabled, [h](Event& e) {
                                       dispatch_action(h, a::SetTimestampEnabled{e.checked});
                                     }))));
  // Location.
  std::vector<Element> location_rows;
  location_rows.push_back(settings_row(
      "Transmettre la localisation au LLM :",
      checkbox(s.transmit_location, [h](Event& e) { dispatch_action(h, a::SetTransmitLocation{e.checked}); })));
  if (s.transmit_location) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"Service :", &s.location_service}, {"Établissement :", &s.location_establishment},
        {"Ville :", &s.location_city},      {"Département :", &s.location_department},
        {"Région :", &s.location_region},   {"Pays :", &s.location_country},
    };
    for (uint8_t i = 0; i < 6; ++i)
      location_rows.push_back(
          settings_row(fields[i].first, component(LocationField, LocationFieldProps{*fields[i].second, i})));
  }
  Element location = settings_section("Localisation", std::move(location_rows));
  // Profile.
  Element profile_button =
      s.profile_folder
          ? button()
                .style(
                    "padding: 6px 16px; background: #f44336; color: white; border: none; border-radius: 4px; cursor: "
                    "pointer;")
                .on_click([h](Event&) { dispatch_action(h, a::DeleteProfile{}); })
                .text("Supprimer")
          : button()
                .style(
                    "padding: 6px 16px; background: #2196f3; color: white; border: none; border-radius: 4px; cursor: "
                    "pointer;")
                .on_click([h](Event&) { dispatch_action(h, a::ChooseProfileFolderClicked{}); })
                .text("Parcourir...");
  Element profile = settings_section(
      "Profil",
      one(settings_row(
          "Dossier profil :",
          div()
              .style("display: flex; gap: 10px; align-items: center;")
              .child(div().style("color: #90caf9; font-style: italic;").text(s.profile_name.value_or("Aucun profil")))
              .child(std::move(profile_button)))));
  // Local retrieval.
  std::vector<Element> rag_rows;
  rag_rows.push_back(settings_row("Activer RAG Local :", checkbox(s.rag_enabled, [h](Event& e) {
                                    dispatch_action(h, a::SetRagEnabled{e.checked});
                                  })));
  if (s.rag_enabled) {
    bool running = std::holds_alternative<core::indexing::Running>(s.rag_indexing_status);
    bool index_enabled = !s.rag_database_path.empty() && !running;
    const char* index_text = running ? "Indexation en cours..."
                             : std::holds_alternative<core::indexing::Done>(s.rag_indexing_status) ? "Ré-indexer"
                                                                                                   : "Indexer";
    rag_rows.push_back(
        settings_row("Répertoire documents :",
                     div()
                         .style("display: flex; gap: 10px; align-items: center; flex-wrap: wrap;")
                         .child(button()
                                    .style(kNeutral)
                                    .on_click([h](Event&) { dispatch_action(h, a::ChooseRagFolderClicked{}); })
                                    .text(s.rag_folder_name.value_or("Parcourir...")))
                         .child(button()
                                    .style(index_enabled ? kIndexEnabled : kIndexDisabled)
                                    .disabled(!index_enabled)
                                    .on_click([h](Event&) {
                                      bool ok = h.read([](const core::CoreState& s) {
                                        return !s.rag_database_path.empty() &&
                                               !std::holds_alternative<core::indexing::Running>(s.rag_indexing_status);
                                      });
                                      if (ok) dispatch_action(h, a::StartRagIndexingClicked{});
                                    })
                                    .text(index_text))
                         .child(button()
                                    .style(kReset)
                                    .on_click([h](Event&) { dispatch_action(h, a::RequestRagReset{}); })
                                    .text("RESET"))));
  }
  Element rag = settings_section("RAG Local (Recherche documentaire)", std::move(rag_rows));
  // Service collections.
  std::vector<Element> etalab_rows;
  etalab_rows.push_back(settings_row("Activer RAG Etalab :", checkbox(s.etalab_enabled, [h](Event& e) {
                                       dispatch_action(h, a::SetEtalabEnabled{e.checked});
                                     })));
  if (s.etalab_enabled) {
    auto block = div()
                     .style("margin-top: 10px; padding: 15px; background: #1a1a1a; border-radius: 6px;")
                     .child(label()
                                .style("display: block; color: #90caf9; font-weight: 500; margin-bottom: 15px;")
                                .text("Collections documentaires :"));
    if (s.etalab_loading)
      block.child(div().style(kListNote).text("Chargement des collections..."));
    else if (!s.etalab_collections.empty())
      block.child(div()
                      .style("display: flex; flex-direction: column; gap: 10px; max-height: 400px; overflow-y: auto; "
                             "padding: 10px;")
                      .children(render_etalab_collections(s, st)));
    else
      block.child(div().style(kListNote).text("Aucune collection disponible"));
    if (!s.etalab_collections.empty())
      block.child(div()
                      .style("margin-top: 15px; padding-top: 10px; border-top: 1px solid #3d3d3d; color: #90caf9; "
                             "font-size: 14px;")
                      .text(fmt::format("{} collection(s) sélectionnée(s)", s.etalab_selected_collection_ids.size())));
    etalab_rows.push_back(std::move(block));
  }
  Element etalab = settings_section("RAG Etalab (API Albert)", std::move(etalab_rows));

  auto root =
      div()
          .cls("settings-screen")
          .style(
              "display: flex; flex-direction: column; width: 100%; height: 100%; overflow-y: auto; background: "
              "#1e1e1e; padding: 20px;")
          .child(div()
                     .style("display: flex; align-items: center; margin-bottom: 30px; padding-bottom: 15px; "
                            "border-bottom: 2px solid #3d3d3d;")
                     .child(button()
                                .style("padding: 10px 20px; background: #616161; color: white; border: none; "
                                       "border-radius: 4px; cursor: pointer; font-weight: bold; margin-right: 20px;")
                                .on_click(close)
                                .text("← Retour"))
                     .child(h1().style("font-size: 28px; color: #90caf9; margin: 0;").text("Paramètres")))
          .child(div()
                     .style("display: flex; flex-direction: column; gap: 30px; max-width: 800px;")
                     .child(std::move(audio))
                     .child(std::move(model))
                     .child(std::move(stamp))
                     .child(std::move(location))
                     .child(std::move(profile))
                     .child(std::move(rag))
                     .child(std::move(etalab)))
          .child(div()
                     .style("margin-top: 40px; padding-top: 20px; border-top: 1px solid #3d3d3d; text-align: center;")
                     .child(button()
                                .style("padding: 12px 40px; background: #616161; color: white; border: none; "
                                       "border-radius: 4px; cursor: pointer; font-weight: bold; font-size: 16px;")
                                .on_click(close)
                                .text("← Retour")));
  if (s.rag_reset_confirm_shown)
    root.child(component(RagResetConfirmationModal, RagResetConfirmationModalProps{st}));
  else
    root.child(Element::empty());
  return root;
}

}  // namespace parlevox::components::settings_screen
