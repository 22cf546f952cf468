/*
 * Works out which rows an index search has to leave out, and starts that work on the I/O executor
 * as soon as a prefilter is created. A cheap test on the manifest comes first; only if it cannot
 * rule deletions out are the covered fragment ids listed and a mask task built. The task yields
 * either a block list by fragment and offset or, for versions with stable row ids, an allow list
 * of live ids that is cached per version. A caller's own filter loader is started separately and
 * its result is held beside the mask.
 */
#include "vexil/index/prefilter.h"

#include <algorithm>
#include <unordered_map>

#include "pv/runtime/buffered.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/rowids/deletions.h"
#include "vexil_core/cache.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_io/object_store.h"
#include "vexil_core/utils/deletion.h"

namespace vexil::index::prefilter {

namespace mask = vexil_core::utils::mask;
namespace deletion = vexil_core::utils::deletion;
using vexil_core::Result;
using vexil_table::format::Fragment;

namespace {

using OneFragmentDeletions = std::pair<uint32_t, std::optional<dataset::rowids::DeletionVectorPtr>>;

// The id travels with the result because loads are collected as they finish, not in the order they
// were asked for. It is read before `fragment` is moved into the load.
Task<Result<OneFragmentDeletions>> fragment_deletions(dataset::rowids::DatasetContext ctx, Fragment fragment) {
  const uint32_t id = static_cast<uint32_t>(fragment.id);
  auto dv = co_await dataset::rowids::deletion_vector_if_any(std::move(ctx), std::move(fragment));
  if (!dv) co_return pv::Err(std::move(dv).error());
  co_return OneFragmentDeletions{id, std::move(dv).value()};
}

// The fragments' loads, at most the store's I/O parallelism at once.
template <class T, class Load>
Task<Result<std::vector<T>>> load_bounded(const DatasetVersion& version, std::vector<Fragment> fragments, Load load) {
  std::vector<T> out;
  if (fragments.empty()) co_return out;
  auto parallelism = vexil_io::object_store::object_store_io_parallelism(version.ctx.store);
  if (!parallelism) co_return pv::Err(std::move(parallelism).error());
  // Shared so that the task generator below can be moved or copied without copying the fragment
  // list.
  auto frags = std::make_shared<std::vector<Fragment>>(std::move(fragments));
  out.reserve(frags->size());
  // Each load is work of the loader: it runs inside the loader's span.
  auto span = pv::tracing::Span::current();
  pv::runtime::BufferUnordered<Result<T>> runner(
      parallelism.value(),
      [ctx = version.ctx, frags, load, span, i = size_t(0)]() mutable -> std::optional<Task<Result<T>>> {
        // An empty optional tells the runner that no tasks are left. Tasks are created only when
        // the runner asks for one, which keeps the number of open loads within the limit.
        if (i == frags->size()) return std::nullopt;
        return pv::tracing::in_span(span, load(ctx, (*frags)[i++]));
      });
  while (auto next = co_await runner.next()) {
    // The first failure ends the whole load and drops the results gathered so far: a mask built
    // from part of the fragments would let deleted rows through.
    if (!*next) co_return pv::Err(std::move(*next).error());
    out.push_back(std::move(*next).value());
  }
  co_return out;
}

// Builds a block list. With deleted offsets {1, 4} in fragment 3 and a covered fragment 5 that is
// gone, the mask blocks rows 1 and 4 of fragment 3 and the whole of fragment 5.
Task<Result<RowIdMaskPtr>> block_deleted(DatasetVersion version, std::vector<Fragment> with_deletions,
                                         std::vector<uint32_t> missing) {
  auto loaded = co_await load_bounded<OneFragmentDeletions>(version, std::move(with_deletions), fragment_deletions);
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  mask::RowIdTreeMap blocked;
  for (const auto& [id, dv] : loaded.value()) {
    if (!dv) continue;
    mask::row_id_tree_map_insert_bitmap(blocked, id, deletion::deletion_vector_to_bitmap(**dv));
  }
  // The index can still hold entries for a fragment the version no longer has, so all of its rows
  // are blocked.
  for (uint32_t id : missing) mask::row_id_tree_map_insert_fragment(blocked, id);
  co_return std::make_shared<const RowIdMask>(RowIdMask{std::nullopt, std::move(blocked)});
}

// Unpacks both errors here, so that the fold in `allow_live` can take both values without checking
// them again.
Task<Result<dataset::rowids::RowIdsAndDeletions>> fragment_row_ids_and_deletions(dataset::rowids::DatasetContext ctx,
                                                                                 Fragment fragment) {
  auto both = co_await dataset::rowids::load_row_ids_and_deletions(std::move(ctx), std::move(fragment));
  if (!both.row_ids) co_return pv::Err(std::move(both.row_ids).error());
  if (!both.deletions) co_return pv::Err(std::move(both.deletions).error());
  co_return std::move(both);
}

// Reads every fragment of the version, not just those an index covers. The result is cached under
// the version alone, so it must not depend on which index asked.
Task<Result<RowIdMaskPtr>> allow_live(DatasetVersion version) {
  // One allow list per version, kept in the session's metadata cache.
  const std::string key = version.ctx.base.child("row_id_mask" + std::to_string(version.manifest->version)).as_str();
  if (auto hit = vexil_core::cache::metadata_cache_get<RowIdMask>(version.ctx.cache, key)) co_return hit;
  auto loaded = co_await load_bounded<dataset::rowids::RowIdsAndDeletions>(version, *version.manifest->fragments,
                                                                           fragment_row_ids_and_deletions);
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  // The fold visits every row, so it is packed as a self-contained function owning the loaded data
  // and handed to the CPU pool, off the I/O executor.
  auto fold = [all = std::move(loaded).value()]() -> Result<RowIdMaskPtr> {
    mask::RowIdTreeMap allowed;
    for (const auto& both : all) {
      const auto ids = both.row_ids.value()->to_vector();
      const deletion::DeletionVector* dv = both.deletions.value() ? both.deletions.value()->get() : nullptr;
      // A deletion vector speaks of positions within the fragment, while the mask holds row ids.
      // With ids [10, 11, 12] and position 1 deleted, 10 and 12 are allowed.
      for (size_t pos = 0; pos < ids.size(); ++pos) {
        // The range test comes before the cast: a position past 32 bits would otherwise wrap and
        // be checked as some other row.
        if (dv && pos <= UINT32_MAX && deletion::deletion_vector_contains(*dv, static_cast<uint32_t>(pos))) continue;
        mask::row_id_tree_map_insert(allowed, ids[pos]);
      }
    }
    // Only an allow list is set. Rows of fragments that are gone never enter it, so they need no
    // entry of their own.
    return RowIdMaskPtr(std::make_shared<const RowIdMask>(RowIdMask{std::move(allowed), std::nullopt}));
  };
  auto out = co_await vexil_core::utils::runtime::spawn_cpu(std::move(fold));
  if (!out) co_return pv::Err(std::move(out).error());
  // Reached only on success, so a failed load is tried again by the next caller.
  vexil_core::cache::metadata_cache_insert<RowIdMask>(version.ctx.cache, key, out.value());
  co_return std::move(out).value();
}

// Each loader runs inside its span, its reads and its fold included.
Task<Result<RowIdMaskPtr>> mask_by_address(DatasetVersion version, std::vector<Fragment> with_deletions,
                                           std::vector<uint32_t> missing) {
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::prefilter", "do_create_deletion_mask"),
      block_deleted(std::move(version), std::move(with_deletions), std::move(missing)));
}

Task<Result<RowIdMaskPtr>> mask_by_row_id(DatasetVersion version) {
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::prefilter", "do_create_deletion_mask_row_id"),
      allow_live(std::move(version)));
}

