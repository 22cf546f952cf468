// Inserting rows: creating a dataset, appending to it or overwriting it.
//
//   DatasetWriteParams p;
//   p.mode = WriteMode::Append;
//   auto ds = co_await DatasetInsert(std::string("/data/chunks.vexil")).with_params(p).run(std::move(reader));
//
// The rows become new data files first; the version that references them
// is published last, so a write that stops before its commit leaves every
// earlier version as it was.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "pv/columnar/record_batch.h"
#include "vexil/dataset/blob.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/transaction.h"
#include "vexil/dataset/write/fragments.h"
#include "vexil/dataset/write/params.h"

namespace vexil::dataset::write {

// Where an insert writes: a location with no dataset yet, or an opened one.
using WriteTarget = DatasetWriteTarget;

// What an insert resolved before writing.
struct InsertContext {
  DatasetWriteParams params;
  // The location when no dataset exists there, else the opened dataset.
  WriteTarget target;
  vexil_io::ObjectStorePtr object_store;
  pv::objectstore::Path base_path;
  CommitHandlerPtr commit_handler;
  VexilFileVersion storage_version = VexilFileVersion::V2_0;
};

class DatasetInsert {
 public:
  explicit DatasetInsert(WriteTarget target) : target_(std::move(target)) {}
  DatasetInsert with_params(DatasetWriteParams params) && {
    params_ = std::move(params);
    return std::move(*this);
  }

  // The new version's handle.
  Task<Result<Dataset>> run(std::unique_ptr<pv::columnar::RecordBatchReader> reader) &&;
  Task<Result<Dataset>> run_stream(blob::BatchResultStreamPtr data, Schema schema) &&;
  // Everything but the commit.
  Task<Result<std::pair<Transaction, InsertContext>>> run_uncommitted(blob::BatchResultStreamPtr data,
                                                                      Schema schema) &&;
  // The store, base path and handler of the target, the dataset found there
  // (a location is opened; absence keeps the location), and the file
  // version.
  Task<Result<InsertContext>> resolve_target() const;

 private:
  WriteTarget target_;
  std::optional<DatasetWriteParams> params_;
};

// Append for `Append`, Overwrite for everything else (a new dataset is an
// Overwrite at read version 0); the blob side gets an operation of the same
// kind.
Transaction make_transaction(Schema input_schema, FragmentWriteResult written, const InsertContext& context);

Task<Result<Dataset>> commit_insert(Transaction transaction, InsertContext context);

// Writes the reader's rows into `target` as `params` say.
Task<Result<Dataset>> write_dataset(DatasetWriteTarget target, DatasetWriteParams params,
                                    std::unique_ptr<pv::columnar::RecordBatchReader> reader);
// The same with the default parameters (create).
Task<Result<Dataset>> write_dataset(DatasetWriteTarget target, std::unique_ptr<pv::columnar::RecordBatchReader> reader);

}  // namespace vexil::dataset::write
