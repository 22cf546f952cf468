#include "fake_service/fake_service.h"

#include "pv/base/base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_service/tls_material.h"

namespace pvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, hence the casts to unsigned char.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `param` in a header value such as `form-data; name="x"`.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // Starting at the first ';' keeps the leading value, such as form-data, from being taken for a
  // parameter.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t next = rest.find(';');
    // A quoted value may hold ';'.
    std::string_view item = trim(rest.substr(0, next));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(trim(item.substr(0, eq)), param)) {
      // The value is read from rest, not from item, because item was cut at the next ';', which
      // may lie inside the quotes.
      std::string_view v = trim(rest.substr(rest.find('=') + 1));
      if (!v.empty() && v.front() == '"') {
        std::string out;
        for (size_t i = 1; i < v.size(); ++i) {
          // A backslash makes the next character literal, so a\"b between quotes yields a"b.
          if (v[i] == '\\' && i + 1 < v.size()) {
            out += v[++i];
          } else if (v[i] == '"') {
            return out;
          } else {
            out += v[i];
          }
        }
        // A quoted value without its closing quote yields everything up to the end of the header.
        return out;
      }
      return std::string(trim(v.substr(0, v.find(';'))));
    }
    if (next == std::string_view::npos) break;
    pos += 1 + next;
  }
  return std::nullopt;
}

std::string reason_of(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r);
}

std::string fmt_float(float f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, res.ptr);
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names match without regard to case, and the first of several headers with the same name wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The pointer refers into this request's parts, so it lives no longer than the request and is null
// when no part has that exact name.
const FormPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Only drop and delay matter here: serve_connection closes the socket after the delay, before it
// looks at status, headers or body.
Reply Reply::dropped(std::chrono::milliseconds delay) {
  Reply r;
  r.drop = true;
  r.delay = delay;
  return r;
}

std::string base64_encode(std::string_view in) { return pv::base64_encode(in); }

// XOR undoes itself, so a reader that decodes the base64 and applies the same byte gets the key
// back. For example, "A" (0x41) with 0x20 becomes 0x61, which is encoded as "YQ==".
std::string key_file_text(std::string_view key, uint8_t xor_byte) {
  std::string scrambled(key);
  for (auto& c : scrambled) c = static_cast<char>(static_cast<uint8_t>(c) ^ xor_byte);
  return base64_encode(scrambled);
}

// Each word adds +1 or -1 to one slot chosen by its hash, and the result is scaled to length 1.
// Word order and ASCII case make no difference, and texts that share words tend to point the same
// way. Two words in different slots each end up at 0.7071 or -0.7071. Zero dimensions are treated
// as one.
std::vector<float> fake_embedding(std::string_view text, uint32_t dimensions) {
  std::vector<float> v(dimensions == 0 ? 1 : dimensions, 0.0f);
  // Bytes from 0x80 up count as letters, so a UTF-8 accented character does not split its word.
  auto is_word = [](unsigned char c) { return std::isalnum(c) || c >= 0x80; };
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && !is_word(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && is_word(static_cast<unsigned char>(text[i]))) ++i;
    // Reached when only separators were left, as in the blank after the last word.
    if (start == i) break;
    uint64_t h = 1469598103934665603ULL;
    for (size_t k = start; k < i; ++k) {
      // The unsigned arithmetic wraps on overflow by definition, so a word hashes alike in every
      // run, which std::hash does not promise.
      h ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(text[k])));
      h *= 1099511628211ULL;
    }
    // The remainder picks the slot and the top bit the sign, so two words that meet in one slot
    // either add up or cancel out.
    v[h % v.size()] += (h >> 63) ? -1.0f : 1.0f;
    any = true;
  }
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  // A text without words, or one whose words cancelled out, has length 0 and cannot be scaled. It
  // gets the first axis instead, so the result still has length 1.
  if (!any || norm == 0) {
    std::fill(v.begin(), v.end(), 0.0f);
    v[0] = 1.0f;
    return v;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x = static_cast<float>(x / norm);
  return v;
}

