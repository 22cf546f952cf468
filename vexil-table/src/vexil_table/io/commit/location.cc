#include "vexil_table/io/commit/location.h"

#include <string>
#include <vector>

namespace vexil_table::io::commit {

void ManifestLocation::debug_fmt(pv::DebugWriter& w) const {
  w.record("ManifestLocation")
      .field("version", version)
      .field_with("path", [&](pv::DebugWriter& dw) { dw.write(path.debug()); })
      .field("size", size)
      .field("naming_scheme", naming_scheme)
      .finish();
}

vexil_core::Result<ManifestLocation> manifest_location_from_path_text(uint64_t version, std::string_view path_text,
                                                                      vexil_core::Location loc) {
  // The text is a path as a store names it (written from a path's own
  // text), so its pieces are taken as stored segments: escaping them again
  // would turn a stored "%25" into "%2525" and lose the version's manifest.
  // A piece no stored segment can be ("." or "..", a NUL) is escaped as a
  // child is, so the conversion never fails and never climbs out.
  os::Path path;
  size_t start = 0;
  while (start <= path_text.size()) {
    size_t slash = path_text.find('/', start);
    if (slash == std::string_view::npos) slash = path_text.size();
    const std::string_view piece = path_text.substr(start, slash - start);
    auto stored = path.child_stored(piece);
    path = stored ? std::move(stored).value() : path.child(piece);
    start = slash + 1;
  }
  auto scheme = scheme_of_manifest_path(path, loc);
  if (!scheme.has_value()) return pv::Err(std::move(scheme).error());
  return ManifestLocation{version, std::move(path), std::nullopt, scheme.value()};
}

ManifestListingFilter::ManifestListingFilter(vexil_io::object_store::ObjectMetaStream listing) {
  auto stream = std::make_shared<vexil_io::object_store::ObjectMetaStream>(std::move(listing));
  pull_ = [stream]() { return stream->next(); };
}

pv::runtime::Task<std::optional<vexil_core::Result<ListedManifest>>> ManifestListingFilter::next() {
  for (;;) {
    auto item = co_await pull_();
    if (!item) co_return std::nullopt;
    if (!item->has_value())
      co_return std::optional<vexil_core::Result<ListedManifest>>(pv::Err(std::move(*item).error()));
    auto scheme = detect_naming_scheme(item->value().location.filename());
    if (!scheme) continue;
    co_return std::optional<vexil_core::Result<ListedManifest>>(ListedManifest{*scheme, std::move(*item).value()});
  }
}

}  // namespace vexil_table::io::commit
