/*
 * Implements the operations on a whole schema: conversion to and from Arrow, id numbering, lookup,
 * validation, comparison, projection, merging and exclusion, and the Projection record that
 * gathers column choices. The functions here deal with the top-level fields and hand nested
 * structure to the functions of the field namespace. Lookups return pointers into the schema's own
 * vectors, so the schema must outlive them and its fields must not be added, removed or moved
 * meanwhile. A Projection holds only ids and row-column flags over a shared base schema;
 * projection_to_schema later cuts the base down to them.
 */
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/datatypes/schema_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "pv/base/lasting.h"
#include "vexil_core/utils/names.h"

namespace vexil_core::datatypes {

void Schema::debug_fmt(pv::DebugWriter& w) const {
  w.record("Schema")
      .field_with("fields",
                  [&](pv::DebugWriter& ww) {
                    auto l = ww.list();
                    for (const auto& f : fields) l.item(f);
                    l.finish();
                  })
      .field("metadata", metadata)
      .finish();
}

namespace schema {

namespace {
// Gives at least one part even for an empty string, so callers may read parts[0] unchecked. The
// parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find('.', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
// A linear scan that gives the first field of that name; TopLevelNames must agree with it when
// names repeat.
const Field* top_level(const Schema& s, std::string_view name) {
  for (const auto& f : s.fields)
    if (f.name == name) return &f;
  return nullptr;
}
// Calls `fn` on every field, each before its children, in the order of
// schema_fields_pre_order_vec.
template <class Fn>
void visit_pre_order(const std::vector<Field>& fields, Fn& fn) {
  for (const auto& f : fields) {
    fn(f);
    visit_pre_order(f.children, fn);
  }
}
}  // namespace

Result<Schema> schema_from_arrow_schema(const col::Schema& as) {
  Schema s;
  s.fields = PV_TRY(field::fields_from_arrow_fields(as.fields()));
  s.metadata = as.metadata();
  // Numbering comes last, once the whole tree is built, because new ids start above the largest id
  // found anywhere in it.
  schema_set_field_ids(s);
  return s;
}

col::Schema schema_to_arrow_schema(const Schema& s) {
  col::Fields fs;
  for (const auto& f : s.fields) fs.push_back(field::field_to_arrow_field_ref(f));
  return col::Schema(std::move(fs), s.metadata);
}

col::SchemaRef schema_to_arrow_schema_ref(const Schema& s) {
  return std::make_shared<const col::Schema>(schema_to_arrow_schema(s));
}

// None means a schema without fields. A schema whose fields have no ids yet gives -1, so that
// numbering from the maximum plus one starts at 0.
std::optional<int32_t> schema_max_field_id(const Schema& s) {
  if (s.fields.empty()) return std::nullopt;
  int32_t m = -1;
  for (const auto& f : s.fields) m = std::max(m, field::field_max_id(f));
  return m;
}

void schema_set_field_ids(Schema& s, std::optional<int32_t> max_existing_id) {
  if (s.fields.empty()) return;
  int32_t m = *schema_max_field_id(s);
  // The floor keeps ids already used elsewhere from being given out again: with a largest id of 4
  // here and max_existing_id 9, new ids start at 10, not 5.
  if (max_existing_id) m = std::max(m, *max_existing_id);
  int32_t next = m + 1;
  // One counter is carried through all top-level fields, and -1 stands for the parent of a
  // top-level field.
  for (auto& f : s.fields) field::field_set_id(f, -1, next);
}

void schema_reset_field_ids(Schema& s) {
  for (auto& f : s.fields) field::field_reset_id(f);
}

// Starts a lazy walk whose stack holds pointers into `s`. Fields are pushed last to first so that
// the first one is popped first.
SchemaPreOrder schema_fields_pre_order(const Schema& s) {
  SchemaPreOrder walk;
  walk.stack.reserve(s.fields.size());
  for (auto it = s.fields.rbegin(); it != s.fields.rend(); ++it) walk.stack.push_back(&*it);
  return walk;
}

const Field* schema_pre_order_next(SchemaPreOrder& walk) {
  if (walk.stack.empty()) return nullptr;
  const Field* f = walk.stack.back();
  walk.stack.pop_back();
  // For fields a{b, c}, d the stack starts as [d, a]. Taking a pushes c and then b, so the walk
  // gives a, b, c, d. Pushing the children in forward order would visit c before b.
  for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) walk.stack.push_back(&*it);
  return f;
}

std::vector<const Field*> schema_fields_pre_order_vec(const Schema& s) {
  std::vector<const Field*> out;
  auto walk = schema_fields_pre_order(s);
  while (const Field* f = schema_pre_order_next(walk)) out.push_back(f);
  return out;
}

// Returns the chain from the top-level field down to the one with `id`. The stack is popped from
// its end, so later siblings are searched first; when an id repeats, this can give another field
// than schema_field_by_id, which takes the first in pre-order.
std::optional<std::vector<const Field*>> schema_field_ancestry_by_id(const Schema& s, int32_t id) {
  std::vector<std::vector<const Field*>> stack;
  for (const auto& f : s.fields) stack.push_back({&f});
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    if (path.back()->id == id) return path;
    for (const auto& c : path.back()->children) {
      // Each child gets its own copy of the chain, as siblings share the prefix but end
      // differently.
      auto p = path;
      p.push_back(&c);
      stack.push_back(std::move(p));
    }
  }
  return std::nullopt;
}