uint16_t unused_port() {
  // The socket stays bound and never listens, for as long as the process
  // runs: a connection to the port is refused, and no other test running
  // beside this one can be handed the same port in the meantime.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("unused_port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("unused_port: bind failed");
  }
  return ntohs(addr.sin_port);
}

// Walks the body from one delimiter to the next. Without a boundary the list is empty, and on
// malformed input the walk stops and returns the parts completed so far; a part with no delimiter
// after it is left out.
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view content_type) {
  std::vector<FormPart> parts;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return parts;
  std::string delim = "--" + *boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return parts;
  pos += delim.size();
  while (pos < body.size()) {
    // Two dashes right after a delimiter mark the closing one.
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t lpos = 0;
    while (lpos <= head.size()) {
      // The last header line has no line break within head, so a failed search means that the rest
      // of head is the line.
      size_t e = head.find("\r\n", lpos);
      std::string_view line = head.substr(lpos, e == std::string_view::npos ? head.size() - lpos : e - lpos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (iequals(name, "Content-Disposition")) {
          part.name = header_param(value, "name").value_or("");
          part.file_name = header_param(value, "filename");
        } else if (iequals(name, "Content-Type")) {
          part.content_type = value;
        }
        part.headers.emplace_back(std::move(name), std::move(value));
      }
      if (e == std::string_view::npos) break;
      lpos = e + 2;
    }
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Searching for
    // both together keeps line breaks inside the data, and a file that ends in one keeps it.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) break;
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // Skips the line break and the delimiter, which leaves pos where the top of the loop expects
    // it: just behind a delimiter.
    pos = next + 2 + delim.size();
  }
  return parts;
}

// ------------------------------------------------------------------ server

struct Route {
  // Replies for one request each, used up from the front before reply and handler are considered.
  std::deque<Reply> queue;
  // Answers every request once the queue is empty, and hides handler while it is set.
  std::optional<Reply> reply;
  Handler handler;
};

struct FakeService::Impl {
  FakeServiceOptions options;
  asio::io_context io;
  // Empty for plain HTTP; session and base_url decide by this.
  std::optional<asio::ssl::context> tls;
  // Must stay declared after io, from which it is constructed and which has to outlive it.
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string ca_path;
  std::string tmp_dir;

  // Guards the members below, which test threads and the server thread both use. It is mutable so
  // that const readers such as requests can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;
  std::vector<RecordedRequest> record;
  std::optional<std::string> transcript;
  std::vector<FakeCollection> collections{
      {1, "Documentation administrative", "Fiches pratiques", "public", 12},
      {2, "Service public", "Droits et démarches", "public", 30},
  };
  // Vector length for embedding requests that give no dimensions, or null.
  uint32_t default_dimensions = 1024;
  uint64_t counter = 0;

  Reply choose(const RecordedRequest& req);
  Reply builtin(const RecordedRequest& req);
  Reply chat(const RecordedRequest& req);
  Reply embeddings(const RecordedRequest& req);
  Reply transcription(const RecordedRequest& req);
  Reply ocr(const RecordedRequest& req);
  Reply collections_list();
  Reply search(const RecordedRequest& req);

  template <class Stream>
  asio::awaitable<void> serve_connection(Stream& stream, tcp::socket& socket);
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> accept_loop();
};

namespace {
// Runs on the server thread, so a handler that blocks holds up every other connection. A standard
// exception becomes a 500 reply with its text, which makes the failure visible to the client.
Reply run_handler(const Handler& handler, const RecordedRequest& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return Reply::text(500, std::string("handler failed: ") + e.what());
  }
}
}  // namespace

// Picks the queued reply first, then the fixed one, then the handler, then the built-in answer.
// With two queued replies and a fixed one, requests one and two take the queue and the third
// onwards get the fixed reply.
Reply FakeService::Impl::choose(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu);
    auto it = routes.find({req.method, req.path});
    if (it != routes.end()) {
      Route& r = it->second;
      if (!r.queue.empty()) {
        Reply out = std::move(r.queue.front());
        r.queue.pop_front();
        return out;
      }
      if (r.reply) return *r.reply;
      // The handler is copied and called after the lock is released. Called under the lock, a
      // handler that uses a method such as push_reply or requests would deadlock, as the mutex is
      // not recursive.
      handler = r.handler;
    }
  }
  if (handler) return run_handler(handler, req);
  return builtin(req);
}

