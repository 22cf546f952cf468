/*
 * Copies a single-file IVF_PQ index to a new uuid with its row ids translated through a mapping,
 * while centroids, codebook and metric stay as they were. Partitions are read from the old file,
 * remapped and written one at a time in their old order, and the metadata is written last. That
 * order matters, because a partition's position is the number of its centroid.
 */
#include "vexil/index/vector/ivf/v1/remap.h"

#include "pv/tracing/tracing.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil/index/vector/pq/index.h"

namespace vexil::index::vector::ivf::v1 {

using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Status;

// `index` has to be the opened index of `old_uuid`, since its offsets are applied to a reader on
// that file. `mapping` is held by reference across suspensions, so the caller keeps it alive until
// the task is done.
Task<Status> remap_ivf_pq_index(vexil::dataset::Dataset ds, std::string column, std::string old_uuid,
                                std::string new_uuid, std::string name, uint64_t dataset_version, IVFIndexRef index,
                                const RowIdMap& mapping) {
  if (!index) co_return pv::Err(Error::internal("remapping a single-file index that was not opened"));
  auto old_dir = index_dir_for_uuid(ds, old_uuid);
  if (!old_dir) co_return pv::Err(std::move(old_dir).error());
  auto new_dir = index_dir_for_uuid(ds, new_uuid);
  if (!new_dir) co_return pv::Err(std::move(new_dir).error());
  auto opened =
      co_await vexil_io::object_store::object_store_open(*ds.object_store(), old_dir.value().child(kIndexFileName));
  if (!opened) co_return pv::Err(std::move(opened).error());
  std::shared_ptr<const vexil_io::ObjectReader> reader = std::move(opened).value();
  // Only product-quantized pages are written: graph partitions refuse at
  // the first page's remap, a template of another kind at the check after
  // the partitions. The sub-vector count is that of a product-quantized
  // template.
  auto sub = std::dynamic_pointer_cast<const pq::PQIndex>(index->sub_index());
  const auto& model = index->ivf_model();

  auto writer = IvfPqFileWriter::create(*ds.object_store(), new_dir.value().child(kIndexFileName),
                                        sub ? size_t(sub->quantizer().num_sub_vectors) : 1);
  if (!writer) co_return pv::Err(std::move(writer).error());
  // Bounds both lookups in the loop: 4 offsets with 3 lengths would visit partitions 0 to 2.
  const size_t entries = std::min(model.offsets.size(), model.lengths.size());
  for (size_t p = 0; p < entries; ++p) {
    // Straight from the file: remapped partitions never enter the cache.
    auto part = co_await index->sub_index()->load(reader, model.offsets[p], model.lengths[p]);
    if (!part) co_return pv::Err(std::move(part).error());
    // A graph never gets written: if its remap succeeds, the PQ cast below still refuses it.
    if (auto graph = std::dynamic_pointer_cast<const hnsw::HnswSubIndex>(part.value())) {
      auto st = co_await graph->index()->remap(mapping);
      if (!st) co_return st;
    }
    auto loaded = std::dynamic_pointer_cast<const pq::PQIndex>(part.value());
    if (!loaded) co_return pv::Err(Error::index("Generic index writing not supported yet"));
    // The loaded partition is shared and const, so the remap works on a copy.
    pq::PQIndex remapped = *loaded;
    remapped.remap(mapping);
    // Taken after the remap, so that codes and row ids describe the same rows in the same order.
    auto codes = remapped.row_major_codes();
    auto st = co_await writer.value()->write_partition(std::span<const uint8_t>(codes),
                                                       std::span<const uint64_t>(remapped.row_ids()));
    if (!st) co_return st;
  }
  // Reached with a non-PQ template when no partition was refused above, as with a model of no
  // partitions.
  if (!sub) co_return pv::Err(Error::not_supported(vexil_core::error::box_text("Remapping a non-pq sub-index")));
  IvfPqMetadata metadata;
  metadata.name = std::move(name);
  metadata.column = std::move(column);
  metadata.dimension = model.centroids ? uint32_t(model.centroids->value_length()) : 0;
  metadata.dataset_version = dataset_version;
  metadata.metric_type = index->distance_type();
  metadata.ivf.centroids = model.centroids;
  // The codes were not encoded anew, so the old quantizer still describes them.
  metadata.pq = sub->quantizer();
  co_return co_await writer.value()->finish(std::move(metadata));
}

}  // namespace vexil::index::vector::ivf::v1
