/*
 * Opens new data files and puts the writers of both file formats behind one interface. Opening
 * picks a name, creates the object in the store and wraps the writer that the version calls for.
 * Batches are then written in order, and finishing yields the row count and the record that a
 * fragment stores for the file. The factory functions at the end add an empty fragment, which the
 * caller fills from that record.
 */
#include "vexil/dataset/write/file_writer.h"

#include "pv/base/random.h"
#include "vexil_file/v2/writer.h"
#include "vexil_file/writer.h"
#include "vexil_table/format/self_described.h"

namespace vexil::dataset::write {

namespace vd = vexil_core::datatypes;
namespace tf = vexil_table::format;
namespace col = pv::columnar;

std::pair<uint32_t, uint32_t> data_file_version_parts(VexilFileVersion version) {
  switch (version) {
    case VexilFileVersion::Legacy:
      return {0, 2};
    case VexilFileVersion::V2_0:
    case VexilFileVersion::Stable:
      return {2, 0};
    case VexilFileVersion::V2_1:
    case VexilFileVersion::Next:
      return {2, 1};
  }
  // Reached only by a value outside the cases above, which is recorded like 2.0.
  return {2, 0};
}

// The empty completion tells the caller that nothing is left to wait for. The writer is held by
// reference and must outlive the task.
Task<Result<FinishedFile>> finish_file_whole(GenericFileWriter& writer) {
  auto finished = co_await writer.finish();
  if (!finished) co_return pv::Err(std::move(finished).error());
  co_return FinishedFile{finished.value().first, std::move(finished.value().second), std::nullopt};
}

// The default for a format that cannot finish in the background. V1FileWriter does not override
// it, so its files are complete on return.
Task<Result<FinishedFile>> GenericFileWriter::finish_file_in_background() { return finish_file_whole(*this); }

namespace {

// The second format's writer and the name its fragment records.
class FileWriterAdapter final : public GenericFileWriter {
 public:
  FileWriterAdapter(std::unique_ptr<vexil_file::v2::writer::FileWriter> writer, std::string name,
                    VexilFileVersion version)
      : writer_(std::move(writer)), name_(std::move(name)), version_(version) {}

  Task<Status> write(std::vector<col::RecordBatch> batches) override {
    for (const auto& b : batches) {
      auto s = co_await writer_->write_batch(b);
      if (!s) co_return s;
    }
    co_return Status{};
  }
  Task<Result<uint64_t>> tell() override { co_return writer_->tell(); }
  Task<Result<std::pair<uint32_t, tf::DataFile>>> finish() override {
    auto rows = co_await writer_->finish();
    if (!rows) co_return pv::Err(std::move(rows).error());
    // The record is built after the finish has succeeded, from the writer's field-to-column
    // mapping.
    co_return std::make_pair(uint32_t(rows.value()), record());
  }
  Task<Result<FinishedFile>> finish_file_in_background() override {
    auto finished = co_await writer_->finish_in_background();
    if (!finished) co_return pv::Err(std::move(finished).error());
    // The record can be handed out while the completion still runs. The file is complete only once
    // that handle reports success.
    co_return FinishedFile{uint32_t(finished.value().first), record(), std::move(finished.value().second)};
  }

 private:
  // The two lists are parallel: entry i of column_indices belongs to entry i of fields. Pairs (0,
  // 0) and (2, 1) give fields [0, 2] and column_indices [0, 1].
  tf::DataFile record() const {
    tf::DataFile f;
    // The bare file name, without the data directory that open_data_file_writer puts in front of
    // it.
    f.path = name_;
    for (const auto& [field, column] : writer_->field_columns()) {
      f.fields.push_back(int32_t(field));
      f.column_indices.push_back(int32_t(column));
    }
    auto [major, minor] = data_file_version_parts(version_);
    f.file_major_version = major;
    f.file_minor_version = minor;
    return f;
  }

  std::unique_ptr<vexil_file::v2::writer::FileWriter> writer_;
  std::string name_;
  VexilFileVersion version_;
};

// Keeps its own schema beside the writer, because the file's record is derived from it once the
// file is finished.
class V1FileWriter final : public GenericFileWriter {
 public:
  V1FileWriter(vexil_file::writer::LegacyFileWriter writer, vd::Schema schema)
      : writer_(std::move(writer)), schema_(std::move(schema)) {}

