/*
 * Decodes property-set streams into typed values and fills a DocumentProperties from the two
 * summary streams of a compound file. parse_property_set turns a stream into a map from property
 * id to value; the field helpers then fetch one id and return nothing when it is missing or has
 * another type. The code page in the first stream decides how 8-bit strings of both streams are
 * decoded, so it is read before the strings. File times become instants or durations, computed
 * wide so that they cannot wrap.
 */
#include "mangou/ole/summary.h"

#include <algorithm>
#include <limits>

#include "mangou/common/binary.h"
#include "mangou/common/charset.h"
#include "mangou/common/text.h"

namespace mangou::ole {

using common::read_u16;
using common::read_u32;
using common::read_u64;
using common::Charset;

// Reads the first section of the stream. A bad header or section offset is an error, but a single
// property that does not fit is left out and the rest are still read.
pv::Result<PropertySet, OleError> parse_property_set(const pv::Bytes& stream) {
  auto b = stream.span();
  if (b.size() <= 47) return pv::Err(OleError::InvalidFormat{"Property stream too short"});
  const uint64_t len = b.size();
  // The section offset occupies bytes 44 to 47, hence the minimum size of 48. It is held in 64
  // bits so that the sums with 32-bit values from the file below cannot wrap past the bounds
  // checks.
  const uint64_t s = read_u32(b, 44);
  if (s + 8 > len) return pv::Err(OleError::InvalidFormat{"Invalid section offset"});
  const uint64_t n = std::min<uint64_t>(read_u32(b, s + 4), kMaxProperties);
  PropertySet set;
  for (uint64_t i = 0; i < n; ++i) {
    // Entry i is the eight bytes from s + 8 + 8 * i: an id and a value offset relative to the
    // section. Entries lie in rising order, so the first one past the end stops the loop, while a
    // bad value offset skips just that property.
    if (s + 16 + 8 * i > len) break;
    uint32_t id = read_u32(b, s + 8 + 8 * i);
    uint64_t v = s + read_u32(b, s + 12 + 8 * i);
    if (v + 4 > len) continue;
    uint16_t vt = read_u16(b, v);
    // True when k bytes counted from the value's type field lie within the stream; a continue in
    // the switch below goes on with the next property and stores nothing.
    auto need = [&](uint64_t k) { return v + k <= len; };
    PropertyValue pv_;
    switch (vt) {
      case 2:
      case 11:
      case 18:
        if (!need(6)) continue;
        if (vt == 2) pv_.value = PropertyValue::I16{static_cast<int16_t>(read_u16(b, v + 4))};
        if (vt == 11) pv_.value = PropertyValue::Bool{read_u16(b, v + 4) != 0};
        if (vt == 18) pv_.value = PropertyValue::U16{read_u16(b, v + 4)};
        break;
      case 3:
      case 10:
      case 22:
        if (!need(8)) continue;
        pv_.value = PropertyValue::I32{static_cast<int32_t>(read_u32(b, v + 4))};
        break;
      case 19:
      case 23:
        if (!need(8)) continue;
        pv_.value = PropertyValue::U32{read_u32(b, v + 4)};
        break;
      case 8:
      case 30:
      case 65: {
        if (!need(8)) continue;
        uint64_t count = read_u32(b, v + 4);
        if (!need(8 + count)) continue;
        pv::Bytes raw = stream.slice(v + 8, count);
        if (vt == 65)
          pv_.value = PropertyValue::Blob{std::move(raw)};
        else
          pv_.value = PropertyValue::String8{std::move(raw)};
        break;
      }
      case 31: {
        if (!need(8)) continue;
        uint64_t count = read_u32(b, v + 4);
        if (!need(8 + 2 * count)) continue;
        // Counts the units before the first zero: a count of 6 holding "Title" and its terminator
        // gives 5 units, so a slice of 10 bytes.
        uint64_t units = 0;
        while (units < count && (b[v + 8 + 2 * units] | b[v + 9 + 2 * units]) != 0) ++units;
        pv_.value = PropertyValue::String16{stream.slice(v + 8, 2 * units)};
        break;
      }
      case 64:
        if (!need(12)) continue;
        pv_.value = PropertyValue::FileTime{read_u64(b, v + 4)};
        break;
      default:
        // The id stays in the map with its type number, yet the field helpers treat it like a
        // missing property.
        pv_.value = PropertyValue::Unsupported{vt};
        break;
    }
    // When an id occurs twice, the later entry wins.
    set.insert_or_assign(id, std::move(pv_));
  }
  return set;
}

std::string PropertyValue::String16::text() const {
  std::string out;
  common::append_utf16(out, common::utf16le_units(units.span()), common::LoneSurrogate::Replace);
  return out;
}

namespace {

// Code page to the Encoding Standard character set its 8-bit strings are
// decoded with.
std::optional<Charset> charset_for(uint16_t cp) {
  // Needs the nine Windows character sets to stand in code page order in the enum: 1252 is
  // Windows1250 plus 2.
  if (cp >= 1250 && cp <= 1258) return static_cast<Charset>(static_cast<int>(Charset::Windows1250) + (cp - 1250));
  switch (cp) {
    case 437:
    case 850:
      return Charset::Ibm866;
    case 874:
      return Charset::Windows874;
    case 932:
    case 1041:
    case 10001:
      return Charset::ShiftJis;
    case 936:
    case 2052:
    case 4100:
    case 20936:
      return Charset::Gbk;
    case 949:
    case 1042:
      return Charset::EucKr;
    case 950:
    case 1028:
    case 3076:
    case 5124:
      return Charset::Big5;
    case 1200:
      return Charset::Utf16Le;
    case 1201:
      return Charset::Utf16Be;
    case 10000:
      return Charset::Macintosh;
    case 10004:
    case 28596:
      return Charset::Iso8859_6;
    case 10005:
      return Charset::Windows1255;
    case 10007:
    case 20866:
      return Charset::Koi8R;
    case 20932:
      return Charset::EucJp;
    case 21866:
      return Charset::Koi8U;
    case 28591:
      return Charset::Windows1252;
    case 28592:
      return Charset::Iso8859_2;
    case 28593:
      return Charset::Iso8859_3;
    case 28594:
      return Charset::Iso8859_4;
    case 28595:
      return Charset::Iso8859_5;
    case 28597:
      return Charset::Iso8859_7;
    case 28598:
      return Charset::Iso8859_8;
    case 28603:
      return Charset::Iso8859_13;
    case 28605:
      return Charset::Iso8859_15;
    case 54936:
      return Charset::Gb18030;
    case 65000:
    case 65001:
      return Charset::Utf8;
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace {

// The bytes of a UTF-16 string up to its first zero unit (an odd last byte
// stays, to be decoded as the malformed end it is).
std::span<const uint8_t> until_zero_unit(std::span<const uint8_t> b) {
  // Steps by whole units, so two zero bytes that belong to neighbouring units do not end the
  // string: 41 00 00 42 is two non-zero units.
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    if (b[i] == 0 && b[i + 1] == 0) return b.subspan(0, i);
  return b;
}

}  // namespace

// UTF-16 is tried first; otherwise the string is cut at its first zero byte and then decoded. An
// empty string needs no code page: a lone zero byte gives an empty text, while "A" without a known
// code page gives nothing.
std::optional<std::string> decode_property_string(std::span<const uint8_t> raw, std::optional<uint16_t> code_page) {
  // A string whose code page or byte-order mark says UTF-16 ends at its first
  // zero unit, not at its first zero byte: nearly every UTF-16 character
  // holds a zero byte, and cutting there would turn the title, author or
  // company of such a file into replacement characters (or into nothing).
  if (std::optional<Charset> cs = code_page ? charset_for(*code_page) : std::nullopt) {
    std::span<const uint8_t> units;
    std::optional<Charset> utf16;
    if (raw.size() >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
      utf16 = Charset::Utf16Le;
      units = raw.subspan(2);
    } else if (raw.size() >= 2 && raw[0] == 0xFE && raw[1] == 0xFF) {
      utf16 = Charset::Utf16Be;
      units = raw.subspan(2);
    } else if ((*cs == Charset::Utf16Le || *cs == Charset::Utf16Be) &&
               !(raw.size() > 2 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF)) {
      utf16 = *cs;
      units = raw;
    }
    if (utf16) return common::decode_charset(*utf16, until_zero_unit(units));
  }
  auto z = std::find(raw.begin(), raw.end(), uint8_t{0});
  raw = raw.subspan(0, static_cast<size_t>(z - raw.begin()));
  if (raw.empty()) return std::string();
  if (!code_page) return std::nullopt;
  auto charset = charset_for(*code_page);
  if (!charset) return std::nullopt;
  // A UTF-8 byte-order mark outranks the code page, a UTF-16 one included, and is removed before
  // decoding.
  if (raw.size() > 2 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF) {
    charset = Charset::Utf8;
    raw = raw.subspan(3);
  } else if (raw.size() >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
    charset = Charset::Utf16Le;
    raw = raw.subspan(2);
  } else if (raw.size() >= 2 && raw[0] == 0xFE && raw[1] == 0xFF) {
    charset = Charset::Utf16Be;
    raw = raw.subspan(2);
  }
  return common::decode_charset(*charset, raw);
}

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr __int128 kFiletimeEpochOffset = 116444736000000000LL;

std::optional<DateTime> filetime_to_datetime(uint64_t filetime) {
  // File times with the top bit set turn negative here and count as absent.
  auto v = static_cast<int64_t>(filetime);
  if (v < 0) return std::nullopt;
  // Computed in 128 bits: an instant outside the 64-bit nanosecond range is
  // absent. Wrapping it in 64 bits would turn it into a plainly wrong date (a
  // FILETIME of 1601 read as a day of 2185).
  __int128 ns = (static_cast<__int128>(v) - kFiletimeEpochOffset) * 100;
  // A file time of 0 gives about -1.16e19 ns, below the 64-bit minimum of about -9.22e18, and so
  // has no date.
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return DateTime(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

// Unlike the date conversion, no epoch is subtracted: 600,000,000 units are 60 seconds. With
// negative input already refused, the upper limit is the one left to test.
std::optional<std::chrono::nanoseconds> filetime_to_duration(uint64_t filetime) {
  auto v = static_cast<int64_t>(filetime);
  if (v < 0) return std::nullopt;
  // A duration past the 64-bit nanosecond range is absent: wrapped in 64 bits
  // it would read as a plainly wrong (shorter) editing time.
  __int128 ns = static_cast<__int128>(v) * 100;
  if (ns > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

namespace {

// The code page matters for 8-bit strings alone. A zero-length value counts as absent, and so does
// a property of a non-string type.
std::optional<std::string> string_field(const PropertySet& set, uint32_t id, std::optional<uint16_t> cp) {
  auto it = set.find(id);
  if (it == set.end()) return std::nullopt;
  if (auto* s8 = std::get_if<PropertyValue::String8>(&it->second.value)) {
    if (s8->raw.empty()) return std::nullopt;
    return decode_property_string(s8->raw.span(), cp);
  }
  if (auto* s16 = std::get_if<PropertyValue::String16>(&it->second.value)) {
    if (s16->units.empty()) return std::nullopt;
    return s16->text();
  }
  return std::nullopt;
}

std::optional<int32_t> i32_field(const PropertySet& set, uint32_t id) {
  auto it = set.find(id);
  if (it == set.end()) return std::nullopt;
  if (auto* v = std::get_if<PropertyValue::I32>(&it->second.value)) return v->v;
  return std::nullopt;
}

std::optional<uint64_t> filetime_field(const PropertySet& set, uint32_t id) {
  auto it = set.find(id);
  if (it == set.end()) return std::nullopt;
  if (auto* v = std::get_if<PropertyValue::FileTime>(&it->second.value)) return v->v;
  return std::nullopt;
}

std::optional<PropertySet> read_set(OleFile& file, std::string_view name) {
  // The stream name starts with the control character 5. The string must be a named variable
  // because the path holds a view of it during the open.
  std::string full = "\x05" + std::string(name);
  std::string_view path[] = {full};
  auto bytes = file.open_stream(path);
  if (!bytes) return std::nullopt;
  auto set = parse_property_set(*bytes);
  if (!set) return std::nullopt;
  return std::move(set).value();
}

}  // namespace

// Failures stay within one stream: fields of the other are still filled. If the first stream gives
// no code page, non-empty 8-bit strings of the second come out absent as well.
DocumentProperties read_document_properties(OleFile& file) {
  DocumentProperties p;
  if (auto set = read_set(file, "SummaryInformation")) {
    // Property 1 is the code page, stored as a signed 16-bit number: 65001 arrives as -535 and the
    // cast back restores it.
    auto it = set->find(1);
    if (it != set->end())
      if (auto* v = std::get_if<PropertyValue::I16>(&it->second.value)) p.code_page = static_cast<uint16_t>(v->v);
    const auto cp = p.code_page;
    p.title = string_field(*set, 2, cp);
    p.subject = string_field(*set, 3, cp);
    p.creator = string_field(*set, 4, cp);
    p.keywords = string_field(*set, 5, cp);
    p.description = string_field(*set, 6, cp);
    p.template_name = string_field(*set, 7, cp);
    p.last_modified_by = string_field(*set, 8, cp);
    p.revision = string_field(*set, 9, cp);
    // Property 10 has the file time type but holds a length of time, so it goes through the
    // duration conversion.
    if (auto ft = filetime_field(*set, 10)) p.total_editing_time = filetime_to_duration(*ft);
    if (auto ft = filetime_field(*set, 11)) p.last_printed = filetime_to_datetime(*ft);
    if (auto ft = filetime_field(*set, 12)) p.created = filetime_to_datetime(*ft);
    if (auto ft = filetime_field(*set, 13)) p.modified = filetime_to_datetime(*ft);
    p.page_count = i32_field(*set, 14);
    p.word_count = i32_field(*set, 15);
    p.character_count = i32_field(*set, 16);
    p.application_name = string_field(*set, 18, cp);
    p.security = i32_field(*set, 19);
  }
  if (auto set = read_set(file, "DocumentSummaryInformation")) {
    p.category = string_field(*set, 2, p.code_page);
    p.manager = string_field(*set, 14, p.code_page);
    p.company = string_field(*set, 15, p.code_page);
  }
  return p;
}

}  // namespace mangou::ole