// Method and path must both match: a GET of /v1/embeddings goes on to the fallback. The answering
// methods read JSON with throwing accessors, and the catch turns a syntax error, an absent field
// or a wrong type into a 400 reply.
Reply FakeService::Impl::builtin(const RecordedRequest& req) {
  try {
    if (req.method == "POST" && req.path == "/v1/chat/completions") return chat(req);
    if (req.method == "POST" && req.path == "/v1/embeddings") return embeddings(req);
    if (req.method == "POST" && req.path == "/v1/audio/transcriptions") return transcription(req);
    if (req.method == "POST" && req.path == "/v1/ocr-beta") return ocr(req);
    if (req.method == "GET" && req.path == "/v1/collections") return collections_list();
    if (req.method == "POST" && req.path == "/v1/search") return search(req);
    if (req.method == "GET" && req.path == "/health") return Reply::json(200, R"({"status":"ok"})");
  } catch (const std::exception& e) {
    json::object err{{"message", std::string("requête invalide : ") + e.what()}};
    return Reply::json(400, json::serialize(err));
  }
  // The fallback sees only what no built-in path took; replacing a built-in answer needs a route.
  Handler handler;
  {
    std::lock_guard lock(mu);
    handler = fallback;
  }
  if (handler) return run_handler(handler, req);
  return Reply::text(404, "Not Found");
}

namespace {

// Accepts both forms of message content: a plain string, or an array of typed parts whose text
// parts are joined by a blank. Text "a", an image and text "b" give "a b"; null gives an empty
// string.
std::string text_of_content(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  bool first = true;
  if (content.is_array()) {
    for (const auto& part : content.as_array()) {
      if (!part.is_object()) continue;
      const auto& o = part.as_object();
      if (auto* t = o.if_contains("type"); t && t->is_string() && t->as_string() == "text") {
        if (!first) out += ' ';
        out += std::string(o.at("text").as_string());
        first = false;
      }
    }
  }
  return out;
}

size_t word_count(std::string_view s) {
  size_t n = 0;
  bool in = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    // Counts the steps from white space into a word, so runs of blanks add nothing: "a  b" is 2.
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

}  // namespace

// Echoes the last user message, and reports words in place of tokens. A system message "Be brief"
// and a user message "Hello there friend" give 5 prompt tokens, 3 completion tokens and 8 in
// total.
Reply FakeService::Impl::chat(const RecordedRequest& req) {
  json::value body = json::parse(req.body);
  const auto& obj = body.as_object();
  std::string model(obj.at("model").as_string());
  std::string last;
  size_t prompt_words = 0;
  for (const auto& m : obj.at("messages").as_array()) {
    const auto& mo = m.as_object();
    // A message may lack content; it then counts as empty text instead of failing the request.
    std::string text = mo.if_contains("content") ? text_of_content(mo.at("content")) : "";
    prompt_words += word_count(text);
    // Each user message overwrites the one before, so the last remains; with none, the answer is
    // empty.
    if (mo.at("role").as_string() == "user") last = text;
  }
  uint64_t n;
  {
    std::lock_guard lock(mu);
    n = ++counter;
  }
  json::object msg{{"role", "assistant"}, {"content", last}};
  json::object choice{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}};
  uint32_t completion = static_cast<uint32_t>(word_count(last));
  json::object usage{
      {"prompt_tokens", prompt_words}, {"completion_tokens", completion}, {"total_tokens", prompt_words + completion}};
  json::object out{{"id", "chatcmpl-fake-" + std::to_string(n)},
                   {"object", "chat.completion"},
                   {"created", 1700000000},
                   {"model", model},
                   {"choices", json::array{choice}},
                   {"usage", usage}};
  return Reply::json(200, json::serialize(out));
}

