/*
 * Builds, prints and converts the engine's error value. The factories fix a kind and fill the
 * text, the boxed source or the version numbers; the switches over the kind in display, debug_fmt,
 * location and source read them back, so both sides must agree on what a kind holds. The
 * conversion functions at the end map errors of other libraries to a kind, some keeping only their
 * text and others boxing the original. An engine error that has to cross a query-engine stream
 * goes through carry_engine_error and comes back through carried_engine_error.
 */
#include "vexil_core/error.h"

#include <fmt/format.h>

#include <mutex>

#ifndef VEXIL_ISSUE_TRACKER_URL
// A build can define its own address beforehand; this default then gives way. The address is
// printed in the display text of Internal errors.
#define VEXIL_ISSUE_TRACKER_URL "https://github.com/parlevox/parlevox/issues"
#endif

namespace vexil_core {

std::string Location::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

void debug_fmt(pv::DebugWriter& w, const Location& l) {
  w.record("Location").field("file", std::string_view(l.file)).field("line", l.line).field("column", l.column).finish();
}

// These names also appear in description and as the record name in debug_fmt, so changing one
// changes both outputs. The switch has no default, which lets a compiler that checks enum switches
// point out a missing kind; the return after it serves values that match no case.
std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::DatasetAlreadyExists:
      return "DatasetAlreadyExists";
    case ErrorKind::SchemaMismatch:
      return "SchemaMismatch";
    case ErrorKind::DatasetNotFound:
      return "DatasetNotFound";
    case ErrorKind::CorruptFile:
      return "CorruptFile";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::CommitConflict:
      return "CommitConflict";
    case ErrorKind::Internal:
      return "Internal";
    case ErrorKind::PrerequisiteFailed:
      return "PrerequisiteFailed";
    case ErrorKind::Arrow:
      return "Arrow";
    case ErrorKind::Schema:
      return "Schema";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::IO:
      return "IO";
    case ErrorKind::Index:
      return "Index";
    case ErrorKind::IndexNotFound:
      return "IndexNotFound";
    case ErrorKind::InvalidTableLocation:
      return "InvalidTableLocation";
    case ErrorKind::Stop:
      return "Stop";
    case ErrorKind::Wrapped:
      return "Wrapped";
    case ErrorKind::Cloned:
      return "Cloned";
    case ErrorKind::Execution:
      return "Execution";
    case ErrorKind::InvalidRef:
      return "InvalidRef";
    case ErrorKind::RefConflict:
      return "RefConflict";
    case ErrorKind::RefNotFound:
      return "RefNotFound";
    case ErrorKind::Cleanup:
      return "Cleanup";
    case ErrorKind::VersionNotFound:
      return "VersionNotFound";
    case ErrorKind::VersionConflict:
      return "VersionConflict";
  }
  return "Unknown";
}

// Defines a factory whose content is plain text. It leaves boxed_ unset, so the kinds made here
// must not reach the boxed formatter in debug_fmt, which dereferences it.
#define VEXIL_TEXT_CTOR(fn, K)            \
  Error Error::fn(std::string t, L loc) { \
    Error e(ErrorKind::K, loc);           \
    e.text_ = std::move(t);               \
    return e;                             \
  }
// As above, for kinds without a position. Each of them has to be listed in Error::location too, or
// the blank Location stored here would be reported as a real one.
#define VEXIL_TEXT_CTOR_NOLOC(fn, K)   \
  Error Error::fn(std::string t) {     \
    Error e(ErrorKind::K, Location{}); \
    e.text_ = std::move(t);            \
    return e;                          \
  }
// Defines a factory that keeps the causing error as an object instead of its text, so that
// debug_fmt can format its structure and source can hand it out.
#define VEXIL_BOX_CTOR(fn, K)              \
  Error Error::fn(pv::BoxError b, L loc) { \
    Error e(ErrorKind::K, loc);            \
    e.boxed_.emplace(std::move(b));        \
    return e;                              \
  }

