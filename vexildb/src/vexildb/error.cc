/*
 * Builds the library's errors and turns them into user and debug text. Each factory sets a kind
 * and just the parts that kind uses: text_ for a name, path or message, reason_ for an
 * explanation, source_ for an underlying error. display() and debug_fmt() switch on the kind and
 * read the same parts back, so factory and printers must agree. A new kind needs a case in
 * error_kind_name and in both printers.
 */
#include "vexildb/error.h"

#include <fmt/format.h>

namespace vexildb {

namespace {

// An operating-system error as a boxed error: its message as text.
class OsError : public pv::ErrorValue {
 public:
  explicit OsError(std::error_code ec) : ec_(ec) {}
  // Code 2 on Linux reads "No such file or directory (os error 2)".
  std::string display() const override { return fmt::format("{} (os error {})", ec_.message(), ec_.value()); }
  std::string debug() const override {
    // Doubled braces print as single ones. The message is put between the quotes as it is, without
    // escaping.
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", ec_.value(), ec_.message());
  }

 private:
  std::error_code ec_;
};

}  // namespace

// debug_fmt uses these names as the record names of its output.
std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::InvalidTableName:
      return "InvalidTableName";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::TableNotFound:
      return "TableNotFound";
    case ErrorKind::EmbeddingFunctionNotFound:
      return "EmbeddingFunctionNotFound";
    case ErrorKind::TableAlreadyExists:
      return "TableAlreadyExists";
    case ErrorKind::CreateDir:
      return "CreateDir";
    case ErrorKind::Schema:
      return "Schema";
    case ErrorKind::Runtime:
      return "Runtime";
    case ErrorKind::ObjectStore:
      return "ObjectStore";
    case ErrorKind::Vexil:
      return "Vexil";
    case ErrorKind::Arrow:
      return "Arrow";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, which lets
  // the compiler warn when a new kind is not handled.
  return "Other";
}

// The name goes to text_ and the explanation to reason_, the layout embedding_function_not_found
// shares. The name "a/b" with the reason "bad character" displays as: Invalid table name ("a/b"):
// bad character
Error Error::invalid_table_name(std::string name, std::string reason) {
  Error e(ErrorKind::InvalidTableName);
  e.text_ = std::move(name);
  e.reason_ = std::move(reason);
  return e;
}
Error Error::invalid_input(std::string message) {
  Error e(ErrorKind::InvalidInput);
  e.text_ = std::move(message);
  return e;
}
Error Error::table_not_found(std::string name) {
  Error e(ErrorKind::TableNotFound);
  e.text_ = std::move(name);
  return e;
}
Error Error::embedding_function_not_found(std::string name, std::string reason) {
  Error e(ErrorKind::EmbeddingFunctionNotFound);
  e.text_ = std::move(name);
  e.reason_ = std::move(reason);
  return e;
}
Error Error::table_already_exists(std::string name) {
  Error e(ErrorKind::TableAlreadyExists);
  e.text_ = std::move(name);
  return e;
}
Error Error::create_dir(std::string path, std::error_code source) {
  Error e(ErrorKind::CreateDir);
  e.text_ = std::move(path);
  // An error_code is not itself an ErrorValue, so OsError wraps it to give the boxed source its
  // display and debug texts.
  e.source_ = pv::BoxError::from(OsError(source));
  return e;
}
Error Error::schema(std::string message) {
  Error e(ErrorKind::Schema);
  e.text_ = std::move(message);
  return e;
}
Error Error::runtime(std::string message) {
  Error e(ErrorKind::Runtime);
  e.text_ = std::move(message);
  return e;
}
// Like vexil and arrow below, keeps the whole source error and leaves text_ empty; the printed
// text then comes from the source, behind a prefix for the kind.
Error Error::object_store(pv::objectstore::Error source) {
  Error e(ErrorKind::ObjectStore);
  e.source_ = pv::BoxError::from(std::move(source));
  return e;
}
Error Error::vexil(vexil_core::Error source) {
  Error e(ErrorKind::Vexil);
  e.source_ = pv::BoxError::from(std::move(source));
  return e;
}
Error Error::arrow(pv::columnar::Error source) {
  Error e(ErrorKind::Arrow);
  e.source_ = pv::BoxError::from(std::move(source));
  return e;
}
Error Error::not_supported(std::string message) {
  Error e(ErrorKind::NotSupported);
  e.text_ = std::move(message);
  return e;
}
// The one factory whose source is optional, so code that reads source_ for this kind has to check
// it first.
Error Error::other(std::string message, std::optional<pv::BoxError> source) {
  Error e(ErrorKind::Other);
  e.text_ = std::move(message);
  e.source_ = std::move(source);
  return e;
}

