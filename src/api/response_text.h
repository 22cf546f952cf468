// Small helpers shared by the service clients.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pv/http/client.h"

namespace parlevox::api {

// The body of an error answer as text. When it cannot be read, prints
// "⚠️  <who>: Impossible de lire le corps de la réponse d'erreur HTTP <status>: <error>"
// to standard error and returns "[Corps de réponse illisible - <error>]".
std::string error_body_text(const pv::http::Response& response, std::string_view who);

// True when the text is empty or holds only white space (ASCII and the
// other Unicode White_Space characters).
bool is_blank(std::string_view text);

// A duration in the largest of the units s, ms, µs and ns that gives an
// integer part of at least 1, with its fraction without trailing zeros
// ("1.5s", "250ms", "734.2ms", "0ns").
std::string format_elapsed(std::chrono::nanoseconds d);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace parlevox::api
