/*
 * Implements the built-in scalar functions and the count, max and min aggregates, and registers
 * them under their names. A scalar function is used in two steps: return_type checks argument
 * types and literals while planning, then invoke works on a batch, normally by spreading its
 * arguments to arrays with rows_of and building one output value per row. An aggregate makes an
 * accumulator that keeps one state per group across update_batch and merge_batch calls until
 * evaluate turns the states into a column. Errors of the columnar layer pass through the arrow
 * helpers to become query errors.
 */
#include "pv/query/functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/internal/civil.h"
#include "pv/query/physical_expr.h"

namespace pv::query {

namespace cl = pv::columnar;

namespace {

// Lets PV_TRY be used on columnar calls inside functions that return a QResult: the error changes
// type, the value passes through.
template <class T>
QResult<T> arrow(cl::Result<T> r) {
  return from_columnar(std::move(r));
}

// A status carries no value of its own, so `true` stands for success and the call fits PV_TRY like
// any other.
QResult<bool> arrow(cl::Status s) {
  if (!s.has_value()) return pv::Err(QueryError::arrow(s.error()));
  return true;
}

// True for an empty argument list as well, so a function called without arguments gives one scalar
// row.
bool all_scalar(std::span<const ColumnarValue> args) {
  for (const auto& a : args)
    if (!a.is_scalar) return false;
  return true;
}

// Arguments as arrays; when every argument is a scalar they stay one row
// long and the result is a scalar too.
struct Rows {
  std::vector<cl::ArrayRef> arrays;
  int64_t len = 0;
  // Handed on as the is_scalar flag of the result, so a call over constants stays a constant.
  bool scalar = false;
};
QResult<Rows> rows_of(std::span<const ColumnarValue> args, int64_t num_rows) {
  Rows r;
  r.scalar = all_scalar(args);
  // With two literals and a batch of 1000 rows the work is done for 1 row. As soon as one argument
  // is a column, the literals are spread to 1000 rows too.
  r.len = r.scalar ? 1 : num_rows;
  for (const auto& a : args) r.arrays.push_back(PV_TRY(a.into_array(r.len)));
  return r;
}

// Gives nothing both for a null row and for an array that is not a string one. An argument of the
// Null type, which expect_string admits, therefore reads as null in each row. The view points into
// the array, so the array must outlive it.
std::optional<std::string_view> text_at(const cl::Array& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  if (const auto* s = cl::as_string(a)) return s->value(i);
  if (const auto* s = cl::as_large_string(a)) return s->value(i);
  return std::nullopt;
}

// Both bounds are inclusive. The message names a single number when they agree and a range
// otherwise, as in "regexp_match takes 2 to 3 arguments, got 1".
QResult<bool> expect_arity(const std::string& name, std::span<const ArgInfo> args, size_t min, size_t max) {
  if (args.size() < min || args.size() > max)
    return pv::Err(QueryError::plan(fmt::format("{} takes {} arguments, got {}", name,
                                                min == max ? fmt::format("{}", min) : fmt::format("{} to {}", min, max),
                                                args.size())));
  return true;
}

QResult<bool> expect_string(const std::string& name, const ArgInfo& a) {
  // The Null type is let through because an untyped NULL has no string type; such a call evaluates
  // to nulls.
  if (a.type.is_string() || a.type.id() == cl::TypeId::Null) return true;
  return pv::Err(QueryError::plan(fmt::format("{} needs a string argument, got {}", name, a.type.to_string())));
}

// ---- get_field

class GetField final : public ScalarFunction {
 public:
  std::string name() const override { return "get_field"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    // Resolved by the same helper as in invoke, so the planned type and the returned column come
    // from the same field.
    auto idx = PV_TRY(index(args[0].type, args[1]));
    return args[0].type.fields()[idx]->type();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t) const override {
    // The struct is read directly rather than through rows_of: the key is a constant, so the
    // result has the struct's own length and scalar flag.
    const auto* s = cl::as_struct(*args[0].array);
    if (!s) return pv::Err(QueryError::execution("get_field needs a struct value"));
    ArgInfo key{args[1].array->type(), cl::ScalarValue::from_array(*args[1].array, 0)};
    auto idx = PV_TRY(index(s->type(), key));
    cl::ArrayRef child = s->column(idx);
    // Without null structs the child column is shared as it is, with no copy.
    if (s->null_count() == 0) return ColumnarValue{child, args[0].is_scalar};
    // A null struct makes its children null too.
    auto builder = PV_TRY(arrow(cl::make_builder(child->type(), size_t(child->len()))));
    // Row by row: a null struct gives a null even where the child holds a value beneath it, and
    // other rows copy one element of the child.
    for (int64_t i = 0; i < s->len(); ++i) {
      if (s->is_null(i))
        builder->append_null();
      else
        PV_TRY(arrow(builder->append_array(*child, i, 1)));
    }
    return ColumnarValue{PV_TRY(arrow(builder->finish())), args[0].is_scalar};
  }

 private:
  // Finds the position of the named field. The name must be a non-null text literal, because the
  // result type depends on it and has to be known before any row is read. Among fields of the same
  // name the first wins. The names gathered on the way serve only the error message.
  static QResult<size_t> index(const cl::DataType& t, const ArgInfo& key) {
    if (!key.literal || !key.literal->as_str() || !key.literal->type().is_string())
      return pv::Err(QueryError::plan("get_field needs a field name given as a text literal"));
    if (t.id() != cl::TypeId::Struct)
      return pv::Err(QueryError::plan(fmt::format("get_field needs a struct, got {}", t.to_string())));
    auto name = *key.literal->as_str();
    std::vector<std::string> names;
    for (size_t i = 0; i < t.fields().size(); ++i) {
      if (t.fields()[i]->name() == name) return i;
      names.push_back(t.fields()[i]->name());
    }
    return pv::Err(
        QueryError::plan(fmt::format("Field {} not found in a struct of the fields {}", name, fmt::join(names, ", "))));
  }
};

// ---- named_struct

class NamedStruct final : public ScalarFunction {
 public:
  std::string name() const override { return "named_struct"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    return cl::DataType::struct_(PV_TRY(fields(args)));
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    std::vector<ArgInfo> info;
    // invoke receives values and no literals, so row 0 of each argument is offered as its literal.
    // Only the names, at even positions, are read from there; for the values just the type
    // matters.
    for (const auto& a : args) info.push_back({a.array->type(), cl::ScalarValue::from_array(*a.array, 0)});
    auto fs = PV_TRY(fields(info));
    auto rows = PV_TRY(rows_of(args, num_rows));
    std::vector<cl::ArrayRef> columns;
    // Values stand at the odd positions: for ('a', x, 'b', y) the columns are x and y.
    for (size_t i = 1; i < rows.arrays.size(); i += 2) columns.push_back(rows.arrays[i]);
    // A struct of no children has no column to take its length from.
    if (columns.empty()) return ColumnarValue{cl::StructArray::new_empty_fields(rows.len, std::nullopt), rows.scalar};
    auto s = PV_TRY(arrow(cl::StructArray::try_new(fs, columns, std::nullopt)));
    return ColumnarValue{s, rows.scalar};
  }

 private:
  QResult<cl::Fields> fields(std::span<const ArgInfo> args) const {
    // No pair at all makes a struct of no children.
    if (args.size() % 2 != 0) return pv::Err(QueryError::plan("named_struct needs pairs of a name and a value"));
    cl::Fields fs;
    // Stepping by two is within range because an odd count was refused above.
    for (size_t i = 0; i < args.size(); i += 2) {
      const auto& n = args[i].literal;
      if (!n || !n->type().is_string() || !n->as_str())
        return pv::Err(QueryError::plan("named_struct needs each name as a text literal"));
      fs.push_back(cl::Field::make(std::string(*n->as_str()), args[i + 1].type));
    }
    return fs;
  }
};

// ---- regexp_match

// A pattern and its flags compiled, or nothing when either is null.
QResult<std::unique_ptr<RE2>> compile_pattern(const std::string& function, std::optional<std::string_view> pattern,
                                              std::optional<std::string_view> flags) {
  // A null pattern or null flags is no error: the empty pointer tells the caller that this row has
  // no pattern.
  if (!pattern || !flags) return std::unique_ptr<RE2>();
  RE2::Options opts;
  // A pattern that does not compile is reported through the returned error, so RE2 need not log it
  // as well.
  opts.set_log_errors(false);
  for (char f : *flags) {
    if (f == 'i')
      opts.set_case_sensitive(false);
    else if (f == 's')
      opts.set_dot_nl(true);
    else if (f == 'm')
      opts.set_never_nl(false);
    else
      return pv::Err(QueryError::execution(fmt::format("{} does not support the flag '{}'", function, f)));
  }
  auto re = std::make_unique<RE2>(*pattern, opts);
  // RE2 does not throw on a bad pattern; it makes an object that must not be matched with, so ok()
  // has to be tested before it is handed out.
  if (!re->ok())
    return pv::Err(QueryError::execution(fmt::format("Regular expression did not compile: {}", re->error())));
  return re;
}

// The rows' patterns: a scalar pattern (and flags) compiled once, patterns
// that vary by row compiled per row.
class RowPatterns {
 public:
  RowPatterns(std::string function, std::span<const ColumnarValue> args, const Rows& rows)
      : function_(std::move(function)),
        rows_(rows),
        per_row_(!args[1].is_scalar || (args.size() > 2 && !args[2].is_scalar)) {}

  // The pattern of row `i`; null when its pattern or flags are null.
  QResult<const RE2*> at(int64_t i) {
    // compiled_ is tested, not current_: a null scalar pattern leaves current_ empty, and that
    // answer is kept too instead of being worked out again for each row.
    if (per_row_ || !compiled_) {
      // Leaving the flags argument out is not the same as passing null: only a null one leaves the
      // row without a pattern.
      auto flags = rows_.arrays.size() > 2 ? text_at(*rows_.arrays[2], i) : std::optional<std::string_view>("");
      current_ = PV_TRY(compile_pattern(function_, text_at(*rows_.arrays[1], i), flags));
      compiled_ = true;
    }
    // The object stays owned here. When patterns vary by row the next call replaces it, so a
    // caller must be done with one row's pattern before asking for the next.
    return static_cast<const RE2*>(current_.get());
  }

