/*
 * Carries the HTTP side of object stores: it builds clients from string settings, sends requests
 * with retries, and turns answers into metadata, read results and errors. A request ends as an
 * HttpReply whose status the receiver still has to judge; meta_from_headers and http_get_result
 * interpret it for reads, xml_status_error for refusals. Multipart uploads run through initiate,
 * then put_part for the parts, then complete or abort, and each step goes out through the send
 * function the upload was given. The ETags gathered by put_part are the state that complete
 * depends on, so they are kept under a mutex.
 */
#include "pv/objectstore/http_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "pv/base/markup.h"
#include "pv/base/parse.h"
#include "pv/tracing/tracing.h"

namespace pv::objectstore {

namespace {

// A pause drawn uniformly from [0, window]. Kept out of the retry coroutine:
// that one resumes on whichever pool thread, so it must not hold thread-local
// state across its suspensions.
std::chrono::milliseconds random_pause(std::chrono::milliseconds window) {
  // One generator serves all threads, and drawing a number changes its state, so each draw happens
  // under the lock. The window must not be negative, because the distribution needs its lower
  // bound to be no greater than its upper one.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, window.count())(rng));
}

// Resolves the five predefined XML entities in a single pass. Output is not scanned again, so
// "&amp;lt;" becomes the text "&lt;" and not "<".
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      auto rest = s.substr(i);
      struct E {
        const char* from;
        char to;
      };
      bool done = false;
      for (E e : {E{"&amp;", '&'}, E{"&lt;", '<'}, E{"&gt;", '>'}, E{"&quot;", '"'}, E{"&apos;", '\''}}) {
        if (rest.substr(0, strlen(e.from)) == e.from) {
          out += e.to;
          // Skips all but the last character of the entity, since the loop's own ++i takes that
          // one: for "&amp;" i moves by 4 here and by 1 there.
          i += strlen(e.from) - 1;
          done = true;
          break;
        }
      }
      // An ampersand that starts none of the five entities is kept as it stands, and the text
      // after it is read on normally.
      if (!done) out += '&';
      continue;
    }
    out += s[i];
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because this form of std::equal reads as many characters of b as a
  // has. The casts matter too: std::tolower is undefined for negative char values, which bytes
  // above 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Header names are compared without regard to case, and the first match wins when a name is
// repeated. An absent header gives nullopt, which differs from a header that is present with an
// empty value.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Retries transport failures and statuses of 500 and above; anything below 500, including 4xx, is
// returned at once. The arguments are taken by value so that they live in the coroutine across its
// suspensions. A successful Result only means that a server answered: when the attempts run out on
// a 5xx, that last reply is returned as a value, so callers must check the status.
Task<Result<HttpReply>> send_with_retry(std::string store, RetryConfig retry, pv::http::Client client,
                                        AttemptFactory attempt) {
  auto started = std::chrono::steady_clock::now();
  auto backoff = retry.init_backoff;
  for (size_t n = 0;; ++n) {
    // The request is made anew for every attempt, because send consumes it. A failure to make one
    // ends the loop without a retry.
    auto req = co_await attempt();
    if (!req) co_return pv::Err(std::move(req).error());
    auto r = co_await client.send(std::move(req).value());
    std::optional<Error> failure;
    HttpReply reply;
    if (!r) {
      failure = Error::generic(store, pv::BoxError::msg(r.error().display_with_detail()));
    } else {
      reply.status = r.value().status();
      reply.headers = r.value().headers().entries();
      const auto& raw = r.value().raw_body();
      reply.body.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
      // A body that broke off after the status and headers arrived does not count as a failed
      // attempt. With a status below 500 the reply goes back with body_error set and whatever part
      // of the body was received.
      if (r.value().body_error()) reply.body_error = r.value().body_error()->display_with_detail();
      if (reply.status < 500) co_return reply;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    // n counts the retries already made, so max_retries = 3 allows four attempts in total. The
    // time check adds the whole backoff window and not the random pause drawn from it, so the loop
    // stops as soon as the longest possible pause would overrun retry_timeout.
    if (n >= retry.max_retries || elapsed + backoff > retry.retry_timeout) {
      if (failure) co_return pv::Err(std::move(*failure));
      co_return reply;
    }
    auto wait = random_pause(backoff);
    co_await pv::runtime::sleep_for(wait);
    // The window grows by the factor base up to max_backoff: from 100 ms with base 2 and a limit
    // of 300 ms it goes 100, 200, 300, 300. The pause itself is drawn anew from the window each
    // time.
    backoff =
        std::min(retry.max_backoff, std::chrono::milliseconds(static_cast<long long>(backoff.count() * retry.base)));
  }
}

// The keys that client_config_of lets through. Being listed does not mean that
// client_options_from_config acts on a key: "allow_http" and "http2_keep_alive_while_idle" change
// nothing there. A new client setting has to be added in both places.
const std::vector<std::string_view>& client_option_keys() {
  static const std::vector<std::string_view> keys = {"allow_http",
                                                     "allow_invalid_certificates",
                                                     "connect_timeout",
                                                     "default_content_type",
                                                     "http1_only",
                                                     "http2_keep_alive_interval",
                                                     "http2_keep_alive_timeout",
                                                     "http2_keep_alive_while_idle",
                                                     "http2_only",
                                                     "pool_idle_timeout",
                                                     "pool_max_idle_per_host",
                                                     "proxy_url",
                                                     "proxy_ca_certificate",
                                                     "proxy_excludes",
                                                     "timeout",
                                                     "user_agent"};
  return keys;
}

// Picks the client keys out of a larger configuration and drops the others silently. An empty
// result makes store_http_client use its plain defaults.
std::map<std::string, std::string> client_config_of(const std::map<std::string, std::string>& config) {
  std::map<std::string, std::string> out;
  for (std::string_view key : client_option_keys())
    if (auto it = config.find(std::string(key)); it != config.end()) out.insert(*it);
  return out;
}

// Accepts "true", "1", "yes" and "on" in any letter case. Any other text counts as false without
// an error, and blanks are not trimmed, so "true " is false.
bool config_flag_set(std::string_view value) {
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

namespace {

constexpr const char* kHttpClient = "HTTP client";

// "30s", "1m 30s", "250ms", "5 seconds": one or more whole numbers, each
// followed by its unit, blanks allowed around either. Nothing for any
// other text, and for a total beyond what 64-bit nanoseconds hold.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  using std::chrono::nanoseconds;
  struct Unit {
    std::string_view name;
    nanoseconds size;
  };
  // Names are matched whole and in lower case only, so "ms" is never taken for "m", and "S" is no
  // unit. The order of the entries does not matter because no name occurs twice.
  static const Unit units[] = {
      {"nanoseconds", nanoseconds(1)},   {"nanosecond", nanoseconds(1)},   {"nsec", nanoseconds(1)},
      {"ns", nanoseconds(1)},            {"microseconds", std::chrono::microseconds(1)},
      {"microsecond", std::chrono::microseconds(1)}, {"usec", std::chrono::microseconds(1)},
      {"us", std::chrono::microseconds(1)}, {"milliseconds", std::chrono::milliseconds(1)},
      {"millisecond", std::chrono::milliseconds(1)}, {"msec", std::chrono::milliseconds(1)},
      {"ms", std::chrono::milliseconds(1)}, {"seconds", std::chrono::seconds(1)},
      {"second", std::chrono::seconds(1)}, {"secs", std::chrono::seconds(1)},
      {"sec", std::chrono::seconds(1)},  {"s", std::chrono::seconds(1)},
      {"minutes", std::chrono::minutes(1)}, {"minute", std::chrono::minutes(1)},
      {"mins", std::chrono::minutes(1)}, {"min", std::chrono::minutes(1)},
      {"m", std::chrono::minutes(1)},    {"hours", std::chrono::hours(1)},
      {"hour", std::chrono::hours(1)},   {"hrs", std::chrono::hours(1)},
      {"hr", std::chrono::hours(1)},     {"h", std::chrono::hours(1)},
      {"days", std::chrono::hours(24)},  {"day", std::chrono::hours(24)},
      {"d", std::chrono::hours(24)}};
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The sum is kept in nanoseconds. For "1m 30s" the first round adds 60,000,000,000 and the
  // second 30,000,000,000, which comes out as 90,000 ms.
  int64_t total = 0;
  size_t i = 0;
  bool any = false;
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) break;
    int64_t n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Both steps are checked for overflow, so a number too long for 64 bits is refused and does
      // not wrap. i moves on only once the multiplication has succeeded.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, int64_t(text[i++] - '0'), &n))
        return std::nullopt;
      ++digits;
    }
    while (i < text.size() && blank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view name = text.substr(i, end - i);
    const Unit* unit = nullptr;
    for (const auto& u : units)
      if (u.name == name) unit = &u;
    // Refuses a number without a unit ("5"), a unit without a number ("s") and a fraction: in
    // "1.5s" the point follows the 1, so the unit name is empty.
    if (digits == 0 || !unit) return std::nullopt;
    int64_t part = 0;
    if (__builtin_mul_overflow(n, int64_t(unit->size.count()), &part) || __builtin_add_overflow(total, part, &total))
      return std::nullopt;
    i = end;
    any = true;
  }
  // Empty or blank text is invalid and not a duration of zero; "0s" is how zero is written.
  if (!any) return std::nullopt;
  // The conversion drops fractions of a millisecond: "1500us" gives 1 ms and "999us" gives 0 ms.
  // Units are summed before this, so "500us 500us" still gives 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds(total));
}

Error client_setting_error(std::string message) { return Error::generic(kHttpClient, pv::BoxError::msg(std::move(message))); }

}  // namespace

