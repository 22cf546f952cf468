// Locations as URLs, read by the rules of the URL Standard for an absolute
// URL without a base.
//
// The scheme is any letter followed by letters, digits, "+", "-" or ".",
// then ":"; it is kept in lower case, so "S3://b" and "s3://b" are the same
// location. A Windows drive path such as "C:\data" parses with the drive
// letter as its one-character scheme; callers treat such locations as local.
// "file" URLs always have a host, empty for this machine ("localhost" reads
// as empty), and read "file:tmp/x" and "file:/tmp/x" as "file:///tmp/x".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexil_io {

struct Url {
  std::string scheme;                   // lower case
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialised host, when the URL has an authority
  std::optional<uint16_t> port;         // absent when none is written or it is the scheme's default
  std::string path;                     // serialised path (percent-encoded)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // Absent when the text is not an absolute URL (a relative or plain local
  // path, or a URL the rules refuse, such as a port that is not a number).
  static std::optional<Url> parse(std::string_view text);
  std::string to_string() const;
  bool has_host() const { return host.has_value() && !host->empty(); }
};

// Percent-decoding of a URL path; invalid escapes stay as written.
std::string percent_decode(std::string_view s);
// Percent-encoding of a file-system path for the path of a "file" URL: what
// the URL rules encode in a path, and "%" and "\" so that the URL reads back
// as the same path.
std::string percent_encode_path(std::string_view s);

}  // namespace vexil_io
