// Parlevox: the program's entry.
#include <cstdio>
#include <memory>

#include "app/app.h"
#include "config/load.h"
#include "pv/dialogs/dialogs.h"
#include "pv/ui/shell.h"

int main(int, char**) {
  std::fputs("🚀 Démarrage de Parlevox...\n", stdout);
  std::fflush(stdout);
  // The configuration (and its key downloads) is loaded here, before any
  // window exists, so no download ever runs on the interface thread.
  (void)parlevox::config::CONFIG();
  auto services = std::make_shared<parlevox::bridge::effects::EffectServices>();
  services->dialogs = pv::dialogs::default_dialogs(pv::ui::desktop_available());
  parlevox::app::set_effect_services(std::move(services));
  pv::ui::launch(pv::ui::component(parlevox::app::App));
}