namespace {

// The search of `schema_field_ancestry_by_id` run once for every id: fields
// in the order that search takes them (top-level fields from the last,
// children from the last), the first field met for each id, and each
// field's parent, so that a chain is read upwards without searching again.
class AncestryIndex {
 public:
  explicit AncestryIndex(const Schema& s) {
    std::vector<size_t> stack;
    for (const auto& f : s.fields) {
      // A node's index is taken before it is appended, so stack entries are positions in nodes_.
      // The vector may move as it grows, and positions stay valid where references would not.
      stack.push_back(nodes_.size());
      nodes_.push_back({&f, kNone});
    }
    first_.reserve(nodes_.size());
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      const Field* f = nodes_[at].field;
      // Recorded when a node is taken off the stack, not when it is pushed: that is the moment
      // schema_field_ancestry_by_id tests the id, so the same field wins when ids repeat.
      first_.try_emplace(f->id, at);
      for (const auto& c : f->children) {
        stack.push_back(nodes_.size());
        nodes_.push_back({&c, at});
      }
    }
  }

  // The dotted path of the chain `schema_field_ancestry_by_id` gives for
  // `id`, or none. A top-level field's path is its name, viewed in place;
  // a longer one is written into `kept`, which must outlive the view.
  std::optional<std::string_view> path_of(int32_t id, std::deque<std::string>& kept) const {
    auto it = first_.find(id);
    if (it == first_.end()) return std::nullopt;
    const Node& found = nodes_[it->second];
    if (found.parent == kNone) return std::string_view(found.field->name);
    std::vector<const Field*> chain;
    // The chain is gathered from the found field up to its top-level field, then read in reverse
    // to write the path from the top down.
    for (size_t at = it->second; at != kNone; at = nodes_[at].parent) chain.push_back(nodes_[at].field);
    std::string& path = kept.emplace_back();
    for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
      if (!path.empty()) path += '.';
      path += (*f)->name;
    }
    return std::string_view(path);
  }

 private:
  // No node can have this position, so it marks a top-level field and ends the climb in path_of.
  static constexpr size_t kNone = SIZE_MAX;
  struct Node {
    const Field* field;
    size_t parent;
  };
  std::vector<Node> nodes_;
  std::unordered_map<int32_t, size_t> first_;
};

}  // namespace

// Checks, in this order, dots and repeated paths among the top-level fields, then negative and
// repeated ids over the whole tree. The first failure is returned, so the order decides which
// error a schema with several faults reports.
Status schema_validate(const Schema& s) {
  // Linear in the fields however wide the schema: the ids are sorted once,
  // and the ancestry search runs only when they repeat. With distinct ids
  // the ancestry of a top-level field's id is that field alone, so its
  // path is its name.
  const std::vector<const Field*> pre_order = schema_fields_pre_order_vec(s);
  std::vector<int32_t> ids;
  ids.reserve(pre_order.size());
  for (const Field* f : pre_order) ids.push_back(f->id);
  std::sort(ids.begin(), ids.end());
  std::optional<AncestryIndex> ancestry;
  // After sorting, equal ids stand next to each other, so one pass over neighbours finds any
  // repeat.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) ancestry.emplace(s);

  // Without the ancestry search the paths are the names. Their hashes,
  // sorted in one flat list, show whether any name repeats (only names of
  // equal hashes are compared); when none does, the ordered search below
  // only has dots to find.
  bool repeated_paths = ancestry.has_value();
  if (!repeated_paths) {
    std::vector<std::pair<size_t, uint32_t>> hashed;
    hashed.reserve(s.fields.size());
    for (size_t i = 0; i < s.fields.size(); ++i)
      hashed.emplace_back(std::hash<std::string_view>{}(s.fields[i].name), uint32_t(i));
    // Sorting brings equal hashes together. The inner loop then compares names only within one run
    // of equal hashes, so a mere hash collision does not count as a repeat.
    std::sort(hashed.begin(), hashed.end());
    for (size_t i = 0; i < hashed.size() && !repeated_paths; ++i) {
      for (size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
        if (s.fields[hashed[i].second].name == s.fields[hashed[j].second].name) {
          repeated_paths = true;
          break;
        }
      }
    }
  }
  // seen_paths holds views into these strings. A deque leaves its elements in place when one is
  // appended; a vector could move short strings and leave the views dangling.
  std::deque<std::string> kept_paths;
  std::unordered_set<std::string_view> seen_paths;
  if (repeated_paths) seen_paths.reserve(s.fields.size());
  for (const auto& f : s.fields) {
    if (f.name.find('.') != std::string::npos)
      return pv::Err(Error::schema(
          fmt::format("Top level field {} cannot contain `.`. Maybe you meant to create a struct field?", f.name)));
    // The dot check above still runs for every field; only the path bookkeeping is skipped when no
    // path can repeat.
    if (!repeated_paths) continue;
    std::string_view path = f.name;
    // With repeated ids the path is that of the field the search meets first. If top-level a and b
    // both have id 1, the search meets b first, both give the path "b", and the error names a
    // duplicate field "b" before the id check is reached.
    if (ancestry) path = ancestry->path_of(f.id, kept_paths).value_or(path);
    if (!seen_paths.insert(path).second)
      return pv::Err(
          Error::schema(fmt::format("Duplicate field name \"{}\" in schema:\n {}", path, pv::debug_string_pretty(s))));
  }
  std::unordered_set<int32_t> seen_ids;
  for (const Field* f : pre_order) {
    if (f->id < 0) return pv::Err(Error::schema(fmt::format("Field {} has a negative id {}", f->name, f->id)));
    // Without the index the ids are known to be distinct, so nothing needs to be recorded. This
    // catches repeats that left the top-level paths distinct, such as an id shared by a top-level
    // field and a child of another struct.
    if (ancestry && !seen_ids.insert(f->id).second)
      return pv::Err(Error::schema(fmt::format("Duplicate field id {} in schema {}", f->id, pv::debug_string(s))));
  }
  return {};
}

