/*
 * Encodes edit batches as compact JSON arrays for the page and decodes the JSON objects the page
 * sends back. Encoding appends straight to a string and puts text through one quoting function.
 * Decoding runs in two stages: a recursive-descent reader turns the whole text into a small value
 * tree, then decode_message picks out the fields it knows and checks them. Failures travel as
 * error strings in the result rather than as exceptions, and unknown fields are ignored. Nothing
 * is shared between calls, so each call stands alone.
 */
#include "pv/ui/protocol.h"
#include "pv/base/utf8.h"

#include <fmt/core.h>

#include <charconv>
#include <map>
#include <memory>
#include <variant>

namespace pv::ui {

std::string json_quote(std::string_view s) {
  // The page's channel carries UTF-8 text only: a browser drops a connection
  // whose text is not UTF-8, and the reconnected page would meet the same text
  // again and never show anything. Bytes that are not UTF-8 show as U+FFFD.
  if (!pv::is_valid_utf8(s)) return json_quote(pv::utf8_lossy(s));
  // From here on the text is valid UTF-8, so the byte loop cannot mistake part of a multi-byte
  // character for a quote, a backslash or a control character: those bytes are all 0x80 or above
  // and are copied through as they are.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The positions in each array are the wire format, and the letter in front decides what follows.
// Which of a, b, c, s1 and s2 carry meaning depends on the op, so a new op needs a case here and a
// matching one in the page client. An empty batch with ack 7 gives [["k",7]].
std::string encode_edits(const std::vector<Edit>& edits, uint64_t ack) {
  std::string out = "[[\"k\"," + std::to_string(ack) + "]";
  bool first = false;
  auto num = [](uint64_t v) { return std::to_string(v); };
  for (const Edit& e : edits) {
    // The ack element already stands in the array, so the first edit needs a comma before it like
    // the later ones.
    if (!first) out += ',';
    first = false;
    switch (e.op) {
      case Edit::Op::Reset:
        out += "[\"Z\"]";
        break;
      case Edit::Op::Create:
        out += "[\"c\"," + num(e.a) + "," + json_quote(e.s1) + "]";
        break;
      case Edit::Op::Text:
        out += "[\"t\"," + num(e.a) + "," + json_quote(e.s1) + "]";
        break;
      case Edit::Op::SetAttr:
        out += "[\"a\"," + num(e.a) + "," + json_quote(e.s1) + "," + json_quote(e.s2) + "]";
        break;
      case Edit::Op::RemoveAttr:
        out += "[\"r\"," + num(e.a) + "," + json_quote(e.s1) + "]";
        break;
      case Edit::Op::SetProp: {
        // These two go out as JSON booleans because in JavaScript the string "false" is truthy and
        // would tick the box. A value other than "true" counts as false; other properties stay
        // strings.
        bool boolean = e.s1 == "checked" || e.s1 == "selected";
        out += "[\"p\"," + num(e.a) + "," + json_quote(e.s1) + "," +
               (boolean ? (e.s2 == "true" ? std::string("true") : std::string("false")) : json_quote(e.s2)) + "]";
        break;
      }
      case Edit::Op::SetText:
        out += "[\"s\"," + num(e.a) + "," + json_quote(e.s1) + "]";
        break;
      case Edit::Op::SetHtml:
        out += "[\"h\"," + num(e.a) + "," + json_quote(e.s1) + "]";
        break;
      case Edit::Op::Insert:
        // Parent, child, then the sibling to insert before. The runtime passes 0 for the last one
        // to put the child at the end.
        out += "[\"i\"," + num(e.a) + "," + num(e.b) + "," + num(e.c) + "]";
        break;
      case Edit::Op::Remove:
        out += "[\"x\"," + num(e.a) + "]";
        break;
      case Edit::Op::Replace:
        out += "[\"R\"," + num(e.a) + "," + num(e.b) + "]";
        break;
      // Sends the element's full list of events, followed by its prevent rules as [event, key,
      // ctrl] triples. An example is ["l",5,["keydown"],[["keydown","s",true]]]. A rule that
      // leaves ctrl unset sends null, which differs from false.
      case Edit::Op::Listen: {
        out += "[\"l\"," + num(e.a) + ",[";
        for (size_t i = 0; i < e.events.size(); ++i) out += (i ? "," : "") + json_quote(e.events[i]);
        out += "],[";
        for (size_t i = 0; i < e.rules.size(); ++i) {
          auto& [ev, r] = e.rules[i];
          out += (i ? "," : "");
          out += "[" + json_quote(ev) + "," + json_quote(r.key) + "," +
                 (r.ctrl ? (*r.ctrl ? "true" : "false") : "null") + "]";
        }
        out += "]]";
        break;
      }
      case Edit::Op::Eval:
        out += "[\"e\"," + json_quote(e.s1) + "]";
        break;
    }
  }
  out += "]";
  return out;
}

// ------------------------------------------------------------ a small JSON reader

namespace {

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json, std::less<>>;
// One parsed value. Arrays and objects sit behind shared_ptr because Json is still incomplete
// where the variant is declared, and copying a Json therefore shares its contents rather than
// duplicating them. Numbers are doubles, so integers are exact only up to 2^53.
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>> v;
};

// Recursive-descent parser over a view, so the text must outlive it. The parse methods start with
// i_ on the first character of their construct and, on success, leave it just past the last one.
// The position is not rewound, so one reader parses one document.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  pv::Result<Json, std::string> document() {
    auto v = value(0);
    if (!v) return v;
    ws();
    // A valid value followed by anything but whitespace is refused, so two messages run together
    // do not pass as one.
    if (i_ != s_.size()) return pv::Err(std::string("trailing characters after the message"));
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  pv::Result<Json, std::string> fail(const char* what) { return pv::Err(fmt::format("{} at offset {}", what, i_)); }
  pv::Result<Json, std::string> value(int depth) {
    // Bounds the recursion, and with it the stack a hostile or broken message can use. The
    // outermost value has depth 0, so 33 nested empty arrays parse and a 34th fails.
    if (depth > 32) return fail("message nested too deeply");
    ws();
    if (i_ >= s_.size()) return fail("unexpected end of message");
    char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return pv::Err(str.error());
      return Json{std::move(str).value()};
    }
    // substr shortens at the end of the text, so a cut-off literal simply fails to match. What
    // follows the literal is left to the caller: "truex" stops with the trailing characters error.
    if (s_.substr(i_, 4) == "true") return i_ += 4, Json{true};
    if (s_.substr(i_, 5) == "false") return i_ += 5, Json{false};
    if (s_.substr(i_, 4) == "null") return i_ += 4, Json{nullptr};
    size_t start = i_;
    // Gathers every character that could belong to a number and leaves the grammar to from_chars,
    // which must then consume the whole run. "1-2" stops at the minus and "+1" is not accepted at
    // all, so both end as a bad number, as does a value too large for a double.
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      ++i_;
    if (start == i_) return fail("unexpected character");
    double d = 0;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, d);
    if (ec != std::errc() || p != s_.data() + i_) return fail("bad number");
    return Json{d};
  }
  // Called with i_ on the opening quote. Unescaped characters are copied byte by byte, raw control
  // characters included, which is laxer than JSON itself.
  pv::Result<std::string, std::string> string() {
    ++i_;  // opening quote
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Reads exactly four hex digits and moves i_ past them. It returns false when fewer
          // characters remain or one is not a hex digit.
          auto hex = [&](uint32_t& cp) {
            if (i_ + 4 > s_.size()) return false;
            cp = 0;
            for (int k = 0; k < 4; ++k) {
              char h = s_[i_++];
              cp <<= 4;
              if (h >= '0' && h <= '9')
                cp |= h - '0';
              else if (h >= 'a' && h <= 'f')
                cp |= h - 'a' + 10;
              else if (h >= 'A' && h <= 'F')
                cp |= h - 'A' + 10;
              else
                return false;
            }
            return true;
          };
          uint32_t cp;
          if (!hex(cp)) return pv::Err(std::string("bad \\u escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            uint32_t lo;
            if (!hex(lo) || lo < 0xDC00 || lo > 0xDFFF) return pv::Err(std::string("bad surrogate pair"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A half without a partner has no UTF-8 form, so it becomes the replacement character
            // and the message survives.
            cp = 0xFFFD;
          }
          pv::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return pv::Err(std::string("bad escape"));
      }
    }
    return pv::Err(std::string("unterminated string"));
  }
  pv::Result<Json, std::string> array(int depth) {
    ++i_;
    auto arr = std::make_shared<JsonArray>();
    ws();
    // The empty array is handled apart because the loop demands a value first. That also refuses a
    // trailing comma: after "[1," the loop asks for another value and finds the bracket.
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, Json{arr};
    while (true) {
      auto v = value(depth + 1);
      if (!v) return v;
      arr->push_back(std::move(v).value());
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, Json{arr};
      return fail("expected , or ]");
    }
  }
  // Members land in a map, so their order is lost and a repeated name keeps its last value. As
  // with arrays, a trailing comma is an error, since a member name must follow it.
  pv::Result<Json, std::string> object(int depth) {
    ++i_;
    auto obj = std::make_shared<JsonObject>();
    ws();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, Json{obj};
    while (true) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name");
      auto k = string();
      if (!k) return pv::Err(k.error());
      ws();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected :");
      ++i_;
      auto v = value(depth + 1);
      if (!v) return v;
      (*obj)[std::move(k).value()] = std::move(v).value();
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, Json{obj};
      return fail("expected , or }");
    }
  }
  std::string_view s_;
  size_t i_ = 0;
};

