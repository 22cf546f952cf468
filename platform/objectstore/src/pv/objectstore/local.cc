#include "pv/objectstore/local.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "pv/objectstore/memory.h"
#include "pv/runtime/task_set.h"

namespace pv::objectstore {

namespace fs = std::filesystem;

std::error_code sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  int rc = 0;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::error_code(e, std::generic_category());
  return {};
}

namespace {

constexpr const char* kStore = "LocalFileSystem";

template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto r = co_await pv::runtime::spawn_blocking(std::move(f));
  if (!r) co_return R(pv::Err(Error::join_error(pv::BoxError::msg(r.error().message))));
  co_return std::move(r).value();
}

Error io_error(int code, const fs::path& p, const Path& location) {
  if (code == ENOENT || code == ENOTDIR) return Error::not_found(location.as_str(), os_error(code, p.string()));
  return Error::generic(kStore, os_error(code, p.string()));
}

std::string temp_suffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("#{:x}{:x}", rng(), counter.fetch_add(1));
}

Timestamp to_timestamp(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(d));
}

ObjectMeta meta_from_stat(const Path& location, const struct stat& st) {
  ObjectMeta m;
  m.location = location;
  m.last_modified = to_timestamp(st);
  m.size = static_cast<uint64_t>(st.st_size);
  m.e_tag = fmt::format("{:x}-{:x}-{:x}", st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec, st.st_size);
  return m;
}

Result<void> make_parent(const fs::path& p, const Path& location) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), p.parent_path().string())));
  return {};
}

Result<void> write_all(int fd, const uint8_t* data, size_t n, const fs::path& p) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pv::Err(Error::generic(kStore, os_error(errno, p.string())));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

// Flushes a written file's bytes to the disk. A table's version names the
// files written before it, and its manifest is flushed when it is
// published, so the files it names must reach the disk first: a power loss
// must not leave a version that names an empty or torn file.
Result<void> flush_data(int fd, const fs::path& p) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return pv::Err(Error::generic(kStore, os_error(errno, p.string())));
  }
  return {};
}

// Starts writing a part's bytes to the disk without waiting for them, so
// that the flush of the whole object at its completion finds them written
// or on their way instead of starting on every part then. Only a hint: a
// failure here is met by that flush. Nothing to start for no bytes: a
// length of 0 would ask for the whole file from `offset` on, which may be
// another part's bytes still being written back, and the call then waits
// for them on the part's write.
void start_writeback(int fd, uint64_t offset, size_t n) {
#if defined(SYNC_FILE_RANGE_WRITE)
  if (n == 0) return;
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)n;
#endif
}

// Whether a temporary file is an object's final bytes (flushed before it is
// published) or a piece that is joined into another file later.
enum class Flush { Object, Piece };

// Creates a new temporary file beside `dest` and lets `fill(fd, tmp)` write
// it; the file is removed when filling, flushing or closing fails. With
// `kept`, the file is left open and its descriptor given there.
template <typename Fill>
Result<fs::path> write_temp_with(const fs::path& dest, const Path& location, Flush flush, Fill fill,
                                 int* kept = nullptr) {
  auto mk = make_parent(dest, location);
  if (!mk) return pv::Err(std::move(mk).error());
  fs::path tmp = dest;
  tmp += temp_suffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return pv::Err(Error::generic(kStore, os_error(errno, tmp.string())));
  Result<void> filled = fill(fd, tmp);
  if (filled && flush == Flush::Object) filled = flush_data(fd, tmp);
  if (!filled) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return pv::Err(std::move(filled).error());
  }
  if (kept) {
    *kept = fd;
    return tmp;
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pv::Err(Error::generic(kStore, os_error(e, tmp.string())));
  }
  return tmp;
}

// Writes `parts` one after the other to a new temporary file beside `dest`.
Result<fs::path> write_temp(const fs::path& dest, const Path& location, const std::vector<pv::Bytes>& parts,
                            Flush flush = Flush::Object, int* kept = nullptr) {
  return write_temp_with(
      dest, location, flush,
      [&](int fd, const fs::path& tmp) -> Result<void> {
        for (const auto& b : parts) {
          auto w = write_all(fd, b.data(), b.size(), tmp);
          if (!w) return w;
        }
        return {};
      },
      kept);
}

// Flushes a directory's entries to the disk.
Result<void> flush_directory(const fs::path& dir) {
  if (std::error_code e = sync_directory(dir)) return pv::Err(Error::generic(kStore, os_error(e.value(), dir.string())));
  return {};
}

// Whether a write through a deferring view leaves its flush to the batch:
// not once the batch has been flushed.
bool defers(const std::shared_ptr<DeferredFlushes>& deferred) { return deferred && !deferred->closed(); }

// Flushes a file's bytes and closes it; the first failure of the two.
Result<void> flush_and_close(int fd, const fs::path& file) {
  Result<void> flushed = flush_data(fd, file);
  if (::close(fd) != 0 && flushed) flushed = pv::Err(Error::generic(kStore, os_error(errno, file.string())));
  return flushed;
}

