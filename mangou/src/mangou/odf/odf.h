// OpenDocument files (text documents and presentations): the package, the
// text of a text document, and the slides of a presentation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvelant_zip/archive.h"
#include "mangou/error.h"
#include "mangou/odf/styles.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace pv::xml {
struct Event;
}

namespace mangou::odf {

struct ManifestEntry {
  std::string full_path;
  std::string media_type;
  std::optional<uint64_t> size;
  bool opaque = false;
};

struct OdfManifest {
  std::string mime_type;
  std::map<std::string, ManifestEntry> entries;
  static pv::Result<OdfManifest, Error> read(const corvelant_zip::ZipArchive& archive);
};

struct OdfPackage {
  OdfManifest manifest;
  std::string mimetype;
  corvelant_zip::ZipArchive archive;
  static pv::Result<OdfPackage, Error> open(pv::Bytes bytes);
};

struct OdfTextDocument {
  pv::Bytes data;
  std::string content;
  std::optional<std::string> styles;
  std::optional<std::string> meta;
  StyleMap style_registry;  // styles.xml, then the automatic styles of content.xml
};

struct OdfPresentation {
  pv::Bytes data;
  std::string content;
  std::optional<std::string> styles;
  std::optional<std::string> meta;
};

pv::Result<OdfTextDocument, Error> open_odt_from_bytes(pv::Bytes bytes);
pv::Result<OdfPresentation, Error> open_odp_from_bytes(pv::Bytes bytes);

// Largest run of spaces one "text:s" element may ask for.
inline constexpr uint64_t kMaxSpaceRun = 1024;

// The text of a document body: one line per paragraph or heading.
std::string extract_text(std::string_view content_xml);
pv::Result<std::string, Error> odt_text(const OdfTextDocument& document);

struct OdpShape {
  std::string text;
  std::optional<std::string> name, x, y, width, height, style_name;
  uint8_t kind = 0;
};

struct OdpSlide {
  std::string text;
  std::vector<OdpShape> shapes;
  std::optional<std::string> name;
  std::optional<std::string> extra;
  size_t index = 0;
};

pv::Result<std::vector<OdpSlide>, Error> odp_slides(const OdfPresentation& presentation);
pv::Result<std::vector<OdpSlide>, Error> parse_odp_content(std::string_view content_xml);
// The value of a tag's attribute of exactly that name, as written; attributes
// that cannot be read are passed over, a value that is not UTF-8 is absent.
std::optional<std::string> xml_attribute(const pv::xml::Event& tag, std::string_view name);

// The kind of an OpenDocument file from its "mimetype" entry.
enum class OdfKind : uint8_t { Text, Spreadsheet, Presentation };
std::optional<OdfKind> odf_kind_from_mimetype(std::string_view mimetype);

}  // namespace mangou::odf
