// The built-in configuration text, written as `parlevox_config.toml` when
// that file is missing. The service's base URL and the key server's URL in
// it are settings of the build.
#pragma once

#include <string_view>

namespace parlevox::config {

extern const std::string_view DEFAULT_CONFIG_TOML;

}  // namespace parlevox::config
