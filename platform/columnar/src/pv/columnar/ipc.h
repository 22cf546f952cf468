// IPC: the file format ("ARROW1" magic, footer) and the stream format, with
// metadata version 5, 64-byte aligned bodies and optional ZSTD compression
// of each body buffer. Dictionary-encoded columns are written as
// dictionary batches before the record batches that use them.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/columnar/record_batch.h"

namespace pv::columnar::ipc {

enum class Compression { None, Zstd };

struct WriteOptions {
  Compression compression = Compression::None;
  int zstd_level = 1;
};

// Writes to memory; `finish` hands out the bytes.
class FileWriter {
 public:
  static Result<FileWriter> try_new(SchemaRef schema, WriteOptions options = {});
  Status write(const RecordBatch& batch);
  // Writes the footer; the writer cannot be used afterwards.
  Result<pv::Bytes> finish();

  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class StreamWriter {
 public:
  static Result<StreamWriter> try_new(SchemaRef schema, WriteOptions options = {});
  Status write(const RecordBatch& batch);
  // Writes the end-of-stream marker.
  Result<pv::Bytes> finish();

  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;
  ~StreamWriter();

 private:
  struct Impl;
  explicit StreamWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads a whole file held in memory. Record batches share the input's
// memory where the body is not compressed.
class FileReader {
 public:
  // Reads the footer, the schema and the dictionaries, then every record
  // batch. When `opened` is given it tells, on failure, whether the fault
  // lay in the batches (true) or before them (false). With
  // `check_non_nullable` off, nulls in a field declared non-nullable are
  // read as they stand, for a caller that looks for them itself.
  static Result<FileReader> open(pv::Bytes file, bool* opened = nullptr, bool check_non_nullable = true);
  const SchemaRef& schema() const noexcept { return schema_; }
  size_t num_batches() const noexcept { return batches_.size(); }
  const RecordBatch& batch(size_t i) const { return batches_.at(i); }
  const std::vector<RecordBatch>& batches() const noexcept { return batches_; }

 private:
  SchemaRef schema_;
  std::vector<RecordBatch> batches_;
};

class StreamReader {
 public:
  static Result<StreamReader> open(pv::Bytes stream);
  const SchemaRef& schema() const noexcept { return schema_; }
  const std::vector<RecordBatch>& batches() const noexcept { return batches_; }

 private:
  SchemaRef schema_;
  std::vector<RecordBatch> batches_;
};

// Convenience: one call each way.
Result<pv::Bytes> write_file(SchemaRef schema, const std::vector<RecordBatch>& batches, WriteOptions options = {});
Result<std::vector<RecordBatch>> read_file(pv::Bytes file, SchemaRef* schema = nullptr);

}  // namespace pv::columnar::ipc
