// Extraction throughput (MB/s of file bytes) on large generated documents.
// The converters odt2txt and docx2txt, when installed, run on the same files
// as a reference point (their time includes starting the process).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mangou/document.h"
#include "mangou/presentation.h"
#include "support/zip_builder.h"

namespace {

// Shared by the text documents and the presentations: a presentation spreads the 20,000 over its
// 2,000 slides, 10 a slide, so kSlides should divide this number or the division drops the rest.
constexpr int kParagraphs = 20000;
constexpr int kSlides = 2000;

// Sentences drawn from a small vocabulary, so that the parts compress about
// as well as real prose does.
std::string sentence(int i) {
  // The words go into the XML as they stand, so the ampersand is already escaped; a bare one would
  // make the part malformed. The modulus in the loop below must match the 32 entries.
  static const char* const kWords[] = {
      "comité",   "réunion", "l’été",        "budget", "projet", "équipe", "rapport",  "décision",
      "prévue",   "adopté",  "modification", "débat",  "heure",  "ordre",  "jour",     "membres",
      "séance",   "vote",    "accord",       "suite",  "année",  "plan",   "&amp;",    "travail",
      "résultat", "chargé",  "prochaine",    "étape",  "client", "délai",  "objectif", "qualité"};
  // The starting state depends on i alone, so a given i yields the same sentence in each format
  // and each run. The cast comes first so that the multiplication wraps as unsigned instead of
  // overflowing an int.
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 12345u;
  std::string out = fmt::format("N°{}", i);
  for (int w = 0; w < 14; ++w) {
    x = x * 1664525u + 1013904223u;
    out += ' ';
    // The low bits of such a generator repeat after a few steps, so the word is picked from bits
    // 16 to 20. For i = 0 the state goes from 12345 to 87628868; shifted by 16 that is 1337, and
    // 1337 % 32 = 25 picks "chargé".
    out += kWords[(x >> 16) % 32];
  }
  return out + ".";
}

// `main_part` is an absolute part name with its leading slash, unlike the member names in the zip.
// `extra` goes in as raw XML and holds further Override elements, such as the one per slide in
// make_pptx.
std::string ooxml_types(const std::string& main_part, const std::string& main_type, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"" +
         main_part + "\" ContentType=\"" + main_type + "\"/>" + extra + "</Types>";
}

std::string relationships(const std::string& body) {
  return "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         body + "</Relationships>";
}

// The relationship type by which a reader finds the main part from _rels/.rels, the same for the
// Word and the PowerPoint package.
const std::string kOfficeDoc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// Each paragraph is split into a bold run and a plain one, so extraction has to join runs. The
// first ends in a space, which xml:space="preserve" marks as part of the text.
std::string make_docx() {
  std::string body;
  for (int i = 0; i < kParagraphs; ++i)
    body += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + sentence(i) +
            " </w:t></w:r><w:r><w:t>fin</w:t></w:r></w:p>\n";
  std::string doc =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>" +
      body + "</w:body></w:document>";
  // The main part's path appears three times and must agree: with a leading slash in the content
  // types, without one in the relationship target and as the member's name.
  return zip_testing::build_zip(
             {{"[Content_Types].xml",
               ooxml_types("/word/document.xml",
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml")},
              {"_rels/.rels",
               relationships("<Relationship Id=\"rId1\" Type=\"" + kOfficeDoc + "\" Target=\"word/document.xml\"/>")},
              {"word/document.xml", doc}})
      .bytes;
}

std::string make_pptx() {
  std::vector<zip_testing::Member> members;
  std::string ids, rels, overrides;
  // One pass builds the four places that must agree on a slide's number: its entry in the slide
  // list, its relationship, its content type and the part itself. For s = 1 these are rId1 and
  // slides/slide1.xml. Numbering starts at 1.
  for (int s = 1; s <= kSlides; ++s) {
    // The format reserves slide ids below 256, so the first slide gets 255 + 1.
    ids += fmt::format("<p:sldId id=\"{}\" r:id=\"rId{}\"/>", 255 + s, s);
    rels += fmt::format(
        "<Relationship Id=\"rId{}\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
        "Target=\"slides/slide{}.xml\"/>",
        s, s);
    overrides += fmt::format(
        "<Override PartName=\"/ppt/slides/slide{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>",
        s);
    std::string shapes;
    // Steps of 100 keep the sentences of different slides apart as long as a slide has at most 100
    // paragraphs: slide 1 takes 100 to 109, slide 2 takes 200 to 209.
    for (int p = 0; p < kParagraphs / kSlides; ++p)
      shapes += "<a:p><a:r><a:t>" + sentence(s * 100 + p) + "</a:t></a:r></a:p>";
    members.push_back({fmt::format("ppt/slides/slide{}.xml", s),
                       "<?xml version=\"1.0\"?><p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody>" +
                           shapes + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"});
  }
  members.push_back(
      {"[Content_Types].xml",
       ooxml_types("/ppt/presentation.xml",
                   "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", overrides)});
  members.push_back({"_rels/.rels", relationships("<Relationship Id=\"rId1\" Type=\"" + kOfficeDoc +
                                                  "\" Target=\"ppt/presentation.xml\"/>")});
  // The relationships of a part sit in a _rels folder beside it, and their targets are relative to
  // that part's folder: slides/slide1.xml means ppt/slides/slide1.xml.
  members.push_back({"ppt/_rels/presentation.xml.rels", relationships(rels)});
  members.push_back(
      {"ppt/presentation.xml", "<?xml version=\"1.0\"?><p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>" + ids +
                                   "</p:sldIdLst></p:presentation>"});
  return zip_testing::build_zip(members).bytes;
}

// Text and presentation differ in the body, in the element around it and in the media type; `kind`
// serves for the last two. All slides share the one content.xml, where make_pptx writes a part for
// each.
std::string make_odf(bool presentation) {
  std::string body;
  if (presentation) {
    for (int s = 0; s < kSlides; ++s) {
      body += "<draw:page><draw:frame><draw:text-box>";
      for (int p = 0; p < kParagraphs / kSlides; ++p) body += "<text:p>" + sentence(s * 100 + p) + "</text:p>\n";
      body += "</draw:text-box></draw:frame></draw:page>";
    }
  } else {
    // ODF readers collapse runs of plain spaces, so the two spaces are written as a text:s element
    // with a count, which the extraction must expand; the span adds nested text.
    for (int i = 0; i < kParagraphs; ++i)
      body += "<text:p>" + sentence(i) + "<text:s text:c=\"2\"/><text:span>fin</text:span></text:p>\n";
  }
  std::string kind = presentation ? "presentation" : "text";
  std::string mime = "application/vnd.oasis.opendocument." + kind;
  std::string content =
      "<?xml version=\"1.0\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\"><office:body><office:" +
      kind + ">" + body + "</office:" + kind + "></office:body></office:document-content>";
  std::string manifest =
      "<?xml version=\"1.0\"?><manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" +
      mime +
      "\"/><manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
      "</manifest:manifest>";
  // ODF wants `mimetype` to be the first member and stored uncompressed, so that the type can be
  // read at a fixed place in the file. Keep it at the head of this list.
  return zip_testing::build_zip({{"mimetype", mime, 0}, {"META-INF/manifest.xml", manifest}, {"content.xml", content}})
      .bytes;
}

const std::string& file_of(const std::string& ext) {
  static std::map<std::string, std::string> files;
  auto& f = files[ext];
  // An empty entry means not built yet, so each document is generated once. Any extension other
  // than docx, pptx and odp gives an ODF text document. The returned reference stays valid when
  // other entries are added, as std::map does not move its elements.
  if (f.empty()) f = ext == "docx" ? make_docx() : ext == "pptx" ? make_pptx() : make_odf(ext == "odp");
  return f;
}

void BM_Extract(benchmark::State& state, std::string ext) {
  // Fetched before the loop, so that generating and zipping the document is not timed.
  const auto& file = file_of(ext);
  bool presentation = ext == "pptx" || ext == "odp";
  size_t text_size = 0;
  for (auto _ : state) {
    // The copy is made inside the loop and counts towards the time, as do opening the package and
    // extracting the text.
    auto bytes = pv::Bytes::copy_from(std::string_view(file));
    std::string text;
    if (presentation)
      text = mangou::presentation_text(mangou::open_presentation_from_bytes(bytes).value()).value();
    else
      text = mangou::document_text(mangou::open_document_from_bytes(bytes).value()).value();
    text_size = text.size();
    benchmark::DoNotOptimize(text);
  }
  // This rate counts the bytes of the zipped file; text_MB/s below counts the extracted text,
  // which is the larger figure when the parts compress well.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  // kIsRate divides by the elapsed time, so the value given is the total over all iterations: a
  // text of 2 MB extracted 50 times goes in as 100.
  state.counters["text_MB/s"] = benchmark::Counter(
      static_cast<double>(text_size) * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["text_MB"] = static_cast<double>(text_size) / 1e6;
}

// The converter named by `tool`, on the same file written to a temporary folder.
void BM_Converter(benchmark::State& state, std::string tool, std::string ext) {
  // The shell's `command -v` exits with zero only if it finds the tool. A missing converter marks
  // this benchmark as skipped and lets the others run.
  if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
    state.SkipWithError(fmt::format("{} is not installed", tool).c_str());
    return;
  }
  const auto& file = file_of(ext);
  // The process id keeps two runs at once from overwriting or removing each other's file.
  auto path = std::filesystem::temp_directory_path() / fmt::format("bench_office_{}.{}", ::getpid(), ext);
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
  std::string cmd = fmt::format("{} '{}' > /dev/null 2>&1", tool, path.string());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      // SkipWithError does not leave the loop by itself, hence the break; the temporary file is
      // still removed below.
      state.SkipWithError("the converter failed");
      break;
    }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

BENCHMARK_CAPTURE(BM_Extract, docx, std::string("docx"))->Unit(benchmark::kMillisecond);
// The converter works in a child process, whose CPU time is not counted as this one's; only wall
// time shows its cost.
BENCHMARK_CAPTURE(BM_Converter, docx2txt_docx, std::string("docx2txt"), std::string("docx"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, odt, std::string("odt"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Converter, odt2txt_odt, std::string("odt2txt"), std::string("odt"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, pptx, std::string("pptx"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, odp, std::string("odp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Converter, odt2txt_odp, std::string("odt2txt"), std::string("odp"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
