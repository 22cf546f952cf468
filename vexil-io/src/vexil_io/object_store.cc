/*
 * Turns a location and its options into an ObjectStore record, and runs reads, writes, listings
 * and deletes through that record. Option keys, whether from the caller or the environment, meet
 * under one canonical name in parse_config_key before configure_store_for_url builds the client
 * for the URL's scheme. The record's inner store does the I/O, and its scheme decides which
 * operations leave that store aside for the local file routines. Wrappers are put around the inner
 * store after it is resolved, and store errors are converted to the engine's own type on the way
 * out.
 */
#include "vexil_io/object_store.h"

#include "vexil_io/object_store_names.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/base/parse.h"
#include "pv/base/utf8.h"
#include "pv/objectstore/azure.h"
#include "pv/objectstore/gcs.h"
#include "pv/objectstore/http_store.h"
#include "pv/objectstore/local.h"
#include "pv/objectstore/memory.h"
#include "pv/objectstore/s3.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_io/aws_credentials.h"
#include "vexil_io/cloud_reader.h"
#include "vexil_io/local.h"
#include "vexil_io/traced_store.h"

// The process environment as a null-terminated array of "NAME=value" strings.
// storage_options_with_env walks it because names are matched in any letter case and under several
// aliases, which getenv cannot do.
extern char** environ;

namespace vexil_io::object_store {

namespace fs = std::filesystem;
using vexil_core::Error;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Text that does not parse becomes none instead of an error, which lets lookup_number fall back to
// its default. A leading plus is accepted: "+5" gives 5.
template <class I>
std::optional<I> parse_unsigned(std::string_view v) {
  auto r = pv::parse_int<I>(v, pv::ParseOptions{.allow_plus = true});
  if (!r) return std::nullopt;
  return r.value();
}

// Rooted at "/", so the one store serves whatever absolute path object_store_from_path_with_scheme
// works out.
os::StorePtr local_store() { return tracing::wrap_traced(os::LocalFileSystem::make("/")); }

// The default for loc is evaluated in the calling function, so the error can carry the place that
// failed rather than this helper.
Error store_error(os::Error e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)), loc);
}

}  // namespace

// ---- the record ---------------------------------------------------------------

ObjectStore object_store_new(os::StorePtr store, const Url& location, std::optional<size_t> block_size,
                             std::shared_ptr<const StoreWrapper> wrapper, bool use_constant_size_upload_parts,
                             bool list_is_lexically_ordered, size_t io_parallelism, size_t download_retry_count) {
  ObjectStore s;
  s.scheme = location.scheme;
  // A size given by the caller wins; otherwise "file" gets 4 KiB blocks and the other schemes 64
  // KiB.
  s.block_size = block_size.value_or(location.scheme == "file" ? 4096 : 65536);
  // The wrapper receives the store as it was handed in: unlike cloud_record, this function adds no
  // tracing layer of its own.
  s.inner = wrapper ? wrapper->wrap(std::move(store)) : std::move(store);
  s.use_constant_size_upload_parts = use_constant_size_upload_parts;
  s.list_is_lexically_ordered = list_is_lexically_ordered;
  s.io_parallelism = io_parallelism;
  s.download_retry_count = download_retry_count;
  return s;
}

// The fixed record for local files. object_store_from_path_with_scheme starts from it and changes
// only the scheme, so a "file-object-store" record has these block and parallelism values too.
ObjectStore new_local_object_store() {
  ObjectStore s;
  s.inner = local_store();
  s.scheme = "file";
  s.block_size = 4096;
  s.io_parallelism = 8;
  s.download_retry_count = 3;
  return s;
}

namespace {
// The user's home directory; none when unset, empty or not valid UTF-8.
std::optional<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h && pv::is_valid_utf8(h)) return std::string(h);
  return std::nullopt;
}

// Absolute and without "." or ".." components, by text (links are kept).
vexil_core::Result<fs::path> absolute_lexical(const std::string& text) {
  fs::path p(text);
  // A relative path is joined to the working directory before its parts are examined, so a leading
  // ".." can climb out of it: "../b" under /home/a gives /home/b.
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return pv::Err(vexil_core::error_from_io_error(ec));
    p = cwd / p;
  }
  // The kept parts work as a stack: "/a/./b/../c" pushes a and b, pops b, pushes c, and ends as
  // /a/c.
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) {
    std::string s = c.string();
    // std::filesystem gives an empty last component for a path with a trailing slash; dropping it
    // makes "/a/" and "/a" the same.
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // A ".." with nothing left to pop is an error here, where the operating system would simply
      // stay at the root.
      if (parts.empty())
        return pv::Err(Error::io(pv::BoxError::msg(fmt::format("the path {} leads above the root directory", text))));
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(s));
  }
  fs::path out = "/";
  for (auto& s : parts) out /= s;
  return out;
}
}  // namespace

// Builds the local file system store whatever the scheme is: the scheme is only written on the
// record. A record labelled "file-object-store" thereby reaches local files through the generic
// store calls instead of the shortcuts taken for "file".
vexil_core::Result<std::pair<ObjectStore, os::Path>> object_store_from_path_with_scheme(std::string_view path,
                                                                                        std::string_view scheme) {
  std::string text(path);
  // "~" alone, or followed by either separator, starts at the home
  // directory: what follows the separator lies below it. (Putting the home
  // directory in place of the "~" alone would turn ~\docs into the entry
  // "someone\docs" of the directory above the home directory.)
  if (text == "~" || (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))) {
    // With /h as home, "~/x" becomes "/h/x", and both "~" and "~/" become "/h". When home_dir
    // gives none, the "~" stays and is treated as an ordinary entry name.
    if (auto home = home_dir()) text = text.size() > 2 ? *home + "/" + text.substr(2) : *home;
  }
  if (text.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return pv::Err(vexil_core::error_from_io_error(ec));
    text = cwd.string();
  }
  // The path is resolved by its text alone, so it need not exist yet. path_to_url differs here: it
  // asks the file system and fails for a missing path.
  auto abs = absolute_lexical(text);
  if (!abs) return pv::Err(std::move(abs).error());
  auto p = os::Path::from_absolute_path(abs.value());
  if (!p) return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(p).error())));
  ObjectStore s = new_local_object_store();
  s.scheme = std::string(scheme);
  return std::make_pair(std::move(s), std::move(p).value());
}

vexil_core::Result<std::pair<ObjectStore, os::Path>> object_store_from_path(std::string_view path) {
  return object_store_from_path_with_scheme(path, "file");
}

// Only the exact scheme "file" counts as local. "file-object-store" therefore counts as cloud in
// the next function, although its bytes are on this machine.
bool object_store_is_local(const ObjectStore& s) { return s.scheme == "file"; }
bool object_store_is_cloud(const ObjectStore& s) { return s.scheme != "file" && s.scheme != "memory"; }

