#include "vexil_io/mapped.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "vexil_io/read_buffer_pool.h"

namespace vexil_io::local {

bool map_data_files() {
  const char* v = std::getenv("VEXIL_MAP_DATA_FILES");
  if (!v) return true;
  const std::string_view s(v);
  return !(s == "0" || s == "false" || s == "off" || s == "no" || s == "FALSE" || s == "OFF" || s == "NO");
}

std::shared_ptr<const MappedObjectReader> MappedObjectReader::map(std::shared_ptr<const LocalObjectReader> inner) {
  if (!inner) return nullptr;
  const int fd = inner->file()->fd;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  const size_t length = size_t(st.st_size);
  void* m = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  std::shared_ptr<const uint8_t> base(static_cast<const uint8_t*>(m),
                                      [length](const uint8_t* p) { ::munmap(const_cast<uint8_t*>(p), length); });
  return std::make_shared<const MappedObjectReader>(std::move(inner), std::move(base), length);
}

MappedObjectReader::MappedObjectReader(std::shared_ptr<const LocalObjectReader> inner,
                                       std::shared_ptr<const uint8_t> base, size_t length)
    : inner_(std::move(inner)), base_(std::move(base)), length_(length) {}

std::string MappedObjectReader::debug() const {
  return fmt::format("MappedObjectReader {{ inner: {}, mapped: {} }}", inner_->debug(), length_);
}

namespace {
// A view at least this long asks the kernel to read its pages ahead: pages
// not in the cache are then read while the scan works on earlier views, as
// a positional read would have read them before handing out the buffer.
constexpr size_t kReadAheadBytes = size_t(1) << 20;
}  // namespace

pv::Bytes MappedObjectReader::view(size_t start, size_t n) const {
  if (n >= kReadAheadBytes) {
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t first = start / page * page;
    ::madvise(const_cast<uint8_t*>(base_.get()) + first, start + n - first, MADV_WILLNEED);
  }
  return pv::Bytes::with_owner(base_, base_.get() + start, n);
}

std::optional<pv::Bytes> MappedObjectReader::from_mapping(const std::vector<std::pair<size_t, size_t>>& ranges) const {
  size_t total = 0, first = 0, last_end = 0;
  bool adjacent = true;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    if (end > length_) return std::nullopt;
    if (total == 0) {
      first = start;
    } else if (start != last_end) {
      adjacent = false;
    }
    last_end = end;
    total += end - start;
  }
  if (total == 0) return pv::Bytes();
  if (adjacent && viewable(first)) return view(first, total);
  auto buf = ReadBufferPool::global()->acquire(total);
  size_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    std::memcpy(buf.data() + at, base_.get() + start, end - start);
    at += end - start;
  }
  return std::move(buf).into_bytes();
}

Task<os::Result<pv::Bytes>> MappedObjectReader::read_range(size_t start, size_t end) const {
  if (end <= start) co_return pv::Bytes();
  if (end <= length_) {
    if (viewable(start)) co_return view(start, end - start);
    co_return *from_mapping({{start, end}});
  }
  co_return co_await inner_->read_range(start, end);
}

Task<os::Result<pv::Bytes>> MappedObjectReader::read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const {
  if (auto mapped = from_mapping(ranges)) co_return std::move(*mapped);
  co_return co_await inner_->read_ranges(std::move(ranges));
}

os::Result<pv::Bytes> MappedObjectReader::read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const {
  if (auto mapped = from_mapping(ranges)) return std::move(*mapped);
  return inner_->read_now(ranges);
}

std::shared_ptr<const ObjectReader> reader_for_immutable_file(std::shared_ptr<const ObjectReader> reader) {
  if (!map_data_files()) return reader;
  auto local = std::dynamic_pointer_cast<const LocalObjectReader>(reader);
  if (!local) return reader;
  if (auto mapped = MappedObjectReader::map(std::move(local))) return mapped;
  return reader;
}

}  // namespace vexil_io::local
