// Replacing a file's whole content so that a crash never leaves it empty or
// half written: the text goes to a temporary file in the same directory
// (with the target's permissions), is flushed, and is renamed over the
// target. A symbolic link is followed: its target is replaced, the link
// stays. A target that exists but cannot be opened for writing (read-only,
// a directory) fails before anything is written. When the directory takes
// no temporary file, or the target cannot be renamed over, a writable
// target is written in place instead (truncated, then written).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pv/base/result.h"

namespace parlevox::config {

// The error is the system's description of the failure.
pv::Result<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view content);

// The system's description of an errno value ("Permission denied (os error 13)").
std::string os_error_text(int errnum);

// A whole file's bytes, or the errno of the open or read that failed (reads
// cut short by a signal are retried).
pv::Result<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes all of `s` to `fd`, retrying writes cut short; the errno of the
// write that failed, or 0.
int write_all(int fd, std::string_view s);

}  // namespace parlevox::config
