#include "vexil_file/datatypes/fields.h"

#include <fmt/format.h>

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "pv/base/utf8.h"

namespace vexil_file::datatypes {

namespace vd = vexil_core::datatypes;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

BytesMap text_map_to_bytes_map(const pv::columnar::Metadata& m) { return BytesMap(m.begin(), m.end()); }

pv::columnar::Metadata bytes_map_to_text_map(const BytesMap& m) {
  pv::columnar::Metadata out;
  for (const auto& [k, v] : m) out.emplace(k, pv::utf8_lossy(std::string_view(v)));
  return out;
}

namespace {

::pb::vexil::file::Encoding encoding_to_pb(const std::optional<vd::Encoding>& e) {
  using P = ::pb::vexil::file::Encoding;
  if (!e) return P::NO_ENCODING;
  switch (*e) {
    case vd::Encoding::Plain:
      return P::PLAIN;
    case vd::Encoding::VarBinary:
      return P::VAR_BINARY;
    case vd::Encoding::Dictionary:
      return P::DICTIONARY;
    case vd::Encoding::RLE:
      return P::RLE;
  }
  return P::NO_ENCODING;
}

std::optional<vd::Encoding> encoding_from_pb(::pb::vexil::file::Encoding e) {
  switch (static_cast<int32_t>(e)) {
    case 1:
      return vd::Encoding::Plain;
    case 2:
      return vd::Encoding::VarBinary;
    case 3:
      return vd::Encoding::Dictionary;
    case 4:
      return vd::Encoding::RLE;
    default:
      return std::nullopt;
  }
}

// A field nested deeper than kMaxFieldDepth would be stored in a list that
// no reader takes back (schema_from_pb_fields refuses it): refusing it here,
// where every writer of a manifest, a data file or a transaction turns its
// schema into the stored list, keeps any such list from being written and
// the data stored beside it from becoming a file that could not be read
// back.
Status too_deep(const vd::Field& f) {
  return pv::Err(Error::invalid_input(pv::BoxError::msg(fmt::format(
      "field `{}` is nested deeper than {} levels, which no stored schema may be", f.name, kMaxFieldDepth))));
}

// The same for a text that the list stores as a protobuf string: one that
// is not UTF-8 would make the whole list, and the manifest, data file or
// transaction that holds it, fail to decode. Metadata values are stored as
// bytes and may hold anything.
Status not_utf8(std::string what) {
  return pv::Err(
      Error::invalid_input(pv::BoxError::msg(what + " is not valid UTF-8, which no stored schema may hold")));
}

Status check_texts(const vd::Field& f) {
  auto field = [&](std::string_view rest) { return fmt::format("field `{}`: its {}", pv::utf8_lossy(f.name), rest); };
  if (!pv::is_valid_utf8(f.name)) return not_utf8(field("name"));
  if (!pv::is_valid_utf8(f.logical_type.text)) return not_utf8(field("logical type"));
  for (const auto& [key, value] : f.metadata) {
    if (!pv::is_valid_utf8(key)) return not_utf8(field(fmt::format("metadata key `{}`", pv::utf8_lossy(key))));
    if (key == kExtensionNameKey && !pv::is_valid_utf8(value)) return not_utf8(field("extension name"));
  }
  return {};
}

Status append_pre_order(const vd::Field& f, std::vector<PbField>& out) {
  // Iterative, so that a deep tree cannot exhaust the stack. `f` is at
  // depth 1, the children of the field on top of `stack` one below it.
  struct Frame {
    const vd::Field* field;
    size_t next_child;
  };
  PV_TRY(check_texts(f));
  out.push_back(field_to_pb(f));
  if (f.children.empty()) return {};
  std::vector<Frame> stack{{&f, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child == top.field->children.size()) {
      stack.pop_back();
      continue;
    }
    const vd::Field& child = top.field->children[top.next_child++];
    if (stack.size() + 1 > kMaxFieldDepth) return too_deep(child);
    PV_TRY(check_texts(child));
    out.push_back(field_to_pb(child));
    stack.push_back({&child, 0});
  }
  return {};
}

}  // namespace

PbField field_to_pb(const vd::Field& f) {
  PbField p;
  p.metadata = text_map_to_bytes_map(f.metadata);
  p.name = f.name;
  p.logical_type = f.logical_type.text;
  p.encoding = encoding_to_pb(f.encoding);
  if (!f.metadata.empty()) {
    if (auto it = f.metadata.find(std::string(kExtensionNameKey)); it != f.metadata.end()) p.extension_name = it->second;
  }
  p.nullable = f.nullable;
  p.id = f.id;
  p.parent_id = f.parent_id;
  if (f.dictionary) {
    ::pb::vexil::file::Dictionary d;
    d.offset = f.dictionary->offset;
    d.length = f.dictionary->length;
    p.dictionary = d;
  }
  p.storage_class = std::string(vd::field::storage_class_display(f.storage_class));
  p.type = ::pb::vexil::file::Field_Type::PARENT;
  return p;
}

Result<std::vector<PbField>> pb_fields_from_field(const vd::Field& f) {
  std::vector<PbField> out;
  PV_TRY(append_pre_order(f, out));
  return out;
}

Result<std::vector<PbField>> pb_fields_from_field_list(const std::vector<vd::Field>& fields) {
  std::vector<PbField> out;
  for (const auto& f : fields) PV_TRY(append_pre_order(f, out));
  return out;
}

Result<FieldListWithMetadata> pb_fields_from_schema(const vd::Schema& s) {
  for (const auto& [key, value] : s.metadata) {
    if (!pv::is_valid_utf8(key))
      return pv::Err(not_utf8(fmt::format("the schema metadata key `{}`", pv::utf8_lossy(key))).error());
  }
  return FieldListWithMetadata{PV_TRY(pb_fields_from_field_list(s.fields)), text_map_to_bytes_map(s.metadata)};
}

Result<vd::Field> field_from_pb(const PbField& p) {
  vd::Field f;
  f.metadata = bytes_map_to_text_map(p.metadata);
  f.name = p.name;
  f.id = p.id;
  f.parent_id = p.parent_id;
  f.logical_type = vd::LogicalType(p.logical_type);
  f.nullable = p.nullable;
  if (!p.extension_name.empty()) f.metadata[std::string(kExtensionNameKey)] = p.extension_name;
  f.encoding = encoding_from_pb(p.encoding);
  if (p.dictionary) f.dictionary = vd::Dictionary{p.dictionary->offset, p.dictionary->length, std::nullopt};
  f.storage_class = PV_TRY(vd::field::storage_class_parse(p.storage_class));
  return f;
}

SchemaTreeBuilder::SchemaTreeBuilder(std::string_view path, size_t expected) : path_(path), expected_(expected) {
  schema_.fields.reserve(expected);
}

void SchemaTreeBuilder::track_places() {
  // Until now every field was top-level: each one's place is its index.
  const size_t n = schema_.fields.size();
  places_.reserve(std::max(expected_, n + 1));
  first_by_id_.reserve(std::max(expected_, n + 1));
  for (size_t i = 0; i < n; ++i) {
    places_.push_back(Place{kNoParent, static_cast<uint32_t>(i), 1, 0});
    // Of two top-level fields with one id, the first comes first in
    // pre-order.
    first_by_id_.emplace(schema_.fields[i].id, i);
  }
  tracking_ = true;
}

uint32_t SchemaTreeBuilder::position_of(size_t n, uint32_t* out) const {
  const uint32_t depth = places_[n].depth;
  uint32_t level = depth;
  for (size_t at = n; at != kNoParent; at = places_[at].parent) out[--level] = places_[at].slot;
  return depth;
}

bool SchemaTreeBuilder::precedes(size_t a, size_t b) const {
  uint32_t pa[kMaxFieldDepth], pb[kMaxFieldDepth];
  const uint32_t na = position_of(a, pa), nb = position_of(b, pb);
  return std::lexicographical_compare(pa, pa + na, pb, pb + nb);
}

Status SchemaTreeBuilder::add(vd::Field f) {
  if (!tracking_) {
    if (f.parent_id == -1) {
      schema_.fields.push_back(std::move(f));
      return {};
    }
    track_places();
  }
  Place place;
  const size_t index = places_.size();
  const int32_t id = f.id;
  if (f.parent_id == -1) {
    place.slot = static_cast<uint32_t>(schema_.fields.size());
    schema_.fields.push_back(std::move(f));
  } else {
    auto it = first_by_id_.find(f.parent_id);
    if (it == first_by_id_.end()) {
      return pv::Err(vexil_core::error::corrupt_file_from_str(
          path_,
          fmt::format("field `{}` (id {}) names parent id {}, which no earlier field has", f.name, f.id, f.parent_id)));
    }
    Place& parent = places_[it->second];
    if (parent.depth >= kMaxFieldDepth) {
      return pv::Err(vexil_core::error::corrupt_file_from_str(
          path_, fmt::format("field `{}` (id {}) is nested deeper than {} levels", f.name, f.id, kMaxFieldDepth)));
    }
    place.parent = it->second;
    place.slot = parent.children++;
    place.depth = parent.depth + 1;
    // The first field that is not top-level makes room for all the others
    // expected.
    if (nested_.capacity() == 0 && expected_ > index) nested_.reserve(expected_ - index);
    nested_.push_back(std::move(f));
  }
  places_.push_back(place);
  auto [it, inserted] = first_by_id_.emplace(id, index);
  if (!inserted && precedes(index, it->second)) it->second = index;
  return {};
}

vd::Schema SchemaTreeBuilder::finish() && {
  if (schema_.fields.capacity() != schema_.fields.size()) schema_.fields.shrink_to_fit();
  if (nested_.empty()) return std::move(schema_);
  // Every list of children is made at its final size before anything moves
  // into it, so that the place of each field stays put while its own
  // children arrive.
  std::vector<vd::Field*> at(places_.size());
  size_t next_nested = 0;
  for (size_t i = 0; i < places_.size(); ++i) {
    const Place& place = places_[i];
    vd::Field* f;
    if (place.parent == kNoParent) {
      f = &schema_.fields[place.slot];
    } else {
      auto& siblings = at[place.parent]->children;
      siblings.push_back(std::move(nested_[next_nested++]));
      f = &siblings.back();
    }
    if (place.children != 0) f->children.reserve(f->children.size() + place.children);
    at[i] = f;
  }
  return std::move(schema_);
}

Result<vd::Schema> schema_from_pb_fields(const std::vector<PbField>& fields, std::string_view path) {
  SchemaTreeBuilder builder(path, fields.size());
  for (const PbField& p : fields) PV_TRY(builder.add(PV_TRY(field_from_pb(p))));
  return std::move(builder).finish();
}

Result<vd::Schema> schema_from_pb_fields_with_metadata(FieldListWithMetadata list, std::string_view path) {
  auto metadata = bytes_map_to_text_map(list.metadata);
  vd::Schema s = PV_TRY(schema_from_pb_fields(list.fields, path));
  s.metadata = std::move(metadata);
  return s;
}

::pb::vexil::file::Schema schema_message_from_field_list(FieldListWithMetadata list) {
  ::pb::vexil::file::Schema m;
  m.fields = std::move(list.fields);
  m.metadata = std::move(list.metadata);
  return m;
}

FieldListWithMetadata field_list_from_schema_message(::pb::vexil::file::Schema message) {
  return FieldListWithMetadata{std::move(message.fields), std::move(message.metadata)};
}

}  // namespace vexil_file::datatypes