// Starts a job (a flush, a part's write) on the blocking pool at once and
// hands its outcome from there straight to the receiver: the task that
// waits is woken once, with no hop through the I/O pool before or after
// the job. What the job holds is let go before its outcome is sent.
template <class F>
pv::runtime::OneshotReceiver<Result<void>> start_blocking(F job) {
  auto [tx, rx] = pv::runtime::oneshot<Result<void>>();
  boost::asio::post(pv::runtime::blocking_executor(), [job = std::move(job), tx = std::move(tx)]() mutable {
    auto r = [&] {
      F held = std::move(job);
      return pv::runtime::detail::run_catching(held);
    }();
    if (!r) {
      (void)tx.send(pv::Err(Error::join_error(pv::BoxError::msg(r.error().message))));
      return;
    }
    (void)tx.send(std::move(r).value());
  });
  return std::move(rx);
}

// Hands a published file, still open, to the batch (its flush started at
// once with `start`, or when the batch starts each); a batch closed meanwhile leaves the file to be
// flushed here, its directory with it.
Result<void> hand_over(DeferredFlushes& deferred, int fd, const fs::path& file, bool start = false) {
  if (deferred.defer(fd, file, start || deferred.starts_each())) return {};
  Result<void> flushed = flush_data(fd, file);
  ::close(fd);
  if (!flushed) return flushed;
  return flush_directory(file.parent_path());
}

// Moves a finished temporary file into place: replacing, or only when the
// target is absent.
Result<void> publish(const fs::path& tmp, const fs::path& dest, const Path& location, PutMode mode) {
  if (mode == PutMode::Overwrite) {
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return pv::Err(Error::generic(kStore, os_error(e, dest.string())));
    }
    return {};
  }
  int rc = ::link(tmp.c_str(), dest.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return pv::Err(Error::already_exists(location.as_str(), os_error(e, dest.string())));
    return pv::Err(Error::generic(kStore, os_error(e, dest.string())));
  }
  return {};
}

Result<pv::Bytes> read_whole(const fs::path& p, const Path& location) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pv::Err(io_error(errno, p, location));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return pv::Err(io_error(e, p, location));
  }
  auto r = read_exact_at(fd, 0, static_cast<uint64_t>(st.st_size));
  ::close(fd);
  if (!r) return pv::Err(Error::generic(kStore, std::move(r).error()));
  return std::move(r).value();
}

bool is_temp_name(std::string_view name) { return name.find('#') != std::string_view::npos; }

struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd); }
  int fd;
};

}  // namespace

pv::Result<void, pv::BoxError> read_exact_into(int fd, uint8_t* out, uint64_t offset, uint64_t len) {
  uint64_t filled = 0;
  while (filled < len) {
    ssize_t k = ::pread(fd, out + filled, len - filled, static_cast<off_t>(offset + filled));
    if (k < 0) {
      if (errno == EINTR) continue;
      return pv::Err(os_error(errno));
    }
    if (k == 0) {
      return pv::Err(
          pv::BoxError::msg(fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", len, filled)));
    }
    filled += static_cast<uint64_t>(k);
  }
  return {};
}

pv::Result<pv::Bytes, pv::BoxError> read_exact_at(int fd, uint64_t offset, uint64_t len) {
  // The buffer is not zero-filled first: every byte of it is read over, and
  // a short read is an error that drops it.
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(len);
  if (auto r = read_exact_into(fd, buf.get(), offset, len); !r) return pv::Err(std::move(r).error());
  const uint8_t* data = buf.get();
  return pv::Bytes::with_owner(std::move(buf), data, len);
}

DeferredFlushes::~DeferredFlushes() {
  for (const auto& f : files_)
    if (f.fd >= 0) ::close(f.fd);
}

bool DeferredFlushes::defer(int fd, fs::path file, bool start) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  fs::path dir = file.parent_path();
  std::optional<pv::runtime::OneshotReceiver<Result<void>>> started;
  if (start) {
    started.emplace(start_blocking([fd, file]() { return flush_and_close(fd, file); }));
    fd = -1;
  }
  files_.push_back(File{fd, std::move(file), std::move(started)});
  auto held = std::find_if(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.path == dir; });
  if (held == dirs_.end()) {
    // The file is in place under its name: with `start` its directory's
    // flush starts now too, beside the file's, rather than after it at the
    // batch's flush.
    Dir d{std::move(dir), std::nullopt, false};
    if (start) d.started.emplace(start_blocking([path = d.path]() { return flush_directory(path); }));
    dirs_.push_back(std::move(d));
  } else if (held->started) {
    held->again = true;
  }
  return true;
}

bool DeferredFlushes::defer_all(std::vector<std::pair<int, fs::path>> files, bool start) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (auto& [fd, file] : files) {
    fs::path dir = file.parent_path();
    std::optional<pv::runtime::OneshotReceiver<Result<void>>> started;
    if (start) started.emplace(start_blocking([fd, file]() { return flush_and_close(fd, file); }));
    files_.push_back(File{start ? -1 : fd, file, std::move(started)});
    auto held = std::find_if(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.path == dir; });
    if (held == dirs_.end()) {
      dirs_.push_back(Dir{std::move(dir), std::nullopt, false});
    } else if (held->started) {
      held->again = true;
    }
  }
  // Every entry given is in place: a directory's flush started now covers
  // all of them.
  if (start)
    for (auto& d : dirs_) {
      if (d.started) continue;
      bool given =
          std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.second.parent_path() == d.path; });
      if (given) d.started.emplace(start_blocking([path = d.path]() { return flush_directory(path); }));
    }
  return true;
}

