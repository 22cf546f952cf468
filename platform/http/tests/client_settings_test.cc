// The connection settings of a client (HTTP versions, connection reuse,
// keep-alive, default content type) as servers on loopback see them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "fake_service/fake_service.h"
#include "fake_service/tls_material.h"
#include "pv/http/client.h"
#include "send_here.h"
#include "store_fakes/emulator.h"

namespace pv::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::send;

// A plain-HTTP server on 127.0.0.1 that keeps its connections open: it
// counts the connections it accepts and records the head of every request
// with the client's port. Every request is answered "ok"; a connection that
// opens with the HTTP/2 preface is recorded and closed.
class KeepAliveServer {
 public:
  // The head is stored without its closing blank line. The port tells which connection carried the
  // request, and lets a test find that connection in the kernel's socket table.
  struct Seen {
    std::string head;
    uint16_t client_port;
  };

  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. Listening begins before the constructor returns, so a client may connect at once.
  KeepAliveServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because accept_loop uses listener_ and nothing may change it once the thread
    // runs.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Shutting the listener down wakes the blocked accept, and joining the
  // acceptor then guarantees that no more connections are added. Only after that are the open
  // sockets shut down, which wakes the serve threads from recv so that they can be joined.
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined after the lock is released: serve takes mu_ to record a request, so joining while
    // holding it could deadlock.
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  // The path follows the port directly, so it has to begin with a slash.
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_.load(); }
  // Returns a copy made under the lock, so a test can look through it while serve threads go on
  // adding records.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Runs on the acceptor thread until accept fails, which is how the destructor's shutdown ends
  // it.
  void accept_loop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) return;
      // Counted before the connection gets its thread, so a client that has received an answer is
      // already included in accepted().
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd, port = ntohs(peer.sin_port)] { serve(fd, port); });
    }
  }

  // One thread per connection runs this loop, one request per round. The buffer lives across
  // rounds because a recv may bring part of a head, or bytes that already belong to the next
  // request.
  void serve(int fd, uint16_t client_port) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      // The blank line ends a head. Until it arrives, more bytes are read and the whole buffer is
      // searched again, so a terminator split between two reads is still found.
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the peer closed or the destructor shut the socket down; a negative value
        // is an error. Both end the connection.
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        continue;
      }
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is sent, so a test that holds the answer will find its
        // request in seen().
        seen_.push_back({head, client_port});
      }
      // The HTTP/2 preface has a blank line right after its first line, so it is cut out here like
      // an ordinary head. Leaving the loop shuts the connection down without an answer.
      if (head.starts_with("PRI * HTTP/2.0")) break;
      size_t body = 0;
      std::istringstream lines(head);
      for (std::string line; std::getline(lines, line);) {
        // Header names ignore case, so the line is lowered before the comparison. The cast is
        // needed because tolower is undefined for negative char values.
        for (auto& c : line) c = char(std::tolower(static_cast<unsigned char>(c)));
        // The name and its colon take 15 characters. stoul skips the space after them and stops at
        // the carriage return that getline leaves, so "content-length: 12" gives 12.
        if (line.starts_with("content-length:")) body = std::stoul(line.substr(15));
      }
      while (buffer.size() < body) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
      }
      // Removes just this request's body; bytes after it stay as the start of the next head. The
      // min covers a body that ended early.
      buffer.erase(0, std::min(body, buffer.size()));
      // The length tells the client where the answer ends, and HTTP/1.1 keeps a connection open by
      // default, so whether to reuse it is the client's choice.
      static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and end the test process.
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  // Guards open_, connections_ and seen_ while threads run. It is mutable so that the const seen()
  // can lock it.
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<Seen> seen_;
};

// Gives a client without a limit one of 10 seconds, so a server that stops answering fails the
// test and does not hang it. A setup failure becomes an exception that carries the detail text.
Client build(ClientOptions options) {
  options.timeout = options.timeout.value_or(std::chrono::milliseconds(10s));
  auto client = Client::build(std::move(options));
  if (!client) throw std::runtime_error(client.error().display_with_detail());
  return std::move(client).value();
}

