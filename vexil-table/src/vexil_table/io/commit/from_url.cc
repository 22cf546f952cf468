/*
 * Chooses a commit handler by the scheme of a dataset location and, for `s3+ddb`, builds the
 * DynamoDB client behind it. That branch keeps a fixed order: the query is checked, then the
 * endpoint, then credentials are resolved, then the client is made and the table checked. A
 * malformed query or refused endpoint thus ends the call before credentials are asked for. The
 * client draws its credentials through an adaptor over the provider resolved for the object store,
 * which stamps an expiry of its own on them.
 */
#include "vexil_table/io/commit/from_url.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <cctype>

#include "pv/base/utf8.h"
#include "vexil_io/aws_credentials.h"
#include "vexil_io/url.h"
#include "vexil_table/io/commit/dynamodb/store.h"
#include "vexil_table/io/commit/external_manifest/handler.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil_table::io::commit {

namespace {

constexpr const char* kOneQuery = "`s3+ddb://` scheme and expects exactly one query `ddbTableName`";
constexpr const char* kEmptyTable = "`s3+ddb://` scheme requires non empty dynamodb table name";

// True when form decoding would change the text: a "+", or a "%" with two hex digits after it. The
// bound `i + 2 < s.size()` keeps both digit reads inside the text, so a trailing "%4" is no
// escape.
bool has_plus_or_escape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') return true;
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return true;
  }
  return false;
}

// The form-encoded pairs of a query: "&"-separated, empty pieces skipped;
// names and values as written.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::optional<std::string>& query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query) return out;
  size_t start = 0;
  // The bound is `<=` so that the piece after the last "&" is visited too; when that piece is
  // empty it is skipped and `start` moves past the size. "&a=1&&b" gives (a, 1) and (b, empty).
  while (start <= query->size()) {
    size_t end = query->find('&', start);
    if (end == std::string::npos) end = query->size();
    std::string_view piece(query->data() + start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(std::string(piece), "");
      } else {
        // Only the first "=" splits, so "k=a=b" has the value "a=b".
        out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

// Both arguments are taken by value: the coroutine frame owns them, so they outlive each
// suspension.
Task<vexil_core::Result<CommitHandlerPtr>> dynamodb_handler(vexil_io::Url url, vexil_io::StoreParams params) {
  auto pairs = query_pairs(url.query);
  if (pairs.size() != 1) co_return pv::Err(vexil_core::error::invalid_input_from_str(kOneQuery));
  const auto& [name, value] = pairs.front();
  // The pairs are not decoded, so text that decoding would change is refused instead of being used
  // literally as a table name.
  if (name != "ddbTableName" || has_plus_or_escape(name) || has_plus_or_escape(value))
    co_return pv::Err(vexil_core::error::invalid_input_from_str(kOneQuery));
  if (value.empty()) co_return pv::Err(vexil_core::error::invalid_input_from_str(kEmptyTable));
  std::string table_name = value;

  std::unordered_map<std::string, std::string> options =
      params.storage_options.value_or(std::unordered_map<std::string, std::string>{});
  auto endpoint = dynamodb_endpoint_option(options);
  if (endpoint) {
    auto ok = check_dynamodb_endpoint(*endpoint);
    if (!ok) co_return pv::Err(std::move(ok).error());
  }
  auto typed =
      vexil_io::object_store::storage_options_collect_typed_s3(vexil_io::object_store::storage_options_new(options));
  std::optional<std::string> region;
  // Without the option `region` stays empty; the client below takes the region that the credential
  // lookup returns, not this one.
  if (auto it = typed.find("aws_region"); it != typed.end()) region = it->second;
  auto resolved = co_await vexil_io::object_store::resolve_aws_credentials(params.credentials_refresh_offset,
                                                                           params.credentials, &typed, region);

  pv::aws::dynamodb::ClientConfig config;
  config.region = resolved.region;
  config.endpoint = endpoint;
  config.credentials = std::make_shared<OSObjectStoreToAwsCredAdaptor>(resolved.provider);
  auto client = pv::aws::dynamodb::Client::make(std::move(config));
  if (!client) co_return pv::Err(vexil_core::Error::io(pv::BoxError::from(std::move(client).error())));
  auto store = co_await dynamodb::check_manifest_table(client.value(), table_name, "vexildb");
  if (!store) co_return pv::Err(std::move(store).error());
  co_return CommitHandlerPtr(
      std::make_shared<external_manifest::ExternalManifestCommitHandler>(std::move(store).value()));
}

}  // namespace

std::optional<std::string> dynamodb_endpoint_option(
    const std::unordered_map<std::string, std::string>& storage_options,
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  // An option that is present wins as written, even when it is empty, and `env` is then not
  // called.
  if (auto it = storage_options.find("dynamodb_endpoint"); it != storage_options.end()) return it->second;
  // A value that is not valid UTF-8 counts as unset.
  auto from_env = env("DYNAMODB_ENDPOINT");
  if (from_env && !pv::is_valid_utf8(*from_env)) return std::nullopt;
  return from_env;
}

vexil_core::Status check_dynamodb_endpoint(const std::string& endpoint) {
  auto url = vexil_io::Url::parse(endpoint);
  if (url && url->has_host()) {
    if (url->scheme == "https") return {};
    if (url->scheme == "http") {
      std::string host = *url->host;
      if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
      // Brackets are handled before the port because an IPv6 address has colons of its own:
      // "[::1]:8000" becomes "[::1]". With no "]" the `npos + 1` wraps to 0, which leaves an empty
      // host that matches nothing below.
      if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
      } else if (auto colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
      }
      in_addr v4{};
      if (host == "localhost" || host == "[::1]" ||
          (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127))
        return {};
    }
  }
  return pv::Err(vexil_core::error::invalid_input_from_string(
      fmt::format("the DynamoDB endpoint must be an https URL, or an http URL on a loopback address: {}", endpoint)));
}

