// The blocking open of a local file for reading.
#pragma once

#include <optional>
#include <string>

#include "vexil_core/error.h"
#include "vexil_io/object_reader.h"

namespace vexil_io::local {

// Opens `file_path` read-only on the calling thread and gives the reader of
// the store object `path`, its size taken as `known_size` when one is given.
// A missing file is NotFound with the path's text; any other failure
// (a directory included) is IO, and nothing is left open. Waits for the file
// system: run it on the blocking pool (local_object_reader_open does).
vexil_core::Result<ObjectReaderPtr> open_local_file_blocking(const std::string& file_path, os::Path path,
                                                             std::optional<size_t> known_size, size_t block_size);

}  // namespace vexil_io::local
