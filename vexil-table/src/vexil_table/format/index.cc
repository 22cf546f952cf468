/*
 * Converts index entries between their stored message and the in-memory record, and gives the
 * record its text form and memory size. Reading takes the message by value and moves its parts
 * out, checking the bitmap first and the uuid after it; writing copies from a record that stays
 * usable. An absent fragment bitmap is stored as zero bytes, and both directions rely on that
 * convention.
 */
#include "vexil_table/format/index.h"

#include <fmt/format.h>

namespace vexil_table::format {

namespace mask = vexil_core::utils::mask;

std::string uuid_to_string(const Uuid& u) {
  // Index lookups key on this text on every plan: written by hand, not
  // formatted byte by byte.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // The string starts out as 36 hyphens, so stepping over a position leaves the separator there.
    // Bytes 4, 6, 8 and 10 begin at text positions 9, 14, 19 and 24, with hyphens at 8, 13, 18 and
    // 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[u[i] >> 4];
    out[at++] = kHex[u[i] & 0xf];
  }
  return out;
}

void IndexMetadata::debug_fmt(pv::DebugWriter& w) const {
  w.record("Index")
      .field_with("uuid", [&](pv::DebugWriter& dw) { dw.write(uuid_to_string(uuid)); })
      .field("fields", fields)
      .field("name", name)
      .field("dataset_version", dataset_version)
      .field_with("fragment_bitmap",
                  [&](pv::DebugWriter& dw) {
                    if (!fragment_bitmap) {
                      dw.write("None");
                      return;
                    }
                    std::vector<uint32_t> ids;
                    for (uint32_t v : *fragment_bitmap) ids.push_back(v);
                    dw.tuple("Some").item(ids).finish();
                  })
      .field_with("index_details",
                  [&](pv::DebugWriter& dw) {
                    if (!index_details) {
                      dw.write("None");
                      return;
                    }
                    dw.tuple("Some")
                        .item_with([&](pv::DebugWriter& d2) {
                          d2.record("Any")
                              .field("type_url", index_details->type_url)
                              .field("value", pv::byte_str(index_details->value))
                              .finish();
                        })
                        .finish();
                  })
      .finish();
}

size_t index_metadata_memory(const IndexMetadata& m) {
  // Counts capacity rather than size, since spare room is held too; 4 is the width of one field
  // id, so a capacity of 8 ids counts 32 bytes.
  size_t n = 4 * m.fields.capacity() + m.name.capacity();
  if (m.fragment_bitmap) n += m.fragment_bitmap->getSizeInBytes(false);
  return n;
}

vexil_core::Result<Uuid> uuid_from_pb(const ::pb::vexil::table::Uuid& u) {
  // The length must be settled before the copy: the target is a fixed array of 16 bytes, and a
  // longer string would be written past its end.
  if (u.uuid.size() != 16)
    return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("Protobuf UUID is malformed")));
  Uuid out;
  std::copy(u.uuid.begin(), u.uuid.end(), out.begin());
  return out;
}

vexil_core::Result<IndexMetadata> index_metadata_from_pb(::pb::vexil::table::IndexMetadata m) {
  IndexMetadata out;
  // Zero bytes mean that coverage was not recorded, which differs from a bitmap that parses and
  // holds no ids.
  if (!m.fragment_bitmap.empty()) {
    auto b = mask::bitmap_deserialize_portable(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.fragment_bitmap.data()), m.fragment_bitmap.size()));
    if (!b) return pv::Err(vexil_core::Error::io(pv::BoxError::from(std::move(b).error())));
    out.fragment_bitmap = std::move(b).value();
  }
  if (!m.uuid) {
    return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("uuid field does not exist in Index metadata")));
  }
  auto u = uuid_from_pb(*m.uuid);
  if (!u) return pv::Err(std::move(u).error());
  out.uuid = *u;
  out.fields = std::move(m.fields);
  out.name = std::move(m.name);
  out.dataset_version = m.dataset_version;
  out.index_details = std::move(m.index_details);
  return out;
}

pb::vexil::table::IndexMetadata index_metadata_to_pb(const IndexMetadata& m) {
  ::pb::vexil::table::IndexMetadata out;
  out.uuid = ::pb::vexil::table::Uuid{std::string(m.uuid.begin(), m.uuid.end())};
  out.fields = m.fields;
  out.name = m.name;
  out.dataset_version = m.dataset_version;
  if (m.fragment_bitmap) {
    // Written by our own serialiser into memory: it cannot fail, so the
    // bitmap is never dropped silently.
    std::vector<uint8_t> bytes;
    mask::bitmap_serialize_portable_no_runs(*m.fragment_bitmap, bytes);
    out.fragment_bitmap.assign(bytes.begin(), bytes.end());
  }
  out.index_details = m.index_details;
  return out;
}

}  // namespace vexil_table::format
