/*
 * Reads chosen rows of a dataset into one record batch, in the order they were asked for. Offsets
 * are turned into row addresses by walking the fragments' live counts, and row ids are turned into
 * addresses through the row id index. An address holds the fragment id in its high 32 bits and the
 * physical row in its low 32. take_rows then either fetches directly, with a strategy chosen by
 * the shape of the address list, or also reads sibling columns from a blob dataset and joins them
 * by position. Output expressions run last, on the assembled batch.
 */
#include "vexil/dataset/take/take.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "pv/columnar/array.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "vexil/dataset/rowids/deletions.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil/dataset/utils/handle.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/utils/runtime.h"

namespace vexil::dataset::take {

namespace col = pv::columnar;
namespace dt = vexil_core::datatypes;
namespace proj = vexil_query::projection;
using vexil_core::Error;
using vexil_table::format::Fragment;

// ---- projection ---------------------------------------------------------------

namespace {

Result<OutputProjection> plan_request(const dt::Schema& dataset_schema, const ProjectionSpec& spec,
                                      bool with_blob_values) {
  if (auto* schema = std::get_if<std::shared_ptr<const dt::Schema>>(&spec.value)) {
    auto projected = PV_TRY(dt::schema::schema_project_by_arrow_like_schema(
        dataset_schema, **schema, dt::MissingFieldPolicy::Fail, dt::TypeMismatchPolicy::KeepOwn));
    return proj::plan_projection_for_schema(std::make_shared<const dt::Schema>(std::move(projected)), with_blob_values);
  }
  // The variant is expected to hold one of these two alternatives; std::get throws on anything
  // else.
  const auto& columns = std::get<std::vector<std::pair<std::string, std::string>>>(spec.value);
  return proj::plan_projection_from_sql(dataset_schema, columns, with_blob_values);
}

}  // namespace

// With only a schema at hand there is no dataset to ask how blob values are kept, so this overload
// plans without them.
Result<OutputProjection> projection_request_into_plan(const dt::Schema& dataset_schema, const ProjectionSpec& spec) {
  return plan_request(dataset_schema, spec, false);
}

Result<OutputProjection> projection_request_into_plan(const Dataset& dataset, const ProjectionSpec& spec) {
  // Files that keep a blob-encoded column's values inline have no position
  // and size to give: their values are taken as stored, as the scans read
  // them.
  return plan_request(dataset.schema(), spec, !utils::keeps_blob_values_apart(dataset));
}

Result<col::SchemaRef> output_schema(const OutputProjection& projection) { return proj::output_schema(projection); }

Task<Result<RecordBatch>> apply_output_projection(OutputProjectionPtr projection, RecordBatch batch) {
  if (!projection->output_exprs) co_return batch;
  // The plan is shared and const while the projection step consumes its argument, hence the copy.
  OutputProjection plan = *projection;
  co_return co_await proj::project_record_batch(std::move(plan), std::move(batch));
}

namespace {

// Uses the schema after output expressions, so a take of no rows has the columns the plan promises
// to the caller.
Task<Result<RecordBatch>> empty_result(OutputProjectionPtr projection) {
  auto schema = take::output_schema(*projection);
  if (!schema) co_return pv::Err(std::move(schema).error());
  co_return RecordBatch::new_empty(std::move(schema).value());
}

// A dataset without a session gets a fresh default cache here instead of a shared one.
rowids::DatasetContext rowids_context_of(const Dataset& ds) {
  return rowids::DatasetContext{
      ds.base(), *ds.object_store(),
      ds.session() ? ds.session()->file_metadata_cache() : vexil_core::cache::FileMetadataCache{}};
}

Result<size_t> io_parallelism(const Dataset& ds) {
  return vexil_io::object_store::object_store_io_parallelism(*ds.object_store());
}

}  // namespace

// ---- requests -----------------------------------------------------------------

Result<TakeRequest> TakeRequest::from_row_ids(DatasetPtr dataset, std::vector<uint64_t> row_ids,
                                              const ProjectionSpec& spec) {
  // Planning reads the dataset, so it has to come before the handle is moved into the request.
  auto plan = PV_TRY(projection_request_into_plan(*dataset, spec));
  TakeRequest r;
  r.row_ids = std::move(row_ids);
  r.dataset = std::move(dataset);
  r.projection = std::make_shared<const OutputProjection>(std::move(plan));
  return r;
}

// The ids are copied out of the span, so the builder doesn't borrow the caller's memory.
Result<TakeBuilder> take_builder(DatasetPtr dataset, std::span<const uint64_t> row_ids, const ProjectionSpec& spec) {
  return TakeRequest::from_row_ids(std::move(dataset), std::vector<uint64_t>(row_ids.begin(), row_ids.end()), spec);
}

std::optional<fragment::FileFragment> get_fragment(const Dataset& dataset, uint64_t id) {
  const Fragment* f = dataset.fragment(id);
  if (!f) return std::nullopt;
  return fragment::FileFragment(fragment_dataset_of(dataset), *f);
}

// Takes a finished plan, so nothing here can fail. row_ids stays unset, which makes
// resolve_row_addrs pass the request straight through and live_row_ids refuse it.
TakeRequest TakeRequest::from_row_addrs(DatasetPtr dataset, std::vector<uint64_t> row_addrs,
                                        OutputProjectionPtr projection) {
  TakeRequest r;
  r.row_addrs = std::move(row_addrs);
  r.dataset = std::move(dataset);
  r.projection = std::move(projection);
  return r;
}

// The request is moved into the task's own parameter, so the object this was called on may go away
// before the task finishes.
Task<Result<RecordBatch>> TakeRequest::execute() && { return take_rows(std::move(*this)); }

fragment::FragmentDatasetRef fragment_dataset_of(const Dataset& ds) {
  return std::make_shared<const fragment::FragmentDataset>(fragment::FragmentDataset{
      ds.object_store(), ds.base(), ds.manifest_ptr(), rowids_context_of(ds).cache, ds.opened_files()});
}

// ---- row addresses --------------------------------------------------------------

Task<Result<std::optional<rowids::RowIdIndexPtr>>> load_row_address_index(DatasetPtr dataset) {
  // This reference stays valid across the await because the task holds the dataset by value.
  const auto& m = dataset->manifest();
  co_return co_await rowids::get_row_id_index(rowids_context_of(*dataset), m.reader_feature_flags, m.version,
                                              m.fragments);
}

// Addresses that are already set win, and the ids are then not looked at. A request with neither
// is an internal error.
Task<Result<TakeRequest>> resolve_row_addrs(TakeRequest request) {
  if (request.row_addrs) co_return request;
  if (!request.row_ids) co_return pv::Err(Error::internal("row_ids must be set if row_addrs is not"));
  auto index = co_await load_row_address_index(request.dataset);
  if (!index) co_return pv::Err(std::move(index).error());
  // Null means the version has no row id index; live_row_ids below treats ids as addresses in that
  // case.
  const auto* lookup = index.value() ? index.value()->get() : nullptr;
  request.row_addrs = rowids::resolve_with_index(lookup, *request.row_ids);
  co_return request;
}

// Address 0x0000000300000007 puts offset 7 into group 3. Offsets are appended in input order, so
// ascending addresses give ascending groups, and entries already in the map are kept.
void group_row_addresses_by_fragment(std::span<const uint64_t> row_addrs,
                                     std::map<uint32_t, std::vector<uint32_t>>& groups) {
  for (uint64_t a : row_addrs) groups[uint32_t(a >> 32)].push_back(uint32_t(a));
}

namespace {

// The pointer refers into the dataset's fragment list, so it must not outlive the dataset. Null
// means that this version has no such fragment.
const Fragment* fragment_with_id(const Dataset& ds, uint32_t id) {
  for (const Fragment& f : ds.fragments())
    if (f.id == id) return &f;
  return nullptr;
}

// Per-fragment fetches with at most the store's I/O parallelism in flight,
// batches in submission order.
Task<Result<std::vector<RecordBatch>>> run_fetches(size_t parallelism, std::vector<Task<Result<RecordBatch>>> fetches) {
  pv::runtime::Buffered<Result<RecordBatch>> runner(parallelism, std::move(fetches));
  std::vector<RecordBatch> out;
  while (auto r = co_await runner.next()) {
    // The first failure in submission order ends the take, and the batches gathered so far are
    // dropped.
    if (!*r) co_return pv::Err(std::move(*r).error());
    out.push_back(std::move(*r).value());
  }
  co_return out;
}

// Takes the fragment by value so that it lives in this task's frame while the member call runs;
// callers pass temporaries.
Task<Result<RecordBatch>> fetch_fragment_rows(fragment::FileFragment frag, std::vector<uint32_t> offsets,
                                              std::shared_ptr<const dt::Schema> schema, bool with_row_address) {
  co_return co_await frag.fetch_rows_at_offsets(std::move(offsets), std::move(schema), with_row_address);
}

Result<RecordBatch> concat_all(col::SchemaRef schema, const std::vector<RecordBatch>& batches) {
  auto r = col::concat_batches(std::move(schema), batches);
  if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
  return std::move(r).value();
}

// Needs a non-empty list of consecutive addresses within one fragment, which fetch_rows checks. It
// can then read a single range instead of separate offsets.
Task<Result<RecordBatch>> fetch_contiguous(DatasetPtr ds, std::vector<uint64_t> addrs, OutputProjectionPtr projection) {
  const uint64_t first = addrs.front();
  const Fragment* f = fragment_with_id(*ds, uint32_t(first >> 32));
  if (!f) {
    co_return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("_rowaddr belongs to non-existent fragment: {}", first)));
  }
  fragment::FileFragment frag(fragment_dataset_of(*ds), *f);
  fragment::FragmentReadOptions options;
  auto reader = co_await frag.open(*projection->read_schema, std::move(options));
  if (!reader) co_return pv::Err(std::move(reader).error());
  const uint32_t start = uint32_t(first);
  // The end is exclusive: addresses with offsets 5, 6 and 7 become the range 5 to 8.
  const uint32_t end = uint32_t(addrs.back()) + 1;
  co_return co_await reader.value().read_range_as_batch(start, end);
}