 private:
  std::string function_;
  // Held by reference: the Rows must outlive this object.
  const Rows& rows_;
  // One varying argument is enough. A constant pattern with a column of flags is compiled again
  // for each row.
  bool per_row_;
  bool compiled_ = false;
  std::unique_ptr<RE2> current_;
};

// Gives the capture groups of the first match as a list of strings, or the whole match for a
// pattern without groups. A row with no match gives a null list, not an empty one. The list column
// is assembled by hand from offsets, item values and validity bits.
class RegexpMatch final : public ScalarFunction {
 public:
  std::string name() const override { return "regexp_match"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 3));
    for (const auto& a : args) PV_TRY(expect_string(name(), a));
    return cl::DataType::list_of(cl::DataType::utf8());
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    // A list column of n rows has n + 1 offsets; row i owns the items from offsets[i] up to
    // offsets[i + 1].
    std::vector<int32_t> offsets{0};
    cl::StringBuilder values;
    cl::BooleanBufferBuilder valid(size_t(rows.len));
    RowPatterns patterns(name(), args, rows);
    for (int64_t i = 0; i < rows.len; ++i) {
      const RE2* re = PV_TRY(patterns.at(i));
      auto text = text_at(*rows.arrays[0], i);
      bool matched = false;
      if (re && text) {
        int groups = re->NumberOfCapturingGroups();
        // Slot 0 receives the whole match and slots 1 to `groups` the capture groups, hence one
        // more than the number of groups.
        std::vector<re2::StringPiece> sub(size_t(groups + 1));
        if (re->Match(*text, 0, text->size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
          matched = true;
          // With groups, the whole match in slot 0 is left out: (\d+)-(\d+) on "10-20" gives
          // ["10", "20"]. Without groups slot 0 is all there is: \d+ on the same text gives
          // ["10"].
          for (int g = groups == 0 ? 0 : 1; g <= groups; ++g) {
            // A group that took no part in the match has a null data pointer and becomes a null
            // item. A group that matched no characters has a pointer and a size of 0, and becomes
            // an empty string.
            if (sub[size_t(g)].data() == nullptr)
              values.append_null();
            else
              values.append_value(std::string_view(sub[size_t(g)].data(), sub[size_t(g)].size()));
          }
        }
      }
      // Done for each row, matched or not: an unmatched row repeats the previous offset and so
      // owns no items, and its bit marks the list null.
      valid.append(matched);
      offsets.push_back(int32_t(values.len()));
    }
    auto items = PV_TRY(arrow(values.finish()));
    auto nulls = cl::NullBuffer::from_bits_if_nulls(valid.finish());
    auto list = PV_TRY(arrow(cl::ListArray::try_new(cl::Field::make("item", cl::DataType::utf8()),
                                                    cl::Buffer::from_vector(offsets), items, nulls)));
    return ColumnarValue{list, rows.scalar};
  }
};

// ---- regexp_like

class RegexpLike final : public ScalarFunction {
 public:
  std::string name() const override { return "regexp_like"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 3));
    for (const auto& a : args) PV_TRY(expect_string(name(), a));
    return cl::DataType::boolean();
  }
  // Tells whether the pattern is found anywhere in the text, not whether it covers the whole text.
  // A null text, pattern or flags gives null rather than false.
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::BooleanBuilder out(size_t(rows.len));
    RowPatterns patterns(name(), args, rows);
    for (int64_t i = 0; i < rows.len; ++i) {
      const RE2* re = PV_TRY(patterns.at(i));
      auto text = text_at(*rows.arrays[0], i);
      if (!re || !text)
        out.append_null();
      else
        out.append_value(RE2::PartialMatch(*text, *re));
    }
    return ColumnarValue{out.finish(), rows.scalar};
  }
};

// ---- array_has_any, array_has_all

std::optional<cl::ArrayRef> list_at(const cl::Array& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  if (const auto* l = cl::as_list(a)) return l->value(i);
  if (const auto* l = cl::as_large_list(a)) return l->value(i);
  if (const auto* l = cl::as_fixed_size_list(a)) return l->value(i);
  return std::nullopt;
}

// ---- array_element, map_entry

// The element at a 1-based position of each row's list; null where the list
// or the position is null, or the position falls outside the list.
class ArrayElement final : public ScalarFunction {
 public:
  std::string name() const override { return "array_element"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    auto id = args[0].type.id();
    if (id != cl::TypeId::List && id != cl::TypeId::LargeList && id != cl::TypeId::FixedSizeList)
      return pv::Err(QueryError::plan(fmt::format("array_element needs a list, got {}", args[0].type.to_string())));
    // An untyped NULL position is allowed and gives null in each row.
    if (!args[1].type.is_integer() && args[1].type.id() != cl::TypeId::Null)
      return pv::Err(
          QueryError::plan(fmt::format("array_element needs an integer position, got {}", args[1].type.to_string())));
    return args[0].type.item_type();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    const auto& lists = *rows.arrays[0];
    auto out = PV_TRY(arrow(cl::make_builder(lists.type().item_type(), size_t(rows.len))));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto list = list_at(lists, i);
      // No value comes back for a null position, and the test below then yields null.
      auto at = cl::ScalarValue::from_array(*rows.arrays[1], i).as_i64();
      // In a list of 3 items the positions 1 to 3 are valid; 0, 4 and -1 give null, with no
      // counting from the end. The test comes before the conversion to a 0-based index, so *at - 1
      // is in range below.
      if (!list || !at || *at < 1 || *at > (*list)->len()) {
        out->append_null();
        continue;
      }
      PV_TRY(arrow(out->append_array(**list, *at - 1, 1)));
    }
    return ColumnarValue{PV_TRY(arrow(out->finish())), rows.scalar};
  }
};

// The value under a key in each row's map (the first entry of that key);
// null where the map or the key is null, or the map has no such key. A key
// of another type is cast to the map's key type.
class MapEntry final : public ScalarFunction {
 public:
  std::string name() const override { return "map_entry"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    if (args[0].type.id() != cl::TypeId::Map)
      return pv::Err(QueryError::plan(fmt::format("map_entry needs a map, got {}", args[0].type.to_string())));
    return entry_fields(args[0].type)[1]->type();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    const cl::ArrayData& maps = rows.arrays[0]->data();
    // A map is stored like a list of key and value pairs: child 0 holds the entries of all rows
    // one after the other, as a struct with the keys in column 0 and the values in column 1.
    const auto entries = cl::make_array(maps.child(0));
    const auto* pairs = cl::as_struct(*entries);
    if (!pairs) return pv::Err(QueryError::internal("map_entry: the map's entries are not a struct"));
    const cl::ArrayRef& keys = pairs->column(0);
    const cl::ArrayRef& values = pairs->column(1);
    cl::ArrayRef wanted = rows.arrays[1];
    // Cast once for the whole column, before the loop, so that wanted and stored keys are compared
    // as values of one type. A key that the cast refuses fails the call, and one that it turns
    // into null gives a null row.
    if (wanted->type() != keys->type()) wanted = PV_TRY(arrow(cl::cast(*wanted, keys->type())));
    const int32_t* offsets = maps.values<int32_t>(0);
    auto out = PV_TRY(arrow(cl::make_builder(values->type(), size_t(rows.len))));
    for (int64_t i = 0; i < rows.len; ++i) {
      std::optional<int64_t> found;
      if (!maps.is_null(i) && !wanted->is_null(i)) {
        const auto key = cl::ScalarValue::from_array(*wanted, i);
        // Scans the row's entries in order and stops at the first hit. With offsets 0, 2, 5 the
        // entries of row 1 are 2, 3 and 4.
        for (int64_t j = offsets[i]; j < offsets[i + 1] && !found; ++j)
          if (cl::ScalarValue::from_array(*keys, j) == key) found = j;
      }
      if (found) {
        PV_TRY(arrow(out->append_array(*values, *found, 1)));
      } else {
        out->append_null();
      }
    }
    return ColumnarValue{PV_TRY(arrow(out->finish())), rows.scalar};
  }

 private:
  // The only field of a map type is its entries struct, whose own fields are the key and then the
  // value.
  static const cl::Fields& entry_fields(const cl::DataType& map) { return map.fields()[0]->type().fields(); }
};


