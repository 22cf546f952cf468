/*
 * Turns Markdown into HTML by letting md4c parse the source and writing a tag or a piece of text
 * for each event it reports. render_html hands a Renderer to md_parse as user data, and the small
 * callback functions pass each event on to its methods, which append to one shared string. Enter
 * and leave events must arrive in matching order, because the open links and the image depth are
 * tracked between them. Raw HTML comes out as escaped text, images are reduced to their
 * description, and a link becomes an anchor only when link_target_allowed accepts its target.
 */
#include "components/markdown.h"
#include "pv/base/markup.h"

#include <md4c.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace parlevox::components::markdown {
namespace {

// Must stay sorted in byte order, capitals before small letters, since is_reference searches it by
// halving. Names are looked up without the leading "&" and the closing ";".
constexpr std::string_view kEntityNames[] = {
#include "components/entity_names.inc"
};

// md4c hands over every "&name;" and "&#…;" shaped like a reference; only the
// named ones HTML knows are references, the others are text. Passed on as
// they stand, an unknown name that begins with one of the old names a browser
// reads without their semicolon ("&copyright;") would show as another text
// ("©right;").
bool is_reference(std::string_view s) {
  // At least one character must stand between "&" and ";", so "&;" is turned down here and the
  // name taken below is never empty.
  if (s.size() < 3 || s.front() != '&' || s.back() != ';') return false;
  // Numeric references are accepted without looking at their digits; md4c has already matched
  // their shape.
  if (s[1] == '#') return true;
  std::string_view name = s.substr(1, s.size() - 2);
  return std::binary_search(std::begin(kEntityNames), std::end(kEntityNames), name);
}

// State of one rendering. Create a new one for each document, as nothing here resets the fields
// between parses.
struct Renderer {
  std::string out;
  // Per open link: whether an <a> was written for it.
  std::vector<bool> links;
  // Inside an image: its description is written as text, nothing else.
  int image_depth = 0;

  void escape(const char* s, size_t n) { pv::append_markup_escaped(out, std::string_view(s, n)); }

  // An attribute's text as md4c hands it over: plain runs are escaped, entity
  // references HTML knows are kept for the browser to decode.
  std::string attribute(const MD_ATTRIBUTE& a) {
    // escape() can only write to `out`, so the page built so far is set aside and `out` serves as
    // an empty buffer. The second swap puts the page back and leaves the attribute's text in
    // `saved`.
    std::string saved;
    saved.swap(out);
    // The offsets mark where each run starts, and the one after the last run equals the size,
    // which ends the loop. For "a&amp;b" they are 0, 1, 6 and 7: the runs are "a", "&amp;" and
    // "b", and reading offset i + 1 stays within the array.
    for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
      const char* s = a.text + a.substr_offsets[i];
      size_t n = a.substr_offsets[i + 1] - a.substr_offsets[i];
      switch (a.substr_types[i]) {
        case MD_TEXT_ENTITY:
          if (is_reference({s, n}))
            out.append(s, n);
          else
            escape(s, n);
          break;
        case MD_TEXT_NULLCHAR:
          out += "\xEF\xBF\xBD";
          break;
        default:
          escape(s, n);
      }
    }
    saved.swap(out);
    return saved;
  }

