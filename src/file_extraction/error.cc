/*
 * Turns an extraction error into display text, with a prefix that names its kind.
 */
#include "file_extraction/error.h"

namespace parlevox::file_extraction {

std::string ExtractionError::display() const {
  struct V {
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.message; }
    std::string operator()(const Pdf& e) const { return "PDF error: " + e.message; }
    std::string operator()(const Office& e) const { return "Office document error: " + e.message; }
  };
  // A kind added to the variant without an overload in V fails to compile.
  return std::visit(V{}, kind_);
}

}  // namespace parlevox::file_extraction
