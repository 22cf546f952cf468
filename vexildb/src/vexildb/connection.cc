#include "vexildb/connection.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "pv/base/utf8.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/object_store_names.h"
#include "vexil_io/url.h"
#include "vexil_table/io/commit/from_url.h"
#include "vexildb/names.h"

namespace vexildb::connection {

namespace os = pv::objectstore;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The non-empty "&"-separated parts of a query, in order.
std::vector<std::string_view> query_parts(std::string_view query) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    if (amp > start) parts.push_back(query.substr(start, amp - start));
    start = amp + 1;
  }
  return parts;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view part : query_parts(query)) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(part), "");
    } else {
      pairs.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return pairs;
}

void warn_engine_once() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    PV_WARN("vexildb::connection",
            "Specifying engine is not a publicly supported feature in vexildb yet. THE API WILL CHANGE");
  }
}

// The directory of a local location, made when missing; a failure is
// CreateDir naming the location. A location that names no directory of
// this machine (a "file" URL of another host, a name holding a NUL byte,
// which the file system would cut short at another directory) makes
// nothing: resolving it refuses it.
Result<void> ensure_directory(const std::string& path) {
  std::string dir = path;
  if (path.rfind("file://", 0) == 0) {
    auto url = vexil_io::Url::parse(path);
    if (url) {
      if (url->has_host()) return {};
      dir = vexil_io::percent_decode(url->path);
    }
  }
  if (dir.find('\0') != std::string::npos) return {};
  auto made = ensure_local_directory(dir);
  if (!made) return pv::Err(Error::create_dir(path, made.error()));
  return {};
}

vexil_io::StoreParams store_params_with(const std::map<std::string, std::string>& storage_options) {
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>(storage_options.begin(), storage_options.end());
  return params;
}

EmbeddingRegistryRef registry_or_new(const std::optional<EmbeddingRegistryRef>& given) {
  if (given && *given) return *given;
  return std::make_shared<MemoryRegistry>();
}

Task<Result<DatabaseRef>> open_url(ConnectRequest req, vexil_io::Url url) {
  std::optional<std::string> engine;
  std::vector<std::pair<std::string, std::string>> kept;
  if (url.query) {
    for (auto& [k, v] : form_pairs(*url.query)) {
      if (k == "engine") {
        engine = v;
      } else if (k == "mirroredStore") {
        co_return pv::Err(Error::not_supported("mirrored store is not supported on windows"));
      } else {
        kept.emplace_back(std::move(k), std::move(v));
      }
    }
  }
  std::optional<std::string> query_string;
  if (url.query) {
    std::string q;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) q += '&';
      q += form_encode(kept[i].first) + "=" + form_encode(kept[i].second);
    }
    query_string = std::move(q);
  }
  url.query.reset();
  std::string plain = url.to_string();
  std::string table_base = plain;
  if (engine) {
    auto pos = table_base.find(url.scheme);
    if (pos != std::string::npos) table_base.replace(pos, url.scheme.size(), url.scheme + "+" + *engine);
    warn_engine_once();
  }
  // A local directory is made before the store is resolved: resolving a
  // "file" location canonicalises it, which needs it to exist. Any other
  // scheme, "file-object-store" too, is a store's URL, resolved as it is.
  if (url.scheme == "file") {
    auto made = ensure_directory(plain);
    if (!made) co_return pv::Err(std::move(made).error());
  }
  // The kept query pairs travel only in the query string, which the
  // connection's tables carry; the store is resolved with the request's own
  // storage options.
  std::map<std::string, std::string> storage_options = req.storage_options;
  vexil_io::StoreParams params = store_params_with(storage_options);
  std::shared_ptr<const vexil_io::StoreProviderRegistry> registry;
  auto resolved = co_await vexil_io::object_store::object_store_from_uri_and_params(registry, plain, std::move(params));
  if (!resolved) co_return pv::Err(Error::vexil(std::move(resolved).error()));
  auto [store, base_path] = std::move(resolved).value();
  auto db = std::make_shared<Database>();
  db->object_store = std::move(store);
  db->query_string = std::move(query_string);
  db->uri = std::move(table_base);
  db->base_path = std::move(base_path);
  db->read_consistency_interval = req.read_consistency_interval;
  db->storage_options = std::move(storage_options);
  db->embedding_registry = registry_or_new(req.embedding_registry);
  co_return DatabaseRef(std::move(db));
}

}  // namespace

ConnectRequest connect(std::string uri) {
  ConnectRequest r;
  r.uri = std::move(uri);
  return r;
}

Error refuse_remote(ConnectRequest) {
  return Error::runtime("cannot connect to VexilDb Cloud unless the 'remote' feature is enabled");
}

pv::Result<void, std::error_code> ensure_local_directory(const std::string& path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(std::filesystem::path(path), ec);
  if (ec) return pv::Err(ec);
  if (exists) return {};
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return pv::Err(ec);
  return {};
}

