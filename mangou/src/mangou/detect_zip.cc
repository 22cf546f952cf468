/*
 * Tells ZIP-based Office files apart in up to two passes over the same bytes. The buffer is first
 * opened as an OOXML package and classified by substrings of its parts' content types. If it does
 * not open, or no substring matches, it is opened again as a plain archive and its mimetype entry
 * decides.
 */
#include <array>

#include "corvelant_zip/archive.h"
#include "mangou/detect.h"
#include "mangou/odf/odf.h"

namespace mangou {

namespace {

// N is given at each call because it cannot be deduced from a braced list.
template <size_t N>
bool any_part_mentions(const ooxml::opc::OpcPackage& package, const std::array<std::string_view, N>& words) {
  for (const auto& [name, part] : package.parts())
    for (auto w : words)
      if (part->content_type().find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<FormatKind> ooxml_kind_from_content_types(const ooxml::opc::OpcPackage& package) {
  if (any_part_mentions<2>(package, {"wordprocessingml", "document.main"})) return FormatKind::Docx;
  if (any_part_mentions<2>(package, {"presentationml", "presentation.main"})) return FormatKind::Pptx;
  // These words cover both spreadsheet kinds; a further hit on "binary" or "xlsb" in any part
  // turns Xlsx into Xlsb.
  if (any_part_mentions<3>(package, {"spreadsheetml", "worksheet", "workbook"}))
    return any_part_mentions<2>(package, {"binary", "xlsb"}) ? FormatKind::Xlsb : FormatKind::Xlsx;
  return std::nullopt;
}

std::optional<FormatKind> odf_kind_from_mimetype(std::string_view mimetype) {
  auto k = odf::odf_kind_from_mimetype(mimetype);
  if (!k) return std::nullopt;
  switch (*k) {
    case odf::OdfKind::Text:
      return FormatKind::Odt;
    case odf::OdfKind::Spreadsheet:
      return FormatKind::Ods;
    case odf::OdfKind::Presentation:
      return FormatKind::Odp;
  }
  return std::nullopt;
}

OfficeFormat detect_zip_format(pv::Bytes bytes) {
  // Passed without a move, since the archive attempt below needs the same buffer.
  if (auto package = ooxml::opc::OpcPackage::open(bytes)) {
    if (auto kind = ooxml_kind_from_content_types(*package))
      return OfficeFormat{
          *kind, std::nullopt, {}, std::make_unique<ooxml::opc::OpcPackage>(std::move(package).value())};
  }
  auto archive = corvelant_zip::ZipArchive::open(bytes);
  if (!archive) return {};
  auto mimetype = archive->read_to_string("mimetype");
  if (!mimetype) return {};
  auto kind = odf_kind_from_mimetype(*mimetype);
  if (!kind) return {};
  return OfficeFormat{*kind, std::nullopt, std::move(bytes), nullptr};
}

}  // namespace mangou