bool DeferredFlushes::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<fs::path> DeferredFlushes::pending() const {
  std::lock_guard lock(mu_);
  std::vector<fs::path> out;
  for (const auto& f : files_) out.push_back(f.path);
  for (const auto& d : dirs_) out.push_back(d.path);
  return out;
}

Task<Result<void>> DeferredFlushes::flush() {
  std::vector<File> files;
  std::vector<Dir> dirs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    files.swap(files_);
    dirs.swap(dirs_);
  }
  // Every flush is started before any is waited for (those of files
  // handed over with `start` already are): the disk takes them together
  // instead of one after another.
  std::vector<pv::runtime::OneshotReceiver<Result<void>>> jobs;
  jobs.reserve(files.size() + dirs.size());
  for (auto& f : files) {
    if (f.started) {
      jobs.push_back(std::move(*f.started));
      continue;
    }
    jobs.push_back(start_blocking([fd = f.fd, path = f.path]() { return flush_and_close(fd, path); }));
    f.fd = -1;
  }
  for (auto& d : dirs) {
    if (d.started) jobs.push_back(std::move(*d.started));
    if (!d.started || d.again) jobs.push_back(start_blocking([path = d.path]() { return flush_directory(path); }));
  }
  Result<void> out;
  for (auto& j : jobs) {
    auto r = co_await j.recv();
    if (!out) continue;
    if (!r) {
      out = pv::Err(Error::join_error(pv::BoxError::msg("a flush was dropped before it ran")));
    } else if (!r.value()) {
      out = std::move(r).value();
    }
  }
  co_return out;
}

LocalFileSystem::LocalFileSystem(fs::path root, std::shared_ptr<DeferredFlushes> deferred)
    : root_(std::move(root)), deferred_(std::move(deferred)) {}

std::shared_ptr<ObjectStore> LocalFileSystem::deferring_flushes(std::shared_ptr<DeferredFlushes> flushes) const {
  return std::make_shared<LocalFileSystem>(root_, std::move(flushes));
}

fs::path LocalFileSystem::path_to_filesystem(const Path& location) const {
  if (location.empty()) return root_;
  return root_ / location.as_str();
}

std::string LocalFileSystem::display() const { return fmt::format("LocalFileSystem(file://{})", root_.string()); }

Task<Result<void>> LocalFileSystem::put_opts(const Path& location, pv::Bytes data, PutOptions opts) {
  fs::path dest = path_to_filesystem(location);
  auto job = [dest, location, data, opts, deferred = deferred_]() -> Result<void> {
    if (!defers(deferred)) {
      auto tmp = write_temp(dest, location, {data});
      if (!tmp) return pv::Err(std::move(tmp).error());
      return publish(tmp.value(), dest, location, opts.mode);
    }
    int fd = -1;
    auto tmp = write_temp(dest, location, {data}, Flush::Piece, &fd);
    if (!tmp) return pv::Err(std::move(tmp).error());
    if (auto published = publish(tmp.value(), dest, location, opts.mode); !published) {
      ::close(fd);
      return published;
    }
    return hand_over(*deferred, fd, dest);
  };
  co_return co_await blocking(std::move(job));
}

Task<std::vector<Result<void>>> LocalFileSystem::put_many(std::vector<std::pair<Path, pv::Bytes>> objects) {
  if (!defers(deferred_)) co_return co_await ObjectStore::put_many(std::move(objects));
  const size_t n = objects.size();
  std::vector<fs::path> dests;
  dests.reserve(n);
  for (const auto& o : objects) dests.push_back(path_to_filesystem(o.first));
  auto job = [objects = std::move(objects), dests = std::move(dests),
              deferred = deferred_]() mutable -> std::vector<Result<void>> {
    std::vector<Result<void>> out;
    out.reserve(objects.size());
    // Each file is written and renamed into place first; their flushes are
    // handed over together after the last, so that no file's entry is made
    // while the disk commits the entry of one before it.
    std::vector<std::pair<int, fs::path>> placed;
    std::vector<size_t> placed_at;
    for (size_t i = 0; i < objects.size(); ++i) {
      const auto& [location, data] = objects[i];
      fs::path& dest = dests[i];
      int fd = -1;
      auto tmp = write_temp(dest, location, {data}, Flush::Piece, &fd);
      if (!tmp) {
        out.push_back(pv::Err(std::move(tmp).error()));
        continue;
      }
      if (auto published = publish(tmp.value(), dest, location, PutMode::Overwrite); !published) {
        ::close(fd);
        out.push_back(std::move(published));
        continue;
      }
      out.emplace_back();
      placed.emplace_back(fd, std::move(dest));
      placed_at.push_back(out.size() - 1);
    }
    if (placed.empty() || deferred->defer_all(placed, deferred->starts_each())) return out;
    // The batch was flushed meanwhile: each file is flushed here.
    for (size_t k = 0; k < placed.size(); ++k) {
      auto& [fd, file] = placed[k];
      Result<void> flushed = flush_and_close(fd, file);
      if (flushed) flushed = flush_directory(file.parent_path());
      if (!flushed) out[placed_at[k]] = std::move(flushed);
    }
    return out;
  };
  auto r = co_await pv::runtime::spawn_blocking(std::move(job));
  if (r) co_return std::move(r).value();
  std::vector<Result<void>> failed;
  for (size_t i = 0; i < n; ++i) failed.push_back(pv::Err(Error::join_error(pv::BoxError::msg(r.error().message))));
  co_return failed;
}

