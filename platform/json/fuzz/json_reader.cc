// Reads arbitrary bytes as JSON: as a value (whose compact text must read
// back to the same value) and as a small record with optional, repeated and
// nested members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pv/json/json.h"

namespace fuzzrec {
struct Item {
  uint32_t n = 0;
  std::optional<std::string> s;
  std::optional<std::array<float, 2>> span;
};
constexpr auto json_record(pv::json::Tag<Item>) {
  using pv::json::field;
  return pv::json::record<Item>("Item", field("n", &Item::n), field("s", &Item::s), field("span", &Item::span));
}
struct Doc {
  int64_t id = 0;
  std::vector<Item> items;
  std::map<std::string, Item> by_name;
  std::optional<pv::json::Value> any;
};
constexpr auto json_record(pv::json::Tag<Doc>) {
  using pv::json::defaulted;
  using pv::json::field;
  return pv::json::record<Doc>("Doc", field("id", &Doc::id), defaulted("items", &Doc::items),
                               defaulted("by_name", &Doc::by_name), field("any", &Doc::any));
}
}  // namespace fuzzrec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = pv::json::from_str<pv::json::Value>(text);
  if (v) {
    std::string compact = v->to_string();
    auto again = pv::json::from_str<pv::json::Value>(compact);
    if (!again || again->to_string() != compact) std::abort();
    auto pretty = pv::json::from_str<pv::json::Value>(v->to_pretty_string());
    if (!pretty || pretty->to_string() != compact) std::abort();
  } else if (!v.error().has_position()) {
    std::abort();
  }
  auto d = pv::json::from_str<fuzzrec::Doc>(text);
  if (d) {
    // Written back, a record reads again, unless a number beyond the float
    // range was read as infinity (written as null).
    std::string written = pv::json::to_string(*d);
    auto back = pv::json::from_str<fuzzrec::Doc>(written);
    if (!back && written.find("null") == std::string::npos) std::abort();
  }
  return 0;
}