  static const char* align(MD_ALIGN a) {
    switch (a) {
      case MD_ALIGN_LEFT:
        return " style=\"text-align: left\"";
      case MD_ALIGN_CENTER:
        return " style=\"text-align: center\"";
      case MD_ALIGN_RIGHT:
        return " style=\"text-align: right\"";
      default:
        return "";
    }
  }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        out += "<blockquote>\n";
        break;
      case MD_BLOCK_UL:
        out += "<ul>\n";
        break;
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        // HTML numbers from 1 by default, so only another start is written: a list beginning at 3
        // gives <ol start="3">, one beginning at 0 gives <ol start="0">.
        if (d->start == 1)
          out += "<ol>\n";
        else
          out += "<ol start=\"" + std::to_string(d->start) + "\">\n";
        break;
      }
      case MD_BLOCK_LI: {
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (d->is_task) {
          // The box is disabled because it only shows the state written in the source; a reader
          // cannot toggle it.
          out += "<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled";
          if (d->task_mark == 'x' || d->task_mark == 'X') out += " checked";
          out += ">";
        } else {
          out += "<li>";
        }
        break;
      }
      case MD_BLOCK_HR:
        out += "<hr>\n";
        break;
      case MD_BLOCK_H:
        out += "<h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">";
        break;
      case MD_BLOCK_CODE: {
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        // No newline follows the opening tags, unlike other blocks, because inside <pre> it would
        // show as an empty first line.
        out += "<pre><code";
        // A fence opened with "cpp" gives class="language-cpp"; with no language the attribute is
        // left out.
        if (d->lang.text && d->lang.size > 0) out += " class=\"language-" + attribute(d->lang) + "\"";
        out += ">";
        break;
      }
      case MD_BLOCK_HTML:
        break;  // its lines are written as escaped text, with no wrapper
      case MD_BLOCK_P:
        out += "<p>";
        break;
      case MD_BLOCK_TABLE:
        out += "<table>\n";
        break;
      case MD_BLOCK_THEAD:
        out += "<thead>\n";
        break;
      case MD_BLOCK_TBODY:
        out += "<tbody>\n";
        break;
      case MD_BLOCK_TR:
        out += "<tr>\n";
        break;
      case MD_BLOCK_TH:
        // Header and data cells share the same md4c detail struct, hence the TD type in both
        // cases.
        out += std::string("<th") + align(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) + ">";
        break;
      case MD_BLOCK_TD:
        out += std::string("<td") + align(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) + ">";
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        out += "</blockquote>\n";
        break;
      case MD_BLOCK_UL:
        out += "</ul>\n";
        break;
      case MD_BLOCK_OL:
        out += "</ol>\n";
        break;
      case MD_BLOCK_LI:
        out += "</li>\n";
        break;
      case MD_BLOCK_HR:
        break;
      case MD_BLOCK_H:
        out += "</h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">\n";
        break;
      case MD_BLOCK_CODE:
        out += "</code></pre>\n";
        break;
      case MD_BLOCK_HTML:
        break;
      case MD_BLOCK_P:
        out += "</p>\n";
        break;
      case MD_BLOCK_TABLE:
        out += "</table>\n";
        break;
      case MD_BLOCK_THEAD:
        out += "</thead>\n";
        break;
      case MD_BLOCK_TBODY:
        out += "</tbody>\n";
        break;
      case MD_BLOCK_TR:
        out += "</tr>\n";
        break;
      case MD_BLOCK_TH:
        out += "</th>\n";
        break;
      case MD_BLOCK_TD:
        out += "</td>\n";
        break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    // Within an image only nested images are counted and no tag is written. With an image inside
    // another the depth goes 1, 2, 1, 0, so tags resume only after the outer one closes.
    if (image_depth > 0) {
      if (type == MD_SPAN_IMG) ++image_depth;
      return;
    }
    switch (type) {
      case MD_SPAN_EM:
        out += "<em>";
        break;
      case MD_SPAN_STRONG:
        out += "<strong>";
        break;
      case MD_SPAN_CODE:
        out += "<code>";
        break;
      case MD_SPAN_DEL:
        out += "<del>";
        break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        std::string href = attribute(d->href);
        // The test sees the target with its entity references still undecoded. One such as
        // "mailto&#58;x" has no literal colon and is refused.
        bool ok = link_target_allowed(href);
        // Refused links are recorded too, so that leave_span pops the entry of its own link. Their
        // text is still written, just without an anchor around it.
        links.push_back(ok);
        if (ok) {
          out += "<a href=\"" + href + "\"";
          if (d->title.text && d->title.size > 0) out += " title=\"" + attribute(d->title) + "\"";
          out += ">";
        }
        break;
      }
      case MD_SPAN_IMG:
        image_depth = 1;
        break;
      default:
        break;
    }
  }

  void leave_span(MD_SPANTYPE type) {
    // This mirrors enter_span: a link inside an image pushed nothing on `links`, so it must pop
    // nothing either.
    if (image_depth > 0) {
      if (type == MD_SPAN_IMG) --image_depth;
      return;
    }
    switch (type) {
      case MD_SPAN_EM:
        out += "</em>";
        break;
      case MD_SPAN_STRONG:
        out += "</strong>";
        break;
      case MD_SPAN_CODE:
        out += "</code>";
        break;
      case MD_SPAN_DEL:
        out += "</del>";
        break;
      case MD_SPAN_A:
        if (!links.empty()) {
          if (links.back()) out += "</a>";
          links.pop_back();
        }
        break;
      default:
        break;
    }
  }

  void text(MD_TEXTTYPE type, const char* s, size_t n) {
    switch (type) {
      case MD_TEXT_NULLCHAR:
        out += "\xEF\xBF\xBD";
        break;
      case MD_TEXT_BR:
        // An image description stays inline, so a line break in it becomes a space instead of a
        // tag.
        out += image_depth > 0 ? " " : "<br>\n";
        break;
      case MD_TEXT_SOFTBR:
        out += image_depth > 0 ? " " : "\n";
        break;
      case MD_TEXT_ENTITY:
        if (is_reference({s, n}))
          out.append(s, n);  // a reference the browser decodes
        else
          escape(s, n);
        break;
      default:
        escape(s, n);  // plain, code and raw HTML alike
    }
  }
};

