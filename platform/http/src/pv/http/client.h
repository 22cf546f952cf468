// HTTP client on libcurl.
//
// One `Client` holds the settings fixed when it is built (whole-request time
// limit, user agent, default headers, redirect policy, an optional extra CA).
// Requests run asynchronously on one process-wide I/O thread that drives a
// curl multi handle (`send`), or synchronously on the calling thread
// (`send_blocking`, for callers that are already on a worker thread of their
// own). Failures are values: an `Error` tells a time-out, a refused or failed
// connection and the other kinds apart, and its display text is the short
// phrase users see ("error sending request for url (…)").
//
// A `Response` is returned once its head has arrived and its body has been
// read whole; a failure while reading the body (connection dropped, time
// limit reached) does not fail the request: it is kept in the response and
// reported by `bytes()` and `text()`, as "request or response body error".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/base/result.h"
#include "pv/runtime/runtime.h"

namespace pv::http {

// ---------------------------------------------------------------- errors

enum class ErrorKind {
  Builder,   // "builder error": the client or the request could not be built
  Request,   // "error sending request": no answer head (connect, TLS, time-out, reset)
  Redirect,  // "error following redirect"
  Body,      // "request or response body error": the body could not be read
  Decode,    // "error decoding response body": the body is not what was expected
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string url, std::string detail, bool timeout = false, bool connect = false)
      : kind_(kind), url_(std::move(url)), detail_(std::move(detail)), timeout_(timeout), connect_(connect) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The time limit of the client (or of the request) was reached.
  bool is_timeout() const noexcept { return timeout_; }
  // No connection could be made: refused, unreachable, name not resolved.
  // A time-out while connecting is both a time-out and a connect failure.
  bool is_connect() const noexcept { return connect_; }
  bool is_builder() const noexcept { return kind_ == ErrorKind::Builder; }
  bool is_body() const noexcept { return kind_ == ErrorKind::Body; }
  bool is_decode() const noexcept { return kind_ == ErrorKind::Decode; }
  bool is_redirect() const noexcept { return kind_ == ErrorKind::Redirect; }
  // The URL of the request, empty when not known (builder errors).
  const std::string& url() const noexcept { return url_; }
  // The underlying cause (libcurl's message, the decoder's text, …); not part
  // of the display text.
  const std::string& detail() const noexcept { return detail_; }

  // The phrase of the kind, then " for url (" + URL + ")" when the URL is known.
  std::string display() const;
  // The display text followed by ": " + detail when there is one (for logs).
  std::string display_with_detail() const;
  // "http::Error { kind: Request, url: \"…\", timeout: true, … }"
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Request;
  std::string url_;
  std::string detail_;
  bool timeout_ = false;
  bool connect_ = false;
};

// The phrase of an error kind alone ("builder error", …).
std::string_view kind_phrase(ErrorKind kind) noexcept;

// ---------------------------------------------------------------- status

// The standard reason phrase of a status code ("Not Found" for 404), or
// nullopt for a code that has none.
std::optional<std::string_view> canonical_reason(uint16_t code) noexcept;

// "404 Not Found"; a code without a standard phrase gives
// "599 <unknown status code>".
std::string status_display(uint16_t code);

// ---------------------------------------------------------------- headers

// Header list in order; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every header of that name by one.
  void set(std::string name, std::string value);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ---------------------------------------------------------------- bodies

// A multipart/form-data body: parts are written in the order they were
// added. The client picks the boundary and sets the matching Content-Type.
class Multipart {
 public:
  struct Part {
    std::string name;
    pv::Bytes data;
    std::optional<std::string> file_name;     // set for file parts
    std::optional<std::string> content_type;  // set for file parts
  };

  Multipart& text(std::string name, std::string value);
  // A file part. The content type must be a valid MIME type ("type/subtype"
  // with optional parameters); anything else is a builder error and the part
  // is not added.
  pv::Result<void, Error> file(std::string name, pv::Bytes data, std::string file_name, std::string content_type);
  const std::vector<Part>& parts() const noexcept { return parts_; }

 private:
  std::vector<Part> parts_;
};

// True for "type/subtype" (tokens) with optional ";param=value" parameters.
bool is_valid_mime_type(std::string_view s) noexcept;

struct RawBody {
  pv::Bytes data;
  std::optional<std::string> content_type;
};

// ---------------------------------------------------------------- request

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::variant<std::monostate, RawBody, Multipart> body;
  // Stop the transfer once the head has arrived (the body is not read; the
  // response's body is empty and reading it is not an error).
  bool head_only = false;
  // When set, a body longer than this many bytes stops the transfer; the
  // response then reports a body error whose detail says the limit was passed.
  std::optional<uint64_t> max_body_bytes;
  // When set, replaces the client's whole-request time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;

  static Request get(std::string url);
  static Request post(std::string url);

  Request& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  // Body already serialised as JSON; sets Content-Type application/json
  // unless a Content-Type header is present.
  Request& json(std::string serialized);
  Request& raw(pv::Bytes data, std::optional<std::string> content_type = std::nullopt);
  Request& multipart(Multipart form);
};

// ---------------------------------------------------------------- response

class Response {
 public:
  Response() = default;
  Response(uint16_t status, Headers headers, std::string url, pv::Bytes body, std::optional<Error> body_error)
      : status_(status),
        headers_(std::move(headers)),
        url_(std::move(url)),
        body_(std::move(body)),
        body_error_(std::move(body_error)) {}