  Task<Status> write(std::vector<col::RecordBatch> batches) override {
    co_return co_await writer_.write(std::move(batches));
  }
  Task<Result<uint64_t>> tell() override { co_return writer_.tell(); }
  Task<Result<std::pair<uint32_t, tf::DataFile>>> finish() override {
    auto done = co_await vexil_file::writer::finish_file_writer(writer_);
    if (!done) co_return pv::Err(std::move(done).error());
    tf::DataFile f = tf::legacy_data_file(done.value(), schema_);
    co_return std::make_pair(done.value().num_rows, std::move(f));
  }

 private:
  vexil_file::writer::LegacyFileWriter writer_;
  vd::Schema schema_;
};

}  // namespace

Task<Result<std::pair<FragmentFileWriterPtr, std::string>>> open_data_file_writer(
    vexil_io::ObjectStorePtr store, pv::objectstore::Path base_dir, vd::Schema schema, VexilFileVersion version,
    bool retain_source_arrays) {
  // A random name lets several writes share the directory without agreeing on names.
  std::string name = pv::uuid_v4() + ".vexil";
  auto path = base_dir.child(kDataDir).child(name);
  auto object_writer = co_await vexil_io::object_store::object_store_create(*store, path);
  if (!object_writer) co_return pv::Err(std::move(object_writer).error());
  FragmentFileWriterPtr out;
  if (version == VexilFileVersion::Legacy) {
    // The writer takes a copy because the schema itself is moved into the adapter below.
    auto w = vexil_file::writer::FileWriter::from_object_writer(
        std::move(object_writer).value(), vd::schema::schema_try_copy(schema), {}, tf::first_format_schema_manifest());
    vexil_file::writer::LegacyFileWriter legacy{std::move(w), name};
    out = std::make_unique<V1FileWriter>(std::move(legacy), std::move(schema));
  } else {
    vexil_file::v2::writer::FileWriterOptions options;
    options.file_version = version;
    // Set only on request, so that the option otherwise keeps its own default.
    if (retain_source_arrays) options.retain_source_arrays = true;
    auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(object_writer).value(),
                                                                     std::move(schema), std::move(options));
    if (!w) co_return pv::Err(std::move(w).error());
    // The name is copied here and in the first-format branch, since it is also returned at the
    // end.
    out = std::make_unique<FileWriterAdapter>(std::move(w).value(), name, version);
  }
  co_return std::make_pair(std::move(out), std::move(name));
}

Task<Result<std::pair<FragmentFileWriterPtr, tf::Fragment>>> DataFileWriterFactory::new_writer() const {
  // The schema is shared by all the files of the factory, so each writer gets a copy that it may
  // consume.
  auto opened =
      co_await open_data_file_writer(store, base_dir, vd::schema::schema_try_copy(*schema), version, retain_source_arrays);
  if (!opened) co_return pv::Err(std::move(opened).error());
  // The file name is dropped here, as the record returned by finish carries it. The fragment gets
  // its files and row count from the caller later.
  co_return std::make_pair(std::move(opened.value().first), tf::Fragment{});
}

// The factory is held by reference and must stay alive until the task has finished.
Task<Result<std::pair<FragmentFileWriterPtr, tf::Fragment>>> start_fragment_file(const DataFileWriterFactory& factory) {
  co_return co_await factory.new_writer();
}

Task<Result<std::pair<FragmentFileWriterPtr, tf::Fragment>>> open_fragment_file(vexil_io::ObjectStorePtr store,
                                                                               pv::objectstore::Path directory,
                                                                               vd::Schema schema,
                                                                               VexilFileVersion version) {
  // Arrays are not retained on this path, since that member keeps its default of false.
  const DataFileWriterFactory factory{std::move(directory), std::make_shared<const vd::Schema>(std::move(schema)),
                                      std::move(store), version};
  // Awaited here instead of returning the inner task: new_writer reads the members of this local
  // factory, which must live until the file is open.
  co_return co_await factory.new_writer();
}

}  // namespace vexil::dataset::write
