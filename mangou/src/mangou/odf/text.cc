/*
 * Turns the XML of a text document into plain text, with paragraphs, headings and list items on
 * lines of their own. extract_text is a small state machine over reader events: characters gather
 * in pending while in_paragraph is set, and flush moves them to output as a line. A non-zero
 * skip_depth mutes the content of change-tracking elements.
 */
#include <algorithm>

#include "mangou/common/text.h"
#include "mangou/odf/odf.h"
#include "pv/xml/reader.h"

namespace mangou::odf {

namespace {

using pv::xml::EventKind;

// Accepts the count under any namespace prefix: text:c="3" gives 3. A missing or unreadable count
// means one space, and the cap keeps a huge number from allocating a huge run.
uint64_t space_count(const pv::xml::Event& ev) {
  auto walk = ev.walk_attributes();
  while (auto a = walk.next()) {
    if (!*a || !(*a)->name.ends_with(":c")) continue;
    if (auto n = common::parse_unsigned_decimal((*a)->raw_value)) return std::min(*n, kMaxSpaceRun);
  }
  return 1;
}

constexpr std::string_view kBullet = "\u2022 ";

bool is_paragraph(std::string_view n) { return n == "text:p" || n == "text:h" || n == "text:list-item"; }

}  // namespace

std::string extract_text(std::string_view xml) {
  std::string output, pending;
  bool in_paragraph = false;
  uint64_t skip_depth = 0;
  std::vector<std::string_view> open;
  // How many of the open elements are paragraphs, headings or list items: the
  // end of one of them asks whether another is still open, and a count answers
  // that without walking a stack that a crafted file can make very deep.
  size_t open_paragraphs = 0;
  // An empty pending adds nothing, so empty paragraphs leave no blank lines. The newline goes
  // before a line, never after the last.
  auto flush = [&] {
    if (pending.empty()) return;
    if (!output.empty()) output += '\n';
    output += pending;
    pending.clear();
  };
  auto inline_element = [&](std::string_view n, const pv::xml::Event& ev) {
    if (!in_paragraph) return;
    if (n == "text:s")
      pending.append(space_count(ev), ' ');
    else if (n == "text:tab")
      pending += '\t';
    else if (n == "text:line-break")
      pending += '\n';
  };
  pv::xml::Reader reader(xml, pv::xml::Settings::raw());
  while (true) {
    auto ev = reader.next();
    // Malformed XML ends the extraction with the lines flushed so far; the unfinished one is
    // dropped.
    if (!ev) return output;
    switch (ev->kind) {
      case EventKind::Eof:
        if (in_paragraph) flush();
        return output;
      case EventKind::Start: {
        std::string_view n = ev->name;
        // Pushed even while skipping, because the end tag pops before it looks at skip_depth.
        open.push_back(n);
        if (is_paragraph(n)) ++open_paragraphs;
        if (skip_depth > 0) {
          ++skip_depth;
          break;
        }
        if (n == "text:p" || n == "text:h") {
          // A list item's bullet begins its first paragraph's line.
          if (in_paragraph && pending != kBullet) flush();
          in_paragraph = true;
        } else if (n == "text:s" || n == "text:tab" || n == "text:line-break") {
          inline_element(n, *ev);
        } else if (n == "text:list") {
          if (in_paragraph) flush();
          in_paragraph = false;
        } else if (n == "text:list-item") {
          // An item holding paragraphs A and B becomes "• A" and then "B": the bullet waits in
          // pending for the first paragraph and is gone by the second.
          flush();
          in_paragraph = true;
          pending += kBullet;
        } else if (n == "draw:text-box") {
          flush();
        } else if (n == "text:soft-page-break") {
          if (in_paragraph) flush();
        } else if (n == "text:tracked-changes" || n == "text:change-start" || n == "text:change-end") {
          // The 1 stands for this element itself, so its own end tag brings the count back to 0.
          skip_depth = 1;
        }
        break;
      }
      case EventKind::End: {
        std::string_view n = ev->name;
        // Popping only on a matching name keeps the count in step with the stack, so it cannot
        // drop below zero on stray end tags.
        if (!open.empty() && open.back() == n) {
          if (is_paragraph(n)) --open_paragraphs;
          open.pop_back();
        }
        if (skip_depth > 0) {
          --skip_depth;
          break;
        }
        if (is_paragraph(n)) {
          if (in_paragraph) flush();
          // After a paragraph in a text box ends, the paragraph around the box is still open and
          // its remaining text must be kept.
          in_paragraph = open_paragraphs > 0;
        } else if (n == "text:list") {
          in_paragraph = false;
        }
        break;
      }
      case EventKind::Empty:
        if (skip_depth == 0) inline_element(ev->name, *ev);
        break;
      case EventKind::Text:
        if (skip_depth == 0 && in_paragraph && common::is_valid_utf8(ev->text)) pending.append(ev->text);
        break;
      case EventKind::Reference:
        if (skip_depth == 0 && in_paragraph)
          if (auto r = pv::xml::resolve_reference(ev->name)) pending += *r;
        break;
      default:
        break;
    }
  }
}

pv::Result<std::string, Error> odt_text(const OdfTextDocument& document) { return extract_text(document.content); }

}  // namespace mangou::odf
