// The API key of one service section: downloaded from the key server (a
// Base64 text of the key's bytes scrambled with one fixed byte), or, when
// that gives no usable key, taken from an environment variable. The key is
// never printed; the messages name only the URL and the variable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/result.h"

namespace parlevox::api::key_fetch {

// The answer of one GET: status and body text.
struct HttpAnswer {
  uint16_t status = 0;
  std::string body;
};

// Why a GET gave no answer, and the HTTP client's description.
struct GetFailure {
  enum class Stage { Client, Request, Body };
  Stage stage = Stage::Request;
  std::string description;
};

// A blocking GET of `url` bounded by `limit` (connection, request and body).
using HttpGet =
    std::function<pv::Result<HttpAnswer, GetFailure>(const std::string& url, std::chrono::milliseconds limit)>;

struct Options {
  // Time limit of one download.
  std::chrono::milliseconds time_limit{10000};
  // The GET used for the download; the HTTP client when unset.
  HttpGet get;
  // The byte the key files are scrambled with; the build's when unset.
  std::optional<uint8_t> xor_byte;
};

// The GET of the HTTP client.
pv::Result<HttpAnswer, GetFailure> http_get(const std::string& url, std::chrono::milliseconds limit);

// The body of the key file, or the French failure text.
pv::Result<std::string, std::string> download_key_file(const std::string& key_url, const Options& options = {});
// The same on a worker thread of its own, waited for.
pv::Result<std::string, std::string> fetch_key_file_on_thread(const std::string& key_url, const Options& options = {});
// The two downloads under their other names.
inline pv::Result<std::string, std::string> download_text(const std::string& url, const Options& options = {}) {
  return download_key_file(url, options);
}
inline pv::Result<std::string, std::string> download_text_on_thread(const std::string& url,
                                                                    const Options& options = {}) {
  return fetch_key_file_on_thread(url, options);
}

// Decodes a key file body: trailing line feeds then trailing carriage
// returns removed, strict Base64, unscrambled, valid non-empty UTF-8.
std::optional<std::string> decode_key_file(std::string_view body, uint8_t xor_byte);
// The encoding of a key, as the key server stores it (no line end).
std::string encode_key_file(std::string_view key, uint8_t xor_byte);

// The section's key: the key file at `key_url` first (an empty URL fails as a
// request, with its line), else the variable `variable_name`, else empty.
// Never fails; blocks until the download has ended.
std::string resolve_api_key(const std::string& key_url, const std::string& variable_name, const Options& options = {});
// The same lookup under its other name.
inline std::string fetch_api_key(const std::string& key_url, const std::string& variable_name,
                                 const Options& options = {}) {
  return resolve_api_key(key_url, variable_name, options);
}

// The options the configuration load uses (tests may replace them before
// the first load).
Options& default_options();

}  // namespace parlevox::api::key_fetch