namespace {

// Appends the whole of file `from` to `fd`: in the kernel where the file
// system can, through a bounded buffer otherwise.
Result<void> append_file(int fd, const fs::path& from, const Path& location) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pv::Err(io_error(errno, from, location));
  Fd guard(in);
  bool in_kernel = true;
  std::vector<uint8_t> buf;
  for (;;) {
    if (in_kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, fd, nullptr, size_t(1) << 30, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return pv::Err(Error::generic(kStore, os_error(errno, from.string())));
      in_kernel = false;
      buf.resize(size_t(1) << 20);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pv::Err(Error::generic(kStore, os_error(errno, from.string())));
    }
    if (n == 0) return {};
    auto w = write_all(fd, buf.data(), static_cast<size_t>(n), from);
    if (!w) return w;
  }
}

Result<void> pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t offset, const fs::path& p) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return pv::Err(Error::generic(kStore, os_error(errno, p.string())));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

// Parts of at least this size, written by an update or a delete (through a
// deferring view), have their whole blocks written past the page cache (see
// Staging::direct).
constexpr size_t kDirectPartMin = size_t{1} << 20;
// The buffers direct writes go through (aligned as they must be, for any
// alignment up to kDirectAlignMax), kept for the next large part once one is
// written, so that their pages are not fresh ones again.
constexpr size_t kDirectChunk = size_t{2} << 20;
constexpr size_t kDirectAlignMax = size_t{64} << 10;
class DirectChunk {
 public:
  DirectChunk() {
    std::lock_guard lock(mu());
    if (!idle().empty()) {
      p_ = idle().back();
      idle().pop_back();
    }
  }
  ~DirectChunk() {
    if (p_ == nullptr) return;
    std::lock_guard lock(mu());
    idle().push_back(p_);
  }
  DirectChunk(const DirectChunk&) = delete;
  DirectChunk& operator=(const DirectChunk&) = delete;
  // The buffer, or null when there is no memory for it.
  uint8_t* get() {
    if (p_ == nullptr) p_ = static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignMax, kDirectChunk));
    return p_;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<uint8_t*>& idle() {
    static auto* v = new std::vector<uint8_t*>();
    return *v;
  }
  uint8_t* p_ = nullptr;
};

