/*
 * Stores objects in Google Cloud Storage through its JSON API, with multipart uploads going
 * through the XML API. Store operations build a path and query and pass them to request(), which
 * wraps them in an attempt factory so that retries can build the request, bearer token included,
 * afresh. Tokens come from a provider that signs an assertion with a service-account key,
 * exchanges it for an access token and caches that behind a mutex. Failed answers become errors of
 * the matching kind. The builder checks its settings, sets up the provider and ends in
 * GcsStore::make, which makes the final checks.
 */
#include "pv/objectstore/gcs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pv/aws/sigv4.h"
#include "pv/base/base64.h"
#include "pv/base/debug.h"
#include "pv/json/json.h"
#include "pv/tracing/tracing.h"

namespace pv::objectstore {

namespace {

constexpr const char* kStore = "GCS";
constexpr const char* kDefaultBaseUrl = "https://storage.googleapis.com";

Error config_error(std::string message) { return Error::generic(kStore, pv::BoxError::msg(std::move(message))); }

// Null stands both for a missing member and for one that is not a string, so callers need a single
// test. The pointer reaches into v and is valid only as long as v is.
const std::string* string_member(const pv::json::Value& v, std::string_view name) {
  const pv::json::Value* m = v.find(name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A JSON answer body, or nothing when it is not JSON.
std::optional<pv::json::Value> json_body(const std::string& body) {
  // A parse failure is not an error here, since answers from proxies or failing servers may hold
  // plain text; the caller decides whether it needed JSON.
  auto v = pv::json::from_str<pv::json::Value>(body);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

// Errors of the JSON API: {"error": {"code": 404, "message": "..."}}.
Error status_error(const Path* location, const HttpReply& r) {
  // The server's message is optional: a 404 whose body says "No such object" gives "server
  // answered 404: No such object", and a body that is not JSON gives just "server answered 404".
  std::string message;
  if (auto v = json_body(r.body)) {
    if (const pv::json::Value* e = v->find("error")) {
      if (const std::string* m = string_member(*e, "message")) message = *m;
    }
  }
  auto cause = pv::BoxError::msg(fmt::format("server answered {}{}", r.status, message.empty() ? "" : ": " + message));
  // Listings pass no location, so a 404 for them is a NotFound with an empty path.
  std::string path = location ? location->as_str() : "";
  if (r.status == 404) return Error::not_found(path, cause);
  if (r.status == 412) return Error::precondition(path, cause);
  if (r.status == 304) return Error::not_modified(path, cause);
  return Error::generic(kStore, cause);
}

// Used for a 412 on requests that demanded an absent target. There the failed precondition means
// the object exists, which status_error could not tell from the status alone.
Error already_exists(const Path& location) {
  return Error::already_exists(location.as_str(), pv::BoxError::msg("Object already exists"));
}

// Object metadata of the JSON API ("size" and "generation" are texts).
std::optional<ObjectMeta> meta_from_json(const pv::json::Value& v) {
  // An entry without a name, or with a name Path::parse rejects, has no usable location and yields
  // nothing. The other members are optional and leave the field's default when absent.
  const std::string* name = string_member(v, "name");
  if (!name) return std::nullopt;
  auto loc = Path::parse(*name);
  if (!loc) return std::nullopt;
  ObjectMeta m;
  m.location = std::move(loc).value();
  // The size arrives as a decimal text such as "1024", not as a JSON number, so it is converted
  // here; text without leading digits gives 0.
  if (const std::string* size = string_member(v, "size")) m.size = std::strtoull(size->c_str(), nullptr, 10);
  if (const std::string* updated = string_member(v, "updated")) m.last_modified = parse_http_time(*updated);
  if (const std::string* etag = string_member(v, "etag")) m.e_tag = *etag;
  if (const std::string* generation = string_member(v, "generation")) m.version = *generation;
  return m;
}

bool is_loopback(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return false;
  std::string host = url.substr(start + 3);
  host = host.substr(0, host.find('/'));
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// One attempt of a request, with the bearer token of the moment.
// A body without a type of its own is sent as `default_type`.
Task<Result<pv::http::Request>> authorised_attempt(GcsTokenProviderPtr credentials, std::string method, std::string url,
                                                   Pairs headers, pv::Bytes body, std::string default_type) {
  // Parameters are taken by value because this is a coroutine: the copies live in its frame,
  // however long the wait for a token lasts.
  pv::http::Request req;
  req.method = method;
  req.url = url;
  req.head_only = method == "HEAD";
  std::string type = std::move(default_type);
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Header names are case-insensitive, so the comparison uses the lowered copy. A content type
    // is held back from the headers and handed over with the body, which keeps it from being sent
    // twice.
    if (lower == "content-type")
      type = v;
    else
      req.header(k, v);
  }
  // Without a provider the request goes out unauthenticated. With one, the token is asked for in
  // each attempt, so a retry after a long pause does not reuse an expired token.
  if (credentials) {
    auto token = co_await credentials->token();
    if (!token) co_return pv::Err(std::move(token).error());
    req.header("Authorization", "Bearer " + token.value());
  }
  if (method == "PUT" || method == "POST") req.raw(body, type);
  co_return req;
}

// Fits a finished request into the coroutine shape an AttemptFactory has to return; all attempts
// then send the same request.
Task<Result<pv::http::Request>> fixed_attempt(pv::http::Request req) { co_return req; }

// ---- service-account tokens

class ServiceAccountTokens : public GcsTokenProvider {
 public:
  ServiceAccountTokens(ServiceAccountKey key, TokenExchangeOptions options, pv::http::Client client)
      : key_(std::move(key)), options_(std::move(options)), client_(std::move(client)) {}

  Task<Result<std::string>> token() const override {
    {
      // The lock covers just the cache lookup and is released before any co_await, since a
      // coroutine may resume on another thread and a mutex must be unlocked by the thread that
      // locked it. Callers that miss the cache together each make an exchange.
      std::lock_guard lock(mu_);
      // A token counts as stale refresh_margin before its expiry, so it does not run out on its
      // way to the server. With a lifetime of 3600 s and a margin of 300 s it is handed out for
      // 3300 s.
      if (cached_ && std::chrono::steady_clock::now() + options_.refresh_margin < cached_->second)
        co_return cached_->first;
    }
    // The assertion needs wall-clock time because the server reads its timestamps; the cache uses
    // the steady clock, which adjustments of the system time do not move.
    auto assertion = service_account_assertion(key_, options_.scope, std::chrono::system_clock::now());
    if (!assertion) co_return pv::Err(std::move(assertion).error());
    pv::http::Request req;
    req.method = "POST";
    req.url = key_.token_uri;
    // The grant type contains colons and has to be encoded for a form body. The assertion consists
    // of base64url text and dots, which can stand as they are.
    req.raw(pv::Bytes::from_string(
                "grant_type=" + pv::aws::uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                "&assertion=" + assertion.value()),
            "application/x-www-form-urlencoded");
    AttemptFactory attempt = [req]() { return fixed_attempt(req); };
    // Taken before the request is sent, so time spent on the network and in retries shortens the
    // cached lifetime and the token is never thought to live longer than it does.
    auto started = std::chrono::steady_clock::now();
    auto r = co_await send_with_retry(kStore, options_.retry, client_, std::move(attempt));
    if (!r) co_return pv::Err(std::move(r).error());
    auto body = json_body(r.value().body);
    // The OAuth error members are added when present, giving for instance "answered 400
    // invalid_grant: Invalid JWT"; with a body that is not JSON the status stands alone.
    if (r.value().status != 200) {
      std::string reason;
      if (body) {
        if (const std::string* e = string_member(*body, "error")) reason = *e;
        if (const std::string* d = string_member(*body, "error_description")) reason += ": " + *d;
      }
      co_return pv::Err(config_error(fmt::format("the token request to {} answered {}{}", key_.token_uri,
                                                 r.value().status, reason.empty() ? "" : " " + reason)));
    }
    // Also null when the body was not JSON, so past the next check the body is known to hold a
    // value and can be dereferenced.
    const std::string* access = body ? string_member(*body, "access_token") : nullptr;
    if (!access)
      co_return pv::Err(config_error(fmt::format("the token answer of {} has no access_token", key_.token_uri)));
    // One hour is assumed when the answer gives no numeric expires_in.
    std::chrono::seconds lifetime{3600};
    if (const pv::json::Value* e = body->find("expires_in"); e && e->is_number())
      lifetime = std::chrono::seconds(static_cast<long long>(e->as_number().as_double()));
    std::string token = *access;
    std::lock_guard lock(mu_);
    cached_ = std::make_pair(token, started + lifetime);
    co_return token;
  }

  // Leaves out the cached token, and the key's own debug() masks the private key, so neither
  // reaches a log through this text.
  std::string debug() const override { return fmt::format("ServiceAccountTokens {{ key: {} }}", key_.debug()); }

 private:
  ServiceAccountKey key_;
  TokenExchangeOptions options_;
  pv::http::Client client_;
  // Guards cached_. Both are mutable because token() is const and still refreshes the cache.
  mutable std::mutex mu_;
  mutable std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> cached_;
};

}  // namespace

// ---- keys and assertions

std::string ServiceAccountKey::debug() const {
  // The private key is replaced by a fixed mask; a new secret field has to be kept out of this
  // text in the same way.
  return fmt::format("ServiceAccountKey {{ client_email: {}, private_key_id: {}, private_key: \"*****\" }}",
                     pv::debug_string(client_email), pv::debug_string(private_key_id));
}

Result<ServiceAccountKey> parse_service_account_key(std::string_view json_text) {
  auto v = pv::json::from_str<pv::json::Value>(json_text);
  if (!v || !v.value().is_object()) return pv::Err(config_error("the service-account key is not a JSON object"));
  const pv::json::Value& key = v.value();
  // A key without a type is let through and judged by its other members; a different type, such as
  // "authorized_user", is refused by name.
  if (const std::string* type = string_member(key, "type"); type && *type != "service_account")
    return pv::Err(config_error(
        fmt::format("credentials of type {} are not supported, only service_account", pv::debug_string(*type))));
  ServiceAccountKey out;
  struct Field {
    const char* name;
    std::string* into;
    bool required;
  };
  // A missing optional member leaves the default of ServiceAccountKey in place. A required member
  // that is absent or not a string ends the parse, and the error names the member but quotes no
  // key material.
  for (Field f : {Field{"client_email", &out.client_email, true}, Field{"private_key", &out.private_key, true},
                  Field{"private_key_id", &out.private_key_id, false}, Field{"token_uri", &out.token_uri, false}}) {
    const std::string* s = string_member(key, f.name);
    if (s)
      *f.into = *s;
    else if (f.required)
      return pv::Err(config_error(fmt::format("the service-account key has no {}", f.name)));
  }
  return out;
}

// Reports a file that cannot be opened; what is wrong with its content is reported by the parser.
Result<ServiceAccountKey> read_service_account_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pv::Err(config_error(fmt::format("the service-account key file {} cannot be read", path)));
  std::ostringstream text;
  text << in.rdbuf();
  return parse_service_account_key(text.str());
}

Result<std::string> service_account_assertion(const ServiceAccountKey& key, std::string_view scope,
                                              std::chrono::system_clock::time_point now) {
  using pv::json::Value;
  // JWT times are whole seconds since the Unix epoch. Passing now in as a parameter makes the
  // claims reproducible.
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  pv::json::Object header{{"alg", Value("RS256")}, {"typ", Value("JWT")}};
  // The key id tells the server which public key to verify with; it is left out when the key file
  // had none.
  if (!key.private_key_id.empty()) header.emplace_back("kid", Value(key.private_key_id));
  // The audience has to be the very URL the assertion is posted to, and token() posts to the same
  // token_uri. The expiry lies one hour after iat, the longest Google accepts.
  pv::json::Object claims{{"iss", Value(key.client_email)},
                          {"scope", Value(std::string(scope))},
                          {"aud", Value(key.token_uri)},
                          {"iat", Value(iat)},
                          {"exp", Value(iat + 3600)}};
  // Header and claims are serialised once, and the same text is signed and returned. Serialising
  // again for the result could change bytes and break the signature.
  std::string signing_input = pv::base64url_encode(Value(std::move(header)).to_string()) + "." +
                              pv::base64url_encode(Value(std::move(claims)).to_string());

  // The memory BIO reads the key text in place without copying it, so key must stay alive until
  // the BIO is freed, which happens right after parsing.
  BIO* bio = BIO_new_mem_buf(key.private_key.data(), static_cast<int>(key.private_key.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!pkey) {
    // OpenSSL keeps failures in a queue per thread. Left there, they could be taken for the
    // failure of a later, unrelated OpenSSL call on this thread.
    ERR_clear_error();
    return pv::Err(config_error("the private key of the service-account key cannot be read"));
  }
  std::string signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // The first EVP_DigestSign has no output buffer and merely reports the largest signature size in
  // len. The && chain stops at the first failure, including a context that could not be allocated.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                           signing_input.size()) == 1;
  if (ok) {
    signature.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                        reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
    // The second call sets len to the bytes really written, so the buffer is cut to that before
    // encoding.
    signature.resize(len);
  }
  // Both handles are freed before the result is looked at, so success and failure release them
  // alike; EVP_MD_CTX_free accepts null.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) {
    ERR_clear_error();
    return pv::Err(config_error("the token assertion cannot be signed with the service-account key"));
  }
  return signing_input + "." + pv::base64url_encode(signature);
}

Result<GcsTokenProviderPtr> service_account_token_provider(ServiceAccountKey key, TokenExchangeOptions options) {
  // The endpoint is checked before a client or provider exists, so an unsuitable token_uri in the
  // key is reported at setup and not at the first request. The last argument is false where
  // GcsStore::make passes its allow_invalid_certificates setting, so this check takes no account
  // of that setting.
  auto checked = check_endpoint(kStore, "pv::objectstore::gcs", key.token_uri, options.allow_http, false);
  if (!checked) return pv::Err(std::move(checked).error());
  auto client = store_http_client(kStore, options.ca_file, options.client_options);
  if (!client) return pv::Err(std::move(client).error());
  GcsTokenProviderPtr p =
      std::make_shared<ServiceAccountTokens>(std::move(key), std::move(options), std::move(client).value());
  return p;
}

// ---- the store

Result<std::shared_ptr<GcsStore>> GcsStore::make(GcsConfig config) {
  if (config.bucket.empty()) return pv::Err(config_error("a bucket name is required"));
  if (config.base_url.empty()) config.base_url = kDefaultBaseUrl;
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  auto checked = check_endpoint(kStore, "pv::objectstore::gcs", config.base_url, config.allow_http,
                                config.allow_invalid_certificates);
  if (!checked) return pv::Err(std::move(checked).error());
  // Running without credentials is accepted for a loopback host alone, as with a local emulator;
  // for other hosts the missing setting is reported here instead of as a refused request later.
  if (!config.credentials && !is_loopback(config.base_url))
    return pv::Err(
        config_error("no Google credentials: set google_service_account, google_service_account_key or "
                     "google_application_credentials"));
  // This client is not kept, as request() obtains its own. Building one here makes unusable client
  // options or a bad CA file fail in make().
  auto client = store_http_client(kStore, config.ca_file, config.client_options);
  if (!client) return pv::Err(std::move(client).error());
  return std::make_shared<GcsStore>(std::move(config));
}

std::string GcsStore::display() const { return fmt::format("GoogleCloudStorage({})", config_.bucket); }

// The JSON API wants the object name as a single path segment, so the encoding flag for the name
// differs from the one put_multipart uses for its XML path.
std::string GcsStore::object_path(const Path& location) const {
  return "/storage/v1/b/" + pv::aws::uri_encode(config_.bucket, false) + "/o/" +
         pv::aws::uri_encode(location.as_str(), false);
}

Task<Result<HttpReply>> GcsStore::request(std::string method, std::string path, Pairs query, Pairs headers,
                                          pv::Bytes body) const {
  std::string url = config_.base_url + path;
  // The query is encoded here, so callers pass raw names and tokens; encoding them beforehand
  // would encode them twice.
  std::string qs = pv::aws::canonical_query(query);
  if (!qs.empty()) url += "?" + qs;
  auto client = store_http_client(kStore, config_.ca_file, config_.client_options);
  if (!client) co_return pv::Err(std::move(client).error());
  std::string default_type = client.value().options().default_content_type.value_or("application/octet-stream");
  // Everything is captured by value and copied into each attempt, never moved out, because the
  // factory may be called again for a retry and needs the full request then.
  AttemptFactory attempt = [credentials = config_.credentials, method, url, headers, body, default_type]() {
    return authorised_attempt(credentials, method, url, headers, body, default_type);
  };
  co_return co_await send_with_retry(kStore, config_.retry, client.value(), std::move(attempt));
}

// The object name travels in the query here, not in the path. As in the other coroutines taking a
// Path by reference, the caller must keep location alive until the task has finished.
Task<Result<void>> GcsStore::put_opts(const Path& location, pv::Bytes data, PutOptions opts) {
  Pairs query{{"uploadType", "media"}, {"name", location.as_str()}};
  // Generation 0 stands for "no live object", so the server itself refuses the write if one
  // exists; no separate existence check with a gap in between is needed.
  if (opts.mode == PutMode::Create) query.emplace_back("ifGenerationMatch", "0");
  std::string path = "/upload/storage/v1/b/" + pv::aws::uri_encode(config_.bucket, false) + "/o";
  auto r = co_await request("POST", std::move(path), std::move(query), Pairs(), std::move(data));
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status == 412 && opts.mode == PutMode::Create) co_return pv::Err(already_exists(location));
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

Task<Result<GetResult>> GcsStore::get_opts(const Path& location, GetOptions opts) {
  // An empty range cannot be written as a Range header: 5..5 would become "bytes=5-4", and 0..0
  // would wrap below zero. It is answered separately before the subtraction below.
  if (opts.range && opts.range->end <= opts.range->start)
    co_return co_await get_empty_range(kStore, *this, location, *opts.range);
  // A head request fetches metadata alone and returns a result with an empty body.
  if (opts.head) {
    auto m = co_await head(location);
    if (!m) co_return pv::Err(std::move(m).error());
    co_return get_result_from_answer(kStore, location, std::move(m).value(), opts, std::string(), std::nullopt);
  }
  Pairs headers;
  // Ranges here exclude their end while HTTP includes the last byte, so 0..100 becomes
  // "bytes=0-99".
  if (opts.range) headers.emplace_back("Range", fmt::format("bytes={}-{}", opts.range->start, opts.range->end - 1));
  // Without alt=media the same URL answers with the object's JSON metadata, which is what head()
  // relies on.
  Pairs query{{"alt", "media"}};
  auto r = co_await request("GET", object_path(location), std::move(query), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  auto& reply = r.value();
  if (reply.status == 416 && opts.range) co_return pv::Err(range_error(kStore, location, *opts.range));
  if (reply.status / 100 != 2) co_return pv::Err(status_error(&location, reply));
  // The body holds the object's bytes, so the metadata has to come from the answer's headers.
  ObjectMeta meta = meta_from_headers(location, reply, "x-goog-generation");
  co_return http_get_result(kStore, location, std::move(meta), opts, std::move(reply));
}

Task<Result<ObjectMeta>> GcsStore::head(const Path& location) {
  auto r = co_await request("GET", object_path(location), Pairs(), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  auto v = json_body(r.value().body);
  auto m = v ? meta_from_json(*v) : std::nullopt;
  if (!m) co_return pv::Err(config_error(fmt::format("the metadata of {} cannot be read", location.as_str())));
  co_return std::move(*m);
}

Task<Result<void>> GcsStore::remove(const Path& location) {
  auto r = co_await request("DELETE", object_path(location), Pairs(), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  // A missing object counts as removed. This also lets a delete succeed when it is retried after
  // an earlier attempt worked but its answer was lost.
  if (r.value().status / 100 != 2 && r.value().status != 404) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

// The reference arguments are read inside a coroutine, so callers keep them alive and unchanged
// until the page has arrived; both callers replace their token only after the co_await.
Task<Result<GcsStore::Page>> GcsStore::list_page(const std::string& pre, bool delimiter,
                                                 const std::optional<std::string>& start_offset,
                                                 const std::optional<std::string>& token,
                                                 std::optional<size_t> max_results) const {
  std::string path = "/storage/v1/b/" + pv::aws::uri_encode(config_.bucket, false) + "/o";
  Pairs q;
  if (!pre.empty()) q.emplace_back("prefix", pre);
  if (delimiter) q.emplace_back("delimiter", "/");
  if (start_offset) q.emplace_back("startOffset", *start_offset);
  if (token) q.emplace_back("pageToken", *token);
  if (max_results) q.emplace_back("maxResults", std::to_string(*max_results));
  auto r = co_await request("GET", path, std::move(q), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(nullptr, r.value()));
  auto body = json_body(r.value().body);
  if (!body) co_return pv::Err(config_error("a listing answer is not JSON"));
  Page page;
  // An absent member is normal: a page without prefixes or without items leaves that list empty.
  // Names that cannot be parsed as a Path are skipped and do not fail the listing.
  if (const pv::json::Value* prefixes = body->find("prefixes"); prefixes && prefixes->is_array()) {
    for (const auto& p : prefixes->as_array()) {
      if (!p.is_string()) continue;
      if (auto path = Path::parse(p.as_string())) page.common_prefixes.push_back(std::move(path).value());
    }
  }
  if (const pv::json::Value* items = body->find("items"); items && items->is_array()) {
    for (const auto& item : items->as_array())
      if (auto m = meta_from_json(item)) page.objects.push_back(std::move(*m));
  }
  const std::string* next = string_member(*body, "nextPageToken");
  // No next_token is how callers recognise the last page; an empty text is treated as absent, so
  // it cannot start another round.
  if (next && !next->empty()) page.next_token = *next;
  co_return page;
}

Task<Result<ListResult>> GcsStore::list_impl(std::optional<Path> prefix, bool delimiter,
                                             std::optional<std::string> start_offset) {
  ListResult out;
  // The added slash keeps the match on whole path segments: prefix "a/b" asks for "a/b/", which
  // leaves "a/bc" out. An empty or missing prefix lists the whole bucket.
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  std::optional<std::string> token;
  for (;;) {
    // The filters are repeated unchanged with each page token, as the service expects a token to
    // be used with the query it came from.
    auto page = co_await list_page(pre, delimiter, start_offset, token, std::nullopt);
    if (!page) co_return pv::Err(std::move(page).error());
    for (auto& p : page.value().common_prefixes) out.common_prefixes.push_back(std::move(p));
    for (auto& m : page.value().objects) out.objects.push_back(std::move(m));
    if (!page.value().next_token) break;
    token = page.value().next_token;
  }
  co_return out;
}

ListPages GcsStore::list_paged(std::optional<Path> prefix, size_t page_size) {
  // Shared between calls of the page function, it holds the position in the listing; empty means
  // the first page.
  auto token = std::make_shared<std::optional<std::string>>();
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  // The page size is clamped to what one answer can hold: 0 becomes 1 and 5000 becomes 1000. The
  // function keeps a plain this pointer, so the store has to outlive the pages.
  return ListPages([this, token, pre, limit = std::clamp<size_t>(page_size, 1, 1000)]() -> Task<Result<ListPage>> {
    auto page = co_await list_page(pre, false, std::nullopt, *token, limit);
    // On failure the token is untouched, so another call asks for the same page again.
    if (!page) co_return pv::Err(std::move(page).error());
    *token = page.value().next_token;
    // The flag is true once no token is left. The caller has to stop there, because an empty token
    // would begin again at the first page.
    co_return ListPage{std::move(page.value().objects), !token->has_value()};
  });
}

Task<Result<std::vector<ObjectMeta>>> GcsStore::list(std::optional<Path> prefix) {
  auto r = co_await list_impl(std::move(prefix), false, std::nullopt);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::move(r.value().objects);
}

Task<Result<std::vector<ObjectMeta>>> GcsStore::list_with_offset(std::optional<Path> prefix, Path offset) {
  // startOffset includes the offset itself.
  auto r = co_await list_impl(std::move(prefix), false, offset.as_str());
  if (!r) co_return pv::Err(std::move(r).error());
  std::vector<ObjectMeta> out;
  // The strict comparison drops the offset: for offset "b" the server sends "b" and "c", and "c"
  // remains.
  for (auto& m : r.value().objects)
    if (m.location.as_str() > offset.as_str()) out.push_back(std::move(m));
  co_return out;
}

Task<Result<ListResult>> GcsStore::list_with_delimiter(std::optional<Path> prefix) {
  co_return co_await list_impl(std::move(prefix), true, std::nullopt);
}

Task<Result<void>> GcsStore::rewrite(const Path& from, const Path& to, bool if_absent) {
  // Source and target lie in the same bucket, and the server moves the data itself; no object
  // bytes pass through this process.
  std::string path = object_path(from) + "/rewriteTo/b/" + pv::aws::uri_encode(config_.bucket, false) + "/o/" +
                     pv::aws::uri_encode(to.as_str(), false);
  std::optional<std::string> token;
  // Large objects take several calls, each resumed by the token of the last.
  for (;;) {
    Pairs q;
    if (if_absent) q.emplace_back("ifGenerationMatch", "0");
    if (token) q.emplace_back("rewriteToken", *token);
    auto r = co_await request("POST", path, std::move(q), Pairs(), pv::Bytes());
    if (!r) co_return pv::Err(std::move(r).error());
    // A 404 is reported against the source, the object that has to exist; other failures below
    // name the target.
    if (r.value().status == 404) co_return pv::Err(status_error(&from, r.value()));
    if (r.value().status == 412 && if_absent) co_return pv::Err(already_exists(to));
    if (r.value().status / 100 != 2) co_return pv::Err(status_error(&to, r.value()));
    auto body = json_body(r.value().body);
    const pv::json::Value* done = body ? body->find("done") : nullptr;
    // Without a readable done member it is unknown whether the copy finished, so the answer is an
    // error and not taken as success.
    if (!done || !done->is_bool()) co_return pv::Err(config_error("a rewrite answer has no done member"));
    if (done->as_bool()) co_return Result<void>{};
    const std::string* next = string_member(*body, "rewriteToken");
    // Going on without a token would start the copy from the beginning, possibly without end.
    if (!next) co_return pv::Err(config_error("an unfinished rewrite answer has no rewriteToken"));
    token = *next;
  }
}

Task<Result<void>> GcsStore::copy(const Path& from, const Path& to) { co_return co_await rewrite(from, to, false); }

Task<Result<void>> GcsStore::copy_if_not_exists(const Path& from, const Path& to) {
  co_return co_await rewrite(from, to, true);
}

Task<Result<std::unique_ptr<MultipartUpload>>> GcsStore::put_multipart(const Path& location) {
  // The upload may outlive this store, so it gets its own copy of the configuration, kept alive by
  // the send function that captures it.
  auto self = std::make_shared<GcsStore>(config_);
  // The XML API addresses objects as /bucket/object directly below the base URL, without the
  // /storage/v1 part.
  std::string path =
      "/" + pv::aws::uri_encode(config_.bucket, false) + "/" + pv::aws::uri_encode(location.as_str(), true);
  XmlMultipartUpload::Send send = [self, path](std::string method, Pairs query, Pairs headers, pv::Bytes body) {
    return self->request(std::move(method), path, std::move(query), std::move(headers), std::move(body));
  };
  co_return co_await XmlMultipartUpload::initiate(kStore, location, std::move(send));
}

// ---- the builder

GoogleCloudStorageBuilder& GoogleCloudStorageBuilder::with_url(std::string url) {
  url_ = std::move(url);
  return *this;
}

GoogleCloudStorageBuilder& GoogleCloudStorageBuilder::with_config(std::string key, std::string value) {
  // A later value for the same key replaces the earlier one. Keys are not checked until build(),
  // which lets the setters be chained.
  options_[std::move(key)] = std::move(value);
  return *this;
}

GoogleCloudStorageBuilder& GoogleCloudStorageBuilder::with_retry(RetryConfig retry) {
  retry_ = retry;
  return *this;
}

GoogleCloudStorageBuilder& GoogleCloudStorageBuilder::with_ca_file(std::string path) {
  ca_file_ = std::move(path);
  return *this;
}

Result<std::shared_ptr<GcsStore>> GoogleCloudStorageBuilder::build() const {
  static const std::string_view kGcsKeys[] = {"google_service_account", "google_service_account_key", "google_bucket",
                                              "google_application_credentials", "google_base_url"};
  const auto& client_keys = client_option_keys();
  // A misspelt key fails the build with its name instead of being ignored. A new store setting has
  // to be added to kGcsKeys, or it is refused here.
  for (const auto& entry : options_) {
    const std::string& key = entry.first;
    auto known = [&key](std::string_view name) { return key == name; };
    if (std::none_of(std::begin(kGcsKeys), std::end(kGcsKeys), known) &&
        std::none_of(client_keys.begin(), client_keys.end(), known))
      return pv::Err(Error::unknown_configuration_key(kStore, key));
  }
  // A setting with an empty value is treated as not set, so it neither wins over a fallback nor
  // counts as a key.
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = options_.find(key);
    if (it == options_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto flag = [&](const char* key) { return config_flag_set(get(key).value_or("")); };

  GcsConfig config;
  if (url_) {
    auto sep = url_->find("://");
    if (sep == std::string::npos || url_->substr(0, sep) != "gs")
      return pv::Err(config_error(fmt::format("not a Google Cloud Storage URL: {}", *url_)));
    std::string rest = url_->substr(sep + 3);
    config.bucket = rest.substr(0, rest.find_first_of("/?#"));
  }
  // A bucket in the URL wins over google_bucket, which fills in when the URL is missing or names
  // none.
  if (config.bucket.empty()) config.bucket = get("google_bucket").value_or("");
  config.base_url = get("google_base_url").value_or("");
  config.allow_http = flag("allow_http");
  config.allow_invalid_certificates = flag("allow_invalid_certificates");
  config.retry = retry_;
  config.ca_file = ca_file_;
  config.client_options = client_config_of(options_);

  // The key text first, then a key file named by either setting.
  std::optional<ServiceAccountKey> key;
  // The first source that is set decides: if its key cannot be read or parsed the build fails, and
  // no other source is tried. google_service_account comes before google_application_credentials.
  if (auto text = get("google_service_account_key")) {
    auto k = parse_service_account_key(*text);
    if (!k) return pv::Err(std::move(k).error());
    key = std::move(k).value();
  } else if (auto file = get("google_service_account") ? get("google_service_account")
                                                       : get("google_application_credentials")) {
    auto k = read_service_account_file(*file);
    if (!k) return pv::Err(std::move(k).error());
    key = std::move(k).value();
  }
  if (key) {
    // The token exchange gets the same HTTP, retry, CA and client settings as the store, so a
    // proxy or private CA applies to both.
    TokenExchangeOptions t;
    t.allow_http = config.allow_http;
    t.retry = retry_;
    t.ca_file = ca_file_;
    t.client_options = config.client_options;
    auto provider = service_account_token_provider(std::move(*key), std::move(t));
    if (!provider) return pv::Err(std::move(provider).error());
    config.credentials = std::move(provider).value();
  }
  // Without a key the credentials stay empty, and make() decides whether the endpoint allows that.
  return GcsStore::make(std::move(config));
}

}  // namespace pv::objectstore