namespace {
// The field a dotted path names, its first name looked up by `top`: one
// dot-separated name at a time, without splitting the path first.
template <class Top>
const Field* field_along_path(Top&& top, std::string_view path) {
  // With no dot, substr(0, npos) is the whole path and the loop is skipped. For "a.b.c", `top`
  // finds a, then b is looked up in a and c in b; a name that is not found ends the walk with
  // null.
  size_t dot = path.find('.');
  const Field* f = top(path.substr(0, dot));
  while (f && dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    f = field::field_child(*f, path.substr(0, dot));
  }
  return f;
}
}  // namespace

const Field* schema_field_by_path(const Schema& s, std::string_view path) {
  return field_along_path([&](std::string_view name) { return top_level(s, name); }, path);
}

// Keeps a reference to `s` and pointers to its fields, so the schema must stay alive and unchanged
// while this object is used.
TopLevelNames::TopLevelNames(const Schema& s) : s_(s) {
  // Small schemas are scanned in place, and the empty index is what tells find() to do so.
  if (s.fields.size() <= kSearchInPlace) return;
  index_.reserve(s.fields.size());
  // try_emplace keeps the first field of a repeated name, which is the one the scan in top_level
  // gives.
  for (const auto& f : s.fields) index_.try_emplace(f.name, &f);
}

const Field* TopLevelNames::find(std::string_view name) const {
  if (index_.empty()) return top_level(s_, name);
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

const Field* TopLevelNames::by_path(std::string_view path) const {
  return field_along_path([&](std::string_view name) { return find(name); }, path);
}

// The error text is fixed and does not name the path, so callers that need it must add it
// themselves.
Result<int32_t> schema_field_id(const Schema& s, std::string_view path) {
  if (const Field* f = schema_field_by_path(s, path)) return f->id;
  return pv::Err(Error::schema("Vector column not in schema"));
}

// None if any name along the path is missing: a partly matched path gives no fields at all.
std::optional<std::vector<const Field*>> schema_fields_along_path(const Schema& s, std::string_view path) {
  auto parts = split_dots(path);
  const Field* f = top_level(s, parts[0]);
  if (!f) return std::nullopt;
  std::vector<const Field*> out;
  std::vector<std::string_view> rest(parts.begin() + 1, parts.end());
  if (!field::field_collect_path(*f, rest, out)) return std::nullopt;
  return out;
}

bool schema_has_dictionary_types(const Schema& s) {
  for (const auto& f : s.fields)
    if (field::field_has_dictionary_types(f)) return true;
  return false;
}

// Only the storage class of top-level fields is looked at; children come along with their parent
// whatever their own class is.
Schema schema_with_storage_class(const Schema& s, StorageClass c) {
  Schema out;
  out.metadata = s.metadata;
  for (const auto& f : s.fields)
    if (f.storage_class == c) out.fields.push_back(f);
  return out;
}

std::pair<Schema, std::optional<Schema>> schema_partition_by_storage_class(const Schema& s) {
  Schema def = schema_with_storage_class(s, StorageClass::Default);
  Schema blob = schema_with_storage_class(s, StorageClass::Blob);
  // The blob part is none when no field has that class, whereas the default part is returned even
  // if it has no fields.
  if (blob.fields.empty()) return {std::move(def), std::nullopt};
  return {std::move(def), std::move(blob)};
}

// Columns are matched by name, so the batch may order them differently or hold more of them.
// Fields are updated in place, and a failure part of the way leaves the earlier ones already
// processed.
Status schema_set_dictionaries_from_batch(Schema& s, const col::RecordBatch& batch) {
  for (auto& f : s.fields) {
    auto idx = batch.schema()->index_of(f.name);
    if (!idx) return pv::Err(Error::schema(fmt::format("column '{}' does not exist in the record batch", f.name)));
    PV_TRY(field::field_set_dictionary(f, *batch.column(*idx)));
  }
  return {};
}

size_t schema_heap_size(const Schema& s) {
  // Counts capacity, not size, since reserved but unused slots take memory too. The nodes of the
  // metadata map are counted only by their key and value, which makes the total an estimate.
  size_t n = s.fields.capacity() * sizeof(Field);
  for (const auto& f : s.fields) n += field::field_heap_size(f);
  for (const auto& [k, v] : s.metadata)
    n += sizeof(std::pair<const std::string, std::string>) + k.capacity() + v.capacity();
  return n;
}

Schema schema_try_copy(const Schema& s) { return s; }

std::string schema_display(const Schema& s) {
  std::string out;
  for (const auto& f : s.fields) {
    out += field::field_display(f);
    out += "\n";
  }
  return out;
}

// ---- comparison -------------------------------------------------------------

bool schema_fields_compare(const std::vector<Field>& actual, const std::vector<Field>& expected,
                           const SchemaMatchOptions& o) {
  // With neither option set, fields must pair up one to one by position, so names need no lookup.
  if (!o.allow_missing_nullable && !o.ignore_order) {
    if (actual.size() != expected.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i)
      if (!field::field_compare(actual[i], expected[i], o)) return false;
    return true;
  }
  auto actual_name = [&](size_t i) -> const std::string& { return actual[i].name; };
  auto expected_name = [&](size_t i) -> const std::string& { return expected[i].name; };
  const auto known = vexil_core::utils::positions_by_name(actual.size(), actual_name, expected.size(), expected_name);
  // An actual field that is not expected fails under either option; leniency covers only expected
  // fields that are missing.
  for (const auto& k : known)
    if (!k) return false;
  const auto found = vexil_core::utils::positions_by_name(expected.size(), expected_name, actual.size(), actual_name);
  std::optional<size_t> prev;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Field& e = expected[i];
    if (const auto& at = found[i]) {
      if (!field::field_compare(actual[*at], e, o)) return false;
      // Positions in `actual` may not go backwards as `expected` is walked. With expected a, b, c
      // and nullable b missing, actual [a, c] gives 0, 1 and passes, while [c, a] gives 1, 0 and
      // fails. Equal positions are let through.
      if (!o.ignore_order && prev && *at < *prev) return false;
      prev = *at;
    } else if (!(o.allow_missing_nullable && e.nullable)) {
      return false;
    }
  }
  return true;
}

