// A pull reader for XML documents held in memory. It reports tags with their
// names exactly as written (no namespace resolution), keeps start, end and
// empty-element tags apart, and never expands entities declared in a DTD: the
// document type declaration is reported and skipped as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pv/base/error.h"
#include "pv/base/result.h"

namespace pv::xml {

class XmlError : public pv::ErrorValue {
 public:
  explicit XmlError(std::string message, size_t position = 0) : message_(std::move(message)), position_(position) {}
  const std::string& message() const { return message_; }
  size_t position() const { return position_; }
  std::string display() const override;

 private:
  std::string message_;
  size_t position_;
};

struct Settings {
  // Character data is reported with its references resolved in place; the
  // text between two pieces of markup then forms one event.
  bool resolve_references = false;
  // Leading and trailing white space (space, tab, CR, LF) is removed from
  // character data; a run that becomes empty is not reported.
  bool trim_text = false;
  // An end tag must name the element it closes.
  bool check_end_names = true;

  // Each reference (&amp;, &#38; ...) is an event of its own; text kept as written.
  static Settings raw() { return Settings{}; }
  // References resolved inside the text, text trimmed.
  static Settings trimmed() { return Settings{true, true, true}; }
};

enum class EventKind : uint8_t {
  Start,      // <a ...>
  End,        // </a>
  Empty,      // <a .../>
  Text,       // character data
  CData,      // <![CDATA[...]]>
  Comment,    // <!--...-->
  Decl,       // <?xml ...?>
  PI,         // <?target ...?>
  DocType,    // <!DOCTYPE ...>
  Reference,  // &name; or &#n; (name holds what lies between & and ;)
  Eof,
};

struct Attribute {
  std::string_view name;       // as written, prefix included
  std::string_view raw_value;  // between the quotes, references untouched

  std::string_view local_name() const;
  // The value with references replaced; fails on an unknown or malformed one.
  pv::Result<std::string, XmlError> value() const;
};

// The attributes of a tag, one at a time in document order. An attribute
// that cannot be read (malformed, or a name given again) is reported as an
// error in its place and the walk goes on with the next one: the rest of a
// malformed attribute is skipped up to the next white space outside quotes.
class AttributeWalk {
 public:
  explicit AttributeWalk(std::string_view area) : area_(area) {}

  // The next attribute, or the error standing in its place; nothing once the
  // attributes are exhausted.
  std::optional<pv::Result<Attribute, XmlError>> next();

 private:
  void skip_rest();

  std::string_view area_;
  size_t pos_ = 0;
  // The names read so far, to refuse one given twice; hashed, so that a tag
  // with very many attributes is walked in one pass.
  std::unordered_set<std::string_view> names_;
  // The attribute whose value has just ended, until the separator after it is
  // checked.
  std::optional<std::string_view> unseparated_;
};

struct Event {
  EventKind kind = EventKind::Eof;
  // Tags: the qualified name. Reference: the text between '&' and ';'.
  std::string_view name;
  // Text, CData, Comment, Decl, PI, DocType: the content. For tags: the raw
  // attribute area.
  std::string_view text;

  // The name after its first ':' (the whole name when it has none).
  std::string_view local_name() const;
  // The attributes in document order. Fails on malformed syntax or on a name
  // given twice.
  pv::Result<std::vector<Attribute>, XmlError> attributes() const;
  // The attributes one by one, each failed one reported and passed; tags only
  // (other events have none).
  AttributeWalk walk_attributes() const;
  // The first readable attribute of that exact name; attributes that cannot
  // be read are passed over.
  std::optional<Attribute> attribute(std::string_view name) const;
};

class Reader {
 public:
  Reader(std::string_view input, Settings settings = Settings::raw()) : in_(input), settings_(settings) {}

  // The next event. The views it holds stay valid until the next call (text
  // with resolved references lives in the reader) or as long as the input.
  pv::Result<Event, XmlError> next();
  // After an error, lets reading go on from where the failed read stopped:
  // past a mismatched end tag, whose element it closes, or else at the
  // construct that failed, which then fails again.
  void resume() { failed_ = false; }
  size_t position() const { return pos_; }
  size_t depth() const { return open_.size(); }

 private:
  pv::Result<Event, XmlError> markup();
  pv::Result<Event, XmlError> text();
  pv::Result<Event, XmlError> fail(std::string message);

  std::string_view in_;
  Settings settings_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string buffer_;
  bool failed_ = false;
};

// The character a reference stands for: the five predefined entities and
// decimal or hexadecimal character references. Nothing for any other name.
std::optional<std::string> resolve_reference(std::string_view name);
// Replaces every reference of a text; fails on an unknown or unterminated one.
pv::Result<std::string, XmlError> unescape(std::string_view raw);

}  // namespace pv::xml
