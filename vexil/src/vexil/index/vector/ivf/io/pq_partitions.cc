#include "vexil/index/vector/ivf/io/pq_partitions.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <queue>

#include "pv/tracing/tracing.h"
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

Error read_failed(std::string_view what, std::string_view detail) {
  return Error::io(vexil_core::error::box_text(fmt::format("{}: {}", what, detail)));
}

Result<Head> head_of(col::RecordBatch b) {
  auto ids = std::dynamic_pointer_cast<const col::UInt32Array>(b.column_by_name(vv::ivf::kPartIdColumn));
  if (!ids) return pv::Err(bad_input("part id column not found"));
  if (ids->is_null(0)) return pv::Err(bad_input("a shuffled batch begins with a null partition id"));
  Head h;
  h.partition = ids->value(0);
  h.batch = std::move(b);
  return h;
}

// The first batch of a stream: a stream without one is an error.
Task<Result<Head>> first_head(pv::query::SendableRecordBatchStream& s) {
  auto next = co_await s->next();
  if (!next) co_return pv::Err(read_failed("failed to read batch", "end of stream"));
  if (!*next) co_return pv::Err(read_failed("failed to read batch", next->error().display()));
  col::RecordBatch b = std::move(*next).value();
  if (b.num_rows() == 0) co_return pv::Err(bad_input("a shuffled stream begins with an empty batch"));
  co_return head_of(std::move(b));
}

// The batch after one that was read: none when the stream ends or the
// batch is empty (the stream is then left unread).
Task<Result<std::optional<Head>>> next_head(pv::query::SendableRecordBatchStream& s) {
  auto next = co_await s->next();
  if (!next) co_return std::optional<Head>();
  if (!*next) co_return pv::Err(read_failed("IVF Shuffler::failed to read batch", next->error().display()));
  col::RecordBatch b = std::move(*next).value();
  if (b.num_rows() == 0) co_return std::optional<Head>();
  auto h = head_of(std::move(b));
  if (!h) co_return pv::Err(std::move(h).error());
  co_return std::optional<Head>(std::move(h).value());
}

Status append_rows(const col::RecordBatch& b, size_t m, PartitionRows& out) {
  auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name(vv::kRowIdColumn));
  if (!ids) return pv::Err(bad_input("row id column not found"));
  auto code_column = b.column_by_name(vv::kPqCodeColumn);
  if (!code_column) return pv::Err(Error::index(fmt::format("code column {} not found", vv::kPqCodeColumn)));
  auto codes = std::dynamic_pointer_cast<const col::FixedSizeListArray>(code_column);
  if (!codes) return pv::Err(bad_input(fmt::format("the code column {} is not a fixed-size list", vv::kPqCodeColumn)));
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
    auto h = co_await first_head(streams[i]);
    if (!h) co_return pv::Err(std::move(h).error());
    heads[i] = std::move(h).value();
    queue.push({heads[i]->partition, i});
  }
  // Batches of partitions at or past the count stay queued, never written.
  for (uint64_t p = 0; p < num_partitions; ++p) {
    const auto start = std::chrono::steady_clock::now();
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
      auto h = co_await next_head(streams[i]);
      if (!h) co_return pv::Err(std::move(h).error());
      heads[i].reset();
      if (!*h) continue;
      if ((*h)->partition < p)
        co_return pv::Err(bad_input(fmt::format("partition id {} after partition {}", (*h)->partition, p)));
      heads[i] = std::move(*h);
      queue.push({heads[i]->partition, i});
    }
    auto st =
        co_await writer.write_partition(std::span<const uint8_t>(rows.codes), std::span<const uint64_t>(rows.row_ids));
    if (!st) co_return st;
    PV_INFO(kPartitionWriterTarget, "Wrote partition {} in {} ms", p,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  co_return Status{};
}

}  // namespace vexil::index::vector::ivf::io
