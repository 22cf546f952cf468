// Serves the 200-turn conversation page in browser mode for latency.js.
#include "conversation_page.h"
#include "pv/ui/app.h"

#include <cstdio>

int main() {
  pv::ui::BrowserModeOptions options;
  options.on_ready = [](const std::string& url) {
    std::printf("PAGE %s\n", url.c_str());
    std::fflush(stdout);
  };
  return pv::ui::run_browser_mode(pv::ui::component(pv::ui::bench::BenchRoot), std::move(options));
}