// The macro chosen for a kind decides which member holds its content. Moving a kind to another
// macro means changing its cases in display, debug_fmt, source and location as well.
VEXIL_BOX_CTOR(invalid_input, InvalidInput)
VEXIL_TEXT_CTOR(dataset_already_exists, DatasetAlreadyExists)
VEXIL_TEXT_CTOR(schema_mismatch, SchemaMismatch)
VEXIL_TEXT_CTOR(internal, Internal)
VEXIL_TEXT_CTOR(prerequisite_failed, PrerequisiteFailed)
VEXIL_TEXT_CTOR(arrow, Arrow)
VEXIL_TEXT_CTOR(schema, Schema)
VEXIL_TEXT_CTOR(not_found, NotFound)
VEXIL_TEXT_CTOR(index, Index)
VEXIL_TEXT_CTOR(index_not_found, IndexNotFound)
VEXIL_TEXT_CTOR(cloned, Cloned)
VEXIL_TEXT_CTOR(execution, Execution)
VEXIL_BOX_CTOR(not_supported, NotSupported)
VEXIL_BOX_CTOR(io, IO)
VEXIL_BOX_CTOR(wrapped, Wrapped)
VEXIL_TEXT_CTOR_NOLOC(invalid_table_location, InvalidTableLocation)
VEXIL_TEXT_CTOR_NOLOC(invalid_ref, InvalidRef)
VEXIL_TEXT_CTOR_NOLOC(ref_conflict, RefConflict)
VEXIL_TEXT_CTOR_NOLOC(ref_not_found, RefNotFound)
VEXIL_TEXT_CTOR_NOLOC(cleanup, Cleanup)
VEXIL_TEXT_CTOR_NOLOC(version_not_found, VersionNotFound)

Error Error::dataset_not_found(std::string path, pv::BoxError source, L loc) {
  Error e(ErrorKind::DatasetNotFound, loc);
  e.text_ = std::move(path);
  e.boxed_.emplace(std::move(source));
  return e;
}
Error Error::corrupt_file(std::string path, pv::BoxError source, L loc) {
  Error e(ErrorKind::CorruptFile, loc);
  e.text_ = std::move(path);
  e.boxed_.emplace(std::move(source));
  return e;
}
// The version takes the place of a text here: text_ stays unset, and display prints the number
// followed by the boxed cause.
Error Error::commit_conflict(uint64_t version, pv::BoxError source, L loc) {
  Error e(ErrorKind::CommitConflict, loc);
  e.version_ = version;
  e.boxed_.emplace(std::move(source));
  return e;
}
// Carries no text, source or position; display gives a fixed sentence and debug_fmt only the bare
// name.
Error Error::stop() { return Error(ErrorKind::Stop, Location{}); }
// The two numbers show up only in the debug form. The display text has the message alone, so a
// message meant for users must mention the versions itself.
Error Error::version_conflict(std::string message, uint16_t major_version, uint16_t minor_version, L loc) {
  Error e(ErrorKind::VersionConflict, loc);
  e.text_ = std::move(message);
  e.major_ = major_version;
  e.minor_ = minor_version;
  return e;
}

// Tells real positions from blank ones: the kinds listed are built with an empty Location, and
// debug_fmt omits the location field for them. A kind not listed reports whatever its factory was
// given.
std::optional<Location> Error::location() const noexcept {
  switch (kind_) {
    case ErrorKind::InvalidTableLocation:
    case ErrorKind::Stop:
    case ErrorKind::InvalidRef:
    case ErrorKind::RefConflict:
    case ErrorKind::RefNotFound:
    case ErrorKind::Cleanup:
    case ErrorKind::VersionNotFound:
      return std::nullopt;
    default:
      return loc_;
  }
}

std::string Error::description() const { return fmt::format("Error :: {}", error_kind_name(kind_)); }