  uint16_t status() const noexcept { return status_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }
  // "200 OK", "599 <unknown status code>".
  std::string status_display() const { return pv::http::status_display(status_); }
  const Headers& headers() const noexcept { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
  // The Content-Length header, when present and a valid number.
  std::optional<uint64_t> content_length() const;
  // The final URL (after redirects).
  const std::string& url() const noexcept { return url_; }

  // The whole body, or the error met while reading it.
  pv::Result<pv::Bytes, Error> bytes() const;
  // The body decoded as text: a byte-order mark decides the encoding, else the
  // charset parameter of Content-Type, else UTF-8 (an unknown charset is read
  // as UTF-8); bytes that do not decode become U+FFFD. Fails only when the
  // body could not be read.
  pv::Result<std::string, Error> text() const;
  // An "error decoding response body" error for this response's URL, for
  // callers whose parse of the body failed.
  Error decode_error(std::string detail) const;

  // The body as read so far, whatever happened (for diagnostics).
  const pv::Bytes& raw_body() const noexcept { return body_; }
  const std::optional<Error>& body_error() const noexcept { return body_error_; }

 private:
  uint16_t status_ = 0;
  Headers headers_;
  std::string url_;
  pv::Bytes body_;
  std::optional<Error> body_error_;
};

// Decodes bytes as text with the given charset label (case-insensitive;
// "utf-8" when empty or unknown). A BOM overrides the label. Never fails.
std::string decode_text(std::string_view bytes, std::string_view charset);
// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type);

// ---------------------------------------------------------------- client

struct ClientOptions {
  // Whole-request time limit (connect, send, head and body). None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit on connecting alone; none by default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // User-Agent header sent with every request; none by default.
  std::optional<std::string> user_agent;
  // Headers sent with every request (a request's own header of the same name wins).
  Headers default_headers;
  // Redirects are followed up to this many times (0: never), only to http and https.
  uint32_t max_redirects = 10;
  // A PEM file with one extra CA certificate trusted in addition to the
  // system's store; verification stays on. A test setting.
  std::optional<std::string> extra_ca_file;
  // Every request goes through this proxy ("http://host:port" or
  // "https://host:port"); none by default. A URL of another form is a
  // builder error.
  std::optional<std::string> proxy;
  // Hosts reached without the proxy: a comma-separated list of host names
  // (a name also covers its sub-domains) or "*" for all.
  std::optional<std::string> no_proxy;
  // A PEM file of the CA that signs an https proxy's certificate, trusted
  // for the proxy connection instead of the system's store.
  std::optional<std::string> proxy_ca_file;
  // The server's certificate and host name are not checked: anyone on the
  // way can read and change the traffic. Only when a caller asks for it.
  bool accept_invalid_certificates = false;
  // Which HTTP versions the client speaks. `Http1Only`: HTTP/1.1 alone, also
  // where TLS would offer HTTP/2. `Http2Only`: HTTP/2 from the first byte on
  // plain HTTP too (no upgrade round: the server must speak it at once); over
  // TLS the server's choice stands, as a request it has answered is never
  // reported as failed.
  enum class HttpVersions { Any, Http1Only, Http2Only };
  HttpVersions http_versions = HttpVersions::Any;
  // Keep-alive probes on the client's connections once they have been quiet
  // this long, again at this interval; none by default. With `timeout`, a
  // connection whose probes go unanswered that long is dropped.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  std::optional<std::chrono::milliseconds> keep_alive_timeout;
  // A kept connection idle longer than this is not used again.
  std::optional<std::chrono::milliseconds> pool_idle_timeout;
  // Idle connections kept for reuse. 0: every connection is closed once its
  // request ends. Any other number keeps them in the pool that the requests
  // sent with `send` share, whose size libcurl sets for all clients at once.
  std::optional<size_t> pool_max_idle_per_host;
  // Content-Type of a request whose body names none (and that sets no
  // Content-Type header).
  std::optional<std::string> default_content_type;
};

class Client {
 public:
  // A client with the default settings (no time limit).
  Client();
  // Fails with a builder error when a setting cannot be used (an extra CA
  // file that cannot be read or holds no certificate, an invalid user agent
  // or header).
  static pv::Result<Client, Error> build(ClientOptions options);
  // Shorthand: a client whose only setting is the whole-request time limit.
  static pv::Result<Client, Error> with_timeout(std::chrono::milliseconds timeout);

  // Sends the request on the process-wide I/O thread. The coroutine resumes
  // on the executor it was awaited from. Cancelling the awaiting operation
  // abandons the transfer.
  pv::runtime::Task<pv::Result<Response, Error>> send(Request request) const;
  // Sends the request on the calling thread and blocks until it ends.
  pv::Result<Response, Error> send_blocking(Request request) const;

  const ClientOptions& options() const noexcept;

  struct State;  // the settings, shared by the client's copies and its transfers

 private:
  explicit Client(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

// Test setting: a PEM file of one extra CA that every client built from now
// on trusts in addition to the system's store, unless its options name their
// own `extra_ca_file`. Empty: none (the default). Verification stays on.
void set_test_extra_ca_file(std::string path);

// A time limit given in whole seconds (as configuration files give it). A
// limit past about 68 years stands for 68 years: beyond that the count would
// overflow once turned into milliseconds and become a short or negative one.
inline std::chrono::milliseconds timeout_of_seconds(uint64_t seconds) {
  constexpr uint64_t kLongest = std::numeric_limits<int32_t>::max();
  return std::chrono::milliseconds(int64_t(std::min(seconds, kLongest)) * 1000);
}

// A blocking GET with its own client whose whole-request time limit is
// `timeout`; no header, user agent or credential is added.
pv::Result<Response, Error> blocking_get(std::string url, std::chrono::milliseconds timeout);

}  // namespace pv::http
