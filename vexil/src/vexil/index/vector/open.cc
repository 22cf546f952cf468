/*
 * Turns an index uuid into an opened index, going to storage only when the session's cache has no
 * entry. open_vector_index reads the end of the index file, takes the layout version from it and
 * branches to the matching opener; each branch wraps its result as a VectorIndexRef and caches it
 * before returning. open_index_by_uuid sits above it and falls back to a scalar index, while
 * open_ivf_v2_index narrows the result to one layout. Failures travel as error Results and leave
 * no entry in the vector cache under the uuid.
 */
#include "vexil/index/vector/open.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil/index/vector/builder/files.h"
#include "vexil/index/vector/hnsw/open.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v2/interface.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/records.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/self_described.h"

namespace vexil::index::vector {

using pv::runtime::Task;
using vexil_core::Error;

Result<std::pair<uint16_t, uint16_t>> index_file_version(const pv::Bytes& tail) {
  // The I/O utilities' reading, with their refusal of a short block (its
  // bytes shown as a byte string).
  return vexil_io::utils::read_version(tail);
}

// Returns null on a miss. The cache holds untyped pointers, so the cast back is unchecked and
// relies on cache_vector_index being what stores entries under a plain uuid.
VectorIndexRef cached_vector_index(IndexCache& cache, const std::string& uuid) {
  auto hit = cache.vector_cache().get(uuid);
  if (!hit) return nullptr;
  return std::static_pointer_cast<const ::vexil_index::vector::VectorIndexInterface>(std::move(*hit));
}

void cache_vector_index(IndexCache& cache, const std::string& uuid, VectorIndexRef index, size_t weight) {
  // The void pointer must be made from a VectorIndexRef, never straight from a derived adapter:
  // the lookup casts back to exactly that type, and a derived address could differ. The weight is
  // at least 1, so 0 becomes 1 and 500 stays 500.
  cache.vector_cache().insert(uuid, std::static_pointer_cast<const void>(index), std::max<size_t>(weight, 1));
}

// A null index gives null as well, since dynamic_cast of a null pointer yields null.
ivf::v2::IVFIndexRef as_ivf_v2(const VectorIndexRef& index) {
  if (auto* a = dynamic_cast<const ivf::v2::IvfIndexInterface*>(index.get())) return a->index();
  return nullptr;
}

Task<Result<ivf::v2::IVFIndexRef>> open_ivf_v2_index(dataset::Dataset ds, std::string column, std::string uuid) {
  // uuid is copied while the other arguments are moved, because the refusal below still prints it.
  // An index of another layout has already been opened and cached by the time it is refused.
  auto opened = co_await open_vector_index(std::move(ds), std::move(column), uuid);
  if (!opened) co_return pv::Err(std::move(opened).error());
  if (auto v2 = as_ivf_v2(opened.value())) co_return v2;
  co_return pv::Err(Error::index(fmt::format("vector index {} is not of the two-file IVF layout", uuid)));
}

Task<Result<VectorIndexRef>> open_vector_index(dataset::Dataset ds, std::string column, std::string uuid) {
  auto& cache = ds.session()->indexes();
  // The lookup goes by uuid alone; column matters only when the index has to be opened.
  if (auto hit = cached_vector_index(cache, uuid)) {
    PV_DEBUG("vexil::index", "Found vector index in cache uuid: {}", uuid);
    co_return hit;
  }
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  auto opened_reader =
      co_await vexil_io::object_store::object_store_open(*ds.object_store(), dir.value().child(kIndexFileName));
  if (!opened_reader) co_return pv::Err(std::move(opened_reader).error());
  std::shared_ptr<const vexil_io::ObjectReader> reader = std::move(opened_reader).value();
  auto size = co_await reader->size();
  if (!size) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(size).error())));
  const size_t block = reader->block_size();
  // Reads at most one block from the end. With 4096-byte blocks, a file of 10000 bytes is read
  // from 5904; one of 1000 bytes is read from 0, where the plain subtraction would wrap around
  // because size_t is unsigned.
  const size_t start = size.value() > block ? size.value() - block : 0;
  auto tail = co_await reader->read_range(start, size.value());
  if (!tail) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(tail).error())));
  auto version = index_file_version(tail.value());
  if (!version) co_return pv::Err(std::move(version).error());
  const auto [major, minor] = version.value();
  if (major == 0 && (minor == 0 || minor == 1)) {
    auto legacy = co_await ivf::v1::open_single_file_index_from(ds, column, uuid, reader);
    if (!legacy) co_return pv::Err(std::move(legacy).error());
    // Taken before the index is moved into the adapter, after which legacy no longer holds it.
    const size_t weight = legacy.value()->memory_size();
    auto index = ivf::v1::as_vector_index_interface(std::move(legacy).value(), reader);
    if (!index) co_return pv::Err(std::move(index).error());
    cache_vector_index(cache, uuid, index.value(), weight);
    co_return std::move(index).value();
  }
  if (major == 0 && minor == 2) {
    // This layout is opened again as a self-described file, with the session's metadata cache; the
    // reader used for the version is not passed on.
    auto file = co_await vexil_table::format::open_self_described_file(
        *ds.object_store(), dir.value().child(kIndexFileName), &ds.session()->file_metadata_cache());
    if (!file) co_return pv::Err(std::move(file).error());
    auto opened = co_await hnsw::open_vector_index_v2(
        ds, column, uuid, std::make_shared<const vexil_file::reader::FileReader>(std::move(file).value()));
    if (!opened) co_return pv::Err(std::move(opened).error());
    VectorIndexRef index = std::move(opened).value();
    // The opener returns only the common interface, so the cast finds out whether the index behind
    // it can report its memory size. Otherwise the interface's total_size is the weight.
    const auto* graphs = dynamic_cast<const ivf::v1::IvfV1Interface*>(index.get());
    const size_t weight = graphs ? graphs->index()->memory_size() : index->total_size();
    cache_vector_index(cache, uuid, index, weight);
    co_return index;
  }
  // Everything but (0, 3) ends here, so (0, 4) and (1, 0) are both refused. A new layout needs its
  // branch above this check.
  if (!(major == 0 && minor == 3))
    co_return pv::Err(Error::index("unsupported index version (maybe need to upgrade your vexil version)"));

  // Only the metadata of index.idx decides the type; the index is built on
  // the same reader and scheduler.
  auto scheduler =
      vexil_io::scheduler::scan_scheduler_new(ds.object_store(), vexil_io::scheduler::default_io_buffer_size(ds.object_store()));
  auto index_file = co_await ivf::v2::open_index_dir_file(scheduler, dir.value().child(kIndexFileName),
                                                          ds.session()->file_metadata_cache());
  if (!index_file) co_return pv::Err(std::move(index_file).error());
  // A reference into index_file, so it must not be used once index_file is moved into open_with
  // below.
  const auto& meta = index_file.value()->metadata()->file_schema->metadata;
  auto described = meta.find("vexil:index");
  if (described == meta.end()) co_return pv::Err(Error::index("Index Metadata not found"));
  auto index_meta = ::vexil_index::vector::parse_record<::vexil_index::vector::VectorIndexFileMetadata>(described->second);
  if (!index_meta) co_return pv::Err(std::move(index_meta).error());

  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), column);
  if (!field) co_return pv::Err(Error::index(fmt::format("Column {} does not exist in the schema", column)));
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(*field);
  if (type.id() != col::TypeId::FixedSizeList)
    co_return pv::Err(Error::index(fmt::format("Column {} is not a vector column", column)));
  // The type of one vector component, which open_with needs: a fixed-size list of Float32 gives
  // Float32.
  const col::DataType element = type.item_type();
  const std::string& index_type = index_meta->type;
  // Only IVF_FLAT has its component type checked here; the other accepted names go on to open_with
  // as they are.
  if (index_type == "IVF_FLAT") {
    // Flat storage holds floats, or bytes compared bit by bit.
    const auto kind = element.id();
    if (kind != col::TypeId::Float16 && kind != col::TypeId::Float32 && kind != col::TypeId::Float64 &&
        kind != col::TypeId::UInt8)
      co_return pv::Err(Error::index(fmt::format("the field type {} is not supported for FLAT index", type.to_string())));
  } else if (index_type != "IVF_PQ" && index_type != "IVF_HNSW_SQ" && index_type != "IVF_HNSW_PQ") {
    co_return pv::Err(Error::index("Unsupported index type: " + index_type));
  }
  auto opened = co_await ivf::v2::IVFIndex::open_with(std::move(scheduler), std::move(index_file).value(), dir.value(),
                                                      uuid, ds.session()->file_metadata_cache(), element,
                                                      cache.vector_cache().capacity());
  if (!opened) co_return pv::Err(std::move(opened).error());
  VectorIndexRef index = ivf::v2::as_vector_index_interface(std::move(opened).value());
  // Charged a flat weight of 1, where the other two layouts are charged by their reported size.
  cache_vector_index(cache, uuid, index, 1);
  co_return index;
}

