// The package layer of OOXML files: part names, relationships, the loading
// of a package out of its ZIP archive, and the loaded parts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvelant_zip/office.h"
#include "mangou/ooxml/errors.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou::ooxml::opc {

using OpcError = PackageError;

// An absolute part name such as /word/document.xml, kept exactly as given.
class PackURI {
 public:
  static pv::Result<PackURI, std::string> make(std::string text);
  static PackURI root() { return PackURI("/"); }

  const std::string& str() const { return text_; }
  std::string_view base_uri() const;
  std::string_view file_name() const;
  std::string_view extension() const;
  std::string_view member_name() const;
  pv::Result<PackURI, std::string> relationships_uri() const;
  static pv::Result<PackURI, std::string> resolve(std::string_view base_uri, std::string_view reference);

  friend bool operator==(const PackURI&, const PackURI&) = default;

 private:
  explicit PackURI(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

inline constexpr std::string_view kOfficeDocumentRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

struct Relationship {
  std::string id;
  std::string reltype;
  std::string target_ref;
  std::string base_uri;
  bool is_external = false;

  pv::Result<PackURI, OpcError> target_partname() const;
};

class Relationships {
 public:
  explicit Relationships(std::string base_uri = "/") : base_uri_(std::move(base_uri)) {}

  const std::string& base_uri() const { return base_uri_; }
  const Relationship& add(std::string reltype, std::string target_ref, std::string id, bool external);
  const Relationship& get_or_add(std::string_view reltype, std::string_view target_ref);
  std::string get_or_add_external(std::string_view reltype, std::string_view target_ref);
  std::string next_id() const;
  pv::Result<const Relationship*, OpcError> only_of_type(std::string_view reltype) const;
  pv::Result<const Relationship*, OpcError> by_id(std::string_view id) const;
  size_t size() const { return entries_.size(); }
  const std::unordered_map<std::string, Relationship>& entries() const { return entries_; }

 private:
  std::string base_uri_;
  std::unordered_map<std::string, Relationship> entries_;
};

struct SerializedRelationship {
  std::string base_uri;
  std::string id;
  std::string reltype;
  std::string target_ref;
  std::string target_mode = "Internal";

  bool is_external() const { return target_mode == "External"; }
  pv::Result<PackURI, OpcError> target_partname() const;
};

using Archive = corvelant_zip::office::OfficeArchive;

pv::Result<std::vector<SerializedRelationship>, OpcError> read_part_relationships(const Archive& archive,
                                                                                  const PackURI& source);

struct ContentTypeMap {
  std::unordered_map<std::string, std::string> defaults;   // lower-cased extension
  std::unordered_map<std::string, std::string> overrides;  // part name as written
  void add_default(std::string_view extension, std::string content_type);
  void add_override(std::string part_name, std::string content_type);
  const std::string* find(const PackURI& name) const;
};

struct SerializedPart {
  PackURI partname;
  std::string content_type;
  pv::Bytes bytes;
  std::vector<SerializedRelationship> relationships;
};

struct PackageReader {
  std::vector<SerializedRelationship> package_relationships;
  std::vector<SerializedPart> parts;
};

// Every part reached from the package through internal relationships, read
// in one batch; a reached part that is missing or unreadable fails the load.
pv::Result<PackageReader, OpcError> load_package(const Archive& archive);

// True for the content types whose parts are XML.
bool is_xml_content_type(std::string_view content_type);

// A part of a loaded package: its name, content type, bytes and
// relationships. `make_part` chooses the implementation by content type.
class OpcPart {
 public:
  virtual ~OpcPart() = default;

  virtual const PackURI& partname() const = 0;
  virtual const std::string& content_type() const = 0;
  virtual std::string_view bytes() const = 0;
  // A new reference to the content buffer; it keeps these bytes when the
  // part's content is replaced later.
  virtual pv::Bytes shared_bytes() const = 0;
  virtual void replace_bytes(pv::Bytes b) = 0;
  virtual const Relationships& relationships() const = 0;
  virtual Relationships& relationships_mut() = 0;
  virtual std::string get_or_add_relationship(std::string_view target_ref, std::string_view reltype) = 0;
  virtual std::string get_or_add_external_relationship(std::string_view target_ref, std::string_view reltype) = 0;
  virtual pv::Result<std::string, OpcError> relationship_target(std::string_view id) const = 0;
  virtual size_t count_references(std::string_view id) const = 0;

  // True for an XmlPart.
  virtual bool is_xml() const = 0;
};

// A part whose content is kept as bytes only.
class BasicPart : public OpcPart {
 public:
  BasicPart(PackURI name, std::string content_type, pv::Bytes bytes);

  const PackURI& partname() const final { return partname_; }
  const std::string& content_type() const final { return content_type_; }
  std::string_view bytes() const final { return {reinterpret_cast<const char*>(content_.data()), content_.size()}; }
  pv::Bytes shared_bytes() const final { return content_; }
  void replace_bytes(pv::Bytes b) override { content_ = std::move(b); }
  const Relationships& relationships() const final { return relationships_; }
  Relationships& relationships_mut() final { return relationships_; }
  std::string get_or_add_relationship(std::string_view target_ref, std::string_view reltype) final;
  std::string get_or_add_external_relationship(std::string_view target_ref, std::string_view reltype) final;
  pv::Result<std::string, OpcError> relationship_target(std::string_view id) const final;
  size_t count_references(std::string_view id) const final;
  bool is_xml() const override { return false; }

 private:
  PackURI partname_;
  std::string content_type_;
  Relationships relationships_;
  pv::Bytes content_;
};

// A part holding XML, with a cache of values derived from its content that
// a new content empties.
class XmlPart final : public BasicPart {
 public:
  using BasicPart::BasicPart;

  void replace_bytes(pv::Bytes b) override {
    BasicPart::replace_bytes(std::move(b));
    cache_.clear();
  }
  bool is_xml() const override { return true; }

 private:
  std::unordered_map<std::string, std::string> cache_;
};

std::unique_ptr<OpcPart> make_part(PackURI name, std::string content_type, pv::Bytes bytes);

class OpcPackage {
 public:
  OpcPackage() : relationships_("/") {}
  static OpcPackage from_reader(PackageReader reader);
  static pv::Result<OpcPackage, OpcError> open(pv::Bytes bytes);

  pv::Result<const OpcPart*, OpcError> part(std::string_view name) const;
  pv::Result<const OpcPart*, OpcError> main_document_part() const;
  const Relationships& relationships() const { return relationships_; }
  const std::unordered_map<std::string, std::unique_ptr<OpcPart>>& parts() const { return parts_; }

 private:
  Relationships relationships_;
  std::unordered_map<std::string, std::unique_ptr<OpcPart>> parts_;
};

}  // namespace mangou::ooxml::opc
