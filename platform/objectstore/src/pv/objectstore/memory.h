// An object store held in memory, for tests and scratch data.
#pragma once

#include <map>
#include <mutex>

#include "pv/objectstore/store.h"

namespace pv::objectstore {

class InMemory : public ObjectStore, public std::enable_shared_from_this<InMemory> {
 public:
  static std::shared_ptr<InMemory> make() { return std::make_shared<InMemory>(); }

  std::string display() const override { return "InMemory"; }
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
  Task<Result<void>> rename_if_not_exists(const Path& from, const Path& to) override;

  // Store an object directly (used by multipart completion).
  Result<void> insert(const Path& location, pv::Bytes data, PutMode mode);

 private:
  struct Entry {
    pv::Bytes data;
    Timestamp modified;
    uint64_t e_tag;
  };
  ObjectMeta meta_of(const Path& location, const Entry& e) const;
  // At most `limit` objects under `p`, from the first one after `after`.
  ListPage listed(const Path& p, const std::optional<Path>& after, size_t limit) const;
  mutable std::mutex mu_;
  // Kept by path (in the order of the path texts), so that a listing hands
  // back the very paths that were stored.
  std::map<Path, Entry> objects_;
  uint64_t next_tag_ = 0;
};

// Checks a requested range against an object's size: the end may not pass
// the size, except that an empty range at the size is allowed.
Result<ByteRange> check_range(const Path& location, std::optional<ByteRange> range, uint64_t size,
                              std::string_view store);

}  // namespace pv::objectstore
