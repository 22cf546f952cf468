/*
 * Checks table names, recovers them from directory listings and quotes text for SQL predicates. A
 * listing is first flattened to bare entry names, and each entry can then be tested for the table
 * extension and stripped of it. The functions share no state, and a bad name comes back as an
 * error value.
 */
#include "vexildb/names.h"

#include <fmt/format.h>

namespace vexildb {

namespace {
bool is_name_char(char c) {
  // Explicit ASCII ranges keep the test independent of the locale and reject every byte of a
  // multi-byte UTF-8 character.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}
}  // namespace

Result<void> check_table_name(std::string_view name) {
  if (name.empty()) return pv::Err(Error::invalid_table_name("", "Table names cannot be empty strings"));
  for (char c : name) {
    if (!is_name_char(c)) {
      return pv::Err(Error::invalid_table_name(
          std::string(name),
          "Table names can only contain alphanumeric characters, underscores, hyphens, and periods"));
    }
  }
  return {};
}

Error invalid_location_error(std::string_view name) {
  return Error::invalid_table_name(std::string(name), "Name is not valid URL");
}

std::vector<std::string> list_dir_names(const pv::objectstore::ListResult& listing) {
  std::vector<std::string> names;
  names.reserve(listing.common_prefixes.size() + listing.objects.size());
  for (const auto& p : listing.common_prefixes) names.emplace_back(p.filename());
  for (const auto& o : listing.objects) names.emplace_back(o.location.filename());
  return names;
}

std::optional<std::string> table_name_of_entry(std::string_view entry) {
  auto dot = entry.rfind('.');
  // No period, or the only period leads the name (".vexil"): no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The comparison is exact, so "docs.VEXIL" is not a table.
  if (entry.substr(dot + 1) != kTableExtension) return std::nullopt;
  return std::string(entry.substr(0, dot));
}

std::string quote_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    // A quote is written twice, so it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace vexildb
