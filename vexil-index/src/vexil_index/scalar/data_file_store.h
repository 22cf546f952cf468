// The index store over the engine's data files: new index files are written
// in the second data-file format; files are read back with its reader, and
// legacy first-format files with the first-format reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vexil_core/cache.h"
#include "vexil_index/scalar/vexil_format.h"
#include "vexil_io/scheduler.h"

namespace vexil_index::scalar::vexil_format {

class VexilIndexStore final : public IndexFileStore, public std::enable_shared_from_this<VexilIndexStore> {
 public:
  VexilIndexStore(std::shared_ptr<const vexil_io::ObjectStore> object_store, pv::objectstore::Path index_dir,
                  vexil_core::cache::FileMetadataCache metadata_cache, vexil_io::scheduler::ScanSchedulerPtr scheduler,
                  std::optional<uint64_t> writer_cache_bytes = std::nullopt)
      : object_store_(std::move(object_store)),
        index_dir_(std::move(index_dir)),
        metadata_cache_(std::move(metadata_cache)),
        scheduler_(std::move(scheduler)),
        writer_cache_bytes_(writer_cache_bytes) {}

  const std::shared_ptr<const vexil_io::ObjectStore>& object_store() const { return object_store_; }
  const pv::objectstore::Path& index_dir() const { return index_dir_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  size_t io_parallelism() const override;
  Task<Result<std::unique_ptr<IndexFileWriter>>> create_file(std::string name, SchemaRef schema) const override;
  Task<Result<std::unique_ptr<IndexFileWriter>>> create_file_of_views(std::string name,
                                                                       SchemaRef schema) const override;
  Task<Result<std::shared_ptr<const IndexFileReader>>> open_file(std::string name) const override;
  Task<Result<std::shared_ptr<const IndexFileReader>>> open_file_for_lookups(std::string name) const override;
  Task<Status> copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const override;

 private:
  // Every open reads the file's metadata from the file: the store keeps
  // neither readers nor metadata between opens, and `metadata_cache_` is
  // only handed to the readers it makes.
  Task<Result<std::shared_ptr<const IndexFileReader>>> open(std::string name, bool in_place) const;
  Task<Result<std::unique_ptr<IndexFileWriter>>> create(std::string name, SchemaRef schema, bool keep_views) const;

  std::shared_ptr<const vexil_io::ObjectStore> object_store_;
  pv::objectstore::Path index_dir_;
  vexil_core::cache::FileMetadataCache metadata_cache_;
  vexil_io::scheduler::ScanSchedulerPtr scheduler_;
  // Unencoded bytes each new file's writer may hold before it cuts pages
  // (the writer's default when absent).
  std::optional<uint64_t> writer_cache_bytes_;
};

// No I/O; cannot fail.
std::shared_ptr<const VexilIndexStore> index_store_new(vexil_io::ObjectStore object_store,
                                                       pv::objectstore::Path index_dir,
                                                       vexil_core::cache::FileMetadataCache metadata_cache);
// The same, with the writers of its new files holding at most
// `writer_cache_bytes` of unencoded data each: for stores that keep many
// files open at once.
std::shared_ptr<const VexilIndexStore> index_store_new(vexil_io::ObjectStore object_store,
                                                       pv::objectstore::Path index_dir,
                                                       vexil_core::cache::FileMetadataCache metadata_cache,
                                                       uint64_t writer_cache_bytes);

}  // namespace vexil_index::scalar::vexil_format