// Takes the variable's value as an argument and leaves getenv to object_store_io_parallelism. An
// unset value gives the fallback, but a set value that is not a number is an error and does not
// fall back: "8" gives 8, "many" fails.
vexil_core::Result<size_t> io_parallelism_from(std::optional<std::string> env_value, size_t fallback) {
  // A value that is not valid UTF-8 counts as unset.
  if (!env_value || !pv::is_valid_utf8(*env_value)) return fallback;
  auto r = pv::parse_int<uint64_t>(*env_value, pv::ParseOptions{.allow_plus = true});
  if (!r)
    return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("VEXIL_IO_THREADS must be a number: {}", r.error().display())));
  // 0 would start no read at all: every read and every per-fragment step
  // would wait for ever. Any other count is taken as it is (the scheduler
  // holds at most 2^32 - 1 reads in flight whatever it is given).
  if (r.value() == 0)
    return pv::Err(vexil_core::error::invalid_input_from_string("VEXIL_IO_THREADS must be at least 1, got 0"));
  return static_cast<size_t>(r.value());
}

vexil_core::Result<size_t> object_store_io_parallelism(const ObjectStore& s) {
  // The variable overrides the record's own io_parallelism, whatever the store. It is read on each
  // call, so the result can change while the record stays the same.
  const char* v = std::getenv("VEXIL_IO_THREADS");
  return io_parallelism_from(v ? std::optional<std::string>(v) : std::nullopt, s.io_parallelism);
}

// ---- storage options ---------------------------------------------------------

