/*
 * Builds the errors that encoders and decoders report, passing on the caller's location so that a
 * report points at the place of the problem and not at these helpers. Decoders raise corrupt-page
 * errors with an empty path, and a caller that knows the file fills it in afterwards.
 */
#include "vexil_encoding/errors.h"

#include <fmt/format.h>

namespace vexil_encoding {

vexil_core::Error invalid_input(std::string message, vexil_core::Location loc) {
  return vexil_core::Error::invalid_input(pv::BoxError::msg(std::move(message)), loc);
}

vexil_core::Error corrupt_page(std::string message, vexil_core::Location loc) {
  return vexil_core::Error::corrupt_file("", pv::BoxError::msg(std::move(message)), loc);
}

vexil_core::Error in_file(vexil_core::Error e, std::string_view path) {
  // An error that already has a text passes unchanged, so applying this at several levels keeps
  // the first path. The rebuilt error keeps the original cause and, where there is one, the
  // original location.
  if (e.kind() != vexil_core::ErrorKind::CorruptFile || !e.text().empty() || !e.boxed()) return e;
  return vexil_core::Error::corrupt_file(std::string(path), *e.boxed(),
                                         e.location().value_or(vexil_core::Location::current()));
}

vexil_core::Error not_supported(std::string message, vexil_core::Location loc) {
  return vexil_core::Error::not_supported(pv::BoxError::msg(std::move(message)), loc);
}

vexil_core::Error rows_past_column(vexil_core::Location loc) {
  return vexil_core::Error::internal("rows asked past the end of a column", loc);
}

vexil_core::Error null_list_items(std::string_view column, vexil_core::Location loc) {
  return not_supported(
      fmt::format(
          "the fixed-size list column `{}` has null items, which 2.1 pages cannot store (only whole lists can be null)",
          column),
      loc);
}

}  // namespace vexil_encoding