// Needs strictly ascending addresses, so each fragment's rows form a single run. Addresses (1, 4),
// (1, 9), (3, 0), written as fragment and offset, make two fetches, one for offsets 4 and 9 and
// one for offset 0. Since run_fetches keeps submission order, joining the batches gives the
// requested order without reading row addresses back.
Task<Result<RecordBatch>> fetch_sorted(DatasetPtr ds, std::vector<uint64_t> addrs, OutputProjectionPtr projection) {
  auto fds = fragment_dataset_of(*ds);
  std::vector<Task<Result<RecordBatch>>> fetches;
  size_t i = 0;
  while (i < addrs.size()) {
    const uint32_t fid = uint32_t(addrs[i] >> 32);
    const Fragment* f = fragment_with_id(*ds, fid);
    if (!f) {
      co_return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("_rowaddr {} belongs to non-existent fragment: {}", addrs[i], fid)));
    }
    std::vector<uint32_t> offsets;
    for (; i < addrs.size() && uint32_t(addrs[i] >> 32) == fid; ++i) offsets.push_back(uint32_t(addrs[i]));
    fetches.push_back(
        fetch_fragment_rows(fragment::FileFragment(fds, *f), std::move(offsets), projection->read_schema, false));
  }
  auto parallelism = io_parallelism(*ds);
  if (!parallelism) co_return pv::Err(std::move(parallelism).error());
  auto batches = co_await run_fetches(parallelism.value(), std::move(fetches));
  if (!batches) co_return pv::Err(std::move(batches).error());
  // There is a first batch because the address list is not empty, so at least one fetch was
  // submitted, and a successful run returns a batch for each.
  co_return concat_all(batches.value().front().schema(), batches.value());
}

