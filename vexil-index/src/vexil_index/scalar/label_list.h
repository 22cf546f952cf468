// The label-list index over List / LargeList columns: a bitmap index over
// the list elements. Training unnests every list into one (label, row
// address) row per element; a query looks its labels up one by one and
// intersects (all labels) or unites (any label) their row sets.
#pragma once

#include <memory>

#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/query.h"

namespace vexil_index::scalar::label_list {

class LabelListIndex final : public ScalarIndexInterface {
 public:
  explicit LabelListIndex(std::shared_ptr<const ScalarIndexInterface> values_index)
      : values_index_(std::move(values_index)) {}
  const std::shared_ptr<const ScalarIndexInterface>& values_index() const { return values_index_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  Result<std::shared_ptr<const VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override { return values_index_->statistics(); }
  IndexType index_type() const override { return IndexType::LabelList; }
  Task<Result<Roaring>> included_fragments() const override;
  Task<Result<RowIdTreeMap>> search(ScalarQueryRef query) const override;
  // Any label: the labels' rows together; all labels: the fewest of one.
  std::optional<uint64_t> estimated_rows(const ScalarQueryInterface& query) const override;
  Task<Status> remap(const RowAddrMapping& mapping, IndexFileStoreRef dest) const override;
  Task<Status> update(SendableRecordBatchStream new_data, IndexFileStoreRef dest) const override;

 private:
  std::shared_ptr<const ScalarIndexInterface> values_index_;
};

Task<Result<std::shared_ptr<const LabelListIndex>>> load_label_list_index(IndexFileStoreRef store);
Task<Status> build_label_list_index(std::unique_ptr<TrainingFeed> source, IndexFileStoreRef store);

// The label field (list field's name, item type, nullable when either is)
// followed by the other fields; no schema metadata.
Result<SchemaRef> unnested_label_schema(const pv::columnar::Schema& schema);
Result<RecordBatch> unnest_label_batch(const RecordBatch& batch, const SchemaRef& unnested);
SendableRecordBatchStream unnest_label_stream(SendableRecordBatchStream input);

// A feed whose batches are the unnested batches of another feed.
class ListUnnestSource final : public TrainingFeed {
 public:
  explicit ListUnnestSource(std::unique_ptr<TrainingFeed> source) : source_(std::move(source)) {}
  Task<Result<SendableRecordBatchStream>> sorted_chunks(uint32_t chunk_size) override;
  Task<Result<SendableRecordBatchStream>> unsorted_chunks(uint32_t chunk_size) override;

 private:
  std::unique_ptr<TrainingFeed> source_;
};

}  // namespace vexil_index::scalar::label_list
