// A loopback stand-in for the language-model service, the key server and
// arbitrary web pages, for tests.
//
// The server listens on 127.0.0.1 (a free port by default, plain HTTP or
// HTTPS with a certificate authority made at start-up) on a thread of its
// own, records every request it receives and answers each route either with
// its built-in behaviour or with what the test scripted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pvtest {

// One part of a multipart/form-data body, in the order it was sent.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string path;                                          // without the query
  std::string query;                                         // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::vector<FormPart> parts;  // filled for multipart/form-data bodies
  std::chrono::steady_clock::time_point received_at;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  const FormPart* part(std::string_view name) const;
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before writing anything.
  std::chrono::milliseconds delay{0};
  // Close the connection without answering (after the delay).
  bool drop = false;
  // Send the head (announcing the whole length) and only this many bytes of
  // the body, then close the connection.
  std::optional<size_t> cut_body_after;
  // Wait this long between the head and the body.
  std::chrono::milliseconds body_delay{0};
  // Send the body in chunks of this many bytes (Transfer-Encoding:
  // chunked, no Content-Length); 0: all at once, with its length.
  size_t chunked = 0;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply dropped(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// The collection of the list route.
struct FakeCollection {
  uint32_t id = 0;
  std::string name;
  std::string description;
  std::string visibility = "public";
  uint32_t documents = 0;
};

struct FakeServiceOptions {
  bool tls = false;
  uint16_t port = 0;  // 0: any free port
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing slash).
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  // PEM file of the certificate authority that signed the HTTPS certificate
  // (empty for plain HTTP). The certificate names 127.0.0.1 and localhost.
  const std::string& ca_file() const;

  // ---- scripting (all calls are thread-safe)
  // Replies to `method path` (path without query) with `reply` from now on.
  void set_reply(std::string method, std::string path, Reply reply);
  // Queues one-shot replies, used in order before the route's other behaviour.
  void push_reply(std::string method, std::string path, Reply reply);
  // Computes the reply of `method path` from the request.
  void set_handler(std::string method, std::string path, Handler handler);
  // Removes what was scripted for `method path` (back to the built-in behaviour).
  void reset_route(std::string method, std::string path);
  // Computes the reply of every request that neither a scripted route nor
  // a built-in route serves (instead of the 404 answer).
  void set_fallback(Handler handler);

  // Key file route: GET path answers the standard Base64 text of the key's
  // bytes each XOR-ed with `xor_byte`, followed by `tail` (default "\r\n").
  void serve_key(std::string path, std::string_view key, uint8_t xor_byte, std::string tail = "\r\n");
  // A page or file: GET path answers `reply`.
  void serve(std::string path, Reply reply) { set_reply("GET", std::move(path), std::move(reply)); }

  // Built-in behaviour settings.
  void set_transcript(std::string text);  // text of /v1/audio/transcriptions (default: derived from the audio)
  void set_collections(std::vector<FakeCollection> collections);
  // Default embedding size when a request has no "dimensions" (1024).
  void set_default_dimensions(uint32_t n);

  // ---- record
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  size_t request_count() const;
  void clear_requests();
  // Waits until at least n requests were recorded; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The embedding the fake returns for a text: a hashed bag of words (lower-case
// ASCII letters and digits, other bytes above 0x7F kept as letters), of
// `dimensions` floats, L2-normalised. A text without words gives the unit
// vector on the first axis.
std::vector<float> fake_embedding(std::string_view text, uint32_t dimensions);

// The Base64 text of the key file for `key` scrambled with `xor_byte`.
std::string key_file_text(std::string_view key, uint8_t xor_byte);
std::string base64_encode(std::string_view bytes);

// A TCP port on 127.0.0.1 where nothing listens: it stays bound, not
// listening, until the process ends, so connecting to it is refused.
uint16_t unused_port();

// Splits a multipart/form-data body; empty when the boundary is not found.
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view content_type);

}  // namespace pvtest