// Handles lists that are out of order or contain repeats. It reads each distinct address once
// along with its row address, then rebuilds the requested order from those. For offsets 9, 4, 9 of
// one fragment it fetches 4 and 9 as rows 0 and 1, then gathers rows 1, 0, 1.
Task<Result<RecordBatch>> fetch_unordered(DatasetPtr ds, std::vector<uint64_t> addrs, OutputProjectionPtr projection) {
  auto with_addr_arrow =
      dt::schema::schema_merge_arrow_schema(*projection->read_schema, col::Schema(col::Fields{dt::row_addr_field()}));
  if (!with_addr_arrow) co_return pv::Err(std::move(with_addr_arrow).error());
  std::vector<uint64_t> sorted = addrs;
  std::sort(sorted.begin(), sorted.end());
  // unique removes only neighbouring repeats, so it depends on the sort just above.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::map<uint32_t, std::vector<uint32_t>> by_fragment;
  group_row_addresses_by_fragment(sorted, by_fragment);

  auto fds = fragment_dataset_of(*ds);
  std::vector<Task<Result<RecordBatch>>> fetches;
  // Fetches follow the dataset's fragment order, not the id order; that is harmless because the
  // gather step restores the request's order. Groups whose fragment isn't listed are never
  // fetched, so their addresses yield no rows, whereas fetch_sorted reports an error for them.
  for (const Fragment& f : ds->fragments()) {
    auto it = by_fragment.find(uint32_t(f.id));
    if (it == by_fragment.end()) continue;
    fetches.push_back(
        fetch_fragment_rows(fragment::FileFragment(fds, f), std::move(it->second), projection->read_schema, true));
    by_fragment.erase(it);
  }
  col::SchemaRef read_with_addr = dt::schema::schema_to_arrow_schema_ref(with_addr_arrow.value());
  if (fetches.empty()) {
    // Every address names a fragment the version lacks: no rows.
    auto out = RecordBatch::new_empty(dt::schema::schema_to_arrow_schema_ref(*projection->read_schema));
    co_return out;
  }
  auto parallelism = io_parallelism(*ds);
  if (!parallelism) co_return pv::Err(std::move(parallelism).error());
  auto batches = co_await run_fetches(parallelism.value(), std::move(fetches));
  if (!batches) co_return pv::Err(std::move(batches).error());
  RecordBatch combined;
  // A lone batch is used as it is, without a copy through concatenation.
  if (batches.value().size() == 1) {
    combined = std::move(batches.value().front());
  } else {
    auto c = concat_all(read_with_addr, batches.value());
    if (!c) co_return pv::Err(std::move(c).error());
    combined = std::move(c).value();
  }
  auto addr_col = combined.column_by_name("_rowaddr");
  const auto* got = addr_col ? col::as_primitive<col::UInt64Type>(*addr_col) : nullptr;
  if (!got) co_return pv::Err(Error::internal("_rowaddr column not found"));
  std::unordered_map<uint64_t, uint32_t> first_row;
  first_row.reserve(size_t(got->len()));
  // Maps each returned address to its row in the combined batch; emplace keeps the first row if an
  // address came back twice.
  for (int64_t r = 0; r < got->len(); ++r) first_row.emplace(got->value(r), uint32_t(r));
  std::vector<uint32_t> gather;
  gather.reserve(addrs.size());
  for (uint64_t a : addrs) {
    auto it = first_row.find(a);
    // An address that no fetch returned is skipped, so the result can have fewer rows than the
    // request. A repeated address adds its row index again.
    if (it != first_row.end()) gather.push_back(it->second);
  }
  // Drops the last column, which relies on the fetches placing _rowaddr after the read columns.
  // The subtraction can't wrap, as _rowaddr was just found.
  std::vector<size_t> keep(combined.num_columns() - 1);
  std::iota(keep.begin(), keep.end(), size_t{0});
  auto without = combined.project(keep);
  if (!without) co_return pv::Err(vexil_core::error_from_arrow_error(without.error()));
  auto taken = col::take_record_batch(without.value(), *col::UInt32Array::from_values(std::move(gather)));
  if (!taken) co_return pv::Err(vexil_core::error_from_arrow_error(taken.error()));
  co_return std::move(taken).value();
}

}  // namespace

