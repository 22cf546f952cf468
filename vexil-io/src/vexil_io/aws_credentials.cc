/*
 * Supplies the credentials and region for access to S3. resolve_aws_credentials picks the source,
 * from a provider passed by the caller to fixed keys in the settings to the default chain, and
 * wraps just the last in the caching adapter. The adapter's fetch_credential serves the cached
 * entry until shortly before it expires and then asks the inner provider again. s3_region_for_url
 * works apart from these and contacts the service when the settings do not already decide the
 * answer.
 */
#include "vexil_io/aws_credentials.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/objectstore/s3.h"

namespace vexil_io::object_store {

// Nothing is fetched here; the first fetch_credential fills the cache. The clock is passed in, so
// expiry can be tested without waiting.
AwsCredentialAdapter::AwsCredentialAdapter(pv::aws::CredentialProviderPtr inner,
                                           std::chrono::nanoseconds credentials_refresh_offset, Clock now)
    : inner_(std::move(inner)),
      cache_(
          std::make_shared<pv::runtime::RwLock<std::map<std::string, std::shared_ptr<const pv::aws::Credentials>>>>()),
      offset_(credentials_refresh_offset),
      now_(std::move(now)) {}

Task<pv::Result<pv::aws::Credentials, pv::BoxError>> AwsCredentialAdapter::fetch_credential() const {
  std::shared_ptr<const pv::aws::Credentials> entry;
  {
    // The lock is held just for the lookup. The shared pointer keeps the entry alive if another
    // caller replaces it afterwards.
    auto guard = co_await cache_->read();
    if (auto it = guard->find("aws_credentials"); it != guard->end()) entry = it->second;
  }
  if (entry) {
    // The refresh moment, expiry minus the offset, is worked out without
    // leaving the clock's range: one before its first instant has passed
    // (stale), one past its last never comes.
    bool stale = false;
    // Credentials without an expiry are never stale. With an expiry of 12:00:00 and an offset of
    // 60s the entry is served up to and including 11:59:00 and refreshed after that.
    if (entry->expiry) {
      using Rep = std::chrono::system_clock::rep;
      const Rep at = entry->expiry->time_since_epoch().count();
      const Rep offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_).count();
      Rep refresh = 0;
      if (!__builtin_sub_overflow(at, offset, &refresh)) {
        stale = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(refresh)) < now_();
      } else {
        stale = offset > 0;
      }
    }
    if (!stale) co_return *entry;
  }
  // No lock is held while the provider runs, so readers are not blocked by a slow fetch. Callers
  // that find the entry stale at the same time may each fetch, and the last write stays in the
  // cache.
  auto fresh = co_await inner_->provide();
  // A failed refresh is returned even if the old credentials have not quite expired. The cache is
  // left as it was, so the next call tries again.
  if (!fresh) {
    auto e = vexil_core::Error::internal(fmt::format("Failed to get AWS credentials: {}", fresh.error().display()));
    co_return pv::Err(pv::BoxError::from(vexil_core::error_into_object_store_error(std::move(e))));
  }
  auto made = std::make_shared<const pv::aws::Credentials>(fresh.value());
  {
    auto guard = co_await cache_->write();
    (*guard)["aws_credentials"] = made;
  }
  co_return *made;
}

namespace {

// A duration as "60s", "1.5s", "250ms", "3µs" or "7ns": the largest unit it
// reaches, with the rest as a fraction whose trailing zeros are dropped.
std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations are shown as 0ns.
  const auto ns = uint64_t(std::max<int64_t>(d.count(), 0));
  const std::pair<uint64_t, const char*> units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  for (const auto& [per, name] : units) {
    if (ns < per) continue;
    std::string out = std::to_string(ns / per);
    if (const uint64_t rest = ns % per) {
      std::string frac = std::to_string(rest);
      // Restores the zeros that to_string drops in front. For 1'050'000'000 ns the rest is
      // "50000000", 8 digits where a second has 9, so it becomes "050000000" and, once trimmed,
      // "1.05s".
      frac.insert(0, std::to_string(per).size() - 1 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + name;
  }
  return std::to_string(ns) + "ns";
}

}  // namespace

std::string AwsCredentialAdapter::debug() const {
  // The entries' names as the cache holds them when it is free; a cache
  // being written is shown without them.
  std::string cache = "{..}";
  // try_read does not wait, so printing cannot stall behind a writer. Entry names are shown, but
  // the credentials themselves are not.
  if (auto guard = cache_->try_read()) {
    cache = "{";
    for (const auto& [name, entry] : **guard) cache += (cache.size() > 1 ? ", \"" : "\"") + name + "\": ..";
    cache += "}";
  }
  return fmt::format("AwsCredentialAdapter {{ inner: {}, cache: {}, credentials_refresh_offset: {} }}", inner_->name(),
                     cache, duration_text(offset_));
}

Task<ResolvedCredentials> resolve_aws_credentials(std::chrono::nanoseconds credentials_refresh_offset,
                                                  pv::aws::CredentialProviderPtr credentials,
                                                  const TypedOptions* s3_settings, std::optional<std::string> region,
                                                  pv::aws::Env env) {
  ResolvedCredentials out;
  // The region is settled before the provider, so it is set on each return path: the caller's,
  // then the environment's, then the fallback.
  out.region = region ? *region : pv::aws::default_region(env).value_or("us-west-2");
  // A provider passed in is used as it is, without the adapter, so the refresh offset has no
  // effect on it.
  if (credentials) {
    out.provider = std::move(credentials);
    co_return out;
  }
  if (s3_settings) {
    // Fixed keys get no expiry. If the settings do not yield them, control falls through to the
    // default chain.
    if (auto fixed = storage_options_static_s3_credentials(*s3_settings)) {
      out.provider = pv::aws::static_provider(
          pv::aws::Credentials{(*fixed)->key_id, (*fixed)->secret_key, (*fixed)->session_token, std::nullopt});
      co_return out;
    }
  }
  out.provider = std::make_shared<AwsCredentialAdapter>(pv::aws::default_chain(env), credentials_refresh_offset);
  co_return out;
}

Task<vexil_core::Result<std::optional<std::string>>> s3_region_for_url(const Url& url, const TypedOptions& s3_settings,
                                                                       std::optional<std::string> lookup_endpoint) {
  // A configured region wins over a configured endpoint and saves the lookup.
  if (auto it = s3_settings.find("aws_region"); it != s3_settings.end())
    co_return std::optional<std::string>(it->second);
  // With a custom endpoint the answer is an empty optional, meaning no region was determined, and
  // not an error.
  if (s3_settings.count("aws_endpoint")) co_return std::optional<std::string>();
  if (!url.has_host())
    co_return pv::Err(vexil_core::Error::invalid_input(
        pv::BoxError::msg(fmt::format("Could not parse bucket from url: {}", url.to_string()))));
  // The lookup's client takes the client settings the store is given.
  auto r = co_await pv::objectstore::s3_bucket_region(*url.host, s3_settings, std::move(lookup_endpoint));
  if (!r) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(r).error())));
  co_return std::move(r).value();
}

}  // namespace vexil_io::object_store
