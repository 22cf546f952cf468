/*
 * Collects the settings of an open request and turns them into a loaded dataset. Loading resolves
 * the store, base path and commit handler first, then reduces a tag to a version number, finds
 * that version's manifest and reads it, and finally assembles the dataset around a session. Each
 * step needs the result of the one before, and the first failure ends the open. The setters only
 * record values, so their order matters just where two of them write the same field.
 */
#include "vexil/dataset/builder.h"

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/index.h"
#include "vexil_table/io/commit/from_url.h"

namespace vexil::dataset::builder {

namespace vos = vexil_io::object_store;

vexil_io::Task<vexil_core::Result<ResolvedStore>> resolve_store_and_commit_handler(
    std::string location, vexil_table::io::commit::CommitHandlerPtr commit_handler, vexil_io::StoreParams params,
    std::shared_ptr<const vexil_io::StoreProviderRegistry> registry) {
  // A handler from the caller skips the choice by location. The choice reads the parameters, so it
  // has to come before they are moved into the store resolution below.
  if (!commit_handler) {
    auto chosen = co_await vexil_table::io::commit::commit_handler_from_url(location, params);
    if (!chosen) co_return pv::Err(std::move(chosen).error());
    commit_handler = std::move(chosen).value();
  }
  // Three download retries apply when there are no storage options; otherwise the options decide
  // the count. The value is used only for a store given by the caller, as the registry route
  // receives the parameters whole.
  size_t retries = 3;
  if (params.storage_options)
    retries = vos::storage_option_download_retry_count(vos::storage_options_new(*params.storage_options));

  if (params.given_store) {
    const auto& [handle, url] = *params.given_store;
    const bool file = url.scheme == "file";
    auto store = vos::object_store_new(handle, url, params.block_size.value_or(file ? 4096 : 65536),
                                       params.store_wrapper, params.use_constant_size_upload_parts, !file, 64, retries);
    // The base path comes from the URL paired with the given store; on this route the location
    // serves only the handler choice above.
    auto path = vos::url_object_path(url);
    if (!path) co_return pv::Err(std::move(path).error());
    co_return ResolvedStore{std::move(store), std::move(path).value(), std::move(commit_handler)};
  }
  auto resolved = co_await vos::object_store_from_uri_and_params(std::move(registry), location, std::move(params));
  if (!resolved) co_return pv::Err(std::move(resolved).error());
  auto [store, path] = std::move(resolved).value();
  co_return ResolvedStore{std::move(store), std::move(path), std::move(commit_handler)};
}

}  // namespace vexil::dataset::builder

