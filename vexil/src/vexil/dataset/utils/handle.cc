/*
 * Adapts a dataset handle to the narrower inputs of the row-id, fragment, scanner and projection
 * code, and answers small questions from its manifest. The functions keep no state of their own.
 * The fragment list, the empty projection and the two tasks hold the dataset by shared pointer, so
 * they do not depend on the caller's own reference staying alive.
 */
#include "vexil/dataset/utils/handle.h"

#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/take.h"
#include "vexil_encoding/version.h"

namespace vexil::dataset::utils {

namespace dt = vexil_core::datatypes;

// A handle without an object store gives a default-built one and a handle without a session gives
// a no-store cache, so the context is filled in either case.
rowids::DatasetContext rowids_context(const Dataset& ds) {
  return rowids::DatasetContext{
      ds.base(), ds.object_store() ? *ds.object_store() : vexil_io::ObjectStore{},
      ds.session() ? ds.session()->file_metadata_cache() : vexil_core::cache::metadata_cache_no_store()};
}

std::vector<fragment::FileFragment> list_file_fragments(const Dataset& ds) {
  // The record is copied before its handle is set, so the one fragment_dataset_of gave stays as it
  // was.
  auto listed = std::make_shared<fragment::FragmentDataset>(*take::fragment_dataset_of(ds));
  listed->handle = std::make_shared<const Dataset>(ds);
  return fragment::list_file_fragments(listed);
}

scanner::Scanner new_scanner(const Dataset& ds) { return scanner::scan(ds); }

namespace {

// Shares ownership of the dataset because base_schema returns a reference into it, which has to
// stay valid as long as the projection uses this base.
class HandleBase final : public dt::ProjectionBase {
 public:
  explicit HandleBase(DatasetPtr ds) : ds_(std::move(ds)) {}
  const dt::Schema& base_schema() const override { return ds_->schema(); }

 private:
  DatasetPtr ds_;
};

}  // namespace

dt::Projection empty_projection(DatasetPtr dataset) {
  return dt::schema::projection_empty(std::make_shared<const HandleBase>(std::move(dataset)));
}

bool is_legacy_storage(const Dataset& ds) {
  auto v = vexil_encoding::version::parse(ds.manifest().data_storage_format.version);
  return v.has_value() && v.value() == vexil_encoding::version::VexilFileVersion::Legacy;
}

bool keeps_blob_values_apart(const Dataset& ds) {
  namespace version = vexil_encoding::version;
  // The parsed version is resolved before it is compared, unlike in is_legacy_storage; text that
  // does not parse answers false.
  auto v = version::parse(ds.manifest().data_storage_format.version);
  return v.has_value() && version::resolve(v.value()) == version::VexilFileVersion::V2_0;
}

VersionInfo version_info(const Dataset& ds) {
  return VersionInfo{ds.version(), vexil_table::format::manifest_timestamp(ds.manifest()), {}};
}

pv::objectstore::Path data_directory(const Dataset& ds) { return ds.base().child("data"); }

pv::runtime::Task<vexil_core::Result<uint64_t>> newest_version_number(DatasetPtr dataset) {
  co_return co_await dataset->commit_handler()->latest_version(dataset->base(), dataset->object_store());
}

rowids::FragmentRowIdStream load_fragment_row_id_sequences(const Dataset& ds,
                                                           std::vector<vexil_table::format::Fragment> fragments) {
  return rowids::load_fragment_row_id_sequences(rowids_context(ds), std::move(fragments));
}

pv::runtime::Task<vexil_core::Result<std::optional<rowids::RowIdIndexPtr>>> get_row_id_index(DatasetPtr dataset) {
  // Refers into the dataset, which the by-value parameter keeps alive in the coroutine frame
  // across the await.
  const auto& m = dataset->manifest();
  co_return co_await rowids::get_row_id_index(rowids_context(*dataset), m.reader_feature_flags, m.version, m.fragments);
}

}  // namespace vexil::dataset::utils
