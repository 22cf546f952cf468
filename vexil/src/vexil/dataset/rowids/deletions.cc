/*
 * Loads the deletion vectors of fragments and uses them to drop deleted rows from a list of row
 * addresses. Single vectors go through the metadata cache, so a repeated request can skip the file
 * read. The address filter groups its input by fragment, finds those fragments in the version,
 * loads their vectors concurrently, and then tests each address, returning the surviving values in
 * input order. Another entry point loads a fragment's row id sequence alongside its vector and
 * reports the two outcomes separately.
 */
#include "vexil/dataset/rowids/deletions.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "pv/runtime/task_set.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::rowids {

using vexil_core::Error;
namespace deletion = vexil_core::utils::deletion;

// An empty optional is a success meaning "nothing deleted": the fragment names no deletion file,
// or the read produced no vector. Neither case is cached. Callers that miss at the same time each
// read the file and insert their result.
Task<Result<std::optional<DeletionVectorPtr>>> deletion_vector_if_any(DatasetContext ctx, Fragment fragment) {
  using Out = std::optional<DeletionVectorPtr>;
  if (!fragment.deletion_file) co_return Out{};
  // Built before the read below, which moves the fragment away; the same key serves the lookup and
  // the insert.
  const std::string key =
      vexil_table::io::deletion::deletion_file_path(ctx.base, fragment.id, *fragment.deletion_file).as_str();
  if (auto hit = vexil_core::cache::metadata_cache_get<DeletionVector>(ctx.cache, key)) co_return Out{hit};
  auto read = co_await vexil_table::io::deletion::read_deletion_file(ctx.base, std::move(fragment), ctx.store);
  if (!read) co_return pv::Err(std::move(read).error());
  if (!read.value()) co_return Out{};
  auto shared = std::make_shared<const DeletionVector>(std::move(*read.value()));
  vexil_core::cache::metadata_cache_insert<DeletionVector>(ctx.cache, key, shared);
  co_return Out{std::move(shared)};
}

Task<RowIdsAndDeletions> load_row_ids_and_deletions(DatasetContext ctx, Fragment fragment) {
  // The sequence loads on the pool while this task reads the deletions;
  // neither failure stops the other.
  auto seq_job = pv::runtime::spawn_joinable(pv::runtime::io_executor(), load_row_id_sequence(ctx, fragment));
  auto dv = co_await deletion_vector_if_any(ctx, std::move(fragment));
  // Joined even when the deletion read failed, so the caller gets both results.
  auto joined = co_await seq_job.join();
  // A null placeholder that both branches replace. A failed join means the job itself did not
  // finish, while an error of the load arrives inside the joined value.
  Result<RowIdSequencePtr> seq = RowIdSequencePtr{};
  if (joined) {
    seq = std::move(joined).value();
  } else {
    seq = pv::Err(Error::internal("row id sequence load did not finish: " + joined.error().message));
  }
  co_return RowIdsAndDeletions{std::move(seq), std::move(dv)};
}

// Gives one entry per id, in the order of `ids`, empty where the version has no such fragment. Ids
// must ascend strictly because the walk below never steps back; {2, 2} is refused.
Result<std::vector<std::optional<Fragment>>> fragments_by_ordered_ids(const std::vector<Fragment>& fragments,
                                                                      const std::vector<uint32_t>& ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) {
      return pv::Err(Error::internal("fragments_by_ordered_ids requires strictly ascending fragment ids"));
    }
  }
  std::vector<std::optional<Fragment>> out;
  out.reserve(ids.size());
  // Equal neighbours count as not ascending too, so repeated ids take the map route, where emplace
  // keeps the first fragment listed.
  const bool ascending =
      std::adjacent_find(fragments.begin(), fragments.end(),
                         [](const Fragment& a, const Fragment& b) { return a.id >= b.id; }) == fragments.end();
  if (!ascending) {
    // A rewrite puts its new fragments where the old ones stood, so a
    // version may list a higher id first: a walk in list order would take
    // the fragments after it for missing.
    std::unordered_map<uint64_t, const Fragment*> by_id;
    by_id.reserve(fragments.size());
    for (const Fragment& f : fragments) by_id.emplace(f.id, &f);
    for (uint32_t id : ids) {
      auto at = by_id.find(id);
      out.emplace_back(at == by_id.end() ? std::nullopt : std::optional<Fragment>(*at->second));
    }
    return out;
  }
  // Merges the two ascending lists in one pass. With fragments 1, 3, 7 and ids 2, 3, 9: id 2 is
  // passed at fragment 3 and left empty, id 3 matches, and id 9 is filled in as empty after the
  // loop.
  size_t q = 0;
  for (const Fragment& f : fragments) {
    if (q == ids.size()) break;
    const uint64_t fid = f.id;
    while (q < ids.size() && ids[q] < fid) {
      out.emplace_back(std::nullopt);
      ++q;
    }
    if (q < ids.size() && ids[q] == fid) {
      out.emplace_back(f);
      ++q;
    }
  }
  for (; q < ids.size(); ++q) out.emplace_back(std::nullopt);
  return out;
}

