// Images attached to a turn, encoded for the model.
#pragma once

#include <filesystem>
#include <string>

#include "pv/base/result.h"

namespace parlevox::api::llm {

struct ImageAttachment {
  std::string mime_type;
  std::string data;  // standard Base64 with padding
};

// Reads an image file: its media type from the extension ("png", "gif",
// "webp"; image/jpeg for every other) and its bytes in Base64. The error is
// "Erreur lecture image <path>: <system error>".
pv::Result<ImageAttachment, std::string> load_image_attachment(const std::filesystem::path& path);

}  // namespace parlevox::api::llm
