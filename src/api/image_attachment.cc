#include "api/image_attachment.h"

#include <system_error>

#include "config/atomic_file.h"
#include "pv/base/base64.h"
#include "pv/base/utf8.h"

namespace parlevox::api::llm {

pv::Result<ImageAttachment, std::string> load_image_attachment(const std::filesystem::path& path) {
  // A read of the whole file: a folder, or a file that cannot be read to its
  // end, is an error rather than an empty image.
  auto bytes = config::read_whole_file(path);
  // The path is shown as text: bytes that are not UTF-8 become U+FFFD, since
  // the message reaches the page, which takes UTF-8 text only.
  if (!bytes)
    return pv::Err("Erreur lecture image " + pv::utf8_lossy(path.string()) + ": " +
                   std::generic_category().message(bytes.error()));
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!pv::is_valid_utf8(ext)) ext.clear();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mime = ext == "png"    ? "image/png"
                     : ext == "gif"  ? "image/gif"
                     : ext == "webp" ? "image/webp"
                                     : "image/jpeg";
  return ImageAttachment{mime, pv::base64_encode(bytes.value())};
}

}  // namespace parlevox::api::llm
