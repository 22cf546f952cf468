#include "vexil/dataset/fragment/opened_files.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil_io/mapped.h"
#include "vexil_io/range_order.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_io/utils.h"

namespace vexil::dataset {

using vexil_core::Error;
using vexil_io::scheduler::ByteRange;

OpenedFileRef OpenedFiles::find(const std::string& path) {
  std::lock_guard lock(mu_);
  return files_.find(path);
}

void OpenedFiles::insert(const std::string& path, OpenedFileRef file) {
  std::lock_guard lock(mu_);
  files_.insert(path, std::move(file));
}

size_t OpenedFiles::size() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

namespace {
// Projection descriptions a version keeps ids for.
constexpr size_t kMaxProjectionIds = 4096;
}  // namespace

uint64_t OpenedFiles::projection_id(const std::string& description) {
  std::lock_guard lock(mu_);
  if (auto it = projection_ids_.find(description); it != projection_ids_.end()) return it->second;
  if (projection_ids_.size() >= kMaxProjectionIds) projection_ids_.clear();
  const uint64_t id = next_projection_id_++;
  projection_ids_.emplace(description, id);
  return id;
}

uint64_t OpenedFiles::projection_id_of(const std::shared_ptr<const void>& projection, uint8_t options,
                                       const std::function<std::string()>& describe) {
  constexpr size_t kProjectionObjects = 64;
  {
    std::lock_guard lock(mu_);
    // An address names the same object for as long as that object lives.
    for (const ProjectionObject& o : projection_objects_)
      if (o.at == projection.get() && o.options == options && !o.object.expired()) return o.id;
  }
  const uint64_t id = projection_id(describe());
  std::lock_guard lock(mu_);
  ProjectionObject entry{projection, projection.get(), options, id};
  if (projection_objects_.size() < kProjectionObjects) {
    projection_objects_.push_back(std::move(entry));
  } else {
    projection_objects_[next_projection_object_] = std::move(entry);
    next_projection_object_ = (next_projection_object_ + 1) % kProjectionObjects;
  }
  return id;
}

std::shared_ptr<const fragment::FragmentReader> OpenedFiles::find_take_reader(const TakeReaderKey& key) {
  std::lock_guard lock(mu_);
  return readers_.find(key);
}

void OpenedFiles::find_take_readers(std::span<const TakeReaderKey> keys,
                                    std::span<std::shared_ptr<const fragment::FragmentReader>> out) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < keys.size() && i < out.size(); ++i) out[i] = readers_.find(keys[i]);
}

void OpenedFiles::insert_take_reader(const TakeReaderKey& key, std::shared_ptr<const fragment::FragmentReader> reader) {
  std::lock_guard lock(mu_);
  ++reader_misses_;
  readers_.insert(key, std::move(reader));
}

size_t OpenedFiles::take_readers() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

uint64_t OpenedFiles::take_reader_misses() const {
  std::lock_guard lock(mu_);
  return reader_misses_;
}

uint64_t OpenedFiles::misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

void OpenedFiles::count_miss() {
  std::lock_guard lock(mu_);
  ++misses_;
}

vexil_io::scheduler::ScanSchedulerPtr OpenedFiles::scheduler(const vexil_io::ObjectStorePtr& store) {
  std::lock_guard lock(mu_);
  if (!scheduler_)
    scheduler_ = vexil_io::scheduler::scan_scheduler_new(store, vexil_io::scheduler::default_io_buffer_size(store));
  return scheduler_;
}

vexil_encoding::io::IoResult read_ranges_in_place(const vexil_io::ObjectReader& reader,
                                                  const std::vector<ByteRange>& ranges, uint64_t block_size) {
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
        vexil_io::utils::table_relative_path(reader.path(), fragment::kDataDir), all.size(), merged.size(), total))));
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (owner[k] == vexil_io::scheduler::RequestMerge::kNone) continue;
    const ByteRange& r = ranges[k];
    const ByteRange& m = merged[owner[k]];
    out[k] = all.slice(size_t(at[owner[k]] + (r.start - m.start)), size_t(r.size()));
  }
  return out;
}

InPlaceEncodingsIo::InPlaceEncodingsIo(vexil_io::FileScheduler fallback, std::optional<uint64_t> file_size)
    : fallback_(std::move(fallback)), file_size_(file_size) {
  if (const auto* mapped = dynamic_cast<const vexil_io::local::MappedObjectReader*>(fallback_.reader().get()))
    resident_ = mapped->mapped_bytes();
}

std::string InPlaceEncodingsIo::debug() const {
  return fmt::format("InPlaceEncodingsIo {{ scheduler: {} }}", fallback_.debug());
}

vexil_encoding::io::PendingIo InPlaceEncodingsIo::submit_request(std::vector<ByteRange> ranges,
                                                                 uint64_t priority) const {
  const auto& reader = fallback_.reader();
  if (!reader || !reader->reads_in_place())
    return vexil_encoding::io::PendingIo(fallback_.submit_request(std::move(ranges), priority));
  return vexil_encoding::io::PendingIo(read_ranges_in_place(*reader, ranges, fallback_.block_size()));
}

}  // namespace vexil::dataset
