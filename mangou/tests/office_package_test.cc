/*
 * Tests the path from the bytes of an office file to its text: format detection, the zip package
 * loader, part names and relationships, the Word, slide and OpenDocument text readers, and the
 * style and property readers. Bytes come from fixture files or from packages zipped in memory by
 * package and odf_package. They go either through the public entry points, whose failures doc_text
 * and slides_text turn into strings, or straight into one layer. Many tests loop over a table and
 * print the failing case. The one piece of process-wide state changed is the ICU default locale,
 * which its test puts back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <unicode/locid.h>

#include "mangou/detect.h"
#include "mangou/document.h"
#include "mangou/odf/odf.h"
#include "mangou/ooxml/documents.h"
#include "mangou/ooxml/opc.h"
#include "mangou/presentation.h"
#include "support/zip_builder.h"

namespace mangou {
namespace {

using ooxml::opc::PackURI;

// A file that cannot be opened is reported through EXPECT and the caller goes on with empty bytes.
// ASSERT cannot be used here, since it returns without a value and this function must return one.
pv::Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(PV_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  return pv::Bytes::from_string(std::move(s));
}

// Folds both outcomes into one string so that a table needs a single expected column: the text
// itself, or "ERROR " and the error's display. Opening and text extraction share the prefix, so a
// case does not say which of the two steps failed; the message has to tell.
std::string doc_text(pv::Bytes bytes) {
  auto d = open_document_from_bytes(std::move(bytes));
  if (!d) return "ERROR " + d.error().display();
  auto t = document_text(*d);
  if (!t) return "ERROR " + t.error().display();
  return *t;
}

// The counterpart of doc_text for presentations. The bytes are taken by value and moved on into
// the open call, so a caller that reuses its buffer passes a copy.
std::string slides_text(pv::Bytes bytes) {
  auto p = open_presentation_from_bytes(std::move(bytes));
  if (!p) return "ERROR " + p.error().display();
  auto t = presentation_text(*p);
  if (!t) return "ERROR " + t.error().display();
  return *t;
}

// Expected from both the Word and the OpenDocument letter, so the two readers must agree on it to
// the byte. Cell texts stand on lines of their own, and there is no line feed after the last
// paragraph.
const char* const kLettre =
    "Bonjour Madame Dupré,\n"
    "Voici le compte rendu de la réunion du comité : l’été sera chargé, à bientôt !\n"
    "Symboles : € œ « guillemets » 😀 fin.\n"
    "Cellule A\nCellule B\n"
    "Dernier paragraphe.";

// The blank line separates the two slides; the single line feeds separate pieces of text inside
// one slide. This form is expected from the pptx file only, as the odp reader joins the pieces of
// a slide with spaces.
const char* const kDiapos =
    "Première diapositive\nUn point important 😀\nDeuxième point\n\nConclusion\nTexte dans une forme";

// The entry points the application's extractors call, on files written by an
// office suite.
TEST(OfficeEntry, GeneratedFilesGiveTheirText) {
  struct Case {
    const char* fixture;
    bool presentation;
    std::string expected;
  };
  // The opening lines are common to both formats: a word split in the middle comes out whole, a
  // tab and a run of three spaces survive, and a line break inside a paragraph becomes a line
  // feed.
  const std::string mots_common =
      "Un mot coupé au milieu : précieux.\n"
      "Avant\taprès la tabulation, deux   espaces.\n"
      "Ligne un\nligne deux\n";
  // The formats differ on purpose in two rows. List items come bare from the Word file but with a
  // bullet and a space from the OpenDocument one, and the same slides give separate lines from
  // pptx but one space-joined line per slide from odp. The blank line between slides is the same
  // in both.
  const Case cases[] = {
      {"lettre.docx", false, kLettre},
      {"lettre.odt", false, kLettre},
      {"mots.docx", false, mots_common + "Premier élément\nSecond élément\nR&D fin."},
      {"mots.odt", false, mots_common + "• Premier élément\n• Second élément\nR&D fin."},
      {"diapos.pptx", true, kDiapos},
      {"diapos.odp", true,
       "Première diapositive Un point important 😀 Deuxième point\n\nConclusion Texte dans une forme"},
  };
  for (const auto& c : cases) {
    auto bytes = read_fixture(c.fixture);
    EXPECT_EQ(c.presentation ? slides_text(bytes) : doc_text(bytes), c.expected) << c.fixture;
  }
}

TEST(OfficeEntry, OpenDocumentTextHasEmptyProperties) {
  auto d = open_document_from_bytes(read_fixture("mots.odt")).value();
  // The check is repeated on a moved-to document because properties() must go on answering from
  // the new object after the move, not from the one left behind.
  EXPECT_TRUE(d.properties().is_empty());
  auto moved = std::move(d);
  EXPECT_TRUE(moved.properties().is_empty());
}

TEST(OfficeEntry, CorePropertiesOfAWordPackage) {
  auto d = open_document_from_bytes(read_fixture("lettre.docx")).value();
  EXPECT_EQ(d.properties().title, "Lettre de test");
  // The revision is kept as text, and "0" is a value like another: it must not be taken for an
  // absent field. Only an element written empty, like the creator below, reads as absent.
  EXPECT_EQ(d.properties().revision, "0");
  EXPECT_FALSE(d.properties().creator);  // written empty
}

TEST(OfficeEntry, DetectionTellsEveryFormatApart) {
  struct Case {
    const char* fixture;
    FormatKind kind;
  };
  // Detection is looser than opening. The dotx template counts as Docx here, yet the opening test
  // further down expects the same file to be refused for the content type of its main part.
  const Case cases[] = {
      {"lettre.doc", FormatKind::Doc},
      {"diapos.ppt", FormatKind::Ppt},
      {"lettre.docx", FormatKind::Docx},
      {"diapos.pptx", FormatKind::Pptx},
      {"lettre.odt", FormatKind::Odt},
      {"diapos.odp", FormatKind::Odp},
      {"packages/template.dotx", FormatKind::Docx},        // a word-processing part all the same
      {"packages/macros.docm", FormatKind::Unrecognized},  // no content-type word matches
  };
  for (const auto& c : cases) {
    auto d = detect_format(read_fixture(c.fixture));
    EXPECT_EQ(d.kind, c.kind) << c.fixture;
    // For the zip-based Microsoft formats the result must carry a package along with the kind, so
    // a caller may rely on d.package once the kind is Docx or Pptx.
    if (d.kind == FormatKind::Docx || d.kind == FormatKind::Pptx) {
      EXPECT_TRUE(d.package) << c.fixture;
    }
    // An unrecognized result must carry nothing at all: no package, no OLE file and no leftover
    // bytes. The expression is true as soon as one of the three is present.
    if (!d.recognized()) EXPECT_FALSE(d.package || d.ole || !d.bytes.empty()) << c.fixture;
  }

  auto zip = [](std::vector<zip_testing::Member> m) { return pv::Bytes::from_string(zip_testing::build_zip(m).bytes); };
  struct Mime {
    std::string mimetype;
    FormatKind kind;
  };
  // The type is matched by case but not by a bare prefix. A trailing line feed is tolerated and
  // "-template" counts as its base format, while "-web" does not, although it also begins with the
  // whole text type. The upper-case spelling matches nothing.
  const Mime mimes[] = {
      {"application/vnd.oasis.opendocument.presentation\n", FormatKind::Odp},
      {"application/vnd.oasis.opendocument.text-template", FormatKind::Odt},
      {"application/vnd.oasis.opendocument.spreadsheet", FormatKind::Ods},
      {"APPLICATION/VND.OASIS.OPENDOCUMENT.PRESENTATION", FormatKind::Unrecognized},
      {"application/vnd.oasis.opendocument.text-web", FormatKind::Unrecognized},
  };
  for (const auto& m : mimes) {
    auto d = detect_format(zip({{"mimetype", m.mimetype, 0}}));
    EXPECT_EQ(d.kind, m.kind) << m.mimetype;
  }
  // Neither a zip signature followed by junk nor a sound archive without any office member is
  // enough to name a format. Both must come back as Unrecognized rather than as an error.
  EXPECT_EQ(detect_format(pv::Bytes::from_string("PK\x03\x04xyz")).kind, FormatKind::Unrecognized);
  EXPECT_EQ(detect_format(zip({{"a.txt", "rien", 8}})).kind, FormatKind::Unrecognized);
}

TEST(OfficeEntry, RefusalsAndHostilePackages) {
  struct Case {
    const char* fixture;
    bool presentation;
    std::string expected;
  };
  // The kind is checked before the content. A text file given to the presentation entry point, or
  // slides given to the document one, is refused by format alone. A file of the right kind is then
  // checked by the content type of its main part, and that error names what was expected and what
  // was found. The macro-enabled presentation opens because its type is among the two accepted
  // ones, while the macro-enabled document already fails detection. In spaces.odt a declared run
  // of spaces comes out limited to kMaxSpaceRun.
  const Case cases[] = {
      {"lettre.docx", true,
       "ERROR Invalid format: Detected format is not a presentation format or feature not enabled"},
      {"lettre.odt", true, "ERROR Invalid format: Detected format is not a presentation format or feature not enabled"},
      {"diapos.pptx", false, "ERROR Invalid format: Detected format is not a document format or feature not enabled"},
      {"packages/template.dotx", false,
       "ERROR Invalid content type: expected "
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml, got "
       "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml"},
      {"packages/macros.docm", false, "ERROR Not a valid Office file"},
      // A main part that cannot be inflated within the bounds leaves no readable package.
      {"packages/bomb_claim.docx", false, "ERROR Not a valid Office file"},
      {"packages/bomb_ratio.docx", false, "ERROR Not a valid Office file"},
      // A part that a relationship reaches but the archive lacks, or that
      // cannot be read within the bounds, leaves no readable package.
      {"packages/broken_image.docx", false, "ERROR Not a valid Office file"},
      {"packages/runs.docx", false, "Précieux mots\nDeuxième paragraphe"},
      {"packages/with_big_image.docx", false, "ERROR Not a valid Office file"},
      {"packages/spaces.odt", false, "a" + std::string(odf::kMaxSpaceRun, ' ') + "b"},
      {"packages/macros.pptm", true, "Diapo avec macros\n\nSeconde"},
      // A slide missing from the archive leaves no readable package; a slide
      // the list names without a relationship fails the presentation's text;
      // a slide that cannot be read is passed over.
      {"packages/damaged_slides.pptx", true, "ERROR Not a valid Office file"},
      {"packages/dangling_slide.pptx", true, "ERROR Relationship not found: rId: rId9"},
      {"packages/broken_slide.pptx", true, "Un\n\nTrois"},
      {"packages/template.potx", true,
       "ERROR Invalid content type: expected "
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml or "
       "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml, got "
       "application/vnd.openxmlformats-officedocument.presentationml.template.main+xml"},
      {"packages/show.ppsx", true,
       "ERROR Invalid content type: expected "
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml or "
       "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml, got "
       "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml"},
  };
  // The whole string is compared, so a change in the wording of an error shows up here as well as
  // a change in the text.
  for (const auto& c : cases) {
    auto bytes = read_fixture(c.fixture);
    EXPECT_EQ(c.presentation ? slides_text(bytes) : doc_text(bytes), c.expected) << c.fixture;
  }
}

TEST(PackURI, Operations) {
  // An empty name is refused by the same rule as a relative one: the first character has to be a
  // slash. The error of PackURI is a plain string, so it is compared without display().
  EXPECT_EQ(PackURI::make("").error(), "PackURI must begin with slash, got ''");
  EXPECT_EQ(PackURI::make("word/document.xml").error(), "PackURI must begin with slash, got 'word/document.xml'");
  struct Case {
    const char* name;
    const char* base;
    const char* file;
    const char* ext;
    const char* rels;
  };
  // The extension is what follows the last dot of the file name alone, so "/a.dir/file" has none
  // although its folder contains a dot, and ".rels" has the extension "rels". Letter case is kept,
  // as in "JPEG". The relationships name inserts "_rels" before the file name and appends ".rels";
  // for the root, whose file name is empty, that gives "/_rels/.rels". The base of a top-level
  // part is "/", not an empty string.
  const Case cases[] = {
      {"/", "/", "", "", "/_rels/.rels"},
      {"/word/document.xml", "/word", "document.xml", "xml", "/word/_rels/document.xml.rels"},
      {"/document.xml", "/", "document.xml", "xml", "/_rels/document.xml.rels"},
      {"/word/media/image1.JPEG", "/word/media", "image1.JPEG", "JPEG", "/word/media/_rels/image1.JPEG.rels"},
      {"/a.dir/file", "/a.dir", "file", "", "/a.dir/_rels/file.rels"},
      {"/_rels/.rels", "/_rels", ".rels", "rels", "/_rels/_rels/.rels.rels"},
  };
  for (const auto& c : cases) {
    auto u = PackURI::make(c.name).value();
    EXPECT_EQ(u.base_uri(), c.base) << c.name;
    EXPECT_EQ(u.file_name(), c.file) << c.name;
    EXPECT_EQ(u.extension(), c.ext) << c.name;
    EXPECT_EQ(u.relationships_uri().value().str(), c.rels) << c.name;
  }
  // Archive members are named without the leading slash, so this is the form to use when looking a
  // part up in the zip.
  EXPECT_EQ(PackURI::make("/[Content_Types].xml").value().member_name(), "[Content_Types].xml");

  struct Resolve {
    const char* base;
    const char* ref;
    const char* out;
  };
  // The reference is joined to the base and then its dot segments are worked out. From "/word",
  // "./media/../media/a.png" enters media, leaves it and enters it again, giving
  // "/word/media/a.png". Going up from the root stays at the root, so "../../x.xml" gives
  // "/x.xml", and a trailing slash is dropped.
  const Resolve resolves[] = {
      {"/word", "media/image1.png", "/word/media/image1.png"},
      {"/word", "../customXml/item1.xml", "/customXml/item1.xml"},
      {"/", "word/document.xml", "/word/document.xml"},
      {"/", "/word/document.xml", "/word/document.xml"},
      {"/word", "/word/styles.xml", "/word/word/styles.xml"},
      {"/word", "./media/../media/a.png", "/word/media/a.png"},
      {"/", "../../x.xml", "/x.xml"},
      {"/", "..", "/"},
      {"/", "", "/"},
      {"/word", "media/", "/word/media"},
  };
  for (const auto& r : resolves) EXPECT_EQ(PackURI::resolve(r.base, r.ref).value().str(), r.out) << r.ref;
  // A base that is no part name gives no part name, however few segments
  // remain of it.
  for (const char* ref : {"", "..", "a.xml"}) {
    auto bad = PackURI::resolve("word", ref);
    ASSERT_FALSE(bad.has_value()) << ref;
    // The message quotes the name after joining: "word/a.xml" for the last reference, but plain
    // "word" for the empty one and for "..", which here does not remove the only segment. The test
    // on the first letter of ref picks between the two.
    EXPECT_EQ(bad.error(), std::string("PackURI must begin with slash, got 'word") + (*ref == 'a' ? "/a.xml'" : "'"))
        << ref;
  }
}

TEST(Relationships, NumberingAndLookups) {
  struct Case {
    std::vector<std::string> ids;
    const char* next;
  };
  // The next id is the lowest free number counting from 1, not the highest plus one. With 1, 2 and
  // 4 taken the answer is rId3, and a taken rId0 does not count, so rId1 is still free. Ids of
  // another shape, such as "image5", are ignored. "rId007" does not occupy rId2.
  const Case cases[] = {{{"rId1", "rId2", "rId4"}, "rId3"},
                        {{}, "rId1"},
                        {{"rId0", "rId2"}, "rId1"},
                        {{"rId1", "image5"}, "rId2"},
                        {{"rId007", "rId1"}, "rId2"}};
  for (const auto& c : cases) {
    ooxml::opc::Relationships rels("/word");
    // Type and target are fillers here; next_id depends on the ids alone.
    for (const auto& id : c.ids) rels.add("t", "x", id, false);
    EXPECT_EQ(rels.next_id(), c.next);
  }
  ooxml::opc::Relationships rels("/word");
  rels.add("img", "media/a.png", "rId1", false);
  rels.add("link", "https://exemple.invalid/", "rId2", true);
  // An existing relationship with the same type and target is returned again; a new target gets
  // the next free id. That id is rId3 because the external link already holds rId2: internal and
  // external relationships share one series of numbers.
  EXPECT_EQ(rels.get_or_add("img", "media/a.png").id, "rId1");
  EXPECT_EQ(rels.get_or_add("img", "media/b.png").id, "rId3");
  EXPECT_EQ(rels.get_or_add_external("link", "https://exemple.invalid/"), "rId2");
  EXPECT_EQ(rels.only_of_type("none").error().display(), "Relationship not found: No relationship of type 'none'");
  rels.add("img", "media/c.png", "rId9", false);
  // By now three relationships have this type: rId1, the rId3 that get_or_add created, and rId9.
  // Asking for the only one of a type must then fail instead of silently taking the first.
  EXPECT_EQ(rels.only_of_type("img").error().display(), "Invalid relationship: Multiple relationships of type 'img'");
  EXPECT_EQ(rels.by_id("rId42").error().display(), "Relationship not found: rId: rId42");
  // An external target is a web address, which has no place in the package, so it cannot be turned
  // into a part name. An internal one is resolved against the base given to the constructor:
  // "/word" and "media/a.png" give "/word/media/a.png".
  EXPECT_EQ(rels.by_id("rId2").value()->target_partname().error().display(),
            "Invalid relationship: Cannot get target_partname for external relationship");
  EXPECT_EQ(rels.by_id("rId1").value()->target_partname().value().str(), "/word/media/a.png");
}

// A package written member by member, for the loader's rules.
pv::Bytes package(std::vector<std::pair<std::string, std::string>> members) {
  std::vector<zip_testing::Member> m;
  // Members are written in the order given, so a test controls the layout of the archive as well
  // as its content.
  for (auto& [n, d] : members) m.push_back({n, d, 8});
  return pv::Bytes::from_string(zip_testing::build_zip(m).bytes);
}

std::string rels_xml(const std::string& body) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}
// Nothing is escaped, and callers use that: the walk test passes a type that closes its own quote
// and adds a TargetMode attribute, leaving the quote written here to close the added value. Values
// with markup characters go in as they are.
std::string rel(const std::string& id, const std::string& target, const std::string& type = "urn:t") {
  return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
}
// Made to exercise the lookup rules at once. The default for "XML" is declared in capitals but
// must serve names ending in ".xml". The main part has two overrides, of which the later counts.
// The override for /c.xml is written with a separate end tag, and the walk test expects it to have
// no effect: /c.xml keeps application/xml from the default.
const std::string kTypes =
    "<Types><Default Extension=\"XML\" ContentType=\"application/xml\"/>"
    "<Default Extension=\"png\" ContentType=\"image/png\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"text/x-first\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"application/test+xml\"/>"
    "<Override PartName=\"/c.xml\" ContentType=\"text/ignored\"></Override></Types>";

TEST(PackageLoading, WalkOrderContentTypesAndFailures) {
  auto a = corvelant_zip::office::OfficeArchive::open(
               package({
                   {"[Content_Types].xml", kTypes},
                   {"_rels/.rels", rels_xml(rel("rId1", "a.xml") + rel("rId2", "b.xml") +
                                            rel("rId3", "http://x/", "urn:t\" TargetMode=\"External"))},
                   {"_rels/b.xml.rels", rels_xml(rel("rId1", "c.xml") + rel("rId2", "a.xml"))},
                   {"a.xml", "<a/>"},
                   {"b.xml", "<b/>"},
                   {"c.xml", "<c/>"},
                   {"unreached.xml", "<u/>"},
               }))
               .value();
  auto reader = ooxml::opc::load_package(a).value();
  std::vector<std::string> order;
  for (const auto& p : reader.parts) order.push_back(p.partname.str() + "=" + p.content_type);
  // The target listed last is visited first, and its own targets come before its earlier siblings:
  // /b.xml, then /c.xml, which only b reaches, then /a.xml. Although a.xml is the target of two
  // relationships it appears once. The external target is not followed, and unreached.xml is left
  // out because no relationship leads to it.
  EXPECT_EQ(order,
            (std::vector<std::string>{"/b.xml=application/xml", "/c.xml=application/xml", "/a.xml=application/xml"}));

  // The error field holds the start of the expected message. Entries that end in a colon and a
  // space leave open the XML parser's own words, which follow there.
  struct Fail {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
    const char* damaged = nullptr;  // a member whose entry is made unreadable
  };
  const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
  // The texts tell apart what is wrong with a target. A missing part, an unreadable one and the
  // package root all read "Part not found", whereas a part that is there but has neither a default
  // nor an override reads "Content type not found". A missing secondary part such as an image
  // fails the whole load, just as a missing main part does.
  const Fail fails[] = {
      {"no content types", {{"a.xml", "<a/>"}}, "Part not found: [Content_Types].xml"},
      {"broken content types",
       {{"[Content_Types].xml", "<Types><Default"}},
       "XML parsing error: Content types parse error: "},
      {"broken relationships",
       {{"[Content_Types].xml", kTypes}, {"_rels/.rels", "<Relationships><x></y>"}},
       "XML parsing error: Rels parse error: "},
      {"missing main part",
       {{"[Content_Types].xml", kTypes}, {"_rels/.rels", rels_xml(rel("rId1", "word/document.xml", office))}},
       "Part not found: /word/document.xml"},
      {"part without content type",
       {{"[Content_Types].xml", kTypes}, {"_rels/.rels", rels_xml(rel("rId1", "x.bin"))}, {"x.bin", "?"}},
       "Content type not found for partname: /x.bin"},
      {"missing secondary part",
       {{"[Content_Types].xml", kTypes},
        {"_rels/.rels", rels_xml(rel("rId1", "word/document.xml", office))},
        {"word/_rels/document.xml.rels", rels_xml(rel("rId5", "media/absent.png"))},
        {"word/document.xml", "<w:document/>"}},
       "Part not found: /word/media/absent.png"},
      {"unreadable secondary part",
       {{"[Content_Types].xml", kTypes},
        {"_rels/.rels", rels_xml(rel("rId1", "word/document.xml", office))},
        {"word/_rels/document.xml.rels", rels_xml(rel("rId5", "media/bad.png"))},
        {"word/document.xml", "<w:document/>"},
        {"word/media/bad.png", "corrupt"}},
       "Part not found: /word/media/bad.png",
       "word/media/bad.png"},
      {"relationship to the package itself",
       {{"[Content_Types].xml", kTypes}, {"_rels/.rels", rels_xml(rel("rId1", "../"))}},
       "Part not found: /"},
      // Attributes are taken in document order: the first problem decides.
      {"unresolvable relationship value before a malformed attribute",
       {{"[Content_Types].xml", kTypes},
        {"_rels/.rels", rels_xml("<Relationship Target=\"a&bogus;.xml\" Id=\"rId1\" Type=\"t\" junk/>")}},
       "XML reader error: "},
      {"malformed attribute before an unresolvable relationship value",
       {{"[Content_Types].xml", kTypes},
        {"_rels/.rels", rels_xml("<Relationship junk Target=\"a&bogus;.xml\" Id=\"rId1\" Type=\"t\"/>")}},
       "Attribute error: "},
      {"unresolvable content type value before a malformed attribute",
       {{"[Content_Types].xml", "<Types><Default Extension=\"a&bogus;\" ContentType=\"x\" junk/></Types>"}},
       "XML reader error: "},
      {"missing part before one without content type",
       {{"[Content_Types].xml", kTypes},
        {"_rels/.rels", rels_xml(rel("rId1", "x.bin") + rel("rId2", "y.bin"))},
        {"x.bin", "?"}},
       "Part not found: /y.bin"},
  };
  for (const auto& f : fails) {
    auto bytes = package(f.members);
    if (f.damaged) {
      // A wrong checksum in the directory record: the entry cannot be read.
      auto raw = bytes.to_string();
      // A zip names each member twice, in its local header and in the central directory, and the
      // directory comes last, so rfind lands in the directory. The name starts 46 bytes into a
      // directory record and the checksum sits at byte 16, hence the step back by 46 and forward
      // by 16. The four bytes are overwritten in place, so no other offset moves.
      auto central = raw.rfind(f.damaged);
      zip_testing::set32(raw, central - 46 + 16, 0x12345678);
      bytes = pv::Bytes::from_string(std::move(raw));
    }
    // Opening has to succeed even for the damaged archive: value() would throw or abort otherwise.
    // The failure under test belongs to load_package, which is where the entry is read.
    auto archive = corvelant_zip::office::OfficeArchive::open(std::move(bytes)).value();
    auto r = ooxml::opc::load_package(archive);
    ASSERT_FALSE(r) << f.what;
    // Only the first f.error.size() characters are compared; the full message is printed when they
    // differ.
    EXPECT_EQ(r.error().display().substr(0, f.error.size()), f.error) << f.what << ": " << r.error().display();
  }

  // Overrides win over defaults; the later of two equal keys wins; every
  // reached part is read, media included.
  auto pkg = ooxml::opc::OpcPackage::open(package({
                                              {"[Content_Types].xml", kTypes},
                                              {"_rels/.rels", rels_xml(rel("rId1", "word/document.xml", office))},
                                              {"word/_rels/document.xml.rels", rels_xml(rel("rId5", "media/a.PNG"))},
                                              {"word/document.xml", "<w:document/>"},
                                              {"word/media/a.PNG", "image bytes"},
                                          }))
                 .value();
  // Both overrides of kTypes name this part, and the default for xml would fit too. Getting
  // "application/test+xml" shows that the second override has beaten the first and the default.
  EXPECT_EQ(pkg.main_document_part().value()->content_type(), "application/test+xml");
  auto image = pkg.part("/word/media/a.PNG").value();
  EXPECT_EQ(image->content_type(), "image/png");
  EXPECT_EQ(image->bytes(), "image bytes");
  EXPECT_FALSE(image->is_xml());
  // Part names are looked up with their case intact, unlike extensions: "/Word" is not "/word",
  // while the PNG above still finds the default declared for "png".
  EXPECT_FALSE(pkg.part("/Word/document.xml"));
  // relationship_target gives the target as it stands in the relationships file, still relative.
  // The resolved name of the same part is "/word/media/a.PNG".
  EXPECT_EQ(pkg.main_document_part().value()->relationship_target("rId5").value(), "media/a.PNG");
}

// Extensions lower-case the same way whatever the user's language: under a
// Turkish locale "GIF" would otherwise become "gıf" and miss its Default, and
// the whole package would fail to load.
TEST(PackageLoading, ExtensionsLowerCaseAlikeInEveryLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  // The default locale belongs to the whole process, so every test that runs while it is set would
  // see Turkish casing. The old one is saved above for that reason.
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  auto pkg = ooxml::opc::OpcPackage::open(package({
      {"[Content_Types].xml",
       "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Default Extension=\"gif\" ContentType=\"image/gif\"/>"
       "<Default Extension=\"TIFF\" ContentType=\"image/tiff\"/></Types>"},
      {"_rels/.rels", rels_xml(rel("rId1", "a.GIF") + rel("rId2", "b.tiff") + rel("rId3", "c.XML"))},
      {"a.GIF", "g"},
      {"b.tiff", "t"},
      {"c.XML", "<c/>"},
  }));
  // Restored before the result is examined, because a failing ASSERT leaves the test at once and
  // the Turkish default would then stay in force for the tests that follow.
  icu::Locale::setDefault(before, status);
  ASSERT_TRUE(pkg) << pkg.error().display();
  EXPECT_EQ(pkg->part("/a.GIF").value()->content_type(), "image/gif");
  EXPECT_EQ(pkg->part("/b.tiff").value()->content_type(), "image/tiff");
  EXPECT_EQ(pkg->part("/c.XML").value()->content_type(), "application/xml");
}

TEST(OfficeText, WordProcessingXml) {
  struct Case {
    const char* xml;
    const char* text;
  };
  // Runs are joined with nothing between them, so a word split over two runs stays whole, and
  // paragraphs are separated by one line feed. Empty paragraphs add neither text nor a line feed:
  // of four paragraphs with one "x", only "x" remains. Deleted text and field instructions are
  // left out because they sit in elements other than t. The prefix does not matter, but text
  // outside a t element never counts.
  const Case cases[] = {
      {"<w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t>World</w:t></w:r></w:p>", "Hello World"},
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld"},
      {"<w:p><w:r><w:t>pré</w:t></w:r><w:r><w:t>cieux</w:t></w:r></w:p>", "précieux"},
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>", "a\tb\nc"},
      // Tab stops of the paragraph properties are no text.
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/><w:tab w:val=\"right\" w:pos=\"9000\"/></w:tabs>"
       "</w:pPr><w:r><w:t>x</w:t><w:tab/><w:t>y</w:t></w:r></w:p><w:p><w:pPr><w:tabs><w:tab "
       "w:pos=\"1\"/></w:tabs></w:pPr></w:p>",
       "x\ty"},
      {"<w:p/><w:p></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p/>", "x"},
      {"<w:p><w:r><w:t>R&amp;D &#233;</w:t></w:r></w:p>", "R&D é"},
      {"<w:p><w:del><w:r><w:delText>old</w:delText></w:r></w:del><w:r><w:t>new</w:t></w:r></w:p>", "new"},
      {"<w:p><w:r><w:instrText> PAGE </w:instrText><w:t>1</w:t></w:r></w:p>", "1"},
      {"<w:body>outside<w:p><w:r><t>any prefix</t></w:r></w:p></w:body>", "any prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(ooxml::docx::xml_text(c.xml).value(), c.text) << c.xml;
  // A wrong end tag fails the whole extraction instead of returning the text read so far. The kind
  // is checked after the conversion to the general error, which must still say Xml.
  auto bad = ooxml::docx::xml_text("<w:p><w:t>x</w:p>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_error().kind(), Error::Kind::Xml);
}

// Unlike the Word reader, this one trims each piece and gives it a line of its own. The runs
// "Hel", "lo " and " World" therefore become three lines without outer spaces, and a run of three
// spaces disappears. References such as "&amp;" do not split a piece, while a comment or a child
// element does. A CDATA section adds no text.
TEST(OfficeText, SlideXml) {
  struct Case {
    const char* xml;
    const char* text;
  };
  // Each run of text inside a text element is one line of the slide's text.
  const Case cases[] = {
      {"<p:sp><a:p><a:r><a:t>Hello</a:t></a:r></a:p><a:p><a:r><a:t>World</a:t></a:r></a:p></p:sp>", "Hello\nWorld"},
      {"<a:p><a:r><a:t>Hello</a:t></a:r><a:r><a:t>World</a:t></a:r></a:p>", "Hello\nWorld"},
      {"<a:p><a:r><a:t>Hel</a:t></a:r><a:r><a:t>lo </a:t></a:r><a:r><a:t> World</a:t></a:r></a:p>", "Hel\nlo\nWorld"},
      {"<a:p><a:r><a:t>  Hello  </a:t></a:r></a:p><a:p><a:r><a:t>   </a:t></a:r></a:p>", "Hello"},
      {"<a:p><a:r><a:t>A &amp; B</a:t></a:r></a:p><a:p><a:r><a:t>R&#38;D</a:t></a:r></a:p>", "A & B\nR&D"},
      // A reference to an entity no document declares adds nothing and ends
      // nothing.
      {"<a:p><a:r><a:t>a&foo;b</a:t></a:r></a:p>", "ab"},
      // Any markup inside a text element ends the piece before it.
      {"<a:t>un<!-- note -->deux</a:t>", "un\ndeux"},
      {"<a:t>un<b/>deux<?pi x?>trois</a:t>", "un\ndeux\ntrois"},
      {"<a:p><a:r><a:t>un</a:t></a:r><a:br/><a:r><a:t>deux</a:t></a:r></a:p>", "un\ndeux"},
      {"<a:p><a:t/><a:t><![CDATA[x]]></a:t>dehors</a:p>", ""},
      {"<p><t>no prefix</t></p>", "no prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(ooxml::presentation::slide_xml_text(c.xml).value(), c.text) << c.xml;
  // The byte 0xFF cannot occur in UTF-8, so the slide is refused rather than read with a
  // replacement character.
  EXPECT_FALSE(ooxml::presentation::slide_xml_text("<a:t>\xff</a:t>"));
  // This is the decoding step alone: it checks the encoding and hands the markup back unchanged,
  // without parsing it.
  EXPECT_EQ(xml_text_from_bytes("fo\xff").error().display(), "Invalid format: Invalid UTF-8 in XML content");
  EXPECT_EQ(xml_text_from_bytes("<a/>").value(), "<a/>");
}

// This reader works paragraph by paragraph. Text directly in a table cell is dropped while the
// paragraph inside the cell is kept, and paragraphs in tracked deletions are left out. A frame
// inside a paragraph cuts it in two: "avant", then the frame's own text, then "après", each on its
// own line.
TEST(OfficeText, OpenDocumentBody) {
  struct Case {
    const char* xml;
    std::string text;
  };
  // The count of a space element is taken from the first attribute with local name c that holds a
  // number, whatever its prefix: "-" is no number, so x:c supplies 3. A plus sign and leading
  // zeros are accepted. A repeated attribute is unreadable, not a second chance, so "z" followed
  // by another text:c="5" falls back to one space. A huge count is limited to kMaxSpaceRun, which
  // keeps a short tag from asking for a huge string.
  const Case cases[] = {
      {"<text:p>Hello</text:p><text:p>World</text:p>", "Hello\nWorld"},
      {"<text:p/><text:p></text:p><text:s/><text:p>x</text:p>", "x"},
      {"<text:p>a<text:s text:c=\"3\"/>b<text:s text:c=\"z\"/>c</text:p>", "a   b c"},
      {"<text:p>a<text:s text:c=\"+2\" x:c=\"9\"/>b</text:p>", "a  b"},
      {"<text:p>a<text:s text:c=\"-\" x:c=\"+0000000000000000000000003\"/>b</text:p>", "a   b"},
      {"<table:table-cell>cell<text:p>in</text:p></table:table-cell>", "in"},
      {"<text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p></text:deletion>"
       "</text:changed-region></text:tracked-changes><text:p>kept</text:p>",
       "kept"},
      {"<text:p>avant<draw:frame><draw:text-box><text:p>cadre</text:p></draw:text-box></draw:frame>après</text:p>",
       "avant\ncadre\naprès"},
      {"<text:p>fini</text:p><text:p>coupé", "fini"},
      {"<text:p>R&amp;D</text:p>", "R&D"},
      {"<text:p>a&foo;b&#x41;</text:p>", "abA"},
      {"<text:list><text:list-item><text:p>un</text:p></text:list-item></text:list>", "\u2022 un"},
      {"<text:p>x<text:s text:c=\"1000000000000\"/>y</text:p>", "x" + std::string(odf::kMaxSpaceRun, ' ') + "y"},
      // Attributes that cannot be read are passed over; the count comes from the next one.
      {"<text:p>a<text:s junk text:c=\"3\"/>b</text:p>", "a   b"},
      {"<text:p>a<text:s text:c=2 text:c=\"4\"/>b</text:p>", "a    b"},
      {"<text:p>a<text:s text:c=\"2\" text:c=\"5\"/>b</text:p>", "a  b"},
      {"<text:p>a<text:s text:c=\"z\" text:c=\"5\"/>b</text:p>", "a b"},
  };
  // extract_text returns a plain string and has no way to report failure. Input that breaks off
  // gives what was complete: "fini" is kept, and the paragraph still open at the end is dropped.
  for (const auto& c : cases) EXPECT_EQ(odf::extract_text(c.xml), c.text) << c.xml;
}

TEST(OfficeText, OpenDocumentParagraphsInsideDeepNestingStayLinear) {
  // Each paragraph end asks whether an enclosing paragraph is still open;
  // under 200,000 open elements, 200,000 paragraphs must not each look at
  // all of them.
  constexpr size_t kDepth = 200000;
  std::string xml;
  for (size_t i = 0; i < kDepth; ++i) xml += "<x>";
  xml += "<text:p>début";
  // The headings lie inside a paragraph that stays open, below all the x elements. Each one ends
  // the text collected before it and stands on a line of its own, which is why "fin" comes out as
  // a separate line after them.
  for (size_t i = 0; i < kDepth; ++i) xml += "<text:h>t</text:h>";
  xml += "fin</text:p>";
  for (size_t i = 0; i < kDepth; ++i) xml += "</x>";
  std::string expected = "début";
  for (size_t i = 0; i < kDepth; ++i) expected += "\nt";
  expected += "\nfin";
  // No time limit is asserted. If every heading looked at all the open elements, that would be
  // 200,000 times 200,000, or 40 billion steps, and the test would show it by hardly ending.
  EXPECT_EQ(odf::extract_text(xml), expected);
}

TEST(OfficeText, PresentationPages) {
  auto slides = odf::parse_odp_content(
                    "<draw:page draw:name=\"intro\"><draw:frame presentation:class=\"title\" svg:x=\"2cm\">"
                    "<draw:text-box><text:p>Hel<text:span>lo</text:span></text:p><text:p>World</text:p>"
                    "<draw:frame><draw:text-box><text:p>inner</text:p></draw:text-box></draw:frame>"
                    "</draw:text-box></draw:frame>"
                    "<draw:custom-shape><text:p>R&amp;D</text:p></draw:custom-shape></draw:page>"
                    "between<draw:page/><draw:page><draw:line/></draw:page>")
                    .value();
  // The input has three pages but the self-closed one gives no slide. Stray text between pages
  // belongs to none of them.
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].text, "Hello World inner R&D");
  EXPECT_EQ(slides[0].name, "intro");
  // The frame nested in the text box is not a shape of its own: its text "inner" is folded into
  // the outer frame. The second shape is the custom shape.
  ASSERT_EQ(slides[0].shapes.size(), 2u);
  // In these tests kind is 1 for a frame whose presentation class is title or subtitle, 0 for a
  // frame without a class, and 2 for a custom shape.
  EXPECT_EQ(slides[0].shapes[0].kind, 1);
  EXPECT_EQ(slides[0].shapes[0].x, "2cm");
  EXPECT_EQ(slides[0].shapes[0].text, "Hello World inner");
  EXPECT_EQ(slides[0].shapes[1].kind, 2);
  // The paragraph of a custom shape counts for the slide, whose text ends in "R&D", but not for
  // the shape itself, which has no text box.
  EXPECT_EQ(slides[0].shapes[1].text, "");
  // An unnamed page is named after its position among the slides kept, counting from 1, while
  // index counts from 0. The skipped self-closed page uses up no number, so this one is Slide2
  // with index 1.
  EXPECT_EQ(slides[1].name, "Slide2");
  EXPECT_EQ(slides[1].index, 1u);
  EXPECT_EQ(slides[1].text, "");
  // A page nested in a shape ends its enclosing page, which keeps the shape.
  auto nested = odf::parse_odp_content(
                    "<draw:page draw:name=\"A\"><draw:frame draw:name=\"F\"><draw:page draw:name=\"B\"/>"
                    "<draw:page draw:name=\"C\"></draw:page></draw:frame></draw:page><draw:page draw:name=\"D\"/>"
                    "<draw:page draw:name=\"E\"></draw:page>")
                    .value();
  std::vector<std::string> pages;  // each page's name, then the names of its shapes
  for (const auto& page : nested) {
    pages.push_back(page.name.value_or("?"));
    for (const auto& shape : page.shapes) pages.back() += " " + shape.name.value_or("?");
  }
  // B and D are self-closed and give no page. F is listed under A, the page in which it was
  // opened, although C begins while F is still open. C and E have no shapes, so only their names
  // stand there.
  EXPECT_EQ(pages, (std::vector<std::string>{"A F", "C", "E"}));
  // Outside a paragraph every piece of character data between two pieces of
  // markup is a text of its own (a shape's title and description, text set
  // straight in a shape): its neighbours are joined to it by a space, never
  // glued to it. References inside such a piece stay part of it.
  struct Loose {
    const char* page;   // content of one draw:page
    const char* text;   // of the slide
    const char* shape;  // text of its first shape
  };
  // The two texts have different reach. The slide takes every piece of character data on the page,
  // titles and descriptions included, while the shape takes only what lies in its text box. Within
  // the box, text outside a paragraph counts too, so the last row gives the same string for both.
  // Inside a paragraph a span does not separate: "Hel" and "lo" make "Hello".
  const Loose loose[] = {
      {"<draw:frame><svg:title>Titre</svg:title><svg:desc>Description</svg:desc>"
       "<draw:text-box><text:p>Corps</text:p></draw:text-box></draw:frame>",
       "Titre Description Corps", "Corps"},
      {"<draw:frame><draw:text-box><text:p>Corps</text:p></draw:text-box><svg:title>R&amp;D</svg:title>"
       "<!-- note -->fin</draw:frame>",
       "Corps R&D fin", "Corps"},
      {"<draw:custom-shape>un<draw:enhanced-geometry/>deux</draw:custom-shape>", "un deux", ""},
      {"<draw:frame><draw:text-box>avant<text:p>Hel<text:span>lo</text:span></text:p>après</draw:text-box>"
       "</draw:frame>",
       "avant Hello après", "avant Hello après"},
  };
  for (const auto& c : loose) {
    auto xml = std::string("<draw:page>") + c.page + "</draw:page>";
    auto page = odf::parse_odp_content(xml);
    ASSERT_TRUE(page) << xml;
    ASSERT_EQ(page->size(), 1u) << xml;
    EXPECT_EQ((*page)[0].text, c.text) << xml;
    ASSERT_EQ((*page)[0].shapes.size(), 1u) << xml;
    EXPECT_EQ((*page)[0].shapes[0].text, c.shape) << xml;
  }
  auto bad = odf::parse_odp_content("<draw:page><text:p></draw:page>");
  ASSERT_FALSE(bad);
  // With 0 as its second argument rfind can match only at the very start, so a result of 0 means
  // the message begins with this prefix. Unlike extract_text, this parser refuses malformed
  // markup.
  EXPECT_EQ(bad.error().display().rfind("Invalid format: XML parsing error: ", 0), 0u);
}

// A page or shape attribute that cannot be read (malformed, given twice, not
// UTF-8) counts as absent; the other attributes of the tag still count.
TEST(OfficeText, PageAndShapeAttributesPassOverTheUnreadable) {
  struct Case {
    const char* page;   // attributes of the draw:page tag
    const char* frame;  // attributes of the draw:frame tag
    std::string name;   // of the slide
    std::optional<std::string> shape_name, x, y, style;
    uint8_t kind;
  };
  // An unquoted value makes its attribute unreadable, but the ones after it are still read:
  // svg:x=1cm is lost and svg:y is kept. When a name is given twice the first stands, and a
  // missing space between two attributes does no harm. The style is the first readable one of the
  // draw and presentation style names, so "pr1" is used only in the row where the draw one is
  // bare. A page without a readable name becomes "Slide1".
  const Case cases[] = {
      {"draw:name=\"intro\"", "draw:name=\"a\" svg:x=\"1cm\" svg:y=\"2cm\"", "intro", "a", "1cm", "2cm", {}, 0},
      {"bogus draw:name=\"intro\"",
       "svg:x=1cm svg:y=\"2cm\" presentation:class=\"title\"",
       "intro",
       {},
       {},
       "2cm",
       {},
       1},
      {"draw:name=\"p\" draw:name=\"q\"",
       "draw:name=\"a\" draw:name=\"b\" svg:x=\"3cm\"svg:y=\"4cm\"",
       "p",
       "a",
       "3cm",
       "4cm",
       {},
       0},
      {"draw:name=intro",
       "draw:style-name=\"gr1\" draw:style-name=\"gr2\" presentation:style-name=\"pr1\"",
       "Slide1",
       {},
       {},
       {},
       "gr1",
       0},
      {"",
       "draw:style-name=bare presentation:style-name=\"pr1\" presentation:class='subtitle'",
       "Slide1",
       {},
       {},
       {},
       "pr1",
       1},
      {"draw:name=\"\xff\"", "draw:name=\"\xfe\" svg:x=\"5cm\"", "Slide1", {}, "5cm", {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto xml = std::string("<draw:page ") + c.page + "><draw:frame " + c.frame +
               "><draw:text-box><text:p>t</text:p></draw:text-box></draw:frame></draw:page>";
    auto slides = odf::parse_odp_content(xml);
    ASSERT_TRUE(slides) << xml;
    // ASSERT rather than EXPECT, because the element is taken by index just below and reading it
    // from an empty list would be undefined. The check on the shapes stands there for the same
    // reason.
    ASSERT_EQ(slides->size(), 1u) << xml;
    const auto& slide = (*slides)[0];
    EXPECT_EQ(slide.name, c.name) << xml;
    ASSERT_EQ(slide.shapes.size(), 1u) << xml;
    const auto& shape = slide.shapes[0];
    EXPECT_EQ(shape.name, c.shape_name) << xml;
    EXPECT_EQ(shape.x, c.x) << xml;
    EXPECT_EQ(shape.y, c.y) << xml;
    EXPECT_EQ(shape.style_name, c.style) << xml;
    EXPECT_EQ(shape.kind, c.kind) << xml;
    EXPECT_EQ(shape.text, "t") << xml;
  }
}

}  // namespace
}  // namespace mangou

namespace mangou {
namespace {

TEST(OdfNames, PrefixesResolveThroughTheFixedTable) {
  using odf::elements::QualifiedName;
  struct Case {
    const char* name;
    const char* local;
    std::optional<std::string> uri;
  };
  // The name is split at the first colon, so "style:a:b" has the local part "a:b". Prefixes are
  // compared with their case, and parse sees nothing but the name: declarations in a document
  // cannot change what a prefix means. An unknown or empty prefix is still removed from the local
  // part and merely leaves the namespace unset. A known prefix with nothing after it keeps its
  // namespace and an empty local part.
  const Case cases[] = {
      {"text:p", "p", "urn:oasis:names:tc:opendocument:xmlns:text:1.0"},
      {"p", "p", std::nullopt},
      {"inconnu:p", "p", std::nullopt},
      {"text:", "", "urn:oasis:names:tc:opendocument:xmlns:text:1.0"},
      {":p", "p", std::nullopt},
      {"TEXT:p", "p", std::nullopt},
      {"style:a:b", "a:b", "urn:oasis:names:tc:opendocument:xmlns:style:1.0"},
      {"anim:par", "par", "urn:oasis:names:tc:opendocument:xmlns:animation:1.0"},
      {"xsi:type", "type", "http://www.w3.org/2001/XMLSchema-instance"},
      {"dc:title", "title", "http://purl.org/dc/elements/1.1/"},
      {"rdfa:about", "about", "http://docs.oasis-open.org/opendocument/meta/rdfa#"},
      {"koffice:x", "x", "http://www.koffice.org/2005/"},
  };
  for (const auto& c : cases) {
    auto q = QualifiedName::parse(c.name);
    // The full name is kept as written beside its two parts, even when the prefix is unknown.
    EXPECT_EQ(q.name, c.name);
    EXPECT_EQ(q.local_name, c.local) << c.name;
    EXPECT_EQ(q.namespace_uri, c.uri) << c.name;
  }
}

TEST(OdfStyles, CollectsNamedStyles) {
  // One input covers the ways in which a style is kept or left out. A is defined twice and B lies
  // deeper in the tree; the others have no name, no content, or no end. A style that breaks off
  // does not spoil those read before it.
  auto map = odf::parse_styles(
      "<office:styles><style:style style:name=\"A\"><style:text-properties fo:font-size=\"12pt\"/>"
      "<style:paragraph-properties/></style:style>"
      "<style:style style:name=\"A\"><style:text-properties fo:font-weight=\"bold\"><x:deep y=\"1\"/>"
      "</style:text-properties></style:style>"
      "<style:style><style:text-properties fo:color=\"red\"/></style:style>"
      "<style:style style:name=\"self-closing\"/>"
      "<deep><style:style style:name=\"B\"><style:graphic-properties draw:stroke=\"none\"/></style:style></deep>"
      "<style:style style:name=\"cut\"><style:text-properties");
  ASSERT_EQ(map.size(), 2u);
  const auto& a = map.at("A");
  EXPECT_EQ(a.text.font_weight, "bold");
  // The second A replaces the first as a whole. Nothing is merged, so the font size given only in
  // the first definition is gone.
  EXPECT_FALSE(a.text.font_size);
  // Only the property group itself is recorded as a child of the style. The x:deep element inside
  // the group is not kept, so that child has no children.
  ASSERT_EQ(a.element.children.size(), 1u);
  EXPECT_TRUE(a.element.children[0].children.empty());
  EXPECT_EQ(map.at("B").graphic.stroke, "none");
  EXPECT_FALSE(map.at("B").text.font_size);

  EXPECT_EQ(a.element.name.namespace_uri, "urn:oasis:names:tc:opendocument:xmlns:style:1.0");
  EXPECT_EQ(a.element.children[0].name.local_name, "text-properties");

  // An attribute that cannot be read or decoded is passed over, on the style
  // and on its property groups alike; the other attributes stay.
  auto lenient = odf::parse_styles(
      "<style:style bogus style:name=\"C\" style:name=\"D\" style:family=text style:parent-style-name=\"P\""
      " x=\"\xff\"><style:text-properties fo:font-size=\"12pt\" fo:color=red fo:font-weight=\"bold\""
      " fo:font-size=\"14pt\"/></style:style>");
  ASSERT_EQ(lenient.size(), 1u);
  const auto& c = lenient.at("C");
  // Four attributes drop out: the bare word, the second style:name, the unquoted family and the
  // value that is not UTF-8. The style is filed under C, the first name, not under D.
  EXPECT_EQ(c.element.attributes,
            (std::map<std::string, std::string>{{"style:name", "C"}, {"style:parent-style-name", "P"}}));
  // The same rule inside the property group: the first font size stands against the repeated one,
  // and the unquoted colour is absent, while the weight written between them is still read.
  EXPECT_EQ(c.text.font_size, "12pt");
  EXPECT_EQ(c.text.font_weight, "bold");
  EXPECT_FALSE(c.text.color);

  // The text document's registry: automatic styles of the content replace common ones.
  auto doc = odf::open_odt_from_bytes(read_fixture("mots.odt")).value();
  // at() throws for a missing key, so the presence of the style is asserted first to get a clear
  // failure.
  ASSERT_TRUE(doc.style_registry.count("T1"));
  EXPECT_EQ(doc.style_registry.at("T1").text.font_weight, "bold");
}

}  // namespace
}  // namespace mangou

namespace mangou {
namespace {

TEST(OoxmlSlides, SlideListFailsAsAWholeButTextSkipsBadSlides) {
  // The package is handed over by unique_ptr and belongs to the presentation from then on. The
  // main part used below is a pointer into it, so pres has to outlive that pointer.
  auto pkg = std::make_unique<ooxml::opc::OpcPackage>(
      ooxml::opc::OpcPackage::open(read_fixture("packages/dangling_slide.pptx")).value());
  auto pres = ooxml::open_presentation_package(std::move(pkg)).value();
  const auto* main = pres.package->main_document_part().value();
  // Listing the ids only reads the slide list and does not look at the relationships, so rId9 is
  // still among them. It is slide_parts, resolving each id, that meets the unknown one and fails
  // for the whole list.
  EXPECT_EQ(ooxml::pptx::slide_ids(*main).value(), (std::vector<std::string>{"rId1", "rId2", "rId9"}));
  auto all = ooxml::presentation::slide_parts(*main, *pres.package);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().number(), 0);
  EXPECT_EQ(all.error().display(), "Relationship not found: rId: rId9");

  // A slide relationship whose target is not among the package's parts.
  const std::string slide_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
  // The reader is filled by hand because load_package would already refuse a package whose slide
  // part is missing. from_reader makes no such check, which lets slide_parts meet the gap itself.
  ooxml::opc::PackageReader reader;
  reader.package_relationships.push_back(
      {"/", "rId1", std::string(ooxml::opc::kOfficeDocumentRelType), "ppt/presentation.xml", "Internal"});
  ooxml::opc::SerializedPart presentation{
      ooxml::opc::PackURI::make("/ppt/presentation.xml").value(),
      "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
      pv::Bytes::from_string("<p:presentation><p:sldIdLst><p:sldId r:id=\"rId1\"/></p:sldIdLst></p:presentation>"),
      {{"/ppt", "rId1", slide_type, "slides/slide1.xml", "Internal"}}};
  reader.parts.push_back(std::move(presentation));
  auto partial = ooxml::opc::OpcPackage::from_reader(std::move(reader));
  // The target "slides/slide1.xml" is resolved against the base "/ppt" of the relationship, which
  // gives the full name quoted in the error.
  auto lacking = ooxml::presentation::slide_parts(*partial.main_document_part().value(), partial);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().display(), "Part not found: /ppt/slides/slide1.xml");

  auto broken_pkg = ooxml::opc::OpcPackage::open(read_fixture("packages/broken_slide.pptx")).value();
  // Finding the slide part succeeds; only reading its text fails. That split lets the
  // presentation's text pass over such a slide, as the "Un\n\nTrois" case further up expects from
  // the same file.
  auto broken = ooxml::presentation::slide_part(*broken_pkg.main_document_part().value(), broken_pkg, "rId2").value();
  EXPECT_FALSE(ooxml::presentation::slide_text(broken));
}

TEST(OoxmlSlides, ASlidePartListedAgainGivesItsTextOnce) {
  const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
  const std::string slide = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
  auto slide_xml = [](const char* t) {
    return std::string("<p:sld><a:p><a:r><a:t>") + t + "</a:t></a:r></a:p></p:sld>";
  };
  // Four list entries lead to two parts. rId2 is listed twice, and rId3 has a target spelled
  // differently, "slides/../slides/slide1.xml", that resolves to the same part as rId2.
  auto bytes = package({
      {"[Content_Types].xml",
       "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/ppt/presentation.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/></Types>"},
      {"_rels/.rels", rels_xml(rel("rId1", "ppt/presentation.xml", office))},
      {"ppt/_rels/presentation.xml.rels",
       rels_xml(rel("rId2", "slides/slide1.xml", slide) + rel("rId3", "slides/../slides/slide1.xml", slide) +
                rel("rId4", "slides/slide2.xml", slide))},
      {"ppt/presentation.xml",
       "<p:presentation><p:sldIdLst><p:sldId r:id=\"rId2\"/><p:sldId r:id=\"rId3\"/><p:sldId r:id=\"rId4\"/>"
       "<p:sldId r:id=\"rId2\"/></p:sldIdLst></p:presentation>"},
      {"ppt/slides/slide1.xml", slide_xml("Un")},
      {"ppt/slides/slide2.xml", slide_xml("Deux")},
  });
  // Repeats are recognised by the part reached, not by the id or by the spelling of the target.
  // The first mention fixes the place of the slide, and the later ones add neither text nor a
  // blank line.
  EXPECT_EQ(slides_text(std::move(bytes)), "Un\n\nDeux");
}

// Each slide entry gives its first relationship id; an attribute that cannot
// be read is passed over, the others of the entry still count.
TEST(OoxmlSlides, SlideIdsTakeTheFirstRelationshipIdOfEachEntry) {
  struct Case {
    const char* list;
    std::vector<std::string> ids;
  };
  // An id attribute is taken with or without a prefix, but its value must begin with "rId", so the
  // numeric 256 and "x7" are passed over and an entry with nothing else gives no id at all. "rId"
  // alone is enough. In the row with "x", the second r:id is a repeat and therefore unreadable,
  // which leaves the plain id "rId8". Order and repeats of the entries are kept; dropping repeated
  // slides is not done at this level.
  const Case cases[] = {
      {"<p:sldId id=\"256\" r:id=\"rId2\"/><sldId r:id=\"rId1\"></sldId><p:sldId r:id=\"rId2\"/>",
       {"rId2", "rId1", "rId2"}},
      {"<p:sldId id=\"256\" r:id=\"x7\"/><p:sldId r:id=\"rId\"/>", {"rId"}},
      {"<p:sldId junk r:id=\"rId3\"/>", {"rId3"}},
      {"<p:sldId id=256 r:id=\"rId4\"/>", {"rId4"}},
      {"<p:sldId r:id=\"rId5\" r:id=\"rId6\"/>", {"rId5"}},
      {"<p:sldId r:id=\"x\" r:id=\"rId7\" id=\"rId8\"/>", {"rId8"}},
      {"<p:sldId r:id=\"rId9\"id=\"300\"/>", {"rId9"}},
      {"<p:sldId \"q\" r:id=\"rId10\"/>", {"rId10"}},
  };
  for (const auto& c : cases) {
    // The package is put together without a zip, so a malformed list reaches slide_ids as it
    // stands and no other step can reject it first.
    ooxml::opc::PackageReader reader;
    reader.package_relationships.push_back(
        {"/", "rId1", std::string(ooxml::opc::kOfficeDocumentRelType), "ppt/presentation.xml", "Internal"});
    reader.parts.push_back({ooxml::opc::PackURI::make("/ppt/presentation.xml").value(),
                            "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
                            pv::Bytes::from_string(std::string("<p:presentation><p:sldIdLst>") + c.list +
                                                   "</p:sldIdLst></p:presentation>"),
                            {}});
    auto pkg = ooxml::opc::OpcPackage::from_reader(std::move(reader));
    auto ids = ooxml::pptx::slide_ids(*pkg.main_document_part().value());
    ASSERT_TRUE(ids) << c.list;
    EXPECT_EQ(*ids, c.ids) << c.list;
  }

  // An id value that is not UTF-8 fails the list with the decoder's words.
  ooxml::opc::PackageReader reader;
  reader.package_relationships.push_back(
      {"/", "rId1", std::string(ooxml::opc::kOfficeDocumentRelType), "ppt/presentation.xml", "Internal"});
  // The literal is split after the escape because a hex escape takes in all the hex digits that
  // follow; written in one piece, the digit 1 would become part of it.
  reader.parts.push_back({ooxml::opc::PackURI::make("/ppt/presentation.xml").value(),
                          "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
                          pv::Bytes::from_string("<p:presentation><p:sldIdLst><p:sldId r:id=\"rId\xff"
                                                 "1\"/>"
                                                 "</p:sldIdLst></p:presentation>"),
                          {}});
  auto pkg = ooxml::opc::OpcPackage::from_reader(std::move(reader));
  auto bad = ooxml::pptx::slide_ids(*pkg.main_document_part().value());
  ASSERT_FALSE(bad);
  // The position is counted within the attribute value: "rId" fills bytes 0 to 2, so the bad byte
  // is at index 3. Bad encoding is thus an error here, although other unreadable attributes are
  // passed over.
  EXPECT_EQ(bad.error().display(), "XML error: invalid utf-8 sequence of 1 bytes from index 3");
}

}  // namespace
}  // namespace mangou

namespace mangou {
namespace {

// A Word package with one property part beside the main part.
pv::Bytes word_package_with_part(const std::string& name, const std::string& type, const std::string& xml) {
  const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
  // The name comes without a leading slash, as the zip and the relationship target need it; the
  // override adds the slash itself. The relationship to the part is required, since the loader
  // reads only what relationships reach. Its type is the neutral default of rel, so the property
  // readers have to find the part by content type.
  return package({
      {"[Content_Types].xml",
       "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
       "<Override PartName=\"/" +
           name + "\" ContentType=\"" + type + "\"/></Types>"},
      {"_rels/.rels", rels_xml(rel("rId1", "word/document.xml", office) + rel("rId2", name))},
      {"word/document.xml", "<w:document><w:p><w:r><w:t>x</w:t></w:r></w:p></w:document>"},
      {name, xml},
  });
}

// The custom properties variant; the caller supplies the full markup of the part, root element
// included.
pv::Bytes word_package_with(const std::string& custom_xml) {
  return word_package_with_part("docProps/custom.xml",
                                "application/vnd.openxmlformats-officedocument.custom-properties+xml", custom_xml);
}

TEST(OoxmlProperties, CustomProperties) {
  // The value() call on the package insists that the package opens whatever the body holds. A
  // failure returned from here therefore comes from the property reader.
  auto load = [](const std::string& body) {
    auto pkg = ooxml::opc::OpcPackage::open(word_package_with("<Properties xmlns:vt=\"v\">" + body + "</Properties>"));
    return ooxml::read_custom_properties(pkg.value());
  };
  auto props = load(
                   "<property pid=\"2\" name=\"Projet\"><vt:lpwstr>Parlevox</vt:lpwstr></property>"
                   "<property pid=\"7\" name=\"Pages\"><vt:i4>-12</vt:i4></property>"
                   "<property pid=\"3\" name=\"Vrai\"><vt:bool>TRUE</vt:bool></property>"
                   "<property pid=\"4\" name=\"Quand\"><vt:filetime>116444736000000000</vt:filetime></property>"
                   "<property name=\"sans pid\"><vt:lpwstr>ignorée</vt:lpwstr></property>")
                   .value();
  // One more than the highest id seen, 7, and not one more than the number of properties or than
  // the last id read, 4.
  EXPECT_EQ(props.next_property_id, 8);
  // Five properties are written but the one without a pid is left out, without an error.
  ASSERT_EQ(props.properties.size(), 4u);
  EXPECT_EQ(props.properties.at("Projet").value.text, "Parlevox");
  EXPECT_EQ(props.properties.at("Pages").value.integer, -12);
  EXPECT_TRUE(props.properties.at("Vrai").value.boolean);
  // A file time counts 100-nanosecond steps from the start of 1601; the number in the input is the
  // start of 1970, so the time since the epoch is 0.
  EXPECT_EQ(props.properties.at("Quand").value.time.time_since_epoch().count(), 0);

  // Signed numbers may carry a "+", ids included.
  auto plus = load(
                  "<property pid=\"+9\" name=\"a\"><vt:i4>+5</vt:i4></property>"
                  "<property pid=\"2\" name=\"b\"><vt:i8>+6</vt:i8></property>"
                  "<property pid=\"3\" name=\"c\"><vt:r4>+0.5</vt:r4></property>")
                  .value();
  ASSERT_EQ(plus.properties.size(), 3u);
  EXPECT_EQ(plus.properties.at("a").id, 9);
  EXPECT_EQ(plus.properties.at("a").value.integer, 5);
  EXPECT_EQ(plus.properties.at("b").value.integer, 6);
  EXPECT_EQ(plus.properties.at("c").value.real, 0.5);
  EXPECT_EQ(plus.next_property_id, 10);

  // An empty error marks a body that must load. The others hold the start of the expected message.
  struct Bad {
    const char* body;
    const char* error;
  };
  // The reader is strict about a known value element: a number out of range, a trailing letter or
  // a decimal comma fails the whole part. An unknown element such as vt:blob is merely ignored. An
  // attribute given twice is also an error here, whereas slide lists and OpenDocument tags pass
  // over the repeat.
  const Bad bads[] = {
      // Numbers fail with the integer and number parsers' own descriptions.
      {"<property pid=\"2\" name=\"n\"><vt:i4>9999999999</vt:i4></property>",
       "Invalid format: Invalid i4 value: number too large to fit in target type"},
      {"<property pid=\"2\" name=\"n\"><vt:i8>-99999999999999999999</vt:i8></property>",
       "Invalid format: Invalid i8 value: number too small to fit in target type"},
      {"<property pid=\"2\" name=\"n\"><vt:i4>12a</vt:i4></property>",
       "Invalid format: Invalid i4 value: invalid digit found in string"},
      {"<property pid=\"2\" name=\"n\"><vt:filetime>99999999999999999999</vt:filetime></property>",
       "Invalid format: Invalid filetime value: number too large to fit in target type"},
      {"<property pid=\"2\" name=\"n\"><vt:r8>1,5</vt:r8></property>",
       "Invalid format: Invalid r8 value: invalid float literal"},
      {"<property pid=\"2\" name=\"n\"><vt:bool>peut-être</vt:bool></property>",
       "Invalid format: Invalid bool value: peut-être"},
      {"<property pid=\"2\" name=\"n\"><vt:blob>x</vt:blob></property>", ""},  // not a value element
      {"<property pid=\"2\" pid=\"3\"/>", "XML error: Failed to parse attribute: duplicate attribute 'pid'"},
  };
  for (const auto& b : bads) {
    auto r = load(b.body);
    if (std::string(b.error).empty()) {
      EXPECT_TRUE(r) << b.body;
      continue;
    }
    ASSERT_FALSE(r) << b.body;
    // strlen gives the length of the expected start, so whatever follows it in the message is not
    // compared.
    EXPECT_EQ(r.error().display().substr(0, std::strlen(b.error)), b.error) << b.body;
  }
  // A part that is not UTF-8 fails with the decoder's description of the
  // first bad byte, counted from the part's start.
  const std::string prefix = "<Properties xmlns:vt=\"v\">";
  auto not_utf8 = load("<property pid=\"2\" name=\"n\"><vt:lpwstr>\xe9t\xe9</vt:lpwstr></property>");
  ASSERT_FALSE(not_utf8);
  // The two tags before the text, the property tag with 27 bytes and vt:lpwstr with 11, make up
  // the 38. The byte 0xE9 announces a longer sequence, but the "t" after it cannot continue one,
  // so a single byte is reported as invalid.
  EXPECT_EQ(
      not_utf8.error().display(),
      fmt::format("XML error: Invalid UTF-8 in custom properties: invalid utf-8 sequence of 1 bytes from index {}",
                  prefix.size() + 38));
  // A value whose next event cannot be read is passed over and the walk goes
  // on; the pending name and id stay for the next value.
  auto recovered = load(
      "<property pid=\"2\" name=\"a\"><vt:i4></vt:i8></property>"
      "<property pid=\"3\"><vt:lpwstr>x</vt:lpwstr></property>");
  ASSERT_TRUE(recovered) << recovered.error().display();
  ASSERT_EQ(recovered->properties.size(), 1u);
  // The name "a" comes from the first property, whose value was lost, and the id 3 from the
  // second, which has no name. The first value read successfully, "x", is stored under that
  // mixture, and the next id follows from the 3.
  EXPECT_EQ(recovered->properties.at("a").id, 3);
  EXPECT_EQ(recovered->properties.at("a").value.text, "x");
  EXPECT_EQ(recovered->next_property_id, 4);
  // An empty-element value consumes the event after it, here the second value.
  auto consumed = load("<property pid=\"2\" name=\"n\"><vt:lpwstr/><vt:lpwstr>x</vt:lpwstr></property>").value();
  EXPECT_TRUE(consumed.properties.empty());
  // A file time before 1970 off a whole second has no valid form.
  auto off_second = load("<property pid=\"2\" name=\"t\"><vt:filetime>116444735999999999</vt:filetime></property>");
  // This is one step of 100 nanoseconds before 1970. The seconds and the remainder are what
  // matters: the same distance in whole seconds is accepted, as the last check on file times
  // shows.
  ASSERT_FALSE(off_second);
  EXPECT_EQ(off_second.error().display(), "Invalid format: Invalid filetime value: 116444735999999999");
  // A file time whose instant lies outside the 64-bit nanosecond range is
  // out of range, never a wrapped-around date.
  for (const char* out_of_range : {"0", "-1", "9223372036854775807"}) {
    // A signed 64-bit count of nanoseconds reaches about 292 years to either side of 1970. The
    // value 0 means 1601, some 369 years before, -1 lies just beyond that, and the largest 64-bit
    // value lies many thousands of years ahead.
    auto far =
        load(fmt::format("<property pid=\"2\" name=\"t\"><vt:filetime>{}</vt:filetime></property>", out_of_range));
    ASSERT_FALSE(far) << out_of_range;
    EXPECT_EQ(far.error().display(), fmt::format("Invalid format: Invalid filetime value: {}", out_of_range));
  }
  // Ten million steps of 100 nanoseconds before 1970 are exactly one second, so the result is -1
  // second and the value is valid although negative.
  EXPECT_EQ(load("<property pid=\"2\" name=\"t\"><vt:filetime>116444735990000000</vt:filetime></property>")
                .value()
                .properties.at("t")
                .value.time.time_since_epoch(),
            std::chrono::seconds(-1));

  // An unreadable custom part never stops the document from opening.
  auto doc =
      open_document_from_bytes(word_package_with("<Properties><property pid=\"2\" name=\"n\">"
                                                 "<vt:i8>x</vt:i8></property></Properties>"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(document_text(*doc).value(), "x");
}

}  // namespace
}  // namespace mangou

namespace mangou {
namespace {

TEST(OoxmlProperties, CorePropertiesAndDates) {
  // Wraps the fields in the root element and stores the part under an unusual name, so that a
  // lookup by the customary path would find nothing.
  auto core_package = [](const std::string& core) {
    return word_package_with_part("props/kern.xml", "application/vnd.openxmlformats-package.core-properties+xml",
                                  "<cp:coreProperties>" + core + "</cp:coreProperties>");
  };
  // Stored under another name, found by its content type.
  auto pkg = ooxml::opc::OpcPackage::open(core_package("<dc:title>Titre <!-- note --> en deux</dc:title>"
                                                       "<dc:subject>   </dc:subject>"
                                                       "<dc:creator><![CDATA[cache]]></dc:creator>"
                                                       "<cp:keywords/>"
                                                       "<cp:revision>0000000000042</cp:revision>"
                                                       "<cp:category>R&amp;D</cp:category>"
                                                       "<dc:created>2024-03-01T10:00:00Z</dc:created>"
                                                       "<dcterms:created>2024-03-01T10:00:00+02:00</dcterms:created>"
                                                       "<dcterms:modified>2024-03-01</dcterms:modified>"
                                                       "<cp:lastPrinted>2024-03-01T10:00:00</cp:lastPrinted>"
                                                       "<dc:language>fr</dc:language>"))
                 .value();
  auto props = ooxml::read_core_properties(pkg).value();
  EXPECT_EQ(props.title, "Titreen deux");  // each run trimmed, joined with nothing
  // Three ways of holding no text all read as absent: only spaces, a CDATA section and a
  // self-closed element.
  EXPECT_FALSE(props.subject);
  EXPECT_FALSE(props.creator);
  EXPECT_FALSE(props.keywords);
  // The revision is read as a number and written back, so the leading zeros vanish however many
  // there are.
  EXPECT_EQ(props.revision, "42");
  EXPECT_EQ(props.category, "R&D");
  using namespace std::chrono;
  const DateTime ten = sys_days(2024y / March / 1) + hours(10);
  // 10:00 at an offset of +02:00 is 08:00 in universal time. The dc:created element before it says
  // 10:00Z, so the expected value also shows that it is the dcterms element that decides.
  EXPECT_EQ(props.created, ten - hours(2));
  EXPECT_FALSE(props.modified);  // a date alone has none of the accepted forms
  // A time without a zone is taken as universal time, not as the local time of the machine.
  EXPECT_EQ(props.last_printed, ten);

  struct Date {
    const char* text;
    std::optional<DateTime> at;
  };
  // The offset is subtracted: 10:00 at -01:30 is 11:30 universal time, 90 minutes later. The zone
  // may be left out only when the seconds are whole; ".5" needs one. The separators are accepted
  // in lower case, and a date that does not exist, such as 30 February, is refused rather than
  // moved into March.
  const Date dates[] = {
      {"2024-03-01T10:00:00Z", ten}, {"2024-03-01T10:00:00.5Z", ten + milliseconds(500)},
      {"2024-03-01t10:00:00z", ten}, {"2024-03-01T10:00:00-01:30", ten + minutes(90)},
      {"2024-03-01T10:00:00", ten},  {"2024-03-01T10:00:00.5", std::nullopt},
      {"2024-03-01", std::nullopt},  {"2024-02-30T10:00:00Z", std::nullopt},
      {"hier", std::nullopt},
  };
  for (const auto& d : dates) {
    auto r = ooxml::parse_w3cdtf(d.text);
    if (d.at) {
      EXPECT_EQ(r.value(), *d.at) << d.text;
    } else {
      // The error repeats the rejected text unchanged after a fixed opening.
      ASSERT_FALSE(r) << d.text;
      EXPECT_EQ(r.error().display(), std::string("Invalid format: Invalid datetime format: ") + d.text);
    }
  }
  // A core part that is not UTF-8 fails with the decoder's description.
  auto latin1 = ooxml::opc::OpcPackage::open(core_package("<dc:title>\xc9t\xe9</dc:title>")).value();
  auto refused = ooxml::read_core_properties(latin1);
  ASSERT_FALSE(refused);
  // The root tag takes 19 bytes and the title tag 10, so the first byte of the title is at index
  // 29. 0xC9 would need a continuation byte, and "t" is none, so one byte is reported.
  EXPECT_EQ(refused.error().display(),
            "XML error: Invalid UTF-8 in core properties: invalid utf-8 sequence of 1 bytes from index 29");
  // A revision that does not fit in 32 bits leaves the field as it was.
  auto big = ooxml::opc::OpcPackage::open(core_package("<cp:revision>4294967296</cp:revision>")).value();
  EXPECT_FALSE(ooxml::read_core_properties(big).value().revision);
}

}  // namespace
}  // namespace mangou

namespace mangou {
namespace {

const char* const kOdtType = "application/vnd.oasis.opendocument.text";
const char* const kOdpType = "application/vnd.oasis.opendocument.presentation";

std::string manifest_xml(const std::string& entries) {
  return "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">" + entries +
         "</manifest:manifest>";
}

// An OpenDocument package written member by member; an empty text leaves the
// member out.
pv::Bytes odf_package(const std::string& mimetype, const std::string& manifest, const std::string& content,
                      const std::string& manifest_name = "META-INF/manifest.xml") {
  // The empty string means "leave out", so an empty member cannot be asked for through this
  // helper.
  std::vector<zip_testing::Member> m;
  if (!mimetype.empty()) m.push_back({"mimetype", mimetype, 0});
  if (!manifest.empty()) m.push_back({manifest_name, manifest, 8});
  if (!content.empty()) m.push_back({"content.xml", content, 8});
  return pv::Bytes::from_string(zip_testing::build_zip(m).bytes);
}

TEST(OdfPackage, OpeningChecksAndTheirTexts) {
  const std::string manifest = manifest_xml("<manifest:file-entry manifest:full-path=\"/\"/>");
  const std::string body = "<office:text><text:p>Bonjour</text:p></office:text>";
  struct Case {
    const char* what;
    pv::Bytes bytes;
    bool presentation;
    std::string expected;  // the text, or the error's display
  };
  // Each row breaks one thing in an otherwise sound package. A member that cannot be decoded is
  // reported like an absent one for the mimetype and the manifest, but the content has an error of
  // its own. A manifest at the root is accepted in place of the usual folder. The text template
  // opens as text, line feed included. An attribute given twice refuses the manifest, where the
  // style reader would keep the first.
  const Case cases[] = {
      {"no archive", pv::Bytes::from_string("PK\x03\x04 pas une archive"), false,
       "Invalid format: Invalid ZIP archive"},
      {"no mimetype", odf_package("", manifest, body), false, "Invalid format: No mimetype file found in ODF package"},
      {"mimetype not UTF-8", odf_package("\xff", manifest, body), false,
       "Invalid format: No mimetype file found in ODF package"},
      {"no manifest", odf_package(kOdtType, "", body), false, "Invalid format: No manifest.xml found in ODF package"},
      {"manifest at the root", odf_package(kOdtType, manifest, body, "manifest.xml"), false, "Bonjour"},
      {"manifest malformed", odf_package(kOdtType, "<manifest:manifest><a></b>", body), false,
       "Invalid format: XML parsing error: "},
      {"manifest attribute twice",
       odf_package(kOdtType, manifest_xml("<manifest:file-entry manifest:full-path=\"/\" manifest:full-path=\"/\"/>"),
                   body),
       false, "Invalid format: Invalid attribute in manifest"},
      // The manifest is read as UTF-8 text first, so a value that is not
      // UTF-8 makes the manifest unreadable.
      {"manifest value not UTF-8",
       odf_package(kOdtType, manifest_xml("<manifest:file-entry manifest:media-type=\"\xff\" manifest:full-path/>"),
                   body),
       false, "Invalid format: No manifest.xml found in ODF package"},
      {"spreadsheet as text", odf_package("application/vnd.oasis.opendocument.spreadsheet", manifest, body), false,
       "Invalid format: Not an ODT file: MIME type is application/vnd.oasis.opendocument.spreadsheet"},
      {"spreadsheet as slides", odf_package("application/vnd.oasis.opendocument.spreadsheet", manifest, body), true,
       "Invalid format: Not an ODP file: MIME type is application/vnd.oasis.opendocument.spreadsheet"},
      {"text template", odf_package("application/vnd.oasis.opendocument.text-template\n", manifest, body), false,
       "Bonjour"},
      {"no content", odf_package(kOdtType, manifest, ""), false, "Invalid format: File not found: content.xml"},
      {"content not UTF-8", odf_package(kOdtType, manifest, "<a>\xff</a>"), false,
       "Invalid format: Invalid UTF-8 in XML content"},
  };
  // The two readers are called directly, so their own checks of the type are reached; the public
  // entry points detect the format first and would turn a spreadsheet away with another message.
  for (const auto& c : cases) {
    std::string got;
    if (c.presentation) {
      auto p = odf::open_odp_from_bytes(c.bytes);
      got = p ? "opened" : p.error().display();
    } else {
      auto d = odf::open_odt_from_bytes(c.bytes);
      got = d ? odf::extract_text(d->content) : d.error().display();
    }
    // Compared as a prefix because the parser's own description follows some of the messages. The
    // complete result is printed when the beginnings differ.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }

  auto pkg =
      odf::OdfPackage::open(
          odf_package(
              kOdpType,
              manifest_xml("<manifest:file-entry manifest:full-path=\"a\" manifest:size=\"+12\"/>"
                           "<manifest:file-entry manifest:full-path=\"b\" manifest:size=\"-1\"/>"
                           "<manifest:file-entry manifest:full-path=\"c\" manifest:size=\"000000000000000000000012\" "
                           "manifest:media-type=\"x-encrypted\"/>"
                           "<manifest:file-entry manifest:media-type=\"sans chemin\"/>"
                           "<manifest:file-entry manifest:full-path=\"a\" "
                           "manifest:media-type=\"second\"></manifest:file-entry>"),
              body))
          .value();
  EXPECT_EQ(pkg.mimetype, kOdpType);
  // Without an entry for the root path the manifest falls back to the text type, even though this
  // package is a presentation. The type in the manifest and pkg.mimetype can therefore differ.
  EXPECT_EQ(pkg.manifest.mime_type, kOdtType);  // no entry for "/"
  // Five entries are written. The one without a path is dropped, and the two for "a" share one
  // key, which leaves a, b and c.
  ASSERT_EQ(pkg.manifest.entries.size(), 3u);
  EXPECT_EQ(pkg.manifest.entries.at("a").media_type, "second");
  // The later entry for "a" replaces the earlier one entirely: it has no size, so the 12 given
  // before is not carried over.
  EXPECT_FALSE(pkg.manifest.entries.at("a").size);
  // A size is unsigned, so "-1" is unreadable and counts as not given; the entry itself stays.
  EXPECT_FALSE(pkg.manifest.entries.at("b").size);
  // Twenty-four digits are fine as long as the value fits: leading zeros do not count as overflow.
  EXPECT_EQ(pkg.manifest.entries.at("c").size, 12u);
  EXPECT_TRUE(pkg.manifest.entries.at("c").opaque);
}

// Slides are joined by a blank line, an empty slide included once text came before it.
TEST(OdfPackage, PresentationTextJoinsEverySlide) {
  const std::string manifest = manifest_xml("<manifest:file-entry manifest:full-path=\"/\"/>");
  auto pages = [](std::vector<std::string> texts) {
    std::string xml = "<office:presentation>";
    // An empty text still writes a start tag and an end tag. A self-closed page would give no
    // slide at all and the empty-slide cases would test nothing.
    for (const auto& t : texts) xml += "<draw:page>" + (t.empty() ? "" : "<text:p>" + t + "</text:p>") + "</draw:page>";
    return xml + "</office:presentation>";
  };
  struct Case {
    std::vector<std::string> slides;
    std::string text;
  };
  // The separator is written before a slide only when the text so far is not empty. "A", empty,
  // "B" gives A, two line feeds, nothing, two more, then B. An empty slide in front adds nothing,
  // while one at the end still leaves its separator behind "A".
  const Case cases[] = {
      {{"A", "", "B"}, "A\n\n\n\nB"},
      {{"", "A"}, "A"},
      {{"A", ""}, "A\n\n"},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slides_text(odf_package(kOdpType, manifest, pages(c.slides))), c.text) << c.text;
}

}  // namespace
}  // namespace mangou

namespace mangou {
namespace {

TEST(OpcParts, KindsReferencesBytesAndTheMainPart) {
  using ooxml::opc::make_part;
  struct Kind {
    const char* content_type;
    bool xml;
  };
  // The content type decides, not the bytes. A "+xml" ending or the full "application/xml" makes
  // an XML part; the comparison heeds case, so "+XML" does not, and the bare word "xml" is not
  // enough.
  const Kind kinds[] = {
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", true},
      {"application/xml", true},
      {"image/png", false},
      {"application/x+XML", false},
      {"xml", false},
  };
  for (const auto& k : kinds) {
    auto p = make_part(PackURI::make("/a").value(), k.content_type, pv::Bytes());
    EXPECT_EQ(p->is_xml(), k.xml) << k.content_type;
    // is_xml and the class of the object must agree. Each part also passes the next cast, so an
    // XmlPart can be used wherever a BasicPart is expected.
    EXPECT_EQ(dynamic_cast<const ooxml::opc::XmlPart*>(p.get()) != nullptr, k.xml) << k.content_type;
    EXPECT_NE(dynamic_cast<const ooxml::opc::BasicPart*>(p.get()), nullptr) << k.content_type;
    EXPECT_EQ(p->relationships().base_uri(), "/") << k.content_type;
  }

  auto part = make_part(PackURI::make("/word/document.xml").value(), "application/xml",
                        pv::Bytes::from_string("<a r:id=\"rId5\"/><b r:id=\"rId50\"/><c r:id=\"rId5\"/>"));
  // "rId50" begins with "rId5" but must not be counted; a plain substring search would give 3.
  EXPECT_EQ(part->count_references("rId5"), 2u);
  // The earlier bytes stay valid after the replacement: whoever took them before keeps reading the
  // old content, while bytes() gives the new one.
  auto earlier = part->shared_bytes();
  part->replace_bytes(pv::Bytes::from_string("<new/>"));
  EXPECT_EQ(part->bytes(), "<new/>");
  EXPECT_EQ(earlier.to_string().substr(0, 3), "<a ");
  // These methods take the target first and the type second, the reverse of the ones on
  // Relationships. Both arguments are strings, so the compiler will not notice a swap.
  EXPECT_EQ(part->get_or_add_relationship("media/a.png", "img"), "rId1");
  EXPECT_EQ(part->get_or_add_relationship("media/a.png", "img"), "rId1");
  // The same target and type as an external relationship is a different relationship from the
  // internal one, so it gets an id of its own.
  EXPECT_EQ(part->get_or_add_external_relationship("media/a.png", "img"), "rId2");
  // The raw target can be read for an external relationship too; it is only the conversion to a
  // part name that fails for those.
  EXPECT_EQ(part->relationship_target("rId2").value(), "media/a.png");

  const std::string office(ooxml::opc::kOfficeDocumentRelType);
  struct Main {
    const char* what;
    std::vector<ooxml::opc::SerializedRelationship> rels;
    std::string error;
  };
  // Two relationships of this type are refused even when both lead to the same part, so the count
  // decides and not the target. In the last row the single relationship is sound but only /a.xml
  // was loaded.
  const Main mains[] = {
      {"none", {}, "Relationship not found: No relationship of type '" + office + "'"},
      {"two",
       {{"/", "rId1", office, "a.xml", "Internal"}, {"/", "rId2", office, "a.xml", "Internal"}},
       "Invalid relationship: Multiple relationships of type '" + office + "'"},
      {"external",
       {{"/", "rId1", office, "http://exemple.invalid/a.xml", "External"}},
       "Invalid relationship: Cannot get target_partname for external relationship"},
      {"target not loaded", {{"/", "rId1", office, "b.xml", "Internal"}}, "Part not found: /b.xml"},
  };
  for (const auto& m : mains) {
    ooxml::opc::PackageReader reader;
    reader.package_relationships = m.rels;
    reader.parts.push_back({PackURI::make("/a.xml").value(), "application/xml", pv::Bytes::from_string("<a/>"), {}});
    // Building the package accepts all four sets of relationships; the fault appears only when the
    // main part is asked for.
    auto pkg = ooxml::opc::OpcPackage::from_reader(std::move(reader));
    auto main = pkg.main_document_part();
    ASSERT_FALSE(main) << m.what;
    EXPECT_EQ(main.error().display(), m.error) << m.what;
  }
}

}  // namespace
}  // namespace mangou
