#include "mangou/detect.h"

namespace mangou {

// ZIP-based formats (OOXML packages and OpenDocument files) are recognised by
// the package readers; until they are linked in, a ZIP archive is reported as
// no Office file.
std::optional<DetectedFormat> detect_zip_format(pv::Bytes) { return std::nullopt; }

}  // namespace mangou
