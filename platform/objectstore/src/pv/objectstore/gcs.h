// Google Cloud Storage over HTTP. Object metadata, listings, deletes and
// copies (rewrite) through the JSON API; reads as media downloads with a
// Range header; uploads as simple media uploads; conditional create with
// ifGenerationMatch=0; multipart uploads through the XML API (explicit part
// numbers, nothing visible before completion, abort drops the parts).
//
// Requests carry a bearer token from a service-account key: a JWT signed
// with RS256 is exchanged at the key's token_uri, and the token is kept
// until shortly before it expires. Without credentials requests go
// anonymously, which is only accepted for a loopback endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pv/objectstore/http_store.h"
#include "pv/objectstore/store.h"

namespace pv::objectstore {

// The parts of a service-account key file that signing needs.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri = "https://oauth2.googleapis.com/token";
  // The e-mail and key id; the private key never shows.
  std::string debug() const;
};

// Reads the JSON text of a key ("type": "service_account"). Error texts
// never quote the key.
Result<ServiceAccountKey> parse_service_account_key(std::string_view json_text);
Result<ServiceAccountKey> read_service_account_file(const std::string& path);

// The JWT assertion of a token request: header {"alg":"RS256",...}, claims
// iss, scope, aud (the token_uri), iat and exp (an hour later).
Result<std::string> service_account_assertion(const ServiceAccountKey& key, std::string_view scope,
                                              std::chrono::system_clock::time_point now);

class GcsTokenProvider {
 public:
  virtual ~GcsTokenProvider() = default;
  // A bearer token valid for a while yet.
  virtual Task<Result<std::string>> token() const = 0;
  virtual std::string debug() const = 0;
};
using GcsTokenProviderPtr = std::shared_ptr<const GcsTokenProvider>;

struct TokenExchangeOptions {
  std::string scope = "https://www.googleapis.com/auth/devstorage.read_write";
  // A token is fetched again this long before it expires.
  std::chrono::seconds refresh_margin{60};
  bool allow_http = false;
  RetryConfig retry;
  std::optional<std::string> ca_file;
  // The client keys of the store's configuration (see
  // `client_options_from_config`).
  std::map<std::string, std::string> client_options;
};

// Tokens for a service-account key, fetched when first asked for and kept
// until `refresh_margin` before their expiry. Fails for a plain-HTTP
// token_uri without allow_http.
Result<GcsTokenProviderPtr> service_account_token_provider(ServiceAccountKey key, TokenExchangeOptions options = {});

struct GcsConfig {
  std::string bucket;
  // "http://127.0.0.1:4443"; empty: "https://storage.googleapis.com". The
  // JSON API lives under "/storage/v1" and "/upload/storage/v1", the XML
  // API under "/{bucket}".
  std::string base_url;
  bool allow_http = false;
  bool allow_invalid_certificates = false;
  GcsTokenProviderPtr credentials;  // null: anonymous (loopback only)
  RetryConfig retry;
  std::optional<std::string> ca_file;
  // The client keys of the store's configuration (see
  // `client_options_from_config`): time limits, user agent, proxy, ...
  std::map<std::string, std::string> client_options;
};

class GcsStore : public ObjectStore {
 public:
  // Fails for a missing bucket, plain HTTP without allow_http, no
  // credentials on an endpoint that is not loopback, or client options that
  // cannot be used.
  static Result<std::shared_ptr<GcsStore>> make(GcsConfig config);
  explicit GcsStore(GcsConfig config) : config_(std::move(config)) {}

  std::string display() const override;
  Task<Result<void>> put_opts(const Path& location, pv::Bytes data, PutOptions opts) override;
  Task<Result<std::unique_ptr<MultipartUpload>>> put_multipart(const Path& location) override;
  Task<Result<GetResult>> get_opts(const Path& location, GetOptions opts) override;
  Task<Result<ObjectMeta>> head(const Path& location) override;
  Task<Result<void>> remove(const Path& location) override;
  Task<Result<std::vector<ObjectMeta>>> list(std::optional<Path> prefix) override;
  // Pages of at most 1000 objects, the most one answer of the service holds.
  ListPages list_paged(std::optional<Path> prefix, size_t page_size) override;
  Task<Result<std::vector<ObjectMeta>>> list_with_offset(std::optional<Path> prefix, Path offset) override;
  Task<Result<ListResult>> list_with_delimiter(std::optional<Path> prefix) override;
  Task<Result<void>> copy(const Path& from, const Path& to) override;
  Task<Result<void>> copy_if_not_exists(const Path& from, const Path& to) override;

  const GcsConfig& config() const { return config_; }

  // One authorised request; `path` is below the base URL and already
  // encoded.
  Task<Result<HttpReply>> request(std::string method, std::string path, Pairs query, Pairs headers,
                                  pv::Bytes body) const;

 private:
  struct Page : ListResult {
    std::optional<std::string> next_token;
  };
  // One answer of the listing after `token` (the first without one).
  Task<Result<Page>> list_page(const std::string& pre, bool delimiter, const std::optional<std::string>& start_offset,
                               const std::optional<std::string>& token, std::optional<size_t> max_results) const;
  Task<Result<ListResult>> list_impl(std::optional<Path> prefix, bool delimiter,
                                     std::optional<std::string> start_offset);
  Task<Result<void>> rewrite(const Path& from, const Path& to, bool if_absent);
  std::string object_path(const Path& location) const;
  GcsConfig config_;
};

// Builds a store from a "gs://bucket/..." URL and configuration keys by
// their canonical names: "google_service_account" and
// "google_application_credentials" (paths of a key file),
// "google_service_account_key" (the key's JSON text), "google_bucket",
// "google_base_url", and the client keys (see `client_options_from_config`),
// which serve the store's requests and its token requests alike. The URL's
// bucket wins over "google_bucket".
class GoogleCloudStorageBuilder {
 public:
  GoogleCloudStorageBuilder& with_url(std::string url);
  // Unknown keys make build() fail with UnknownConfigurationKey.
  GoogleCloudStorageBuilder& with_config(std::string key, std::string value);
  GoogleCloudStorageBuilder& with_retry(RetryConfig retry);
  GoogleCloudStorageBuilder& with_ca_file(std::string path);
  Result<std::shared_ptr<GcsStore>> build() const;

 private:
  std::optional<std::string> url_;
  std::map<std::string, std::string> options_;
  RetryConfig retry_;
  std::optional<std::string> ca_file_;
};

}  // namespace pv::objectstore