namespace {
// One accepted spelling of an option and the canonical key it stands for. Names in the tables must
// be lower case, because parse_config_key lowers the caller's key and find_alias then compares
// exactly.
struct Alias {
  const char* name;
  const char* canonical;
};

// Short names such as "token" and "endpoint" also occur in the Azure table with another canonical
// key, so a key can be resolved only together with its CloudKind. "aws_region" and
// "aws_default_region" stay two separate keys, and both may be held at once.
const Alias kS3Keys[] = {
    {"aws_access_key_id", "aws_access_key_id"},
    {"access_key_id", "aws_access_key_id"},
    {"aws_secret_access_key", "aws_secret_access_key"},
    {"secret_access_key", "aws_secret_access_key"},
    {"aws_region", "aws_region"},
    {"region", "aws_region"},
    {"aws_default_region", "aws_default_region"},
    {"default_region", "aws_default_region"},
    {"aws_bucket", "aws_bucket"},
    {"aws_bucket_name", "aws_bucket"},
    {"bucket", "aws_bucket"},
    {"bucket_name", "aws_bucket"},
    {"aws_endpoint", "aws_endpoint"},
    {"aws_endpoint_url", "aws_endpoint"},
    {"endpoint", "aws_endpoint"},
    {"endpoint_url", "aws_endpoint"},
    {"aws_session_token", "aws_session_token"},
    {"aws_token", "aws_session_token"},
    {"session_token", "aws_session_token"},
    {"token", "aws_session_token"},
    {"aws_imdsv1_fallback", "aws_imdsv1_fallback"},
    {"imdsv1_fallback", "aws_imdsv1_fallback"},
    {"aws_virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
    {"virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
    {"aws_unsigned_payload", "aws_unsigned_payload"},
    {"unsigned_payload", "aws_unsigned_payload"},
    {"aws_checksum_algorithm", "aws_checksum_algorithm"},
    {"checksum_algorithm", "aws_checksum_algorithm"},
    {"aws_metadata_endpoint", "aws_metadata_endpoint"},
    {"metadata_endpoint", "aws_metadata_endpoint"},
    {"aws_container_credentials_relative_uri", "aws_container_credentials_relative_uri"},
    {"aws_copy_if_not_exists", "aws_copy_if_not_exists"},
    {"copy_if_not_exists", "aws_copy_if_not_exists"},
    {"aws_conditional_put", "aws_conditional_put"},
    {"conditional_put", "aws_conditional_put"},
    {"aws_skip_signature", "aws_skip_signature"},
    {"skip_signature", "aws_skip_signature"},
    {"aws_disable_tagging", "aws_disable_tagging"},
    {"disable_tagging", "aws_disable_tagging"},
    {"aws_s3_express", "aws_s3_express"},
    {"s3_express", "aws_s3_express"},
    {"aws_server_side_encryption", "aws_server_side_encryption"},
    {"aws_sse_kms_key_id", "aws_sse_kms_key_id"},
    {"aws_sse_bucket_key_enabled", "aws_sse_bucket_key_enabled"},
};

// The service account spellings with and without "_path" share one canonical key. The "_key"
// spellings lead to a different one, which kSecretKeys lists so that its value is masked.
const Alias kGcsKeys[] = {
    {"google_service_account", "google_service_account"},
    {"service_account", "google_service_account"},
    {"google_service_account_path", "google_service_account"},
    {"service_account_path", "google_service_account"},
    {"google_service_account_key", "google_service_account_key"},
    {"service_account_key", "google_service_account_key"},
    {"google_bucket", "google_bucket"},
    {"google_bucket_name", "google_bucket"},
    {"bucket", "google_bucket"},
    {"bucket_name", "google_bucket"},
    {"google_application_credentials", "google_application_credentials"},
    {"google_base_url", "google_base_url"},
};

// The account, access and master key spellings all meet in one canonical key, and so do the SAS
// "key" and "token" spellings. The bare "token" is the bearer token here, while in kS3Keys it is
// the session token.
const Alias kAzureKeys[] = {
    {"azure_storage_account_name", "azure_storage_account_name"},
    {"account_name", "azure_storage_account_name"},
    {"azure_storage_account_key", "azure_storage_account_key"},
    {"azure_storage_access_key", "azure_storage_account_key"},
    {"azure_storage_master_key", "azure_storage_account_key"},
    {"account_key", "azure_storage_account_key"},
    {"access_key", "azure_storage_account_key"},
    {"master_key", "azure_storage_account_key"},
    {"azure_storage_client_id", "azure_storage_client_id"},
    {"azure_client_id", "azure_storage_client_id"},
    {"client_id", "azure_storage_client_id"},
    {"azure_storage_client_secret", "azure_storage_client_secret"},
    {"azure_client_secret", "azure_storage_client_secret"},
    {"client_secret", "azure_storage_client_secret"},
    {"azure_storage_tenant_id", "azure_storage_tenant_id"},
    {"azure_tenant_id", "azure_storage_tenant_id"},
    {"tenant_id", "azure_storage_tenant_id"},
    {"azure_storage_sas_key", "azure_storage_sas_key"},
    {"azure_storage_sas_token", "azure_storage_sas_key"},
    {"sas_key", "azure_storage_sas_key"},
    {"sas_token", "azure_storage_sas_key"},
    {"azure_storage_token", "azure_storage_token"},
    {"bearer_token", "azure_storage_token"},
    {"token", "azure_storage_token"},
    {"azure_storage_use_emulator", "azure_storage_use_emulator"},
    {"use_emulator", "azure_storage_use_emulator"},
    {"azure_storage_endpoint", "azure_storage_endpoint"},
    {"azure_endpoint", "azure_storage_endpoint"},
    {"endpoint", "azure_storage_endpoint"},
    {"azure_use_fabric_endpoint", "azure_use_fabric_endpoint"},
    {"use_fabric_endpoint", "azure_use_fabric_endpoint"},
    {"azure_msi_endpoint", "azure_msi_endpoint"},
    {"azure_identity_endpoint", "azure_msi_endpoint"},
    {"msi_endpoint", "azure_msi_endpoint"},
    {"azure_object_id", "azure_object_id"},
    {"object_id", "azure_object_id"},
    {"azure_msi_resource_id", "azure_msi_resource_id"},
    {"msi_resource_id", "azure_msi_resource_id"},
    {"azure_federated_token_file", "azure_federated_token_file"},
    {"federated_token_file", "azure_federated_token_file"},
    {"azure_use_azure_cli", "azure_use_azure_cli"},
    {"use_azure_cli", "azure_use_azure_cli"},
    {"azure_skip_signature", "azure_skip_signature"},
    {"skip_signature", "azure_skip_signature"},
    {"azure_container_name", "azure_container_name"},
    {"container_name", "azure_container_name"},
    {"azure_disable_tagging", "azure_disable_tagging"},
    {"disable_tagging", "azure_disable_tagging"},
};

// N is deduced from the array, so a table can grow without a count to keep in step. The key must
// already be lower case; none means that the table does not list it.
template <size_t N>
std::optional<std::string> find_alias(const Alias (&table)[N], std::string_view key) {
  for (const auto& a : table)
    if (key == a.name) return std::string(a.canonical);
  return std::nullopt;
}

// Canonical names only: is_secret_key resolves aliases before it compares. A new alias of a key
// listed here needs no entry, but a new canonical key that holds a secret should get one.
const char* const kSecretKeys[] = {
    "aws_secret_access_key",       "aws_session_token",     "google_service_account_key", "azure_storage_account_key",
    "azure_storage_client_secret", "azure_storage_sas_key", "azure_storage_token"};
}  // namespace

// The HTTP client's option keys are tried first and are common to the three clouds; the table of
// the given kind comes second. For S3, "AWS_ENDPOINT_URL" is lowered and then found as
// "aws_endpoint".
std::optional<std::string> parse_config_key(CloudKind kind, std::string_view key) {
  std::string k = ascii_lower(key);
  for (std::string_view c : os::client_option_keys())
    if (k == c) return std::string(c);
  switch (kind) {
    case CloudKind::S3:
      return find_alias(kS3Keys, k);
    case CloudKind::Gcs:
      return find_alias(kGcsKeys, k);
    case CloudKind::Azure:
      return find_alias(kAzureKeys, k);
  }
  // Each case above returns, so this line serves only a kind outside the three.
  return std::nullopt;
}

// The key comes without its cloud, so all three are tried, and being secret for one of them is
// enough. "access_key" is missing from the S3 table but is Azure's account key, so it is masked.
bool is_secret_key(std::string_view key) {
  for (CloudKind kind : {CloudKind::S3, CloudKind::Gcs, CloudKind::Azure}) {
    if (auto c = parse_config_key(kind, key)) {
      for (const char* s : kSecretKeys)
        if (*c == s) return true;
    }
  }
  // Keys that matched nothing secret are judged by their wording, which leans towards masking:
  // "db_password" is caught, and so is "azure_federated_token_file", although that key names a
  // file.
  std::string k = ascii_lower(key);
  return k.find("secret") != std::string::npos || k.find("password") != std::string::npos ||
         k.find("token") != std::string::npos || k.ends_with("_key") || k == "key";
}

// The key id is printed in full. The secret appears as a fixed mask that does not give away its
// length, and the session token shows only whether there is one.
std::string StaticS3Credentials::debug() const {
  return fmt::format("StaticS3Credentials {{ key_id: {}, secret_key: \"*****\", session_token: {} }}",
                     pv::debug_string(key_id), session_token ? "Some(\"*****\")" : "None");
}

StorageOptions storage_options_new(std::unordered_map<std::string, std::string> options) {
  StorageOptions o{std::move(options)};
  // The variables are applied in this order and each one that is set overwrites "allow_http", a
  // value from the caller included. With the first set to "true" and AWS_ALLOW_HTTP set to
  // "false", the result is "false".
  for (const char* name : {"AZURE_STORAGE_ALLOW_HTTP", "AZURE_STORAGE_USE_HTTP", "AWS_ALLOW_HTTP"}) {
    const char* v = std::getenv(name);
    if (v && pv::is_valid_utf8(v)) o.options["allow_http"] = v;
  }
  return o;
}

namespace {
// The name must be given in lower case, since only the option's key is lowered before the
// comparison. A value that does not parse gives the fallback, just as a missing key does: "ten"
// for client_max_retries yields 10.
template <class I>
I lookup_number(const StorageOptions& o, std::string_view name, I fallback) {
  for (const auto& [k, v] : o.options) {
    if (ascii_lower(k) == name) return parse_unsigned<I>(v).value_or(fallback);
  }
  return fallback;
}
}  // namespace

// This count ends up in the record, and object_store_open hands it to CloudObjectReader. The
// client's own request retries are the separate setting below.
size_t storage_option_download_retry_count(const StorageOptions& o) {
  return lookup_number<size_t>(o, "download_retry_count", 3);
}
// Used through client_retry, which configure_store_for_url calls for S3 stores only.
size_t storage_option_client_max_retries(const StorageOptions& o) {
  return lookup_number<size_t>(o, "client_max_retries", 10);
}
// In seconds: client_retry wraps the number in std::chrono::seconds.
uint64_t storage_option_client_retry_timeout(const StorageOptions& o) {
  return lookup_number<uint64_t>(o, "client_retry_timeout", 180);
}

void storage_options_with_env(CloudKind kind, StorageOptions& o) {
  // A key the caller gave under another of its names ("region",
  // "AWS_REGION") is held as well: the environment's value added beside it
  // would give the typed view two values for one key, and the caller's
  // could lose.
  std::set<std::string> held;
  // The set holds canonical keys, whatever spelling the caller used, so the test in the loop below
  // is a plain lookup.
  for (const auto& [k, v] : o.options) {
    if (auto key = parse_config_key(kind, k)) held.insert(std::move(*key));
  }
  // The pointer itself is tested as well as the entry, because environ may be null, for instance
  // after clearenv.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The split is at the first "=", so "A=b=c" is the name A with the value "b=c". Entries
    // without one are skipped.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (!pv::is_valid_utf8(name) || !pv::is_valid_utf8(value)) continue;
    auto key = parse_config_key(kind, name);
    // What the caller holds wins over the environment. Of two variables with one meaning, such as
    // AWS_ENDPOINT and AWS_ENDPOINT_URL, the one that comes first in environ is taken, because it
    // is added to held.
    if (!key || held.count(*key)) continue;
    o.options.emplace(*key, std::string(value));
    held.insert(std::move(*key));
  }
}

// Reduces the options to canonical keys for one cloud. Keys that parse_config_key does not know
// for it are dropped without an error; the numeric lookups above work on the unreduced
// StorageOptions instead.
TypedOptions storage_options_collect(CloudKind kind, const StorageOptions& o) {
  TypedOptions out;
  for (const auto& [k, v] : o.options) {
    if (auto key = parse_config_key(kind, k)) out[*key] = v;
  }
  return out;
}

// Expects canonical keys, as storage_options_collect makes them. Both the key id and the secret
// are needed: with only one of them the answer is none, as if neither had been given. The session
// token is optional.
std::optional<std::shared_ptr<const StaticS3Credentials>> storage_options_static_s3_credentials(
    const TypedOptions& s3) {
  auto id = s3.find("aws_access_key_id");
  auto secret = s3.find("aws_secret_access_key");
  if (id == s3.end() || secret == s3.end()) return std::nullopt;
  auto c = std::make_shared<StaticS3Credentials>();
  c->key_id = id->second;
  c->secret_key = secret->second;
  if (auto t = s3.find("aws_session_token"); t != s3.end()) c->session_token = t->second;
  return std::shared_ptr<const StaticS3Credentials>(std::move(c));
}

// ---- operations ----------------------------------------------------------------

Task<vexil_core::Result<ObjectReaderPtr>> object_store_open(const ObjectStore& s, const os::Path& path) {
  // The local route opens the file by its path and does not use s.inner, so a wrapper or tracing
  // layer on the record gets no call for these reads.
  if (s.scheme == "file") co_return co_await local::local_object_reader_open(path, s.block_size, std::nullopt);
  // This branch awaits nothing and has no error path, so a missing object can only come to light
  // when the reader is used.
  ObjectReaderPtr r =
      std::make_unique<CloudObjectReader>(s.inner, path, s.block_size, std::nullopt, s.download_retry_count);
  co_return r;
}

// Takes the same two routes as object_store_open, but passes the size on instead of leaving it
// open. Nothing here compares known_size with the object, so the caller answers for it.
Task<vexil_core::Result<ObjectReaderPtr>> object_store_open_sized(const ObjectStore& s, const os::Path& path,
                                                                  size_t known_size) {
  if (s.scheme == "file") co_return co_await local::local_object_reader_open(path, s.block_size, known_size);
  ObjectReaderPtr r =
      std::make_unique<CloudObjectReader>(s.inner, path, s.block_size, known_size, s.download_retry_count);
  co_return r;
}

namespace {
// The settings are passed on as they were read, an error included. object_store_put can thus
// compare sizes and build the writer from a single reading of them.
std::unique_ptr<ObjectWriter> writer_with(const ObjectStore& s, const os::Path& path,
                                          pv::Result<object_writer::UploadSettings, std::string> settings) {
  return std::make_unique<ObjectWriter>(s.inner, std::make_shared<const os::Path>(path),
                                        s.use_constant_size_upload_parts, std::move(settings));
}
}  // namespace

namespace {
// Wraps a finished writer in a task. With this helper object_store_create is a plain function: it
// uses s and path during the call itself, and no coroutine frame keeps references to them.
Task<vexil_core::Result<std::unique_ptr<ObjectWriter>>> created_writer(std::unique_ptr<ObjectWriter> w) {
  co_return std::move(w);
}
}  // namespace

// Never an error: a refused upload setting is carried by the writer and
// reported by its first write or its shutdown.
Task<vexil_core::Result<std::unique_ptr<ObjectWriter>>> object_store_create(const ObjectStore& s,
                                                                            const os::Path& path) {
  return created_writer(object_writer::make_object_writer(s, path));
}

namespace {

// The outcome of a put straight to the store, in the words the writer
// gives for the same failure at its shutdown.
vexil_core::Status put_outcome(const os::Path& path, os::Result<void> put) {
  if (put) return vexil_core::Status{};
  // The store's error is wrapped in an IoError first because the message uses that type's display
  // text, not the text of the store error itself.
  const IoError failed(IoErrorKind::Other, "", pv::BoxError::from(std::move(put).error()));
  return pv::Err(Error::io(
      pv::BoxError::msg(fmt::format("failed to shutdown object writer for {}: {}", path.as_str(), failed.display()))));
}

}  // namespace

// The coroutine keeps s and path as references, so both must stay alive until the task finishes,
// while data is owned by the frame. The same holds for the other operations here that take them by
// const reference.
Task<vexil_core::Status> object_store_put(const ObjectStore& s, const os::Path& path, pv::Bytes data) {
  auto settings = object_writer::upload_settings();
  // Bytes shorter than the first upload part go out in the one put the
  // writer would make for them at its end: straight from the caller's
  // buffer, without reserving a part's buffer and copying into it.
  if (settings && data.size() < settings.value().initial_upload_size)
    co_return put_outcome(path, co_await s.inner->put(path, std::move(data)));
  // Reached with data of at least one first part, or when the settings hold an error. In the
  // second case the writer is built all the same and is the one to report it.
  auto w = writer_with(s, path, std::move(settings));
  auto& writer = *w;
  // The span only borrows the bytes; data stays in this frame until the shutdown has finished,
  // which keeps them valid.
  auto wr = co_await writer.write_all(std::span<const uint8_t>(data.data(), data.size()));
  // A writer that takes no more bytes gives its "write zero" I/O error,
  // kind and text kept.
  if (!wr) co_return pv::Err(Error::io(pv::BoxError::from(std::move(wr).error())));
  // The shutdown decides the final status: a successful write_all does not yet mean that the
  // object is stored.
  co_return co_await object_writer::object_writer_shutdown(writer);
}

// Gives one status per object, in the order of the input. Small objects go to the store in one
// call, the rest are written one after another. For a small, a large and a small object, small_at
// is {0, 2} and outcomes[1] stays empty until the last loop.
Task<std::vector<vexil_core::Status>> object_store_put_many(const ObjectStore& s,
                                                            std::vector<std::pair<os::Path, pv::Bytes>> objects) {
  auto settings = object_writer::upload_settings();
  std::vector<std::optional<vexil_core::Status>> outcomes(objects.size());
  std::vector<std::pair<os::Path, pv::Bytes>> small;
  std::vector<size_t> small_at;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Without valid settings no object counts as small, so each one goes through object_store_put
    // and gets its error there.
    if (!settings || objects[i].second.size() >= settings.value().initial_upload_size) continue;
    small_at.push_back(i);
    // This leaves a moved-from object in its place. The last loop depends on small_at to fill that
    // object's outcome, and so does not touch it again.
    small.push_back(std::move(objects[i]));
  }
  if (!small.empty()) {
    // The paths are copied because small is moved into put_many, while put_outcome still needs
    // them for its messages.
    std::vector<os::Path> paths;
    for (const auto& o : small) paths.push_back(o.first);
    auto puts = co_await s.inner->put_many(std::move(small));
    // The k-th result belongs to the k-th small object, and small_at[k] leads back to its place in
    // the input. If the store returns too few results, the objects left over get an internal error
    // rather than passing for stored.
    for (size_t k = 0; k < small_at.size(); ++k) {
      outcomes[small_at[k]] = k < puts.size() ? put_outcome(paths[k], std::move(puts[k]))
                                              : pv::Err(Error::internal("A put of several objects lost an outcome"));
    }
  }
  std::vector<vexil_core::Status> out;
  out.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // Only objects that have no outcome yet come here, one at a time. A failure is recorded and
    // the loop goes on, so one bad object does not hold back the others.
    if (!outcomes[i]) outcomes[i] = co_await object_store_put(s, objects[i].first, std::move(objects[i].second));
    out.push_back(std::move(*outcomes[i]));
  }
  co_return out;
}

