// The statistics of an index name: every delta apart and together.
#include <fmt/format.h>

#include <set>

#include "vexil/dataset/count.h"
#include "vexil/dataset/scanner/index_access.h"
#include "vexil/index/index.h"

namespace vexil::index {

using vexil_core::Error;

namespace {

std::optional<uint64_t> live_rows(const Fragment& f) {
  if (!f.physical_rows) return std::nullopt;
  uint64_t deleted = 0;
  if (f.deletion_file) {
    if (!f.deletion_file->num_deleted_rows) return std::nullopt;
    deleted = *f.deletion_file->num_deleted_rows;
  }
  return *f.physical_rows >= deleted ? *f.physical_rows - deleted : 0;
}

}  // namespace

Task<Result<std::string>> index_statistics(Dataset ds, std::string name) {
  auto entries = co_await load_indices_by_name(ds, name);
  if (!entries) co_return pv::Err(std::move(entries).error());
  if (entries.value().empty()) co_return pv::Err(Error::index_not_found(fmt::format("name={}", name)));
  const auto& first = entries.value().front();
  if (first.fields.empty()) {
    co_return pv::Err(Error::index(fmt::format("Index {} records no indexed field", name)));
  }
  // The full path: a nested field is opened under its own path, never under
  // a top-level field that shares its leaf name.
  auto column = field_path_of_id(ds.schema(), first.fields[0]);
  if (!column) co_return pv::Err(Error::index_not_found(name));

  pv::json::Array indices;
  std::optional<IndexType> type;
  // Every entry opened one after the other in list order, scalar or vector;
  // the first failure ends the walk.
  auto opened = co_await open_index_deltas(ds, *column, entries.value());
  if (!opened) co_return pv::Err(std::move(opened).error());
  for (const auto& o : opened.value()) {
    Result<pv::json::Value> stats = pv::Err(Error::internal("an opened index entry holds no index"));
    if (o.scalar) {
      stats = o.scalar->statistics();
      if (!type) type = o.scalar->index_type();
    } else if (o.vector) {
      stats = o.vector->statistics();
      if (!type) type = o.vector->index_type();
    }
    if (!stats) co_return pv::Err(std::move(stats).error());
    indices.push_back(std::move(stats).value());
  }

  auto per_delta_fragments = co_await indexed_fragments(ds, name);
  if (!per_delta_fragments) co_return pv::Err(std::move(per_delta_fragments).error());
  pv::json::Array per_delta;
  std::set<uint64_t> covered_ids;
  uint64_t indexed_rows = 0;
  for (const auto& fragments : per_delta_fragments.value()) {
    uint64_t sum = 0;
    for (const auto& f : fragments) {
      auto n = live_rows(f);
      if (!n) {
        co_return pv::Err(Error::index(
            "Fragment should have row counts, please upgrade vexil and trigger a single right to fix this"));
      }
      sum += *n;
      covered_ids.insert(f.id);
    }
    per_delta.push_back(pv::json::Value(sum));
    // The rows of the last delta are the indexed rows.
    indexed_rows = sum;
  }
  // The dataset's count, in its own span as any count of the dataset.
  auto total = co_await dataset::count_rows(std::make_shared<const Dataset>(ds), std::nullopt);
  if (!total) co_return pv::Err(std::move(total).error());
  const uint64_t num_fragments = ds.fragments().size();
  const uint64_t indexed_fragments_count = covered_ids.size();

  pv::json::Object out;
  out.emplace_back("index_type", std::string(index_type_display_name(*type)));
  out.emplace_back("name", name);
  out.emplace_back("num_indices", uint64_t(entries.value().size()));
  out.emplace_back("indices", std::move(indices));
  out.emplace_back("num_indexed_fragments", indexed_fragments_count);
  out.emplace_back("num_indexed_rows", indexed_rows);
  out.emplace_back("num_unindexed_fragments", num_fragments - indexed_fragments_count);
  out.emplace_back("num_unindexed_rows", total.value() >= indexed_rows ? total.value() - indexed_rows : uint64_t{0});
  out.emplace_back("num_indexed_rows_per_delta", std::move(per_delta));
  co_return pv::json::Value(std::move(out)).to_string();
}

}  // namespace vexil::index
