/*
 * Converts the literals of a logical expression to the type of the field beside them.
 * align_literal_types descends AND and OR, asks field_type_of which field an operand names, and
 * hands the neighbouring literals to operand_literal or coerce_operands_of. Those rest on
 * scalar_to_type, which picks a conversion by the value's own type and gives nothing when the pair
 * is not allowed. That nothing becomes an InvalidInput error, except in arithmetic, where the
 * literal stays as it was. Input nodes are not modified: a changed parent is built anew and
 * unchanged nodes are handed back as they are.
 */
#include "vexil_query/logical_expr.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "pv/columnar/cast.h"
#include "vexil_core/datatypes/field.h"

namespace vexil_query::logical_expr {

namespace col = pv::columnar;
using col::TimeUnit;
using col::TypeId;
using pv::query::Expr;
using pv::query::ExprKind;
using pv::query::Operator;

namespace {

// One value of a primitive type, from its raw native value.
template <class N>
ScalarValue primitive_scalar(const DataType& type, N v) {
  // N must be the storage type of `type` (int32_t for Time32, int64_t for Time64). No validity is
  // given, so callers deal with null before they get here.
  std::vector<N> values{v};
  auto data = col::ArrayData::new_unchecked(type, 1, std::nullopt, {col::Buffer::from_vector(values)}, {});
  return *ScalarValue::from_one_element(col::make_array(std::move(data)));
}

// Reads the first slot without looking at validity, so callers test is_null first; N must match
// the value's storage type.
template <class N>
N raw(const ScalarValue& v) {
  return v.as_array()->data().values<N>()[0];
}

// Signed range of an integer type as [lo, hi] in 128-bit arithmetic.
std::pair<__int128, __int128> int_range(TypeId id) {
  switch (id) {
    case TypeId::Int8:
      return {INT8_MIN, INT8_MAX};
    case TypeId::Int16:
      return {INT16_MIN, INT16_MAX};
    case TypeId::Int32:
      return {INT32_MIN, INT32_MAX};
    case TypeId::Int64:
      return {INT64_MIN, INT64_MAX};
    case TypeId::UInt8:
      return {0, UINT8_MAX};
    case TypeId::UInt16:
      return {0, UINT16_MAX};
    case TypeId::UInt32:
      return {0, UINT32_MAX};
    // Stands for UInt64. A type that is no integer would get this range too, so callers check
    // is_integer beforehand.
    default:
      return {0, static_cast<__int128>(UINT64_MAX)};
  }
}

// Widens to 128 bits so that negative values and the top half of UInt64 compare correctly against
// the same bounds. The value must be a non-null integer.
__int128 int_value(const ScalarValue& v) {
  switch (v.type().id()) {
    case TypeId::Int8:
      return raw<int8_t>(v);
    case TypeId::Int16:
      return raw<int16_t>(v);
    case TypeId::Int32:
      return raw<int32_t>(v);
    case TypeId::Int64:
      return raw<int64_t>(v);
    case TypeId::UInt8:
      return raw<uint8_t>(v);
    case TypeId::UInt16:
      return raw<uint16_t>(v);
    case TypeId::UInt32:
      return raw<uint32_t>(v);
    default:
      return raw<uint64_t>(v);
  }
}

// The casts narrow without a check: 300 as UInt8 would come out as 44. integer_to therefore tests
// the range before calling this.
ScalarValue int_scalar(const DataType& t, __int128 x) {
  switch (t.id()) {
    case TypeId::Int8:
      return ScalarValue::int8(int8_t(x));
    case TypeId::Int16:
      return ScalarValue::int16(int16_t(x));
    case TypeId::Int32:
      return ScalarValue::int32(int32_t(x));
    case TypeId::Int64:
      return ScalarValue::int64(int64_t(x));
    case TypeId::UInt8:
      return ScalarValue::uint8(uint8_t(x));
    case TypeId::UInt16:
      return ScalarValue::uint16(uint16_t(x));
    case TypeId::UInt32:
      return ScalarValue::uint32(uint32_t(x));
    default:
      return ScalarValue::uint64(uint64_t(x));
  }
}

bool is_list_kind(TypeId id) { return id == TypeId::List || id == TypeId::LargeList || id == TypeId::FixedSizeList; }

std::optional<ScalarValue> integer_to(const ScalarValue& v, const DataType& t) {
  // Comes before the null tests so that a null already of the target type passes; a typed null
  // going to any other type gives nothing.
  if (t == v.type()) return v;
  if (t.is_integer()) {
    if (v.is_null()) return std::nullopt;
    __int128 x = int_value(v);
    auto [lo, hi] = int_range(t.id());
    // Out of range means no conversion, not wrapping or clamping: Int64 200 fits UInt8's [0, 255],
    // while 300 and -1 give nothing.
    if (x < lo || x > hi) return std::nullopt;
    return int_scalar(t, x);
  }
  // Unlike the integer targets, floats accept values they cannot hold exactly: 16777217 becomes
  // 16777216 as a Float32.
  if (t.id() == TypeId::Float32 || t.id() == TypeId::Float64) {
    if (v.is_null()) return std::nullopt;
    __int128 x = int_value(v);
    // Through the 64-bit integer of the same signedness, so the rounding is
    // the nearest one of the target.
    if (t.id() == TypeId::Float64) return ScalarValue::float64(x < 0 ? double(int64_t(x)) : double(uint64_t(x)));
    return ScalarValue::float32(x < 0 ? float(int64_t(x)) : float(uint64_t(x)));
  }
  return std::nullopt;
}

std::optional<ScalarValue> time_to(const ScalarValue& v, const DataType& t) {
  const DataType& from = v.type();
  // Only the pairings that exist are accepted: 32-bit times count seconds or milliseconds, 64-bit
  // times microseconds or nanoseconds.
  bool target_ok =
      (t.id() == TypeId::Time32 && (t.time_unit() == TimeUnit::Second || t.time_unit() == TimeUnit::Millisecond)) ||
      (t.id() == TypeId::Time64 && (t.time_unit() == TimeUnit::Microsecond || t.time_unit() == TimeUnit::Nanosecond));
  if (!target_ok) return std::nullopt;
  // Given the check above, an equal unit also means an equal width, so the value, null or not, can
  // be returned untouched.
  if (from.time_unit() == t.time_unit()) return v;
  if (v.is_null()) return std::nullopt;
  int64_t x = from.id() == TypeId::Time32 ? int64_t(raw<int32_t>(v)) : raw<int64_t>(v);
  // The finer of the two units is a whole multiple of the other, so g / f or f / g is exact.
  // Milliseconds to microseconds has f = 1000 and g = 1000000, a factor of 1000.
  int64_t f = pv::columnar::units_per_second(from.time_unit()), g = pv::columnar::units_per_second(t.time_unit());
  if (t.id() == TypeId::Time32) {
    // The product is taken in uint32_t because signed overflow would be undefined behaviour. Going
    // to the coarser unit truncates: 1999 ms becomes 1 s.
    if (from.id() == TypeId::Time32) {
      // 32-bit arithmetic between the two 32-bit units.
      int32_t y = g > f ? int32_t(uint32_t(raw<int32_t>(v)) * uint32_t(g / f)) : int32_t(raw<int32_t>(v) / (f / g));
      return primitive_scalar<int32_t>(t, y);
    }
    // A 64-bit time always has the finer unit here, so only division is needed: 1500000
    // microseconds to milliseconds is 1500000 / 1000 = 1500. The cast keeps the low 32 bits of the
    // quotient.
    return primitive_scalar<int32_t>(t, int32_t(uint32_t(uint64_t(x / (f / g)))));
  }
  // Multiplies as unsigned to keep overflow defined; unlike timestamp_to, it does not report
  // overflow as a failed conversion.
  int64_t y = g > f ? int64_t(uint64_t(x) * uint64_t(g / f)) : x / (f / g);
  return primitive_scalar<int64_t>(t, y);
}

std::optional<ScalarValue> timestamp_to(const ScalarValue& v, const DataType& t) {
  if (t.id() != TypeId::Timestamp) return std::nullopt;
  const DataType& from = v.type();
  if (t.time_unit() == from.time_unit()) return v;
  if (v.is_null()) return std::nullopt;
  int64_t x = raw<int64_t>(v);
  int64_t f = pv::columnar::units_per_second(from.time_unit()), g = pv::columnar::units_per_second(t.time_unit());
  int64_t y;
  if (g > f) {
    // Scaling to a finer unit can leave 64 bits, as seconds beyond roughly 9.2 billion do in
    // nanoseconds. Such a value gives nothing instead of a wrapped instant.
    if (__builtin_mul_overflow(x, g / f, &y)) return std::nullopt;
  } else {
    y = x / (f / g);
  }
  // The tick count is only rescaled; the result carries the target's timezone.
  return ScalarValue::timestamp(t.time_unit(), y, t.timezone());
}

std::optional<ScalarValue> list_to(const ScalarValue& v, const DataType& t) {
  col::CastOptions tolerant;
  tolerant.safe = false;
  auto cast = col::cast(*v.as_array(), t, tolerant);
  if (!cast.has_value()) return std::nullopt;
  // A cast that succeeds is still dropped when the target is not a list, so a list literal never
  // turns into another kind of value.
  if (!is_list_kind(t.id())) return std::nullopt;
  auto s = ScalarValue::from_one_element(std::move(cast).value());
  if (!s.has_value()) return std::nullopt;
  return std::move(s).value();
}

}  // namespace

// Dispatches on the value's own type, and each case decides which targets it accepts. Handling of
// typed nulls differs by case: integers and floats refuse to carry one to another type, while
// dates turn it into a null of the other date type.
std::optional<ScalarValue> scalar_to_type(const ScalarValue& value, const DataType& target) {
  const DataType& from = value.type();
  switch (from.id()) {
    case TypeId::Null:
      // An untyped null is returned for any target and keeps its Null type, so callers must not
      // assume that the result has type `target`.
      return value;
    case TypeId::Boolean:
      if (target.id() == TypeId::Boolean) return value;
      return std::nullopt;
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return integer_to(value, target);
    case TypeId::Float32:
      if (target.id() == TypeId::Float32) return value;
      if (target.id() == TypeId::Float64 && !value.is_null()) return ScalarValue::float64(double(raw<float>(value)));
      return std::nullopt;
    case TypeId::Float64:
      if (target.id() == TypeId::Float64) return value;
      // Narrowing rounds to the nearest Float32 and is accepted even when digits are lost.
      if (target.id() == TypeId::Float32 && !value.is_null()) return ScalarValue::float32(float(raw<double>(value)));
      return std::nullopt;
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      if (target.id() != TypeId::Utf8 && target.id() != TypeId::LargeUtf8) return std::nullopt;
      if (target.id() == from.id()) return value;
      auto text = value.as_str();
      if (target.id() == TypeId::Utf8) return ScalarValue::utf8(text);
      return ScalarValue::large_utf8(text);
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      return list_to(value, target);
    case TypeId::Date32:
      if (target.id() == TypeId::Date32) return value;
      if (target.id() != TypeId::Date64) return std::nullopt;
      if (value.is_null()) return ScalarValue::date64(std::nullopt);
      // Days become milliseconds. The widening must come before the product: 25 days are already
      // 2160000000 ms, past the 32-bit maximum.
      return ScalarValue::date64(int64_t(raw<int32_t>(value)) * 86400000);
    case TypeId::Date64:
      if (target.id() == TypeId::Date64) return value;
      if (target.id() != TypeId::Date32) return std::nullopt;
      if (value.is_null()) return ScalarValue::date32(std::nullopt);
      // The division drops the time of day: 172800001 ms becomes day 2.
      return ScalarValue::date32(int32_t(uint32_t(uint64_t(raw<int64_t>(value) / 86400000))));
    case TypeId::Time32:
    case TypeId::Time64:
      return time_to(value, target);
    case TypeId::Timestamp:
      return timestamp_to(value, target);
    default:
      return std::nullopt;
  }
}

namespace {

// The type of the field that `e` refers to, as `referenced_field_type`
// tells it: a top-level column of `arrow` is handed back where `arrow`
// holds it, any other type is worked out into `held`. Nothing when `e`
// refers to no field.
const DataType* field_type_of(const Expr& e, const vexil_core::datatypes::Schema& schema,
                              const pv::columnar::Schema* arrow, std::optional<DataType>& held) {
  if (e.kind == ExprKind::Column) {
    // A name with a dot is a path into nested fields, which a top-level lookup cannot answer, so
    // it goes to the schema's path search. A plain name that `arrow` lacks falls through to the
    // same search.
    if (arrow && e.name.find('.') == std::string::npos) {
      if (const auto* f = arrow->field_with_name(e.name)) return &f->type();
    }
    const vexil_core::datatypes::Field* field = vexil_core::datatypes::schema::schema_field_by_path(schema, e.name);
    if (!field) return nullptr;
    // The returned pointer refers into `held`, so the caller must keep `held` alive and unchanged
    // while using it.
    return &held.emplace(vexil_core::datatypes::field::field_arrow_data_type(*field));
  }
  // Names from the top node down: the last access first, the column last.
  std::vector<std::string> names;
  const Expr* cur = &e;
  while (true) {
    if (cur->kind == ExprKind::ScalarFunction && cur->function && cur->function->name() == "get_field") {
      if (cur->args.size() < 2) return nullptr;
      const Expr& key = *cur->args[1];
      // Only a non-null Utf8 literal names a field that is known now; a computed key leaves the
      // type undetermined.
      if (key.kind != ExprKind::Literal || key.value.type().id() != TypeId::Utf8 || key.value.is_null())
        return nullptr;
      names.emplace_back(*key.value.as_str());
      cur = cur->args[0].get();
      continue;
    }
    if (cur->kind == ExprKind::Column) {
      names.push_back(cur->name);
      break;
    }
    return nullptr;
  }
  const vexil_core::datatypes::Field* field = vexil_core::datatypes::schema::schema_field_by_path(schema, names.back());
  if (!field) return nullptr;
  // Walks from the column's child towards the outermost access. For get_field(get_field(a, "b"),
  // "c") the names are [c, b, a]: a was looked up above, then i = 1 finds b and i = 0 finds c,
  // whose type is the answer.
  for (size_t i = names.size() - 1; i-- > 0;) {
    // Checked before each step down, so a list's or map's children are not mistaken for named
    // struct fields.
    if (vexil_core::datatypes::field::field_arrow_data_type(*field).id() != TypeId::Struct) return nullptr;
    const vexil_core::datatypes::Field* next = nullptr;
    for (const auto& c : field->children) {
      if (c.name == names[i]) {
        next = &c;
        break;
      }
    }
    if (!next) return nullptr;
    field = next;
  }
  return &held.emplace(vexil_core::datatypes::field::field_arrow_data_type(*field));
}

// Whether `scalar_to_type` gives a value of type `from` back as it is when
// asked for `to`: a null literal of no type, and the types that need no
// parameter when `to` is the same type.
bool converts_to_itself(const DataType& from, const DataType& to) {
  switch (from.id()) {
    case TypeId::Null:
      return true;
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Date32:
    case TypeId::Date64:
      return to.id() == from.id();
    // False is no refusal. It sends the value through scalar_to_type, which compares what an id
    // alone does not tell, such as a time unit or a list's item type.
    default:
      return false;
  }
}

}  // namespace

std::optional<DataType> referenced_field_type(const Expr& e, const vexil_core::datatypes::Schema& schema,
                                              const pv::columnar::Schema* arrow) {
  std::optional<DataType> held;
  const DataType* t = field_type_of(e, schema, arrow, held);
  if (!t) return std::nullopt;
  // An empty `held` means that the pointer leads into `arrow`, so the type is copied out from
  // there instead.
  if (held) return held;
  return *t;
}

namespace {

// The literal `e` from its converted value `v`, or the error of a value
// that did not convert. A value that needed no conversion keeps its literal.
vexil_core::Result<ExprRef> converted_literal(const ExprRef& e, std::optional<ScalarValue> v, const DataType& type) {
  if (!v)
    return pv::Err(vexil_core::error::invalid_input_from_string(fmt::format(
        "Received literal {} and could not convert to literal of type '{}'", e->to_string(), type.to_string())));
  // Handing back the same node matters to align_literal_types, which compares operand nodes to
  // decide whether the parent must be rebuilt.
  if (v->as_array() == e->value.as_array()) return e;
  return pv::query::lit(std::move(*v));
}

}  // namespace

// `e` must be a literal node, since its value is read without checking the kind. A typed null of
// another integer type is an error here: an Int64 null does not convert to Int32.
vexil_core::Result<ExprRef> literal_as_type(const ExprRef& e, const DataType& type) {
  if (converts_to_itself(e->value.type(), type)) return e;
  return converted_literal(e, scalar_to_type(e->value, type), type);
}

namespace {

// Comparisons, string concatenation and bitwise operators are not counted, so a literal beside
// them must convert.
bool is_arithmetic(Operator op) {
  return op == Operator::Plus || op == Operator::Minus || op == Operator::Multiply || op == Operator::Divide ||
         op == Operator::Modulo;
}

// The literal `e`, an operand of `op`, in the field's type. An operand of
// arithmetic that the type cannot hold (0.25 beside an integer column) keeps
// its own type: the query engine's coercion then widens the arithmetic, as
// it does wherever no field is beside the literal. Refusing it would fail
// a valid expression (`id * 0.25` over an integer column has a plain
// answer) as a conversion error. Elsewhere the literal must convert.
vexil_core::Result<ExprRef> operand_literal(const ExprRef& e, const DataType& type, Operator op) {
  if (converts_to_itself(e->value.type(), type)) return e;
  auto v = scalar_to_type(e->value, type);
  // With an Int64 field, `id * 0.25` keeps its Float64 literal, but `id > 0.25` goes on to the
  // error below because Gt is not arithmetic.
  if (is_arithmetic(op) && !v) return e;
  return converted_literal(e, std::move(v), type);
}

// The literals of an operand tree of `op` in `type`, as above.
vexil_core::Result<ExprRef> coerce_operands_of(const ExprRef& e, const DataType& type, Operator op) {
  if (e->kind == ExprKind::Literal) return operand_literal(e, type, op);
  if (e->kind == ExprKind::Binary) {
    // Passes this node's own operator down, not the `op` received: what a literal may keep depends
    // on the operator directly above it.
    ExprRef l = PV_TRY(coerce_operands_of(e->args[0], type, e->op));
    ExprRef r = PV_TRY(coerce_operands_of(e->args[1], type, e->op));
    return pv::query::binary(std::move(l), e->op, std::move(r));
  }
  // Columns, calls, casts and other nodes are returned without looking at literals inside them.
  return e;
}

}  // namespace

vexil_core::Result<ExprRef> coerce_operand_literals(const ExprRef& e, const DataType& type) {
  // Eq stands in for a non-arithmetic parent: a bare literal must convert, while literals inside
  // nested arithmetic are judged by their own operator.
  return coerce_operands_of(e, type, Operator::Eq);
}

vexil_core::Result<ExprRef> align_literal_types(const ExprRef& e, const vexil_core::datatypes::Schema& schema,
                                                const pv::columnar::Schema* arrow) {
  // A node whose operands come back unchanged is kept as it is.
  auto with_operands = [&](ExprRef l, ExprRef r) {
    if (l == e->args[0] && r == e->args[1]) return e;
    return pv::query::binary(std::move(l), e->op, std::move(r));
  };
  if (e->kind == ExprKind::Binary && (e->op == Operator::And || e->op == Operator::Or)) {
    ExprRef l = PV_TRY(align_literal_types(e->args[0], schema, arrow));
    ExprRef r = PV_TRY(align_literal_types(e->args[1], schema, arrow));
    return with_operands(std::move(l), std::move(r));
  }
  if (e->kind == ExprKind::Binary) {
    const ExprRef& left = e->args[0];
    const ExprRef& right = e->args[1];
    std::optional<DataType> held;
    // The left side is tried as the field first; if it is one, the right side's literals adapt to
    // it and the right side is never tried as a field.
    if (const DataType* t = field_type_of(*left, schema, arrow, held)) {
      if (right->kind == ExprKind::Literal) {
        ExprRef r = PV_TRY(operand_literal(right, *t, e->op));
        return with_operands(left, std::move(r));
      }
      if (right->kind == ExprKind::Binary) {
        // Each side is judged under the inner operator. For an Int64 `id > 2 * 0.5`, the 2 stays
        // Int64 and the 0.5 keeps Float64, because Multiply lets it.
        ExprRef rl = PV_TRY(coerce_operands_of(right->args[0], *t, right->op));
        ExprRef rr = PV_TRY(coerce_operands_of(right->args[1], *t, right->op));
        return pv::query::binary(left, e->op, pv::query::binary(std::move(rl), right->op, std::move(rr)));
      }
      return e;
    }
    // Reusing `held` is sound: field_type_of fills it only when it returns a type, so it is still
    // empty after the failed try on the left.
    if (const DataType* t = field_type_of(*right, schema, arrow, held)) {
      if (left->kind == ExprKind::Literal) {
        ExprRef l = PV_TRY(operand_literal(left, *t, e->op));
        return with_operands(std::move(l), right);
      }
      // The mirrored case converts a bare literal only; an arithmetic tree on the left of a field
      // is left as it stands.
      return e;
    }
    // With no field directly on either side the node is returned whole: in `id + 1 > 5` the left
    // operand is a Binary, so neither literal is touched.
    return e;
  }
  // Applies when the tested operand is a column node; an IN over a get_field chain falls through
  // to the end unchanged.
  if (e->kind == ExprKind::InList && e->args[0]->kind == ExprKind::Column) {
    std::optional<DataType> held;
    if (const DataType* t = field_type_of(*e->args[0], schema, arrow, held)) {
      // Items read as one array of the field's type need no conversion;
      // of another type, they are converted as the literals they are.
      if (e->list && e->list->type() == *t) return e;
      // The recursion ends only if the expanded node no longer carries `list`; it then reaches the
      // loop below.
      if (e->list) return align_literal_types(pv::query::in_list_of_literals(e), schema, arrow);
      std::vector<ExprRef> items;
      items.reserve(e->args.size() - 1);
      // args[0] is the tested column, so items start at 1. One item that cannot convert fails the
      // whole list: 2.5 in an IN over an Int64 column is an error.
      for (size_t i = 1; i < e->args.size(); ++i) items.push_back(PV_TRY(coerce_operand_literals(e->args[i], *t)));
      return pv::query::in_list(e->args[0], std::move(items), e->negated);
    }
  }
  // Other node kinds are not descended into, so a comparison under NOT or inside a function call
  // keeps its literals.
  return e;
}

ExprRef regex_filter_to_boolean(const ExprRef& e) {
  // Only the top node is examined; a regexp_match under AND or OR is not wrapped.
  if (e->kind == ExprKind::ScalarFunction && e->function && e->function->name() == "regexp_match")
    return pv::query::unary(ExprKind::IsNotNull, e);
  return e;
}

}  // namespace vexil_query::logical_expr
