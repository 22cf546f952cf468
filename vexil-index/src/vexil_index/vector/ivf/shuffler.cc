#include "vexil_index/vector/ivf/shuffler.h"

#include <fmt/format.h>

#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/ivf/transform.h"

namespace vexil_index::vector::ivf::shuffler {

Result<std::vector<SpillRange>> plan_spill_ranges(const std::vector<uint64_t>& batch_counts, uint64_t start,
                                                  uint64_t batches_per_chunk) {
  if (batches_per_chunk == 0)
    return pv::Err(Error::invalid_input(pv::BoxError::msg("a chunk needs at least one batch")));
  uint64_t total = 0;
  for (uint64_t n : batch_counts) total += n;
  const uint64_t end = std::min(start + batches_per_chunk, total);
  std::vector<SpillRange> out;
  uint64_t o = 0;
  for (size_t i = 0; i < batch_counts.size(); ++i) {
    const uint64_t n = batch_counts[i];
    if (end > o && start < o + n) out.push_back({i, start >= o ? start - o : 0, std::min(n, end - o)});
    o += n;
  }
  return out;
}

pv::runtime::Task<Result<PartitionLookup>> read_partition_assignments(pv::query::SendableRecordBatchStream stream,
                                                                      uint64_t size_hint,
                                                                      std::optional<uint32_t> num_partitions) {
  PartitionLookup lookup;
  lookup.reserve(size_t(size_hint));
  while (auto item = co_await stream->next()) {
    auto batch = vexil_core::from_query(std::move(*item));
    if (!batch) co_return pv::Err(std::move(batch).error());
    auto row_col = batch->column_by_name("row_id");
    if (!row_col) co_return pv::Err(Error::index("malformed partition file: missing row_id column"));
    auto part_col = batch->column_by_name("partition");
    if (!part_col) co_return pv::Err(Error::index("malformed partition file: missing partition column"));
    auto* rows = col::as_primitive<col::UInt64Type>(*row_col);
    if (!rows)
      co_return pv::Err(
          Error::index("malformed partition file: row_id column is " + type_name(row_col->type()) + ", not UInt64"));
    auto* parts = col::as_primitive<col::UInt32Type>(*part_col);
    if (!parts)
      co_return pv::Err(Error::index("malformed partition file: partition column is " + type_name(part_col->type()) +
                                     ", not UInt32"));
    auto r = rows->values();
    auto p = parts->values();
    for (size_t i = 0; i < r.size(); ++i) {
      if (num_partitions && p[i] >= *num_partitions)
        co_return pv::Err(
            Error::index(fmt::format("partition file: partition id {} of row id {} is not below the {} partitions",
                                     p[i], r[i], *num_partitions)));
      lookup[r[i]] = p[i];
    }
  }
  co_return lookup;
}

Result<col::RecordBatch> assign_precomputed_partitions(const col::RecordBatch& batch, const PartitionLookup& lookup) {
  auto row_col = batch.column_by_name(kRowIdColumn);
  if (!row_col) return pv::Err(Error::index("row ID column not found"));
  auto* rows = col::as_primitive<col::UInt64Type>(*row_col);
  if (!rows) return pv::Err(Error::index("row ID column is " + type_name(row_col->type()) + ", not UInt64"));
  std::vector<uint32_t> keep;
  std::vector<uint32_t> ids;
  auto r = rows->values();
  for (size_t i = 0; i < r.size(); ++i) {
    auto it = lookup.find(r[i]);
    if (it == lookup.end()) continue;
    keep.push_back(uint32_t(i));
    ids.push_back(it->second);
  }
  col::RecordBatch kept = batch;
  if (keep.size() != r.size()) {
    auto indices = array_from_vector<col::UInt32Type>(std::move(keep));
    kept = VEXIL_TRY_ARROW(vexil_arrow::record_batch_take(batch, *indices));
  }
  col::ArrayRef part_ids = array_from_vector<col::UInt32Type>(std::move(ids));
  auto field = col::Field::make(std::string(kPartIdColumn), col::DataType::uint32(), true);
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_try_with_column(kept, field, part_ids));
}

}  // namespace vexil_index::vector::ivf::shuffler
