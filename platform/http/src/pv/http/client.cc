// Transfers on libcurl: one easy handle per request, driven either by
// curl_easy_perform on the caller's thread or by the process-wide multi
// handle on its own I/O thread.
#include "pv/http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pv::http {

namespace {

// Runs the library's set-up once however often it is called. prepare() and Engine call it again,
// which covers a request made before this file's own static initialiser has run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// libcurl (and OpenSSL under it) is initialised while the program starts, on
// the main thread, whose library state is released at exit; initialising it
// on a pool thread would leave that state behind.
[[maybe_unused]] const bool kGlobalInit = (global_init(), true);

// Lets a shared_ptr own a certificate. X509_free drops one reference, so a TLS store that has
// taken its own reference keeps the certificate.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Accepts visible ASCII without the separators listed below, so "X-Id" passes while "X Id" and an
// empty name fail. prepare() also applies it to unusual request methods.
bool valid_header_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' || c == '@' || c == ',' ||
        c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' || c == ']' || c == '?' || c == '=' || c == '{' ||
        c == '}')
      return false;
  }
  return true;
}

// Visible ASCII, space, horizontal tab and bytes from 0x80; no other control.
bool valid_header_value(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Refusing CR and LF keeps a value on its own line; otherwise it could end the header and
    // start another.
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

// Compares without regard to case, as header names require: HTTP/2 delivers "location" where
// HTTP/1.1 servers often send "Location".
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// What a client's requests share. make_state fills it, after which it is held as const, so the I/O
// thread and callers can read it without a lock. Each Transfer holds a reference, so it outlives
// the Client if a request is still running.
struct Client::State {
  ClientOptions options;
  std::vector<std::shared_ptr<X509>> extra_cas;
};

namespace {

// Adds the extra CA certificates to the store of the TLS context, after
// making sure the system's default locations are loaded too.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp) {
  auto* state = static_cast<const Client::State*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return CURLE_SSL_CERTPROBLEM;
  X509_STORE_set_default_paths(store);
  for (const auto& cert : state->extra_cas) {
    X509_STORE_add_cert(store, cert.get());  // a duplicate is not an error here
  }
  // Loading the stores may leave entries in this thread's OpenSSL error queue, which a later TLS
  // call could take for its own failure.
  ERR_clear_error();
  return CURLE_OK;
}

// A duration in whole seconds, rounded up, at least `floor`.
long whole_seconds_up(std::chrono::milliseconds d, long floor) {
  const auto ms = std::max<int64_t>(0, d.count());
  const int64_t s = std::min<int64_t>((ms + 999) / 1000, std::numeric_limits<int>::max());
  return std::max(floor, static_cast<long>(s));
}

// A new connection drops its peer when keep-alive probes (or sent data) stay
// unanswered for the client's keep-alive time-out.
int on_socket_made(void* userp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* state = static_cast<const Client::State*>(userp);
  const auto& timeout = state->options.keep_alive_timeout;
  if (!timeout) return CURL_SOCKOPT_OK;
  // At least 1, because the kernel takes 0 as "use the system default", and at most the largest
  // int.
  const unsigned int ms =
      static_cast<unsigned int>(std::clamp<int64_t>(timeout->count(), 1, std::numeric_limits<int>::max()));
  // The result is not checked: if the option cannot be set, the connection goes ahead with the
  // system's own time-out.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  return CURL_SOCKOPT_OK;
}

// One multipart part's bytes with a read position, which libcurl pulls from through mime_read and
// moves with mime_seek.
struct MimeSource {
  pv::Bytes data;
  size_t pos = 0;
};

size_t mime_read(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<MimeSource*>(arg);
  size_t want = size * nitems;
  size_t left = src->data.size() - src->pos;
  // With 10 bytes left and room for 16, 10 are copied; the next call finds none left and returns
  // 0, which libcurl takes as the end of the part.
  size_t n = std::min(want, left);
  std::memcpy(buffer, src->data.data() + src->pos, n);
  src->pos += n;
  return n;
}

// Lets libcurl go back when it must send the body again, for instance after a redirect. Only
// absolute offsets are taken; one equal to the size is valid and means the end.
int mime_seek(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<MimeSource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data.size()) return CURL_SEEKFUNC_FAIL;
  src->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// One request in flight.
struct Transfer {
  // Owned by this struct. libcurl keeps raw pointers to the struct and its buffers, so a Transfer
  // stays at one address behind a shared_ptr until the handle is cleaned up.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<MimeSource>> sources;
  // libcurl reads the body from here without copying it, so it must not change while the transfer
  // runs.
  pv::Bytes request_body;
  std::shared_ptr<const Client::State> client;
  std::string url;  // as shown in errors
  bool follow = false;
  bool head_only = false;
  std::optional<uint64_t> max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Answer being read.
  uint16_t status = 0;
  Headers headers;
  // Set once the headers of the final answer are complete. finish() uses it to tell a failed body,
  // which still gives a Response, from a request that got no answer.
  bool head_done = false;
  // This flag and the next record why a callback stopped the transfer; libcurl reports both cases
  // as the same write error.
  bool stopped_after_head = false;
  bool over_limit = false;
  std::string body;
  bool saw_location = false;

  // Set by async_transfer only; a blocking send leaves it empty and uses finish()'s return value.
  std::function<void(pv::Result<Response, Error>)> on_done;
  bool finished = false;

  // The easy handle goes first because it still refers to the header list and the mime parts; the
  // part sources are members and go after all three.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (mime) curl_mime_free(mime);
  }
};

