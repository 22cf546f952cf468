/*
 * Converts Arrow fields to the engine's Field tree and back, and derives new trees by projection,
 * intersection, merge, exclusion and comparison. The operations recurse through the children, and
 * those that take two trees pair members by name, not by id. The logical type text plus the
 * children determine a field's type; code that needs an Arrow type rebuilds it through
 * field_arrow_data_type. Conversion from Arrow leaves ids at -1, so field_set_id has to run before
 * a lookup by id can tell fields apart. Derived trees are fresh copies, while merging, numbering
 * and attaching dictionary values change the given field in place.
 */
#include "vexil_core/datatypes/field.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "vexil_core/datatypes/schema.h"

namespace vexil_core::datatypes {

using col::DataType;
using col::TypeId;

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Plain:
      return "Plain";
    case Encoding::VarBinary:
      return "VarBinary";
    case Encoding::Dictionary:
      return "Dictionary";
    case Encoding::RLE:
      return "RLE";
  }
  // Reached only by a value outside the enumerators; the switch above returns for each named one.
  return "Plain";
}

void Field::debug_fmt(pv::DebugWriter& w) const {
  w.record("Field")
      .field("name", name)
      .field("id", id)
      .field("parent_id", parent_id)
      .field("logical_type", logical_type)
      .field("metadata", metadata)
      .field_with("encoding",
                  [&](pv::DebugWriter& ww) {
                    // The optional is spelled out by hand because the encoding is printed by its
                    // name, for example Some(Plain).
                    if (!encoding) return ww.write("None");
                    ww.write("Some(");
                    ww.write(encoding_name(*encoding));
                    ww.write(")");
                  })
      .field("nullable", nullable)
      .field_with("children",
                  [&](pv::DebugWriter& ww) {
                    auto l = ww.list();
                    for (const auto& c : children) l.item(c);
                    l.finish();
                  })
      .field_with("dictionary",
                  [&](pv::DebugWriter& ww) {
                    if (!dictionary) return ww.write("None");
                    auto t = ww.tuple("Some");
                    t.item_with([&](pv::DebugWriter& w3) { dictionary_debug_fmt(w3, *dictionary); });
                    t.finish();
                  })
      .field_with("storage_class",
                  [&](pv::DebugWriter& ww) { ww.write(storage_class == StorageClass::Blob ? "Blob" : "Default"); })
      .finish();
}

