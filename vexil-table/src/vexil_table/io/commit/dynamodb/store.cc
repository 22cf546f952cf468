/*
 * Keeps one table item per dataset version, keyed by base_uri and version, and uses DynamoDB's
 * conditional puts as the claim and update steps of a commit. put_if_absent succeeds for one of
 * the writers racing for a version, and put_if_present later changes the path of the item it made.
 * The queries ask for consistent reads, so a completed claim is visible to the next query.
 * check_manifest_table builds the store and remembers verified table names in a set shared by the
 * whole process. Client failures come back as io errors, a version without an item as not found.
 */
#include "vexil_table/io/commit/dynamodb/store.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "pv/runtime/sync.h"

namespace vexil_table::io::commit::dynamodb {

namespace ddb = pv::aws::dynamodb;

namespace {

// DynamoDB evaluates the condition against the stored item with the same key. Stored items have
// both key attributes, so this holds only where no item exists, and a put over an existing record
// is refused.
constexpr const char* kAbsent = "attribute_not_exists(base_uri) AND attribute_not_exists(version)";
// The opposite condition: the put replaces an existing item and is refused where there is none, so
// an update cannot create a record.
constexpr const char* kPresent = "attribute_exists(base_uri) AND attribute_exists(version)";
// Detached versions (bit 63 set) are never the newest. A detached commit
// records its version in the same table, and every detached number is
// greater than every attached one: asking only for the greatest version
// would open a detached version in place of the dataset's newest one.
constexpr const char* kFirstDetached = "9223372036854775808";

// A refused put condition takes this path as well, so a caller of the put methods cannot tell it
// from a lost answer and has to read the record to find out.
vexil_core::Error client_error(ddb::Error e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::Error::io(pv::BoxError::from(std::move(e)), loc);
}

vexil_core::Error io_text(std::string text, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::Error::io(vexil_core::error::box_text(std::move(text)), loc);
}

// The version has to be a DynamoDB number: as a string, "10" would sort before "9" and the
// newest-first query would go wrong.
ddb::Item key_of(const std::string& base_uri, std::string version_digits) {
  return ddb::Item{{"base_uri", ddb::AttributeValue::s(base_uri)},
                   {"version", ddb::AttributeValue::n(std::move(version_digits))}};
}

// Names of the tables already checked in this process. The name alone
// counts: a table checked through one client is taken as checked for every
// later client.
pv::runtime::RwLock<std::set<std::string>>& checked_tables() {
  // Allocated once and not destroyed, so tasks still running at process exit do not meet a dead
  // lock or set.
  static auto* tables = new pv::runtime::RwLock<std::set<std::string>>();
  return *tables;
}

// An unsigned 64-bit decimal with an optional "+"; the parser's complaint
// otherwise.
std::optional<std::string> parse_u64(std::string_view text, uint64_t& out) {
  // "+42" gives 42, while "" and "+" are both reported as empty. Use out only when nullopt is
  // returned: "12x" yields a complaint but still stores 12.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("cannot parse integer from empty string");
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return std::string("number too large to fit in target type");
  // from_chars stops at the first character that is not a digit and still reports success, so the
  // end position must be checked too; "1.5" is rejected here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::string("invalid digit found in string");
  return std::nullopt;
}

}  // namespace

void DynamoDBExternalManifestStore::debug_fmt(pv::DebugWriter& w) const {
  w.record("DynamoDBExternalManifestStore")
      .field_with("client", [&](pv::DebugWriter& iw) { iw.write(client->debug()); })
      .field("table_name", table_name)
      .field("committer_name", committer_name)
      .finish();
}

Task<vexil_core::Result<std::string>> DynamoDBExternalManifestStore::get(std::string base_uri, uint64_t version) const {
  auto item = co_await client->get_item(table_name, key_of(base_uri, std::to_string(version)), true);
  if (!item) co_return pv::Err(client_error(std::move(item).error()));
  // A missing item needs its own error kind: the handler's version_path searches the object store
  // only after NotFound. An item with a missing or mistyped path is an io error and does not start
  // that search.
  if (!item.value())
    co_return pv::Err(
        vexil_core::Error::not_found(fmt::format("dynamodb not found: base_uri: {}; version: {}", base_uri, version)));
  auto it = item.value()->find("path");
  if (it == item.value()->end()) co_return pv::Err(io_text("key path is not present"));
  auto path = it->second.as_s();
  if (!path) co_return pv::Err(io_text("key path is not a string"));
  co_return std::move(*path);
}

Task<vexil_core::Result<std::optional<std::pair<uint64_t, std::string>>>> DynamoDBExternalManifestStore::latest_version(
    std::string base_uri) const {
  using Out = std::optional<std::pair<uint64_t, std::string>>;
  ddb::QueryInput q;
  q.table_name = table_name;
  // The bound is strict: with versions 7, 8 and 9223372036854775809 recorded, the query sees only
  // 7 and 8 and returns 8.
  q.key_condition_expression = "base_uri = :base_uri AND version < :detached";
  q.expression_attribute_values = {{":base_uri", ddb::AttributeValue::s(base_uri)},
                                   {":detached", ddb::AttributeValue::n(kFirstDetached)}};
  // Items of one base_uri are sorted by version, so reading backwards with a limit of one yields
  // the greatest. The bound is part of the key condition, not a filter, so the limit is not spent
  // on detached items.
  q.scan_index_forward = false;
  q.limit = 1;
  q.consistent_read = true;
  auto answer = co_await client->query(std::move(q));
  if (!answer) co_return pv::Err(client_error(std::move(answer).error()));
  const auto& items = answer.value().items;
  // No records is a normal answer, not an error; the handler then looks for manifests in the
  // object store.
  if (!items || items->empty()) co_return Out();
  if (items->size() > 1)
    co_return pv::Err(io_text(fmt::format("dynamodb table: {} return unexpected number of items", table_name)));
  const ddb::Item& item = items->front();
  auto v = item.find("version");
  if (v == item.end())
    co_return pv::Err(io_text(fmt::format(
        "dynamodb error: found entries for {} but the returned data does not contain version column", base_uri)));
  auto p = item.find("path");
  if (p == item.end())
    co_return pv::Err(io_text(fmt::format(
        "dynamodb error: found entries for {} but the returned data does not contain path column", base_uri)));
  auto digits = v->second.as_n();
  auto path = p->second.as_s();
  if (!digits || !path)
    co_return pv::Err(io_text(
        fmt::format("dynamodb error: found entries for {} but the returned data is not number type", base_uri)));
  // DynamoDB numbers also cover negative and fractional values, which a version cannot hold; those
  // fail in parse_u64.
  uint64_t version = 0;
  if (auto complaint = parse_u64(*digits, version))
    co_return pv::Err(io_text(
        fmt::format("dynamodb error: could not parse the version number returned {}, error: {}", *digits, *complaint)));
  co_return Out(std::pair<uint64_t, std::string>(version, std::move(*path)));
}

Task<vexil_core::Status> DynamoDBExternalManifestStore::put_if_absent(std::string base_uri, uint64_t version,
                                                                      std::string path) const {
  ddb::Item item = key_of(base_uri, std::to_string(version));
  item["path"] = ddb::AttributeValue::s(std::move(path));
  item["committer"] = ddb::AttributeValue::s(committer_name);
  // This put is the atomic point that decides who owns the version. An error does not prove that
  // nothing was written, since the answer may have been lost after the put took effect.
  auto r = co_await client->put_item(table_name, std::move(item), std::string(kAbsent));
  if (!r) co_return pv::Err(client_error(std::move(r).error()));
  co_return vexil_core::Status();
}

Task<vexil_core::Status> DynamoDBExternalManifestStore::put_if_present(std::string base_uri, uint64_t version,
                                                                       std::string path) const {
  ddb::Item item = key_of(base_uri, std::to_string(version));
  item["path"] = ddb::AttributeValue::s(std::move(path));
  // A put replaces the whole item, so the committer must be written again. A task that finishes
  // another writer's publish thereby records its own committer name.
  item["committer"] = ddb::AttributeValue::s(committer_name);
  auto r = co_await client->put_item(table_name, std::move(item), std::string(kPresent));
  if (!r) co_return pv::Err(client_error(std::move(r).error()));
  co_return vexil_core::Status();
}

Task<vexil_core::Status> DynamoDBExternalManifestStore::delete_(std::string base_uri) const {
  ddb::QueryInput q;
  q.table_name = table_name;
  // Unlike latest_version, this sets no upper bound, so detached versions are deleted too.
  q.key_condition_expression = "base_uri = :base_uri";
  q.expression_attribute_values = {{":base_uri", ddb::AttributeValue::s(base_uri)}};
  q.consistent_read = true;
  // Every page, not only the first: records left behind would haunt a
  // dataset created again at the same place.
  for (;;) {
    // The query is copied, not moved, because the next round reuses it with a new start key.
    auto page = co_await client->query(q);
    if (!page) co_return pv::Err(client_error(std::move(page).error()));
    if (page.value().items) {
      for (const auto& item : *page.value().items) {
        auto v = item.find("version");
        if (v == item.end()) continue;
        auto digits = v->second.as_n();
        if (!digits) continue;
        // The digits go back exactly as stored, so the key matches without a trip through an
        // integer. A failure part way leaves the remaining records, and calling again continues
        // with those.
        auto r = co_await client->delete_item(table_name, key_of(base_uri, *digits));
        if (!r) co_return pv::Err(client_error(std::move(r).error()));
      }
    }
    // A page can be empty and still have a successor, so the continuation key, not the item count,
    // ends the loop.
    if (!page.value().last_evaluated_key) break;
    q.exclusive_start_key = std::move(page.value().last_evaluated_key);
  }
  co_return vexil_core::Status();
}

Task<vexil_core::Result<ExternalManifestStorePtr>> check_manifest_table(ddb::ClientPtr client, std::string table_name,
                                                                        std::string committer_name) {
  auto store = std::make_shared<DynamoDBExternalManifestStore>(client, table_name, std::move(committer_name));
  {
    // The lock is released before the request below, so a slow answer does not block others. Two
    // tasks may then both check a new table; the second insert changes nothing.
    auto guard = co_await checked_tables().read();
    if (guard->count(table_name)) co_return ExternalManifestStorePtr(std::move(store));
  }
  auto described = co_await client->describe_table(table_name);
  if (!described) co_return pv::Err(client_error(std::move(described).error()));
  const auto& table = described.value().table;
  if (!table) co_return pv::Err(io_text(fmt::format("dynamodb table: {} does not exist", table_name)));
  if (!table->key_schema)
    co_return pv::Err(io_text(fmt::format("dynamodb table: {} does not have a key schema", table_name)));
  const auto& keys = *table->key_schema;
  bool has_hash = false, has_range = false;
  // Looks at the last two schema entries, starting from the end, in either order. A table with
  // only a HASH key passes n = 0 and fails at n = 1.
  for (size_t n = 0; n < 2; ++n) {
    if (n >= keys.size())
      co_return pv::Err(io_text(fmt::format("dynamodb table: {} must have HASH and RANGE keys", table_name)));
    const auto& k = keys[keys.size() - 1 - n];
    if (k.key_type == "HASH" && k.attribute_name == "base_uri") {
      has_hash = true;
    } else if (k.key_type == "RANGE" && k.attribute_name == "version") {
      has_range = true;
    } else {
      co_return pv::Err(io_text(
          fmt::format("dynamodb table: {} unknown key type encountered name:{}", table_name, k.attribute_name)));
    }
  }
  if (!has_hash || !has_range)
    co_return pv::Err(io_text(fmt::format(
        "dynamodb table: {} must have HASH and RANGE keys, named `base_uri` and `version` respectively", table_name)));
  {
    // Only a table that passed is remembered, so a failed check is repeated on the next call.
    auto guard = co_await checked_tables().write();
    guard->insert(table_name);
  }
  co_return ExternalManifestStorePtr(std::move(store));
}

Task<bool> manifest_table_checked(std::string table_name) {
  auto guard = co_await checked_tables().read();
  co_return guard->count(table_name) > 0;
}

}  // namespace vexil_table::io::commit::dynamodb