namespace {

// Called by libcurl for each header line, including those of interim answers and redirects.
// Returning the full length goes on; any other count ends the transfer with a write error.
size_t on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line begins a new answer, so the headers of an earlier hop or interim answer are
    // dropped and only the last set reaches the caller.
    t->headers = Headers();
    t->saw_location = false;
    auto sp = line.find(' ');
    uint16_t code = 0;
    if (sp != std::string_view::npos) {
      size_t i = sp + 1;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        // Builds the number digit by digit: "HTTP/1.1 204 No Content" gives 2, 20, 204 and stops
        // at the space. Without digits the status is 0.
        code = static_cast<uint16_t>(code * 10 + (line[i] - '0'));
        ++i;
      }
    }
    t->status = code;
    return n;
  }
  // An empty line ends a head. It is not the final one for a 1xx answer, nor for a redirect that
  // libcurl is about to follow; a 302 without Location, or with following turned off, is final.
  if (line.empty()) {
    bool interim = t->status >= 100 && t->status < 200;
    bool redirect = t->follow && t->saw_location &&
                    (t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 || t->status == 308);
    if (!interim && !redirect) {
      t->head_done = true;
      if (t->head_only) {
        t->stopped_after_head = true;
        return 0;  // ends the transfer; the head is all the caller wants
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (iequal(name, "Location")) t->saw_location = true;
  t->headers.add(std::string(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  // Checked before appending, so the body never exceeds the limit: with a limit of 10, 8 bytes
  // held and 3 arriving, the whole chunk is refused and the 8 remain. A body of exactly 10 is
  // accepted.
  if (t->max_body && t->body.size() + n > *t->max_body) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// The URL as shown in errors: an empty path of an http(s) URL becomes "/".
std::string display_url(const boost::urls::url_view& u) {
  if (!u.encoded_path().empty() || !u.has_authority()) return std::string(u.buffer());
  std::string out = std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/";
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

// Turns a request into a configured transfer that has not started yet. Whatever is refused here
// comes back as a Builder error before any network traffic, and an early return frees the handle
// through Transfer's destructor. Both send() and send_blocking() begin here, so they apply the
// same rules.
pv::Result<std::shared_ptr<Transfer>, Error> prepare(const std::shared_ptr<const Client::State>& client, Request req) {
  global_init();
  const ClientOptions& opt = client->options;
  auto parsed = boost::urls::parse_absolute_uri(req.url);
  if (!parsed) return pv::Err(Error(ErrorKind::Builder, "", "relative URL without a base: " + req.url));
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string shown = display_url(*parsed);
  if (scheme != "http" && scheme != "https")
    return pv::Err(Error(ErrorKind::Builder, shown, "URL scheme is not allowed"));
  if (!parsed->has_authority() || parsed->host().empty())
    return pv::Err(Error(ErrorKind::Builder, shown, "URL has no host"));

  // Headers: the client's defaults, overridden by the request's own.
  Headers merged;
  // A default is skipped when the request has a header of that name, so the request's value
  // replaces it instead of being sent beside it.
  for (const auto& [k, v] : opt.default_headers.entries())
    if (!req.headers.contains(k)) merged.add(k, v);
  if (opt.user_agent && !req.headers.contains("User-Agent") && !merged.contains("User-Agent"))
    merged.add("User-Agent", *opt.user_agent);
  for (const auto& [k, v] : req.headers.entries()) merged.add(k, v);
  // Only raw bodies get a type here, the body's own before the client's default. For multipart,
  // libcurl writes the header itself, as it must name the boundary it generates.
  if (auto* raw = std::get_if<RawBody>(&req.body); raw && !merged.contains("Content-Type")) {
    if (raw->content_type)
      merged.add("Content-Type", *raw->content_type);
    else if (opt.default_content_type)
      merged.add("Content-Type", *opt.default_content_type);
  }
  // Checked after merging, so defaults and request headers pass the same test.
  for (const auto& [k, v] : merged.entries()) {
    if (!valid_header_name(k)) return pv::Err(Error(ErrorKind::Builder, "", "invalid header name"));
    if (!valid_header_value(v)) return pv::Err(Error(ErrorKind::Builder, "", "invalid header value for " + k));
  }
  for (const auto& part :
       std::get_if<Multipart>(&req.body) ? std::get<Multipart>(req.body).parts() : std::vector<Multipart::Part>{}) {
    if (part.content_type && !is_valid_mime_type(*part.content_type))
      return pv::Err(Error(ErrorKind::Builder, "", "invalid content type"));
  }

  auto t = std::make_shared<Transfer>();
  t->client = client;
  t->url = shown;
  t->head_only = req.head_only;
  t->max_body = req.max_body_bytes;
  // With no redirects allowed, a 3xx answer is given to the caller as the final one; on_header
  // relies on this flag to know that.
  t->follow = opt.max_redirects > 0;
  t->easy = curl_easy_init();
  if (!t->easy) return pv::Err(Error(ErrorKind::Builder, "", "curl_easy_init failed"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so a server cannot send the client on to something
  // like ftp.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (t->follow) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  }
  auto timeout = req.timeout ? req.timeout : opt.timeout;
  // libcurl reads 0 as "no time-out", hence at least 1 ms. The request's own time-out takes the
  // place of the client's.
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));
  if (opt.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout->count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  if (opt.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, opt.proxy->c_str());
    if (opt.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, opt.no_proxy->c_str());
    if (opt.proxy_ca_file) curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opt.proxy_ca_file->c_str());
  }
  switch (opt.http_versions) {
    case ClientOptions::HttpVersions::Any:
      break;
    case ClientOptions::HttpVersions::Http1Only:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case ClientOptions::HttpVersions::Http2Only:
      // Speaks HTTP/2 from the first byte on plain connections, without an HTTP/1.1 upgrade, so
      // the server must already support it.
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
  }
  if (opt.keep_alive_interval) {
    // libcurl takes these in whole seconds, so an interval of 1500 ms becomes 2 s and one below a
    // second becomes 1 s.
    const long seconds = whole_seconds_up(*opt.keep_alive_interval, 1);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds);
    if (opt.keep_alive_timeout) {
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
      curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, client.get());
    }
  }
  if (opt.pool_idle_timeout) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, whole_seconds_up(*opt.pool_idle_timeout, 0));
  // An unset limit does not equal 0; only an explicit 0 closes the connection after use.
  if (opt.pool_max_idle_per_host == size_t{0}) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (opt.accept_invalid_certificates) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!client->extra_cas.empty()) {
    // Naming the file as the CA file also keeps connections made with this
    // trust apart from those of other clients in the shared connection cache;
    // the callback then adds the system's store back.
    curl_easy_setopt(e, CURLOPT_CAINFO, opt.extra_ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
    // The raw pointer stays valid because the Transfer holds a reference to the same state.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, client.get());
  }

  for (const auto& [k, v] : merged.entries()) {
    // libcurl takes "Name:" as an order to remove a header; "Name;" is its form for sending one
    // with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (auto* raw = std::get_if<RawBody>(&req.body)) {
    t->request_body = raw->data;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The size is given explicitly because the body may contain zero bytes, at which libcurl would
    // otherwise stop counting.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    // An empty body passes "" because a null pointer would make libcurl ask a read callback for
    // the data.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                     t->request_body.empty() ? "" : reinterpret_cast<const char*>(t->request_body.data()));
  } else if (auto* form = std::get_if<Multipart>(&req.body)) {
    t->mime = curl_mime_init(e);
    for (const auto& part : form->parts()) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      curl_mime_name(p, part.name.c_str());
      auto src = std::make_unique<MimeSource>();
      src->data = part.data;
      // libcurl gets a plain pointer and no free function, as `sources` owns the object. Growing
      // that vector moves the unique_ptr, not the MimeSource, so the pointer holds.
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), mime_read, mime_seek, nullptr, src.get());
      t->sources.push_back(std::move(src));
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
  }
  if (req.method == "GET") {
    // Setting a body switches the handle to POST; the custom method puts GET back on the request
    // line while keeping the body.
    if (!std::holds_alternative<std::monostate>(req.body)) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A POST with a body is already set up above. Without one, the size of 0 must be stated so
    // that libcurl does not look for data elsewhere.
    if (std::holds_alternative<std::monostate>(req.body)) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  } else {
    // The method is written into the request line as it stands, so a space or line break in it is
    // refused.
    if (!valid_header_name(req.method)) return pv::Err(Error(ErrorKind::Builder, "", "invalid method"));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return t;
}

// The address of the last hop after redirects, in the form used for errors; falls back to the
// requested URL when libcurl reports none.
std::string effective_url(Transfer& t) {
  char* u = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &u);
  if (!u) return t.url;
  auto parsed = boost::urls::parse_absolute_uri(u);
  return parsed ? display_url(*parsed) : std::string(u);
}