// Tests the lists of the first argument for the items of the second: one shared item is enough for
// array_has_any, while array_has_all needs all of them. Items are compared by value, and repeats
// on either side make no difference. A constant second argument takes a path that prepares its
// items once; both paths must give the same answers, including those for nulls and empty lists.
class ArrayHas final : public ScalarFunction {
 public:
  explicit ArrayHas(bool all) : all_(all) {}
  std::string name() const override { return all_ ? "array_has_all" : "array_has_any"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    for (const auto& a : args) {
      auto id = a.type.id();
      if (id != cl::TypeId::List && id != cl::TypeId::LargeList && id != cl::TypeId::FixedSizeList)
        return pv::Err(QueryError::plan(fmt::format("{} needs list arguments, got {}", name(), a.type.to_string())));
    }
    // Items are compared without any cast, so their types must agree here already.
    if (args[0].type.item_type() != args[1].type.item_type())
      return pv::Err(QueryError::plan(fmt::format("{} needs lists of one item type, got {} and {}", name(),
                                                  args[0].type.to_string(), args[1].type.to_string())));
    return cl::DataType::boolean();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    if (args[1].is_scalar && !args[0].is_scalar) {
      // A constant list is the same in each row, so row 0 stands for all. If it is null, nothing
      // is returned here and the loop below gives null for each row.
      if (auto one = list_at(*rows.arrays[1], 0)) return against_one_list(*rows.arrays[0], **one);
    }
    cl::BooleanBuilder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto hay = list_at(*rows.arrays[0], i);
      auto needles = list_at(*rows.arrays[1], i);
      if (!hay || !needles) {
        out.append_null();
        continue;
      }
      // Null items match nothing.
      std::vector<cl::ScalarValue> present;
      // The row's non-null items are read once, not again for each needle.
      for (int64_t j = 0; j < (*hay)->len(); ++j)
        if (!(*hay)->is_null(j)) present.push_back(cl::ScalarValue::from_array(**hay, j));
      // These starting values decide the case of an empty needle list: array_has_any is false and
      // array_has_all is true.
      bool any = false, all = true;
      for (int64_t j = 0; j < (*needles)->len(); ++j) {
        bool found = false;
        // A null needle keeps `found` false, so it never helps array_has_any and always makes
        // array_has_all false.
        if (!(*needles)->is_null(j)) {
          auto v = cl::ScalarValue::from_array(**needles, j);
          for (const auto& p : present)
            if (p == v) {
              found = true;
              break;
            }
        }
        any = any || found;
        all = all && found;
      }
      out.append_value(all_ ? all : any);
    }
    return ColumnarValue{out.finish(), rows.scalar};
  }

 private:
  // Every row's list against one list of items (a literal): the items are
  // made ready once, all list elements of the batch tested in one pass.
  QResult<ColumnarValue> against_one_list(const cl::Array& lists, const cl::Array& needles) const {
    std::vector<cl::ScalarValue> items;
    items.reserve(size_t(needles.len()));
    for (int64_t j = 0; j < needles.len(); ++j) items.push_back(cl::ScalarValue::from_array(needles, j));
    // The set numbers its distinct items. slots() then tells for each element which of them it
    // equals, with a negative number for none.
    auto set = PV_TRY(arrow(cl::InListSet::make(needles.type(), items)));
    // Element range of each row in the flat element array.
    cl::ArrayRef elements;
    // One bound more than there are rows: row i covers the elements from bounds[i] up to bounds[i
    // + 1].
    std::vector<int64_t> bounds(size_t(lists.len()) + 1, 0);
    if (const auto* l = cl::as_list(lists)) {
      elements = l->values();
      for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = l->value_offsets()[i];
    } else if (const auto* l = cl::as_large_list(lists)) {
      elements = l->values();
      for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = l->value_offsets()[i];
    } else if (const auto* l = cl::as_fixed_size_list(lists)) {
      elements = l->values();
      // A fixed-size list has no offsets, so the bounds are computed. With an array offset of 2
      // and 3 items per list, row 0 covers the elements 6 to 8.
      for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = (l->offset() + int64_t(i)) * l->value_length();
    } else {
      return pv::Err(QueryError::execution(fmt::format("{} needs a list argument", name())));
    }
    const int64_t first = bounds.front(), last = bounds.back();
    // Only the stretch of elements that this batch covers is looked up, so slots[0] belongs to
    // element `first` and the loop below has to subtract `first`.
    auto slots = PV_TRY(arrow(set->slots(*elements->slice(first, last - first))));
    // A needle that is null is never found: no row then holds all.
    const bool all_possible = !set->has_null();
    // For each distinct item, the last row in which it was seen. Storing the row number saves
    // clearing the table between rows; -1 matches no row.
    std::vector<int64_t> seen(set->distinct(), -1);
    cl::BooleanBuilder out(size_t(lists.len()));
    for (int64_t i = 0; i < lists.len(); ++i) {
      if (lists.is_null(i)) {
        out.append_null();
        continue;
      }
      size_t found = 0;
      for (int64_t e = bounds[size_t(i)]; e < bounds[size_t(i) + 1]; ++e) {
        const int32_t slot = slots[size_t(e - first)];
        // Skips elements that are no needle and those already counted in this row. Against the
        // needles {a, b}, the row [a, a, b] counts a once and b once, so found is 2 and all are
        // present.
        if (slot < 0 || seen[size_t(slot)] == i) continue;
        seen[size_t(slot)] = i;
        ++found;
      }
      // An empty set has 0 distinct items, so array_has_all is true for any non-null row and
      // array_has_any false, as on the row-by-row path.
      out.append_value(all_ ? all_possible && found == set->distinct() : found > 0);
    }
    // The result is one value per row: this path is taken only when the first argument is a
    // column.
    return ColumnarValue{out.finish(), false};
  }

  bool all_;
};

// ---- upper, lower, length

class CaseMap final : public ScalarFunction {
 public:
  explicit CaseMap(bool upper) : upper_(upper) {}
  std::string name() const override { return upper_ ? "upper" : "lower"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 1, 1));
    PV_TRY(expect_string(name(), args[0]));
    // The input's string type is kept. An untyped NULL has none, so Utf8 is chosen, and invoke
    // makes the same choice for its builder.
    return args[0].type.id() == cl::TypeId::Null ? cl::DataType::utf8() : args[0].type;
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    auto builder = PV_TRY(arrow(cl::make_builder(
        rows.arrays[0]->type().id() == cl::TypeId::Null ? cl::DataType::utf8() : rows.arrays[0]->type(),
        size_t(rows.len))));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      if (!t) {
        builder->append_null();
        continue;
      }
      // The mapping works on whole texts in ICU's UTF-16 form, because it can change the length:
      // the upper case of "ß" is "SS". The root locale keeps the result independent of the
      // machine's language settings.
      auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(t->data(), int32_t(t->size())));
      if (upper_)
        u.toUpper(icu::Locale::getRoot());
      else
        u.toLower(icu::Locale::getRoot());
      std::string mapped;
      u.toUTF8String(mapped);
      PV_TRY(arrow(builder->append_scalar(cl::ScalarValue::utf8(mapped))));
    }
    auto out = PV_TRY(arrow(builder->finish()));
    // Brings the column to the type that return_type announced. An untyped NULL argument is left
    // out: its result stays Utf8.
    if (out->type() != rows.arrays[0]->type() && rows.arrays[0]->type().id() != cl::TypeId::Null)
      out = PV_TRY(arrow(cl::cast(*out, rows.arrays[0]->type())));
    return ColumnarValue{out, rows.scalar};
  }

 private:
  bool upper_;
};

// Counts characters, not bytes. The name is a parameter because the same code is registered twice,
// as "length" and as "character_length".
class Length final : public ScalarFunction {
 public:
  explicit Length(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 1, 1));
    PV_TRY(expect_string(name(), args[0]));
    // LargeUtf8 texts may be longer than 32 bits can count, so they get the wider result. invoke
    // has to make the same choice at its end.
    return args[0].type.id() == cl::TypeId::LargeUtf8 ? cl::DataType::int64() : cl::DataType::int32();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::Int64Builder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      if (!t) {
        out.append_null();
        continue;
      }
      int64_t n = 0;
      // Each character has exactly one byte that is not of the form 10xxxxxx, so counting those
      // counts code points. "é" is C3 A9: the first byte counts, the second does not. An accent
      // stored as a code point of its own counts separately.
      for (char c : *t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      out.append_value(n);
    }
    cl::ArrayRef a = out.finish();
    // Counted as Int64 and narrowed at the end, so that one builder serves both result types.
    if (rows.arrays[0]->type().id() != cl::TypeId::LargeUtf8) a = PV_TRY(arrow(cl::cast(*a, cl::DataType::int32())));
    return ColumnarValue{a, rows.scalar};
  }

 private:
  std::string name_;
};

// strpos(text, part): the 1-based character position where `part` first
// stands in `text`, 0 when it stands nowhere (an empty part stands at 1).
class Strpos final : public ScalarFunction {
 public:
  std::string name() const override { return "strpos"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    for (const auto& a : args) PV_TRY(expect_string(name(), a));
    return args[0].type.id() == cl::TypeId::LargeUtf8 ? cl::DataType::int64() : cl::DataType::int32();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::Int64Builder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      auto part = text_at(*rows.arrays[1], i);
      if (!t || !part) {
        out.append_null();
        continue;
      }
      // A byte search is enough: in valid UTF-8 the bytes of one character never match in the
      // middle of another.
      const size_t at = t->find(*part);
      if (at == std::string_view::npos) {
        out.append_value(0);
        continue;
      }
      // Turns the byte offset into a 1-based character position by counting the characters before
      // it. In "héllo" the first "l" is at byte 3, with the two characters h and é before it, so
      // the result is 3.
      int64_t n = 1;
      for (size_t k = 0; k < at; ++k) n += (static_cast<unsigned char>((*t)[k]) & 0xC0) != 0x80;
      out.append_value(n);
    }
    cl::ArrayRef a = out.finish();
    if (rows.arrays[0]->type().id() != cl::TypeId::LargeUtf8) a = PV_TRY(arrow(cl::cast(*a, cl::DataType::int32())));
    return ColumnarValue{a, rows.scalar};
  }
};

// ---- date_part

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Follows the sign of the divisor, unlike %, and so stays within 0 to b - 1 for a positive b. One
// second before the epoch, floor_div(-1, 86400) is -1 and floor_mod(-1, 86400) is 86399, the last
// second of the previous day.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The parts date_part knows; all but epoch are whole numbers.
enum class DateField {
  Year,
  Quarter,
  Month,
  Week,
  Day,
  DayOfWeek,
  DayOfYear,
  Hour,
  Minute,
  Second,
  Millisecond,
  Microsecond,
  Nanosecond,
  Epoch
};

// Names match in full and without regard to ASCII case: "Year" is known, "years" is not.
std::optional<DateField> date_field(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, DateField> names[] = {
      {"year", DateField::Year},
      {"quarter", DateField::Quarter},
      {"month", DateField::Month},
      {"week", DateField::Week},
      {"day", DateField::Day},
      {"dow", DateField::DayOfWeek},
      {"doy", DateField::DayOfYear},
      {"hour", DateField::Hour},
      {"minute", DateField::Minute},
      {"second", DateField::Second},
      {"millisecond", DateField::Millisecond},
      {"microsecond", DateField::Microsecond},
      {"nanosecond", DateField::Nanosecond},
      {"epoch", DateField::Epoch},
  };
  for (const auto& [name, field] : names)
    if (t == name) return field;
  return std::nullopt;
}

