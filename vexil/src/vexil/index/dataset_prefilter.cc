#include "vexil/index/dataset_prefilter.h"

#include <cstdio>
#include <cstdlib>

#include "pv/base/lasting.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"

namespace vexil::index {

namespace mask = vexil_core::utils::mask;

std::shared_ptr<DatasetPrefilter> DatasetPrefilter::create(
    const vexil::dataset::Dataset& ds, const std::vector<vexil_table::format::IndexMetadata>& indices,
    std::unique_ptr<prefilter::PrefilterLoader> loader) {
  if (const auto& manifest = ds.manifest_ptr(); manifest && prefilter::deletions_unmasked(*manifest, indices)) {
    // Nothing to refuse for the deletions: the version's context is not
    // needed. With no filter either, every row passes: that prefilter has
    // nothing to wait for and never changes, so one serves every search.
    if (!loader) {
      static const std::shared_ptr<DatasetPrefilter> pass_all =
          pv::lasting(new DatasetPrefilter(prefilter::IndexPrefilter::filter_only(nullptr)));
      return pass_all;
    }
    return std::shared_ptr<DatasetPrefilter>(
        new DatasetPrefilter(prefilter::IndexPrefilter::filter_only(std::move(loader))));
  }
  prefilter::DatasetVersion version{
      dataset::rowids::DatasetContext{ds.base(), *ds.object_store(), ds.session()->file_metadata_cache()},
      ds.manifest_ptr()};
  return std::shared_ptr<DatasetPrefilter>(
      new DatasetPrefilter(prefilter::IndexPrefilter::create(std::move(version), indices, std::move(loader))));
}

pv::runtime::Task<vexil_core::Status> DatasetPrefilter::wait_for_ready() {
  // The waits and the combination run inside the span.
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::prefilter", "wait_for_ready"), wait_steps());
}

pv::runtime::Task<vexil_core::Status> DatasetPrefilter::wait_steps() {
  auto filtered = parts_.filtered_ids();
  auto deleted = parts_.deleted_ids();
  if (filtered) {
    auto ready = co_await filtered->wait_ready();
    if (!ready) co_return pv::Err(std::move(ready).error());
  }
  if (deleted) {
    auto ready = co_await deleted->wait_ready();
    if (!ready) co_return pv::Err(std::move(ready).error());
  }
  std::lock_guard lock(mu_);
  if (combined_) co_return vexil_core::Status{};
  mask::RowIdMask combined;
  if (filtered) {
    auto m = filtered->cached_value();
    if (!m) co_return pv::Err(std::move(m).error());
    combined = mask::row_id_mask_and(std::move(combined), std::move(m).value());
  }
  if (deleted) {
    auto m = deleted->cached_value();
    if (!m) co_return pv::Err(std::move(m).error());
    combined = mask::row_id_mask_and(std::move(combined), *m.value());
  }
  combined_ = std::make_shared<const mask::RowIdMask>(std::move(combined));
  ready_.store(true, std::memory_order_release);
  co_return vexil_core::Status{};
}

namespace {

const std::shared_ptr<const mask::RowIdMask>& pass_all_mask() {
  static const auto all = std::make_shared<const mask::RowIdMask>();
  return all;
}

}  // namespace

DatasetPrefilter::DatasetPrefilter(prefilter::IndexPrefilter parts) : parts_(std::move(parts)) {
  // Nothing to wait for: the mask passes every row from the start.
  if (!parts_.filtered_ids() && !parts_.deleted_ids()) {
    combined_ = pass_all_mask();
    ready_.store(true, std::memory_order_relaxed);
  }
}

bool DatasetPrefilter::ready() const { return ready_.load(std::memory_order_acquire); }

bool DatasetPrefilter::is_empty() const { return !parts_.filtered_ids() && !parts_.deleted_ids(); }

std::shared_ptr<const mask::RowIdMask> DatasetPrefilter::mask() const {
  if (!ready_.load(std::memory_order_acquire)) {
    // A search that reads the mask before waiting for it has a bug; reading
    // an empty mask would let deleted rows through. The stop says why in
    // every build, not only where assertions are compiled in.
    std::fputs("mask called without call to wait_for_ready\n", stderr);
    std::abort();
  }
  return combined_;
}

// A prepared mask with neither list keeps every position rather than
// stopping the process: a filter whose parts are joined by OR, one of them
// matching every row, prepares exactly such a mask while its prefilter is
// not empty, and an ordinary search would end the program.
std::vector<uint64_t> DatasetPrefilter::filter_row_ids(std::span<const uint64_t> row_ids) const {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::prefilter", "filter_row_ids");
  const auto entered = span.enter();
  return vexil_index::prefilter::select_row_ids(*mask(), row_ids);
}

}  // namespace vexil::index
