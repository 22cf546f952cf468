#include "pv/protogen/any.h"

#include <fmt/format.h>

namespace pv::protogen {

std::optional<std::string_view> type_url_name(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = url.substr(slash + 1);
  if (!name.empty() && name.front() == '.') return std::nullopt;
  return name;
}

pv::Result<void, DecodeError> check_type_url(std::string_view stored, std::string_view expected) {
  auto want = type_url_name(expected);
  auto got = type_url_name(stored);
  if (want && got && *want == *got) return {};
  DecodeError e(fmt::format("expected type URL: \"{}\" (got: \"{}\")", expected, stored));
  e.push("unexpected type URL", "type_url");
  return pv::Err(std::move(e));
}

}  // namespace pv::protogen
