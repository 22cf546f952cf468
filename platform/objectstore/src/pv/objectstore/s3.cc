/*
 * Talks to an S3-compatible service over HTTP: store operations become requests that are
 * addressed, hashed, signed and sent with retries, and the XML or header replies are turned back
 * into store types. Object creation also passes through a process-wide registry of gates. A create
 * holds its object's gate while it probes and uploads; reads and listings take a ticket before
 * their first request and ask the registry whether an object was being created meanwhile. The
 * region lookup stands apart and sends one unsigned request.
 */
#include "pv/objectstore/s3.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "pv/aws/sigv4.h"
#include "pv/base/base64.h"
#include "pv/http/client.h"
#include "pv/runtime/sync.h"

namespace pv::objectstore {

namespace {

constexpr const char* kStore = "S3";
using Headers = std::vector<std::pair<std::string, std::string>>;

// Content-MD5 wants the base64 of the 16 raw digest bytes, which is 24 characters, not of their
// hexadecimal text.
std::string md5_base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return pv::base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Error status_error(const Path* location, const S3Store::Reply& r) { return xml_status_error(kStore, location, r); }

ObjectMeta meta_of(const Path& location, const S3Store::Reply& r) {
  return meta_from_headers(location, r, "x-amz-version-id");
}

// SigV4 signs the query in canonical form, sorted and percent-encoded, so the URL is built from
// that form too; another encoding could make the server compute a different signature.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& q) {
  return pv::aws::canonical_query(q);
}

}  // namespace

// Completes and checks the configuration before a store exists. The HTTP client built here is
// dropped again: `request` asks for one with the same settings, so settings that give no client
// are reported now and not at the first request.
Result<std::shared_ptr<S3Store>> S3Store::make(S3Config config) {
  if (config.bucket.empty()) return pv::Err(Error::generic(kStore, pv::BoxError::msg("a bucket name is required")));
  // Region "eu-west-1" gives the host "s3.eu-west-1.amazonaws.com". Trailing slashes are removed
  // next, because `request` and gate_name put their own "/" after the endpoint.
  if (config.endpoint.empty()) config.endpoint = fmt::format("https://s3.{}.amazonaws.com", config.region);
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  auto checked = check_endpoint(kStore, "pv::objectstore::s3", config.endpoint, config.allow_http,
                                config.allow_invalid_certificates);
  if (!checked) return pv::Err(std::move(checked).error());
  auto client = store_http_client(kStore, config.ca_file, config.client_options);
  if (!client) return pv::Err(std::move(client).error());
  return std::make_shared<S3Store>(std::move(config));
}

namespace {
// One attempt of a request, signed with the credentials of the moment.
Task<Result<pv::http::Request>> signed_attempt(S3Config config, std::string method, std::string url, std::string host,
                                               std::string path, Pairs query, Pairs headers, std::string payload_hash,
                                               pv::Bytes body) {
  pv::http::Request req;
  req.method = method;
  req.url = url;
  req.head_only = method == "HEAD";
  for (const auto& [k, v] : headers) req.header(k, v);
  // Without a credentials provider the request goes out unsigned. With one, the credentials and
  // the clock are read inside the attempt, so a retry is signed with the current time and whatever
  // the provider then returns.
  if (config.credentials) {
    auto creds = co_await config.credentials->provide();
    if (!creds) co_return pv::Err(Error::generic(kStore, std::move(creds).error()));
    pv::aws::SignInput in{
        method, host, path, query, headers, payload_hash, config.region, "s3", std::chrono::system_clock::now()};
    auto signed_headers = pv::aws::sign(in, creds.value());
    for (auto& [k, v] : signed_headers.headers) req.header(k, v);
  }
  if (method == "PUT" || method == "POST") req.raw(body, std::nullopt);
  co_return req;
}
}  // namespace

std::string S3Store::display() const { return fmt::format("AmazonS3({})", config_.bucket); }

