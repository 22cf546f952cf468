// Model answers: Markdown turned into HTML for the conversation view.
#pragma once

#include <string>
#include <string_view>

namespace parlevox::components::markdown {

// CommonMark with tables, strikethrough and task lists. HTML written in the
// source is shown as text; links keep only http, https and mailto targets
// (others become plain text); images are shown by their description and never
// loaded.
std::string render_html(std::string_view source);

// Whether a link target may appear in the output.
bool link_target_allowed(std::string_view href);

}  // namespace parlevox::components::markdown
