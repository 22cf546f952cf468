/*
 * Resolves the prefix of an element name to a namespace through a table fixed at compile time. The
 * table is sorted once by a constexpr lambda, and lookups search it by bisection. Parsing splits a
 * name at its first colon and asks the table about the part before it; an unknown prefix is not an
 * error and just leaves the namespace absent.
 */
#include "mangou/odf/elements/namespace.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mangou::odf::elements {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by prefix for the lookup.
constexpr auto kPrefixes = [] {
  // The size must equal the number of rows. Too many rows do not compile, but too few leave empty
  // pairs that sort to the front, and an empty prefix, as in ":p", would then be found with an
  // empty namespace.
  std::array<Entry, 45> t{{
      {"anim", "urn:oasis:names:tc:opendocument:xmlns:animation:1.0"},
      {"calcext", "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"},
      {"chart", "urn:oasis:names:tc:opendocument:xmlns:chart:1.0"},
      {"chartooo", "http://openoffice.org/2010/chart"},
      {"config", "urn:oasis:names:tc:opendocument:xmlns:config:1.0"},
      {"css3t", "http://www.w3.org/TR/css3-text/"},
      {"db", "urn:oasis:names:tc:opendocument:xmlns:database:1.0"},
      {"dc", "http://purl.org/dc/elements/1.1/"},
      {"dom", "http://www.w3.org/2001/xml-events"},
      {"dr3d", "urn:oasis:names:tc:opendocument:xmlns:dr3d:1.0"},
      {"draw", "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"},
      {"drawooo", "http://openoffice.org/2010/draw"},
      {"field", "urn:openoffice:names:experimental:ooo-ms-interop:xmlns:field:1.0"},
      {"fo", "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"},
      {"form", "urn:oasis:names:tc:opendocument:xmlns:form:1.0"},
      {"formx", "urn:openoffice:names:experimental:ooxml-odf-interop:xmlns:form:1.0"},
      {"grddl", "http://www.w3.org/2003/g/data-view#"},
      {"koffice", "http://www.koffice.org/2005/"},
      {"loext", "urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0"},
      {"manifest", "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"},
      {"math", "http://www.w3.org/1998/Math/MathML"},
      {"meta", "urn:oasis:names:tc:opendocument:xmlns:meta:1.0"},
      {"number", "urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"},
      {"of", "urn:oasis:names:tc:opendocument:xmlns:of:1.2"},
      {"office", "urn:oasis:names:tc:opendocument:xmlns:office:1.0"},
      {"officeooo", "http://openoffice.org/2009/office"},
      {"ooo", "http://openoffice.org/2004/office"},
      {"oooc", "http://openoffice.org/2004/calc"},
      {"ooow", "http://openoffice.org/2004/writer"},
      {"presentation", "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"},
      {"rdfa", "http://docs.oasis-open.org/opendocument/meta/rdfa#"},
      {"rpt", "http://openoffice.org/2005/report"},
      {"script", "urn:oasis:names:tc:opendocument:xmlns:script:1.0"},
      {"smil", "urn:oasis:names:tc:opendocument:xmlns:smil-compatible:1.0"},
      {"style", "urn:oasis:names:tc:opendocument:xmlns:style:1.0"},
      {"svg", "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"},
      {"table", "urn:oasis:names:tc:opendocument:xmlns:table:1.0"},
      {"tableooo", "http://openoffice.org/2009/table"},
      {"text", "urn:oasis:names:tc:opendocument:xmlns:text:1.0"},
      {"xforms", "http://www.w3.org/2002/xforms"},
      {"xhtml", "http://www.w3.org/1999/xhtml"},
      {"xlink", "http://www.w3.org/1999/xlink"},
      {"xml", "http://www.w3.org/XML/1998/namespace"},
      {"xsd", "http://www.w3.org/2001/XMLSchema"},
      {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
  }};
  // Sorting here lets rows be added in any place. Pairs compare by prefix and then by URI, so if a
  // prefix were listed twice, the lookup would find the row with the smaller URI.
  std::sort(t.begin(), t.end());
  return t;
}();

}  // namespace

// The returned view points into a string literal, so it stays valid for the whole run and callers
// may keep it.
std::optional<std::string_view> namespace_of_prefix(std::string_view prefix) {
  auto it = std::lower_bound(kPrefixes.begin(), kPrefixes.end(), prefix,
                             [](const Entry& e, std::string_view p) { return e.first < p; });
  // lower_bound gives the first prefix not less than the one sought, which need not be equal:
  // "tab" lands on "table" and is rejected here, while "zzz" lands on the end, which must be
  // tested before it is dereferenced.
  if (it == kPrefixes.end() || it->first != prefix) return std::nullopt;
  return it->second;
}

// For example, "text:p" gives the local name "p" and the OpenDocument text namespace, while "p"
// gives the local name "p" and no namespace.
QualifiedName QualifiedName::parse(std::string_view name) {
  QualifiedName q;
  q.name = std::string(name);
  auto colon = name.find(':');
  if (colon == std::string_view::npos) {
    q.local_name = q.name;
    return q;
  }
  // Only the first colon splits, so "a:b:c" has the local name "b:c".
  q.local_name = std::string(name.substr(colon + 1));
  // An unknown prefix is still cut from local_name, but stays visible in name, so "foo:p" and "p"
  // share a local name and both lack a namespace, yet compare unequal.
  if (auto ns = namespace_of_prefix(name.substr(0, colon))) q.namespace_uri = std::string(*ns);
  return q;
}

}  // namespace mangou::odf::elements