// Turns libcurl's result into the caller's, for both ways of sending. Success and a wanted stop
// after the head give a Response; a failure after the final head gives a Response with the partial
// body and an error attached; an earlier failure gives only an error. It moves the headers and
// body out, so it can run once per transfer.
pv::Result<Response, Error> finish(Transfer& t, CURLcode rc) {
  // The buffer holds the details of this failure; when libcurl wrote none, the general text for
  // the code is used.
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_after_head)) {
    std::string url = effective_url(t);
    return Response(t.status, std::move(t.headers), std::move(url), pv::Bytes::from_string(std::move(t.body)),
                    std::nullopt);
  }
  if (t.head_done) {
    std::string url = effective_url(t);
    // libcurl's own text would only speak of a failed write, so the real cause replaces it.
    if (t.over_limit) detail = "body larger than " + std::to_string(*t.max_body) + " bytes";
    Error err(ErrorKind::Body, url, detail, timeout, false);
    return Response(t.status, std::move(t.headers), std::move(url), pv::Bytes::from_string(std::move(t.body)),
                    std::move(err));
  }
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  // An unsupported scheme counts as a redirect error only after a redirect was followed.
  if (rc == CURLE_TOO_MANY_REDIRECTS || (redirects > 0 && rc == CURLE_UNSUPPORTED_PROTOCOL))
    return pv::Err(Error(ErrorKind::Redirect, effective_url(t), detail));
  bool connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
  if (timeout) {
    curl_off_t connect_time = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    // A connect time of 0 means no connection was completed, so the time ran out while still
    // connecting, name lookup included.
    if (connect_time == 0) connect = true;
  }
  return pv::Err(Error(ErrorKind::Request, t.url, detail, timeout, connect));
}

