/*
 * Reads Office Open XML packages: checks the main part of word and presentation packages, extracts
 * plain text from their XML, and reads the core and custom properties. The text and property
 * functions are loops over a pull reader that keep their state in a few local variables. For
 * slides, control runs from the ids in the main part, through its relationships, to handles whose
 * XML slide_xml_text turns into lines. Handles and part pointers refer into the package, which
 * must therefore outlive them. Property dates go through parse_w3cdtf or convert_custom and end up
 * as the same DateTime type.
 */
#include "mangou/ooxml/documents.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "mangou/common/text.h"
#include "pv/base/parse.h"
#include "pv/base/utf8.h"
#include "pv/xml/reader.h"

namespace mangou::ooxml {

namespace {

using pv::xml::EventKind;

std::string_view trim_xml_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

OoxmlError xml_error(const pv::xml::XmlError& e) { return OoxmlError(OoxmlError::Xml{e.display()}); }

// Nothing when `s` is UTF-8; otherwise an XML error of `prefix` followed by
// the decoder's description of the first bad sequence.
std::optional<OoxmlError> utf8_failure(std::string_view s, std::string_view prefix) {
  auto valid = pv::validate_utf8(s);
  if (valid) return std::nullopt;
  return OoxmlError(OoxmlError::Xml{std::string(prefix) + valid.error().display()});
}

}  // namespace

pv::Result<const opc::OpcPart*, PackageError> main_document_part(const opc::OpcPackage& package) {
  return package.main_document_part();
}

pv::Result<WordPackageDocument, OoxmlError> open_word_package(std::unique_ptr<opc::OpcPackage> package) {
  auto main = package->main_document_part();
  if (!main) return pv::Err(OoxmlError(OoxmlError::PartNotFound{"main document part: " + main.error().display()}));
  if ((*main)->content_type() != kWordMainType)
    return pv::Err(OoxmlError(OoxmlError::InvalidContentType{std::string(kWordMainType), (*main)->content_type()}));
  // Read before the return statement moves the package away. Custom properties that cannot be read
  // do not stop the document from opening: they become an empty set.
  auto custom = read_custom_properties(*package);
  return WordPackageDocument{std::move(package), custom ? std::move(custom).value() : CustomProperties{}};
}

pv::Result<OoxmlPresentation, OoxmlError> open_presentation_package(std::unique_ptr<opc::OpcPackage> package) {
  auto main = package->main_document_part();
  if (!main) return pv::Err(OoxmlError(OoxmlError::PartNotFound{"main presentation part: " + main.error().display()}));
  const auto& ct = (*main)->content_type();
  if (ct != kPresentationMainType && ct != kPresentationMacroType)
    return pv::Err(OoxmlError(
        OoxmlError::InvalidContentType{fmt::format("{} or {}", kPresentationMainType, kPresentationMacroType), ct}));
  return OoxmlPresentation{std::move(package)};
}

// ---- word-processing text

namespace docx {

// Walks the XML events once and appends to the output according to three small states: the kind of
// text element, the depth of tab stop lists, and whether the paragraph has content yet. Runs "a"
// and "b" with a tab between them come out as a, tab character, b, line feed.
pv::Result<std::string, OoxmlError> xml_text(std::string_view xml) {
  // Runs keep their text exactly as written (a space at the end of a run
  // separates it from the next one); paragraphs end with a line feed, tabs
  // and breaks become their characters, so words never run together.
  std::string out;
  if (xml.size() >= 8) out.reserve(xml.size() / 8);
  pv::xml::Reader reader(xml, pv::xml::Settings::raw());
  int in_text = 0;
  // Inside a paragraph's tab stop list: its tab elements define stops and are
  // no tab characters of the text.
  int in_tab_stops = 0;
  // Keeps empty paragraphs from adding blank lines: "a", an empty paragraph and "b" give two
  // lines.
  bool paragraph_has_text = false;
  auto end_paragraph = [&] {
    if (paragraph_has_text) out += '\n';
    paragraph_has_text = false;
  };
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(xml_error(ev.error()));
    switch (ev->kind) {
      case EventKind::Eof:
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
      case EventKind::Start: {
        auto l = ev->local_name();
        if (l == "t" || l == "delText" || l == "instrText") {
          // Deleted text and field instructions are not part of the reading text.
          in_text = l == "t" ? 1 : -1;
        } else if (l == "tabs") {
          ++in_tab_stops;
        }
        break;
      }
      case EventKind::End: {
        // The clamp on the tab stop depth keeps a surplus end tag from making it negative, which
        // would fail the test for zero and lose later tabs.
        auto l = ev->local_name();
        if (l == "t" || l == "delText" || l == "instrText")
          in_text = 0;
        else if (l == "tabs")
          in_tab_stops = std::max(0, in_tab_stops - 1);
        else if (l == "p")
          end_paragraph();
        break;
      }
      case EventKind::Empty: {
        auto l = ev->local_name();
        if (l == "tab" && in_tab_stops == 0) {
          out += '\t';
          paragraph_has_text = true;
        } else if (l == "br" || l == "cr") {
          out += '\n';
          paragraph_has_text = true;
        } else if (l == "p") {
          end_paragraph();
        }
        break;
      }
      case EventKind::Text:
        if (in_text == 1 && !ev->text.empty()) {
          out.append(ev->text);
          paragraph_has_text = true;
        }
        break;
      case EventKind::Reference:
        // References arrive as events of their own between pieces of text, so they are resolved
        // here; one that cannot be resolved is left out.
        if (in_text == 1)
          if (auto r = pv::xml::resolve_reference(ev->name)) {
            out += *r;
            paragraph_has_text = true;
          }
        break;
      default:
        break;
    }
  }
}

pv::Result<std::string, OoxmlError> main_part_text(const opc::OpcPart& part) { return xml_text(part.bytes()); }

}  // namespace docx

