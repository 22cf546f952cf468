// Request signing, version 4, for S3-compatible and other AWS-style APIs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  // The key id only; the secret and the token never show.
  std::string debug() const;
};

std::string hex_sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex_encode(std::string_view bytes);
// RFC 3986 unreserved characters kept; "/" kept when `keep_slash`.
std::string uri_encode(std::string_view s, bool keep_slash);

struct SignInput {
  std::string method;
  std::string host;                                          // with ":port" when not the default
  std::string path;                                          // already URI-encoded
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // besides host and the x-amz-* ones added here
  std::string payload_sha256;                                // hex, or "UNSIGNED-PAYLOAD"
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
};

struct SignedHeaders {
  // Headers to send: x-amz-date, x-amz-content-sha256 (for s3),
  // x-amz-security-token (with a session token) and authorization.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

SignedHeaders sign(const SignInput& in, const Credentials& creds);
// "20130524T000000Z"
std::string amz_date(std::chrono::system_clock::time_point t);
// The canonical query string of decoded pairs.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> query);

}  // namespace pv::aws
