// The commit handler that suits a dataset location, and the DynamoDB client
// settings of "s3+ddb" locations.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "pv/aws/credentials.h"
#include "pv/aws/dynamodb.h"
#include "vexil_io/object_store.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil_table::io::commit {

// Plain paths, drive letters, "gs", "az", "file", "file-object-store",
// "memory" and "s3" (over the S3 store's conditional create) publish by
// rename; "s3" with "aws_conditional_put" = "disabled" and unknown schemes
// by plain write; "s3+ddb://…?ddbTableName=T" through the DynamoDB table T.
Task<vexil_core::Result<CommitHandlerPtr>> commit_handler_from_url(std::string location,
                                                                   std::optional<vexil_io::StoreParams> params);

// The storage option "dynamodb_endpoint", else the environment variable
// DYNAMODB_ENDPOINT, else nothing. `env` reads the environment.
std::optional<std::string> dynamodb_endpoint_option(
    const std::unordered_map<std::string, std::string>& storage_options,
    const std::function<std::optional<std::string>(const std::string&)>& env = pv::aws::process_env());

// Requests are signed for the endpoint they go to, so it must be https, or
// plain http on a loopback address (emulators). `InvalidInput` otherwise.
vexil_core::Status check_dynamodb_endpoint(const std::string& endpoint);

// The DynamoDB client's credentials, asked afresh of the object store's
// provider for every request; they expire 600 s after they were fetched.
class OSObjectStoreToAwsCredAdaptor : public pv::aws::CredentialProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit OSObjectStoreToAwsCredAdaptor(
      pv::aws::CredentialProviderPtr store_provider, Clock now = [] { return std::chrono::system_clock::now(); })
      : inner_(std::move(store_provider)), now_(std::move(now)) {}
  std::string name() const override { return "OSObjectStoreToAwsCredAdaptor"; }
  Task<pv::Result<pv::aws::Credentials, pv::BoxError>> provide() const override;

 private:
  pv::aws::CredentialProviderPtr inner_;
  Clock now_;
};
Task<pv::Result<pv::aws::Credentials, pv::BoxError>> provide_store_credentials(
    pv::aws::CredentialProviderPtr store_provider, OSObjectStoreToAwsCredAdaptor::Clock now);

}  // namespace vexil_table::io::commit
