#include "config/load.h"
#include "pv/base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "config/atomic_file.h"
#include "config/console.h"
#include "config/default_config.h"

namespace parlevox::config {

namespace {

const std::string kName(kConfigFileName);

std::filesystem::path file_in(const std::filesystem::path& directory) {
  return directory.empty() ? std::filesystem::path(kName) : directory / kName;
}

bool valid_utf8(std::string_view s) { return pv::is_valid_utf8(s); }

pv::Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return pv::Err(os_error_text(text.error()));
  if (!valid_utf8(text.value())) return pv::Err(std::string("stream did not contain valid UTF-8"));
  return std::move(text).value();
}

Config with_keys(Config c, const LoadOptions& options) {
  if (options.keys) {
    c.load_api_keys(*options.keys);
  } else {
    c.load_api_keys();
  }
  return c;
}

std::mutex g_saved_mutex;
std::optional<Config> g_saved;

}  // namespace

Config load_config(const LoadOptions& options) {
  std::filesystem::path path = file_in(options.directory);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    console::out("Configuration file '" + kName + "' not found, creating default config file...\n");
    auto written = write_file_replacing(path, DEFAULT_CONFIG_TOML);
    if (written) {
      console::out("Default configuration file created successfully\n");
    } else {
      console::err("Failed to create default config file: Failed to write default config file '" + kName +
                   "': " + written.error() + "\n");
    }
    return with_keys(Config{}, options);
  }
  auto text = read_text_file(path);
  if (!text) {
    console::err("Failed to read config file '" + kName + "': " + text.error() + ", using defaults\n");
    return with_keys(Config{}, options);
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    console::err("Failed to parse config file '" + kName + "': " + parsed.error() + ", using defaults\n");
    return with_keys(Config{}, options);
  }
  console::out("Configuration loaded from '" + kName + "'\n");
  return with_keys(std::move(parsed).value(), options);
}

const Config& CONFIG() {
  static const Config config = load_config();
  return config;
}

Config clone_config() {
  {
    std::lock_guard lock(g_saved_mutex);
    if (g_saved) return *g_saved;
  }
  return CONFIG();
}

pv::Result<void, std::string> save_config(const Config& config) { return save_config(config, {}); }

pv::Result<void, std::string> save_config(const Config& config, const std::filesystem::path& directory) {
  auto text = write_config(config);
  if (!text) return pv::Err("Failed to serialize config: " + text.error());
  {
    // The next save starts from this one, whether or not the file could be
    // written: the settings it carries are the newest.
    std::lock_guard lock(g_saved_mutex);
    g_saved = config;
  }
  auto written = write_file_replacing(file_in(directory), *text);
  if (!written) return pv::Err("Failed to write config file '" + kName + "': " + written.error());
  console::out("Configuration saved to '" + kName + "'\n");
  return {};
}

}  // namespace parlevox::config
