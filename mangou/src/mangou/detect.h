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

enum class FormatKind : uint8_t { Docx, Pptx, Xlsx, Xlsb, Doc, Ppt, Xls, Odt, Odp, Ods };

struct DetectedFormat {
  FormatKind kind;
  std::optional<ole::OleFile> ole;                  // Doc, Ppt, Xls
  pv::Bytes bytes;                                  // the bytes given, for the OpenDocument kinds
  std::unique_ptr<ooxml::opc::OpcPackage> package;  // Docx, Pptx, Xlsx, Xlsb
};

// The OOXML kind a loaded package holds, from its parts' content types.
std::optional<FormatKind> ooxml_kind_from_content_types(const ooxml::opc::OpcPackage& package);
// The OpenDocument kind named by the text of a "mimetype" entry.
std::optional<FormatKind> odf_kind_from_mimetype(std::string_view mimetype);

// Nothing when the bytes are no compound file or ZIP archive, or hold no
// recognised Office format.
std::optional<DetectedFormat> detect_format(pv::Bytes bytes);

// The compound-file branch: which streams the container holds.
std::optional<DetectedFormat> detect_compound_file(pv::Bytes bytes);
// The ZIP branch: OOXML packages by their content types, OpenDocument by its
// "mimetype" entry (detect_zip.cc).
std::optional<DetectedFormat> detect_zip_format(pv::Bytes bytes);

}  // namespace mangou
