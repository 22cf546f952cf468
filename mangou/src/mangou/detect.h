// Office format detection from the bytes alone. The container opened for the
// decision travels with the result, so it is read only once.
#pragma once

#include <cstdint>
#include <optional>

#include "mangou/ole/cfb.h"
#include "pv/base/bytes.h"

namespace mangou {

enum class FormatKind : uint8_t { Docx, Pptx, Xlsx, Xlsb, Doc, Ppt, Xls, Odt, Odp, Ods };

struct DetectedFormat {
  FormatKind kind;
  std::optional<ole::OleFile> ole;  // Doc, Ppt, Xls
  pv::Bytes bytes;                  // the bytes given, for the ZIP-based kinds
};

// Nothing when the bytes are no compound file or ZIP archive, or hold no
// recognised Office format.
std::optional<DetectedFormat> detect_format(pv::Bytes bytes);

// The compound-file branch: which streams the container holds.
std::optional<DetectedFormat> detect_compound_file(pv::Bytes bytes);
// The ZIP branch: OOXML packages by their content types, OpenDocument by its
// "mimetype" entry (detect_zip.cc).
std::optional<DetectedFormat> detect_zip_format(pv::Bytes bytes);

}  // namespace mangou
