/*
 * Answers a subset of the Google Cloud Storage HTTP interface, JSON and XML, from maps in memory.
 * The service hands requests to State::handle, which parses the target, takes the mutex, checks
 * the bearer token when tokens are required, and routes by path shape and method. The handlers it
 * calls rely on that lock and take none themselves, while the public setters and counters lock the
 * same mutex from the test's side. One counter numbers generations, tokens, upload ids and part
 * tags, so a fake never hands out the same one twice.
 */
#include "store_fakes/gcs_fake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "pv/base/base64.h"
#include "pv/json/json.h"

namespace store_fakes {

namespace {

using pv::json::Value;
using pvtest::RecordedRequest;
using pvtest::Reply;
using Clock = std::chrono::system_clock;

// The pointer leads into the BIO's own buffer, so the text is copied out here, before the caller
// frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool verify_rs256(const std::string& public_pem, std::string_view signed_part, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  // The parsed key doesn't depend on the BIO, which can therefore be freed before the null check.
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports failure here as zero or as a negative number, so success is tested as exactly
  // 1.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// UTC time in a strftime format.
std::string utc_text(Clock::time_point t, const char* format) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  // Both formats fit: the longer, an HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT", takes 29
  // characters and the terminator.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
// The fraction is a fixed ".000", so two writes within one second show the same time; their
// generations still differ.
std::string rfc3339(Clock::time_point t) { return utc_text(t, "%Y-%m-%dT%H:%M:%S.000Z"); }
std::string http_date(Clock::time_point t) { return utc_text(t, "%a, %d %b %Y %H:%M:%S GMT"); }

// The status is repeated in the body, as in {"error":{"code":404,"message":"Not Found"}}.
Reply json_error(int status, std::string message) {
  Value body(pv::json::Object{
      {"error", Value(pv::json::Object{{"code", Value(status)}, {"message", Value(std::move(message))}})}});
  return Reply::json(status, body.to_string());
}

// The code goes into the markup unescaped, so callers must pass plain words.
Reply xml_error(int status, std::string code) {
  return Reply::text(status, "<?xml version='1.0' encoding='UTF-8'?><Error><Code>" + code + "</Code></Error>",
                     "application/xml");
}

// A request's decoded path segments and query parameters.
struct Target {
  // Split before decoding: an object "a/b" sent as "a%2Fb" stays a single segment, "a/b".
  std::vector<std::string> segments;
  // When a parameter is repeated, the last value wins. A bare flag such as "uploads" is stored
  // with an empty value, which has() can tell from a missing one and get() can't.
  std::map<std::string, std::string> query;
  bool has(const std::string& k) const { return query.count(k) > 0; }
  std::string get(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? "" : it->second;
  }
};

std::optional<Target> parse_target(const std::string& target) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return std::nullopt;
  Target t;
  for (auto seg : u->segments()) t.segments.push_back(std::string(seg));
  for (auto p : u->params()) t.query[std::string(p.key)] = std::string(p.value);
  return t;
}

// Puts a name back together from segment `from` on: {"bkt", "a", "b"} from 1 gives "a/b".
std::string join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

}  // namespace

// All that the fake remembers, with the request handlers as methods. The mutex isn't recursive, so
// a handler called from handle() must not lock it again.
struct GcsFake::State {
  struct Object {
    std::string data;
    uint64_t generation = 0;
    Clock::time_point updated;
  };
  // Parts wait here, outside `objects`, so gets and listings don't see them until the upload is
  // completed.
  struct Upload {
    std::string name;
    std::map<int, std::pair<std::string, std::string>> parts;  // number -> (etag, data)
  };

  std::mutex mu;
  std::string bucket;
  std::string token_uri;
  std::map<std::string, Object> objects;
  std::map<std::string, Upload> uploads;
  std::map<std::string, std::string> rewrites;  // token -> source name
  // Never reset, not even by clear().
  uint64_t counter = 0;
  // With 2, a listing of five entries takes three pages, so a client has to follow page tokens.
  size_t page_size = 2;
  // Doubles as the switch for authentication: while it is unset, requests need no token and the
  // token endpoint answers 404.
  std::optional<std::string> client_email;
  std::string public_pem;
  std::chrono::seconds lifetime{3600};
  // Token to the moment it expires, on the steady clock, so a change of the system time doesn't
  // affect it.
  std::map<std::string, std::chrono::steady_clock::time_point> tokens;
  size_t issued = 0;