namespace field {

namespace {
// Chooses the encoding from the outer type alone, so a list is Plain whatever its items are. Types
// not named here, such as structs, get no encoding and leave Field::encoding empty.
std::optional<Encoding> encoding_of(const DataType& t) {
  switch (t.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::FixedSizeBinary:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      return Encoding::Plain;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return Encoding::VarBinary;
    case TypeId::Dictionary:
      return Encoding::Dictionary;
    default:
      return std::nullopt;
  }
}
}  // namespace

// Empty text counts as the default class. The match is case-sensitive: "blob" parses, "Blob" is a
// Schema error.
Result<StorageClass> storage_class_parse(std::string_view s, Location loc) {
  if (s.empty() || s == "default") return StorageClass::Default;
  if (s == "blob") return StorageClass::Blob;
  return pv::Err(Error::schema(fmt::format("Unknown storage class: {}", s), loc));
}

std::string_view storage_class_display(StorageClass c) { return c == StorageClass::Blob ? "blob" : "default"; }

// Builds the subtree bottom-up and gives up at the first type or storage class that cannot be
// converted. Only List, LargeList and Struct produce child fields; a fixed-size list keeps its
// item solely in the logical type text, which is why the code below treats it as a leaf in most
// places.
Result<Field> field_from_arrow_field(const col::Field& af) {
  const DataType& t = af.type();
  std::vector<Field> children;
  if (t.id() == TypeId::List || t.id() == TypeId::LargeList) {
    children.push_back(PV_TRY(field_from_arrow_field(*t.item_field())));
  } else if (t.id() == TypeId::Struct) {
    children = PV_TRY(fields_from_arrow_fields(t.fields()));
  }
  // The storage class travels as a metadata entry. A missing entry means Default, while an unknown
  // value fails the whole conversion. The entry also stays in the copied metadata.
  StorageClass sc = StorageClass::Default;
  if (!af.metadata().empty()) {
    auto it = af.metadata().find(std::string(kStorageClassKey));
    if (it != af.metadata().end()) sc = PV_TRY(storage_class_parse(it->second));
  }
  Field f;
  f.name = af.name();
  f.logical_type = PV_TRY(logical_type_from_arrow(t));
  f.encoding = encoding_of(t);
  f.metadata = af.metadata();
  f.nullable = af.nullable();
  f.children = std::move(children);
  f.storage_class = sc;
  return f;
}

Result<Field> field_from_arrow_field_owned(col::Field f) { return field_from_arrow_field(f); }

Result<Field> field_new_arrow(std::string name, const DataType& type, bool nullable) {
  return field_from_arrow_field(col::Field(std::move(name), type, nullable));
}

Result<std::vector<Field>> fields_from_arrow_fields(const col::Fields& fields) {
  std::vector<Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(PV_TRY(field_from_arrow_field(*f)));
  return out;
}

// Lists and structs are rebuilt from the children, since their text does not say what they
// contain; other types come from the text alone. The whole subtree is walked on each call, so
// callers that need the type more than once keep it in a local.
DataType field_arrow_data_type(const Field& f) {
  const auto& lt = f.logical_type;
  if (lt.is_list() || lt.is_large_list()) {
    // A list field always has its item field (the conversions build it).
    auto item = f.children.empty() ? col::Field::make("item", DataType::null(), true)
                                   : field_to_arrow_field_ref(f.children.front());
    return lt.is_list() ? DataType::list(item) : DataType::large_list(item);
  }
  if (lt.is_struct()) {
    col::Fields members;
    for (const auto& c : f.children) members.push_back(field_to_arrow_field_ref(c));
    return DataType::struct_(std::move(members));
  }
  auto r = logical_type_to_arrow(lt);
  // A text that names no Arrow type becomes the null type, because this function has no way to
  // report an error.
  return r ? std::move(r).value() : DataType::null();
}

// Carries name, type, nullability and metadata only. Ids, encoding and dictionary values have no
// place in the Arrow field, so a round trip through Arrow returns with ids of -1.
col::Field field_to_arrow_field(const Field& f) {
  col::Metadata md = f.metadata;
  // Only Blob writes the entry, so a default column gains no metadata it did not have.
  if (f.storage_class == StorageClass::Blob) md[std::string(kStorageClassKey)] = "blob";
  return col::Field(f.name, field_arrow_data_type(f), f.nullable, std::move(md));
}

col::FieldRef field_to_arrow_field_ref(const Field& f) {
  return std::make_shared<const col::Field>(field_to_arrow_field(f));
}

namespace {
// Every child is followed by a separator, the last one included. A struct s with id 0 and one
// int32 member a with id 1 prints as Field(id=0, name=s, type=struct, children=[Field(id=1,
// name=a, type=int32), ]).
void display_into(std::string& out, const Field& f) {
  out += fmt::format("Field(id={}, name={}, type={}", f.id, f.name, f.logical_type.text);
  if (f.dictionary) {
    out += ", dictionary=";
    pv::DebugWriter w(out);
    dictionary_debug_fmt(w, *f.dictionary);
  }
  if (!f.children.empty()) {
    out += ", children=[";
    for (const auto& c : f.children) {
      display_into(out, c);
      out += ", ";
    }
    out += "]";
  }
  out += ")";
}
}  // namespace

std::string field_display(const Field& f) {
  std::string out;
  display_into(out, f);
  return out;
}

std::optional<std::string> field_extension_name(const Field& f) {
  auto it = f.metadata.find(std::string(col::kExtensionNameKey));
  if (it == f.metadata.end()) return std::nullopt;
  return it->second;
}

// The value is lowercased first, so "True" and "TRUE" count as well; a value such as "1" does not.
// The key itself must be exactly "packed".
bool field_is_packed_struct(const Field& f) {
  auto it = f.metadata.find("packed");
  if (it == f.metadata.end()) return false;
  std::string lower;
  icu::UnicodeString::fromUTF8(it->second).toLower().toUTF8String(lower);
  return lower == "true";
}

// Checks the field's own type before descending, and stops at the first dictionary found.
bool field_has_dictionary_types(const Field& f) {
  if (field_arrow_data_type(f).id() == TypeId::Dictionary) return true;
  for (const auto& c : f.children)
    if (field_has_dictionary_types(c)) return true;
  return false;
}

// Returns the first child of that name in child order; a later duplicate is never reached by name.
const Field* field_child(const Field& f, std::string_view name) {
  for (const auto& c : f.children)
    if (c.name == name) return &c;
  return nullptr;
}

Field* field_child_mut(Field& f, std::string_view name) {
  for (auto& c : f.children)
    if (c.name == name) return &c;
  return nullptr;
}

// Gives -1 for a tree without assigned ids, so the result plus one is the first free id in either
// case.
int32_t field_max_id(const Field& f) {
  int32_t m = f.id;
  for (const auto& c : f.children) m = std::max(m, field_max_id(c));
  return m;
}

// Numbers the tree parent first, keeping ids that are already set but always rewriting parent_id.
// With next_id 5, an unnumbered struct whose members have ids -1 and 3 becomes 5, its members
// become 6 and stay 3, both get parent 5, and next_id ends at 7. Kept ids are not checked against
// next_id, so the caller must start above the highest one in use.
void field_set_id(Field& f, int32_t parent_id, int32_t& next_id) {
  f.parent_id = parent_id;
  // Has to precede the loop, which passes this id to the children as their parent.
  if (f.id < 0) f.id = next_id++;
  for (auto& c : f.children) field_set_id(c, f.id, next_id);
}

// Leaves parent_id as it was; the next field_set_id overwrites it.
void field_reset_id(Field& f) {
  f.id = -1;
  for (auto& c : f.children) field_reset_id(c);
}

void field_set_dictionary_values(Field& f, col::ArrayRef values) { f.dictionary = Dictionary{0, 0, std::move(values)}; }

// Walks the field and its array in step, steered by the field's type, so the array must have the
// layout that type implies. Missing children or child data end the walk quietly with success, and
// leaves other than dictionaries are left untouched.
Status field_set_dictionary(Field& f, const col::Array& array) {
  DataType t = field_arrow_data_type(f);
  switch (t.id()) {
    case TypeId::List:
    case TypeId::LargeList: {
      if (f.children.empty() || array.data().child_data().empty()) return {};
      // The values child is passed whole, without applying the list's offsets: the walk is after
      // dictionary values, which do not depend on which rows are selected.
      auto values = col::make_array(array.data().child(0));
      return field_set_dictionary(f.children.front(), *values);
    }
    case TypeId::Struct: {
      const auto& members = t.fields();
      for (size_t i = 0; i < members.size() && i < array.data().child_data().size(); ++i) {
        if (Field* c = field_child_mut(f, members[i]->name())) {
          // In the Arrow layout a struct's children do not reflect the struct's own offset and
          // length. For a struct array with offset 10 and length 5, each child is cut to rows 10
          // to 14 before the descent.
          auto column = col::make_array(array.data().child(i).slice(array.offset(), array.len()));
          PV_TRY(field_set_dictionary(*c, *column));
        }
      }
      return {};
    }
    case TypeId::Dictionary: {
      // Dictionary indices have to be integers; any other key type is refused before values are
      // attached.
      if (!t.dictionary_key().is_integer())
        return pv::Err(
            Error::schema(fmt::format("Unsupported dictionary key type: {}", t.dictionary_key().to_string())));
      if (array.data().child_data().empty()) return {};
      // The first child of a dictionary array's data holds its distinct values; the keys sit in
      // the array's own buffers.
      field_set_dictionary_values(f, col::make_array(array.data().child(0)));
      return {};
    }
    default:
      return {};
  }
}

// ---- projection -----------------------------------------------------------

namespace {
// Copies member by member so that a large subtree is not cloned just to be replaced. A member
// added to Field must be added here too, or projection, merge and exclusion will silently reset it
// to its default.
Field copy_without_children(const Field& f) {
  Field out;
  out.name = f.name;
  out.id = f.id;
  out.parent_id = f.parent_id;
  out.logical_type = f.logical_type;
  out.metadata = f.metadata;
  out.encoding = f.encoding;
  out.nullable = f.nullable;
  out.dictionary = f.dictionary;
  out.storage_class = f.storage_class;
  return out;
}
Field with_children(const Field& f, std::vector<Field> children) {
  Field out = copy_without_children(f);
  out.children = std::move(children);
  return out;
}
}  // namespace

// Sorts a copy, because the bisection below needs ascending ids and the caller's order must stay
// as it is.
std::optional<Field> field_project_by_ids(const Field& f, const std::vector<int32_t>& ids, bool include_all_children) {
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  return field_project_by_sorted_ids(f, sorted, include_all_children);
}

// Children are projected first, and their outcome decides the parent. Take struct 1 with members 2
// and 3: ids {1} return the whole struct, {3} return struct 1 holding only 3, and {1, 3} return
// only 3 inside it, or both members when include_all_children is set. Nothing listed in the
// subtree gives nullopt.
std::optional<Field> field_project_by_sorted_ids(const Field& f, const std::vector<int32_t>& ids,
                                                 bool include_all_children) {
  std::vector<Field> kept;
  for (const auto& c : f.children)
    if (auto p = field_project_by_sorted_ids(c, ids, include_all_children)) kept.push_back(std::move(*p));
  bool listed = std::binary_search(ids.begin(), ids.end(), f.id);
  if (listed) {
    if (kept.empty() || include_all_children) return f;
    return with_children(f, std::move(kept));
  }
  // An unlisted parent survives as the container that leads to a listed descendant.
  if (!kept.empty()) return with_children(f, std::move(kept));
  return std::nullopt;
}

// Differs from projection by sorted ids when a parent is listed but none of its descendants are:
// it comes back with no children. For struct 1 with members 2 and 3, ids {1} give an empty struct
// here.
std::optional<Field> field_project_by_projection(const Field& f, const FieldIdSet& ids) {
  std::vector<Field> kept;
  for (const auto& c : f.children)
    if (auto p = field_project_by_projection(c, ids)) kept.push_back(std::move(*p));
  if (!kept.empty()) return with_children(f, std::move(kept));
  if (ids.count(f.id)) return copy_without_children(f);
  return std::nullopt;
}

// The path starts below f, so its first name is a child of f. For a{b{c, d}, e} the path b, c
// gives a{b{c}}: siblings are dropped along the way and the last field keeps its whole subtree. A
// name that is not found is no error; the result ends there with no children.
Field field_project_path(const Field& f, const std::vector<std::string_view>& path) {
  Field out = copy_without_children(f);
  if (path.empty()) {
    out.children = f.children;
    return out;
  }
  if (const Field* c = field_child(f, path.front())) {
    std::vector<std::string_view> rest(path.begin() + 1, path.end());
    out.children.push_back(field_project_path(*c, rest));
  }
  return out;
}

namespace {
// Boolean and FixedSizeBinary are absent because the projection below has separate branches for
// them.
bool is_primitive_family(const DataType& t) {
  switch (t.id()) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::Interval:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return true;
    default:
      return false;
  }
}
bool is_binary_family(const DataType& t) { return t.is_byte_array(); }
}  // namespace

