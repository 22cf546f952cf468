/*
 * Builds and checks object paths, whose text is either empty (the root) or segments joined by
 * single slashes. Outside text is checked by parse, a free name is escaped by child, and a segment
 * from a listing is checked by child_stored. They end in a private constructor that tests nothing,
 * so a new way to build a path must keep the rule itself.
 */
#include "pv/objectstore/path.h"

#include <fmt/format.h>

#include "pv/base/debug.h"

namespace pv::objectstore {

namespace {
// `whole` serves the messages alone. A "/" inside the segment is not looked for: parse has already
// split on it, and child_stored tests for it separately.
pv::Result<void, PathError> check_segment(std::string_view whole, std::string_view seg) {
  if (seg.empty()) return pv::Err(PathError(fmt::format("Path \"{}\" contained empty path segment", whole)));
  if (seg == "." || seg == "..")
    return pv::Err(PathError(fmt::format("Path \"{}\" contained illegal path segment \"{}\"", whole, seg)));
  for (char c : seg) {
    if (c == '\0') return pv::Err(PathError(fmt::format("Path \"{}\" contained a NUL character", whole)));
  }
  return {};
}
}  // namespace

pv::Result<Path, PathError> Path::parse(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return Path();
  size_t start = 0;
  while (true) {
    size_t slash = t.find('/', start);
    // "/a/b/" has been trimmed to "a/b" and gives "a", then "b"; "a//b" gives an empty second
    // segment and is refused.
    std::string_view seg = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto ok = check_segment(text, seg);
    if (!ok) return pv::Err(std::move(ok).error());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Path(std::string(t));
}

pv::Result<Path, PathError> Path::from_absolute_path(const std::filesystem::path& p) {
  if (!p.is_absolute())
    return pv::Err(PathError(fmt::format("Unable to convert path \"{}\" to a store path: not absolute", p.string())));
  return parse(p.generic_string());
}

// The views point into raw_, so they last no longer than this path. The root gives no parts, not
// one empty part.
std::vector<std::string_view> Path::parts() const {
  std::vector<std::string_view> out;
  std::string_view t = raw_;
  if (t.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = t.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(t.substr(start));
      break;
    }
    out.push_back(t.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string_view Path::filename() const {
  std::string_view t = raw_;
  size_t slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

std::string Path::encode_segment(std::string_view name) {
  if (name == "." || name == "..") {
    std::string dots;
    for (size_t i = 0; i < name.size(); ++i) dots += "%2E";
    return dots;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Unsigned, because where char is signed, UTF-8 bytes would be negative and fall under the `<
    // 0x20` test.
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '%' || b < 0x20 || b == 0x7F) {
      out += '%';
      // '/' is 0x2F, so it becomes "%2F". Escaping '%' as well keeps names apart: "a/b" gives
      // "a%2Fb", and "a%2Fb" gives "a%252Fb".
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

Path Path::child(std::string_view name) const {
  if (name.empty()) return *this;
  std::string segment = encode_segment(name);
  if (raw_.empty()) return Path(std::move(segment));
  return Path(raw_ + "/" + segment);
}

pv::Result<Path, PathError> Path::child_stored(std::string_view segment) const {
  auto ok = check_segment(segment, segment);
  if (!ok) return pv::Err(std::move(ok).error());
  if (segment.find('/') != std::string_view::npos)
    return pv::Err(PathError(fmt::format("Path segment \"{}\" contains a delimiter", segment)));
  if (raw_.empty()) return Path(std::string(segment));
  return Path(raw_ + "/" + std::string(segment));
}

bool Path::has_prefix(const Path& prefix) const {
  if (prefix.raw_.empty()) return true;
  if (raw_.size() < prefix.raw_.size()) return false;
  if (raw_.compare(0, prefix.raw_.size(), prefix.raw_) != 0) return false;
  // "data/dbx" starts with the text "data/db", but its next byte is 'x', not '/', so it is not
  // below it.
  return raw_.size() == prefix.raw_.size() || raw_[prefix.raw_.size()] == '/';
}

std::string Path::debug() const { return "Path { raw: " + pv::debug_string(raw_) + " }"; }

}  // namespace pv::objectstore