// A time zone's offset from UTC at each instant: a fixed "+hh:mm" /
// "-hh:mm" (or UTC), or a zone of the time-zone database.
class ZoneOffset {
 public:
  // `function` names the caller in the refusal of an unknown zone.
  static QResult<ZoneOffset> of(const std::optional<std::string>& tz, std::string_view function) {
    ZoneOffset z;
    // No zone is treated as UTC: fixed_ is 0 and no zone object is needed.
    if (!tz || *tz == "UTC" || *tz == "Z") return z;
    const std::string& t = *tz;
    // The length test comes first, which keeps the reads at positions 1 to 5 in range.
    if (t.size() == 6 && (t[0] == '+' || t[0] == '-') && t[3] == ':') {
      auto digits = [&](size_t at) -> std::optional<int> {
        if (!std::isdigit(static_cast<unsigned char>(t[at])) || !std::isdigit(static_cast<unsigned char>(t[at + 1])))
          return std::nullopt;
        return (t[at] - '0') * 10 + (t[at + 1] - '0');
      };
      auto h = digits(1), m = digits(4);
      if (h && m && *h < 24 && *m < 60) {
        // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 and "-05:30" gives -19800: the sign applies to
        // hours and minutes together. A text of this shape with 24 hours or more, or 60 minutes or
        // more, is not taken here and goes on to the lookup by name.
        z.fixed_ = (t[0] == '-' ? -1 : 1) * (*h * 3600 + *m * 60);
        return z;
      }
    }
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(t)));
    // For an unknown name ICU returns its special "unknown" zone, which behaves like GMT. Without
    // this comparison a misspelled zone would silently be read as UTC.
    if (!zone || *zone == icu::TimeZone::getUnknown())
      return pv::Err(QueryError::execution(fmt::format("{} does not know the time zone '{}'", function, t)));
    z.zone_ = std::shared_ptr<icu::TimeZone>(std::move(zone));
    return z;
  }
  // Seconds east of UTC at the instant `seconds` after the epoch, or, with
  // `local`, at the wall-clock time `seconds` after the epoch's midnight.
  QResult<int64_t> at(int64_t seconds, bool local = false) const {
    if (!zone_) return fixed_;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU counts in milliseconds and reports the standard offset and the daylight-saving part
    // separately. A zone one hour east of UTC in summer gives 3600000 and 3600000, so 7200 seconds
    // in all.
    zone_->getOffset(double(seconds) * 1000.0, local, raw, dst, status);
    if (U_FAILURE(status)) return pv::Err(QueryError::execution("a time-zone offset could not be read"));
    return floor_div(int64_t(raw) + dst, 1000);
  }

 private:
  // Used while zone_ is null.
  int64_t fixed_ = 0;
  // Shared rather than unique, so that a ZoneOffset can be copied.
  std::shared_ptr<icu::TimeZone> zone_;
};

QResult<bool> expect_date_or_timestamp(const std::string& name, const cl::DataType& type) {
  const auto id = type.id();
  // The Null type is admitted and gives null rows.
  if (id != cl::TypeId::Date32 && id != cl::TypeId::Date64 && id != cl::TypeId::Timestamp && id != cl::TypeId::Null)
    return pv::Err(QueryError::plan(fmt::format("{} needs a date or timestamp, got {}", name, type.to_string())));
  return true;
}

// The rows of a date or timestamp argument, each as whole seconds since
// the epoch and the units of `per_second` past them, with the zone the
// timestamps are read in.
struct DateValues {
  int64_t per_second = 1;
  ZoneOffset zone;
  // Set for Date32, whose numbers count days; per_second does not apply to them.
  bool days = false;
  // The raw numbers as Int64, or null for an argument of the Null type, in which case each row
  // reads as null.
  cl::ArrayRef ints;
  std::string function;

  static QResult<DateValues> of(const cl::Array& values, const std::string& function) {
    const cl::DataType& type = values.type();
    DateValues d;
    d.function = function;
    d.days = type.id() == cl::TypeId::Date32;
    // Date64 counts milliseconds.
    if (type.id() == cl::TypeId::Date64) d.per_second = 1000;
    if (type.id() == cl::TypeId::Timestamp) d.per_second = cl::units_per_second(type.time_unit());
    // Only a timestamp can carry a zone; dates are read as UTC, where the offset is 0.
    d.zone = PV_TRY(ZoneOffset::of(type.id() == cl::TypeId::Timestamp ? type.timezone() : std::nullopt, function));
    // One cast brings dates and timestamps of any unit to plain 64-bit counts, so at() needs no
    // case per type.
    if (type.id() != cl::TypeId::Null) d.ints = PV_TRY(arrow(cl::cast(values, cl::DataType::int64())));
    return d;
  }
  // Row `i` as seconds and units, none when it is null.
  QResult<std::optional<std::pair<int64_t, int64_t>>> at(int64_t i) const {
    if (!ints || ints->is_null(i)) return std::optional<std::pair<int64_t, int64_t>>();
    const int64_t v = static_cast<const cl::Int64Array&>(*ints).values()[size_t(i)];
    int64_t seconds = 0;
    if (days) {
      if (__builtin_mul_overflow(v, int64_t(86400), &seconds))
        return pv::Err(QueryError::execution(fmt::format("{}: value out of range", function)));
      return std::optional(std::pair<int64_t, int64_t>{seconds, 0});
    }
    // Rounding down keeps the units at 0 or more also before the epoch: -1 millisecond is second
    // -1 with 999 units, not second 0 with -1. The rounding and extraction code relies on that.
    seconds = floor_div(v, per_second);
    return std::optional(std::pair<int64_t, int64_t>{seconds, v - seconds * per_second});
  }
};

// date_part(part, value): a part of a date or timestamp, read in the
// timestamp's time zone (UTC without one): year, quarter, month, week (of
// the ISO year), day, dow (0 for Sunday), doy, hour, minute, second (whole),
// millisecond, microsecond, nanosecond (within the second), all Int32, and
// epoch, the seconds since 1970-01-01 UTC with their fraction (Float64).
class DatePart final : public ScalarFunction {
 public:
  std::string name() const override { return "date_part"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    // The part must be a literal because it decides the result type: only epoch is a fraction.
    auto field = PV_TRY(field_of(args[0].literal));
    PV_TRY(expect_date_or_timestamp(name(), args[1].type));
    return field == DateField::Epoch ? cl::DataType::float64() : cl::DataType::int32();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    std::optional<cl::ScalarValue> text;
    // The part is constant, so row 0 speaks for the whole batch.
    if (rows.len > 0) text = cl::ScalarValue::from_array(*rows.arrays[0], 0);
    const auto field = PV_TRY(field_of(text));
    const auto dates = PV_TRY(DateValues::of(*rows.arrays[1], name()));
    // Only one of the two builders receives rows; the other gets no capacity.
    cl::Int64Builder whole(field == DateField::Epoch ? 0 : size_t(rows.len));
    cl::Float64Builder epoch(field == DateField::Epoch ? size_t(rows.len) : 0);
    for (int64_t i = 0; i < rows.len; ++i) {
      const auto at = PV_TRY(dates.at(i));
      if (!at) {
        if (field == DateField::Epoch) {
          epoch.append_null();
        } else {
          whole.append_null();
        }
        continue;
      }
      const auto [seconds, units] = *at;
      if (field == DateField::Epoch) {
        // Epoch counts from UTC, so no zone offset is added, unlike for the other parts below. A
        // timestamp of 1500 milliseconds gives 1 + 500 / 1000 = 1.5.
        epoch.append_value(double(seconds) + double(units) / double(dates.per_second));
        continue;
      }
      // Shifts the instant by the zone's offset, after which the calendar arithmetic can treat it
      // as if it were UTC.
      const int64_t local = seconds + PV_TRY(dates.zone.at(seconds));
      whole.append_value(part(field, local, units, dates.per_second));
    }
    cl::ArrayRef out;
    if (field == DateField::Epoch) {
      out = epoch.finish();
    } else {
      // Matches the Int32 that return_type announced.
      out = PV_TRY(arrow(cl::cast(*whole.finish(), cl::DataType::int32())));
    }
    return ColumnarValue{out, rows.scalar};
  }

 private:
  QResult<DateField> field_of(const std::optional<cl::ScalarValue>& v) const {
    const std::optional<std::string_view> text = v ? v->as_str() : std::nullopt;
    if (!text) return pv::Err(QueryError::plan(fmt::format("{} needs the part to extract as a literal text", name())));
    auto field = date_field(*text);
    if (!field) return pv::Err(QueryError::plan(fmt::format("{} does not know the part '{}'", name(), *text)));
    return *field;
  }

  // The part of the local time `local` seconds after the epoch, `units`
  // of `per_second` past it.
  static int64_t part(DateField field, int64_t local, int64_t units, int64_t per_second) {
    // Rounded down so that in_day is never negative: local = -1 is day -1 with in_day 86399, which
    // reads as 23:59:59 on 1969-12-31.
    const int64_t days = floor_div(local, 86400);
    const int64_t in_day = local - days * 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    cl::civil_from_days(days, &y, &m, &d);
    switch (field) {
      case DateField::Year:
        return y;
      case DateField::Quarter:
        // May is month 5: (5 - 1) / 3 + 1 = 2.
        return (m - 1) / 3 + 1;
      case DateField::Month:
        return m;
      case DateField::Day:
        return d;
      case DateField::DayOfWeek:
        // 1970-01-01 was a Thursday.
        return floor_mod(days + 4, 7);
      case DateField::DayOfYear:
        // Counted from January 1 of the same year, which is day 1.
        return days - cl::days_from_civil(y, 1, 1) + 1;
      case DateField::Week: {
        // The week of the ISO year that holds this week's Thursday.
        const int64_t iso_weekday = floor_mod(days + 3, 7) + 1;  // Monday is 1
        // Thursday decides which year a week belongs to. 2021-01-01 was a Friday, weekday 5, so
        // its Thursday is 2020-12-31. That is 365 days after 2020-01-01, and 365 / 7 + 1 = 53: the
        // day lies in week 53, although it is in January.
        const int64_t thursday = days - iso_weekday + 4;
        int64_t ty = 0;
        unsigned tm = 0, td = 0;
        cl::civil_from_days(thursday, &ty, &tm, &td);
        return (thursday - cl::days_from_civil(ty, 1, 1)) / 7 + 1;
      }
      case DateField::Hour:
        return in_day / 3600;
      case DateField::Minute:
        return in_day / 60 % 60;
      case DateField::Second:
        return in_day % 60;
      case DateField::Millisecond:
        // Multiplied before dividing, so units coarser than a millisecond are not lost: 123456789
        // nanoseconds give 123. The result covers the fraction only, without the whole seconds.
        return units * 1000 / per_second;
      case DateField::Microsecond:
        // Divides when the unit is a microsecond or finer and multiplies when it is coarser;
        // either way the inner factor is a whole number. 123456789 nanoseconds give 123456, and
        // 123 milliseconds give 123000.
        return per_second >= 1000000 ? units / (per_second / 1000000) : units * (1000000 / per_second);
      case DateField::Nanosecond:
        return units * (1000000000 / per_second);
      // Handled in invoke, before this function is called.
      case DateField::Epoch:
        break;
    }
    return 0;
  }
};