Task<vexil_core::Status> object_store_delete(const ObjectStore& s, const os::Path& path) {
  auto r = co_await s.inner->remove(path);
  if (!r) co_return pv::Err(store_error(std::move(r).error()));
  co_return vexil_core::Status{};
}

Task<vexil_core::Status> object_store_copy(const ObjectStore& s, const os::Path& from, const os::Path& to) {
  auto r = co_await s.inner->copy(from, to);
  if (!r) co_return pv::Err(store_error(std::move(r).error()));
  co_return vexil_core::Status{};
}

// Keeps three cases apart: found, known to be missing, and could not tell. Only a not-found error
// becomes false; another failure is returned as an error, so a caller does not take an unreachable
// object for an absent one.
Task<vexil_core::Result<bool>> inner_store_exists(const os::StorePtr& store, const os::Path& path) {
  auto r = co_await store->head(path);
  if (r) co_return true;
  if (os::is_not_found(r.error())) co_return false;
  co_return pv::Err(store_error(std::move(r).error()));
}

Task<vexil_core::Result<bool>> object_store_exists(const ObjectStore& s, const os::Path& path) {
  co_return co_await inner_store_exists(s.inner, path);
}

// Asks the store for the object's metadata on each call; nothing is remembered in the record.
Task<vexil_core::Result<uint64_t>> object_store_size(const ObjectStore& s, const os::Path& path) {
  auto r = co_await s.inner->head(path);
  if (!r) co_return pv::Err(store_error(std::move(r).error()));
  co_return r.value().size;
}