// The I/O thread and its multi handle.
class Engine {
 public:
  // The first call starts the I/O thread; blocking requests do not come through here.
  static Engine& get() {
    // Never destroyed: transfers may still be in flight while the process exits.
    static Engine* engine = new Engine();
    return *engine;
  }

  // Can be called from any thread: the transfer is queued under the lock and the I/O thread is
  // woken. A wake-up sent while that thread is not polling makes its next poll return at once, so
  // it is not lost.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      adds_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Only asks for cancellation; the I/O thread carries it out, since the multi handle's transfers
  // are touched there alone.
  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    global_init();
    // Must exist before the thread starts, as run() uses it at once.
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void complete(const std::shared_ptr<Transfer>& t, pv::Result<Response, Error> r) {
    // Guards the completion handler against being called twice for one transfer.
    if (t->finished) return;
    t->finished = true;
    // Moved out so that the handler and its executor are released after the call, even if the
    // transfer is held elsewhere for longer.
    auto done = std::move(t->on_done);
    if (done) done(std::move(r));
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> adds, cancels;
      {
        // The lock covers just the swaps, so callers are not held up by network work or by
        // completion handlers.
        std::lock_guard lock(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
      }
      // Additions come before cancellations, so a request cancelled right after its submission is
      // found in active_ below. The map's reference keeps the transfer alive while libcurl holds
      // raw pointers to it.
      for (auto& t : adds) {
        active_[t->easy] = t;
        curl_multi_add_handle(multi_, t->easy);
      }
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        // The transfer has already completed, so the cancellation has no effect. The queue's
        // reference has kept its handle from being freed, so the address cannot belong to a newer
        // transfer.
        if (it == active_.end()) continue;
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        complete(t, pv::Err(Error(ErrorKind::Request, t->url, "request cancelled")));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        // Handle and result are copied first because removing the handle below invalidates the
        // message.
        CURLcode rc = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        // Takes a reference before the map's own is erased; finish() still needs the easy handle.
        auto t = it->second;
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        complete(t, finish(*t, rc));
      }
      // Sleeps until a socket is ready, a libcurl timer is due, a wake-up arrives or one second
      // has passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> adds_, cancels_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Adapts the engine to Asio: the transfer is handed to the I/O thread and the result comes back on
// the executor tied to the completion handler.
template <class Token>
auto async_transfer(std::shared_ptr<Transfer> t, Token&& token) {
  return boost::asio::async_initiate<Token, void(pv::Result<Response, Error>)>(
      [](auto handler, std::shared_ptr<Transfer> t) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        // Tracked work keeps the caller's io_context from running dry while the transfer is on the
        // other thread.
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
        // std::function needs a copyable callable, while the handler may be move-only; the shared
        // pointer bridges that.
        auto h = std::make_shared<Handler>(std::move(handler));
        t->on_done = [h, ex](pv::Result<Response, Error> r) {
          // Posted, not called directly, so the caller's code does not run on the I/O thread and
          // hold up other transfers.
          boost::asio::post(ex, [h, r = std::move(r)]() mutable {
            auto s = boost::asio::get_associated_cancellation_slot(*h);
            // The operation is over, so its cancellation hook is removed before the handler
            // resumes the caller.
            if (s.is_connected()) s.clear();
            std::move (*h)(std::move(r));
          });
        };
        if (slot.is_connected()) {
          // A weak reference keeps the slot from prolonging the transfer's life; once the transfer
          // is gone, cancelling does nothing.
          std::weak_ptr<Transfer> weak = t;
          slot.assign([weak](boost::asio::cancellation_type) {
            if (auto t = weak.lock()) Engine::get().cancel(t);
          });
        }
        // Submitted last: the transfer may complete on the I/O thread at once, so on_done and the
        // cancellation hook must already be in place.
        Engine::get().submit(std::move(t));
      },
      token, std::move(t));
}

std::mutex test_ca_mu;
std::string test_ca_file;

// Checks the options once for all later requests and loads the extra certificates into memory. Bad
// options come back as Builder errors.
pv::Result<std::shared_ptr<const Client::State>, Error> make_state(ClientOptions options) {
  if (!options.extra_ca_file) {
    // The process-wide test file applies only when the options name none, and is read when a
    // client is built, so existing clients keep their trust.
    std::lock_guard lock(test_ca_mu);
    if (!test_ca_file.empty()) options.extra_ca_file = test_ca_file;
  }
  auto state = std::make_shared<Client::State>();
  if (options.user_agent && !valid_header_value(*options.user_agent))
    return pv::Err(Error(ErrorKind::Builder, "", "invalid user agent"));
  for (const auto& [k, v] : options.default_headers.entries()) {
    if (!valid_header_name(k) || !valid_header_value(v))
      return pv::Err(Error(ErrorKind::Builder, "", "invalid default header"));
  }
  if (options.proxy) {
    const std::string& p = *options.proxy;
    const size_t host = p.starts_with("http://") ? 7 : p.starts_with("https://") ? 8 : 0;
    const bool plain = std::none_of(p.begin(), p.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    if (host == 0 || p.size() == host || !plain) return pv::Err(Error(ErrorKind::Builder, "", "invalid proxy URL " + p));
  }
  if (options.proxy_ca_file) {
    // Opened only to report an unreadable file now; libcurl is given the path for each request.
    FILE* f = std::fopen(options.proxy_ca_file->c_str(), "rb");
    if (!f) return pv::Err(Error(ErrorKind::Builder, "", "cannot read CA file " + *options.proxy_ca_file));
    std::fclose(f);
  }
  if (options.extra_ca_file) {
    FILE* f = std::fopen(options.extra_ca_file->c_str(), "rb");
    if (!f) return pv::Err(Error(ErrorKind::Builder, "", "cannot read CA file " + *options.extra_ca_file));
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) state->extra_cas.emplace_back(x, X509Deleter());
    std::fclose(f);
    // The loop ends with a failed read, which leaves an entry in OpenSSL's error queue even at a
    // normal end of file.
    ERR_clear_error();
    if (state->extra_cas.empty())
      return pv::Err(Error(ErrorKind::Builder, "", "no certificate in " + *options.extra_ca_file));
  }
  state->options = std::move(options);
  return std::shared_ptr<const Client::State>(std::move(state));
}

}  // namespace

