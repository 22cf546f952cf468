#include <fmt/format.h>

#include <array>

#include "mangou/common/text.h"
#include "mangou/odf/odf.h"
#include "pv/xml/reader.h"

namespace mangou::odf {

namespace {

using pv::xml::EventKind;

constexpr std::array<std::string_view, 9> kShapes = {"draw:frame",   "draw:rect",     "draw:line",
                                                     "draw:path",    "draw:circle",   "draw:ellipse",
                                                     "draw:polygon", "draw:polyline", "draw:custom-shape"};

bool is_shape(std::string_view n) { return std::find(kShapes.begin(), kShapes.end(), n) != kShapes.end(); }

uint8_t shape_kind(const pv::xml::Event& ev) {
  if (ev.name == "draw:line") return 5;
  if (ev.name != "draw:frame") return 2;
  auto cls = xml_attribute(ev, "presentation:class");
  if (cls && (*cls == "title" || *cls == "subtitle" || *cls == "object")) return 1;
  return 0;
}

// Text gathered paragraph by paragraph: the pieces of one paragraph are kept
// as written (a word split by a span stays one word), paragraphs are
// separated by one space.
struct TextSink {
  std::string text;
  std::string line;
  void add(std::string_view piece) { line.append(piece); }
  void end_paragraph() {
    auto t = common::trim_white_space(line);
    if (!t.empty()) {
      if (!text.empty()) text += ' ';
      text.append(t);
    }
    line.clear();
  }
  std::string finish() {
    end_paragraph();
    return std::string(common::trim_white_space(text));
  }
};

}  // namespace

std::optional<std::string> xml_attribute(const pv::xml::Event& tag, std::string_view name) {
  auto a = tag.attribute(name);
  if (!a || !common::is_valid_utf8(a->raw_value)) return std::nullopt;
  return std::string(a->raw_value);
}

pv::Result<std::vector<OdpSlide>, Error> parse_odp_content(std::string_view xml) {
  std::vector<OdpSlide> slides;
  bool page_open = false;
  std::string page_name;
  TextSink page_text;
  std::vector<OdpShape> shapes;
  std::optional<OdpShape> shape;
  TextSink shape_text;
  size_t depth = 0;
  bool in_text_box = false;
  size_t finished = 0;
  // Open paragraphs (text:p, text:h) around the current event.
  size_t paragraphs = 0;

  auto finish_shape = [&] {
    shape->text = shape_text.finish();
    shapes.push_back(std::move(*shape));
    shape.reset();
    shape_text = {};
  };
  auto finish_page = [&] {
    // A shape still open when its page ends (a page nested inside one of the
    // page's shapes) is one of this page's shapes. Left open, it would be
    // finished later and counted among the shapes of the next page instead.
    if (shape) finish_shape();
    OdpSlide s;
    s.text = page_text.finish();
    s.shapes = std::move(shapes);
    s.name = page_name;
    s.index = finished;
    slides.push_back(std::move(s));
    ++finished;
    page_open = false;
    page_text = {};
    shapes.clear();
  };
  auto break_line = [&] {
    page_text.end_paragraph();
    if (shape && in_text_box) shape_text.end_paragraph();
  };
  auto add_text = [&](std::string_view t) {
    if (!page_open || !common::is_valid_utf8(t)) return;
    page_text.add(t);
    if (shape && in_text_box) shape_text.add(t);
  };

  pv::xml::Reader reader(xml, pv::xml::Settings::raw());
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(Error(Error::InvalidFormat{"XML parsing error: " + ev.error().display()}));
    // Outside a paragraph each stretch of character data between two pieces
    // of markup is a text of its own (a shape's title, its description, text
    // set straight in a shape): markup there ends the pending piece, so that
    // two such texts are joined by a space and never run together. Inside a
    // paragraph only the paragraph's own bounds and line breaks do.
    if (paragraphs == 0 && ev->kind != EventKind::Text && ev->kind != EventKind::Reference) break_line();
    switch (ev->kind) {
      case EventKind::Eof:
        return slides;
      case EventKind::Start: {
        std::string_view n = ev->name;
        if (n == "draw:page") {
          if (page_open) finish_page();
          page_open = true;
          auto name = xml_attribute(*ev, "draw:name");
          page_name = name ? *name : fmt::format("Slide{}", finished + 1);
        } else if (is_shape(n)) {
          if (page_open && !shape) {
            OdpShape s;
            s.kind = shape_kind(*ev);
            s.name = xml_attribute(*ev, "draw:name");
            s.x = xml_attribute(*ev, "svg:x");
            s.y = xml_attribute(*ev, "svg:y");
            s.width = xml_attribute(*ev, "svg:width");
            s.height = xml_attribute(*ev, "svg:height");
            s.style_name = xml_attribute(*ev, "draw:style-name");
            if (!s.style_name) s.style_name = xml_attribute(*ev, "presentation:style-name");
            shape = std::move(s);
            depth = 0;
          } else if (shape) {
            ++depth;
          }
        } else if (n == "draw:text-box") {
          if (shape) in_text_box = true;
        } else if (n == "text:p" || n == "text:h") {
          break_line();
          ++paragraphs;
        }
        break;
      }
      case EventKind::End: {
        std::string_view n = ev->name;
        if (is_shape(n)) {
          if (depth == 0) {
            if (shape) {
              break_line();
              finish_shape();
              in_text_box = false;
            }
          } else {
            --depth;
          }
        } else if (n == "draw:text-box") {
          break_line();
          in_text_box = false;
        } else if (n == "draw:page") {
          if (page_open) finish_page();
        } else if (n == "text:p" || n == "text:h") {
          break_line();
          if (paragraphs > 0) --paragraphs;
        }
        break;
      }
      case EventKind::Empty: {
        std::string_view n = ev->name;
        if (n == "text:s")
          add_text(" ");
        else if (n == "text:tab")
          add_text("\t");
        else if (n == "text:line-break")
          break_line();
        break;
      }
      case EventKind::Text:
        add_text(ev->text);
        break;
      case EventKind::Reference:
        if (auto r = pv::xml::resolve_reference(ev->name)) add_text(*r);
        break;
      default:
        break;
    }
  }
}

pv::Result<std::vector<OdpSlide>, Error> odp_slides(const OdfPresentation& presentation) {
  auto pkg = PV_TRY(OdfPackage::open(presentation.data));
  auto bytes = pkg.archive.read("content.xml");
  if (!bytes) return pv::Err(Error(Error::InvalidFormat{"File not found: content.xml"}));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!common::is_valid_utf8(text)) return pv::Err(Error(Error::InvalidFormat{"Invalid UTF-8 in XML content"}));
  return parse_odp_content(text);
}

}  // namespace mangou::odf
