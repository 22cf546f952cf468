/*
 * Encodes and decodes the stored messages, and converts a manifest with its fragments, data files
 * and deletion files between message and record. The conversions nest: the manifest ones call the
 * fragment ones, which call those for files. Reading consumes the message and rebuilds what is not
 * stored, such as fragment offsets and the local schema; writing copies from the record. Several
 * optional values have no presence mark in the message, so zero or an empty string stands for
 * absent in both directions.
 */
#include "vexil_table/format/pb.h"

#include <fmt/format.h>

#include "pv/base/utf8.h"

#include "vexil_file/datatypes/fields.h"
#include "vexil_table/format/flags.h"

namespace vexil_table::pb {

::pv::Result<ManifestMessage, ::pv::protogen::DecodeError> decode_manifest(std::span<const uint8_t> bytes) {
  return ManifestMessage::decode(bytes);
}
::pv::Result<ManifestMessage, ::pv::protogen::DecodeError> decode_manifest(const pv::Bytes& bytes) {
  return ManifestMessage::decode(bytes);
}
std::vector<uint8_t> encode_manifest(const ManifestMessage& m) { return m.encode(); }

::pv::Result<std::vector<::pb::vexil::table::IndexMetadata>, ::pv::protogen::DecodeError> decode_index_section(
    std::span<const uint8_t> bytes) {
  auto s = ::pb::vexil::table::IndexSection::decode(bytes);
  if (!s) return pv::Err(std::move(s).error());
  return std::move(s).value().indices;
}

size_t data_file_encoded_len(const ::pb::vexil::table::DataFile& f) { return f.encoded_len(); }

::pv::Result<TransactionMessage, ::pv::protogen::DecodeError> decode_transaction(std::span<const uint8_t> bytes) {
  return TransactionMessage::decode(bytes);
}
::pv::Result<TransactionMessage, ::pv::protogen::DecodeError> decode_transaction(const pv::Bytes& bytes) {
  return TransactionMessage::decode(bytes);
}
std::vector<uint8_t> encode_transaction(const TransactionMessage& m) { return m.encode(); }

}  // namespace vexil_table::pb

