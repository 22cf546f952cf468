#include "vexil_query/planner.h"

#include <charconv>
#include <deque>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "pv/base/utf8.h"
#include "pv/columnar/array.h"
#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/scalar.h"
#include "pv/query/coercion.h"
#include "pv/query/logical_plan.h"
#include "pv/query/simplify.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_query/logical_expr.h"
#include "vexil_query/sql.h"

namespace vexil_query::planner {

namespace col = pv::columnar;
namespace ast = pv::query::sql;
using col::TypeId;
using pv::query::ExprKind;
using pv::query::Operator;
using pv::query::QResult;
using pv::query::QueryError;
using vexil_core::Result;
using vexil_core::error::invalid_input_from_str;
using vexil_core::error::invalid_input_from_string;

// ---------------------------------------------------------------------------
// _cast_list_f16

namespace {

// The list type `t` (List or FixedSizeList) with Float16 items.
DataType f16_list_type(const DataType& t) {
  const auto& f = t.item_field();
  auto item = col::Field::make(f->name(), DataType::float16(), f->nullable());
  if (t.id() == TypeId::FixedSizeList) return DataType::fixed_size_list(item, t.fixed_size());
  return DataType::list(item);
}

}  // namespace

QResult<DataType> cast_list_f16_return_type(const DataType& arg) {
  if (arg.id() != TypeId::List && arg.id() != TypeId::FixedSizeList)
    return pv::Err(QueryError::execution("cast_list_f16 only supports FixedSizeList/List arguments"));
  TypeId item = arg.item_type().id();
  if (item != TypeId::Float32 && item != TypeId::Float16)
    return pv::Err(QueryError::execution("cast_list_f16 only supports list of float32 or float16"));
  return f16_list_type(arg);
}

QResult<pv::query::ColumnarValue> cast_list_f16_invoke(std::span<const pv::query::ColumnarValue> args) {
  if (args.size() != 1) return pv::Err(QueryError::execution("cast_list_f16 takes exactly one argument"));
  const auto& a = args[0];
  if (a.is_scalar || !a.array ||
      (a.array->type().id() != TypeId::List && a.array->type().id() != TypeId::FixedSizeList))
    return pv::Err(QueryError::execution("cast_list_f16 only supports array arguments"));
  col::CastOptions tolerant;
  tolerant.safe = false;
  auto cast = col::cast(*a.array, f16_list_type(a.array->type()), tolerant);
  if (!cast.has_value()) return pv::Err(QueryError::arrow(cast.error()));
  return pv::query::ColumnarValue{std::move(cast).value(), false};
}

QResult<DataType> CastListF16Udf::return_type(std::span<const pv::query::ArgInfo> args) const {
  if (args.size() != 1)
    return pv::Err(QueryError::plan(fmt::format("_cast_list_f16 expects exactly one argument, got {}", args.size())));
  return cast_list_f16_return_type(args[0].type);
}

QResult<pv::query::ColumnarValue> CastListF16Udf::invoke(std::span<const pv::query::ColumnarValue> args,
                                                         int64_t) const {
  return cast_list_f16_invoke(args);
}

// ---------------------------------------------------------------------------
// PlannerCatalog

QResult<void> PlannerCatalog::get_table_source(std::string_view table) const {
  return pv::Err(QueryError::not_implemented(fmt::format("Attempt to reference inner table {} not supported", table)));
}
QResult<void> PlannerCatalog::get_file_type(std::string_view) const {
  return pv::Err(QueryError::not_implemented("Registered file types are not supported"));
}
QResult<void> PlannerCatalog::get_table_function_source(std::string_view) const {
  return pv::Err(QueryError::not_implemented("Table Functions are not supported"));
}
QResult<void> PlannerCatalog::create_cte_work_table(std::string_view) const {
  return pv::Err(QueryError::not_implemented("Recursive CTE is not implemented"));
}

pv::query::ScalarFunctionRef PlannerCatalog::get_function_meta(const std::string& name) const {
  if (name == "_cast_list_f16") return std::make_shared<CastListF16Udf>();
  auto f = registry_->get(name);
  if (!f.has_value()) return nullptr;
  return std::move(f).value();
}

pv::query::AggregateFunctionRef PlannerCatalog::get_aggregate_meta(const std::string& name) const {
  if (!registry_->is_aggregate(name)) return nullptr;
  auto f = registry_->get_aggregate(name);
  if (!f.has_value()) return nullptr;
  return std::move(f).value();
}

std::optional<DataType> PlannerCatalog::get_variable_type(const std::vector<std::string>&) const {
  return std::nullopt;
}

std::vector<std::string> PlannerCatalog::udf_names() const {
  std::vector<std::string> out;
  for (auto& n : registry_->names())
    if (!registry_->is_aggregate(n)) out.push_back(n);
  return out;
}

std::vector<std::string> PlannerCatalog::udaf_names() const {
  std::vector<std::string> out;
  for (auto& n : registry_->names())
    if (registry_->is_aggregate(n)) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------------------
// Literals and types

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view strip_sign(std::string_view s, bool* negative = nullptr) {
  if (negative) *negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<int64_t> read_i64(std::string_view text) {
  bool neg = false;
  std::string_view digits = strip_sign(text, &neg);
  if (digits.empty()) return std::nullopt;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  // Read in one pass; a magnitude past 2^63 stops it.
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (magnitude > (kMax + 1 - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (magnitude > kMax + (neg ? 1 : 0)) return std::nullopt;
  // The two's complement of the magnitude: the minimum reads too.
  return neg ? int64_t(~magnitude + 1) : int64_t(magnitude);
}

// A decimal floating-point number: sign, digits with an optional fraction
// (or a fraction alone), optional exponent.
std::optional<double> read_f64(std::string_view text) {
  bool neg = false;
  std::string_view s = strip_sign(text, &neg);
  size_t i = 0, int_digits = 0, frac_digits = 0;
  // The power of ten of the first significant digit, before the exponent.
  std::optional<int64_t> lead;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (lead)
      ++*lead;
    else if (s[i] != '0')
      lead = 0;
    ++i, ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++frac_digits;
      if (!lead && s[i] != '0') lead = -int64_t(frac_digits);
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative_exponent = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++exp_digits) {
      // Past any magnitude a double can approach; the sign is all that counts.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_digits == 0) return std::nullopt;
    if (negative_exponent) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range magnitudes read as infinity or zero, as floats do: which
  // one, the power of ten of the first significant digit tells (a long run
  // of leading zeros makes a tiny number without any exponent).
  if (ec == std::errc::result_out_of_range)
    v = lead && *lead + exponent > 0 ? HUGE_VAL : 0.0;
  else if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return neg ? -v : v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of X'..'; an odd count makes the first digit a byte alone.
std::optional<std::string> decode_hex(std::string_view digits) {
  std::string out;
  size_t i = 0;
  if (digits.size() % 2 == 1) {
    int d = hex_digit(digits[0]);
    if (d < 0) return std::nullopt;
    out.push_back(char(d));
    i = 1;
  }
  for (; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

}  // namespace

Result<ExprRef> parse_number(std::string_view text, bool negated) {
  std::string with_sign;
  if (negated) with_sign.append("-").append(text);
  std::string_view t = negated ? std::string_view(with_sign) : text;
  if (auto i = read_i64(t)) return pv::query::lit(col::ScalarValue::int64(*i));
  if (auto f = read_f64(t)) return pv::query::lit(col::ScalarValue::float64(*f));
  return pv::Err(invalid_input_from_string(fmt::format("'{}' is not supported number value.", t)));
}

Result<ExprRef> parse_value(const ast::Expr& value) {
  switch (value.value_kind) {
    case ast::ValueKind::Number:
      return parse_number(value.text, false);
    case ast::ValueKind::SingleQuoted:
    case ast::ValueKind::DoubleQuoted:
      return pv::query::lit(col::ScalarValue::utf8(value.text));
    case ast::ValueKind::HexString: {
      auto bytes = decode_hex(value.text);
      if (!bytes) return pv::query::lit(col::ScalarValue::binary(std::nullopt));
      return pv::query::lit(col::ScalarValue::binary(*bytes));
    }
    case ast::ValueKind::Boolean:
      return pv::query::lit(col::ScalarValue::boolean(value.text == "true"));
    case ast::ValueKind::Null:
      return pv::query::lit(col::ScalarValue());
    default:
      return pv::Err(invalid_input_from_string(fmt::format("Unsupported Value: {}", value.to_sql())));
  }
}

namespace {

const char* const kSupportedTypes[] = {"int [unsigned]",
                                       "tinyint [unsigned]",
                                       "smallint [unsigned]",
                                       "bigint [unsigned]",
                                       "float",
                                       "double",
                                       "string",
                                       "binary",
                                       "date",
                                       "timestamp(precision)",
                                       "datetime(precision)",
                                       "decimal(precision,scale)",
                                       "boolean"};

// A type argument as the number it writes, without leading zeros; any
// other text as it stands.
std::string number_text(const std::string& arg) {
  if (!all_digits(arg)) return arg;
  const size_t first = arg.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : arg.substr(first);
}

vexil_core::Error unsupported_type(const ast::DataType& t) {
  std::string list;
  for (const char* s : kSupportedTypes) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", s);
  return invalid_input_from_string(fmt::format("Unsupported data type: {}. Supported types: [{}]", t.to_sql(), list));
}

}  // namespace

Result<DataType> parse_type(const ast::DataType& t) {
  const std::string& n = t.name;
  bool is_unsigned = t.suffix == "UNSIGNED";
  bool has_tz = t.suffix == "WITH TIME ZONE" || t.suffix == "WITHOUT TIME ZONE";
  if (!t.inner.empty()) return pv::Err(unsupported_type(t));
  struct IntType {
    const char* name;
    DataType sign, unsign;
  };
  const IntType ints[] = {{"TINYINT", DataType::int8(), DataType::uint8()},
                          {"SMALLINT", DataType::int16(), DataType::uint16()},
                          {"INT", DataType::int32(), DataType::uint32()},
                          {"INTEGER", DataType::int32(), DataType::uint32()},
                          {"BIGINT", DataType::int64(), DataType::uint64()}};
  for (const auto& it : ints)
    if (n == it.name && (is_unsigned || t.suffix.empty())) return is_unsigned ? it.unsign : it.sign;
  if (!t.suffix.empty() && !(has_tz && (n == "TIMESTAMP" || n == "DATETIME"))) return pv::Err(unsupported_type(t));
  if (n == "BOOLEAN" && t.args.empty()) return DataType::boolean();
  if (n == "FLOAT") return DataType::float32();
  if (n == "DOUBLE" && t.args.empty()) return DataType::float64();
  if (n == "STRING") return DataType::utf8();
  if (n == "BINARY") return DataType::binary();
  if (n == "DATE" && t.args.empty()) return DataType::date32();
  if (n == "TIMESTAMP" || n == "DATETIME") {
    if (has_tz) return pv::Err(invalid_input_from_str("Timezone not supported in timestamp"));
    if (t.args.empty()) return DataType::timestamp(col::TimeUnit::Microsecond);
    // The precision is a number: TIMESTAMP(03) is TIMESTAMP(3).
    const std::string p = number_text(t.args[0]);
    if (p == "0") return DataType::timestamp(col::TimeUnit::Second);
    if (p == "3") return DataType::timestamp(col::TimeUnit::Millisecond);
    if (p == "6") return DataType::timestamp(col::TimeUnit::Microsecond);
    if (p == "9") return DataType::timestamp(col::TimeUnit::Nanosecond);
    return pv::Err(invalid_input_from_string(fmt::format("Unsupported datetime resolution: Some({})", p)));
  }
  if (n == "DECIMAL") {
    if (t.args.size() == 2 && all_digits(t.args[0]) && all_digits(t.args[1])) {
      // Narrowed to a byte each, as stored.
      uint64_t p = 0, s = 0;
      std::from_chars(t.args[0].data(), t.args[0].data() + t.args[0].size(), p);
      std::from_chars(t.args[1].data(), t.args[1].data() + t.args[1].size(), s);
      return DataType::decimal128(uint8_t(p), int8_t(uint8_t(s)));
    }
    std::string given = t.args.empty() ? "None" : fmt::format("Precision({})", number_text(t.args[0]));
    if (t.args.size() > 2) given = fmt::format("PrecisionAndScale({})", fmt::join(t.args, ", "));
    return pv::Err(invalid_input_from_string("Must provide precision and scale for decimal: " + given));
  }
  return pv::Err(unsupported_type(t));
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Whether `s` reads as one unquoted identifier of the dialect.
bool reads_as_identifier(std::string_view s) {
  if (s.empty()) return false;
  sql::VexilDialect d;
  const auto* ascii = d.ascii_classes();
  bool first = true;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      const uint8_t wanted = first ? pv::query::Dialect::kIdentifierStart : pv::query::Dialect::kIdentifierPart;
      if (ascii ? ((*ascii)[byte] & wanted) == 0 : (first ? !d.is_identifier_start(byte) : !d.is_identifier_part(byte)))
        return false;
      first = false;
      ++i;
      continue;
    }
    auto cp = pv::decode_utf8_char(s.substr(i));
    if (!cp) return false;
    char32_t c = cp->code_point;
    if (first ? !d.is_identifier_start(c) : !d.is_identifier_part(c)) return false;
    first = false;
    i += cp->length;
  }
  return true;
}

// A column named by `text` read as a possibly qualified name: unquoted
// parts fold to lower case; a text that does not read as a name is the
// column's name unchanged.
ExprRef column_from_name(const std::string& text) {
  if (text.find('.') == std::string::npos) {
    // The name is folded where the node holds it: no copy in between.
    auto e = std::make_shared<pv::query::Expr>();
    e->kind = ExprKind::Column;
    e->name = text;
    if (reads_as_identifier(text))
      for (auto& c : e->name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return e;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bool ok = parts.size() <= 2;
  for (const auto& p : parts) ok = ok && reads_as_identifier(p);
  if (!ok) return pv::query::col(text);
  if (parts.size() == 1) return pv::query::col(ascii_lower(parts[0]));
  auto e = std::make_shared<pv::query::Expr>();
  e->kind = ExprKind::Column;
  e->qualifier = ascii_lower(parts[0]);
  e->name = ascii_lower(parts[1]);
  return e;
}

std::optional<Operator> binary_operator(std::string_view op) {
  // By length, then by character: no text is compared with every entry.
  switch (op.size()) {
    case 1:
      switch (op[0]) {
        case '+':
          return Operator::Plus;
        case '-':
          return Operator::Minus;
        case '*':
          return Operator::Multiply;
        case '/':
          return Operator::Divide;
        case '%':
          return Operator::Modulo;
        case '>':
          return Operator::Gt;
        case '<':
          return Operator::Lt;
        case '=':
          return Operator::Eq;
        default:
          return std::nullopt;
      }
    case 2:
      if (op == "||") return Operator::StringConcat;
      if (op == ">=") return Operator::GtEq;
      if (op == "<=") return Operator::LtEq;
      if (op == "<>" || op == "!=") return Operator::NotEq;
      if (op == "OR") return Operator::Or;
      return std::nullopt;
    case 3:
      if (op == "AND") return Operator::And;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The bitwise operators a call's arguments take; XOR of two booleans is
// their exclusive or.
std::optional<Operator> bitwise_operator(std::string_view op) {
  if (op == "&") return Operator::BitwiseAnd;
  if (op == "|") return Operator::BitwiseOr;
  if (op == "^" || op == "#" || op == "XOR") return Operator::BitwiseXor;
  if (op == "<<") return Operator::BitwiseShiftLeft;
  if (op == ">>") return Operator::BitwiseShiftRight;
  return std::nullopt;
}

std::string unary_operator_name(std::string_view op) {
  if (op == "+") return "Plus";
  if (op == "|/") return "PGSquareRoot";
  if (op == "||/") return "PGCubeRoot";
  if (op == "!") return "PGPostfixFactorial";
  if (op == "!!") return "PGPrefixFactorial";
  if (op == "@") return "PGAbs";
  return std::string(op);
}

bool is_string_value(const ast::Expr& e) {
  return e.kind == ast::ExprKind::Value &&
         (e.value_kind == ast::ValueKind::SingleQuoted || e.value_kind == ast::ValueKind::DoubleQuoted);
}

bool is_json_access(const ast::Expr& e) {
  if (e.kind != ast::ExprKind::BinaryOp) return false;
  for (auto op : {"->", "->>", "#>", "#>>"})
    if (e.op == op) return true;
  return false;
}

// A function call node, converted where it stands (plan_function takes a copy).
// `in_call`: the call is an argument of another call, converted by the call
// conversion's rules, where is_valid is a name like any other.
Result<ExprRef> plan_call(const Planner& planner, const ast::Expr& call, bool in_call);

vexil_core::Error not_supported_sql(const ast::Expr& e) {
  return invalid_input_from_string(fmt::format("Expression '{}' is not supported SQL in vexil", e.to_sql()));
}

// Converts the parsed tree. `in_call` marks the arguments of a function
// call, which follow the rules of the call conversion: identifiers keep
// their case and must name a field of the schema, unary operators have
// their plain SQL meaning, arrays hold any constants and casts know more
// type names.
class Converter {
 public:
  Converter(const Planner& planner, bool in_call) : planner_(planner), in_call_(in_call) {}

  Result<ExprRef> convert(const ast::Expr& e) {
    using K = ast::ExprKind;
    switch (e.kind) {
      case K::Identifier:
        return identifier(e.ident);
      case K::CompoundIdentifier: {
        ExprRef out = PV_TRY(column(e.parts[0].value));
        for (size_t i = 1; i < e.parts.size(); ++i) out = pv::query::get_field(std::move(out), e.parts[i].value);
        return out;
      }
      case K::IsNull:
        return test(e, e.negated ? ExprKind::IsNotNull : ExprKind::IsNull);
      case K::IsTrue:
        return test(e, e.negated ? ExprKind::IsNotTrue : ExprKind::IsTrue);
      case K::IsFalse:
        return test(e, e.negated ? ExprKind::IsNotFalse : ExprKind::IsFalse);
      case K::InList: {
        ExprRef x = PV_TRY(convert(*e.args[0]));
        if (auto items = integer_items(e)) return pv::query::in_values(std::move(x), std::move(items), e.negated);
        std::vector<ExprRef> items;
        for (size_t i = 1; i < e.args.size(); ++i) items.push_back(PV_TRY(convert(*e.args[i])));
        return pv::query::in_list(std::move(x), std::move(items), e.negated);
      }
      case K::Between: {
        ExprRef x = PV_TRY(convert(*e.args[0]));
        ExprRef lo = PV_TRY(convert(*e.args[1]));
        ExprRef hi = PV_TRY(convert(*e.args[2]));
        return pv::query::between(std::move(x), std::move(lo), std::move(hi), e.negated);
      }
      case K::BinaryOp:
        return binary_op(e);
      case K::Like: {
        if (e.op == "SIMILAR TO") return pv::Err(not_supported_sql(e));
        ExprRef x = PV_TRY(convert(*e.args[0]));
        ExprRef pattern = PV_TRY(convert(*e.args[1]));
        std::optional<char32_t> escape;
        if (const auto& given = e.detail().escape; given && !given->empty()) {
          auto cp = pv::decode_utf8_char(*given);
          if (cp) escape = cp->code_point;
        }
        return pv::query::like(std::move(x), std::move(pattern), e.negated, escape, e.op == "ILIKE");
      }
      case K::UnaryOp:
        return unary_op(e);
      case K::Cast: {
        ExprRef x = PV_TRY(convert(*e.args[0]));
        DataType t = PV_TRY(type_of(e.detail().data_type));
        return pv::query::cast(std::move(x), std::move(t));
      }
      case K::Nested:
        return convert(*e.args[0]);
      case K::Value:
        if (in_call_ && e.value_kind == ast::ValueKind::HexString) return hex_in_call(e);
        return parse_value(e);
      case K::TypedString: {
        DataType t = PV_TRY(type_of(e.detail().data_type));
        return pv::query::cast(pv::query::lit(col::ScalarValue::utf8(e.text)), std::move(t));
      }
      case K::Function:
        return plan_call(planner_, e, in_call_);
      case K::Subscript: {
        ExprRef base = PV_TRY(convert(*e.args[0]));
        const ast::Expr& index = *e.args[1];
        if (is_json_access(index)) return pv::Err(invalid_input_from_str("JSON access is not supported"));
        if (is_string_value(index)) return plan_field_access(planner_, FieldAccess{std::move(base), index.text});
        ExprRef i = PV_TRY(convert(index));
        return plan_field_access(planner_, FieldAccess{std::move(base), std::move(i)});
      }
      case K::Slice: {
        PV_TRY(convert(*e.args[0]));
        return pv::Err(invalid_input_from_str("Slice subscript is not supported"));
      }
      case K::Array:
        return in_call_ ? array_in_call(e) : array_literal(e);
      default:
        if (in_call_) return other_in_call(e);
        return pv::Err(not_supported_sql(e));
    }
  }

 private:
  Result<ExprRef> identifier(const ast::Ident& id) {
    if (id.quote == U'"') return pv::query::lit(col::ScalarValue::utf8(id.value));
    if (id.quote == U'`') return exact_column(id.value);
    return column(id.value);
  }

  Result<ExprRef> column(const std::string& text) {
    if (in_call_) return exact_column(text);
    return column_from_name(text);
  }

  Result<ExprRef> exact_column(const std::string& name) {
    if (in_call_ && !planner_.schema()->index_of(name))
      return pv::Err(vexil_core::error_from_query_engine_error(QueryError::schema(
          fmt::format("No field named {}. Valid fields are {}.", name, field_list(*planner_.schema())))));
    return pv::query::col(name);
  }

  static std::string field_list(const col::Schema& s) {
    std::string out;
    for (const auto& f : s.fields()) out += fmt::format("{}{}", out.empty() ? "" : ", ", f->name());
    return out;
  }

  // A query inside a call's arguments: the tables it reads are refused by
  // the catalogue, and a query without tables is not supported either.
  Result<ExprRef> subquery_in_call(const ast::Query& q) {
    const ast::SetExpr* body = q.body.get();
    while (body && body->kind == ast::SetExpr::Kind::SetOperation) body = body->left.get();
    if (body && body->kind == ast::SetExpr::Kind::Select && body->select && !body->select->from.empty()) {
      auto refused = planner_.catalog().get_table_source(ast::to_sql(body->select->from[0].name));
      if (!refused.has_value()) return pv::Err(vexil_core::error_from_query_engine_error(std::move(refused).error()));
    }
    return pv::Err(vexil_core::error_from_query_engine_error(
        QueryError::not_implemented("Subqueries in function arguments are not supported")));
  }

  // A type named in a cast or a typed string. A call's arguments know the
  // further SQL names of the same types: texts, REAL, DOUBLE PRECISION,
  // BOOL, binary strings and NUMERIC / DEC for DECIMAL.
  Result<DataType> type_of(const ast::DataType& t) {
    if (!in_call_ || !t.suffix.empty() || !t.inner.empty()) return parse_type(t);
    const std::string& n = t.name;
    if (n == "VARCHAR" || n == "CHAR" || n == "CHARACTER" || n == "CHARACTER VARYING" || n == "TEXT")
      return DataType::utf8();
    if (n == "VARBINARY" || n == "BYTEA") return DataType::binary();
    if (t.args.empty()) {
      if (n == "REAL") return DataType::float32();
      if (n == "DOUBLE PRECISION") return DataType::float64();
      if (n == "BOOL") return DataType::boolean();
    }
    if (n == "NUMERIC" || n == "DEC") {
      ast::DataType decimal = t;
      decimal.name = "DECIMAL";
      return parse_type(decimal);
    }
    return parse_type(t);
  }

  Result<ExprRef> test(const ast::Expr& e, ExprKind kind) {
    ExprRef x = PV_TRY(convert(*e.args[0]));
    return pv::query::unary(kind, std::move(x));
  }

  // Constructs that only a call's arguments accept, in terms of the nodes
  // the query engine has: IS [NOT] UNKNOWN as the null test of its
  // operand, IS [NOT] DISTINCT FROM through equality and null tests, and a
  // field of a parenthesised expression as get_field, RLIKE / REGEXP as
  // regexp_like, SUBSTRING as substr, OVERLAY as overlay, TRIM as btrim,
  // ltrim or rtrim,
  // POSITION as strpos, EXTRACT as date_part, FLOOR / CEIL to a unit as
  // date_trunc / date_ceil, AT TIME ZONE as at_time_zone and CASE as the
  // engine's CASE. A
  // query is refused by the catalogue; anything else is not supported there
  // either.
  Result<ExprRef> other_in_call(const ast::Expr& e) {
    using K = ast::ExprKind;
    switch (e.kind) {
      case K::IsUnknown:
        return test(e, e.negated ? ExprKind::IsNotNull : ExprKind::IsNull);
      case K::IsDistinctFrom: {
        ExprRef l = PV_TRY(convert(*e.args[0]));
        ExprRef r = PV_TRY(convert(*e.args[1]));
        return distinct_from(std::move(l), std::move(r), !e.negated);
      }
      case K::CompositeAccess: {
        ExprRef base = PV_TRY(convert(*e.args[0]));
        return plan_field_access(planner_, FieldAccess{std::move(base), e.ident.value});
      }
      case K::RLike: {
        ExprRef matched = PV_TRY(function("regexp_like", e.args));
        return e.negated ? pv::query::not_(std::move(matched)) : matched;
      }
      case K::Substring: {
        // SUBSTRING(x FOR n) starts at the first character.
        if (e.text == "FOR") {
          ExprRef x = PV_TRY(convert(*e.args[0]));
          ExprRef n = PV_TRY(convert(*e.args[1]));
          return call_of("substr", {std::move(x), pv::query::lit(col::ScalarValue::int64(1)), std::move(n)});
        }
        return function("substr", e.args);
      }
      case K::Trim:
        return function(e.text == "LEADING" ? "ltrim" : e.text == "TRAILING" ? "rtrim" : "btrim", e.args);
      case K::Case:
        return case_in_call(e);
      case K::Extract: {
        // EXTRACT(part FROM x) is date_part('part', x).
        ExprRef x = PV_TRY(convert(*e.args[0]));
        return call_of("date_part", {pv::query::lit(col::ScalarValue::utf8(e.text)), std::move(x)});
      }
      case K::Overlay:
        return function("overlay", e.args);
      case K::AtTimeZone:
        return function("at_time_zone", e.args);
      case K::CeilFloor: {
        // FLOOR(x TO unit) is date_trunc('unit', x), CEIL(x TO unit) date_ceil.
        ExprRef x = PV_TRY(convert(*e.args[0]));
        return call_of(e.op == "CEIL" ? "date_ceil" : "date_trunc",
                       {pv::query::lit(col::ScalarValue::utf8(e.text)), std::move(x)});
      }
      case K::Position: {
        // POSITION(part IN text) is strpos(text, part).
        ExprRef part = PV_TRY(convert(*e.args[0]));
        ExprRef text = PV_TRY(convert(*e.args[1]));
        return call_of("strpos", {std::move(text), std::move(part)});
      }
      default:
        if (e.detail().subquery) return subquery_in_call(*e.detail().subquery);
        return pv::Err(not_supported_sql(e));
    }
  }

  // CASE [x] WHEN .. THEN .. [ELSE ..] END, its parts converted in the
  // order written.
  Result<ExprRef> case_in_call(const ast::Expr& e) {
    const size_t first_when = e.has_operand ? 1 : 0;
    const size_t branches_end = e.args.size() - (e.has_else ? 1 : 0);
    ExprRef operand;
    if (e.has_operand) operand = PV_TRY(convert(*e.args[0]));
    std::vector<std::pair<ExprRef, ExprRef>> branches;
    branches.reserve((branches_end - first_when) / 2);
    for (size_t i = first_when; i + 1 < branches_end; i += 2) {
      ExprRef when = PV_TRY(convert(*e.args[i]));
      ExprRef then = PV_TRY(convert(*e.args[i + 1]));
      branches.emplace_back(std::move(when), std::move(then));
    }
    ExprRef otherwise;
    if (e.has_else) otherwise = PV_TRY(convert(*e.args.back()));
    return pv::query::case_(std::move(operand), std::move(branches), std::move(otherwise));
  }

  // X'..' among a call's arguments: a character that is no hexadecimal
  // digit makes the literal invalid, never an empty or null value.
  static Result<ExprRef> hex_in_call(const ast::Expr& e) {
    auto bytes = decode_hex(e.text);
    if (!bytes)
      return pv::Err(vexil_core::error_from_query_engine_error(
          QueryError::plan(fmt::format("Invalid hexadecimal literal {}: only the digits 0-9, a-f and A-F may stand "
                                       "between the quotes",
                                       e.to_sql()))));
    return pv::query::lit(col::ScalarValue::binary(*bytes));
  }

  // A call of the catalogue's function `name` over the converted `args`.
  Result<ExprRef> function(const char* name, const ast::ExprList& args) {
    std::vector<ExprRef> converted;
    converted.reserve(args.size());
    for (const auto& a : args) converted.push_back(PV_TRY(convert(*a)));
    return call_of(name, std::move(converted));
  }

  Result<ExprRef> call_of(const char* name, std::vector<ExprRef> args) {
    auto f = planner_.catalog().get_function_meta(name);
    if (!f)
      return pv::Err(
          vexil_core::error_from_query_engine_error(QueryError::plan(fmt::format("Invalid function '{}'", name))));
    return pv::query::call(std::move(f), std::move(args));
  }

  // `l` IS [NOT] DISTINCT FROM `r`: never null; two nulls are not distinct.
  static ExprRef distinct_from(ExprRef l, ExprRef r, bool distinct) {
    using pv::query::unary;
    ExprRef both_null = pv::query::binary(unary(ExprKind::IsNull, l), Operator::And, unary(ExprKind::IsNull, r));
    ExprRef same = pv::query::binary(unary(ExprKind::IsTrue, pv::query::binary(l, Operator::Eq, r)), Operator::Or,
                                     std::move(both_null));
    return distinct ? pv::query::not_(std::move(same)) : same;
  }

  Result<ExprRef> binary_op(const ast::Expr& e) {
    ExprRef l = PV_TRY(convert(*e.args[0]));
    if (in_call_ && e.op == "<=>") {
      ExprRef r = PV_TRY(convert(*e.args[1]));
      return distinct_from(std::move(l), std::move(r), false);
    }
    if (in_call_ && e.op == "DIV") {
      ExprRef r = PV_TRY(convert(*e.args[1]));
      return integer_division(std::move(l), std::move(r));
    }
    auto op = binary_operator(e.op);
    if (!op && in_call_) op = bitwise_operator(e.op);
    if (!op) return pv::Err(invalid_input_from_string(fmt::format("Operator {} is not supported", e.op)));
    ExprRef r = PV_TRY(convert(*e.args[1]));
    return pv::query::binary(std::move(l), *op, std::move(r));
  }

  // `l` DIV `r`: the quotient without its fraction (toward zero), an
  // integer. Integers divide as they are; other numbers are divided and the
  // quotient cut to a 64-bit integer. Anything else is refused.
  Result<ExprRef> integer_division(ExprRef l, ExprRef r) {
    auto fail = [](QueryError err) { return vexil_core::error_from_query_engine_error(std::move(err)); };
    const auto schema = pv::query::DFSchema::from_arrow(*planner_.schema());
    auto lt = pv::query::expr_type(l, schema);
    if (!lt.has_value()) return pv::Err(fail(std::move(lt.error())));
    auto rt = pv::query::expr_type(r, schema);
    if (!rt.has_value()) return pv::Err(fail(std::move(rt.error())));
    auto integer = [](const DataType& t) { return t.is_integer() || t.id() == TypeId::Null; };
    auto number = [&](const DataType& t) { return t.is_numeric() || t.id() == TypeId::Null; };
    if (!number(lt.value()) || !number(rt.value()))
      return pv::Err(fail(QueryError::plan(fmt::format("Cannot coerce integer division {} DIV {} to valid types",
                                                       lt.value().to_string(), rt.value().to_string()))));
    ExprRef quotient = pv::query::binary(std::move(l), Operator::Divide, std::move(r));
    if (integer(lt.value()) && integer(rt.value())) return quotient;
    return pv::query::cast(std::move(quotient), DataType::int64());
  }

  Result<ExprRef> unary_op(const ast::Expr& e) {
    const ast::Expr& operand = *e.args[0];
    if (in_call_ && e.op != "NOT" && e.op != "-") return unary_op_in_call(e);
    if (e.op == "NOT" || e.op == "~") {
      ExprRef x = PV_TRY(convert(operand));
      return pv::query::not_(std::move(x));
    }
    if (e.op == "-") {
      if (operand.kind == ast::ExprKind::Value && operand.value_kind == ast::ValueKind::Number) {
        // The call conversion reads the signed text whole: its minimum is
        // the 64-bit integer there.
        if (in_call_) return parse_number(operand.text, true);
        return negative_literal(operand.text);
      }
      ExprRef x = PV_TRY(convert(operand));
      return pv::query::negative(std::move(x));
    }
    return pv::Err(
        invalid_input_from_string(fmt::format("Unary operator '{}' is not supported", unary_operator_name(e.op))));
  }

  // A call's arguments take the unary operators of the call conversion:
  // minus as above, but a number is read with its sign; plus is its
  // numeric operand itself; "~" is a bitwise not (the exclusive or with
  // every bit set; of a boolean, its NOT). The others are refused.
  Result<ExprRef> unary_op_in_call(const ast::Expr& e) {
    auto fail = [](QueryError err) { return vexil_core::error_from_query_engine_error(std::move(err)); };
    if (e.op != "+" && e.op != "~") {
      return pv::Err(fail(
          QueryError::not_implemented(fmt::format("Unsupported SQL unary operator {}", unary_operator_name(e.op)))));
    }
    ExprRef x = PV_TRY(convert(*e.args[0]));
    auto type = pv::query::expr_type(x, pv::query::DFSchema::from_arrow(*planner_.schema()));
    if (!type.has_value()) return pv::Err(fail(std::move(type.error())));
    if (e.op == "~") {
      auto ones = all_bits_set(type.value());
      if (!ones)
        return pv::Err(fail(QueryError::plan(
            fmt::format("Bitwise not needs an integer or boolean operand, got {}", type.value().to_string()))));
      if (ones->type().id() == TypeId::Boolean) return pv::query::not_(std::move(x));
      return pv::query::binary(std::move(x), Operator::BitwiseXor, pv::query::lit(std::move(*ones)));
    }
    if (!type.value().is_numeric() && type.value().id() != col::TypeId::Null)
      return pv::Err(fail(QueryError::plan(
          fmt::format("Unary operator '+' only supports numeric operands, got {}", type.value().to_string()))));
    return x;
  }

  // The value of `type` with every bit set (true for a boolean; a null
  // operand is taken as Int64); none for other types.
  static std::optional<col::ScalarValue> all_bits_set(const DataType& type) {
    switch (type.id()) {
      case TypeId::Boolean:
        return col::ScalarValue::boolean(true);
      case TypeId::Null:
      case TypeId::Int64:
        return col::ScalarValue::int64(-1);
      case TypeId::Int8:
        return col::ScalarValue::int8(-1);
      case TypeId::Int16:
        return col::ScalarValue::int16(-1);
      case TypeId::Int32:
        return col::ScalarValue::int32(-1);
      case TypeId::UInt8:
        return col::ScalarValue::uint8(std::numeric_limits<uint8_t>::max());
      case TypeId::UInt16:
        return col::ScalarValue::uint16(std::numeric_limits<uint16_t>::max());
      case TypeId::UInt32:
        return col::ScalarValue::uint32(std::numeric_limits<uint32_t>::max());
      case TypeId::UInt64:
        return col::ScalarValue::uint64(std::numeric_limits<uint64_t>::max());
      default:
        return std::nullopt;
    }
  }

  // The items of an IN list that lists integers alone (each read as
  // `parse_number` and `negative_literal` read it: an integer of 64 bits,
  // a minus sign allowed), read into one Int64 array: a long list of ids
  // makes one array, not one literal a value. None for any other list,
  // which is converted item by item.
  static col::ArrayRef integer_items(const ast::Expr& e) {
    if (e.args.size() < 2) return nullptr;
    std::vector<int64_t> values;
    values.reserve(e.args.size() - 1);
    for (size_t i = 1; i < e.args.size(); ++i) {
      const ast::Expr* item = e.args[i].get();
      const bool negative = item->kind == ast::ExprKind::UnaryOp && item->op == "-";
      if (negative) item = item->args[0].get();
      if (item->kind != ast::ExprKind::Value || item->value_kind != ast::ValueKind::Number) return nullptr;
      auto v = read_i64(item->text);
      // A number past the integers (or the negated minimum) reads as a float.
      if (!v || *v < 0) return nullptr;
      values.push_back(negative ? -*v : *v);
    }
    return col::Int64Array::from_values(std::move(values));
  }

  static Result<ExprRef> negative_literal(const std::string& text) {
    if (auto i = read_i64(text)) {
      // The integer is read before it is negated: its minimum reads as a float.
      if (*i >= 0) return pv::query::lit(col::ScalarValue::int64(-*i));
    }
    if (auto f = read_f64(text)) return pv::query::lit(col::ScalarValue::float64(-*f));
    return pv::Err(
        invalid_input_from_string("negative operator can be only applied to integer and float operands, got: " + text));
  }

  Result<ExprRef> array_literal(const ast::Expr& e) {
    std::vector<col::ScalarValue> values;
    for (size_t i = 0; i < e.args.size(); ++i) {
      const ast::Expr& el = *e.args[i];
      ExprRef lit;
      if (el.kind == ast::ExprKind::Value) {
        lit = PV_TRY(parse_value(el));
      } else if (el.kind == ast::ExprKind::UnaryOp && el.op == "-" && el.args[0]->kind == ast::ExprKind::Value &&
                 el.args[0]->value_kind == ast::ValueKind::Number) {
        lit = PV_TRY(parse_number(el.args[0]->text, true));
      } else {
        const ast::Expr& shown = el.kind == ast::ExprKind::UnaryOp && el.op == "-" ? *el.args[0] : el;
        return pv::Err(invalid_input_from_string(
            fmt::format("Expected a literal value in array, instead got {} at position {}", shown.to_sql(), i)));
      }
      values.push_back(lit->value);
    }
    if (values.empty()) return list_literal({}, DataType::null());
    DataType expected = values[0].type();
    for (auto& v : values) {
      if (v.type() != expected) {
        auto c = logical_expr::scalar_to_type(v, expected);
        if (!c)
          return pv::Err(invalid_input_from_string(
              fmt::format("Array expressions must have a consistent datatype. Expected: {}, got: {}",
                          expected.to_string(), v.type().to_string())));
        v = std::move(*c);
      }
    }
    return list_literal(values, expected);
  }

  // An array among a call's arguments, as the call conversion reads it: its
  // elements are converted like the other arguments, and constant ones
  // (literals, or expressions that fold to one) make one list row of their
  // common type, where a null takes that type. An element that is not
  // constant is refused: the query engine has no array constructor.
  Result<ExprRef> array_in_call(const ast::Expr& e) {
    auto fail = [](QueryError err) { return vexil_core::error_from_query_engine_error(std::move(err)); };
    std::vector<col::ScalarValue> values;
    values.reserve(e.args.size());
    for (const auto& el : e.args) {
      ExprRef x = PV_TRY(convert(*el));
      if (x->kind != ExprKind::Literal) {
        auto folded = pv::query::simplify(x);
        if (!folded.has_value()) return pv::Err(fail(std::move(folded.error())));
        x = std::move(folded.value());
      }
      if (x->kind != ExprKind::Literal)
        return pv::Err(
            fail(QueryError::not_implemented(fmt::format("Array elements must be constants, got {}", el->to_sql()))));
      values.push_back(x->value);
    }
    std::optional<DataType> common;
    for (const auto& v : values) {
      const DataType& t = v.type();
      if (t.id() == TypeId::Null) continue;
      if (!common) {
        common = t;
        continue;
      }
      auto both = pv::query::common_value_type(*common, t);
      if (!both) {
        return pv::Err(fail(QueryError::plan(
            fmt::format("Array elements have no common type: {} and {}", common->to_string(), t.to_string()))));
      }
      common = std::move(both);
    }
    if (!common)
      return list_literal(std::vector<col::ScalarValue>(values.size(), col::ScalarValue()), DataType::null());
    for (auto& v : values) {
      if (v.type() == *common) continue;
      if (v.type().id() == TypeId::Null) {
        v = col::ScalarValue::null(*common);
        continue;
      }
      auto cast = col::cast(*v.as_array(), *common);
      if (!cast.has_value()) return pv::Err(vexil_core::error_from_arrow_error(cast.error()));
      v = col::ScalarValue::from_array(*cast.value(), 0);
    }
    return list_literal(values, *common);
  }

  // One list row of `values`, all of type `item`.
  static Result<ExprRef> list_literal(const std::vector<col::ScalarValue>& values, const DataType& item) {
    col::ArrayRef items;
    if (values.empty()) {
      items = col::new_empty_array(item);
    } else {
      std::vector<col::ArrayRef> arrays;
      arrays.reserve(values.size());
      for (const auto& v : values) arrays.push_back(v.as_array());
      auto joined = col::concat(arrays);
      if (!joined.has_value()) return pv::Err(vexil_core::error_from_arrow_error(joined.error()));
      items = std::move(joined).value();
    }
    auto list = col::ScalarValue::list(DataType::list(col::Field::make("item", item, true)), std::move(items));
    if (!list.has_value()) return pv::Err(vexil_core::error_from_arrow_error(list.error()));
    return pv::query::lit(std::move(list).value());
  }

  const Planner& planner_;
  bool in_call_;
};

std::string debug_parts(const std::vector<ast::Ident>& parts) {
  std::string out;
  for (const auto& p : parts) out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", p.value);
  return "[" + out + "]";
}

std::string debug_args(const ast::ExprList& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : ", ") + a->to_sql();
  return "(" + out + ")";
}

// The checks of the qualified schema that planning reads: every field name
// binds to one column.
Result<void> check_qualified_schema(const col::Schema& schema) {
  auto duplicate = [](std::string_view name) -> Result<void> {
    return pv::Err(vexil_core::error_from_query_engine_error(
        QueryError::schema(fmt::format("Schema contains duplicate unqualified field name {}", name))));
  };
  const auto& fields = schema.fields();
  // A few fields are compared pairwise, without building a set.
  if (fields.size() <= 16) {
    for (size_t i = 1; i < fields.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (fields[i]->name() == fields[j]->name()) return duplicate(fields[i]->name());
    return {};
  }
  std::set<std::string_view> seen;
  for (const auto& f : fields)
    if (!seen.insert(f->name()).second) return duplicate(f->name());
  return {};
}

}  // namespace

Result<ExprRef> convert_sql_expr(const Planner& planner, const ast::Expr& expr) {
  return Converter(planner, false).convert(expr);
}

namespace {

Result<ExprRef> plan_call(const Planner& planner, const ast::Expr& call_node, bool in_call) {
  const ast::Expr* call = &call_node;
  if (!in_call && !call->parts.empty() && call->parts[0].value == "is_valid") {
    if (call->parts.size() > 1)
      return pv::Err(invalid_input_from_string("Function name must have 1 part, got: " + debug_parts(call->parts)));
    if (call->args.empty()) return pv::Err(invalid_input_from_str("is_valid takes one argument, got none"));
    const ast::Expr& first = *call->args[0];
    if (first.kind == ast::ExprKind::Wildcard || first.kind == ast::ExprKind::QualifiedWildcard)
      return pv::Err(invalid_input_from_string("Unsupported function args: " + first.to_sql()));
    ExprRef x = PV_TRY(convert_sql_expr(planner, first));
    return pv::query::unary(ExprKind::IsNotNull, std::move(x));
  }
  // The call conversion: names and identifiers are taken as written.
  PV_TRY(check_qualified_schema(*planner.schema()));
  auto fail = [](QueryError e) { return vexil_core::error_from_query_engine_error(std::move(e)); };
  if (call->parts.size() != 1)
    return pv::Err(fail(QueryError::plan(fmt::format("Unsupported function name: {}", ast::to_sql(call->parts)))));
  const std::string& name = call->parts[0].value;
  const PlannerCatalog& catalog = planner.catalog();
  auto f = catalog.get_function_meta(name);
  if (!f) {
    if (catalog.get_aggregate_meta(name))
      return pv::Err(
          fail(QueryError::plan(fmt::format("Aggregate function '{}' is not allowed in an expression", name))));
    return pv::Err(fail(QueryError::plan(fmt::format("Invalid function '{}'", name))));
  }
  if (call->distinct) return pv::Err(fail(QueryError::not_implemented(fmt::format("DISTINCT in a call of {}", name))));
  Converter args_converter(planner, true);
  std::vector<ExprRef> args;
  for (const auto& a : call->args) {
    if (a->kind == ast::ExprKind::Wildcard || a->kind == ast::ExprKind::QualifiedWildcard)
      return pv::Err(
          fail(QueryError::plan(fmt::format("Wildcard argument in a call of {}: {}", name, debug_args(call->args)))));
    args.push_back(PV_TRY(args_converter.convert(*a)));
  }
  return pv::query::call(std::move(f), std::move(args));
}

}  // namespace

Result<ExprRef> plan_function(const Planner& planner, ast::ExprPtr call) { return plan_call(planner, *call, false); }

Result<ExprRef> plan_field_access(const Planner& planner, FieldAccess request) {
  PV_TRY(check_qualified_schema(*planner.schema()));
  // The base's type decides what the access reaches: a struct's field by
  // name, a list's element by position, a map's value by key (named or
  // computed). A base whose type cannot be worked out (a column the schema
  // lacks) keeps the struct reading, which fails where it is resolved.
  auto type = pv::query::expr_type(request.base, pv::query::DFSchema::from_arrow(*planner.schema()));
  const auto id = type.has_value() ? type.value().id() : col::TypeId::Struct;
  auto call = [&](const char* function, ExprRef key) -> Result<ExprRef> {
    auto f = planner.catalog().get_function_meta(function);
    if (!f) return pv::Err(invalid_input_from_str("Field access could not be planned"));
    return pv::query::call(std::move(f), {std::move(request.base), std::move(key)});
  };
  auto* name = std::get_if<std::string>(&request.access);
  switch (id) {
    case col::TypeId::Map:
      if (name) return call("map_entry", pv::query::lit(col::ScalarValue::utf8(std::move(*name))));
      return call("map_entry", std::move(std::get<ExprRef>(request.access)));
    case col::TypeId::List:
    case col::TypeId::LargeList:
    case col::TypeId::FixedSizeList:
      if (!name) return call("array_element", std::move(std::get<ExprRef>(request.access)));
      break;
    default:
      if (name) return pv::query::get_field(std::move(request.base), std::move(*name));
      break;
  }
  return pv::Err(invalid_input_from_str("Field access could not be planned"));
}

// ---------------------------------------------------------------------------
// Planner

PlannerCatalog PlannerCatalog::defaults() {
  // The default registry lives as long as the program: shared without an
  // owner.
  return PlannerCatalog(std::shared_ptr<const pv::query::FunctionRegistry>(std::shared_ptr<const void>(),
                                                                           &pv::query::FunctionRegistry::defaults()));
}

Planner new_planner(col::SchemaRef schema, std::shared_ptr<const vexil_core::datatypes::Schema> fields) {
  return Planner(PlannerCatalog::defaults(), std::move(schema), std::move(fields));
}

namespace {

Result<ExprRef> resolve(const Planner& planner, const ast::Expr& parsed) {
  ExprRef e = PV_TRY(convert_sql_expr(planner, parsed));
  if (planner.fields()) return logical_expr::align_literal_types(e, *planner.fields(), planner.schema().get());
  auto schema = PV_TRY(vexil_core::datatypes::schema::schema_from_arrow_schema(*planner.schema()));
  return logical_expr::align_literal_types(e, schema);
}

}  // namespace

Result<ExprRef> parse_filter(const Planner& planner, std::string_view filter) {
  ast::ExprPtr parsed = PV_TRY(sql::parse_filter_text(filter));
  ExprRef e = PV_TRY(resolve(planner, *parsed));
  return logical_expr::regex_filter_to_boolean(e);
}

Result<ExprRef> parse_expr(const Planner& planner, std::string_view expr) {
  ast::ExprPtr parsed = PV_TRY(sql::parse_expression_text(expr));
  return resolve(planner, *parsed);
}

Result<ExprRef> optimize_expr(const Planner& planner, ExprRef expr) {
  PV_TRY(check_qualified_schema(*planner.schema()));
  pv::query::SimplifyOptions options;
  options.max_cycles = 3;
  ExprRef simplified = VEXIL_TRY_QUERY(pv::query::simplify(expr, options));
  return vexil_core::from_query(pv::query::coerce_types(simplified, *planner.schema()));
}

Result<pv::query::PhysicalExprRef> create_physical_expr(const Planner& planner, const ExprRef& expr) {
  PV_TRY(check_qualified_schema(*planner.schema()));
  return vexil_core::from_query(pv::query::create_physical_expr(*expr, *planner.schema()));
}

std::vector<std::string> column_names_in_expr(const ExprRef& expr) {
  std::deque<std::string> pending;
  std::set<std::string> names;
  pv::query::visit(expr, [&](const pv::query::Expr& e) {
    if (e.kind == ExprKind::Column) {
      std::string name = e.name;
      for (const auto& p : pending) name += "." + p;
      names.insert(std::move(name));
      pending.clear();
    } else if (e.kind == ExprKind::ScalarFunction && e.function && e.function->name() == "get_field" &&
               e.args.size() >= 2 && e.args[1]->kind == ExprKind::Literal &&
               e.args[1]->value.type().id() == TypeId::Utf8 && !e.args[1]->value.is_null()) {
      pending.emplace_front(*e.args[1]->value.as_str());
    } else {
      pending.clear();
    }
    return true;
  });
  return {names.begin(), names.end()};
}

}  // namespace vexil_query::planner