// A coroutine of its own so that its frame owns the loader until `load()` has finished; returning
// `loader->load()` directly would destroy the loader while its task was still pending.
Task<Result<RowIdMask>> run_loader(std::unique_ptr<PrefilterLoader> loader) { co_return co_await loader->load(); }

}  // namespace

namespace {

// Whether the fragments are listed by strictly ascending id, as manifests
// list them.
bool ids_ascending(const std::vector<Fragment>& fragments) {
  // Equal neighbours fail as well: [0, 2, 5] passes and [0, 2, 2] does not. A list of none or one
  // passes.
  for (size_t i = 1; i < fragments.size(); ++i)
    if (fragments[i - 1].id >= fragments[i].id) return false;
  return true;
}

// The fragment of `id` among fragments listed by ascending id, found by a
// binary search; null when there is none.
const Fragment* fragment_in_order(const std::vector<Fragment>& fragments, uint64_t id) {
  auto it =
      std::lower_bound(fragments.begin(), fragments.end(), id, [](const Fragment& f, uint64_t v) { return f.id < v; });
  // The search lands on the first id not below the wanted one, so equality still has to be
  // checked: among 0, 2, 5, a search for 3 stops at 5 and gives null. The pointer refers into
  // `fragments`.
  return it != fragments.end() && it->id == id ? &*it : nullptr;
}

}  // namespace

