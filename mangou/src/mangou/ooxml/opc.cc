/*
 * Turns the bytes of a ZIP archive into a package of parts joined by relationships, then answers
 * lookups on it. OpcPackage::open opens the archive, load_package gathers the content types and
 * follows internal relationships outward from the package root, and from_reader moves the
 * resulting records into live part objects. A member that no relationship reaches is therefore not
 * loaded as a part. Part names tie the steps together: the same slash-led string names a part in
 * the traversal, in the content type overrides and in the package's part table. Failures come back
 * as OpcError values whose kind tells which step failed.
 */
#include "mangou/ooxml/opc.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

#include "pv/xml/reader.h"

namespace mangou::ooxml::opc {

namespace {

// Full Unicode lower-casing, the same under every user locale: the default
// locale's rules would turn a Turkish user's "GIF" into "gıf".
std::string lower(std::string_view s) {
  std::string out;
  // ICU replaces malformed UTF-8 with U+FFFD, so bad input changes the result instead of failing.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// PackURI reports plain strings, and this gives them the error kind that the rest of the layer
// returns.
OpcError part_name_error(std::string m) { return OpcError(OpcError::Kind::InvalidPackUri, std::move(m)); }

// Shared by the live and the serialized relationship so both resolve alike. An external target
// lies outside the package and has no part name, hence the refusal before any path work.
pv::Result<PackURI, OpcError> target_of(std::string_view base, std::string_view ref, bool external) {
  if (external)
    return pv::Err(
        OpcError(OpcError::Kind::InvalidRelationship, "Cannot get target_partname for external relationship"));
  auto r = PackURI::resolve(base, ref);
  if (!r) return pv::Err(part_name_error(r.error()));
  return std::move(r).value();
}

// Walks a tag's attributes in document order and stores the unescaped value
// of each one `slot_of` names. The first problem met decides the error: an
// attribute that cannot be read, or a matched value whose references do not
// resolve.
template <class SlotOf>
pv::Result<void, OpcError> take_attributes(const pv::xml::Event& ev, SlotOf slot_of) {
  auto walk = ev.walk_attributes();
  while (auto a = walk.next()) {
    if (!*a) return pv::Err(OpcError(OpcError::Kind::Attribute, a->error().message()));
    std::optional<std::string>* slot = slot_of((*a)->name);
    // Skipping here, before the value is unescaped, means a bad reference in an attribute nobody
    // asked for does not fail the document.
    if (!slot) continue;
    auto v = (*a)->value();
    if (!v) return pv::Err(OpcError(OpcError::Kind::XmlReader, v.error().message()));
    *slot = std::move(v).value();
  }
  return {};
}

}  // namespace

// ---- part names

pv::Result<PackURI, std::string> PackURI::make(std::string text) {
  // The leading slash is the invariant the accessors below lean on: rfind('/') always finds
  // something, and substr(1) stays in range even for the root name "/".
  if (text.empty() || text[0] != '/') return pv::Err(fmt::format("PackURI must begin with slash, got '{}'", text));
  return PackURI(std::move(text));
}

// The folder part without a trailing slash: "/ppt/slides/slide1.xml" gives "/ppt/slides", while
// "/a.xml" has its only slash at 0 and gives "/". The view points into text_, so it must not
// outlive this name.
std::string_view PackURI::base_uri() const {
  if (text_ == "/") return "/";
  auto slash = text_.rfind('/');
  if (slash == 0) return "/";
  return std::string_view(text_).substr(0, slash);
}

std::string_view PackURI::file_name() const { return std::string_view(text_).substr(text_.rfind('/') + 1); }

// Returned without the dot and in its original case; a file name without a dot gives an empty
// view. Callers that compare extensions must fold the case themselves, as ContentTypeMap::find
// does.
std::string_view PackURI::extension() const {
  auto f = file_name();
  auto dot = f.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : f.substr(dot + 1);
}

// Archive members are looked up without the leading slash, so "/word/document.xml" becomes
// "word/document.xml".
std::string_view PackURI::member_name() const { return std::string_view(text_).substr(1); }

// "/word/document.xml" gives "/word/_rels/document.xml.rels". The root has an empty file name and
// gives "/_rels/.rels", which is how the package's own relationships are found. The root base
// needs its own branch, or the result would start with two slashes.
pv::Result<PackURI, std::string> PackURI::relationships_uri() const {
  auto base = base_uri();
  std::string rels = fmt::format("{}.rels", file_name());
  if (base == "/") return make(fmt::format("/_rels/{}", rels));
  return make(fmt::format("{}/_rels/{}", base, rels));
}

// Joins and normalizes segment by segment. Base "/ppt/slides" with "../media/image1.png" stacks
// "", "ppt", "slides", drops "slides" at "..", and ends as "/ppt/media/image1.png".
pv::Result<PackURI, std::string> PackURI::resolve(std::string_view base, std::string_view ref) {
  std::string joined =
      !base.empty() && base.back() == '/' ? fmt::format("{}{}", base, ref) : fmt::format("{}/{}", base, ref);
  std::vector<std::string_view> stack;
  std::string_view j = joined;
  size_t i = 0;
  while (i <= j.size()) {
    size_t k = j.find('/', i);
    if (k == std::string_view::npos) k = j.size();
    auto seg = j.substr(i, k - i);
    if (seg.empty() || seg == ".") {
      // The empty segment before the leading slash is kept once, as the root marker that puts the
      // slash back when the segments are joined. Later empty and "." segments vanish.
      if (stack.empty()) stack.push_back({});
    } else if (seg == "..") {
      // The bottom entry is not popped, so surplus ".." segments stop at the root instead of
      // climbing above it.
      if (stack.size() >= 2) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    i = k + 1;
  }
  // Nothing left but the root is the root; a base that did not begin with
  // '/' leaves a first segment of its own, which makes no part name.
  if (stack.empty() || (stack.size() == 1 && stack.front().empty())) return make("/");
  std::string out;
  for (size_t s = 0; s < stack.size(); ++s) {
    if (s) out += '/';
    out.append(stack[s]);
  }
  return make(std::move(out));
}

// ---- relationships

pv::Result<PackURI, OpcError> Relationship::target_partname() const {
  return target_of(base_uri, target_ref, is_external);
}
pv::Result<PackURI, OpcError> SerializedRelationship::target_partname() const {
  return target_of(base_uri, target_ref, is_external());
}

// An id already in use is overwritten, so of two relationships with one id the later stays. The
// record takes a copy of the id because the original is moved into the key afterwards. The stored
// base_uri_ lets a relationship resolve its target on its own.
const Relationship& Relationships::add(std::string reltype, std::string target_ref, std::string id, bool external) {
  Relationship r{id, std::move(reltype), std::move(target_ref), base_uri_, external};
  return entries_.insert_or_assign(std::move(id), std::move(r)).first->second;
}

// Reuses an internal relationship only when both type and target text match exactly. Targets are
// not normalized first, so "a.xml" and "./a.xml" get separate ids.
const Relationship& Relationships::get_or_add(std::string_view reltype, std::string_view target_ref) {
  for (const auto& [id, r] : entries_)
    if (!r.is_external && r.reltype == reltype && r.target_ref == target_ref) return r;
  return add(std::string(reltype), std::string(target_ref), next_id(), false);
}

std::string Relationships::get_or_add_external(std::string_view reltype, std::string_view target_ref) {
  for (const auto& [id, r] : entries_)
    if (r.is_external && r.reltype == reltype && r.target_ref == target_ref) return id;
  return add(std::string(reltype), std::string(target_ref), next_id(), true).id;
}

// Finds the smallest free positive number: with rId1, rId2 and rId4 taken it returns rId3. Ids of
// another shape are ignored, since they cannot collide with the result.
std::string Relationships::next_id() const {
  std::vector<uint64_t> used;
  for (const auto& [id, r] : entries_) {
    // The length limit leaves at most 16 digits after the prefix, so the sum below cannot overflow
    // 64 bits.
    if (id.size() < 4 || id.size() > 19 || !id.starts_with("rId")) continue;
    uint64_t v = 0;
    bool ok = true;
    for (char c : std::string_view(id).substr(3)) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok && v <= 4294967295ull) used.push_back(v);
  }
  std::sort(used.begin(), used.end());
  uint64_t n = 1;
  // Values below n, such as 0 or the repeat that "rId1" and "rId01" cause, match neither branch
  // and are passed over. The first value above n proves a gap, which works only because the list
  // is sorted.
  for (uint64_t v : used) {
    if (v == n)
      ++n;
    else if (v > n)
      break;
  }
  return fmt::format("rId{}", n);
}

// Demands exactly one match, and the error kind separates the two failures: InvalidRelationship
// for several, RelationshipNotFound for none. External relationships count too.
pv::Result<const Relationship*, OpcError> Relationships::only_of_type(std::string_view reltype) const {
  const Relationship* found = nullptr;
  for (const auto& [id, r] : entries_) {
    if (r.reltype != reltype) continue;
    if (found)
      return pv::Err(
          OpcError(OpcError::Kind::InvalidRelationship, fmt::format("Multiple relationships of type '{}'", reltype)));
    found = &r;
  }
  if (!found)
    return pv::Err(
        OpcError(OpcError::Kind::RelationshipNotFound, fmt::format("No relationship of type '{}'", reltype)));
  return found;
}

pv::Result<const Relationship*, OpcError> Relationships::by_id(std::string_view id) const {
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return pv::Err(OpcError(OpcError::Kind::RelationshipNotFound, fmt::format("rId: {}", id)));
  return &it->second;
}

pv::Result<std::vector<SerializedRelationship>, OpcError> read_part_relationships(const Archive& archive,
                                                                                  const PackURI& source) {
  auto rels_name = source.relationships_uri();
  if (!rels_name) return pv::Err(part_name_error(rels_name.error()));
  std::vector<SerializedRelationship> out;
  auto bytes = archive.read(rels_name->member_name());
  // No relationships member simply means no relationships, so a failed read gives an empty list.
  // XML that fails to parse is an error instead.
  if (!bytes) return out;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  pv::xml::Reader reader(text, pv::xml::Settings::raw());
  std::string base(source.base_uri());
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(OpcError(OpcError::Kind::Xml, fmt::format("Rels parse error: {}", ev.error().display())));
    if (ev->kind == pv::xml::EventKind::Eof) break;
    if (ev->kind != pv::xml::EventKind::Start && ev->kind != pv::xml::EventKind::Empty) continue;
    if (ev->local_name() != "Relationship") continue;
    std::optional<std::string> id, type, target, mode;
    PV_TRY(take_attributes(*ev, [&](std::string_view name) -> std::optional<std::string>* {
      return name == "Id"           ? &id
             : name == "Type"       ? &type
             : name == "Target"     ? &target
             : name == "TargetMode" ? &mode
                                    : nullptr;
    }));
    // An entry lacking its id, type or target is dropped without an error. A missing TargetMode
    // counts as "Internal", so load_package will follow that target.
    if (!id || !type || !target) continue;
    out.push_back({base, std::move(*id), std::move(*type), std::move(*target), mode ? std::move(*mode) : "Internal"});
  }
  return out;
}

// ---- content types and loading

void ContentTypeMap::add_default(std::string_view extension, std::string content_type) {
  defaults.insert_or_assign(lower(extension), std::move(content_type));
}
void ContentTypeMap::add_override(std::string part_name, std::string content_type) {
  overrides.insert_or_assign(std::move(part_name), std::move(content_type));
}
// An override for the exact part name wins over the default for its extension. Extensions are
// lower-cased here and in add_default, so "PNG" finds "png"; override names are compared as
// written.
const std::string* ContentTypeMap::find(const PackURI& name) const {
  if (auto it = overrides.find(name.str()); it != overrides.end()) return &it->second;
  if (auto it = defaults.find(lower(name.extension())); it != defaults.end()) return &it->second;
  return nullptr;
}

// Matches a suffix only: "image/svg+xml" and "text/xml" pass, but a type followed by parameters
// does not.
bool is_xml_content_type(std::string_view ct) {
  return ct.size() > 3 && (ct.ends_with("+xml") || ct.ends_with("/xml"));
}

namespace {

pv::Result<ContentTypeMap, OpcError> read_content_types(const Archive& archive) {
  auto bytes = archive.read("[Content_Types].xml");
  if (!bytes) return pv::Err(OpcError(OpcError::Kind::PartNotFound, "[Content_Types].xml"));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  pv::xml::Reader reader(text, pv::xml::Settings::raw());
  ContentTypeMap map;
  while (true) {
    auto ev = reader.next();
    if (!ev)
      return pv::Err(OpcError(OpcError::Kind::Xml, fmt::format("Content types parse error: {}", ev.error().display())));
    if (ev->kind == pv::xml::EventKind::Eof) break;
    if (ev->kind != pv::xml::EventKind::Empty) continue;
    auto local = ev->local_name();
    bool is_default = local == "Default";
    if (!is_default && local != "Override") continue;
    std::optional<std::string> key, type;
    PV_TRY(take_attributes(*ev, [&](std::string_view name) -> std::optional<std::string>* {
      if (name == (is_default ? "Extension" : "PartName")) return &key;
      return name == "ContentType" ? &type : nullptr;
    }));
    // An entry needs both its key and its type to count. When a key occurs twice, the later entry
    // replaces the earlier one.
    if (!key || !type) continue;
    if (is_default)
      map.add_default(*key, std::move(*type));
    else
      map.add_override(std::move(*key), std::move(*type));
  }
  return map;
}

}  // namespace

// Works in two phases: first walk the relationships to learn which parts exist, then read their
// contents in one batch. Parts come out in the order of the walk, which takes the most recently
// found target first.
pv::Result<PackageReader, OpcError> load_package(const Archive& archive) {
  auto types = PV_TRY(read_content_types(archive));
  PackageReader reader;
  reader.package_relationships = PV_TRY(read_part_relationships(archive, PackURI::root()));

  std::vector<PackURI> stack;
  std::unordered_set<std::string> visited;
  std::vector<std::pair<PackURI, std::vector<SerializedRelationship>>> order;
  for (const auto& r : reader.package_relationships) {
    if (r.is_external()) continue;
    auto t = r.target_partname();
    if (!t) continue;
    // Names are marked when pushed, not when popped, so a part is queued once even if several
    // others point to it. This also ends cycles, such as a master and a layout that refer to each
    // other.
    if (!visited.insert(t->str()).second) continue;
    stack.push_back(std::move(t).value());
  }
  while (!stack.empty()) {
    PackURI name = std::move(stack.back());
    stack.pop_back();
    auto rels = PV_TRY(read_part_relationships(archive, name));
    for (const auto& r : rels) {
      if (r.is_external()) continue;
      auto t = PackURI::resolve(r.base_uri, r.target_ref);
      if (!t) continue;
      if (!visited.insert(t->str()).second) continue;
      stack.push_back(std::move(t).value());
    }
    // Both values are moved only after the loop above has finished reading the relationships.
    order.emplace_back(std::move(name), std::move(rels));
  }

  std::vector<std::string> members;
  members.reserve(order.size());
  for (const auto& [name, rels] : order) members.emplace_back(name.member_name());
  auto contents = archive.read_many(members);
  reader.parts.reserve(order.size());
  for (auto& [name, rels] : order) {
    // A part that a relationship reaches but the archive lacks, or holds in a
    // form that cannot be read, makes the package unreadable.
    auto it = contents.find(std::string(name.member_name()));
    if (it == contents.end()) return pv::Err(OpcError(OpcError::Kind::PartNotFound, name.str()));
    const std::string* type = types.find(name);
    if (!type) return pv::Err(OpcError(OpcError::Kind::ContentTypeNotFound, name.str()));
    // The name is unique in the list thanks to the visited set, so moving the content out cannot
    // leave a second part with an emptied buffer.
    reader.parts.push_back(SerializedPart{name, *type, std::move(it->second), std::move(rels)});
  }
  return reader;
}

// ---- parts and the package

BasicPart::BasicPart(PackURI name, std::string content_type, pv::Bytes bytes)
    : partname_(std::move(name)),
      content_type_(std::move(content_type)),
      relationships_(std::string(partname_.base_uri())),
      content_(std::move(bytes)) {}

// Takes the target first, while Relationships takes the type first. Both are string views, so the
// compiler would not notice swapped arguments.
std::string BasicPart::get_or_add_relationship(std::string_view target_ref, std::string_view reltype) {
  return relationships_.get_or_add(reltype, target_ref).id;
}
std::string BasicPart::get_or_add_external_relationship(std::string_view target_ref, std::string_view reltype) {
  return relationships_.get_or_add_external(reltype, target_ref);
}

pv::Result<std::string, OpcError> BasicPart::relationship_target(std::string_view id) const {
  auto r = PV_TRY(relationships_.by_id(id));
  return r->target_ref;
}

// A plain text search for this exact spelling, with the r prefix and double quotes. The closing
// quote in the needle keeps rId1 from matching rId10.
size_t BasicPart::count_references(std::string_view id) const {
  std::string needle = fmt::format("r:id=\"{}\"", id);
  std::string_view hay = bytes();
  size_t count = 0, pos = 0;
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++count;
    pos += needle.size();
  }
  return count;
}