// Works out the address and hash once, then hands send_with_retry a factory for signed attempts. A
// successful result can still hold an error status, so callers must test it.
Task<Result<S3Store::Reply>> S3Store::request(std::string method, std::string key,
                                              std::vector<std::pair<std::string, std::string>> query,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              pv::Bytes body) const {
  // The endpoint's scheme and host.
  std::string scheme_end = config_.endpoint.substr(0, config_.endpoint.find("://") + 3);
  std::string host = config_.endpoint.substr(scheme_end.size());
  std::string path;
  // For bucket "logs" and key "a/b.bin", the virtual-hosted style puts "logs." in front of the
  // host and asks for "/a/b.bin"; the path style keeps the host and asks for "/logs/a/b.bin".
  if (config_.virtual_hosted_style) {
    host = config_.bucket + "." + host;
    path = "/" + pv::aws::uri_encode(key, true);
  } else {
    // A request for the bucket itself gets "/logs/" when it has a query, such as a listing, and
    // "/logs" when it has none.
    path = "/" + pv::aws::uri_encode(config_.bucket, false) + (key.empty() && query.empty() ? "" : "/") +
           pv::aws::uri_encode(key, true);
  }
  std::string url = scheme_end + host + path;
  std::string qs = query_string(query);
  if (!qs.empty()) url += "?" + qs;
  std::string payload(reinterpret_cast<const char*>(body.data()), body.size());
  // The signature covers the body's hash. The body is the same in each attempt, so it is hashed
  // once, outside the retries.
  std::string payload_hash = pv::aws::hex_sha256(payload);

  auto client = store_http_client(kStore, config_.ca_file, config_.client_options);
  if (!client) co_return pv::Err(std::move(client).error());

  // The closure owns copies of what it uses, and signed_attempt takes its parameters by value, so
  // an attempt does not depend on the locals of this frame.
  AttemptFactory attempt = [config = config_, method, url, host, path, query, headers, payload_hash, body]() {
    return signed_attempt(config, method, url, host, path, query, headers, payload_hash, body);
  };
  co_return co_await send_with_retry(kStore, config_.retry, client.value(), std::move(attempt));
}

