/*
 * Builds manifest records, derives values from them and changes them in place, with no shared
 * state behind the functions. Both manifest constructors fill the derived fields `local_schema`
 * and `fragment_offsets` from the schema and fragment list they get, and the offsets rest on
 * `fragment_num_rows`. Neither constructor reads fragment ids, so `max_fragment_id` reflects a new
 * list only after `manifest_update_max_fragment_id` has run. The `fragments` pointer is followed
 * without a check, so it must not be null. Timestamps and writer versions are decoded on demand
 * from the stored number and text.
 */
#include "vexil_table/format/table.h"

#include <fmt/format.h>
#include <algorithm>

namespace vexil_table::format {

namespace ds = vexil_core::datatypes;
using vexil_core::Error;

// ---- debug forms -------------------------------------------------------------

void DataFile::debug_fmt(pv::DebugWriter& w) const {
  w.record("DataFile")
      .field("path", path)
      .field("fields", fields)
      .field("column_indices", column_indices)
      .field("file_major_version", file_major_version)
      .field("file_minor_version", file_minor_version)
      .finish();
}

void debug_fmt(pv::DebugWriter& w, DeletionFileType t) { w.write(t == DeletionFileType::Array ? "Array" : "Bitmap"); }

void DeletionFile::debug_fmt(pv::DebugWriter& w) const {
  w.record("DeletionFile")
      .field("read_version", read_version)
      .field("id", id)
      .field("file_type", file_type)
      .field("num_deleted_rows", num_deleted_rows)
      .finish();
}

void ExternalFile::debug_fmt(pv::DebugWriter& w) const {
  w.record("ExternalFile").field("path", path).field("offset", offset).field("size", size).finish();
}

void RowIdMeta::debug_fmt(pv::DebugWriter& w) const {
  // The else branch relies on the variant having just two alternatives; with a third one
  // `std::get<External>` would throw for it.
  if (auto* i = std::get_if<Inline>(&value)) {
    w.tuple("Inline").item(i->bytes).finish();
  } else {
    w.tuple("External").item(std::get<External>(value).file).finish();
  }
}

void Fragment::debug_fmt(pv::DebugWriter& w) const {
  w.record("Fragment")
      .field("id", id)
      .field("files", files)
      .field("deletion_file", deletion_file)
      .field("row_id_meta", row_id_meta)
      .field("physical_rows", physical_rows)
      .finish();
}

void WriterVersion::debug_fmt(pv::DebugWriter& w) const {
  w.record("WriterVersion").field("library", library).field("version", version).finish();
}

void DataStorageFormat::debug_fmt(pv::DebugWriter& w) const {
  w.record("DataStorageFormat").field("file_format", file_format).field("version", version).finish();
}

// Follows the `fragments` pointer, so the output shows the fragment records themselves.
void Manifest::debug_fmt(pv::DebugWriter& w) const {
  w.record("Manifest")
      .field("schema", schema)
      .field("local_schema", local_schema)
      .field("version", version)
      .field("writer_version", writer_version)
      .field("fragments", *fragments)
      .field("version_aux_data", version_aux_data)
      .field("index_section", index_section)
      .field("timestamp_nanos", timestamp_nanos)
      .field("tag", tag)
      .field("reader_feature_flags", reader_feature_flags)
      .field("writer_feature_flags", writer_feature_flags)
      .field("max_fragment_id", max_fragment_id)
      .field("transaction_file", transaction_file)
      .field("fragment_offsets", fragment_offsets)
      .field("next_row_id", next_row_id)
      .field("data_storage_format", data_storage_format)
      .field("config", config)
      .field("blob_dataset_version", blob_dataset_version)
      .finish();
}

// ---- construction -------------------------------------------------------------

WriterVersion current_writer_version() {
  return WriterVersion{std::string(kWriterLibrary), std::string(kWriterLibraryVersion)};
}

DataStorageFormat data_storage_format_new(VexilFileVersion version) {
  namespace v = vexil_encoding::version;
  // The stored text is that of the resolved version, which may differ from the one passed in.
  return DataStorageFormat{std::string(kFileFormatName), std::string(v::print(v::resolve(version)))};
}

DataStorageFormat data_storage_format_default() { return data_storage_format_new(VexilFileVersion::V2_0); }

Schema local_schema_of(const Schema& schema) {
  // Keeps the fields of the default storage class. The result is a separate schema, so it has to
  // be derived again when the fields of `schema` change.
  return ds::schema::schema_with_storage_class(schema, ds::StorageClass::Default);
}

// Entry i is the number of live rows before fragment i and the last entry is the total, so the
// result has one entry more than the list; an empty list gives {0}.
std::vector<uint64_t> compute_fragment_offsets(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> out;
  out.reserve(fragments.size() + 1);
  uint64_t sum = 0;
  out.push_back(0);
  for (const auto& f : fragments) {
    // A fragment whose row count is unknown adds 0, so its offset equals the next one. Counts of
    // 10 rows with 3 deleted, unknown, and 5 give {0, 7, 7, 12}.
    sum += fragment_num_rows(f).value_or(0);
    out.push_back(sum);
  }
  return out;
}

// Starts a dataset at version 1. Fields not set here, such as the feature flags, the timestamp and
// `max_fragment_id`, keep their defaults for the caller to fill.
Manifest manifest_new(Schema schema, FragmentList fragments, DataStorageFormat data_storage_format,
                      std::optional<uint64_t> blob_dataset_version) {
  Manifest m;
  // Derived before `schema` is moved into the manifest; after the move the parameter no longer
  // holds the fields.
  m.local_schema = local_schema_of(schema);
  m.schema = std::move(schema);
  m.version = 1;
  m.writer_version = current_writer_version();
  // Has to precede the move below, which leaves `fragments` null.
  m.fragment_offsets = compute_fragment_offsets(*fragments);
  m.fragments = std::move(fragments);
  m.data_storage_format = std::move(data_storage_format);
  m.blob_dataset_version = blob_dataset_version;
  return m;
}

// The successor gets its schema and fragments from the arguments and its counters, storage format
// and config from `previous`. The tag, timestamp, feature flags, index section, auxiliary version
// data and transaction file are not carried over and start at their defaults.
Manifest manifest_next_version(const Manifest& previous, Schema schema, FragmentList fragments,
                               std::optional<uint64_t> new_blob_version) {
  Manifest m;
  m.local_schema = local_schema_of(schema);
  m.schema = std::move(schema);
  m.version = previous.version + 1;
  m.writer_version = current_writer_version();
  m.fragment_offsets = compute_fragment_offsets(*fragments);
  m.fragments = std::move(fragments);
  // Carried over, not recomputed, so the counter does not fall when the fragment with the largest
  // id is absent from the new list.
  m.max_fragment_id = previous.max_fragment_id;
  m.next_row_id = previous.next_row_id;
  m.data_storage_format = previous.data_storage_format;
  m.config = previous.config;
  // An absent new blob version means unchanged, so this call cannot clear an earlier one.
  m.blob_dataset_version = new_blob_version ? new_blob_version : previous.blob_dataset_version;
  return m;
}

// The data files are searched as well as the schema, because a file may still list the id of a
// field the schema no longer has. With no ids anywhere the result is -1, so adding 1 gives 0 as
// the first id.
int32_t manifest_max_field_id(const Manifest& m) {
  int32_t id = ds::schema::schema_max_field_id(m.schema).value_or(-1);
  for (const auto& f : *m.fragments) {
    for (const auto& file : f.files) {
      for (int32_t fid : file.fields) id = std::max(id, fid);
    }
  }
  return id;
}

std::optional<uint64_t> manifest_max_fragment_id(const Manifest& m) {
  // A stored 0 does not tell "never set" from "largest id is 0", so the list is scanned in that
  // case. The scan yields nothing for an empty list and 0 for a single fragment with id 0.
  if (m.max_fragment_id != 0) return m.max_fragment_id;
  std::optional<uint64_t> out;
  for (const auto& f : *m.fragments) out = std::max(out.value_or(0), f.id);
  return out;
}

vexil_core::Status manifest_update_max_fragment_id(Manifest& m) {
  if (m.fragments->empty()) return {};
  uint64_t largest = 0;
  for (const auto& f : *m.fragments) largest = std::max(largest, f.id);
  // Checked before the manifest is touched, and needed because the cast below would silently drop
  // the high bits: 4294967296 would become 0.
  if (largest > UINT32_MAX) {
    return pv::Err(
        vexil_core::error::invalid_input_from_string(fmt::format("Fragment id {} does not fit 32 bits", largest)));
  }
  // The counter only rises. With 9 stored and a list whose largest id is 4, it stays 9.
  if (largest > m.max_fragment_id) m.max_fragment_id = static_cast<uint32_t>(largest);
  return {};
}

// ---- timestamp ------------------------------------------------------------------

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths before it do not depend on the year.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down: -1 gives era
  // -1, not 0. An era is 400 years, or 146097 days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01 `z` is 719468, the era 4 and
  // the day of era 135080, so this is (135080 - 92 + 3 - 0) / 365 = 369, the year 1969 counted
  // from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the days in five months from March. Day of year 306
  // gives month 10 and, below, day 1: January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher: 1969 becomes 1970.
  if (m <= 2) ++y;
}