// at_time_zone(timestamp, 'zone'): the timestamp in the given zone. One
// with a zone is the same instant, now read in the new zone; one without a
// zone is taken as the wall-clock time of the new zone there.
class AtTimeZone final : public ScalarFunction {
 public:
  std::string name() const override { return "at_time_zone"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    // The zone becomes part of the result type, so it has to be a literal known while planning.
    const auto zone = PV_TRY(zone_of(args[1].literal));
    if (args[0].type.id() != cl::TypeId::Timestamp)
      return pv::Err(QueryError::plan(fmt::format("{} needs a timestamp, got {}", name(), args[0].type.to_string())));
    return cl::DataType::timestamp(args[0].type.time_unit(), zone);
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    std::optional<cl::ScalarValue> text;
    if (rows.len > 0) text = cl::ScalarValue::from_array(*rows.arrays[1], 0);
    const std::string zone_name = PV_TRY(zone_of(text));
    const cl::Array& values = *rows.arrays[0];
    const cl::DataType& type = values.type();
    if (type.id() != cl::TypeId::Timestamp)
      return pv::Err(QueryError::execution(fmt::format("{} needs a timestamp, got {}", name(), type.to_string())));
    const auto to = cl::DataType::timestamp(type.time_unit(), zone_name);
    // The instant does not change, only the zone attached to it, so a cast to the new type is all
    // it takes.
    if (type.timezone()) return ColumnarValue{PV_TRY(arrow(cl::cast(values, to))), rows.scalar};
    const ZoneOffset zone = PV_TRY(ZoneOffset::of(zone_name, name()));
    const int64_t per_second = cl::units_per_second(type.time_unit());
    auto raw = PV_TRY(arrow(cl::cast(values, cl::DataType::int64())));
    const auto& ints = static_cast<const cl::Int64Array&>(*raw);
    cl::Int64Builder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      if (ints.is_null(i)) {
        out.append_null();
        continue;
      }
      const int64_t v = ints.values()[size_t(i)];
      // Whole seconds are enough to look up the offset. The fraction is not lost: the shift below
      // is applied to v itself.
      const int64_t seconds = floor_div(v, per_second);
      int64_t shift = 0, instant = 0;
      // The value is a wall-clock time, so the offset is looked up as local and subtracted to get
      // UTC. 12:00 on 1970-01-01 in "+02:00" is 43200 - 7200 = 36000 seconds, that is 10:00 UTC.
      // Both steps are checked, since values near the ends of the 64-bit range would wrap around.
      if (__builtin_mul_overflow(PV_TRY(zone.at(seconds, true)), per_second, &shift) ||
          __builtin_sub_overflow(v, shift, &instant))
        return pv::Err(QueryError::execution(fmt::format("{}: value out of range", name())));
      out.append_value(instant);
    }
    return ColumnarValue{PV_TRY(arrow(cl::cast(*out.finish(), to))), rows.scalar};
  }

 private:
  // The zone named by a literal text, one the time-zone database or a
  // fixed offset knows.
  QResult<std::string> zone_of(const std::optional<cl::ScalarValue>& v) const {
    const std::optional<std::string_view> text = v ? v->as_str() : std::nullopt;
    if (!text) return pv::Err(QueryError::plan(fmt::format("{} needs the time zone as a literal text", name())));
    std::string zone(*text);
    // Looking the zone up here reports an unknown name while planning, as a planning error, before
    // any rows are read.
    if (auto known = ZoneOffset::of(zone, name()); !known.has_value())
      return pv::Err(QueryError::plan(fmt::format("{} does not know the time zone '{}'", name(), zone)));
    return zone;
  }
};

// The units date_trunc and date_ceil bring a value to.
enum class DateUnit { Year, Quarter, Month, Week, Day, Hour, Minute, Second, Millisecond, Microsecond };

// Full names in any ASCII case, as in date_field; an unknown one gives nothing and the caller
// reports it.
std::optional<DateUnit> date_unit(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, DateUnit> names[] = {
      {"year", DateUnit::Year},
      {"quarter", DateUnit::Quarter},
      {"month", DateUnit::Month},
      {"week", DateUnit::Week},
      {"day", DateUnit::Day},
      {"hour", DateUnit::Hour},
      {"minute", DateUnit::Minute},
      {"second", DateUnit::Second},
      {"millisecond", DateUnit::Millisecond},
      {"microsecond", DateUnit::Microsecond},
  };
  for (const auto& [name, unit] : names)
    if (t == name) return unit;
  return std::nullopt;
}

// date_trunc(unit, value) and date_ceil(unit, value): the date or timestamp
// brought down (up) to the start of its year, quarter, month, week (from
// Monday), day, hour, minute, second, millisecond or microsecond, counted in
// the timestamp's time zone (UTC without one). A value on such a start
// stays as it is. The result has the value's type.
class DateRound final : public ScalarFunction {
 public:
  // `up` selects date_ceil. Both functions round down first; date_ceil then moves on to the next
  // start unless the value already stood on one.
  explicit DateRound(bool up) : up_(up) {}
  std::string name() const override { return up_ ? "date_ceil" : "date_trunc"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    PV_TRY(unit_of(args[0].literal));
    PV_TRY(expect_date_or_timestamp(name(), args[1].type));
    return args[1].type;
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    std::optional<cl::ScalarValue> text;
    if (rows.len > 0) text = cl::ScalarValue::from_array(*rows.arrays[0], 0);
    const DateUnit unit = PV_TRY(unit_of(text));
    const cl::DataType& type = rows.arrays[1]->type();
    // An argument of the Null type is all null already and is its own result.
    if (type.id() == cl::TypeId::Null) return ColumnarValue{rows.arrays[1], rows.scalar};
    const auto dates = PV_TRY(DateValues::of(*rows.arrays[1], name()));
    const int64_t per_second = dates.per_second;
    const ZoneOffset& zone = dates.zone;
    cl::Int64Builder out(size_t(rows.len));
    const auto out_of_range = [&] {
      return pv::Err(QueryError::execution(fmt::format("{}: value out of range", name())));
    };
    for (int64_t i = 0; i < rows.len; ++i) {
      const auto at = PV_TRY(dates.at(i));
      if (!at) {
        out.append_null();
        continue;
      }
      const auto [seconds, units] = *at;
      const bool days = dates.days;
      // Rounding happens on the local clock. In "+02:00" the instant 82800 (23:00 UTC) is 90000
      // local, whose day starts at 86400 local, which is the instant 79200.
      const int64_t local = seconds + PV_TRY(zone.at(seconds));
      auto [start, start_units] = round_down(unit, local, units, per_second);
      // A value that already is a start must not move up. Both seconds and units are compared:
      // 12:00:00.5 differs from the start of its second only in the units.
      if (up_ && (start != local || start_units != units)) {
        std::tie(start, start_units) = next(unit, start, start_units, per_second);
      }
      // The offset is asked for again at the new local time, because it may differ from the one at
      // the value: rounding a summer date down to its year lands in winter time.
      const int64_t instant = start - PV_TRY(zone.at(start, true));
      int64_t result = 0;
      if (days) {
        // Date32 counts days, so the seconds go back to days and the units, which are 0 for dates,
        // are dropped.
        result = floor_div(instant, 86400);
      } else if (__builtin_mul_overflow(instant, per_second, &result) ||
                 __builtin_add_overflow(result, start_units, &result)) {
        // Near the ends of the 64-bit range the start of a unit may not fit the value's own
        // resolution; that is an error rather than a wrapped value.
        return out_of_range();
      }
      out.append_value(result);
    }
    // From raw counts back to the argument's own type, including its unit and zone.
    auto rounded = PV_TRY(arrow(cl::cast(*out.finish(), type)));
    return ColumnarValue{rounded, rows.scalar};
  }

 private:
  QResult<DateUnit> unit_of(const std::optional<cl::ScalarValue>& v) const {
    const std::optional<std::string_view> text = v ? v->as_str() : std::nullopt;
    if (!text) return pv::Err(QueryError::plan(fmt::format("{} needs the unit as a literal text", name())));
    auto unit = date_unit(*text);
    if (!unit) return pv::Err(QueryError::plan(fmt::format("{} does not know the unit '{}'", name(), *text)));
    return *unit;
  }

  // The units of `per_second` in one `step` of a second (a millisecond,
  // a microsecond); 1 when the value counts no finer.
  static int64_t sub_second(int64_t per_second, int64_t step) { return per_second > step ? per_second / step : 1; }

  // The start of the unit that holds the local time `local` seconds and
  // `units` of `per_second`.
  static std::pair<int64_t, int64_t> round_down(DateUnit unit, int64_t local, int64_t units, int64_t per_second) {
    const int64_t day = floor_div(local, 86400);
    int64_t y = 0;
    unsigned m = 0, d = 0;
    switch (unit) {
      case DateUnit::Microsecond: {
        // In nanoseconds the step is 1000 units. When the value counts in microseconds or coarser
        // the step is 1, and the value stays as it is.
        const int64_t step = sub_second(per_second, 1000000);
        return {local, units - units % step};
      }
      case DateUnit::Millisecond: {
        const int64_t step = sub_second(per_second, 1000);
        // In nanoseconds the step is 1000000, so 123456789 units become 123000000. The units are
        // never negative, so the remainder rounds down before the epoch too.
        return {local, units - units % step};
      }
      case DateUnit::Second:
        return {local, 0};
      case DateUnit::Minute:
        // floor_div keeps the direction downward before the epoch: -1 becomes -60, not 0.
        return {floor_div(local, 60) * 60, 0};
      case DateUnit::Hour:
        return {floor_div(local, 3600) * 3600, 0};
      case DateUnit::Day:
        return {day * 86400, 0};
      // Day 0 gives floor_mod(3, 7) = 3, so its week starts at day -3, Monday 1969-12-29.
      case DateUnit::Week:
        // 1970-01-01 was a Thursday: three days after a Monday.
        return {(day - floor_mod(day + 3, 7)) * 86400, 0};
      case DateUnit::Month:
      case DateUnit::Quarter:
      case DateUnit::Year:
        cl::civil_from_days(day, &y, &m, &d);
        // Takes the first month of the quarter: August is 8, and (8 - 1) / 3 * 3 + 1 = 7, July.
        // The three units then share the step to the first day of month m.
        if (unit == DateUnit::Quarter) m = (m - 1) / 3 * 3 + 1;
        if (unit == DateUnit::Year) m = 1;
        return {cl::days_from_civil(y, m, 1) * 86400, 0};
    }
    return {local, units};
  }