// Returns a pointer into the map, valid while the object lives, or null when the name is absent. A
// member holding JSON null is present and gives a non-null pointer.
const Json* member(const JsonObject& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->second;
}
// This and the two readers below treat a member of the wrong type like a missing one and return
// the empty default, so {"key":5} reads as an empty key.
std::string str_of(const JsonObject& o, std::string_view k) {
  auto* v = member(o, k);
  if (v)
    if (auto* s = std::get_if<std::string>(&v->v)) return *s;
  return {};
}
bool bool_of(const JsonObject& o, std::string_view k) {
  auto* v = member(o, k);
  if (v)
    if (auto* b = std::get_if<bool>(&v->v)) return *b;
  return false;
}
double num_of(const JsonObject& o, std::string_view k) {
  auto* v = member(o, k);
  if (v)
    if (auto* d = std::get_if<double>(&v->v)) return *d;
  return 0;
}

}  // namespace

// Only an unknown kind, a missing type and malformed ids or files are errors; other fields fall
// back to defaults. The reference o points into doc, which must stay alive until the message is
// filled.
pv::Result<PageMessage, std::string> decode_message(std::string_view text) {
  auto doc = Reader(text).document();
  if (!doc) return pv::Err(doc.error());
  auto* objp = std::get_if<std::shared_ptr<JsonObject>>(&doc.value().v);
  if (!objp) return pv::Err(std::string("message is not an object"));
  const JsonObject& o = **objp;
  PageMessage m;
  std::string t = str_of(o, "t");
  if (t == "link") {
    m.kind = PageMessage::Kind::Link;
    m.href = str_of(o, "href");
    return m;
  }
  if (t != "ev") return pv::Err("unknown message kind \"" + t + "\"");
  m.kind = PageMessage::Kind::Event;
  m.event.type = str_of(o, "type");
  if (m.event.type.empty()) return pv::Err(std::string("event without a type"));
  if (auto* p = member(o, "path")) {
    if (auto* a = std::get_if<std::shared_ptr<JsonArray>>(&p->v)) {
      for (auto& x : **a) {
        auto* d = std::get_if<double>(&x.v);
        // The range is checked before the cast, because converting a negative or oversized double
        // to an unsigned integer is undefined. The limit lies just below 2^53, where doubles still
        // hold every integer. The last test refuses fractions: 5.5 casts to 5 and no longer
        // compares equal.
        if (!d || *d < 0 || *d > 9.0e15 || *d != static_cast<double>(static_cast<uint64_t>(*d)))
          return pv::Err(std::string("bad element id in event path"));
        m.path.push_back(static_cast<uint64_t>(*d));
      }
    }
  }
  double seq = num_of(o, "seq");
  // An absent or out-of-range number leaves seq at 0 instead of failing the message.
  if (seq > 0 && seq < 9.0e15) m.seq = static_cast<uint64_t>(seq);
  m.event.key = str_of(o, "key");
  m.event.ctrl = bool_of(o, "ctrl");
  m.event.shift = bool_of(o, "shift");
  m.event.alt = bool_of(o, "alt");
  m.event.meta = bool_of(o, "meta");
  m.event.repeat = bool_of(o, "repeat");
  m.event.value = str_of(o, "value");
  m.event.checked = bool_of(o, "checked");
  m.event.x = num_of(o, "x");
  m.event.y = num_of(o, "y");
  m.event.button = static_cast<int>(num_of(o, "button"));
  if (auto* f = member(o, "files")) {
    // Unlike a path of the wrong type, which is skipped, a files member that is not an array of
    // objects fails the whole message.
    auto* a = std::get_if<std::shared_ptr<JsonArray>>(&f->v);
    if (!a) return pv::Err(std::string("bad list of dropped files"));
    for (auto& x : **a) {
      auto* fo = std::get_if<std::shared_ptr<JsonObject>>(&x.v);
      if (!fo) return pv::Err(std::string("bad dropped file"));
      m.dropped.push_back(PageMessage::DroppedFile{str_of(**fo, "name"), str_of(**fo, "upload")});
    }
  }
  return m;
}

}  // namespace pv::ui