// Lays the configured settings over the given defaults. A key that is absent leaves its default
// untouched, and the first value that cannot be used ends the call with an error that names it.
Result<pv::http::ClientOptions> client_options_from_config(pv::http::ClientOptions defaults,
                                                           const std::map<std::string, std::string>& config) {
  pv::http::ClientOptions options = std::move(defaults);
  auto duration = [&](const char* key, std::optional<std::chrono::milliseconds>& into) -> Result<void> {
    auto it = config.find(key);
    if (it == config.end()) return {};
    auto d = parse_duration(it->second);
    if (!d) return pv::Err(client_setting_error(fmt::format("invalid {}: {}", key, it->second)));
    into = *d;
    return {};
  };
  auto flag = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && config_flag_set(it->second);
  };
  // The list pairs each key with the option it fills, so another duration setting needs only
  // another pair here.
  for (auto [key, into] : {std::pair{"timeout", &options.timeout},
                           {"connect_timeout", &options.connect_timeout},
                           {"http2_keep_alive_interval", &options.keep_alive_interval},
                           {"http2_keep_alive_timeout", &options.keep_alive_timeout},
                           {"pool_idle_timeout", &options.pool_idle_timeout}})
    if (auto r = duration(key, *into); !r) return pv::Err(std::move(r).error());
  if (auto it = config.find("pool_max_idle_per_host"); it != config.end()) {
    auto n = pv::parse_int<size_t>(it->second);
    if (!n) return pv::Err(client_setting_error(fmt::format("invalid pool_max_idle_per_host: {}", it->second)));
    options.pool_max_idle_per_host = *n;
  }
  if (auto it = config.find("user_agent"); it != config.end()) options.user_agent = it->second;
  if (auto it = config.find("default_content_type"); it != config.end()) options.default_content_type = it->second;
  if (auto it = config.find("proxy_url"); it != config.end()) options.proxy = it->second;
  if (auto it = config.find("proxy_excludes"); it != config.end()) options.no_proxy = it->second;
  if (auto it = config.find("proxy_ca_certificate"); it != config.end()) options.proxy_ca_file = it->second;
  // Assigned only when the key is present, so that a default of true survives a configuration that
  // does not mention it. The flag helper cannot be used for this, as it reports an absent key as
  // false.
  if (auto it = config.find("allow_invalid_certificates"); it != config.end())
    options.accept_invalid_certificates = config_flag_set(it->second);
  // Setting either key to a false value is the same as leaving it out: the HTTP version choice of
  // the defaults then stays, and the conflict check does not apply.
  const bool http1 = flag("http1_only"), http2 = flag("http2_only");
  if (http1 && http2) return pv::Err(client_setting_error("http1_only and http2_only cannot both be set"));
  if (http1) options.http_versions = pv::http::ClientOptions::HttpVersions::Http1Only;
  if (http2) options.http_versions = pv::http::ClientOptions::HttpVersions::Http2Only;
  // Keep-alive probes run on every quiet connection, kept idle or in use;
  // "http2_keep_alive_while_idle" cannot narrow them to connections with a
  // request in flight.
  return options;
}

