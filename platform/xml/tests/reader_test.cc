#include "pv/xml/reader.h"

#include <gtest/gtest.h>

namespace pv::xml {
namespace {

// The events of a document as a compact text: S(start) E(end) M(empty) T[text]
// R(ref) C[comment] D[cdata] X(decl) P(pi) Y(doctype), and !error at the end.
std::string events(std::string_view doc, Settings settings) {
  Reader r(doc, settings);
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto ev = r.next();
    if (!ev) return out + "!" + ev.error().message();
    switch (ev->kind) {
      case EventKind::Start:
        out += "S(" + std::string(ev->name) + ")";
        break;
      case EventKind::End:
        out += "E(" + std::string(ev->name) + ")";
        break;
      case EventKind::Empty:
        out += "M(" + std::string(ev->name) + ")";
        break;
      case EventKind::Text:
        out += "T[" + std::string(ev->text) + "]";
        break;
      case EventKind::Reference:
        out += "R(" + std::string(ev->name) + ")";
        break;
      case EventKind::Comment:
        out += "C[" + std::string(ev->text) + "]";
        break;
      case EventKind::CData:
        out += "D[" + std::string(ev->text) + "]";
        break;
      case EventKind::Decl:
        out += "X";
        break;
      case EventKind::PI:
        out += "P";
        break;
      case EventKind::DocType:
        out += "Y";
        break;
      case EventKind::Eof:
        return out;
    }
  }
  return out + "!loop";
}

struct Case {
  const char* doc;
  const char* raw;      // Settings::raw()
  const char* trimmed;  // Settings::trimmed()
};

TEST(XmlReader, EventRules) {
  const Case cases[] = {
      {"<a:t>x</a:t>", "S(a:t)T[x]E(a:t)", "S(a:t)T[x]E(a:t)"},
      {"<p><r/></p>", "S(p)M(r)E(p)", "S(p)M(r)E(p)"},
      {"<t> A &amp; B </t>", "S(t)T[ A ]R(amp)T[ B ]E(t)", "S(t)T[A & B]E(t)"},
      {"<t>R&#38;D&#x41;</t>", "S(t)T[R]R(#38)T[D]R(#x41)E(t)", "S(t)T[R&DA]E(t)"},
      {"<t>a&nbsp;b</t>", "S(t)T[a]R(nbsp)T[b]E(t)", "S(t)T[ab]E(t)"},  // unknown: nothing, no error
      {"<t>  </t>", "S(t)T[  ]E(t)", "S(t)E(t)"},
      {"<t>a<!--c-->b</t>", "S(t)T[a]C[c]T[b]E(t)", "S(t)T[a]C[c]T[b]E(t)"},
      {"<t><![CDATA[<x>&amp;]]></t>", "S(t)D[<x>&amp;]E(t)", "S(t)D[<x>&amp;]E(t)"},
      {"<?xml version=\"1.0\"?><?pi x?><r/>", "XPM(r)", "XPM(r)"},
      {"<!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>", "YS(r)R(e)E(r)", "YS(r)E(r)"},  // never expanded
      {"<a><b></a>", "S(a)S(b)!mismatched end tag: expected </b>, found </a>",
       "S(a)S(b)!mismatched end tag: expected </b>, found </a>"},
      {"</a>", "!end tag </a> without a start tag", "!end tag </a> without a start tag"},
      {"<a>text", "S(a)T[text]!unexpected end of input: element <a> is not closed",
       "S(a)T[text]!unexpected end of input: element <a> is not closed"},
      {"<a x=\"1>\"/>", "M(a)", "M(a)"},
      {"<a", "!unterminated tag <a>", "!unterminated tag <a>"},
      {"<a>x &amp</a>", "S(a)T[x ]!unterminated reference", "S(a)!unterminated reference"},
      // A bare '&' before a later ';' starts no reference: refused, never
      // read as one whose text would be lost.
      {"<a>Tom & Jerry; fin</a>", "S(a)T[Tom ]!malformed reference", "S(a)!malformed reference"},
      {"<a>x&a<b;</a>", "S(a)T[x]!unterminated reference", "S(a)!unterminated reference"},
      {"<a>x&;</a>", "S(a)T[x]!empty reference", "S(a)!empty reference"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events(c.doc, Settings::raw()), c.raw) << c.doc;
    EXPECT_EQ(events(c.doc, Settings::trimmed()), c.trimmed) << c.doc;
  }
}

TEST(XmlReader, Attributes) {
  struct A {
    const char* tag;
    const char* expect;  // name=value|... or !error
  };
  const A cases[] = {
      {"<r Id=\"rId1\" Type='t' Target=\"a&amp;b\"/>", "Id=rId1|Type=t|Target=a&b|"},
      {"<r a=\"1\" a=\"2\"/>", "!duplicate attribute 'a'"},
      {"<r a=1/>", "!malformed attribute 'a': value is not quoted"},
      {"<r a=\"1\"b=\"2\"/>", "!malformed attribute 'a': no space before the next one"},
      {"<r a/>", "!malformed attribute 'a': missing '='"},
      {"<r a=\"&bogus;\"/>", "!unknown reference '&bogus;'"},
  };
  for (const auto& c : cases) {
    Reader r(c.tag);
    auto ev = r.next().value();
    std::string got;
    auto attrs = ev.attributes();
    if (!attrs) {
      got = "!" + attrs.error().message();
    } else {
      for (const auto& a : *attrs) {
        auto v = a.value();
        if (!v) {
          got = "!" + v.error().message();
          break;
        }
        got += std::string(a.name) + "=" + *v + "|";
      }
    }
    EXPECT_EQ(got, c.expect) << c.tag;
  }
  Reader r("<w:sldId r:id=\"rId2\" id='256'/>");
  auto ev = r.next().value();
  EXPECT_EQ(ev.local_name(), "sldId");
  EXPECT_EQ(ev.attribute("r:id")->raw_value, "rId2");
  EXPECT_EQ(ev.attribute("r:id")->local_name(), "id");
  EXPECT_FALSE(ev.attribute("id:r"));
}

// The walk reports each attribute that cannot be read in its place and goes
// on; the whole list still fails at the first of them.
TEST(XmlReader, AttributeWalkPassesFailedAttributes) {
  struct Case {
    const char* tag;
    const char* walk;   // name=raw value| or !error| per step
    const char* whole;  // attributes(): names, or !error
  };
  const Case cases[] = {
      {"<r a=\"1\" b='2'/>", "a=1|b=2|", "a b"},
      {"<r a=\"1\" a=\"2\" b=\"3\"/>", "a=1|!duplicate attribute 'a'|b=3|", "!duplicate attribute 'a'"},
      {"<r a b=\"2\">", "!malformed attribute 'a': missing '='|b=2|", "!malformed attribute 'a': missing '='"},
      {"<r a=1 b=\"2\"/>", "!malformed attribute 'a': value is not quoted|b=2|",
       "!malformed attribute 'a': value is not quoted"},
      {"<r a= b=\"2\"/>", "!malformed attribute 'a': value is not quoted|b=2|",
       "!malformed attribute 'a': value is not quoted"},
      {"<r a=1\"x y\" b=\"2\"/>", "!malformed attribute 'a': value is not quoted|b=2|",
       "!malformed attribute 'a': value is not quoted"},
      {"<r a=\"1\"b=\"2\"/>", "a=1|!malformed attribute 'a': no space before the next one|b=2|",
       "!malformed attribute 'a': no space before the next one"},
      {"<r \"q w\" b=\"2\"/>", "!malformed attribute: unexpected character '\"'|b=2|",
       "!malformed attribute: unexpected character '\"'"},
      {"<r a=\"1\" = b=\"2\" b=\"3\"/>",
       "a=1|!malformed attribute: unexpected character '='|b=2|!duplicate attribute 'b'|",
       "!malformed attribute: unexpected character '='"},
      {"<r x=y a=\"1\"/>", "!malformed attribute 'x': value is not quoted|a=1|",
       "!malformed attribute 'x': value is not quoted"},
      {"<r x=y x=\"1\"/>", "!malformed attribute 'x': value is not quoted|x=1|",
       "!malformed attribute 'x': value is not quoted"},
      {"<r>", "", ""},
  };
  for (const auto& c : cases) {
    Reader r(c.tag);
    auto ev = r.next().value();
    std::string walk;
    auto w = ev.walk_attributes();
    for (int guard = 0; guard < 20; ++guard) {
      auto a = w.next();
      if (!a) break;
      walk +=
          *a ? std::string((*a)->name) + "=" + std::string((*a)->raw_value) + "|" : "!" + a->error().message() + "|";
    }
    EXPECT_EQ(walk, c.walk) << c.tag;
    std::string whole;
    if (auto all = ev.attributes(); !all) {
      whole = "!" + all.error().message();
    } else {
      for (const auto& a : *all) whole += (whole.empty() ? "" : " ") + std::string(a.name);
    }
    EXPECT_EQ(whole, c.whole) << c.tag;
  }
  // A lone attribute takes the first readable one of its name.
  Reader r("<r x=y x=\"1\" x=\"2\"/>");
  auto ev = r.next().value();
  EXPECT_EQ(ev.attribute("x")->raw_value, "1");
  // A value left open ends the walk.
  AttributeWalk open(" a=\"1 b=2");
  EXPECT_EQ(open.next()->error().message(), "malformed attribute 'a': unterminated value");
  EXPECT_FALSE(open.next());
  // Events other than tags have no attributes, whatever their text.
  Reader text("<t>a=\"1\"</t>");
  text.next().value();
  auto body = text.next().value();
  ASSERT_EQ(body.kind, EventKind::Text);
  EXPECT_FALSE(body.walk_attributes().next());
}

// Reading can go on after an error: a mismatched end tag closes the element
// it was read for; a construct that cannot be read fails again.
TEST(XmlReader, ResumesAfterAnError) {
  Reader r("<a><b></c></a>", Settings::raw());
  std::string seen;
  for (int guard = 0; guard < 10; ++guard) {
    auto ev = r.next();
    if (!ev) {
      EXPECT_FALSE(r.next()) << "a failed reader stays failed until resumed";
      seen += "!";
      r.resume();
      continue;
    }
    if (ev->kind == EventKind::Eof) break;
    seen += std::string(ev->kind == EventKind::End ? "/" : "") + std::string(ev->name) + " ";
  }
  EXPECT_EQ(seen, "a b !/a ");

  Reader stuck("<a><!-- open", Settings::raw());
  ASSERT_TRUE(stuck.next());
  EXPECT_EQ(stuck.next().error().message(), "unterminated <!--");
  stuck.resume();
  EXPECT_EQ(stuck.next().error().message(), "unterminated <!--");
}

TEST(XmlReader, LongRunsOfReferencesReadInOnePass) {
  // 300,000 references in one stretch of text, none followed by markup until
  // the end: each is read on its own, without searching the rest of the text.
  constexpr size_t kCount = 300000;
  std::string doc = "<t>";
  for (size_t i = 0; i < kCount; ++i) doc += "&amp;";
  doc += "</t>";
  Reader r(doc, Settings::raw());
  size_t references = 0;
  while (true) {
    auto ev = r.next();
    ASSERT_TRUE(ev) << ev.error().message();
    if (ev->kind == EventKind::Eof) break;
    if (ev->kind == EventKind::Reference) {
      EXPECT_EQ(ev->name, "amp");
      ++references;
    }
  }
  EXPECT_EQ(references, kCount);
  // A '<' before the ';' still ends the reference unterminated.
  EXPECT_EQ(events("<t>&am<b/>p;</t>", Settings::raw()), "S(t)!unterminated reference");
}

TEST(XmlReader, TagsWithManyAttributesWalkInOnePass) {
  // 200,000 attributes on one tag, the last a repeat of the first: each name
  // is checked against those before it without comparing it with all of them.
  constexpr size_t kCount = 200000;
  std::string tag = "<r";
  for (size_t i = 0; i < kCount; ++i) tag += " a" + std::to_string(i) + "=\"v\"";
  tag += " a0=\"again\"/>";
  Reader r(tag);
  auto ev = r.next().value();
  auto walk = ev.walk_attributes();
  size_t read = 0;
  std::string last_error;
  while (auto a = walk.next()) {
    if (*a)
      ++read;
    else
      last_error = a->error().message();
  }
  EXPECT_EQ(read, kCount);
  EXPECT_EQ(last_error, "duplicate attribute 'a0'");
}

TEST(XmlReader, UncheckedEndTags) {
  Settings s = Settings::raw();
  s.check_end_names = false;
  EXPECT_EQ(events("<a></b>", s), "S(a)E(b)");
}

TEST(XmlReader, ReferencesResolve) {
  EXPECT_EQ(resolve_reference("#x1F600").value(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(resolve_reference("quot").value(), "\"");
  EXPECT_FALSE(resolve_reference("#xD800"));
  EXPECT_FALSE(resolve_reference("#0"));
  EXPECT_FALSE(resolve_reference("#99999999"));
  EXPECT_EQ(unescape("a &lt;b&gt; &apos;").value(), "a <b> '");
}

}  // namespace
}  // namespace pv::xml
