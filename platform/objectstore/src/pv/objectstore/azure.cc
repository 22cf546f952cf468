/*
 * Implements an object store on Azure Blob Storage over its REST interface. Public operations turn
 * a Path into a method, query and headers and pass them to request, which adds the common headers,
 * signs if an access key is set and sends with retries. Replies come back with their HTTP status,
 * and status_error maps failures to the store's error kinds. Listings go through list_page, which
 * parses one XML page, and follow its marker. Large uploads stage numbered blocks through
 * AzureUpload, and complete commits them as one blob.
 */
#include "pv/objectstore/azure.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "pv/aws/sigv4.h"
#include "pv/base/base64.h"
#include "pv/http/client.h"
#include "pv/tracing/tracing.h"

namespace pv::objectstore {

namespace {
constexpr const char* kStore = "MicrosoftAzure";
// Goes out as x-ms-version on each request. The service picks its signing rules by this version,
// so shared_key_signature must match whatever is set here.
constexpr const char* kVersion = "2021-08-06";

std::string b64(std::string_view data) { return pv::base64_encode(data); }
std::string unb64(std::string_view data) { return pv::base64_decode(data).value_or(""); }

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can give for bytes above 0x7F.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Formats the current time as an HTTP date. It is taken in UTC, as the literal GMT at the end
// requires, and gmtime_r fills a local struct, so concurrent calls share no buffer.
std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Picks the error kind from the status, and from the service's code where the status is not
// enough: a 409 counts as "already exists" only with BlobAlreadyExists, any other 409 is generic.
// `location` is null for listings, which have no single object to name.
Error status_error(const Path* location, const S3Store::Reply& r) {
  auto codes = xml_all(r.body, "Code");
  // A reply to HEAD has no body, so the code then comes from the header.
  std::string code = codes.empty() ? r.header("x-ms-error-code").value_or("") : codes[0];
  auto cause = pv::BoxError::msg(fmt::format("server answered {}{}", r.status, code.empty() ? "" : " " + code));
  std::string path = location ? location->as_str() : "";
  if (r.status == 404) return Error::not_found(path, cause);
  if (r.status == 412 || code == "BlobAlreadyExists") return Error::already_exists(path, cause);
  if (r.status == 304) return Error::not_modified(path, cause);
  return Error::generic(kStore, cause);
}

ObjectMeta meta_from(const Path& location, const S3Store::Reply& r) { return meta_from_headers(location, r, ""); }

// Pads the number to 20 digits before encoding, because the service wants block ids of equal
// length within a blob. Part 7 becomes 00000000000000000007, and each id is 28 base64 characters.
// put_part and complete must build ids the same way, or the commit names blocks that were never
// staged.
std::string block_id(uint32_t part) { return b64(fmt::format("{:020}", part)); }
}  // namespace

Result<std::shared_ptr<AzureStore>> AzureStore::make(AzureConfig config) {
  if (config.container.empty())
    return pv::Err(Error::generic(kStore, pv::BoxError::msg("a container name is required")));
  if (config.account.empty() && config.endpoint.empty())
    return pv::Err(Error::generic(kStore, pv::BoxError::msg("an account name or an endpoint is required")));
  if (config.endpoint.empty()) config.endpoint = fmt::format("https://{}.blob.core.windows.net", config.account);
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  auto checked = check_endpoint(kStore, "pv::objectstore::azure", config.endpoint, config.allow_http, false);
  if (!checked) return pv::Err(std::move(checked).error());
  // Built only so that bad client options fail here. The client is dropped, and request creates
  // its own.
  auto client = store_http_client(kStore, std::nullopt, config.client_options);
  if (!client) return pv::Err(std::move(client).error());
  return std::make_shared<AzureStore>(std::move(config));
}

namespace {
// Builds one attempt from an already signed header list. The arguments are taken by value so that
// they live in the coroutine frame, independent of the factory that started it.
Task<Result<pv::http::Request>> authorised_attempt(std::string method, std::string url, Pairs headers, pv::Bytes body) {
  pv::http::Request req;
  req.method = method;
  req.url = url;
  req.head_only = method == "HEAD";
  std::string type;
  for (const auto& [k, v] : headers) {
    // The content type is held back and handed over with the body, and the length is left out
    // here: request put it in the list only so that it could be signed.
    if (lower(k) == "content-type")
      type = v;
    else if (lower(k) != "content-length")
      req.header(k, v);
  }
  if (method == "PUT" || method == "POST") req.raw(body, type);
  co_return req;
}
}  // namespace

std::string AzureStore::display() const { return fmt::format("MicrosoftAzure {{ container: {} }}", config_.container); }

// An empty `blob` gives the URL of the container itself, which listings use.
std::string AzureStore::blob_url(const std::string& blob) const {
  std::string url = config_.endpoint + "/" + pv::aws::uri_encode(config_.container, false);
  if (!blob.empty()) url += "/" + pv::aws::uri_encode(blob, true);
  return url;
}

// Computes the Shared Key signature: it joins the method, a fixed sequence of header values, the
// x-ms- headers and the resource into one text, then takes its HMAC-SHA256 with the decoded key.
// The service rebuilds the same text, so the order and each line break matter, and an absent
// header still leaves its empty line.
std::string AzureStore::shared_key_signature(const std::string& account, const std::string& key_base64,
                                             const std::string& method, const std::string& resource_path,
                                             const Pairs& query, const Pairs& headers) {
  auto h = [&](const char* name) -> std::string {
    for (const auto& [k, v] : headers)
      if (lower(k) == name) return v;
    return "";
  };
  std::string length = h("content-length");
  // A zero length must be signed as an empty line, not as "0".
  if (length == "0") length.clear();
  // The lone line break after the content type is the slot for Date, left empty because the time
  // is sent as x-ms-date, which is signed with the x-ms- headers below.
  std::string s = method + "\n" + h("content-encoding") + "\n" + h("content-language") + "\n" + length + "\n" +
                  h("content-md5") + "\n" + h("content-type") + "\n" + "\n" + h("if-modified-since") + "\n" +
                  h("if-match") + "\n" + h("if-none-match") + "\n" + h("if-unmodified-since") + "\n" + h("range") +
                  "\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : headers)
    if (lower(k).rfind("x-ms-", 0) == 0) ms.emplace_back(lower(k), v);
  // The service expects these headers in lower case and sorted by name.
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  s += "/" + account + resource_path;
  // The map sorts the parameters by name, so restype=container and comp=list are signed as
  // comp:list, then restype:container.
  std::map<std::string, std::string> q;
  // Values of a repeated name are joined with commas. The right side of an assignment is evaluated
  // first, so count still sees the map before the left side inserts the key.
  for (const auto& [k, v] : query) q[lower(k)] = q.count(lower(k)) ? q[lower(k)] + "," + v : v;
  for (const auto& [k, v] : q) s += "\n" + k + ":" + v;
  return b64(pv::aws::hmac_sha256(unb64(key_base64), s));
}

// Sends one request, with retries, and returns the reply whatever its final status, so callers
// have to check the status themselves. Headers must be complete before the signature is computed,
// since it covers them.
Task<Result<S3Store::Reply>> AzureStore::request(std::string method, std::string blob, Pairs query, Pairs headers,
                                                 pv::Bytes body) const {
  std::string url = blob_url(blob);
  std::string path = url.substr(url.find('/', url.find("://") + 3));
  std::string qs = pv::aws::canonical_query(query);
  // The SAS string is joined as it stands, after the encoded query.
  if (!config_.sas.empty()) qs = qs.empty() ? config_.sas : qs + "&" + config_.sas;
  if (!qs.empty()) url += "?" + qs;
  auto client = store_http_client(kStore, std::nullopt, config_.client_options);
  if (!client) co_return pv::Err(std::move(client).error());
  headers.emplace_back("x-ms-date", http_date());
  headers.emplace_back("x-ms-version", kVersion);
  if (method == "PUT" || method == "POST") {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    bool typed = false;
    for (auto& [k, v] : headers) typed |= lower(k) == "content-type";
    // The type is signed with the request, so it is chosen here.
    if (!typed)
      headers.emplace_back("Content-Type",
                           client.value().options().default_content_type.value_or("application/octet-stream"));
  }
  if (!config_.access_key.empty()) {
    std::string sig = shared_key_signature(config_.account, config_.access_key, method, path, query, headers);
    headers.emplace_back("Authorization", "SharedKey " + config_.account + ":" + sig);
  }
  // The factory holds copies, so a retry can send the same request again after the first attempt
  // has used up its own.
  AttemptFactory attempt = [method, url, headers, body]() { return authorised_attempt(method, url, headers, body); };
  co_return co_await send_with_retry(kStore, config_.retry, client.value(), std::move(attempt));
}

Task<Result<void>> AzureStore::put_opts(const Path& location, pv::Bytes data, PutOptions opts) {
  Pairs headers{{"x-ms-blob-type", "BlockBlob"}};
  // "If-None-Match: *" makes the service refuse the write if the blob exists. The check and the
  // write are then one step, with no race between clients.
  if (opts.mode == PutMode::Create) headers.emplace_back("If-None-Match", "*");
  auto r = co_await request("PUT", location.as_str(), Pairs(), std::move(headers), std::move(data));
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

Task<Result<GetResult>> AzureStore::get_opts(const Path& location, GetOptions opts) {
  // An HTTP range includes its last byte, so an empty range cannot be expressed and is handled
  // apart.
  if (opts.range && opts.range->end <= opts.range->start)
    co_return co_await get_empty_range(kStore, *this, location, *opts.range);
  Pairs headers;
  if (opts.range)
    headers.emplace_back("x-ms-range", fmt::format("bytes={}-{}", opts.range->start, opts.range->end - 1));
  auto r = co_await request("GET", location.as_str(), Pairs(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  auto& reply = r.value();
  if (reply.status == 416) co_return pv::Err(range_error(kStore, location, *opts.range));
  if (reply.status / 100 != 2) co_return pv::Err(status_error(&location, reply));
  // `reply` refers into `r` and is moved away in the next statement, so the metadata must be read
  // first.
  ObjectMeta meta = meta_from(location, reply);
  co_return http_get_result(kStore, location, std::move(meta), opts, std::move(reply));
}

Task<Result<ObjectMeta>> AzureStore::head(const Path& location) {
  auto r = co_await request("HEAD", location.as_str(), Pairs(), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  co_return meta_from(location, r.value());
}

Task<Result<void>> AzureStore::remove(const Path& location) {
  auto r = co_await request("DELETE", location.as_str(), Pairs(), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  // A blob that is already gone counts as removed, so repeating a removal succeeds.
  if (r.value().status / 100 != 2 && r.value().status != 404) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

namespace {
bool by_location(const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; }
}  // namespace

// Fetches and parses one page of a listing. `pre` and `marker` are references held across a
// suspension, so the caller must keep them alive until the task is done.
Task<Result<AzureStore::Page>> AzureStore::list_page(const std::string& pre, bool delimiter,
                                                     const std::optional<std::string>& marker,
                                                     std::optional<size_t> max_results) const {
  Pairs q{{"restype", "container"}, {"comp", "list"}};
  if (!pre.empty()) q.emplace_back("prefix", pre);
  if (delimiter) q.emplace_back("delimiter", "/");
  if (marker) q.emplace_back("marker", *marker);
  if (max_results) q.emplace_back("maxresults", std::to_string(*max_results));
  auto r = co_await request("GET", "", std::move(q), Pairs(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(nullptr, r.value()));
  const std::string& body = r.value().body;
  Page page;
  for (const auto& bp : xml_all(body, "BlobPrefix")) {
    auto n = xml_all(bp, "Name");
    // Entries without a name, or whose name is not a valid Path, are skipped and do not fail the
    // page.
    if (n.empty()) continue;
    if (auto p = Path::parse(n[0])) page.common_prefixes.push_back(p.value());
  }
  for (const auto& b : xml_all(body, "Blob")) {
    auto n = xml_all(b, "Name");
    if (n.empty()) continue;
    auto p = Path::parse(n[0]);
    if (!p) continue;
    ObjectMeta m;
    m.location = p.value();
    auto len = xml_all(b, "Content-Length");
    if (!len.empty()) m.size = std::strtoull(len[0].c_str(), nullptr, 10);
    auto lm = xml_all(b, "Last-Modified");
    if (!lm.empty()) m.last_modified = parse_http_time(lm[0]);
    auto et = xml_all(b, "Etag");
    if (!et.empty()) m.e_tag = et[0];
    page.objects.push_back(std::move(m));
  }
  auto next = xml_all(body, "NextMarker");
  // The last page carries an empty NextMarker. It is left unset here, since callers take a set
  // marker to mean that more pages follow.
  if (!next.empty() && !next[0].empty()) page.next_marker = next[0];
  co_return page;
}

// Collects all pages into one result. An error on a later page discards what was gathered so far.
Task<Result<ListResult>> AzureStore::list_impl(std::optional<Path> prefix, bool delimiter) {
  ListResult out;
  // The added slash limits the match to whole path segments: "a" becomes "a/", which finds a/x but
  // not ab/x.
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  std::optional<std::string> marker;
  for (;;) {
    auto page = co_await list_page(pre, delimiter, marker, std::nullopt);
    if (!page) co_return pv::Err(std::move(page).error());
    for (auto& p : page.value().common_prefixes) out.common_prefixes.push_back(std::move(p));
    for (auto& m : page.value().objects) out.objects.push_back(std::move(m));
    if (!page.value().next_marker) break;
    marker = page.value().next_marker;
  }
  std::sort(out.objects.begin(), out.objects.end(), by_location);
  co_return out;
}

// Returns a source that fetches one page per call and keeps its place in `marker`. The marker
// moves only after a successful page, so a call after an error asks for the same page again. The
// lambda holds `this`, so the store must outlive the returned object.
ListPages AzureStore::list_paged(std::optional<Path> prefix, size_t page_size) {
  auto marker = std::make_shared<std::optional<std::string>>();
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  // The page size is forced into 1 to 5000, so 0 asks for 1 and 9000 for 5000.
  return ListPages([this, marker, pre, limit = std::clamp<size_t>(page_size, 1, 5000)]() -> Task<Result<ListPage>> {
    auto page = co_await list_page(pre, false, *marker, limit);
    if (!page) co_return pv::Err(std::move(page).error());
    *marker = page.value().next_marker;
    // The service answers in name order; a page is put in order all the same.
    std::sort(page.value().objects.begin(), page.value().objects.end(), by_location);
    // The second value marks the last page. The marker is empty again by then, so one more call of
    // this lambda would start from the beginning.
    co_return ListPage{std::move(page.value().objects), !marker->has_value()};
  });
}

Task<Result<std::vector<ObjectMeta>>> AzureStore::list(std::optional<Path> prefix) {
  auto r = co_await list_impl(std::move(prefix), false);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::move(r.value().objects);
}

Task<Result<ListResult>> AzureStore::list_with_delimiter(std::optional<Path> prefix) {
  co_return co_await list_impl(std::move(prefix), true);
}

Task<Result<void>> AzureStore::copy(const Path& from, const Path& to) {
  Pairs headers{{"x-ms-copy-source", blob_url(from.as_str())}};
  auto r = co_await request("PUT", to.as_str(), Pairs(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  // A 404 is blamed on the source, as the target need not exist; other failures name the target.
  if (r.value().status == 404) co_return pv::Err(status_error(&from, r.value()));
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&to, r.value()));
  co_return Result<void>{};
}

Task<Result<void>> AzureStore::copy_if_not_exists(const Path& from, const Path& to) {
  Pairs headers{{"x-ms-copy-source", blob_url(from.as_str())}, {"If-None-Match", "*"}};
  auto r = co_await request("PUT", to.as_str(), Pairs(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status == 404) co_return pv::Err(status_error(&from, r.value()));
  // Both statuses are taken as an existing target here, whatever code the service sent, so this
  // test has to come before the general one.
  if (r.value().status == 409 || r.value().status == 412)
    co_return pv::Err(Error::already_exists(to.as_str(), pv::BoxError::msg("Object already exists")));
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&to, r.value()));
  co_return Result<void>{};
}

namespace {
// Uploads a blob in blocks. Parts may be sent concurrently and finish in any order, and nothing
// becomes visible until complete commits the list.
class AzureUpload : public MultipartUpload {
 public:
  AzureUpload(std::shared_ptr<const AzureStore> store, Path location)
      : store_(std::move(store)), location_(std::move(location)) {}
  Task<Result<void>> put_part(uint32_t part_number, pv::Bytes data) override {
    AzureStore::Pairs q{{"comp", "block"}, {"blockid", block_id(part_number)}};
    auto r = co_await store_->request("PUT", location_.as_str(), std::move(q), AzureStore::Pairs(), std::move(data));
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location_, r.value()));
    // The part is recorded only after the service has accepted it, and the lock is taken after the
    // wait, so it is not held across a suspension. Sending the same number again leaves a single
    // entry.
    std::lock_guard lock(mu_);
    parts_.insert(part_number);
    co_return Result<void>{};
  }
  Task<Result<void>> complete() override {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    {
      // The lock covers only the reading of the set; the enclosing block releases it before the
      // request is awaited.
      std::lock_guard lock(mu_);
      uint32_t expect = 0;
      for (uint32_t n : parts_) {
        // Numbers must run from 0 without gaps. With parts 0 and 2, the second step compares 2
        // with 1 and raises `expect` to 2, so `expect - 1` reports part 1 as missing. The set
        // iterates in ascending order, which puts the blocks in the right sequence.
        if (n != expect++)
          co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(fmt::format("Missing part {}", expect - 1))));
        xml += "<Latest>" + block_id(n) + "</Latest>";
      }
    }
    xml += "</BlockList>";
    AzureStore::Pairs q{{"comp", "blocklist"}};
    AzureStore::Pairs h{{"Content-Type", "application/xml"}};
    auto r =
        co_await store_->request("PUT", location_.as_str(), std::move(q), std::move(h), pv::Bytes::from_string(xml));
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location_, r.value()));
    co_return Result<void>{};
  }
  // Uncommitted blocks are dropped by the service; nothing is visible.
  Task<Result<void>> abort() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<const AzureStore> store_;
  Path location_;
  // Guards parts_, the only member that changes after construction.
  std::mutex mu_;
  std::set<uint32_t> parts_;
};
}  // namespace

Task<Result<std::unique_ptr<MultipartUpload>>> AzureStore::put_multipart(const Path& location) {
  // The upload gets its own store built from a copy of the settings, so it stays usable after this
  // store is gone. No request is sent yet.
  std::unique_ptr<MultipartUpload> up = std::make_unique<AzureUpload>(std::make_shared<AzureStore>(config_), location);
  co_return up;
}

}  // namespace pv::objectstore
