#include "pv/objectstore/s3.h"
#include "pv/base/markup.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "pv/aws/sigv4.h"
#include "pv/http/client.h"
#include "pv/tracing/tracing.h"

namespace pv::objectstore {

namespace {

constexpr const char* kStore = "S3";
using Headers = std::vector<std::pair<std::string, std::string>>;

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
          i += strlen(e.from) - 1;
          done = true;
          break;
        }
      }
      if (!done) out += '&';
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string xml_escape(std::string_view s) { return pv::markup_escaped(s); }

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

std::string md5_base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return base64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// "Wed, 12 Oct 2009 17:50:00 GMT" or "2009-10-12T17:50:30.000Z".
Timestamp parse_time(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  if (s.find('T') != std::string::npos)
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  else
    in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return Timestamp();
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Error status_error(const Path* location, const S3Store::Reply& r) {
  std::string code = xml_all(r.body, "Code").empty() ? "" : xml_all(r.body, "Code")[0];
  std::string message = xml_all(r.body, "Message").empty() ? "" : xml_all(r.body, "Message")[0];
  auto cause = pv::BoxError::msg(fmt::format("server answered {}{}{}", r.status, code.empty() ? "" : " " + code,
                                             message.empty() ? "" : ": " + message));
  std::string path = location ? location->as_str() : "";
  if (r.status == 404 || code == "NoSuchKey") return Error::not_found(path, cause);
  if (r.status == 412) return Error::precondition(path, cause);
  if (r.status == 304) return Error::not_modified(path, cause);
  return Error::generic(kStore, cause);
}

ObjectMeta meta_from_headers(const Path& location, const S3Store::Reply& r) {
  ObjectMeta m;
  m.location = location;
  if (auto cr = r.header("content-range")) {
    auto slash = cr->rfind('/');
    if (slash != std::string::npos) m.size = std::strtoull(cr->c_str() + slash + 1, nullptr, 10);
  } else if (auto len = r.header("content-length")) {
    m.size = std::strtoull(len->c_str(), nullptr, 10);
  }
  if (auto lm = r.header("last-modified")) m.last_modified = parse_time(*lm);
  m.e_tag = r.header("etag");
  m.version = r.header("x-amz-version-id");
  return m;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& q) {
  return pv::aws::canonical_query(q);
}

}  // namespace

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
    out.push_back(xml_unescape(body.substr(a, b - a)));
    pos = b + close.size();
  }
  return out;
}

std::optional<std::string> S3Store::Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return std::nullopt;
}

Result<std::shared_ptr<S3Store>> S3Store::make(S3Config config) {
  if (config.bucket.empty()) return pv::Err(Error::generic(kStore, pv::BoxError::msg("a bucket name is required")));
  if (config.endpoint.empty()) config.endpoint = fmt::format("https://s3.{}.amazonaws.com", config.region);
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  if (config.endpoint.rfind("http://", 0) == 0) {
    if (!config.allow_http)
      return pv::Err(Error::generic(
          kStore,
          pv::BoxError::msg(fmt::format("plain HTTP to {} is refused unless allow_http is set", config.endpoint))));
    PV_WARN("pv::objectstore::s3", "plain HTTP is in use for {}: requests are not encrypted", config.endpoint);
  }
  if (config.allow_invalid_certificates)
    PV_WARN("pv::objectstore::s3", "certificates of {} are not checked", config.endpoint);
  return std::make_shared<S3Store>(std::move(config));
}

std::string S3Store::display() const { return fmt::format("AmazonS3({})", config_.bucket); }

