/*
 * Merges several shuffled batch streams into the partitions of an IVF_PQ file, one partition at a
 * time. write_ivf_pq_partitions opens the streams through PartitionStreams, then counts p up from
 * 0: rows carried from an earlier index go in first, gather adds the batches for p, and the
 * finished partition goes to the writer. A priority queue holds one key per stream that still has
 * a batch waiting, so one batch per stream is buffered between calls. The queue only works if
 * partitions are asked for in ascending order, which the write loop does. The first failure ends
 * the whole write.
 */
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

// For data that was read but breaks the expected layout, such as a missing column or a null id. It
// reports a corrupt file, while read_failed below reports an I/O error for a stream that failed or
// ended too soon.
Error bad_input(std::string what) {
  return Error::corrupt_file("shuffled partitions", vexil_core::error::box_text(std::move(what)));
}

Error read_failed(std::string_view what, std::string_view detail) {
  return Error::io(vexil_core::error::box_text(fmt::format("{}: {}", what, detail)));
}

// Only row 0 is looked at, because a batch holds one partition. The batch must have at least one
// row, which both callers check first. The id is read out before the batch is moved into the pair.
Result<std::pair<uint32_t, col::RecordBatch>> head_of(col::RecordBatch b) {
  auto ids = std::dynamic_pointer_cast<const col::UInt32Array>(b.column_by_name(vv::ivf::kPartIdColumn));
  if (!ids) return pv::Err(bad_input("part id column not found"));
  if (ids->is_null(0)) return pv::Err(bad_input("a shuffled batch begins with a null partition id"));
  const uint32_t p = ids->value(0);
  return std::make_pair(p, std::move(b));
}

// The first batch of a stream: a stream without one is an error.
Task<Result<std::pair<uint32_t, col::RecordBatch>>> first_head(pv::query::SendableRecordBatchStream& s) {
  auto next = co_await s->next();
  if (!next) co_return pv::Err(read_failed("failed to read batch", "end of stream"));
  if (!*next) co_return pv::Err(read_failed("failed to read batch", next->error().display()));
  col::RecordBatch b = std::move(*next).value();
  if (b.num_rows() == 0) co_return pv::Err(bad_input("a shuffled stream begins with an empty batch"));
  co_return head_of(std::move(b));
}

// The batch after one that was read: none when the stream ends or the
// batch is empty (the stream is then left unread).
using MaybeHead = std::optional<std::pair<uint32_t, col::RecordBatch>>;
// Unlike first_head, the end of the stream is a normal result here. Only a failed read or a batch
// without a usable partition id gives an error.
Task<Result<MaybeHead>> next_head(pv::query::SendableRecordBatchStream& s) {
  auto next = co_await s->next();
  if (!next) co_return MaybeHead();
  if (!*next) co_return pv::Err(read_failed("IVF Shuffler::failed to read batch", next->error().display()));
  col::RecordBatch b = std::move(*next).value();
  if (b.num_rows() == 0) co_return MaybeHead();
  auto h = head_of(std::move(b));
  if (!h) co_return pv::Err(std::move(h).error());
  co_return MaybeHead(std::move(h).value());
}

// The index file keeps one byte per sub-vector code whatever the code
// width; 4-bit codes arrive two to a byte (the even sub-vector in the low
// four bits) and are spread out here.
Status append_rows(const col::RecordBatch& b, size_t m, uint32_t num_bits, PartitionRows& out) {
  auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name(vv::kRowIdColumn));
  if (!ids) return pv::Err(bad_input("row id column not found"));
  auto code_column = code_column_of(b, vv::kPqCodeColumn);
  if (!code_column) return pv::Err(std::move(code_column).error());
  auto codes = std::dynamic_pointer_cast<const col::FixedSizeListArray>(code_column.value());
  if (!codes) return pv::Err(bad_input(fmt::format("the code column {} is not a fixed-size list", vv::kPqCodeColumn)));
  auto values = vv::typed_values<col::UInt8Type>(*vv::list_values(*codes));
  // With 4 bits and an even m, two codes share a byte: m = 16 gives 8 bytes a row. An odd m cannot
  // be paired up, so its codes are expected one to a byte, as with 8 bits.
  const bool packed = num_bits == 4 && m % 2 == 0;
  const size_t width = packed ? m / 2 : m;
  // Both checks run before anything is appended, so a refused batch leaves `out` as it was and the
  // row ids and codes stay in step.
  if (size_t(codes->value_length()) != width || values.size() != size_t(b.num_rows()) * width)
    return pv::Err(bad_input(fmt::format("codes of {} bytes a row, expected {}", codes->value_length(), width)));
  out.row_ids.insert(out.row_ids.end(), ids->values().begin(), ids->values().end());
  if (!packed) {
    out.codes.insert(out.codes.end(), values.begin(), values.end());
    return Status{};
  }
  const size_t start = out.codes.size();
  out.codes.resize(start + values.size() * 2);
  // The pointer is taken after the resize, which may move the buffer.
  uint8_t* dst = out.codes.data() + start;
  for (size_t i = 0; i < values.size(); ++i) {
    // One byte gives two neighbouring codes: 0xA3 becomes 3, then 10.
    dst[2 * i] = uint8_t(values[i] & 0x0F);
    dst[2 * i + 1] = uint8_t(values[i] >> 4);
  }
  return Status{};
}

}  // namespace

