/*
 * Gives uniform access to an opened scalar or full-text index, looks up a version's index entries
 * by column or name, and sizes the session's index caches. The lookups go through maps holding
 * positions into one shared list, so maps and list must stay in step.
 */
#include "vexil/index/cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/json/codec.h"

namespace vexil::index {

// A full-text index reports its statistics as JSON text, which is parsed here; a parse failure
// becomes an internal error.
vexil_core::Result<pv::json::Value> OpenedScalarIndex::statistics() const {
  if (scalar) return scalar->statistics();
  if (!inverted) return pv::Err(vexil_core::Error::internal("opened index holds no index"));
  auto parsed = pv::json::from_str<pv::json::Value>(inverted->statistics_json());
  if (!parsed) return pv::Err(vexil_core::Error::internal(parsed.error().display()));
  return std::move(parsed).value();
}

// Without a scalar index the answer is Inverted, even when neither pointer is set, a state
// `statistics` reports as an error.
IndexType OpenedScalarIndex::index_type() const {
  if (scalar) return scalar->index_type();
  return IndexType::Inverted;
}

IndexCache::IndexCache(size_t capacity, size_t metadata_capacity, size_t max_bytes)
    : stats_(std::make_shared<CacheStats>()),
      // The budget split: 7/16 for opened scalar indexes, 6/16 for opened
      // vector indexes, 1/16 for the lists and 1/16 for their lookups (the
      // session's own list cache has the last 1/16); kinds are a few bytes
      // each.
      scalar_(capacity, stats_, vexil::dataset::budget_share(max_bytes, 7)),
      vector_(capacity, stats_, vexil::dataset::budget_share(max_bytes, 6)),
      metadata_(metadata_capacity, stats_, vexil::dataset::budget_share(max_bytes, 1)),
      kinds_(capacity, stats_),
      lookups_(metadata_capacity, std::make_shared<CacheStats>(), vexil::dataset::budget_share(max_bytes, 1)) {}

// The pointer refers into `*list`, so it is valid only while that list lives unchanged; null means
// no entry for the column.
const vexil_table::format::IndexMetadata* VersionIndexes::for_column(const std::string& column) const {
  auto it = first_by_column.find(column);
  return it == first_by_column.end() ? nullptr : &(*list)[it->second];
}

// Returns copies, in the order `by_name` holds the positions; an unknown name gives an empty
// vector.
std::vector<vexil_table::format::IndexMetadata> VersionIndexes::named(const std::string& name) const {
  std::vector<vexil_table::format::IndexMetadata> out;
  auto it = by_name.find(name);
  if (it == by_name.end()) return out;
  out.reserve(it->second.size());
  for (size_t i : it->second) out.push_back((*list)[i]);
  return out;
}

// Entries of `kinds_` and `lookups_` are not counted, here or in `size_bytes`.
size_t IndexCache::len() const { return scalar_.size() + vector_.size() + metadata_.size(); }
size_t IndexCache::size_bytes() const { return scalar_.size_bytes() + vector_.size_bytes() + metadata_.size_bytes(); }

std::string IndexCache::debug() const {
  return fmt::format("IndexCache(items={}, size_bytes={})", len(), size_bytes());
}

}  // namespace vexil::index