Task<Result<S3Store::Reply>> S3Store::request(std::string method, std::string key,
                                              std::vector<std::pair<std::string, std::string>> query,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              pv::Bytes body) const {
  // The endpoint's scheme and host.
  std::string scheme_end = config_.endpoint.substr(0, config_.endpoint.find("://") + 3);
  std::string host = config_.endpoint.substr(scheme_end.size());
  std::string path;
  if (config_.virtual_hosted_style) {
    host = config_.bucket + "." + host;
    path = "/" + pv::aws::uri_encode(key, true);
  } else {
    path = "/" + pv::aws::uri_encode(config_.bucket, false) + (key.empty() && query.empty() ? "" : "/") +
           pv::aws::uri_encode(key, true);
  }
  std::string url = scheme_end + host + path;
  std::string qs = query_string(query);
  if (!qs.empty()) url += "?" + qs;
  std::string payload(reinterpret_cast<const char*>(body.data()), body.size());
  std::string payload_hash = pv::aws::hex_sha256(payload);

  auto client = pv::http::Client::build(pv::http::ClientOptions{.timeout = std::chrono::seconds(60),
                                                                .connect_timeout = std::chrono::seconds(10),
                                                                .extra_ca_file = config_.ca_file});
  if (!client) co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(client.error().display())));

  auto started = std::chrono::steady_clock::now();
  auto backoff = config_.retry.init_backoff;
  for (size_t attempt = 0;; ++attempt) {
    pv::http::Request req;
    req.method = method;
    req.url = url;
    req.head_only = method == "HEAD";
    for (const auto& [k, v] : headers) req.header(k, v);
    if (config_.credentials) {
      auto creds = co_await config_.credentials->provide();
      if (!creds) co_return pv::Err(Error::generic(kStore, std::move(creds).error()));
      pv::aws::SignInput in{
          method, host, path, query, headers, payload_hash, config_.region, "s3", std::chrono::system_clock::now()};
      auto signed_headers = pv::aws::sign(in, creds.value());
      for (auto& [k, v] : signed_headers.headers) req.header(k, v);
    }
    if (method == "PUT" || method == "POST") req.raw(body, std::nullopt);
    auto r = co_await client.value().send(std::move(req));
    bool retry_now = false;
    std::optional<Error> failure;
    Reply reply;
    if (!r) {
      retry_now = true;
      failure = Error::generic(kStore, pv::BoxError::msg(r.error().display_with_detail()));
    } else {
      reply.status = r.value().status();
      reply.headers = r.value().headers().entries();
      const auto& raw = r.value().raw_body();
      reply.body.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
      if (r.value().body_error()) reply.body_error = r.value().body_error()->display_with_detail();
      if (reply.status >= 500) {
        retry_now = true;
        failure = status_error(nullptr, reply);
      }
    }
    if (!retry_now) co_return reply;
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (attempt >= config_.retry.max_retries || elapsed + backoff > config_.retry.retry_timeout)
      co_return pv::Err(std::move(*failure));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto wait = std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, backoff.count())(rng));
    co_await pv::runtime::sleep_for(wait);
    backoff = std::min(config_.retry.max_backoff,
                       std::chrono::milliseconds(static_cast<long long>(backoff.count() * config_.retry.base)));
  }
}

Task<Result<void>> S3Store::put_opts(const Path& location, pv::Bytes data, PutOptions opts) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (opts.mode == PutMode::Create) {
    if (!config_.conditional_put)
      co_return pv::Err(Error::not_supported(pv::BoxError::msg("create-if-absent needs conditional requests")));
    headers.emplace_back("If-None-Match", "*");
  }
  auto r = co_await request("PUT", location.as_str(), Headers(), std::move(headers), std::move(data));
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status == 412 && opts.mode == PutMode::Create)
    co_return pv::Err(Error::already_exists(location.as_str(), pv::BoxError::msg("Object already exists")));
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

