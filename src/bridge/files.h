// Walks of document and profile folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlevox::bridge::effects {

// Extensions the indexing collects and the folder choice counts.
const std::vector<std::string>& indexing_extensions();
const std::vector<std::string>& counting_extensions();

// The lower-cased extension of a file name (after its last dot; none for a
// name without a dot or whose only dot is the first character).
std::optional<std::string> lowered_extension(const std::string& name);

// Every matching file under `folder`, depth first in listing order. Skips
// names starting with "." and directories ending in ".vexil". Never fails.
std::vector<std::filesystem::path> collect_files_recursive(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& extensions);
std::vector<std::filesystem::path> collect_supported_files(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& extensions);
// The number of matching files under `folder`; hidden names and ".vexil"
// directories are walked too. Never fails.
uint64_t count_files_recursive(const std::filesystem::path& folder, const std::vector<std::string>& extensions);
uint64_t count_supported_files(const std::filesystem::path& folder, const std::vector<std::string>& extensions);

// A profile file: a regular file (not a link, not a directory) whose
// extension is "md" or "txt" in any case.
bool is_profile_file(const std::filesystem::directory_entry& entry);
// The profile files of a folder (not of its sub-folders), ordered by name.
std::vector<std::filesystem::path> profile_files(const std::filesystem::path& folder, std::string* listing_error);

// The last component of a path as text, or `fallback` when there is none or
// it is not valid UTF-8.
std::string last_component_or(const std::filesystem::path& p, const std::string& fallback);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace parlevox::bridge::effects
