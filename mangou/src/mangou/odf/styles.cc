/*
 * Collects the style:style elements of an XML part into a map keyed by style name. parse_styles
 * builds one element at a time with its direct children, Style::from_element copies known
 * attributes of the property children into fields, and insert_style files the result. Values stay
 * the raw strings of the XML; no unit or colour is interpreted.
 */
#include "mangou/odf/styles.h"

#include "mangou/common/text.h"
#include "pv/xml/reader.h"

namespace mangou::odf {

namespace {

using pv::xml::EventKind;

// An attribute that is malformed or not valid UTF-8 is skipped without giving up the others. A
// repeated name keeps its last value.
void read_attributes(const pv::xml::Event& ev, elements::Element& e) {
  auto walk = ev.walk_attributes();
  while (auto a = walk.next())
    if (*a && common::is_valid_utf8((*a)->name) && common::is_valid_utf8((*a)->raw_value))
      e.set_attribute(std::string((*a)->name), std::string((*a)->raw_value));
}

// Returns the first match, as a pointer into e.children that must not outlive the element.
const elements::Element* child(const elements::Element& e, std::string_view name) {
  for (const auto& c : e.children)
    if (c.name.name == name) return &c;
  return nullptr;
}

// An absent attribute leaves the property unset, which keeps it distinct from one written as an
// empty string.
void take(const elements::Element* group, std::string_view attribute, Property& into) {
  if (!group) return;
  if (auto v = group->attribute(attribute)) into = *v;
}

}  // namespace

const std::string* elements::Element::attribute(std::string_view n) const {
  auto it = attributes.find(std::string(n));
  return it == attributes.end() ? nullptr : &it->second;
}

Style Style::from_element(elements::Element element) {
  Style s;
  if (auto t = child(element, "style:text-properties")) {
    take(t, "style:font-name", s.text.font_name);
    take(t, "fo:font-size", s.text.font_size);
    take(t, "fo:font-weight", s.text.font_weight);
    take(t, "fo:font-style", s.text.font_style);
    take(t, "fo:color", s.text.color);
    take(t, "fo:background-color", s.text.background_color);
    take(t, "style:text-underline-style", s.text.underline_style);
    take(t, "style:text-line-through-style", s.text.line_through_style);
    take(t, "fo:text-shadow", s.text.text_shadow);
  }
  if (auto p = child(element, "style:paragraph-properties")) {
    take(p, "fo:margin-left", s.paragraph.margin_left);
    take(p, "fo:margin-right", s.paragraph.margin_right);
    take(p, "fo:margin-top", s.paragraph.margin_top);
    take(p, "fo:margin-bottom", s.paragraph.margin_bottom);
    take(p, "fo:text-align", s.paragraph.text_align);
    take(p, "fo:line-height", s.paragraph.line_height);
    take(p, "fo:background-color", s.paragraph.background_color);
    take(p, "fo:border", s.paragraph.border);
  }
  if (auto t = child(element, "style:table-properties")) {
    take(t, "style:width", s.table.width);
    take(t, "fo:background-color", s.table.background_color);
    take(t, "fo:border", s.table.border);
    take(t, "table:align", s.table.align);
  }
  if (auto g = child(element, "style:graphic-properties")) {
    take(g, "draw:fill-color", s.graphic.fill_color);
    take(g, "draw:stroke", s.graphic.stroke);
    take(g, "draw:shadow", s.graphic.shadow);
  }
  // Moved last, because the lookups above point into element. The style keeps the whole element,
  // so attributes without a field of their own can still be read, as insert_style does with the
  // name.
  s.element = std::move(element);
  return s;
}

// A style without a style:name is dropped. A name already in the map is overwritten, which
// open_kind relies on when it merges two parts.
void insert_style(StyleMap& map, Style style) {
  auto name = style.element.attribute("style:name");
  if (!name) return;
  // Copied before the move below, since name points into the style being moved.
  std::string key = *name;
  map.insert_or_assign(std::move(key), std::move(style));
}

StyleMap parse_styles(std::string_view xml) {
  StyleMap map;
  pv::xml::Reader reader(xml, pv::xml::Settings::raw());
  std::optional<elements::Element> current;
  size_t depth = 0;  // inside the current style element
  while (true) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::Eof) return map;
    if (!current) {
      if (ev->kind == EventKind::Start && ev->name == "style:style") {
        current = elements::Element::make("style:style");
        read_attributes(*ev, *current);
        depth = 0;
      }
      continue;
    }
    if (ev->kind == EventKind::Start || ev->kind == EventKind::Empty) {
      // Only direct children are stored; anything deeper is merely counted. With a tab-stops
      // element inside paragraph-properties, depth goes 0, 1, 2 and back to 0, and the next end
      // tag closes the style.
      if (depth == 0) {
        auto c = elements::Element::make(ev->name);
        read_attributes(*ev, c);
        current->children.push_back(std::move(c));
      }
      if (ev->kind == EventKind::Start) ++depth;
    } else if (ev->kind == EventKind::End) {
      if (depth == 0) {
        insert_style(map, Style::from_element(std::move(*current)));
        // A moved-from optional still holds a value, so without the reset the next style would not
        // be recognised.
        current.reset();
      } else {
        --depth;
      }
    }
  }
}

}  // namespace mangou::odf
