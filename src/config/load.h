// The process-wide configuration, loaded once from `parlevox_config.toml` in
// the working directory, and the saves of changed settings.
#pragma once

#include <filesystem>
#include <string>

#include "api/key_fetch.h"
#include "config/config.h"
#include "pv/base/result.h"

namespace parlevox::config {

// The configuration of this process. The first call loads it (file, then
// the key step) on the calling thread; calls made meanwhile wait; afterwards
// it never changes. The program calls it once at start-up, before the
// window opens, so that the key downloads never run on the interface thread.
const Config& CONFIG();
inline const Config& global_config() { return CONFIG(); }

struct LoadOptions {
  // Where `parlevox_config.toml` lives; the working directory when empty.
  std::filesystem::path directory;
  // The key step's settings; the process defaults when unset.
  std::optional<api::key_fetch::Options> keys;
};

// Loads a configuration: the file when it can be read and understood, else
// the defaults (writing the built-in text when the file is missing). Never
// fails; prints its progress. The key step always runs once.
Config load_config(const LoadOptions& options = {});

// A copy of the configuration as the last save of this run left it, or of
// the loaded configuration when nothing was saved yet. Settings saves change
// such a copy and pass it to save_config. Copying the loaded configuration
// instead would make each save write back the loaded values of the fields it
// does not set, so a collection choice saved after a settings save would undo
// that save in the file.
Config clone_config();

// Writes the whole configuration to the file, replacing it safely, and
// prints "Configuration saved to 'parlevox_config.toml'". Returns the
// serialisation or write failure text without printing it. The copy it was
// given becomes the starting point of the next clone_config().
pv::Result<void, std::string> save_config(const Config& config);
pv::Result<void, std::string> save_config(const Config& config, const std::filesystem::path& directory);

}  // namespace parlevox::config