// ---- presentations

namespace pptx {

// Returns the relationship ids in document order, which is the slide order. The name test is
// exact, so the enclosing list element does not match.
pv::Result<std::vector<std::string>, OoxmlError> slide_ids(const opc::OpcPart& main_part) {
  pv::xml::Reader reader(main_part.bytes(), pv::xml::Settings::trimmed());
  std::vector<std::string> ids;
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(xml_error(ev.error()));
    if (ev->kind == EventKind::Eof) return ids;
    if ((ev->kind != EventKind::Start && ev->kind != EventKind::Empty) || ev->local_name() != "sldId") continue;
    auto walk = ev->walk_attributes();
    while (auto a = walk.next()) {
      // A slide element has two attributes with the local name id, a plain number and the
      // relationship id. With 256 and rId2, the first fails the prefix test below and rId2 is
      // taken.
      if (!*a || (*a)->local_name() != "id") continue;
      std::string_view value = (*a)->raw_value;
      if (auto bad = utf8_failure(value, "")) return pv::Err(std::move(*bad));
      if (value.starts_with("rId")) {
        ids.emplace_back(value);
        break;
      }
    }
  }
}

}  // namespace pptx

namespace presentation {

// Follows the id to its target, resolves the target against the folder of the main part, and looks
// the name up: from /ppt, slides/slide1.xml leads to /ppt/slides/slide1.xml. A failing step
// returns its own error. The handle holds pointers into the package and must not outlive it.
pv::Result<SlideHandle, OoxmlError> slide_part(const opc::OpcPart& main_part, const opc::OpcPackage& package,
                                               std::string_view id) {
  auto target = main_part.relationship_target(id);
  if (!target) return pv::Err(OoxmlError(OoxmlError::Package{target.error()}));
  auto name = opc::PackURI::resolve(main_part.partname().base_uri(), *target);
  if (!name) return pv::Err(OoxmlError(OoxmlError::InvalidFormat{name.error()}));
  auto part = package.part(name->str());
  if (!part) return pv::Err(OoxmlError(OoxmlError::Package{part.error()}));
  return SlideHandle{*part, &package};
}

// Keeps the order of the ids. One slide that cannot be found fails the whole call; no partial list
// is returned.
pv::Result<std::vector<SlideHandle>, OoxmlError> slide_parts(const opc::OpcPart& main_part,
                                                             const opc::OpcPackage& package) {
  auto ids = PV_TRY(pptx::slide_ids(main_part));
  std::vector<SlideHandle> out;
  for (const auto& id : ids) out.push_back(PV_TRY(slide_part(main_part, package, id)));
  return out;
}

pv::Result<std::string, OoxmlError> slide_xml_text(std::string_view xml) {
  // Each run of character data inside a text element is one piece, and each
  // piece one line: any markup (a tag, a comment, a CDATA section ...) ends
  // the piece it meets.
  pv::xml::Reader reader(xml, pv::xml::Settings::raw());
  std::string out, piece;
  bool in_text = false;
  // Trims the finished piece and puts it on its own line; a piece of white space alone adds
  // nothing. Text elements "Hel" and "lo" give two lines.
  auto end_piece = [&] {
    auto t = trim_xml_space(piece);
    if (!t.empty()) {
      if (!out.empty()) out += '\n';
      out.append(t);
    }
    piece.clear();
  };
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(xml_error(ev.error()));
    switch (ev->kind) {
      case EventKind::Text:
        if (in_text) {
          if (auto bad = utf8_failure(ev->text, "")) return pv::Err(std::move(*bad));
          piece.append(ev->text);
        }
        break;
      case EventKind::Reference:
        if (in_text)
          if (auto r = pv::xml::resolve_reference(ev->name)) piece += *r;
        break;
      case EventKind::Eof:
        end_piece();
        return out;
      default:
        // The piece is closed before in_text changes, for any event other than text, a reference
        // or the end of input.
        end_piece();
        if (ev->kind == EventKind::Start && ev->local_name() == "t") in_text = true;
        if (ev->kind == EventKind::End && ev->local_name() == "t") in_text = false;
        break;
    }
  }
}