// Resolves the request to addresses, picks the cheapest fetch their order allows, then applies the
// output expressions. The projection argument decides what is read; the request's own projection
// is used only for the schema of an empty result.
Task<Result<RecordBatch>> fetch_rows(TakeRequest request, OutputProjectionPtr projection) {
  auto resolved = co_await resolve_row_addrs(std::move(request));
  if (!resolved) co_return pv::Err(std::move(resolved).error());
  TakeRequest req = std::move(resolved).value();
  std::vector<uint64_t> addrs = *req.row_addrs;
  if (addrs.empty()) co_return co_await empty_result(req.projection);

  // Both flags start true, so a single address counts as contiguous. Sorted means strictly
  // ascending: a repeat clears it and leads to fetch_unordered, the one path that can return a row
  // twice.
  bool sorted = true, contiguous = true;
  for (size_t i = 1; i < addrs.size(); ++i) {
    if (addrs[i] <= addrs[i - 1]) sorted = false;
    // The fragment check matters at a boundary: 0x00000001ffffffff and 0x0000000200000000 differ
    // by one yet lie in different fragments, and one range read can't cover both.
    if (addrs[i] != addrs[i - 1] + 1 || (addrs[i] >> 32) != (addrs[0] >> 32)) contiguous = false;
  }
  Result<RecordBatch> batch = RecordBatch{};
  // Tested first because a contiguous list is also sorted.
  if (contiguous) {
    batch = co_await fetch_contiguous(req.dataset, std::move(addrs), projection);
  } else if (sorted) {
    batch = co_await fetch_sorted(req.dataset, std::move(addrs), projection);
  } else {
    batch = co_await fetch_unordered(req.dataset, std::move(addrs), projection);
  }
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return co_await apply_output_projection(std::move(projection), std::move(batch).value());
}

