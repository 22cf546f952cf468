// A loopback stand-in for Google Cloud Storage: one bucket held in memory,
// served on 127.0.0.1 (a free port) by the fake service.
//
// JSON API: object metadata (GET .../o/NAME), media download (alt=media,
// with Range), simple upload (uploadType=media, ifGenerationMatch=0),
// delete, listing (prefix, delimiter, startOffset, pageToken; pages of
// `page_size` items) and rewrite (two calls, the first answering a
// rewriteToken; ifGenerationMatch=0 checked when the copy lands). XML API:
// multipart uploads (?uploads, partNumber/uploadId, completion, abort).
// POST /token exchanges a JWT assertion for a bearer token once
// require_tokens() is called; from then on storage requests need a token
// it issued, and an assertion whose RS256 signature does not verify with
// the configured public key is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fake_service/fake_service.h"

namespace store_fakes {

// A fresh 2048-bit RSA key pair, both as PEM text.
struct RsaKeyPair {
  std::string private_pem;
  std::string public_pem;
};
RsaKeyPair make_rsa_key_pair();

// The JSON text of a service-account key file.
std::string service_account_json(const std::string& client_email, const std::string& private_pem,
                                 const std::string& token_uri);

class GcsFake {
 public:
  explicit GcsFake(std::string bucket = "bkt");
  ~GcsFake();
  GcsFake(const GcsFake&) = delete;
  GcsFake& operator=(const GcsFake&) = delete;

  const std::string& bucket() const { return bucket_; }
  std::string base_url() const { return service_.base_url(); }
  std::string token_uri() const { return service_.url("/token"); }

  // Tokens from now on: assertions must be signed by the key of
  // `public_pem` with issuer `client_email`; tokens live `lifetime`.
  void require_tokens(std::string client_email, std::string public_pem,
                      std::chrono::seconds lifetime = std::chrono::seconds(3600));
  size_t tokens_issued() const;
  // Items per listing page (default 2, so paging is exercised).
  void set_page_size(size_t n);
  // Drops every object and upload.
  void clear();
  // Multipart uploads begun and neither completed nor aborted.
  size_t open_uploads() const;

  pvtest::FakeService& service() { return service_; }

  struct State;

 private:
  std::string bucket_;
  std::shared_ptr<State> state_;
  pvtest::FakeService service_;
};

}  // namespace store_fakes