// Gathers every difference instead of stopping at the first: missing and unexpected names, then
// order, then the differences inside fields present on both sides. An empty result means none was
// found.
std::vector<std::string> schema_fields_explain_difference(const std::vector<Field>& actual,
                                                          const std::vector<Field>& expected,
                                                          const SchemaMatchOptions& o,
                                                          std::optional<std::string_view> prefix) {
  std::vector<std::string> lines;
  auto render = [&](const std::string& name) { return prefix ? fmt::format("{}.{}", *prefix, name) : name; };
  // The first place of each name in `actual`, and the names of `expected`.
  std::unordered_map<std::string_view, size_t> in_actual;
  for (size_t i = 0; i < actual.size(); ++i) in_actual.try_emplace(actual[i].name, i);
  // The first expected field of each name: members of one struct may share
  // a name, and the first of them decides whether a missing name may be
  // left out as nullable.
  std::unordered_map<std::string_view, const Field*> in_expected;
  for (const auto& e : expected) in_expected.try_emplace(e.name, &e);
  // Each name once, however many members of one struct carry it.
  std::vector<std::string> missing, unexpected;
  std::unordered_set<std::string_view> listed;
  for (const auto& e : expected) {
    // The order of the two tests matters: only names absent from `actual` reach the insert, so
    // `listed` holds just the names already dealt with as missing.
    if (in_actual.count(e.name) || !listed.insert(e.name).second) continue;
    if (!(o.allow_missing_nullable && in_expected.at(e.name)->nullable)) missing.push_back(render(e.name));
  }
  // The set is reused for the unexpected names, which are counted once each on their own.
  listed.clear();
  for (const auto& a : actual)
    if (!in_expected.count(a.name) && listed.insert(a.name).second) unexpected.push_back(render(a.name));
  if (!missing.empty() || !unexpected.empty())
    lines.push_back(fmt::format("fields did not match, missing=[{}], unexpected=[{}]", fmt::join(missing, ", "),
                                fmt::join(unexpected, ", ")));
  // Fields present on both sides, in expected order. Missing fields have no pair, so they do not
  // upset the order check below.
  std::vector<std::pair<const Field*, size_t>> pairs;  // (expected, actual position)
  for (const auto& e : expected) {
    auto at = in_actual.find(e.name);
    if (at != in_actual.end()) pairs.emplace_back(&e, at->second);
  }
  if (!o.ignore_order) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      // One step backwards is enough to prove a different order. The line prints both full name
      // lists, so the loop stops there and at most one such line is added.
      if (pairs[i].second < pairs[i - 1].second) {
        std::vector<std::string_view> en, an;
        for (const auto& e : expected) en.push_back(e.name);
        for (const auto& a : actual) an.push_back(a.name);
        lines.push_back(fmt::format("fields in different order, expected: [{}], actual: [{}]", fmt::join(en, ", "),
                                    fmt::join(an, ", ")));
        break;
      }
    }
  }
  for (const auto& [e, i] : pairs) {
    auto sub = field::field_explain_difference(actual[i], *e, o, prefix);
    for (auto& l : sub) lines.push_back(std::move(l));
  }
  return lines;
}

