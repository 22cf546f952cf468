/*
 * Folds a run's modifiers, in list order, into one CharProperties that starts from the defaults.
 * sprm::parse_grpprl splits the bytes, and from_grpprl then picks a case by modifier code. Each
 * case that reads its operand checks the length first, so a short operand leaves the field as it
 * was. Order matters: toggles and relative sizes build on what earlier modifiers left. The small
 * helpers above it turn operand bytes into stored values.
 */
#include "mangou/ole/doc/char_properties.h"

#include "mangou/common/binary.h"
#include "mangou/ole/sprm.h"

namespace mangou::ole::doc {

namespace {

// 0x80 keeps the current value but turns Unset into False, and 0x81 inverts it with Unset counting
// as off. Two 0x81 in a row from Unset therefore give True, then False. Bytes not listed, 0 among
// them, give False.
Toggle toggle(uint8_t b, Toggle v) {
  switch (b) {
    case 0x01:
      return Toggle::True;
    case 0x80:
      return v == Toggle::Unset ? Toggle::False : v;
    case 0x81:
      return v == Toggle::True ? Toggle::False : Toggle::True;
    default:
      return Toggle::False;
  }
}

// Unlike toggle, this ignores the earlier value, and any nonzero byte, even 0x80, means on.
Toggle flag(uint8_t b) { return b ? Toggle::True : Toggle::False; }

// sizeof equals the entry count because entries are single bytes. The map is not one to one: 2
// gives 7, while 10 and 11 both give 6. Bytes from 12 up fall back to 1.
uint8_t underline_kind(uint8_t b) {
  static constexpr uint8_t kMap[] = {0, 1, 7, 2, 3, 6, 4, 8, 9, 5, 6, 6};
  return b < sizeof(kMap) ? kMap[b] : 1;
}

// Slot 0 is a placeholder so that the index is used unshifted: 6 gives {255, 0, 0}. Index 0 and
// indexes above 16 give no colour at all, which differs from index 1, an explicit black.
std::optional<Rgb> ico_color(uint8_t i) {
  static constexpr Rgb kTable[17] = {{},
                                     {0, 0, 0},
                                     {0, 0, 255},
                                     {0, 255, 255},
                                     {0, 255, 0},
                                     {255, 0, 255},
                                     {255, 0, 0},
                                     {255, 255, 0},
                                     {255, 255, 255},
                                     {0, 0, 128},
                                     {0, 128, 128},
                                     {0, 128, 0},
                                     {128, 0, 128},
                                     {128, 0, 0},
                                     {128, 128, 0},
                                     {128, 128, 128},
                                     {192, 192, 192}};
  if (i == 0 || i > 16) return std::nullopt;
  return kTable[i];
}

// Relative size changes need a starting point; without an earlier size they start from 24
// half-points, that is 12 points.
uint16_t base_size(const CharProperties& p) { return p.font_size.value_or(24); }

}  // namespace

// Damaged or unknown modifiers are passed over, so this body has no error return of its own.
pv::Result<CharProperties, DocError> CharProperties::from_grpprl(std::span<const uint8_t> grpprl) {
  CharProperties p;
  auto mods = sprm::parse_grpprl(grpprl);
  for (const auto& m : mods) {
    auto op = m.operand();
    // Operand length depends on the input, so this must be tested before op is indexed or read.
    auto need = [&](size_t k) { return op.size() >= k; };
    auto u16 = [&] { return common::read_u16(op, 0); };
    auto u32 = [&] { return common::read_u32(op, 0); };
    switch (m.ispmd()) {
      case 3:
        // The comma joins both assignments under the if, so special is set only together with a
        // location.
        if (need(4)) p.pic_location = u32(), p.special = true;
        break;
      case 6:
        if (need(1)) p.data_flag = op[0] != 0;
        break;
      case 9:
        p.special = true;
        break;
      case 10:
        if (need(1)) p.ole2 = op[0] != 0;
        break;
      case 12:
        // Everything from 17 up collapses to 17, the value that stands for no highlight.
        if (need(1)) p.highlight = op[0] >= 17 ? 17 : op[0];
        break;
      case 14:
        if (need(4)) p.obj_location = u32();
        break;
      case 48:
        if (need(2)) p.style = u16();
        break;
      case 50:
        // These become an explicit False, not Unset. Size, fonts, double_strike, emboss and
        // imprint keep their values.
        p.bold = p.italic = p.strike = p.outline = p.shadow = p.small_caps = p.caps = p.hidden = Toggle::False;
        p.underline = 0;
        p.color.reset();
        break;
      case 51:
        // Discards everything gathered so far, locations and special included; only modifiers
        // after this one count.
        p = CharProperties{};
        break;
      case 53:
      case 54:
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
      case 60: {
        if (!need(1)) break;
        // The order must follow codes 53 to 60, since the code minus 53 is the index: 53 is bold,
        // 60 is hidden.
        Toggle* fields[] = {&p.bold, &p.italic, &p.strike, &p.outline, &p.shadow, &p.small_caps, &p.caps, &p.hidden};
        Toggle* f = fields[m.ispmd() - 53];
        *f = toggle(op[0], *f);
        break;
      }
      // Both codes write the same field, so the later one in the list wins.
      case 61:
      case 79:
        if (need(2)) p.font_ascii = u16();
        break;
      case 62:
        if (need(1)) p.underline = underline_kind(op[0]);
        break;
      case 63: {
        if (!need(4)) break;
        const uint8_t b0 = op[0];
        const uint8_t b1 = op[1];
        // A zero first byte means no new size, so the current one, possibly empty, carries over.
        std::optional<uint16_t> candidate = b0 != 0 ? std::optional<uint16_t>(b0) : p.font_size;
        // The low bit of b1 is not part of the step count, so 0 and 1 both mean no step and can
        // leave the size empty.
        if (b1 < 2) {
          p.font_size = candidate;
        } else {
          // The upper seven bits are a signed count of steps of two half-points. From 24, b1 =
          // 0x04 gives 28 and b1 = 0xFE gives 22.
          int32_t size = candidate.value_or(24) + 2 * (static_cast<int8_t>(b1) >> 1);
          // The floor is applied before narrowing, so a negative sum becomes 2 rather than
          // wrapping to a huge size.
          p.font_size = static_cast<uint16_t>(size < 3 ? 2 : size);
        }
        break;
      }
      case 64:
        if (need(2)) p.spacing = static_cast<int16_t>(u16());
        break;
      case 65:
        if (need(2)) p.language = u16();
        break;
      case 66:
        // An index without a colour clears one set earlier.
        if (need(1)) p.color = ico_color(op[0]);
        break;
      case 67:
      case 73:
        if (need(2)) p.font_size = u16();
        break;
      case 68:
        if (need(1)) {
          int32_t size = base_size(p) + 2 * int32_t{op[0]};
          p.font_size = static_cast<uint16_t>(size < 3 ? 2 : size);
        }
        break;
      case 72:
        if (need(1)) p.vertical_position = op[0] == 1 ? 1 : op[0] == 2 ? 2 : 0;
        break;
      case 74:
        if (need(2)) {
          // The operand is a signed change in half-points with a floor of 8: 24 with -20 would be
          // 4 and is stored as 8.
          int32_t size = base_size(p) + static_cast<int16_t>(u16());
          p.font_size = static_cast<uint16_t>(size < 9 ? 8 : size);
        }
        break;
      case 75:
        if (need(2)) p.kerning = u16();
        break;
      case 77:
        if (need(2)) {
          const uint16_t base = base_size(p);
          // The operand is a percentage added to the base, not the new scale: 50 on a base of 24
          // gives 36.
          const float product = static_cast<float>(base) * (static_cast<float>(u16()) / 100.0f);
          p.font_size = static_cast<uint16_t>(base + static_cast<int64_t>(product));
        }
        break;
      case 80:
        if (need(2)) p.font_east_asian = u16();
        break;
      case 81:
        if (need(2)) p.font_other = u16();
        break;
      case 82:
        if (need(2)) p.char_scale = u16();
        break;
      case 83:
        if (need(1)) p.double_strike = toggle(op[0], p.double_strike);
        break;
      case 84:
        if (need(1)) p.imprint = flag(op[0]);
        break;
      case 85:
        // This may also clear the mark that codes 3 and 9 set.
        if (need(1)) p.special = op[0] != 0;
        break;
      case 86:
        if (need(1)) p.object = op[0] != 0;
        break;
      case 88:
        if (need(1)) p.emboss = flag(op[0]);
        break;
      case 112:
        // The bytes are red, green, blue; the fourth must be present but is not used. It shares
        // the field with the indexed colour of code 66, so the later one wins.
        if (need(4)) p.color = Rgb{op[0], op[1], op[2]};
        break;
      default:
        break;
    }
  }
  return p;
}

}  // namespace mangou::ole::doc
