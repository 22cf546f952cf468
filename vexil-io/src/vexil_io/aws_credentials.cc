#include "vexil_io/aws_credentials.h"

#include <fmt/format.h>

#include "pv/objectstore/s3.h"

namespace vexil_io::object_store {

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
    auto guard = co_await cache_->read();
    if (auto it = guard->find("aws_credentials"); it != guard->end()) entry = it->second;
  }
  if (entry) {
    bool stale = entry->expiry &&
                 *entry->expiry - std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_) < now_();
    if (!stale) co_return *entry;
  }
  auto fresh = co_await inner_->provide();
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

Task<ResolvedCredentials> resolve_aws_credentials(std::chrono::nanoseconds credentials_refresh_offset,
                                                  pv::aws::CredentialProviderPtr credentials,
                                                  const TypedOptions* s3_settings, std::optional<std::string> region,
                                                  pv::aws::Env env) {
  ResolvedCredentials out;
  out.region = region ? *region : pv::aws::default_region(env).value_or("us-west-2");
  if (credentials) {
    out.provider = std::move(credentials);
    co_return out;
  }
  if (s3_settings) {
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
  if (auto it = s3_settings.find("aws_region"); it != s3_settings.end())
    co_return std::optional<std::string>(it->second);
  if (s3_settings.count("aws_endpoint")) co_return std::optional<std::string>();
  if (!url.has_host())
    co_return pv::Err(vexil_core::Error::invalid_input(
        pv::BoxError::msg(fmt::format("Could not parse bucket from url: {}", url.to_string()))));
  auto r = co_await pv::objectstore::s3_bucket_region(*url.host, std::move(lookup_endpoint));
  if (!r) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(r).error())));
  co_return std::move(r).value();
}

}  // namespace vexil_io::object_store
