// Small PDF files written by the tests themselves.
#pragma once

#include <string>
#include <vector>

namespace pvtest_pdf {

// A one-page PDF whose content stream is `content`; `with_font` adds the
// Helvetica resource that text operators need.
inline std::string make_pdf(const std::string& content, bool with_font) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R") +
          (with_font ? " /Resources << /Font << /F1 5 0 R >> >>" : " /Resources << >>") + " >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  if (with_font) objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// "Bonjour le monde" on one line.
inline std::string text_pdf() { return make_pdf("BT /F1 18 Tf 20 100 Td (Bonjour le monde) Tj ET", true); }
// A page with a filled rectangle and no text (like a scan without its text layer).
inline std::string image_only_pdf() { return make_pdf("0.5 g 20 20 200 100 re f", false); }

}  // namespace pvtest_pdf