  // Generation and size are sent as strings, since a JSON reader that uses doubles would lose
  // digits of integers above 2^53.
  Value meta(const std::string& name, const Object& o) const {
    return Value(pv::json::Object{{"kind", Value("storage#object")},
                                  {"name", Value(name)},
                                  {"bucket", Value(bucket)},
                                  {"generation", Value(std::to_string(o.generation))},
                                  {"size", Value(std::to_string(o.data.size()))},
                                  {"updated", Value(rfc3339(o.updated))},
                                  {"etag", Value("g" + std::to_string(o.generation))}});
  }

  // Replaces data, generation and time together. The counter is raised before use, so a stored
  // object's generation is at least 1 and 0 is left to mean "no such object" in preconditions.
  void store(const std::string& name, std::string data) {
    objects[name] = Object{std::move(data), ++counter, Clock::now()};
  }

  Reply handle(const RecordedRequest& req) {
    auto t = parse_target(req.target);
    if (!t) return json_error(400, "bad request target");
    std::lock_guard lock(mu);
    // Comes before the bearer check, because a client asking for its first token has none to show.
    if (req.method == "POST" && req.path == "/token") return token(req);
    if (client_email) {
      auto auth = req.header("Authorization").value_or("");
      // The prefix is seven characters long, blank included; what follows must match an issued
      // token exactly. A missing header becomes empty text and ends in the same 401 as an expired
      // token.
      auto it = auth.rfind("Bearer ", 0) == 0 ? tokens.find(auth.substr(7)) : tokens.end();
      if (it == tokens.end() || it->second < std::chrono::steady_clock::now())
        return json_error(401, "Invalid Credentials");
    }
    const auto& s = t->segments;
    // JSON API: storage/v1/b/BUCKET/o[/NAME[/rewriteTo/b/BUCKET/o/NAME]]
    if (s.size() >= 5 && s[0] == "storage" && s[1] == "v1" && s[2] == "b" && s[4] == "o") {
      if (s[3] != bucket) return json_error(404, "Not Found");
      if (s.size() == 5 && req.method == "GET") return list(*t);
      if (s.size() == 6 && req.method == "GET") return get(s[5], *t, req);
      if (s.size() == 6 && req.method == "DELETE") {
        if (!objects.erase(s[5])) return json_error(404, "No such object: " + bucket + "/" + s[5]);
        return Reply::text(204, "");
      }
      // The segments from s[6] are rewriteTo, b, BUCKET, o, NAME, which makes s[5] the source and
      // s[10] the target.
      if (s.size() == 11 && req.method == "POST" && s[6] == "rewriteTo" && s[8] == bucket)
        return rewrite(s[5], s[10], *t);
      return json_error(400, "unknown request");
    }
    if (s.size() == 6 && s[0] == "upload" && s[1] == "storage" && s[2] == "v1" && s[3] == "b" && s[5] == "o" &&
        req.method == "POST") {
      if (s[4] != bucket) return json_error(404, "Not Found");
      if (t->get("uploadType") != "media" || t->get("name").empty()) return json_error(400, "unsupported upload");
      std::string name = t->get("name");
      // Generation 0 asks that the object not exist yet. The test and the store below share one
      // hold of the lock, so of two clients creating the same name, one gets 200 and the other
      // 412.
      if (t->has("ifGenerationMatch") && t->get("ifGenerationMatch") == "0" && objects.count(name))
        return json_error(412, "At least one of the pre-conditions you specified did not hold.");
      store(name, req.body);
      return Reply::json(200, meta(name, objects[name]).to_string());
    }
    // XML API: BUCKET/NAME
    if (s.size() >= 2 && s[0] == bucket) return xml(join(s, 1), *t, req);
    return json_error(404, "Not Found");
  }