Task<Result<DatabaseRef>> ConnectRequest::execute() const {
  ConnectRequest req = *this;
  if (req.uri.rfind("db", 0) == 0) co_return pv::Err(refuse_remote(std::move(req)));
  auto url = vexil_io::Url::parse(req.uri);
  if (!url || url->scheme.size() == 1) {
    std::string path = req.uri;
    auto interval = req.read_consistency_interval;
    auto registry = req.embedding_registry;
    co_return co_await open_local_path(std::move(path), interval, std::move(registry));
  }
  vexil_io::Url parsed = std::move(*url);
  co_return co_await open_url(std::move(req), std::move(parsed));
}

Task<Result<DatabaseRef>> open_local_path(std::string path, ConsistencyInterval read_consistency_interval,
                                          std::optional<EmbeddingRegistryRef> registry) {
  // Made before the store is resolved: resolving canonicalises the path.
  auto made = ensure_directory(path);
  if (!made) co_return pv::Err(std::move(made).error());
  // A local directory is opened with the store's default parameters: the
  // request's storage options are for the stores of URLs.
  vexil_io::StoreParams params;
  std::shared_ptr<const vexil_io::StoreProviderRegistry> no_providers;
  auto resolved =
      co_await vexil_io::object_store::object_store_from_uri_and_params(no_providers, path, std::move(params));
  if (!resolved) co_return pv::Err(Error::vexil(std::move(resolved).error()));
  auto [store, base_path] = std::move(resolved).value();
  auto db = std::make_shared<Database>();
  db->object_store = std::move(store);
  db->uri = std::move(path);
  db->base_path = std::move(base_path);
  db->read_consistency_interval = read_consistency_interval;
  db->embedding_registry = registry_or_new(registry);
  co_return DatabaseRef(std::move(db));
}

std::string Database::display() const {
  return "NativeDatabase(uri=" + uri + ", read_consistency_interval=" + interval_display(read_consistency_interval) +
         ")";
}

void Database::debug_fmt(pv::DebugWriter& w) const {
  w.record("Database")
      .field_with("object_store", [&](pv::DebugWriter& d) { vexil_io::debug_fmt(d, object_store); })
      .field("query_string",
             query_string ? std::optional<std::string>(hide_query_values(*query_string)) : std::optional<std::string>())
      .field("uri", uri)
      .field_with("base_path", [&](pv::DebugWriter& d) { d.write(base_path.debug()); })
      .field_with("store_wrapper",
                  [&](pv::DebugWriter& d) {
                    if (!store_wrapper) {
                      d.write("None");
                    } else {
                      d.write("Some(" + store_wrapper->debug() + ")");
                    }
                  })
      .field_with("read_consistency_interval",
                  [&](pv::DebugWriter& d) { interval_debug(d, read_consistency_interval); })
      .field_with("storage_options",
                  [&](pv::DebugWriter& d) {
                    // Values may be credentials: only the keys are shown.
                    auto s = d.set();
                    for (const auto& [k, v] : storage_options) s.item(k);
                    s.finish();
                  })
      .field_with("embedding_registry",
                  [&](pv::DebugWriter& d) {
                    if (embedding_registry) {
                      embedding_registry->debug_fmt(d);
                    } else {
                      d.write("None");
                    }
                  })
      .finish();
}

std::string hide_query_values(std::string_view query) {
  std::string out;
  for (std::string_view part : query_parts(query)) {
    if (!out.empty()) out += '&';
    out += part.substr(0, part.find('='));
    out += "=***";
  }
  return out;
}

std::string location_for_display(std::string_view location) {
  size_t q = location.find('?');
  if (q == std::string_view::npos) return std::string(location);
  return std::string(location.substr(0, q + 1)) + hide_query_values(location.substr(q + 1));
}

const EmbeddingRegistryRef& database_embedding_registry(const Database& db) { return db.embedding_registry; }

Result<std::string> Database::table_uri(std::string_view name) const {
  auto ok = check_table_name(name);
  if (!ok) return pv::Err(std::move(ok).error());
  std::string dir = std::string(name) + "." + std::string(kTableExtension);
  std::string joined = uri;
  if (joined.empty()) {
    joined = dir;
  } else {
    if (joined.back() != '/') joined.push_back('/');
    joined += dir;
  }
  if (!pv::is_valid_utf8(joined)) return pv::Err(invalid_location_error(name));
  if (query_string) joined += "?" + *query_string;
  return joined;
}

namespace {

// The entries directly under the database directory.
Task<Result<os::ListResult>> list_database_dir(const Database& db) {
  std::optional<os::Path> prefix;
  if (!db.base_path.empty()) prefix = db.base_path;
  auto listed = co_await db.object_store.inner->list_with_delimiter(std::move(prefix));
  if (!listed) {
    co_return pv::Err(Error::vexil(vexil_core::Error::io(pv::BoxError::from(std::move(listed).error()))));
  }
  co_return std::move(listed).value();
}

}  // namespace

