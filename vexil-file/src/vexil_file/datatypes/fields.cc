#include "vexil_file/datatypes/fields.h"

#include <fmt/format.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include "pv/base/utf8.h"

namespace vexil_file::datatypes {

namespace vd = vexil_core::datatypes;
using vexil_core::Error;
using vexil_core::Result;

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

void append_pre_order(const vd::Field& f, std::vector<PbField>& out) {
  // Iterative, so that a deep tree cannot exhaust the stack.
  struct Frame {
    const vd::Field* field;
    size_t next_child;
  };
  out.push_back(field_to_pb(f));
  if (f.children.empty()) return;
  std::vector<Frame> stack{{&f, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child == top.field->children.size()) {
      stack.pop_back();
      continue;
    }
    const vd::Field& child = top.field->children[top.next_child++];
    out.push_back(field_to_pb(child));
    stack.push_back({&child, 0});
  }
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

std::vector<PbField> pb_fields_from_field(const vd::Field& f) {
  std::vector<PbField> out;
  append_pre_order(f, out);
  return out;
}

std::vector<PbField> pb_fields_from_field_list(const std::vector<vd::Field>& fields) {
  std::vector<PbField> out;
  for (const auto& f : fields) append_pre_order(f, out);
  return out;
}

FieldListWithMetadata pb_fields_from_schema(const vd::Schema& s) {
  return FieldListWithMetadata{pb_fields_from_field_list(s.fields), text_map_to_bytes_map(s.metadata)};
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

namespace {

// A field being placed: where it hangs in the tree built so far (its
// parent, none for a top-level field, and its index among that parent's
// children) and how deep it lies.
constexpr size_t kNoParent = SIZE_MAX;
struct Node {
  vd::Field field;
  std::vector<size_t> children;
  size_t parent = kNoParent;
  uint32_t slot = 0;
  uint32_t depth = 1;
};

// The child index at every level from the top down to node `i`: comparing
// two of these lexicographically gives their pre-order.
std::vector<uint32_t> position_of(const std::vector<Node>& nodes, size_t i) {
  std::vector<uint32_t> position(nodes[i].depth);
  for (size_t at = i, level = position.size(); at != kNoParent; at = nodes[at].parent) position[--level] = nodes[at].slot;
  return position;
}

bool precedes(const std::vector<Node>& nodes, size_t a, size_t b) {
  const auto pa = position_of(nodes, a), pb = position_of(nodes, b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

vd::Field assemble(std::vector<Node>& nodes, size_t i) {
  // Depth is bounded by kMaxFieldDepth, so recursion is safe here.
  vd::Field f = std::move(nodes[i].field);
  f.children.reserve(nodes[i].children.size());
  for (size_t c : nodes[i].children) f.children.push_back(assemble(nodes, c));
  return f;
}

}  // namespace

Result<vd::Schema> schema_from_pb_fields(const std::vector<PbField>& fields, std::string_view path) {
  std::vector<Node> nodes;
  nodes.reserve(fields.size());
  std::vector<size_t> top;
  // For each id, the field that comes first in pre-order among those placed.
  boost::unordered_flat_map<int32_t, size_t> first_by_id;
  first_by_id.reserve(fields.size());
  for (const PbField& p : fields) {
    vd::Field f = PV_TRY(field_from_pb(p));
    Node node;
    if (f.parent_id == -1) {
      node.slot = static_cast<uint32_t>(top.size());
      top.push_back(nodes.size());
    } else {
      auto it = first_by_id.find(f.parent_id);
      if (it == first_by_id.end()) {
        return pv::Err(vexil_core::error::corrupt_file_from_str(
            std::string(path), fmt::format("field `{}` (id {}) names parent id {}, which no earlier field has", f.name,
                                           f.id, f.parent_id)));
      }
      Node& parent = nodes[it->second];
      if (parent.depth >= kMaxFieldDepth) {
        return pv::Err(vexil_core::error::corrupt_file_from_str(
            std::string(path),
            fmt::format("field `{}` (id {}) is nested deeper than {} levels", f.name, f.id, kMaxFieldDepth)));
      }
      node.parent = it->second;
      node.slot = static_cast<uint32_t>(parent.children.size());
      node.depth = parent.depth + 1;
      parent.children.push_back(nodes.size());
    }
    int32_t id = f.id;
    node.field = std::move(f);
    nodes.push_back(std::move(node));
    size_t index = nodes.size() - 1;
    auto [it, inserted] = first_by_id.emplace(id, index);
    if (!inserted && precedes(nodes, index, it->second)) it->second = index;
  }
  vd::Schema s;
  s.fields.reserve(top.size());
  for (size_t t : top) s.fields.push_back(assemble(nodes, t));
  return s;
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
