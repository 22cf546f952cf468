/*
 * Shows the page of a PageHost in a WebKitGTK window and runs the UI loop inside the GTK main
 * loop. run_desktop builds one Shell and passes its address to every callback, so the Shell must
 * outlive gtk_main. Posted work is served by an idle callback and by a 10 ms timer, both on the
 * GTK thread. In snapshot mode a timer asks the page whether it has rendered, takes the picture,
 * stores the exit status and destroys the window, which ends the main loop just as closing it
 * does.
 */
#include "pv/ui/shell.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace pv::ui {

namespace {

struct Shell {
  UiLoop& loop = program_loop();
  std::unique_ptr<PageHost> host;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;  // http://127.0.0.1:PORT
  DesktopOptions options;
  // True while a poll_now is queued, so ten posts in a row add one idle source, not ten. Atomic
  // because posts may come from any thread.
  std::atomic<bool> poll_pending{false};
  // Stays 0 when the user closes the window; the snapshot path sets 2 on failure or the result of
  // on_snapshot.
  int exit_status = 0;
  bool snapshot_started = false;
};

gboolean poll_now(gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // Cleared before polling: work posted during the poll then queues another one. Cleared
  // afterwards, such a post could be left to the periodic timer.
  s->poll_pending = false;
  s->loop.poll();
  return G_SOURCE_REMOVE;
}

// Timers of UI tasks expire inside the io_context; a short periodic poll
// serves them between wake-ups.
gboolean poll_periodic(gpointer data) {
  static_cast<Shell*>(data)->loop.poll();
  return G_SOURCE_CONTINUE;
}

bool same_origin(const Shell& s, const char* uri) {
  std::string u = uri ? uri : "";
  // The slash ends the port number. Without it, an origin on port 80 would also match an address
  // on port 8080. A null address counts as empty.
  return u.rfind(s.origin + "/", 0) == 0 || u == s.origin;
}

// Navigation never leaves the page: other addresses go to the user's browser
// when they are allowed links.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  auto* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only plain navigation may stay in the view. A request for a new window is refused here even
  // for the page's own origin and is treated as a link.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(*s, uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && link_allowed(uri)) {
    // Copied because the posted call runs later, when the request that owns the text may be gone.
    std::string u = uri;
    if (s->options.host.open_link)
      s->loop.post([s, u] { s->options.host.open_link(u); });
    else
      open_link_externally(u);
  }
  return TRUE;
}

// A native drop delivers the files' real paths; the page's drop event that
// follows picks them up by name.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* s = static_cast<Shell*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    // Gives null for anything that is not a local file URI; such entries are skipped.
    if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(p);
      g_free(p);
    }
  }
  g_strfreev(uris);
  // An empty list is not passed on, as it would replace the paths of a drop still waiting to be
  // matched.
  if (!paths.empty()) s->host->add_native_drop(std::move(paths));
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

void on_snapshot_ready(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (!surface) {
    std::fprintf(stderr, "ui: window snapshot failed: %s\n", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    s->exit_status = 2;
  } else {
    cairo_status_t st = cairo_surface_write_to_png(surface, s->options.snapshot_png.c_str());
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "ui: cannot write %s\n", s->options.snapshot_png.c_str());
      s->exit_status = 2;
    } else {
      // The status must be stored before the window is destroyed below, because run_desktop
      // returns it once the main loop ends.
      s->exit_status = s->options.on_snapshot ? s->options.on_snapshot(s->options.snapshot_png) : 0;
    }
  }
  gtk_widget_destroy(s->window);
}

gboolean take_snapshot(gpointer data) {
  auto* s = static_cast<Shell*>(data);
  webkit_web_view_get_snapshot(s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot_ready, s);
  return G_SOURCE_REMOVE;
}

void on_rendered_checked(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  // A failed script gives no value and counts as not rendered; check_rendered asks again on its
  // next round.
  bool rendered = v && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
  // Answers arrive asynchronously, so several may report true; the flag lets only the first
  // schedule a picture.
  if (rendered && !s->snapshot_started) {
    s->snapshot_started = true;
    g_timeout_add(300, take_snapshot, s);
  }
}

// Waits until the page has applied its first edits (or 15 s went by).
gboolean check_rendered(gpointer data) {
  auto* s = static_cast<Shell*>(data);
  static int rounds = 0;
  if (s->snapshot_started) return G_SOURCE_REMOVE;
  // At one round every 100 ms, 150 rounds are 15 s; round 151 takes the picture whatever the page
  // shows.
  if (++rounds > 150) {
    s->snapshot_started = true;
    take_snapshot(s);
    return G_SOURCE_REMOVE;
  }
  // A missing attribute reads as 0, so the test is false until the page has counted a batch.
  const char* js = "Number(document.documentElement.dataset.pvBatches || 0) > 0";
  webkit_web_view_evaluate_javascript(s->view, js, -1, nullptr, nullptr, nullptr, on_rendered_checked, s);
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool desktop_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((!x || !*x) && (!w || !*w)) return false;
  return gtk_init_check(nullptr, nullptr);
}

int run_desktop(Element root, DesktopOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "ui: no display for the window\n");
    return 1;
  }
  auto shell = std::make_unique<Shell>();
  Shell* s = shell.get();
  s->options = std::move(options);
  // A copy, because on_decide_policy still reads open_link from s->options after these options
  // have been moved into the host.
  auto host_options = s->options.host;
  host_options.server.native_drops = true;
  auto host = PageHost::start(s->loop, std::move(root), std::move(host_options));
  if (!host) {
    std::fprintf(stderr, "ui: %s\n", host.error().c_str());
    return 1;
  }
  s->host = std::move(host).value();
  s->origin = "http://127.0.0.1:" + std::to_string(s->host->server().port());

  // Work posted from other threads wakes the GTK main loop at once.
  s->loop.set_wakeup([s] {
    if (!s->poll_pending.exchange(true)) g_idle_add(poll_now, s);
  });
  // Also picks up what PageHost::start posted before the wakeup was installed.
  guint periodic = g_timeout_add(10, poll_periodic, s);

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(s->window), s->options.width, s->options.height);
  s->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  // Connected before the page is loaded, so the first navigation passes through on_decide_policy
  // too; s->origin must be set by then.
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(s->view, "drag-data-received", G_CALLBACK(on_drag_data_received), s);
  g_signal_connect(s->window, "destroy", G_CALLBACK(on_destroy), s);

  if (!s->options.snapshot_png.empty()) g_timeout_add(100, check_rendered, s);

  webkit_web_view_load_uri(s->view, s->host->server().url().c_str());
  gtk_widget_show_all(s->window);
  gtk_main();
  g_source_remove(periodic);
  // The program's loop outlives this Shell, so a wakeup left in place would keep a dangling
  // pointer.
  s->loop.set_wakeup(nullptr);
  s->host.reset();
  return s->exit_status;
}

void launch(Element root) {
  int status;
  if (desktop_available())
    status = run_desktop(std::move(root));
  else
    status = run_browser_mode(std::move(root));
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace pv::ui
