// One entry of a version's index list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/table.pv.h"
#include "pv/base/debug.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"

namespace vexil_table::format {

using Uuid = std::array<uint8_t, 16>;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string uuid_to_string(const Uuid& u);

struct IndexMetadata {
  Uuid uuid{};
  std::vector<int32_t> fields;
  std::string name;
  uint64_t dataset_version = 0;
  // Ids of the fragments the index covers; absent when not recorded.
  std::optional<vexil_core::utils::mask::Bitmap> fragment_bitmap;
  std::optional<::pb::vexil::table::Any> index_details;

  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
  // Headed "Index".
  void debug_fmt(pv::DebugWriter& w) const;
};

size_t index_metadata_memory(const IndexMetadata& m);

// The 16 bytes, or `IO` "Protobuf UUID is malformed".
vexil_core::Result<Uuid> uuid_from_pb(const ::pb::vexil::table::Uuid& u);
// A bitmap that does not parse is an `IO` error; a missing uuid is the `IO`
// error "uuid field does not exist in Index metadata".
vexil_core::Result<IndexMetadata> index_metadata_from_pb(::pb::vexil::table::IndexMetadata m);
pb::vexil::table::IndexMetadata index_metadata_to_pb(const IndexMetadata& m);

}  // namespace vexil_table::format