std::optional<std::string> schema_explain_difference(const Schema& actual, const Schema& expected,
                                                     const SchemaMatchOptions& o) {
  // Metadata is compared here and not in the field lists, because it belongs to the schema as a
  // whole.
  auto lines = schema_fields_explain_difference(actual.fields, expected.fields, o, std::nullopt);
  if (o.match_metadata && actual.metadata != expected.metadata)
    lines.push_back(fmt::format("metadata did not match, expected: {}, actual: {}", pv::debug_string(expected.metadata),
                                pv::debug_string(actual.metadata)));
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, ", "));
}

Status schema_check_compatible(const Schema& actual, const Schema& expected, const SchemaMatchOptions& o) {
  if (schema_fields_compare(actual.fields, expected.fields, o) &&
      (!o.match_metadata || actual.metadata == expected.metadata))
    return {};
  // The explanation is built only after the comparison has failed, which keeps the matching case
  // cheap. The two are computed separately, so a fixed text covers a failure for which no
  // difference is found.
  auto why = schema_explain_difference(actual, expected, o);
  return pv::Err(Error::schema_mismatch(why ? *why : std::string("unknown reason")));
}

// ---- projection, merge, exclusion --------------------------------------------

namespace {
// `sorted` must be in ascending order. A field for which the projection gives nothing is left out;
// the others keep the schema's order, not that of the ids.
Schema project_by_sorted_ids(const Schema& s, const std::vector<int32_t>& sorted, bool include_all_children) {
  Schema out;
  out.metadata = s.metadata;
  for (const auto& f : s.fields)
    if (auto p = field::field_project_by_sorted_ids(f, sorted, include_all_children))
      out.fields.push_back(std::move(*p));
  return out;
}
}  // namespace

Schema schema_project_by_ids(const Schema& s, const std::vector<int32_t>& ids, bool include_all_children) {
  // Ids that are already sorted are used as they stand; only an unsorted list is copied.
  if (std::is_sorted(ids.begin(), ids.end())) return project_by_sorted_ids(s, ids, include_all_children);
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  return project_by_sorted_ids(s, sorted, include_all_children);
}

Schema schema_project_by_id_set(const Schema& s, const FieldIdSet& ids, bool include_all_children) {
  // A FieldIdSet keeps its ids ascending, so the precondition holds without a check.
  return project_by_sorted_ids(s, ids.sorted(), include_all_children);
}

namespace {
// Fields of the result stand in the order their top-level names are first asked for. Names is a
// list of strings or of string views, so both public functions share this body.
template <class Names>
Result<Schema> project_names(const Schema& s, const Names& columns, bool error_on_missing) {
  Schema out;
  out.metadata = s.metadata;
  const TopLevelNames names(s);
  // Where each name went in `out` (names are distinct there), kept for
  // long column lists only; short ones search `out` in place.
  std::optional<std::unordered_map<std::string, size_t>> placed;
  // Must be decided before the loop: `existing` and the insert below both go by whether the map is
  // there, and a map started halfway would lack the earlier names.
  if (columns.size() > 32) placed.emplace();
  auto existing = [&](const std::string& name) -> Field* {
    if (!placed) {
      for (auto& e : out.fields)
        if (e.name == name) return &e;
      return nullptr;
    }
    auto at = placed->find(name);
    // The map keeps positions, not pointers, because out.fields may move when it grows. The
    // pointer returned here is used before the next push_back.
    return at == placed->end() ? nullptr : &out.fields[at->second];
  };
  for (const auto& column : columns) {
    std::string_view name = column;
    auto parts = split_dots(name);
    const Field* f = names.find(parts[0]);
    if (!f) {
      // Covers only the first name of the path. Deeper names are left to field_project_path.
      if (error_on_missing) return pv::Err(Error::schema(fmt::format("Column {} does not exist", name)));
      continue;
    }
    std::vector<std::string_view> rest(parts.begin() + 1, parts.end());
    Field projected = field::field_project_path(*f, rest);
    // Asking for "a.b" and then "a.c" reaches a twice; the second result is merged into the entry
    // already there, so the output does not hold two fields of one name.
    if (Field* e = existing(projected.name)) {
      PV_TRY(field::field_merge(*e, projected));
    } else {
      if (placed) placed->emplace(projected.name, out.fields.size());
      out.fields.push_back(std::move(projected));
    }
  }
  return out;
}
}  // namespace

Result<Schema> schema_project_strs(const Schema& s, const std::vector<std::string_view>& columns,
                                   bool error_on_missing) {
  return project_names(s, columns, error_on_missing);
}
Result<Schema> schema_project_strings(const Schema& s, const std::vector<std::string>& columns, bool error_on_missing) {
  return project_names(s, columns, error_on_missing);
}

