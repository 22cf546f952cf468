/*
 * Turns a list of build stages into a finished vector index. The list is first reduced to a pair
 * of sub-index and quantizer, and that pair with the layout version decides which build runs: the
 * first-generation IVF-PQ one or the general partition builder. Refusals come back as error
 * values, and the same stage checks guard the later reads of stage parameters. Index management
 * enters through a thin wrapper with default options, which joins the traced entry point used by
 * callers that have their own.
 */
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/v1/build.h"

#include <fmt/format.h>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/columns.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::index::vector {

namespace vv = vexil_index::vector;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// Tells which parameters a stage holds; a true answer is what makes a later std::get of the same
// type on that stage unable to throw.
template <class T>
bool is(const BuildStage& s) {
  return std::holds_alternative<T>(s.stage);
}

Error invalid_stages(const std::vector<BuildStage>& stages) {
  return Error::index("Build Vector Index: invalid stages: " + stages_debug_text(stages));
}

}  // namespace

// Stages are separated by ", " and an empty list gives "[]".
std::string stages_debug_text(const std::vector<BuildStage>& stages) {
  std::string out = "[";
  for (size_t i = 0; i < stages.size(); ++i) {
    if (i) out += ", ";
    pv::DebugWriter w(out);
    stages[i].debug_fmt(w);
  }
  return out + "]";
}

// Matches by position: the first stage must be IVF, the last names the quantizer, and HNSW counts
// only in second place. For example [Ivf, PQ] gives Flat with PQ, and [Ivf, Hnsw, SQ] gives Hnsw
// with SQ.
Result<IndexPair> pair_of_stages(const VectorIndexParams& params, const col::DataType* element_type) {
  const auto& st = params.stages;
  if (st.empty()) return pv::Err(Error::index("Build Vector Index: must have at least 1 stage"));
  if (!is<IvfBuildParams>(st[0])) return pv::Err(invalid_stages(st));
  const size_t n = st.size();
  // With IVF alone no stage names a quantizer, so the element type decides: floats are kept flat,
  // UInt8 takes the binary flat form.
  if (n == 1) {
    if (!element_type) return pv::Err(Error::index("Build Vector Index: invalid data type: unknown"));
    switch (element_type->id()) {
      case col::TypeId::Float16:
      case col::TypeId::Float32:
      case col::TypeId::Float64:
        return IndexPair{SubIndexKind::Flat, QuantizerKind::Flat};
      case col::TypeId::UInt8:
        return IndexPair{SubIndexKind::Flat, QuantizerKind::FlatBin};
      default:
        return pv::Err(Error::index("Build Vector Index: invalid data type: " + vv::type_name(*element_type)));
    }
  }
  // Either layout version: the first-generation layout is the same pair.
  if (is<PQBuildParams>(st[n - 1]) && is<IvfBuildParams>(st[n - 2]))
    return IndexPair{SubIndexKind::Flat, QuantizerKind::PQ};
  // At least two stages are left here, so st[1] exists. HNSW needs a quantizer after it: [Ivf,
  // Hnsw] falls through to the refusal, as does [Ivf, SQ].
  if (is<HnswBuildParams>(st[1])) {
    if (n > 2 && is<SQBuildParams>(st[n - 1])) return IndexPair{SubIndexKind::Hnsw, QuantizerKind::SQ};
    if (n > 2 && is<PQBuildParams>(st[n - 1])) return IndexPair{SubIndexKind::Hnsw, QuantizerKind::PQ};
  }
  return pv::Err(invalid_stages(st));
}

