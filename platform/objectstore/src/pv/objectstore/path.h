// Object paths: "/"-separated keys without a leading or trailing "/".
//
// A local file "/data/db/a.bin" is the path "data/db/a.bin"; the local store
// puts the root back when it turns a path into a file name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/base/result.h"

namespace pv::objectstore {

class PathError : public pv::ErrorValue {
 public:
  explicit PathError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

class Path {
 public:
  Path() = default;

  // Strict parse: leading and trailing "/" are dropped; empty, "." and ".."
  // segments are refused.
  static pv::Result<Path, PathError> parse(std::string_view text);
  // From an absolute file-system path ("." and ".." must already be gone).
  static pv::Result<Path, PathError> from_absolute_path(const std::filesystem::path& p);

  const std::string& as_str() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  std::vector<std::string_view> parts() const;
  // The last segment (empty for the root).
  std::string_view filename() const;
  // This path with one more segment made of `name`, whatever it holds: "/",
  // a backslash, "%" and the control characters are written as "%" and two
  // upper-case hexadecimal digits, and the names "." and ".." as escaped dots
  // ("%2E", "%2E%2E"), so the name is always one segment and never stands for
  // this directory or its parent. Other bytes (UTF-8 included) stay as they
  // are. An empty name adds no segment.
  Path child(std::string_view name) const;
  // This path with one more segment exactly as a store holds it (a name a
  // listing handed out, already escaped): joined unchanged, so that it names
  // the listed object again. A segment a path cannot hold (empty, "." or
  // "..", or with "/" or NUL in it) is refused.
  pv::Result<Path, PathError> child_stored(std::string_view segment) const;
  // The segment that `child` writes for `name`.
  static std::string encode_segment(std::string_view name);
  // True when `prefix` is this path or one of its parents (segment-wise).
  bool has_prefix(const Path& prefix) const;

  // "Path { raw: \"...\" }"
  std::string debug() const;

  friend bool operator==(const Path&, const Path&) = default;
  friend auto operator<=>(const Path& a, const Path& b) { return a.raw_ <=> b.raw_; }

 private:
  explicit Path(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

}  // namespace pv::objectstore
