// Character properties of one run, decoded from its property modifier list.
// Styles are not resolved: only the run's own modifiers apply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "mangou/ole/error.h"
#include "pv/base/result.h"

namespace mangou::ole::doc {

// Unset means that no modifier spoke, which is kept apart from an explicit off.
enum class Toggle : uint8_t { Unset, False, True };

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The defaults double as the reset state that modifier code 51 restores. An empty optional means
// that the run's modifiers left no value, not that the value is zero.
struct CharProperties {
  std::optional<uint32_t> pic_location;
  std::optional<uint32_t> obj_location;
  // Relative modifiers read an empty size as 24.
  std::optional<uint16_t> font_size;  // half-points
  std::optional<uint16_t> font_ascii;
  std::optional<uint16_t> font_east_asian;
  std::optional<uint16_t> font_other;
  // Signed, unlike its neighbours.
  std::optional<int16_t> spacing;
  std::optional<uint16_t> kerning;
  std::optional<uint16_t> char_scale;
  std::optional<uint16_t> language;
  std::optional<uint16_t> style;
  // Also empty after a colour index of 0, so it cannot tell whether a modifier was present.
  std::optional<Rgb> color;
  bool ole2 = false;
  bool object = false;
  // Set by its own modifier and also by the one that gives pic_location.
  bool special = false;
  bool data_flag = false;
  Toggle bold = Toggle::Unset;
  Toggle italic = Toggle::Unset;
  Toggle strike = Toggle::Unset;
  Toggle double_strike = Toggle::Unset;
  uint8_t vertical_position = 0;  // 0 normal, 1 superscript, 2 subscript
  Toggle small_caps = Toggle::Unset;
  Toggle caps = Toggle::Unset;
  Toggle reserved_toggle = Toggle::Unset;
  Toggle outline = Toggle::Unset;
  Toggle shadow = Toggle::Unset;
  Toggle emboss = Toggle::Unset;
  Toggle imprint = Toggle::Unset;
  Toggle hidden = Toggle::Unset;
  // Holds the result of underline_kind, not the operand byte.
  uint8_t underline = 0;
  uint8_t highlight = 17;  // 17: not set

  static pv::Result<CharProperties, DocError> from_grpprl(std::span<const uint8_t> grpprl);
  friend bool operator==(const CharProperties&, const CharProperties&) = default;
};

}  // namespace mangou::ole::doc
