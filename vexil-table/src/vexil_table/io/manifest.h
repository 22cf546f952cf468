// Manifest files: the dictionary value arrays, the optional index section,
// the manifest message and the 16-byte footer.
//
//   [dictionary arrays][u32 N1, IndexSection][u32 N2, Manifest]
//   [u64 manifest position][u16 0][u16 1]["VEXL"]
//
// Readers fetch the last 64 KiB in one request; a manifest message that
// begins before that costs one more, exactly sized, request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_io/object_writer.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil_table::io::manifest {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;
using commit::IndexList;

inline constexpr size_t kTailSize = 65536;
inline constexpr uint16_t kManifestMajorVersion = 0;
inline constexpr uint16_t kManifestMinorVersion = 1;

struct ManifestWriteConfig {
  bool auto_set_feature_flags = true;
  bool use_move_stable_row_ids = false;
  // The commit time; now when absent.
  std::optional<std::chrono::system_clock::time_point> timestamp;
  // Awaited once the manifest file is written and before the handler
  // publishes it (the files the manifest names being complete, say); its
  // error fails the write and nothing is published.
  std::function<Task<vexil_core::Status>()> before_publish;
};

// Nanoseconds since the epoch of a commit time; a time before 1970 is an
// `InvalidInput` error.
vexil_core::Result<format::u128> commit_timestamp_nanos(std::chrono::system_clock::time_point t);

// Writes the dictionary arrays, the index section (when a list is given,
// even an empty one; `index_section` then points at it) and the manifest
// message; returns the manifest message's position.
Task<vexil_core::Result<uint64_t>> write_manifest(vexil_io::ObjectWriter& writer, format::Manifest& manifest,
                                                  const IndexList& indices);

// The manifest file at `path`: `write_manifest`, the footer, then the
// writer's shutdown.
Task<vexil_core::Status> write_manifest_file_to_path(vexil_io::ObjectStorePtr store, format::Manifest& manifest,
                                                     IndexList indices, os::Path path);

// Finishes the manifest (feature flags, commit time, largest fragment id)
// and publishes it through the handler, which calls back
// `write_manifest_file_to_path`.
Task<commit::CommitResult<os::Path>> write_manifest_file(vexil_io::ObjectStorePtr store,
                                                         commit::CommitHandlerPtr handler, os::Path base_path,
                                                         format::Manifest& manifest, IndexList indices,
                                                         ManifestWriteConfig config,
                                                         commit::ManifestNamingScheme naming_scheme);

// The schema manifest of a first-format data file: the schema alone, no
// fragments, storage format "0.1"; returns its position. Only the message is
// written: the file holds the schema's dictionary values already, where its
// dictionary records point.
Task<vexil_core::Result<uint64_t>> store_schema_manifest(vexil_io::ObjectWriter& writer, const format::Schema& schema);

// The manifest message framed at the end of `tail`, the last bytes of a file
// of `file_size` bytes (`tail` may be the whole file). When the message
// starts before the tail, `front_needed` is set to the missing range
// [position, file_size - tail.size()) and nothing is decoded.
struct TailParse {
  std::optional<format::Manifest> manifest;
  std::optional<os::ByteRange> front_needed;
};
vexil_core::Result<TailParse> parse_manifest_tail(const pv::Bytes& tail, uint64_t file_size);
// Where the manifest region [position, file_size) lies: inside `tail` (the
// last bytes of the file), or starting before it, when `front_needed` is
// the missing range. A position past the end is an IO error.
struct RegionAt {
  std::optional<pv::Bytes> region;
  std::optional<os::ByteRange> front_needed;
};
vexil_core::Result<RegionAt> manifest_region_at(const pv::Bytes& tail, uint64_t file_size, uint64_t position);
// The manifest of a region [position, end) whose bytes are all at hand:
// length prefix, message, footer. Framing and decoding failures are IO
// errors; a failed conversion comes back as it is.
vexil_core::Result<format::Manifest> parse_manifest_region(const pv::Bytes& region);
// The checks of a manifest read from `path`: its contents
// (`check_manifest_contents`) and the version its file name gives; each
// failure is a corrupt file naming the manifest.
vexil_core::Status check_read_manifest(const os::Path& path, const format::Manifest& manifest);
// What a decoded manifest names is there and used once: sibling field names
// and field ids distinct, fragment ids distinct, and each data file's field
// ids and column indices one column per listed field. Linear in the
// manifest's size.
vexil_core::Status check_manifest_contents(const format::Manifest& manifest);

Task<vexil_core::Result<format::Manifest>> read_manifest(vexil_io::ObjectStorePtr store, os::Path path,
                                                         std::optional<uint64_t> known_size);

// The index list the manifest's `index_section` points at; empty without
// one, with no I/O.
Task<vexil_core::Result<std::vector<format::IndexMetadata>>> read_manifest_indexes(vexil_io::ObjectStorePtr store,
                                                                                   os::Path path,
                                                                                   const format::Manifest& manifest);
// The same read: the index entries of a manifest's index section.
inline Task<vexil_core::Result<std::vector<format::IndexMetadata>>> read_index_section(
    vexil_io::ObjectStorePtr store, os::Path path, const format::Manifest& manifest) {
  return read_manifest_indexes(std::move(store), std::move(path), manifest);
}

}  // namespace vexil_table::io::manifest
