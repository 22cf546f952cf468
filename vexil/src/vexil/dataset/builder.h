// The first step of opening a dataset: its store, its path in the store and
// the commit handler that finds and publishes its versions.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "vexil_io/object_store.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil::dataset::builder {

struct ResolvedStore {
  vexil_io::ObjectStore store;
  pv::objectstore::Path base_path;
  vexil_table::io::commit::CommitHandlerPtr commit_handler;
};

// The handler is the caller's when given, else the one that suits the
// location's scheme. The store is the caller's when `params.given_store`
// holds one (block size `params.block_size`, else 4096 for "file" and
// 65536 otherwise; lexically ordered listings unless "file"; I/O
// parallelism 64; the download retry count of the storage options), else
// the location resolved through the registry.
vexil_io::Task<vexil_core::Result<ResolvedStore>> resolve_store_and_commit_handler(
    std::string location, vexil_table::io::commit::CommitHandlerPtr commit_handler, vexil_io::StoreParams params,
    std::shared_ptr<const vexil_io::StoreProviderRegistry> registry);

}  // namespace vexil::dataset::builder
