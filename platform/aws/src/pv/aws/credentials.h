// Where credentials and the region come from: fixed values, the
// environment, the shared profile files, a web-identity token, the
// container credentials endpoint and the instance metadata service. Every
// endpoint can be pointed elsewhere (loopback in tests) by the usual
// variables.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/aws/sigv4.h"
#include "pv/base/error.h"
#include "pv/base/result.h"
#include "pv/runtime/runtime.h"

namespace pv::aws {

template <class T = void>
using Task = pv::runtime::Task<T>;

// An environment lookup (null: unset). The default reads the process's.
using Env = std::function<std::optional<std::string>(const std::string&)>;
Env process_env();

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual std::string name() const = 0;
  virtual Task<pv::Result<Credentials, pv::BoxError>> provide() const = 0;
};
using CredentialProviderPtr = std::shared_ptr<const CredentialProvider>;

CredentialProviderPtr static_provider(Credentials c);
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN.
CredentialProviderPtr environment_provider(Env env = process_env());
// AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials) and
// AWS_CONFIG_FILE (~/.aws/config), profile AWS_PROFILE or "default".
CredentialProviderPtr profile_provider(Env env = process_env());
// AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN, exchanged at the security
// token service (AWS_ENDPOINT_URL_STS, default the regional endpoint).
CredentialProviderPtr web_identity_provider(Env env = process_env());
// AWS_CONTAINER_CREDENTIALS_FULL_URI, or AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
// below http://169.254.170.2; AWS_CONTAINER_AUTHORIZATION_TOKEN when set.
CredentialProviderPtr container_provider(Env env = process_env());
// The instance metadata service at AWS_EC2_METADATA_SERVICE_ENDPOINT
// (default http://169.254.169.254), session token first; off when
// AWS_EC2_METADATA_DISABLED is "true".
CredentialProviderPtr instance_metadata_provider(Env env = process_env());

// Asks each member in turn; the first credentials win. The error names
// every member that was asked.
CredentialProviderPtr chain_provider(std::vector<CredentialProviderPtr> members);
// Environment, Profile, WebIdentityToken, EcsContainer, Ec2InstanceMetadata.
CredentialProviderPtr default_chain(Env env = process_env());

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region".
std::optional<std::string> default_region(Env env = process_env());

// Profile files: [name] or [profile name] sections of key = value lines.
std::optional<std::vector<std::pair<std::string, std::string>>> read_profile(const std::string& file,
                                                                             const std::string& profile);

}  // namespace pv::aws