  // The start of the unit after the one starting at `start`, `units`.
  static std::pair<int64_t, int64_t> next(DateUnit unit, int64_t start, int64_t units, int64_t per_second) {
    auto months_later = [&](unsigned k) {
      int64_t y = 0;
      unsigned m = 0, d = 0;
      cl::civil_from_days(floor_div(start, 86400), &y, &m, &d);
      // A 0-based month number that may run past 11; the division carries it into the year.
      // November plus 3 is 10 + 3 = 13, so the next year and month 13 % 12 + 1 = 2. As `start` is
      // the first day of its month, day 1 fits the result too.
      const unsigned index = m - 1 + k;
      return cl::days_from_civil(y + index / 12, index % 12 + 1, 1) * 86400;
    };
    switch (unit) {
      case DateUnit::Microsecond:
      case DateUnit::Millisecond: {
        const int64_t step = sub_second(per_second, unit == DateUnit::Millisecond ? 1000 : 1000000);
        const int64_t u = units + step;
        // A step over the end of the second carries into the next one: 999 + 1 of 1000 units gives
        // start + 1 with 0 units.
        return u >= per_second ? std::pair<int64_t, int64_t>{start + 1, u - per_second} : std::pair{start, u};
      }
      case DateUnit::Second:
        return {start + 1, 0};
      case DateUnit::Minute:
        return {start + 60, 0};
      case DateUnit::Hour:
        return {start + 3600, 0};
      case DateUnit::Day:
        // A day is 86400 seconds on the local clock, also when daylight saving changes in between:
        // invoke takes the offset anew at the resulting start.
        return {start + 86400, 0};
      case DateUnit::Week:
        return {start + 7 * 86400, 0};
      case DateUnit::Month:
        return {months_later(1), 0};
      case DateUnit::Quarter:
        return {months_later(3), 0};
      case DateUnit::Year:
        return {months_later(12), 0};
    }
    return {start, units};
  }

  bool up_;
};

// ---- substr, btrim, ltrim, rtrim

// The byte where character `n` (0-based) of `t` starts; the text's size
// when it has no more than `n` characters.
size_t char_offset(std::string_view t, int64_t n) {
  for (size_t i = 0; i < t.size(); ++i) {
    // Continuation bytes belong to the character before them, so only first bytes are counted. In
    // "héllo" character 2 starts at byte 3, since é takes the bytes 1 and 2.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (n-- == 0) return i;
  }
  return t.size();
}

std::optional<int64_t> integer_at(const cl::Array& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  // An unsigned value past the signed range is as far as any text reaches.
  return cl::ScalarValue::from_array(a, i).as_i64().value_or(std::numeric_limits<int64_t>::max());
}

// The result of a text function over `input`'s type: a null argument gives Utf8.
cl::DataType text_result(const cl::DataType& input) {
  return input.id() == cl::TypeId::Null ? cl::DataType::utf8() : input;
}

// The builder makes Utf8 throughout; a LargeUtf8 result is cast at the end. An error of the
// builder is passed on.
QResult<cl::ArrayRef> texts_as(cl::StringBuilder& built, const cl::DataType& type) {
  cl::ArrayRef out = PV_TRY(arrow(built.finish()));
  if (type.id() == cl::TypeId::LargeUtf8) out = PV_TRY(arrow(cl::cast(*out, type)));
  return out;
}

// The position and count arguments of substr and overlay: integers.
QResult<bool> expect_position_and_count(const std::string& name, std::span<const ArgInfo> args) {
  for (const auto& a : args)
    if (!a.type.is_integer() && a.type.id() != cl::TypeId::Null)
      return pv::Err(
          QueryError::plan(fmt::format("{} needs an integer position and count, got {}", name, a.type.to_string())));
  return true;
}

// substr(text, start[, count]): `count` characters from the 1-based position
// `start`; positions before the first character count towards `count` but
// give nothing. Without `count`, the rest of the text.
class Substr final : public ScalarFunction {
 public:
  std::string name() const override { return "substr"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 3));
    PV_TRY(expect_string(name(), args[0]));
    PV_TRY(expect_position_and_count(name(), args.subspan(1)));
    return text_result(args[0].type);
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::StringBuilder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      auto start = integer_at(*rows.arrays[1], i);
      std::optional<int64_t> count;
      if (rows.arrays.size() > 2) {
        count = integer_at(*rows.arrays[2], i);
        // A null count gives null, whereas an absent third argument means the rest of the text.
        if (!count) {
          out.append_null();
          continue;
        }
        // Tested ahead of the text and the start, so a negative count fails the call even in a row
        // where either of them is null.
        if (*count < 0)
          return pv::Err(QueryError::execution(fmt::format("negative substring length not allowed: {}", *count)));
      }
      if (!t || !start) {
        out.append_null();
        continue;
      }
      // Character positions [first, end), 0-based, clipped to the text.
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      // The smallest 64-bit value cannot be lowered by 1 without overflow. It is so far before the
      // text that one position makes no difference.
      const int64_t first = *start == std::numeric_limits<int64_t>::min() ? *start : *start - 1;
      int64_t end = kMax;
      // The sum is capped at the largest value instead of overflowing. A start before the text
      // uses up part of the count: substr('abcdef', -1, 4) has first = -2 and end = 2, which gives
      // "ab".
      if (count) end = first > 0 && *count > kMax - first ? kMax : first + *count;
      const size_t from = char_offset(*t, std::max<int64_t>(first, 0));
      // Taking the larger of the two keeps to - from from wrapping below zero.
      const size_t to = end <= 0 ? 0 : std::max(from, char_offset(*t, end));
      out.append_value(end <= 0 ? std::string_view() : t->substr(from, to - from));
    }
    return ColumnarValue{PV_TRY(texts_as(out, text_result(rows.arrays[0]->type()))), rows.scalar};
  }
};

// overlay(text, placing, start[, count]): the text with `count`
// characters from the 1-based position `start` replaced by `placing`
// (without `count`, as many as `placing` has).
class Overlay final : public ScalarFunction {
 public:
  std::string name() const override { return "overlay"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 3, 4));
    PV_TRY(expect_string(name(), args[0]));
    PV_TRY(expect_string(name(), args[1]));
    PV_TRY(expect_position_and_count(name(), args.subspan(2)));
    return text_result(args[0].type);
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::StringBuilder out(size_t(rows.len));
    // Kept outside the loop so that its memory is reused from row to row.
    std::string joined;
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      auto placing = text_at(*rows.arrays[1], i);
      auto start = integer_at(*rows.arrays[2], i);
      std::optional<int64_t> count;
      if (rows.arrays.size() > 3) {
        count = integer_at(*rows.arrays[3], i);
        if (!count) {
          out.append_null();
          continue;
        }
      }
      // Nulls are settled before the range checks of start and count, so a start below 1 is no
      // error in a row that is null anyway.
      if (!t || !placing || !start) {
        out.append_null();
        continue;
      }
      if (*start < 1)
        return pv::Err(QueryError::execution(fmt::format("overlay needs a start of 1 or more, got {}", *start)));
      if (count && *count < 0)
        return pv::Err(QueryError::execution(fmt::format("negative overlay length not allowed: {}", *count)));
      // Without a count, as many characters are replaced as `placing` has, counted in code points
      // and not in bytes.
      if (!count) {
        count = 0;
        for (char c : *placing) *count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }
      // A start beyond the end of the text gives its size, and `placing` is then simply appended.
      const size_t head = char_offset(*t, *start - 1);
      // The number of characters before the kept tail, capped instead of overflowing.
      // overlay('abcdef', 'XY', 3) has head 2 and rest 4, which gives "ab" + "XY" + "ef". A count
      // of 0 inserts without removing anything.
      const int64_t rest = *count > std::numeric_limits<int64_t>::max() - (*start - 1)
                               ? std::numeric_limits<int64_t>::max()
                               : *start - 1 + *count;
      const size_t tail = std::max(head, char_offset(*t, rest));
      joined.assign(t->substr(0, head));
      joined.append(*placing);
      joined.append(t->substr(tail));
      out.append_value(joined);
    }
    return ColumnarValue{PV_TRY(texts_as(out, text_result(rows.arrays[0]->type()))), rows.scalar};
  }
};

// btrim / ltrim / rtrim(text[, characters]): the text without the
// characters (a space when none are given) at both ends, the start or the end.
class Trim final : public ScalarFunction {
 public:
  enum class Side { Both, Leading, Trailing };
  explicit Trim(Side side) : side_(side) {}
  std::string name() const override {
    return side_ == Side::Both ? "btrim" : side_ == Side::Leading ? "ltrim" : "rtrim";
  }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 1, 2));
    for (const auto& a : args) PV_TRY(expect_string(name(), a));
    return text_result(args[0].type);
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::StringBuilder out(size_t(rows.len));
    std::vector<std::string_view> set;
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      // By default only the space character is taken off, so tabs and line breaks stay. A null
      // second argument gives null instead.
      auto chars = rows.arrays.size() > 1 ? text_at(*rows.arrays[1], i) : std::optional<std::string_view>(" ");
      if (!t || !chars) {
        out.append_null();
        continue;
      }
      // The characters to take off, each as its UTF-8 bytes.
      set.clear();
      // Splitting at character starts keeps a multi-byte character whole: trimming must not take
      // one byte of it from a different character that shares that byte.
      for (size_t k = 0; k < chars->size();) {
        size_t n = 1;
        while (k + n < chars->size() && (static_cast<unsigned char>((*chars)[k + n]) & 0xC0) == 0x80) ++n;
        set.push_back(chars->substr(k, n));
        k += n;
      }
      // Takes one listed character after another off one end until none fits, in whatever order
      // they stand: btrim('xxabyx', 'xy') gives "ab". Only the view shrinks, and no text is copied
      // until it is appended.
      auto strip = [&](std::string_view s, bool front) {
        for (bool again = true; again && !s.empty();) {
          again = false;
          for (auto c : set) {
            if (front ? s.starts_with(c) : s.ends_with(c)) {
              s = front ? s.substr(c.size()) : s.substr(0, s.size() - c.size());
              again = true;
              break;
            }
          }
        }
        return s;
      };
      std::string_view s = *t;
      // For both sides the two passes run one after the other; a text made up of listed characters
      // is already empty after the first.
      if (side_ != Side::Trailing) s = strip(s, true);
      if (side_ != Side::Leading) s = strip(s, false);
      out.append_value(s);
    }
    return ColumnarValue{PV_TRY(texts_as(out, text_result(rows.arrays[0]->type()))), rows.scalar};
  }

 private:
  Side side_;
};

// ---- aggregates: count, max, min

