// Base64: the standard alphabet with padding, and the URL-safe form without
// padding (RFC 4648 §5, as JSON Web Tokens write it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pv {

std::string base64_encode(std::string_view bytes);
// Strict: the padding is required and unused bits must be zero; anything
// else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet (- and _), padding left out.
std::string base64url_encode(std::string_view bytes);
// The URL-safe form, padding optional; the same strictness otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace pv
