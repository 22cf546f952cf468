// The record of the files already indexed in a folder, kept in
// ".rag_file_tracker.json" inside that folder: per file name, the MD5 of the
// text extracted from it, so that an unchanged file is not indexed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "pv/base/result.h"
#include "pv/json/json.h"

namespace parlevox::rag {

inline constexpr std::string_view kTrackerFileName = ".rag_file_tracker.json";

struct FileInfo {
  std::string md5;        // 32 lowercase hexadecimal digits
  int64_t timestamp = 0;  // seconds since 1970-01-01 UTC
  std::string file_name;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct FileTracker {
  // By file name (the last component of the path, not the path).
  std::map<std::string, FileInfo> files;

  // A missing file, or one holding only white space, is an empty tracker; an
  // unreadable or invalid file is an error (its display text).
  static pv::Result<FileTracker, std::string> load(const std::filesystem::path& path);
  // Writes the tracker as two-space indented JSON and a line feed, replacing
  // the file safely.
  pv::Result<void, std::string> save(const std::filesystem::path& path) const;

  // True when the file has no entry or its entry's MD5 is not the MD5 of
  // `content` (compared as exact text).
  bool has_changed(const std::string& file_name, std::string_view content) const;
  // Replaces the entry of the file.
  void record_file(const std::string& file_name, std::string md5, int64_t timestamp);
  void update_file(const std::string& file_name, std::string md5, int64_t timestamp) {
    record_file(file_name, std::move(md5), timestamp);
  }

  friend bool operator==(const FileTracker&, const FileTracker&) = default;
};

// The lowercase hexadecimal MD5 of the bytes.
std::string md5_hex(std::string_view bytes);
// The tracker file of an indexed folder.
std::filesystem::path tracker_path(const std::filesystem::path& folder);

constexpr auto json_record(pv::json::Tag<FileInfo>) {
  using pv::json::field;
  return pv::json::record<FileInfo>("FileInfo", field("md5", &FileInfo::md5), field("timestamp", &FileInfo::timestamp),
                                    field("file_name", &FileInfo::file_name));
}
constexpr auto json_record(pv::json::Tag<FileTracker>) {
  return pv::json::record<FileTracker>("FileTracker", pv::json::field("files", &FileTracker::files));
}

}  // namespace parlevox::rag
