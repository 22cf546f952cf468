// The index store: how index kinds create, open and copy the named files of
// their index directory, write them batch by batch and read them back by
// rows or by chunks.
//
// The kinds see only the three interfaces. `IpcIndexStore` keeps each file
// as a sequence of Arrow IPC segments (one per appended batch) followed by a
// table of the segments and the schema, so that a row range is read with one
// ranged read of the segments it touches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/objectstore/path.h"
#include "vexil_index/scalar/query.h"
#include "vexil_io/object_store.h"

namespace vexil_index::scalar {

class IndexFileWriter {
 public:
  virtual ~IndexFileWriter() = default;
  // The position of the file before the batch was written.
  virtual Task<Result<uint64_t>> append_batch(RecordBatch batch) = 0;
  // Appends `count` batches, batch i made by `batch_at(i)` once the ones
  // before it are written, each as `append_batch` would store it; stops at
  // the first failure. A writer may let the writes of earlier batches go
  // on beside the later ones: a failure among them is then reported by a
  // later write that waits for it, at the latest when the file is
  // completed.
  virtual Task<Status> append_batch_series(size_t count, const std::function<RecordBatch(size_t)>& batch_at);
  // Completes the file.
  virtual Task<Status> close() = 0;
  // Stores the pairs in the file's schema metadata (replacing equal keys),
  // then completes the file.
  virtual Task<Status> close_with_metadata(std::map<std::string, std::string> metadata) = 0;
};

class IndexFileReader {
 public:
  virtual ~IndexFileReader() = default;
  // Rows [n × size, min((n + 1) × size, row_count)); empty past the end.
  virtual Task<Result<RecordBatch>> read_chunk(uint64_t n, uint64_t size) const = 0;
  // Rows [start, end) as one batch, all columns or the named ones.
  virtual Task<Result<RecordBatch>> read_rows(uint64_t start, uint64_t end,
                                              std::optional<std::vector<std::string>> columns) const = 0;
  // The named columns of the rows at `offsets` (ascending, each once, at
  // least one) as one batch, decoded straight from the stored values; none
  // when the file has no such road for those columns, and the caller then
  // reads row ranges.
  virtual Task<Result<std::optional<RecordBatch>>> take_rows(std::vector<uint32_t> offsets,
                                                             std::vector<std::string> columns) const;
  // What `take_rows` gives, made here when the file's bytes are in memory;
  // none when they must be read (the caller then asks `take_rows`). None by
  // default.
  virtual std::optional<Result<std::optional<RecordBatch>>> take_rows_at_once(
      const std::vector<uint32_t>& offsets, const std::vector<std::string>& columns) const {
    (void)offsets;
    (void)columns;
    return std::nullopt;
  }
  // The values of the UInt64 column `column` of the rows of `runs` (row
  // ranges [start, end) within the file) added to the end of `out`, in the
  // order of the runs, copied straight from the stored pages into it when
  // the file's bytes are in memory; false, with `out` as it was, when the
  // file has no such road for the column or a page of those rows holds
  // nulls (the caller then takes the rows). False by default.
  virtual bool append_u64_runs_at_once(const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                                       const std::string& column, std::vector<uint64_t>& out) const {
    (void)runs;
    (void)column;
    (void)out;
    return false;
  }
  virtual Task<Result<uint64_t>> stored_batch_count() const = 0;
  // The number of stored batches when chunk n is the file's n-th stored
  // batch whatever its rows (first-format files); none when chunks are
  // runs of rows by position.
  virtual std::optional<uint64_t> stored_batches() const { return std::nullopt; }
  virtual uint64_t row_count() const = 0;
  // The file's schema with its metadata.
  virtual SchemaRef schema() const = 0;
};

class IndexFileStore {
 public:
  virtual ~IndexFileStore() = default;
  virtual std::string debug() const = 0;
  virtual size_t total_size() const = 0;
  virtual size_t size_of_children(SizeContext& ctx) const = 0;
  virtual size_t io_parallelism() const = 0;
  virtual Task<Result<std::unique_ptr<IndexFileWriter>>> create_file(std::string name, SchemaRef schema) const = 0;
  // As `create_file`, for a file whose batches are small views of larger
  // buffers shared by the batches that follow them: its writer keeps the
  // views it holds until a page is cut as they are, where a file's writer
  // otherwise copies each into an allocation of its own (so that a small
  // view does not keep a large buffer alive). The stored bytes are the same.
  virtual Task<Result<std::unique_ptr<IndexFileWriter>>> create_file_of_views(std::string name,
                                                                               SchemaRef schema) const {
    return create_file(std::move(name), std::move(schema));
  }
  virtual Task<Result<std::shared_ptr<const IndexFileReader>>> open_file(std::string name) const = 0;
  // A file a search reads a few small pieces of at a time (the pages of a
  // B-tree): read on the calling thread where the store can read in place
  // (local files), as a hand-off to a read pool and back costs more than
  // such a read. Other stores open it as `open_file` does.
  virtual Task<Result<std::shared_ptr<const IndexFileReader>>> open_file_for_lookups(std::string name) const {
    return open_file(std::move(name));
  }
  virtual Task<Status> copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const = 0;
};
using IndexFileStoreRef = std::shared_ptr<const IndexFileStore>;

// The same interfaces under their shorter names.
using IndexStore = IndexFileStore;
using IndexWriter = IndexFileWriter;
using IndexReader = IndexFileReader;

// Copies by reading `name` from `src` 4096 rows at a time and appending the
// rows to a file of the same name and schema created in `dest`.
Task<Status> copy_file_by_rewrite(std::shared_ptr<const IndexFileStore> src, std::string name,
                                  std::shared_ptr<const IndexFileStore> dest);

// ---------------------------------------------------------------------------

class IpcIndexStore final : public IndexFileStore, public std::enable_shared_from_this<IpcIndexStore> {
 public:
  IpcIndexStore(std::shared_ptr<const vexil_io::ObjectStore> store, pv::objectstore::Path index_dir)
      : store_(std::move(store)), dir_(std::move(index_dir)) {}

  const std::shared_ptr<const vexil_io::ObjectStore>& object_store() const { return store_; }
  const pv::objectstore::Path& index_dir() const { return dir_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  size_t io_parallelism() const override;
  Task<Result<std::unique_ptr<IndexFileWriter>>> create_file(std::string name, SchemaRef schema) const override;
  Task<Result<std::shared_ptr<const IndexFileReader>>> open_file(std::string name) const override;
  // Another IpcIndexStore on the same object store copies the object as it
  // is; any other destination gets the rows rewritten.
  Task<Status> copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const override;

 private:
  std::shared_ptr<const vexil_io::ObjectStore> store_;
  pv::objectstore::Path dir_;
};

std::shared_ptr<const IpcIndexStore> ipc_index_store_new(vexil_io::ObjectStore store, pv::objectstore::Path index_dir);

}  // namespace vexil_index::scalar
