/*
 * Splits XML text held in memory into events whose names and texts are views, into the input or
 * into the reader's own buffer, so the input must outlive them. Reader::next() looks at the byte
 * at pos_ and hands over to markup() for '<' or to text() otherwise; both move pos_ past what they
 * accept. Start tags push their name on open_ and end tags pop it, which is how nesting is
 * checked. A tag's attributes are not parsed with the tag: the event carries their raw area, and
 * AttributeWalk reads it on demand. An error stops the reader until resume() is called.
 */
#include "pv/xml/reader.h"
#include "pv/base/utf8.h"

#include <algorithm>
#include <utility>

namespace pv::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Defined by exclusion, so '#', ':' and bytes of multi-byte characters all count. Tag names,
// attribute names and references share this test; "#38" passes as a reference only because '#' is
// not excluded.
bool is_name_char(char c) {
  return !is_space(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' && c != '&' &&
         c != '?' && c != '!';
}

std::string_view local_of(std::string_view name) {
  auto colon = name.find(':');
  // Cuts at the first colon only: "a:b:c" gives "b:c".
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void append_utf8(std::string& out, uint32_t cp) { pv::append_utf8(out, static_cast<char32_t>(cp)); }

// What is wrong with the text between a '&' and the next ';' as a reference,
// if anything. A '&' that starts no name ("Tom & Jerry; ...") is refused
// rather than taken for a reference whose text would then be dropped.
const char* reference_problem(std::string_view name) {
  if (name.empty()) return "empty reference";
  // Only the shape is judged here. A well-formed but unknown name such as "nbsp" passes and is
  // left to the caller.
  for (char c : name)
    if (!is_name_char(c)) return "malformed reference";
  return nullptr;
}

}  // namespace

std::string XmlError::display() const { return message_ + " at position " + std::to_string(position_); }

std::optional<std::string> resolve_reference(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  // The length check also makes reading name[1] below valid.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  uint32_t cp = 0;
  // Only a lower-case 'x' marks hexadecimal; in "#X41" the 'X' is taken as a decimal digit and
  // refused.
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    cp = cp * (hex ? 16 : 10) + d;
    // Checked after every digit, so cp is at most 0x10FFFF before the next multiplication and
    // cannot overflow 32 bits. "#99999999" is refused at its seventh digit, when cp reaches
    // 9999999.
    if (cp > 0x10FFFF) return std::nullopt;
  }
  // Zero and the UTF-16 surrogate range are not characters XML can refer to.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, cp);
  return out;
}

pv::Result<std::string, XmlError> unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp);
    // The position counts from the start of raw, not from the start of the document.
    if (semi == std::string_view::npos) return pv::Err(XmlError("unterminated reference", amp));
    auto name = raw.substr(amp + 1, semi - amp - 1);
    auto r = resolve_reference(name);
    // Stricter than Reader::text(), which drops an unknown reference without an error.
    if (!r) return pv::Err(XmlError("unknown reference '&" + std::string(name) + ";'", amp));
    out += *r;
    i = semi + 1;
  }
  return out;
}

std::string_view Attribute::local_name() const { return local_of(name); }
pv::Result<std::string, XmlError> Attribute::value() const { return unescape(raw_value); }

std::string_view Event::local_name() const { return local_of(name); }

// Moves to the next white space outside quotes, or to the end of the area. A quoted stretch is
// jumped over whole, so in a=1"x y" b="2" the space between x and y does not stop it and the walk
// resumes before b. A quote that is never closed uses up the rest.
void AttributeWalk::skip_rest() {
  while (pos_ < area_.size() && !is_space(area_[pos_])) {
    char c = area_[pos_++];
    if (c != '"' && c != '\'') continue;
    size_t close = area_.find(c, pos_);
    pos_ = close == std::string_view::npos ? area_.size() : close + 1;
  }
}