// An empty result means no mask is needed; otherwise the caller gets a task that it has to start
// itself.
std::optional<Task<Result<RowIdMaskPtr>>> deletion_mask_task(DatasetVersion version,
                                                             std::vector<uint32_t> covered_fragment_ids) {
  const std::vector<Fragment>& fragments = *version.manifest->fragments;
  // Fragments listed by ascending id are found by a binary search, without
  // an index built per call; any other order is looked up through a map.
  const bool ordered = ids_ascending(fragments);
  std::unordered_map<uint32_t, const Fragment*> by_id;
  if (!ordered)
    for (const Fragment& f : fragments) by_id.emplace(static_cast<uint32_t>(f.id), &f);
  const auto find = [&](uint32_t id) -> const Fragment* {
    if (ordered) return fragment_in_order(fragments, id);
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };
  std::sort(covered_fragment_ids.begin(), covered_fragment_ids.end());
  // Holds copies of the fragments, since the task runs after this call and its local lookups have
  // ended.
  std::vector<Fragment> with_deletions;
  std::vector<uint32_t> missing;
  for (uint32_t id : covered_fragment_ids) {
    const Fragment* f = find(id);
    if (!f) {
      missing.push_back(id);
    } else if (f->deletion_file) {
      with_deletions.push_back(*f);
    }
  }
  if (with_deletions.empty() && missing.empty()) return std::nullopt;
  // The flag decides what an id in the index means. Without it, ids are located by fragment and
  // offset, and blocking the affected rows is enough. With it, ids say nothing about their
  // fragment, so the live ids of the whole version are used; the two lists above then serve only
  // to show that a mask is needed.
  if ((version.manifest->reader_feature_flags & vexil_table::format::kFlagStableRowIds) == 0) {
    return mask_by_address(std::move(version), std::move(with_deletions), std::move(missing));
  }
  return mask_by_row_id(std::move(version));
}

// One index without a bitmap leaves the coverage unknown, so every id from 0 to the largest is
// taken as covered: a maximum of 3 gives 0, 1, 2, 3. Ids in that range with no fragment behind
// them are later treated as missing.
std::vector<uint32_t> covered_fragment_ids(const std::vector<vexil_table::format::IndexMetadata>& indices,
                                           uint32_t max_fragment_id) {
  std::vector<uint32_t> out;
  for (const auto& index : indices) {
    if (!index.fragment_bitmap) {
      out.reserve(size_t(max_fragment_id) + 1);
      // The counter is wider than the ids: a 32-bit one would wrap to 0 at the largest possible
      // maximum and never end.
      for (uint64_t id = 0; id <= max_fragment_id; ++id) out.push_back(static_cast<uint32_t>(id));
      return out;
    }
  }
  // The union lists a fragment once even if several indexes cover it: {0, 1} and {1, 4} give 0, 1
  // and 4.
  mask::Bitmap all;
  for (const auto& index : indices) all |= *index.fragment_bitmap;
  out.reserve(all.cardinality());
  for (uint32_t id : all) out.push_back(id);
  return out;
}

