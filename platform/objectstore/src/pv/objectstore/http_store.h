// Pieces shared by the stores that speak HTTP (S3, Azure, Google Cloud
// Storage): the answer record, retries with back-off, the endpoint check,
// object metadata from answer headers, XML error answers, and multipart
// uploads of the XML protocol with explicit part numbers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pv/http/client.h"
#include "pv/objectstore/store.h"

namespace pv::objectstore {

struct RetryConfig {
  size_t max_retries = 10;
  std::chrono::seconds retry_timeout{180};
  std::chrono::milliseconds init_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
  double base = 2.0;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  uint16_t status = 0;
  Pairs headers;
  std::string body;
  // Set when the body broke off after the head arrived.
  std::optional<std::string> body_error;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Builds the request of one attempt; called again for every attempt, so
// signatures and tokens are fresh.
using AttemptFactory = std::function<Task<Result<pv::http::Request>>()>;

// Sends the request, again after a connection failure or a 5xx answer: each
// retry waits a random time up to the back-off, which then grows by `base`
// up to `max_backoff`. It gives up after `max_retries` retries, or when the
// next wait would pass `retry_timeout`: a connection failure is then a
// generic error of `store`, a 5xx answer is returned as it came.
Task<Result<HttpReply>> send_with_retry(std::string store, RetryConfig retry, pv::http::Client client,
                                        AttemptFactory attempt);

// The HTTP client keys that every cloud store's configuration accepts
// ("allow_http", "timeout", ...).
const std::vector<std::string_view>& client_option_keys();

// The entries of a store's configuration whose keys are client keys.
std::map<std::string, std::string> client_config_of(const std::map<std::string, std::string>& config);

// Whether the text of a yes/no setting of a store says yes: "true", "1",
// "yes" or "on", in any ASCII case.
bool config_flag_set(std::string_view value);

// HTTP client settings from `defaults` and the client keys of a store's
// configuration (other keys are left alone): "timeout", "connect_timeout",
// "pool_idle_timeout", "http2_keep_alive_interval" and
// "http2_keep_alive_timeout" as durations ("30s", "1m 30s", "250ms",
// "5 seconds"; units ns, us, ms, s, m, h, d and their long names),
// "pool_max_idle_per_host" as
// a count, "user_agent", "default_content_type", "proxy_url",
// "proxy_excludes", "proxy_ca_certificate" (a PEM file), and the yes/no
// settings (`config_flag_set`) "allow_invalid_certificates", "http1_only"
// and "http2_only" (not both). A value that cannot be used is a generic
// error of the store "HTTP client".
Result<pv::http::ClientOptions> client_options_from_config(pv::http::ClientOptions defaults,
                                                           const std::map<std::string, std::string>& config);

// The client of a store's requests: 60 s per request, 10 s to connect, and
// an extra certificate authority when given (tests).
Result<pv::http::Client> store_http_client(const char* store, const std::optional<std::string>& ca_file);
// The same with the client keys of the store's configuration applied over
// those settings (`client_options_from_config`); a client they do not
// allow is a generic error of the HTTP client.
Result<pv::http::Client> store_http_client(const char* store, const std::optional<std::string>& ca_file,
                                           const std::map<std::string, std::string>& client_config);

// Refuses a plain-HTTP endpoint unless `allow_http`; logs a warning whenever
// plain HTTP or unchecked certificates are in effect.
Result<void> check_endpoint(const char* store, const char* log_target, const std::string& endpoint, bool allow_http,
                            bool allow_invalid_certificates);

// "Wed, 12 Oct 2009 17:50:00 GMT" or "2009-10-12T17:50:30.000Z"; the epoch
// for anything else.
Timestamp parse_http_time(const std::string& s);

// Size (from Content-Range, else Content-Length), Last-Modified, ETag and
// the version from the header `version_header`.
ObjectMeta meta_from_headers(const Path& location, const HttpReply& r, std::string_view version_header);

// The result of a GET answered over HTTP. The reply to a ranged GET must
// hold the asked bytes: a 200 reply is the whole object (the server ignored
// the range) and the asked bytes are cut out of it; a 206 reply must name
// the asked range in its Content-Range and carry a body of that length.
// Any other reply fails with a RangeMismatch cause that names the object
// and both ranges. A body that broke off is reported when read.
Result<GetResult> http_get_result(const char* store, const Path& location, ObjectMeta meta, const GetOptions& opts,
                                  HttpReply reply);

// The answer to a get of an empty range (end <= start), from the object's
// metadata alone: no body is fetched. A start past the end is an error.
Task<Result<GetResult>> get_empty_range(const char* store, ObjectStore& s, Path location, ByteRange range);
// "Range {range} is out of bounds for object {path}" (a 416 answer).
Error range_error(const char* store, const Path& location, const ByteRange& range);

// The error of a failed answer whose body may be an XML <Error> document:
// 404 (or code NoSuchKey) is NotFound, 412 Precondition, 304 NotModified,
// anything else generic.
Error xml_status_error(const char* store, const Path* location, const HttpReply& r);

// The text between <tag> and </tag>, entities decoded; for tests too.
std::vector<std::string> xml_all(std::string_view body, std::string_view tag);
std::string xml_escape(std::string_view s);

// A multipart upload of the XML protocol: parts sent with their number
// (1-based on the wire), joined by a CompleteMultipartUpload document, and
// dropped by a DELETE with the upload id.
class XmlMultipartUpload : public MultipartUpload {
 public:
  // One request on the object being uploaded.
  using Send = std::function<Task<Result<HttpReply>>(std::string method, Pairs query, Pairs headers, pv::Bytes body)>;
  XmlMultipartUpload(const char* store, Path location, std::string upload_id, Send send)
      : store_(store), location_(std::move(location)), upload_id_(std::move(upload_id)), send_(std::move(send)) {}

  // Starts an upload (POST ?uploads) and reads its UploadId.
  static Task<Result<std::unique_ptr<MultipartUpload>>> initiate(const char* store, Path location, Send send);

  Task<Result<void>> put_part(uint32_t part_number, pv::Bytes data) override;
  Task<Result<void>> complete() override;
  Task<Result<void>> abort() override;

 private:
  const char* store_;
  Path location_;
  std::string upload_id_;
  Send send_;
  std::mutex mu_;
  std::map<uint32_t, std::string> etags_;
};

}  // namespace pv::objectstore
