// The desktop shell: a WebKitGTK window showing the page of a PageHost, with
// the UI loop driven from the GTK main loop. Without a display the same page
// is served to a browser instead.
#pragma once

#include "pv/ui/app.h"

#include <functional>
#include <string>

namespace pv::ui {

struct DesktopOptions {
  PageHostOptions host;
  int width = 1024;
  int height = 768;
  // When set: once the page has connected and rendered, a picture of the
  // window is written to this PNG file and `on_snapshot` is called with the
  // file (on the UI thread); it returns the process exit status, after which
  // the shell ends. For smoke checks of the window.
  std::string snapshot_png;
  std::function<int(const std::string&)> on_snapshot;
};

// Whether a desktop window can be opened (a display is set and GTK starts).
bool desktop_available();

// Runs the window until it is closed; returns the exit status.
int run_desktop(Element root, DesktopOptions options = {});

// The program's entry into the UI: a desktop window when a display is
// available, otherwise browser mode (the address is printed). Never returns:
// closing the window (or stopping browser mode) ends the process.
[[noreturn]] void launch(Element root);

}  // namespace pv::ui
