/*
 * Matches the leading bytes against two container signatures and hands the buffer to the branch
 * that opens that container and settles the format.
 */
#include "mangou/detect.h"

#include <algorithm>

namespace mangou {

namespace {
constexpr uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint8_t kZipSignature[4] = {'P', 'K', 3, 4};
}  // namespace

OfficeFormat detect_compound_file(pv::Bytes bytes) {
  auto file = ole::OleFile::open(std::move(bytes));
  if (!file) return {};
  FormatKind kind;
  // The first match wins, so a container with both WordDocument and Workbook streams is reported
  // as Doc.
  if (file->has_stream({"WordDocument"}))
    kind = FormatKind::Doc;
  else if (file->has_stream({"PowerPoint Document"}) || file->has_stream({"Current User"}))
    kind = FormatKind::Ppt;
  else if (file->has_stream({"Workbook"}) || file->has_stream({"Book"}))
    kind = FormatKind::Xls;
  else
    return {};
  return OfficeFormat{kind, std::move(file).value(), {}, nullptr};
}

OfficeFormat detect_format(pv::Bytes bytes) {
  // The longer signature compares 8 bytes, so shorter input must leave before either comparison
  // reads it.
  if (bytes.size() < 8) return {};
  if (std::equal(std::begin(kCompoundSignature), std::end(kCompoundSignature), bytes.data()))
    return detect_compound_file(std::move(bytes));
  if (std::equal(std::begin(kZipSignature), std::end(kZipSignature), bytes.data()))
    return detect_zip_format(std::move(bytes));
  return {};
}

}  // namespace mangou
