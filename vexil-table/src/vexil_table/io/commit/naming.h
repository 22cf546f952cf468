// Names of the manifest files in a dataset's "_versions" directory.
//
// Two schemes exist. `V1` names a version by its plain decimal number
// ("12.manifest"); `V2` by the complement of the version, zero-padded to 20
// digits ("18446744073709551603.manifest"), so that a lexically ordered
// listing yields the newest version first. Detached versions (bit 63 set) are
// "d" + the full version + ".manifest" under both schemes.
//
// A name is recognised by its bytes alone: a leading "d" is `V2` (every
// detached name among them); a name ending "manifest" is `V2` at 29 bytes
// and `V1` otherwise; anything else ("data.json", a staging file with its
// random suffix) is no manifest name and is skipped by listings. The
// version is the number before the first "." under the scheme asked for,
// so a recognised name may still give no version ("x.manifest").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/debug.h"
#include "pv/objectstore/path.h"
#include "vexil_core/error.h"
#include "vexil_io/utils.h"

namespace vexil_table::io::commit {

namespace os = pv::objectstore;

enum class ManifestNamingScheme : uint8_t { V1, V2 };

// "V1" or "V2".
std::string_view naming_scheme_name(ManifestNamingScheme s);
void debug_fmt(pv::DebugWriter& w, ManifestNamingScheme s);

inline constexpr std::string_view kVersionsDir = "_versions";
inline constexpr std::string_view kManifestExtension = "manifest";
inline constexpr std::string_view kDetachedPrefix = "d";
inline constexpr size_t kV2NumberWidth = 20;
inline constexpr size_t kV2NameLength = 29;
inline constexpr uint64_t kDetachedVersionMask = uint64_t{1} << 63;

inline bool is_detached_version(uint64_t version) { return (version & kDetachedVersionMask) != 0; }

// The file name of a version's manifest (no directory).
std::string manifest_file_name(ManifestNamingScheme scheme, uint64_t version);

// base / "_versions" / file name. A detached version gets its detached name
// whatever the scheme.
os::Path manifest_path(ManifestNamingScheme scheme, const os::Path& base, uint64_t version);
inline os::Path version_manifest_path(ManifestNamingScheme scheme, const os::Path& base, uint64_t version) {
  return manifest_path(scheme, base, version);
}

// base / "_versions".
os::Path versions_dir(const os::Path& base);

// The scheme of a manifest file name, or none when the name is not one.
std::optional<ManifestNamingScheme> detect_naming_scheme(std::string_view file_name);
inline std::optional<ManifestNamingScheme> scheme_of_file_name(std::string_view file_name) {
  return detect_naming_scheme(file_name);
}

// True for a detached manifest name ("d" + digits + ".manifest").
bool is_detached_manifest_name(std::string_view file_name);

// The version a manifest name of the given scheme stands for; none when the
// name is not a manifest name of that scheme, is detached, or its number does
// not fit 64 bits.
std::optional<uint64_t> parse_manifest_version(ManifestNamingScheme scheme, std::string_view file_name);
inline std::optional<uint64_t> version_from_file_name(ManifestNamingScheme scheme, std::string_view file_name) {
  return parse_manifest_version(scheme, file_name);
}

// The version any manifest name stands for: a regular name of either scheme
// or a detached name (whose number is the whole version). None for every
// other name, staged names included.
std::optional<uint64_t> manifest_name_version(std::string_view file_name);

// A file's path as seen from its table ("_versions/12.manifest").
using vexil_io::utils::table_relative_path;

// A manifest file that cannot be used, as a `CorruptFile` error naming its
// path relative to the table (and the version its name gives, if any).
vexil_core::Error corrupt_manifest_error(const os::Path& path, std::string_view what,
                                         vexil_core::Location loc = vexil_core::Location::current());
// The same for a reading or decoding error met in the file: its own text
// (without its kind's wrapping) says what was wrong.
vexil_core::Error corrupt_manifest_error(const os::Path& path, const vexil_core::Error& cause,
                                         vexil_core::Location loc = vexil_core::Location::current());
// The text of an error without its kind's wrapping: the source's text for
// the kinds that box one, else the error's own text.
std::string error_detail(const vexil_core::Error& e);

// Success when the version the file name gives (if it is a manifest name)
// is the version the manifest records; else the `CorruptFile` error naming
// the file. A copied or renamed manifest must never pass for another version.
vexil_core::Status check_manifest_version(const os::Path& path, uint64_t recorded,
                                          vexil_core::Location loc = vexil_core::Location::current());

// The scheme of a staged manifest name (a final name + "-" + a random id):
// `V2` when its 21st character is ".", `V1` otherwise.
ManifestNamingScheme detect_staging_naming_scheme(std::string_view file_name);

// The scheme of a manifest path's file name; `CorruptFile` carrying the
// path's text when it has no file name or the name is not a manifest name.
vexil_core::Result<ManifestNamingScheme> scheme_of_manifest_path(
    const os::Path& path, vexil_core::Location loc = vexil_core::Location::current());

namespace external_manifest {
// The scheme of a path recorded in an external manifest store, under the
// names its callers use.
using commit::scheme_of_manifest_path;
inline vexil_core::Result<ManifestNamingScheme> naming_scheme_of_path(
    const os::Path& path, vexil_core::Location loc = vexil_core::Location::current()) {
  return scheme_of_manifest_path(path, loc);
}
}  // namespace external_manifest

}  // namespace vexil_table::io::commit
