// The stored messages of a manifest and its fragments, and the conversions
// between them and the records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/table.pv.h"
#include "proto/transaction.pv.h"
#include "pv/base/bytes.h"
#include "pv/protogen/codec.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil_table::pb {

using ManifestMessage = ::pb::vexil::table::Manifest;

::pv::Result<ManifestMessage, ::pv::protogen::DecodeError> decode_manifest(std::span<const uint8_t> bytes);
::pv::Result<ManifestMessage, ::pv::protogen::DecodeError> decode_manifest(const pv::Bytes& bytes);
std::vector<uint8_t> encode_manifest(const ManifestMessage& m);
::pv::Result<std::vector<::pb::vexil::table::IndexMetadata>, ::pv::protogen::DecodeError> decode_index_section(
    std::span<const uint8_t> bytes);
size_t data_file_encoded_len(const ::pb::vexil::table::DataFile& f);

using TransactionMessage = ::pb::vexil::table::Transaction;

// The whole content of a transaction file: exactly one message, read to the
// end of the bytes.
::pv::Result<TransactionMessage, ::pv::protogen::DecodeError> decode_transaction(std::span<const uint8_t> bytes);
::pv::Result<TransactionMessage, ::pv::protogen::DecodeError> decode_transaction(const pv::Bytes& bytes);
// The bytes of a transaction file, in a vector of exactly their length.
std::vector<uint8_t> encode_transaction(const TransactionMessage& m);

}  // namespace vexil_table::pb

namespace vexil_table::format {

// `NotSupported` "Unknown deletion file type" for a type other than 0 or 1.
vexil_core::Result<DeletionFile> deletion_file_from_pb(const ::pb::vexil::table::DeletionFile& m);
::pb::vexil::table::DeletionFile deletion_file_to_pb(const DeletionFile& d);
DataFile data_file_from_pb(::pb::vexil::table::DataFile m);
::pb::vexil::table::DataFile data_file_to_pb(const DataFile& d);

// Refuses a fragment id that does not fit 32 bits and an unknown deletion
// file type.
vexil_core::Result<Fragment> fragment_from_pb(::pb::vexil::table::DataFragment m);
::pb::vexil::table::DataFragment fragment_to_pb(const Fragment& f);

// Stored timestamp to nanoseconds since the epoch: seconds * 10^9 + nanos,
// taken in signed 128-bit arithmetic and kept as it is; any pair converts.
vexil_core::Result<u128> timestamp_nanos_from_pb(const ::pb::vexil::table::Timestamp& t);

vexil_core::Result<Manifest> manifest_from_pb(::pb::vexil::table::Manifest m);
// Refuses a schema nested too deep to be read back
// (vexil_file::datatypes::pb_fields_from_schema).
vexil_core::Result<::pb::vexil::table::Manifest> manifest_to_pb(const Manifest& m);

}  // namespace vexil_table::format