// The pool's connections are those of the process-wide transfers: each
// case sends two requests one after the other and counts the connections.
TEST(ClientConnections, ReuseFollowsThePoolSettings) {
  // The first request opens a connection, so an expected count of 1 means that the second request
  // reused it and 2 means that it opened another.
  struct Case {
    const char* name;
    std::optional<size_t> max_idle;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::chrono::milliseconds pause;
    size_t connections;
  };
  const Case cases[] = {
      {"kept by default", std::nullopt, std::nullopt, 0ms, 1},
      {"none kept idle", 0, std::nullopt, 0ms, 2},
      {"kept within the idle time", std::nullopt, 30s, 0ms, 1},
      // Idle time is counted in whole seconds: past a second it is two.
      {"idle past its time", std::nullopt, 1s, 2500ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts both counts at zero.
    KeepAliveServer server;
    ClientOptions o;
    o.pool_max_idle_per_host = c.max_idle;
    o.pool_idle_timeout = c.idle_timeout;
    Client client = build(o);
    for (int i = 0; i < 2; ++i) {
      // The pause falls between the two requests, when the connection is idle. In the last case
      // 2500ms is past the two whole seconds that a 1s limit amounts to.
      if (i == 1) std::this_thread::sleep_for(c.pause);
      auto r = send(client, Request::get(server.url("/n")));
      ASSERT_TRUE(r.has_value()) << r.error().display_with_detail();
      EXPECT_EQ(r->text().value(), "ok");
    }
    // Both requests must arrive in each case, so a connection count of 1 cannot come from a
    // request that was never sent.
    EXPECT_EQ(server.seen().size(), 2u);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

// The kernel's timer on the client's end of an open loopback connection
// ("tr" of /proc/net/tcp: 2 is the keep-alive timer).
std::optional<int> client_timer(uint16_t client_port, uint16_t server_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  char local[64];
  while (std::getline(in, line)) {
    int slot = 0, tr = 0;
    unsigned state = 0;
    char remote[64], queues[64], timer[64];
    // The widths of 63 leave room for the terminating zero in the 64-byte arrays. A row that does
    // not yield all six fields is skipped.
    if (std::sscanf(line.c_str(), " %d: %63s %63s %x %63s %63s", &slot, local, remote, &state, queues, timer) != 6)
      continue;
    // Addresses are written as hex address, colon, hex port: in "0100007F:1F90" the part after the
    // colon is read in base 16 as 8080.
    auto port_of = [](std::string_view address) {
      return uint16_t(std::stoul(std::string(address.substr(address.find(':') + 1)), nullptr, 16));
    };
    constexpr unsigned kEstablished = 1;
    // Both ends of a loopback connection are in this table, as two rows with the ports swapped.
    // Requiring the client's port on the local side picks the client's row.
    if (port_of(local) != client_port || port_of(remote) != server_port || state != kEstablished) continue;
    // The field has the form tr:when, and %x stops at the colon, so "02:00000A3C" gives 2.
    std::sscanf(timer, "%x", &tr);
    return tr;
  }
  return std::nullopt;
}

// No probe is awaited. The kernel arms its keep-alive timer while the connection sits idle, so
// reading the timer after one answer is enough. The run without the options shows that the timer
// comes from them.
TEST(ClientConnections, KeepAliveProbesIdleConnections) {
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "with keep-alive" : "without");
    KeepAliveServer server;
    ClientOptions o;
    if (keep_alive) {
      o.keep_alive_interval = 20s;
      o.keep_alive_timeout = 5s;
    }
    Client client = build(o);
    auto r = send(client, Request::get(server.url("/k")));
    ASSERT_TRUE(r.has_value()) << r.error().display_with_detail();
    // Exactly one record means that the port read next belongs to the connection under test.
    ASSERT_EQ(server.seen().size(), 1u);
    auto timer = client_timer(server.seen()[0].client_port, server.port());
    ASSERT_TRUE(timer.has_value()) << "the kept connection is not in /proc/net/tcp";
    EXPECT_EQ(*timer == 2, keep_alive) << "timer " << *timer;
  }
}

// The server cannot speak HTTP/2 and closes on the preface, so the request has to fail. What
// counts is that the preface was the first thing sent, with no HTTP/1.1 upgrade before it.
TEST(ClientVersions, Http2OnlySpeaksHttp2AtOnceOverPlainHttp) {
  KeepAliveServer server;
  ClientOptions o;
  o.http_versions = ClientOptions::HttpVersions::Http2Only;
  auto r = send(build(o), Request::get(server.url("/v")));
  EXPECT_FALSE(r.has_value());
  ASSERT_FALSE(server.seen().empty());
  EXPECT_TRUE(server.seen()[0].head.starts_with("PRI * HTTP/2.0")) << server.seen()[0].head;

  // The same server with default options gets an ordinary HTTP/1.1 request. back() reads the
  // newest record, however many the first client left.
  ClientOptions plain;
  ASSERT_TRUE(send(build(plain), Request::get(server.url("/v"))).has_value());
  EXPECT_TRUE(server.seen().back().head.starts_with("GET /v HTTP/1.1")) << server.seen().back().head;
}

// An HTTPS server that offers HTTP/2 and HTTP/1.1 answers in the version
// the client settles on.
TEST(ClientVersions, VersionsOverTls) {
  const pvtest::TlsMaterial tls = pvtest::make_tls_material();
  // The random suffix keeps test runs at the same time from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("pv-h2-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // The stream is a temporary that is destroyed at the end of its statement, so the file is
  // flushed and closed before its path is handed out.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string ca = write("ca.pem", tls.ca_pem), cert = write("cert.pem", tls.server_cert_pem),
                    key = write("key.pem", tls.server_key_pem);
  store_fakes::Emulator h2("../../store_fakes/scripts/h2_loopback.js", [&](uint16_t port) {
    return std::vector<std::string>{std::to_string(port), cert, key};
  });
  if (!h2.running()) {
    // GTEST_SKIP returns from the test, so the directory has to be removed first.
    fs::remove_all(dir);
    GTEST_SKIP() << "node did not start";
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(h2.port()) + "/v";
  using V = ClientOptions::HttpVersions;
  struct Case {
    const char* name;
    V versions;
    // The server puts the version it answered in into the body, and the loop compares that text.
    const char* answered;
  };
  for (const Case& c : {Case{"either", V::Any, "2.0"}, Case{"HTTP/1.1 only", V::Http1Only, "1.1"},
                        Case{"HTTP/2 only", V::Http2Only, "2.0"}}) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    // The server's certificate comes from the test CA, so without this file verification would
    // refuse the connection before a version is settled.
    o.extra_ca_file = ca;
    o.http_versions = c.versions;
    auto r = send(build(o), Request::get(url));
    ASSERT_TRUE(r.has_value()) << r.error().display_with_detail();
    EXPECT_EQ(r->text().value(), c.answered);
  }

  fs::remove_all(dir);
}

TEST(ClientBodies, DefaultContentTypeOnlyWhereNoneIsGiven) {
  pvtest::FakeService fake;
  ClientOptions o;
  o.default_content_type = "application/x-parlevox";
  Client client = build(o);
  // Each case starts from a new PUT with no body and no headers, then adds just what it tests.
  auto put = [&] {
    Request r;
    r.method = "PUT";
    r.url = fake.url("/a");
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    std::optional<std::string> seen;
  };
  // Not const, because the loop moves each request out. The image/png case shows that a type given
  // as a header wins over the default even with an empty body.
  Case cases[] = {
      {"a body without a type", put().raw(Bytes::from_string("x")), "application/x-parlevox"},
      {"a body with its type", put().raw(Bytes::from_string("x"), "text/plain"), "text/plain"},
      {"a type in the headers", put().header("Content-Type", "image/png").raw(Bytes()), "image/png"},
      {"no body", Request::get(fake.url("/a")), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    ASSERT_TRUE(send(client, std::move(c.req)).has_value());
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    // An expected nullopt means that the header must be absent, not merely empty: a request
    // without a body gets no default type.
    EXPECT_EQ(seen[0].header("Content-Type"), c.seen);
  }
}

}  // namespace
}  // namespace pv::http