// Goes through object_store_open, so a "file" store is read by the local reader here as well.
Task<vexil_core::Result<pv::Bytes>> object_store_read_all(const ObjectStore& s, const os::Path& path) {
  auto reader = co_await object_store_open(s, path);
  if (!reader) co_return pv::Err(std::move(reader).error());
  // The reader stays in this frame while its task runs, as the task works on that object.
  auto r = co_await reader.value()->read_all();
  if (!r) co_return pv::Err(store_error(std::move(r).error()));
  co_return std::move(r).value();
}

Task<vexil_core::Result<std::vector<std::string>>> object_store_list_dir(const ObjectStore& s, std::string_view dir) {
  auto p = os::Path::parse(dir);
  if (!p) co_return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(p).error())));
  // Lists one level: directories come back as common prefixes and objects as their metadata. Paths
  // below a subdirectory are represented by its prefix.
  auto r = co_await s.inner->list_with_delimiter(std::move(p).value());
  if (!r) co_return pv::Err(store_error(std::move(r).error()));
  std::vector<std::string> names;
  names.reserve(r.value().common_prefixes.size() + r.value().objects.size());
  // Directory names come first and object names after them, so the result as a whole is not in
  // sorted order even when both halves are.
  read_dir_names(r.value().common_prefixes, r.value().objects, names);
  co_return names;
}

// Appends to names and leaves what it already holds, so one vector can gather several listings.
// Only the last segment of each path is kept: "a/b/c.bin" adds "c.bin".
void read_dir_names(const std::vector<os::Path>& dirs, const std::vector<os::ObjectMeta>& objects,
                    std::vector<std::string>& names) {
  for (const auto& d : dirs) names.emplace_back(d.filename());
  read_dir_object_names(objects, names);
}

void read_dir_object_names(const std::vector<os::ObjectMeta>& objects, std::vector<std::string>& names) {
  for (const auto& o : objects) names.emplace_back(o.location.filename());
}

Task<std::optional<vexil_core::Result<os::ObjectMeta>>> ObjectMetaStream::next() {
  using Item = std::optional<vexil_core::Result<os::ObjectMeta>>;
  // The listing is started by the first call, not when the stream is built, so a stream that is
  // never read makes no request.
  if (!pages_) pages_.emplace(store_->list_paged(dir_, kPageSize));
  for (;;) {
    while (pos_ < items_.size()) {
      // The position moves on before the filter runs, so a skipped item is not tested twice and a
      // moved-out item is not read again.
      auto& m = items_[pos_++];
      // Only objects strictly older than the limit pass; one modified at exactly that time is left
      // out.
      if (modified_before_ && !(m.last_modified < *modified_before_)) continue;
      co_return Item(std::move(m));
    }
    // An empty item marks the end of the listing. A page whose items were all filtered out is not
    // the end: the loop comes back here and fetches the next one.
    if (pages_->ended()) co_return Item();
    auto page = co_await pages_->next_page();
    if (!page) co_return Item(pv::Err(store_error(std::move(page).error())));
    // The new page replaces the used one, so pos_ has to return to 0 along with it.
    items_ = std::move(page).value();
    pos_ = 0;
  }
}

// Takes the store pointer by value and gives it to the stream, which therefore needs no
// ObjectStore record beside it.
ObjectMetaStream inner_store_list_all(os::StorePtr store, os::Path dir, std::optional<os::Timestamp> modified_before) {
  return ObjectMetaStream(std::move(store), std::move(dir), modified_before);
}

// The record is needed only during this call, because its inner pointer is copied for the stream.
ObjectMetaStream object_store_list_all(const ObjectStore& s, os::Path dir,
                                       std::optional<os::Timestamp> modified_before) {
  return inner_store_list_all(s.inner, std::move(dir), modified_before);
}

Task<vexil_core::Status> object_store_remove_tree(const ObjectStore& s, std::string_view dir) {
  // One "/" at each end is dropped and no more: "//a" names no directory,
  // and the parse refuses what is left with its empty segment.
  std::string_view inner = dir;
  // Emptiness is tested again before the second step because "/" alone is used up by the first,
  // and back() on an empty view is undefined. "/a/" becomes "a".
  if (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  pv::Result<os::Path, os::PathError> p =
      !inner.empty() && (inner.front() == '/' || inner.back() == '/')
          ? pv::Result<os::Path, os::PathError>(
                pv::Err(os::PathError(fmt::format("Path \"{}\" contained empty path segment", dir))))
          : os::Path::parse(inner);
  if (!p) co_return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(p).error())));
  // Local stores hand the whole job to remove_local_directory, without a listing and without using
  // s.inner.
  if (object_store_is_local(s)) co_return local::remove_local_directory(p.value());
  // A "file-object-store" store reaches the local file system from its
  // root: the root path names the machine's whole file system, whose files
  // a listing from there would hand to the delete. It is refused as the
  // local store refuses it, before anything is listed.
  if (s.scheme == "file-object-store" && p.value().as_str().empty()) {
    co_return pv::Err(vexil_core::Error::not_found(p.value().as_str()));
  }
  // Each page of the listing is deleted as it comes, before the next one is
  // asked for: the listing is never held whole, and a failure ends the
  // removal with what came before it already deleted.
  auto pages = s.inner->list_paged(p.value(), ObjectMetaStream::kPageSize);
  // The end of the listing is told by ended(), not by an empty page; an empty page is merely
  // skipped.
  while (!pages.ended()) {
    auto page = co_await pages.next_page();
    if (!page) co_return pv::Err(store_error(std::move(page).error()));
    if (page.value().empty()) continue;
    std::vector<os::Path> paths;
    paths.reserve(page.value().size());
    for (auto& m : page.value()) paths.push_back(std::move(m.location));
    auto res = co_await s.inner->remove_many(std::move(paths));
    // The first failure in the batch is the one returned. Other paths of the same batch may have
    // been deleted all the same.
    for (auto& r : res) {
      if (!r) co_return pv::Err(store_error(std::move(r).error()));
    }
  }
  // Also reached when the listing yields no object, so removing an empty tree succeeds on this
  // route.
  co_return vexil_core::Status{};
}

