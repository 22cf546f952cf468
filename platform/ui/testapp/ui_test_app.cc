// Serves the framework's test component in browser mode; prints the address.
#include "pv/ui/app.h"
#include "test_component.h"

#include <cstdio>

int main() {
  pv::ui::BrowserModeOptions options;
  options.host.open_link = [](const std::string& url) {
    auto& log = pv::ui::testapp::link_log();
    if (log.alive()) log.set(log.get() + url + ";");
  };
  options.on_ready = [](const std::string& url) {
    std::printf("PAGE %s\n", url.c_str());
    std::fflush(stdout);
  };
  return pv::ui::run_browser_mode(pv::ui::component(pv::ui::testapp::TestRoot), std::move(options));
}
