// Readers bound to one stored object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/objectstore/store.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"

namespace vexil_io {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

// The longest copy a reader makes at once on the thread that asks for it
// (see read_at_once): copying 256 KiB out of memory takes about as long as
// the hand-off to the blocking pool and back that it saves; longer reads
// gain from being spread over that pool's threads.
inline constexpr size_t kCopyAtOnceBytes = size_t(1) << 18;

class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual std::string debug() const = 0;
  // Memory held by the reader, as the engine's accounting counts it.
  virtual size_t total_size() const = 0;
  virtual size_t size_of_children() const { return 0; }
  virtual const os::Path& path() const = 0;
  virtual size_t block_size() const = 0;
  virtual size_t io_parallelism() const = 0;
  virtual Task<os::Result<size_t>> size() const = 0;
  // The bytes of [start, end).
  virtual Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const = 0;
  // The bytes of several ranges laid end to end in one buffer, in the
  // order given. Readers for which a list of small ranges costs about one
  // read (local files) say so with `reads_ranges_together`: the read
  // scheduler then hands them many ranges at once. The default reads the
  // ranges one after another.
  virtual bool reads_ranges_together() const { return false; }
  virtual Task<os::Result<pv::Bytes>> read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const;
  // Readers whose reads are plain blocking calls (local files) can do a
  // whole read on the thread that asks, a blocking-pool thread: the read
  // scheduler then runs the read and its completion there, without the
  // hand-offs of a task. `read_now` reads the ranges end to end, with the
  // same checks and errors as read_ranges.
  virtual bool reads_in_place() const { return false; }
  virtual os::Result<pv::Bytes> read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const;
  // The same read when its bytes are already in memory (a mapping, the
  // page cache) and it can be made without waiting for storage; none when
  // it would wait, or when the reader cannot tell. The read scheduler then
  // serves the request on the thread that makes it, with no hand-off, and
  // sends the others to the blocking pool. Only for readers that read in
  // place.
  virtual std::optional<os::Result<pv::Bytes>> read_at_once(
      const std::vector<std::pair<size_t, size_t>>& ranges) const;
  virtual Task<os::Result<pv::Bytes>> read_all() const = 0;
};

using ObjectReaderPtr = std::unique_ptr<ObjectReader>;

}  // namespace vexil_io