// The text made here outlives the error in several places: clone_error, CarriedEngineError and
// error_into_query_engine_error store it as their message. Kinds without a position print none,
// and VersionConflict leaves its position out too, although location returns it.
std::string Error::display() const {
  const std::string loc = loc_.to_string();
  // Empty for kinds that hold no box, so it can be computed before the kind is known.
  const std::string box = boxed_ ? boxed_->display() : std::string();
  switch (kind_) {
    case ErrorKind::InvalidInput:
      return fmt::format("Invalid user input: {}, {}", box, loc);
    case ErrorKind::DatasetAlreadyExists:
      return fmt::format("Dataset already exists: {}, {}", text_, loc);
    case ErrorKind::SchemaMismatch:
      return fmt::format("Append with different schema: {}, location: {}", text_, loc);
    case ErrorKind::DatasetNotFound:
      return fmt::format("Dataset at path {} was not found: {}, {}", text_, box, loc);
    case ErrorKind::CorruptFile:
      return fmt::format("Encountered corrupt file {}: {}, {}", text_, box, loc);
    case ErrorKind::NotSupported:
      return fmt::format("Not supported: {}, {}", box, loc);
    case ErrorKind::CommitConflict:
      return fmt::format("Commit conflict for version {}: {}, {}", version_, box, loc);
    case ErrorKind::Internal:
      return fmt::format("Encountered internal error. Please file a bug report at {}. {}, {}", VEXIL_ISSUE_TRACKER_URL,
                         text_, loc);
    case ErrorKind::PrerequisiteFailed:
      return fmt::format("A prerequisite task failed: {}, {}", text_, loc);
    case ErrorKind::Arrow:
      return fmt::format("VexilError(Arrow): {}, {}", text_, loc);
    case ErrorKind::Schema:
      return fmt::format("VexilError(Schema): {}, {}", text_, loc);
    case ErrorKind::NotFound:
      return fmt::format("Not found: {}, {}", text_, loc);
    case ErrorKind::IO:
      return fmt::format("VexilError(IO): {}, {}", box, loc);
    case ErrorKind::Index:
      return fmt::format("VexilError(Index): {}, {}", text_, loc);
    case ErrorKind::IndexNotFound:
      return fmt::format("Vexil index not found: {}, {}", text_, loc);
    case ErrorKind::InvalidTableLocation:
      return fmt::format("Cannot infer storage location from: {}", text_);
    case ErrorKind::Stop:
      return "Stream early stop";
    case ErrorKind::Wrapped:
      return fmt::format("Wrapped error: {}, {}", box, loc);
    case ErrorKind::Cloned:
      return fmt::format("Cloned error: {}, {}", text_, loc);
    case ErrorKind::Execution:
      return fmt::format("Query Execution error: {}, {}", text_, loc);
    case ErrorKind::InvalidRef:
      return fmt::format("Ref is invalid: {}", text_);
    case ErrorKind::RefConflict:
      return fmt::format("Ref conflict error: {}", text_);
    case ErrorKind::RefNotFound:
      return fmt::format("Ref not found error: {}", text_);
    case ErrorKind::Cleanup:
      return fmt::format("Cleanup error: {}", text_);
    case ErrorKind::VersionNotFound:
      return fmt::format("Version not found error: {}", text_);
    case ErrorKind::VersionConflict:
      return fmt::format("Version conflict error: {}", text_);
  }
  return {};
}