  Reply token(const RecordedRequest& req) {
    if (!client_email) return json_error(404, "no token endpoint");
    // The form body has the syntax of a query string, so a "/?" in front lets parse_target split
    // and decode it.
    auto form = parse_target("/?" + req.body);
    if (!form || form->get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
      return Reply::json(400, R"({"error":"unsupported_grant_type"})");
    std::string jwt = form->get("assertion");
    // A token is header.claims.signature. Equal positions mean a single dot. For "aa.bbb.cc" the
    // dots are at 2 and 6, and the claims are the 6 - 2 - 1 = 3 characters from 3.
    auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return Reply::json(400, R"({"error":"invalid_request"})");
    auto header = pv::base64url_decode(std::string_view(jwt).substr(0, d1));
    auto claims = pv::base64url_decode(std::string_view(jwt).substr(d1 + 1, d2 - d1 - 1));
    auto signature = pv::base64url_decode(std::string_view(jwt).substr(d2 + 1));
    if (!header || !claims || !signature) return Reply::json(400, R"({"error":"invalid_request"})");
    // The signature covers the first two pieces as they were sent, still encoded and with the dot
    // between them, not the decoded JSON.
    if (!verify_rs256(public_pem, std::string_view(jwt).substr(0, d2), *signature))
      return Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
    auto h = pv::json::from_str<Value>(*header);
    auto c = pv::json::from_str<Value>(*claims);
    if (!h || !c) return Reply::json(400, R"({"error":"invalid_request"})");
    // Gives empty text for a missing member or one that isn't a string, so such a claim fails the
    // comparisons below instead of being read as a wrong type.
    auto text = [](const Value& v, const char* name) {
      const Value* m = v.find(name);
      return m && m->is_string() ? m->as_string() : std::string();
    };
    const Value* exp = c.value().find("exp");
    // `exp` is in seconds since the epoch, so it is compared with the system clock, unlike the
    // expiry of the tokens issued here. A claim that expires in the current second still passes.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    if (text(h.value(), "alg") != "RS256" || text(c.value(), "iss") != *client_email ||
        text(c.value(), "aud") != token_uri || text(c.value(), "scope").empty() || !exp || !exp->is_number() ||
        exp->as_number().as_double() < static_cast<double>(now))
      return Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT claims."})");
    std::string token = "ya29.fake-" + std::to_string(++counter);
    tokens[token] = std::chrono::steady_clock::now() + lifetime;
    ++issued;
    Value answer(pv::json::Object{{"access_token", Value(token)},
                                  {"expires_in", Value(static_cast<int64_t>(lifetime.count()))},
                                  {"token_type", Value("Bearer")}});
    return Reply::json(200, answer.to_string());
  }

  Reply get(const std::string& name, const Target& t, const RecordedRequest& req) {
    auto it = objects.find(name);
    if (it == objects.end()) return json_error(404, "No such object: " + bucket + "/" + name);
    const Object& o = it->second;
    // Without alt=media the answer is the object's metadata, and a Range header is ignored.
    if (t.get("alt") != "media") return Reply::json(200, meta(name, o).to_string());
    Reply r = Reply::text(200, o.data, "application/octet-stream");
    r.with_header("Last-Modified", http_date(o.updated))
        .with_header("ETag", "g" + std::to_string(o.generation))
        .with_header("x-goog-generation", std::to_string(o.generation));
    if (auto range = req.header("Range")) {
      uint64_t a = 0, b = 0;
      // Both ends are required: "bytes=5-" and "bytes=-5" yield fewer than two numbers and get
      // 400.
      if (std::sscanf(range->c_str(), "bytes=%" SCNu64 "-%" SCNu64, &a, &b) != 2 || b < a)
        return json_error(400, "bad range");
      // Must precede the next line: an empty object always ends here, so size() - 1 can't wrap
      // around.
      if (a >= o.data.size()) return json_error(416, "Request range not satisfiable");
      // The end is inclusive and cut to the object. For ten bytes, "bytes=4-99" gives b = 9, a
      // body of 9 - 4 + 1 = 6 bytes and "bytes 4-9/10".
      b = std::min<uint64_t>(b, o.data.size() - 1);
      r.status = 206;
      r.body = o.data.substr(a, b - a + 1);
      r.with_header("Content-Range",
                    "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(o.data.size()));
    }
    return r;
  }

  Reply list(const Target& t) {
    std::string prefix = t.get("prefix"), delimiter = t.get("delimiter"), start = t.get("startOffset");
    // Entries in name order: (name, is a prefix).
    std::map<std::string, bool> entries;
    for (const auto& [name, o] : objects) {
      if (name.rfind(prefix, 0) != 0 || name < start) continue;
      // The search starts behind the prefix, so delimiters within it don't count. With prefix "a/"
      // and delimiter "/", "a/d" is listed as an object while "a/b/c" and "a/b/e" fold into one
      // entry, "a/b/".
      auto cut = delimiter.empty() ? std::string::npos : name.find(delimiter, prefix.size());
      if (cut == std::string::npos)
        entries[name] = false;
      else
        entries[name.substr(0, cut + delimiter.size())] = true;
    }
    // The token is the last entry of the previous page. Starting strictly after it works even if
    // that entry has been deleted since.
    auto it = t.has("pageToken") ? entries.upper_bound(t.get("pageToken")) : entries.begin();
    pv::json::Array items, prefixes;
    std::string last;
    size_t limit = page_size;
    // A request can shrink the page but not enlarge it; 0 or text that isn't a number counts as 1.
    if (t.has("maxResults")) limit = std::min<size_t>(limit, std::max<size_t>(1, std::strtoul(t.get("maxResults").c_str(), nullptr, 10)));
    // Objects and prefixes share the limit. An entry marked false is a full object name, so at()
    // finds it while the lock is held.
    for (size_t n = 0; it != entries.end() && n < limit; ++it, ++n) {
      last = it->first;
      if (it->second)
        prefixes.push_back(Value(it->first));
      else
        items.push_back(meta(it->first, objects.at(it->first)));
    }
    pv::json::Object out{{"kind", Value("storage#objects")}};
    if (!items.empty()) out.emplace_back("items", Value(std::move(items)));
    if (!prefixes.empty()) out.emplace_back("prefixes", Value(std::move(prefixes)));
    // Sent only when entries remain, so a last page that happens to be full doesn't lead to an
    // empty one.
    if (it != entries.end()) out.emplace_back("nextPageToken", Value(last));
    return Reply::json(200, Value(std::move(out)).to_string());
  }

  // The first call only starts the copy; the call with the token finishes it.
  Reply rewrite(const std::string& from, const std::string& to, const Target& t) {
    // Tested on both calls, since the target may be created between them.
    bool if_absent = t.get("ifGenerationMatch") == "0";
    if (if_absent && objects.count(to))
      return json_error(412, "At least one of the pre-conditions you specified did not hold.");
    if (!t.has("rewriteToken")) {
      if (!objects.count(from)) return json_error(404, "No such object: " + bucket + "/" + from);
      std::string token = "rw-" + std::to_string(++counter);
      rewrites[token] = from;
      Value answer(pv::json::Object{
          {"kind", Value("storage#rewriteResponse")}, {"done", Value(false)}, {"rewriteToken", Value(token)}});
      return Reply::json(200, answer.to_string());
    }
    auto rw = rewrites.find(t.get("rewriteToken"));
    // The token is tied to the source name; using it with another source is refused and leaves it
    // usable.
    if (rw == rewrites.end() || rw->second != from) return json_error(400, "Invalid rewrite token");
    // Spent from here on, even if the source turns out to be gone.
    rewrites.erase(rw);
    // Looked up afresh: the copy takes the bytes the source has now, not those it had at the first
    // call.
    auto src = objects.find(from);
    if (src == objects.end()) return json_error(404, "No such object: " + bucket + "/" + from);
    store(to, src->second.data);
    Value answer(pv::json::Object{
        {"kind", Value("storage#rewriteResponse")}, {"done", Value(true)}, {"resource", meta(to, objects[to])}});
    return Reply::json(200, answer.to_string());
  }

  Reply xml(const std::string& name, const Target& t, const RecordedRequest& req) {
    // Handled before the lookup below, because a starting upload has no id yet.
    if (req.method == "POST" && t.has("uploads")) {
      std::string id = "up-" + std::to_string(++counter);
      uploads[id] = Upload{name, {}};
      return Reply::text(200,
                         "<?xml version='1.0' encoding='UTF-8'?><InitiateMultipartUploadResult><Bucket>" + bucket +
                             "</Bucket><Key>" + name + "</Key><UploadId>" + id +
                             "</UploadId></InitiateMultipartUploadResult>",
                         "application/xml");
    }
    // A missing uploadId reads as empty text, which matches no upload, so a plain GET or PUT of an
    // object on this path gets 404.
    auto up = uploads.find(t.get("uploadId"));
    if (up == uploads.end() || up->second.name != name) return xml_error(404, "NoSuchUpload");
    if (req.method == "PUT" && t.has("partNumber")) {
      // Text that isn't a number becomes 0 and is refused by the range check.
      int n = std::atoi(t.get("partNumber").c_str());
      if (n < 1 || n > 10000) return xml_error(400, "InvalidArgument");
      // The counter gives a part sent again a new tag, so completing with the tag of the replaced
      // bytes fails.
      std::string etag = "\"p" + std::to_string(n) + "-" + std::to_string(++counter) + "\"";
      up->second.parts[n] = {etag, req.body};
      return Reply::text(200, "").with_header("ETag", etag);
    }
    if (req.method == "POST") {
      std::string data;
      size_t pos = 0;
      int previous = 0;
      for (;;) {
        auto a = req.body.find("<PartNumber>", pos);
        if (a == std::string::npos) break;
        // 12 is the length of "<PartNumber>"; atoi stops at the closing tag.
        int n = std::atoi(req.body.c_str() + a + 12);
        auto e1 = req.body.find("<ETag>", a), e2 = req.body.find("</ETag>", a);
        if (e1 == std::string::npos || e2 == std::string::npos) return xml_error(400, "MalformedXML");
        std::string etag = req.body.substr(e1 + 6, e2 - e1 - 6);
        // Clients may escape the quotes of the tag in XML. Undoing that makes it comparable with
        // the stored one.
        for (size_t q; (q = etag.find("&quot;")) != std::string::npos;) etag.replace(q, 6, "\"");
        auto part = up->second.parts.find(n);
        // Numbers must rise but may skip: 1, 3 is accepted, while 3, 1 or 1, 1 is refused. A
        // refusal leaves the upload open for another try.
        if (n <= previous || part == up->second.parts.end() || part->second.first != etag)
          return xml_error(400, "InvalidPart");
        data += part->second.second;
        previous = n;
        pos = e2;
      }
      // Accepted numbers are at least 1, so 0 means that no part was listed.
      if (previous == 0) return xml_error(400, "MalformedXML");
      // The object appears in one step here. Parts that were uploaded but not listed are dropped
      // with the upload.
      store(name, std::move(data));
      uploads.erase(up);
      return Reply::text(200,
                         "<?xml version='1.0' encoding='UTF-8'?><CompleteMultipartUploadResult><Key>" + name +
                             "</Key></CompleteMultipartUploadResult>",
                         "application/xml");
    }
    if (req.method == "DELETE") {
      uploads.erase(up);
      return Reply::text(204, "");
    }
    return xml_error(400, "InvalidRequest");
  }
};

