/*
 * Serves one page to a browser over loopback HTTP and carries text messages to and from it over a
 * WebSocket. Each accepted connection begins as an HttpSession, which checks the request and then
 * answers it, stores an upload or hands its socket to a WsSession. A newly accepted WebSocket
 * replaces the one before it, so at most one page is current. Sessions run on a single server
 * thread; calls from other threads reach shared state through a mutex or by posting to that
 * thread. Callbacks also run on the server thread.
 */
#include "pv/ui/page_server.h"

#include <fmt/core.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pv::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Returns 24 random bytes as 48 hex digits; a byte of 10 becomes "0a", so the length is the same
// every time. A failed open or a short read falls back to std::random_device for all the bytes.
std::string random_token() {
  unsigned char bytes[24];
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ok = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
  }
  if (!ok) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Gathers the differences of every byte pair before deciding, so the time taken does not tell how
// many leading characters matched. Only a difference in length returns early.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A dropped file keeps its name; anything that would leave its folder does not.
std::optional<std::string> safe_file_name(std::string name) {
  // Both separators count, whatever the system: "C:\docs\a.txt" gives "a.txt", while "docs/"
  // leaves an empty name and is refused below.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  // 255 bytes is the usual limit for one file name on Linux file systems.
  if (name.size() > 255) return std::nullopt;
  return name;
}

}  // namespace

// State shared by the sessions and the PageServer. The options, port and upload folder are set
// before the thread starts and only read afterwards, so they need no lock.
struct PageServer::Impl {
  PageServerOptions options;
  asio::io_context io{1};
  // Built from io, so it must stay declared after it.
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string token = random_token();
  // The port really bound, which differs from options.port when that is 0.
  uint16_t port = 0;
  std::filesystem::path upload_dir;
  // True when start() made the folder itself; only then does the destructor delete it.
  bool own_upload_dir = false;

  // Guards the three callbacks, uploads and upload_seq. It is released before a callback is
  // called, so a callback may itself use the functions that take this lock.
  std::mutex mu;
  std::function<void()> connect_cb;
  std::function<void(std::string)> message_cb;
  std::function<void()> disconnect_cb;
  // Finished uploads by id, until take_upload() removes them.
  std::map<std::string, std::filesystem::path> uploads;
  uint64_t upload_seq = 0;

  struct WsSession;
  // Weak, because a session is kept alive by its own pending operations; once those end, lock()
  // gives null and messages have no receiver.
  std::weak_ptr<WsSession> current;  // touched on the server thread only

