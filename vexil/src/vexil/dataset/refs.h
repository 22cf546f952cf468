// Tags: user-chosen names for versions of a dataset.
//
// Each tag is one small JSON file, base / "_refs" / "tags" / "<name>.json",
// holding {"version": <u64>, "manifestSize": <u64>}. The name rules keep a
// tag name a single, plain path segment, so a name can never reach outside
// the tag directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pv/json/codec.h"
#include "pv/objectstore/path.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil::dataset::refs {

namespace os = pv::objectstore;

struct TagContents {
  uint64_t version = 0;
  uint64_t manifest_size = 0;
  friend bool operator==(const TagContents&, const TagContents&) = default;
};

constexpr auto json_record(pv::json::Tag<TagContents>) {
  using pv::json::field;
  return pv::json::record<TagContents>("TagContents", field("version", &TagContents::version),
                                       field("manifestSize", &TagContents::manifest_size));
}

// The tags of one dataset: where its tag files live and the store holding
// them. The commit handler comes along for the callers that need it.
struct Tags;

// (Declared ahead for the members of Tags below.)
vexil_io::Task<vexil_core::Result<std::unordered_map<std::string, TagContents>>> list_tags(Tags tags);
vexil_io::Task<vexil_core::Result<TagContents>> get_tag_contents(Tags tags, std::string tag);
vexil_io::Task<vexil_core::Result<uint64_t>> get_version(Tags tags, std::string tag);
vexil_io::Task<vexil_core::Status> create_tag(Tags tags, std::string tag, uint64_t version);
vexil_io::Task<vexil_core::Status> delete_tag(Tags tags, std::string tag);
vexil_io::Task<vexil_core::Status> update_tag(Tags tags, std::string tag, uint64_t version);

struct Tags {
  vexil_io::ObjectStore store;
  os::Path base;
  vexil_table::io::commit::CommitHandlerPtr commit_handler;

  // The operations below on a copy of this tag store (safe to await after
  // the handle that gave it is gone).
  vexil_io::Task<vexil_core::Result<std::unordered_map<std::string, TagContents>>> list() const {
    return list_tags(*this);
  }
  vexil_io::Task<vexil_core::Result<TagContents>> get(std::string tag) const {
    return get_tag_contents(*this, std::move(tag));
  }
  vexil_io::Task<vexil_core::Result<uint64_t>> get_version(std::string tag) const {
    return refs::get_version(*this, std::move(tag));
  }
  vexil_io::Task<vexil_core::Status> create(std::string tag, uint64_t version) const {
    return create_tag(*this, std::move(tag), version);
  }
  vexil_io::Task<vexil_core::Status> update(std::string tag, uint64_t version) const {
    return update_tag(*this, std::move(tag), version);
  }
  vexil_io::Task<vexil_core::Status> delete_(std::string tag) const { return delete_tag(*this, std::move(tag)); }

  // Tags { object_store: …, commit_handler: …, base: … }
  void debug_fmt(pv::DebugWriter& w) const;
};

inline constexpr std::string_view kRefsDir = "_refs";
inline constexpr std::string_view kTagsDir = "tags";
inline constexpr std::string_view kTagFileSuffix = ".json";
// Tag files read at once by a listing.
inline constexpr size_t kTagReadsInFlight = 10;

// Success, or `InvalidRef` naming the first rule the name breaks: not
// empty; only Unicode letters and digits, ".", "-" and "_"; no leading or
// trailing "."; no ".lock" ending; no "..".
vexil_core::Status check_valid_ref(std::string_view name);

// base / "_refs" / "tags" / (tag + ".json"). The name is not checked here.
os::Path tag_file_path(const os::Path& base, std::string_view tag);
// base / "_refs" / "tags".
os::Path tags_dir(const os::Path& base);

// The contents of a tag file: one JSON object with "version" and
// "manifestSize" (any order, other members skipped, none twice), or the
// two values as a two-element array; only blanks may follow. Bytes that are
// not UTF-8 are refused like a syntax error.
pv::Result<TagContents, pv::json::Error> parse_tag_contents(std::string_view bytes);

// The JSON text written into a tag file.
std::string tag_file_text(const TagContents& contents);

// Reads and decodes one tag file: the open's error unchanged, `IO` for a
// failed size query or read, `Arrow` for contents that do not decode.
vexil_io::Task<vexil_core::Result<TagContents>> read_tag_contents(vexil_io::ObjectStore store, os::Path path);

// Every tag with its contents. No tag directory gives an empty map; any
// tag file that cannot be read fails the whole listing.
vexil_io::Task<vexil_core::Result<std::unordered_map<std::string, TagContents>>> list_tags(Tags tags);

// The contents of one tag: `InvalidRef` for a bad name (the store is not
// touched), `RefNotFound` "tag {} does not exist" when it has no file.
vexil_io::Task<vexil_core::Result<TagContents>> get_tag_contents(Tags tags, std::string tag);
// The version a tag points to.
vexil_io::Task<vexil_core::Result<uint64_t>> get_version(Tags tags, std::string tag);

// Points a new tag at an existing version: `RefConflict` "tag {} already
// exists" when the tag has a file, `VersionNotFound` "version {} does not
// exist" when the version has no manifest.
vexil_io::Task<vexil_core::Status> create_tag(Tags tags, std::string tag, uint64_t version);
// Removes a tag's file: `RefNotFound` when there is none.
vexil_io::Task<vexil_core::Status> delete_tag(Tags tags, std::string tag);
// Points an existing tag at another existing version: `RefNotFound` when
// the tag has no file, `VersionNotFound` when the version has no manifest.
vexil_io::Task<vexil_core::Status> update_tag(Tags tags, std::string tag, uint64_t version);

// The size of a version's manifest file, found under either naming scheme;
// `VersionNotFound` "version {} does not exist" when neither file is there.
vexil_io::Task<vexil_core::Result<uint64_t>> version_manifest_size(vexil_io::ObjectStore store, os::Path base,
                                                                   uint64_t version);

}  // namespace vexil::dataset::refs
