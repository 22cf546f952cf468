// Taking rows of one dataset version by row address, stable row id or
// dataset offset, as one batch in the caller's order, through a planned
// projection; sibling (blob-class) columns come from the blob dataset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_query/projection.h"

namespace vexil::dataset::take {

template <class T>
using Task = pv::runtime::Task<T>;
using pv::columnar::RecordBatch;
using vexil_core::Result;

// What a caller asks for: dataset columns by schema (each field with the
// children wanted), or (output name, SQL expression) pairs in output order.
struct ProjectionSpec {
  std::variant<std::shared_ptr<const vexil_core::datatypes::Schema>, std::vector<std::pair<std::string, std::string>>>
      value;
  static ProjectionSpec schema(vexil_core::datatypes::Schema s) {
    return {std::make_shared<const vexil_core::datatypes::Schema>(std::move(s))};
  }
  static ProjectionSpec expressions(std::vector<std::pair<std::string, std::string>> e) { return {std::move(e)}; }
};

// The planned projection of a take: the stored columns to read, the
// sibling columns, and the output expressions.
using OutputProjection = vexil_query::projection::PlannedProjection;
using OutputProjectionPtr = std::shared_ptr<const OutputProjection>;

// Plans `spec` over the dataset schema. A schema naming a column the
// dataset lacks is `Schema` "Field {} not found"; expression errors are the
// planner's ("Duplicate column name: {}", "Column {} does not exist").
Result<OutputProjection> projection_request_into_plan(const vexil_core::datatypes::Schema& dataset_schema,
                                                      const ProjectionSpec& spec);
// The same over the dataset's schema, for a take of its rows: a
// blob-encoded column whose values the files keep inline is read as stored.
Result<OutputProjection> projection_request_into_plan(const Dataset& dataset, const ProjectionSpec& spec);
// The schema of every result of the projection (no sibling columns).
Result<pv::columnar::SchemaRef> output_schema(const OutputProjection& projection);
// The output for a batch holding the read schema's columns.
Task<Result<RecordBatch>> apply_output_projection(OutputProjectionPtr projection, RecordBatch batch);

struct TakeRequest {
  std::optional<std::vector<uint64_t>> row_ids;
  std::optional<std::vector<uint64_t>> row_addrs;
  DatasetPtr dataset;
  OutputProjectionPtr projection;

  static Result<TakeRequest> from_row_ids(DatasetPtr dataset, std::vector<uint64_t> row_ids,
                                          const ProjectionSpec& spec);
  static TakeRequest from_row_addrs(DatasetPtr dataset, std::vector<uint64_t> row_addrs,
                                    OutputProjectionPtr projection);
  // Runs take_rows on the request.
  Task<Result<RecordBatch>> execute() &&;
};

// What the fragment readers need of the request's dataset.
fragment::FragmentDatasetRef fragment_dataset_of(const Dataset& ds);

// A take by row ids, planned and ready to run.
using TakeBuilder = TakeRequest;
// The take of `row_ids` (order and repeats kept) through `spec`, planned
// against the dataset's current schema; the planning's error otherwise.
Result<TakeBuilder> take_builder(DatasetPtr dataset, std::span<const uint64_t> row_ids, const ProjectionSpec& spec);
// The fragment of the handle's version with that id; none when the version
// holds no such fragment.
std::optional<fragment::FileFragment> get_fragment(const Dataset& dataset, uint64_t id);

// The version's row-id index (none without stable row ids), cached per
// session and version.
Task<Result<std::optional<rowids::RowIdIndexPtr>>> load_row_address_index(DatasetPtr dataset);

// The request's row addresses: those it holds, else its row ids resolved
// (ids the version does not hold are skipped; without stable row ids the
// ids are the addresses). Stored into the request.
Task<Result<TakeRequest>> resolve_row_addrs(TakeRequest request);

// Appends each address's row offset (low 32 bits), in input order, to the
// list of its fragment (high 32 bits) in `groups`, making the list when the
// fragment has none yet. Repeats and the input order within a fragment are
// kept; the map orders the fragments by id.
void group_row_addresses_by_fragment(std::span<const uint64_t> row_addrs,
                                     std::map<uint32_t, std::vector<uint32_t>>& groups);

// The rows at the request's addresses, read through `projection`'s read
// schema and shaped by its output expressions.
Task<Result<RecordBatch>> fetch_rows(TakeRequest request, OutputProjectionPtr projection);

// The dataset-level take of a request.
Task<Result<RecordBatch>> take_rows(TakeRequest request);

// The request's row ids whose rows exist and are not deleted, in request
// order. A request by row address is `NotSupported`.
Task<Result<std::vector<uint64_t>>> live_row_ids(TakeRequest request);

// Runs the fetch of the stored columns and that of the sibling columns
// together; both run to their end, whatever the other gives.
Task<std::pair<Result<RecordBatch>, Result<RecordBatch>>> join_main_and_blob_fetch(Task<Result<RecordBatch>> main,
                                                                                   Task<Result<RecordBatch>> blob);

// Sibling columns from the blob dataset beside the stored columns.
Task<Result<RecordBatch>> take_with_siblings(TakeRequest request, std::vector<uint64_t> live_ids);

// Dataset offsets (the n-th live row of the version, fragments in manifest
// order) to row addresses, in input order; offsets past the end become the
// all-ones address.
Task<Result<std::vector<uint64_t>>> offsets_to_row_addrs(DatasetPtr dataset, std::vector<uint64_t> offsets);

// The rows at dataset offsets.
Task<Result<RecordBatch>> take_offsets(DatasetPtr dataset, std::vector<uint64_t> offsets, ProjectionSpec spec);

}  // namespace vexil::dataset::take
