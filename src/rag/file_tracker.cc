#include "rag/file_tracker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/atomic_file.h"

namespace parlevox::rag {

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Checks the text is UTF-8 and tells whether it is only white space.
bool utf8_blank(std::string_view s, bool& valid) {
  bool blank = true;
  valid = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      valid = false;
      return false;
    }
    if (!is_unicode_space(cp)) blank = false;
    i += n;
  }
  return blank;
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

std::string tracker_key(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  return name.empty() ? "unknown" : name;
}

std::filesystem::path tracker_path(const std::filesystem::path& folder) { return folder / kTrackerFileName; }

pv::Result<FileTracker, std::string> FileTracker::load(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileTracker{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pv::Err(config::os_error_text(errno));
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pv::Err(config::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