Result<col::ArrayRef> code_column_of(const col::RecordBatch& batch, std::string_view name) {
  auto column = batch.column_by_name(name);
  if (!column) return pv::Err(Error::index(fmt::format("code column {} not found", name)));
  return column;
}

Task<Result<PartitionStreams>> PartitionStreams::open(std::vector<pv::query::SendableRecordBatchStream> streams) {
  PartitionStreams out;
  out.streams_ = std::move(streams);
  // heads_ runs parallel to streams_: slot i holds the batch waiting from stream i, and the index
  // in a queue key refers to both.
  out.heads_.resize(out.streams_.size());
  for (size_t i = 0; i < out.streams_.size(); ++i) {
    auto h = co_await first_head(out.streams_[i]);
    if (!h) co_return pv::Err(std::move(h).error());
    out.heads_[i] = Head{std::move(h.value().second), h.value().first};
    out.queue_.push({out.heads_[i]->partition, i});
  }
  co_return out;
}

// Partitions must be asked for in ascending order without skipping one that has batches. A head
// below p would stay on top of the queue and end the loop at once, hiding the batches for p behind
// it.
Task<Status> PartitionStreams::gather(uint64_t p, std::function<Status(const col::RecordBatch&)> take) {
  // Batches of partitions past p stay queued.
  while (!queue_.empty() && queue_.top().first == p) {
    const size_t i = queue_.top().second;
    queue_.pop();
    // The batch is used before the stream is read again, and its slot is cleared only after that
    // read.
    auto st = take(heads_[i]->batch);
    if (!st) co_return st;
    auto h = co_await next_head(streams_[i]);
    if (!h) co_return pv::Err(std::move(h).error());
    heads_[i].reset();
    // A finished stream gets no new key, so it drops out of the merge.
    if (!*h) continue;
    // An id equal to p is fine, since a partition may span several batches. The stream then goes
    // back in with the same key and is drained before lower-numbered streams with that id: with
    // streams 0 and 1 both on partition 3, all of stream 1's batches for it come first.
    if ((*h)->first < p) co_return pv::Err(bad_input(fmt::format("partition id {} after partition {}", (*h)->first, p)));
    heads_[i] = Head{std::move((*h)->second), (*h)->first};
    queue_.push({heads_[i]->partition, i});
  }
  co_return Status{};
}

Task<Status> write_ivf_pq_partitions(v1::IvfPqFileWriter& writer, uint64_t num_partitions, size_t num_sub_vectors,
                                     uint32_t num_bits, std::vector<pv::query::SendableRecordBatchStream> streams,
                                     const CarriedPartitions* carried) {
  auto merge = co_await PartitionStreams::open(std::move(streams));
  if (!merge) co_return pv::Err(std::move(merge).error());
  // Batches of partitions at or past the count stay queued, never written.
  for (uint64_t p = 0; p < num_partitions; ++p) {
    const auto start = std::chrono::steady_clock::now();
    PartitionRows rows;
    if (carried) {
      auto old = co_await carried->rows(p);
      if (!old) co_return pv::Err(std::move(old).error());
      rows = std::move(old).value();
      // Carried codes must already be one byte per sub-vector: 10 rows of 16 sub-vectors need 160
      // bytes. New codes are appended right behind them, so another width would shift every later
      // row.
      if (rows.codes.size() != rows.row_ids.size() * num_sub_vectors)
        co_return pv::Err(Error::index(fmt::format("partition {} carries codes of another width", p)));
    }
    auto gathered = co_await merge.value().gather(
        p, [&rows, num_sub_vectors, num_bits](const col::RecordBatch& b) {
          return append_rows(b, num_sub_vectors, num_bits, rows);
        });
    if (!gathered) co_return gathered;
    // The writer is called for empty partitions too, so the n-th call is always partition n.
    auto st =
        co_await writer.write_partition(std::span<const uint8_t>(rows.codes), std::span<const uint64_t>(rows.row_ids));
    if (!st) co_return st;
    PV_INFO(kPartitionWriterTarget, "Wrote partition {} in {} ms", p,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  co_return Status{};
}

}  // namespace vexil::index::vector::ivf::io
