/*
 * Turns a stream of record batches into a new dataset version: create, append or overwrite. Each
 * entry point ends in one path, in which the target is resolved to a store, a handler and perhaps
 * an opened dataset, the parameters and schema are checked, the data files are written, and a
 * transaction naming them is built. The commit runs last and separately, so a caller can stop
 * before it and keep the transaction with its context. That context travels by value through the
 * steps, so the commit works with the same store, handler and file version that the write settled
 * on.
 */
#include "vexil/dataset/write/insert.h"

#include "vexil/dataset/builder.h"
#include "vexil_query/utils.h"

namespace vexil::dataset::write {

namespace vd = vexil_core::datatypes;
namespace tf = vexil_table::format;
using vexil_core::ErrorKind;

namespace {

// The manifest is set only for an opened dataset. A plain location leaves it at its default, which
// is how the later checks and the write learn that there is nothing to build on.
WriteTargetView view_of(const InsertContext& c) {
  WriteTargetView v;
  if (const auto* ds = std::get_if<DatasetPtr>(&c.target)) {
    v.uri = (*ds)->uri();
    v.manifest = (*ds)->manifest_ptr();
  } else {
    v.uri = std::get<std::string>(c.target);
  }
  return v;
}

Task<Result<InsertContext>> resolve(DatasetWriteTarget target, DatasetWriteParams params) {
  InsertContext c;
  c.params = std::move(params);
  // An opened dataset brings its own store, base path and commit handler, so the store and handler
  // options in the parameters are not consulted for them here.
  if (const auto* ds = std::get_if<DatasetPtr>(&target)) {
    c.object_store = (*ds)->object_store();
    c.base_path = (*ds)->base();
    c.commit_handler = (*ds)->commit_handler();
    c.target = *ds;
  } else {
    const std::string uri = std::get<std::string>(target);
    vexil_io::StoreParams store_params = c.params.object_store_params.value_or(vexil_io::StoreParams());
    auto resolved = co_await vexil_io::object_store::object_store_for_new_location(c.params.store_registry, uri,
                                                                                   std::move(store_params));
    if (!resolved) co_return pv::Err(std::move(resolved).error());
    // The handler is resolved once, after the store: a caller's handler is
    // checked against the location before any scheme-chosen one is built.
    auto handler = co_await resolve_commit_handler(uri, c.params.commit_handler, c.params.object_store_params);
    if (!handler) co_return pv::Err(std::move(handler).error());
    c.object_store = std::make_shared<const vexil_io::ObjectStore>(std::move(resolved.value().first));
    c.base_path = std::move(resolved.value().second);
    c.commit_handler = std::move(handler).value();
    auto b = builder::DatasetBuilder::from_uri(uri).with_store_registry(c.params.store_registry);
    // The open gets the caller's store options, handler and session, each only when set, so the
    // existing dataset is looked for with the same access the write will use.
    if (c.params.object_store_params) b = std::move(b).with_store_params(*c.params.object_store_params);
    if (c.params.commit_handler) b = std::move(b).with_commit_handler(c.params.commit_handler);
    if (c.params.session) b = std::move(b).with_session(c.params.session);
    auto opened = co_await std::move(b).load();
    if (opened) {
      c.target = std::make_shared<const Dataset>(std::move(opened).value());
    } else if (opened.error().kind() == ErrorKind::DatasetNotFound || opened.error().kind() == ErrorKind::NotFound) {
      // Only the two not-found kinds mean "create here". Any other failure is returned, because
      // treating an unreadable dataset as an absent one would start a new dataset over it.
      c.target = uri;
    } else {
      co_return pv::Err(std::move(opened).error());
    }
  }
  // Has to come after the open: the view is built from `c.target`, and the file version may depend
  // on the dataset found there.
  auto version = storage_version_for(view_of(c), c.params);
  if (!version) co_return pv::Err(std::move(version).error());
  c.storage_version = version.value();
  co_return c;
}

Task<Result<std::pair<Transaction, InsertContext>>> uncommitted(DatasetWriteTarget target,
                                                                std::optional<DatasetWriteParams> params,
                                                                blob::BatchResultStreamPtr data, Schema schema) {
  // Named before the await: g++ 12 destroys temporaries of an awaited call twice.
  DatasetWriteParams resolved_params = params ? std::move(*params) : DatasetWriteParams{};
  auto context = co_await resolve(std::move(target), std::move(resolved_params));
  if (!context) co_return pv::Err(std::move(context).error());
  InsertContext c = std::move(context).value();
  const WriteTargetView view = view_of(c);
  auto checked = check_write_params(view, c.params, schema);
  if (!checked) co_return pv::Err(std::move(checked).error());
  if (c.params.mode != WriteMode::Append) {
    // A new schema (create, overwrite) gets its own field ids.
    bool missing = false;
    // A negative id marks a field that has none yet. One such field is enough to have ids set on
    // the schema. An append skips this and leaves the schema's ids as they came.
    for (const auto* f : vd::schema::schema_fields_pre_order_vec(schema)) missing |= f->id < 0;
    if (missing) vd::schema::schema_set_field_ids(schema);
  }
  // `schema` goes in by reference, so it may be moved only once this await is over. The parameters
  // are copied into the call, which leaves `c.params` whole for the transaction and the commit.
  auto written =
      co_await write_fragments_internal(view.manifest, c.object_store, c.base_path, schema, std::move(data), c.params);
  if (!written) co_return pv::Err(std::move(written).error());
  // Reads the mode and target out of `c`, so it must run before `c` is moved into the result.
  Transaction t = make_transaction(std::move(schema), std::move(written).value(), c);
  co_return std::make_pair(std::move(t), std::move(c));
}

Task<Result<Dataset>> insert_stream(DatasetWriteTarget target, std::optional<DatasetWriteParams> params,
                                    blob::BatchResultStreamPtr data, Schema schema) {
  // A failure up to this point returns without a commit having been attempted.
  auto prepared = co_await uncommitted(std::move(target), std::move(params), std::move(data), std::move(schema));
  if (!prepared) co_return pv::Err(std::move(prepared).error());
  co_return co_await commit_insert(std::move(prepared.value().first), std::move(prepared.value().second));
}

Task<Result<Dataset>> run_reader(DatasetWriteTarget target, std::optional<DatasetWriteParams> params,
                                 std::unique_ptr<pv::columnar::RecordBatchReader> reader) {
  // The schema comes with the dictionaries of the first batch (the first
  // file format stores them with the schema, and an append is checked
  // against them) and is validated before the write begins.
  auto converted = co_await vexil_query::utils::stream_and_schema_from_reader(std::move(reader));
  if (!converted) co_return pv::Err(std::move(converted).error());
  auto [query_stream, schema] = std::move(converted).value();
  auto stream = blob::from_query_stream(std::move(query_stream));
  co_return co_await insert_stream(std::move(target), std::move(params), std::move(stream), std::move(schema));
}

}  // namespace

// Works on copies of the target and parameters, so the insert can still be run afterwards.
Task<Result<InsertContext>> DatasetInsert::resolve_target() const {
  return resolve(target_, params_ ? *params_ : DatasetWriteParams{});
}

Transaction make_transaction(Schema input_schema, FragmentWriteResult written, const InsertContext& context) {
  const bool append = context.params.mode == WriteMode::Append;
  // Used for the main and the blob side alike, so both get the same kind of operation. An append
  // drops the schema passed in; only an overwrite carries one.
  auto op_of = [&](std::vector<Fragment> fragments, Schema schema) -> Operation {
    if (append) return Operation{op::Append{std::move(fragments)}};
    return Operation{op::Overwrite{std::move(fragments), std::move(schema), std::nullopt}};
  };
  // The version the transaction is based on: an opened dataset at version 7 gives 7, a bare
  // location stays at 0.
  uint64_t read_version = 0;
  if (const auto* ds = std::get_if<DatasetPtr>(&context.target)) read_version = (*ds)->version();
  std::optional<Operation> blob_op;
  // The blob schema is shared and const, so the operation takes a copy of it.
  if (written.blob)
    blob_op = op_of(std::move(written.blob->fragments), vd::schema::schema_try_copy(*written.blob->schema));
  Operation main = op_of(std::move(written.main.fragments), std::move(input_schema));
  return new_transaction(read_version, std::move(main), std::move(blob_op));
}

// Hands the commit the store and handler that `resolve` settled, not the raw parameters, so the
// version is published where the files were written.
Task<Result<Dataset>> commit_insert(Transaction transaction, InsertContext context) {
  CommitRequest request(context.target);
  request.move_stable_row_ids = context.params.move_stable_row_ids;
  request.storage_format = context.storage_version;
  request.store_registry = context.params.store_registry;
  request.v2_manifest_paths = context.params.v2_manifest_naming;
  request.commit_handler = context.commit_handler;
  request.object_store = context.object_store;
  if (context.params.object_store_params) request.store_params = context.params.object_store_params;
  if (context.params.session) request.session = context.params.session;
  co_return co_await std::move(request).commit(std::move(transaction));
}

// Not a coroutine itself: it moves the members into the parameters of one, which owns them from
// then on. The returned task therefore does not refer to this object, and a temporary
// DatasetInsert may be gone before the task is awaited.
Task<Result<Dataset>> DatasetInsert::run(std::unique_ptr<pv::columnar::RecordBatchReader> reader) && {
  return run_reader(std::move(target_), std::move(params_), std::move(reader));
}

Task<Result<Dataset>> DatasetInsert::run_stream(blob::BatchResultStreamPtr data, Schema schema) && {
  return insert_stream(std::move(target_), std::move(params_), std::move(data), std::move(schema));
}

Task<Result<std::pair<Transaction, InsertContext>>> DatasetInsert::run_uncommitted(blob::BatchResultStreamPtr data,
                                                                                   Schema schema) && {
  return uncommitted(std::move(target_), std::move(params_), std::move(data), std::move(schema));
}

Task<Result<Dataset>> write_dataset(DatasetWriteTarget target, DatasetWriteParams params,
                                    std::unique_ptr<pv::columnar::RecordBatchReader> reader) {
  return run_reader(std::move(target), std::move(params), std::move(reader));
}

Task<Result<Dataset>> write_dataset(DatasetWriteTarget target,
                                    std::unique_ptr<pv::columnar::RecordBatchReader> reader) {
  return run_reader(std::move(target), std::nullopt, std::move(reader));
}

}  // namespace vexil::dataset::write