std::optional<pv::Result<Attribute, XmlError>> AttributeWalk::next() {
  auto bad = [](std::string message) { return pv::Err(XmlError(std::move(message))); };
  // Taking the name out clears it, so a missing space is reported once and pos_ stays put. For
  // a="1"b="2" the steps are a, the error, then b.
  if (auto previous = std::exchange(unseparated_, std::nullopt)) {
    // The next attribute, if any, is read from right here.
    if (pos_ < area_.size() && !is_space(area_[pos_]))
      return bad("malformed attribute '" + std::string(*previous) + "': no space before the next one");
  }
  while (pos_ < area_.size() && is_space(area_[pos_])) ++pos_;
  if (pos_ >= area_.size()) return std::nullopt;
  size_t start = pos_;
  while (pos_ < area_.size() && is_name_char(area_[pos_])) ++pos_;
  if (pos_ == start) {
    char c = area_[pos_];
    // The character here is neither a space nor a name character, so at least one byte is consumed
    // and the walk cannot stall.
    skip_rest();
    return bad("malformed attribute: unexpected character '" + std::string(1, c) + "'");
  }
  std::string_view name = area_.substr(start, pos_ - start);
  size_t name_end = pos_;
  while (pos_ < area_.size() && is_space(area_[pos_])) ++pos_;
  if (pos_ >= area_.size() || area_[pos_] != '=') {
    // Goes back over the white space skipped while looking for '='. In a b="2" that leaves b to be
    // read as the next attribute instead of being lost with a.
    pos_ = name_end;
    skip_rest();
    return bad("malformed attribute '" + std::string(name) + "': missing '='");
  }
  size_t value_start = ++pos_;
  while (pos_ < area_.size() && is_space(area_[pos_])) ++pos_;
  if (pos_ >= area_.size() || (area_[pos_] != '"' && area_[pos_] != '\'')) {
    // Same step back, to just after the '=': in a= b="2" the attribute b is still read.
    pos_ = value_start;
    skip_rest();
    return bad("malformed attribute '" + std::string(name) + "': value is not quoted");
  }
  char quote = area_[pos_++];
  size_t value_end = area_.find(quote, pos_);
  if (value_end == std::string_view::npos) {
    pos_ = area_.size();
    return bad("malformed attribute '" + std::string(name) + "': unterminated value");
  }
  Attribute attribute{name, area_.substr(pos_, value_end - pos_)};
  pos_ = value_end + 1;
  // Set before the duplicate check, so the separator is also verified after a repeated name.
  unseparated_ = name;
  // A name is recorded only once its value has been read, so in x=y x="1" the second x is no
  // duplicate. The set holds views into the area.
  if (!names_.insert(name).second) return bad("duplicate attribute '" + std::string(name) + "'");
  return attribute;
}

AttributeWalk Event::walk_attributes() const {
  // For other kinds, text is content and could look like attributes, so the walk gets an empty
  // area.
  return AttributeWalk(kind == EventKind::Start || kind == EventKind::Empty ? text : std::string_view());
}

pv::Result<std::vector<Attribute>, XmlError> Event::attributes() const {
  std::vector<Attribute> out;
  auto walk = walk_attributes();
  while (auto attribute = walk.next()) {
    if (!*attribute) return pv::Err(std::move(*attribute).error());
    out.push_back(**attribute);
  }
  return out;
}

std::optional<Attribute> Event::attribute(std::string_view wanted) const {
  auto walk = walk_attributes();
  // Walks from the first attribute on each call; use walk_attributes() to look up many names in
  // one pass.
  while (auto attribute = walk.next())
    if (*attribute && (*attribute)->name == wanted) return **attribute;
  return std::nullopt;
}

// Reports pos_ as it stands, so a caller that wants another position must move pos_ first. That is
// also where reading goes on after resume().
pv::Result<Event, XmlError> Reader::fail(std::string message) {
  failed_ = true;
  return pv::Err(XmlError(std::move(message), pos_));
}

pv::Result<Event, XmlError> Reader::next() {
  if (failed_) return pv::Err(XmlError("reader stopped after an error", pos_));
  while (true) {
    if (pos_ >= in_.size()) {
      if (settings_.check_end_names && !open_.empty())
        return fail("unexpected end of input: element <" + std::string(open_.back()) + "> is not closed");
      return Event{EventKind::Eof, {}, {}};
    }
    if (in_[pos_] == '<') return markup();
    auto ev = text();
    if (!ev) return ev;
    // Also reached without trimming, when a text consists only of unknown references. text() has
    // already moved pos_, so the loop advances.
    if (ev->kind == EventKind::Text && ev->text.empty()) continue;  // trimmed away
    return ev;
  }
}

pv::Result<Event, XmlError> Reader::text() {
  if (!settings_.resolve_references) {
    if (in_[pos_] == '&') {
      // A reference ends at its ';', before any markup: only the bytes up to
      // the ';' are searched for a '<', so that each reference of a long run
      // of text costs its own length and not the rest of the document.
      size_t semi = in_.find(';', pos_);
      if (semi == std::string_view::npos || in_.substr(pos_, semi - pos_).find('<') != std::string_view::npos)
        return fail("unterminated reference");
      Event ev{EventKind::Reference, in_.substr(pos_ + 1, semi - pos_ - 1), {}};
      // pos_ still points at the '&' here, so the error is placed there and a resumed read meets
      // the same reference again.
      if (const char* problem = reference_problem(ev.name)) return fail(problem);
      pos_ = semi + 1;
      return ev;
    }
    size_t end = pos_;
    while (end < in_.size() && in_[end] != '<' && in_[end] != '&') ++end;
    Event ev{EventKind::Text, {}, in_.substr(pos_, end - pos_)};
    pos_ = end;
    if (settings_.trim_text) ev.text = trim(ev.text);
    return ev;
  }
  size_t end = in_.find('<', pos_);
  if (end == std::string_view::npos) end = in_.size();
  std::string_view raw = in_.substr(pos_, end - pos_);
  Event ev{EventKind::Text, {}, {}};
  if (raw.find('&') == std::string_view::npos) {
    ev.text = raw;
  } else {
    // Reusing the buffer is what ends the validity of an earlier resolved text.
    buffer_.clear();
    size_t i = 0;
    while (i < raw.size()) {
      size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) {
        buffer_.append(raw.substr(i));
        break;
      }
      buffer_.append(raw.substr(i, amp - i));
      size_t semi = raw.find(';', amp);
      if (semi == std::string_view::npos) {
        // amp counts from the start of raw, which is pos_, so this places the error on the '&'
        // itself.
        pos_ += amp;
        return fail("unterminated reference");
      }
      const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
      if (const char* problem = reference_problem(name)) {
        pos_ += amp;
        return fail(problem);
      }
      // An unknown name adds nothing: "a&nbsp;b" becomes "ab".
      if (auto r = resolve_reference(name)) buffer_ += *r;
      i = semi + 1;
    }
    ev.text = buffer_;
  }
  // Advances by the raw span; the resolved or trimmed text may be shorter.
  pos_ = end;
  if (settings_.trim_text) ev.text = trim(ev.text);
  return ev;
}