// The one file that parts with positions are written into, created by the
// first of them and renamed into place by complete().
struct Staging {
  explicit Staging(fs::path p) : path(std::move(p)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (fd >= 0) ::close(fd);
    if (direct_fd >= 0) ::close(direct_fd);
  }
  // Opens the file on first use and holds it open for one writer until
  // release(); called on the blocking pool.
  Result<int> acquire(const Path& location) {
    std::lock_guard lock(mu);
    if (finished) return pv::Err(Error::generic(kStore, pv::BoxError::msg("the upload has already ended")));
    if (fd < 0) {
      auto mk = make_parent(path, location);
      if (!mk) return pv::Err(std::move(mk).error());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return pv::Err(Error::generic(kStore, os_error(errno, path.string())));
    }
    ++writers;
    return fd;
  }
  void release() {
    std::lock_guard lock(mu);
    --writers;
    close_if_done();
  }
  // Ends the staging: later parts are refused and the file is removed
  // (unless complete() renamed it away). A part still being written keeps
  // the descriptor until it is done: closed under it, the number could be
  // handed to another file and the part's bytes land there.
  void discard() {
    std::lock_guard lock(mu);
    finished = true;
    // A renamed file has left its staging name: looking that name up again
    // waits for the directory's blocks while the commit flushes them, and
    // holds an I/O thread for milliseconds to find nothing.
    if (!renamed) ::unlink(path.c_str());
    close_if_done();
  }
  void close_if_done() {
    if (finished && writers == 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (finished && writers == 0 && direct_fd >= 0) {
      ::close(direct_fd);
      direct_fd = -1;
    }
  }
  // A second descriptor of the file that writes past the page cache, and
  // the alignment its offsets, lengths and buffers need; none (-1) where
  // the file system does not take such writes. Opened on the first large
  // part, while the caller holds the file as a writer. The rows an update
  // rewrites are a few of the table's, which the change itself does not
  // read back: written through the page cache, every 4 KiB of them takes a
  // fresh page of memory (on a machine that returns free pages to its host
  // that costs more than the rest of the change); written straight to the
  // disk they take none, and the flush at completion has only the file's
  // size and blocks left to write. Files written by appends and new tables
  // stay in the cache for the reads that follow them.
  std::pair<int, size_t> direct() {
    std::lock_guard lock(mu);
    if (!direct_tried) {
      direct_tried = true;
#if defined(O_DIRECT) && defined(STATX_DIOALIGN)
      int d = ::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
      struct statx st {};
      if (d >= 0 && ::statx(d, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0 && (st.stx_mask & STATX_DIOALIGN) &&
          st.stx_dio_offset_align > 0 && st.stx_dio_mem_align > 0) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Whole pages at least: the buffered writes at a part's ends then
        // never share a page with a direct write.
        direct_align = std::max({page, size_t{st.stx_dio_offset_align}, size_t{st.stx_dio_mem_align}});
        direct_fd = d;
      } else if (d >= 0) {
        ::close(d);
      }
#endif
    }
    return {direct_fd, direct_align};
  }
  fs::path path;
  std::mutex mu;
  int fd = -1;
  int writers = 0;
  bool finished = false;
  // complete() moved the file to its destination.
  bool renamed = false;
  int direct_fd = -1;
  size_t direct_align = 0;
  bool direct_tried = false;
};

// Writes a part at `offset`: its whole aligned blocks through the direct
// descriptor when that `may_direct`, the part is large and the file takes
// such writes, the
// bytes before and after them (and everything else) through `fd`.
Result<void> write_part(Staging& staging, int fd, const uint8_t* data, size_t n, uint64_t offset, bool may_direct) {
  uint64_t first = offset, last = offset;
  int direct_fd = -1;
  size_t align = 0;
  if (may_direct && n >= kDirectPartMin) {
    std::tie(direct_fd, align) = staging.direct();
    if (direct_fd >= 0 && align <= kDirectAlignMax) {
      first = (offset + align - 1) / align * align;
      last = std::max(first, (offset + n) / align * align);
    }
  }
  // Blocks whose bytes already lie on aligned memory (the part buffers of a
  // file being written) go to the disk from there, in one request the
  // device serves at once; others are copied through an aligned buffer a
  // chunk at a time.
  const bool in_place = first < last && reinterpret_cast<uintptr_t>(data + (first - offset)) % align == 0;
  DirectChunk lease;
  uint8_t* chunk = first < last && !in_place ? lease.get() : nullptr;
  if (chunk == nullptr && !in_place) last = first = offset;
  if (auto head = pwrite_all(fd, data, first - offset, offset, staging.path); !head) return head;
  for (uint64_t at = first; at < last;) {
    const uint8_t* from = data + (at - offset);
    const size_t len = static_cast<size_t>(in_place ? last - at : std::min<uint64_t>(kDirectChunk, last - at));
    if (!in_place) {
      std::memcpy(chunk, from, len);
      from = chunk;
    }
    const ssize_t w = ::pwrite(direct_fd, from, len, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0 || static_cast<size_t>(w) % align != 0) {
      // What the direct descriptor did not take goes through the page
      // cache.
      last = w > 0 ? at + static_cast<uint64_t>(w) : at;
      break;
    }
    at += static_cast<uint64_t>(w);
  }
  const uint64_t end = offset + n;
  auto tail = pwrite_all(fd, data + (last - offset), static_cast<size_t>(end - last), last, staging.path);
  if (tail) start_writeback(fd, last, static_cast<size_t>(end - last));
  return tail;
}

// Parts without a position are files of their own, joined at completion.
// Parts with a position go straight to their place in one staging file,
// which completion only checks and renames: the object's bytes are
// written once.
class LocalUpload : public MultipartUpload {
 public:
  LocalUpload(fs::path dest, Path location, std::shared_ptr<DeferredFlushes> deferred)
      : dest_(std::move(dest)), location_(std::move(location)), deferred_(std::move(deferred)) {
    stem_ = dest_;
    stem_ += temp_suffix();
    fs::path staging = stem_;
    staging += "#staging";
    staging_ = std::make_shared<Staging>(std::move(staging));
  }
  ~LocalUpload() override { remove_parts(); }

  Task<Result<void>> put_part(uint32_t part_number, pv::Bytes data) override {
    fs::path part = part_path(part_number);
    fs::path dest = dest_;
    Path location = location_;
    auto job = [part, dest, location, data]() -> Result<void> {
      // Written under a temporary name and renamed, so a part sent again
      // replaces the earlier attempt whole.
      auto tmp = write_temp(part, location, {data}, Flush::Piece);
      if (!tmp) return pv::Err(std::move(tmp).error());
      return publish(tmp.value(), part, location, PutMode::Overwrite);
    };
    auto r = co_await blocking(std::move(job));
    if (r) {
      std::lock_guard lock(mu_);
      parts_.insert(part_number);
    }
    co_return r;
  }

  Task<Result<void>> put_part_at(uint32_t part_number, uint64_t offset, pv::Bytes data) override {
    auto staging = staging_;
    Path location = location_;
    uint64_t size = data.size();
    const bool may_direct = defers(deferred_);
    // A part sent again carries the same bytes to the same place.
    auto job = [staging, location, offset, data, may_direct]() -> Result<void> {
      auto fd = staging->acquire(location);
      if (!fd) return pv::Err(std::move(fd).error());
      auto written = write_part(*staging, fd.value(), data.data(), data.size(), offset, may_direct);
      staging->release();
      return written;
    };
    // The write starts now, as the part is handed over, rather than once
    // its outcome is first awaited.
    return placed_part(start_blocking(std::move(job)), part_number, offset, size);
  }