Task<Result<std::vector<std::string>>> Database::table_names(TableNamesOptions options) const {
  auto listed = co_await list_database_dir(*this);
  if (!listed) co_return pv::Err(std::move(listed).error());
  std::vector<std::string> names;
  for (const auto& entry : list_dir_names(listed.value())) {
    if (!pv::is_valid_utf8(entry)) continue;
    if (auto t = table_name_of_entry(entry)) names.push_back(std::move(*t));
  }
  std::sort(names.begin(), names.end());
  if (options.start_after) {
    auto it = std::upper_bound(names.begin(), names.end(), *options.start_after);
    names.erase(names.begin(), it);
  }
  if (options.limit && names.size() > *options.limit) names.resize(*options.limit);
  co_return names;
}

Task<Result<void>> Database::rename_table(std::string, std::string) const {
  co_return pv::Err(Error::not_supported("rename_table is not supported in VexilDB OSS"));
}

Task<Result<void>> Database::drop_table(std::string name) const {
  // The name is not checked as a table name: a directory that no valid name
  // gives is simply not found. It stays within the database directory all
  // the same, since the child segment escapes every "/", "\" and "%" and a
  // name of dots (".." gives "...vexil"): no text can name another
  // directory than this one entry.
  os::Path dir = base_path.child(name + "." + std::string(kTableExtension));
  auto removed = co_await vexil_io::object_store::object_store_remove_dir_all(object_store, dir.as_str());
  if (!removed) {
    if (removed.error().kind() == vexil_core::ErrorKind::NotFound) co_return pv::Err(Error::table_not_found(name));
    co_return pv::Err(Error::vexil(std::move(removed).error()));
  }
  std::string location = uri;
  if (query_string) location += "?" + *query_string;
  std::optional<vexil_io::StoreParams> params = store_params_with(storage_options);
  auto handler = co_await vexil_table::io::commit::commit_handler_from_url(location, std::move(params));
  if (!handler) co_return pv::Err(Error::vexil(std::move(handler).error()));
  auto forgotten = co_await handler.value()->delete_(dir);
  if (!forgotten) co_return pv::Err(Error::vexil(std::move(forgotten).error()));
  co_return Result<void>{};
}

Task<Result<bool>> Database::table_has_versions(std::string name) const {
  auto ok = check_table_name(name);
  if (!ok) co_return pv::Err(std::move(ok).error());
  auto location = table_uri(name);
  if (!location) co_return pv::Err(std::move(location).error());
  std::optional<vexil_io::StoreParams> params = store_params_with(storage_options);
  auto handler = co_await vexil_table::io::commit::commit_handler_from_url(location.value(), std::move(params));
  if (!handler) co_return pv::Err(Error::vexil(std::move(handler).error()));
  os::Path dir = base_path.child(name + "." + std::string(kTableExtension));
  auto store = std::make_shared<const vexil_io::ObjectStore>(object_store);
  auto latest = co_await handler.value()->latest_version(std::move(dir), std::move(store));
  if (latest) co_return true;
  // No manifest at all: the listing's not-found (or no directory).
  const auto kind = latest.error().kind();
  if (kind == vexil_core::ErrorKind::NotFound || kind == vexil_core::ErrorKind::DatasetNotFound) co_return false;
  co_return pv::Err(Error::vexil(std::move(latest).error()));
}

Task<Result<void>> Database::drop_database() const {
  // Only the table directories go: other entries under the database
  // directory (the user's own files) stay. Removing everything below it
  // would delete files the database never wrote, which nothing can bring
  // back.
  // Each table directory is removed where the listing found it: its name
  // joined again would have its stored escapes escaped a second time.
  // An entry the listing counts as a table but that is a plain object (a
  // file "x.vexil") is deleted as one: taken for a directory it would fail
  // the whole drop on a local store and stay behind on the others.
  auto listed = co_await list_database_dir(*this);
  if (!listed) co_return pv::Err(std::move(listed).error());
  auto is_table_entry = [](const os::Path& p) {
    const std::string entry(p.filename());
    return pv::is_valid_utf8(entry) && table_name_of_entry(entry).has_value();
  };
  for (const auto& dir : listed.value().common_prefixes) {
    if (!is_table_entry(dir)) continue;
    auto removed = co_await vexil_io::object_store::object_store_remove_dir_all(object_store, dir.as_str());
    if (!removed && removed.error().kind() != vexil_core::ErrorKind::NotFound) {
      co_return pv::Err(Error::vexil(std::move(removed).error()));
    }
  }
  for (const auto& object : listed.value().objects) {
    if (!is_table_entry(object.location)) continue;
    auto removed = co_await object_store.inner->remove(object.location);
    if (!removed && !os::is_not_found(removed.error())) {
      co_return pv::Err(
          Error::vexil(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(removed).error()))));
    }
  }
  co_return Result<void>{};
}

}  // namespace vexildb::connection
