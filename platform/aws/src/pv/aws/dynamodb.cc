/*
 * Turns typed table operations into signed DynamoDB JSON requests and reads the answers back into
 * typed results. Each operation builds a JSON object, hands it to `Client::call`, and picks the
 * fields it needs from the returned document. `call` alone signs, sends, retries and sorts
 * failures into `Error` kinds, so the operations only pass its errors on. `Client::make` validates
 * the endpoint and the provider first, and `call` relies on both. The random generator behind the
 * retry pauses is shared by all clients in the process and guarded by a mutex.
 */
#include "pv/aws/dynamodb.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "pv/aws/sigv4.h"
#include "pv/json/codec.h"

namespace pv::aws::dynamodb {

namespace json = pv::json;

// ---- attribute values ---------------------------------------------------------

AttributeValue AttributeValue::s(std::string v) {
  return AttributeValue(json::Value(json::Object{{"S", std::move(v)}}));
}
// Numbers travel as strings, so n("12") becomes {"N": "12"} and no digits are lost to floating
// point. The text is not checked here.
AttributeValue AttributeValue::n(std::string digits) {
  return AttributeValue(json::Value(json::Object{{"N", std::move(digits)}}));
}

// The single key of the wire object is the type tag: {"N": "12"} gives "N". A non-object, or an
// object with zero or several keys, gives an empty string.
std::string AttributeValue::type() const {
  if (!wire_.is_object() || wire_.as_object().size() != 1) return {};
  return wire_.as_object().front().first;
}

// Never converts between types: asking for "N" on {"S": "12"} gives nullopt, as does a payload
// that is not a string. An empty string payload still counts as a value.
static std::optional<std::string> typed_text(const json::Value& wire, std::string_view type) {
  if (!wire.is_object() || wire.as_object().size() != 1) return std::nullopt;
  const auto& [name, value] = wire.as_object().front();
  if (name != type || !value.is_string()) return std::nullopt;
  return value.as_string();
}

std::optional<std::string> AttributeValue::as_s() const { return typed_text(wire_, "S"); }
std::optional<std::string> AttributeValue::as_n() const { return typed_text(wire_, "N"); }

json::Value item_to_json(const Item& item) {
  json::Object o;
  for (const auto& [k, v] : item) o.emplace_back(k, v.wire());
  return json::Value(std::move(o));
}

// Checks only the outer shape. Each attribute is wrapped as it came, so a malformed one shows up
// later as an empty type() or a nullopt from as_s() and as_n(). If a name occurs twice, the last
// value stays.
pv::Result<Item, std::string> item_from_json(const json::Value& v) {
  if (!v.is_object()) return pv::Err(std::string("an item is not an object"));
  Item item;
  for (const auto& [k, a] : v.as_object()) item[k] = AttributeValue(a);
  return item;
}

// ---- errors ---------------------------------------------------------------------

Error Error::service(uint16_t status, std::string type, std::string message) {
  // The only factory that fills in the status and type, so the is_… predicates can be true for
  // this kind alone; elsewhere the status stays 0.
  Error e(Kind::Service);
  e.status_ = status;
  e.type_ = std::move(type);
  e.message_ = std::move(message);
  return e;
}
Error Error::credentials(pv::BoxError source) {
  Error e(Kind::Credentials);
  // A fixed text for message(); display() prefers the text of the source, which says what went
  // wrong in the provider.
  e.message_ = "failed to load credentials";
  e.source_ = std::move(source);
  return e;
}
// Also used for failures before anything is sent: an invalid endpoint or an HTTP client that
// cannot be built.
Error Error::transport(std::string detail) {
  Error e(Kind::Transport);
  e.message_ = std::move(detail);
  return e;
}
Error Error::decode(std::string detail) {
  Error e(Kind::Decode);
  e.message_ = std::move(detail);
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Service:
      return fmt::format("DynamoDB service error {} ({}): {}", type_, status_, message_);
    case Kind::Credentials:
      return fmt::format("DynamoDB credentials error: {}", source_ ? source_->display() : message_);
    case Kind::Transport:
      return fmt::format("DynamoDB request failed: {}", message_);
    case Kind::Decode:
      return fmt::format("DynamoDB answer could not be read: {}", message_);
  }
  return message_;
}

