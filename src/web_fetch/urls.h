// Addresses marked with a leading "@" in a text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlevox::web_fetch {

// Every "@http://…" or "@https://…" of the text, without the "@", in order of
// appearance, duplicates included. An address runs to the next white space.
std::vector<std::string> extract_urls(std::string_view text);

}  // namespace parlevox::web_fetch
