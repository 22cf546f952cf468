#include "vexil/index/vector/open.h"

#include <fmt/format.h>

#include "vexil/index/vector/builder/files.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::index::vector {

using pv::runtime::Task;
using vexil_core::Error;

Result<std::pair<uint16_t, uint16_t>> index_file_version(const pv::Bytes& tail) {
  const size_t n = tail.size();
  if (n < 8) {
    std::string bytes = "[";
    for (size_t i = 0; i < n; ++i) bytes += (i ? ", " : "") + std::to_string(unsigned(tail.data()[i]));
    bytes += "]";
    return pv::Err(Error::io(
        vexil_core::error::box_text(fmt::format("does not have sufficient data, len: {}, bytes: {}", n, bytes))));
  }
  const uint8_t* p = tail.data() + n - 8;
  return std::pair<uint16_t, uint16_t>(uint16_t(p[0] | (p[1] << 8)), uint16_t(p[2] | (p[3] << 8)));
}

Task<Result<VectorIndexRef>> open_vector_index(dataset::Dataset ds, std::string column, std::string uuid) {
  auto cache = index_cache_of(ds.session());
  if (auto hit = cache->vector_cache().get(uuid)) co_return std::static_pointer_cast<const ivf::v2::IVFIndex>(*hit);
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  auto reader =
      co_await vexil_io::object_store::object_store_open(*ds.object_store(), dir.value().child(kIndexFileName));
  if (!reader) co_return pv::Err(std::move(reader).error());
  auto size = co_await reader.value()->size();
  if (!size) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(size).error())));
  const size_t block = std::max<size_t>(reader.value()->block_size(), 8);
  const size_t start = size.value() > block ? size.value() - block : 0;
  auto tail = co_await reader.value()->read_range(start, size.value());
  if (!tail) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(tail).error())));
  auto version = index_file_version(tail.value());
  if (!version) co_return pv::Err(std::move(version).error());
  const auto [major, minor] = version.value();
  if (major == 0 && (minor == 0 || minor == 1 || minor == 2)) {
    co_return pv::Err(Error::not_supported(vexil_core::error::box_text(
        fmt::format("vector index {} is a first-generation index (version {}.{}), which this version cannot open", uuid,
                    major, minor))));
  }
  if (!(major == 0 && minor == 3))
    co_return pv::Err(Error::index("unsupported index version (maybe need to upgrade your vexil version)"));

  std::optional<col::DataType> element;
  auto arrow = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(ds.schema());
  if (const auto* field = arrow->field_with_name(column); field && field->type().id() == col::TypeId::FixedSizeList) {
    element = field->type().item_type();
  }
  auto opened = co_await ivf::v2::IVFIndex::open(ds.object_store(), dir.value(), uuid,
                                                 ds.session()->file_metadata_cache(), element);
  if (!opened) co_return pv::Err(std::move(opened).error());
  cache->vector_cache().insert(uuid, std::static_pointer_cast<const void>(opened.value()), 1);
  co_return std::move(opened).value();
}

Task<Result<OpenedIndex>> open_index_by_uuid(dataset::Dataset ds, std::string column, std::string uuid) {
  auto cache = index_cache_of(ds.session());
  OpenedIndex out;
  if (auto hit = cache->scalar_cache().get(uuid)) {
    out.scalar = *hit;
    co_return out;
  }
  if (auto hit = cache->vector_cache().get(uuid)) {
    out.vector = std::static_pointer_cast<const ivf::v2::IVFIndex>(*hit);
    co_return out;
  }
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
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

Task<Result<std::vector<Fragment>>> unindexed_fragments(dataset::Dataset ds, std::string name) {
  auto entries = co_await load_indices_by_name(ds, name);
  if (!entries) co_return pv::Err(std::move(entries).error());
  vexil_core::utils::mask::Bitmap covered;
  for (const auto& e : entries.value()) {
    if (!e.fragment_bitmap) co_return pv::Err(Error::index("Please upgrade vexil to 0.8+ to use this function"));
    covered |= *e.fragment_bitmap;
  }
  std::vector<Fragment> out;
  for (const auto& f : ds.fragments())
    if (!covered.contains(uint32_t(f.id))) out.push_back(f);
  co_return out;
}

}  // namespace vexil::index::vector
