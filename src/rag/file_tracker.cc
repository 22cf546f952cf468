#include "rag/file_tracker.h"
#include "pv/base/utf8.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/atomic_file.h"

namespace parlevox::rag {

namespace {

// Checks the text is UTF-8 and tells whether it is only white space.
bool utf8_blank(std::string_view s, bool& valid) {
  valid = pv::is_valid_utf8(s);
  return valid && pv::is_unicode_blank(s);
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::filesystem::path tracker_path(const std::filesystem::path& folder) { return folder / kTrackerFileName; }

pv::Result<FileTracker, std::string> FileTracker::load(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileTracker{};
  auto read = config::read_whole_file(path);
  if (!read) return pv::Err(config::os_error_text(read.error()));
  std::string text = std::move(read).value();
  bool valid = true;
  bool blank = utf8_blank(text, valid);
  if (!valid) return pv::Err(std::string("stream did not contain valid UTF-8"));
  if (blank) return FileTracker{};
  auto tracker = pv::json::from_str<FileTracker>(text);
  if (!tracker) return pv::Err(tracker.error().display());
  return std::move(tracker).value();
}

pv::Result<void, std::string> FileTracker::save(const std::filesystem::path& path) const {
  std::string text = pv::json::to_string_pretty(*this);
  text.push_back('\n');
  // The new text replaces the file only once it is written whole: truncating
  // the file first would leave it empty or cut short when the write fails
  // (a full disk), losing every entry the previous runs recorded.
  return config::write_file_replacing(path, text);
}

bool FileTracker::has_changed(const std::string& file_name, std::string_view content) const {
  auto it = files.find(file_name);
  return it == files.end() || it->second.md5 != md5_hex(content);
}

void FileTracker::record_file(const std::string& file_name, std::string md5, int64_t timestamp) {
  files.insert_or_assign(file_name, FileInfo{std::move(md5), timestamp, file_name});
}

}  // namespace parlevox::rag
