// Azure Blob Storage over HTTP: Shared Key or SAS authorisation, block
// blobs (parts are blocks named after their part number, committed by a
// block list), conditional create with If-None-Match, listings by prefix
// and delimiter.
#pragma once

#include "pv/objectstore/s3.h"
#include "pv/objectstore/store.h"

namespace pv::objectstore {

struct AzureConfig {
  std::string account;
  std::string container;
  // Base64 account key for Shared Key, or empty.
  std::string access_key;
  // A SAS query string (without "?"), or empty.
  std::string sas;
  // "http://127.0.0.1:10000/devstoreaccount1" (path style); empty:
  // "https://{account}.blob.core.windows.net".
  std::string endpoint;
  bool allow_http = false;
  RetryConfig retry;
  // The client keys of the store's configuration (see
  // `client_options_from_config`): time limits, user agent, proxy, ...
  std::map<std::string, std::string> client_options;
};

class AzureStore : public ObjectStore {
 public:
  // Fails for a missing container, neither account nor endpoint, plain HTTP
  // without allow_http, or client options that cannot be used.
  static Result<std::shared_ptr<AzureStore>> make(AzureConfig config);
  explicit AzureStore(AzureConfig c) : config_(std::move(c)) {}

  std::string display() const override;
  Task<Result<void>> put_opts(const Path& location, pv::Bytes data, PutOptions opts) override;
  Task<Result<std::unique_ptr<MultipartUpload>>> put_multipart(const Path& location) override;
  Task<Result<GetResult>> get_opts(const Path& location, GetOptions opts) override;
  Task<Result<ObjectMeta>> head(const Path& location) override;
  Task<Result<void>> remove(const Path& location) override;
  Task<Result<std::vector<ObjectMeta>>> list(std::optional<Path> prefix) override;
  // Pages of at most 5000 objects, the most one answer of the service holds.
  ListPages list_paged(std::optional<Path> prefix, size_t page_size) override;
  Task<Result<ListResult>> list_with_delimiter(std::optional<Path> prefix) override;
  Task<Result<void>> copy(const Path& from, const Path& to) override;
  Task<Result<void>> copy_if_not_exists(const Path& from, const Path& to) override;

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // One authorised request on the container (blob "" = the container).
  Task<Result<S3Store::Reply>> request(std::string method, std::string blob, Pairs query, Pairs headers,
                                       pv::Bytes body) const;
  // The Shared Key signature of a request; for tests.
  static std::string shared_key_signature(const std::string& account, const std::string& key_base64,
                                          const std::string& method, const std::string& resource_path,
                                          const Pairs& query, const Pairs& headers);

 private:
  struct Page : ListResult {
    std::optional<std::string> next_marker;
  };
  // One answer of the listing from `marker` (the first without one).
  Task<Result<Page>> list_page(const std::string& pre, bool delimiter, const std::optional<std::string>& marker,
                               std::optional<size_t> max_results) const;
  Task<Result<ListResult>> list_impl(std::optional<Path> prefix, bool delimiter);
  std::string blob_url(const std::string& blob) const;
  AzureConfig config_;
};

}  // namespace pv::objectstore
