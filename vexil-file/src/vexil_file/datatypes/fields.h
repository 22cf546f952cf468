// The engine's schema tree and the flat field list that files, manifests and
// transaction records store.
//
// A stored schema is the pre-order list of its fields (every parent before
// its descendants, siblings in order), each naming its parent by id (-1 for
// a top-level field), beside a map of schema metadata whose values are
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "proto/file.pv.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil_file::datatypes {

using PbField = ::pb::vexil::file::Field;
// Metadata as stored: text keys, byte values.
using BytesMap = std::map<std::string, std::string>;

// The stored form of a schema: its pre-order field list and its metadata.
struct FieldListWithMetadata {
  std::vector<PbField> fields;
  BytesMap metadata;

  bool operator==(const FieldListWithMetadata&) const = default;
};

// The metadata key whose value is also stored as the field's extension name.
inline constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
// The deepest nesting a stored field list may describe (a top-level field
// is at depth 1). A guard against hostile files, whose field lists would
// otherwise nest without bound; the functions that make a stored list
// refuse the same depth, so that no file is written that could not be read
// back.
inline constexpr size_t kMaxFieldDepth = 100;

// Values become their UTF-8 bytes.
BytesMap text_map_to_bytes_map(const pv::columnar::Metadata& m);
// Values are decoded as UTF-8, every invalid sequence replaced by U+FFFD.
pv::columnar::Metadata bytes_map_to_text_map(const BytesMap& m);

// One field's record, without its children.
PbField field_to_pb(const vexil_core::datatypes::Field& f);
// The pre-order list of a field and all its descendants (the field at
// depth 1). A field nested deeper than kMaxFieldDepth is refused with
// InvalidInput "field `NAME` is nested deeper than 100 levels, which no
// stored schema may be", the first such field in pre-order. So is a field
// whose name, logical type, extension name or a metadata key is not UTF-8
// (InvalidInput "field `NAME`: its name is not valid UTF-8, which no stored
// schema may hold"): the list would not decode again.
vexil_core::Result<std::vector<PbField>> pb_fields_from_field(const vexil_core::datatypes::Field& f);
// The concatenated lists of the given fields, in order, each at depth 1;
// refusals as pb_fields_from_field.
vexil_core::Result<std::vector<PbField>> pb_fields_from_field_list(
    const std::vector<vexil_core::datatypes::Field>& fields);
// The whole schema: the lists of its top-level fields and its metadata;
// refusals as pb_fields_from_field, and a metadata key that is not UTF-8.
vexil_core::Result<FieldListWithMetadata> pb_fields_from_schema(const vexil_core::datatypes::Schema& s);

// One record as a field with no children. Fails with a schema error for an
// unknown storage class.
vexil_core::Result<vexil_core::datatypes::Field> field_from_pb(const PbField& f);

// Builds the tree of a stored field list from its records, handed over one
// at a time in list order, so that no record outlives its turn. A
// top-level field goes straight to its place; the others wait in list order
// until every list of children is counted, then move once into lists made
// to size. The rules and refusals are schema_from_pb_fields's.
class SchemaTreeBuilder {
 public:
  // `path` names the file or object in errors; `expected` is room for that
  // many fields (more still fit).
  explicit SchemaTreeBuilder(std::string_view path = {}, size_t expected = 0);

  // Places the next field of the list; a refusal ends the build.
  vexil_core::Status add(vexil_core::datatypes::Field f);
  // The tree of every field placed, each list of fields holding no more
  // room than its fields take; the metadata is empty.
  vexil_core::datatypes::Schema finish() &&;

 private:
  static constexpr size_t kNoParent = SIZE_MAX;
  // Where a placed field hangs: its parent (kNoParent for a top-level
  // field), its index among that parent's children, its depth and how many
  // children it has so far.
  struct Place {
    size_t parent = kNoParent;
    uint32_t slot = 0;
    uint32_t depth = 1;
    uint32_t children = 0;
  };
  // The child index at every level from the top down to field `n`, written
  // to `out` (room for kMaxFieldDepth); returns how many levels there are.
  // Comparing two of these lexicographically gives their pre-order.
  uint32_t position_of(size_t n, uint32_t* out) const;
  bool precedes(size_t a, size_t b) const;
  // Starts keeping the place and id of every field, at the first field that
  // is not top-level: a list of top-level fields alone needs neither.
  void track_places();

  std::string path_;
  size_t expected_ = 0;
  vexil_core::datatypes::Schema schema_;
  // The fields that are not top-level, in list order.
  std::vector<vexil_core::datatypes::Field> nested_;
  // Kept once a field is not top-level (`tracking_`).
  bool tracking_ = false;
  std::vector<Place> places_;
  // For each id, the field that comes first in pre-order among those placed.
  boost::unordered_flat_map<int32_t, size_t> first_by_id_;
};

// Rebuilds the tree from a list in which every parent precedes its children;
// the schema's metadata is empty. A parent id that names no earlier field,
// or nesting deeper than kMaxFieldDepth, is a corrupt-file error naming
// `path` (the file or object the list came from, when known).
vexil_core::Result<vexil_core::datatypes::Schema> schema_from_pb_fields(const std::vector<PbField>& fields,
                                                                        std::string_view path = {});
vexil_core::Result<vexil_core::datatypes::Schema> schema_from_pb_fields_with_metadata(FieldListWithMetadata list,
                                                                                      std::string_view path = {});

// The `Schema` message of a stored list, and back.
::pb::vexil::file::Schema schema_message_from_field_list(FieldListWithMetadata list);
FieldListWithMetadata field_list_from_schema_message(::pb::vexil::file::Schema message);

}  // namespace vexil_file::datatypes