Task<pv::Result<pv::aws::Credentials, pv::BoxError>> provide_store_credentials(
    pv::aws::CredentialProviderPtr store_provider, OSObjectStoreToAwsCredAdaptor::Clock now) {
  auto c = co_await store_provider->provide();
  if (!c)
    co_return pv::Err(
        pv::BoxError::msg_with_source("the object store's credential provider failed", std::move(c).error()));
  // The clock is read after the await, so the lifetime counts from the arrival of the credentials,
  // not from the request for them. An expiry reported by the provider is not carried over.
  pv::aws::Credentials out{c.value().access_key_id, c.value().secret_access_key, c.value().session_token,
                           now() + std::chrono::seconds(600)};
  co_return out;
}

// This is no coroutine itself: it copies the provider and the clock into the parameters of a free
// coroutine, so the returned task does not refer to `this`.
Task<pv::Result<pv::aws::Credentials, pv::BoxError>> OSObjectStoreToAwsCredAdaptor::provide() const {
  return provide_store_credentials(inner_, now_);
}

Task<vexil_core::Result<CommitHandlerPtr>> commit_handler_from_url(std::string location,
                                                                   std::optional<vexil_io::StoreParams> params) {
  auto url = vexil_io::Url::parse(location);
  // Text that does not parse as a URL is a plain path. "C:/data" can parse with the one-letter
  // scheme of a drive, so the length is tested before any scheme is compared.
  if (!url || url->scheme.size() == 1) co_return CommitHandlerPtr(std::make_shared<RenameCommitHandler>());
  const std::string& scheme = url->scheme;
  if (scheme == "gs" || scheme == "az" || scheme == "file" || scheme == "file-object-store" || scheme == "memory")
    co_return CommitHandlerPtr(std::make_shared<RenameCommitHandler>());
  if (scheme == "s3") {
    // The S3 store creates the final name with a conditional put, which
    // makes the rename exclusive, unless conditional puts were turned off.
    bool conditional = true;
    if (params && params->storage_options) {
      auto typed = vexil_io::object_store::storage_options_collect_typed_s3(
          vexil_io::object_store::storage_options_new(*params->storage_options));
      if (auto it = typed.find("aws_conditional_put"); it != typed.end()) {
        std::string v = it->second;
        // Lower-casing makes "Disabled" count as well; any other value leaves conditional puts on.
        for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        conditional = v != "disabled";
      }
    }
    if (conditional) co_return CommitHandlerPtr(std::make_shared<RenameCommitHandler>());
    co_return CommitHandlerPtr(std::make_shared<UnsafeCommitHandler>());
  }
  if (scheme == "s3+ddb") {
    // Named before the await: g++ 12 destroys temporaries of an awaited call twice.
    vexil_io::StoreParams store_params = params ? std::move(*params) : vexil_io::StoreParams{};
    // `scheme` refers into `url`, so it must not be read once `url` has been moved from.
    co_return co_await dynamodb_handler(std::move(*url), std::move(store_params));
  }
  co_return CommitHandlerPtr(std::make_shared<UnsafeCommitHandler>());
}

}  // namespace vexil_table::io::commit