// Narrows the requested ids to rows that still exist, so the side fetch in take_with_siblings
// isn't asked for the others. A request built from addresses can't be mapped back to ids and fails
// as not supported.
Task<Result<std::vector<uint64_t>>> live_row_ids(TakeRequest request) {
  if (!request.row_ids) {
    co_return pv::Err(vexil_core::error::not_supported_from_str("mapping from row addresses to row ids"));
  }
  auto index = co_await load_row_address_index(request.dataset);
  if (!index) co_return pv::Err(std::move(index).error());
  std::vector<uint64_t> ids, addrs;
  if (const auto* lookup = index.value() ? index.value()->get() : nullptr) {
    for (uint64_t id : *request.row_ids) {
      // Ids unknown to the index are left out of both vectors, which keeps ids and addrs paired
      // position by position for the deletion filter.
      if (auto a = vexil_table::rowids::row_id_index_get(*lookup, id)) {
        ids.push_back(id);
        addrs.push_back(*a);
      }
    }
  } else {
    // Without an index a row id is itself the row address.
    ids = *request.row_ids;
    addrs = ids;
  }
  co_return co_await rowids::filter_deleted_addresses(
      rowids_context_of(*request.dataset), request.dataset->manifest().fragments, std::move(ids), std::move(addrs));
}

// Entry point for both kinds of request. An empty one, or one with neither ids nor addresses,
// returns a batch without rows and does no fetch. Plans without a blob schema go straight to
// fetch_rows, the others through the sibling join.
Task<Result<RecordBatch>> take_rows(TakeRequest request) {
  const size_t count = request.row_ids ? request.row_ids->size() : request.row_addrs ? request.row_addrs->size() : 0;
  if (count == 0) co_return co_await empty_result(request.projection);
  if (!request.projection->blob_schema) {
    // The pointer is copied out first because the request is moved in the same call, where the
    // order in which arguments are evaluated isn't fixed.
    auto projection = request.projection;
    co_return co_await fetch_rows(std::move(request), std::move(projection));
  }
  // live_row_ids consumes its argument, while the original request is still needed for the join.
  TakeRequest copy = request;
  auto live = co_await live_row_ids(std::move(copy));
  if (!live) co_return pv::Err(std::move(live).error());
  if (live.value().empty()) co_return co_await empty_result(request.projection);
  co_return co_await take_with_siblings(std::move(request), std::move(live).value());
}

// ---- sibling columns ------------------------------------------------------------