namespace vexil::dataset::builder {

DatasetOpenBuilder DatasetOpenBuilder::from_uri(std::string uri) { return DatasetOpenBuilder(std::move(uri)); }

DatasetOpenBuilder DatasetOpenBuilder::with_read_params(DatasetReadParams params) && {
  index_cache_capacity_ = params.index_cache_capacity;
  metadata_cache_capacity_ = params.metadata_cache_capacity;
  store_registry_ = std::move(params.store_registry);
  // Store parameters are replaced as a whole, so storage options set earlier on the builder are
  // lost when these parameters carry a set of their own.
  if (params.store_params) store_params_ = std::move(*params.store_params);
  if (params.session) session_ = std::move(params.session);
  if (params.commit_handler) commit_handler_ = std::move(params.commit_handler);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_session(SessionPtr session) && {
  session_ = std::move(session);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_version(uint64_t version) && {
  // Version, tag and ref share one field and the last setter called wins: a version of 3 followed
  // by a tag opens the tag.
  version_ = Ref::version(version);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_tag(std::string tag) && {
  version_ = Ref::tag(std::move(tag));
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_ref(std::optional<Ref> ref) && {
  // An empty ref clears an earlier version or tag, which brings the open back to the newest
  // version.
  version_ = std::move(ref);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_commit_handler(CommitHandlerPtr handler) && {
  commit_handler_ = std::move(handler);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_store_params(vexil_io::StoreParams params) && {
  store_params_ = std::move(params);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_storage_options(std::unordered_map<std::string, std::string> options) && {
  // Changes one member of the store parameters and leaves the rest, so it belongs after a call
  // that replaces them whole.
  store_params_.storage_options = std::move(options);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_store_registry(
    std::shared_ptr<const vexil_io::StoreProviderRegistry> registry) && {
  store_registry_ = std::move(registry);
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_cache_sizes(size_t index_cache_capacity,
                                                        size_t metadata_cache_capacity) && {
  // The capacities matter only when no session is set, since they size the session that loading
  // creates.
  index_cache_capacity_ = index_cache_capacity;
  metadata_cache_capacity_ = metadata_cache_capacity;
  return std::move(*this);
}

DatasetOpenBuilder DatasetOpenBuilder::with_manifest(Manifest manifest) && {
  manifest_ = std::move(manifest);
  return std::move(*this);
}

namespace {

// The whole open runs inside its span, the steps it waits for included,
// entered again at each resumption on whatever thread runs it. The span is
// opened when the open is first awaited, as its first step: an open made
// and dropped unawaited leaves none.
Task<vexil_core::Result<Dataset>> load_in_span(DatasetOpenBuilder b) {
  co_return co_await pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::info, "vexil::dataset::builder", "load"), load_dataset(std::move(b)));
}

}  // namespace

// Not a coroutine itself: the builder is moved into a by-value coroutine parameter, so the task
// owns its settings and may outlive the builder it was started from.
Task<vexil_core::Result<Dataset>> DatasetOpenBuilder::load() && { return load_in_span(std::move(*this)); }

Task<vexil_core::Result<Dataset>> load_dataset(DatasetOpenBuilder b) {
  // Commits on this dataset ask opened indexes for their coverage.
  vexil::index::install_index_hooks();
  // A given session is shared as it is and the cache capacities are ignored; otherwise a new
  // session is made from them.
  SessionPtr session = b.session_ ? b.session_ : new_session(b.index_cache_capacity_, b.metadata_cache_capacity_);
  const std::string uri = b.uri_;
  // Moving from an optional leaves it engaged with a moved-from manifest, hence the explicit
  // reset.
  std::optional<Manifest> supplied = std::move(b.manifest_);
  b.manifest_.reset();
  auto resolved =
      co_await resolve_store_and_commit_handler(b.uri_, b.commit_handler_, b.store_params_, b.store_registry_);
  if (!resolved) co_return pv::Err(std::move(resolved).error());
  // The store becomes shared and immutable here because the version lookup, the manifest read and
  // the finished dataset all use it.
  auto store = std::make_shared<const vexil_io::ObjectStore>(std::move(resolved.value().store));
  os::Path base = std::move(resolved.value().base_path);
  CommitHandlerPtr handler = std::move(resolved.value().commit_handler);

  std::optional<uint64_t> version;
  if (b.version_) {
    // A ref that is no version number is treated as a tag, and from here on only the number it
    // resolves to is used.
    if (auto* v = b.version_->as_version()) {
      version = *v;
    } else {
      refs::Tags tags{*store, base, handler};
      auto tagged = co_await refs::get_version(std::move(tags), *b.version_->as_tag());
      if (!tagged) co_return pv::Err(std::move(tagged).error());
      version = *tagged;
    }
  }

  // A tag is looked up even with a manifest given: a bad tag fails the open.
  vexil_core::Result<ManifestLocation> location = pv::Err(vexil_core::Error::internal("no location"));
  namespace commit = vexil_table::io::commit;
  // Precedence is the supplied manifest, then the requested version, then the newest. With version
  // 5 requested and a manifest of version 7 supplied, version 7 is located.
  if (supplied) {
    location = co_await commit::commit_handler_version_location(*handler, base, supplied->version, store->inner);
  } else if (version) {
    location = co_await commit::commit_handler_version_location(*handler, base, *version, store->inner);
  } else {
    location = co_await commit::commit_handler_latest_location(*handler, base, store);
  }
  if (!location) {
    // Only a failed search for the newest version is reported as a missing dataset, with the
    // lookup's own error kept as the cause. A caller who named a version gets the lookup error
    // itself.
    if (supplied || version) co_return pv::Err(std::move(location).error());
    co_return pv::Err(
        vexil_core::Error::dataset_not_found(base.as_str(), pv::BoxError::from(std::move(location).error())));
  }

  // (g++ 12 miscompiles a conditional expression with co_await in both arms.)
  vexil_core::Result<Manifest> manifest = pv::Err(vexil_core::Error::internal("no manifest"));
  if (supplied) {
    manifest = co_await with_dictionary_values(store, location.value().path, std::nullopt, std::move(*supplied));
  } else {
    manifest = co_await load_version_manifest(store, location.value());
  }
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  // The dataset keeps the URI as the caller wrote it next to the base path inside the store. The
  // manifest path and naming scheme are those of the location found above.
  co_return dataset_from_manifest(std::move(store), std::move(base), uri, std::move(manifest).value(),
                                  location.value().path, std::move(session), std::move(handler),
                                  location.value().naming_scheme);
}

}  // namespace vexil::dataset::builder
