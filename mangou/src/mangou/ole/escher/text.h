// The text of the client text boxes of a drawing, one text box per line.
#pragma once

#include <span>
#include <string>

#include "mangou/ole/escher/records.h"

namespace mangou::ole::escher {

// Containers and text-box records nested deeper than this are skipped.
inline constexpr int kMaxDepth = 64;

pv::Result<std::string, IoError> drawing_text(std::span<const uint8_t> data);
void walk_drawing(std::span<const uint8_t> container, std::string& out, int depth = 0);
void append_text_box_records(std::span<const uint8_t> data, std::string& out, int depth = 0);

}  // namespace mangou::ole::escher