Client::Client() {
  auto state = make_state(ClientOptions());
  // A constructor cannot return the error, so if the state cannot be made, for example because the
  // test CA file is unreadable, a plain default state is used and state_ is never null.
  state_ = state ? std::move(state).value() : std::make_shared<State>();
}

void set_test_extra_ca_file(std::string path) {
  std::lock_guard lock(test_ca_mu);
  test_ca_file = std::move(path);
}

Client::Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}

pv::Result<Client, Error> Client::build(ClientOptions options) {
  auto state = make_state(std::move(options));
  if (!state) return pv::Err(std::move(state).error());
  return Client(std::move(state).value());
}

pv::Result<Client, Error> Client::with_timeout(std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.timeout = timeout;
  return build(std::move(o));
}

// The reference is valid as long as some client or transfer still holds this state.
const ClientOptions& Client::options() const noexcept { return state_->options; }

// A request that fails preparation returns its error without reaching the engine. Cancelling the
// awaiting task ends the transfer, and the result is then a "request cancelled" error.
pv::runtime::Task<pv::Result<Response, Error>> Client::send(Request request) const {
  auto prepared = prepare(state_, std::move(request));
  if (!prepared) co_return pv::Err(std::move(prepared).error());
  co_return co_await async_transfer(std::move(prepared).value(), boost::asio::use_awaitable);
}

// Runs the transfer on the calling thread until it ends, with no way to cancel it besides its
// time-outs. The handle lives only for this call, so no connection is shared with the engine.
pv::Result<Response, Error> Client::send_blocking(Request request) const {
  auto prepared = prepare(state_, std::move(request));
  if (!prepared) return pv::Err(std::move(prepared).error());
  auto t = std::move(prepared).value();
  CURLcode rc = curl_easy_perform(t->easy);
  return finish(*t, rc);
}

// Builds a client for this one request, so an invalid set-up and a failed transfer are reported in
// the same way.
pv::Result<Response, Error> blocking_get(std::string url, std::chrono::milliseconds timeout) {
  auto client = Client::with_timeout(timeout);
  if (!client) return pv::Err(std::move(client).error());
  return client->send_blocking(Request::get(std::move(url)));
}

}  // namespace pv::http
