/*
 * Stores and loads IVF models as protobuf messages found through an entry in the file's schema
 * metadata. One layout keeps a record with the message's position under the key, and the other
 * keeps a decimal global buffer index under that same key. The loaders look up the entry, fetch
 * the message and pass it to `ivf_model_from_pb`, so the entry's form must match the loader used.
 */
#include "vexil_index/vector/ivf/storage.h"

#include <fmt/format.h>

#include "vexil_index/vector/records.h"
#include "vexil_io/utils.h"

namespace vexil_index::vector::ivf::storage {

// The reader is held by value, which keeps `meta` and `it` valid for as long as the coroutine
// runs.
pv::runtime::Task<Result<IvfModel>> load_ivf_model(std::shared_ptr<const vexil_file::reader::FileReader> reader) {
  const auto& meta = reader->schema().metadata;
  auto it = meta.find(std::string(kIvfMetadataKey));
  if (it == meta.end()) co_return pv::Err(Error::index(std::string(kIvfMetadataKey) + " not found during search"));
  auto parsed = decode_record<IvfMetadata>(it->second);
  if (!parsed) co_return pv::Err(Error::index("Failed to parse IVF metadata: " + parsed.error().display()));
  auto message = co_await vexil_io::utils::read_message<pb::Ivf>(*reader->object_reader(), parsed->pb_position);
  if (!message) co_return pv::Err(std::move(message).error());
  co_return ivf_model_from_pb(std::move(message).value());
}

// The message goes out first because its position is known only after the write, and the metadata
// entry must point at it. `writer` is a plain reference, so it has to outlive the task.
pv::runtime::Task<vexil_core::Status> write_ivf_model(std::shared_ptr<const IvfModel> model,
                                                      vexil_file::writer::FileWriter& writer) {
  auto message = ivf_model_to_pb(*model);
  if (!message) co_return pv::Err(std::move(message).error());
  auto position = co_await vexil_io::traits::write_message(writer.object_writer(), *message);
  if (!position) co_return pv::Err(std::move(position).error());
  writer.add_metadata(std::string(kIvfMetadataKey), encode_record(IvfMetadata{*position}));
  co_return vexil_core::Status();
}

Result<uint32_t> parse_ivf_buffer_index(std::string_view value) { return parse_ivf_buffer_index(value, "metadata"); }

// Accepts decimal digits with one optional leading "+": "+7" gives 7, while "+" alone and "-1" are
// invalid digits. 4294967295 is the largest value taken.
Result<uint32_t> parse_ivf_buffer_index(std::string_view value, std::string_view what) {
  auto fail = [&](std::string_view reason) {
    return pv::Err(Error::index(fmt::format("Failed to decode IVF {}: {}", what, reason)));
  };
  if (value.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  uint64_t n = 0;
  // Once the value is too large, adding stops so `n` cannot overflow, but scanning goes on:
  // "99999999999x" is reported as an invalid digit, not as too large.
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (!too_large) {
      n = n * 10 + uint64_t(c - '0');
      if (n > UINT32_MAX) too_large = true;
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return uint32_t(n);
}

Result<IvfModel> ivf_model_from_buffer(const pv::Bytes& bytes) {
  auto message = pb::Ivf::decode(std::span<const uint8_t>(bytes.data(), bytes.size()));
  if (!message) return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(message.error())));
  return ivf_model_from_pb(std::move(message).value());
}

// Here the metadata value is a buffer number, not a position record, and the model is decoded from
// that whole buffer.
pv::runtime::Task<Result<IvfModel>> load_ivf_model_from_global_buffer(
    std::shared_ptr<const vexil_file::v2::reader::FileReader> reader) {
  const auto& meta = reader->metadata()->file_schema->metadata;
  auto it = meta.find(std::string(kIvfMetadataKey));
  if (it == meta.end()) co_return pv::Err(Error::index(std::string(kIvfMetadataKey) + " not found"));
  auto index = parse_ivf_buffer_index(it->second);
  if (!index) co_return pv::Err(std::move(index).error());
  auto bytes = co_await reader->read_global_buffer(*index);
  if (!bytes) co_return pv::Err(std::move(bytes).error());
  co_return ivf_model_from_buffer(*bytes);
}

}  // namespace vexil_index::vector::ivf::storage
