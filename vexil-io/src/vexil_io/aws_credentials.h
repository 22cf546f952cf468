// Credentials and region of S3 stores.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pv/aws/credentials.h"
#include "pv/runtime/sync.h"
#include "vexil_io/object_store.h"

namespace vexil_io::object_store {

// A provider behind a one-entry cache: the credential is asked for again
// only once its expiry minus the refresh offset has passed.
class AwsCredentialAdapter : public pv::aws::CredentialProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  AwsCredentialAdapter(
      pv::aws::CredentialProviderPtr inner, std::chrono::nanoseconds credentials_refresh_offset,
      Clock now = [] { return std::chrono::system_clock::now(); });
  std::string name() const override { return "AwsCredentialAdapter"; }
  Task<pv::Result<pv::aws::Credentials, pv::BoxError>> provide() const override { return fetch_credential(); }
  // "Failed to get AWS credentials: {}" when the inner provider fails.
  Task<pv::Result<pv::aws::Credentials, pv::BoxError>> fetch_credential() const;
  // "AwsCredentialAdapter { inner: …, cache: …, credentials_refresh_offset:
  // 60s }": the inner provider by its name, the cache by the names of its
  // entries alone (a credential is never written out).
  std::string debug() const;

 private:
  pv::aws::CredentialProviderPtr inner_;
  std::shared_ptr<pv::runtime::RwLock<std::map<std::string, std::shared_ptr<const pv::aws::Credentials>>>> cache_;
  std::chrono::nanoseconds offset_;
  Clock now_;
};

struct ResolvedCredentials {
  pv::aws::CredentialProviderPtr provider;
  std::string region;
};

// Region: the given one, else the default region chain, else "us-west-2".
// Provider: the explicit one, else the key pair of the settings, else the
// default chain behind a new AwsCredentialAdapter.
Task<ResolvedCredentials> resolve_aws_credentials(std::chrono::nanoseconds credentials_refresh_offset,
                                                  pv::aws::CredentialProviderPtr credentials,
                                                  const TypedOptions* s3_settings, std::optional<std::string> region,
                                                  pv::aws::Env env = pv::aws::process_env());

// "aws_region" of the settings; none with a custom "aws_endpoint"; else the
// bucket's region from one HEAD request made with the settings' client keys
// (time limits, user agent, proxy; `lookup_endpoint` replaces the Amazon
// endpoint, for tests).
Task<vexil_core::Result<std::optional<std::string>>> s3_region_for_url(
    const Url& url, const TypedOptions& s3_settings, std::optional<std::string> lookup_endpoint = std::nullopt);

}  // namespace vexil_io::object_store
