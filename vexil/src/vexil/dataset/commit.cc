/*
 * Turns a commit request and a transaction into a published dataset version and returns a handle
 * to it. The work runs in one coroutine that first settles the store, base path, handler and
 * session, then looks for a dataset at the target. What it finds decides the naming scheme, the
 * row-id setting and which of three publishing calls runs: first version, next version or detached
 * version. The checks made here come before the publishing call, so a request they refuse never
 * reaches it. The new handle is built only after that call has succeeded.
 */
#include "vexil/dataset/commit.h"

#include <fmt/format.h>

#include "vexil/dataset/builder.h"
#include "vexil_table/format/flags.h"
#include "vexil_table/io/commit/from_url.h"

namespace vexil::dataset {

namespace vos = vexil_io::object_store;
namespace vc = vexil_table::io::commit;
using vexil_core::Error;
using vexil_core::ErrorKind;

// Moves the whole request into the coroutine's parameters, so the returned task does not depend on
// the request object staying alive.
Task<vexil_core::Result<Dataset>> CommitRequest::commit(Transaction transaction) && {
  return execute_commit(std::move(*this), std::move(transaction));
}

Task<vexil_core::Result<CommitHandlerPtr>> write::resolve_write_commit_handler(
    std::string uri, CommitHandlerPtr handler, std::optional<vexil_io::StoreParams> params) {
  // A given handler is looked at before the store parameters, so parameters that carry a ready
  // store are accepted as long as a handler comes with them.
  if (handler) {
    if (uri.starts_with("s3+ddb")) {
      co_return pv::Err(vexil_core::error::invalid_input_from_str(
          "`s3+ddb://` scheme and custom commit handler are mutually exclusive"));
    }
    co_return handler;
  }
  if (params && params->given_store) {
    co_return pv::Err(vexil_core::error::invalid_input_from_str(
        "when creating a dataset with a custom object store the commit_handler must also be specified"));
  }
  vexil_io::StoreParams p = params.value_or(vexil_io::StoreParams{});
  co_return co_await vc::commit_handler_from_url(uri, p);
}

namespace {

bool is_overwrite(const Transaction& t) { return t.operation.kind() == OperationKind::Overwrite; }

}  // namespace

Task<vexil_core::Result<Dataset>> execute_commit(CommitRequest request, Transaction transaction) {
  namespace ioc = io::commit;
  // 1. Store, base path and handler.
  vexil_io::ObjectStorePtr store;
  os::Path base;
  CommitHandlerPtr handler;
  std::optional<Dataset> existing;
  // Null for a dataset target. Otherwise it points into `request.target`, so that member must not
  // be moved from or reassigned before the last use of `uri` in the final return.
  const std::string* uri = std::get_if<std::string>(&request.target);
  if (!uri) {
    const DatasetPtr& ds = std::get<DatasetPtr>(request.target);
    store = ds->object_store();
    base = ds->base();
    handler = ds->commit_handler();
    // Copies the handle: the caller's shared dataset stays at its own version, and only this copy
    // is moved on to the new one.
    existing = *ds;
  } else {
    vexil_io::StoreParams params = request.store_params.value_or(vexil_io::StoreParams{});
    auto resolved = co_await vos::object_store_for_new_location(request.store_registry, *uri, params);
    if (!resolved) co_return pv::Err(std::move(resolved).error());
    store = std::make_shared<const vexil_io::ObjectStore>(std::move(resolved.value().first));
    base = std::move(resolved.value().second);
    // With both a handler and a store given there is nothing to choose, so the resolver and its
    // refusals, including the one for "s3+ddb" locations, are bypassed.
    if (request.commit_handler && request.object_store) {
      handler = request.commit_handler;
    } else {
      auto chosen = co_await write::resolve_write_commit_handler(*uri, request.commit_handler, request.store_params);
      if (!chosen) co_return pv::Err(std::move(chosen).error());
      handler = std::move(chosen).value();
    }
    // Only the store is replaced; `base` remains the path resolved from the location text.
    if (request.object_store) store = request.object_store;
  }

  // 2. Session.
  SessionPtr session = request.session;
  if (!session) session = existing ? existing->session() : new_session();

  // 3. The dataset a location holds, if any: at a detached read version
  // exactly, else the newest.
  if (uri) {
    DatasetReadParams read;
    read.store_params = request.store_params;
    read.commit_handler = request.commit_handler;
    read.store_registry = request.store_registry;
    auto builder = DatasetOpenBuilder::from_uri(*uri).with_read_params(std::move(read)).with_session(session);
    if (transaction.read_version & ioc::kDetachedBit)
      builder = std::move(builder).with_version(transaction.read_version);
    auto opened = co_await std::move(builder).load();
    if (opened) {
      // Either not-found kind leaves `existing` empty, which means a location without a dataset.
      // Any other failure ends the commit, because taking an unreadable dataset for an absent one
      // could send an Overwrite down the path that creates a first version.
      existing = std::move(opened).value();
    } else if (opened.error().kind() != ErrorKind::DatasetNotFound && opened.error().kind() != ErrorKind::NotFound) {
      co_return pv::Err(std::move(opened).error());
    }
  }

  // 4. Naming scheme and stable row ids.
  ManifestNamingScheme scheme;
  bool stable_row_ids;
  if (existing) {
    // An existing dataset's own settings win: `v2_manifest_paths` and `move_stable_row_ids` have
    // no effect here, so one dataset does not get its manifests named in two ways.
    scheme = existing->manifest_naming_scheme();
    stable_row_ids = vexil_table::feature_flags::has_stable_row_ids(existing->manifest().reader_feature_flags);
  } else {
    if (!is_overwrite(transaction)) {
      co_return pv::Err(Error::dataset_not_found(
          base.as_str(),
          vexil_core::error::box_text("The dataset must already exist unless the operation is Overwrite")));
    }
    scheme = request.v2_manifest_paths ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
    stable_row_ids = request.move_stable_row_ids.value_or(false);
  }

  // 5. Storage format.
  std::optional<vexil_table::format::DataStorageFormat> requested;
  if (request.storage_format) requested = vexil_table::format::data_storage_format_new(*request.storage_format);
  // A request without a storage format passes, and so does an Overwrite, which may therefore ask
  // for a different format than the existing manifest records.
  if (existing && requested && !(existing->manifest().data_storage_format == *requested) &&
      !is_overwrite(transaction)) {
    co_return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("Storage format mismatch. Existing dataset uses {}, but new data uses {}",
                    pv::debug_string(existing->manifest().data_storage_format), pv::debug_string(*requested))));
  }

  // 6. Build options.
  ioc::ManifestBuildOptions options;
  options.requested_storage_format = requested;
  options.commit_time = request.commit_time;
  options.set_feature_flags = true;
  options.stable_row_ids = stable_row_ids;

  ioc::CommitOptions commit_options = request.commit_options;
  // `retries` replaces whatever `max_attempts` the caller set inside `commit_options`; the other
  // options are kept.
  commit_options.max_attempts = request.retries;

  // Placeholder error; each branch below either overwrites it or returns.
  vexil_core::Result<std::pair<Manifest, os::Path>> committed = pv::Err(Error::internal("not committed"));
  if (!existing) {
    // 7. A new dataset.
    if (request.detached) {
      co_return pv::Err(vexil_core::error::not_supported_from_str(
          "detached commits cannot currently be used to create new datasets"));
    }
    committed = co_await ioc::commit_first_version(store, handler, base, std::move(transaction), options,
                                                   commit_options, session->file_metadata_cache(), scheme);
  } else if (!request.detached) {
    // 8. The next version.
    committed = co_await ioc::commit_transaction(*existing, store, handler, std::move(transaction), options,
                                                 commit_options, scheme);
  } else {
    // Checked only for a detached commit to an existing dataset; a missing one was already refused
    // above, whatever its scheme.
    if (scheme == ManifestNamingScheme::V1) {
      co_return pv::Err(
          vexil_core::error::not_supported_from_str("detached commits cannot be used with v1 manifest paths"));
    }
    committed =
        co_await ioc::commit_detached(*existing, store, handler, std::move(transaction), options, commit_options);
  }
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  auto shared = std::make_shared<const Manifest>(std::move(manifest));

  // 9. The handle of the new version: a dataset target keeps its own handle
  // (location, store, handler, tags and naming scheme) with the new manifest
  // and the session; a location answers with the store and handler the
  // commit went through, the location as given and the naming scheme the
  // commit used, whether it held a dataset or not.
  if (!uri) {
    // `existing` always holds a value here, since a dataset target filled it at the start.
    // `set_manifest` carries over the opened data files that the new version still lists, which a
    // newly constructed handle would not have.
    Dataset out = std::move(*existing);
    out.set_manifest(std::move(shared), std::move(path));
    out.set_session(std::move(session));
    co_return out;
  }
  co_return Dataset(std::move(store), std::move(base), *uri, std::move(shared), std::move(path), std::move(session),
                    std::move(handler), scheme);
}

}  // namespace vexil::dataset