Task<std::vector<vexil_core::Result<os::Path>>> object_store_remove_stream(
    const ObjectStore& s, std::vector<vexil_core::Result<os::Path>> paths) {
  // Engine errors in the input come back in their place; the others go to
  // the store's bulk delete in one call.
  std::vector<vexil_core::Result<os::Path>> out;
  // The vector slots maps a position in batch to its position in out. For a path, an error and a
  // path, batch has two entries and slots is {0, 2}.
  std::vector<os::Path> batch;
  std::vector<size_t> slots;
  for (auto& p : paths) {
    if (p) {
      slots.push_back(out.size());
      batch.push_back(p.value());
      // The path is entered as a success in advance and is replaced below if its delete fails.
      out.emplace_back(std::move(p).value());
    } else {
      // The error goes through the store's error type and back, so it comes out by the same
      // conversion as the failures of the delete itself.
      auto boxed = pv::BoxError::from(vexil_core::error_into_object_store_error(std::move(p).error()));
      out.emplace_back(pv::Err(vexil_core::error_from_object_store_error(std::move(boxed))));
    }
  }
  // With nothing but errors in the input, the store is not called.
  if (batch.empty()) co_return out;
  auto res = co_await s.inner->remove_many(std::move(batch));
  // Both bounds are tested so that neither vector is indexed past its end, whatever number of
  // results comes back.
  for (size_t i = 0; i < res.size() && i < slots.size(); ++i) {
    if (!res[i]) out[slots[i]] = pv::Err(store_error(std::move(res[i]).error()));
  }
  co_return out;
}

// ---- resolution ---------------------------------------------------------------

vexil_core::Result<os::Path> url_object_path(const Url& url) {
  // The path's segments between its "/" separators; empty ones (a doubled
  // or trailing "/") name no directory and are dropped.
  const std::string decoded = percent_decode(url.path);
  std::string joined;
  joined.reserve(decoded.size());
  // For "/a//b/" the pieces have the lengths 0, 1, 0, 1, 0, which leaves "a/b". The path was
  // decoded before this split, so an encoded slash separates segments too.
  for (size_t start = 0; start <= decoded.size();) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    if (end > start) {
      if (!joined.empty()) joined += '/';
      joined.append(decoded, start, end - start);
    }
    start = end + 1;
  }
  // A URL without a path, or with slashes only, gives an empty string here, which stands for the
  // root of the store.
  auto p = os::Path::parse(joined);
  if (!p) return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(p).error())));
  return std::move(p).value();
}

// A URL of another scheme is kept as parsed, while a "file" URL and a plain path are both resolved
// on disk and must exist. A path that does not resolve gives the dataset-not-found error, the kind
// object_store_for_new_location looks for.
vexil_core::Result<Url> path_to_url(std::string_view location) {
  auto parsed = Url::parse(location);
  std::optional<Url> url;
  std::string local;
  if (parsed && parsed->scheme != "file") {
    url = std::move(parsed);
  } else if (parsed) {
    // A "file" URL names a path of this machine when its host is empty (the
    // parser reads "localhost" as empty). A NUL byte cannot be in a path:
    // the file system would stop reading the name there, at another file.
    local = percent_decode(parsed->path);
    if (parsed->has_host() || local.find('\0') != std::string::npos)
      return pv::Err(Error::invalid_table_location(fmt::format("Invalid table location: {}\nError: ()", location)));
  } else {
    local = std::string(location);
  }
  if (!url) {
    std::error_code ec;
    fs::path canon;
    // The same for a plain path holding a NUL byte: it names no file.
    if (local.find('\0') != std::string::npos) {
      // An error code is set by hand so that this case ends in the same report as a path the file
      // system refuses.
      ec = std::make_error_code(std::errc::invalid_argument);
    } else {
      // Resolves links and ".." against the disk, so different spellings of one existing directory
      // give the same URL.
      canon = fs::canonical(local, ec);
    }
    if (ec)
      return pv::Err(Error::dataset_not_found(
          std::string(location), pv::BoxError::msg(fmt::format("{} (os error {})", ec.message(), ec.value()))));
    Url u;
    u.scheme = "file";
    u.host = "";
    // The canonical path is raw text and has to be encoded again: configure_store_for_url decodes
    // it later, and a "%" in a directory's name would then be misread.
    u.path = percent_encode_path(canon.string());
    if (u.path.empty() || u.path.back() != '/') u.path += '/';
    url = std::move(u);
  }
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  return std::move(*url);
}

namespace {
// Only logs: the caller goes on to build the store with these settings.
void warn_insecure(const TypedOptions& typed, std::string_view location) {
  // The S3 and Azure branches use the same predicate to fill their configs, so the warning follows
  // the values that really turn a setting on.
  const auto is_true = pv::objectstore::config_flag_set;
  if (auto it = typed.find("allow_http"); it != typed.end() && is_true(it->second))
    PV_WARN("vexil_io::object_store", "plain HTTP is allowed for {}: traffic and credentials are not encrypted",
            location);
  if (auto it = typed.find("allow_invalid_certificates"); it != typed.end() && is_true(it->second))
    PV_WARN("vexil_io::object_store", "certificates are not checked for {}", location);
}

// The record of a cloud store: traced, 64 KiB blocks, 64 concurrent reads,
// lexically ordered listings.
ObjectStore cloud_record(os::StorePtr store, std::string scheme, size_t download_retry_count,
                         bool use_constant_size_upload_parts) {
  ObjectStore s;
  // Tracing goes on first. A wrapper from the caller is added later by
  // object_store_from_uri_and_params and thus lies outside it.
  s.inner = tracing::wrap_traced(std::move(store));
  s.scheme = std::move(scheme);
  s.block_size = 65536;
  s.io_parallelism = 64;
  s.download_retry_count = download_retry_count;
  s.use_constant_size_upload_parts = use_constant_size_upload_parts;
  s.list_is_lexically_ordered = true;
  return s;
}

// Sets the retry count and the time limit; other fields keep the RetryConfig defaults.
pv::objectstore::RetryConfig client_retry(const StorageOptions& options) {
  pv::objectstore::RetryConfig retry;
  retry.max_retries = storage_option_client_max_retries(options);
  retry.retry_timeout = std::chrono::seconds(storage_option_client_retry_timeout(options));
  return retry;
}
}  // namespace