namespace {
// Limits for a store's client: 60 seconds for a request and 10 seconds for connecting.
// Configuration is applied on top of these, so "timeout" or "connect_timeout" replaces them.
pv::http::ClientOptions store_client_defaults(const std::optional<std::string>& ca_file) {
  pv::http::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(10);
  options.extra_ca_file = ca_file;
  return options;
}
}  // namespace

Result<pv::http::Client> store_http_client(const char* store, const std::optional<std::string>& ca_file) {
  auto client = pv::http::Client::build(store_client_defaults(ca_file));
  if (!client) return pv::Err(Error::generic(store, pv::BoxError::msg(client.error().display())));
  return std::move(client).value();
}

// Without client settings this hands over to the shorter overload, whose errors carry the store's
// name. With settings, errors are reported under the name "HTTP client", both for a bad value and
// for a client that cannot be built.
Result<pv::http::Client> store_http_client(const char* store, const std::optional<std::string>& ca_file,
                                           const std::map<std::string, std::string>& client_config) {
  if (client_config.empty()) return store_http_client(store, ca_file);
  auto options = client_options_from_config(store_client_defaults(ca_file), client_config);
  if (!options) return pv::Err(std::move(options).error());
  auto client = pv::http::Client::build(std::move(options).value());
  if (!client) return pv::Err(Error::generic(kHttpClient, pv::BoxError::msg(client.error().display_with_detail())));
  return std::move(client).value();
}

