// The names the dataset layer resolves stores and files by, over the
// object-store record's own operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexil_io/aws_credentials.h"
#include "vexil_io/object_store.h"

namespace vexil_io {

using ObjectStoreParams = StoreParams;
using ObjectStoreProvider = StoreProvider;
using ObjectStoreRegistry = StoreProviderRegistry;
using StoreRegistry = StoreProviderRegistry;
using ObjectStoreWrapper = StoreWrapper;

}  // namespace vexil_io

namespace vexil_io::object_store {

// The store of a URL, chosen by its scheme (configure_store_for_url).
inline Task<vexil_core::Result<ObjectStore>> store_for_url(std::shared_ptr<const StoreProviderRegistry> registry,
                                                           std::string url, StoreParams params) {
  return configure_store_for_url(std::move(registry), std::move(url), std::move(params));
}

// A reader of a file whose size is known, which never asks the store for it.
inline Task<vexil_core::Result<ObjectReaderPtr>> object_store_open_with_size(const ObjectStore& s, const os::Path& path,
                                                                             size_t known_size) {
  return object_store_open_sized(s, path, known_size);
}

// The same under its shorter name: the open of a manifest whose size the
// commit handler found.
inline Task<vexil_core::Result<ObjectReaderPtr>> open_with_size(const ObjectStore& s, const os::Path& path,
                                                                size_t known_size) {
  return object_store_open_sized(s, path, known_size);
}

// Every object below `dir` at any depth, only those last modified before
// `unmodified_since` when it is given (inner_store_list_all).
inline ObjectMetaStream read_dir_all(os::StorePtr store, os::Path dir, std::optional<os::Timestamp> unmodified_since) {
  return inner_store_list_all(std::move(store), std::move(dir), unmodified_since);
}

// The credential provider and final region of an S3 store
// (resolve_aws_credentials).
inline Task<ResolvedCredentials> s3_credentials_and_region(std::chrono::nanoseconds credentials_refresh_offset,
                                                           pv::aws::CredentialProviderPtr aws_credentials,
                                                           const TypedOptions* s3_options,
                                                           std::optional<std::string> region) {
  return resolve_aws_credentials(credentials_refresh_offset, std::move(aws_credentials), s3_options,
                                 std::move(region));
}

// The same for any caller that needs S3 credentials, the commit store of an
// "s3+ddb" dataset among them: the provider and the region it signs for.
inline Task<ResolvedCredentials> aws_credentials_and_region(std::chrono::nanoseconds credentials_refresh_offset,
                                                            pv::aws::CredentialProviderPtr aws_credentials,
                                                            const TypedOptions* s3_options,
                                                            std::optional<std::string> region) {
  return resolve_aws_credentials(credentials_refresh_offset, std::move(aws_credentials), s3_options, std::move(region));
}

// Removes everything under `dir`.
inline Task<vexil_core::Status> object_store_remove_dir_all(const ObjectStore& s, std::string_view dir) {
  return object_store_remove_tree(s, dir);
}

}  // namespace vexil_io::object_store