// The content type alone picks the class; neither the extension nor the bytes are examined.
std::unique_ptr<OpcPart> make_part(PackURI name, std::string content_type, pv::Bytes bytes) {
  if (is_xml_content_type(content_type))
    return std::make_unique<XmlPart>(std::move(name), std::move(content_type), std::move(bytes));
  return std::make_unique<BasicPart>(std::move(name), std::move(content_type), std::move(bytes));
}

// Empties the reader as it goes. The part name is copied into the part because it is needed again
// as the table key. The serialized base URIs are not carried over: a part's relationship set
// derives its base from the part name.
OpcPackage OpcPackage::from_reader(PackageReader reader) {
  OpcPackage pkg;
  pkg.parts_.reserve(reader.parts.size());
  for (auto& sp : reader.parts) {
    auto part = make_part(sp.partname, std::move(sp.content_type), std::move(sp.bytes));
    for (auto& r : sp.relationships)
      part->relationships_mut().add(std::move(r.reltype), std::move(r.target_ref), std::move(r.id), r.is_external());
    pkg.parts_.insert_or_assign(sp.partname.str(), std::move(part));
  }
  for (auto& r : reader.package_relationships)
    pkg.relationships_.add(std::move(r.reltype), std::move(r.target_ref), std::move(r.id), r.is_external());
  return pkg;
}

pv::Result<OpcPackage, OpcError> OpcPackage::open(pv::Bytes bytes) {
  auto archive = Archive::open(std::move(bytes));
  if (!archive) return pv::Err(OpcError(OpcError::Kind::Zip, archive.error().message()));
  auto reader = PV_TRY(load_package(*archive));
  return from_reader(std::move(reader));
}

// The name must include the leading slash and match in case. The package keeps ownership, so the
// pointer is good only while the package holds that part.
pv::Result<const OpcPart*, OpcError> OpcPackage::part(std::string_view name) const {
  auto it = parts_.find(std::string(name));
  if (it == parts_.end()) return pv::Err(OpcError(OpcError::Kind::PartNotFound, std::string(name)));
  return it->second.get();
}

// Fails when the office document relationship is missing or repeated, when its target is external,
// or when the target is not among the loaded parts.
pv::Result<const OpcPart*, OpcError> OpcPackage::main_document_part() const {
  auto rel = PV_TRY(relationships_.only_of_type(kOfficeDocumentRelType));
  auto name = PV_TRY(rel->target_partname());
  return part(name.str());
}

}  // namespace mangou::ooxml::opc