  // ----- checks shared by every request
  bool host_ok(std::string_view host) const {
    // The port is part of the comparison: on port 8080, "localhost:8080" passes and plain
    // "localhost" does not. A foreign host name that resolves to this machine is refused too.
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool origin_ok(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  // One WebSocket connection. Its members are used only on the server thread and so have no lock;
  // every pending operation holds a shared_ptr that keeps the session alive.
  struct WsSession : std::enable_shared_from_this<WsSession> {
    WsSession(Impl* s, tcp::socket sock) : server(s), ws(std::move(sock)) {}
    Impl* server;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    // Messages not yet fully written; the front one is in flight.
    std::deque<std::string> out;
    bool open = false;
    bool closing = false;

    void start(http::request<http::empty_body> req) {
      // The WebSocket stream has its own timeouts, set on the next line; a deadline on the TCP
      // stream below would interfere with them.
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      // 1 MiB for one message; a longer one fails the read and so ends the session through
      // on_end().
      ws.read_message_max(1 << 20);
      ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }
    void on_accept(beast::error_code ec) {
      if (ec) return;
      open = true;
      // The older page is closed and current is replaced before the old session's read can end, so
      // its on_end() finds another session there and reports no disconnection.
      if (auto old = server->current.lock()) old->close();
      server->current = shared_from_this();
      std::function<void()> cb;
      {
        std::lock_guard lock(server->mu);
        cb = server->connect_cb;
      }
      // Called before the first read, so the connect callback comes ahead of any message from this
      // page.
      if (cb) cb();
      read();
    }
    // Handles one message and then asks for the next, so messages are delivered in the order they
    // arrive. The loop stops only when a read fails.
    void read() {
      ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->on_end();
        std::string text = beast::buffers_to_string(self->buf.data());
        // Without this the next message would be appended to the one just handled.
        self->buf.consume(self->buf.size());
        // A replaced session goes on reading until its connection ends, but what it receives is
        // dropped.
        if (!self->closing && self->server->current.lock() == self) {
          std::function<void(std::string)> cb;
          {
            std::lock_guard lock(self->server->mu);
            cb = self->server->message_cb;
          }
          if (cb) cb(std::move(text));
        }
        self->read();
      });
    }
    void on_end() {
      open = false;
      // Only the current page's end counts as a disconnection.
      if (server->current.lock() == shared_from_this()) {
        server->current.reset();
        std::function<void()> cb;
        {
          std::lock_guard lock(server->mu);
          cb = server->disconnect_cb;
        }
        if (cb) cb();
      }
    }
    // Queues a message, or drops it when the socket is not open or is closing.
    void send(std::string text) {
      if (!open || closing) return;
      out.push_back(std::move(text));
      // A WebSocket stream allows one write at a time. With three quick sends, the first finds
      // size 1 and starts writing; the other two wait for write() to reach them.
      if (out.size() == 1) write();
    }
    void write() {
      ws.text(true);
      // The buffer points into the queue without copying. Appending to a deque leaves references
      // to its elements valid, and the front is popped only once the write is done.
      ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->out.pop_front();
        if (!self->out.empty()) self->write();
      });
    }
    void close() {
      if (closing) return;
      // Set first: from here on send() drops messages, read() ignores them and a second close()
      // does nothing.
      closing = true;
      ws.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
    }
  };

  // One HTTP connection, handling one request after another while it is kept alive. As with
  // WsSession, pending operations own it.
  struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(Impl* s, tcp::socket sock) : server(s), stream(std::move(sock)) {}
    Impl* server;
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::optional<http::request_parser<http::empty_body>> header;
    std::optional<http::request_parser<http::file_body>> upload;
    std::filesystem::path upload_path;
    std::string upload_id;

    void start() {
      // A parser reads a single message, so each request on a kept-alive connection gets a new
      // one.
      header.emplace();
      header->header_limit(16 * 1024);
      // Covers waiting for the request as well as answering it, so an idle kept-alive connection
      // is dropped after 30 seconds.
      stream.expires_after(std::chrono::seconds(30));
      http::async_read_header(stream, buf, *header,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    template <class Body>
    void respond(http::response<Body> res, bool keep_alive) {
      // The page's body and address hold the token: no-store keeps them out of caches, and
      // no-referrer keeps the address from being passed on to linked sites.
      res.set(http::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      res.set("Referrer-Policy", "no-referrer");
      res.keep_alive(keep_alive);
      // Sets the length from the body, so the body must be complete by now.
      res.prepare_payload();
      // The write refers to the response until it completes; the handler's copy of the pointer
      // keeps it alive that long.
      auto sp = std::make_shared<http::response<Body>>(std::move(res));
      http::async_write(stream, *sp, [self = shared_from_this(), sp, keep_alive](beast::error_code ec, size_t) {
        if (ec) return;
        if (keep_alive)
          self->start();
        else
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      });
    }
    // Closes the connection by default, so an unread body after a refused request is never parsed
    // as the next request.
    void plain(http::status st, std::string body, bool keep_alive = false) {
      http::response<http::string_body> res{st, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::move(body);
      respond(std::move(res), keep_alive);
    }

    // Checks host, origin, target and token in that order, before any routing, so each path
    // including the script needs the token.
    void on_header(beast::error_code ec) {
      if (ec) return;
      auto& req = header->get();
      if (!server->host_ok(req[http::field::host])) return plain(http::status::forbidden, "forbidden host\n");
      auto origin = req[http::field::origin];
      // Opening the page by its address sends no Origin, so a missing one passes here; the
      // WebSocket and upload paths demand it below.
      if (!origin.empty() && !server->origin_ok(origin)) return plain(http::status::forbidden, "forbidden origin\n");
      auto target = boost::urls::parse_origin_form(req.target());
      if (!target) return plain(http::status::bad_request, "bad target\n");
      std::string path = target->path();
      std::string tok, name;
      // Keys and values come out percent-decoded: "a%20b.txt" becomes "a b.txt". If a key is
      // repeated, the last value wins.
      for (auto p : target->params()) {
        if (p.key == "t") tok = p.value;
        if (p.key == "name") name = p.value;
      }
      if (!equal_constant_time(tok, server->token)) return plain(http::status::forbidden, "forbidden\n");

      if (path == "/ws") {
        // A WebSocket always carries an Origin; it must be the page's.
        if (origin.empty() || !websocket::is_upgrade(req)) return plain(http::status::forbidden, "forbidden\n");
        // The socket moves to the new session, so this HttpSession must not use its stream again;
        // it ends when this handler returns.
        auto ws = std::make_shared<WsSession>(server, stream.release_socket());
        return ws->start(header->release());
      }
      if (req.method() == http::verb::get && (path == "/" || path == "/index.html")) return page(req.keep_alive());
      if (req.method() == http::verb::get && path == "/client.js") {
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/javascript; charset=utf-8");
        res.body() = page_client_script();
        return respond(std::move(res), req.keep_alive());
      }
      if (req.method() == http::verb::post && path == "/upload") {
        if (origin.empty()) return plain(http::status::forbidden, "forbidden\n");
        return start_upload(name);
      }
      // A known path with another method, such as HEAD on "/", gets 405 rather than 404.
      if (path == "/" || path == "/client.js" || path == "/upload")
        return plain(http::status::method_not_allowed, "method not allowed\n");
      return plain(http::status::not_found, "not found\n");
    }

    std::string csp() const {
      // Already accepted by host_ok(), so it is one of two known forms. Using the request's own
      // host lets the page open its WebSocket under the name it was loaded from.
      auto host = std::string(header->get()[http::field::host]);
      return "default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
             "connect-src 'self' ws://" +
             host + "; img-src data:; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }

    void page(bool keep_alive) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.set("Content-Security-Policy", csp());
      // The script tag carries the token because /client.js is checked like any other path.
      // "&amp;" is the HTML form of "&", so the browser requests "&nd=1".
      res.body() =
          "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<style>html, body { margin: 0; padding: 0; }</style>\n"
          "<script src=\"/client.js?t=" +
          server->token + (server->options.native_drops ? "&amp;nd=1" : "") +
          "\" defer></script>\n</head>\n<body>\n<div id=\"pv-root\"></div>\n</body>\n</html>\n";
      respond(std::move(res), keep_alive);
    }

    // Answers every refusal before reading the body, then streams the body straight into a file
    // instead of holding it in memory.
    void start_upload(const std::string& raw_name) {
      auto name = safe_file_name(raw_name);
      if (!name) return plain(http::status::bad_request, "bad file name\n");
      auto& req = header->get();
      // A declared length over the limit is refused before anything is created on disk.
      if (auto len = req[http::field::content_length]; !len.empty()) {
        uint64_t n = 0;
        try {
          n = std::stoull(std::string(len));
        } catch (...) {
          return plain(http::status::bad_request, "bad length\n");
        }
        if (n > server->options.max_upload_bytes) return plain(http::status::payload_too_large, "file too large\n");
      }
      uint64_t seq;
      {
        std::lock_guard lock(server->mu);
        seq = ++server->upload_seq;
      }
      // One folder per upload, so files of the same name never meet.
      auto dir = server->upload_dir / std::to_string(seq);
      // Fails if the folder already exists, so an upload never writes into one it did not make.
      // Mode 0700 keeps other users out.
      if (::mkdir(dir.c_str(), 0700) != 0) return plain(http::status::internal_server_error, "cannot store file\n");
      upload_path = dir / *name;
      // Goes on from the parsed header with a body that writes to a file. The header parser is
      // moved from here and must not be read afterwards.
      upload.emplace(std::move(*header));
      // Also holds a chunked body, which declares no length, to the same maximum.
      upload->body_limit(server->options.max_upload_bytes);
      beast::error_code ec;
      upload->get().body().open(upload_path.c_str(), beast::file_mode::write_new, ec);
      if (ec) return plain(http::status::internal_server_error, "cannot store file\n");
      // Replaces the 30 seconds given to the request, which a large file could exceed.
      stream.expires_after(std::chrono::minutes(10));
      // Must reuse buf: it may already hold the first bytes of the body, read along with the
      // header.
      http::async_read(stream, buf, *upload,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->on_upload(ec); });
    }

    void on_upload(beast::error_code ec) {
      // Closed before the file is either removed or announced to the page.
      upload->get().body().close();
      if (ec) {
        std::error_code rm;
        // Removes the upload's whole folder, so a partial file leaves nothing behind.
        std::filesystem::remove_all(upload_path.parent_path(), rm);
        if (ec == http::error::body_limit) return plain(http::status::payload_too_large, "file too large\n");
        return;
      }
      // "u" and 16 hex digits; with only these characters it needs no escaping in the JSON below.
      std::string id = "u" + random_token().substr(0, 16);
      {
        std::lock_guard lock(server->mu);
        // Recorded before the reply is sent, so the id is already valid when the page learns it.
        server->uploads.emplace(id, upload_path);
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"id\":\"" + id + "\"}";
      respond(std::move(res), false);
    }
  };

  // Keeps one accept pending at a time. An error other than cancellation does not end the loop, so
  // one failed connection does not stop the server.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
      } else {
        std::make_shared<HttpSession>(this, std::move(sock))->start();
      }
      accept();
    });
  }
};

