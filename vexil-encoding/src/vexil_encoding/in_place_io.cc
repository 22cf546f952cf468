#include "vexil_encoding/in_place_io.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_io/local.h"
#include "vexil_io/mapped.h"
#include "vexil_io/range_order.h"
#include "vexil_io/utils.h"

namespace vexil_encoding::io {

using vexil_core::Error;

namespace {

// Merged reads this long or longer are read each on its own: a mapped
// file hands each out as a view of its pages, where reads gathered into one
// buffer are copied into it (the buffers of a wide take's decoded pages are
// kept by its answer, so each copy lands in memory the pool cannot give
// again, and faults it in). Shorter ones, the few rows of a small take
// mostly, are copied together, their pages asked for at once.
constexpr uint64_t kOwnReadBytes = uint64_t(16) << 10;

}  // namespace

IoResult read_ranges_in_place(const vexil_io::ObjectReader& reader, std::span<const ByteRange> ranges,
                              uint64_t block_size, std::string_view table_dir) {
  auto plan = vexil_io::scheduler::merge_request(ranges, block_size);
  if (!plan.has_value()) return pv::Err(std::move(plan).error());
  const auto& merged = plan.value().merged;
  const auto& owner = plan.value().owner;
  std::vector<pv::Bytes> out(ranges.size());
  if (merged.empty()) return out;
  // Each merged read's bytes: its own buffer, or its place in the one the
  // shorter reads are gathered in.
  std::vector<pv::Bytes> read_of(merged.size());
  std::vector<std::pair<size_t, size_t>> gathered;
  std::vector<size_t> gathered_of;
  // A read that fails fails the request as it does through the file's queue.
  auto read = [&](const std::vector<std::pair<size_t, size_t>>& parts) -> Result<pv::Bytes> {
    uint64_t total = 0;
    for (const auto& [start, end] : parts) total += end - start;
    // Reads of no bytes (empty ranges no other reaches) ask nothing of the
    // file, so no read of it is told.
    if (total == 0) return pv::Bytes();
    std::optional<pv::objectstore::Result<pv::Bytes>> got;
    try {
      got.emplace(reader.read_now(parts));
    } catch (...) {
      return pv::Err(vexil_io::scheduler::failed_request(
          Error::io(pv::BoxError::msg(pv::runtime::describe_exception(std::current_exception())))));
    }
    if (!*got)
      return pv::Err(vexil_io::scheduler::failed_request(
          vexil_io::scheduler::read_failure(pv::BoxError::from(std::move(*got).error()))));
    // The parts lie end to end in the buffer.
    if (got->value().size() != total)
      return pv::Err(Error::io(pv::BoxError::msg(fmt::format(
          "short read of {}: {} bytes returned for {} ranges of {} bytes",
          vexil_io::utils::table_relative_path(reader.path(), table_dir), got->value().size(), parts.size(), total))));
    return std::move(*got).value();
  };
  for (size_t i = 0; i < merged.size(); ++i) {
    if (merged.size() > 1 && merged[i].size() >= kOwnReadBytes) {
      auto own = read({{size_t(merged[i].start), size_t(merged[i].end)}});
      if (!own) return pv::Err(std::move(own).error());
      read_of[i] = std::move(own).value();
      continue;
    }
    gathered.emplace_back(size_t(merged[i].start), size_t(merged[i].end));
    gathered_of.push_back(i);
  }
  if (!gathered.empty()) {
    auto all = read(gathered);
    if (!all) return pv::Err(std::move(all).error());
    size_t at = 0;
    for (size_t g = 0; g < gathered.size(); ++g) {
      const size_t n = gathered[g].second - gathered[g].first;
      read_of[gathered_of[g]] = all.value().slice(at, n);
      at += n;
    }
  }
  for (size_t k = 0; k < ranges.size(); ++k) {
    const ByteRange& r = ranges[k];
    const ByteRange& m = merged[owner[k]];
    out[k] = read_of[owner[k]].slice(size_t(r.start - m.start), size_t(r.size()));
  }
  return out;
}

InPlaceEncodingsIo::InPlaceEncodingsIo(vexil_io::FileScheduler fallback, std::optional<uint64_t> file_size,
                                       std::string table_dir)
    : fallback_(std::move(fallback)), file_size_(file_size), table_dir_(std::move(table_dir)) {
  if (const auto* mapped = dynamic_cast<const vexil_io::local::MappedObjectReader*>(fallback_.reader().get()))
    resident_ = mapped->mapped_bytes();
}

std::string InPlaceEncodingsIo::debug() const {
  // The file's encodings I/O, whichever road its reads take.
  return fmt::format("VexilEncodingsIo({})", fallback_.debug());
}

bool InPlaceEncodingsIo::reads_in_place() const {
  const auto& reader = fallback_.reader();
  return reader && reader->reads_in_place() && !reads_traced();
}

PendingIo InPlaceEncodingsIo::submit_request(std::span<const ByteRange> ranges, uint64_t priority) const {
  if (!reads_in_place())
    return PendingIo(fallback_.submit_request(std::vector<ByteRange>(ranges.begin(), ranges.end()), priority));
  return PendingIo(read_ranges_in_place(*fallback_.reader(), ranges, fallback_.block_size(), table_dir_));
}

PendingIo InPlaceEncodingsIo::submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const {
  if (!reads_in_place()) return PendingIo(fallback_.submit_request(std::move(ranges), priority));
  return PendingIo(read_ranges_in_place(*fallback_.reader(), ranges, fallback_.block_size(), table_dir_));
}

}  // namespace vexil_encoding::io
