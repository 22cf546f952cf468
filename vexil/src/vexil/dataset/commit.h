// The commit request: where a transaction goes and how it is published.
//
//   CommitRequest req(uri);                 // or a shared Dataset
//   req.v2_manifest_paths = true;
//   auto ds = co_await std::move(req).commit(transaction);
//
// A location without a dataset takes only an Overwrite, which creates
// version 1; an existing dataset gets its next version through the commit
// loop, or a detached version when asked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/transaction.h"
#include "vexil/io/commit/commit.h"
#include "vexil_io/object_store.h"

namespace vexil::dataset {

using vexil_encoding::version::VexilFileVersion;

// A location text, or an opened dataset.
using DatasetWriteTarget = std::variant<std::string, DatasetPtr>;

struct CommitRequest {
  explicit CommitRequest(DatasetWriteTarget target) : target(std::move(target)) {}

  DatasetWriteTarget target;
  // Store parameters and registry for a location target.
  std::optional<vexil_io::StoreParams> store_params;
  std::shared_ptr<const vexil_io::StoreProviderRegistry> store_registry =
      std::make_shared<const vexil_io::StoreProviderRegistry>();
  CommitHandlerPtr commit_handler;
  // Replaces the store opened for a location target.
  vexil_io::ObjectStorePtr object_store;
  SessionPtr session;
  // Attempts of the commit loop and of the search for a detached number.
  uint32_t retries = io::commit::kDefaultCommitAttempts;
  // Naming scheme V2 for a dataset this commit creates (else V1).
  bool v2_manifest_paths = false;
  bool detached = false;
  // Stable row ids for a dataset this commit creates.
  std::optional<bool> move_stable_row_ids;
  // File-format version of the data the transaction adds.
  std::optional<VexilFileVersion> storage_format;
  // Back-off, detached numbers and blob-side uuids (tests inject them).
  io::commit::CommitOptions commit_options;
  // The commit time; now when absent.
  std::optional<std::chrono::system_clock::time_point> commit_time;

  // The handle of the published version. A dataset target keeps its uri,
  // base, store, handler, tags and naming scheme.
  Task<vexil_core::Result<Dataset>> commit(Transaction transaction) &&;
  Task<vexil_core::Result<Dataset>> execute(Transaction transaction) && {
    return std::move(*this).commit(std::move(transaction));
  }
};

// The names the commit layer gives the request and its target.
using CommitBuilder = CommitRequest;
using WriteDestination = DatasetWriteTarget;

Task<vexil_core::Result<Dataset>> execute_commit(CommitRequest request, Transaction transaction);

}  // namespace vexil::dataset

namespace vexil::dataset::write {

// The handler a write to `uri` commits with: the given one (refused with an
// "s3+ddb" location), else the one of the location's scheme (refused when
// the parameters carry a ready store).
Task<vexil_core::Result<CommitHandlerPtr>> resolve_write_commit_handler(std::string uri, CommitHandlerPtr handler,
                                                                        std::optional<vexil_io::StoreParams> params);
// The same choice under the name the write paths know it by.
inline Task<vexil_core::Result<CommitHandlerPtr>> resolve_commit_handler(std::string uri, CommitHandlerPtr handler,
                                                                         std::optional<vexil_io::StoreParams> params) {
  return resolve_write_commit_handler(std::move(uri), std::move(handler), std::move(params));
}
// The same choice, its arguments in the order the write set-up gives them.
inline Task<vexil_core::Result<CommitHandlerPtr>> choose_commit_handler(std::string uri,
                                                                        std::optional<vexil_io::StoreParams> params,
                                                                        CommitHandlerPtr handler) {
  return resolve_write_commit_handler(std::move(uri), std::move(handler), std::move(params));
}

}  // namespace vexil::dataset::write

namespace vexil::dataset::write::commit {

using CommitDestination = DatasetWriteTarget;
using CommitRequest = vexil::dataset::CommitRequest;
// A request for `destination` with every setting at its default.
inline CommitRequest new_commit_request(CommitDestination destination) { return CommitRequest(std::move(destination)); }

}  // namespace vexil::dataset::write::commit
