// BoxError: a type-erased error with a display text, a debug form and an
// optional source chain. Platform libraries carry foreign errors in it, so
// they never depend on the engine's or the application's error types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace pv {

class BoxError;
class DebugWriter;

// What a boxed error must offer. Implement it for an error type that wants to
// travel boxed with its own debug form and source.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const { return display(); }
  // The debug form written through a writer, so that an error nested in a
  // multi-line rendering indents with it. By default the text of debug().
  virtual void debug_fmt(DebugWriter& w) const;
  virtual const BoxError* source() const { return nullptr; }
};

class BoxError {
 public:
  // An error that is only a message: display and debug are the text.
  static BoxError msg(std::string text);
  // A message caused by another error.
  static BoxError msg_with_source(std::string text, BoxError source);
  // A message whose debug form is the text quoted and escaped, as the debug
  // facility renders strings: display "bad", debug "\"bad\"".
  static BoxError quoted(std::string text);
  // Box any ErrorValue implementation.
  template <class E>
  requires std::is_base_of_v<ErrorValue, E>
  static BoxError from(E e) { return BoxError(std::make_shared<E>(std::move(e))); }
  explicit BoxError(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  std::string display() const { return v_->display(); }
  std::string debug() const { return v_->debug(); }
  void debug_fmt(DebugWriter& w) const { v_->debug_fmt(w); }
  const BoxError* source() const { return v_->source(); }
  // The display texts of this error and its sources, joined with ": ".
  std::string display_chain() const;

  // The boxed value when it is of type E, else null.
  template <class E>
  const E* downcast() const {
    return dynamic_cast<const E*>(v_.get());
  }
  const ErrorValue& value() const { return *v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

}  // namespace pv
