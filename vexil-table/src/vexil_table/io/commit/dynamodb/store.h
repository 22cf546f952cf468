// Version records of datasets in a DynamoDB table: one item per (base_uri,
// version) with the manifest path and the committer's name. DynamoDB's
// conditional writes decide which writer owns a version.
#pragma once

#include <string>

#include "pv/aws/dynamodb.h"
#include "vexil_table/io/commit/external_manifest/store.h"

namespace vexil_table::io::commit::dynamodb {

using external_manifest::ExternalManifestStore;
using external_manifest::ExternalManifestStorePtr;
template <class T = void>
using Task = pv::runtime::Task<T>;

class DynamoDBExternalManifestStore : public ExternalManifestStore {
 public:
  DynamoDBExternalManifestStore(pv::aws::dynamodb::ClientPtr client, std::string table_name, std::string committer_name)
      : client(std::move(client)), table_name(std::move(table_name)), committer_name(std::move(committer_name)) {}

  void debug_fmt(pv::DebugWriter& w) const override;
  Task<vexil_core::Result<std::string>> get(std::string base_uri, uint64_t version) const override;
  Task<vexil_core::Result<std::optional<std::pair<uint64_t, std::string>>>> latest_version(
      std::string base_uri) const override;
  Task<vexil_core::Status> put_if_absent(std::string base_uri, uint64_t version, std::string path) const override;
  Task<vexil_core::Status> put_if_present(std::string base_uri, uint64_t version, std::string path) const override;
  Task<vexil_core::Status> delete_(std::string base_uri) const override;

  pv::aws::dynamodb::ClientPtr client;
  std::string table_name;
  std::string committer_name;
};

// Builds the store and, unless a table of this name was checked before in
// the process (through any client), asks for the table's description and
// requires the keys base_uri (HASH) and version (RANGE).
Task<vexil_core::Result<ExternalManifestStorePtr>> check_manifest_table(pv::aws::dynamodb::ClientPtr client,
                                                                        std::string table_name,
                                                                        std::string committer_name);

// Whether the table was checked in this process (tests).
Task<bool> manifest_table_checked(std::string table_name);

}  // namespace vexil_table::io::commit::dynamodb