  Task<Result<void>> complete() override {
    std::set<uint32_t> parts;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> placed;
    {
      std::lock_guard lock(mu_);
      parts = parts_;
      placed = placed_;
    }
    if (!parts.empty() && !placed.empty()) {
      co_return pv::Err(Error::generic(
          kStore, pv::BoxError::msg("parts of one upload were sent both with and without their positions")));
    }
    if (!placed.empty()) co_return co_await complete_placed(std::move(placed));
    uint32_t expect = 0;
    for (uint32_t n : parts) {
      if (n != expect++)
        co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(fmt::format("Missing part {}", expect - 1))));
    }
    fs::path dest = dest_;
    Path location = location_;
    std::vector<fs::path> files;
    for (uint32_t n : parts) files.push_back(part_path(n));
    auto job = [dest, location, files, deferred = deferred_]() -> Result<void> {
      const bool defer = defers(deferred);
      int fd = -1;
      auto tmp = write_temp_with(
          dest, location, defer ? Flush::Piece : Flush::Object,
          [&](int out, const fs::path&) -> Result<void> {
            for (const auto& f : files) {
              auto a = append_file(out, f, location);
              if (!a) return a;
            }
            return {};
          },
          defer ? &fd : nullptr);
      if (!tmp) return pv::Err(std::move(tmp).error());
      auto published = publish(tmp.value(), dest, location, PutMode::Overwrite);
      if (!defer) return published;
      if (!published) {
        ::close(fd);
        return published;
      }
      // A large file: its flush starts now, beside the caller's next writes.
      return hand_over(*deferred, fd, dest, true);
    };
    auto r = co_await blocking(std::move(job));
    if (r) remove_parts();
    co_return r;
  }

  Task<Result<void>> abort() override {
    remove_parts();
    co_return Result<void>{};
  }

 private:
  // The placed parts must be 0, 1, ... n-1, each starting where the one
  // before it ends.
  Task<Result<void>> complete_placed(std::map<uint32_t, std::pair<uint64_t, uint64_t>> placed) {
    uint32_t expect = 0;
    uint64_t end = 0;
    for (const auto& [n, extent] : placed) {
      if (n != expect++)
        co_return pv::Err(Error::generic(kStore, pv::BoxError::msg(fmt::format("Missing part {}", expect - 1))));
      if (extent.first != end) {
        co_return pv::Err(Error::generic(
            kStore, pv::BoxError::msg(fmt::format("part {} starts at byte {}, the parts before it end at byte {}", n,
                                                  extent.first, end))));
      }
      end += extent.second;
    }
    auto staging = staging_;
    fs::path dest = dest_;
    Path location = location_;
    auto job = [staging, dest, location, end, deferred = deferred_]() -> Result<void> {
      std::lock_guard lock(staging->mu);
      if (staging->fd < 0 || staging->finished)
        return pv::Err(Error::generic(kStore, pv::BoxError::msg("the upload has no staging file")));
      if (staging->writers > 0)
        return pv::Err(Error::generic(kStore, pv::BoxError::msg("parts of the upload are still being written")));
      if (staging->direct_fd >= 0) {
        ::close(staging->direct_fd);
        staging->direct_fd = -1;
      }
      // Nothing of an earlier, longer attempt stays behind the last part
      // (a file of the parts' length has none: it is left as it is).
      struct stat st;
      if ((::fstat(staging->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != end) &&
          ::ftruncate(staging->fd, static_cast<off_t>(end)) != 0)
        return pv::Err(Error::generic(kStore, os_error(errno, staging->path.string())));
      if (defers(deferred)) {
        // The file stays open for the batch's flush.
        const int fd = staging->fd;
        staging->fd = -1;
        staging->finished = true;
        if (::rename(staging->path.c_str(), dest.c_str()) != 0) {
          const int e = errno;
          ::close(fd);
          return pv::Err(Error::generic(kStore, os_error(e, dest.string())));
        }
        staging->renamed = true;
        // A large file: its flush starts now, beside the caller's next writes.
        return hand_over(*deferred, fd, dest, true);
      }
      if (auto flushed = flush_data(staging->fd, staging->path); !flushed) return flushed;
      int rc = ::close(staging->fd);
      staging->fd = -1;
      staging->finished = true;
      if (rc != 0) return pv::Err(Error::generic(kStore, os_error(errno, staging->path.string())));
      if (::rename(staging->path.c_str(), dest.c_str()) != 0)
        return pv::Err(Error::generic(kStore, os_error(errno, dest.string())));
      staging->renamed = true;
      return {};
    };
    auto r = co_await blocking(std::move(job));
    if (r) {
      std::lock_guard lock(mu_);
      placed_.clear();
    }
    co_return r;
  }

  // The outcome of a part's write; the part is placed once it is written.
  Task<Result<void>> placed_part(pv::runtime::OneshotReceiver<Result<void>> written, uint32_t part_number,
                                 uint64_t offset, uint64_t size) {
    auto r = co_await written.recv();
    if (!r) co_return pv::Err(Error::join_error(pv::BoxError::msg("a part's write was dropped before it ran")));
    if (r.value()) {
      std::lock_guard lock(mu_);
      placed_[part_number] = {offset, size};
    }
    co_return std::move(r).value();
  }

  fs::path part_path(uint32_t n) const {
    fs::path p = stem_;
    p += fmt::format("#part{}", n);
    return p;
  }
  void remove_parts() {
    std::set<uint32_t> parts;
    {
      std::lock_guard lock(mu_);
      parts.swap(parts_);
      placed_.clear();
    }
    for (uint32_t n : parts) ::unlink(part_path(n).c_str());
    staging_->discard();
  }
  fs::path dest_;
  Path location_;
  std::shared_ptr<DeferredFlushes> deferred_;
  fs::path stem_;
  std::shared_ptr<Staging> staging_;
  std::mutex mu_;
  std::set<uint32_t> parts_;
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> placed_;
};
}  // namespace

Task<Result<std::unique_ptr<MultipartUpload>>> LocalFileSystem::put_multipart(const Path& location) {
  std::unique_ptr<MultipartUpload> up =
      std::make_unique<LocalUpload>(path_to_filesystem(location), location, deferred_);
  co_return up;
}