// On success one member of the result is set and the other stays null, so callers tell the kind by
// testing which one is there.
Task<Result<OpenedIndex>> open_index_by_uuid(dataset::Dataset ds, std::string column, std::string uuid) {
  auto& cache = ds.session()->indexes();
  OpenedIndex out;
  if (auto hit = cache.scalar_cache().get(uuid)) {
    out.scalar = *hit;
    co_return out;
  }
  if (auto hit = cached_vector_index(cache, uuid)) {
    out.vector = std::move(hit);
    co_return out;
  }
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  // The presence of the index file alone decides the kind. A failed existence check is returned as
  // an error and is not taken to mean a scalar index.
  auto exists =
      co_await vexil_io::object_store::object_store_exists(*ds.object_store(), dir.value().child(kIndexFileName));
  if (!exists) co_return pv::Err(std::move(exists).error());
  if (exists.value()) {
    auto v = co_await open_vector_index(ds, column, uuid);
    if (!v) co_return pv::Err(std::move(v).error());
    out.vector = std::move(v).value();
  } else {
    auto s = co_await open_scalar_index(ds, column, uuid);
    if (!s) co_return pv::Err(std::move(s).error());
    out.scalar = std::move(s).value();
  }
  co_return out;
}

// Unites the fragment bitmaps of the entries and keeps what is left. With fragments 0 to 3 and
// entries covering {0, 1} and {1, 2}, only fragment 3 is returned. If no entries are loaded, the
// union is empty and every fragment is returned.
Task<Result<std::vector<Fragment>>> unindexed_fragments(dataset::Dataset ds, std::string name) {
  auto entries = co_await load_indices_by_name(ds, name);
  if (!entries) co_return pv::Err(std::move(entries).error());
  vexil_core::utils::mask::Bitmap covered;
  for (const auto& e : entries.value()) {
    // Without a bitmap the entry's coverage is unknown, so the whole call fails instead of
    // reporting its fragments as unindexed.
    if (!e.fragment_bitmap) co_return pv::Err(Error::index("Please upgrade vexil to 0.8+ to use this function"));
    covered |= *e.fragment_bitmap;
  }
  std::vector<Fragment> out;
  for (const auto& f : ds.fragments())
    if (!covered.contains(uint32_t(f.id))) out.push_back(f);
  co_return out;
}

}  // namespace vexil::index::vector
