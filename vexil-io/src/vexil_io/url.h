// Locations as URLs: scheme, authority, path and query.
//
// The scheme is any letter followed by letters, digits, "+", "-" or ".",
// then ":"; it is kept in lower case, so "S3://b" and "s3://b" are the same
// location. A Windows drive path such as "C:\data" parses with the drive
// letter as its one-character scheme; callers treat such locations as local.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexil_io {

struct Url {
  std::string scheme;                // lower case
  std::optional<std::string> host;   // the authority, when "//" follows the scheme
  std::string path;                  // as written (percent-encoded)
  std::optional<std::string> query;  // without "?"

  // Absent when the text has no scheme (a relative or plain local path).
  static std::optional<Url> parse(std::string_view text);
  std::string to_string() const;
  bool has_host() const { return host.has_value() && !host->empty(); }
};

// Percent-decoding of a URL path; invalid escapes stay as written.
std::string percent_decode(std::string_view s);
// Percent-encoding of a file-system path for a "file" URL.
std::string percent_encode_path(std::string_view s);

}  // namespace vexil_io