// The other field supplies the shape, while ids, metadata and the rest come from self. Two types
// of one family must be equal whatever the policy says: int32 against int64 fails even under
// KeepOwn. The policy decides only pairs that no branch handles, such as int32 against a string.
Result<Field> field_project_by_field(const Field& self, const Field& other, TypeMismatchPolicy policy) {
  if (self.name != other.name)
    return pv::Err(
        Error::schema(fmt::format("Attempt to project field by different names: {} and {}", self.name, other.name)));
  const DataType st = field_arrow_data_type(self);
  const DataType ot = field_arrow_data_type(other);
  auto different_types = [&] {
    return pv::Err(Error::schema(
        fmt::format("Attempt to project field by different types: {} and {}", st.to_string(), ot.to_string())));
  };
  const TypeId s = st.id(), o = ot.id();
  if (s == TypeId::Boolean && o == TypeId::Boolean) return self;
  if (s == TypeId::Null && o == TypeId::Null) return self;
  if (is_primitive_family(st) && is_primitive_family(ot)) {
    if (st == ot) return self;
    return different_types();
  }
  if (is_binary_family(st) && is_binary_family(ot)) {
    if (st == ot) return self;
    return different_types();
  }
  if (s == TypeId::FixedSizeBinary && o == TypeId::FixedSizeBinary && st.fixed_size() == ot.fixed_size()) return self;
  // The item is projected recursively, so a list of structs can be narrowed. If either side lacks
  // its item field, self is returned unchanged.
  if ((s == TypeId::List && o == TypeId::List) || (s == TypeId::LargeList && o == TypeId::LargeList)) {
    if (!self.children.empty() && !other.children.empty()) {
      auto item = PV_TRY(field_project_by_field(self.children.front(), other.children.front(), policy));
      std::vector<Field> ch;
      ch.push_back(std::move(item));
      return with_children(self, std::move(ch));
    }
    return self;
  }
  // The item is not a child field and cannot be narrowed, hence it has to match in full, as does
  // the size.
  if (s == TypeId::FixedSizeList && o == TypeId::FixedSizeList && *st.item_field() == *ot.item_field() &&
      st.fixed_size() == ot.fixed_size())
    return self;
  if (s == TypeId::Struct && o == TypeId::Struct) {
    std::vector<Field> ch;
    // Members come out in the other field's order, and one that self lacks is an error under both
    // policies.
    for (const auto& oc : other.children) {
      const Field* sc = field_child(self, oc.name);
      if (!sc)
        return pv::Err(
            Error::schema(fmt::format("Attempt to project non-existed field: {} on {}", oc.name, field_display(self))));
      ch.push_back(PV_TRY(field_project_by_field(*sc, oc, policy)));
    }
    return with_children(self, std::move(ch));
  }
  if (s == TypeId::Dictionary && o == TypeId::Dictionary && st.dictionary_key() == ot.dictionary_key() &&
      st.dictionary_value() == ot.dictionary_value())
    return self;
  if (policy == TypeMismatchPolicy::Fail)
    return pv::Err(Error::schema(
        fmt::format("Attempt to project incompatible fields: {} and {}", field_display(self), field_display(other))));
  return self;
}