namespace {

// Creates of one object by this process go one at a time, each first asking
// whether the object is there, and the object stays out of this process's
// listings and reads until its upload has ended. A server that ignores
// If-None-Match, or shows an object while it is being written (as the
// emulator does), then still neither lets one create of this process
// overwrite another nor lets this process read a half-written object
// (commits of one table racing for the same version name). A listing or
// read whose request was sent before such an upload ended may have seen it
// half-written, so it does not show that object either.
struct CreateGate {
  // One permit, held from the existence check to the end of the upload. The holder awaits network
  // replies meanwhile, which a std::mutex is not suited to span.
  pv::runtime::Semaphore turn{1};
  // Atomic because the creating coroutine sets it without the registry's lock, while hidden()
  // reads it from other threads.
  std::atomic<bool> writing{false};
};

// Numbers looks and finished creates on one counter. If a look gets ticket 5 and a create ends at
// 6, the look may have seen the upload under way, so the object is hidden from it; a look that
// begins afterwards gets 7 and is not affected. mu_ guards the members.
class CreateGates {
 public:
  // Callers that name the same object share a gate for as long as one of them holds it. The map
  // keeps weak pointers, so a gate dies with its last holder, and dead entries are swept when a
  // new gate is made.
  std::shared_ptr<CreateGate> gate(const std::string& object) {
    std::lock_guard lock(mu_);
    if (auto it = gates_.find(object); it != gates_.end())
      if (auto gate = it->second.lock()) return gate;
    std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
    auto gate = std::make_shared<CreateGate>();
    gates_[object] = gate;
    return gate;
  }
  // A look at the store (a listing, a read) begins: the ticket tells later
  // which creates ended after it.
  uint64_t look_begins() {
    std::lock_guard lock(mu_);
    looks_.insert(++clock_);
    return clock_;
  }
  void look_ends(uint64_t ticket) {
    std::lock_guard lock(mu_);
    // The ticket must still be in the set, since erasing the end iterator is undefined: a look
    // ends exactly once.
    looks_.erase(looks_.find(ticket));
    // A record matters only to looks with a smaller ticket. Once the oldest running look is 8, a
    // record at 6 can hide nothing and goes; with no look left, the maximum value clears them all.
    const uint64_t oldest = looks_.empty() ? UINT64_MAX : *looks_.begin();
    std::erase_if(ended_, [oldest](const auto& entry) { return entry.second < oldest; });
  }
  void create_ends(const std::string& object) {
    std::lock_guard lock(mu_);
    // With no look running there is nobody to hide the object from, and later looks get larger
    // tickets, so no record is needed.
    if (!looks_.empty()) ended_[object] = ++clock_;
  }
  // Whether the look of `ticket` may have seen `object` half-written.
  bool hidden(const std::string& object, uint64_t ticket) {
    std::lock_guard lock(mu_);
    if (auto it = ended_.find(object); it != ended_.end() && it->second > ticket) return true;
    auto it = gates_.find(object);
    if (it == gates_.end()) return false;
    auto gate = it->second.lock();
    // lock() gives null once nobody holds the gate. A held gate hides the object while its upload
    // runs, not while its creator is still waiting or probing.
    return gate && gate->writing.load();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<CreateGate>> gates_;
  uint64_t clock_ = 0;
  std::multiset<uint64_t> looks_;
  std::unordered_map<std::string, uint64_t> ended_;
};

// One registry for the process, so that separate stores on the same bucket meet at the same gates.
CreateGates& create_gates() {
  static CreateGates gates;
  return gates;
}

// Ties a ticket to a scope, so that each way out of a read or listing ends it. Copying is barred
// because two copies would end one ticket twice.
struct Look {
  uint64_t ticket = create_gates().look_begins();
  Look() = default;
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;
  ~Look() { create_gates().look_ends(ticket); }
};

}  // namespace

// The registry is shared by stores with different configurations, so equal keys in different
// buckets or at different endpoints must not get the same name.
std::string S3Store::gate_name(const std::string& key) const {
  return config_.endpoint + "/" + config_.bucket + "/" + key;
}

// A create takes the object's turn, asks whether it exists, marks it as being written and uploads
// under a condition. Other modes skip the gate and go straight to the upload.
Task<Result<void>> S3Store::put_opts(const Path& location, pv::Bytes data, PutOptions opts) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<CreateGate> gate;
  std::optional<pv::runtime::SemaphorePermit> turn;
  if (opts.mode == PutMode::Create) {
    if (!config_.conditional_put)
      co_return pv::Err(Error::not_supported(pv::BoxError::msg("create-if-absent needs conditional requests")));
    gate = create_gates().gate(gate_name(location.as_str()));
    auto permit = co_await gate->turn.acquire();
    if (!permit) co_return pv::Err(Error::generic(kStore, pv::BoxError::msg("the create of an object was cancelled")));
    // Stored in the outer scope so that the turn lasts until the coroutine ends; a permit local to
    // this block would be released before the upload.
    turn.emplace(std::move(permit).value());
    auto there = co_await head(location);
    if (there) co_return pv::Err(Error::already_exists(location.as_str(), pv::BoxError::msg("Object already exists")));
    // Any error but not-found leaves open whether the object exists, so the create stops.
    if (!is_not_found(there.error())) co_return pv::Err(std::move(there).error());
    // The condition covers writers outside this process, which the gate cannot hold back: a server
    // that honours it answers 412 if the object has appeared since the probe.
    headers.emplace_back("If-None-Match", "*");
    // Set after the probe, not before: head() asks hidden() first, and with the flag up it would
    // report not-found without a request, so an existing object would look absent.
    gate->writing = true;
  }
  for (const auto& h : config_.encryption_headers) headers.push_back(h);
  // The destructor ends the create on each way out from here, failed uploads included. It is
  // declared after `gate` and `turn`, so it runs before they are released: the raw pointer is
  // still valid and the next create has not begun. Without a gate it does nothing.
  struct Written {
    CreateGate* gate;
    std::string name;
    ~Written() {
      if (!gate) return;
      gate->writing = false;
      create_gates().create_ends(name);
    }
  } written{gate.get(), gate ? gate_name(location.as_str()) : std::string()};
  auto r = co_await request("PUT", location.as_str(), Headers(), std::move(headers), std::move(data));
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status == 412 && opts.mode == PutMode::Create)
    co_return pv::Err(Error::already_exists(location.as_str(), pv::BoxError::msg("Object already exists")));
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

