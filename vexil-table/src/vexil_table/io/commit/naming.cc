/*
 * Builds manifest file names and reads schemes and versions back from them. V1 writes the version
 * in plain decimal; V2 writes its bitwise complement in 20 digits, so newer versions sort first by
 * name. Reading has two levels: `detect_naming_scheme` is a cheap look at a few bytes, while
 * `manifest_name_version` goes through `name_form`, which checks the whole name. The version check
 * and the error texts use the strict one, so a loosely matching name never yields a version there.
 */
#include "vexil_table/io/commit/naming.h"

#include <fmt/format.h>

#include <vector>

namespace vexil_table::io::commit {

namespace {

constexpr std::string_view kManifestSuffix = ".manifest";

bool all_digits(std::string_view s) {
  // An empty text counts as no number, which rejects names such as "+.manifest".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits (already checked) to u64; none on overflow.
std::optional<uint64_t> parse_digits(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a next digit 5 gives exactly the greatest u64 and passes; a 6 lowers the
    // limit to 1844674407370955160 and returns none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The part of the name before ".manifest", when it ends so.
std::optional<std::string_view> stem_of(std::string_view name) {
  // `<=` also refuses the bare ".manifest", so a stem is never empty.
  if (name.size() <= kManifestSuffix.size() || !name.ends_with(kManifestSuffix)) return std::nullopt;
  return name.substr(0, name.size() - kManifestSuffix.size());
}

// The forms exclude each other: a detached name has its prefix, a V2 stem has the full number
// width, and a V1 stem has at most 19 digits.
enum class NameForm { V1, V2, Detached };

std::optional<NameForm> name_form(std::string_view name) {
  auto stem = stem_of(name);
  if (!stem) return std::nullopt;
  std::string_view s = *stem;
  if (s.starts_with(kDetachedPrefix)) {
    std::string_view digits = s.substr(1);
    if (digits.size() <= kV2NumberWidth && all_digits(digits)) return NameForm::Detached;
    return std::nullopt;
  }
  if (s.size() == kV2NumberWidth && all_digits(s)) return NameForm::V2;
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  // Nineteen digits always fit a u64, so a V1 number cannot overflow. The optional "+" is not
  // counted: "+7.manifest" is V1.
  if (digits.size() <= 19 && all_digits(digits)) return NameForm::V1;
  return std::nullopt;
}

}  // namespace

std::string_view naming_scheme_name(ManifestNamingScheme s) { return s == ManifestNamingScheme::V1 ? "V1" : "V2"; }

void debug_fmt(pv::DebugWriter& w, ManifestNamingScheme s) { w.write(naming_scheme_name(s)); }

std::string manifest_file_name(ManifestNamingScheme scheme, uint64_t version) {
  // Tested before the scheme, because a detached version has the same name under both schemes.
  if (is_detached_version(version)) return fmt::format("{}{}.{}", kDetachedPrefix, version, kManifestExtension);
  if (scheme == ManifestNamingScheme::V1) return fmt::format("{}.{}", version, kManifestExtension);
  // Version 7 becomes "18446744073709551608.manifest"; version 8 ends in 607 and sorts before it.
  return fmt::format("{:020}.{}", ~version, kManifestExtension);
}

os::Path versions_dir(const os::Path& base) { return base.child(kVersionsDir); }

os::Path manifest_path(ManifestNamingScheme scheme, const os::Path& base, uint64_t version) {
  return versions_dir(base).child(manifest_file_name(scheme, version));
}

std::optional<ManifestNamingScheme> detect_naming_scheme(std::string_view file_name) {
  // Only the bytes are looked at: a leading "d" (every detached name), then
  // the extension and the length; the "." and the digits are not checked.
  if (file_name.empty()) return std::nullopt;
  if (file_name.front() == kDetachedPrefix.front()) return ManifestNamingScheme::V2;
  if (!file_name.ends_with(kManifestExtension)) return std::nullopt;
  return file_name.size() == kV2NameLength ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
}

bool is_detached_manifest_name(std::string_view file_name) {
  return !file_name.empty() && file_name.front() == kDetachedPrefix.front();
}

// The scheme is the caller's claim and is not checked against the name's length. Detached names
// give none, as their prefix is not a digit.
std::optional<uint64_t> parse_manifest_version(ManifestNamingScheme scheme, std::string_view file_name) {
  // The text before the first ".": decimal digits after an optional "+".
  const size_t dot = file_name.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view digits = file_name.substr(0, dot);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  auto n = parse_digits(digits);
  if (!n) return std::nullopt;
  return scheme == ManifestNamingScheme::V1 ? *n : ~*n;
}

std::optional<uint64_t> manifest_name_version(std::string_view file_name) {
  auto form = name_form(file_name);
  if (!form) return std::nullopt;
  // `name_form` succeeds only when there is a stem, so the dereference holds.
  std::string_view stem = *stem_of(file_name);
  if (*form == NameForm::Detached) return parse_digits(stem.substr(kDetachedPrefix.size()));
  if (stem.starts_with('+')) stem.remove_prefix(1);
  auto n = parse_digits(stem);
  // A V2 stem of 20 digits can still exceed a u64, as twenty nines do; that gives none.
  if (!n || *form == NameForm::V1) return n;
  return ~*n;
}

vexil_core::Error corrupt_manifest_error(const os::Path& path, std::string_view what, vexil_core::Location loc) {
  std::string text;
  if (auto v = manifest_name_version(path.filename())) {
    text = fmt::format("the manifest of version {} cannot be read: {}", *v, what);
  } else {
    text = fmt::format("the manifest cannot be read: {}", what);
  }
  return vexil_core::error::corrupt_file_from_str(table_relative_path(path, kVersionsDir), text, loc);
}

// Prefers the boxed cause, then the error's own text, and falls back to the full display only when
// both are missing.
std::string error_detail(const vexil_core::Error& e) {
  if (const pv::BoxError* b = e.boxed()) return b->display();
  if (!e.text().empty()) return e.text();
  return e.display();
}

vexil_core::Error corrupt_manifest_error(const os::Path& path, const vexil_core::Error& cause,
                                         vexil_core::Location loc) {
  return corrupt_manifest_error(path, error_detail(cause), loc);
}

vexil_core::Status check_manifest_version(const os::Path& path, uint64_t recorded, vexil_core::Location loc) {
  auto named = manifest_name_version(path.filename());
  // A name that gives no version has nothing to contradict and passes. A manifest recording 5
  // under "6.manifest" is refused.
  if (!named || *named == recorded) return {};
  return pv::Err(vexil_core::error::corrupt_file_from_str(
      table_relative_path(path, kVersionsDir),
      fmt::format("its name gives version {}, but the manifest records version {}; a manifest copied or renamed "
                  "to another version's name is not read",
                  *named, recorded),
      loc));
}

ManifestNamingScheme detect_staging_naming_scheme(std::string_view file_name) {
  // Counted in characters: skip UTF-8 continuation bytes.
  size_t chars = 0;
  for (char c : file_name) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    // A V2 name has 20 digits and then ".", so the 21st character decides. Names shorter than
    // that, such as "7.manifest-x", are V1.
    if (++chars == 21) return c == '.' ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
  }
  return ManifestNamingScheme::V1;
}

vexil_core::Result<ManifestNamingScheme> scheme_of_manifest_path(const os::Path& path, vexil_core::Location loc) {
  std::string_view name = path.filename();
  if (!name.empty()) {
    if (auto s = detect_naming_scheme(name)) return *s;
  }
  return pv::Err(vexil_core::error::corrupt_file_from_str(
      path.as_str(), "Path does not follow known manifest naming convention.", loc));
}

}  // namespace vexil_table::io::commit