// Appends f itself and then one field per name, without clearing out first. On false, out still
// holds the part of the path that was resolved.
bool field_collect_path(const Field& f, const std::vector<std::string_view>& path, std::vector<const Field*>& out) {
  out.push_back(&f);
  for (auto name : path) {
    const Field* c = field_child(*out.back(), name);
    if (!c) return false;
    out.push_back(c);
  }
  return true;
}

// ---- intersection, merge, exclusion ----------------------------------------

namespace {
// Whether two fields have one data type by their logical types alone: the
// same text of a type without children names the same type.
bool same_leaf_type(const Field& a, const Field& b) {
  // Structs and lists are ruled out because their text leaves their children open; two equal
  // "struct" texts may describe different members.
  const LogicalType& t = a.logical_type;
  return t == b.logical_type && !t.is_struct() && !t.is_list() && !t.is_large_list() && a.children.empty() &&
         b.children.empty();
}
}  // namespace

// Structs keep the members found on both sides, in self's order. Every other type, lists included,
// must match as a whole unless ignore_types is set, and that flag applies to this level only,
// since members are always intersected with type checks.
Result<Field> field_intersection(const Field& self, const Field& other, bool ignore_types) {
  if (self.name != other.name)
    return pv::Err(
        Error::arrow(fmt::format("Attempt to intersect different fields: {} and {}", self.name, other.name)));
  // A field's logical type says whether it is a struct; its data type is
  // built only to compare two fields whose types may differ.
  if (self.logical_type.is_struct() && other.logical_type.is_struct()) {
    std::vector<Field> ch;
    for (const auto& c : self.children) {
      if (const Field* oc = field_child(other, c.name)) {
        // A member whose types clash is left out of the result instead of failing the struct. The
        // same clash at the top level is returned as an error.
        auto r = field_intersection(c, *oc, false);
        if (r) ch.push_back(std::move(r).value());
      }
    }
    Field out = with_children(self, std::move(ch));
    // Only the id is borrowed from other; the remaining attributes stay those of self.
    if (self.id < 0) out.id = other.id;
    return out;
  }
  if (!ignore_types && !same_leaf_type(self, other)) {
    const DataType st = field_arrow_data_type(self);
    const DataType ot = field_arrow_data_type(other);
    if (st != ot)
      return pv::Err(Error::arrow(fmt::format("Attempt to intersect different fields: ({}, {}) and ({}, {})", self.name,
                                              st.to_string(), other.name, ot.to_string())));
  }
  // The side that has an id wins as a whole record, so an unnumbered self is replaced by other
  // together with its metadata and nullability.
  return self.id >= 0 ? self : other;
}

