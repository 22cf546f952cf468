// Training the scalar and full-text indexes of a column and telling the
// kind of an existing one.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexil/index/index.h"

namespace vexil::index::scalar {

// The training data of one build: the column's values and `_rowid`, read
// from a copy of the handle so that the build sees exactly its version.
class ColumnTrainingInput final : public vexil_index::scalar::TrainingFeed {
 public:
  ColumnTrainingInput(std::shared_ptr<const Dataset> dataset, std::string column)
      : dataset_(std::move(dataset)), column_(std::move(column)) {}

  // Ascending by value, nulls first.
  Task<Result<pv::query::SendableRecordBatchStream>> sorted_chunks(uint32_t chunk_size) override;
  // In scan order.
  Task<Result<pv::query::SendableRecordBatchStream>> unsorted_chunks(uint32_t chunk_size) override;

 private:
  Task<Result<pv::query::SendableRecordBatchStream>> read(uint32_t chunk_size, bool sorted);

  std::shared_ptr<const Dataset> dataset_;
  std::string column_;
};

// The rows a scalar index is trained from: the column and `_rowid`, from a
// copy of the handle, ascending by the column with nulls first when
// `sorted`, in batches of `chunk_size` rows.
Task<Result<pv::query::SendableRecordBatchStream>> training_scan(std::shared_ptr<const Dataset> dataset,
                                                                 std::string column, bool sorted, uint32_t chunk_size);

inline constexpr uint32_t kTrainingBatchRows = 4096;

// Whether `column` names a field below a top-level one by its dotted path
// ("meta.cat"), which the scanner cannot project by that text.
bool is_nested_column_path(const Dataset& ds, const std::string& column);
// The rows of the nested column and `_rowid`, of `fragments` only when
// given: its top-level field is read and the child cut out of it; ascending
// by the column with nulls first when `sorted`, in batches of `chunk_size`
// rows.
Task<Result<pv::query::SendableRecordBatchStream>> nested_column_rows(std::shared_ptr<const Dataset> ds,
                                                                      std::string column,
                                                                      std::optional<std::vector<Fragment>> fragments,
                                                                      uint32_t chunk_size, bool sorted);

// Checks the column for the kind, trains the index into the directory of
// `uuid` and returns the details that record its kind. A refused request
// writes nothing.
Task<Result<::pb::vexil::table::Any>> build_scalar_index(const Dataset& ds, std::string column, std::string uuid,
                                                         const ScalarIndexParams& params);
// A full-text index with the given settings; the column is not checked here.
Task<vexil_core::Status> build_inverted_index(const Dataset& ds, std::string column, std::string uuid,
                                              const InvertedIndexParams& params);

// The kind that index details declare, by the ending of their type URL
// ("BTreeIndexDetails", "BitmapIndexDetails", "LabelListIndexDetails",
// "InvertedIndexDetails"); none for any other ending. A known ending under
// another type name, or a body that does not decode, is an `IO` error.
Result<std::optional<ScalarIndexKind>> index_type_from_details(const ::pb::vexil::table::Any& details);
// The details recorded for a new B-tree or full-text index: the kind's type
// URL and an empty value.
::pb::vexil::table::Any btree_index_details();
::pb::vexil::table::Any inverted_index_details();

// The kind of an existing index: from its details, else from the column's
// type and the files in its directory (remembered per uuid in the session).
Task<Result<ScalarIndexKind>> detect_scalar_index_type(Dataset ds, IndexMetadata index, std::string column);

// The kinds of `entries`, in their order, when every one is known without
// storage: from its details, or from the session's kind cache (each of
// those lookups counts a hit). When the cache lacks any of them: none, and
// no lookup is counted; `detect_scalar_index_type` then tells them. Each
// kind is told inside its own "detect_scalar_index_type" span.
std::optional<std::vector<Result<ScalarIndexKind>>> known_scalar_index_types(const Dataset& ds,
                                                                             std::span<const IndexMetadata> entries);

}  // namespace vexil::index::scalar
