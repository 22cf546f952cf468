/*
 * Exercises the calls that take a whole file as bytes, detect its format, open it and return its
 * text or an error. Input comes from stored fixtures and from compound files put together in
 * memory. The two text helpers fold success and failure into one string, so a table of cases can
 * compare either with a single expected value. Further cases look at detection alone and at the
 * exact error kinds and messages.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "mangou/detect.h"
#include "mangou/document.h"
#include "mangou/presentation.h"
#include "support/builders.h"

namespace mangou {
namespace {

using namespace mangou::testing;

std::string fixture_path(const std::string& name) { return std::string(PV_TEST_DIR) + "/fixtures/" + name; }

// Binary mode and the stream buffer iterators keep each byte, line ends and blanks included. A
// missing file is recorded as a failure and gives empty bytes.
pv::Bytes read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  return pv::Bytes::from_string(std::move(s));
}

std::string doc_text(const pv::Bytes& b) {
  auto d = open_document_from_bytes(b);
  if (!d) return "ERROR " + d.error().display();
  return document_text(*d).value();
}

// Opening and text extraction can each fail, and both failures come back in the same ERROR form.
std::string ppt_text(const pv::Bytes& b) {
  auto p = open_presentation_from_bytes(b);
  if (!p) return "ERROR " + p.error().display();
  auto t = presentation_text(*p);
  return t ? *t : "ERROR " + t.error().display();
}

TEST(DocumentEntry, LibreOfficeWordFile) {
  auto bytes = read_fixture("lettre.doc");
  auto doc = open_document_from_bytes(bytes);
  ASSERT_TRUE(doc) << doc.error().display();
  const std::string text = document_text(*doc).value();
  // Asking twice must give the same text, so extraction may not use up the opened document.
  EXPECT_EQ(text, document_text(*doc).value());
  // The literals break after \x07 because the next letters, C and D, are hex digits and would be
  // drawn into the escape. Cells end with 0x07, and a second 0x07 ends the row.
  EXPECT_EQ(text,
            "Bonjour Madame Dupr\u00E9,\r"
            "Voici le compte rendu de la r\u00E9union du comit\u00E9 : l\u2019\u00E9t\u00E9 sera charg\u00E9, \u00E0 "
            "bient\u00F4t !\r"
            "Symboles : \u20AC \u0153 \u00AB guillemets \u00BB \U0001F600 fin.\r"
            "Cellule A\x07"
            "Cellule B\x07\x07"
            "Dernier paragraphe.\r");
  EXPECT_EQ(doc->properties().title, "Lettre de test");
  const auto& bin = std::get<DocHandle>(doc->handle).document;
  ASSERT_TRUE(bin.char_runs);
  EXPECT_FALSE(bin.char_runs->empty());
}

// An independent reader of Word files agrees with our text, word for word.
TEST(DocumentEntry, AgreesWithAnIndependentReader) {
  // The pipe is closed by pclose on each way out, the skip included. The shell starts even when
  // the program is missing, so a non-null pipe proves little; empty output is what leads to the
  // skip.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen(("catdoc -d utf-8 -w '" + fixture_path("lettre.doc") + "' 2>/dev/null").c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string other;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) other.append(buf, n);
  if (other.empty()) GTEST_SKIP() << "catdoc is not installed";
  auto words = [](const std::string& s) {
    std::vector<std::string> w;
    std::string cur;
    for (char c : s) {
      // Without the cast, bytes of multi-byte characters would be negative where char is signed
      // and would count as blanks. Paragraph and cell marks lie below the space and split words
      // too.
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= ' ') {
        if (!cur.empty()) w.push_back(cur), cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
  };
  auto ours = words(doc_text(read_fixture("lettre.doc")));
  auto theirs = words(other);
  // catdoc writes characters outside the Basic Multilingual Plane as two
  // encoded surrogates: compare the other words.
  auto strip = [](std::vector<std::string> w) {
    // U+1F600 is F0 9F 98 80 in UTF-8 but ED A0 BD ED B8 80 as two encoded surrogates. An ED
    // followed by a byte below A0 is an ordinary character, so the second byte must be checked.
    std::erase_if(w, [](const std::string& s) {
      for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0xF0) return true;
        if (b == 0xED && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
      }
      return false;
    });
    return w;
  };
  // Keeps the comparison from passing on two nearly empty lists.
  ASSERT_GT(strip(theirs).size(), 20u);
  EXPECT_EQ(strip(ours), strip(theirs));
}

TEST(PresentationEntry, LibreOfficePowerPointFile) {
  auto p = open_presentation_from_bytes(read_fixture("diapos.ppt"));
  ASSERT_TRUE(p) << p.error().display();
  // Paragraphs within a text are parted by a carriage return, texts of one slide by a line feed,
  // and slides by an empty line.
  EXPECT_EQ(presentation_text(*p).value(),
            "Premi\u00E8re diapositive\nUn point important \U0001F600\rDeuxi\u00E8me point\n\n"
            "Conclusion\nTexte dans une forme");
  EXPECT_TRUE(p->properties);
}

TEST(Entries, CraftedFiles) {
  struct Case {
    const char* file;
    bool presentation;
    std::string expected;
  };
  const Case cases[] = {
      {"hostile/emoji.doc", false, "Texte avec \U0001F600 et fin.\r"},
      {"hostile/emoji.ppt", true, "Bonjour \U0001F44B\nForme \U0001F600"},
      {"hostile/damaged_slide.ppt", true, "Diapositive saine\n\nDeuxi\u00E8me"},
      {"hostile/deep_nesting.ppt", true, "surface"},
      {"hostile/dir_cycle.doc", false, "siblings"},
      {"hostile/dir_shared.doc", false, "shared"},
      {"hostile/sector_cycle.doc", false, "ERROR Component not found: WordDocument"},
      {"hostile/difat_loop.doc", false, "difat"},
  };
  for (const auto& c : cases) {
    auto bytes = read_fixture(c.file);
    EXPECT_EQ(c.presentation ? ppt_text(bytes) : doc_text(bytes), c.expected) << c.file;
  }
}

TEST(Detection, Kinds) {
  auto kind = [](const ByteVec& f) -> int {
    auto d = detect_format(to_bytes(f));
    return d.recognized() ? static_cast<int>(d.kind) : -1;
  };
  auto with = [](std::initializer_list<const char*> names) {
    CfbBuilder b;
    for (auto n : names) b.add_stream(n, bytes_of("x"));
    return b.build().bytes;
  };
  // With both streams present the Word one decides. Current User alone is enough to be detected as
  // a presentation, although opening such a file fails further down.
  EXPECT_EQ(kind(with({"WordDocument", "PowerPoint Document"})), static_cast<int>(FormatKind::Doc));
  EXPECT_EQ(kind(with({"Current User"})), static_cast<int>(FormatKind::Ppt));
  EXPECT_EQ(kind(with({"book"})), static_cast<int>(FormatKind::Xls));
  EXPECT_EQ(kind(with({"Other"})), -1);
  // Seven bytes cannot hold the 8-byte compound file signature.
  EXPECT_EQ(kind(ByteVec(7, 0xD0)), -1);
  EXPECT_EQ(kind(bytes_of("plain text, not an office file")), -1);
}

// Every error kind the binary branches can produce, from a crafted input, with
// the text the user sees.
TEST(Entries, ErrorKindsAndTexts) {
  auto cfb = [](std::vector<std::pair<const char*, ByteVec>> streams) {
    CfbBuilder b;
    for (auto& [n, d] : streams) b.add_stream(n, d);
    return b.build().bytes;
  };
  auto word = word_with_pieces({{bytes_of("abc"), true}});
  ByteVec short_fib = ByteVec(31, 0);
  ByteVec bad_magic = fib(600);
  put_u16(bad_magic, 0, 0x1234);
  ByteVec bad_clx = word.word_document;
  // The table stream is 21 bytes long: a marker, a 4-byte length and 16 bytes for one piece.
  // Offset 5000 therefore lies outside it.
  put_u32(bad_clx, 418, 5000);
  ByteVec io = cfb({{"WordDocument", word.word_document}, {"0Table", word.table}});
  // The header's list of FAT sector numbers starts at 0x4C with 4 bytes each, so this overwrites
  // the second entry.
  put_u32(io, 0x4C + 4, 5000);  // a FAT sector far past the end of the file
  ByteVec ole_invalid = cfb({{"WordDocument", word.word_document}, {"0Table", word.table}});
  struct Case {
    const char* name;
    ByteVec bytes;
    bool presentation;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"seven bytes", ByteVec(7, 'x'), false, Error::Kind::NotOfficeFile, "Not a valid Office file"},
      {"presentation as document", cfb({{"PowerPoint Document", ByteVec(8, 0)}}), false, Error::Kind::InvalidFormat,
       "Invalid format: Detected format is not a document format or feature not enabled"},
      {"document as presentation", cfb({{"WordDocument", word.word_document}}), true, Error::Kind::InvalidFormat,
       "Invalid format: Detected format is not a presentation format or feature not enabled"},
      {"only Current User", cfb({{"Current User", ByteVec(8, 0)}}), true, Error::Kind::InvalidFormat,
       "Invalid format: Not a valid PowerPoint document: PowerPoint Document stream not found"},
      {"short FIB", cfb({{"WordDocument", short_fib}}), false, Error::Kind::CorruptedFile,
       "Corrupted file: WordDocument stream too short for FIB"},
      {"bad magic", cfb({{"WordDocument", bad_magic}}), false, Error::Kind::InvalidFormat,
       "Invalid format: Invalid FIB magic number: 0x1234"},
      {"no table stream", cfb({{"WordDocument", word.word_document}}), false, Error::Kind::ComponentNotFound,
       "Component not found: 0Table"},
      {"CLX beyond the table", cfb({{"WordDocument", bad_clx}, {"0Table", word.table}}), false,
       Error::Kind::CorruptedFile, "Corrupted file: CLX offset 5000 is beyond table stream length 21"},
  };
  for (const auto& c : cases) {
    if (c.presentation) {
      auto r = open_presentation_from_bytes(to_bytes(c.bytes));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    } else {
      auto r = open_document_from_bytes(to_bytes(c.bytes));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
  // The I/O kind: a container whose stream cannot be read because a FAT sector
  // lies outside the file is refused at detection; read directly, the reader
  // reports the I/O error, which the entry conversion keeps.
  auto opened = ole::OleFile::open(to_bytes(io));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_error().kind(), Error::Kind::Io);
  EXPECT_EQ(opened.error().to_error().display(), "IO error: failed to fill whole buffer");
  (void)ole_invalid;
}

TEST(PresentationEntry, SlidesWithoutText) {
  ByteVec stream = concat({record(1006, record(1007, ByteVec(8, 0)))});
  ByteVec d;
  // The low 20 bits give the first id, 1, and the bits above them the count, also 1. The word
  // after it is that object's offset, 0, where the slide record starts.
  append_u32(d, 1 | (1u << 20));
  append_u32(d, 0);
  stream = concat({stream, record(6001, d)});
  CfbBuilder b;
  b.add_stream("PowerPoint Document", stream);
  EXPECT_EQ(ppt_text(to_bytes(b.build().bytes)), "No text content found in presentation");
  CfbBuilder dual;
  uint32_t storage = dual.add_storage("PP97_DUALSTORAGE");
  dual.add_stream("PowerPoint Document", ByteVec(8, 0));
  // Two streams share this name: the one at the root holds eight zero bytes, while the one inside
  // the storage holds the slide.
  dual.add_stream("PowerPoint Document", stream, storage);
  auto p = open_presentation_from_bytes(to_bytes(dual.build().bytes));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->properties);  // no property streams: absent
}

}  // namespace
}  // namespace mangou
