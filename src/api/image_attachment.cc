#include "api/image_attachment.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pv/base/base64.h"
#include "pv/base/utf8.h"

namespace parlevox::api::llm {

pv::Result<ImageAttachment, std::string> load_image_attachment(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pv::Err("Erreur lecture image " + path.string() + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return pv::Err("Erreur lecture image " + path.string() + ": " + std::strerror(errno));
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!pv::is_valid_utf8(ext)) ext.clear();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mime = ext == "png"    ? "image/png"
                     : ext == "gif"  ? "image/gif"
                     : ext == "webp" ? "image/webp"
                                     : "image/jpeg";
  return ImageAttachment{mime, pv::base64_encode(bytes.str())};
}

}  // namespace parlevox::api::llm