namespace vexil_table::format {

namespace tpb = ::pb::vexil::table;
namespace vf = vexil_file::datatypes;
using vexil_core::Error;

vexil_core::Result<DeletionFile> deletion_file_from_pb(const tpb::DeletionFile& m) {
  DeletionFile d;
  // Switching on the number rather than the enum lets a stored value outside the known ones reach
  // the default branch and be refused.
  switch (static_cast<int32_t>(m.file_type)) {
    case 0:
      d.file_type = DeletionFileType::Array;
      break;
    case 1:
      d.file_type = DeletionFileType::Bitmap;
      break;
    default:
      return pv::Err(vexil_core::error::not_supported_from_str("Unknown deletion file type"));
  }
  d.read_version = m.read_version;
  d.id = m.id;
  // A stored 0 means the count is unknown. A record holding a count of 0 is written the same way
  // and therefore comes back without one.
  if (m.num_deleted_rows != 0) d.num_deleted_rows = m.num_deleted_rows;
  return d;
}

tpb::DeletionFile deletion_file_to_pb(const DeletionFile& d) {
  tpb::DeletionFile m;
  m.file_type = d.file_type == DeletionFileType::Array ? tpb::DeletionFile_DeletionFileType::ARROW_ARRAY
                                                       : tpb::DeletionFile_DeletionFileType::BITMAP;
  m.read_version = d.read_version;
  m.id = d.id;
  m.num_deleted_rows = d.num_deleted_rows.value_or(0);
  return m;
}

DataFile data_file_from_pb(tpb::DataFile m) {
  return DataFile{std::move(m.path), std::move(m.fields), std::move(m.column_indices), m.file_major_version,
                  m.file_minor_version};
}

tpb::DataFile data_file_to_pb(const DataFile& d) {
  tpb::DataFile m;
  m.path = d.path;
  m.fields = d.fields;
  m.column_indices = d.column_indices;
  m.file_major_version = d.file_major_version;
  m.file_minor_version = d.file_minor_version;
  return m;
}

vexil_core::Result<Fragment> fragment_from_pb(tpb::DataFragment m) {
  // The message field is wider than the ids allowed here: 4294967295 is accepted and 4294967296 is
  // refused. Fragment bitmaps of indexes hold 32-bit ids as well.
  if (m.id > UINT32_MAX) {
    return pv::Err(
        vexil_core::error::invalid_input_from_string(fmt::format("Fragment id {} does not fit 32 bits", m.id)));
  }
  Fragment f;
  f.id = m.id;
  f.files.reserve(m.files.size());
  for (auto& file : m.files) f.files.push_back(data_file_from_pb(std::move(file)));
  if (m.deletion_file) {
    auto d = deletion_file_from_pb(*m.deletion_file);
    if (!d) return pv::Err(std::move(d).error());
    f.deletion_file = std::move(d).value();
  }
  // The row ids are either embedded in the message or kept in a range of another file. When
  // neither is set, row_id_meta stays absent, which the stable row id check in manifest_from_pb
  // looks for.
  if (auto* s = m.get_inline_sequence()) {
    f.row_id_meta = RowIdMeta::inline_bytes(std::vector<uint8_t>(s->begin(), s->end()));
  } else if (auto* e = m.get_external_sequence()) {
    f.row_id_meta = RowIdMeta::external(ExternalFile{std::move(e->path), e->offset, e->size});
  }
  // As with the deleted row count, 0 stands for not recorded, and fragment_to_pb writes an absent
  // count as 0.
  if (m.physical_rows != 0) f.physical_rows = m.physical_rows;
  return f;
}

tpb::DataFragment fragment_to_pb(const Fragment& f) {
  tpb::DataFragment m;
  m.id = f.id;
  m.files.reserve(f.files.size());
  for (const auto& file : f.files) m.files.push_back(data_file_to_pb(file));
  if (f.deletion_file) m.deletion_file = deletion_file_to_pb(*f.deletion_file);
  m.physical_rows = f.physical_rows.value_or(0);
  if (f.row_id_meta) {
    if (auto* i = std::get_if<RowIdMeta::Inline>(&f.row_id_meta->value)) {
      m.set_inline_sequence(std::string(i->bytes.begin(), i->bytes.end()));
    } else {
      // Whatever is not inline must be external here; std::get would throw for a further
      // alternative, so a new kind of row id metadata needs its own branch.
      const auto& e = std::get<RowIdMeta::External>(f.row_id_meta->value).file;
      m.set_external_sequence(tpb::ExternalFile{e.path, e.offset, e.size});
    }
  }
  return m;
}

vexil_core::Result<u128> timestamp_nanos_from_pb(const tpb::Timestamp& t) {
  // Any seconds and nanos: the sum is taken in signed 128-bit arithmetic
  // (it cannot overflow there) and kept in the unsigned field as it is.
  const __int128 sum = static_cast<__int128>(t.seconds) * 1000000000 + static_cast<__int128>(t.nanos);
  return static_cast<u128>(sum);
}

vexil_core::Result<Manifest> manifest_from_pb(tpb::Manifest p) {
  Manifest m;
  if (p.timestamp) {
    auto ts = timestamp_nanos_from_pb(*p.timestamp);
    if (!ts) return pv::Err(std::move(ts).error());
    m.timestamp_nanos = *ts;
  }
  if (p.writer_version) {
    m.writer_version = WriterVersion{std::move(p.writer_version->library), std::move(p.writer_version->version)};
  }
  std::vector<Fragment> fragments;
  fragments.reserve(p.fragments.size());
  for (auto& f : p.fragments) {
    auto r = fragment_from_pb(std::move(f));
    if (!r) return pv::Err(std::move(r).error());
    fragments.push_back(std::move(r).value());
  }
  // Offsets and the version inference below read the local vector, so both must come before
  // make_fragments takes it over.
  m.fragment_offsets = compute_fragment_offsets(fragments);
  // Same rule as recompute_feature_flags applies when writing: once the stable row id bit is set,
  // a single fragment without row id metadata fails the whole manifest.
  if (p.reader_feature_flags & kFlagStableRowIds) {
    for (const auto& f : fragments) {
      if (!f.row_id_meta) return pv::Err(Error::internal("All fragments must have row ids"));
    }
  }
  if (p.data_format) {
    m.data_storage_format = DataStorageFormat{std::move(p.data_format->file_format), std::move(p.data_format->version)};
  } else {
    // Without a stored format the version is worked out from the fragments' files. Only when that
    // yields no version does the writer flag choose between Stable and Legacy; a failed inference
    // is an error and does not fall back.
    auto v = fragments_infer_file_version(fragments);
    if (!v) return pv::Err(std::move(v).error());
    VexilFileVersion ver = v.value().value_or((p.writer_feature_flags & kFlagUseV2Format) ? VexilFileVersion::Stable
                                                                                          : VexilFileVersion::Legacy);
    m.data_storage_format = data_storage_format_new(ver);
  }
  m.fragments = make_fragments(std::move(fragments));
  auto schema =
      vf::schema_from_pb_fields_with_metadata(vf::FieldListWithMetadata{std::move(p.fields), std::move(p.metadata)});
  if (!schema) return pv::Err(std::move(schema).error());
  m.schema = std::move(schema).value();
  // Derived from the schema just assigned, so it must follow that line; it is not part of the
  // message.
  m.local_schema = local_schema_of(m.schema);
  if (!p.tag.empty()) m.tag = std::move(p.tag);
  if (!p.transaction_file.empty()) m.transaction_file = std::move(p.transaction_file);
  m.index_section = p.index_section;
  if (p.blob_dataset_version != 0) m.blob_dataset_version = p.blob_dataset_version;
  m.version = p.version;
  m.version_aux_data = p.version_aux_data;
  // The flag words are kept as stored and not recomputed, so a caller can still see bits that this
  // code does not know.
  m.reader_feature_flags = p.reader_feature_flags;
  m.writer_feature_flags = p.writer_feature_flags;
  m.max_fragment_id = p.max_fragment_id;
  m.next_row_id = p.next_row_id;
  m.config = std::move(p.config);
  return m;
}

namespace {

// The configuration and the tag are stored as protobuf strings: a text that
// is not UTF-8 would make the manifest fail to decode, and the version
// written from it could never be opened. Refused before anything is stored.
vexil_core::Status check_manifest_texts(const Manifest& m) {
  auto refused = [](std::string what) {
    return pv::Err(
        vexil_core::error::invalid_input_from_string(what + " is not valid UTF-8, which no manifest may hold"));
  };
  for (const auto& [key, value] : m.config) {
    // The key is shown in lossy form because it has just failed the check; the next message can
    // print the key as it is, since by then it has passed.
    if (!pv::is_valid_utf8(key)) return refused(fmt::format("the configuration key `{}`", pv::utf8_lossy(key)));
    if (!pv::is_valid_utf8(value)) return refused(fmt::format("the value of the configuration key `{}`", key));
  }
  if (m.tag && !pv::is_valid_utf8(*m.tag)) return refused(fmt::format("the version tag `{}`", pv::utf8_lossy(*m.tag)));
  return {};
}

}  // namespace

vexil_core::Result<tpb::Manifest> manifest_to_pb(const Manifest& m) {
  // Runs ahead of the conversion, so a refused text returns before any of the message is built.
  PV_TRY(check_manifest_texts(m));
  tpb::Manifest p;
  auto list = PV_TRY(vf::pb_fields_from_schema(m.schema));
  p.fields = std::move(list.fields);
  p.metadata = std::move(list.metadata);
  // The fragment list is dereferenced without a test: m.fragments must be set, even for a table
  // with no fragments.
  p.fragments.reserve(m.fragments->size());
  for (const auto& f : *m.fragments) p.fragments.push_back(fragment_to_pb(f));
  p.version = m.version;
  p.version_aux_data = m.version_aux_data;
  p.index_section = m.index_section;
  if (m.timestamp_nanos != 0) {
    // The inverse of timestamp_nanos_from_pb for ordinary times, with the nanos normalised:
    // seconds 1 and nanos 1500000000 were read as 2500000000 and are written as 2 and 500000000. A
    // value of 0 is left out and reads back as 0 through the field's default.
    p.timestamp = tpb::Timestamp{static_cast<int64_t>(static_cast<uint64_t>(m.timestamp_nanos / 1000000000u)),
                                 static_cast<int32_t>(m.timestamp_nanos % 1000000000u)};
  }
  p.tag = m.tag.value_or("");
  p.reader_feature_flags = m.reader_feature_flags;
  p.writer_feature_flags = m.writer_feature_flags;
  p.max_fragment_id = m.max_fragment_id;
  p.transaction_file = m.transaction_file.value_or("");
  if (m.writer_version) p.writer_version = tpb::WriterVersion{m.writer_version->library, m.writer_version->version};
  p.next_row_id = m.next_row_id;
  // Written unconditionally, so a version that was inferred on reading becomes explicit and is no
  // longer inferred once the manifest has been stored again.
  p.data_format = tpb::DataStorageFormat{m.data_storage_format.file_format, m.data_storage_format.version};
  p.config = m.config;
  p.blob_dataset_version = m.blob_dataset_version.value_or(0);
  return p;
}

}  // namespace vexil_table::format
