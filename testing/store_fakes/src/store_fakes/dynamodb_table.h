// Creates a version table on a DynamoDB emulator for a test and waits until
// it is ACTIVE. Header-only: the test links the DynamoDB client itself.
#pragma once

#include <string>
#include <vector>

#include "pv/aws/dynamodb.h"
#include "pv/json/codec.h"
#include "pv/runtime/runtime.h"

namespace store_fakes {

struct KeyAttribute {
  std::string name;
  std::string key_type;   // "HASH" or "RANGE"
  std::string attr_type;  // "S" or "N"
};

// The default schema is the one the engine's version table needs:
// base_uri (HASH, S) and version (RANGE, N). Returns an empty text on
// success, else what went wrong.
inline std::string create_dynamodb_table(const pv::aws::dynamodb::Client& client, const std::string& name,
                                         std::vector<KeyAttribute> keys = {{"base_uri", "HASH", "S"},
                                                                           {"version", "RANGE", "N"}}) {
  namespace json = pv::json;
  json::Array defs;
  json::Array schema;
  for (const auto& k : keys) {
    bool seen = false;
    for (const auto& d : defs) seen = seen || d.find("AttributeName")->as_string() == k.name;
    if (!seen) defs.push_back(json::Object{{"AttributeName", k.name}, {"AttributeType", k.attr_type}});
    schema.push_back(json::Object{{"AttributeName", k.name}, {"KeyType", k.key_type}});
  }
  json::Value input(
      json::Object{{"TableName", name},
                   {"AttributeDefinitions", std::move(defs)},
                   {"KeySchema", std::move(schema)},
                   {"ProvisionedThroughput", json::Object{{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
  auto created = pv::runtime::block_on(client.call("CreateTable", std::move(input)));
  if (!created) return created.error().display();
  // The emulator turns the table ACTIVE just after answering.
  for (int i = 0; i < 2000; ++i) {
    auto d = pv::runtime::block_on(client.describe_table(name));
    if (!d) return d.error().display();
    if (d.value().table && d.value().table->table_status == "ACTIVE") return {};
  }
  return "table " + name + " never became ACTIVE";
}

}  // namespace store_fakes