// Extends self in place with struct members it lacks, descending through lists and shared members.
// Attributes of fields already in self are not changed. On failure, members merged before the
// failing one remain in self.
Status field_merge(Field& self, const Field& other) {
  const DataType st = field_arrow_data_type(self);
  const DataType ot = field_arrow_data_type(other);
  const TypeId s = st.id(), o = ot.id();
  if (s == TypeId::FixedSizeBinary && o == TypeId::FixedSizeBinary && st.fixed_size() == ot.fixed_size()) return {};
  if ((s == TypeId::List && o == TypeId::List) || (s == TypeId::LargeList && o == TypeId::LargeList)) {
    if (self.children.empty() || other.children.empty()) return {};
    return field_merge(self.children.front(), other.children.front());
  }
  if (s == TypeId::FixedSizeList && o == TypeId::FixedSizeList && st.fixed_size() == ot.fixed_size()) return {};
  if (s == TypeId::Struct && o == TypeId::Struct) {
    for (const auto& oc : other.children) {
      if (Field* sc = field_child_mut(self, oc.name)) {
        PV_TRY(field_merge(*sc, oc));
      } else {
        // The appended copy keeps the id and parent_id it had in other.
        self.children.push_back(oc);
      }
    }
    return {};
  }
  if (st == ot) return {};
  return pv::Err(Error::schema(
      fmt::format("Attempt to merge incompatible fields: {} and {}", field_display(self), field_display(other))));
}