// The range of dates the date-time type represents: years -262143..262142.
constexpr int64_t kMinDay = -96465293;  // -262143-01-01
constexpr int64_t kMaxDay = 95026236;   // 262142-12-31

}  // namespace

DateTimeUtc manifest_timestamp(const Manifest& m) {
  // The whole seconds are read as a signed 64-bit count: their low 64 bits,
  // two's complement.
  const uint32_t nanos = static_cast<uint32_t>(m.timestamp_nanos % 1000000000u);
  const int64_t secs = static_cast<int64_t>(static_cast<uint64_t>(m.timestamp_nanos / 1000000000u));
  int64_t day = secs / 86400;
  // Rounds down for times before the epoch: second -1 lies in day -1, while plain division gives
  // 0.
  if (secs % 86400 < 0) --day;
  // A day outside the range yields the epoch itself, with no error, so callers cannot tell it from
  // a real timestamp of 0.
  if (day < kMinDay || day > kMaxDay) return DateTimeUtc{};
  return DateTimeUtc{secs, nanos};
}

std::string DateTimeUtc::to_rfc3339() const {
  int64_t day = seconds / 86400;
  int64_t sod = seconds % 86400;
  // Brings the second of the day into 0..86399. For -1 second this gives 86399 on day -1, printed
  // as 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    --day;
  }
  int64_t y;
  unsigned mo, d;
  civil_from_days(day, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, sod / 3600, (sod / 60) % 60, sod % 60);
  // Padded to nine digits so the value keeps its scale: 5 nanoseconds become ".000000005".
  // Trailing zeros stay.
  if (nanos != 0) out += fmt::format(".{:09}", nanos);
  out += "Z";
  return out;
}

