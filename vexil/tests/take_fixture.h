// Datasets of a few fragments written on the local disk for the take,
// count, sample and delete tests, with an in-memory model of their rows:
// second-format data files, deletion files of both forms, stable row ids
// when asked, manifests published through the rename handler.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/dataset.h"
#include "vexil_file/v2/writer.h"
#include "vexil_table/io/deletion.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::dataset::testing {

namespace colr = pv::columnar;
namespace dlt = vexil_core::utils::deletion;
using vexil_encoding::version::VexilFileVersion;
using vexil_table::format::Fragment;

// Length of each `vec` list. The schema, the generated values and the regrouping in chunk_batch
// all use it, so they must change together.
inline constexpr int32_t kDim = 4;

// id Int64, text Utf8, vec FixedSizeList<Float32, 4>.
inline tf::Schema chunk_schema() {
  colr::Schema as(
      {colr::Field::make("id", colr::DataType::int64(), true), colr::Field::make("text", colr::DataType::utf8(), true),
       colr::Field::make("vec", colr::DataType::fixed_size_list_of(colr::DataType::float32(), kDim), true)});
  return vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
}

// Text and vector values are pure functions of the id, so a test can work out the expected content
// of a row from ModelRow::id alone.
inline std::string text_of(int64_t id) { return "row-" + std::to_string(id); }
// Row 7 holds 7.0, 7.1, 7.2 and 7.3, computed in float, so a comparison should call this function
// again instead of using decimal literals.
inline float vec_value(int64_t id, int j) { return float(id) + float(j) / 10.0f; }

inline colr::RecordBatch chunk_batch(const std::vector<int64_t>& ids) {
  std::vector<std::optional<std::string>> texts;
  std::vector<float> values;
  for (int64_t id : ids) {
    texts.push_back(text_of(id));
    // Values are laid out row after row, so ids {1, 2} give eight floats that from_values below
    // cuts into two lists of kDim.
    for (int j = 0; j < kDim; ++j) values.push_back(vec_value(id, j));
  }
  auto vec = colr::FixedSizeListArray::from_values(colr::Float32Array::from_values(values), kDim).value();
  auto arrow = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(chunk_schema());
  // Arrays are matched to fields by position and must stay in the order of chunk_schema.
  return colr::RecordBatch::try_new(arrow, {colr::Int64Array::from_values(ids), colr::StringArray::from(texts), vec})
      .value();
}

// One stored row of the model.
struct ModelRow {
  uint64_t row_id = 0;
  // Fragment id in the high 32 bits, offset within the fragment in the low 32: offset 3 of
  // fragment 2 is 0x200000003.
  uint64_t address = 0;
  int64_t id = 0;
  // Deleted rows stay in the model so that the offsets of the rows after them do not move.
  bool deleted = false;
};