namespace {

Task<vexil_core::Status> build_steps(dataset::Dataset ds, std::string column, std::string name, std::string uuid,
                                     VectorIndexParams params, BuilderOptions options) {
  // Refers into this coroutine's own copy of params, so params must not be moved from while st is
  // in use.
  const auto& st = params.stages;
  if (st.empty()) co_return pv::Err(Error::index("Build Vector Index: must have at least 1 stage"));
  if (!is<IvfBuildParams>(st[0])) co_return pv::Err(invalid_stages(st));
  // The uuid becomes a path segment: only the uuid form is accepted.
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  // The temporary directory and the shuffler come before the choice of
  // build, whichever build is chosen; the directory goes with this frame.
  auto temp = TempDir::create();
  if (!temp) co_return pv::Err(std::move(temp).error());
  auto temp_path = temp.value()->object_path();
  if (!temp_path) co_return pv::Err(std::move(temp_path).error());
  const uint64_t num_partitions = std::get<IvfBuildParams>(st[0].stage).num_partitions;
  // A partition count of 0 still asks for a shuffler with one partition.
  auto shuffler = v3s::new_ivf_shuffler(temp_path.value(), std::max<uint64_t>(num_partitions, 1));
  std::optional<col::DataType> element;
  if (st.size() == 1) {
    auto item = vector_element_type(ds, column);
    if (!item) co_return pv::Err(std::move(item).error());
    element = std::move(item).value();
  }
  auto pair = pair_of_stages(params, element ? &*element : nullptr);
  if (!pair) co_return pv::Err(std::move(pair).error());
  // The layout version matters only for this pair; a Legacy request for another pair goes on to
  // the general builder below.
  if (params.version == IndexLayoutVersion::Legacy &&
      pair.value() == IndexPair{SubIndexKind::Flat, QuantizerKind::PQ}) {
    co_return co_await ivf::build_ivf_pq(std::move(ds), std::move(column), std::move(name), std::move(uuid),
                                         params.metric_type, std::get<IvfBuildParams>(st[0].stage),
                                         std::get<PQBuildParams>(st.back().stage));
  }

  const IvfBuildParams ivf_params = std::get<IvfBuildParams>(st[0].stage);
  std::optional<PQBuildParams> pq;
  std::optional<SQBuildParams> sq;
  std::optional<HnswBuildParams> hnsw;
  // The pair came from these same stages, so a PQ or SQ quantizer means the last stage holds its
  // parameters, and Hnsw means the second does.
  if (pair->quantizer == QuantizerKind::PQ) pq = std::get<PQBuildParams>(st.back().stage);
  if (pair->quantizer == QuantizerKind::SQ) sq = std::get<SQBuildParams>(st.back().stage);
  if (pair->sub_index == SubIndexKind::Hnsw) hnsw = std::get<HnswBuildParams>(st[1].stage);

  auto q_ops = quantizer_interface(pair->quantizer, pq, sq, options.seed);
  if (!q_ops) co_return pv::Err(std::move(q_ops).error());
  auto s_ops = sub_index_interface(pair->sub_index, hnsw, options.seed);
  auto builder = IvfIndexBuilder::make(*pair, ds, column, dir.value(), params.metric_type, std::move(shuffler),
                                       ivf_params, q_ops.value(), true, s_ops, true, options);
  if (!builder) co_return pv::Err(std::move(builder).error());
  // Awaited here rather than handed back as a task: the builder and the shuffler's temporary
  // directory live in this frame and must outlast the build.
  co_return co_await builder.value()->build();
}

}  // namespace

Task<vexil_core::Status> build_vector_index(dataset::Dataset ds, std::string column, std::string name, std::string uuid,
                                            VectorIndexParams params, BuilderOptions options) {
  // The whole build, its training, shuffle and writes included, runs inside
  // the span, opened when the build is first awaited (nothing is done
  // before).
  std::string shown;
  {
    pv::DebugWriter w(shown);
    params.debug_fmt(w);
  }
  // The fields read column, name and uuid, so the span has to be made before these are moved into
  // the build.
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::vector", "build_vector_index",
                                      {pv::tracing::field("column", column), pv::tracing::field("name", name),
                                       pv::tracing::field("uuid", uuid), pv::tracing::field("params", shown)});
  co_return co_await pv::tracing::in_span(
      std::move(span), build_steps(std::move(ds), std::move(column), std::move(name), std::move(uuid),
                                   std::move(params), std::move(options)));
}

Task<vexil_core::Status> build_vector_index_entry(dataset::Dataset ds, std::string column, std::string name,
                                                  std::string uuid, const VectorIndexParams& params) {
  // The caller's params are only a reference; the build runs on this copy once the body has
  // started.
  VectorIndexParams copy = params;
  BuilderOptions options;
  co_return co_await build_vector_index(std::move(ds), std::move(column), std::move(name), std::move(uuid),
                                        std::move(copy), options);
}

void install_vector_index_builder() { set_vector_index_builder(&build_vector_index_entry); }

}  // namespace vexil::index::vector
