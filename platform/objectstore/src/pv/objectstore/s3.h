// Amazon S3 and S3-compatible stores over HTTP, requests signed with
// SigV4. Path-style ("endpoint/bucket/key") and virtual-host-style
// ("bucket.endpoint/key") addressing; ranged GET, ListObjectsV2,
// DeleteObjects, CopyObject, multipart uploads with explicit part numbers,
// conditional create (If-None-Match: *; the creates of one object by this
// process take turns and look for the object first, and the object is not
// listed or read by this process before its upload ends, nor by a listing
// or read sent before it ended, so a server that ignores the condition or
// shows objects half-written cannot make one of them overwrite another or
// be read early) and the bucket-region lookup.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pv/aws/credentials.h"
#include "pv/objectstore/http_store.h"
#include "pv/objectstore/store.h"

namespace pv::objectstore {

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // "http://127.0.0.1:9000"; empty: the Amazon endpoint of the region.
  std::string endpoint;
  bool virtual_hosted_style = false;
  bool allow_http = false;
  bool allow_invalid_certificates = false;
  // Create-if-absent through conditional requests; off for servers that
  // ignore If-None-Match (such a store refuses create-if-absent instead of
  // overwriting).
  bool conditional_put = true;
  pv::aws::CredentialProviderPtr credentials;  // null: unsigned requests
  // The server-side encryption asked for ("x-amz-server-side-encryption"
  // and its key headers), sent with every request that stores an object:
  // a put, the start of a multipart upload and a copy.
  std::vector<std::pair<std::string, std::string>> encryption_headers;
  RetryConfig retry;
  std::optional<std::string> ca_file;
  // The client keys of the store's configuration (see
  // `client_options_from_config`): time limits, user agent, proxy.
  std::map<std::string, std::string> client_options;
};

class S3Store : public ObjectStore {
 public:
  // Fails for a missing bucket, plain HTTP without allow_http, or client
  // options that cannot be used.
  static Result<std::shared_ptr<S3Store>> make(S3Config config);

  std::string display() const override;
  Task<Result<void>> put_opts(const Path& location, pv::Bytes data, PutOptions opts) override;
  Task<Result<std::unique_ptr<MultipartUpload>>> put_multipart(const Path& location) override;
  Task<Result<GetResult>> get_opts(const Path& location, GetOptions opts) override;
  Task<Result<ObjectMeta>> head(const Path& location) override;
  Task<Result<void>> remove(const Path& location) override;
  Task<std::vector<Result<Path>>> remove_many(std::vector<Path> locations) override;
  Task<Result<std::vector<ObjectMeta>>> list(std::optional<Path> prefix) override;
  // Pages of at most 1000 objects, the most one answer of the service holds.
  ListPages list_paged(std::optional<Path> prefix, size_t page_size) override;
  Task<Result<std::vector<ObjectMeta>>> list_with_offset(std::optional<Path> prefix, Path offset) override;
  Task<Result<ListResult>> list_with_delimiter(std::optional<Path> prefix) override;
  Task<Result<void>> copy(const Path& from, const Path& to) override;
  Task<Result<void>> copy_if_not_exists(const Path& from, const Path& to) override;

  using Reply = HttpReply;
  // One signed request, retried on connection failures and 5xx answers.
  Task<Result<Reply>> request(std::string method, std::string key,
                              std::vector<std::pair<std::string, std::string>> query,
                              std::vector<std::pair<std::string, std::string>> headers, pv::Bytes body) const;
  const S3Config& config() const { return config_; }

  explicit S3Store(S3Config config) : config_(std::move(config)) {}

 private:
  struct Page : ListResult {
    std::optional<std::string> next_token;
  };
  // One answer of the listing after `token` (the first without one), seen
  // by the look `look`.
  Task<Result<Page>> list_page(const std::string& pre, bool delimiter, const std::optional<std::string>& token,
                               const std::optional<std::string>& start_after, std::optional<size_t> max_keys,
                               uint64_t look) const;
  Task<Result<std::vector<ObjectMeta>>> list_all(std::optional<Path> prefix, std::optional<std::string> start_after);
  // The process-wide name of an object of this store, for the creates in
  // flight.
  std::string gate_name(const std::string& key) const;
  S3Config config_;
};

// One HEAD request on the bucket; the "x-amz-bucket-region" header of the
// answer. `endpoint` overrides "https://{bucket}.s3.amazonaws.com". The
// request's client takes the client keys of `config` (see
// `client_options_from_config`) over a 30 s time limit; settings it cannot
// use fail as a generic "HTTP client" error. A request that does not
// complete, a 404, and an answer without a readable header each fail;
// nothing is retried.
Task<Result<std::optional<std::string>>> s3_bucket_region(std::string bucket,
                                                          std::map<std::string, std::string> config = {},
                                                          std::optional<std::string> endpoint = std::nullopt);

}  // namespace pv::objectstore
