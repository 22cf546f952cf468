#include "bridge/files.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/text.h"
#include "file_extraction/text.h"
#include "pv/base/utf8.h"

namespace parlevox::bridge::effects {
namespace fs = std::filesystem;

namespace {

bool valid_utf8(const std::string& s) { return pv::is_valid_utf8(s); }

bool matches(const std::string& name, const std::vector<std::string>& exts) {
  auto ext = lowered_extension(name);
  return ext && std::find(exts.begin(), exts.end(), *ext) != exts.end();
}

// The walk stays inside the chosen folder: directory links are not entered
// (so it cannot loop), and a link to a file counts only when the file lies
// inside the folder: a link placed in a document folder must not send the
// text of a file elsewhere on the machine to the service.
struct Walk {
  fs::path root;
  bool skip_hidden;
  bool skip_vexil;
  const std::vector<std::string>& exts;
  std::vector<fs::path>* out;
  uint64_t count = 0;

  bool inside_root(const fs::path& p) {
    std::error_code ec;
    fs::path target = fs::canonical(p, ec);
    if (ec) return false;
    auto rel = target.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  }

  void visit(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::string name = entry.path().filename().string();
      bool name_ok = valid_utf8(name);
      if (skip_hidden && name_ok && !name.empty() && name[0] == '.') continue;
      std::error_code tec;
      fs::file_status link_status = entry.symlink_status(tec);
      if (tec) continue;
      bool is_link = fs::is_symlink(link_status);
      fs::file_status status = is_link ? entry.status(tec) : link_status;
      if (tec) continue;
      if (fs::is_regular_file(status)) {
        if (is_link && !inside_root(entry.path())) continue;
        if (!matches(name, exts)) continue;
        ++count;
        if (out) out->push_back(entry.path());
      } else if (fs::is_directory(status)) {
        if (is_link) continue;
        if (skip_vexil && name_ok && name.size() >= 6 && name.compare(name.size() - 6, 6, ".vexil") == 0) continue;
        visit(entry.path());
      }
    }
  }
};

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

const std::vector<std::string>& indexing_extensions() {
  static const std::vector<std::string> v = {"txt", "pdf", "docx", "odt", "csv", "json", "md"};
  return v;
}

const std::vector<std::string>& counting_extensions() {
  static const std::vector<std::string> v = {"txt", "pdf", "docx", "odt", "md"};
  return v;
}

std::optional<std::string> lowered_extension(const std::string& name) {
  auto ext = file_extraction::path_extension(fs::path(name));
  if (!ext) return std::nullopt;
  return file_extraction::to_lower_unicode(*ext);
}

std::vector<fs::path> collect_files_recursive(const fs::path& folder, const std::vector<std::string>& extensions) {
  std::vector<fs::path> out;
  Walk w{canonical_or_self(folder), true, true, extensions, &out};
  w.visit(folder);
  return out;
}

std::vector<fs::path> collect_supported_files(const fs::path& folder, const std::vector<std::string>& extensions) {
  return collect_files_recursive(folder, extensions);
}

uint64_t count_files_recursive(const fs::path& folder, const std::vector<std::string>& extensions) {
  Walk w{canonical_or_self(folder), false, false, extensions, nullptr};
  w.visit(folder);
  return w.count;
}

uint64_t count_supported_files(const fs::path& folder, const std::vector<std::string>& extensions) {
  return count_files_recursive(folder, extensions);
}

bool is_profile_file(const fs::directory_entry& entry) {
  // The entry as listed, links not followed: a link is refused, also one
  // to a file. Only regular files are read: devices and pipes are refused
  // as well, since a read could wait on them forever.
  std::error_code ec;
  fs::file_status st = entry.symlink_status(ec);
  if (ec) return false;
  if (!fs::is_regular_file(st)) return false;
  std::string name = entry.path().filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Invalid sequences never spell "md" or "txt", so they can be compared as they are.
  std::string lowered = file_extraction::to_lower_unicode(name.substr(dot + 1));
  return lowered == "md" || lowered == "txt";
}

std::vector<fs::path> profile_files(const fs::path& folder, std::string* listing_error) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) {
    if (listing_error) *listing_error = ec.message();
    return out;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_profile_file(*it)) out.push_back(it->path());
  }
  // Byte order of UTF-8 names is code point order.
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

std::string last_component_or(const fs::path& p, const std::string& fallback) {
  return core::text::last_path_component(p).value_or(fallback);
}

std::string path_text(const fs::path& p) { return pv::utf8_lossy(p.string()); }

}  // namespace parlevox::bridge::effects
