// Headers, bodies, requests, responses and text decoding.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pv/base/utf8.h"
#include "pv/http/client.h"

namespace pv::http {

namespace {

// Implements the message side of the client, without any network access: header lookup, building
// request bodies, and turning a received body into text. Names and labels are compared through the
// small helpers at the top, so header lookup and charset search ignore case. For text,
// `Response::text` first checks for a stored body error, then passes the Content-Type value
// through `charset_of` and the label it yields to `decode_text`. That function picks the UTF-8,
// UTF-16 or ICU decoder, and each decoder produces UTF-8. Damaged input is replaced instead of
// reported, so a stored body error is the only failure `text` returns.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to `unsigned char` is required: `std::tolower` is undefined for negative values,
  // which a plain `char` above 0x7F can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs only, so a stray CR or LF stays and makes later token or number checks
// fail. The result is a view into the caller's string and must not outlive it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters allowed in an HTTP token. '/', ';', '=', quotes and blanks are excluded, which
// lets the MIME check split on them.
bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

void append_utf8(std::string& out, uint32_t cp) { pv::append_utf8(out, static_cast<char32_t>(cp)); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need;
    // Bounds for the first continuation byte only; later ones use 0x80 to 0xBF. The narrowed cases
    // reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5 and above can start no valid sequence, so that
      // single byte is replaced.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      unsigned char b = p[j];
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.data() + i, j - i);
    } else {
      out += kReplacement;
    }
    // `j` stops at the first byte that did not fit, so that byte is examined again as a possible
    // start. For E2 82 41, `need` is 2 and `got` ends at 1: one U+FFFD replaces E2 82, then 41 is
    // kept as 'A'.
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool little) {
  std::string out;
  size_t i = 0;
  // Reads bytes `k` and `k + 1`, so callers must check `k + 1 < in.size()` first.
  auto unit = [&](size_t k) -> uint16_t {
    auto b0 = static_cast<unsigned char>(in[k]), b1 = static_cast<unsigned char>(in[k + 1]);
    return little ? static_cast<uint16_t>(b0 | (b1 << 8)) : static_cast<uint16_t>((b0 << 8) | b1);
  };
  while (i + 1 < in.size()) {
    uint16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        uint16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // The unit after an unpaired high surrogate has not been consumed, so the next round decodes
      // it on its own and no valid character is lost.
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  // An odd byte count leaves half a unit at the end, which becomes one U+FFFD.
  if (i < in.size()) out += kReplacement;
  return out;
}

// Decodes with an ICU converter; false when the label is unknown.
bool decode_icu(std::string_view in, const std::string& label, std::string* out) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || !conv) return false;
  // Makes input that the charset cannot map yield a substitution character instead of ending the
  // conversion with an error.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  std::u16string wide(in.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t len = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), in.data(),
                              static_cast<int32_t>(in.size()), &status);
  // On overflow ICU returns the full length needed, so a second pass with that size plus a
  // terminator suffices. `status` must be cleared first, because ICU functions do nothing when
  // entered with a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    wide.assign(static_cast<size_t>(len) + 1, u'\0');
    status = U_ZERO_ERROR;
    len = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), in.data(),
                        static_cast<int32_t>(in.size()), &status);
  }
  // Closed before the status check so that the failure path releases the converter too.
  ucnv_close(conv);
  if (U_FAILURE(status)) return false;
  wide.resize(static_cast<size_t>(len));
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  // Writes the units low byte first, matching the `true` (little-endian) passed to `decode_utf16`,
  // which then handles surrogate pairs and UTF-8 output.
  for (char16_t ch : wide) {
    bytes += static_cast<char>(ch & 0xFF);
    bytes += static_cast<char>(ch >> 8);
  }
  *out = decode_utf16(bytes, true);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- headers

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Must run before `name` is moved from, since the predicate refers to it. The new entry goes to
  // the end of the list, not to the place of the one it replaces.
  std::erase_if(entries_, [&](const auto& e) { return iequals(e.first, name); });
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------- bodies

