// Scalar functions and the registry that planners look them up in.
//
// The default catalogue:
//   get_field(struct, 'name')          the named child of a struct (null where the struct is null)
//   named_struct('n1', v1, 'n2', v2..) a struct of the values under the given names
//   regexp_match(text, pattern)        the capture groups of the first match (the whole
//                                      match without groups) as a list, null without a match
//   array_has_any(list, list)          whether the lists share an element
//   array_has_all(list, list)          whether the first list holds every element of the second
//   upper(text), lower(text)           case mapping of ASCII letters; others pass unchanged
//   length(text), character_length     number of characters (code points)
// Names are matched exactly; an unknown name is a planning error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pv/columnar/scalar.h"
#include "pv/query/error.h"

namespace pv::query {

struct ColumnarValue;

// What planning knows of an argument: its type, and its value when it is a
// literal.
struct ArgInfo {
  columnar::DataType type;
  std::optional<columnar::ScalarValue> literal;
};

class ScalarFunction {
 public:
  virtual ~ScalarFunction() = default;
  virtual std::string name() const = 0;
  // The result type for these arguments, or a planning error.
  virtual QResult<columnar::DataType> return_type(std::span<const ArgInfo> args) const = 0;
  // Evaluates over arguments that are arrays of `num_rows` rows or scalars.
  // Implementations keep no state between calls.
  virtual QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const = 0;
};
using ScalarFunctionRef = std::shared_ptr<const ScalarFunction>;

class FunctionRegistry {
 public:
  // The registry of the default catalogue above.
  static const FunctionRegistry& defaults();

  void add(ScalarFunctionRef f);
  // The function of exactly this name, or the planning error
  // "Invalid function '<name>'".
  QResult<ScalarFunctionRef> get(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ScalarFunctionRef, std::less<>> functions_;
};

}  // namespace pv::query
