#include "vexil/index/vector/hnsw/open.h"

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil_index/vector/hnsw/index.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/records.h"
#include "vexil_io/object_store.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexil_table/format/self_described.h"

namespace vexil::index::vector::hnsw {

using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;

namespace {

// An index type the engine does not build itself: the vector index
// extension registered for it opens it from the same reader.
Task<Result<vv::VectorIndexRef>> open_by_extension(dataset::Dataset ds, std::string column, std::string uuid,
                                                   std::shared_ptr<const vexil_file::reader::FileReader> reader,
                                                   std::string type) {
  auto registered = registered_index_extension(ds.session(), IndexType::Vector, type);
  if (!registered) co_return pv::Err(Error::index("Unsupported index type: " + type));
  auto ext = std::dynamic_pointer_cast<const IndexExtension>(registered);
  auto vector_ext = ext ? ext->to_vector() : nullptr;
  if (!vector_ext) co_return pv::Err(Error::internal("unable to cast index extension to vector"));
  auto opened = co_await vector_ext->open_index(std::move(ds), std::move(column), uuid, std::move(reader));
  if (!opened) co_return pv::Err(std::move(opened).error());
  // A success without an index would reach every later call as a null one.
  if (!opened.value()) co_return pv::Err(Error::index("the index extension for " + type + " opened no index " + uuid));
  co_return std::move(opened).value();
}

Task<Result<vv::VectorIndexRef>> open_steps(dataset::Dataset ds, std::string column, std::string uuid,
                                            std::shared_ptr<const vexil_file::reader::FileReader> reader) {
  const auto& metadata = reader->schema().metadata;
  auto found = metadata.find(std::string(vv::hnsw::index::kIndexMetadataKey));
  if (found == metadata.end()) co_return pv::Err(Error::index("Index Metadata not found"));
  auto description = vv::parse_record<vv::VectorIndexFileMetadata>(found->second);
  if (!description) co_return pv::Err(std::move(description).error());
  auto metric = vexil_linalg::distance::parse_distance_type(description.value().distance_type);
  if (!metric) co_return pv::Err(Error::arrow(metric.error().display()));
  const std::string& type = description.value().type;
  if (type != "IVF_HNSW_PQ" && type != "IVF_HNSW_SQ")
    co_return co_await open_by_extension(std::move(ds), std::move(column), std::move(uuid), std::move(reader), type);
  // Product codes for "IVF_HNSW_PQ", searched through their residuals;
  // scalar codes for "IVF_HNSW_SQ".
  const bool use_residual = type == "IVF_HNSW_PQ";
  const auto quantization = use_residual ? vv::QuantizationType::Product : vv::QuantizationType::Scalar;
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  // The auxiliary file is opened here; its reader (footer and schema) only
  // once the index file's model and graph list have been read.
  auto auxiliary = co_await vexil_io::object_store::object_store_open(
      *ds.object_store(), dir.value().child(std::string(kAuxiliaryFileName)));
  if (!auxiliary) co_return pv::Err(std::move(auxiliary).error());
  auto model = co_await vv::ivf::storage::load_ivf_model(reader);
  if (!model) co_return pv::Err(std::move(model).error());
  auto index_file = vv::hnsw::index::first_format_storage_reader(reader);
  auto sub =
      co_await vv::hnsw::index::open_hnsw_index(index_file, vexil_file::reader::ReaderRef(std::move(auxiliary).value()),
                                                use_residual, quantization, &ds.session()->file_metadata_cache());
  if (!sub) co_return pv::Err(std::move(sub).error());
  // The model as the message form has it (offsets from the lengths).
  auto message = vv::ivf::ivf_model_to_pb(model.value());
  if (!message) co_return pv::Err(std::move(message).error());
  auto ivf = vv::ivf::storage::ivf_model_from_pb(std::move(message).value());
  if (!ivf) co_return pv::Err(std::move(ivf).error());
  ivf::v1::LegacyVectorIndexRef graphs = std::make_shared<const HnswSubIndex>(std::move(sub).value(), index_file);
  auto index = ivf::v1::IVFIndex::new_over_sub_index(ds.session(), uuid, std::move(ivf).value(),
                                                     reader->object_reader(), std::move(graphs), metric.value());
  if (!index) co_return pv::Err(std::move(index).error());
  co_return vv::VectorIndexRef(std::make_shared<const ivf::v1::IvfV1Interface>(std::move(index).value()));
}

}  // namespace

Task<Result<vv::VectorIndexRef>> open_vector_index_v2(dataset::Dataset ds, std::string column, std::string uuid,
                                                      std::shared_ptr<const vexil_file::reader::FileReader> reader) {
  // The reads of the auxiliary file, the model and the graphs all run
  // inside the opening's span.
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::vector", "open_vector_index_v2",
                                      {pv::tracing::field("column", column), pv::tracing::field("uuid", uuid)});
  return pv::tracing::in_span(std::move(span),
                              open_steps(std::move(ds), std::move(column), std::move(uuid), std::move(reader)));
}

}  // namespace vexil::index::vector::hnsw
