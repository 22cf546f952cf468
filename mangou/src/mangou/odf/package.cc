/*
 * Opens an ODF package held in memory and turns it into a text or presentation document. Both
 * open_*_from_bytes functions go through open_kind, which has OdfPackage::open read the mimetype
 * part and the manifest, checks the MIME type and then copies out the XML parts. The first step
 * that fails ends the opening with an InvalidFormat error.
 */
#include <fmt/format.h>

#include "mangou/common/text.h"
#include "mangou/odf/odf.h"
#include "pv/xml/reader.h"

namespace mangou::odf {

namespace {

Error invalid(std::string m) { return Error(Error::InvalidFormat{std::move(m)}); }

// An absent optional part gives an empty optional, but one that is listed and cannot be read is
// still an error. A required part never yields an empty optional, so open_kind may dereference
// that result directly.
pv::Result<std::optional<std::string>, Error> read_part(const corvelant_zip::ZipArchive& a, std::string_view name,
                                                        bool required) {
  if (!required && !a.contains(name)) return std::optional<std::string>();
  auto bytes = a.read(name);
  if (!bytes) return pv::Err(invalid(fmt::format("File not found: {}", name)));
  std::string s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!common::is_valid_utf8(s)) return pv::Err(invalid("Invalid UTF-8 in XML content"));
  return std::optional<std::string>(std::move(s));
}

template <class Doc>
pv::Result<Doc, Error> open_kind(pv::Bytes bytes, std::string_view needle, std::string_view label) {
  auto pkg = PV_TRY(OdfPackage::open(bytes));
  // A substring match lets templates through: "application/vnd.oasis.opendocument.text-template"
  // contains "opendocument.text".
  if (pkg.mimetype.find(needle) == std::string::npos)
    return pv::Err(invalid(fmt::format("Not an {} file: MIME type is {}", label, pkg.mimetype)));
  Doc d;
  d.content = std::move(*PV_TRY(read_part(pkg.archive, "content.xml", true)));
  d.styles = PV_TRY(read_part(pkg.archive, "styles.xml", false));
  d.meta = PV_TRY(read_part(pkg.archive, "meta.xml", false));
  // The bytes are kept because odp_slides opens the package from them again.
  d.data = std::move(bytes);
  if constexpr (std::is_same_v<Doc, OdfTextDocument>) {
    // styles.xml goes in first, so that a style of the same name in content.xml replaces it in the
    // loop below.
    if (d.styles) d.style_registry = parse_styles(*d.styles);
    for (auto& [name, style] : parse_styles(d.content)) insert_style(d.style_registry, std::move(style));
  }
  return d;
}

}  // namespace

// Compares the whole string after trimming, unlike the substring test in open_kind; a type outside
// these six gives nullopt.
std::optional<OdfKind> odf_kind_from_mimetype(std::string_view m) {
  m = common::trim_white_space(m);
  if (m == "application/vnd.oasis.opendocument.text" || m == "application/vnd.oasis.opendocument.text-template")
    return OdfKind::Text;
  if (m == "application/vnd.oasis.opendocument.spreadsheet" ||
      m == "application/vnd.oasis.opendocument.spreadsheet-template")
    return OdfKind::Spreadsheet;
  if (m == "application/vnd.oasis.opendocument.presentation" ||
      m == "application/vnd.oasis.opendocument.presentation-template")
    return OdfKind::Presentation;
  return std::nullopt;
}

pv::Result<OdfManifest, Error> OdfManifest::read(const corvelant_zip::ZipArchive& archive) {
  auto text = archive.read_to_string("META-INF/manifest.xml");
  // The copy under META-INF is preferred; a manifest at the top level is tried only when that one
  // cannot be read.
  if (!text) text = archive.read_to_string("manifest.xml");
  if (!text) return pv::Err(invalid("No manifest.xml found in ODF package"));
  OdfManifest m;
  pv::xml::Reader reader(*text, pv::xml::Settings::raw());
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(invalid("XML parsing error: " + ev.error().display()));
    if (ev->kind == pv::xml::EventKind::Eof) break;
    // A file entry may be written self-closed or with a separate end tag, so both event kinds
    // count.
    if ((ev->kind != pv::xml::EventKind::Start && ev->kind != pv::xml::EventKind::Empty) ||
        ev->name != "manifest:file-entry")
      continue;
    // One attribute at a time, in document order: the first problem met
    // decides the error.
    ManifestEntry e;
    auto walk = ev->walk_attributes();
    while (auto attribute = walk.next()) {
      if (!*attribute) return pv::Err(invalid("Invalid attribute in manifest"));
      const pv::xml::Attribute& a = **attribute;
      if (!common::is_valid_utf8(a.raw_value)) return pv::Err(invalid("Invalid UTF-8 in manifest"));
      if (a.name == "manifest:full-path")
        e.full_path = a.raw_value;
      else if (a.name == "manifest:media-type")
        e.media_type = a.raw_value;
      else if (a.name == "manifest:size")
        if (auto n = common::parse_unsigned_decimal(a.raw_value)) e.size = n;
    }
    // The path is the map key, so an entry without one has nowhere to go.
    if (e.full_path.empty()) continue;
    e.opaque =
        e.media_type == "application/vnd.sun.star.oleobject" || e.media_type.find("encrypted") != std::string::npos;
    // When a path is listed twice, the later entry replaces the earlier one.
    m.entries.insert_or_assign(e.full_path, e);
  }
  auto root = m.entries.find("/");
  // The "/" entry stands for the package as a whole. Without it the type falls back to text; this
  // does not affect open_kind, which tests the mimetype part instead.
  m.mime_type = root != m.entries.end() ? root->second.media_type : "application/vnd.oasis.opendocument.text";
  return m;
}

// Fails unless the archive holds both a mimetype part and a readable manifest. The MIME type is
// stored trimmed, so a trailing newline in the part does no harm.
pv::Result<OdfPackage, Error> OdfPackage::open(pv::Bytes bytes) {
  auto archive = corvelant_zip::ZipArchive::open(std::move(bytes));
  if (!archive) return pv::Err(invalid("Invalid ZIP archive"));
  auto mimetype = archive->read_to_string("mimetype");
  if (!mimetype) return pv::Err(invalid("No mimetype file found in ODF package"));
  auto manifest = PV_TRY(OdfManifest::read(*archive));
  return OdfPackage{std::move(manifest), std::string(common::trim_white_space(*mimetype)), std::move(archive).value()};
}

pv::Result<OdfTextDocument, Error> open_odt_from_bytes(pv::Bytes bytes) {
  return open_kind<OdfTextDocument>(std::move(bytes), "opendocument.text", "ODT");
}

pv::Result<OdfPresentation, Error> open_odp_from_bytes(pv::Bytes bytes) {
  return open_kind<OdfPresentation>(std::move(bytes), "opendocument.presentation", "ODP");
}

}  // namespace mangou::odf
