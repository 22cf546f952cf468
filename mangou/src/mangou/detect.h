// Office format detection from the bytes alone. The container opened for the
// decision travels with the result, so it is read only once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "mangou/ole/cfb.h"
#include "mangou/ooxml/opc.h"
#include "pv/base/bytes.h"

namespace mangou {

enum class FormatKind : uint8_t { Docx, Pptx, Xlsx, Xlsb, Doc, Ppt, Xls, Odt, Odp, Ods, Unrecognized };

// The detected format with the container opened for the decision; an
// unrecognised input carries nothing.
struct OfficeFormat {
  FormatKind kind = FormatKind::Unrecognized;
  std::optional<ole::OleFile> ole;                  // Doc, Ppt, Xls
  pv::Bytes bytes;                                  // the bytes given, for the OpenDocument kinds
  std::unique_ptr<ooxml::opc::OpcPackage> package;  // Docx, Pptx, Xlsx, Xlsb

  bool recognized() const { return kind != FormatKind::Unrecognized; }
};
using DetectedFormat = OfficeFormat;

// The OOXML kind a loaded package holds, from its parts' content types.
std::optional<FormatKind> ooxml_kind_from_content_types(const ooxml::opc::OpcPackage& package);
// The OpenDocument kind named by the text of a "mimetype" entry.
std::optional<FormatKind> odf_kind_from_mimetype(std::string_view mimetype);

// `Unrecognized` when the bytes are no compound file or ZIP archive, or hold
// no recognised Office format; never an error.
OfficeFormat detect_format(pv::Bytes bytes);

// The compound-file branch: which streams the container holds.
OfficeFormat detect_compound_file(pv::Bytes bytes);
// The ZIP branch: OOXML packages by their content types, OpenDocument by its
// "mimetype" entry (detect_zip.cc).
OfficeFormat detect_zip_format(pv::Bytes bytes);

}  // namespace mangou