Task<Result<GetResult>> S3Store::get_opts(const Path& location, GetOptions opts) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (opts.range) {
    if (opts.range->end <= opts.range->start) {
      // An empty range: only the metadata is needed.
      auto m = co_await head(location);
      if (!m) co_return pv::Err(std::move(m).error());
      if (opts.range->start > m.value().size)
        co_return pv::Err(Error::generic(
            kStore, pv::BoxError::msg(fmt::format("Range {} is out of bounds for object {} of size {}",
                                                  debug_range(*opts.range), location.as_str(), m.value().size))));
      ByteRange r{opts.range->start, opts.range->start};
      GetResult::Body body = [] { return ready_body(pv::Bytes()); };
      co_return GetResult(m.value(), r, std::move(body));
    }
    headers.emplace_back("Range", fmt::format("bytes={}-{}", opts.range->start, opts.range->end - 1));
  }
  auto r = co_await request(opts.head ? "HEAD" : "GET", location.as_str(), Headers(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  auto& reply = r.value();
  if (reply.status == 416)
    co_return pv::Err(
        Error::generic(kStore, pv::BoxError::msg(fmt::format("Range {} is out of bounds for object {}",
                                                             debug_range(*opts.range), location.as_str()))));
  if (reply.status / 100 != 2) co_return pv::Err(status_error(&location, reply));
  std::optional<std::string> broken = reply.body_error;
  co_return get_result_from_answer(kStore, location, meta_from_headers(location, reply), opts, std::move(reply.body),
                                   std::move(broken));
}

Task<Result<ObjectMeta>> S3Store::head(const Path& location) {
  auto r = co_await request("HEAD", location.as_str(), Headers(), Headers(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  co_return meta_from_headers(location, r.value());
}

Task<Result<void>> S3Store::remove(const Path& location) {
  auto r = co_await request("DELETE", location.as_str(), Headers(), Headers(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2 && r.value().status != 404) co_return pv::Err(status_error(&location, r.value()));
  co_return Result<void>{};
}

Task<std::vector<Result<Path>>> S3Store::remove_many(std::vector<Path> locations) {
  std::vector<Result<Path>> out;
  // At most 1000 keys per request.
  for (size_t start = 0; start < locations.size(); start += 1000) {
    size_t end = std::min(locations.size(), start + 1000);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (size_t i = start; i < end; ++i) xml += "<Object><Key>" + xml_escape(locations[i].as_str()) + "</Key></Object>";
    xml += "</Delete>";
    std::vector<std::pair<std::string, std::string>> headers{{"Content-MD5", md5_base64(xml)},
                                                             {"Content-Type", "application/xml"}};
    std::vector<std::pair<std::string, std::string>> query{{"delete", ""}};
    auto r = co_await request("POST", "", std::move(query), std::move(headers), pv::Bytes::from_string(xml));
    std::vector<std::string> failed_keys;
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

Task<Result<std::vector<ObjectMeta>>> S3Store::list_all(std::optional<Path> prefix,
                                                        std::optional<std::string> start_after) {
  std::vector<ObjectMeta> out;
  std::optional<std::string> token;
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  for (;;) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}};
    if (!pre.empty()) q.emplace_back("prefix", pre);
    if (token) q.emplace_back("continuation-token", *token);
    if (start_after && !token) q.emplace_back("start-after", *start_after);
    auto r = co_await request("GET", "", q, Headers(), pv::Bytes());
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2) co_return pv::Err(status_error(nullptr, r.value()));
    const std::string& body = r.value().body;
    for (const auto& c : xml_all(body, "Contents")) {
      auto keys = xml_all(c, "Key");
      if (keys.empty()) continue;
      auto loc = Path::parse(keys[0]);
      if (!loc) continue;
      ObjectMeta m;
      m.location = loc.value();
      auto sizes = xml_all(c, "Size");
      if (!sizes.empty()) m.size = std::strtoull(sizes[0].c_str(), nullptr, 10);
      auto lm = xml_all(c, "LastModified");
      if (!lm.empty()) m.last_modified = parse_time(lm[0]);
      auto et = xml_all(c, "ETag");
      if (!et.empty()) m.e_tag = et[0];
      out.push_back(std::move(m));
    }
    auto truncated = xml_all(body, "IsTruncated");
    auto next = xml_all(body, "NextContinuationToken");
    if (truncated.empty() || truncated[0] != "true" || next.empty()) break;
    token = next[0];
  }
  co_return out;
}

Task<Result<std::vector<ObjectMeta>>> S3Store::list(std::optional<Path> prefix) {
  co_return co_await list_all(std::move(prefix), std::nullopt);
}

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
  std::optional<std::string> token;
  std::string pre = prefix && !prefix->empty() ? prefix->as_str() + "/" : "";
  for (;;) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}, {"delimiter", "/"}};
    if (!pre.empty()) q.emplace_back("prefix", pre);
    if (token) q.emplace_back("continuation-token", *token);
    auto r = co_await request("GET", "", q, Headers(), pv::Bytes());
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2) co_return pv::Err(status_error(nullptr, r.value()));
    const std::string& body = r.value().body;
    for (const auto& cp : xml_all(body, "CommonPrefixes")) {
      auto p = xml_all(cp, "Prefix");
      if (p.empty()) continue;
      auto path = Path::parse(p[0]);
      if (path) out.common_prefixes.push_back(path.value());
    }
    for (const auto& c : xml_all(body, "Contents")) {
      auto keys = xml_all(c, "Key");
      if (keys.empty()) continue;
      auto loc = Path::parse(keys[0]);
      if (!loc) continue;
      ObjectMeta m;
      m.location = loc.value();
      auto sizes = xml_all(c, "Size");
      if (!sizes.empty()) m.size = std::strtoull(sizes[0].c_str(), nullptr, 10);
      auto lm = xml_all(c, "LastModified");
      if (!lm.empty()) m.last_modified = parse_time(lm[0]);
      out.objects.push_back(std::move(m));
    }
    auto truncated = xml_all(body, "IsTruncated");
    auto next = xml_all(body, "NextContinuationToken");
    if (truncated.empty() || truncated[0] != "true" || next.empty()) break;
    token = next[0];
  }
  co_return out;
}