// The arguments are taken by value, so the frame owns them across its suspensions. Built-in
// schemes are tried first, the registry after them, and a scheme that neither knows is an error.
Task<vexil_core::Result<ObjectStore>> configure_store_for_url(std::shared_ptr<const StoreProviderRegistry> registry,
                                                              std::string url_text, StoreParams params) {
  StorageOptions options{params.storage_options.value_or(std::unordered_map<std::string, std::string>{})};
  // Taken from the unreduced options before the scheme is looked at, since the cloud and memory
  // records below all carry it.
  size_t download_retry_count = storage_option_download_retry_count(options);
  auto url = path_to_url(url_text);
  if (!url) co_return pv::Err(std::move(url).error());
  const std::string scheme = url.value().scheme;
  // Both schemes take the same route, and the record says "s3" for either.
  if (scheme == "s3" || scheme == "s3+ddb") {
    // The environment has to be merged before the typed view is made: storage_options_collect
    // copies the options, so keys added afterwards would not be seen.
    storage_options_with_env(CloudKind::S3, options);
    auto retry = client_retry(options);
    auto typed = storage_options_collect(CloudKind::S3, options);
    warn_insecure(typed, url.value().to_string());
    // The region is settled first because resolving the credentials takes it as input. The config
    // below then uses the region that came back with the credentials.
    auto region = co_await s3_region_for_url(url.value(), typed);
    if (!region) co_return pv::Err(std::move(region).error());
    auto creds =
        co_await resolve_aws_credentials(params.credentials_refresh_offset, params.credentials, &typed, region.value());
    // An absent key counts as false.
    auto flag = [&](const char* key) {
      auto it = typed.find(key);
      return it != typed.end() && pv::objectstore::config_flag_set(it->second);
    };
    pv::objectstore::S3Config config;
    config.bucket = url.value().host.value_or("");
    config.region = creds.region;
    if (auto it = typed.find("aws_endpoint"); it != typed.end()) config.endpoint = it->second;
    config.virtual_hosted_style = flag("aws_virtual_hosted_style_request");
    config.allow_http = flag("allow_http");
    config.allow_invalid_certificates = flag("allow_invalid_certificates");
    // Without the option the config keeps its default. When it is present, only "disabled", in any
    // letter case, turns conditional puts off.
    if (auto it = typed.find("aws_conditional_put"); it != typed.end())
      config.conditional_put = ascii_lower(it->second) != "disabled";
    // With aws_skip_signature set, the provider resolved above is left out of the config.
    if (!flag("aws_skip_signature")) config.credentials = creds.provider;
    // The encryption asked for goes with every object the store writes: a
    // store that dropped it would keep the data without the key the caller
    // chose and report the writes as done.
    if (auto it = typed.find("aws_server_side_encryption"); it != typed.end())
      config.encryption_headers.emplace_back("x-amz-server-side-encryption", it->second);
    if (auto it = typed.find("aws_sse_kms_key_id"); it != typed.end())
      config.encryption_headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", it->second);
    // The flag may be spelled in several ways, but the header gets exactly "true" or "false". It
    // is sent for an explicit false as well, and left out only when the option is absent.
    if (auto it = typed.find("aws_sse_bucket_key_enabled"); it != typed.end())
      config.encryption_headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled",
                                             flag("aws_sse_bucket_key_enabled") ? "true" : "false");
    config.retry = retry;
    config.client_options = os::client_config_of(typed);
    auto store = pv::objectstore::S3Store::make(std::move(config));
    if (!store) co_return pv::Err(store_error(std::move(store).error()));
    auto ep = typed.find("aws_endpoint");
    // R2 wants the parts of a multipart upload to be of one size apart from the last, so an
    // endpoint of that service turns on constant part sizes.
    bool r2 = ep != typed.end() && ep->second.find("r2.cloudflarestorage.com") != std::string::npos;
    co_return cloud_record(std::move(store).value(), "s3", download_retry_count, r2);
  }
  if (scheme == "gs") {
    storage_options_with_env(CloudKind::Gcs, options);
    auto typed = storage_options_collect(CloudKind::Gcs, options);
    warn_insecure(typed, url.value().to_string());
    // The typed options are handed to the builder one by one, so a key added to kGcsKeys reaches
    // it without a change here.
    pv::objectstore::GoogleCloudStorageBuilder builder;
    builder.with_url(url.value().to_string());
    // The client_* retry options are S3's: GCS keeps the client's own policy.
    for (const auto& [k, v] : typed) builder.with_config(k, v);
    auto store = builder.build();
    if (!store) co_return pv::Err(store_error(std::move(store).error()));
    co_return cloud_record(std::move(store).value(), "gs", download_retry_count, false);
  }
  if (scheme == "az") {
    storage_options_with_env(CloudKind::Azure, options);
    auto typed = storage_options_collect(CloudKind::Azure, options);
    warn_insecure(typed, url.value().to_string());
    // An absent key and an empty value look the same from here on; the emulator defaults below
    // rely on that when they test for empty.
    auto get = [&](const char* key) {
      auto it = typed.find(key);
      return it == typed.end() ? std::string() : it->second;
    };
    auto flag = [&](const char* key) { return pv::objectstore::config_flag_set(get(key)); };
    pv::objectstore::AzureConfig config;
    config.container = url.value().host.value_or("");
    config.account = get("azure_storage_account_name");
    config.access_key = get("azure_storage_account_key");
    config.sas = get("azure_storage_sas_key");
    // A SAS string copied out of a URL can begin with its "?". One is dropped: "?sv=x" becomes
    // "sv=x".
    if (!config.sas.empty() && config.sas[0] == '?') config.sas.erase(0, 1);
    config.endpoint = get("azure_storage_endpoint");
    config.allow_http = flag("allow_http");
    config.client_options = os::client_config_of(typed);
    // The defaults fill only what is missing. An endpoint given by the caller turns this block
    // off, while a given account keeps its name and becomes the last part of the endpoint: "acc1"
    // yields one ending in "/acc1".
    if (flag("azure_storage_use_emulator") && config.endpoint.empty()) {
      if (config.account.empty()) config.account = "devstoreaccount1";
      config.endpoint = "http://127.0.0.1:10000/" + config.account;
      // The endpoint set above is plain HTTP, so HTTP is allowed here even if the caller's
      // allow_http is off.
      config.allow_http = true;
    }
    // As for GCS, the client's own retry policy.
    auto store = pv::objectstore::AzureStore::make(std::move(config));
    if (!store) co_return pv::Err(store_error(std::move(store).error()));
    co_return cloud_record(std::move(store).value(), "az", download_retry_count, false);
  }
  if (scheme == "memory") {
    ObjectStore s;
    // Each call makes a new store that starts out empty, so sharing its contents depends on
    // keeping the returned record.
    s.inner = tracing::wrap_traced(os::InMemory::make());
    s.scheme = "memory";
    s.block_size = 65536;
    // Parallelism follows the CPU count here, not the fixed 64 of the cloud records; failing to
    // get the count fails the call.
    auto cpus = vexil_core::utils::runtime::compute_cpu_count();
    if (!cpus) co_return pv::Err(std::move(cpus).error());
    s.io_parallelism = static_cast<size_t>(cpus.value());
    s.download_retry_count = download_retry_count;
    s.use_constant_size_upload_parts = false;
    s.list_is_lexically_ordered = true;
    co_return s;
  }
  if (scheme == "file" || scheme == "file-object-store") {
    // path_to_url encoded the path, so it is decoded once here. The scheme is passed on because it
    // is all that tells the two kinds of record apart.
    auto r = object_store_from_path_with_scheme(percent_decode(url.value().path), scheme);
    if (!r) co_return pv::Err(std::move(r).error());
    // Only the store is returned. object_store_from_uri_and_params works out the object path
    // itself from the URL as it was given.
    co_return std::move(r).value().first;
  }
  // The registry may be null. Since it is asked last, a provider registered under a built-in
  // scheme is not reached; one that is reached gets the caller's params without the environment's
  // values.
  if (registry) {
    if (auto it = registry->find(scheme); it != registry->end())
      co_return co_await it->second->new_store(url.value(), params);
  }
  co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(os::Error::not_supported(
      pv::BoxError::msg(fmt::format("Unsupported URI scheme: {} in url {}", scheme, url.value().to_string()))))));
}