pv::Result<std::string, OoxmlError> slide_text(const SlideHandle& slide) { return slide_xml_text(slide.part->bytes()); }

}  // namespace presentation

// ---- core properties

pv::Result<DateTime, OoxmlError> parse_w3cdtf(std::string_view s) {
  // A date and time with a zone ("Z" or a numeric offset, an optional
  // fraction of a second), or without any zone and fraction, read as UTC.
  auto bad = [&] {
    return pv::Err(OoxmlError(OoxmlError::InvalidFormat{fmt::format("Invalid datetime format: {}", s)}));
  };
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  // The length test comes first because the separators are then indexed directly. num accepts
  // digits alone, so a sign or space inside a number is refused.
  if (s.size() < 19 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  const char sep = s[10];
  size_t p = 19;
  int64_t frac_ns = 0, offset_min = 0;
  // With exactly 19 characters there is no zone: the time is taken as UTC, and the separator must
  // be a capital T.
  if (p == s.size()) {
    if (sep != 'T') return bad();
  } else {
    if (sep != 'T' && sep != 't' && sep != ' ') return bad();
    if (s[p] == '.') {
      ++p;
      // Value of the first digit after the point in nanoseconds: ".25" adds 200,000,000 and
      // 50,000,000. After nine digits the scale reaches 0, so further digits are accepted but add
      // nothing.
      int64_t scale = 100000000;
      size_t start = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        frac_ns += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return bad();
    }
    if (p >= s.size()) return bad();
    if (s[p] == 'Z' || s[p] == 'z') {
      ++p;
    } else if (s[p] == '+' || s[p] == '-') {
      int oh, om;
      // oh and om are set by num, so they may be compared only after both calls have succeeded;
      // the size test likewise has to precede the look at the colon.
      if (!num(p + 1, 2, oh) || s.size() < p + 6 || s[p + 3] != ':' || !num(p + 4, 2, om) || oh > 23 || om > 59)
        return bad();
      // The signed offset is subtracted further down: 12:00 at +02:00 gives 120 minutes and so
      // 10:00 UTC.
      offset_min = (s[p] == '+' ? 1 : -1) * (oh * 60 + om);
      p += 6;
    } else {
      return bad();
    }
    if (p != s.size()) return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates that do not exist, such as 30 February. Second 60 is let through for leap
  // seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_min);
  return DateTime(duration_cast<nanoseconds>(t.time_since_epoch()) + nanoseconds(frac_ns));
}

namespace {

// Prefers the part at the usual name, but only if its content type fits; otherwise takes a part of
// that type from anywhere in the package. Returns null when there is none; a found part stays
// owned by the package.
const opc::OpcPart* property_part(const opc::OpcPackage& package, std::string_view name, std::string_view type) {
  if (auto p = package.part(name); p && (*p)->content_type() == type) return *p;
  for (const auto& [n, p] : package.parts())
    if (p->content_type() == type) return p.get();
  return nullptr;
}

// Signed decimal numbers of the custom properties: an optional sign, "+"
// included, then digits.
constexpr pv::ParseOptions kSigned{.allow_plus = true};

OoxmlError bad_value(std::string m) { return OoxmlError(OoxmlError::InvalidFormat{std::move(m)}); }

pv::Result<CustomValue, OoxmlError> convert_custom(std::string_view type, std::string_view text) {
  CustomValue v;
  if (type == "i4" || type == "i8") {
    // The number is parsed at its declared width and then widened: 3000000000 is refused as i4
    // although the 64-bit field could hold it.
    auto n = type == "i4" ? pv::parse_i32(text, kSigned).transform([](int32_t x) { return int64_t{x}; })
                          : pv::parse_i64(text, kSigned);
    if (!n) return pv::Err(bad_value(fmt::format("Invalid {} value: {}", type, n.error().display())));
    v.kind = type == "i4" ? CustomValue::Kind::I4 : CustomValue::Kind::I8;
    v.integer = *n;
  } else if (type == "r4" || type == "r8") {
    // An r4 value is rounded to float first, so 0.1 is stored as about 0.1000000015.
    auto d = type == "r4" ? pv::parse_f32(text, kSigned).transform([](float x) { return double{x}; })
                          : pv::parse_f64(text, kSigned);
    if (!d) return pv::Err(bad_value(fmt::format("Invalid {} value: {}", type, d.error().display())));
    v.kind = type == "r4" ? CustomValue::Kind::R4 : CustomValue::Kind::R8;
    v.real = *d;
  } else if (type == "bool") {
    // Compared in lower case, so "TRUE" counts as true; the error message keeps the original
    // spelling.
    std::string l(text);
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l != "1" && l != "true" && l != "0" && l != "false")
      return pv::Err(bad_value(fmt::format("Invalid bool value: {}", text)));
    v.kind = CustomValue::Kind::Bool;
    v.boolean = l == "1" || l == "true";
  } else if (type == "lpwstr") {
    v.text = std::string(text);
  } else if (type == "filetime") {
    auto n = pv::parse_i64(text, kSigned);
    if (!n) return pv::Err(bad_value("Invalid filetime value: " + n.error().display()));
    // 100-ns ticks since 1601, computed wide: an instant outside the 64-bit
    // nanosecond range is refused as out of range. Wrapping it in 64 bits
    // would store a plainly wrong date (a file time of 1601 read as a day of
    // 2185). An instant before 1970 that does not fall on a whole second has
    // no valid form.
    __int128 ns = (static_cast<__int128>(*n) - 116444736000000000) * 100;
    // The remainder takes the sign of ns: -1,500,000,000 leaves -500,000,000 and is refused, while
    // -2,000,000,000 leaves 0 and passes.
    if (ns < INT64_MIN || ns > INT64_MAX || ns % 1000000000 < 0)
      return pv::Err(bad_value(fmt::format("Invalid filetime value: {}", text)));
    v.kind = CustomValue::Kind::FileTime;
    v.time = DateTime(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
  } else {
    return pv::Err(bad_value(fmt::format("Unknown property type: {}", type)));
  }
  return v;
}

}  // namespace

// Works in two steps over a flat run of events: a property element leaves its name and pid in the
// locals, and the value element that follows stores them with its converted text. A package
// without the part gives an empty result, not an error.
pv::Result<CustomProperties, OoxmlError> read_custom_properties(const opc::OpcPackage& package) {
  const opc::OpcPart* part = property_part(package, "/docProps/custom.xml",
                                           "application/vnd.openxmlformats-officedocument.custom-properties+xml");
  CustomProperties out;
  if (!part) return out;
  if (auto bad = utf8_failure(part->bytes(), "Invalid UTF-8 in custom properties: ")) return pv::Err(std::move(*bad));
  pv::xml::Reader reader(part->bytes(), pv::xml::Settings::trimmed());
  std::optional<std::string> name;
  std::optional<int32_t> pid;
  // Starts at 1 so that the next free id is at least 2. Ids 2 and 5 give 6, and an id counts even
  // if its value is not stored.
  int32_t largest = 1;
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(OoxmlError(OoxmlError::Xml{"XML parsing error: " + ev.error().display()}));
    if (ev->kind == EventKind::Eof) break;
    if (ev->kind != EventKind::Start && ev->kind != EventKind::Empty) continue;
    std::string_view local = ev->local_name();
    if (auto bad = utf8_failure(local, "Invalid UTF-8 in element name: ")) return pv::Err(std::move(*bad));
    if (local == "property") {
      auto attrs = ev->attributes();
      if (!attrs) return pv::Err(OoxmlError(OoxmlError::Xml{"Failed to parse attribute: " + attrs.error().message()}));
      for (const auto& a : *attrs) {
        std::string_view value = common::is_valid_utf8(a.raw_value) ? a.raw_value : std::string_view();
        if (a.name == "pid") {
          if (auto n = pv::parse_i32(value, kSigned)) {
            pid = *n;
            largest = std::max(largest, *n);
          }
        } else if (a.name == "name") {
          name = std::string(value);
        }
      }
      continue;
    }
    static constexpr std::string_view kTypes[] = {"i4", "i8", "r4", "r8", "bool", "lpwstr", "filetime"};
    // A name with the vt: prefix counts as a value whatever its type; bare two-letter names must
    // match whole, longer ones by their beginning. convert_custom refuses a type it does not know,
    // which ends the read with an error.
    bool is_value = local.starts_with("vt:");
    for (auto t : kTypes) is_value = is_value || (t.size() == 2 ? local == t : local.starts_with(t));
    if (!is_value) continue;
    auto text = reader.next();
    if (!text) {
      // A failed read of the value is dropped: the walk goes on after it.
      reader.resume();
      continue;
    }
    // An element with no text directly after its start tag stores nothing.
    if (text->kind != EventKind::Text) continue;
    if (auto bad = utf8_failure(text->text, "Invalid UTF-8 in text: ")) return pv::Err(std::move(*bad));
    if (!name || !pid) continue;
    std::string_view type = local.starts_with("vt:") ? local.substr(3) : local;
    auto value = PV_TRY(convert_custom(type, text->text));
    // A later property of the same name replaces the earlier one.
    out.properties.insert_or_assign(*name, CustomProperty{*pid, *name, std::move(value)});
    // Cleared so that a further value element cannot be stored under the same name and id.
    name.reset();
    pid.reset();
  }
  out.next_property_id = largest + 1;
  return out;
}

// A missing part is an error here, unlike for custom properties. Broken XML fails the call, while
// a date or revision that does not parse just leaves its field as it was.
pv::Result<DocumentProperties, OoxmlError> read_core_properties(const opc::OpcPackage& package) {
  const opc::OpcPart* part =
      property_part(package, "/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  if (!part) return pv::Err(OoxmlError(OoxmlError::PartNotFound{"Core properties part not found"}));
  if (auto bad = utf8_failure(part->bytes(), "Invalid UTF-8 in core properties: ")) return pv::Err(std::move(*bad));

  enum Field {
    Title,
    Subject,
    Creator,
    Keywords,
    Description,
    LastBy,
    Revision,
    Category,
    Status,
    Created,
    Modified,
    Printed
  };
  // Matched against the element name as written, prefix included. Where several names share a
  // field, the last element with a usable value wins.
  static const std::pair<std::string_view, Field> kNames[] = {
      {"cp:title", Title},
      {"dc:title", Title},
      {"cp:subject", Subject},
      {"dc:subject", Subject},
      {"cp:author", Creator},
      {"dc:author", Creator},
      {"cp:creator", Creator},
      {"dc:creator", Creator},
      {"cp:keywords", Keywords},
      {"cp:comment", Description},
      {"cp:description", Description},
      {"dc:description", Description},
      {"cp:lastModifiedBy", LastBy},
      {"cp:revision", Revision},
      {"cp:category", Category},
      {"cp:contentStatus", Status},
      {"cp:created", Created},
      {"dcterms:created", Created},
      {"cp:modified", Modified},
      {"dcterms:modified", Modified},
      {"cp:lastPrinted", Printed},
  };
  DocumentProperties props;
  pv::xml::Reader reader(part->bytes(), pv::xml::Settings::trimmed());
  while (true) {
    auto ev = reader.next();
    if (!ev) return pv::Err(OoxmlError(OoxmlError::Xml{"XML parsing error: " + ev.error().display()}));
    if (ev->kind == EventKind::Eof) return props;
    if (ev->kind != EventKind::Start) continue;
    const Field* field = nullptr;
    for (const auto& [n, f] : kNames)
      if (n == ev->name) field = &f;
    if (!field) continue;
    std::string value;
    // Joins the text events up to the next end tag, since a comment, for example, can split the
    // text.
    while (true) {
      auto inner = reader.next();
      if (!inner) return pv::Err(OoxmlError(OoxmlError::Xml{"XML parsing error: " + inner.error().display()}));
      if (inner->kind == EventKind::Text) value.append(inner->text);
      if (inner->kind == EventKind::End || inner->kind == EventKind::Eof) break;
    }
    if (value.empty()) continue;
    auto set = [&](std::optional<std::string>& f) { f = value; };
    switch (*field) {
      case Title:
        set(props.title);
        break;
      case Subject:
        set(props.subject);
        break;
      case Creator:
        set(props.creator);
        break;
      case Keywords:
        set(props.keywords);
        break;
      case Description:
        set(props.description);
        break;
      case LastBy:
        set(props.last_modified_by);
        break;
      case Category:
        set(props.category);
        break;
      case Status:
        set(props.content_status);
        break;
      case Revision: {
        // Written back from the parsed number; anything above 4294967295 leaves the revision
        // alone.
        if (auto n = common::parse_unsigned_decimal(value); n && *n <= 0xFFFFFFFFull)
          props.revision = std::to_string(*n);
        break;
      }
      case Created:
      case Modified:
      case Printed: {
        auto t = parse_w3cdtf(value);
        if (!t) break;
        (*field == Created ? props.created : *field == Modified ? props.modified : props.last_printed) = *t;
        break;
      }
    }
  }
}

}  // namespace mangou::ooxml

namespace mangou {

// Checks the bytes and returns a copy of them unchanged; no XML is parsed here.
pv::Result<std::string, Error> xml_text_from_bytes(std::string_view bytes) {
  if (!common::is_valid_utf8(bytes)) return pv::Err(Error(Error::InvalidFormat{"Invalid UTF-8 in XML content"}));
  return std::string(bytes);
}

}  // namespace mangou