std::string Error::debug() const {
  // Indexed by the numeric value of Kind, so the order here must follow the enum's declaration.
  static const char* names[] = {"Service", "Credentials", "Transport", "Decode"};
  return fmt::format("DynamoDbError {{ kind: {}, status: {}, type: \"{}\", message: \"{}\" }}",
                     names[static_cast<int>(kind_)], status_, type_, message_);
}

// ---- client -----------------------------------------------------------------------

namespace {

struct ParsedEndpoint {
  std::string scheme;
  std::string host;  // with ":port" when given
};

std::optional<ParsedEndpoint> parse_endpoint(std::string_view e) {
  auto pos = e.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  ParsedEndpoint p{std::string(e.substr(0, pos)), std::string(e.substr(pos + 3))};
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  while (!p.host.empty() && p.host.back() == '/') p.host.pop_back();
  // Requests go to the root path and the host is signed verbatim, so a path, query, fragment, user
  // part or space left in it is refused.
  if (p.host.empty() || p.host.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
  return p;
}

// Throttling can be reported with a 4xx status, which is why `call` looks at the type as well as
// at the status.
bool retryable_type(std::string_view t) {
  return t == "ThrottlingException" || t == "ProvisionedThroughputExceededException" || t == "RequestLimitExceeded" ||
         t == "InternalServerError" || t == "ServiceUnavailable";
}

// "com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException" ->
// "ConditionalCheckFailedException"
std::string short_type(std::string_view t) {
  auto pos = t.rfind('#');
  if (pos != std::string_view::npos) t = t.substr(pos + 1);
  // The type may be followed by a colon and more text; "ValidationException:extra" is cut to
  // "ValidationException".
  auto colon = t.find(':');
  if (colon != std::string_view::npos) t = t.substr(0, colon);
  return std::string(t);
}

// The body is preferred and the response header is the fallback for the type. A body that is not
// JSON therefore still yields an error with the HTTP status and the status text as its message.
Error service_error(const pv::http::Response& resp, std::string_view body) {
  std::string type;
  std::string message;
  auto parsed = json::from_str<json::Value>(body);
  if (parsed) {
    const json::Value& v = parsed.value();
    if (auto* t = v.find("__type"); t && t->is_string()) type = short_type(t->as_string());
    // Both spellings are tried; if both are present as strings, the later "Message" wins.
    for (const char* key : {"message", "Message"}) {
      if (auto* m = v.find(key); m && m->is_string()) message = m->as_string();
    }
  }
  if (type.empty()) {
    if (auto h = resp.header("x-amzn-ErrorType")) type = short_type(*h);
  }
  if (message.empty()) message = resp.status_display();
  return Error::service(resp.status(), std::move(type), std::move(message));
}

// A pause drawn from the upper half of the window.
std::chrono::milliseconds jittered(std::chrono::milliseconds window) {
  // The engine is not thread-safe and coroutines on several threads may draw from it, so each draw
  // holds the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  // Both bounds are inclusive: a 25 ms window draws from 12 to 25 ms. The spread keeps clients
  // that failed together from retrying in step.
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(window.count() / 2, window.count())(rng));
}

}  // namespace

pv::Result<std::shared_ptr<const Client>, Error> Client::make(ClientConfig config) {
  // An explicit endpoint replaces only the address; config.region still goes into the signature.
  std::string endpoint =
      config.endpoint ? *config.endpoint : fmt::format("https://dynamodb.{}.amazonaws.com", config.region);
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) return pv::Err(Error::transport(fmt::format("invalid endpoint \"{}\"", endpoint)));
  // `call` dereferences the provider without a check, so a null one has to be stopped here.
  if (!config.credentials) return pv::Err(Error::credentials(pv::BoxError::msg("no credential provider")));
  pv::http::ClientOptions opts;
  opts.timeout = config.request_timeout;
  // The signature covers the host, so a request redirected to another host would no longer match
  // it.
  opts.max_redirects = 0;
  auto http = pv::http::Client::build(opts);
  if (!http) return pv::Err(Error::transport(http.error().display()));
  // Rebuilt from the parsed parts, which drops trailing slashes; `call` appends its own "/".
  std::string ep = parsed->scheme + "://" + parsed->host;
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const Client>(new Client(std::move(config), ep, parsed->host, std::move(http).value()));
}

std::string Client::debug() const {
  return fmt::format("DynamoDbClient {{ endpoint: \"{}\", region: \"{}\", credentials: \"{}\" }}", endpoint_,
                     config_.region, config_.credentials ? config_.credentials->name() : "none");
}

