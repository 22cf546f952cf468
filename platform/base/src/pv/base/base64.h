// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pv {

std::string base64_encode(std::string_view bytes);
// Strict: the padding is required and unused bits must be zero; anything
// else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pv
