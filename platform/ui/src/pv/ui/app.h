// Running a root component against a real page: the UI loop, the host that
// joins a Runtime to the page server, and browser mode.
#pragma once

#include "pv/base/result.h"
#include "pv/ui/page_server.h"
#include "pv/ui/protocol.h"
#include "pv/ui/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pv::ui {

// The UI thread's executor. Whoever runs it is the UI thread: run() in browser
// mode, the GLib main loop in the desktop shell (through poll() and a wake-up
// hook called whenever work is posted from another thread).
class UiLoop {
 public:
  UiLoop();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Posts `f` to the UI thread from any thread.
  void post(std::function<void()> f);
  void run();
  size_t poll();
  void stop();
  void set_wakeup(std::function<void()> wake);
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::function<void()> wake_;
};

// The program's UI loop. It is never destroyed: tasks on the process-wide
// pools may still post their completions to it after the window closed and
// while the process exits; those stay queued and never run.
UiLoop& program_loop();

// Links clicked in the page: only http, https and mailto are opened, in the
// user's browser.
bool link_allowed(std::string_view url);
// Opens an allowed link with xdg-open (no shell involved); false otherwise.
bool open_link_externally(const std::string& url);

struct PageHostOptions {
  PageServerOptions server;
  // Called on the UI thread for every allowed link; default: xdg-open.
  std::function<void(const std::string&)> open_link;
};

// A Runtime on a UiLoop, shown by whatever page connects to its server.
class PageHost {
 public:
  static pv::Result<std::unique_ptr<PageHost>, std::string> start(UiLoop& loop, Element root,
                                                                  PageHostOptions options = {});
  ~PageHost();

  PageServer& server() { return *server_; }
  // Only on the UI thread.
  Runtime& runtime() { return *runtime_; }
  // Paths of files the desktop shell received in a native drop; the page's
  // drop event that follows takes them by name. Any thread.
  void add_native_drop(std::vector<std::string> paths);

 private:
  PageHost(UiLoop& loop, Element root, PageHostOptions options);
  void on_message(std::string text);
  std::vector<std::string> resolve_drop(const std::vector<PageMessage::DroppedFile>& files);

  UiLoop& loop_;
  PageHostOptions options_;
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<Runtime> runtime_;
  std::mutex drops_mu_;
  std::vector<std::string> native_drops_;
  uint64_t last_seq_ = 0;  // UI thread
  std::shared_ptr<bool> alive_;
};

struct BrowserModeOptions {
  PageHostOptions host;
  // Called with the page's address once it is served (default: printed).
  std::function<void(const std::string&)> on_ready;
};

// Serves `root` on 127.0.0.1 and runs the UI loop on the calling thread until
// SIGINT or SIGTERM. Returns the process exit status.
int run_browser_mode(Element root, BrowserModeOptions options = {});

}  // namespace pv::ui