Task<Result<json::Value>> Client::call(std::string operation, json::Value input) const {
  // Body, target and hash are the same for every attempt and computed once. Credentials, time and
  // signature are renewed inside the loop.
  const std::string body = input.to_string();
  const std::string target = "DynamoDB_20120810." + operation;
  const std::string payload_hash = hex_sha256(body);
  std::chrono::milliseconds backoff = config_.initial_backoff;
  for (uint32_t attempt = 0;; ++attempt) {
    // With max_retries = 3 the attempts run from 0 to 3, four sends in total; with 0 there is a
    // single send.
    const bool last = attempt >= config_.max_retries;
    // Credentials are asked for every attempt: the provider decides about
    // caching and expiry.
    auto creds = co_await config_.credentials->provide();
    if (!creds) co_return pv::Err(Error::credentials(std::move(creds).error()));

    SignInput in;
    in.method = "POST";
    in.host = host_;
    in.path = "/";
    // These two values are signed, so they must equal the ones set on the request below.
    in.headers = {{"content-type", "application/x-amz-json-1.0"}, {"x-amz-target", target}};
    in.payload_sha256 = payload_hash;
    in.region = config_.region;
    in.service = "dynamodb";
    // Read anew for each attempt, because the service rejects signatures whose time is too far
    // from its own.
    in.time = config_.clock ? config_.clock() : std::chrono::system_clock::now();
    SignedHeaders signed_headers = sign(in, creds.value());

    pv::http::Request req = pv::http::Request::post(endpoint_ + "/");
    req.header("Content-Type", "application/x-amz-json-1.0");
    req.header("X-Amz-Target", target);
    // Adds just what `sign` produced: date, authorization and, if there is one, the session token.
    // The headers passed in are not returned, hence the explicit ones above.
    for (auto& [k, v] : signed_headers.headers) req.header(k, v);
    req.raw(pv::Bytes::copy_from(body), std::string("application/x-amz-json-1.0"));

    auto resp = co_await http_.send(std::move(req));
    std::optional<Error> failure;
    bool retry = false;
    if (!resp) {
      failure = Error::transport(resp.error().display());
      retry = true;
    } else {
      auto text = resp.value().text();
      if (!text) {
        failure = Error::transport(text.error().display());
        retry = true;
      } else if (resp.value().is_success()) {
        // An empty success body is read as an empty object, so callers simply find no fields. An
        // unreadable success body is a decode error and is not retried.
        auto parsed = json::from_str<json::Value>(text.value().empty() ? std::string_view("{}") : text.value());
        if (!parsed) co_return pv::Err(Error::decode(parsed.error().display()));
        co_return std::move(parsed).value();
      } else {
        failure = service_error(resp.value(), text.value());
        // Other service errors, such as a failed condition, would fail the same way again and go
        // back at once.
        retry = resp.value().status() >= 500 || retryable_type(failure->error_type());
      }
    }
    // Success has already returned, so `failure` is set on every path that gets here.
    if (!retry || last) co_return pv::Err(std::move(*failure));
    // A pause from the upper half of a doubling window.
    auto pause = jittered(backoff);
    co_await pv::runtime::sleep_for(pause);
    // With the defaults the windows are 25, 50 and 100 ms, so the pauses add up to at most 175 ms.
    backoff *= 2;
  }
}

Task<Result<DescribeTableOutput>> Client::describe_table(std::string table_name) const {
  json::Value input(json::Object{{"TableName", std::move(table_name)}});
  auto answer = co_await call("DescribeTable", std::move(input));
  if (!answer) co_return pv::Err(std::move(answer).error());
  DescribeTableOutput out;
  const json::Value* t = answer.value().find("Table");
  // A missing "Table" is not an error; the caller gets an output whose table is unset.
  if (!t || !t->is_object()) co_return out;
  TableDescription d;
  if (auto* n = t->find("TableName"); n && n->is_string()) d.table_name = n->as_string();
  if (auto* s = t->find("TableStatus"); s && s->is_string()) d.table_status = s->as_string();
  if (auto* ks = t->find("KeySchema"); ks && ks->is_array()) {
    std::vector<KeySchemaElement> elems;
    for (const auto& e : ks->as_array()) {
      KeySchemaElement k;
      if (auto* a = e.find("AttributeName"); a && a->is_string()) k.attribute_name = a->as_string();
      if (auto* kt = e.find("KeyType"); kt && kt->is_string()) k.key_type = kt->as_string();
      // Incomplete elements are kept with empty strings, so the list has as many entries as the
      // service sent.
      elems.push_back(std::move(k));
    }
    d.key_schema = std::move(elems);
  }
  out.table = std::move(d);
  co_return out;
}