// Walks both child lists with one cursor each, which advances only when its child's name equals
// the current reference member. With reference a, b, c, left a, c and right b, c, the result is a
// from left, b from right and c merged from both. Both sides must therefore follow the reference
// order and hold only names in it: a child that never matches holds back all those after it.
// Attributes of a field present on both sides come from left.
Field field_merge_in_reference_order(const Field& left, const Field& right, const Field& reference) {
  Field out = copy_without_children(left);
  size_t li = 0, ri = 0;
  for (const auto& rc : reference.children) {
    const bool lhas = li < left.children.size();
    const bool rhas = ri < right.children.size();
    if (!lhas && !rhas) break;
    const bool lm = lhas && left.children[li].name == rc.name;
    const bool rm = rhas && right.children[ri].name == rc.name;
    if (lm && rm) {
      out.children.push_back(field_merge_in_reference_order(left.children[li], right.children[ri], rc));
      ++li;
      ++ri;
    } else if (lm) {
      out.children.push_back(left.children[li++]);
    } else if (rm) {
      out.children.push_back(right.children[ri++]);
    }
  }
  return out;
}

namespace {
// A dictionary counts as nested when its value type is.
bool is_nested_type(const DataType& t) {
  switch (t.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map:
      return true;
    case TypeId::Dictionary:
      return is_nested_type(t.dictionary_value());
    default:
      return false;
  }
}
}  // namespace

// Removes from self what other also has. A leaf present in both disappears, and so does a parent
// left without children: s{a, b{c, d}} minus s{a, b{c}} gives s{b{d}}. The names of the two top
// fields are not compared; that is up to the caller.
std::optional<Field> field_exclude(const Field& self, const Field& other) {
  if (!is_nested_type(field_arrow_data_type(self))) return std::nullopt;
  std::vector<Field> ch;
  for (const auto& c : self.children) {
    if (const Field* oc = field_child(other, c.name)) {
      if (auto e = field_exclude(c, *oc)) ch.push_back(std::move(*e));
    } else {
      // A member unknown to other is kept with its whole subtree.
      ch.push_back(c);
    }
  }
  if (ch.empty()) return std::nullopt;
  return with_children(self, std::move(ch));
}

// ---- comparison -------------------------------------------------------------

