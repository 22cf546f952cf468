#include "api/response_text.h"

#include <fmt/format.h>

#include <cstdio>

namespace parlevox::api {

std::string error_body_text(const pv::http::Response& response, std::string_view who) {
  auto text = response.text();
  if (text) return std::move(text).value();
  std::string error = text.error().display();
  fmt::print(stderr, "⚠️  {}: Impossible de lire le corps de la réponse d'erreur HTTP {}: {}\n", who,
             response.status_display(), error);
  return "[Corps de réponse illisible - " + error + "]";
}

namespace {

// Decodes one UTF-8 character at s[i]; invalid bytes decode as themselves.
char32_t next_char(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (n > 0 && i + n >= s.size()) {
    ++i;
    return c;
  }
  char32_t cp = n == 0 ? c : c & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(next_char(text, i))) return false;
  }
  return true;
}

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

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace parlevox::api
