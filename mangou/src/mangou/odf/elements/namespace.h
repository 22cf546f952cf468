// Qualified names of OpenDocument elements: the prefix as written resolved
// through the fixed table of the prefixes that OpenDocument producers use
// (namespace declarations of the document are not read).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mangou::odf::elements {

struct QualifiedName {
  std::string local_name;                    // after the first ':', or the whole name
  std::string name;                          // as written, prefix included
  std::optional<std::string> namespace_uri;  // absent without a known prefix

  static QualifiedName parse(std::string_view name);
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

// The namespace name of a prefix, looked up exactly (case-sensitive).
std::optional<std::string_view> namespace_of_prefix(std::string_view prefix);

}  // namespace mangou::odf::elements