// md4c calls plain functions, so these adapters recover the Renderer from the user pointer. Each
// returns 0, as any other value would make md_parse stop early.
int on_enter_block(MD_BLOCKTYPE t, void* d, void* u) {
  static_cast<Renderer*>(u)->enter_block(t, d);
  return 0;
}
int on_leave_block(MD_BLOCKTYPE t, void* d, void* u) {
  static_cast<Renderer*>(u)->leave_block(t, d);
  return 0;
}
int on_enter_span(MD_SPANTYPE t, void* d, void* u) {
  static_cast<Renderer*>(u)->enter_span(t, d);
  return 0;
}
int on_leave_span(MD_SPANTYPE t, void*, void* u) {
  static_cast<Renderer*>(u)->leave_span(t);
  return 0;
}
int on_text(MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
  static_cast<Renderer*>(u)->text(t, s, n);
  return 0;
}

}  // namespace

// Accepts only absolute targets. Anything but ASCII letters before the first colon is refused,
// which covers relative paths, and so is an empty scheme as in ":x".
bool link_target_allowed(std::string_view href) {
  size_t colon = href.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : href.substr(0, colon)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    // Setting this bit lowers an ASCII letter, 'H' (0x48) becoming 'h' (0x68), so "HTTPS:" matches
    // as well. It holds only because the line above lets nothing but letters through.
    scheme += static_cast<char>(c | 0x20);
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string render_html(std::string_view source) {
  Renderer r;
  // Value-initialised so that the optional callbacks not set below are null.
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Raw HTML is recognised where CommonMark recognises it (so Markdown inside
  // an HTML block stays literal), then written as escaped text.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  if (md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &r) != 0) {
    // The parser only stops on memory exhaustion: show the answer as text.
    r.out.clear();
    // Whatever was written before the failure has been dropped, since it could end with tags still
    // open; the whole source then goes out as one escaped paragraph.
    r.out += "<p>";
    r.escape(source.data(), source.size());
    r.out += "</p>\n";
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole page
  // would be copied.
  return std::move(r.out);
}

}  // namespace parlevox::components::markdown