pv::Result<Event, XmlError> Reader::markup() {
  std::string_view rest = in_.substr(pos_);
  auto until = [&](std::string_view open, std::string_view close, EventKind kind) -> pv::Result<Event, XmlError> {
    // The search starts after the opener so that their characters cannot overlap: "<!-->" is not a
    // complete comment. On failure pos_ is left at the opener.
    size_t e = rest.find(close, open.size());
    if (e == std::string_view::npos) return fail("unterminated " + std::string(open));
    Event ev{kind, {}, rest.substr(open.size(), e - open.size())};
    pos_ += e + close.size();
    return ev;
  };
  if (rest.starts_with("<!--")) return until("<!--", "-->", EventKind::Comment);
  if (rest.starts_with("<![CDATA[")) return until("<![CDATA[", "]]>", EventKind::CData);
  if (rest.starts_with("<?")) {
    auto ev = until("<?", "?>", EventKind::PI);
    // The space matters: a target that merely begins with "xml", such as "xml-stylesheet", stays a
    // PI.
    if (ev && (ev->text.starts_with("xml ") || ev->text == "xml")) ev->kind = EventKind::Decl;
    return ev;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Skipped as a whole, internal subset included; nothing in it is applied.
    size_t i = 9;
    // A '>' ends the declaration only outside quotes and brackets. In <!DOCTYPE r [<!ENTITY e
    // "boom">]> the first '>' is met with bracket at 1 and passed; the last one, at 0, ends it.
    int bracket = 0;
    char quote = 0;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++bracket;
      } else if (c == ']') {
        --bracket;
      } else if (c == '>' && bracket <= 0) {
        break;
      }
    }
    if (i >= rest.size()) return fail("unterminated document type declaration");
    Event ev{EventKind::DocType, {}, rest.substr(9, i - 9)};
    pos_ += i + 1;
    return ev;
  }
  // Must come after the comment, CDATA and DOCTYPE tests, which share this prefix.
  if (rest.starts_with("<!")) return fail("unsupported markup declaration");
  bool closing = rest.size() > 1 && rest[1] == '/';
  size_t i = closing ? 2 : 1;
  size_t name_start = i;
  while (i < rest.size() && is_name_char(rest[i])) ++i;
  if (i == name_start) return fail("malformed tag");
  std::string_view name = rest.substr(name_start, i - name_start);
  // Find the closing '>' outside quoted attribute values.
  size_t area_start = i;
  char quote = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    } else if (c == '<') {
      return fail("unexpected '<' inside tag <" + std::string(name) + ">");
    }
  }
  if (i >= rest.size()) return fail("unterminated tag <" + std::string(name) + ">");
  std::string_view area = rest.substr(area_start, i - area_start);
  // From here on the tag is consumed even if a check below fails, so a resumed read goes on after
  // it.
  pos_ += i + 1;
  if (closing) {
    if (!trim(area).empty()) return fail("malformed end tag </" + std::string(name) + ">");
    if (settings_.check_end_names) {
      if (open_.empty()) return fail("end tag </" + std::string(name) + "> without a start tag");
      if (open_.back() != name) {
        // Copied for the message before the entry is popped. Popping treats the element as closed:
        // after resuming in <a><b></c></a>, the </a> matches a.
        std::string expected(open_.back());
        open_.pop_back();
        return fail("mismatched end tag: expected </" + expected + ">, found </" + std::string(name) + ">");
      }
    }
    // With end names unchecked, an end tag may arrive when nothing is open.
    if (!open_.empty()) open_.pop_back();
    return Event{EventKind::End, name, {}};
  }
  if (!area.empty() && area.back() == '/') {
    // The slash must go before the front is tested: for <r/> the area is just "/", which would
    // otherwise be refused.
    area.remove_suffix(1);
    if (!area.empty() && !is_space(area.front())) return fail("malformed tag <" + std::string(name) + ">");
    return Event{EventKind::Empty, name, area};
  }
  if (!area.empty() && !is_space(area.front())) return fail("malformed tag <" + std::string(name) + ">");
  // Pushed whether or not end names are checked, since depth() counts these entries. Empty
  // elements returned above and never get one.
  open_.push_back(name);
  return Event{EventKind::Start, name, area};
}

}  // namespace pv::xml
