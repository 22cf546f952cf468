// Document metadata: what the property streams of a compound file or the
// core-properties part of a package say about a document. Every field is
// absent until a reader fills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mangou {

using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct DocumentProperties {
  std::optional<std::string> title;
  std::optional<std::string> subject;
  std::optional<std::string> creator;  // author
  std::optional<std::string> keywords;
  std::optional<std::string> description;  // comments
  std::optional<std::string> template_name;
  std::optional<std::string> last_modified_by;  // last author
  std::optional<std::string> revision;
  std::optional<std::string> application_name;
  std::optional<std::string> category;
  std::optional<std::string> manager;
  std::optional<std::string> company;
  std::optional<std::string> content_status;
  std::optional<uint16_t> code_page;
  std::optional<int32_t> page_count;
  std::optional<int32_t> word_count;
  std::optional<int32_t> character_count;
  std::optional<int32_t> security;
  std::optional<DateTime> created;
  std::optional<DateTime> modified;  // last saved
  std::optional<DateTime> last_printed;
  std::optional<std::chrono::nanoseconds> total_editing_time;

  bool is_empty() const { return *this == DocumentProperties{}; }
  friend bool operator==(const DocumentProperties&, const DocumentProperties&) = default;
};
using DocumentMetadata = DocumentProperties;

}  // namespace mangou