namespace {

// Whether the indices' fragments need no deletion mask: no fragment of the
// version has deleted rows, and every fragment they cover is still there.
// What `deletion_mask_task` finds too, without listing the fragment ids.
bool nothing_to_mask(const vexil_table::format::Manifest& manifest,
                     const std::vector<vexil_table::format::IndexMetadata>& indices) {
  // False only means that this quick test cannot tell; `create` then takes the full route. A
  // deletion in a fragment no index covers gives false too, and `deletion_mask_task` may still
  // find nothing to do. True must be certain, because no mask is built after it.
  const std::vector<Fragment>& fragments = *manifest.fragments;
  for (const Fragment& f : fragments)
    if (f.deletion_file) return false;
  // Ascending ids, each once: a covered id is looked up by a binary search.
  if (!ids_ascending(fragments)) return false;
  // Done for all indexes before any bitmap is read, since one without a bitmap settles the
  // question for the whole set. With a maximum of 3, the ids 0, 1, 2, 3 pass, while 0, 1, 3 fail
  // on their count.
  for (const auto& index : indices) {
    if (!index.fragment_bitmap) {
      // Every id up to the version's largest.
      return fragments.size() == size_t(manifest.max_fragment_id) + 1 &&
             (fragments.empty() || (fragments.front().id == 0 && fragments.back().id == manifest.max_fragment_id));
    }
  }
  // Ascending ids with no gap (as appends number them): a covered id is
  // there when it lies between the first and the last.
  const bool gapless = fragments.empty() || fragments.back().id - fragments.front().id + 1 == fragments.size();
  for (const auto& index : indices) {
    const mask::Bitmap& covered = *index.fragment_bitmap;
    // An empty bitmap covers nothing and has no lowest or highest id to compare, so it is passed
    // over before `minimum()` and `maximum()` are called.
    if (covered.isEmpty()) continue;
    // Guards `front()` and `back()` below, which need at least one fragment.
    if (fragments.empty()) return false;
    // With fragments 4, 5, 6 the span 6 - 4 + 1 equals the count of 3, so comparing the ends
    // suffices: {5, 6} passes and {3, 5} fails. With gaps, each covered id has to be searched for.
    if (gapless) {
      if (covered.minimum() < fragments.front().id || covered.maximum() > fragments.back().id) return false;
      continue;
    }
    for (uint32_t id : covered)
      if (!fragment_in_order(fragments, id)) return false;
  }
  return true;
}

}  // namespace

// Gives callers the same test that `IndexPrefilter::create` runs first.
bool deletions_unmasked(const vexil_table::format::Manifest& manifest,
                        const std::vector<vexil_table::format::IndexMetadata>& indices) {
  return nothing_to_mask(manifest, indices);
}

// The same question for an explicit list of ids. Each id is searched for, and repeats or any order
// are fine. An empty list gives true only if the version has no deletion files and lists its
// fragments in ascending order.
bool deletions_unmasked(const vexil_table::format::Manifest& manifest, std::span<const uint32_t> fragment_ids) {
  const std::vector<Fragment>& fragments = *manifest.fragments;
  for (const Fragment& f : fragments)
    if (f.deletion_file) return false;
  if (!ids_ascending(fragments)) return false;
  for (uint32_t id : fragment_ids)
    if (!fragment_in_order(fragments, id)) return false;
  return true;
}

// Applies the caller's filter without looking at deletions, so `deleted_ids_` stays unset. A null
// loader leaves both parts unset.
IndexPrefilter IndexPrefilter::filter_only(std::unique_ptr<PrefilterLoader> loader) {
  IndexPrefilter p;
  if (loader) {
    p.filtered_ids_ = FilterPrerequisite::start(pv::runtime::io_executor(), run_loader(std::move(loader)));
  }
  return p;
}

IndexPrefilter IndexPrefilter::create(DatasetVersion version,
                                      const std::vector<vexil_table::format::IndexMetadata>& indices,
                                      std::unique_ptr<PrefilterLoader> loader) {
  IndexPrefilter p;
  if (!nothing_to_mask(*version.manifest, indices)) {
    // Listed before `version` is moved into the task below, because the largest fragment id is
    // read through its manifest.
    auto ids = covered_fragment_ids(indices, version.manifest->max_fragment_id);
    // Can still come back empty after the quick test failed, for example when the only deletions
    // lie in fragments the indexes do not cover.
    if (auto task = deletion_mask_task(std::move(version), std::move(ids))) {
      p.deleted_ids_ = Prerequisite::start(pv::runtime::io_executor(), std::move(*task));
    }
  }
  // Started whether or not a deletion mask was needed, and kept as a separate result; the two are
  // not combined here.
  if (loader) {
    p.filtered_ids_ = FilterPrerequisite::start(pv::runtime::io_executor(), run_loader(std::move(loader)));
  }
  return p;
}

}  // namespace vexil::index::prefilter