RsaKeyPair make_rsa_key_pair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) throw std::runtime_error("RSA key generation failed");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // Without a cipher the private key is written unencrypted. The public half has the form that
  // verify_rs256 reads.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  RsaKeyPair out{bio_text(priv), bio_text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

// For a token exchange to succeed, the JWT's issuer must equal the address given to
// require_tokens, and its audience the fake's own token_uri(). The line breaks of the PEM text are
// escaped by the JSON writer.
std::string service_account_json(const std::string& client_email, const std::string& private_pem,
                                 const std::string& token_uri) {
  Value key(pv::json::Object{{"type", Value("service_account")},
                             {"project_id", Value("parlevox-tests")},
                             {"private_key_id", Value("test-key-1")},
                             {"private_key", Value(private_pem)},
                             {"client_email", Value(client_email)},
                             {"token_uri", Value(token_uri)}});
  return key.to_pretty_string();
}

GcsFake::GcsFake(std::string bucket) : bucket_(std::move(bucket)), state_(std::make_shared<State>()) {
  state_->bucket = bucket_;
  state_->token_uri = token_uri();
  // The handler holds its own share of the state, which therefore lives as long as either the fake
  // or the handler.
  service_.set_fallback([state = state_](const RecordedRequest& req) { return state->handle(req); });
}

GcsFake::~GcsFake() = default;

// Turns authentication on, with all three settings changed under one lock so that no request sees
// a mixture. Tokens already issued keep their old expiry.
void GcsFake::require_tokens(std::string client_email, std::string public_pem, std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mu);
  state_->client_email = std::move(client_email);
  state_->public_pem = std::move(public_pem);
  state_->lifetime = lifetime;
}

// Counts successful exchanges; refused ones leave it unchanged.
size_t GcsFake::tokens_issued() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

void GcsFake::set_page_size(size_t n) {
  std::lock_guard lock(state_->mu);
  state_->page_size = n;
}

// Empties the stored data but keeps issued tokens, the authentication settings and the page size.
// Uploads and rewrites under way are forgotten, so their ids are refused afterwards.
void GcsFake::clear() {
  std::lock_guard lock(state_->mu);
  state_->objects.clear();
  state_->uploads.clear();
  state_->rewrites.clear();
}

// Uploads neither completed nor aborted; a test can expect 0 once a writer has tidied up.
size_t GcsFake::open_uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads.size();
}

}  // namespace store_fakes