Reply FakeService::Impl::embeddings(const RecordedRequest& req) {
  json::value body = json::parse(req.body);
  const auto& obj = body.as_object();
  std::vector<std::string> inputs;
  const auto& input = obj.at("input");
  // A single string is handled as a list of one, so the answer has the same shape either way.
  if (input.is_string()) {
    inputs.emplace_back(input.as_string());
  } else {
    for (const auto& s : input.as_array()) inputs.emplace_back(s.as_string());
  }
  uint32_t dims;
  {
    std::lock_guard lock(mu);
    dims = default_dimensions;
  }
  if (auto* d = obj.if_contains("dimensions"); d && !d->is_null())
    dims = static_cast<uint32_t>(d->to_number<uint64_t>());
  std::string model = obj.if_contains("model") ? std::string(obj.at("model").as_string()) : "";
  // Written by hand so that the floats keep their shortest 32-bit form.
  std::string out = R"({"object":"list","data":[)";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i) out += ',';
    out += R"({"object":"embedding","embedding":[)";
    auto v = fake_embedding(inputs[i], dims);
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out += ',';
      out += fmt_float(v[k]);
    }
    out += R"(],"index":)" + std::to_string(i) + "}";
  }
  // Passing the name through the serializer adds the quotes and escapes special characters in it.
  out += R"(],"model":)" + json::serialize(json::value(model)) + R"(,"usage":{"prompt_tokens":0,"total_tokens":0}})";
  return Reply::json(200, std::move(out));
}

Reply FakeService::Impl::transcription(const RecordedRequest& req) {
  const FormPart* file = req.part("file");
  if (!file) return Reply::json(422, R"({"message":"champ file manquant"})");
  const FormPart* model = req.part("model");
  std::string text;
  {
    std::lock_guard lock(mu);
    // Naming the byte count lets a test check that the whole audio arrived without scripting a
    // transcript.
    text = transcript ? *transcript : "Transcription de " + std::to_string(file->data.size()) + " octets audio";
  }
  json::object out{{"text", text}, {"model", model ? model->data : std::string("whisper")}};
  return Reply::json(200, json::serialize(out));
}

Reply FakeService::Impl::ocr(const RecordedRequest& req) {
  const FormPart* file = req.part("file");
  if (!file) return Reply::json(422, R"({"message":"champ file manquant"})");
  // An upload without a file name still gets a name in the recognised text.
  std::string name = file->file_name.value_or("document.pdf");
  json::object page{{"object", "ocr.page"},
                    {"content", "Texte reconnu de " + name + " (" + std::to_string(file->data.size()) + " octets)"},
                    {"images", json::array{}},
                    {"metadata", json::object{{"page", 1}}}};
  json::object out{{"object", "list"}, {"data", json::array{page}}, {"usage", nullptr}};
  return Reply::json(200, json::serialize(out));
}

Reply FakeService::Impl::collections_list() {
  json::array data;
  {
    // Held for the whole loop, since set_collections may replace the vector from another thread.
    std::lock_guard lock(mu);
    for (const auto& c : collections) {
      data.push_back(json::object{{"object", "collection"},
                                  {"id", c.id},
                                  {"name", c.name},
                                  {"owner", "fake"},
                                  {"description", c.description},
                                  {"visibility", c.visibility},
                                  {"created", 1700000000},
                                  {"updated", 1700000000},
                                  {"documents", c.documents}});
    }
  }
  json::object out{{"object", "list"}, {"data", std::move(data)}};
  return Reply::json(200, json::serialize(out));
}