bool is_valid_mime_type(std::string_view s) noexcept {
  // With no ';', `semi` is `npos`: `substr` then takes the whole string and the parameter loop is
  // skipped.
  auto semi = s.find(';');
  std::string_view essence = trim_ows(s.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return false;
  while (semi != std::string_view::npos) {
    s = s.substr(semi + 1);
    semi = s.find(';');
    std::string_view param = trim_ows(s.substr(0, semi));
    auto eq = param.find('=');
    // Every ';' must be followed by a parameter, so "text/plain;" is rejected, and so are blanks
    // around '='.
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    std::string_view value = param.substr(eq + 1);
    // The text between the quotes is accepted unchecked, so `title="a b"` passes although a blank
    // is no token character.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') continue;
    if (!is_token(value)) return false;
  }
  return true;
}

Multipart& Multipart::text(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), pv::Bytes::from_string(std::move(value)), std::nullopt, std::nullopt});
  return *this;
}

pv::Result<void, Error> Multipart::file(std::string name, pv::Bytes data, std::string file_name,
                                        std::string content_type) {
  if (!is_valid_mime_type(content_type)) {
    return pv::Err(Error(ErrorKind::Builder, "", "invalid content type: " + content_type));
  }
  parts_.push_back(Part{std::move(name), std::move(data), std::move(file_name), std::move(content_type)});
  return {};
}

// ---------------------------------------------------------------- request

Request Request::get(std::string url) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

Request& Request::json(std::string serialized) {
  // The type goes into the headers, not into the body, so it remains if `raw` or `multipart`
  // replaces the body later. A caller's own Content-Type must be added before this call to take
  // precedence; `header` afterwards appends a second entry.
  if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");
  body = RawBody{pv::Bytes::from_string(std::move(serialized)), std::nullopt};
  return *this;
}

Request& Request::raw(pv::Bytes data, std::optional<std::string> content_type) {
  body = RawBody{std::move(data), std::move(content_type)};
  return *this;
}

Request& Request::multipart(Multipart form) {
  body = std::move(form);
  return *this;
}

// ---------------------------------------------------------------- response

std::optional<uint64_t> Response::content_length() const {
  auto v = headers_.get("Content-Length");
  if (!v) return std::nullopt;
  std::string_view s = trim_ows(*v);
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole value must be digits: "12abc" parses as 12 but stops early and is refused, as are
  // signs, an empty value and numbers beyond 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

pv::Result<pv::Bytes, Error> Response::bytes() const {
  if (body_error_) return pv::Err(*body_error_);
  return body_;
}

pv::Result<std::string, Error> Response::text() const {
  if (body_error_) return pv::Err(*body_error_);
  auto ct = headers_.get("Content-Type");
  // Without a Content-Type the label is empty, which `decode_text` reads as UTF-8 unless a
  // byte-order mark says otherwise.
  return decode_text(body_.view(), ct ? charset_of(*ct) : std::string());
}

Error Response::decode_error(std::string detail) const { return Error(ErrorKind::Decode, url_, std::move(detail)); }

std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ows(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return lower(v);
    }
    if (next == std::string_view::npos) break;
    // `next` counts from just after the current ';', so this gives the position of the following
    // one in the full string. In "text/html; a=b; charset=x", `pos` is 9 and `next` is 4, giving
    // 14.
    pos += 1 + next;
  }
  return {};
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  // The marks are tested before the label because they override it, and they are cut off so that
  // they do not appear in the text.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
  std::string label = lower(trim_ows(charset));
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return decode_utf8(bytes);
  // Plain "utf-16" without a mark is read as little-endian.
  if (label == "utf-16le" || label == "utf-16") return decode_utf16(bytes, true);
  if (label == "utf-16be") return decode_utf16(bytes, false);
  // Web content labelled Latin-1 or ASCII is Windows-1252 in practice.
  if (label == "iso-8859-1" || label == "latin1" || label == "iso8859-1" || label == "l1" || label == "us-ascii" ||
      label == "ascii" || label == "iso_8859-1" || label == "cp1252")
    label = "windows-1252";
  std::string out;
  // `out` is written only on success, so a label ICU does not know falls through to UTF-8 with the
  // original bytes.
  if (decode_icu(bytes, label, &out)) return out;
  return decode_utf8(bytes);
}

}  // namespace pv::http
