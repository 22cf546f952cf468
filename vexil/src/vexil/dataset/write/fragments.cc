#include "vexil/dataset/write/fragments.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/this_coro.hpp>

#include "pv/runtime/task_set.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"

namespace vexil::dataset::write {

namespace vd = vexil_core::datatypes;
namespace tf = vexil_table::format;
namespace col = pv::columnar;
using vexil_core::Error;

constexpr std::string_view kTarget = "vexil::dataset::write";

namespace {

// The input cut into the chunks each write call receives.
class Chunker {
 public:
  Chunker(blob::BatchResultStreamPtr input, bool legacy, uint64_t file_rows, uint64_t group_rows)
      : input_(std::move(input)), legacy_(legacy), file_rows_(file_rows), group_rows_(group_rows) {}

  // The next chunk, an error, or nothing at the end.
  Task<std::optional<Result<std::vector<col::RecordBatch>>>> next() {
    using Out = std::optional<Result<std::vector<col::RecordBatch>>>;
    if (!legacy_) {
      while (pending_.empty()) {
        if (done_) co_return Out();
        auto item = co_await input_->next();
        if (!item) {
          done_ = true;
          co_return Out();
        }
        if (!item->has_value()) co_return Out(pv::Err(std::move(item->error())));
        cut(std::move(item->value()));
      }
      std::vector<col::RecordBatch> one{std::move(pending_.front())};
      pending_.pop_front();
      co_return Out(std::move(one));
    }
    // Groups of exactly `group_rows_` rows, the last one shorter.
    while (buffered_ < group_rows_ && !done_) {
      auto item = co_await input_->next();
      if (!item) {
        done_ = true;
        break;
      }
      if (!item->has_value()) co_return Out(pv::Err(std::move(item->error())));
      if (item->value().num_rows() == 0) continue;
      buffered_ += uint64_t(item->value().num_rows());
      pending_.push_back(std::move(item->value()));
    }
    if (buffered_ == 0) co_return Out();
    std::vector<col::RecordBatch> group;
    uint64_t need = std::min(group_rows_, buffered_);
    while (need > 0) {
      auto& front = pending_.front();
      const uint64_t rows = uint64_t(front.num_rows());
      if (rows <= need) {
        group.push_back(std::move(front));
        pending_.pop_front();
        need -= rows;
        buffered_ -= rows;
      } else {
        group.push_back(front.slice(0, int64_t(need)));
        front = front.slice(int64_t(need), int64_t(rows - need));
        buffered_ -= need;
        need = 0;
      }
    }
    co_return Out(std::move(group));
  }

 private:
  // Slices at every multiple of the file row limit in the stream's count.
  // A batch of no rows gives no slice, so it never opens a file.
  void cut(col::RecordBatch batch) {
    int64_t offset = 0;
    const int64_t n = batch.num_rows();
    while (offset < n) {
      const uint64_t to_boundary = file_rows_ - (seen_ % file_rows_);
      const int64_t take = int64_t(std::min<uint64_t>(to_boundary, uint64_t(n - offset)));
      pending_.push_back(offset == 0 && take == n ? batch : batch.slice(offset, take));
      offset += take;
      seen_ += uint64_t(take);
    }
  }