// Gives one hit per requested collection, in request order, until limit is reached. Scores fall by
// 0.1 from 0.9: limit 2 with collections 5, 7 and 9 returns 5 at 0.9 and 7 at 0.8. A limit of 0 or
// less returns no hits.
Reply FakeService::Impl::search(const RecordedRequest& req) {
  json::value body = json::parse(req.body);
  const auto& obj = body.as_object();
  std::string prompt(obj.at("prompt").as_string());
  int64_t limit = obj.at("limit").to_number<int64_t>();
  json::array data;
  int64_t k = 0;
  for (const auto& id : obj.at("collections").as_array()) {
    if (k >= limit) break;
    int64_t cid = id.to_number<int64_t>();
    json::object meta{{"title", "Document " + std::to_string(cid)},
                      {"source", "collection-" + std::to_string(cid)},
                      {"url", "https://example.invalid/doc/" + std::to_string(cid)},
                      {"chunk_index", k}};
    json::object chunk{{"metadata", meta},
                       {"content", "Passage de la collection " + std::to_string(cid) + " : " + prompt}};
    data.push_back(json::object{{"score", 0.9 - 0.1 * static_cast<double>(k)}, {"chunk", chunk}});
    ++k;
  }
  json::object out{{"data", std::move(data)}};
  return Reply::json(200, json::serialize(out));
}

// stream carries the HTTP bytes, encrypted or not, while socket is the TCP connection beneath it,
// which the code closes directly. Without TLS both refer to the same object.
template <class Stream>
asio::awaitable<void> FakeService::Impl::serve_connection(Stream& stream, tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Beast limits request bodies to 1 MB by default, too little for larger audio or PDF uploads;
    // this allows 512 MiB.
    parser.body_limit(512ull * 1024 * 1024);
    parser.header_limit(1024 * 1024);
    beast::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A client that disconnects or sends malformed HTTP leaves no entry in the record.
    if (ec) co_return;
    auto& msg = parser.get();
    RecordedRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    auto q = rec.target.find('?');
    // Without a '?' q is npos, and substr then takes the whole target. "/v1/search?a=1" splits
    // into path "/v1/search" and query "a=1"; routes are looked up by the path alone.
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = std::move(msg.body());
    rec.received_at = std::chrono::steady_clock::now();
    if (auto ct = rec.header("Content-Type"); ct && ct->rfind("multipart/form-data", 0) == 0)
      rec.parts = parse_multipart(rec.body, *ct);
    bool keep_alive = msg.keep_alive();
    {
      std::lock_guard lock(mu);
      // Recorded before a reply is chosen, so handlers and waiting tests see the request even when
      // its reply is delayed or dropped. It is a copy because choose still needs rec.
      record.push_back(rec);
    }
    cv.notify_all();

    Reply reply = choose(rec);
    if (reply.delay.count() > 0) {
      // Waiting on a timer suspends this coroutine alone; a sleep would stop the single server
      // thread and with it all connections.
      asio::steady_timer timer(io, reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The client gets no HTTP byte at all, just a closed connection.
    if (reply.drop) {
      socket.close(ec);
      co_return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      // A length set by the script is kept as it is, so a test can announce a size that differs
      // from the body.
      if (iequals(k, "Content-Length")) has_length = true;
      head += k + ": " + v + "\r\n";
    }
    // Splits the body into pieces of at most chunked bytes. "hello" with 2 becomes pieces of 2, 2
    // and 1 bytes, followed by the zero-length chunk that ends the body.
    if (reply.chunked > 0) {
      head += "Transfer-Encoding: chunked\r\n";
      std::string chunks;
      for (size_t at = 0; at < reply.body.size(); at += reply.chunked) {
        const size_t n = std::min(reply.chunked, reply.body.size() - at);
        char size_line[24];
        // Chunk sizes are written in hexadecimal, as HTTP requires: 16 bytes are announced as 10.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        chunks += size_line + reply.body.substr(at, n) + "\r\n";
      }
      reply.body = chunks + "0\r\n\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    // One request per connection: a client never reuses a connection, so a
    // scripted drop always reaches the request it was meant for (a client
    // may silently resend a request whose reused connection died).
    head += "Connection: close\r\n\r\n";
    std::string_view body = reply.body;
    bool cut = reply.cut_body_after.has_value();
    // Cutting comes after the head was built, so the head still announces the full body and the
    // client sees it end early. For a chunked reply the limit also counts the size lines and line
    // breaks.
    if (cut) body = body.substr(0, std::min(*reply.cut_body_after, body.size()));
    if (reply.body_delay.count() > 0) {
      // The head goes out by itself before the pause, so the client has status and headers while
      // it waits for the body.
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::steady_timer timer(io, reply.body_delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::async_write(stream, asio::buffer(body.data(), body.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
      co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
    }
    (void)keep_alive;
    {
      // Ends the sending side at TCP level, also under TLS, where no TLS closing message is sent
      // first.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      socket.close(ec);
      co_return;
    }
  }
}

// The coroutine owns the socket and awaits serve_connection, so the references it passes stay
// valid until the connection is done.
asio::awaitable<void> FakeService::Impl::session(tcp::socket socket) {
  if (!tls) {
    co_await serve_connection(socket, socket);
    co_return;
  }
  beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  // A failed handshake, for example when the client rejects the certificate, ends the session
  // without a recorded request.
  if (ec) co_return;
  co_await serve_connection(stream, stream.next_layer());
}

asio::awaitable<void> FakeService::Impl::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor means shutdown; after other accept errors the loop carries on.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // Each session runs as its own coroutine, so a delayed reply does not keep new connections
    // from being accepted.
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

// ------------------------------------------------------------------ public

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    TlsMaterial m = make_tls_material();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(m.server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(m.server_key_pem), asio::ssl::context::pem);
    char tmpl[] = "/tmp/pv-fake-ca-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    impl_->tmp_dir = tmpl;
    impl_->ca_path = impl_->tmp_dir + "/ca.pem";
    // Clients load the CA from a file, whose path ca_file hands out; the destructor removes it
    // with its directory.
    std::ofstream(impl_->ca_path, std::ios::binary) << m.ca_pem;
  }
  // With port 0 the system picks a free port, which port() reports.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work. The acceptor is listening already, so a client can connect as soon as the constructor
  // returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds the Impl pointer, which stays valid because the destructor joins the thread
  // before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeService::~FakeService() {
  // Closing is posted so that it happens on the server thread, which is using the acceptor. stop()
  // then abandons sessions still in progress, so a long reply delay does not hold up the end of a
  // test.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->io.stop();
  });
  impl_->thread.join();
  if (!impl_->tmp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tmp_dir, ec);
  }
}

