/*
 * Computes AWS Signature Version 4 headers for a request without sending anything. `sign` gathers
 * the headers, builds the canonical request, hashes it into the string to sign, and signs that
 * with a key derived from the secret; the other functions supply the encodings and digests. The
 * signature holds only if the caller sends the same method, path, query, host, headers and payload
 * it passed in.
 */
#include "pv/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace pv::aws {

// Masks the secret and the token, and shows only whether a token is present.
std::string Credentials::debug() const {
  return fmt::format("Credentials {{ access_key_id: \"{}\", secret_access_key: \"*****\", session_token: {} }}",
                     access_key_id, session_token ? "Some(\"*****\")" : "None");
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string hex_sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Returns the raw 32 bytes, not hex, so the result can serve as the next key. It may contain zero
// bytes, hence the explicit length.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Works byte by byte with upper-case hex: a space becomes "%20", and "/" becomes "%2F" unless
// keep_slash is set.
std::string uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The format's "Z" means UTC; the epoch gives "19700101T000000Z".
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_query(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = uri_encode(k, false);
    v = uri_encode(v, false);
  }
  // Sorted after encoding, because the canonical order is that of the encoded names, then values.
  // {b=2, a="x y"} gives "a=x%20y&b=2".
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

namespace {
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

SignedHeaders sign(const SignInput& in, const Credentials& creds) {
  SignedHeaders out;
  std::string date = amz_date(in.time);
  // The scope's day must match the timestamp, so it is cut from the same string.
  std::string day = date.substr(0, 8);

  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [k, v] : in.headers) all.emplace_back(lower(k), trim(v));
  // Host and date are added here, so in.headers must not contain them. The host is signed but not
  // returned; the caller's request has to carry it.
  all.emplace_back("host", in.host);
  all.emplace_back("x-amz-date", date);
  out.headers.emplace_back("x-amz-date", date);
  if (in.service == "s3") {
    all.emplace_back("x-amz-content-sha256", in.payload_sha256);
    out.headers.emplace_back("x-amz-content-sha256", in.payload_sha256);
  }
  if (creds.session_token) {
    all.emplace_back("x-amz-security-token", *creds.session_token);
    out.headers.emplace_back("x-amz-security-token", *creds.session_token);
  }
  // Has to follow the last addition, since both lists below rely on sorted names. A DynamoDB call
  // without a token signs "content-type;host;x-amz-date;x-amz-target".
  std::sort(all.begin(), all.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : all) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  // canonical_headers already ends in a newline, so the format's own newline yields the required
  // blank line. The path is used as given.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.path.empty() ? "/" : in.path,
                                      canonical_query(in.query), canonical_headers, signed_headers, in.payload_sha256);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", day, in.region, in.service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, hex_sha256(out.canonical_request));
  // Each digest keys the next, in this fixed order, which ties the final key to one day, region
  // and service.
  std::string k = hmac_sha256("AWS4" + creds.secret_access_key, day);
  k = hmac_sha256(k, in.region);
  k = hmac_sha256(k, in.service);
  k = hmac_sha256(k, "aws4_request");
  out.signature = hex_encode(hmac_sha256(k, out.string_to_sign));
  // Appended last because it carries the signature and cannot be part of what is signed.
  out.headers.emplace_back("authorization",
                           fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                       creds.access_key_id, scope, signed_headers, out.signature));
  return out;
}

}  // namespace pv::aws