  blob::BatchResultStreamPtr input_;
  bool legacy_;
  uint64_t file_rows_;
  uint64_t group_rows_;
  uint64_t seen_ = 0;
  uint64_t buffered_ = 0;
  bool done_ = false;
  std::deque<col::RecordBatch> pending_;
};

// Each file's writer gets its own copy of the one shared schema. With
// `completing`, the last file is finished in the background and its
// completion left there.
Task<Result<std::vector<Fragment>>> write_stream(vexil_io::ObjectStorePtr store, pv::objectstore::Path base_dir,
                                                 std::shared_ptr<const Schema> schema,
                                                 blob::BatchResultStreamPtr stream, DatasetWriteParams params,
                                                 VexilFileVersion version,
                                                 std::optional<FileCompletion>* completing = nullptr) {
  const bool legacy = version == VexilFileVersion::Legacy;
  Chunker chunks(std::move(stream), legacy, params.max_file_rows, params.max_group_rows);
  const DataFileWriterFactory files{std::move(base_dir), std::move(schema), std::move(store), version,
                                    params.retain_source_arrays};
  std::vector<Fragment> fragments;
  FragmentFileWriterPtr writer;
  uint32_t rows_in_file = 0;
  const auto row_limit = uint32_t(params.max_file_rows);
  while (true) {
    auto chunk = co_await chunks.next();
    if (!chunk) break;
    if (!chunk->has_value()) co_return pv::Err(std::move(chunk->error()));
    if (!writer) {
      auto opened = co_await start_fragment_file(files);
      if (!opened) co_return pv::Err(std::move(opened).error());
      auto& [file_writer, fragment] = opened.value();
      auto begun = co_await params.progress->begin(fragment);
      if (!begun) co_return pv::Err(std::move(begun).error());
      fragments.push_back(std::move(fragment));
      writer = std::move(file_writer);
    }
    uint32_t rows = 0;
    for (const auto& b : chunk->value()) rows += uint32_t(b.num_rows());
    auto written = co_await writer->write(std::move(chunk->value()));
    if (!written) co_return pv::Err(std::move(written).error());
    rows_in_file += rows;
    bool full = rows_in_file >= row_limit;
    if (!full) {
      auto bytes = co_await writer->tell();
      if (!bytes) co_return pv::Err(std::move(bytes).error());
      full = bytes.value() >= params.max_file_bytes;
    }
    if (full) {
      auto w = std::move(writer);
      auto finished = co_await w->finish();
      if (!finished) co_return pv::Err(std::move(finished).error());
      auto completed = co_await params.progress->complete(fragments.back());
      if (!completed) co_return pv::Err(std::move(completed).error());
      fragments.back().physical_rows = finished.value().first;
      fragments.back().files.push_back(std::move(finished.value().second));
      rows_in_file = 0;
    }
  }
  if (writer) {
    // The last file gets no completion report: callers learn of it from
    // the result.
    auto finishing = completing ? writer->finish_file_in_background() : finish_file_whole(*writer);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return pv::Err(std::move(finished).error());
    fragments.back().physical_rows = finished.value().rows;
    fragments.back().files.push_back(std::move(finished.value().file));
    if (completing) *completing = std::move(finished.value().completion);
  }
  co_return fragments;
}

// A stream that ends in an error once `stopped` is set: the blob side of a
// write that was dropped stops at its next chunk, its open file dropped
// unfinished, instead of writing the rest of the input for nobody.
class StoppableStream final : public blob::BatchResultStream {
 public:
  StoppableStream(blob::BatchResultStreamPtr inner, std::shared_ptr<const std::atomic<bool>> stopped)
      : inner_(std::move(inner)), stopped_(std::move(stopped)) {}
  col::SchemaRef schema() const override { return inner_->schema(); }
  Task<std::optional<Result<col::RecordBatch>>> next() override {
    if (stopped_->load()) co_return std::optional<Result<col::RecordBatch>>(pv::Err(dropped()));
    auto item = co_await inner_->next();
    if (item && stopped_->load()) co_return std::optional<Result<col::RecordBatch>>(pv::Err(dropped()));
    co_return item;
  }