namespace {

// Holds the context by shared pointer so that many pending reads share one copy. An absent
// fragment still yields a result, which keeps one read per id.
Task<Result<std::optional<DeletionVectorPtr>>> vector_of(std::shared_ptr<const DatasetContext> ctx,
                                                         std::optional<Fragment> fragment) {
  using Out = std::optional<DeletionVectorPtr>;
  if (!fragment) co_return Out{};
  co_return co_await deletion_vector_if_any(*ctx, std::move(*fragment));
}

}  // namespace

// An address holds the fragment id in its high 32 bits and the row offset in its low 32: (2 << 32)
// + 5 is row 5 of fragment 2. Rows of fragments absent from the version are dropped like deleted
// ones.
Task<Result<std::vector<uint64_t>>> filter_deleted_addresses(DatasetContext ctx, FragmentList fragments,
                                                             std::vector<uint64_t> row_values,
                                                             std::vector<uint64_t> row_addresses) {
  const size_t n = row_addresses.size();
  if (n == 0) co_return std::vector<uint64_t>{};
  if (row_values.size() != n) {
    co_return pv::Err(Error::internal("filter_deleted_addresses needs one value per row address"));
  }
  // Sorts positions, not the addresses, so results can be traced back to the input order. Sorting
  // also makes the collected ids distinct and ascending, as fragments_by_ordered_ids demands.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return row_addresses[a] < row_addresses[b]; });

  std::vector<uint32_t> ids;
  for (size_t i : order) {
    const uint32_t f = static_cast<uint32_t>(row_addresses[i] >> 32);
    if (ids.empty() || ids.back() != f) ids.push_back(f);
  }
  // A null fragment list counts as a version without fragments, so no address survives.
  static const std::vector<Fragment> kNone;
  auto found = fragments_by_ordered_ids(fragments ? *fragments : kNone, ids);
  if (!found) co_return pv::Err(std::move(found).error());

  auto parallelism = vexil_io::object_store::object_store_io_parallelism(ctx.store);
  if (!parallelism) co_return pv::Err(std::move(parallelism).error());
  auto shared_ctx = std::make_shared<const DatasetContext>(std::move(ctx));
  std::vector<Task<Result<std::optional<DeletionVectorPtr>>>> reads;
  reads.reserve(ids.size());
  for (auto& f : found.value()) reads.push_back(vector_of(shared_ctx, std::move(f)));
  pv::runtime::Buffered<Result<std::optional<DeletionVectorPtr>>> runner(parallelism.value(), std::move(reads));
  // Per fragment id: absent from the version, live with a vector, or live.
  struct Entry {
    bool exists = false;
    DeletionVectorPtr dv;
  };
  std::vector<Entry> entries;
  entries.reserve(ids.size());
  // Counts results to pair them with ids, which relies on the runner yielding them in the order of
  // `reads`.
  size_t k = 0;
  while (auto r = co_await runner.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    Entry e;
    // Moving a fragment out above leaves its optional engaged, so this still tells an absent
    // fragment from a live one without deletions; both give an empty read result.
    e.exists = found.value()[k].has_value();
    if (r->value()) e.dv = *r->value();
    entries.push_back(std::move(e));
    ++k;
  }

  std::vector<char> keep(n, 0);
  // Only moves forward: addresses are visited in sorted order and each one's fragment is in `ids`,
  // so the search stops before the end.
  size_t g = 0;
  for (size_t s = 0; s < n; ++s) {
    const size_t pos = order[s];
    const uint64_t addr = row_addresses[pos];
    while (ids[g] != static_cast<uint32_t>(addr >> 32)) ++g;
    const Entry& e = entries[g];
    if (!e.exists) continue;
    keep[pos] = !e.dv || !deletion::deletion_vector_contains(*e.dv, static_cast<uint32_t>(addr));
  }
  std::vector<uint64_t> out;
  out.reserve(n);
  // Values 10, 11, 12 at fragment 2 row 5, fragment 0 row 7 and fragment 2 row 1, with fragment 0
  // absent and row 5 deleted, leave only 12.
  for (size_t i = 0; i < n; ++i)
    if (keep[i]) out.push_back(row_values[i]);
  co_return out;
}

}  // namespace vexil::dataset::rowids