PageServer::PageServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Each step runs only if the previous one succeeded, so ec holds the first failure. On an error
// nothing is left running, since the thread starts last.
pv::Result<std::unique_ptr<PageServer>, std::string> PageServer::start(PageServerOptions options) {
  auto impl = std::shared_ptr<Impl>(new Impl());
  impl->options = options;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return pv::Err("cannot listen on 127.0.0.1: " + ec.message());
  // With options.port 0 the system picks a free port; url() and the host and origin checks need
  // the real one.
  impl->port = impl->acceptor.local_endpoint().port();
  if (options.upload_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "parlevox-drop-XXXXXX").string();
    // Replaces the X's in place, so tmpl then names the folder that was created.
    if (!::mkdtemp(tmpl.data())) return pv::Err(std::string("cannot create the folder for dropped files"));
    impl->upload_dir = tmpl;
    impl->own_upload_dir = true;
  } else {
    impl->upload_dir = options.upload_dir;
  }
  // Must come before the thread starts: run() returns at once when the io_context has no work.
  impl->accept();
  // The server runs on its own thread until the PageServer ends; sessions
  // point back at it and end with its io_context.
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

// Waits for the server thread, so it must not run on that thread, for instance from a callback. A
// callback already copied by a session may still finish before join() returns.
PageServer::~PageServer() {
  auto& s = impl_;
  {
    std::lock_guard lock(s->mu);
    s->connect_cb = nullptr;
    s->message_cb = nullptr;
    s->disconnect_cb = nullptr;
  }
  s->io.stop();
  if (s->thread.joinable()) s->thread.join();
  if (s->own_upload_dir) {
    std::error_code ec;
    std::filesystem::remove_all(s->upload_dir, ec);
  }
}