namespace {
Task<Result<pv::Bytes>> read_body(std::shared_ptr<Fd> fd, ByteRange range) {
  auto job = [fd, range]() -> Result<pv::Bytes> {
    auto r = read_exact_at(fd->fd, range.start, range.size());
    if (!r) return pv::Err(Error::generic(kStore, std::move(r).error()));
    return std::move(r).value();
  };
  co_return co_await blocking(std::move(job));
}
}  // namespace

Task<Result<GetResult>> LocalFileSystem::get_opts(const Path& location, GetOptions opts) {
  fs::path p = path_to_filesystem(location);
  auto job = [p, location, opts]() -> Result<GetResult> {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pv::Err(io_error(errno, p, location));
    auto h = std::make_shared<Fd>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return pv::Err(io_error(errno, p, location));
    if (S_ISDIR(st.st_mode)) return pv::Err(not_found_error(location));
    auto r = check_range(location, opts.range, static_cast<uint64_t>(st.st_size), kStore);
    if (!r) return pv::Err(std::move(r).error());
    ByteRange range = r.value();
    GetResult::Body body = [h, range]() { return read_body(h, range); };
    return GetResult(meta_from_stat(location, st), range, std::move(body));
  };
  co_return co_await blocking(std::move(job));
}

Task<Result<ObjectMeta>> LocalFileSystem::head(const Path& location) {
  fs::path p = path_to_filesystem(location);
  auto job = [p, location]() -> Result<ObjectMeta> {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return pv::Err(io_error(errno, p, location));
    if (S_ISDIR(st.st_mode)) return pv::Err(not_found_error(location));
    return meta_from_stat(location, st);
  };
  co_return co_await blocking(std::move(job));
}

Task<Result<void>> LocalFileSystem::remove(const Path& location) {
  fs::path p = path_to_filesystem(location);
  auto job = [p, location]() -> Result<void> {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return pv::Err(io_error(errno, p, location));
    return {};
  };
  co_return co_await blocking(std::move(job));
}

Task<Result<std::vector<ObjectMeta>>> LocalFileSystem::list(std::optional<Path> prefix) {
  Path pre = prefix.value_or(Path());
  fs::path dir = path_to_filesystem(pre);
  fs::path root = root_;
  auto job = [dir, root, pre]() -> Result<std::vector<ObjectMeta>> {
    std::vector<ObjectMeta> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), dir.string())));
    for (; it != end; it.increment(ec)) {
      if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), dir.string())));
      if (!it->is_regular_file(ec)) continue;
      if (is_temp_name(it->path().filename().string())) continue;
      // File names are the stored segments: joined as they are, so the
      // listed path names the file again.
      auto loc = pre;
      bool ok = true;
      for (const auto& seg : it->path().lexically_relative(dir)) {
        auto joined = loc.child_stored(seg.string());
        if (!joined) {
          ok = false;
          break;
        }
        loc = std::move(joined).value();
      }
      if (!ok) continue;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0) continue;  // removed meanwhile
      out.push_back(meta_from_stat(loc, st));
    }
    std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    return out;
  };
  co_return co_await blocking(std::move(job));
}

namespace {

// A walk of a directory tree in the order of its object paths, one level
// read at a time: a level's names are sorted with a directory counted as
// its name and "/", so "a-b" comes before "a/x", and a directory is read
// only when the walk reaches it. Files are looked at as they are handed out.
class LocalWalk {
 public:
  LocalWalk(fs::path dir, Path pre) : root_(std::move(dir)), pre_(std::move(pre)) {}

  Result<ListPage> next(size_t limit) {
    ListPage page;
    if (!started_) {
      started_ = true;
      std::error_code ec;
      if (!fs::is_directory(root_, ec)) return page;
      auto opened = push(root_, pre_);
      if (!opened) return pv::Err(std::move(opened).error());
    }
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.next == top.entries.size()) {
        levels_.pop_back();
        continue;
      }
      if (page.objects.size() == limit) {
        page.last = false;
        return page;
      }
      const Entry e = top.entries[top.next++];
      fs::path file = top.dir / e.name;
      auto joined = top.loc.child_stored(e.name);
      if (!joined) continue;
      Path loc = std::move(joined).value();
      if (e.dir) {
        auto opened = push(file, std::move(loc));
        if (!opened) return pv::Err(std::move(opened).error());
        continue;
      }
      struct stat st;
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // removed meanwhile, or not a file
      page.objects.push_back(meta_from_stat(loc, st));
    }
    return page;
  }

 private:
  struct Entry {
    std::string name;
    bool dir = false;
    std::string key() const { return dir ? name + "/" : name; }
  };
  struct Level {
    fs::path dir;
    Path loc;
    std::vector<Entry> entries;
    size_t next = 0;
  };

  Result<void> push(const fs::path& dir, Path loc) {
    Level level{dir, std::move(loc), {}, 0};
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A directory that may not be read is passed over, as in a whole listing.
    if (ec == std::errc::permission_denied) return {};
    if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), dir.string())));
    for (; it != end; it.increment(ec)) {
      if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), dir.string())));
      std::string name = it->path().filename().string();
      if (name.empty() || name == "." || name == "..") continue;
      // Only real directories are walked into; a link is looked at as a file.
      bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
      if (!is_dir && is_temp_name(name)) continue;
      level.entries.push_back(Entry{std::move(name), is_dir});
    }
    std::sort(level.entries.begin(), level.entries.end(),
              [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
    levels_.push_back(std::move(level));
    return {};
  }

  fs::path root_;
  Path pre_;
  bool started_ = false;
  std::vector<Level> levels_;
};

}  // namespace

