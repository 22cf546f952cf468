// The page's HTTP and WebSocket server on 127.0.0.1.
//
// Every request must carry the per-launch token (query parameter `t`), name
// this server in its Host header, and, when it has an Origin (always for the
// WebSocket and for uploads), come from the page's own origin. It serves the
// root page and the client script, carries edits to the page and messages
// back, and takes dropped files uploaded by a page running in a browser.
#pragma once

#include "pv/base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pv::ui {

struct PageServerOptions {
  uint16_t port = 0;  // 0: any free port
  // Where uploaded drops go; empty: a private folder made under the system's
  // temporary directory, removed when the server ends.
  std::filesystem::path upload_dir;
  uint64_t max_upload_bytes = 100ull * 1024 * 1024;
  // The page takes dropped files' paths from the desktop shell instead of
  // uploading them.
  bool native_drops = false;
};

class PageServer {
 public:
  static pv::Result<std::unique_ptr<PageServer>, std::string> start(PageServerOptions options);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t port() const;
  const std::string& token() const;
  // The page's address, token included.
  std::string url() const;

  // Called on the server's thread: a page connected (it becomes the one page
  // edits go to; an earlier one is closed), a page sent a message, the page
  // went away.
  void on_connect(std::function<void()> f);
  void on_message(std::function<void(std::string)> f);
  void on_disconnect(std::function<void()> f);

  // Sends a text message to the current page, if any. Any thread.
  void send(std::string text);

  // The file stored for an upload id, once (ids are single-use).
  std::optional<std::filesystem::path> take_upload(const std::string& id);
  const std::filesystem::path& upload_dir() const;

  struct Impl;

 private:
  explicit PageServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The client script served to the page.
const std::string& page_client_script();

}  // namespace pv::ui