// ---- config and metadata ---------------------------------------------------------

void manifest_delete_config_keys(Manifest& m, const std::vector<std::string>& keys) {
  for (auto it = m.config.begin(); it != m.config.end();) {
    if (std::find(keys.begin(), keys.end(), it->first) != keys.end()) {
      // `erase` returns the following entry; advancing the erased iterator would be undefined.
      // Keys the config does not hold are ignored.
      it = m.config.erase(it);
    } else {
      ++it;
    }
  }
}

void manifest_replace_schema_metadata(Manifest& m, std::map<std::string, std::string> metadata) {
  // Replaces the whole map; entries missing from `metadata` are gone, not merged.
  m.schema.metadata = std::move(metadata);
}

namespace {
// Depth first, parent before children, and the first match wins. The pointer leads into the
// vectors passed in and is valid only until they change.
ds::Field* find_field_pre_order(std::vector<ds::Field>& fields, int32_t id) {
  for (auto& f : fields) {
    if (f.id == id) return &f;
    if (auto* c = find_field_pre_order(f.children, id)) return c;
  }
  return nullptr;
}
}  // namespace

void manifest_replace_field_metadata(Manifest& m, int32_t field_id, std::map<std::string, std::string> metadata) {
  // An id not found in the schema leaves the manifest unchanged and reports nothing.
  if (auto* f = find_field_pre_order(m.schema.fields, field_id)) {
    f->metadata = std::move(metadata);
  }
}

// ---- writer version ----------------------------------------------------------------