Task<std::pair<Result<RecordBatch>, Result<RecordBatch>>> join_main_and_blob_fetch(Task<Result<RecordBatch>> main,
                                                                                   Task<Result<RecordBatch>> blob) {
  // The blob fetch runs on the pool while this task runs the main one; both
  // finish before either result is looked at.
  auto blob_job = pv::runtime::spawn_joinable(pv::runtime::io_executor(), std::move(blob));
  Result<RecordBatch> main_batch = co_await std::move(main);
  auto joined = co_await blob_job.join();
  // A job that could not be joined becomes an ordinary error in the second slot, so the caller
  // handles it like a failed fetch.
  Result<RecordBatch> blob_batch =
      joined ? std::move(joined).value()
             : Result<RecordBatch>(pv::Err(Error::internal("blob fetch did not finish: " + joined.error().message)));
  co_return std::make_pair(std::move(main_batch), std::move(blob_batch));
}

// Reads the plan's own columns from the dataset and the sibling columns from its blob dataset,
// then sets them side by side. live_ids must list the surviving rows in request order, since rows
// are matched by position and no key is compared.
Task<Result<RecordBatch>> take_with_siblings(TakeRequest request, std::vector<uint64_t> live_ids) {
  auto blob = co_await open_blob_dataset(*request.dataset);
  if (!blob) co_return pv::Err(std::move(blob).error());
  if (!blob.value()) {
    co_return pv::Err(Error::internal("schema referenced sibling columns but there was no blob dataset"));
  }
  // The sibling columns are what the side fetch reads.
  auto sibling = std::make_shared<const OutputProjection>(
      proj::plan_projection_from_read_schema(request.projection->blob_schema, false));
  TakeRequest side;
  side.row_ids = std::move(live_ids);
  side.dataset = *blob.value();
  side.projection = request.projection;
  // When nothing is read from the main dataset, the side fetch alone supplies the rows and no join
  // is needed.
  if (request.projection->read_schema->fields.empty()) {
    co_return co_await fetch_rows(std::move(side), std::move(sibling));
  }
  // The main fetch must return plain columns: the expressions may refer to sibling columns, which
  // exist only after the merge. They are removed from this copy and run at the end from the
  // untouched plan.
  auto read_copy = std::make_shared<OutputProjection>(*request.projection);
  read_copy->output_exprs.reset();
  read_copy->blob_schema = nullptr;
  // Keeps the full plan alive, since the request holding it is moved into the fetch below.
  auto own = request.projection;
  auto [main, side_batch] = co_await join_main_and_blob_fetch(fetch_rows(std::move(request), read_copy),
                                                              fetch_rows(std::move(side), sibling));
  if (!main) co_return pv::Err(std::move(main).error());
  if (!side_batch) co_return pv::Err(std::move(side_batch).error());
  const RecordBatch& a = main.value();
  const RecordBatch& b = side_batch.value();
  // Unequal counts mean that positions no longer pair up, for instance when one side dropped a row
  // the other kept.
  if (a.num_rows() != b.num_rows()) {
    co_return pv::Err(Error::internal(
        fmt::format("the blob dataset returned {} rows for {} rows of the dataset", b.num_rows(), a.num_rows())));
  }
  // The dataset's own columns come first and the sibling columns follow, in the order each batch
  // has them.
  col::Fields fields = a.schema()->fields();
  std::vector<col::ArrayRef> columns = a.columns();
  for (size_t i = 0; i < b.num_columns(); ++i) {
    fields.push_back(b.schema()->field_ref(i));
    columns.push_back(b.column(i));
  }
  auto merged = RecordBatch::try_new(col::Schema::make(std::move(fields)), std::move(columns));
  if (!merged) co_return pv::Err(vexil_core::error_from_arrow_error(merged.error()));
  co_return co_await apply_output_projection(std::move(own), std::move(merged).value());
}

// ---- dataset offsets --------------------------------------------------------------

