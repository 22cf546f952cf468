// A small DynamoDB client: the JSON 1.0 protocol over our HTTP client,
// signed with SigV4. It covers the calls the engine's version table needs
// (DescribeTable, GetItem, PutItem with a condition, Query with pages,
// DeleteItem) and a raw call for tools and tests.
//
// Credentials are asked of the provider for every request (no caching in
// the client). Throttling answers, 5xx answers and transport failures are
// retried with a growing pause; every other failure comes back as an error
// carrying the service's error type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/aws/credentials.h"
#include "pv/base/error.h"
#include "pv/base/result.h"
#include "pv/http/client.h"
#include "pv/json/value.h"
#include "pv/runtime/runtime.h"

namespace pv::aws::dynamodb {

template <class T = void>
using Task = pv::runtime::Task<T>;

// One attribute value in its wire form, e.g. {"S": "x"} or {"N": "12"}.
class AttributeValue {
 public:
  AttributeValue() = default;
  explicit AttributeValue(pv::json::Value wire) : wire_(std::move(wire)) {}
  static AttributeValue s(std::string v);
  static AttributeValue n(std::string digits);

  // The value when it is of that type.
  std::optional<std::string> as_s() const;
  std::optional<std::string> as_n() const;
  // "S", "N", "B", "BOOL", "NULL", "M", "L", …; empty for a malformed value.
  std::string type() const;
  const pv::json::Value& wire() const { return wire_; }
  friend bool operator==(const AttributeValue& a, const AttributeValue& b) { return a.wire_ == b.wire_; }

 private:
  pv::json::Value wire_;
};

using Item = std::map<std::string, AttributeValue>;

struct KeySchemaElement {
  std::string attribute_name;
  std::string key_type;  // "HASH", "RANGE" or whatever the service sent
};

struct TableDescription {
  std::string table_name;
  std::optional<std::vector<KeySchemaElement>> key_schema;
  std::optional<std::string> table_status;
};

struct DescribeTableOutput {
  std::optional<TableDescription> table;
};

struct QueryInput {
  std::string table_name;
  std::string key_condition_expression;
  std::map<std::string, AttributeValue> expression_attribute_values;
  std::optional<bool> scan_index_forward;
  std::optional<int32_t> limit;
  bool consistent_read = false;
  std::optional<Item> exclusive_start_key;
};

struct QueryOutput {
  std::optional<std::vector<Item>> items;
  std::optional<Item> last_evaluated_key;
};

// A failed call.
class Error : public pv::ErrorValue {
 public:
  enum class Kind {
    Service,      // the service answered with an error
    Credentials,  // the credential provider failed
    Transport,    // no answer (connection, time-out)
    Decode,       // an answer we could not read
  };
  static Error service(uint16_t status, std::string type, std::string message);
  static Error credentials(pv::BoxError source);
  static Error transport(std::string detail);
  static Error decode(std::string detail);

  Kind kind() const { return kind_; }
  // The service's error type without its namespace, e.g.
  // "ConditionalCheckFailedException"; empty for other kinds.
  const std::string& error_type() const { return type_; }
  uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }
  bool is_conditional_check_failed() const { return type_ == "ConditionalCheckFailedException"; }
  bool is_resource_not_found() const { return type_ == "ResourceNotFoundException"; }

  std::string display() const override;
  std::string debug() const override;
  const pv::BoxError* source() const override { return source_ ? &*source_ : nullptr; }

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  uint16_t status_ = 0;
  std::string type_;
  std::string message_;
  std::optional<pv::BoxError> source_;
};

template <class T>
using Result = pv::Result<T, Error>;

struct ClientConfig {
  std::string region = "us-east-1";
  // "https://host[:port]" or "http://…"; default
  // "https://dynamodb.{region}.amazonaws.com".
  std::optional<std::string> endpoint;
  CredentialProviderPtr credentials;
  // Retries after the first attempt, for throttling, 5xx and transport
  // failures.
  uint32_t max_retries = 3;
  std::chrono::milliseconds initial_backoff{25};
  std::chrono::milliseconds request_timeout{30000};
  // The signing clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Client {
 public:
  static pv::Result<std::shared_ptr<const Client>, Error> make(ClientConfig config);

  // The endpoint requests go to.
  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return config_.region; }
  // "DynamoDbClient { endpoint: …, region: …, credentials: <provider name> }"
  std::string debug() const;

  Task<Result<DescribeTableOutput>> describe_table(std::string table_name) const;
  // The item, or nullopt when there is none.
  Task<Result<std::optional<Item>>> get_item(std::string table_name, Item key, bool consistent_read) const;
  Task<Result<void>> put_item(std::string table_name, Item item, std::optional<std::string> condition_expression) const;
  // One page; follow `last_evaluated_key` for the next.
  Task<Result<QueryOutput>> query(QueryInput input) const;
  Task<Result<void>> delete_item(std::string table_name, Item key) const;

  // Any operation by its name ("CreateTable", …) with its JSON input; the
  // JSON answer.
  Task<Result<pv::json::Value>> call(std::string operation, pv::json::Value input) const;

 private:
  Client(ClientConfig config, std::string endpoint, std::string host, pv::http::Client http)
      : config_(std::move(config)), endpoint_(std::move(endpoint)), host_(std::move(host)), http_(std::move(http)) {}
  ClientConfig config_;
  std::string endpoint_;
  std::string host_;
  pv::http::Client http_;
};

using ClientPtr = std::shared_ptr<const Client>;

// Item attributes to and from their JSON object form.
pv::json::Value item_to_json(const Item& item);
pv::Result<Item, std::string> item_from_json(const pv::json::Value& v);

}  // namespace pv::aws::dynamodb
