/*
 * Splits URL text into normalized parts, joins them back into text, and percent-encodes or decodes
 * strings. Url::parse trims the input, reads the scheme, and lets it decide how the rest is read:
 * with an authority, as a plain path or as an opaque path. read_authority fills in credentials,
 * port and host, while read_path collects segments and returns the index where the query or
 * fragment may begin. The scheme must be set before read_authority runs, because the port is
 * compared with that scheme's default. A refused host or port makes the whole parse return
 * nothing.
 */
#include "vexil_io/url.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace vexil_io {

namespace {

// The code point sets that are percent-encoded in each part of a URL.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The control set also takes in bytes above 0x7E, so UTF-8 text is encoded byte by byte: "é"
// becomes "%C3%A9". None of these sets contains '%', so escapes already in the input pass through
// unchanged.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range '[' to '^' covers '[', '\', ']' and '^'. Encoding '/', ':' and '@' keeps credentials
// from being read back as delimiters.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <typename Set>
void encode_into(std::string& out, unsigned char c, Set in_set) {
  if (in_set(c)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

template <typename Set>
std::string encode(std::string_view s, Set in_set) {
  std::string out;
  for (unsigned char c : s) encode_into(out, c, in_set);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// Segments keep their escapes while being read, so the encoded spellings of a dot have to be
// matched here as well.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Reads path segments from `in` at `i` up to "?", "#" or the end, resolving
// "." and ".." segments; returns where it stopped.
size_t read_path(std::string_view in, size_t i, bool special, bool file, std::vector<std::string>& segments) {
  std::string buffer;
  for (;; ++i) {
    // The end of input counts as a terminator, so the last segment goes through the same handling
    // as the others.
    const bool end = i >= in.size();
    const char c = end ? '\0' : in[i];
    const bool slash = !end && (c == '/' || (special && c == '\\'));
    if (!end && !slash && c != '?' && c != '#') {
      encode_into(buffer, static_cast<unsigned char>(c), in_path_set);
      continue;
    }
    if (is_double_dot(buffer)) {
      // A "file" URL's drive letter stays the first segment.
      bool keep = file && segments.size() == 1 && is_normalized_drive_letter(segments[0]);
      if (!keep && !segments.empty()) segments.pop_back();
      // A dot segment with no slash after it leaves an empty segment, which keeps the trailing
      // slash: "a/b/.." pops "b", adds "" and is later joined as "/a/".
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash) segments.emplace_back();
    } else {
      if (file && segments.empty() && is_drive_letter(buffer)) buffer[1] = ':';
      // Empty segments are kept, so "a//b" stays distinct from "a/b", and an empty input yields
      // one empty segment, which becomes the path "/".
      segments.push_back(buffer);
    }
    buffer.clear();
    if (!slash) return i;
  }
}

// A number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values too large for an address saturate.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // A bare "0x" passes this check and gives 0, since no digits remain for the loop; a lone "0" is
  // read as decimal.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (radix == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    // Capping at 2^40 keeps the next multiplication by at most 16 within 64 bits, and stays above
    // every limit parse_ipv4 tests, so an oversized number is still refused there.
    v = std::min<uint64_t>(v * radix + d, uint64_t{1} << 40);
  }
  return v;
}

// At least one part is returned even for empty text, so callers may use back() directly. A
// trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even when it is not a valid number: "09" fails as octal, yet must
  // reach parse_ipv4 and be refused there instead of passing as a domain name.
  bool digits = !last.empty();
  for (char c : last) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all bytes not given by the earlier ones, so its limit depends on the
  // count: one number may use 32 bits, two leave it 24, four leave it 8.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, giving 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// "[…]" with the address written in its shortest form: lower-case pieces,
// the first longest run of two or more zero pieces written "::".
std::optional<std::string> parse_ipv6(std::string_view text) {
  if (text.size() < 2 || text.back() != ']') return std::nullopt;
  std::string inner(text.substr(1, text.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The index 8 means no run was found, and a starting length of 1 means a single zero piece never
  // qualifies. The strict comparison below keeps the earlier of two equal runs.
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so only one more is needed:
      // "2001:db8:" becomes "2001:db8::". The loop's own increment accounts for the last skipped
      // piece.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

bool forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// The host of an authority; absent when the rules refuse it. A host of a
// special scheme is a domain (percent-decoded, ASCII lower case) or an IPv4
// address; any other scheme keeps an opaque host as written.
std::optional<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text[0] == '[') return parse_ipv6(text);
  if (!special) {
    for (unsigned char c : text)
      if (forbidden_host_code_point(c)) return std::nullopt;
    return encode(text, in_c0_control_set);
  }
  // Decoding comes before the checks, so an escaped delimiter is refused like a plain one: "a%2Fb"
  // becomes "a/b" and fails. A '%' that survives decoding is refused too.
  std::string domain = ascii_lower(percent_decode(text));
  if (domain.empty()) return std::nullopt;
  for (unsigned char c : domain)
    if (forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The authority "userinfo@host:port" into the URL; false when it is refused.
bool read_authority(std::string_view auth, bool special, Url& u) {
  // The last '@' ends the credentials; earlier ones belong to them and are encoded as "%40". The
  // first ':' then separates the name from the password.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    size_t colon = userinfo.find(':');
    u.username = encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) u.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
    auth = auth.substr(at + 1);
    if (auth.empty()) return false;
  }
  size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address and must not start the port.
  bool bracket = false;
  for (size_t j = 0; j < auth.size() && colon == std::string_view::npos; ++j) {
    if (auth[j] == '[') bracket = true;
    if (auth[j] == ']') bracket = false;
    if (auth[j] == ':' && !bracket) colon = j;
  }
  std::string_view host = auth.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) return false;
  if (colon != std::string_view::npos && colon + 1 < auth.size()) {
    uint32_t port = 0;
    for (char c : auth.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      // Saturating at 70000 avoids overflow on long digit strings while staying above 65535, so
      // the range check still refuses them after every character has been tested as a digit.
      port = std::min<uint32_t>(port * 10 + (c - '0'), 70000);
    }
    if (port > 65535) return false;
    if (port != default_port(u.scheme)) u.port = static_cast<uint16_t>(port);
  }
  if (host.empty()) {
    u.host = "";
    return true;
  }
  auto parsed = parse_host(host, special);
  if (!parsed) return false;
  u.host = std::move(*parsed);
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host, before
  // any delimiter is looked for.
  std::string in;
  for (char c : text.substr(first, last - first))
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0]))) return std::nullopt;
  size_t i = 1;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  Url u;
  u.scheme = ascii_lower(std::string_view(in).substr(0, i));
  const bool special = is_special(u.scheme);
  const bool file = u.scheme == "file";
  const std::string_view r = std::string_view(in).substr(i + 1);
  // Backslashes count as slashes only for special schemes.
  auto slash_at = [&](size_t k) { return k < r.size() && (r[k] == '/' || (special && r[k] == '\\')); };
  auto authority_end = [&](size_t k) {
    while (k < r.size() && r[k] != '/' && r[k] != '?' && r[k] != '#' && !(special && r[k] == '\\')) ++k;
    return k;
  };

  std::vector<std::string> segments;
  bool opaque = false;
  size_t pos = 0;
  if (file) {
    u.host = "";
    if (slash_at(0) && slash_at(1)) {
      size_t end = authority_end(2);
      std::string_view host = r.substr(2, end - 2);
      if (is_drive_letter(host)) {
        // "file://C:/x": the drive letter begins the path.
        pos = read_path(r, 2, true, true, segments);
      } else {
        if (!host.empty()) {
          auto parsed = parse_host(host, true);
          if (!parsed) return std::nullopt;
          u.host = *parsed == "localhost" ? "" : std::move(*parsed);
        }
        // read_path expects to start after the leading slash. If the authority ends at '?', '#' or
        // the end, it starts there and yields the path "/".
        pos = read_path(r, slash_at(end) ? end + 1 : end, true, true, segments);
      }
    } else {
      pos = read_path(r, slash_at(0) ? 1 : 0, true, true, segments);
    }
  } else if (special) {
    size_t k = 0;
    while (slash_at(k)) ++k;
    size_t end = authority_end(k);
    if (!read_authority(r.substr(k, end - k), true, u)) return std::nullopt;
    pos = read_path(r, slash_at(end) ? end + 1 : end, true, false, segments);
  } else if (r.substr(0, 2) == "//") {
    size_t end = authority_end(2);
    if (!read_authority(r.substr(2, end - 2), false, u)) return std::nullopt;
    pos = end < r.size() && r[end] == '/' ? read_path(r, end + 1, false, false, segments) : end;
  } else if (!r.empty() && r[0] == '/') {
    pos = read_path(r, 1, false, false, segments);
  } else {
    // An opaque path, as in "mailto:a@b", gets no leading slash and its dot segments are not
    // resolved.
    opaque = true;
    while (pos < r.size() && r[pos] != '?' && r[pos] != '#')
      encode_into(u.path, static_cast<unsigned char>(r[pos++]), in_c0_control_set);
  }
  if (!opaque)
    for (const auto& s : segments) u.path += "/" + s;
  if (pos < r.size() && r[pos] == '?') {
    size_t hash = r.find('#', pos);
    std::string_view q = r.substr(pos + 1, hash == std::string_view::npos ? std::string_view::npos : hash - pos - 1);
    u.query = special ? encode(q, in_special_query_set) : encode(q, in_query_set);
    // Leaving pos on the '#' lets the fragment step below pick it up.
    pos = hash == std::string_view::npos ? r.size() : hash;
  }
  if (pos < r.size() && r[pos] == '#') u.fragment = encode(r.substr(pos + 1), in_fragment_set);
  return u;
}

std::string Url::to_string() const {
  std::string s = scheme + ":";
  if (host) {
    s += "//";
    if (!username.empty() || !password.empty()) {
      s += username;
      // An empty password is written without its colon, so "user:@h" comes back as "user@h".
      if (!password.empty()) s += ":" + password;
      s += "@";
    }
    s += *host;
    if (port) s += fmt::format(":{}", *port);
  } else if (path.starts_with("//")) {
    // Without a host, a path that begins with an empty segment would read
    // back as an authority.
    s += "/.";
  }
  s += path;
  // A query or fragment that is present but empty still writes its delimiter, so "x?" and "x" stay
  // distinct.
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A missing digit counts as invalid, so a cut-off or malformed escape such as "%4" or "%zz"
      // is copied as it stands.
      int a = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (a >= 0 && b >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the code of '/'. Output is not scanned again, so "%2541"
        // decodes to "%41".
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string percent_encode_path(std::string_view s) {
  // Encoding '%' as well lets percent_decode restore the exact input: "a%20b" becomes "a%2520b". A
  // '/' is kept, so the text may hold several segments.
  return encode(s, [](unsigned char c) { return in_path_set(c) || c == '%' || c == '\\'; });
}

}  // namespace vexil_io
