/*
 * Connects a component Runtime to a page served by PageServer, with all UI work on one UiLoop.
 * Edits go from the runtime's sink, encoded, to the server; connects and messages come in on the
 * server's thread and are posted to the loop before they touch the host. Posted handlers hold a
 * shared alive flag, since they may still be queued when the host is destroyed. Browser mode runs
 * the loop itself until a signal stops it, while another main loop can drive it through poll() and
 * set_wakeup().
 */
#include "pv/ui/app.h"

#include "pv/ui/protocol.h"

#include <fmt/core.h>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; it hands our environment to the spawned link
// opener.
extern char** environ;

namespace pv::ui {

namespace asio = boost::asio;

// ------------------------------------------------------------ UiLoop

UiLoop::UiLoop() : work_(io_.get_executor()) {}

void UiLoop::post(std::function<void()> f) {
  // Queued before the wakeup is called, so the poll it triggers finds the work.
  asio::post(io_, std::move(f));
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so a wakeup may itself call post() or
    // set_wakeup() without a deadlock.
    wake = wake_;
  }
  if (wake) wake();
}

void UiLoop::run() { io_.run(); }

UiLoop& program_loop() {
  // Never deleted, so references to the loop stay valid while the process exits.
  static auto* loop = new UiLoop;
  return *loop;
}
size_t UiLoop::poll() { return io_.poll(); }
void UiLoop::stop() { io_.stop(); }
void UiLoop::set_wakeup(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// ------------------------------------------------------------ links

bool link_allowed(std::string_view url) {
  // Needs an absolute URI; a relative link has no scheme, fails to parse and is refused.
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = u->scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // Decided before the host check, because a mailto address has no authority part.
  if (scheme == "mailto") return true;
  return (scheme == "http" || scheme == "https") && u->has_authority() && !u->host().empty();
}

bool open_link_externally(const std::string& url) {
  if (!link_allowed(url)) return false;
  std::string prog = "xdg-open";
  // The URL is passed as one argument with no shell in between, so its characters are not
  // interpreted on the way.
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // Reaps the child when it ends, so no zombie remains and the caller does not wait. The true
  // returned below means started, not opened.
  std::thread([pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

// ------------------------------------------------------------ PageHost

PageHost::PageHost(UiLoop& loop, Element root, PageHostOptions options)
    : loop_(loop),
      options_(std::move(options)),
      runtime_(std::make_unique<Runtime>(loop.executor(), std::move(root))),
      alive_(std::make_shared<bool>(true)) {}

pv::Result<std::unique_ptr<PageHost>, std::string> PageHost::start(UiLoop& loop, Element root,
                                                                   PageHostOptions options) {
  // Started before the options are moved into the host; if it fails, no host or runtime has been
  // built.
  auto server = PageServer::start(options.server);
  if (!server) return pv::Err(server.error());
  auto host = std::unique_ptr<PageHost>(new PageHost(loop, std::move(root), std::move(options)));
  host->server_ = std::move(server).value();
  PageHost* h = host.get();
  // Handlers check this copy before using h. The flag is a plain bool, so the host must be
  // destroyed on the thread that runs the loop.
  auto alive = host->alive_;
  // Each batch carries the highest event number received so far: after event 7 it goes out with 7.
  h->runtime_->set_sink([h](std::vector<Edit>&& batch) { h->server_->send(encode_edits(batch, h->last_seq_)); });
  // Server-thread callbacks hop to the UI thread.
  h->server_->on_connect([h, alive, &loop] {
    loop.post([h, alive] {
      if (!*alive) return;
      h->last_seq_ = 0;  // a new page numbers its events afresh
      h->server_->send(encode_edits(h->runtime_->snapshot(), h->last_seq_));
    });
  });
  h->server_->on_message([h, alive, &loop](std::string text) {
    loop.post([h, alive, text = std::move(text)]() mutable {
      if (*alive) h->on_message(std::move(text));
    });
  });
  // Posted, not called: the first render happens when the loop next runs, after the caller has
  // received the host.
  loop.post([h, alive] {
    if (*alive) h->runtime_->start();
  });
  return host;
}

PageHost::~PageHost() {
  *alive_ = false;
  server_.reset();  // stops the server thread first: no more callbacks
  runtime_.reset();
}

void PageHost::add_native_drop(std::vector<std::string> paths) {
  std::lock_guard lock(drops_mu_);
  // Replaces paths not yet claimed, so only the latest native drop can be matched.
  native_drops_ = std::move(paths);
}

std::vector<std::string> PageHost::resolve_drop(const std::vector<PageMessage::DroppedFile>& files) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(drops_mu_);
    // Taken out as a whole, so paths that match nothing here cannot be matched by a later drop.
    pending = std::move(native_drops_);
    native_drops_.clear();
  }
  std::vector<std::string> out;
  std::vector<bool> used(pending.size(), false);
  for (auto& f : files) {
    std::optional<std::filesystem::path> copy;
    if (!f.upload.empty()) copy = server_->take_upload(f.upload);
    std::string native;
    for (size_t i = 0; i < pending.size(); ++i) {
      // Matches by file name, each path once: for x/a.txt and y/a.txt, the first dropped "a.txt"
      // gets x and the second gets y.
      if (!used[i] && std::filesystem::path(pending[i]).filename() == f.name) {
        used[i] = true;
        native = pending[i];
        break;
      }
    }
    if (!native.empty()) {
      out.push_back(native);
      if (copy) {
        std::error_code ec;
        // The real path wins, so the uploaded copy goes together with its directory, which must
        // therefore hold nothing else. A failed removal is ignored.
        std::filesystem::remove_all(copy->parent_path(), ec);
      }
    } else if (copy) {
      // A file with neither a native path nor an upload is left out, so the result can be shorter
      // than the input.
      out.push_back(copy->string());
    }
  }
  return out;
}

void PageHost::on_message(std::string text) {
  auto msg = decode_message(text);
  if (!msg) {
    std::fprintf(stderr, "ui: message from the page ignored: %s\n", msg.error().c_str());
    return;
  }
  auto& m = msg.value();
  // Keeps the maximum (5 then 3 stays 5) and runs before the event is handled, so edits caused by
  // the event carry its number.
  if (m.seq > last_seq_) last_seq_ = m.seq;
  if (m.kind == PageMessage::Kind::Link) {
    if (!link_allowed(m.href)) return;
    if (options_.open_link)
      options_.open_link(m.href);
    else
      open_link_externally(m.href);
    return;
  }
  if (m.event.type == "drop") m.event.files = resolve_drop(m.dropped);
  runtime_->handle_event(std::move(m.event), m.path);
}

// ------------------------------------------------------------ browser mode

int run_browser_mode(Element root, BrowserModeOptions options) {
  UiLoop& loop = program_loop();
  // Clears the stopped state an earlier stop() leaves behind; run() would otherwise return at
  // once.
  loop.io().restart();
  auto host = PageHost::start(loop, std::move(root), std::move(options.host));
  if (!host) {
    std::fprintf(stderr, "ui: %s\n", host.error().c_str());
    return 1;
  }
  auto url = host.value()->server().url();
  if (options.on_ready) {
    options.on_ready(url);
  } else {
    fmt::print("🌐 Interface : {}\n", url);
    std::fflush(stdout);
  }
  asio::signal_set signals(loop.io(), SIGINT, SIGTERM);
  signals.async_wait([&loop](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, not that a signal arrived.
    if (!ec) loop.stop();
  });
  loop.run();
  // Destroyed after run() has returned; handlers still queued in the program's loop later find the
  // alive flag false.
  host.value().reset();
  return 0;
}

}  // namespace pv::ui
