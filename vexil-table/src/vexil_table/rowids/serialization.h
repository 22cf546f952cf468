// The stored form of a row-id sequence: the bytes of one `RowIdSequence`
// protobuf message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/rowids.pv.h"
#include "vexil_core/error.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil_table::rowids {

std::vector<uint8_t> encode_row_id_sequence(const RowIdSequence& seq);
// Rejects, besides malformed messages, segments that break the forms'
// invariants (start above end, holes out of order or outside the range, a
// bitmap too short for its range or with bits past it, unsorted values).
vexil_core::Result<RowIdSequence> decode_row_id_sequence(std::span<const uint8_t> bytes);

pb::vexil::table::EncodedU64Array encoded_array_to_message(const encoded_array::EncodedU64Array& a);
vexil_core::Result<encoded_array::EncodedU64Array> encoded_array_from_message(
    const pb::vexil::table::EncodedU64Array& m);
pb::vexil::table::U64Segment segment_to_message(const U64Segment& s);
vexil_core::Result<U64Segment> segment_from_message(const pb::vexil::table::U64Segment& m);

}  // namespace vexil_table::rowids
