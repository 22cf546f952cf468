#include "vexil_encoding/in_place_io.h"

#include <fmt/format.h>

#include "vexil_io/mapped.h"
#include "vexil_io/range_order.h"
#include "vexil_io/utils.h"

namespace vexil_encoding::io {

using vexil_core::Error;

IoResult read_ranges_in_place(const vexil_io::ObjectReader& reader, std::span<const ByteRange> ranges,
                              uint64_t block_size, std::string_view table_dir) {
  auto plan = vexil_io::scheduler::merge_request(ranges, block_size);
  if (!plan.has_value()) return pv::Err(std::move(plan).error());
  const auto& merged = plan.value().merged;
  const auto& owner = plan.value().owner;
  std::vector<pv::Bytes> out(ranges.size());
  if (merged.empty()) return out;
  std::vector<std::pair<size_t, size_t>> parts;
  parts.reserve(merged.size());
  for (const auto& m : merged) parts.emplace_back(size_t(m.start), size_t(m.end));
  std::optional<pv::objectstore::Result<pv::Bytes>> read;
  try {
    read.emplace(reader.read_now(parts));
  } catch (...) {
    return pv::Err(Error::io(pv::BoxError::msg(pv::runtime::describe_exception(std::current_exception()))));
  }
  if (!*read) return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(*read).error())));
  const pv::Bytes& all = read->value();
  // The merged reads lie end to end in the buffer.
  std::vector<uint64_t> at(merged.size(), 0);
  for (size_t i = 1; i < merged.size(); ++i) at[i] = at[i - 1] + merged[i - 1].size();
  const uint64_t total = at.back() + merged.back().size();
  if (all.size() != total)
    return pv::Err(Error::io(pv::BoxError::msg(fmt::format(
        "short read of {}: {} bytes returned for {} ranges of {} bytes",
        vexil_io::utils::table_relative_path(reader.path(), table_dir), all.size(), merged.size(), total))));
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (owner[k] == vexil_io::scheduler::RequestMerge::kNone) continue;
    const ByteRange& r = ranges[k];
    const ByteRange& m = merged[owner[k]];
    out[k] = all.slice(size_t(at[owner[k]] + (r.start - m.start)), size_t(r.size()));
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
  return fmt::format("InPlaceEncodingsIo {{ scheduler: {} }}", fallback_.debug());
}

PendingIo InPlaceEncodingsIo::submit_request(std::span<const ByteRange> ranges, uint64_t priority) const {
  const auto& reader = fallback_.reader();
  if (!reader || !reader->reads_in_place())
    return PendingIo(fallback_.submit_request(std::vector<ByteRange>(ranges.begin(), ranges.end()), priority));
  return PendingIo(read_ranges_in_place(*reader, ranges, fallback_.block_size(), table_dir_));
}

PendingIo InPlaceEncodingsIo::submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const {
  const auto& reader = fallback_.reader();
  if (!reader || !reader->reads_in_place()) return PendingIo(fallback_.submit_request(std::move(ranges), priority));
  return PendingIo(read_ranges_in_place(*reader, ranges, fallback_.block_size(), table_dir_));
}

}  // namespace vexil_encoding::io