namespace {

// The live row count and the ascending deleted offsets of a fragment; the
// caller awaits at once, so the outputs outlive the task.
Task<vexil_core::Status> enter_fragment(fragment::FileFragment frag, uint64_t& live, std::vector<uint32_t>& deleted) {
  auto count = co_await frag.live_row_count();
  if (!count) co_return pv::Err(std::move(count).error());
  live = count.value();
  // The caller reuses one vector for all fragments, so a fragment without deletions must not
  // inherit the previous one's list.
  deleted.clear();
  // With no live rows no offset can land in this fragment, so reading its deletions would be
  // wasted work.
  if (frag.metadata().deletion_file && live > 0) {
    auto dv = co_await frag.deletion_vector_if_any();
    if (!dv) co_return pv::Err(std::move(dv).error());
    if (dv.value()) deleted = vexil_core::utils::deletion::deletion_vector_to_sorted_iter(**dv.value());
  }
  co_return vexil_core::Status{};
}

}  // namespace

// Maps offsets counted over live rows to physical row addresses. Offsets are visited in ascending
// order, so the fragments are walked once, front to back, and each result is written to the place
// of its offset in the input. Repeated offsets are fine and give the same address.
Task<Result<std::vector<uint64_t>>> offsets_to_row_addrs(DatasetPtr dataset, std::vector<uint64_t> offsets) {
  const size_t n = offsets.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts positions and leaves the offsets alone: for offsets 7, 2 the order is 1, 0, so 2 is
  // resolved first but stored in slot 1.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
  auto frags = fragment::list_file_fragments(fragment_dataset_of(*dataset));
  // An offset beyond the last live row keeps this all-ones value.
  std::vector<uint64_t> out(n, ~uint64_t{0});
  size_t fi = 0;
  uint64_t covered = 0;
  uint64_t live = 0;
  // Deleted offsets of the current fragment, ascending, and how many of them
  // lie below the physical row reached so far.
  std::vector<uint32_t> deleted;
  size_t passed = 0;
  bool exhausted = frags.empty();
  if (!exhausted) {
    auto s = co_await enter_fragment(frags[fi], live, deleted);
    passed = 0;
    if (!s) co_return pv::Err(std::move(s).error());
  }
  for (size_t pos : order) {
    const uint64_t off = offsets[pos];
    // Moves on until the offset falls into the current fragment. With live counts 3 and 5, offset
    // 4 passes the first fragment, covered becomes 3, and 4 < 3 + 5 stops the walk. Fragments
    // without live rows are stepped over by the same test.
    while (!exhausted && off >= covered + live) {
      covered += live;
      if (++fi == frags.size()) {
        exhausted = true;
        break;
      }
      auto s = co_await enter_fragment(frags[fi], live, deleted);
      // The count of passed deletions belongs to the previous fragment's list and has to restart
      // with the new one.
      passed = 0;
      if (!s) co_return pv::Err(std::move(s).error());
    }
    // Every later offset in the order is at least as large, so the remaining ones also lie past
    // the end.
    if (exhausted) continue;
    // The (off - covered)-th live row: step over the deleted rows before it.
    const uint64_t nth = off - covered;
    // With deleted rows 1, 2, 5 and nth = 2, the value goes from 2 to 3 to 4 and stops, since 5 is
    // above 4; the live rows are 0, 3, 4, and so on. passed carries over to the next offset
    // because offsets only grow, so the deletion list is scanned once per fragment.
    uint64_t physical = nth + passed;
    while (passed < deleted.size() && deleted[passed] <= physical) physical = nth + ++passed;
    out[pos] = (frags[fi].id() << 32) | uint32_t(physical);
  }
  co_return out;
}

Task<Result<RecordBatch>> take_offsets(DatasetPtr dataset, std::vector<uint64_t> offsets, ProjectionSpec spec) {
  // Planned before the empty check, so a bad projection is reported even when no offsets are
  // given.
  auto plan = projection_request_into_plan(*dataset, spec);
  if (!plan) co_return pv::Err(std::move(plan).error());
  auto projection = std::make_shared<const OutputProjection>(std::move(plan).value());
  if (offsets.empty()) co_return co_await empty_result(projection);
  // The dataset handle is copied here because the request below takes it over.
  auto addrs = co_await offsets_to_row_addrs(dataset, std::move(offsets));
  if (!addrs) co_return pv::Err(std::move(addrs).error());
  co_return co_await take_rows(TakeRequest::from_row_addrs(std::move(dataset), std::move(addrs).value(), projection));
}

}  // namespace vexil::dataset::take