void Error::debug_fmt(pv::DebugWriter& w) const {
  auto name = error_kind_name(kind_);
  // Returns before a record is opened, so the output is the name without any fields.
  if (kind_ == ErrorKind::Stop) {
    w.write(name);
    return;
  }
  auto r = w.record(name);
  // Dereferences boxed_ without a check. Use it only in cases whose factory fills the box, as the
  // seven kinds below that use it do.
  auto boxed = [&](pv::DebugWriter& ww) { boxed_->debug_fmt(ww); };
  switch (kind_) {
    case ErrorKind::InvalidInput:
    case ErrorKind::NotSupported:
    case ErrorKind::IO:
      r.field_with("source", boxed);
      break;
    case ErrorKind::Wrapped:
      r.field_with("error", boxed);
      break;
    case ErrorKind::DatasetAlreadyExists:
    case ErrorKind::NotFound:
      r.field("uri", text_);
      break;
    case ErrorKind::SchemaMismatch:
      r.field("difference", text_);
      break;
    case ErrorKind::IndexNotFound:
      r.field("identity", text_);
      break;
    case ErrorKind::DatasetNotFound:
      r.field("path", text_).field_with("source", boxed);
      break;
    case ErrorKind::CorruptFile:
      // The path is nested in a record of its own, with the text under "raw", unlike
      // DatasetNotFound, which writes it as a plain field.
      r.field_with("path", [&](pv::DebugWriter& ww) {
         ww.record("Path").field("raw", text_).finish();
       }).field_with("source", boxed);
      break;
    case ErrorKind::CommitConflict:
      r.field("version", version_).field_with("source", boxed);
      break;
    case ErrorKind::VersionConflict:
      r.field("message", text_).field("major_version", major_).field("minor_version", minor_);
      break;
    // The remaining kinds hold just a text. A new kind with a box or numbers needs its own case,
    // since here only text_ would be printed.
    default:
      r.field("message", text_);
      break;
  }
  if (auto l = location()) r.field("location", *l);
  r.finish();
}

std::string Error::debug() const { return pv::debug_string(*this); }

// Returns a pointer into this error, so it must not be used after the error is gone or moved from.
// Wrapped also holds a box but yields null here; its cause is seen only through display and
// debug_fmt.
const pv::BoxError* Error::source() const {
  switch (kind_) {
    case ErrorKind::InvalidInput:
    case ErrorKind::DatasetNotFound:
    case ErrorKind::CorruptFile:
    case ErrorKind::NotSupported:
    case ErrorKind::CommitConflict:
    case ErrorKind::IO:
      return boxed();
    default:
      return nullptr;
  }
}

// The copy keeps the text but not the kind or source, and adds its own position. A NotFound for
// "x" made at a.cc:1:2 and cloned at b.cc:3:4 displays as "Cloned error: Not found: x, a.cc:1:2,
// b.cc:3:4".
Error clone_error(const Error& e, Location loc) { return Error::cloned(e.display(), loc); }

namespace error {
namespace {
// Lets a plain message stand where a boxed error is required. It owns its string, so helpers that
// take a string_view copy the text first and the error does not depend on the caller's buffer.
class TextError : public pv::ErrorValue {
 public:
  explicit TextError(std::string t) : t_(std::move(t)) {}
  std::string display() const override { return t_; }
  std::string debug() const override { return pv::debug_string(t_); }

 private:
  std::string t_;
};
}  // namespace
pv::BoxError box_text(std::string text) { return pv::BoxError::from(TextError(std::move(text))); }
Error invalid_input_from_str(std::string_view message, Location loc) {
  return Error::invalid_input(box_text(std::string(message)), loc);
}
Error invalid_input_from_string(std::string message, Location loc) {
  return Error::invalid_input(box_text(std::move(message)), loc);
}
Error corrupt_file_from_str(std::string path, std::string_view message, Location loc) {
  return Error::corrupt_file(std::move(path), box_text(std::string(message)), loc);
}
Error not_supported_from_str(std::string_view message, Location loc) {
  return Error::not_supported(box_text(std::string(message)), loc);
}
}  // namespace error

