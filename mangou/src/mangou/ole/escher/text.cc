/*
 * Collects the text of the text boxes in a drawing. drawing_text parses the first record and
 * walk_drawing descends through its containers; at each client text box it switches to
 * append_text_box_records, which reads the PowerPoint records inside. All of them append to one
 * string, and both recursive walks share one depth count.
 */
#include "mangou/ole/escher/text.h"

#include "mangou/common/binary.h"
#include "mangou/common/text.h"

namespace mangou::ole::escher {

namespace {

constexpr uint16_t kClientTextbox = 0xF00D;

bool walks_into(const EscherRecord& r) {
  return (r.record_type >= 0xF000 && r.record_type <= 0xF005) || r.version == 0xF;
}

bool is_text_box_container(uint16_t t) {
  switch (t) {
    case 1000:
    case 1006:
    case 1007:
    case 1010:
    case 1016:
    case 2000:
    case 3008:
    case 3009:
    case 4080:
    case 4085:
      return true;
    default:
      return false;
  }
}

// Pieces are trimmed and blank ones dropped, so a newline is added only between pieces that hold
// text.
void append_piece(std::string& out, std::string_view text) {
  text = common::trim_white_space(text);
  if (text.empty()) return;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += text;
}

}  // namespace

pv::Result<std::string, IoError> drawing_text(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(1024);
  // Too short for a record header; this counts as a drawing without text, not as an error.
  if (data.size() <= 7) return out;
  auto first = PV_TRY(parse_record(data, 0));
  if (walks_into(first.record)) walk_drawing(first.record.data, out, 1);
  return out;
}

void walk_drawing(std::span<const uint8_t> container, std::string& out, int depth) {
  if (depth > kMaxDepth) return;
  EscherRecordIter it(container);
  while (auto r = it.next()) {
    if (r->record_type == kClientTextbox && !r->data.empty()) {
      const size_t before = out.size();
      append_text_box_records(r->data, out, depth + 1);
      // Trimming may also remove the newline left by an earlier box. After "A\n", a box without
      // text leaves "A", and append_piece restores the break when the next box brings "B".
      out.resize(common::trim_end_white_space(out).size());
      if (out.size() > before && out.back() != '\n') out += '\n';
    } else if (walks_into(*r)) {
      walk_drawing(r->data, out, depth + 1);
    }
  }
}

void append_text_box_records(std::span<const uint8_t> data, std::string& out, int depth) {
  if (depth > kMaxDepth) return;
  uint64_t pos = 0;
  const uint64_t n = data.size();
  while (pos + 8 <= n) {
    const uint16_t type = common::read_u16(data, pos + 2);
    const uint64_t declared = common::read_u32(data, pos + 4);
    const uint64_t len = std::min<uint64_t>(declared, n - pos - 8);
    if (len == 0) {
      pos += 8;
      continue;
    }
    auto body = data.subspan(pos + 8, len);
    if (is_text_box_container(type)) {
      append_text_box_records(body, out, depth + 1);
    } else if (type == 4000 || type == 4026) {
      // An odd length cannot be whole UTF-16 units, so the atom is left out, as is one that fails
      // strict decoding.
      if (len % 2 == 0) {
        auto units = utf16_units(body);
        if (auto text = common::decode_utf16_strict(units)) append_piece(out, *text);
      }
    } else if (type == 4008) {
      std::string text;
      for (uint8_t c : body) common::append_utf8(text, c);
      append_piece(out, text);
    }
    pos += 8 + len;
  }
}

}  // namespace mangou::ole::escher