Task<Result<GetResult>> S3Store::get_opts(const Path& location, GetOptions opts) {
  const std::string name = gate_name(location.as_str());
  Look look;
  // Asked before the request, to spare it for an object known to be in writing, and again after
  // the reply, because a create may have begun or ended in between. The look has to begin first,
  // so that such an end gets a number above its ticket.
  if (create_gates().hidden(name, look.ticket)) co_return pv::Err(not_found_error(location));
  std::vector<std::pair<std::string, std::string>> headers;
  if (opts.range) {
    // HTTP byte ranges include their last byte: 0..100 becomes "bytes=0-99". An empty range has no
    // such form, and for 0..0 the `end - 1` would wrap around, so it is handled apart.
    if (opts.range->end <= opts.range->start) co_return co_await get_empty_range(kStore, *this, location, *opts.range);
    headers.emplace_back("Range", fmt::format("bytes={}-{}", opts.range->start, opts.range->end - 1));
  }
  auto r = co_await request(opts.head ? "HEAD" : "GET", location.as_str(), Headers(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  auto& reply = r.value();
  if (reply.status == 416) co_return pv::Err(range_error(kStore, location, *opts.range));
  if (reply.status / 100 != 2) co_return pv::Err(status_error(&location, reply));
  if (create_gates().hidden(name, look.ticket)) co_return pv::Err(not_found_error(location));
  ObjectMeta meta = meta_of(location, reply);
  co_return http_get_result(kStore, location, std::move(meta), opts, std::move(reply));
}

Task<Result<ObjectMeta>> S3Store::head(const Path& location) {
  const std::string name = gate_name(location.as_str());
  Look look;
  if (create_gates().hidden(name, look.ticket)) co_return pv::Err(not_found_error(location));
  auto r = co_await request("HEAD", location.as_str(), Headers(), Headers(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  if (create_gates().hidden(name, look.ticket)) co_return pv::Err(not_found_error(location));
  co_return meta_of(location, r.value());
}

Task<Result<void>> S3Store::remove(const Path& location) {
  auto r = co_await request("DELETE", location.as_str(), Headers(), Headers(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  // 404 counts as success: removing an absent object is no error, as in the in-memory store.
  if (r.value().status / 100 != 2 && r.value().status != 404) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

// Gives one result per location, in the order received. A batch that fails does not stop the ones
// after it: 2500 locations make batches of 1000, 1000 and 500, each with its own outcome.
Task<std::vector<Result<Path>>> S3Store::remove_many(std::vector<Path> locations) {
  std::vector<Result<Path>> out;
  // At most 1000 keys per request.
  for (size_t start = 0; start < locations.size(); start += 1000) {
    size_t end = std::min(locations.size(), start + 1000);
    // In quiet mode the server names just the keys it could not delete, so a key that the reply
    // does not mention counts as deleted.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (size_t i = start; i < end; ++i) xml += "<Object><Key>" + xml_escape(locations[i].as_str()) + "</Key></Object>";
    xml += "</Delete>";
    std::vector<std::pair<std::string, std::string>> headers{{"Content-MD5", md5_base64(xml)},
                                                             {"Content-Type", "application/xml"}};
    std::vector<std::pair<std::string, std::string>> query{{"delete", ""}};
    auto r = co_await request("POST", "", std::move(query), std::move(headers), pv::Bytes::from_string(xml));
    std::vector<std::string> failed_keys;
    // Set when the request as a whole failed. Nothing is then known about single keys, so each
    // location of the batch gets a copy of this error.
    std::optional<Error> whole;
    if (!r)
      whole = std::move(r).error();
    else if (r.value().status / 100 != 2)
      whole = status_error(nullptr, r.value());
    else
      for (const auto& e : xml_all(r.value().body, "Error")) {
        auto k = xml_all(e, "Key");
        if (!k.empty()) failed_keys.push_back(k[0]);
      }
    for (size_t i = start; i < end; ++i) {
      if (whole) {
        out.emplace_back(pv::Err(Error(*whole)));
      } else if (std::find(failed_keys.begin(), failed_keys.end(), locations[i].as_str()) != failed_keys.end()) {
        out.emplace_back(
            pv::Err(Error::generic(kStore, pv::BoxError::msg("delete refused for " + locations[i].as_str()))));
      } else {
        out.emplace_back(locations[i]);
      }
    }
  }
  co_return out;
}

// Fetches and parses one page. `look` is the caller's ticket, so a listing of several pages judges
// its objects against the moment the listing began.
Task<Result<S3Store::Page>> S3Store::list_page(const std::string& pre, bool delimiter,
                                               const std::optional<std::string>& token,
                                          const std::optional<std::string>& start_after,
                                          std::optional<size_t> max_keys, uint64_t look) const {
  std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}};
  if (delimiter) q.emplace_back("delimiter", "/");
  if (!pre.empty()) q.emplace_back("prefix", pre);
  if (token) q.emplace_back("continuation-token", *token);
  // The token already carries the position, so start-after is sent with the first page alone.
  if (start_after && !token) q.emplace_back("start-after", *start_after);
  if (max_keys) q.emplace_back("max-keys", std::to_string(*max_keys));
  auto r = co_await request("GET", "", q, Headers(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(nullptr, r.value()));
  const std::string& body = r.value().body;
  Page page;
  for (const auto& cp : xml_all(body, "CommonPrefixes")) {
    auto p = xml_all(cp, "Prefix");
    if (p.empty()) continue;
    // Prefixes arrive with their delimiter, as "data/db/"; parse drops it and gives "data/db".
    if (auto path = Path::parse(p[0])) page.common_prefixes.push_back(path.value());
  }
  for (const auto& c : xml_all(body, "Contents")) {
    auto keys = xml_all(c, "Key");
    if (keys.empty()) continue;
    auto loc = Path::parse(keys[0]);
    // Keys that a Path cannot hold, such as "a//b", are left out of the listing.
    if (!loc) continue;
    ObjectMeta m;
    m.location = loc.value();
    auto sizes = xml_all(c, "Size");
    if (!sizes.empty()) m.size = std::strtoull(sizes[0].c_str(), nullptr, 10);
    auto lm = xml_all(c, "LastModified");
    if (!lm.empty()) m.last_modified = parse_http_time(lm[0]);
    auto et = xml_all(c, "ETag");
    if (!et.empty()) m.e_tag = et[0];
    if (!create_gates().hidden(gate_name(m.location.as_str()), look)) page.objects.push_back(std::move(m));
  }
  auto truncated = xml_all(body, "IsTruncated");
  auto next = xml_all(body, "NextContinuationToken");
  // The token is passed on only if the server says that more follows and also names it; otherwise
  // the callers' loops stop.
  if (!truncated.empty() && truncated[0] == "true" && !next.empty()) page.next_token = next[0];
  co_return page;
}

Task<Result<std::vector<ObjectMeta>>> S3Store::list_all(std::optional<Path> prefix,
                                                        std::optional<std::string> start_after) {
  std::vector<ObjectMeta> out;
  Look look;
  std::optional<std::string> token;
  // The added "/" makes the match segment-wise: "data/db/" does not match "data/dbx/a". An empty
  // prefix stays empty and lists the whole bucket.
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  for (;;) {
    auto page = co_await list_page(pre, false, token, start_after, std::nullopt, look.ticket);
    if (!page) co_return pv::Err(std::move(page).error());
    for (auto& m : page.value().objects) out.push_back(std::move(m));
    if (!page.value().next_token) break;
    token = page.value().next_token;
  }
  co_return out;
}

ListPages S3Store::list_paged(std::optional<Path> prefix, size_t page_size) {
  // One look for the whole listing: an object whose create ends while the
  // pages are read stays out of them, as in a listing read at once.
  struct State {
    Look look;
    std::optional<std::string> token;
  };
  auto state = std::make_shared<State>();
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  // The closure keeps `this` as a plain pointer, so the store must outlive the pages. The limit
  // stays within 1..1000, as S3 returns at most 1000 keys per page.
  return ListPages([this, state, pre, limit = std::clamp<size_t>(page_size, 1, 1000)]() -> Task<Result<ListPage>> {
    auto page = co_await list_page(pre, false, state->token, std::nullopt, limit, state->look.ticket);
    if (!page) co_return pv::Err(std::move(page).error());
    state->token = page.value().next_token;
    // The end is told by the missing token, not by the length of the page: since some keys are
    // left out, a page can be short or even empty with more to come.
    co_return ListPage{std::move(page.value().objects), !state->token.has_value()};
  });
}

Task<Result<std::vector<ObjectMeta>>> S3Store::list(std::optional<Path> prefix) {
  co_return co_await list_all(std::move(prefix), std::nullopt);
}

// The offset itself is excluded: the comparison is strict and works on the path text.
Task<Result<std::vector<ObjectMeta>>> S3Store::list_with_offset(std::optional<Path> prefix, Path offset) {
  auto r = co_await list_all(std::move(prefix), offset.as_str());
  if (!r) co_return r;
  // Servers that ignore start-after still get the right answer.
  std::vector<ObjectMeta> out;
  for (auto& m : r.value())
    if (m.location.as_str() > offset.as_str()) out.push_back(std::move(m));
  co_return out;
}

Task<Result<ListResult>> S3Store::list_with_delimiter(std::optional<Path> prefix) {
  ListResult out;
  Look look;
  std::optional<std::string> token;
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  for (;;) {
    auto page = co_await list_page(pre, true, token, std::nullopt, std::nullopt, look.ticket);
    if (!page) co_return pv::Err(std::move(page).error());
    for (auto& p : page.value().common_prefixes) out.common_prefixes.push_back(std::move(p));
    for (auto& m : page.value().objects) out.objects.push_back(std::move(m));
    if (!page.value().next_token) break;
    token = page.value().next_token;
  }
  co_return out;
}

Task<Result<void>> S3Store::copy(const Path& from, const Path& to) {
  // The server copies the data itself, so the PUT has an empty body. The source key travels in a
  // header and must be percent-encoded here.
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-amz-copy-source", "/" + config_.bucket + "/" + pv::aws::uri_encode(from.as_str(), true)}};
  for (const auto& h : config_.encryption_headers) headers.push_back(h);
  auto r = co_await request("PUT", to.as_str(), Headers(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  // A 404 is put down to the source, so the error names `from`; other failure replies name `to`.
  if (r.value().status == 404) co_return pv::Err(status_error(&from, r.value()));
  // A copy can fail after a 200 head: the error is then in the body.
  if (r.value().status / 100 != 2 || !xml_all(r.value().body, "Code").empty())
    co_return pv::Err(status_error(&to, r.value()));
  co_return Result<void>{};
}

Task<Result<void>> S3Store::copy_if_not_exists(const Path& from, const Path& to) {
  // Read the source and write it under a condition: exact for one winner
  // on servers that honour If-None-Match.
  auto data = co_await get(from);
  if (!data) co_return pv::Err(std::move(data).error());
  // The object's bytes pass through this process. As a Create, the write takes the gate of `to`,
  // and is refused as not supported when conditional_put is off.
  co_return co_await put_opts(to, std::move(data).value(), PutOptions{PutMode::Create});
}

Task<Result<std::unique_ptr<MultipartUpload>>> S3Store::put_multipart(const Path& location) {
  // The upload holds a store of its own with the same configuration, so it may outlive this one.
  auto self = std::make_shared<S3Store>(config_);
  std::string key = location.as_str();
  XmlMultipartUpload::Send send = [self, key](std::string method, Pairs query, Pairs headers, pv::Bytes body) {
    // The upload's encryption is chosen when it starts; its parts and its
    // completion carry none.
    const bool starts = method == "POST" && query.size() == 1 && query[0].first == "uploads";
    if (starts)
      for (const auto& h : self->config_.encryption_headers) headers.push_back(h);
    return self->request(std::move(method), key, std::move(query), std::move(headers), std::move(body));
  };
  co_return co_await XmlMultipartUpload::initiate(kStore, location, std::move(send));
}

Task<Result<std::optional<std::string>>> s3_bucket_region(std::string bucket, std::map<std::string, std::string> config,
                                                          std::optional<std::string> endpoint) {
  // The default host names the bucket but no region, as that is still unknown; a given endpoint
  // gets the bucket as its path.
  std::string url = endpoint ? *endpoint + "/" + bucket : fmt::format("https://{}.s3.amazonaws.com", bucket);
  pv::http::ClientOptions defaults;
  defaults.timeout = std::chrono::seconds(30);
  auto options = client_options_from_config(std::move(defaults), config);
  if (!options) co_return pv::Err(std::move(options).error());
  auto client = pv::http::Client::build(std::move(options).value());
  if (!client)
    co_return pv::Err(Error::generic("HTTP client", pv::BoxError::msg(client.error().display_with_detail())));
  pv::http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.head_only = true;
  auto r = co_await client.value().send(std::move(req));
  if (!r) {
    co_return pv::Err(Error::generic(
        kStore, pv::BoxError::msg_with_source(fmt::format("Failed to resolve region for bucket '{}'", bucket),
                                              pv::BoxError::msg(r.error().display_with_detail()))));
  }
  // Other error statuses go on to the header check, because S3 names the region even in a redirect
  // or a refusal. An unsigned request is therefore enough for a private bucket.
  if (r.value().status() == 404)
    co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(fmt::format("Bucket '{}' not found", bucket))));
  // The region must be visible ASCII (tabs allowed); an answer without it
  // names no region, and guessing one would send every request elsewhere.
  auto region = r.value().header("x-amz-bucket-region");
  const bool readable = region && std::all_of(region->begin(), region->end(),
                                              [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!readable) {
    co_return pv::Err(
        Error::generic(kStore, pv::BoxError::msg(fmt::format("Failed to parse the region for bucket '{}'", bucket))));
  }
  co_return region;
}

}  // namespace pv::objectstore