namespace {
// `name(i)` is the name of the i-th of `n` fields named.
template <class Name>
std::vector<const Field*> fields_named_by(const Schema& s, size_t n, Name&& name) {
  // Resolves all names in one pass by their full text. That answer is used only for names without
  // a dot.
  const auto at = vexil_core::utils::positions_by_name(
      n, name, s.fields.size(), [&](size_t j) -> const std::string& { return s.fields[j].name; });
  std::optional<TopLevelNames> paths;
  std::vector<const Field*> out(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    // A name with a dot is read as a path from the top level, even if the first lookup found a
    // field of that literal name.
    if (name(i).find('.') == std::string::npos) {
      if (at[i]) out[i] = &s.fields[*at[i]];
      continue;
    }
    // The path lookup is built at the first dotted name and kept for the rest, so lists of plain
    // names do not pay for it.
    if (!paths) paths.emplace(s);
    out[i] = paths->by_path(name(i));
  }
  return out;
}
}  // namespace

std::vector<const Field*> schema_fields_named_by(const Schema& s, const std::vector<const Field*>& named) {
  return fields_named_by(s, named.size(), [&](size_t i) -> const std::string& { return named[i]->name; });
}

std::vector<const Field*> schema_fields_named_by(const Schema& s, const std::vector<Field>& named) {
  return fields_named_by(s, named.size(), [&](size_t i) -> const std::string& { return named[i].name; });
}

// Gives the first match in pre-order, a parent before its children, and stops the walk there.
const Field* schema_field_by_id(const Schema& s, int32_t id) {
  auto walk = schema_fields_pre_order(s);
  while (const Field* f = schema_pre_order_next(walk))
    if (f->id == id) return f;
  return nullptr;
}

namespace {
// Projects `s` onto the `n` fields `other_at(i)` names, in their order.
// `other_at` may refuse a field; such a refusal wins over any projection
// or missing-field error, wherever the field stands.
template <class Name, class OtherAt>
Result<Schema> project_onto(const Schema& s, size_t n, Name&& name, OtherAt&& other_at, MissingFieldPolicy missing,
                            TypeMismatchPolicy mismatch) {
  Schema out;
  out.metadata = s.metadata;
  // All names are resolved before the loop, so `name` must work for every index before `other_at`
  // has been called.
  const auto found = fields_named_by(s, n, name);
  out.fields.reserve(n);
  std::optional<Error> refused;
  for (size_t i = 0; i < n; ++i) {
    // Called even after an error is on record, because a refusal from a later field must win:
    // PV_TRY returns it at once, while projection errors wait in `refused`.
    const Field* of = PV_TRY(other_at(i));
    if (refused) continue;
    if (const Field* f = found[i]) {
      auto projected = field::field_project_by_field(*f, *of, mismatch);
      if (projected)
        out.fields.push_back(std::move(projected).value());
      else
        refused = std::move(projected).error();
    } else if (missing == MissingFieldPolicy::Fail) {
      // Only the first such error is kept, since later turns skip the projection. Under any other
      // policy a missing field is simply left out of the result.
      refused = Error::schema(fmt::format("Field {} not found", of->name));
    }
  }
  if (refused) return pv::Err(std::move(*refused));
  return out;
}
}  // namespace

Result<Schema> schema_project_by_arrow_like_schema(const Schema& s, const Schema& other, MissingFieldPolicy missing,
                                                   TypeMismatchPolicy mismatch) {
  return project_onto(
      s, other.fields.size(), [&](size_t i) -> const std::string& { return other.fields[i].name; },
      [&](size_t i) -> Result<const Field*> { return &other.fields[i]; }, missing, mismatch);
}

// Each field of `other` is taken into the engine's form alone, as its turn
// comes: the whole of `other` is never held in that form.
Result<Schema> schema_project_by_arrow_schema(const Schema& s, const col::Schema& other, MissingFieldPolicy missing) {
  const col::Fields& others = other.fields();
  // Each call of the callback overwrites this one field, so the pointer it returns is good only
  // for the current turn. That suffices, as project_onto copies nothing by pointer beyond it.
  Field current;
  return project_onto(
      s, others.size(), [&](size_t i) -> const std::string& { return others[i]->name(); },
      [&](size_t i) -> Result<const Field*> {
        current = PV_TRY(field::field_from_arrow_field(*others[i]));
        return &current;
      },
      missing, TypeMismatchPolicy::KeepOwn);
}

namespace {
Result<Schema> project_by_fields(const Schema& s, const std::vector<Field>& others, bool check_types) {
  Schema out;
  out.metadata = s.metadata;
  const TopLevelNames names(s);
  out.fields.reserve(others.size());
  // The result follows the order of `others`, not of `s`. Names are read as paths, and those that
  // `s` lacks are skipped without an error.
  for (const auto& of : others)
    if (const Field* f = names.by_path(of.name))
      out.fields.push_back(PV_TRY(field::field_intersection(*f, of, !check_types)));
  return out;
}
}  // namespace

