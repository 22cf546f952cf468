#include "vexil/index/vector/ivf/io/pq_partitions.h"

#include <fmt/format.h>

#include <optional>
#include <queue>

#include "vexil_index/vector/common.h"
#include "vexil_index/vector/ivf/transform.h"

namespace vexil::index::vector::ivf::io {

namespace col = pv::columnar;
namespace vv = ::vexil_index::vector;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

namespace {

Error bad_input(std::string what) {
  return Error::corrupt_file("shuffled partitions", vexil_core::error::box_text(std::move(what)));
}

struct Head {
  col::RecordBatch batch;
  uint32_t partition = 0;
};

// The next non-empty batch of the stream and its partition id. A failed
// read is an IO error under `what` ("failed to read batch" for a stream's
// first batch, the shuffler's words for the batches after a read).
Task<Result<std::optional<Head>>> next_head(pv::query::SendableRecordBatchStream& s, std::string_view what) {
  for (;;) {
    auto next = co_await s->next();
    if (!next) co_return std::optional<Head>();
    if (!*next) {
      co_return pv::Err(
          Error::io(vexil_core::error::box_text(fmt::format("{}: {}", what, next->error().display()))));
    }
    col::RecordBatch b = std::move(*next).value();
    if (b.num_rows() == 0) continue;
    auto ids = std::dynamic_pointer_cast<const col::UInt32Array>(b.column_by_name(vv::ivf::kPartIdColumn));
    if (!ids || ids->is_null(0))
      co_return pv::Err(bad_input(fmt::format("a shuffled batch has no {} column", vv::ivf::kPartIdColumn)));
    Head h;
    h.partition = ids->value(0);
    h.batch = std::move(b);
    co_return std::optional<Head>(std::move(h));
  }
}

Status append_rows(const col::RecordBatch& b, size_t m, PartitionRows& out) {
  auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name(vv::kRowIdColumn));
  auto codes = std::dynamic_pointer_cast<const col::FixedSizeListArray>(b.column_by_name(vv::kPqCodeColumn));
  if (!ids || !codes) return pv::Err(bad_input("a shuffled batch lacks _rowid or __pq_code"));
  auto values = vv::typed_values<col::UInt8Type>(*vv::list_values(*codes));
  if (size_t(codes->value_length()) != m || values.size() != size_t(b.num_rows()) * m)
    return pv::Err(bad_input(fmt::format("codes of {} bytes a row, expected {}", codes->value_length(), m)));
  out.row_ids.insert(out.row_ids.end(), ids->values().begin(), ids->values().end());
  out.codes.insert(out.codes.end(), values.begin(), values.end());
  return Status{};
}

}  // namespace

Task<Status> write_ivf_pq_partitions(v1::IvfPqFileWriter& writer, uint64_t num_partitions, size_t num_sub_vectors,
                                     std::vector<pv::query::SendableRecordBatchStream> streams,
                                     const CarriedPartitions* carried) {
  std::vector<std::optional<Head>> heads(streams.size());
  // Smallest partition first; for equal ids, the larger stream position.
  using Key = std::pair<uint32_t, size_t>;
  auto later = [](const Key& a, const Key& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
  std::priority_queue<Key, std::vector<Key>, decltype(later)> queue(later);
  for (size_t i = 0; i < streams.size(); ++i) {
    auto h = co_await next_head(streams[i], "failed to read batch");
    if (!h) co_return pv::Err(std::move(h).error());
    if (!*h) continue;
    if ((*h)->partition >= num_partitions)
      co_return pv::Err(bad_input(fmt::format("partition id {} of {} partitions", (*h)->partition, num_partitions)));
    heads[i] = std::move(*h);
    queue.push({heads[i]->partition, i});
  }
  for (uint64_t p = 0; p < num_partitions; ++p) {
    PartitionRows rows;
    if (carried) {
      auto old = co_await carried->rows(p);
      if (!old) co_return pv::Err(std::move(old).error());
      rows = std::move(old).value();
      if (rows.codes.size() != rows.row_ids.size() * num_sub_vectors)
        co_return pv::Err(Error::index(fmt::format("partition {} carries codes of another width", p)));
    }
    while (!queue.empty() && queue.top().first == p) {
      const size_t i = queue.top().second;
      queue.pop();
      auto st = append_rows(heads[i]->batch, num_sub_vectors, rows);
      if (!st) co_return st;
      auto h = co_await next_head(streams[i], "IVF Shuffler::failed to read batch");
      if (!h) co_return pv::Err(std::move(h).error());
      heads[i].reset();
      if (!*h) continue;
      if ((*h)->partition >= num_partitions || (*h)->partition <= p)
        co_return pv::Err(bad_input(
            fmt::format("partition id {} after partition {} of {} partitions", (*h)->partition, p, num_partitions)));
      heads[i] = std::move(*h);
      queue.push({heads[i]->partition, i});
    }
    auto st =
        co_await writer.write_partition(std::span<const uint8_t>(rows.codes), std::span<const uint64_t>(rows.row_ids));
    if (!st) co_return st;
  }
  co_return Status{};
}

}  // namespace vexil::index::vector::ivf::io
