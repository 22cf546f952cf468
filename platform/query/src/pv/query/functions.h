// Scalar functions and the registry that planners look them up in.
//
// The default catalogue:
//   get_field(struct, 'name')          the named child of a struct (null where the struct is null)
//   named_struct('n1', v1, 'n2', v2..) a struct of the values under the given names
//   regexp_match(text, pattern)        the capture groups of the first match (the whole
//                                      match without groups) as a list, null without a match
//   regexp_like(text, pattern)         whether the pattern matches somewhere in the text
//                                      (both take flags i, s, m as a third argument)
//   substr(text, start[, count])       count characters from the 1-based position start
//                                      (the rest of the text without count)
//   overlay(text, r, start[, count])   the text with count characters from start (as many
//                                      as r has without count) replaced by r
//   strpos(text, part)                 the 1-based character position of part in the text,
//                                      0 when it is not there
//   btrim, ltrim, rtrim(text[, chars]) the text without the characters (a space by default)
//                                      at both ends, the start, the end
//   array_has_any(list, list)          whether the lists share an element
//   array_has_all(list, list)          whether the first list holds every element of the second
//   array_element(list, i)             the element at 1-based position i (null outside the list)
//   map_entry(map, key)                the value under the key (null when the map lacks it)
//   upper(text), lower(text)           case mapping of ASCII letters; others pass unchanged
//   length(text), character_length     number of characters (code points)
//   date_part('part', x)               a part (year ... nanosecond, dow, doy, week, epoch) of
//                                      a date or timestamp, read in its time zone
//   date_trunc('unit', x), date_ceil   the date or timestamp brought down, up to the start
//                                      of a unit (year ... microsecond), in its time zone
//   at_time_zone(ts, 'zone')           the timestamp in another time zone
// and the aggregate functions:
//   count(*), count(x)                 the number of rows, of rows where x is not null (Int64)
//   max(x), min(x)                     the largest, smallest non-null value of x (numbers, text,
//                                      binary, booleans, dates, times, timestamps); null when
//                                      there is none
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

// The running state of one aggregate over many groups at once. Groups are
// numbered 0, 1, ... in the order they were first seen.
class GroupsAccumulator {
 public:
  virtual ~GroupsAccumulator() = default;
  // Folds the rows of `values` (one array per argument, all of the same
  // length; none for count(*)) into their groups: row i belongs to group
  // `group_indices[i]`. `total_groups` is the number of groups known so far
  // (every index is below it).
  virtual QResult<void> update_batch(std::span<const columnar::ArrayRef> values,
                                     std::span<const uint32_t> group_indices, size_t total_groups) = 0;
  // Folds partial results of the same aggregate into their groups, as
  // `update_batch` folds rows: `partials` is one array of the aggregate's
  // result type (what `evaluate` gives), its row i merged into group
  // `group_indices[i]`.
  virtual QResult<void> merge_batch(std::span<const columnar::ArrayRef> partials,
                                    std::span<const uint32_t> group_indices, size_t total_groups) = 0;
  // One value per group of `total_groups` (groups that saw no row get the
  // value of an empty group), in group order; the accumulator is spent.
  virtual QResult<columnar::ArrayRef> evaluate(size_t total_groups) = 0;
  // Bytes held by the state.
  virtual size_t size() const = 0;
};

class AggregateFunction {
 public:
  virtual ~AggregateFunction() = default;
  virtual std::string name() const = 0;
  // The result type for these arguments, or a planning error.
  virtual QResult<columnar::DataType> return_type(std::span<const ArgInfo> args) const = 0;
  virtual QResult<std::unique_ptr<GroupsAccumulator>> create_accumulator(
      std::span<const columnar::DataType> arg_types) const = 0;
};
using AggregateFunctionRef = std::shared_ptr<const AggregateFunction>;

class FunctionRegistry {
 public:
  // The registry of the default catalogue above.
  static const FunctionRegistry& defaults();

  void add(ScalarFunctionRef f);
  // The function of exactly this name, or the planning error
  // "Invalid function '<name>'".
  QResult<ScalarFunctionRef> get(const std::string& name) const;

  void add_aggregate(AggregateFunctionRef f);
  // The aggregate function of exactly this name, or the same planning error.
  QResult<AggregateFunctionRef> get_aggregate(const std::string& name) const;
  bool is_aggregate(const std::string& name) const { return aggregates_.count(name) != 0; }

  // Every name, scalar and aggregate, in order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ScalarFunctionRef, std::less<>> functions_;
  std::map<std::string, AggregateFunctionRef, std::less<>> aggregates_;
};

}  // namespace pv::query