class CountAccumulator final : public GroupsAccumulator {
 public:
  QResult<void> update_batch(std::span<const cl::ArrayRef> values, std::span<const uint32_t> groups,
                             size_t total_groups) override {
    // Groups are numbered by the caller and grow in number from batch to batch; a new group starts
    // at 0 and earlier counts are kept.
    if (counts_.size() < total_groups) counts_.resize(total_groups, 0);
    // Without an argument, each row counts, null or not. With one, its length must match the group
    // indexes, which are paired with it by position.
    if (!values.empty() && size_t(values[0]->len()) != groups.size())
      return pv::Err(QueryError::internal("count was given an argument of another length"));
    // With one group every row is in it (each index is below the number of
    // groups): the batch is counted once, not row by row.
    if (total_groups == 1) {
      // 5 rows with 2 nulls add 3, with no loop over the rows.
      const int64_t nulls = values.empty() ? 0 : values[0]->logical_null_count();
      counts_[0] += int64_t(groups.size()) - nulls;
      return {};
    }
    if (values.empty()) {
      for (auto g : groups) ++counts_[g];
      return {};
    }
    const auto& a = *values[0];
    // Without nulls the loop needs no test per row.
    if (a.logical_null_count() == 0) {
      for (auto g : groups) ++counts_[g];
      return {};
    }
    const auto nulls = a.logical_nulls();
    for (size_t i = 0; i < groups.size(); ++i)
      if (!nulls || nulls->is_valid(i)) ++counts_[groups[i]];
    return {};
  }
  // Partial counts are added up; a null one counts nothing.
  QResult<void> merge_batch(std::span<const cl::ArrayRef> partials, std::span<const uint32_t> groups,
                            size_t total_groups) override {
    // Partial counts are a single Int64 column, the type that evaluate produces. Any other shape
    // leaves the pointer null and is refused below.
    const auto* a = partials.size() == 1 ? cl::as_primitive<cl::Int64Type>(*partials[0]) : nullptr;
    if (!a || size_t(a->len()) != groups.size())
      return pv::Err(QueryError::internal("count was given partial counts of another type or length"));
    if (counts_.size() < total_groups) counts_.resize(total_groups, 0);
    const auto values = a->values();
    const bool nulls = a->null_count() > 0;
    for (size_t i = 0; i < groups.size(); ++i)
      if (!nulls || a->is_valid(int64_t(i))) counts_[groups[i]] += values[i];
    return {};
  }
  QResult<cl::ArrayRef> evaluate(size_t total_groups) override {
    // A group that saw no rows gives 0, never null. The counts are then moved into the result, so
    // this is the last call on the state.
    counts_.resize(total_groups, 0);
    return cl::ArrayRef(cl::Int64Array::from_values(std::move(counts_)));
  }
  // Capacity rather than size, because that is the memory actually held.
  size_t size() const override { return counts_.capacity() * sizeof(int64_t); }

 private:
  std::vector<int64_t> counts_;
};

class Count final : public AggregateFunction {
 public:
  std::string name() const override { return "count"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 0, 1));
    return cl::DataType::int64();
  }
  QResult<std::unique_ptr<GroupsAccumulator>> create_accumulator(std::span<const cl::DataType>) const override {
    // The argument types are not looked at: counting needs only the nulls, whatever the values
    // are.
    return std::unique_ptr<GroupsAccumulator>(std::make_unique<CountAccumulator>());
  }
};

// Floats order NaN above every number, as sorting does.
template <class T>
bool value_less(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // The order of the two tests matters: a NaN is below nothing, not even another NaN, and a
    // number is below any NaN. So max gives NaN when a group holds one, and min only when the
    // group holds nothing else.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a < b;
}

// The bookkeeping shared by the min/max states: which groups hold a value.
class MinMaxBase : public GroupsAccumulator {
 public:
  // Holds the argument type, which is also the result type, and the direction of comparison.
  MinMaxBase(cl::DataType type, bool is_max) : type_(std::move(type)), is_max_(is_max) {}
  // A partial extreme is a value like any other: the extreme of the
  // partials is the extreme of their rows.
  QResult<void> merge_batch(std::span<const cl::ArrayRef> partials, std::span<const uint32_t> groups,
                            size_t total_groups) override {
    return update_batch(partials, groups, total_groups);
  }

 protected:
  // The one argument, of the type the state was made for, one row per index.
  QResult<const cl::Array*> argument(std::span<const cl::ArrayRef> values, std::span<const uint32_t> groups) const {
    // The state classes cast or read the array by its expected layout without a further check, so
    // a wrong type must be stopped here. Groups and rows are paired by index, hence the test of
    // the length.
    if (values.size() != 1 || !values[0]->type().equals_datatype(type_) || size_t(values[0]->len()) != groups.size()) {
      return pv::Err(QueryError::internal(fmt::format("{} of {} was given {} argument(s) of another type or length",
                                                      is_max_ ? "max" : "min", type_.to_string(), values.size())));
    }
    return values[0].get();
  }
  std::optional<cl::NullBuffer> validity(size_t total_groups) {
    // Groups that no batch has reached count as holding no value and become null.
    valid_.resize(total_groups, false);
    // Every group holds a value: no validity buffer to build.
    if (std::find(valid_.begin(), valid_.end(), false) == valid_.end()) return std::nullopt;
    std::unique_ptr<bool[]> bits(new bool[total_groups]);
    // vector<bool> packs its bits and has no array of bool to point to, so a plain copy is made
    // for the span.
    for (size_t i = 0; i < total_groups; ++i) bits[i] = valid_[i];
    return cl::NullBuffer::from_bits_if_nulls(
        cl::BooleanBuffer::from_bools(std::span<const bool>(bits.get(), total_groups)));
  }
  // Whether `v` replaces the group's value.
  template <class T>
  bool better(const T& v, const T& current) const {
    // The comparison is strict, so on a tie the value already held stays.
    return is_max_ ? value_less(current, v) : value_less(v, current);
  }
  cl::DataType type_;
  bool is_max_;
  // One flag per group, set by its first non-null value. Until then the value stored for that
  // group means nothing.
  std::vector<bool> valid_;
};

// Values of a fixed-width layout, compared as `Key` (Float16 as floats).
template <class Native>
class PrimitiveMinMax final : public MinMaxBase {
 public:
  using MinMaxBase::MinMaxBase;
  QResult<void> update_batch(std::span<const cl::ArrayRef> values, std::span<const uint32_t> groups,
                             size_t total_groups) override {
    const auto& a = *PV_TRY(argument(values, groups));
    // The kept column only stands for the state as long as no other batch comes. It must be
    // unpacked before this batch is added, or its values would be lost.
    if (first_) spread_first();
    // Only for a state that has nothing in it yet, and only when the column's type is exactly the
    // result type, since the column itself may be returned.
    if (values_.empty() && valid_.empty() && one_row_per_group(groups, total_groups) && a.type() == type_) {
      // Each row is a group of its own, in order: the column is the result
      // until another batch comes.
      first_ = values[0];
      return {};
    }
    if (values_.size() < total_groups) {
      values_.resize(total_groups, Native{});
      valid_.resize(total_groups, false);
    }
    // Dates, times and decimals are read through the plain number type of the same width.
    const Native* v = a.data().template values<Native>();
    const bool half = type_.id() == cl::TypeId::Float16;
    // A null row changes nothing, so a group with only nulls stays without a value.
    const auto nulls = a.logical_nulls();
    for (size_t i = 0; i < groups.size(); ++i) {
      if (nulls && !nulls->is_valid(i)) continue;
      const auto g = groups[i];
      if (!valid_[g]) {
        // The first value is taken without comparing: the slot holds only its filler until now.
        values_[g] = v[i];
        valid_[g] = true;
        continue;
      }
      if constexpr (std::is_same_v<Native, uint16_t>) {
        // Float16 shares its 16-bit storage with UInt16, but its bits do not sort like its values:
        // -1.0 is 0xBC00 and 1.0 is 0x3C00. So the bits are turned into floats for the comparison,
        // while the original bits are what is kept.
        if (half ? better(cl::f16_bits_to_f32(v[i]), cl::f16_bits_to_f32(values_[g])) : better(v[i], values_[g]))
          values_[g] = v[i];
      } else if (better(v[i], values_[g])) {
        values_[g] = v[i];
      }
    }
    return {};
  }
  QResult<cl::ArrayRef> evaluate(size_t total_groups) override {
    // If groups were added after the kept batch, the column is too short; it is then unpacked and
    // the new groups are padded as nulls.
    if (first_ && size_t(first_->len()) == total_groups) return first_;
    if (first_) spread_first();
    values_.resize(total_groups, Native{});
    auto nulls = validity(total_groups);
    // Nothing is checked here, so the buffer must hold total_groups values, which the resize above
    // sees to.
    return cl::make_array(cl::ArrayData::new_unchecked(type_, int64_t(total_groups), std::move(nulls),
                                                       {cl::Buffer::from_vector(values_)}, {}));
  }
  size_t size() const override {
    // While a column is kept, its cost is counted as the values plus one validity bit per row,
    // rounded up to whole bytes.
    if (first_) return size_t(first_->len()) * sizeof(Native) + (size_t(first_->len()) + 7) / 8;
    return values_.capacity() * sizeof(Native) + valid_.capacity() / 8;
  }

 private:
  static bool one_row_per_group(std::span<const uint32_t> groups, size_t total_groups) {
    if (groups.size() != total_groups) return false;
    // The indexes have to be exactly 0, 1, 2 and so on: a repeated group would need a comparison,
    // and swapped ones would put the column's rows in the wrong order.
    for (size_t i = 0; i < groups.size(); ++i)
      if (groups[i] != i) return false;
    return true;
  }

  // The kept column becomes the state of its groups.
  void spread_first() {
    const auto& a = *first_;
    const auto n = size_t(a.len());
    const Native* v = a.data().template values<Native>();
    const auto nulls = a.logical_nulls();
    // Copied before first_ is released, since v points into that column.
    values_.assign(v, v + n);
    valid_.assign(n, true);
    if (nulls)
      for (size_t i = 0; i < n; ++i) valid_[i] = nulls->is_valid(i);
    first_.reset();
  }

  std::vector<Native> values_;
  // The first batch's column while each of its rows is a group of its own.
  cl::ArrayRef first_;
};

