// The records of one dataset version: the manifest, its fragments and their
// data files, deletion files and row-id metadata, the writer and the storage
// format; the computations over them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/version.h"

namespace vexil_table::format {

using vexil_core::datatypes::Schema;
using vexil_encoding::version::VexilFileVersion;
using u128 = unsigned __int128;

inline constexpr std::string_view kWriterLibrary = "vexil";
inline constexpr std::string_view kWriterLibraryVersion = "0.21.0";
inline constexpr std::string_view kFileFormatName = "vexil";

struct DataFile {
  std::string path;
  std::vector<int32_t> fields;
  // Per entry of `fields`, its column in a version-2 file (negative: none);
  // empty for legacy files.
  std::vector<int32_t> column_indices;
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;

  friend bool operator==(const DataFile&, const DataFile&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

enum class DeletionFileType : uint8_t { Array, Bitmap };
void debug_fmt(pv::DebugWriter& w, DeletionFileType t);

struct DeletionFile {
  uint64_t read_version = 0;
  uint64_t id = 0;
  DeletionFileType file_type = DeletionFileType::Array;
  std::optional<uint64_t> num_deleted_rows;

  friend bool operator==(const DeletionFile&, const DeletionFile&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;

  friend bool operator==(const ExternalFile&, const ExternalFile&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

// Where a fragment's stable row ids are kept: the serialized sequence
// itself, or a byte range of another file holding it.
struct RowIdMeta {
  struct Inline {
    std::vector<uint8_t> bytes;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  struct External {
    ExternalFile file;
    friend bool operator==(const External&, const External&) = default;
  };
  std::variant<Inline, External> value;

  static RowIdMeta inline_bytes(std::vector<uint8_t> b) { return {Inline{std::move(b)}}; }
  static RowIdMeta external(ExternalFile f) { return {External{std::move(f)}}; }
  friend bool operator==(const RowIdMeta&, const RowIdMeta&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct Fragment {
  // Below 2^32: the high half of a row address.
  uint64_t id = 0;
  std::vector<DataFile> files;
  std::optional<DeletionFile> deletion_file;
  std::optional<RowIdMeta> row_id_meta;
  // Rows in the data files, deleted ones included; absent when unknown.
  std::optional<uint64_t> physical_rows;

  friend bool operator==(const Fragment&, const Fragment&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

using FragmentList = std::shared_ptr<const std::vector<Fragment>>;
inline FragmentList make_fragments(std::vector<Fragment> f) {
  return std::make_shared<const std::vector<Fragment>>(std::move(f));
}

struct WriterVersion {
  std::string library;
  std::string version;

  friend bool operator==(const WriterVersion&, const WriterVersion&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct DataStorageFormat {
  std::string file_format;
  std::string version;

  friend bool operator==(const DataStorageFormat&, const DataStorageFormat&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

// Feature-flag bits.
inline constexpr uint64_t kFlagDeletionFiles = 1;
inline constexpr uint64_t kFlagStableRowIds = 2;
inline constexpr uint64_t kFlagUseV2Format = 4;
inline constexpr uint64_t kFlagTableConfig = 8;
// Flags at or above this value are unknown to this version.
inline constexpr uint64_t kFlagUnknown = 16;

struct Manifest {
  Schema schema;
  // `schema` without its blob-class columns; derived, never stored.
  Schema local_schema;
  uint64_t version = 0;
  std::optional<WriterVersion> writer_version;
  FragmentList fragments = make_fragments({});
  uint64_t version_aux_data = 0;
  std::optional<uint64_t> index_section;
  u128 timestamp_nanos = 0;
  std::optional<std::string> tag;
  uint64_t reader_feature_flags = 0;
  uint64_t writer_feature_flags = 0;
  uint32_t max_fragment_id = 0;
  std::optional<std::string> transaction_file;
  // 0, then the running sum of the fragments' live rows; derived.
  std::vector<uint64_t> fragment_offsets{0};
  uint64_t next_row_id = 0;
  DataStorageFormat data_storage_format;
  std::map<std::string, std::string> config;
  std::optional<uint64_t> blob_dataset_version;

  void debug_fmt(pv::DebugWriter& w) const;
};

// ---- construction and counters ---------------------------------------------

WriterVersion current_writer_version();
DataStorageFormat data_storage_format_new(VexilFileVersion version);
// "vexil" / "2.0".
DataStorageFormat data_storage_format_default();

// The derived fields from `schema` and `fragments`.
Schema local_schema_of(const Schema& schema);
std::vector<uint64_t> compute_fragment_offsets(const std::vector<Fragment>& fragments);

Manifest manifest_new(Schema schema, FragmentList fragments, DataStorageFormat data_storage_format,
                      std::optional<uint64_t> blob_dataset_version);
Manifest manifest_next_version(const Manifest& previous, Schema schema, FragmentList fragments,
                               std::optional<uint64_t> new_blob_version);

int32_t manifest_max_field_id(const Manifest& m);
std::optional<uint64_t> manifest_max_fragment_id(const Manifest& m);
// Raises `max_fragment_id` to the largest fragment id; an id that does not
// fit 32 bits is an `InvalidInput` error and changes nothing.
vexil_core::Status manifest_update_max_fragment_id(Manifest& m);

// A UTC date-time with nanoseconds.
struct DateTimeUtc {
  int64_t seconds = 0;  // since the epoch
  uint32_t nanos = 0;
  friend bool operator==(const DateTimeUtc&, const DateTimeUtc&) = default;
  // "2017-07-14T02:40:00.123456789Z"; the fraction is left out when 0.
  std::string to_rfc3339() const;
};
DateTimeUtc manifest_timestamp(const Manifest& m);

void manifest_delete_config_keys(Manifest& m, const std::vector<std::string>& keys);
void manifest_replace_schema_metadata(Manifest& m, std::map<std::string, std::string> metadata);
void manifest_replace_field_metadata(Manifest& m, int32_t field_id, std::map<std::string, std::string> metadata);

// ---- writer version and storage format ---------------------------------------

struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::optional<std::string> tag;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
std::optional<SemVer> writer_version_semver(const WriterVersion& v);
// True when the writer's (major, minor, patch) is strictly below the given
// one; `InvalidInput` "Invalid writer version: {}" when the text is not a
// version.
vexil_core::Result<bool> writer_version_older_than(const WriterVersion& v, uint32_t major, uint32_t minor,
                                                   uint32_t patch);

vexil_core::Result<VexilFileVersion> storage_format_file_version(const DataStorageFormat& f);

// ---- fragments and data files --------------------------------------------------

std::optional<uint64_t> fragment_num_rows(const Fragment& f);
// The first data file decides; a fragment without files is not legacy.
bool fragment_uses_legacy_files(const Fragment& f);
vexil_core::Result<std::optional<VexilFileVersion>> fragments_infer_file_version(
    const std::vector<Fragment>& fragments);
Schema data_file_schema(const DataFile& file, const Schema& full_schema);

// Heap storage owned by a fragment (the record itself not counted).
size_t fragment_memory(const Fragment& f);

namespace fragment {
// A legacy (0.2) data-file record holding every field of the schema.
DataFile data_file_new_legacy(std::string path, const Schema& schema);
// Field id to column index of a version-2 data file.
std::map<uint32_t, uint32_t> data_file_field_to_column_map(const DataFile& file);
}  // namespace fragment

}  // namespace vexil_table::format