 private:
  static Error dropped() { return Error::internal("The write this blob side belongs to was dropped"); }
  blob::BatchResultStreamPtr inner_;
  std::shared_ptr<const std::atomic<bool>> stopped_;
};

// Stops the blob side of a write that ends before it joined that side (the
// write dropped while it waited): the side is cancelled where it waits, and
// told to stop at its next chunk where it cannot be.
template <class Handle>
struct BlobSideStop {
  const Handle& handle;
  std::shared_ptr<std::atomic<bool>> stopped;
  bool joined = false;
  ~BlobSideStop() {
    if (joined) return;
    stopped->store(true);
    handle.abort();
  }
};

Schema schema_of_class(const Schema& s, vd::StorageClass c) {
  Schema out;
  out.metadata = s.metadata;
  for (const auto& f : s.fields)
    if (f.storage_class == c) out.fields.push_back(f);
  return out;
}

Task<Result<FragmentWriteResult>> write_internal(std::shared_ptr<const tf::Manifest> dataset,
                                                 vexil_io::ObjectStorePtr store, pv::objectstore::Path base_dir,
                                                 const Schema& schema, blob::BatchResultStreamPtr data,
                                                 DatasetWriteParams params) {
  {
    auto limits = check_write_limits(params);
    if (!limits) co_return pv::Err(std::move(limits).error());
  }
  params.max_group_rows = std::min(params.max_group_rows, params.max_file_rows);

  // The schema the rows are written in: the caller's, or for an append
  // the dataset's own fields in the caller's order.
  const Schema* target = &schema;
  Schema appended;
  VexilFileVersion version = VexilFileVersion::V2_0;
  if (!dataset) {
    version = params.storage_version.value_or(VexilFileVersion::V2_0);
  } else if (params.mode == WriteMode::Overwrite) {
    auto stored = tf::storage_format_file_version(dataset->data_storage_format);
    if (!stored) co_return pv::Err(std::move(stored).error());
    version = params.storage_version.value_or(stored.value());
  } else {
    // Dictionaries are compared: appended keys index into the values the
    // dataset's schema keeps.
    vd::SchemaMatchOptions o;
    o.match_dictionary = true;
    o.allow_missing_nullable = true;
    o.ignore_order = true;
    o.nullability = vd::NullabilityMatch::Ignore;
    auto ok = vd::schema::schema_check_compatible(schema, dataset->schema, o);
    if (!ok) co_return pv::Err(std::move(ok).error());
    auto projected = vd::schema::schema_project_by_arrow_like_schema(
        dataset->schema, schema, vd::MissingFieldPolicy::Fail, vd::TypeMismatchPolicy::Fail);
    if (!projected) co_return pv::Err(std::move(projected).error());
    appended = std::move(projected).value();
    target = &appended;
    auto stored = tf::storage_format_file_version(dataset->data_storage_format);
    if (!stored) co_return pv::Err(std::move(stored).error());
    version = stored.value();
  }

  // The stream's columns, each of the write schema's type: a column of
  // another type is refused here, since its arrays would otherwise be
  // written under the schema's type and the file could not be read back.
  auto incoming = vd::schema::schema_from_arrow_schema(*data->schema());
  if (!incoming) co_return pv::Err(std::move(incoming).error());
  auto written_r = vd::schema::schema_project_by_arrow_like_schema(*target, incoming.value(), vd::MissingFieldPolicy::Fail,
                                                                   vd::TypeMismatchPolicy::Fail);
  if (!written_r) co_return pv::Err(std::move(written_r).error());
  Schema written = std::move(written_r).value();

  bool has_blobs = false;
  for (const auto& f : written.fields) has_blobs |= f.storage_class == vd::StorageClass::Blob;
  if (has_blobs && !params.move_stable_row_ids)
    co_return pv::Err(vexil_core::error::invalid_input_from_str("The blob storage class requires move stable row ids"));

  auto [main_stream, blob_stream] = blob::split_blob_stream(std::move(data), written);
  // The files are declared with the stream's own columns, in the stream's
  // order, not with the whole write schema: a caller handing the dataset's
  // schema with rows of fewer columns, or of the same columns in another
  // order, would otherwise get files whose declared fields are not the
  // arrays written under them (a column missing, or two columns' values
  // stored under each other's ids). Without blobs every field is written to
  // the main files.
  auto main_schema = std::make_shared<const Schema>(has_blobs ? schema_of_class(written, vd::StorageClass::Default)
                                                              : std::move(written));
  FragmentWriteResult out;
  if (!blob_stream) {
    auto main = co_await write_stream(store, base_dir, main_schema, std::move(main_stream), params, version,
                                      params.finish_last_file_in_background ? &out.completing : nullptr);
    if (!main) co_return pv::Err(std::move(main).error());
    out.main = WrittenFragments{std::move(main).value(), std::move(main_schema)};
    co_return out;
  }

  DatasetWriteParams blob_params;
  blob_params.max_file_rows = params.max_file_rows;
  blob_params.max_file_bytes = params.max_file_bytes;
  blob_params.object_store_params = params.object_store_params;
  blob_params.commit_handler = params.commit_handler;
  blob_params.store_registry = params.store_registry;
  blob_params.storage_version = params.storage_version;
  blob_params.move_stable_row_ids = true;
  blob_params.v2_manifest_naming = true;
  // The blob side keeps the default group size whatever the file limit.
  blob_params.max_group_rows = 1024;
  auto blob_schema = std::make_shared<const Schema>(schema_of_class(written, vd::StorageClass::Blob));

  // Both halves of the split must be pulled: the blob write runs beside,
  // inside the write's span like the rest of the write.
  auto ex = co_await boost::asio::this_coro::executor;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  blob::BatchResultStreamPtr stoppable = std::make_unique<StoppableStream>(std::move(blob_stream), stopped);
  auto blob_handle = pv::runtime::spawn_joinable(
      ex, pv::tracing::in_span(pv::tracing::Span::current(),
                               write_stream(store, base_dir.child(blob::kBlobsDir), blob_schema, std::move(stoppable),
                                            std::move(blob_params), version)));
  BlobSideStop<decltype(blob_handle)> stop_blob_side{blob_handle, stopped};
  auto main = co_await write_stream(store, base_dir, main_schema, std::move(main_stream), params, version);
  // Both runs finish before either result is looked at; the main run's
  // error comes first.
  auto blob_joined = co_await blob_handle.join();
  stop_blob_side.joined = true;
  if (!main) co_return pv::Err(std::move(main).error());
  if (!blob_joined) co_return pv::Err(vexil_core::error_from_join_error(blob_joined.error()));
  auto blob = std::move(blob_joined).value();
  if (!blob) co_return pv::Err(std::move(blob).error());
  out.main = WrittenFragments{std::move(main).value(), std::move(main_schema)};
  out.blob = WrittenFragments{std::move(blob).value(), std::move(blob_schema)};
  co_return out;
}

}  // namespace

Task<Result<std::vector<Fragment>>> write_stream_to_fragments(vexil_io::ObjectStorePtr store,
                                                              pv::objectstore::Path base_dir, Schema schema,
                                                              blob::BatchResultStreamPtr stream,
                                                              DatasetWriteParams params, VexilFileVersion version) {
  auto limits = check_write_limits(params);
  if (!limits)
    return [](Error e) -> Task<Result<std::vector<Fragment>>> {
      co_return pv::Err(std::move(e));
    }(std::move(limits).error());
  return write_stream(std::move(store), std::move(base_dir), std::make_shared<const Schema>(std::move(schema)),
                      std::move(stream), std::move(params), version);
}

Task<Result<FragmentWriteResult>> write_fragments_internal(std::shared_ptr<const tf::Manifest> dataset,
                                                           vexil_io::ObjectStorePtr store,
                                                           pv::objectstore::Path base_dir, const Schema& schema,
                                                           blob::BatchResultStreamPtr data, DatasetWriteParams params) {
  // The whole write runs inside its span, entered again at each resumption.
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "write_fragments_internal");
  return pv::tracing::in_span(std::move(span), write_internal(std::move(dataset), std::move(store),
                                                              std::move(base_dir), schema, std::move(data),
                                                              std::move(params)));
}

}  // namespace vexil::dataset::write
