/*
 * Wraps record batch sources as pull streams and splits one such stream into its default-class and
 * blob-class columns. The split puts the input behind a shared stream with two halves, and each
 * half projects the batches it receives onto its own column positions. Without blob columns the
 * input passes through untouched and there is no second stream. An item that holds an error is
 * handed on as an item, so a consumer stops at the empty optional, not at the first error.
 */
#include "vexil/dataset/blob.h"

#include <vector>

#include "vexil_core/utils/futures.h"

namespace vexil::dataset::blob {

namespace {

namespace col = pv::columnar;
namespace fut = vexil_core::utils::futures;
using Item = vexil_core::Result<col::RecordBatch>;

class ProjectedHalf final : public BatchResultStream {
 public:
  ProjectedHalf(fut::SharedStream<Item> half, std::vector<size_t> columns, col::SchemaRef schema)
      : half_(std::move(half)), columns_(std::move(columns)), schema_(std::move(schema)) {}
  col::SchemaRef schema() const override { return schema_; }
  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await half_.next();
    if (!item) co_return std::nullopt;
    if (!item->has_value()) co_return item;
    // Positions, not names, pick the columns, so every batch must have its columns in the order of
    // the schema given to the split. A failed projection becomes an error item.
    auto projected = item->value().project(columns_);
    if (!projected) co_return std::optional<Item>(pv::Err(vexil_core::error_from_arrow_error(projected.error())));
    co_return std::optional<Item>(std::move(projected).value());
  }

 private:
  fut::SharedStream<Item> half_;
  std::vector<size_t> columns_;
  col::SchemaRef schema_;
};

// The pointer is taken by value so that the coroutine frame keeps the stream alive while a pull is
// suspended.
pv::runtime::Task<std::optional<Item>> pull(std::shared_ptr<BatchResultStream> s) { co_return co_await s->next(); }

class QueryStream final : public BatchResultStream {
 public:
  explicit QueryStream(pv::query::SendableRecordBatchStream input) : input_(std::move(input)) {}
  col::SchemaRef schema() const override { return input_->schema(); }
  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    if (!item) co_return std::nullopt;
    if (!item->has_value())
      co_return std::optional<Item>(pv::Err(vexil_core::error_from_query_engine_error(std::move(item->error()))));
    co_return std::optional<Item>(std::move(item->value()));
  }

 private:
  pv::query::SendableRecordBatchStream input_;
};

class ItemsStream final : public BatchResultStream {
 public:
  ItemsStream(col::SchemaRef schema, std::vector<Item> items) : schema_(std::move(schema)), items_(std::move(items)) {}
  col::SchemaRef schema() const override { return schema_; }
  pv::runtime::Task<std::optional<Item>> next() override {
    if (pos_ >= items_.size()) co_return std::nullopt;
    // Each item is moved out, so the stream can be read once; after the last item every call gives
    // the empty optional.
    co_return std::optional<Item>(std::move(items_[pos_++]));
  }

 private:
  col::SchemaRef schema_;
  std::vector<Item> items_;
  size_t pos_ = 0;
};

}  // namespace

BatchResultStreamPtr from_query_stream(pv::query::SendableRecordBatchStream input) {
  return std::make_unique<QueryStream>(std::move(input));
}

BatchResultStreamPtr from_items(col::SchemaRef schema, std::vector<Item> items) {
  return std::make_unique<ItemsStream>(std::move(schema), std::move(items));
}

std::pair<BatchResultStreamPtr, BatchResultStreamPtr> split_blob_stream(BatchResultStreamPtr input,
                                                                        const vexil_core::datatypes::Schema& schema) {
  std::vector<size_t> plain, blobs;
  // Fields of default, blob, default class give plain = {0, 2} and blobs = {1}.
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    (schema.fields[i].storage_class == vexil_core::datatypes::StorageClass::Blob ? blobs : plain).push_back(i);
  }
  if (blobs.empty()) return {std::move(input), nullptr};
  // The schema must be fetched and both projections made before the input and the position lists
  // are moved away below.
  auto in_schema = input->schema();
  auto plain_schema = std::make_shared<const col::Schema>(in_schema->project(plain).value());
  auto blob_schema = std::make_shared<const col::Schema>(in_schema->project(blobs).value());
  std::shared_ptr<BatchResultStream> shared(std::move(input));
  // The closure shares ownership of the input, which thus lives as long as the shared stream can
  // still ask for items.
  fut::NextFn<Item> next = [shared]() { return pull(shared); };
  auto [first, second] = fut::shared_stream_new<Item>(std::move(next), 1);
  BatchResultStreamPtr a = std::make_unique<ProjectedHalf>(std::move(first), std::move(plain), plain_schema);
  BatchResultStreamPtr b = std::make_unique<ProjectedHalf>(std::move(second), std::move(blobs), blob_schema);
  return {std::move(a), std::move(b)};
}

}  // namespace vexil::dataset::blob