Task<Result<void>> S3Store::copy(const Path& from, const Path& to) {
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-amz-copy-source", "/" + config_.bucket + "/" + pv::aws::uri_encode(from.as_str(), true)}};
  auto r = co_await request("PUT", to.as_str(), Headers(), std::move(headers), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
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
  co_return co_await put_opts(to, std::move(data).value(), PutOptions{PutMode::Create});
}

namespace {
class S3Upload : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<const S3Store> store, Path location, std::string upload_id)
      : store_(std::move(store)), location_(std::move(location)), upload_id_(std::move(upload_id)) {}

  Task<Result<void>> put_part(uint32_t part_number, pv::Bytes data) override {
    std::vector<std::pair<std::string, std::string>> query{{"partNumber", std::to_string(part_number + 1)},
                                                           {"uploadId", upload_id_}};
    auto r = co_await store_->request("PUT", location_.as_str(), std::move(query), Headers(), std::move(data));
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location_, r.value()));
    auto etag = r.value().header("etag").value_or("");
    std::lock_guard lock(mu_);
    etags_[part_number] = etag;
    co_return Result<void>{};
  }

  Task<Result<void>> complete() override {
    std::string xml = "<CompleteMultipartUpload>";
    {
      std::lock_guard lock(mu_);
      uint32_t expect = 0;
      for (const auto& [n, etag] : etags_) {
        if (n != expect++)
          co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(fmt::format("Missing part {}", expect - 1))));
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n + 1, xml_escape(etag));
      }
    }
    xml += "</CompleteMultipartUpload>";
    std::vector<std::pair<std::string, std::string>> query{{"uploadId", upload_id_}};
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/xml"}};
    auto r = co_await store_->request("POST", location_.as_str(), std::move(query), std::move(headers),
                                      pv::Bytes::from_string(xml));
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2 || !xml_all(r.value().body, "Code").empty())
      co_return pv::Err(status_error(&location_, r.value()));
    co_return Result<void>{};
  }

  Task<Result<void>> abort() override {
    std::vector<std::pair<std::string, std::string>> query{{"uploadId", upload_id_}};
    auto r = co_await store_->request("DELETE", location_.as_str(), std::move(query), Headers(), pv::Bytes());
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value().status / 100 != 2 && r.value().status != 404) co_return pv::Err(status_error(&location_, r.value()));
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<const S3Store> store_;
  Path location_;
  std::string upload_id_;
  std::mutex mu_;
  std::map<uint32_t, std::string> etags_;
};
}  // namespace

Task<Result<std::unique_ptr<MultipartUpload>>> S3Store::put_multipart(const Path& location) {
  std::vector<std::pair<std::string, std::string>> query{{"uploads", ""}};
  auto r = co_await request("POST", location.as_str(), std::move(query), Headers(), pv::Bytes());
  if (!r) co_return pv::Err(std::move(r).error());
  if (r.value().status / 100 != 2) co_return pv::Err(status_error(&location, r.value()));
  auto ids = xml_all(r.value().body, "UploadId");
  if (ids.empty()) co_return pv::Err(Error::generic(kStore, pv::BoxError::msg("no UploadId in the answer")));
  auto self = std::make_shared<S3Store>(config_);
  std::unique_ptr<MultipartUpload> up = std::make_unique<S3Upload>(std::move(self), location, ids[0]);
  co_return up;
}

Task<Result<std::optional<std::string>>> s3_bucket_region(std::string bucket, std::optional<std::string> endpoint) {
  std::string url = endpoint ? *endpoint + "/" + bucket : fmt::format("https://{}.s3.amazonaws.com", bucket);
  auto client = pv::http::Client::with_timeout(std::chrono::seconds(30));
  if (!client) co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(client.error().display())));
  pv::http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.head_only = true;
  auto r = co_await client.value().send(std::move(req));
  if (!r) co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(r.error().display_with_detail())));
  auto region = r.value().header("x-amz-bucket-region");
  if (!region && r.value().status() == 404)
    co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(fmt::format("Bucket '{}' not found", bucket))));
  co_return region;
}

}  // namespace pv::objectstore