Error error_from_arrow_error(const pv::columnar::Error& e, Location loc) { return Error::arrow(e.display(), loc); }
// JSON errors share the Arrow kind, so they display with the "VexilError(Arrow)" prefix. Only
// their text survives the conversion.
Error error_from_json_error(const pv::ErrorValue& e, Location loc) { return Error::arrow(e.display(), loc); }
// This and the four conversions below box the original under IO, so a caller can still reach it
// through source.
Error error_from_object_store_error(pv::BoxError e, Location loc) { return Error::io(std::move(e), loc); }
Error error_from_object_path_error(pv::BoxError e, Location loc) { return Error::io(std::move(e), loc); }
Error error_from_io_error(pv::BoxError e, Location loc) { return Error::io(std::move(e), loc); }
Error error_from_protobuf_decode_error(pv::BoxError e, Location loc) { return Error::io(std::move(e), loc); }
Error error_from_protobuf_encode_error(pv::BoxError e, Location loc) { return Error::io(std::move(e), loc); }

Error error_from_query_engine_error(pv::query::QueryError e, Location loc) {
  using K = pv::query::QueryErrorKind;
  // Arrow, Schema and Execution keep only the display text, because their engine kinds hold no
  // box. The other branches move the query error itself into the box, which keeps it reachable
  // through source.
  switch (e.kind()) {
    case K::Arrow:
      return Error::arrow(e.display(), loc);
    case K::Schema:
      return Error::schema(e.display(), loc);
    case K::Execution:
      return Error::execution(e.display(), loc);
    // Faults in the query or its settings are reported as the user's input.
    case K::Sql:
    case K::Plan:
    case K::Configuration:
      return Error::invalid_input(pv::BoxError::from(std::move(e)), loc);
    case K::NotImplemented:
      return Error::not_supported(pv::BoxError::from(std::move(e)), loc);
    default:
      return Error::io(pv::BoxError::from(std::move(e)), loc);
  }
}
// A bare SqlError, here and in the parser variant below, becomes IO, whereas a QueryError of kind
// Sql becomes InvalidInput above.
Error error_from_sql_tokenizer_error(pv::query::SqlError e, Location loc) {
  return Error::io(pv::BoxError::from(std::move(e)), loc);
}
Error error_from_sql_parser_error(pv::query::SqlError e, Location loc) {
  return Error::io(pv::BoxError::from(std::move(e)), loc);
}
// One-way: the result is an execution error holding text, from which kind and source cannot be
// recovered. Use carry_engine_error when the receiver needs the error itself.
pv::query::QueryError error_into_query_engine_error(Error e) { return pv::query::QueryError::execution(e.display()); }
namespace {
// An engine error on its way through a query-engine stream. The stream's
// reader takes it out whole, once; a reader of a second handle on the same
// query-engine error after that meets a Cloned error of its text, as any
// further receiver of an error does.
class CarriedEngineError final : public pv::ErrorValue {
 public:
  // The text and the source are copied in the initializers, before the body moves the error away.
  // Both stay valid after take, which is why display and source need no lock.
  explicit CarriedEngineError(Error e)
      : display_(e.display()), source_(e.source() ? std::optional<pv::BoxError>(*e.source()) : std::nullopt) {
    error_.emplace(std::move(e));
  }
  std::string display() const override { return display_; }
  std::string debug() const override {
    std::lock_guard lock(mu_);
    // Before take the live error answers; afterwards the text saved by take does, so the debug
    // output survives the handover.
    return error_ ? error_->debug() : debug_;
  }
  void debug_fmt(pv::DebugWriter& w) const override {
    std::lock_guard lock(mu_);
    if (error_) {
      error_->debug_fmt(w);
    } else {
      w.write(debug_);
    }
  }
  const pv::BoxError* source() const override { return source_ ? &*source_ : nullptr; }
  // The error itself for its first reader, a Cloned error of its text for
  // every later one.
  Error take(Location loc) const {
    // Held for the whole handover, so that of two threads reading the same error just one finds
    // error_ filled.
    std::lock_guard lock(mu_);
    // The given location is used only for this Cloned error; the first reader gets the error with
    // its original position.
    if (!error_) return Error::cloned(display_, loc);
    // Has to run before the move, since the error cannot be formatted reliably once its content is
    // gone.
    debug_ = error_->debug();
    Error out = std::move(*error_);
    // Moving out of an optional's value leaves the optional engaged. Without the reset, later
    // readers would be handed the moved-from error.
    error_.reset();
    return out;
  }