Result<Schema> schema_project_by_schema(const Schema& s, const Schema& other) {
  return project_by_fields(s, other.fields, false);
}
Result<Schema> schema_project_by_schema_typed(const Schema& s, const Schema& other) {
  return project_by_fields(s, other.fields, true);
}

// Fields of `s` come first in their own order, each merged with its namesake, followed by the
// fields only `other` has.
Result<Schema> schema_merge(const Schema& s, const Schema& other_in) {
  Schema other = other_in;
  // Ids in `other` come from a separate numbering and could clash with those of `s`, so they are
  // reset on a copy. No ids are assigned here; schema_set_field_ids can number the result
  // afterwards.
  schema_reset_field_ids(other);
  Schema out;
  const TopLevelNames other_names(other);
  // The views point at names in `s` and in the local copy `other`, both of which live until the
  // function returns.
  std::unordered_set<std::string_view> present;
  for (const auto& f : s.fields) {
    Field copy = f;
    if (const Field* of = other_names.by_path(f.name)) PV_TRY(field::field_merge(copy, *of));
    out.fields.push_back(std::move(copy));
    present.insert(f.name);
  }
  for (const auto& of : other.fields) {
    // The insert also guards against repeats within `other` itself: only the first of its fields
    // with a new name is added.
    if (present.insert(of.name).second) out.fields.push_back(of);
  }
  out.metadata = s.metadata;
  // On a shared key the value from `other` wins: {a: 1} merged with {a: 2, b: 3} gives {a: 2, b:
  // 3}.
  for (const auto& [k, v] : other.metadata) out.metadata[k] = v;
  return out;
}

Result<Schema> schema_merge_arrow_schema(const Schema& s, const col::Schema& other) {
  auto o = PV_TRY(schema_from_arrow_schema(other));
  return schema_merge(s, o);
}

// Removes from `s` what `other` names, by name and not by id. A struct found in both is thinned
// out child by child and disappears only when field_exclude gives nothing back; any other field
// found in both is dropped whole.
Result<Schema> schema_exclude(const Schema& s, const Schema& other) {
  Schema out;
  out.metadata = s.metadata;
  const TopLevelNames other_names(other);
  for (const auto& f : s.fields) {
    const Field* of = other_names.by_path(f.name);
    if (!of) {
      out.fields.push_back(f);
    } else if (field::field_arrow_data_type(f).id() == col::TypeId::Struct) {
      if (auto e = field::field_exclude(f, *of)) out.fields.push_back(std::move(*e));
    }
  }
  return out;
}

Result<Schema> schema_exclude_arrow_schema(const Schema& s, const col::Schema& other) {
  auto o = schema_from_arrow_schema(other);
  // The conversion's own error is replaced by this general one, so the cause is not passed on.
  if (!o) return pv::Err(Error::schema("The other schema is not compatible with this schema"));
  return schema_exclude(s, o.value());
}

// ---- projection record --------------------------------------------------------

Projection projection_empty(std::shared_ptr<const ProjectionBase> base) {
  // Starts with no ids and both row flags off. The base is dereferenced by the functions that
  // resolve names or build a schema, so it must not be null when they are called.
  return Projection{std::move(base), {}, false, false};
}

Result<Projection> projection_union_column(Projection p, std::string_view name, MissingFieldPolicy policy) {
  // The row columns are kept as flags and are tested before the base schema is searched, so the
  // missing-field policy does not apply to them.
  if (name == kRowIdColumn) {
    p.with_row_id = true;
    return p;
  }
  if (name == kRowAddrColumn) {
    p.with_row_addr = true;
    return p;
  }
  auto path = schema_fields_along_path(p.base->base_schema(), name);
  if (!path) {
    if (policy == MissingFieldPolicy::Fail)
      return pv::Err(error::invalid_input_from_string(fmt::format("Column {} does not exist", name)));
    return p;
  }
  // The id of each field on the path is added, not just that of the last one, since
  // projection_to_schema selects by id without pulling in unnamed children.
  for (const Field* f : *path) p.field_ids.insert(f->id);
  return p;
}

Result<Projection> projection_union_columns(Projection p, const std::vector<std::string_view>& names,
                                            MissingFieldPolicy policy) {
  // The projection is moved in and back out at each step, so its id set is not copied per name.
  // The first error ends the loop, and the ids gathered so far are lost with it.
  for (auto n : names) p = PV_TRY(projection_union_column(std::move(p), n, policy));
  return p;
}

Result<Projection> projection_union_owned_columns(Projection p, const std::vector<std::string>& names,
                                                  MissingFieldPolicy policy) {
  for (const auto& n : names) p = PV_TRY(projection_union_column(std::move(p), n, policy));
  return p;
}

