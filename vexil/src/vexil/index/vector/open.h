// Opening the vector index of a uuid: from the session's index cache, or
// from "<base>/_indices/<uuid>/index.idx", whose last bytes tell the
// layout's version; and the dataset's index lookups built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/runtime/runtime.h"
#include "vexil_io/utils.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/cache.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_index/vector/index.h"

namespace vexil::index::vector {

// Any opened vector index, whatever its layout.
using VectorIndexRef = ::vexil_index::vector::VectorIndexRef;

// The session's whole vector indexes live under their uuid text, all of
// the common type; partitions use longer keys.
VectorIndexRef cached_vector_index(IndexCache& cache, const std::string& uuid);
void cache_vector_index(IndexCache& cache, const std::string& uuid, VectorIndexRef index, size_t weight);

// (major, minor) of the last block of an index file: bytes -8..-6 and
// -6..-4 little-endian. A block under 8 bytes is an IO error.
Result<std::pair<uint16_t, uint16_t>> index_file_version(const pv::Bytes& tail);

// The vector index of `uuid` on `column`; cached in the session under the
// uuid text. The uuid is checked before it becomes a path. The file's last
// bytes tell the layout: (0, 0) and (0, 1) single-file IVF_PQ, (0, 2)
// two first-format files of IVF_HNSW, (0, 3) the two-file IVF layout.
pv::runtime::Task<Result<VectorIndexRef>> open_vector_index(dataset::Dataset ds, std::string column, std::string uuid);

// The same task, for callers that dispatch dynamically.
inline pv::runtime::Task<Result<VectorIndexRef>> open_vector_index_boxed(dataset::Dataset ds, std::string column,
                                                                         std::string uuid) {
  return open_vector_index(std::move(ds), std::move(column), std::move(uuid));
}

// The second-generation index of `uuid`: an index of another layout is
// refused.
pv::runtime::Task<Result<ivf::v2::IVFIndexRef>> open_ivf_v2_index(dataset::Dataset ds, std::string column,
                                                                  std::string uuid);
// The second-generation index behind an opened index; none for other layouts.
ivf::v2::IVFIndexRef as_ivf_v2(const VectorIndexRef& index);

// Either kind of opened index.
struct OpenedIndex {
  OpenedScalarIndexRef scalar;
  VectorIndexRef vector;
};

// The index of that uuid, scalar or vector: caches first, then a vector
// index when its "index.idx" exists, else a scalar index.
pv::runtime::Task<Result<OpenedIndex>> open_index_by_uuid(dataset::Dataset ds, std::string column, std::string uuid);

// The fragments of the version that no entry named `name` covers, in
// manifest order.
pv::runtime::Task<Result<std::vector<Fragment>>> unindexed_fragments(dataset::Dataset ds, std::string name);

}  // namespace vexil::index::vector