uint16_t FakeService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeService::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Empty when the service runs without TLS.
const std::string& FakeService::ca_file() const { return impl_->ca_path; }

// Replaces an earlier fixed reply; queued replies still go first, and a handler stays stored but
// hidden.
void FakeService::set_reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}].reply = std::move(reply);
}

void FakeService::push_reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}].queue.push_back(std::move(reply));
}

void FakeService::set_handler(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->routes[{std::move(method), std::move(path)}];
  // choose looks at the fixed reply before the handler, so one left in place would hide the new
  // handler.
  r.reply.reset();
  r.handler = std::move(handler);
}

void FakeService::reset_route(std::string method, std::string path) {
  std::lock_guard lock(impl_->mu);
  // Drops the queue, the fixed reply and the handler together, after which the built-in answer
  // applies again.
  impl_->routes.erase({std::move(method), std::move(path)});
}

void FakeService::set_fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void FakeService::serve_key(std::string path, std::string_view key, uint8_t xor_byte, std::string tail) {
  // tail is appended after the encoding, so it reaches the client as plain text behind the base64.
  serve(std::move(path), Reply::text(200, key_file_text(key, xor_byte) + tail, "text/plain"));
}

void FakeService::set_transcript(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->transcript = std::move(text);
}

void FakeService::set_collections(std::vector<FakeCollection> collections) {
  std::lock_guard lock(impl_->mu);
  impl_->collections = std::move(collections);
}

void FakeService::set_default_dimensions(uint32_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->default_dimensions = n;
}

// Returns a copy, so the caller can go through it while the server thread records more requests.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t FakeService::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record.size();
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Later counts start from zero again, including those wait_for_requests compares; the numbering
  // of chat ids goes on.
  impl_->record.clear();
}

bool FakeService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Returns at once when n requests are already recorded, and false when the time runs out first.
  // Success means that the requests were received, not that they were answered.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->record.size() >= n; });
}

}  // namespace pvtest
