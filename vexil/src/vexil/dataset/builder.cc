#include "vexil/dataset/builder.h"

#include "vexil_table/io/commit/from_url.h"

namespace vexil::dataset::builder {

namespace vos = vexil_io::object_store;

vexil_io::Task<vexil_core::Result<ResolvedStore>> resolve_store_and_commit_handler(
    std::string location, vexil_table::io::commit::CommitHandlerPtr commit_handler, vexil_io::StoreParams params,
    std::shared_ptr<const vexil_io::StoreProviderRegistry> registry) {
  if (!commit_handler) {
    auto chosen = co_await vexil_table::io::commit::commit_handler_from_url(location, params);
    if (!chosen) co_return pv::Err(std::move(chosen).error());
    commit_handler = std::move(chosen).value();
  }
  size_t retries = 3;
  if (params.storage_options)
    retries = vos::storage_option_download_retry_count(vos::storage_options_new(*params.storage_options));

  if (params.given_store) {
    const auto& [handle, url] = *params.given_store;
    const bool file = url.scheme == "file";
    auto store = vos::object_store_new(handle, url, params.block_size.value_or(file ? 4096 : 65536),
                                       params.store_wrapper, params.use_constant_size_upload_parts, !file, 64, retries);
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