// Keeps fragments_ (what gets published) and rows_ (what should be read back) in step. A test sets
// stable_ and file_version_ first, since both add_fragment and publish read them, then adds
// fragments, marks deletions and publishes; changes made after a publish show up only in the next
// one.
class ModelDataset : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("take");
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(store);
    base_ = base;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a data file of the rows `ids` as fragment `fid`; with stable row
  // ids the rows get the next ids in turn.
  Fragment add_fragment(uint64_t fid, const std::vector<int64_t>& ids) {
    // The running counter keeps file names distinct even when a fragment id is used again.
    const std::string name = "f" + std::to_string(fid) + "-" + std::to_string(files_++) + ".vexil";
    auto writer_obj =
        pv::runtime::block_on(vexil_io::object_store::object_store_create(*store_, base_.child("data").child(name)));
    EXPECT_TRUE(writer_obj.has_value());
    vexil_file::v2::writer::FileWriterOptions options;
    options.file_version = file_version_;
    auto w =
        vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(writer_obj).value(), chunk_schema(), options);
    EXPECT_TRUE(w.has_value());
    auto writer = std::move(w).value();
    EXPECT_TRUE(pv::runtime::block_on(writer->write_batch(chunk_batch(ids))).has_value());
    EXPECT_TRUE(pv::runtime::block_on(writer->finish()).has_value());
    Fragment f;
    f.id = fid;
    f.physical_rows = ids.size();
    tf::DataFile file;
    file.path = name;
    file.file_major_version = 2;
    file.file_minor_version = file_version_ == VexilFileVersion::V2_1 ? 1 : 0;
    // Both lists are filled in the same pass, so entry i of column_indices belongs to entry i of
    // fields.
    for (auto [field, column] : writer->field_columns()) {
      file.fields.push_back(int32_t(field));
      file.column_indices.push_back(int32_t(column));
    }
    f.files.push_back(file);
    std::vector<uint64_t> row_ids;
    for (size_t i = 0; i < ids.size(); ++i) {
      ModelRow r;
      r.address = (fid << 32) | i;
      // Without stable ids the row id is simply the address. With them, a first fragment of three
      // rows takes 0 to 2 and the next fragment starts at 3, whatever its fragment id.
      r.row_id = stable_ ? next_row_id_++ : r.address;
      r.id = ids[i];
      row_ids.push_back(r.row_id);
      rows_[fid].push_back(r);
    }
    if (stable_) {
      vexil_table::rowids::RowIdSequence seq;
      // The ids were handed out consecutively, so a half-open range covers them: 3, 4, 5 becomes 3
      // to 6. An empty fragment keeps the default sequence, as front() and back() need an element.
      if (!row_ids.empty()) seq = vexil_table::rowids::RowIdSequence::from_range(row_ids.front(), row_ids.back() + 1);
      f.row_id_meta = tf::RowIdMeta::inline_bytes(vexil_table::rowids::encode_row_id_sequence(seq));
    }
    fragments_.push_back(f);
    return f;
  }

  // Marks offsets of a fragment deleted, in the bitmap form when asked.
  void mark_deleted(uint64_t fid, const std::vector<uint32_t>& offsets, bool bitmap = false) {
    auto it = std::find_if(fragments_.begin(), fragments_.end(), [&](const Fragment& f) { return f.id == fid; });
    ASSERT_NE(it, fragments_.end());
    dlt::DeletionVector dv = dlt::DeletionVector::none();
    // The new deletion file replaces the fragment's earlier one, so it must repeat the old
    // deletions: deleting 1 and later 3 writes both. The cast drops the fragment id from the
    // address and leaves the offset.
    for (const auto& r : rows_[fid])
      if (r.deleted) dlt::deletion_vector_extend(dv, std::vector<uint32_t>{uint32_t(r.address)});
    // Offsets index the model directly and must be below the fragment's row count.
    for (uint32_t o : offsets) rows_[fid][o].deleted = true;
    dlt::deletion_vector_extend(dv, offsets);
    // Changes only the form of the vector; the set of offsets is the same.
    if (bitmap) dv = dlt::DeletionVector::bitmap(dlt::deletion_vector_to_bitmap(dv));
    bool all = std::all_of(rows_[fid].begin(), rows_[fid].end(), [](const ModelRow& r) { return r.deleted; });
    // A fragment with no live rows is dropped from both the list and the model, and no deletion
    // file is written for it.
    if (all) {
      fragments_.erase(it);
      rows_.erase(fid);
      return;
    }
    // Here version_ is still the last published version, or 0 before the first publish, because
    // publish increments it later.
    auto saved =
        pv::runtime::block_on(vexil_table::io::deletion::save_deletion_vector(base_, fid, version_, dv, *store_));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    it->deletion_file = *saved.value();
  }

  // Publishes the fragments as the next version and opens it.
  DatasetPtr publish() {
    auto format = file_version_ ? tf::data_storage_format_new(*file_version_) : tf::data_storage_format_default();
    auto m = tf::manifest_new(chunk_schema(), tf::make_fragments(fragments_), format, std::nullopt);
    // The first publish produces version 1.
    m.version = ++version_;
    if (stable_) {
      m.reader_feature_flags |= tf::kFlagStableRowIds;
      m.writer_feature_flags |= tf::kFlagStableRowIds;
      // Records the first unused id, which is above every id given to a row so far.
      m.next_row_id = next_row_id_;
    }
    m.reader_feature_flags |= tf::kFlagDeletionFiles;
    m.writer_feature_flags |= tf::kFlagDeletionFiles;
    auto published = publish_by_hand(store_, base_, m, vc::ManifestNamingScheme::V2, true);
    EXPECT_TRUE(published.has_value()) << published.error().display();
    auto ds = pv::runtime::block_on(DatasetBuilder::from_uri(dir_.string()).with_session(session_).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::make_shared<const Dataset>(std::move(ds).value());
  }

  // The model's live rows in dataset-offset order.
  std::vector<ModelRow> live_rows() const {
    // Follows the order of fragments_, which is insertion order, and not the id order of the rows_
    // map.
    std::vector<ModelRow> out;
    for (const Fragment& f : fragments_)
      for (const auto& r : rows_.at(f.id))
        if (!r.deleted) out.push_back(r);
    return out;
  }
  // Also finds deleted rows, so callers check the flag themselves. Returns null for an unknown
  // fragment, one dropped by mark_deleted, or an offset past the end. The pointer refers into
  // rows_ and does not outlive removal of its fragment.
  const ModelRow* row_at_address(uint64_t a) const {
    auto it = rows_.find(a >> 32);
    if (it == rows_.end() || (a & 0xFFFFFFFF) >= it->second.size()) return nullptr;
    return &it->second[a & 0xFFFFFFFF];
  }
  // Scans every row, deleted ones included, and works for both kinds of row id.
  const ModelRow* row_with_id(uint64_t id) const {
    for (const auto& [fid, rows] : rows_)
      for (const auto& r : rows)
        if (r.row_id == id) return &r;
    return nullptr;
  }

  std::filesystem::path dir_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
  // Shared by all datasets a test opens through publish.
  SessionPtr session_ = new_session();
  bool stable_ = false;
  // The layout of the data files written; 2.0 when absent.
  std::optional<VexilFileVersion> file_version_;
  // Never goes back, even when a fragment is dropped, so stable ids are not reused within a test.
  uint64_t next_row_id_ = 0;
  uint64_t version_ = 0;
  size_t files_ = 0;
  std::vector<Fragment> fragments_;
  std::map<uint64_t, std::vector<ModelRow>> rows_;
};

// The `id` column of a batch.
inline std::vector<int64_t> ids_of(const colr::RecordBatch& b) {
  auto c = b.column_by_name("id");
  if (!c) return {};
  // A missing column or a null result from the cast gives an empty vector, so a test comparing ids
  // fails on the comparison instead of crashing.
  auto* a = colr::as_primitive<colr::Int64Type>(*c);
  return a ? std::vector<int64_t>(a->values().begin(), a->values().end()) : std::vector<int64_t>{};
}

}  // namespace vexil::dataset::testing