namespace {
bool nullability_ok(const Field& a, const Field& e, NullabilityMatch m) {
  switch (m) {
    case NullabilityMatch::Exact:
      return a.nullable == e.nullable;
    // A non-null field may stand where a nullable one is expected, but not the reverse.
    case NullabilityMatch::AtLeastAsStrict:
      return !(a.nullable && !e.nullable);
    case NullabilityMatch::Ignore:
      return true;
  }
  return true;
}
// Matches when both dictionaries are absent or both are equal. By dictionary_eq's rule, two that
// carry no values do not count as equal.
bool dictionary_ok(const Field& a, const Field& e) {
  if (a.dictionary) return e.dictionary && dictionary_eq(*a.dictionary, *e.dictionary);
  return !e.dictionary;
}
std::string path_of(const Field& f, std::optional<std::string_view> prefix) {
  return prefix ? fmt::format("{}.{}", *prefix, f.name) : f.name;
}
}  // namespace

// Name, logical type, nullability and children are always checked; ids, dictionary and metadata
// only on request. The options not read here are passed on with the children. Conditions added
// here belong in field_explain_difference too, or a mismatch would come without an explanation.
bool field_compare(const Field& a, const Field& e, const SchemaMatchOptions& o) {
  if (a.name != e.name) return false;
  if (a.logical_type != e.logical_type) return false;
  if (!nullability_ok(a, e, o.nullability)) return false;
  if (!schema::schema_fields_compare(a.children, e.children, o)) return false;
  if (o.match_field_ids && a.id != e.id) return false;
  if (o.match_dictionary && !dictionary_ok(a, e)) return false;
  if (o.match_metadata && a.metadata != e.metadata) return false;
  return true;
}

// Collects every difference at this level instead of stopping at the first, testing the same
// conditions as field_compare.
std::vector<std::string> field_explain_difference(const Field& a, const Field& e, const SchemaMatchOptions& o,
                                                  std::optional<std::string_view> prefix) {
  std::vector<std::string> lines;
  const std::string ap = path_of(a, prefix);
  if (a.name != e.name) lines.push_back(fmt::format("expected name '{}' but name was '{}'", path_of(e, prefix), ap));
  if (o.match_field_ids && a.id != e.id)
    lines.push_back(fmt::format("`{}` should have id {} but id was {}", ap, e.id, a.id));
  if (a.logical_type != e.logical_type)
    lines.push_back(
        fmt::format("`{}` should have type {} but type was {}", ap, e.logical_type.text, a.logical_type.text));
  if (!nullability_ok(a, e, o.nullability))
    lines.push_back(fmt::format("`{}` should have nullable={} but nullable={}", ap, e.nullable, a.nullable));
  if (o.match_dictionary && !dictionary_ok(a, e))
    lines.push_back(fmt::format("dictionary for `{}` did not match expected dictionary", ap));
  if (o.match_metadata && a.metadata != e.metadata)
    lines.push_back(fmt::format("metadata for `{}` did not match expected metadata", ap));
  // The dotted path built so far becomes the prefix for the children, so member a of struct s is
  // reported as s.a. All their lines are folded into one entry for this field.
  auto child_lines = schema::schema_fields_explain_difference(a.children, e.children, o, std::string_view(ap));
  if (!child_lines.empty())
    lines.push_back(fmt::format("`{}` had mismatched children: {}", ap, fmt::join(child_lines, ", ")));
  return lines;
}

// An estimate: string capacities are counted even where a short string is stored inline, and the
// Field record itself is left out.
size_t field_heap_size(const Field& f) {
  size_t n = f.name.capacity() + f.logical_type.text.capacity();
  for (const auto& [k, v] : f.metadata)
    n += sizeof(std::pair<const std::string, std::string>) + k.capacity() + v.capacity();
  // Covers the child records, unused capacity included; the recursion then adds only what each
  // child owns beyond its record.
  n += f.children.capacity() * sizeof(Field);
  for (const auto& c : f.children) n += field_heap_size(c);
  // Three things can be absent: the dictionary, its values and the array behind the reference.
  // Values shared between fields are counted in full for each.
  if (f.dictionary && f.dictionary->values && *f.dictionary->values)
    n += (*f.dictionary->values)->get_array_memory_size();
  return n;
}

}  // namespace field
}  // namespace vexil_core::datatypes
