// Small builders shared by the vector tests.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/storage_file.h"

namespace vexil_index::vector::testing {

namespace col = pv::columnar;

// Cuts `values` into rows of `dim`, so {1, 2, 3, 4} with `dim` 2 gives the rows {1, 2} and {3, 4}.
// The result is dereferenced without a check, so `dim` must not be negative.
template <class ArrowType>
inline std::shared_ptr<const col::FixedSizeListArray> vectors_of(std::vector<typename ArrowType::Native> values,
                                                                 int32_t dim) {
  auto flat = col::PrimitiveArray<ArrowType>::from_values(std::move(values));
  return *vexil_arrow::fixed_size_list_from_values(flat, dim);
}

inline std::shared_ptr<const col::FixedSizeListArray> f32_vectors(std::vector<float> values, int32_t dim) {
  return vectors_of<col::Float32Type>(std::move(values), dim);
}

// The same `n` and `seed` give the same values on one standard library, but the algorithm of
// std::normal_distribution is left to the implementation, so tests should not compare against
// literal values drawn here.
inline std::vector<float> gaussian(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Field types are taken from the arrays, and the fields are declared nullable so that columns
// holding null rows fit the schema too.
inline col::RecordBatch batch_of(std::vector<std::pair<std::string, col::ArrayRef>> columns,
                                 col::Metadata metadata = {}) {
  col::Fields fields;
  std::vector<col::ArrayRef> arrays;
  for (auto& [name, a] : columns) {
    fields.push_back(col::Field::make(name, a->type(), true));
    arrays.push_back(a);
  }
  return *col::RecordBatch::try_new(col::Schema::make(std::move(fields), std::move(metadata)), std::move(arrays));
}

inline col::ArrayRef row_ids(std::vector<uint64_t> ids) { return col::UInt64Array::from_values(std::move(ids)); }

// `a` must be a Float32 array. The values are read without looking at validity, so a null comes
// out as whatever its slot holds.
inline std::vector<float> floats(const col::Array& a) {
  auto* p = col::as_primitive<col::Float32Type>(a);
  return {p->values().begin(), p->values().end()};
}

inline std::vector<uint8_t> bytes_of(const col::Array& a) {
  auto* p = col::as_primitive<col::UInt8Type>(a);
  return {p->values().begin(), p->values().end()};
}

// The error's display text (kind, message and location).
template <class R>
std::string error_text(const R& r) {
  // The success branch keeps error() from being called on a result that holds a value.
  return r ? std::string("no error") : r.error().display();
}

// The batches written as `name` through the index store on the local disk
// under `dir` (its schema and metadata those of `schema`), opened as a
// storage file.
inline Result<std::shared_ptr<const storage_file::QuantizedStorageReader>> stored_file(
    const std::filesystem::path& dir, const std::string& name, const col::SchemaRef& schema,
    const std::vector<col::RecordBatch>& batches) {
  auto store = scalar::vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                                     pv::objectstore::Path::from_absolute_path(dir).value(),
                                                     vexil_core::cache::metadata_cache_new(1 << 20));
  auto w = pv::runtime::block_on(store->create_file(name, schema));
  // Failures are handed back rather than asserted, so the calling test can print them with
  // error_text.
  if (!w) return pv::Err(std::move(w).error());
  for (const auto& b : batches) {
    // The batch is relabelled with the file's schema, so metadata attached to the batch itself
    // does not count.
    auto under = vexil_core::from_arrow(b.with_schema(schema));
    if (!under) return pv::Err(std::move(under).error());
    auto pos = pv::runtime::block_on(w.value()->append_batch(std::move(under).value()));
    if (!pos) return pv::Err(std::move(pos).error());
  }
  // The writer is closed before the same store opens the file, so the reader meets a finished
  // file.
  auto closed = pv::runtime::block_on(w.value()->close());
  if (!closed) return pv::Err(std::move(closed).error());
  return pv::runtime::block_on(storage_file::open_storage_file(store, name));
}

}  // namespace vexil_index::vector::testing