namespace {
// The ids of a schema's fields that have one, and whether it holds the row
// columns (fields without an id), in one walk.
struct SchemaIds {
  FieldIdSet ids;
  bool row_id = false;
  bool row_addr = false;
};
SchemaIds schema_ids(const Schema& s) {
  SchemaIds out;
  std::vector<int32_t> ids;
  auto add = [&](const Field& f) {
    // A negative id means the field has none. It never enters the id set; it counts only if its
    // name is that of a row column.
    if (f.id < 0) {
      if (f.name == kRowIdColumn) out.row_id = true;
      if (f.name == kRowAddrColumn) out.row_addr = true;
    } else {
      ids.push_back(f.id);
    }
  };
  visit_pre_order(s.fields, add);
  // Ids are collected in a plain vector and sorted once, which spares a search and a shift of the
  // set for every field.
  out.ids = FieldIdSet::from_unsorted(std::move(ids));
  return out;
}
}  // namespace

// Adds the ids of all fields at every depth. The row flags are only ever switched on here; a
// schema without row columns leaves them as they were.
Projection projection_union_schema(Projection p, const Schema& s) {
  SchemaIds found = schema_ids(s);
  if (found.row_id) p.with_row_id = true;
  if (found.row_addr) p.with_row_addr = true;
  p.field_ids.insert_all(found.ids);
  return p;
}

// Mirror of projection_union_schema: ids at every depth are removed, and a row flag is cleared
// only if the schema holds that column.
Projection projection_subtract_schema(Projection p, const Schema& s) {
  SchemaIds found = schema_ids(s);
  if (found.row_id) p.with_row_id = false;
  if (found.row_addr) p.with_row_addr = false;
  p.field_ids.erase_all(found.ids);
  return p;
}

Result<Projection> projection_union_arrow_schema(Projection p, const col::Schema& s, MissingFieldPolicy policy) {
  // Read from the Arrow schema itself, because the projection below keeps only fields that the
  // base schema has.
  if (s.index_of(kRowIdColumn)) p.with_row_id = true;
  if (s.index_of(kRowAddrColumn)) p.with_row_addr = true;
  // Arrow fields are matched to the base by name, and the result takes its ids from there, which
  // is what makes it usable for the id set.
  auto projected = PV_TRY(schema_project_by_arrow_schema(p.base->base_schema(), s, policy));
  return projection_union_schema(std::move(p), projected);
}

Result<Projection> projection_subtract_arrow_schema(Projection p, const col::Schema& s, MissingFieldPolicy policy) {
  if (s.index_of(kRowIdColumn)) p.with_row_id = false;
  if (s.index_of(kRowAddrColumn)) p.with_row_addr = false;
  // As in the union, names are turned into base ids first; the subtraction itself works on ids
  // alone.
  auto projected = PV_TRY(schema_project_by_arrow_schema(p.base->base_schema(), s, policy));
  return projection_subtract_schema(std::move(p), projected);
}

// The predicate is asked only about fields whose answer changes the set.
Projection projection_union_matching_fields(Projection p, const std::function<bool(const Field&)>& pred) {
  std::vector<int32_t> added;
  auto add = [&](const Field& f) {
    // The set is not touched during the walk, so every field is tested against the ids present at
    // the start. The additions are merged in one step afterwards.
    if (!p.field_ids.contains(f.id) && pred(f)) added.push_back(f.id);
  };
  visit_pre_order(p.base->base_schema().fields, add);
  p.field_ids.insert_all(FieldIdSet::from_unsorted(std::move(added)));
  return p;
}

Projection projection_retain_fields(Projection p, const std::function<bool(const Field&)>& pred) {
  std::vector<int32_t> dropped;
  auto keep = [&](const Field& f) {
    // Each field is judged by itself: dropping a parent's id does not drop those of its children,
    // which the predicate must refuse too.
    if (p.field_ids.contains(f.id) && !pred(f)) dropped.push_back(f.id);
  };
  visit_pre_order(p.base->base_schema().fields, keep);
  p.field_ids.erase_all(FieldIdSet::from_unsorted(std::move(dropped)));
  return p;
}

Schema projection_to_schema(const Projection& p) {
  // Passing false keeps a selected struct to the children whose ids are also in the set. The row
  // flags do not show in the result, so callers must read them from the projection.
  return schema_project_by_id_set(p.base->base_schema(), p.field_ids, false);
}

std::shared_ptr<const Schema> projection_into_shared_schema(Projection p) {
  return std::make_shared<const Schema>(projection_to_schema(p));
}

}  // namespace schema

void Projection::debug_fmt(pv::DebugWriter& w) const {
  w.record("Projection")
      .field("schema", schema::projection_to_schema(*this))
      .field("with_row_id", with_row_id)
      .field("with_row_addr", with_row_addr)
      .finish();
}

// Made once for the run of the program and held without a count (see
// pv::lasting): the plans and schemas of every query copy them.
const col::FieldRef& row_id_field() {
  // A row id has no entry among a schema's stored ids, so it is described by this one nullable
  // uint64 field. The static is initialised once, even when several threads make the first call
  // together.
  static const col::FieldRef f =
      pv::lasting(new const col::Field(std::string(kRowIdColumn), col::DataType::uint64(), true));
  return f;
}
const col::FieldRef& row_addr_field() {
  static const col::FieldRef f =
      pv::lasting(new const col::Field(std::string(kRowAddrColumn), col::DataType::uint64(), true));
  return f;
}

}  // namespace vexil_core::datatypes