// Only plain HTTP without allow_http makes this fail. Plain HTTP that is allowed and certificates
// that are not checked are merely logged as warnings, so the caller goes on with them.
Result<void> check_endpoint(const char* store, const char* log_target, const std::string& endpoint, bool allow_http,
                            bool allow_invalid_certificates) {
  if (endpoint.rfind("http://", 0) == 0) {
    if (!allow_http)
      return pv::Err(Error::generic(
          store, pv::BoxError::msg(fmt::format("plain HTTP to {} is refused unless allow_http is set", endpoint))));
    PV_WARN(log_target, "plain HTTP is in use for {}: requests are not encrypted", endpoint);
  }
  if (allow_invalid_certificates) PV_WARN(log_target, "certificates of {} are not checked", endpoint);
  return Result<void>{};
}

Timestamp parse_http_time(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  if (s.find('T') != std::string::npos)
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  else
    in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return Timestamp();
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

ObjectMeta meta_from_headers(const Path& location, const HttpReply& r, std::string_view version_header) {
  ObjectMeta m;
  m.location = location;
  // Content-Range comes before Content-Length because in a partial answer the latter is the length
  // of the part. For "bytes 0-9/100" the object's size is the 100 after the slash, while
  // Content-Length says 10.
  if (auto cr = r.header("content-range")) {
    auto slash = cr->rfind('/');
    if (slash != std::string::npos) m.size = std::strtoull(cr->c_str() + slash + 1, nullptr, 10);
  } else if (auto len = r.header("content-length")) {
    m.size = std::strtoull(len->c_str(), nullptr, 10);
  }
  if (auto lm = r.header("last-modified")) m.last_modified = parse_http_time(*lm);
  m.e_tag = r.header("etag");
  // An empty version_header means that the store has no such header, and the version is then left
  // unset.
  if (!version_header.empty()) m.version = r.header(version_header);
  return m;
}

namespace {

// "bytes 0-9/100" (or ".../*") as the half-open range 0..10.
std::optional<ByteRange> parse_content_range(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  // Reads a run of digits off the front of v and removes it, so the caller can look at the
  // separator next. It fails when there is no digit.
  auto number = [&v](uint64_t& out) {
    size_t n = 0;
    out = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
      // Tested before the multiplication, so that out * 10 plus a digit as large as 9 still fits
      // in 64 bits.
      if (out > (UINT64_MAX - 9) / 10) return false;
      out = out * 10 + uint64_t(v[n] - '0');
      ++n;
    }
    v.remove_prefix(n);
    return n > 0;
  };
  uint64_t first = 0, last = 0;
  if (!number(first) || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  // The header names the last byte inclusively while ByteRange ends one past it, hence last + 1
  // below; the largest value is refused because adding one would wrap to 0. What follows the slash
  // is not examined here.
  if (!number(last) || v.empty() || v.front() != '/' || last < first || last == UINT64_MAX) return std::nullopt;
  return ByteRange{first, last + 1};
}

// Boxes a RangeMismatch value and not just a text, so the cause keeps its type inside the generic
// error.
Error range_mismatch(const char* store, const Path& location, const ByteRange& asked, const std::string& what) {
  return Error::generic(store, pv::BoxError::from(RangeMismatch(fmt::format(
                                   "read of range {} of object {}: {}", debug_range(asked), location.as_str(), what))));
}

}  // namespace

Result<GetResult> http_get_result(const char* store, const Path& location, ObjectMeta meta, const GetOptions& opts,
                                  HttpReply reply) {
  // A whole object sent without its length (in chunks) is as long as the
  // body that arrived, when it arrived whole.
  if (reply.status == 200 && !opts.head && !reply.body_error && !reply.header("content-length") &&
      !reply.header("content-range"))
    meta.size = reply.body.size();
  // A broken body is reported when it is read; a range past the object's
  // end is refused as out of bounds below, also when the server cut it at
  // the end.
  if (opts.range && !opts.head && !reply.body_error) {
    const ByteRange asked = *opts.range;
    if (reply.status == 206) {
      auto header = reply.header("content-range");
      // An absent header also leaves holds empty, so the check for a missing header has to come
      // before the one for an unreadable header.
      auto holds = header ? parse_content_range(*header) : std::nullopt;
      if (!header) return pv::Err(range_mismatch(store, location, asked, "the partial answer has no Content-Range"));
      if (!holds)
        return pv::Err(range_mismatch(store, location, asked,
                                      fmt::format("the answer's Content-Range \"{}\" is not a byte range", *header)));
      // Accepts an answer that the server shortened at the object's end. When 90..120 is asked of
      // 100 bytes, "bytes 90-99/100" holds 90..100: the start agrees and the end is the object's
      // size. The same answer to a request for 80..120 is a mismatch, because the starts differ.
      const bool cut_at_end = asked.end > meta.size && holds->start == asked.start && holds->end == meta.size;
      if (*holds != asked && !cut_at_end)
        return pv::Err(range_mismatch(store, location, asked, "the answer holds range " + debug_range(*holds)));
      // The header alone is not enough: a body shorter or longer than the range it names would
      // shift or truncate what the reader gets.
      if (reply.body.size() != holds->size())
        return pv::Err(range_mismatch(
            store, location, asked,
            fmt::format("the answer names range {} but its body holds {} bytes", debug_range(*holds),
                        reply.body.size())));
    } else if (reply.status == 200) {
      // Status 200 means that the server ignored the Range header and sent the whole object. The
      // body must then have the object's full size, or cutting the range out of it could give the
      // wrong bytes.
      if (reply.body.size() != meta.size)
        return pv::Err(range_mismatch(store, location, asked,
                                      fmt::format("the whole-object answer holds {} bytes of an object of {}",
                                                  reply.body.size(), meta.size)));
      // Cuts the asked range out of the whole body: for 10..20 it keeps 10 bytes from offset 10. A
      // range that ends past the object is not cut, and the body goes on as it is.
      if (asked.end <= meta.size) reply.body = reply.body.substr(asked.start, asked.size());
    } else {
      return pv::Err(
          range_mismatch(store, location, asked, fmt::format("the answer has status {} and no range", reply.status)));
    }
  }
  return get_result_from_answer(store, location, std::move(meta), opts, std::move(reply.body),
                                std::move(reply.body_error));
}

// Answers an empty read from a head request, since an HTTP byte range names its last byte
// inclusively and cannot express zero bytes. The store name and s are not copied, so both must
// outlive the task.
Task<Result<GetResult>> get_empty_range(const char* store, ObjectStore& s, Path location, ByteRange range) {
  auto m = co_await s.head(location);
  if (!m) co_return pv::Err(std::move(m).error());
  // A start equal to the size is still in bounds: for an object of 100 bytes, an empty range at
  // 100 succeeds and one at 101 fails.
  if (range.start > m.value().size)
    co_return pv::Err(
        Error::generic(store, pv::BoxError::msg(fmt::format("Range {} is out of bounds for object {} of size {}",
                                                            debug_range(range), location.as_str(), m.value().size))));
  GetResult::Body body = [] { return ready_body(pv::Bytes()); };
  co_return GetResult(m.value(), ByteRange{range.start, range.start}, std::move(body));
}

Error range_error(const char* store, const Path& location, const ByteRange& range) {
  return Error::generic(store, pv::BoxError::msg(fmt::format("Range {} is out of bounds for object {}",
                                                             debug_range(range), location.as_str())));
}

// Takes the first Code and Message of the body, if there are any, for the error text. location may
// be null when a request concerns no single object; the path in the error is then empty.
Error xml_status_error(const char* store, const Path* location, const HttpReply& r) {
  auto codes = xml_all(r.body, "Code");
  auto messages = xml_all(r.body, "Message");
  std::string code = codes.empty() ? "" : codes[0];
  std::string message = messages.empty() ? "" : messages[0];
  auto cause = pv::BoxError::msg(fmt::format("server answered {}{}{}", r.status, code.empty() ? "" : " " + code,
                                             message.empty() ? "" : ": " + message));
  std::string path = location ? location->as_str() : "";
  // The code is looked at as well as the status, so a "NoSuchKey" body counts as not found under
  // another status too. The status checks after this one cover conditional requests: 412 for a
  // failed precondition, 304 for an unchanged object.
  if (r.status == 404 || code == "NoSuchKey") return Error::not_found(path, cause);
  if (r.status == 412) return Error::precondition(path, cause);
  if (r.status == 304) return Error::not_modified(path, cause);
  return Error::generic(store, cause);
}

// Collects the text of each matching element in document order by plain search, without parsing.
// Only the bare tag matches, so an opening tag with attributes is passed over, and an element
// without its closing tag ends the search.
std::vector<std::string> xml_all(std::string_view body, std::string_view tag) {
  std::vector<std::string> out;
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  while (true) {
    size_t a = body.find(open, pos);
    if (a == std::string_view::npos) break;
    a += open.size();
    size_t b = body.find(close, a);
    if (b == std::string_view::npos) break;
    // Unescaped only after it has been cut out, so an escaped "&lt;/Code&gt;" inside the text is
    // not mistaken for the closing tag.
    out.push_back(xml_unescape(body.substr(a, b - a)));
    pos = b + close.size();
  }
  return out;
}

std::string xml_escape(std::string_view s) { return pv::markup_escaped(s); }

// ---- multipart uploads of the XML protocol

Task<Result<std::unique_ptr<MultipartUpload>>> XmlMultipartUpload::initiate(const char* store, Path location,
                                                                            Send send) {
  // Opens the upload. The UploadId in the answer ties the later part, completion and abort
  // requests to it, so a 2xx answer without one is still an error.
  Pairs query{{"uploads", ""}};
  auto r = co_await send("POST", std::move(query), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(xml_status_error(store, &location, r.value()));
  auto ids = xml_all(r.value().body, "UploadId");
  if (ids.empty()) co_return pv::Err(Error::generic(store, pv::BoxError::msg("no UploadId in the answer")));
  // location and send move into the upload only here, after their last use in this function; the
  // upload needs both for its later requests.
  std::unique_ptr<MultipartUpload> up =
      std::make_unique<XmlMultipartUpload>(store, std::move(location), ids[0], std::move(send));
  co_return up;
}

Task<Result<void>> XmlMultipartUpload::put_part(uint32_t part_number, pv::Bytes data) {
  // Callers count parts from 0 but the protocol counts from 1, so part 0 is sent as partNumber=1.
  // complete makes the same shift.
  Pairs query{{"partNumber", std::to_string(part_number + 1)}, {"uploadId", upload_id_}};
  auto r = co_await send_("PUT", std::move(query), Pairs(), std::move(data));
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(xml_status_error(store_, &location_, r.value()));
  auto etag = r.value().header("etag").value_or("");
  // Locked only after the request is done, so the mutex is not held across a suspension and parts
  // can be in flight together. A part that failed never gets here and so leaves no ETag; sending a
  // part again replaces the earlier one.
  std::lock_guard lock(mu_);
  etags_[part_number] = etag;
  co_return Result<void>{};
}

// Lists the recorded parts and asks the server to join them. All put_part calls must have
// succeeded before this: a missing part is noticed only by the gap it leaves, and one missing at
// the end leaves none.
Task<Result<void>> XmlMultipartUpload::complete() {
  std::string xml = "<CompleteMultipartUpload>";
  {
    // The block ends the lock before the request below is awaited.
    std::lock_guard lock(mu_);
    uint32_t expect = 0;
    for (const auto& [n, etag] : etags_) {
      // Relies on the parts coming in ascending order. With parts 0, 1 and 3 recorded, the third
      // round compares 3 with 2, and expect - 1 undoes the increment to report "Missing part 2".
      // Nothing has been sent at that point.
      if (n != expect++)
        co_return pv::Err(Error::generic(store_, pv::BoxError::msg(fmt::format("Missing part {}", expect - 1))));
      // ETags usually include their own double quotes, so they are escaped before going into the
      // XML.
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n + 1, xml_escape(etag));
    }
  }
  xml += "</CompleteMultipartUpload>";
  Pairs query{{"uploadId", upload_id_}};
  Pairs headers{{"Content-Type", "application/xml"}};
  auto r = co_await send_("POST", std::move(query), std::move(headers), pv::Bytes::from_string(xml));
  if (!r) co_return pv::Err(std::move(r).error());
  // A completion can fail after a 200 head: the error is then in the body.
  if (r.value().status / 100 != 2 || !xml_all(r.value().body, "Code").empty())
    co_return pv::Err(xml_status_error(store_, &location_, r.value()));
  co_return Result<void>{};
}

Task<Result<void>> XmlMultipartUpload::abort() {
  Pairs query{{"uploadId", upload_id_}};
  auto r = co_await send_("DELETE", std::move(query), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  // A 404 counts as success because the upload is then already gone, which is what abort is meant
  // to achieve; calling it a second time does no harm.
  if (r.value().status / 100 != 2 && r.value().status != 404)
    co_return pv::Err(xml_status_error(store_, &location_, r.value()));
  co_return Result<void>{};
}

}  // namespace pv::objectstore
