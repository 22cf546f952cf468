#include "api/response_text.h"
#include "pv/base/utf8.h"

#include <fmt/format.h>

#include <cstdio>

#include "config/console.h"

namespace parlevox::api {

std::string error_body_text(const pv::http::Response& response, std::string_view who) {
  auto text = response.text();
  if (text) return std::move(text).value();
  std::string error = text.error().display();
  config::console::err(fmt::format("⚠️  {}: Impossible de lire le corps de la réponse d'erreur HTTP {}: {}\n", who,
                                   response.status_display(), error));
  return "[Corps de réponse illisible - " + error + "]";
}

bool is_blank(std::string_view text) { return pv::is_unicode_blank(text); }

std::string format_elapsed(std::chrono::nanoseconds d) {
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t unit;
  const char* suffix;
  int digits;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
    digits = 9;
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
    digits = 6;
  } else if (ns >= 1'000) {
    unit = 1'000;
    suffix = "µs";
    digits = 3;
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = std::to_string(ns / unit);
  uint64_t frac = ns % unit;
  if (frac) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + suffix;
}

bool is_valid_utf8(std::string_view s) { return pv::is_valid_utf8(s); }

}  // namespace parlevox::api
