// Word and PowerPoint documents of the OOXML family: the main part, its
// text, the slides of a presentation and the core properties.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mangou/ooxml/errors.h"
#include "mangou/ooxml/opc.h"
#include "mangou/properties.h"

namespace mangou::ooxml {

inline constexpr std::string_view kWordMainType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline constexpr std::string_view kPresentationMainType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
inline constexpr std::string_view kPresentationMacroType =
    "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml";

struct CustomValue {
  enum class Kind : uint8_t { I4, I8, R4, R8, Bool, FileTime, Lpwstr };
  Kind kind = Kind::Lpwstr;
  int64_t integer = 0;  // I4, I8
  double real = 0;      // R4, R8
  bool boolean = false;
  DateTime time{};   // FileTime
  std::string text;  // Lpwstr
  friend bool operator==(const CustomValue&, const CustomValue&) = default;
};

struct CustomProperty {
  int32_t id = 0;
  std::string name;
  CustomValue value;
};

struct CustomProperties {
  std::map<std::string, CustomProperty> properties;
  int32_t next_property_id = 2;
};

struct WordPackageDocument {
  std::unique_ptr<opc::OpcPackage> package;
  CustomProperties custom_properties;
};
struct OoxmlPresentation {
  std::unique_ptr<opc::OpcPackage> package;
};

pv::Result<const opc::OpcPart*, PackageError> main_document_part(const opc::OpcPackage& package);
pv::Result<WordPackageDocument, OoxmlError> open_word_package(std::unique_ptr<opc::OpcPackage> package);
pv::Result<OoxmlPresentation, OoxmlError> open_presentation_package(std::unique_ptr<opc::OpcPackage> package);

pv::Result<DocumentProperties, OoxmlError> read_core_properties(const opc::OpcPackage& package);
pv::Result<DateTime, OoxmlError> parse_w3cdtf(std::string_view text);
pv::Result<CustomProperties, OoxmlError> read_custom_properties(const opc::OpcPackage& package);

// The text of the word-processing XML (the main part, a header, ...).
namespace docx {
pv::Result<std::string, OoxmlError> main_part_text(const opc::OpcPart& part);
pv::Result<std::string, OoxmlError> xml_text(std::string_view xml);
}  // namespace docx

namespace pptx {
pv::Result<std::vector<std::string>, OoxmlError> slide_ids(const opc::OpcPart& main_part);
}

namespace presentation {
struct SlideHandle {
  const opc::OpcPart* part;
  const opc::OpcPackage* package;
};
// The slide part behind one slide identifier of the main part.
pv::Result<SlideHandle, OoxmlError> slide_part(const opc::OpcPart& main_part, const opc::OpcPackage& package,
                                               std::string_view id);
pv::Result<std::vector<SlideHandle>, OoxmlError> slide_parts(const opc::OpcPart& main_part,
                                                             const opc::OpcPackage& package);
pv::Result<std::string, OoxmlError> slide_text(const SlideHandle& slide);
pv::Result<std::string, OoxmlError> slide_xml_text(std::string_view xml);
}  // namespace presentation

namespace pptx {
using presentation::slide_parts;
using presentation::slide_text;
using presentation::SlideHandle;
}  // namespace pptx

}  // namespace mangou::ooxml

namespace mangou {
// The bytes of an XML member as text; fails with InvalidFormat when they are
// not UTF-8.
pv::Result<std::string, Error> xml_text_from_bytes(std::string_view bytes);
}  // namespace mangou
