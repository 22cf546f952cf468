// Named styles of an OpenDocument part ("style:style" elements) with their
// text, paragraph, table and graphic properties, kept as written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mangou/odf/elements/namespace.h"

namespace mangou::odf {

namespace elements {
struct Element {
  QualifiedName name;
  std::map<std::string, std::string> attributes;
  std::vector<Element> children;
  std::string text;

  static Element make(std::string_view name) { return Element{QualifiedName::parse(name), {}, {}, {}}; }
  void set_attribute(std::string name, std::string value) {
    attributes.insert_or_assign(std::move(name), std::move(value));
  }
  const std::string* attribute(std::string_view name) const;
};
}  // namespace elements

using Property = std::optional<std::string>;

struct TextProperties {
  Property font_name, font_size, font_weight, font_style, color, background_color, underline_style, line_through_style,
      text_shadow;
};
struct ParagraphProperties {
  Property margin_left, margin_right, margin_top, margin_bottom, text_align, line_height, background_color, border;
};
struct TableProperties {
  Property width, background_color, border, align;
};
struct GraphicProperties {
  Property fill_color, stroke, shadow;
};

struct Style {
  elements::Element element;
  TextProperties text;
  ParagraphProperties paragraph;
  TableProperties table;
  GraphicProperties graphic;

  static Style from_element(elements::Element element);
};

using StyleMap = std::unordered_map<std::string, Style>;

// Never fails: a part that breaks off yields the styles completed before.
StyleMap parse_styles(std::string_view xml);
void insert_style(StyleMap& map, Style style);

}  // namespace mangou::odf
