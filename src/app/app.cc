/*
 * Builds the window's root element: on the first render it creates the core state, shares it with
 * the screens through the context and starts the start-up task, and on each render it picks the
 * settings or the main screen. The effect services wait in a static slot that must be filled
 * before the first render, because the state's procedure takes them then.
 */
#include "app/app.h"

#include "app/init.h"
#include "components/app_state.h"
#include "components/main_screen.h"
#include "components/settings_screen.h"
#include "core/console.h"
#include "pv/dialogs/dialogs.h"

namespace parlevox::app {
namespace {

// A static inside a function is created at the first call, so the slot does not depend on the
// initialization order of other files.
std::shared_ptr<bridge::effects::EffectServices>& services_slot() {
  static std::shared_ptr<bridge::effects::EffectServices> s;
  return s;
}

components::AppState create_state(pv::ui::Scope& cx) {
  bridge::StateHandle handle(core::CoreState::create(), cx.executor());
  auto services = services_slot();
  // The fallback services go to this state only; the slot stays empty.
  if (!services) {
    services = std::make_shared<bridge::effects::EffectServices>();
    services->dialogs = pv::dialogs::default_dialogs(false);
  }
  handle.set_procedure(bridge::effects::make_procedure(std::move(services)));
  return components::make_app_state(cx, std::move(handle));
}

}  // namespace

void set_effect_services(std::shared_ptr<bridge::effects::EffectServices> services) {
  services_slot() = std::move(services);
}

pv::ui::Element App(pv::ui::Scope& cx) {
  components::AppState st = cx.use_context_provider([&] { return create_state(cx); });
  cx.use_once([&] {
    core::console::out("🚀 Démarrage de Parlevox (App component)...");
    // A task of the root scope: it runs after this first render.
    cx.spawn(init_task(st.handle));
  });
  bool settings = st.read([](const core::CoreState& s) { return s.settings_shown; });
  return pv::ui::div()
      .style(
          "width: 100%; height: 100vh; background: #1e1e1e; color: #e0e0e0; font-family: 'Segoe UI', Tahoma, Geneva, "
          "Verdana, sans-serif;")
      .child(settings ? pv::ui::component(components::settings_screen::SettingsScreen)
                      : pv::ui::component(components::main_screen::MainScreen));
}

}  // namespace parlevox::app