// For CreateDir, ObjectStore, Vexil and Arrow source_ is read without a check, which relies on
// their factories having set it.
std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::InvalidTableName:
      return fmt::format("Invalid table name (\"{}\"): {}", text_, reason_);
    case ErrorKind::InvalidInput:
      return "Invalid input, " + text_;
    case ErrorKind::TableNotFound:
      return fmt::format("Table '{}' was not found", text_);
    case ErrorKind::EmbeddingFunctionNotFound:
      return fmt::format("Embedding function '{}' was not found. : {}", text_, reason_);
    case ErrorKind::TableAlreadyExists:
      return fmt::format("Table '{}' already exists", text_);
    case ErrorKind::CreateDir:
      return fmt::format("Unable to created vexil dataset at {}: {}", text_, source_->display());
    case ErrorKind::Schema:
      return "Schema Error: " + text_;
    case ErrorKind::Runtime:
      return "Runtime error: " + text_;
    case ErrorKind::ObjectStore:
      return "object_store error: " + source_->display();
    case ErrorKind::Vexil:
      return "vexil error: " + source_->display();
    case ErrorKind::Arrow:
      return "Arrow error: " + source_->display();
    case ErrorKind::NotSupported:
      return "VexilDBError: not supported: " + text_;
    case ErrorKind::Other:
      // The message stands alone, without a prefix; an attached source shows up only in the debug
      // form.
      return text_;
  }
  return text_;
}

void Error::debug_fmt(pv::DebugWriter& w) const {
  // Reads source_ unchecked, so it may be called only for kinds that must have a source, or after
  // the check made for Other below.
  auto boxed = [&](pv::DebugWriter& dw) { dw.write(source_->debug()); };
  auto rec = w.record(error_kind_name(kind_));
  switch (kind_) {
    case ErrorKind::InvalidTableName:
      rec.field("name", text_).field("reason", reason_);
      break;
    case ErrorKind::EmbeddingFunctionNotFound:
      rec.field("name", text_).field("reason", reason_);
      break;
    // Cases are grouped by the label text_ gets: "name" here, "message" for the plain text kinds
    // and "path" for CreateDir.
    case ErrorKind::TableNotFound:
    case ErrorKind::TableAlreadyExists:
      rec.field("name", text_);
      break;
    case ErrorKind::InvalidInput:
    case ErrorKind::Schema:
    case ErrorKind::Runtime:
    case ErrorKind::NotSupported:
      rec.field("message", text_);
      break;
    case ErrorKind::CreateDir:
      rec.field("path", text_).field_with("source", boxed);
      break;
    case ErrorKind::ObjectStore:
    case ErrorKind::Vexil:
    case ErrorKind::Arrow:
      rec.field_with("source", boxed);
      break;
    case ErrorKind::Other:
      // The source is printed as an optional value, "Some" around its debug text or "None", so
      // both cases stay visible.
      rec.field("message", text_).field_with("source", [&](pv::DebugWriter& dw) {
        if (source_) {
          dw.tuple("Some").item_with(boxed).finish();
        } else {
          dw.write("None");
        }
      });
      break;
  }
  rec.finish();
}

std::string Error::debug() const { return pv::debug_string(*this); }

}  // namespace vexildb
