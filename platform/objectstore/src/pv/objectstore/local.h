// The local file system as an object store.
//
// A path names the file root/path; with the default root "/" the path
// "data/db/a.bin" is the file "/data/db/a.bin". Writes go to a temporary
// file beside the target and are renamed into place, so readers never see
// a partial object; create-if-absent, copy-if-absent and rename-if-absent
// use link(2) and renameat2(RENAME_NOREPLACE), so exactly one of several
// racing writers wins. Temporary files carry a '#' in their name and are
// left out of listings.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "pv/objectstore/store.h"
#include "pv/runtime/oneshot.h"

namespace pv::objectstore {

// The flushes of local files written through a deferring view of the
// store (LocalFileSystem::deferring_flushes): each file's written bytes and
// the directory entry that names it. A commit writes its data, deletion and
// transaction files and its staged manifest without waiting on the disk for
// each, then flushes them all in one round before it publishes the
// manifest. Once flushed the batch is closed: a file written through the
// view after that is flushed by its own write, as without a view.
class DeferredFlushes {
 public:
  DeferredFlushes() = default;
  // With `start_each`, every file handed over starts its flush at once, as
  // with `defer`'s `start`: for a batch of a few files written while other
  // work goes on (an update's), whose flush then waits only for what is
  // still under way. A batch of many files handed over one after another
  // flushes them better together, at its flush.
  explicit DeferredFlushes(bool start_each) : start_each_(start_each) {}
  DeferredFlushes(const DeferredFlushes&) = delete;
  DeferredFlushes& operator=(const DeferredFlushes&) = delete;
  ~DeferredFlushes();

  // Takes the open descriptor of a written file, and the directory that
  // names it. With `start`, the file's bytes start going to the disk at
  // once, beside what the caller writes next (a large file, whose flush
  // would otherwise hold up the batch's); the batch's flush waits for them
  // with the rest. False once the batch is closed: the caller keeps the
  // descriptor and flushes the file itself.
  bool defer(int fd, std::filesystem::path file, bool start = false);
  // The same for several files at once, every one of them already in place
  // under its name: their flushes, and one of each of their directories,
  // start after all of them are taken. False once the batch is closed, with
  // every descriptor left to the caller.
  bool defer_all(std::vector<std::pair<int, std::filesystem::path>> files, bool start = false);
  bool starts_each() const { return start_each_; }
  // Closes the batch and flushes every file it holds and their
  // directories, side by side; the first failure is the result.
  Task<Result<void>> flush();
  // The files and directories waiting for the flush, in the order given.
  std::vector<std::filesystem::path> pending() const;
  bool closed() const;

 private:
  struct File {
    // -1 once its flush has started: the flush closes it.
    int fd;
    std::filesystem::path path;
    // The outcome of a flush started when the file was handed over.
    std::optional<pv::runtime::OneshotReceiver<Result<void>>> started;
  };
  struct Dir {
    std::filesystem::path path;
    // The outcome of a flush started when a file of it was handed over
    // with `start`, its entry already in place.
    std::optional<pv::runtime::OneshotReceiver<Result<void>>> started;
    // A file was handed over after that flush started, which may have
    // missed its entry: the batch's flush flushes the directory again.
    bool again = false;
  };
  mutable std::mutex mu_;
  bool start_each_ = false;
  bool closed_ = false;
  std::vector<File> files_;
  std::vector<Dir> dirs_;
};

// Flushes a local directory's entries to the disk (an fsync of the
// directory, retried when interrupted); the error of a failure.
std::error_code sync_directory(const std::filesystem::path& dir);

class LocalFileSystem : public ObjectStore {
 public:
  explicit LocalFileSystem(std::filesystem::path root = "/", std::shared_ptr<DeferredFlushes> deferred = nullptr);
  static std::shared_ptr<LocalFileSystem> make(std::filesystem::path root = "/") {
    return std::make_shared<LocalFileSystem>(std::move(root));
  }

  // The file a path names.
  std::filesystem::path path_to_filesystem(const Path& location) const;

  std::string display() const override;
  Task<Result<void>> put_opts(const Path& location, pv::Bytes data, PutOptions opts) override;
  // Through a deferring view, every file is written and in place before the
  // flush of any starts, all in one job on the blocking pool.
  Task<std::vector<Result<void>>> put_many(std::vector<std::pair<Path, pv::Bytes>> objects) override;
  Task<Result<std::unique_ptr<MultipartUpload>>> put_multipart(const Path& location) override;
  Task<Result<GetResult>> get_opts(const Path& location, GetOptions opts) override;
  Task<Result<ObjectMeta>> head(const Path& location) override;
  Task<Result<void>> remove(const Path& location) override;
  Task<Result<std::vector<ObjectMeta>>> list(std::optional<Path> prefix) override;
  ListPages list_paged(std::optional<Path> prefix, size_t page_size) override;
  Task<Result<ListResult>> list_with_delimiter(std::optional<Path> prefix) override;
  Task<Result<void>> copy(const Path& from, const Path& to) override;
  Task<Result<void>> copy_if_not_exists(const Path& from, const Path& to) override;
  Task<Result<void>> rename(const Path& from, const Path& to) override;
  Task<Result<void>> rename_if_not_exists(const Path& from, const Path& to) override;
  // The rename and the fsync of the directory of `to` in one job.
  Task<Result<std::optional<std::error_code>>> rename_if_not_exists_and_sync(const Path& from, const Path& to) override;
  // The same files, written without waiting for the disk: puts and
  // completed uploads hand their flushes to `flushes`.
  std::shared_ptr<ObjectStore> deferring_flushes(std::shared_ptr<DeferredFlushes> flushes) const override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<DeferredFlushes> deferred_;
};

// Reads exactly `len` bytes at `offset` of an open file, retrying
// interrupted reads. A file that ends early is an error whose text is
// "failed to fill whole buffer. Expected {len} bytes, got {filled}".
pv::Result<pv::Bytes, pv::BoxError> read_exact_at(int fd, uint64_t offset, uint64_t len);
// The same into `out`, which must hold `len` bytes.
pv::Result<void, pv::BoxError> read_exact_into(int fd, uint8_t* out, uint64_t offset, uint64_t len);

}  // namespace pv::objectstore
