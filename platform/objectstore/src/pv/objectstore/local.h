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

#include "pv/objectstore/store.h"

namespace pv::objectstore {

class LocalFileSystem : public ObjectStore {
 public:
  explicit LocalFileSystem(std::filesystem::path root = "/");
  static std::shared_ptr<LocalFileSystem> make(std::filesystem::path root = "/") {
    return std::make_shared<LocalFileSystem>(std::move(root));
  }

  // The file a path names.
  std::filesystem::path path_to_filesystem(const Path& location) const;

  std::string display() const override;
  Task<Result<void>> put_opts(const Path& location, pv::Bytes data, PutOptions opts) override;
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

 private:
  std::filesystem::path root_;
};

// Reads exactly `len` bytes at `offset` of an open file, retrying
// interrupted reads. A file that ends early is an error whose text is
// "failed to fill whole buffer. Expected {len} bytes, got {filled}".
pv::Result<pv::Bytes, pv::BoxError> read_exact_at(int fd, uint64_t offset, uint64_t len);
// The same into `out`, which must hold `len` bytes.
pv::Result<void, pv::BoxError> read_exact_into(int fd, uint8_t* out, uint64_t offset, uint64_t len);

}  // namespace pv::objectstore