// False sorts below true, so max is true as soon as one value is, and min is false as soon as one
// is.
class BooleanMinMax final : public MinMaxBase {
 public:
  using MinMaxBase::MinMaxBase;
  QResult<void> update_batch(std::span<const cl::ArrayRef> values, std::span<const uint32_t> groups,
                             size_t total_groups) override {
    if (values_.size() < total_groups) {
      values_.resize(total_groups, false);
      valid_.resize(total_groups, false);
    }
    const auto* a = static_cast<const cl::BooleanArray*>(PV_TRY(argument(values, groups)));
    for (size_t i = 0; i < groups.size(); ++i) {
      if (a->is_null(int64_t(i))) continue;
      const auto g = groups[i];
      const bool v = a->value(int64_t(i));
      // The stored element is a packed bit's proxy; converting it to bool gives both sides of the
      // comparison one type.
      if (!valid_[g] || better(v, bool(values_[g]))) values_[g] = v;
      valid_[g] = true;
    }
    return {};
  }
  QResult<cl::ArrayRef> evaluate(size_t total_groups) override {
    values_.resize(total_groups, false);
    valid_.resize(total_groups, false);
    cl::BooleanBuilder out;
    // A group without a value gives null, not false.
    for (size_t g = 0; g < total_groups; ++g) valid_[g] ? out.append_value(values_[g]) : out.append_null();
    return cl::ArrayRef(out.finish());
  }
  size_t size() const override { return (values_.capacity() + valid_.capacity()) / 8; }

 private:
  std::vector<bool> values_;
};

// Keeps its own copy of the best text or byte string of each group, since the batch it came from
// may be gone by the next call. Values compare byte by byte as unsigned numbers, which for UTF-8
// is the order of the code points, with no language rules.
template <class ArrayT, class BuilderT>
class BytesMinMax final : public MinMaxBase {
 public:
  using MinMaxBase::MinMaxBase;
  QResult<void> update_batch(std::span<const cl::ArrayRef> values, std::span<const uint32_t> groups,
                             size_t total_groups) override {
    if (values_.size() < total_groups) {
      values_.resize(total_groups);
      valid_.resize(total_groups, false);
    }
    const auto* a = static_cast<const ArrayT*>(PV_TRY(argument(values, groups)));
    for (size_t i = 0; i < groups.size(); ++i) {
      if (a->is_null(int64_t(i))) continue;
      const auto g = groups[i];
      const auto v = a->value(int64_t(i));
      if (valid_[g] && !better(v, std::string_view(values_[g]))) continue;
      // Keeps the sum of the stored lengths up to date, so that size() need not walk the groups.
      // The old length must be read before the assignment below replaces it.
      bytes_ += v.size();
      bytes_ -= std::min(bytes_, values_[g].size());
      values_[g].assign(v);
      valid_[g] = true;
    }
    return {};
  }
  QResult<cl::ArrayRef> evaluate(size_t total_groups) override {
    values_.resize(total_groups);
    valid_.resize(total_groups, false);
    BuilderT out;
    for (size_t g = 0; g < total_groups; ++g)
      valid_[g] ? out.append_value(std::string_view(values_[g])) : out.append_null();
    return cl::ArrayRef(PV_TRY(arrow(out.finish())));
  }
  // An estimate: the string objects, the bytes of their contents and the validity bits.
  size_t size() const override { return values_.capacity() * sizeof(std::string) + bytes_ + valid_.capacity() / 8; }

 private:
  std::vector<std::string> values_;
  size_t bytes_ = 0;
};

// The extreme of a column of the Null type is null for each group, so there is no state to keep.
class NullMinMax final : public GroupsAccumulator {
 public:
  QResult<void> update_batch(std::span<const cl::ArrayRef>, std::span<const uint32_t>, size_t) override { return {}; }
  QResult<void> merge_batch(std::span<const cl::ArrayRef>, std::span<const uint32_t>, size_t) override { return {}; }
  QResult<cl::ArrayRef> evaluate(size_t total_groups) override {
    return cl::new_null_array(cl::DataType::null(), int64_t(total_groups));
  }
  size_t size() const override { return 0; }
};

class MinMax final : public AggregateFunction {
 public:
  explicit MinMax(bool is_max) : is_max_(is_max) {}
  std::string name() const override { return is_max_ ? "max" : "min"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 1, 1));
    // Made only to find out whether the type is supported; the state is thrown away. An
    // unsupported type is thus refused while planning.
    PV_TRY(make(args[0].type));
    return args[0].type;
  }
  QResult<std::unique_ptr<GroupsAccumulator>> create_accumulator(
      std::span<const cl::DataType> arg_types) const override {
    if (arg_types.size() != 1) return pv::Err(QueryError::plan(fmt::format("{} takes 1 argument", name())));
    return make(arg_types[0]);
  }

 private:
  // Chooses the state by how a type is stored, not by what it means: dates, times, timestamps and
  // durations compare as their 32- or 64-bit counts. The full type goes along, so the result keeps
  // its unit and zone.
  QResult<std::unique_ptr<GroupsAccumulator>> make(const cl::DataType& t) const {
    using Acc = std::unique_ptr<GroupsAccumulator>;
    using Id = cl::TypeId;
    switch (t.id()) {
      case Id::Null:
        return Acc(std::make_unique<NullMinMax>());
      case Id::Boolean:
        return Acc(std::make_unique<BooleanMinMax>(t, is_max_));
      case Id::Int8:
        return Acc(std::make_unique<PrimitiveMinMax<int8_t>>(t, is_max_));
      case Id::Int16:
        return Acc(std::make_unique<PrimitiveMinMax<int16_t>>(t, is_max_));
      case Id::Int32:
      case Id::Date32:
      case Id::Time32:
        return Acc(std::make_unique<PrimitiveMinMax<int32_t>>(t, is_max_));
      case Id::Int64:
      case Id::Date64:
      case Id::Time64:
      case Id::Timestamp:
      case Id::Duration:
        return Acc(std::make_unique<PrimitiveMinMax<int64_t>>(t, is_max_));
      case Id::UInt8:
        return Acc(std::make_unique<PrimitiveMinMax<uint8_t>>(t, is_max_));
      case Id::UInt16:
      case Id::Float16:
        // One state class serves both; it tells them apart by the type it was given.
        return Acc(std::make_unique<PrimitiveMinMax<uint16_t>>(t, is_max_));
      case Id::UInt32:
        return Acc(std::make_unique<PrimitiveMinMax<uint32_t>>(t, is_max_));
      case Id::UInt64:
        return Acc(std::make_unique<PrimitiveMinMax<uint64_t>>(t, is_max_));
      case Id::Float32:
        return Acc(std::make_unique<PrimitiveMinMax<float>>(t, is_max_));
      case Id::Float64:
        return Acc(std::make_unique<PrimitiveMinMax<double>>(t, is_max_));
      case Id::Decimal128:
        return Acc(std::make_unique<PrimitiveMinMax<cl::i128>>(t, is_max_));
      case Id::Utf8:
        return Acc(std::make_unique<BytesMinMax<cl::StringArray, cl::StringBuilder>>(t, is_max_));
      case Id::LargeUtf8:
        return Acc(std::make_unique<BytesMinMax<cl::LargeStringArray, cl::LargeStringBuilder>>(t, is_max_));
      case Id::Binary:
        return Acc(std::make_unique<BytesMinMax<cl::BinaryArray, cl::BinaryBuilder>>(t, is_max_));
      case Id::LargeBinary:
        return Acc(std::make_unique<BytesMinMax<cl::LargeBinaryArray, cl::LargeBinaryBuilder>>(t, is_max_));
      default:
        return pv::Err(
            QueryError::plan(fmt::format("{} does not support arguments of type {}", name(), t.to_string())));
    }
  }
  bool is_max_;
};

}  // namespace

const FunctionRegistry& FunctionRegistry::defaults() {
  // Built on the first call, once even when several threads arrive together, and const from then
  // on, so lookups need no lock.
  static const FunctionRegistry registry = [] {
    FunctionRegistry r;
    r.add(std::make_shared<GetField>());
    r.add(std::make_shared<NamedStruct>());
    r.add(std::make_shared<RegexpMatch>());
    r.add(std::make_shared<RegexpLike>());
    r.add(std::make_shared<Substr>());
    r.add(std::make_shared<Overlay>());
    r.add(std::make_shared<Trim>(Trim::Side::Both));
    r.add(std::make_shared<Trim>(Trim::Side::Leading));
    r.add(std::make_shared<Trim>(Trim::Side::Trailing));
    r.add(std::make_shared<ArrayHas>(false));
    r.add(std::make_shared<ArrayHas>(true));
    r.add(std::make_shared<ArrayElement>());
    r.add(std::make_shared<MapEntry>());
    r.add(std::make_shared<CaseMap>(true));
    r.add(std::make_shared<CaseMap>(false));
    r.add(std::make_shared<Length>("length"));
    r.add(std::make_shared<Length>("character_length"));
    r.add(std::make_shared<Strpos>());
    r.add(std::make_shared<DatePart>());
    r.add(std::make_shared<DateRound>(false));
    r.add(std::make_shared<DateRound>(true));
    r.add(std::make_shared<AtTimeZone>());
    r.add_aggregate(std::make_shared<Count>());
    r.add_aggregate(std::make_shared<MinMax>(true));
    r.add_aggregate(std::make_shared<MinMax>(false));
    return r;
  }();
  return registry;
}

void FunctionRegistry::add(ScalarFunctionRef f) {
  // The name is read before the move, which leaves f null. Registering a name again replaces the
  // earlier function.
  auto n = f->name();
  functions_[n] = std::move(f);
}

QResult<ScalarFunctionRef> FunctionRegistry::get(const std::string& name) const {
  auto it = functions_.find(name);
  if (it == functions_.end()) return pv::Err(QueryError::plan(fmt::format("Invalid function '{}'", name)));
  return it->second;
}

void FunctionRegistry::add_aggregate(AggregateFunctionRef f) {
  // Aggregates have a map of their own, so one never replaces a scalar function of the same name.
  auto n = f->name();
  aggregates_[n] = std::move(f);
}

// Only aggregates are searched: asking for a scalar function here fails as an unknown name would,
// with the same message.
QResult<AggregateFunctionRef> FunctionRegistry::get_aggregate(const std::string& name) const {
  auto it = aggregates_.find(name);
  if (it == aggregates_.end()) return pv::Err(QueryError::plan(fmt::format("Invalid function '{}'", name)));
  return it->second;
}

std::vector<std::string> FunctionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [n, f] : functions_) out.push_back(n);
  for (const auto& [n, f] : aggregates_) out.push_back(n);
  // Sorted after both maps are read, so scalar and aggregate names come as one ordered list. A
  // name registered in both appears twice.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pv::query