namespace {
// Accepts decimal digits after at most one plus sign, so "+7" is 7, while "", "+" and "-1" are
// refused.
std::optional<uint32_t> parse_u32_piece(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `v` is below 2^32 before the next multiplication and the 64-bit
    // sum cannot overflow however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}
}  // namespace

// Splits at the dots. Missing numbers stay 0, so "1.2" is 1.2.0, and a fourth piece becomes the
// tag: "0.21.0.beta" has tag "beta". In "0.21.0-beta" the third piece is "0-beta", which is no
// number, so there is no result.
std::optional<SemVer> writer_version_semver(const WriterVersion& v) {
  std::vector<std::string_view> pieces;
  std::string_view text = v.version;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // The last piece runs to the end of the text. An empty text still yields one empty piece,
    // which then fails to parse.
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  SemVer out;
  uint32_t* parts[3] = {&out.major, &out.minor, &out.patch};
  for (size_t i = 0; i < 3; ++i) {
    if (i >= pieces.size()) break;
    auto n = parse_u32_piece(pieces[i]);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  if (pieces.size() > 3) out.tag = std::string(pieces[3]);
  return out;
}

vexil_core::Result<bool> writer_version_older_than(const WriterVersion& v, uint32_t major, uint32_t minor,
                                                   uint32_t patch) {
  auto s = writer_version_semver(v);
  if (!s)
    return pv::Err(vexil_core::error::invalid_input_from_string(fmt::format("Invalid writer version: {}", v.version)));
  // Compares numbers in order, not text, so 0.9.5 is older than 0.21.0. The tag plays no part:
  // "0.21.0.beta" is not older than 0.21.0.
  return std::tie(s->major, s->minor, s->patch) < std::tie(major, minor, patch);
}

vexil_core::Result<VexilFileVersion> storage_format_file_version(const DataStorageFormat& f) {
  // Only `version` is read; `file_format` is not checked here.
  return vexil_encoding::version::parse(f.version);
}

// ---- fragments -----------------------------------------------------------------------

std::optional<uint64_t> fragment_num_rows(const Fragment& f) {
  // An absent result means unknown, which differs from 0. Without a deletion file the physical
  // rows are the answer; with one, its count must be known too. 10 rows with 3 deleted give 7.
  if (!f.physical_rows) return std::nullopt;
  if (!f.deletion_file) return f.physical_rows;
  if (!f.deletion_file->num_deleted_rows) return std::nullopt;
  // A count above the rows is corrupt; it counts as no live rows rather than
  // wrapping around.
  if (*f.deletion_file->num_deleted_rows > *f.physical_rows) return 0;
  return *f.physical_rows - *f.deletion_file->num_deleted_rows;
}

bool fragment_uses_legacy_files(const Fragment& f) {
  if (f.files.empty()) return false;
  // Versions 0.0 to 0.2 count as legacy. Later files of the fragment are not looked at.
  return f.files[0].file_major_version == 0 && f.files[0].file_minor_version < 3;
}

vexil_core::Result<std::optional<VexilFileVersion>> fragments_infer_file_version(
    const std::vector<Fragment>& fragments) {
  namespace v = vexil_encoding::version;
  // Fragments without files say nothing about the version and are passed over; if none has a file,
  // the result is an empty optional, not an error.
  const Fragment* first = nullptr;
  for (const auto& f : fragments) {
    if (!f.files.empty()) {
      first = &f;
      break;
    }
  }
  if (!first) return std::optional<VexilFileVersion>();
  auto ver = v::from_parts(first->files[0].file_major_version, first->files[0].file_minor_version);
  if (!ver) return pv::Err(std::move(ver).error());
  for (const auto& f : fragments) {
    for (const auto& file : f.files) {
      auto other = v::from_parts(file.file_major_version, file.file_minor_version);
      if (!other) return pv::Err(std::move(other).error());
      // Compares the parsed versions, not the raw number pairs. The first mismatch ends the
      // search.
      if (*other != *ver) {
        return pv::Err(vexil_core::error::invalid_input_from_string(fmt::format(
            "All data files must have the same version.  Detected both {} and {}", v::print(*ver), v::print(*other))));
      }
    }
  }
  return std::optional<VexilFileVersion>(*ver);
}

Schema data_file_schema(const DataFile& file, const Schema& full_schema) {
  return ds::schema::schema_project_by_ids(full_schema, file.fields, false);
}

size_t fragment_memory(const Fragment& f) {
  // Counts capacity, not size, since reserved space is held too. The factor 4 below is the width
  // of the `int32_t` entries. The deletion file has only plain values and adds nothing.
  size_t n = f.files.capacity() * sizeof(DataFile);
  for (const auto& file : f.files) {
    n += file.path.capacity() + 4 * file.fields.capacity() + 4 * file.column_indices.capacity();
  }
  if (f.row_id_meta) {
    if (auto* i = std::get_if<RowIdMeta::Inline>(&f.row_id_meta->value)) {
      n += i->bytes.capacity();
    } else {
      n += std::get<RowIdMeta::External>(f.row_id_meta->value).file.path.capacity();
    }
  }
  return n;
}

namespace fragment {

DataFile data_file_new_legacy(std::string path, const Schema& schema) {
  DataFile d;
  d.path = std::move(path);
  for (const auto* f : ds::schema::schema_fields_pre_order_vec(schema)) d.fields.push_back(f->id);
  // Pre-order ids need not ascend, as a nested field may have been added after its later siblings,
  // so they are sorted here.
  std::sort(d.fields.begin(), d.fields.end());
  d.file_major_version = 0;
  // Version 0.2 falls under the bound tested in `fragment_uses_legacy_files`. `column_indices`
  // stays empty.
  d.file_minor_version = 2;
  return d;
}

std::map<uint32_t, uint32_t> data_file_field_to_column_map(const DataFile& file) {
  std::map<uint32_t, uint32_t> out;
  // The shorter length bounds the loop, so a legacy file without column indices gives an empty
  // map.
  const size_t n = std::min(file.fields.size(), file.column_indices.size());
  for (size_t i = 0; i < n; ++i) {
    // Fields without a column are left out: fields {3, 4, 5} with columns {0, -1, 1} give {3: 0,
    // 5: 1}.
    if (file.column_indices[i] < 0) continue;
    out[static_cast<uint32_t>(file.fields[i])] = static_cast<uint32_t>(file.column_indices[i]);
  }
  return out;
}

}  // namespace fragment

}  // namespace vexil_table::format