uint16_t PageServer::port() const { return impl_->port; }
const std::string& PageServer::token() const { return impl_->token; }
// The address to open, with the token that on_header() requires.
std::string PageServer::url() const { return fmt::format("http://127.0.0.1:{}/?t={}", port(), token()); }
const std::filesystem::path& PageServer::upload_dir() const { return impl_->upload_dir; }

// May be called from any thread, and replaces the earlier callback. A page that connected before
// this call is not reported.
void PageServer::on_connect(std::function<void()> f) {
  auto& s = impl_;
  std::lock_guard lock(s->mu);
  s->connect_cb = std::move(f);
}
void PageServer::on_message(std::function<void(std::string)> f) {
  auto& s = impl_;
  std::lock_guard lock(s->mu);
  s->message_cb = std::move(f);
}
void PageServer::on_disconnect(std::function<void()> f) {
  auto& s = impl_;
  std::lock_guard lock(s->mu);
  s->disconnect_cb = std::move(f);
}

// Returns at once. Whether a page is connected is decided when the posted task runs; without one
// the message is dropped, not kept for the next page.
void PageServer::send(std::string text) {
  // The message runs on the server's thread, which ends before the server
  // does, or goes unsent with its io_context: it holds no share of the
  // server, which would keep the server (and the io_context holding the
  // message) alive for good.
  Impl* s = impl_.get();
  asio::post(s->io, [s, text = std::move(text)]() mutable {
    if (auto cur = s->current.lock()) cur->send(std::move(text));
  });
}

// Hands out each upload once: a second call with the same id, or an unknown id, gives nullopt. The
// file stays on disk, but a folder made by start() is deleted with the PageServer, so the path
// must be used before then.
std::optional<std::filesystem::path> PageServer::take_upload(const std::string& id) {
  auto& s = impl_;
  std::lock_guard lock(s->mu);
  auto it = s->uploads.find(id);
  if (it == s->uploads.end()) return std::nullopt;
  auto p = it->second;
  s->uploads.erase(it);
  return p;
}

}  // namespace pv::ui