 private:
  const std::string display_;
  const std::optional<pv::BoxError> source_;
  // Guards error_ and debug_. They are mutable because the object is shared through a pointer to
  // const, and take must still change them.
  mutable std::mutex mu_;
  mutable std::optional<Error> error_;
  mutable std::string debug_;
};
}  // namespace

pv::query::QueryError carry_engine_error(Error e) {
  return pv::query::QueryError::external(pv::BoxError(std::make_shared<const CarriedEngineError>(std::move(e))));
}
// Undoes carry_engine_error. An error that is not external, or that holds something other than a
// CarriedEngineError, falls through to the ordinary conversion by kind.
Error carried_engine_error(pv::query::QueryError e, Location loc) {
  if (const auto* carried = e.external())
    if (const auto* engine = carried->downcast<CarriedEngineError>()) return engine->take(loc);
  return error_from_query_engine_error(std::move(e), loc);
}

namespace {
// Gives a std::error_code the boxed error form. The doubled braces are fmt's escape for literal
// ones, so code 2 prints as "Os { code: 2, message: ... }" in the debug form.
class IoErrorValue : public pv::ErrorValue {
 public:
  explicit IoErrorValue(std::error_code ec) : ec_(ec) {}
  std::string display() const override { return ec_.message(); }
  std::string debug() const override {
    return fmt::format("Os {{ code: {}, message: {} }}", ec_.value(), pv::debug_string(ec_.message()));
  }

 private:
  std::error_code ec_;
};
// Gives a failed task's error the boxed form. The cancelled flag picks the wording: with message
// "m", display gives "task was cancelled: m" when set and "task panicked: m" otherwise.
class JoinErrorValue : public pv::ErrorValue {
 public:
  explicit JoinErrorValue(pv::runtime::JoinError e) : e_(std::move(e)) {}
  std::string display() const override {
    return e_.cancelled ? fmt::format("task was cancelled: {}", e_.message)
                        : fmt::format("task panicked: {}", e_.message);
  }
  std::string debug() const override {
    return fmt::format("JoinError::{}({})", e_.cancelled ? "Cancelled" : "Panic", pv::debug_string(e_.message));
  }

 private:
  pv::runtime::JoinError e_;
};
}  // namespace

Error error_from_io_error(std::error_code ec, Location loc) {
  return Error::io(pv::BoxError::from(IoErrorValue(ec)), loc);
}
// Copies the join error, so the caller's object is left as it was.
Error error_from_join_error(const pv::runtime::JoinError& e, Location loc) {
  return Error::io(pv::BoxError::from(JoinErrorValue(e)), loc);
}

std::string UnknownEnumValue::display() const { return fmt::format("unknown enumeration value {}", value_); }
std::string UnknownEnumValue::debug() const { return fmt::format("UnknownEnumValue({})", value_); }
// The rejected number stays readable through the boxed source, as the IO kind itself has no field
// for it.
Error error_from_unknown_enum_value(UnknownEnumValue e, Location loc) {
  return Error::io(pv::BoxError::from(std::move(e)), loc);
}

std::string ObjectStoreGenericError::display() const {
  return fmt::format("Generic {} error: {}", store_, source_.display());
}
std::string ObjectStoreGenericError::debug() const {
  return fmt::format("Generic {{ store: {}, source: {} }}", pv::debug_string(store_), source_.debug());
}
// Boxes the whole engine error instead of its text, so its kind and debug structure remain
// available. As no store name is at hand, "N/A" fills that place, giving "Generic N/A error: ..."
// in display.
ObjectStoreGenericError error_into_object_store_error(Error e) {
  return ObjectStoreGenericError("N/A", pv::BoxError::from(std::move(e)));
}

}  // namespace vexil_core
