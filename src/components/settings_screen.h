// The settings screen: seven sections whose controls save at once, the
// collection list of the service and the index reset dialog.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bridge/global_state.h"
#include "components/app_state.h"
#include "core/state.h"
#include "pv/ui/runtime.h"

namespace parlevox::components::settings_screen {

using pv::ui::Element;
using pv::ui::Scope;
using pv::ui::Task;

Element SettingsScreen(Scope& cx);

struct SettingsRowProps {
  std::string label;
  Element children;
};
Element SettingsRow(Scope& cx, const SettingsRowProps& props);
Element settings_row(std::string label, Element control);

// The rows are the column's children, one under the other.
struct SettingsSectionProps {
  std::string title;
  std::vector<Element> children;
};
Element SettingsSection(Scope& cx, const SettingsSectionProps& props);
Element settings_section(std::string title, std::vector<Element> rows);

// One location text field. It renders again only when the stored text
// changes: a render of the screen while the user types (a status check,
// another switch) leaves the typed text in place, and the change event
// (leaving the field, Enter) stores it.
struct LocationFieldProps {
  std::string value;
  uint8_t field = 0;  // the index SetLocationField takes
  friend bool operator==(const LocationFieldProps&, const LocationFieldProps&) = default;
};
Element LocationField(Scope& cx, const LocationFieldProps& props);

struct EtalabCollectionItemProps {
  core::EtalabCollection collection;
  bool selected = false;
  pv::ui::Callback<void(uint32_t)> on_toggle;
  friend bool operator==(const EtalabCollectionItemProps&, const EtalabCollectionItemProps&) = default;
};
Element EtalabCollectionItem(Scope& cx, const EtalabCollectionItemProps& props);

struct RagResetConfirmationModalProps {
  AppState state;
  friend bool operator==(const RagResetConfirmationModalProps& x, const RagResetConfirmationModalProps& y) {
    return x.state.handle == y.state.handle && x.state.version == y.state.version;
  }
};
Element RagResetConfirmationModal(Scope& cx, const RagResetConfirmationModalProps& props);

// The items of the collection list, in list order.
std::vector<Element> render_etalab_collections(const core::CoreState& s, const AppState& st);
// The options of the two selects.
std::vector<Element> render_device_options(const core::CoreState& s);
std::vector<Element> render_model_options(const core::CoreState& s);

// A description as an item shows it: at most 200 bytes, cut at a character
// boundary and followed by "..." when longer.
std::string shorten_description(const std::string& text);

// Fetches the service's collection list into the state, then saves the
// collection preferences. The caller has raised the busy flag.
Task<void> collections_refresh_task(bridge::StateHandle state);
// The same task under the name the screen starts it by.
inline Task<void> fetch_collections_task(bridge::StateHandle state) {
  return collections_refresh_task(std::move(state));
}

// The confirmed index reset: closes the dialog, clears the indexing display,
// then deletes the index of the documents folder.
Task<void> run_effects_task(bridge::StateHandle state);

}  // namespace parlevox::components::settings_screen