Task<Result<std::optional<Item>>> Client::get_item(std::string table_name, Item key, bool consistent_read) const {
  json::Object o{{"TableName", std::move(table_name)}, {"Key", item_to_json(key)}};
  if (consistent_read) o.emplace_back("ConsistentRead", true);
  auto answer = co_await call("GetItem", json::Value(std::move(o)));
  if (!answer) co_return pv::Err(std::move(answer).error());
  const json::Value* item = answer.value().find("Item");
  // The service leaves "Item" out when the key does not exist, which is a successful empty result.
  if (!item) co_return std::optional<Item>();
  auto parsed = item_from_json(*item);
  if (!parsed) co_return pv::Err(Error::decode(parsed.error()));
  co_return std::optional<Item>(std::move(parsed).value());
}

// Without a condition, an existing item with the same key is replaced. A condition that does not
// hold comes back as a service error for which is_conditional_check_failed() is true.
Task<Result<void>> Client::put_item(std::string table_name, Item item,
                                    std::optional<std::string> condition_expression) const {
  json::Object o{{"TableName", std::move(table_name)}, {"Item", item_to_json(item)}};
  if (condition_expression) o.emplace_back("ConditionExpression", std::move(*condition_expression));
  auto answer = co_await call("PutItem", json::Value(std::move(o)));
  if (!answer) co_return pv::Err(std::move(answer).error());
  co_return pv::Result<void, Error>();
}

Task<Result<QueryOutput>> Client::query(QueryInput input) const {
  json::Object values;
  for (const auto& [k, v] : input.expression_attribute_values) values.emplace_back(k, v.wire());
  json::Object o{{"TableName", std::move(input.table_name)},
                 {"KeyConditionExpression", std::move(input.key_condition_expression)}};
  // DynamoDB refuses an empty ExpressionAttributeValues map, so it is left out.
  if (!values.empty()) o.emplace_back("ExpressionAttributeValues", json::Value(std::move(values)));
  // False is meaningful here (descending sort key order), so the field is sent whenever it is set,
  // not just when true.
  if (input.scan_index_forward) o.emplace_back("ScanIndexForward", *input.scan_index_forward);
  if (input.limit) o.emplace_back("Limit", static_cast<int64_t>(*input.limit));
  if (input.consistent_read) o.emplace_back("ConsistentRead", true);
  if (input.exclusive_start_key) o.emplace_back("ExclusiveStartKey", item_to_json(*input.exclusive_start_key));
  auto answer = co_await call("Query", json::Value(std::move(o)));
  if (!answer) co_return pv::Err(std::move(answer).error());
  QueryOutput out;
  if (auto* items = answer.value().find("Items"); items && items->is_array()) {
    std::vector<Item> list;
    for (const auto& i : items->as_array()) {
      auto parsed = item_from_json(i);
      // One item that is not an object fails the whole page rather than being dropped silently.
      if (!parsed) co_return pv::Err(Error::decode(parsed.error()));
      list.push_back(std::move(parsed).value());
    }
    out.items = std::move(list);
  }
  // An absent key marks the last page. A page may hold no items and still carry a key, so loop on
  // the key and not on the item count.
  if (auto* lek = answer.value().find("LastEvaluatedKey"); lek && lek->is_object()) {
    auto parsed = item_from_json(*lek);
    if (!parsed) co_return pv::Err(Error::decode(parsed.error()));
    out.last_evaluated_key = std::move(parsed).value();
  }
  co_return out;
}

// Deleting a key that does not exist also succeeds, since no condition is sent.
Task<Result<void>> Client::delete_item(std::string table_name, Item key) const {
  json::Object o{{"TableName", std::move(table_name)}, {"Key", item_to_json(key)}};
  auto answer = co_await call("DeleteItem", json::Value(std::move(o)));
  if (!answer) co_return pv::Err(std::move(answer).error());
  co_return pv::Result<void, Error>();
}

}  // namespace pv::aws::dynamodb
