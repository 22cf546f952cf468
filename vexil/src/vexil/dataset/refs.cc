/*
 * Stores named pointers to dataset versions as small JSON files in an object store. Reading,
 * creating, updating and deleting one tag share their first steps: the name is checked, turned
 * into a path under the tag directory, and the store is asked whether that file exists. Creating
 * and updating then look up the version's manifest size, so a tag is written only for a version
 * whose manifest was found. A listing starts from the directory's entries instead and reads
 * several files at a time. No state is kept here between calls, and failures come back as error
 * values.
 */
#include "vexil/dataset/refs.h"

#include "vexil_index/vector/records.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pv/base/utf8.h"
#include "pv/runtime/buffered.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil::dataset::refs {

using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_io::Task;
namespace naming = vexil_table::io::commit;

namespace {

// Letters and digits of any script, as the Unicode Alphabetic and Numeric
// properties define them.
bool is_unicode_alphanumeric(char32_t c) {
  // ASCII is settled by plain ranges, so only code points from 0x80 up reach the ICU lookups.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_isUAlphabetic(UChar32(c))) return true;
  // Numeric characters that are not alphabetic are caught by their general category, so a
  // superscript two (U+00B2, an "other number") is accepted.
  switch (u_charType(UChar32(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Walks the name one code point at a time, dropping each one's encoded length from the front. An
// empty name passes here, which is why check_valid_ref refuses it beforehand.
bool name_characters_valid(std::string_view name) {
  while (!name.empty()) {
    auto ch = pv::decode_utf8_char(name);
    if (!ch) return false;  // not UTF-8: no character of it is acceptable
    char32_t c = ch->code_point;
    if (!(is_unicode_alphanumeric(c) || c == U'.' || c == U'-' || c == U'_')) return false;
    name.remove_prefix(ch->length);
  }
  return true;
}

// Shared by get, delete and update, so a missing tag reads the same from all three.
Error tag_missing(std::string_view tag) { return Error::ref_not_found(fmt::format("tag {} does not exist", tag)); }

Error store_io(pv::BoxError e) { return Error::io(std::move(e)); }

// Whether the tag's file is there; `IO` when the store cannot tell.
Task<Result<bool>> tag_exists(vexil_io::ObjectStore store, os::Path path) {
  co_return co_await vexil_io::object_store::object_store_exists(store, path);
}

// Carries the name along with the contents: list_tags receives its reads in completion order and
// could not otherwise tell which tag a result belongs to.
Task<Result<std::pair<std::string, TagContents>>> read_named_tag(vexil_io::ObjectStore store, os::Path path,
                                                                 std::string name) {
  auto r = co_await read_tag_contents(std::move(store), std::move(path));
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::make_pair(std::move(name), r.value());
}

// Sets no create-only condition, unlike the put in create_tag, because update_tag calls this for a
// file it has just found present.
Task<Status> write_tag(vexil_io::ObjectStore store, os::Path path, TagContents contents) {
  pv::Bytes bytes = pv::Bytes::from_string(tag_file_text(contents));
  co_return co_await vexil_io::object_store::object_store_put(store, path, std::move(bytes));
}

}  // namespace

// The rules run in a fixed order and the first one broken decides the message: ".lock" is reported
// for its leading dot, not its ending, and "a..b" gets as far as the last rule. The empty check
// must stay first, since front() and back() need at least one character.
Status check_valid_ref(std::string_view name) {
  if (name.empty()) return pv::Err(Error::invalid_ref("Ref cannot be empty"));
  if (!name_characters_valid(name))
    return pv::Err(Error::invalid_ref("Ref characters must be either alphanumeric, '.', '-' or '_'"));
  if (name.front() == '.') return pv::Err(Error::invalid_ref("Ref cannot begin with a dot"));
  if (name.back() == '.') return pv::Err(Error::invalid_ref("Ref cannot end with a dot"));
  if (name.ends_with(".lock")) return pv::Err(Error::invalid_ref("Ref cannot end with .lock"));
  if (name.find("..") != std::string_view::npos)
    return pv::Err(Error::invalid_ref("Ref cannot have two consecutive dots"));
  return {};
}

os::Path tags_dir(const os::Path& base) { return base.child(kRefsDir).child(kTagsDir); }

// The suffix is added before the path is joined, so tag and suffix form one segment: "v1" becomes
// "v1.json" inside the tag directory.
os::Path tag_file_path(const os::Path& base, std::string_view tag) {
  std::string file(tag);
  file += kTagFileSuffix;
  return tags_dir(base).child(file);
}

pv::Result<TagContents, pv::json::Error> parse_tag_contents(std::string_view bytes) {
  if (auto utf8 = pv::validate_utf8(bytes); !utf8)
    return pv::Err(pv::json::Error::custom("tag file is not valid UTF-8: " + utf8.error().display()));
  // The record's own reading: an array of its two members or an object,
  // nested at most 127 levels deep.
  auto read = PV_TRY(vexil_index::vector::decode_record<vexil_index::vector::TagContents>(bytes));
  // Copies the decoded record into this module's own TagContents, a separate type with the same
  // two values.
  return TagContents{read.version, read.manifest_size};
}

void Tags::debug_fmt(pv::DebugWriter& w) const {
  w.record("Tags")
      .field("object_store", store)
      .field("commit_handler", commit_handler)
      .field_with("base", [&](pv::DebugWriter& d) { d.write(base.debug()); })
      .finish();
}

// The doubled braces are fmt's escape for literal ones: version 3 with size 1024 gives
// {"version":3,"manifestSize":1024}. Both values are integers, so nothing needs JSON escaping. The
// member names must stay those the decoder expects, or tags written here could not be read back.
std::string tag_file_text(const TagContents& contents) {
  return fmt::format("{{\"version\":{},\"manifestSize\":{}}}", contents.version, contents.manifest_size);
}

Task<Result<TagContents>> read_tag_contents(vexil_io::ObjectStore store, os::Path path) {
  auto opened = co_await vexil_io::object_store::object_store_open(store, path);
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto reader = std::move(opened).value();
  // The size is asked first because the whole file is fetched as the single range from 0 to that
  // size.
  auto size = co_await reader->size();
  if (!size) co_return pv::Err(store_io(pv::BoxError::from(std::move(size).error())));
  auto bytes = co_await reader->read_range(0, size.value());
  if (!bytes) co_return pv::Err(store_io(pv::BoxError::from(std::move(bytes).error())));
  reader.reset();
  const auto& b = bytes.value();
  // The view points into `bytes`, which must outlive the parse; only the reader has been released
  // by now.
  auto parsed = parse_tag_contents(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!parsed) co_return pv::Err(vexil_core::error_from_json_error(parsed.error()));
  co_return parsed.value();
}

Task<Result<std::unordered_map<std::string, TagContents>>> list_tags(Tags tags) {
  os::Path dir = tags_dir(tags.base);
  auto names = co_await vexil_io::object_store::object_store_list_dir(tags.store, dir.as_str());
  if (!names) co_return pv::Err(std::move(names).error());
  std::vector<Task<Result<std::pair<std::string, TagContents>>>> reads;
  for (const auto& entry : names.value()) {
    // Entries without the suffix are not tags and are passed over silently. The length test also
    // keeps the subtraction below from wrapping; "v1.json" leaves 7 - 5 = 2 characters, "v1".
    if (entry.size() < kTagFileSuffix.size() || !entry.ends_with(kTagFileSuffix)) continue;
    std::string name = entry.substr(0, entry.size() - kTagFileSuffix.size());
    // The file is read where the listing found it: joining the name again
    // would escape a stored "%" a second time and miss the file.
    auto path = dir.child_stored(entry);
    if (!path) continue;
    reads.push_back(read_named_tag(tags.store, std::move(path).value(), std::move(name)));
  }
  std::unordered_map<std::string, TagContents> out;
  // At most kTagReadsInFlight reads run together, and results arrive as they finish. The order
  // does not matter, since they go into a map keyed by name.
  pv::runtime::BufferUnordered<Result<std::pair<std::string, TagContents>>> running(kTagReadsInFlight,
                                                                                    std::move(reads));
  for (;;) {
    auto next = co_await running.next();
    if (!next) break;
    // The first failed read to arrive ends the listing, and the entries gathered so far are
    // dropped.
    if (!*next) co_return pv::Err(std::move(*next).error());
    auto pair = std::move(*next).value();
    out.insert_or_assign(std::move(pair.first), pair.second);
  }
  co_return out;
}

Task<Result<TagContents>> get_tag_contents(Tags tags, std::string tag) {
  if (auto ok = check_valid_ref(tag); !ok) co_return pv::Err(std::move(ok).error());
  os::Path path = tag_file_path(tags.base, tag);
  // Asking first turns an absent file into RefNotFound; without it the caller would get whatever
  // error the open reports.
  auto exists = co_await tag_exists(tags.store, path);
  if (!exists) co_return pv::Err(std::move(exists).error());
  if (!exists.value()) co_return pv::Err(tag_missing(tag));
  co_return co_await read_tag_contents(tags.store, std::move(path));
}

Task<Result<uint64_t>> get_version(Tags tags, std::string tag) {
  auto contents = co_await get_tag_contents(std::move(tags), std::move(tag));
  if (!contents) co_return pv::Err(std::move(contents).error());
  co_return contents.value().version;
}

Task<Result<uint64_t>> version_manifest_size(vexil_io::ObjectStore store, os::Path base, uint64_t version) {
  // The V2 name is tried before V1. Only a clear "not there" moves on to the next scheme; a store
  // failure is returned at once, so VersionNotFound means both lookups answered no.
  for (auto scheme : {naming::ManifestNamingScheme::V2, naming::ManifestNamingScheme::V1}) {
    os::Path path = naming::manifest_path(scheme, base, version);
    auto exists = co_await vexil_io::object_store::object_store_exists(store, path);
    if (!exists) co_return pv::Err(std::move(exists).error());
    if (!exists.value()) continue;
    co_return co_await vexil_io::object_store::object_store_size(store, path);
  }
  co_return pv::Err(Error::version_not_found(fmt::format("version {} does not exist", version)));
}

// The manifest size is fetched before anything is written, so an unknown version fails without
// leaving a tag file behind.
Task<Status> create_tag(Tags tags, std::string tag, uint64_t version) {
  if (auto ok = check_valid_ref(tag); !ok) co_return pv::Err(std::move(ok).error());
  os::Path path = tag_file_path(tags.base, tag);
  auto exists = co_await tag_exists(tags.store, path);
  if (!exists) co_return pv::Err(std::move(exists).error());
  if (exists.value()) co_return pv::Err(Error::ref_conflict(fmt::format("tag {} already exists", tag)));
  auto size = co_await version_manifest_size(tags.store, tags.base, version);
  if (!size) co_return pv::Err(std::move(size).error());
  // The check above only gives the common refusal early: the put itself
  // succeeds only while no tag file exists, so of two creators one wins.
  pv::Bytes bytes = pv::Bytes::from_string(tag_file_text(TagContents{version, size.value()}));
  auto put = co_await tags.store.inner->put_opts(path, std::move(bytes), os::PutOptions{os::PutMode::Create});
  if (!put) {
    // Losing the race to another creator gives the same RefConflict text as the early check, so
    // callers need not tell the two apart. Other put failures keep the store's own error.
    if (put.error().kind() == os::ErrorKind::AlreadyExists)
      co_return pv::Err(Error::ref_conflict(fmt::format("tag {} already exists", tag)));
    co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(put).error())));
  }
  co_return Status{};
}

Task<Status> delete_tag(Tags tags, std::string tag) {
  if (auto ok = check_valid_ref(tag); !ok) co_return pv::Err(std::move(ok).error());
  os::Path path = tag_file_path(tags.base, tag);
  auto exists = co_await tag_exists(tags.store, path);
  if (!exists) co_return pv::Err(std::move(exists).error());
  // An absent tag is reported here rather than left to the store's delete.
  if (!exists.value()) co_return pv::Err(tag_missing(tag));
  co_return co_await vexil_io::object_store::object_store_delete(tags.store, path);
}

Task<Status> update_tag(Tags tags, std::string tag, uint64_t version) {
  if (auto ok = check_valid_ref(tag); !ok) co_return pv::Err(std::move(ok).error());
  os::Path path = tag_file_path(tags.base, tag);
  auto exists = co_await tag_exists(tags.store, path);
  if (!exists) co_return pv::Err(std::move(exists).error());
  if (!exists.value()) co_return pv::Err(tag_missing(tag));
  // The size is looked up afresh for the new version, so the two values in the file always
  // describe the same manifest; a failed lookup leaves the existing tag as it was.
  auto size = co_await version_manifest_size(tags.store, tags.base, version);
  if (!size) co_return pv::Err(std::move(size).error());
  co_return co_await write_tag(tags.store, std::move(path), TagContents{version, size.value()});
}

}  // namespace vexil::dataset::refs
