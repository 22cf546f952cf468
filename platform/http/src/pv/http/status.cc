/*
 * Turns HTTP status codes and the fields of an Error into text. Status text follows one path:
 * status_display puts the number in front of the phrase that canonical_reason looks up. Error text
 * for people starts from kind_phrase in display, and display_with_detail extends that same string.
 * The debug form takes its own path through kind_name and quoted. The functions share no state
 * beyond the fields of the Error they read, so they can be called in whatever order.
 */
#include <fmt/format.h>

#include "pv/http/client.h"

namespace pv::http {

// The views point at string literals, so they stay valid for the whole run. There is no fallback
// by class: a code without its own case, such as 299 or 599, gives nullopt and the caller chooses
// what to show.
std::optional<std::string_view> canonical_reason(uint16_t code) noexcept {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

// The number is shown even when no phrase is known, so 404 gives "404 Not Found" and 599 gives
// "599 <unknown status code>".
std::string status_display(uint16_t code) {
  auto reason = canonical_reason(code);
  return fmt::format("{} {}", code, reason ? *reason : std::string_view("<unknown status code>"));
}

// These phrases begin the text that display returns, and the client tests compare them word for
// word.
std::string_view kind_phrase(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Builder:
      return "builder error";
    case ErrorKind::Request:
      return "error sending request";
    case ErrorKind::Redirect:
      return "error following redirect";
    case ErrorKind::Body:
      return "request or response body error";
    case ErrorKind::Decode:
      return "error decoding response body";
  }
  // Reached only by a value that has no case above. The switch has no default, which lets
  // compilers that check enum switches warn when a new kind is added without a phrase.
  return "error";
}

std::string Error::display() const {
  std::string out(kind_phrase(kind_));
  if (!url_.empty()) {
    out += " for url (";
    out += url_;
    out += ")";
  }
  return out;
}

std::string Error::display_with_detail() const {
  std::string out = display();
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

namespace {
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder:
      return "Builder";
    case ErrorKind::Request:
      return "Request";
    case ErrorKind::Redirect:
      return "Redirect";
    case ErrorKind::Body:
      return "Body";
    case ErrorKind::Decode:
      return "Decode";
  }
  return "Other";
}

// Puts a backslash before quotes and backslashes, so the closing quote can be told from one inside
// the text: a"b becomes "a\"b". Other bytes pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

// Doubled braces are how fmt writes a literal brace. A missing URL appears as a bare None, which
// cannot be confused with a quoted URL, while an empty detail appears as "". The timeout and
// connect values show up here and in neither display text.
std::string Error::debug() const {
  return fmt::format("http::Error {{ kind: {}, url: {}, timeout: {}, connect: {}, detail: {} }}", kind_name(kind_),
                     url_.empty() ? std::string("None") : quoted(url_), timeout_, connect_, quoted(detail_));
}

}  // namespace pv::http