ListPages LocalFileSystem::list_paged(std::optional<Path> prefix, size_t page_size) {
  Path pre = prefix.value_or(Path());
  auto walk = std::make_shared<LocalWalk>(path_to_filesystem(pre), pre);
  return ListPages([walk, limit = std::max<size_t>(page_size, 1)]() -> Task<Result<ListPage>> {
    // A named job: g++ 12 destroys a lambda temporary with captures inside a
    // co_await expression twice.
    auto job = [walk, limit]() { return walk->next(limit); };
    co_return co_await blocking(std::move(job));
  });
}

Task<Result<ListResult>> LocalFileSystem::list_with_delimiter(std::optional<Path> prefix) {
  Path pre = prefix.value_or(Path());
  fs::path dir = path_to_filesystem(pre);
  auto job = [dir, pre]() -> Result<ListResult> {
    ListResult out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), dir.string())));
    for (; it != end; it.increment(ec)) {
      if (ec) return pv::Err(Error::generic(kStore, os_error(ec.value(), dir.string())));
      std::string name = it->path().filename().string();
      if (is_temp_name(name)) continue;
      auto loc = pre.child_stored(name);
      if (!loc) continue;
      if (it->is_directory(ec)) {
        out.common_prefixes.push_back(std::move(loc).value());
      } else if (it->is_regular_file(ec)) {
        struct stat st;
        if (::stat(it->path().c_str(), &st) != 0) continue;
        out.objects.push_back(meta_from_stat(loc.value(), st));
      }
    }
    std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
    std::sort(out.objects.begin(), out.objects.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    return out;
  };
  co_return co_await blocking(std::move(job));
}

namespace {
Result<void> copy_file(const fs::path& from, const Path& from_loc, const fs::path& to, const Path& to_loc,
                       PutMode mode) {
  auto data = read_whole(from, from_loc);
  if (!data) return pv::Err(std::move(data).error());
  auto tmp = write_temp(to, to_loc, {data.value()});
  if (!tmp) return pv::Err(std::move(tmp).error());
  return publish(tmp.value(), to, to_loc, mode);
}
}  // namespace

Task<Result<void>> LocalFileSystem::copy(const Path& from, const Path& to) {
  fs::path f = path_to_filesystem(from), t = path_to_filesystem(to);
  auto job = [f, t, from, to]() { return copy_file(f, from, t, to, PutMode::Overwrite); };
  co_return co_await blocking(std::move(job));
}

Task<Result<void>> LocalFileSystem::copy_if_not_exists(const Path& from, const Path& to) {
  fs::path f = path_to_filesystem(from), t = path_to_filesystem(to);
  auto job = [f, t, from, to]() { return copy_file(f, from, t, to, PutMode::Create); };
  co_return co_await blocking(std::move(job));
}

Task<Result<void>> LocalFileSystem::rename(const Path& from, const Path& to) {
  fs::path f = path_to_filesystem(from), t = path_to_filesystem(to);
  auto job = [f, t, from, to]() -> Result<void> {
    auto mk = make_parent(t, to);
    if (!mk) return mk;
    if (::rename(f.c_str(), t.c_str()) != 0) return pv::Err(io_error(errno, f, from));
    return {};
  };
  co_return co_await blocking(std::move(job));
}

namespace {
Result<void> rename_file_if_not_exists(const fs::path& f, const Path& from, const fs::path& t, const Path& to) {
  auto mk = make_parent(t, to);
  if (!mk) return mk;
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EEXIST) return pv::Err(Error::already_exists(to.as_str(), os_error(e, t.string())));
  if (e != EINVAL && e != ENOSYS) return pv::Err(io_error(e, f, from));
  // File systems without RENAME_NOREPLACE: link then unlink is just as
  // exclusive.
  if (::link(f.c_str(), t.c_str()) != 0) {
    e = errno;
    if (e == EEXIST) return pv::Err(Error::already_exists(to.as_str(), os_error(e, t.string())));
    return pv::Err(io_error(e, f, from));
  }
  ::unlink(f.c_str());
  return {};
}
}  // namespace

Task<Result<void>> LocalFileSystem::rename_if_not_exists(const Path& from, const Path& to) {
  fs::path f = path_to_filesystem(from), t = path_to_filesystem(to);
  auto job = [f, t, from, to]() { return rename_file_if_not_exists(f, from, t, to); };
  co_return co_await blocking(std::move(job));
}

Task<Result<std::optional<std::error_code>>> LocalFileSystem::rename_if_not_exists_and_sync(const Path& from,
                                                                                            const Path& to) {
  fs::path f = path_to_filesystem(from), t = path_to_filesystem(to);
  auto job = [f, t, from, to]() -> Result<std::optional<std::error_code>> {
    auto renamed = rename_file_if_not_exists(f, from, t, to);
    if (!renamed) return pv::Err(std::move(renamed).error());
    return std::optional<std::error_code>(sync_directory(t.parent_path()));
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace pv::objectstore
