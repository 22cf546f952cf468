// What the graph and flat searches ask of a partition's stored vectors,
// whatever their form (full precision, binary, product or scalar codes): row
// ids by position, and distances from a query through a calculator bound to
// it. Positions are 0-based, unsigned 32-bit, in the order of the stored
// rows. Storages are immutable once built and may be shared by threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vexil_index/vector/common.h"

namespace vexil_index::vector::storage {

// The memory of the record batches that begin the entries (each entry's
// `batch`): the sum of their columns' buffer sizes; 0 for no entry.
template <class Entries>
size_t batches_memory_size(const Entries& entries) {
  size_t n = 0;
  for (const auto& e : entries) n += size_t(e.batch.get_array_memory_size());
  return n;
}

// The distance from one bound query to stored vectors. Used by one thread at
// a time; it never outlives its storage.
class DistanceCalculatorInterface {
 public:
  virtual ~DistanceCalculatorInterface() = default;
  // A position at or past the storage's length is refused.
  virtual Result<float> distance(uint32_t position) const = 0;
  // Every stored vector, in position order.
  virtual std::vector<float> distance_all() const = 0;
  // A hint that the vector will be read soon; changes no result.
  virtual void prefetch(uint32_t position) const { (void)position; }
};

// Old row id -> new row id, or nothing to drop the row.
using RowIdMapping = std::unordered_map<uint64_t, std::optional<uint64_t>>;

class VectorStorageInterface : public std::enable_shared_from_this<VectorStorageInterface> {
 public:
  virtual ~VectorStorageInterface() = default;

  virtual col::SchemaRef schema() const = 0;
  // The whole storage in its stored form.
  virtual Result<std::vector<col::RecordBatch>> to_batches() const = 0;
  // A storage of the same kind built from a batch in the stored form.
  virtual Result<std::shared_ptr<const VectorStorageInterface>> from_batch_like(const col::RecordBatch& batch,
                                                                                DistanceType distance_type) const = 0;
  // The storage with row ids rewritten and rows dropped. The default takes
  // the kept rows of every stored batch (every column), puts the new ids in
  // "_rowid", concatenates and builds a storage of the same kind.
  virtual Result<std::shared_ptr<const VectorStorageInterface>> remap(const RowIdMapping& mapping) const;

  virtual size_t len() const = 0;
  virtual DistanceType distance_type() const = 0;
  // A position at or past len() is refused.
  virtual Result<uint64_t> row_id(uint32_t position) const = 0;
  // Every row id in position order.
  virtual std::vector<uint64_t> row_ids() const = 0;

  virtual Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator(const col::Array& query) const = 0;
  virtual Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator_from_id(uint32_t position) const;
  virtual Result<float> distance_between(uint32_t a, uint32_t b) const;

  // Memory held, for the caches that keep loaded partitions.
  virtual size_t memory_size() const = 0;
};

// The rows of `batch` kept by the mapping: its row ids (column 0) rewritten
// and its vectors or codes (column 1) taken at the kept rows, under the
// batch's schema. A batch with other columns beside those two is refused
// with an `Arrow` error.
Result<col::RecordBatch> remap_storage_batch(const col::RecordBatch& batch, const RowIdMapping& mapping);

// The default remapping of any storage (see VectorStorageInterface::remap).
Result<std::shared_ptr<const VectorStorageInterface>> remap_storage(const VectorStorageInterface& storage,
                                                                    const RowIdMapping& mapping);

// Refusal of a position at or past a storage's length.
Error position_error(uint64_t position, uint64_t len, Location loc = Location::current());

}  // namespace vexil_index::vector::storage