Task<vexil_core::Result<std::pair<ObjectStore, os::Path>>> object_store_from_uri_and_params(
    std::shared_ptr<const StoreProviderRegistry> registry, std::string location, StoreParams params) {
  using Out = std::pair<ObjectStore, os::Path>;
  // With a ready store neither the location nor the registry is looked at. The URL that came with
  // the store supplies both the scheme and the object path.
  if (params.given_store) {
    auto& [handle, url] = *params.given_store;
    ObjectStore s;
    s.inner = params.store_wrapper ? params.store_wrapper->wrap(handle) : handle;
    s.scheme = url.scheme;
    s.block_size = params.block_size.value_or(65536);
    s.io_parallelism = 64;
    s.download_retry_count = 3;
    s.use_constant_size_upload_parts = params.use_constant_size_upload_parts;
    // No order is assumed for a store of the caller's unless the caller states that its listings
    // are sorted.
    s.list_is_lexically_ordered = params.list_is_lexically_ordered.value_or(false);
    auto p = url_object_path(url);
    if (!p) co_return pv::Err(std::move(p).error());
    co_return Out(std::move(s), std::move(p).value());
  }
  auto parsed = Url::parse(location);
  std::optional<Out> out;
  // A path such as "c:/data" can parse as a URL with the scheme "c", so a one-letter scheme is
  // treated as a path, like text that is no URL. This branch does not need the path to exist.
  if (!parsed || parsed->scheme.size() == 1) {
    auto r = object_store_from_path(location);
    if (!r) co_return pv::Err(std::move(r).error());
    out = std::move(r).value();
  } else {
    // params is not moved here because its wrapper is still needed below.
    auto store = co_await store_for_url(registry, location, params);
    if (!store) co_return pv::Err(std::move(store).error());
    // The path as given, without the canonicalisation of local locations.
    auto p = url_object_path(*parsed);
    if (!p) co_return pv::Err(std::move(p).error());
    out = Out(std::move(store).value(), std::move(p).value());
  }
  // Applied after both branches have met, so local and URL stores are wrapped alike. The
  // given_store branch returns earlier and does its own wrapping.
  if (params.store_wrapper) out->first.inner = params.store_wrapper->wrap(out->first.inner);
  co_return std::move(*out);
}

Task<vexil_core::Result<std::pair<ObjectStore, os::Path>>> object_store_for_new_location(
    std::shared_ptr<const StoreProviderRegistry> registry, std::string location, StoreParams params) {
  // The wrapper is copied out now because params is moved into the resolution on the next step and
  // must not be read after that.
  const bool wrapped = params.store_wrapper != nullptr;
  auto wrapper = params.store_wrapper;
  auto resolved = co_await object_store_from_uri_and_params(std::move(registry), location, std::move(params));
  // Only DatasetNotFound leads to a second try; a success and errors of other kinds are returned
  // as they are.
  if (resolved || resolved.error().kind() != vexil_core::ErrorKind::DatasetNotFound) co_return resolved;
  // A "file" URL names its directory before the first write makes it: the
  // canonical form of a path that does not exist yet cannot be had, and a
  // create there would otherwise always fail. The URL's own checks (no
  // other host, no NUL in the path) have passed, or they would have failed
  // with their own kind.
  auto parsed = Url::parse(location);
  if (!parsed || parsed->scheme != "file") co_return resolved;
  auto local = object_store_from_path_with_scheme(percent_decode(parsed->path), "file");
  if (!local) co_return pv::Err(std::move(local).error());
  auto p = url_object_path(*parsed);
  if (!p) co_return pv::Err(std::move(p).error());
  ObjectStore store = std::move(local).value().first;
  // The failed first try produced no store, so the wrapper has to be put around this one.
  if (wrapped) store.inner = wrapper->wrap(store.inner);
  co_return std::make_pair(std::move(store), std::move(p).value());
}

// Makes a copy of the record whose inner store puts its flushes off; s itself is left as it was.
// The answer is none when s has no store, is such a copy already, or has a store that offers no
// such view.
std::optional<ObjectStore> object_store_deferring_flushes(const ObjectStore& s, bool start_each) {
  if (!s.inner || s.deferred_flushes) return std::nullopt;
  // The view and the returned record share this one object, so whoever holds the record can reach
  // the flushes the view has put off.
  auto flushes = std::make_shared<os::DeferredFlushes>(start_each);
  auto view = s.inner->deferring_flushes(flushes);
  if (!view) return std::nullopt;
  ObjectStore out = s;
  out.inner = std::move(view);
  out.deferred_flushes = std::move(flushes);
  return out;
}

}  // namespace vexil_io::object_store

namespace vexil_io {

// A record without a store prints "null" for it rather than calling display on nothing. The
// deferred flushes are not part of the output.
void debug_fmt(pv::DebugWriter& w, const ObjectStore& s) {
  w.record("ObjectStore")
      .field_with("inner", [&](pv::DebugWriter& d) { d.write(s.inner ? s.inner->display() : "null"); })
      .field("scheme", s.scheme)
      .field("block_size", s.block_size)
      .field("use_constant_size_upload_parts", s.use_constant_size_upload_parts)
      .field("list_is_lexically_ordered", s.list_is_lexically_ordered)
      .field("io_parallelism", s.io_parallelism)
      .field("download_retry_count", s.download_retry_count)
      .finish();
}

std::string StorageOptions::debug() const {
  using object_store::is_secret_key;
  // Copied into an ordered map because an unordered one has no fixed order, and equal options
  // should print alike.
  std::map<std::string, std::string> sorted(options.begin(), options.end());
  std::string out = "StorageOptions({";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ", ";
    first = false;
    // Keys are printed as they are, and is_secret_key decides about each value. The options
    // region=r and token=x print as StorageOptions({"region": "r", "token": "*****"}).
    out += pv::debug_string(k) + ": " + (is_secret_key(k) ? std::string("\"*****\"") : pv::debug_string(v));
  }
  return out + "})";
}

}  // namespace vexil_io
